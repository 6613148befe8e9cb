/*
 * Process support: fatal exit, allocation that exits on failure, exit-time callbacks, a pid file,
 * and signal handling built so that a handler only records a signal and the recorded signals are
 * acted on after the wait in sig_poll. setup_sighandler must run before sig_poll can take a
 * signal: it blocks each handled signal and builds the mask sig_poll waits with.
 */
#include "ttytun.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

void fail(void)
{
	syslog(LOG_ERR, "failed, exiting");
	// exit runs the callbacks registered through onexit, so the pid file and any open tty are
	// cleaned up here too.
	exit(1);
}

void (*sig_action)(int signum);
// Indexed by signal number; sig_record sets an entry and sig_run_caught clears it.
static volatile sig_atomic_t sig_caught[NSIG];
/* the signal mask inside sig_poll: the one found at start, less the
 * handled signals */
static sigset_t sig_wait_mask;
static bool sig_mask_set;

void sig_record(int signum)
{
	if (signum > 0 && signum < NSIG)
		sig_caught[signum] = 1;
}

static void sig_run_caught(void)
{
	for (int s = 1; s < NSIG; s++) {
		if (!sig_caught[s])
			continue;
		// Cleared before the action runs; a signal that arrives meanwhile stays pending, since it
		// is blocked, and is run after the next wait.
		sig_caught[s] = 0;
		if (sig_action)
			sig_action(s);
	}
}

int sig_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
	struct timespec ts;
	struct timespec *tp = NULL;
	if (timeout_ms >= 0) {
		ts.tv_sec = timeout_ms / 1000;
		// 2500 ms gives 2 s and 500000000 ns.
		ts.tv_nsec = (long)(timeout_ms % 1000) * 1000000L;
		tp = &ts;
	}
	// Before any handler is set up the current mask is kept.
	int n = ppoll(fds, nfds, tp, sig_mask_set ? &sig_wait_mask : NULL);
	// errno is kept across the actions, so callers still see ppoll's error, such as EINTR.
	int err = errno;
	sig_run_caught();
	errno = err;
	return n;
}

static long long mono_ms(void)
{
	struct timespec ts;
	// The monotonic clock is used so that a change of wall-clock time neither shortens nor
	// stretches a sleep.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sig_sleep_ms(long ms)
{
	long long end = mono_ms() + ms;
	// Repeats because a signal ends sig_poll early; a zero or negative ms returns at once.
	for (;;) {
		long long left = end - mono_ms();
		if (left <= 0)
			return;
		sig_poll(NULL, 0, left > INT_MAX ? INT_MAX : (int)left);
	}
}

void setup_sighandler(void (*handler)(int), int signum)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	/* blocked first: from here on it is taken only inside sig_poll */
	sigset_t one;
	sigset_t before;
	sigemptyset(&one);
	sigaddset(&one, signum);
	// The signal is blocked before its handler is installed, so the handler never runs outside
	// sig_poll.
	if (sigprocmask(SIG_BLOCK, &one, &before) < 0 || sigaction(signum, &sa, NULL) < 0) {
		syslog(LOG_ERR, "sigaction error: %m");
		fail();
	}
	if (!sig_mask_set) {
		// Only the first call saves the starting mask; each call then removes its own signal from
		// the wait mask.
		sig_wait_mask = before;
		sig_mask_set = true;
	}
	sigdelset(&sig_wait_mask, signum);
}

void *xmalloc(size_t size)
{
	// A zero size still allocates one byte, so the result is never null.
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
	// Registered before the open; if creation fails, pidfile_creator stays 0 and the exit-time
	// rm_pidfile leaves an existing file alone.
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
		// Here the write succeeded and close failed, so fd is not closed a second time.
		if (n == len)
			fd = -1;
		syslog(LOG_ERR, "Error writing pid file '%s': %m", path);
		if (fd >= 0)
			close(fd);
		unlink(path);
		fail();
	}
	syslog(LOG_INFO, "pid file '%s' created", path);
	// Recorded last, so only a fully written file is unlinked, and a forked child, whose pid
	// differs, leaves it.
	pidfile_creator = getpid();
}

void rm_pidfile(const char *path)
{
	if (pidfile_creator != 0 && pidfile_creator == getpid()) {
		syslog(LOG_INFO, "unlinking pid file '%s'...", path);
		if (unlink(path) < 0)
			syslog(LOG_WARNING, "Error unlinking pid file %s: %m", path);
		// Reset, so a second call does not unlink again.
		pidfile_creator = 0;
	} else {
		syslog(LOG_WARNING,
		       "pid file %s was not created by this process (%d), nothing to unlink", path,
		       (int)getpid());
	}
}
