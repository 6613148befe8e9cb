/* Request service of the console socket: one request and one reply per
 * connection. */
#include "portkeepd.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

int sock = -1;
int sockets[PK_MAX_CLIENTS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int32_t numsock;
int lock_file = -1;
int v;
volatile sig_atomic_t pk_stop;
const sigset_t *pk_wait_mask;

static int64_t mono_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int pk_wait(int fd, short events, int ms)
{
	int64_t end = mono_ms() + ms;
	for (;;) {
		struct pollfd pfd = {fd, events, 0};
		int64_t left = end - mono_ms();
		if (left < 0)
			left = 0;
		struct timespec tmo = {(time_t)(left / 1000), (long)(left % 1000) * 1000000L};
		int r = ppoll(&pfd, 1, &tmo, pk_wait_mask);
		if (pk_stop)
			return -1;
		if (r >= 0 || errno != EINTR)
			return r;
	}
}

void pk_parse_request(const char *buf, int len, pk_request *req)
{
	memset(req, 0, sizeof(*req));
	req->port = -1;
	if (len <= 0)
		return;
	req->letter = buf[0];
	if (len <= 2)
		return;

	/* the port field starts at byte 2 and ends at ';' or the end */
	int pos = 2;
	int end = pos;
	while (end < len && buf[end] != ';')
		end++;
	int digits = 0;
	long port = 0;
	for (int i = pos; i < end && isdigit((unsigned char)buf[i]); i++) {
		if (port <= PK_MAX_PORTS)
			port = port * 10 + (buf[i] - '0');
		digits++;
	}
	req->port = digits ? (int)(port > PK_MAX_PORTS ? PK_MAX_PORTS : port) : -1;

	/* a field exists once the ';' before it has been read */
	while (end < len && req->nfields < PK_MAX_FIELDS) {
		pos = end + 1;
		end = pos;
		while (end < len && buf[end] != ';')
			end++;
		req->field[req->nfields] = buf + pos;
		req->field_len[req->nfields] = end - pos;
		req->nfields++;
	}
}

int pk_field_num(const char *s, int len)
{
	int i = 0;
	while (i < len && (s[i] == ' ' || s[i] == '\t'))
		i++;
	int neg = 0;
	if (i < len && (s[i] == '-' || s[i] == '+')) {
		neg = s[i] == '-';
		i++;
	}
	long long n = 0;
	for (; i < len && isdigit((unsigned char)s[i]); i++) {
		if (n <= INT_MAX)
			n = n * 10 + (s[i] - '0');
	}
	if (n > INT_MAX)
		n = INT_MAX;
	return neg ? -(int)n : (int)n;
}

/* One write of what the port takes now: a console that does not read
 * (or is held by flow control) must not stop the daemon, so the rest is
 * dropped rather than retried. */
static void port_write(int fd, const char *buf, int len)
{
	ssize_t n;
	do {
		n = write(fd, buf, (size_t)len);
	} while (n < 0 && errno == EINTR);
}

/* Waits up to ms for the port to answer and reads it once.  Returns the
 * bytes read, or -1 when it stayed silent or the read failed. */
static int port_answer(int fd, char *buf, int ms)
{
	if (pk_wait(fd, POLLIN, ms) <= 0)
		return -1;
	ssize_t n;
	do {
		n = read(fd, buf, PK_ANSWER_MAX);
	} while (n < 0 && errno == EINTR);
	return n > 0 ? (int)n : -1;
}

static void dump_byte(char c)
{
	printf("%x", (int)(signed char)c);
	if (isalnum((unsigned char)c) || c == '_')
		printf("[%c]", c);
	printf(" ");
}

/* Filters an answer in place; returns the kept length. */
static int filter_answer(port_info *p, char *buf, int n)
{
	int kept = 0;
	for (int i = 0; i < n; i++) {
		if (out(buf[i], p) == 1) {
			buf[kept++] = buf[i];
		} else if (v) {
			int c = (signed char)buf[i];
			printf("\n===%i[%c]%x====\n", c, c, c);
		}
	}
	return kept;
}

/* A reply and the ring bytes in it. */
struct pk_reply {
	std::string data;
	std::vector<pk_taken> taken;
};

static void reply_set(pk_reply *r, const void *buf, size_t len)
{
	r->data.assign((const char *)buf, len);
}

static const char reply_none[] = "NONE"; /* sent with its NUL */
static const char reply_ok[] = "OK";

static void serve_w(pk_reply *r, port_info *p, const pk_request *req)
{
	const char *text = req->field[0];
	int tlen = req->field_len[0];
	int len = pk_field_num(req->field[1], req->field_len[1]);
	/* never more than the text that was actually sent */
	if (len > tlen)
		len = tlen;
	if (len < 0)
		len = 0;

	pk_set_last_line(p, text, tlen);
	if (v) {
		printf("In port write %i byte: [", tlen);
		for (int i = 0; i < len; i++)
			printf("%x ", (int)(signed char)text[i]);
	}
	port_write(p->fd, text, len);

	char ans[PK_ANSWER_MAX];
	int n = port_answer(p->fd, ans, 1000);
	if (n < 0) {
		reply_set(r, reply_none, sizeof(reply_none));
	} else {
		n = filter_answer(p, ans, n);
		reply_set(r, ans, (size_t)n);
	}
	if (v)
		printf("]\n");
}

static void serve_t(pk_reply *r, port_info *p, const pk_request *req)
{
	int len = pk_field_num(req->field[1], req->field_len[1]) - 1;
	if (len > req->field_len[0])
		len = req->field_len[0];
	if (len < 0)
		len = 0;
	port_write(p->fd, req->field[0], len);
	port_write(p->fd, "\t", 1);
	reply_set(r, reply_ok, sizeof(reply_ok));
}

static double now_sec(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Room for up to `want` ring bytes of port `port` at the reply's start,
 * had before any is taken. */
static void reply_ring_room(pk_reply *r, int port, int want, size_t extra)
{
	r->data.resize((size_t)want + extra);
	if (want > 0) {
		r->taken.push_back(pk_taken{port, 0, 0, std::string(), {}});
		r->taken.back().runs.reserve((size_t)pk_ring_runs(&ports[port]));
	}
}

static void reply_ring_take(pk_reply *r, port_info *p, int want)
{
	std::vector<pk_run> *runs = r->taken.empty() ? NULL : &r->taken.back().runs;
	int got = pk_ring_take(p, &r->data[0], want, runs);
	if (!r->taken.empty())
		r->taken.back().len = (size_t)got;
	r->data.resize((size_t)got);
}

static void serve_c(pk_reply *r, port_info *p, const pk_request *req)
{
	double start = now_sec();
	char ch = req->field_len[0] > 0 ? req->field[0][0] : '\0';
	int count = pk_field_num(req->field[1], req->field_len[1]);
	port_write(p->fd, &ch, 1);

	char ans[PK_ANSWER_MAX];
	int n = port_answer(p->fd, ans, 300);
	if (n < 0) {
		/* ring bytes are taken only with an answer: a silent port loses
         * nothing */
		reply_set(r, reply_none, sizeof(reply_none));
	} else {
		if (v) {
			printf("from port readed (%i byte): ", n);
			for (int i = 0; i < n; i++)
				dump_byte(ans[i]);
			printf("\n");
		}
		int want = count - 1;
		int avail = pk_ring_len(p);
		if (want > avail)
			want = avail;
		if (want < 0)
			want = 0;
		reply_ring_room(r, (int)(p - ports), want, PK_ANSWER_MAX);
		reply_ring_take(r, p, want);
		n = filter_answer(p, ans, n);
		/* within the room had before the take: nothing can throw now */
		r->data.append(ans, (size_t)n);
	}
	if (v)
		printf("time = %.6f sec.\n", now_sec() - start);
}

static void serve_d(pk_reply *r, port_info *p)
{
	for (int i = 0; i < 100; i++)
		port_write(p->fd, "\b", 1);
	reply_set(r, reply_ok, sizeof(reply_ok));
}

static void serve_r(pk_reply *r, port_info *p, const pk_request *req)
{
	int n = pk_field_num(req->field[0], req->field_len[0]);
	if (pk_ring_len(p) == 0) {
		const unsigned char empty = 0xFF;
		reply_set(r, &empty, 1);
		return;
	}
	int avail = pk_ring_len(p);
	if (n > avail)
		n = avail;
	if (n <= 0)
		return;
	reply_ring_room(r, (int)(p - ports), n, 0);
	reply_ring_take(r, p, n);
}

/* Fields each letter needs after the port. */
static int fields_needed(char letter)
{
	switch (letter) {
	case 'r':
		return 1;
	case 'w':
	case 't':
	case 'c':
		return 2;
	case 'd':
		return 0;
	default:
		return -1;
	}
}

static char *req_buf;

static void serve_request(int fd, pk_reply *r)
{
	if (!req_buf) {
		req_buf = (char *)malloc(PK_REQ_MAX + 1);
		if (!req_buf)
			throw std::bad_alloc();
	}
	ssize_t n;
	do {
		n = read(fd, req_buf, PK_REQ_MAX);
	} while (n < 0 && errno == EINTR);
	if (n <= 0)
		return;
	req_buf[n] = '\0';
	if (v)
		printf("from socket readed:(%i byte) %s\n", (int)n, req_buf);

	pk_request req;
	pk_parse_request(req_buf, (int)n, &req);
	if (req.letter == 'a') {
		pk_port_list(&r->data, &r->taken);
		return;
	}
	int need = fields_needed(req.letter);
	if (need < 0)
		return;
	if (req.port < 0 || req.port >= PK_MAX_PORTS || ports[req.port].fd == -1) {
		reply_set(r, PK_NOT_ENABLED, sizeof(PK_NOT_ENABLED));
		return;
	}
	/* a request cut short gets no reply rather than a guess */
	if (req.nfields < need)
		return;
	port_info *p = &ports[req.port];
	switch (req.letter) {
	case 'r':
		serve_r(r, p, &req);
		break;
	case 'w':
		serve_w(r, p, &req);
		break;
	case 't':
		serve_t(r, p, &req);
		break;
	case 'c':
		serve_c(r, p, &req);
		break;
	case 'd':
		serve_d(r, p);
		break;
	}
}

/* A reply under way. */
struct pk_out {
	int fd;
	size_t sent;
	int64_t progress_ms; /* when the client last took some of it */
	pk_reply reply;
};

static std::vector<pk_out> outs;

/* Sends what the socket takes now.  Returns 1 when all is sent, 0 when
 * the rest waits for the client, -1 when the client is gone. */
static int out_send(pk_out *o)
{
	while (o->sent < o->reply.data.size()) {
		ssize_t n = send(o->fd, o->reply.data.data() + o->sent,
				 o->reply.data.size() - o->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return 0;
		if (n <= 0)
			return -1;
		o->sent += (size_t)n;
		o->progress_ms = mono_ms();
	}
	return 1;
}

/* Ring bytes of `t` that the first `sent` bytes of the reply hold whole. */
static size_t taken_sent(const pk_taken *t, size_t sent)
{
	if (t->raw.empty()) {
		size_t n = sent > t->off ? sent - t->off : 0;
		return n < t->len ? n : t->len;
	}
	size_t pos = t->off;
	size_t i = 0;
	for (; i < t->len; i++) {
		size_t w = pk_esc_len(t->raw[i]);
		if (pos + w > sent)
			break;
		pos += w;
	}
	return i;
}

/* Ends a reply; a cut one gives back to each ring what the client did not
 * get, so that the next reader has it. */
static void out_end(pk_out *o, int cut)
{
	if (cut) {
		for (const pk_taken &t : o->reply.taken) {
			size_t done = taken_sent(&t, o->sent);
			const char *src =
				t.raw.empty() ? o->reply.data.data() + t.off : t.raw.data();
			port_info *p = &ports[t.port];
			if (done < t.len && p->fd != -1)
				pk_ring_give_back(p, src, t.runs, done);
		}
	}
	close(o->fd);
}

void pk_serve_client(int fd)
{
	/* what a client's socket holds is the client's once sent, and goes
	 * with it when it closes without reading: only a little is handed on
	 * ahead of its reads */
	int sndbuf = PK_CLIENT_SNDBUF;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	pk_out o;
	o.fd = fd;
	o.sent = 0;
	o.progress_ms = mono_ms();
	/* a reply is had whole before any ring is taken for it: short of
	 * memory, that client is told and nothing is lost */
	try {
		serve_request(fd, &o.reply);
	} catch (const std::bad_alloc &) {
		/* it fits any socket that has taken nothing yet */
		ssize_t n =
			send(fd, PK_NO_MEMORY, sizeof(PK_NO_MEMORY), MSG_NOSIGNAL | MSG_DONTWAIT);
		(void)n;
		close(fd);
		return;
	}
	int r = out_send(&o);
	if (r != 0) {
		out_end(&o, r < 0);
		return;
	}
	try {
		outs.push_back(std::move(o));
	} catch (const std::bad_alloc &) {
		out_end(&o, 1);
	}
}

void pk_out_fds(fd_set *writable, int *maxfd)
{
	for (const pk_out &o : outs) {
		FD_SET(o.fd, writable);
		if (o.fd > *maxfd)
			*maxfd = o.fd;
	}
}

void pk_out_serve(const fd_set *writable)
{
	int64_t now = mono_ms();
	for (size_t i = 0; i < outs.size();) {
		pk_out *o = &outs[i];
		int r = FD_ISSET(o->fd, writable) ? out_send(o) : 0;
		if (r == 0 && now - o->progress_ms >= PK_CLIENT_STALL_MS)
			r = -1;
		if (r == 0) {
			i++;
			continue;
		}
		out_end(o, r < 0);
		outs.erase(outs.begin() + (ptrdiff_t)i);
	}
}

void pk_out_close_all(void)
{
	for (pk_out &o : outs)
		close(o.fd);
	outs.clear();
}

void read_from_sockets(const fd_set *ready)
{
	for (int i = 0; i < PK_MAX_CLIENTS && !pk_stop; i++) {
		if (sockets[i] < 0 || !FD_ISSET(sockets[i], ready))
			continue;
		int fd = sockets[i];
		sockets[i] = -1;
		pk_serve_client(fd);
	}
	if (v)
		fflush(stdout);
}
