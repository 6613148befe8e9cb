/*
 * Runs the telephony simulator as a child process for tests, talks to it over its control socket
 * and parses its replies. telsim_root fixes one root per process, either the given KX_ROOT or a
 * temporary directory that is removed at exit. telsim_start forks the binary with --root and polls
 * the socket until "ping" succeeds. Each later telsim_cmd goes through devio_ctl_call, and bytes
 * not yet consumed are carried in t->pending between calls. The log, state, wait and JSON helpers
 * all read telsim_cmd output, and telsim_stop closes the connection before ending the child.
 */
#include "telsim_testing.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "devio_ctl.h"
#include "unixsock.h"

namespace {

std::string root_dir;
bool root_made = false;

// FTW_DEPTH visits a directory's contents before the directory itself, so remove() can delete it
// once it is empty. FTW_PHYS keeps the walk from following symlinks out of the root, and failed
// removals are ignored.
int rm_entry(const char *path, const struct stat *, int, struct FTW *)
{
	remove(path);
	return 0;
}

void root_cleanup()
{
	// Only a directory this process made is removed; a KX_ROOT given from outside is left alone.
	if (root_made && !root_dir.empty())
		nftw(root_dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void sleep_ms(int ms)
{
	// For example, 1500 becomes {1 s, 500000000 ns}.
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

int ctl_connect(const std::string &path)
{
	int fd = unixsock_connect(path.c_str(), SOCK_STREAM | SOCK_CLOEXEC);
	if (fd < 0)
		return -1;
	// With a 10-second receive timeout, a simulator that stops answering makes a read fail instead
	// of blocking the test forever.
	struct timeval tv = {10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

std::string telsim_binary()
{
	const char *e = getenv("KX_TELSIM");
	if (e && *e)
		return e;
	return TELSIM_PATH;
}

} // namespace

telsim_t::~telsim_t()
{
	telsim_stop(this);
}

const char *telsim_root(void)
{
	if (!root_dir.empty())
		return root_dir.c_str();
	const char *e = getenv("KX_ROOT");
	if (e && *e) {
		root_dir = e;
		return root_dir.c_str();
	}
	char tmpl[] = "/tmp/kxsim.XXXXXX";
	if (!mkdtemp(tmpl)) {
		perror("telsim_root: mkdtemp");
		abort();
	}
	root_dir = tmpl;
	root_made = true;
	// The variable is exported so that sysroot in this process and the simulator's environment
	// agree on the same root.
	setenv("KX_ROOT", tmpl, 1);
	atexit(root_cleanup);
	return root_dir.c_str();
}

int telsim_start(telsim_t *t, const std::vector<std::string> &args)
{
	// Any simulator already run by this handle is stopped first, and a stale control socket file
	// is removed before the new one starts.
	telsim_stop(t);
	t->root = telsim_root();
	t->ctl = t->root + "/sim/telsim.ctl";
	unlink(t->ctl.c_str());
	std::string bin = telsim_binary();
	std::vector<std::string> argv_s = {bin, "--root", t->root};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv;
	// The char pointers point into argv_s, which stays alive until execv.
	for (std::string &a : argv_s)
		argv.push_back(&a[0]);
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		perror("telsim_start: fork");
		return -1;
	}
	if (pid == 0) {
		execv(bin.c_str(), argv.data());
		fprintf(stderr, "telsim_start: %s: %s\n", bin.c_str(), strerror(errno));
		// _exit skips atexit handlers, so a failed exec in the child cannot run root_cleanup and
		// delete the parent's root.
		_exit(127);
	}
	t->pid = pid;
	// Polls for about 5 s (500 rounds of 10 ms plus connect time). Each round first checks whether
	// the child has already ended.
	for (int i = 0; i < 500; i++) {
		int st;
		if (waitpid(pid, &st, WNOHANG) == pid) {
			t->pid = -1;
			fprintf(stderr, "telsim_start: simulator ended (status %d)\n",
				WIFEXITED(st) ? WEXITSTATUS(st) : -1);
			return -1;
		}
		int fd = ctl_connect(t->ctl);
		if (fd >= 0) {
			t->fd = fd;
			// The new connection starts with no leftover bytes from an earlier one.
			t->pending.clear();
			if (telsim_cmd(t, "ping") == 0)
				return 0;
			close(fd);
			t->fd = -1;
		}
		sleep_ms(10);
	}
	fprintf(stderr, "telsim_start: simulator does not answer\n");
	telsim_stop(t);
	return -1;
}

int telsim_stop(telsim_t *t)
{
	if (t->fd >= 0) {
		close(t->fd);
		t->fd = -1;
	}
	if (t->pid <= 0)
		return -1;
	kill(t->pid, SIGTERM);
	int st = 0;
	int rc = -1;
	// Waits about 5 s for the child to exit after SIGTERM.
	for (int i = 0; i < 500; i++) {
		pid_t r = waitpid(t->pid, &st, WNOHANG);
		if (r == t->pid) {
			rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
			break;
		}
		if (r < 0)
			break;
		sleep_ms(10);
	}
	if (rc == -1) {
		kill(t->pid, SIGKILL);
		waitpid(t->pid, &st, 0);
	}
	t->pid = -1;
	return rc;
}

int telsim_cmd(telsim_t *t, const std::string &cmd, std::string *out)
{
	if (out)
		out->clear();
	if (t->fd < 0) {
		t->last_error = "not connected";
		return -1;
	}
	// As in telsimctl, devio_ctl_call gives 0 for OK, 1 for ERR and a negative value for a lost
	// connection. ERR and loss both return -1 here and differ only in last_error.
	int r = devio_ctl_call(t->fd, cmd, &t->pending, out, &t->last_error);
	if (r < 0)
		t->last_error = "connection lost";
	return r == 0 ? 0 : -1;
}

std::string telsim_state(telsim_t *t, int port)
{
	std::string out;
	if (telsim_cmd(t, "state " + std::to_string(port), &out) < 0)
		return "";
	// Trailing newlines are stripped so the result can be given straight to the JSON readers.
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

std::string telsim_chip(telsim_t *t, int chip)
{
	std::string out;
	if (telsim_cmd(t, "chip " + std::to_string(chip), &out) < 0)
		return "";
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

std::vector<telsim_log_entry> telsim_log(telsim_t *t)
{
	std::vector<telsim_log_entry> v;
	std::string out;
	if (telsim_cmd(t, "log", &out) < 0)
		return v;
	size_t b = 0;
	while (b < out.size()) {
		size_t e = out.find('\n', b);
		if (e == std::string::npos)
			e = out.size();
		std::string l = out.substr(b, e - b);
		b = e + 1;
		char node[64], name[64], arg_head[2];
		telsim_log_entry en;
		int pos = 0;
		// %n is not counted in the return value, so 4 means seq, node, name and request all
		// matched. %lx also accepts a "0x" prefix. For example, "12 vin10 open 0x0 - 0 0" gives
		// seq 12, arg "-", result 0 and err 0. Lines that do not match are skipped.
		if (sscanf(l.c_str(), "%llu %63s %63s %lx %n", &en.seq, node, name, &en.request,
			   &pos) < 4)
			continue;
		(void)arg_head;
		std::string rest = l.substr((size_t)pos);
		size_t sp = rest.find(' ');
		if (sp == std::string::npos)
			continue;
		en.arg = rest.substr(0, sp);
		if (sscanf(rest.c_str() + sp, "%d %d", &en.result, &en.err) != 2)
			continue;
		en.node = node;
		en.name = name;
		en.line = l;
		v.push_back(en);
	}
	return v;
}

int telsim_log_clear(telsim_t *t)
{
	return telsim_cmd(t, "log clear");
}

std::vector<telsim_log_entry> telsim_log_filter(const std::vector<telsim_log_entry> &log,
						const std::string &node, const std::string &name)
{
	std::vector<telsim_log_entry> v;
	for (const telsim_log_entry &e : log)
		if ((node.empty() || e.node == node) && (name.empty() || e.name == name))
			v.push_back(e);
	return v;
}

int telsim_wait_closed(telsim_t *t, int ms)
{
	const std::string key = "\"open\":";
	for (int waited = 0;; waited += 10) {
		std::string out;
		if (telsim_cmd(t, "nodes", &out) < 0)
			return -1;
		bool any = false;
		// Every "open": in the nodes output is checked, nested ones included, and any value that
		// does not start with "0," counts as a node still held open. ms of 0 checks once.
		for (size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1))
			if (out.compare(p + key.size(), 2, "0,") != 0)
				any = true;
		if (!any)
			return 0;
		if (waited >= ms)
			return -1;
		sleep_ms(10);
	}
}

int telsim_wait_int(telsim_t *t, int port, const char *key, long long value, int ms)
{
	for (int waited = 0;; waited += 10) {
		// A missing key reads as the default -999999, so an absent port keeps polling until the
		// time-out.
		if (telsim_json_int(telsim_state(t, port), key) == value)
			return 0;
		if (waited >= ms)
			return -1;
		sleep_ms(10);
	}
}

// Returns the text after the first match up to a ',' or closing bracket at depth 0, skipping over
// strings and their escapes. For {"a":{"b":1},"c":2}, key a gives {"b":1} and key c gives 2. The
// key can match inside a nested object, and spaces are not trimmed.
std::string telsim_json_raw(const std::string &json, const char *key)
{
	std::string k = std::string("\"") + key + "\":";
	size_t p = json.find(k);
	if (p == std::string::npos)
		return "";
	p += k.size();
	size_t e = p;
	int depth = 0;
	bool in_str = false;
	for (; e < json.size(); e++) {
		char c = json[e];
		if (in_str) {
			if (c == '\\')
				e++;
			else if (c == '"')
				in_str = false;
			continue;
		}
		if (c == '"')
			in_str = true;
		else if (c == '{' || c == '[')
			depth++;
		else if (c == '}' || c == ']') {
			if (depth == 0)
				break;
			depth--;
		} else if (c == ',' && depth == 0)
			break;
	}
	return json.substr(p, e - p);
}

long long telsim_json_int(const std::string &json, const char *key, long long dflt)
{
	std::string v = telsim_json_raw(json, key);
	if (v == "true")
		return 1;
	if (v == "false")
		return 0;
	if (v.empty())
		return dflt;
	char *end = nullptr;
	// The whole value must parse in base 10, so "12 " or "1.5" gives dflt.
	long long x = strtoll(v.c_str(), &end, 10);
	return (end && *end == 0) ? x : dflt;
}

std::string telsim_json_str(const std::string &json, const char *key)
{
	std::string v = telsim_json_raw(json, key);
	if (v.size() < 2 || v[0] != '"')
		return "";
	std::string out;
	// The outer quotes are dropped, and each backslash is replaced by the character after it, so
	// \" becomes " but \n becomes n. The i+2 test stops a backslash from swallowing the closing
	// quote.
	for (size_t i = 1; i + 1 < v.size(); i++) {
		if (v[i] == '\\' && i + 2 < v.size())
			i++;
		out += v[i];
	}
	return out;
}

std::vector<unsigned char> telsim_arg_bytes(const telsim_log_entry &e)
{
	std::vector<unsigned char> v;
	if (e.arg.compare(0, 2, "x:") != 0)
		return v;
	// Reads two hex digits at a time and stops at '+' or when fewer than two characters remain, so
	// "x:0a1b+3" gives {0x0a, 0x1b}.
	for (size_t i = 2; i + 1 < e.arg.size() && e.arg[i] != '+'; i += 2)
		v.push_back((unsigned char)strtoul(e.arg.substr(i, 2).c_str(), nullptr, 16));
	return v;
}

long long telsim_arg_value(const telsim_log_entry &e)
{
	// Any arg without the "v:" prefix gives -1, the same value as "v:-1".
	if (e.arg.compare(0, 2, "v:") != 0)
		return -1;
	return strtoll(e.arg.c_str() + 2, nullptr, 10);
}
