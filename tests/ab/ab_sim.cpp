#include "ab_sim.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#ifndef KX_TELSIM
#error "KX_TELSIM names the simulator program"
#endif

namespace {

std::string g_root;

void rm_tree(const std::string &dir)
{
	if (dir.size() < 8)
		return;
	std::string cmd = "rm -rf '" + dir + "'";
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

void root_remove()
{
	rm_tree(g_root);
}

void sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

/* A test that dies (killed, aborted) runs no atexit: a child of its own
 * removes the root once the test has ended, however it ended.  It waits
 * for the end of a pipe that only the test process holds (closed on exec:
 * the simulator does not hold it), then, for up to 30 s, for the simulator, which its
 * death signal ends, to let go of the folder. */
void root_reaper(const std::string &dir)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return;
	pid_t pid = fork();
	if (pid < 0) {
		close(p[0]);
		close(p[1]);
		return;
	}
	if (pid > 0) {
		/* the write end stays open, unused, until the test ends */
		close(p[0]);
		return;
	}
	signal(SIGINT, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
	signal(SIGHUP, SIG_IGN);
	setsid();
	for (int fd = 0; fd < 1024; fd++)
		if (fd != p[0] && fd != 2)
			close(fd);
	char c;
	while (read(p[0], &c, 1) < 0 && errno == EINTR) {
	}
	struct stat st;
	for (int i = 0; i < 300 && stat(dir.c_str(), &st) == 0; i++) {
		std::string cmd = "rm -rf '" + dir + "' 2>/dev/null";
		if (system(cmd.c_str()) == 0 && stat(dir.c_str(), &st) != 0)
			break;
		sleep_ms(100);
	}
	_exit(0);
}

} // namespace

const std::string &sim_root()
{
	if (g_root.empty()) {
		char tmpl[] = "/tmp/kx-ab-XXXXXX";
		const char *d = mkdtemp(tmpl);
		if (!d)
			abort();
		g_root = d;
		setenv("KX_ROOT", g_root.c_str(), 1);
		atexit(root_remove);
		root_reaper(g_root);
	}
	return g_root;
}

void sim_root_reset()
{
	g_root.clear();
}

bool SimRouter::start(const std::vector<std::string> &args)
{
	stop();
	const std::string &root = sim_root();
	std::vector<std::string> av = {KX_TELSIM, "--root", root};
	av.insert(av.end(), args.begin(), args.end());

	pid_t parent = getpid();
	pid_ = fork();
	if (pid_ < 0)
		return false;
	if (pid_ == 0) {
		/* the simulator ends with its test, however the test ends
		 * (crash, abort, ctest's time-out); the signal comes when the
		 * forking thread ends, and every test starts it from its
		 * main thread */
		if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
			_exit(127);
		std::vector<char *> argv;
		for (std::string &a : av)
			argv.push_back(&a[0]);
		argv.push_back(nullptr);
		std::string logf = root + "/telsim.log";
		int lfd = open(logf.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		if (lfd >= 0) {
			dup2(lfd, 1);
			dup2(lfd, 2);
			close(lfd);
		}
		execv(argv[0], argv.data());
		_exit(127);
	}

	std::string ctl = root + "/sim/telsim.ctl";
	for (int i = 0; i < 2000; i++) {
		int st;
		if (waitpid(pid_, &st, WNOHANG) == pid_) {
			pid_ = -1;
			return false;
		}
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un sa;
		memset(&sa, 0, sizeof(sa));
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", ctl.c_str());
		if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
			fd_ = fd;
			bool ok = false;
			cmd("ping", &ok);
			if (ok)
				return true;
			close(fd_);
			fd_ = -1;
		} else if (fd >= 0) {
			close(fd);
		}
		sleep_ms(10);
	}
	stop();
	return false;
}

void SimRouter::stop()
{
	if (fd_ >= 0) {
		close(fd_);
		fd_ = -1;
	}
	if (pid_ <= 0)
		return;
	kill(pid_, SIGTERM);
	/* its checks at exit take a while on a loaded machine */
	for (int i = 0; i < 3000; i++) {
		int st;
		if (waitpid(pid_, &st, WNOHANG) == pid_) {
			pid_ = -1;
			/* a BUG or a leftover of the board driver (--kernel) */
			if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
				ADD_FAILURE() << "telsim ended with status " << st;
			return;
		}
		sleep_ms(10);
	}
	/* killed, its verdict is lost: that is a failure too */
	ADD_FAILURE() << "telsim did not end on SIGTERM";
	kill(pid_, SIGKILL);
	waitpid(pid_, nullptr, 0);
	pid_ = -1;
}

std::string SimRouter::cmd(const std::string &line, bool *ok)
{
	if (ok)
		*ok = false;
	if (fd_ < 0)
		return "";
	std::string l = line + "\n";
	if (write(fd_, l.data(), l.size()) != (ssize_t)l.size())
		return "";
	std::string out, cur;
	char c;
	for (;;) {
		ssize_t r = read(fd_, &c, 1);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return out;
		if (c != '\n') {
			cur += c;
			continue;
		}
		if (cur == "OK") {
			if (ok)
				*ok = true;
			return out;
		}
		if (cur.compare(0, 3, "ERR") == 0)
			return out + cur + "\n";
		out += cur + "\n";
		cur.clear();
	}
}

std::vector<sim_req> SimRouter::log()
{
	std::vector<sim_req> v;
	std::istringstream in(cmd("log"));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		std::string seq, req;
		sim_req r;
		if (!(ls >> seq >> r.node >> r.name >> req >> r.arg >> r.result >> r.err))
			continue;
		r.req = strtoul(req.c_str(), nullptr, 16);
		v.push_back(r);
	}
	return v;
}

std::vector<sim_req> SimRouter::requests()
{
	std::vector<sim_req> v;
	for (const sim_req &r : log())
		if (r.name != "open" && r.name != "close")
			v.push_back(r);
	return v;
}

bool SimRouter::all_closed(int timeout_ms)
{
	for (int t = 0; t < timeout_ms; t += 10) {
		bool ok = false;
		std::string n = cmd("nodes", &ok);
		/* a simulator without nodes holds none open */
		if (ok && n.find("\"open\":") == std::string::npos)
			return true;
		if (ok) {
			bool any = false;
			size_t p = 0;
			while ((p = n.find("\"open\":", p)) != std::string::npos) {
				p += 7;
				if (atoi(n.c_str() + p) != 0)
					any = true;
			}
			if (!any)
				return true;
		}
		sleep_ms(10);
	}
	return false;
}

long long json_num(const std::string &json, const std::string &key, long long dflt)
{
	std::string k = "\"" + key + "\":";
	size_t p = json.find(k);
	if (p == std::string::npos)
		return dflt;
	const char *s = json.c_str() + p + k.size();
	char *end;
	long long v = strtoll(s, &end, 0);
	if (end == s) {
		if (strncmp(s, "true", 4) == 0)
			return 1;
		if (strncmp(s, "false", 5) == 0)
			return 0;
		return dflt;
	}
	return v;
}

std::string json_raw(const std::string &json, const std::string &key)
{
	std::string k = "\"" + key + "\":";
	size_t p = json.find(k);
	if (p == std::string::npos)
		return "";
	p += k.size();
	size_t e = p;
	int depth = 0;
	bool str = false;
	for (; e < json.size(); e++) {
		char c = json[e];
		if (str) {
			if (c == '\\')
				e++;
			else if (c == '"')
				str = false;
			if (!str && depth == 0)
				return json.substr(p, e + 1 - p);
			continue;
		}
		if (c == '"') {
			str = true;
		} else if (c == '{' || c == '[') {
			depth++;
		} else if (c == '}' || c == ']') {
			if (depth == 0)
				break;
			if (--depth == 0)
				return json.substr(p, e + 1 - p);
		} else if (c == ',' && depth == 0) {
			break;
		}
	}
	return json.substr(p, e - p);
}

std::string hex_of(const void *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	const unsigned char *b = (const unsigned char *)p;
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[b[i] >> 4];
		s += d[b[i] & 15];
	}
	return s;
}
