/* Port records, their rings, echo suppression and the port list. */
#include "portkeepd.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

port_info ports[PK_MAX_PORTS];
int32_t buf_size = PK_DEFAULT_BUF_SIZE;
char iface_name[PK_IFACE_LEN];

void buff_add(port_info *port, char byte)
{
	port->buf[port->write_idx] = byte;
	if (++port->write_idx == buf_size)
		port->write_idx = 0;
	if (port->write_idx == port->read_idx && ++port->read_idx == buf_size)
		port->read_idx = 0;
}

int pk_ring_len(const port_info *port)
{
	int n = port->write_idx - port->read_idx;
	return n < 0 ? n + buf_size : n;
}

int pk_ring_take(port_info *port, char *dst, int max)
{
	int n = pk_ring_len(port);
	if (max < n)
		n = max;
	if (n <= 0)
		return 0;
	/* at most two runs: up to the end of the buffer, then from its start */
	int first = buf_size - port->read_idx;
	if (first > n)
		first = n;
	memcpy(dst, port->buf + port->read_idx, (size_t)first);
	if (n > first)
		memcpy(dst + first, port->buf, (size_t)(n - first));
	port->read_idx = (port->read_idx + n) % buf_size;
	return n;
}

void pk_ring_unget(port_info *port, const char *src, int n)
{
	if (!port->buf || n <= 0)
		return;
	int room = buf_size - 1 - pk_ring_len(port);
	if (n > room) {
		src += n - room;
		n = room;
	}
	for (int i = n - 1; i >= 0; i--) {
		if (--port->read_idx < 0)
			port->read_idx = buf_size - 1;
		port->buf[port->read_idx] = src[i];
	}
}

void pk_set_last_line(port_info *port, const char *text, int len)
{
	/* the text ends at a NUL like any C string */
	const void *nul = memchr(text, 0, (size_t)len);
	if (nul)
		len = (int)((const char *)nul - text);
	/* a longer echo is not remembered: a cut copy would never match */
	if (len < 0 || len > PK_LAST_LINE - 3) {
		port->last_line[0] = '\0';
		return;
	}
	memcpy(port->last_line, text, (size_t)len);
	port->last_line[len] = '\r';
	port->last_line[len + 1] = '\n';
	port->last_line[len + 2] = '\0';
}

int pk_echo_skip(port_info *port, const char *data, int n)
{
	int l = (int)strnlen(port->last_line, sizeof(port->last_line));
	if (l == 0 || n <= 0)
		return 0;
	if (l < n) {
		if (memcmp(data, port->last_line, (size_t)l) != 0)
			return 0;
		int skip = l;
		if (data[l] == '\r')
			skip += 2;
		if (skip > n)
			skip = n;
		port->last_line[0] = '\0';
		return skip;
	}
	if (memcmp(data, port->last_line, (size_t)n) != 0)
		return 0;
	memmove(port->last_line, port->last_line + n, (size_t)(l - n + 1));
	return n;
}

size_t pk_port_list_max(void)
{
	size_t name = strnlen(iface_name, sizeof(iface_name)) + 2;
	return 13 + PK_MAX_PORTS * (21 + name + 2 * (size_t)(buf_size - 1));
}

static const char list_head[] = "{'ttylist':[";

size_t pk_esc_len(char c)
{
	return c == '"' || c == '\'' || c == '\\' ? 2 : c != '\r';
}

static char *esc_put(char *o, char c)
{
	switch (c) {
	case '"':
	case '\'':
	case '\\':
		*o++ = '\\';
		*o++ = c;
		break;
	case '\r':
		break;
	default:
		*o++ = c;
		break;
	}
	return o;
}

size_t pk_port_list_len(void)
{
	size_t len = sizeof(list_head) - 1 + 2;
	for (int i = 0; i < PK_MAX_PORTS; i++) {
		const port_info *p = &ports[i];
		if (p->fd == -1 || !p->buf)
			continue;
		int n = snprintf(NULL, 0, "{'dev':'%s%i','text':'", iface_name, i);
		len += (size_t)(n > 0 ? n : 0) + 3;
		for (int k = p->read_idx; k != p->write_idx; k = k + 1 == buf_size ? 0 : k + 1)
			len += pk_esc_len(p->buf[k]);
	}
	return len;
}

void pk_port_list(std::string *reply, std::vector<pk_taken> *taken)
{
	/* built whole in a buffer sized for what the rings hold: where it
	 * cannot be had, this throws before any ring is taken */
	reply->resize(pk_port_list_len());
	if (taken) {
		taken->clear();
		for (int i = 0; i < PK_MAX_PORTS; i++) {
			const port_info *p = &ports[i];
			if (p->fd != -1 && p->buf && pk_ring_len(p) > 0)
				taken->push_back(pk_taken{
					i, 0, 0, std::string((size_t)pk_ring_len(p), '\0')});
		}
	}
	size_t nt = 0;
	char *o = &(*reply)[0];
	char *const start = o;
	char *const end = o + reply->size();
	memcpy(o, list_head, sizeof(list_head) - 1);
	o += sizeof(list_head) - 1;
	for (int i = 0; i < PK_MAX_PORTS; i++) {
		port_info *p = &ports[i];
		if (p->fd == -1 || !p->buf)
			continue;
		int n = snprintf(o, (size_t)(end - o), "{'dev':'%s%i','text':'", iface_name, i);
		if (n < 0 || n >= end - o)
			break; /* cannot happen: the size is what the rings hold */
		o += n;
		if (taken && nt < taken->size() && (*taken)[nt].port == i) {
			pk_taken *t = &(*taken)[nt++];
			t->off = (size_t)(o - start);
			t->len = (size_t)pk_ring_take(p, &t->raw[0], (int)t->raw.size());
			for (size_t k = 0; k < t->len; k++)
				o = esc_put(o, t->raw[k]);
		}
		while (p->read_idx != p->write_idx) {
			char c = p->buf[p->read_idx];
			if (++p->read_idx == buf_size)
				p->read_idx = 0;
			o = esc_put(o, c);
		}
		memcpy(o, "'},", 3);
		o += 3;
	}
	if (o[-1] != '[')
		o--;
	memcpy(o, "]}", 2);
	o += 2;
	reply->resize((size_t)(o - start));
}

int pk_parse_buf_size(const char *value)
{
	long n = 0;
	const char *s = value;
	while (isspace((unsigned char)*s))
		s++;
	if (*s == '+')
		s++;
	if (!isdigit((unsigned char)*s))
		return 0;
	while (isdigit((unsigned char)*s)) {
		n = n * 10 + (*s - '0');
		if (n > PK_MAX_BUF_SIZE)
			return 0;
		s++;
	}
	return n < 2 ? 0 : (int)n;
}

int pk_parse_iface(const char *value, char *stem, size_t len)
{
	size_t n = strcspn(value, "0123456789");
	if (n == 0 || n >= len || n >= PK_IFACE_LEN)
		return -1;
	memcpy(stem, value, n);
	stem[n] = '\0';
	return 0;
}
