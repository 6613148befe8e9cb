/* Unix-domain socket set-up shared by the daemons, the simulators and
 * their clients: the address of a path, listening and connecting.
 * Every call returns -1 with errno set on failure; a path that does not
 * fit a socket address is refused with ENAMETOOLONG, never cut short. */
#ifndef KX_UNIXSOCK_H
#define KX_UNIXSOCK_H

#include <sys/socket.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills *sa (and *len when not NULL) with the address of path. */
int unixsock_addr(const char *path, struct sockaddr_un *sa, socklen_t *len);

/* A socket of `type` (SOCK_* with SOCK_CLOEXEC, SOCK_NONBLOCK as wanted)
 * bound to path and, with backlog > 0, listening.  A file already at
 * path is the caller's to remove.  Returns the socket. */
int unixsock_listen(const char *path, int type, int backlog);

/* A socket of `type` connected to path.  Returns the socket. */
int unixsock_connect(const char *path, int type);

#ifdef __cplusplus
}
#endif

#endif
