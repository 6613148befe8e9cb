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

static const char *iobase_name(const struct iobase *b)
{
	return b->name ? b->name : "(closed)";
}

ssize_t iobase_read(struct iobase *b, void *buf, size_t size)
{
	sig_wait_begin();
	ssize_t n = read(b->fd, buf, size);
	int err = errno;
	sig_wait_end();
	if (n < 0) {
		errno = err;
		syslog(LOG_ERR, "Error readed from %s: %m", iobase_name(b));
	}
	return n;
}

ssize_t iobase_write(struct iobase *b, const void *data, size_t len)
{
	sig_wait_begin();
	ssize_t n = write(b->fd, data, len);
	int err = errno;
	sig_wait_end();
	if (n < 0) {
		errno = err;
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
