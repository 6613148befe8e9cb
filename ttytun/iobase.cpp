/*
 * Wraps one non-blocking descriptor with a name used in log messages; a descriptor of -1 means
 * closed. iobase_open first closes whatever the object held, so an object can be reopened many
 * times. Owner objects are caller-sized structures that begin with an iobase pointer and are
 * deleted at exit through the deleter passed to onexit. Reads and writes turn EAGAIN, EWOULDBLOCK
 * and EINTR into IOBASE_AGAIN; iobase_write waits for room in sig_poll, and iobase_write_all
 * repeats it until every byte is out.
 */
#include "ttytun.h"

#include <cerrno>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

struct iobase *iobase_create(void)
{
	struct iobase *b = (struct iobase *)xzmalloc(sizeof(*b));
	b->fd = -1;
	return b;
}

void iobase_open(struct iobase *b, const char *name, int fd)
{
	iobase_close(b);
	b->name = xstrdup(name);
	b->fd = fd;
}

void iobase_close(struct iobase *b)
{
	if (b->fd >= 0)
		close(b->fd);
	// Resetting to -1 makes a second close do nothing. tcp_socket.cpp also treats -1 as the mark
	// of an object free for reuse.
	b->fd = -1;
	free(b->name);
	b->name = NULL;
}

void iobase_delete(struct iobase *b)
{
	if (!b)
		return;
	iobase_close(b);
	free(b);
}

struct iobase_owner {
	struct iobase *iobase;
};

void *iobase_owner_create(size_t size, void (*deleter)(int, void *))
{
	// The size must cover the caller's structure, and that structure must start with the iobase
	// pointer that this cast reaches.
	struct iobase_owner *o = (struct iobase_owner *)xzmalloc(size);
	o->iobase = iobase_create();
	onexit(deleter, o);
	return o;
}

void iobase_owner_free(void *owner)
{
	struct iobase_owner *o = (struct iobase_owner *)owner;
	iobase_delete(o->iobase);
	free(o);
}

static const char *iobase_name(const struct iobase *b)
{
	return b->name ? b->name : "(closed)";
}

/* The descriptors are non-blocking.  One read or write: the count moved,
 * IOBASE_AGAIN when the descriptor has no bytes or room now, or -1 after
 * logging an error. */
ssize_t iobase_read(struct iobase *b, void *buf, size_t size)
{
	ssize_t n = read(b->fd, buf, size);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return IOBASE_AGAIN;
	if (n < 0)
		syslog(LOG_ERR, "Error readed from %s: %m", iobase_name(b));
	return n;
}

ssize_t iobase_write_now(struct iobase *b, const void *data, size_t len)
{
	ssize_t n = write(b->fd, data, len);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return IOBASE_AGAIN;
	if (n < 0) {
		syslog(LOG_ERR, "Error on writing %zu bytes to %s: %m", len, iobase_name(b));
		return n;
	}
	// A zero count is reported as -1, so iobase_write_all cannot loop forever on a write that
	// moves nothing; with len 0 this also yields -1.
	if (n == 0) {
		syslog(LOG_ERR, "0 (?) bytes written to %s", iobase_name(b));
		return -1;
	}
	return n;
}

/* A write that waits for room does so in sig_poll, where signals are
 * seen. */
ssize_t iobase_write(struct iobase *b, const void *data, size_t len)
{
	for (;;) {
		ssize_t n = iobase_write_now(b, data, len);
		if (n != IOBASE_AGAIN)
			return n;
		struct pollfd p = {b->fd, POLLOUT, 0};
		// EINTR from the poll only sends the loop back to the write attempt.
		if (sig_poll(&p, 1, -1) < 0 && errno != EINTR) {
			syslog(LOG_ERR, "Error on writing %zu bytes to %s: %m", len,
			       iobase_name(b));
			return -1;
		}
	}
}

ssize_t iobase_write_all(struct iobase *b, const void *data, size_t len)
{
	const char *p = (const char *)data;
	while (len > 0) {
		ssize_t n = iobase_write(b, p, len);
		if (n < 0)
			return n;
		// Partial writes advance the pointer; for example, 10 bytes written of 25 leaves 15 for
		// the next pass.
		p += n;
		len -= (size_t)n;
	}
	return 0;
}
