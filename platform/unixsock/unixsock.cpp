/*
 * Builds AF_UNIX addresses from paths and opens sockets on them; both unixsock_listen and
 * unixsock_connect go through unixsock_addr first, so an over-long path fails before any socket
 * exists. After each later failure the descriptor is closed with errno saved and restored, so the
 * caller sees the error of the call that failed.
 */
#include "unixsock.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

int unixsock_addr(const char *path, struct sockaddr_un *sa, socklen_t *len)
{
	size_t n = strlen(path);
	if (n >= sizeof(sa->sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memset(sa, 0, sizeof(*sa));
	sa->sun_family = AF_UNIX;
	memcpy(sa->sun_path, path, n + 1);
	if (len)
		*len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + 1);
	return 0;
}

int unixsock_listen(const char *path, int type, int backlog)
{
	struct sockaddr_un sa;
	socklen_t len;
	if (unixsock_addr(path, &sa, &len) < 0)
		return -1;
	int fd = socket(AF_UNIX, type, 0);
	if (fd < 0)
		return -1;
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), len) < 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	if (backlog > 0 && listen(fd, backlog) < 0) {
		int e = errno;
		close(fd);
		/* the file is ours: bind made it */
		unlink(path);
		errno = e;
		return -1;
	}
	return fd;
}

int unixsock_connect(const char *path, int type)
{
	struct sockaddr_un sa;
	socklen_t len;
	if (unixsock_addr(path, &sa, &len) < 0)
		return -1;
	int fd = socket(AF_UNIX, type, 0);
	if (fd < 0)
		return -1;
	int r;
	do {
		r = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), len);
	} while (r < 0 && errno == EINTR);
	if (r < 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}
