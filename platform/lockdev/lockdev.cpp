#include "lockdev.h"

#include "sysroot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define LOCK_DIR "/var/lock"

char *dev_lock_path(const char *dev, char *buf, size_t len)
{
	if (!buf || len == 0)
		return NULL;
	buf[0] = '\0';
	if (!dev)
		return NULL;
	const char *name = dev;
	if (strncmp(name, "/dev/", 5) == 0) {
		name += 5;
	} else {
		const char *slash = strrchr(name, '/');
		if (slash)
			name = slash + 1;
	}
	while (*name == '/')
		name++;
	if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return NULL;

	char file[256];
	int n = snprintf(file, sizeof(file), LOCK_DIR "/LCK..%s", name);
	if (n < 0 || (size_t)n >= sizeof(file))
		return NULL;
	for (char *p = file + sizeof(LOCK_DIR "/LCK..") - 1; *p; p++)
		if (*p == '/')
			*p = '_';
	return sysroot_path(file, buf, len);
}

/* The pid held in a lock file: > 0, 0 when the content is no pid (stale),
 * -1 when the file cannot be read (errno; ENOENT when it is gone). */
static pid_t lock_read_pid(const char *file)
{
	int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char text[64];
	ssize_t n = read(fd, text, sizeof(text) - 1);
	int err = errno;
	close(fd);
	if (n < 0) {
		errno = err;
		return -1;
	}
	text[n] = '\0';
	char *end = NULL;
	errno = 0;
	long v = strtol(text, &end, 10);
	if (errno || end == text || v <= 0 || v > 0x7fffffffL)
		return 0;
	while (*end == ' ' || *end == '\n')
		end++;
	if (*end != '\0')
		return 0;
	return (pid_t)v;
}

static bool pid_alive(pid_t pid)
{
	return kill(pid, 0) == 0 || errno == EPERM;
}

static int write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		data += n;
		len -= (size_t)n;
	}
	return 0;
}

/* Removes the lock file when it is stale or held for `pid` (0: any).
 * Done under a lock on the directory, so that two processes that both see
 * a stale lock cannot remove each other's fresh one.  `pid` -1 removes
 * only a stale lock.  Returns 0 when the file is gone, the live owner's pid when it stays, -1 on error. */
static pid_t lock_remove_if(const char *dir, const char *file, pid_t pid)
{
	int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd < 0)
		return -1;
	while (flock(dfd, LOCK_EX) < 0) {
		if (errno != EINTR) {
			int err = errno;
			close(dfd);
			errno = err;
			return -1;
		}
	}
	pid_t owner = lock_read_pid(file);
	pid_t result = 0;
	if (owner < 0) {
		result = errno == ENOENT ? 0 : -1;
	} else {
		bool stale = owner == 0 || !pid_alive(owner);
		if (!stale && pid > 0 && owner != pid)
			result = owner;
		else if (!stale && pid < 0)
			result = owner;
		else if (unlink(file) < 0 && errno != ENOENT)
			result = -1;
	}
	int err = errno;
	close(dfd);
	errno = err;
	return result;
}

/* The lock file and its directory for a device; 0, or -1 with errno set. */
static int lock_paths(const char *path, char *file, size_t file_len, char *dir, size_t dir_len)
{
	if (!dev_lock_path(path, file, file_len)) {
		errno = path ? ENAMETOOLONG : EINVAL;
		return -1;
	}
	if (!sysroot_path(LOCK_DIR, dir, dir_len)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return 0;
}

pid_t dev_lock(const char *path)
{
	char file[4096];
	char dir[4096];
	if (lock_paths(path, file, sizeof(file), dir, sizeof(dir)) < 0)
		return -1;
	pid_t me = getpid();
	char tmp[4200];
	snprintf(tmp, sizeof(tmp), "%s/LTMP.%d", dir, (int)me);

	char text[16];
	int tl = snprintf(text, sizeof(text), "%10d\n", (int)me);

	/* The lock appears whole or not at all: written to a private file,
	 * then linked into place, which fails when a lock exists. */
	unlink(tmp);
	int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	if (write_all(fd, text, (size_t)tl) < 0 || close(fd) < 0) {
		int err = errno;
		unlink(tmp);
		errno = err;
		return -1;
	}

	pid_t result = -1;
	for (int attempt = 0; attempt < 8; attempt++) {
		if (link(tmp, file) == 0) {
			result = 0;
			break;
		}
		if (errno != EEXIST)
			break;
		pid_t owner = lock_read_pid(file);
		if (owner < 0) {
			if (errno == ENOENT)
				continue; /* released meanwhile */
			break;
		}
		if (owner == me) {
			result = 0;
			break;
		}
		if (owner > 0 && pid_alive(owner)) {
			result = owner;
			break;
		}
		/* Stale: remove it (unless someone took it meanwhile) and retry. */
		pid_t still = lock_remove_if(dir, file, -1);
		if (still > 0) {
			result = still;
			break;
		}
		if (still < 0)
			break;
		errno = EAGAIN;
	}
	int err = errno;
	unlink(tmp);
	errno = err;
	return result;
}

pid_t dev_unlock(const char *path, pid_t pid)
{
	char file[4096];
	char dir[4096];
	if (lock_paths(path, file, sizeof(file), dir, sizeof(dir)) < 0)
		return -1;
	return lock_remove_if(dir, file, pid);
}
