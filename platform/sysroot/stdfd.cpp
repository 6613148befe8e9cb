#include "stdfd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sysroot.h"

/* The router's null device; on a host the one under KX_ROOT where a test
 * put one there. */
static int null_open(int flags)
{
	char path[4096];
	int fd = -1;
	if (sysroot_path("/dev/null", path, sizeof(path)) && strcmp(path, "/dev/null"))
		fd = open(path, flags | O_NOCTTY);
	if (fd < 0)
		fd = open("/dev/null", flags | O_NOCTTY);
	return fd;
}

int stdfd_fill(const char *prog)
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		/* the lower ones are open: the lowest free number is this one */
		int nfd = null_open(fd == 0 ? O_RDONLY : O_WRONLY);
		if (nfd < 0) {
			int err = errno;
			dprintf(2, "%s: /dev/null: %s\n", prog ? prog : "", strerror(err));
			errno = err;
			return -1;
		}
		if (nfd != fd) {
			int r = dup2(nfd, fd);
			int err = errno;
			close(nfd);
			if (r < 0) {
				errno = err;
				return -1;
			}
		}
	}
	return 0;
}
