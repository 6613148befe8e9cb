#include "ttytun.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

void fail(void)
{
	syslog(LOG_ERR, "failed, exiting");
	exit(1);
}

/* Signal handling: syslog, malloc and the exit handlers are not safe to
 * enter from a handler that interrupted them, so a signal is acted on at
 * once only while the program sits in a blocking wait, and otherwise at the
 * start of the next wait. */
void (*sig_action)(int signum);
static volatile sig_atomic_t sig_in_wait;
static volatile sig_atomic_t sig_pending[NSIG];

void sig_dispatch(int signum)
{
	int err = errno;
	if (signum <= 0 || signum >= NSIG || !sig_action) {
		errno = err;
		return;
	}
	if (sig_in_wait) {
		/* Another signal during the action waits for the next wait. */
		sig_in_wait = 0;
		sig_action(signum);
		sig_in_wait = 1;
	} else {
		sig_pending[signum] = 1;
	}
	errno = err;
}

void sig_wait_begin(void)
{
	int acted = 1;
	while (acted) {
		sig_in_wait = 1;
		acted = 0;
		for (int s = 1; s < NSIG; s++) {
			if (!sig_pending[s])
				continue;
			sig_in_wait = 0;
			sig_pending[s] = 0;
			if (sig_action)
				sig_action(s);
			acted = 1;
		}
	}
}

void sig_wait_end(void)
{
	sig_in_wait = 0;
}

void setup_sighandler(void (*handler)(int), int signum)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	if (sigaction(signum, &sa, NULL) < 0) {
		syslog(LOG_ERR, "sigaction error: %m");
		fail();
	}
}

void *xmalloc(size_t size)
{
	void *p = malloc(size ? size : 1);
	if (!p) {
		syslog(LOG_ERR, "%s(): Can't allocate %zu bytes: %m", "xmalloc", size);
		fail();
	}
	return p;
}

void *xzmalloc(size_t size)
{
	void *p = xmalloc(size);
	memset(p, 0, size);
	return p;
}

char *xstrdup(const char *text)
{
	char *p = strdup(text);
	if (!p) {
		syslog(LOG_ERR, "strdup(3) failed: %m");
		fail();
	}
	return p;
}

void onexit(void (*function)(int, void *), void *arg)
{
	if (on_exit(function, arg) != 0) {
		syslog(LOG_ERR, "on_exit(3) failed: %m");
		fail();
	}
}

/* Set only by the process that created the pid file. */
static pid_t pidfile_creator;

static void pidfile_onexit(int status, void *arg)
{
	(void)status;
	rm_pidfile((const char *)arg);
}

void make_pidfile(const char *path)
{
	onexit(pidfile_onexit, (void *)path);
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0) {
		syslog(LOG_ERR, "Error opening pid file '%s': %m", path);
		fail();
	}
	char text[32];
	int len = snprintf(text, sizeof(text), "%d\n", (int)getpid());
	ssize_t n = write(fd, text, (size_t)len);
	if (n != len || close(fd) < 0) {
		if (n == len)
			fd = -1;
		syslog(LOG_ERR, "Error writing pid file '%s': %m", path);
		if (fd >= 0)
			close(fd);
		unlink(path);
		fail();
	}
	syslog(LOG_INFO, "pid file '%s' created", path);
	pidfile_creator = getpid();
}

void rm_pidfile(const char *path)
{
	if (pidfile_creator != 0 && pidfile_creator == getpid()) {
		syslog(LOG_INFO, "unlinking pid file '%s'...", path);
		if (unlink(path) < 0)
			syslog(LOG_WARNING, "Error unlinking pid file %s: %m", path);
		pidfile_creator = 0;
	} else {
		syslog(LOG_WARNING, "pid file %s was not created by this process (%d), nothing to unlink",
		       path, (int)getpid());
	}
}
