/*
 * Simulates modem-line and card-settings requests on a development host by keeping one small text
 * state per device node in a file under the sysroot. Each request stats the descriptor, finds the
 * state file with serialsim_path, and runs serve inside serialsim_update. That function holds an
 * exclusive flock while it reads and parses the line, lets the callback edit it, and rewrites it.
 * A device without a state file falls back to the real ioctl.
 */
#include "serial.h"
#include "serial_sim.h"

#include "sysroot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define SIM_DIR "/var/run/serialsim"

char *serialsim_path(const struct stat *st, char *buf, size_t len)
{
	char file[128];
	// Character devices are keyed by major and minor, so every path to the same terminal meets one
	// file. For example, major 4 and minor 65 give "c4.65". Other files are keyed by filesystem
	// device and inode.
	if (S_ISCHR(st->st_mode))
		snprintf(file, sizeof(file), SIM_DIR "/c%u.%u", major(st->st_rdev),
			 minor(st->st_rdev));
	else
		snprintf(file, sizeof(file), SIM_DIR "/f%llu.%llu", (unsigned long long)st->st_dev,
			 (unsigned long long)st->st_ino);
	return sysroot_path(file, buf, len);
}

static int make_dirs(const char *path)
{
	char dir[4096];
	int n = snprintf(dir, sizeof(dir), "%s", path);
	if (n < 0 || (size_t)n >= sizeof(dir)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	// Creates each parent in turn by cutting the string at every slash after the first character.
	// A directory that already exists counts as success.
	for (char *p = dir + 1; *p; p++) {
		if (*p != '/')
			continue;
		*p = '\0';
		if (mkdir(dir, 0755) < 0 && errno != EEXIST)
			return -1;
		*p = '/';
	}
	if (mkdir(dir, 0755) < 0 && errno != EEXIST)
		return -1;
	return 0;
}

static int state_parse(const char *text, struct serialsim_state *s)
{
	memset(s, 0, sizeof(*s));
	if (text[0] == '\0')
		return 0; /* just created */
	// All four fields must parse. A partial or garbled line fails with EINVAL rather than being
	// read as zeros.
	if (sscanf(text, "in=%x out=%x flags=%x fail=%x", &s->in, &s->out, &s->flags, &s->fail) !=
	    4) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

int serialsim_update(const struct stat *st, int create,
		     int (*fn)(struct serialsim_state *s, void *arg), void *arg)
{
	char path[4096];
	if (!serialsim_path(st, path, sizeof(path))) {
		errno = ENAMETOOLONG;
		return -1;
	}
	if (create) {
		char dir[4096];
		if (!sysroot_path(SIM_DIR, dir, sizeof(dir)) || make_dirs(dir) < 0)
			return -1;
	}
	// Without create, a missing state file fails here with ENOENT, which sim_request takes to mean
	// the device has no simulated state.
	int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
	if (fd < 0)
		return -1;
	int result = -1;
	int err = 0;
	char text[256];
	ssize_t n;
	struct serialsim_state s;
	// The lock lasts until close, so concurrent requests and the tool each finish their
	// read-modify-write before the next one starts.
	while (flock(fd, LOCK_EX) < 0) {
		if (errno != EINTR)
			goto out;
	}
	n = pread(fd, text, sizeof(text) - 1, 0);
	if (n < 0)
		goto out;
	text[n] = '\0';
	if (state_parse(text, &s) < 0)
		goto out;
	result = fn(&s, arg);
	if (result == 1) {
		int len = snprintf(text, sizeof(text), "in=0x%x out=0x%x flags=0x%x fail=0x%x\n",
				   s.in, s.out, s.flags, s.fail);
		// Truncating first keeps a shorter new line from leaving the tail of the old one behind.
		if (ftruncate(fd, 0) < 0 || pwrite(fd, text, (size_t)len, 0) != len)
			result = -1;
	}
out:
	// Saves errno across close so the caller sees the error of the step that failed.
	err = errno;
	close(fd);
	errno = err;
	return result;
}

int serialsim_remove(const struct stat *st)
{
	char path[4096];
	if (!serialsim_path(st, path, sizeof(path))) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return unlink(path);
}

namespace {

struct request {
	unsigned long what;
	void *arg;
	int err;
};

enum { REQ_TIOCMGET, REQ_TIOCMSET, REQ_NODE_GET, REQ_NODE_SET };

// Returns 1 only when it changed the state, so only then is the state written back. Request errors
// go into r->err and not the return value, so the update itself still succeeds; sim_request turns
// them into -1 with errno.
int serve(struct serialsim_state *s, void *argp)
{
	struct request *r = (struct request *)argp;
	r->err = 0;
	switch (r->what) {
	case REQ_TIOCMGET:
		if (s->fail & SERIALSIM_FAIL_TIOCMGET) {
			r->err = EIO;
			return 0;
		}
		*(int *)r->arg = (int)s->in;
		return 0;
	case REQ_TIOCMSET:
		if (s->fail & SERIALSIM_FAIL_TIOCMSET) {
			r->err = EIO;
			return 0;
		}
		s->out = (unsigned)*(const int *)r->arg;
		return 1;
	case REQ_NODE_GET:
	case REQ_NODE_SET: {
		struct node_settings *ns = (struct node_settings *)r->arg;
		unsigned fail = r->what == REQ_NODE_GET ? SERIALSIM_FAIL_GET : SERIALSIM_FAIL_SET;
		if (s->fail & fail) {
			r->err = EIO;
			return 0;
		}
		/* The card's driver refuses a request without its marker. */
		if (ns->marker != NODE_SETTINGS_MARKER) {
			r->err = EINVAL;
			return 0;
		}
		if (r->what == REQ_NODE_GET) {
			ns->flags = (uint16_t)s->flags;
			return 0;
		}
		s->flags = ns->flags;
		return 1;
	}
	}
	r->err = ENOTTY;
	return 0;
}

/* 1 when the simulator served the request (result in *rc), 0 when the
 * device has no simulated state. */
int sim_request(int fd, unsigned long what, void *arg, int *rc)
{
	struct stat st;
	// A failed fstat counts as served with -1, so no ioctl is tried on that descriptor.
	if (fstat(fd, &st) < 0) {
		*rc = -1;
		return 1;
	}
	struct request r = {what, arg, 0};
	int res = serialsim_update(&st, 0, serve, &r);
	if (res < 0) {
		if (errno == ENOENT)
			return 0;
		*rc = -1;
		return 1;
	}
	if (r.err) {
		errno = r.err;
		*rc = -1;
	} else {
		*rc = 0;
	}
	return 1;
}

} // namespace

int serial_tiocmget(int fd, int *bits)
{
	int rc;
	if (sim_request(fd, REQ_TIOCMGET, bits, &rc))
		return rc;
	return ioctl(fd, TIOCMGET, bits);
}

int serial_tiocmset(int fd, const int *bits)
{
	int rc;
	if (sim_request(fd, REQ_TIOCMSET, (void *)bits, &rc))
		return rc;
	return ioctl(fd, TIOCMSET, bits);
}

int serial_node_ioctl(int fd, unsigned long request, struct node_settings *ns)
{
	int rc;
	// ~0ul marks a request the simulator does not handle. Such requests go straight to ioctl
	// without touching any state file.
	unsigned long what = ~0ul;
	if (request == NODE_GET_SETTINGS)
		what = REQ_NODE_GET;
	else if (request == NODE_SET_SETTINGS)
		what = REQ_NODE_SET;
	if (what != ~0ul && sim_request(fd, what, ns, &rc))
		return rc;
	return ioctl(fd, request, ns);
}
