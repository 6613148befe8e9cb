/* Port records, their rings, echo suppression and the port list. */
#include "portkeepd.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

port_info ports[PK_MAX_PORTS];
int32_t buf_size = PK_DEFAULT_BUF_SIZE;
char iface_name[PK_IFACE_LEN];

/* Bytes kept from the port so far: the place of the next one. */
static uint64_t seq_end(const port_info *port)
{
	return port->seq_wraps * (uint64_t)buf_size + (uint64_t)port->write_idx;
}

/* The oldest n of the listed runs and then of the newest bytes go. */
static void runs_drop(port_info *port, int64_t n)
{
	int i = 0;
	while (n > 0 && i < port->nruns) {
		pk_run *r = &port->runs[i];
		int32_t k = n < r->len ? (int32_t)n : r->len;
		r->seq += (uint64_t)k;
		r->len -= k;
		n -= k;
		if (r->len == 0)
			i++;
	}
	if (i > 0) {
		memmove(port->runs, port->runs + i, (size_t)(port->nruns - i) * sizeof(pk_run));
		port->nruns -= i;
	}
	if (n > 0)
		port->tail_seq += (uint64_t)n;
}

/* A full ring drops its oldest byte without a look at the runs (that is
 * every byte's path), so the listed runs and the newest bytes, from
 * tail_seq on, may still hold bytes older than the ring's: the ring is
 * the newest of them.  Lets go of the older ones. */
static void runs_trim(port_info *port)
{
	uint64_t end = seq_end(port);
	int64_t len = pk_ring_len(port);
	if (port->nruns == 0) {
		port->tail_seq = end - (uint64_t)len;
		return;
	}
	int64_t held = (int64_t)(end - port->tail_seq);
	for (int i = 0; i < port->nruns; i++)
		held += port->runs[i].len;
	runs_drop(port, held - len);
}

void buff_add(port_info *port, char byte)
{
	port->buf[port->write_idx] = byte;
	if (++port->write_idx == buf_size) {
		port->write_idx = 0;
		port->seq_wraps++;
	}
	if (port->write_idx == port->read_idx && ++port->read_idx == buf_size)
		port->read_idx = 0;
}

int pk_ring_len(const port_info *port)
{
	int n = port->write_idx - port->read_idx;
	return n < 0 ? n + buf_size : n;
}

int pk_ring_runs(const port_info *port)
{
	return port->nruns + 1;
}

int pk_ring_take(port_info *port, char *dst, int max, std::vector<pk_run> *runs)
{
	int n = pk_ring_len(port);
	if (max < n)
		n = max;
	if (n <= 0)
		return 0;
	runs_trim(port);
	if (runs) {
		int32_t left = n;
		for (int i = 0; i < port->nruns && left > 0; i++) {
			int32_t k = left < port->runs[i].len ? left : port->runs[i].len;
			runs->push_back(pk_run{port->runs[i].seq, k});
			left -= k;
		}
		if (left > 0)
			runs->push_back(pk_run{port->tail_seq, left});
	}
	runs_drop(port, n);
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

/* Joins listed runs that follow on from each other; a last one that the
 * newest bytes follow on from becomes one with them. */
static void runs_tidy(port_info *port)
{
	int w = 0;
	for (int i = 0; i < port->nruns; i++) {
		pk_run r = port->runs[i];
		if (w > 0 && port->runs[w - 1].seq + (uint64_t)port->runs[w - 1].len == r.seq)
			port->runs[w - 1].len += r.len;
		else
			port->runs[w++] = r;
	}
	port->nruns = w;
	if (w > 0 && port->runs[w - 1].seq + (uint64_t)port->runs[w - 1].len == port->tail_seq) {
		port->tail_seq = port->runs[w - 1].seq;
		port->nruns--;
	}
}

static int runs_room(port_info *port)
{
	if (port->nruns < port->runs_cap)
		return 1;
	int32_t cap = port->runs_cap ? 2 * port->runs_cap : 4;
	void *r = realloc(port->runs, (size_t)cap * sizeof(pk_run));
	if (!r)
		return 0;
	port->runs = (pk_run *)r;
	port->runs_cap = cap;
	return 1;
}

/* Puts one run back among the ring's bytes, after those the port sent
 * before it.  Those are all listed: the newest bytes came after anything
 * taken before them. */
static void give_back_run(port_info *port, const char *src, pk_run run)
{
	if (run.len <= 0 || !runs_room(port))
		return;
	runs_trim(port);
	int32_t older = 0;
	for (int i = 0; i < port->nruns && port->runs[i].seq < run.seq; i++)
		older += port->runs[i].len;
	int32_t room = buf_size - 1 - pk_ring_len(port);
	if (run.len > room) {
		/* full: the oldest of the ring's bytes and the run's go */
		int32_t drop = run.len - room;
		int32_t from_ring = drop < older ? drop : older;
		port->read_idx = (port->read_idx + from_ring) % buf_size;
		runs_drop(port, from_ring);
		older -= from_ring;
		drop -= from_ring;
		src += drop;
		run.seq += (uint64_t)drop;
		run.len -= drop;
		if (run.len <= 0)
			return;
	}
	/* the older bytes move up by the run's length; the run follows them */
	int32_t from = port->read_idx;
	int32_t to = from - run.len;
	if (to < 0)
		to += buf_size;
	port->read_idx = to;
	for (int32_t k = 0; k < older; k++) {
		port->buf[to] = port->buf[from];
		if (++to == buf_size)
			to = 0;
		if (++from == buf_size)
			from = 0;
	}
	for (int32_t k = 0; k < run.len; k++) {
		port->buf[to] = src[k];
		if (++to == buf_size)
			to = 0;
	}
	int i = 0;
	while (i < port->nruns && port->runs[i].seq < run.seq)
		i++;
	memmove(port->runs + i + 1, port->runs + i, (size_t)(port->nruns - i) * sizeof(pk_run));
	port->runs[i] = run;
	port->nruns++;
	runs_tidy(port);
}

void pk_ring_give_back(port_info *port, const char *src, const std::vector<pk_run> &runs,
		       size_t skip)
{
	if (!port->buf)
		return;
	for (const pk_run &r : runs) {
		size_t len = (size_t)r.len;
		if (skip < len) {
			pk_run part = {r.seq + skip, (int32_t)(len - skip)};
			give_back_run(port, src + skip, part);
			skip = 0;
		} else {
			skip -= len;
		}
		src += len;
	}
}

void pk_ring_clear(port_info *port)
{
	port->read_idx = port->write_idx;
	free(port->runs);
	port->runs = NULL;
	port->nruns = 0;
	port->runs_cap = 0;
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
			if (p->fd != -1 && p->buf && pk_ring_len(p) > 0) {
				taken->push_back(pk_taken{
					i, 0, 0, std::string((size_t)pk_ring_len(p), '\0'), {}});
				taken->back().runs.reserve((size_t)pk_ring_runs(p));
			}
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
			t->len = (size_t)pk_ring_take(p, &t->raw[0], (int)t->raw.size(), &t->runs);
			for (size_t k = 0; k < t->len; k++)
				o = esc_put(o, t->raw[k]);
		}
		while (p->read_idx != p->write_idx) {
			char c = p->buf[p->read_idx];
			if (++p->read_idx == buf_size)
				p->read_idx = 0;
			o = esc_put(o, c);
		}
		p->nruns = 0;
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
