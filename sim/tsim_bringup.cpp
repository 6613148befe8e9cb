/* Node paths and driver modules of the simulated router, and the bring-up's
 * shell commands and node creation.
 *
 * A node is served (its path accepts connections) while its path exists
 * and its driver is loaded: the board node needs drv_qvatab, the chip and
 * channel nodes drv_vinetic.  A node path without its driver is a socket
 * nobody listens on, so opening it fails with ENXIO as a device node without
 * a driver does.  The shell commands of the bring-up are carried out here;
 * no command ever reaches the host's shell. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tapi_reqs.h"
#include "tsim.h"
#include "unixsock.h"

namespace {

const unsigned vin_major = 121;

bool driver_loaded(const tsim *s, const tsim_node &n)
{
	if (n.kind == TAPI_NODE_BOARD)
		return s->mod_qvatab;
	return s->mod_tapi && s->mod_vinetic;
}

/* A socket file with no listener: connecting is refused. */
int dead_node(const std::string &path)
{
	struct sockaddr_un sa;
	if (unixsock_addr(path.c_str(), &sa, nullptr) < 0)
		return -1;
	unlink(path.c_str());
	int fd = unixsock_listen(path.c_str(), SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	close(fd);
	return 0;
}

bool is_socket(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void stop_listening(tsim *s, tsim_node &n)
{
	if (n.lfd < 0)
		return;
	epoll_ctl(s->epfd, EPOLL_CTL_DEL, n.lfd, nullptr);
	close(n.lfd);
	n.lfd = -1;
}

void log_line(tsim *s, const char *node, const char *name, const std::string &arg, int result,
	      int err)
{
	char head[128];
	snprintf(head, sizeof(head), "%llu %s %s 0x00000000 ", (unsigned long long)++s->log_seq,
		 node, name);
	char tail[48];
	snprintf(tail, sizeof(tail), " %d %d", result, err);
	s->log.push_back(std::string(head) + arg + tail);
	while (s->log.size() > TSIM_LOG_MAX)
		s->log.pop_front();
}

/* Spaces and '%' escaped, so the log line keeps its fields. */
std::string escaped(const std::string &t)
{
	std::string o;
	for (char c : t) {
		if (c == ' ')
			o += "%20";
		else if (c == '%')
			o += "%25";
		else if ((unsigned char)c < 0x20)
			o += "%3f";
		else
			o += c;
	}
	return o;
}

int mkdirs(const std::string &dir)
{
	for (size_t i = 1; i <= dir.size(); i++) {
		if (i == dir.size() || dir[i] == '/') {
			std::string cur = dir.substr(0, i);
			if (mkdir(cur.c_str(), 0755) < 0 && errno != EEXIST)
				return -1;
		}
	}
	return 0;
}

std::string proc_dir(const tsim *s)
{
	return s->root + "/proc/driver/qvatab";
}

void sync_all(tsim *s)
{
	for (size_t i = 0; i < s->nodes.size(); i++)
		tsim_node_sync(s, (int)i);
	tsim_proc_sync(s);
}

const int st_ok = 0;
const int st_fail = 1 << 8;        /* exit status 1 */
const int st_not_found = 127 << 8; /* the shell's "command not found" */

int modprobe(tsim *s, const std::string &mod, bool load)
{
	bool *flag = nullptr;
	if (mod == "drv_qvatab")
		flag = &s->mod_qvatab;
	else if (mod == "drv_tapi")
		flag = &s->mod_tapi;
	else if (mod == "drv_vinetic")
		flag = &s->mod_vinetic;
	else if (mod == "drv_daa")
		flag = &s->mod_daa;
	if (!flag)
		return st_fail;
	if (flag == &s->mod_qvatab && s->kernel) {
		if (load != *flag && tsim_kernel_modprobe(s, load) < 0) {
			/* a faulty unload still took the module out */
			if (!load && !tsim_kernel_loaded()) {
				*flag = false;
				sync_all(s);
			}
			return st_fail;
		}
		*flag = load;
		if (load)
			s->qvatab_major = tsim_kernel_major();
		sync_all(s);
		return st_ok;
	}
	if (load) {
		/* the chip drivers sit on the TAPI driver */
		if ((flag == &s->mod_vinetic || flag == &s->mod_daa) && !s->mod_tapi)
			return st_fail;
		if (flag == &s->mod_qvatab && !*flag)
			s->board_changed = 0;
		*flag = true;
	} else {
		if (flag == &s->mod_tapi && (s->mod_vinetic || s->mod_daa))
			return st_fail; /* still in use */
		*flag = false;
	}
	sync_all(s);
	return st_ok;
}

std::vector<std::string> words(const std::string &t)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (i < t.size()) {
		while (i < t.size() && t[i] == ' ')
			i++;
		size_t b = i;
		while (i < t.size() && t[i] != ' ')
			i++;
		if (i > b)
			w.push_back(t.substr(b, i - b));
	}
	return w;
}

} // namespace

int tsim_node_find(const tsim *s, const char *name)
{
	for (size_t i = 0; i < s->nodes.size(); i++)
		if (s->nodes[i].name == name)
			return (int)i;
	return -1;
}

int tsim_node_sync(tsim *s, int idx)
{
	tsim_node &n = s->nodes[idx];
	if (n.path.empty())
		n.path = s->root + "/dev/" + n.name;
	if (n.made && !is_socket(n.path)) {
		/* removed from outside (unlink, rm) */
		stop_listening(s, n);
		n.made = false;
	}
	bool want = n.made && driver_loaded(s, n);
	if (want && n.lfd < 0) {
		n.lfd = tsim_listen_unix(n.path, SOCK_SEQPACKET);
		if (n.lfd < 0)
			return -1;
		return tsim_ep_add(s, n.lfd, tsim_listen_tag(idx));
	}
	if (!want && n.lfd >= 0) {
		stop_listening(s, n);
		if (n.made)
			return dead_node(n.path);
		unlink(n.path.c_str());
	}
	return 0;
}

int tsim_node_create(tsim *s, int idx)
{
	tsim_node &n = s->nodes[idx];
	if (n.path.empty())
		n.path = s->root + "/dev/" + n.name;
	if (!is_socket(n.path))
		stop_listening(s, n); /* a listener on a path removed from outside */
	n.made = true;
	if (!driver_loaded(s, n))
		return dead_node(n.path);
	if (n.lfd >= 0)
		return 0;
	n.lfd = tsim_listen_unix(n.path, SOCK_SEQPACKET);
	if (n.lfd < 0)
		return -1;
	return tsim_ep_add(s, n.lfd, tsim_listen_tag(idx));
}

/* The node's path goes away; descriptors already open keep working, as
 * with a removed device node. */
void tsim_node_remove(tsim *s, int idx)
{
	tsim_node &n = s->nodes[idx];
	stop_listening(s, n);
	if (n.made && !n.path.empty())
		unlink(n.path.c_str());
	n.made = false;
}

/* /proc/driver/qvatab/major exists while drv_qvatab is loaded. */
int tsim_proc_sync(tsim *s)
{
	std::string f = proc_dir(s) + "/major";
	if (!s->mod_qvatab) {
		unlink(f.c_str());
		unlink((proc_dir(s) + "/channels").c_str());
		return 0;
	}
	if (mkdirs(proc_dir(s)) < 0)
		return -1;
	std::string major = std::to_string(s->qvatab_major) + "\n";
	std::string channels;
	bool with_channels = false;
	if (s->kernel) {
		/* the driver's own texts */
		std::string t;
		if (tsim_kernel_proc("major", &t) == 0)
			major = t;
		with_channels = tsim_kernel_proc("channels", &channels) == 0;
	}
	FILE *fp = fopen(f.c_str(), "w");
	if (!fp)
		return -1;
	fputs(major.c_str(), fp);
	if (fclose(fp) != 0)
		return -1;
	std::string cf = proc_dir(s) + "/channels";
	if (!with_channels)
		return 0;
	fp = fopen(cf.c_str(), "w");
	if (!fp)
		return -1;
	fputs(channels.c_str(), fp);
	return fclose(fp) == 0 ? 0 : -1;
}

void tsim_proc_remove(tsim *s)
{
	unlink((proc_dir(s) + "/major").c_str());
	unlink((proc_dir(s) + "/channels").c_str());
	rmdir(proc_dir(s).c_str());
	rmdir((s->root + "/proc/driver").c_str());
	rmdir((s->root + "/proc").c_str());
}

/* The bring-up's shell commands; the result is a system()-style status. */
int tsim_system(tsim *s, const std::string &cmd)
{
	int status = st_not_found;
	bool armed = false;
	for (size_t i = 0; i < s->sys_fails.size(); i++)
		if (cmd.find(s->sys_fails[i].first) != std::string::npos) {
			status = s->sys_fails[i].second;
			s->sys_fails.erase(s->sys_fails.begin() + (long)i);
			armed = true;
			break;
		}
	std::vector<std::string> w = words(cmd);
	if (armed) {
		/* as armed; nothing done */
	} else if (cmd == "cat /proc/pci | grep 0055:009c > /dev/null || exit 1") {
		status = s->boards.empty() ? st_fail : st_ok;
	} else if (w.size() == 3 && w[0] == "modprobe" && w[1] == "-r") {
		status = modprobe(s, w[2], false);
	} else if (w.size() == 2 && w[0] == "modprobe") {
		status = modprobe(s, w[1], true);
	} else if (w.size() == 3 && w[0] == "rm" && w[1] == "-f" && w[2] == "/dev/vin*") {
		for (size_t i = 0; i < s->nodes.size(); i++)
			if (s->nodes[i].kind != TAPI_NODE_BOARD)
				tsim_node_remove(s, (int)i);
		DIR *d = opendir((s->root + "/dev").c_str());
		if (d) {
			struct dirent *e;
			std::vector<std::string> gone;
			while ((e = readdir(d)) != nullptr)
				if (strncmp(e->d_name, "vin", 3) == 0)
					gone.push_back(e->d_name);
			closedir(d);
			for (const std::string &g : gone)
				unlink((s->root + "/dev/" + g).c_str());
		}
		status = st_ok;
	}
	log_line(s, "sh", "system", "s:" + escaped(cmd), status, 0);
	return status;
}

/* mknod of a character node under the router's /dev.  The node serves
 * when its name and numbers are those of a simulated node; any other node
 * is made but has no driver behind it. */
int tsim_mknod(tsim *s, const std::string &path, unsigned mode, unsigned major, unsigned minor)
{
	std::string dev = s->root + "/dev/";
	char arg[64];
	snprintf(arg, sizeof(arg), "m:%o,%u,%u", mode, major, minor);
	std::string name = path.compare(0, dev.size(), dev) == 0 ? path.substr(dev.size()) : "";
	int err = 0;
	if (name.empty() || name.find('/') != std::string::npos)
		err = EACCES; /* outside the simulated router's /dev */
	else if (!S_ISCHR(mode))
		err = EINVAL;
	else {
		struct stat st;
		if (lstat(path.c_str(), &st) == 0)
			err = EEXIST;
	}
	if (!err) {
		int idx = tsim_node_find(s, name.c_str());
		bool match = false;
		if (idx >= 0) {
			const tsim_node &n = s->nodes[idx];
			if (n.kind == TAPI_NODE_BOARD)
				match = major == (unsigned)s->qvatab_major && minor == 0;
			else {
				const tsim_chip &c = s->chips[n.chip];
				unsigned want = 10u * (unsigned)c.num +
						(n.kind == TAPI_NODE_CHIP
							 ? 0u
							 : (unsigned)s->ports[n.port].chan);
				match = major == vin_major && minor == want;
			}
		}
		int r = (idx >= 0 && match) ? tsim_node_create(s, idx) : dead_node(path);
		if (r < 0)
			err = errno ? errno : EIO;
		else
			chmod(path.c_str(), mode & 07777);
	}
	log_line(s, name.empty() ? "-" : name.c_str(), "mknod", arg, err ? -1 : 0, err);
	errno = err;
	return err ? -1 : 0;
}
