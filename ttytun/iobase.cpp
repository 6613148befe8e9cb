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

/* The descriptors are non-blocking: a read or write that would block waits
 * in sig_poll, where signals are seen, and is then made again. */
static bool iobase_wait(struct iobase *b, short events)
{
	if (errno == EINTR)
		return true;
	if (errno != EAGAIN && errno != EWOULDBLOCK)
		return false;
	struct pollfd p = {b->fd, events, 0};
	return sig_poll(&p, 1, -1) >= 0 || errno == EINTR;
}

ssize_t iobase_read(struct iobase *b, void *buf, size_t size)
{
	ssize_t n;
	do {
		n = read(b->fd, buf, size);
	} while (n < 0 && iobase_wait(b, POLLIN));
	if (n < 0)
		syslog(LOG_ERR, "Error readed from %s: %m", iobase_name(b));
	return n;
}

ssize_t iobase_write(struct iobase *b, const void *data, size_t len)
{
	ssize_t n;
	do {
		n = write(b->fd, data, len);
	} while (n < 0 && iobase_wait(b, POLLOUT));
	if (n < 0) {
		syslog(LOG_ERR, "Error on writing %zu bytes to %s: %m", len, iobase_name(b));
		return n;
	}
	if (n == 0) {
		syslog(LOG_ERR, "0 (?) bytes written to %s", iobase_name(b));
		return -1;
	}
	return n;
}

ssize_t iobase_write_all(struct iobase *b, const void *data, size_t len)
{
	const char *p = (const char *)data;
	while (len > 0) {
		ssize_t n = iobase_write(b, p, len);
		if (n < 0)
			return n;
		p += n;
		len -= (size_t)n;
	}
	return 0;
}
