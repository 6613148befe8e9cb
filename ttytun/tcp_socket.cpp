/*
 * Builds TCP sockets as iobase owners, each deleted at exit through socket_onexit. Connect and
 * bind both resolve host and service, then try the addresses in the order returned. A connect
 * waits in sig_poll. A bound socket listens with a backlog of 2, and socket_accept waits in
 * sig_poll for each connection. Accepted peers are named numerically, and their objects are taken
 * from a list of closed ones before new ones are made. Resolution failures and most system-call
 * failures end the program through fail(); only a connect that reaches no address returns to the
 * caller.
 */
#include "ttytun.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

// The exit status is ignored.
static void socket_onexit(int status, void *arg)
{
	(void)status;
	socket_delete((struct tcp_socket *)arg);
}

struct tcp_socket *socket_create(void)
{
	return (struct tcp_socket *)iobase_owner_create(sizeof(struct tcp_socket), socket_onexit);
}

void socket_delete(struct tcp_socket *s)
{
	if (!s)
		return;
	socket_close(s);
	iobase_owner_free(s);
}

void socket_close(struct tcp_socket *s)
{
	// Both directions are shut down before iobase_close. On a closed object, only iobase_close
	// runs, and it changes nothing.
	if (s->iobase->fd >= 0)
		shutdown(s->iobase->fd, SHUT_RDWR);
	iobase_close(s->iobase);
}

char *socket_make_name(const char *host, const char *service)
{
	// The two extra bytes hold the colon and the terminating NUL; "h" and "80" need 5 bytes.
	size_t len = strlen(host) + strlen(service) + 2;
	char *name = (char *)xmalloc(len);
	snprintf(name, len, "%s:%s", host, service);
	return name;
}

static void socket_take(struct tcp_socket *s, int fd, const char *host, const char *service)
{
	// iobase_open keeps its own copy of the name, so the temporary one is freed here.
	char *name = socket_make_name(host, service);
	iobase_open(s->iobase, name, fd);
	free(name);
}

void socket_set_linger(int fd, int seconds, const char *prefix)
{
	struct linger lg;
	lg.l_onoff = 1;
	lg.l_linger = seconds;
	if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) < 0) {
		syslog(LOG_ERR, "%sCould not set linger: %m", prefix);
		fail();
	}
}

void socket_set_ip_tos(struct tcp_socket *s, int tos)
{
	// Only the low 8 bits are passed; for example, 0x1b8 becomes 0xb8.
	int value = tos & 0xff;
	if (setsockopt(s->iobase->fd, IPPROTO_IP, IP_TOS, &value, sizeof(value)) < 0) {
		syslog(LOG_ERR, "Could not set IP ToS option: %m");
		fail();
	}
}

/* Stream sockets over TCP of any family for host and service. */
static int socket_resolve(const char *host, const char *service, int flags, struct addrinfo **list)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_flags = flags;
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_protocol = IPPROTO_TCP;
	*list = NULL;
	return getaddrinfo(host, service, &hints, list);
}

/* A connect that waits in sig_poll, so that signals are seen meanwhile;
 * the socket is non-blocking.  0 when connected, -1 otherwise. */
static int connect_wait(int fd, const struct sockaddr *addr, socklen_t len)
{
	if (connect(fd, addr, len) == 0)
		return 0;
	// EINPROGRESS is the normal reply for a non-blocking socket. After EINTR the connection also
	// goes on in the background, so both wait for writability.
	if (errno != EINPROGRESS && errno != EINTR)
		return -1;
	struct pollfd p = {fd, POLLOUT, 0};
	while (sig_poll(&p, 1, -1) < 0) {
		if (errno != EINTR)
			return -1;
	}
	// SO_ERROR holds the outcome of the pending connect; it is also left in errno.
	int err = 0;
	socklen_t elen = sizeof(err);
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0)
		return -1;
	errno = err;
	return err ? -1 : 0;
}

// Returns 0 once connected or 1 when no address connects. Any socket already open on the object is
// closed first.
int socket_connect(struct tcp_socket *s, const char *host, const char *service)
{
	socket_close(s);

	struct addrinfo *list;
	int rc = socket_resolve(host, service, 0, &list);
	if (rc != 0) {
		syslog(LOG_ERR, "%s(): getaddrinfo: %s", "socket_connect", gai_strerror(rc));
		fail();
	}
	for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
		int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
				ai->ai_protocol);
		if (fd < 0)
			continue;
		if (connect_wait(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
			close(fd);
			continue;
		}
		freeaddrinfo(list);
		socket_take(s, fd, host, service);
		// With linger on, close waits up to 3 seconds for unsent data.
		socket_set_linger(fd, 3, "socket_connect(): ");
		return 0;
	}
	freeaddrinfo(list);
	syslog(LOG_ERR, "%s(): Could not connect to %s:%s", "socket_connect", host, service);
	return 1;
}

void socket_bind(struct tcp_socket *s, const char *host, const char *service)
{
	socket_close(s);

	struct addrinfo *list;
	int rc = socket_resolve(host, service, AI_PASSIVE, &list);
	if (rc != 0) {
		syslog(LOG_ERR, "%s(): getaddrinfo(%s, %s, ...): %s", "socket_bind", host, service,
		       gai_strerror(rc));
		fail();
	}
	// Keeps the errno of the last failed bind for the final log line; it stays 0 if no socket
	// could be made.
	int bind_err = 0;
	for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
		int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
				ai->ai_protocol);
		if (fd < 0)
			continue;
		int one = 1;
		if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
			syslog(LOG_ERR, "%sCould not set %s socket option: %m",
			       "socket_bind(): ", "reuse address");
			close(fd);
			freeaddrinfo(list);
			fail();
		}
		if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
			bind_err = errno;
			close(fd);
			continue;
		}
		freeaddrinfo(list);
		// A backlog of 2 matches the two connections, data and then state, that main accepts from
		// this socket.
		if (listen(fd, 2) < 0) {
			syslog(LOG_ERR, "%s(): listen(2) failed: %m", "socket_bind");
			close(fd);
			fail();
		}
		socket_take(s, fd, host, service);
		return;
	}
	freeaddrinfo(list);
	errno = bind_err;
	syslog(LOG_ERR, "%s(): Could not bind to %s:%s: %m", "socket_bind", host, service);
	fail();
}

/* Accepted connections are kept here and reused once closed, so that the
 * objects (each with its exit-time deleter) do not pile up over cycles. */
static std::vector<struct tcp_socket *> accepted;

struct tcp_socket *socket_accept(struct tcp_socket *s)
{
	struct sockaddr_storage addr;
	socklen_t len;
	int fd;
	/* the listening socket is non-blocking: the wait is in sig_poll */
	for (;;) {
		len = sizeof(addr);
		fd = accept4(s->iobase->fd, (struct sockaddr *)&addr, &len,
			     SOCK_NONBLOCK | SOCK_CLOEXEC);
		// Success and real errors leave the loop; EAGAIN, EWOULDBLOCK and EINTR wait for the
		// listener to become readable.
		if (fd >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
			break;
		struct pollfd p = {s->iobase->fd, POLLIN, 0};
		if (sig_poll(&p, 1, -1) < 0 && errno != EINTR)
			break;
	}
	if (fd < 0) {
		syslog(LOG_ERR, "%s(): accept(2) failed: %m", "socket_accept");
		fail();
	}
	char host[1025];
	char service[32];
	int rc = getnameinfo((struct sockaddr *)&addr, len, host, sizeof(host), service,
			     sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV | NI_NOFQDN);
	if (rc != 0) {
		syslog(LOG_WARNING,
		       "%s(): Connection from unknown place, getnameinfo(3) failed: %s\n",
		       "socket_accept", gai_strerror(rc));
		// The text "NULL" becomes the connection's name when the peer cannot be named.
		snprintf(host, sizeof(host), "NULL");
		snprintf(service, sizeof(service), "NULL");
	}

	struct tcp_socket *c = NULL;
	// A stored object whose descriptor is -1 has been closed and is reused; only when none is free
	// is a new object made and kept.
	for (struct tcp_socket *old : accepted) {
		if (old->iobase->fd < 0) {
			c = old;
			break;
		}
	}
	if (!c) {
		c = socket_create();
		accepted.push_back(c);
	}
	socket_take(c, fd, host, service);
	socket_set_linger(fd, 3, "socket_accept(): ");
	return c;
}
