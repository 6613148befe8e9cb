/* Guard of the TCP connections peers open to the SIP stack.
 *
 * The stack bounds a message's size and drops a message that stalls, but
 * it keeps a connection that never sends a byte, or one that sends a
 * byte every second of a message that never ends; its idle time-out
 * closes connections a call still needs; and at the descriptor limit it
 * retries the failing accept() for ever, logging each try.  So kelp takes
 * the stack's accept() (the program's own definition comes before the C
 * library's) to learn of every connection, and sweeps them once a second
 * from its own loop:
 *  - a connection that carried nothing either way for KELP_TCP_IDLE_MS is
 *    closed, unless a port's call came over it;
 *  - one whose data the stack left unanswered for twice KELP_TCP_MSG_MS
 *    holds no whole message (the stack answers a request at once) and is
 *    closed; on a call's connection a pause of KELP_TCP_MSG_MS ends the
 *    wait (an ACK), and a keep-alive is answered by the stack's pong;
 *  - above a share of the descriptor limit, a new connection pushes out
 *    the oldest one the stack never answered (else the oldest one of no
 *    call), so that descriptors stay for calls and new peers get in;
 *  - at the limit itself a spare descriptor takes the waiting connection
 *    and closes it, and the stack sees "try again", not an error.
 * What waits on a connection is read one message's worth at a time
 * (tport_recv_iovec below): the stack would take all of it into one
 * buffer bounded as a single message, and drop a backlog beyond that
 * bound with its connection.  And a connection whose answers wait to be
 * written is not read until they are: a peer that sends and never reads
 * would have the stack hold, and fail, an answer for each request; the
 * stack's time-out of a message that stalls does not run meanwhile.
 * Connections the stack opens itself are left to it and their peers: they
 * go to a phone or server kelp called, and close with it.
 * A connection is closed by shutting its socket down: the stack then
 * reads its end and releases it as for any peer that went away.  The
 * sweep reaches a socket only through a descriptor of its own (dup2 onto
 * a reserved number, checked by inode), so a number the stack closed and
 * reused meanwhile is never touched. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <sofia-sip/msg_buffer.h>
#include <sofia-sip/su_time.h>
#include <sofia-sip/tport.h>
#include <sofia-sip/tport_tag.h>

#include "kelp_atab.h"
#include "kelp_tcp.h"

#define KELP_TCP_SWEEP_MS 1000
/* Descriptors kept from TCP peers for ports, voice and files. */
#define KELP_TCP_FD_RESERVE 128

typedef struct tcp_conn_s {
	ino_t ino; /* 0: no connection at this number */
	long since_ms;
	unsigned long seq; /* accept order: a backlog comes in within a ms */
	long busy_ms;      /* start of data the stack has not answered, 0 none */
	struct sockaddr_storage peer;
	unsigned char answered; /* the stack sent something on it */
	unsigned char keep;     /* a port's call came over it */
	unsigned char shut;     /* shut down, the stack has yet to release it */
} tcp_conn_t;

typedef int (*accept_fn)(int, struct sockaddr *, socklen_t *);
typedef ssize_t (*sendmsg_fn)(int, const struct msghdr *, int);

/* Answers a connection may have waiting to be written: the requests of
 * one read, and the stack's own maximum. */
#define KELP_TCP_QUEUE 1000

/* What one read of a connection takes at most.  Each request parsed from
 * a read keeps the buffer it was read into, with all that followed it in
 * that read (the stack copies the rest into the next request's buffer):
 * reads of 64 kB of small requests made each keep some 32 kB, and the
 * stack copy the rest once per request. */
#define KELP_TCP_READ 4096

/* The table never has more entries than this. */
#define KELP_TCP_TABLE_MAX 4096

static std::mutex s_mx;
static std::vector<tcp_conn_t> s_conns; /* by descriptor number */
/* the stack sent on this descriptor since the sweep last looked; set
 * from the stack's thread, without the lock */
static std::atomic<unsigned char> s_sent[KELP_TCP_TABLE_MAX];
static std::atomic<int> s_on;
static size_t s_cap;
static int s_null = -1;  /* the null device, to let go of s_slot */
static int s_slot = -1;  /* where the guard holds the socket it works on */
static int s_spare = -1; /* given up at the limit to take a connection */
static long s_drain_log_ms;
static unsigned long s_accepts;
static su_timer_t *s_tmr;
/* the connection each call's requests came over; while it is open the
 * call's own requests go over it too, since the Contact of a phone
 * behind NAT cannot be reached */
typedef struct tcp_call_s {
	struct sockaddr_storage peer;
	int routed; /* the handle's requests go to `peer` */
} tcp_call_t;
static std::map<nua_handle_t *, tcp_call_t> s_calls;

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static int same_addr(const struct sockaddr_storage *a, const struct sockaddr_storage *b)
{
	if (a->ss_family != b->ss_family)
		return 0;
	if (a->ss_family == AF_INET) {
		const struct sockaddr_in *x = (const struct sockaddr_in *)a;
		const struct sockaddr_in *y = (const struct sockaddr_in *)b;
		return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
	}
	if (a->ss_family == AF_INET6) {
		const struct sockaddr_in6 *x = (const struct sockaddr_in6 *)a;
		const struct sockaddr_in6 *y = (const struct sockaddr_in6 *)b;
		return x->sin6_port == y->sin6_port &&
		       !memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr));
	}
	return 0;
}

static const char *addr_str(const struct sockaddr_storage *ss, char *buf, size_t size)
{
	char host[INET6_ADDRSTRLEN] = "?";
	int port = 0;
	if (ss->ss_family == AF_INET) {
		const struct sockaddr_in *in = (const struct sockaddr_in *)ss;
		inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
		port = ntohs(in->sin_port);
	} else if (ss->ss_family == AF_INET6) {
		const struct sockaddr_in6 *in = (const struct sockaddr_in6 *)ss;
		inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof(host));
		port = ntohs(in->sin6_port);
	}
	snprintf(buf, size, "%s:%d", host, port);
	return buf;
}

/* Holds the socket behind `fd` in s_slot when it is still the connection
 * recorded there; 1 when it is.  Call with s_mx held. */
static int conn_hold(int fd, const tcp_conn_t *c)
{
	struct stat st;
	if (dup2(fd, s_slot) < 0)
		return 0;
	if (fstat(s_slot, &st) || !S_ISSOCK(st.st_mode) || st.st_ino != c->ino) {
		dup2(s_null, s_slot);
		return 0;
	}
	return 1;
}

static void conn_release(void)
{
	dup2(s_null, s_slot);
}

/* Shuts the held connection down; call with it held. */
static void conn_shut(int fd, tcp_conn_t *c, const char *why)
{
	char buf[80];
	shutdown(s_slot, SHUT_RDWR);
	c->shut = 1;
	SU_DEBUG_5(
		("%s(): %d %s: %s\n", "kelp_tcp", fd, addr_str(&c->peer, buf, sizeof(buf)), why));
}

/* Records a new connection of the stack; call with s_mx held. */
static void conn_add(int fd)
{
	struct stat st;
	struct sockaddr_storage ss;
	socklen_t len = sizeof(ss);
	if (fd < 0 || (size_t)fd >= s_conns.size())
		return;
	memset(&ss, 0, sizeof(ss));
	int type = 0;
	socklen_t tlen = sizeof(type);
	if (fstat(fd, &st) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) ||
	    type != SOCK_STREAM || getsockname(fd, (struct sockaddr *)&ss, &len) ||
	    (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
		return;
	tcp_conn_t *c = &s_conns[fd];
	memset(c, 0, sizeof(*c));
	c->ino = st.st_ino;
	c->since_ms = now_ms();
	c->seq = ++s_accepts;
	s_sent[fd].store(0, std::memory_order_relaxed);
	len = sizeof(c->peer);
	if (getpeername(fd, (struct sockaddr *)&c->peer, &len))
		memset(&c->peer, 0, sizeof(c->peer));
}

/* Takes in whether the stack has sent on the connection; call with s_mx
 * held. */
static void conn_fold_sent(int fd, tcp_conn_t *c)
{
	if (fd < KELP_TCP_TABLE_MAX && s_sent[fd].exchange(0, std::memory_order_relaxed))
		c->answered = 1;
}

/* Above the cap, shuts down the connection least worth keeping; call
 * with s_mx held. */
static void conns_bound(int newest)
{
	size_t live = 0;
	for (const tcp_conn_t &c : s_conns)
		live += c.ino && !c.shut;
	while (live > s_cap) {
		int victim = -1;
		for (size_t fd = 0; fd < s_conns.size(); fd++) {
			tcp_conn_t *c = &s_conns[fd];
			if (!c->ino || c->shut || c->keep || (int)fd == newest)
				continue;
			const tcp_conn_t *v = victim < 0 ? NULL : &s_conns[victim];
			conn_fold_sent((int)fd, c);
			if (!v || c->answered < v->answered ||
			    (c->answered == v->answered && c->seq < v->seq))
				victim = (int)fd;
		}
		if (victim < 0)
			return;
		tcp_conn_t *c = &s_conns[victim];
		if (conn_hold(victim, c)) {
			conn_shut(victim, c, "too many connections");
			conn_release();
		} else {
			c->ino = 0;
		}
		live--;
	}
}

/* At the descriptor limit: takes the waiting connection with the spare
 * descriptor and closes it, so that the listening socket quiets down. */
static void accept_drain(int lfd, accept_fn real)
{
	std::lock_guard<std::mutex> lock(s_mx);
	if (s_spare >= 0) {
		close(s_spare);
		s_spare = -1;
	}
	int fd = real(lfd, NULL, NULL);
	if (fd >= 0)
		close(fd);
	s_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
	long now = now_ms();
	if (now - s_drain_log_ms >= 1000) {
		s_drain_log_ms = now;
		SU_DEBUG_2(
			("%s(): %s\n", "kelp_tcp", "no descriptor left: TCP connection refused"));
	}
}

extern "C" int accept(int fd, struct sockaddr *addr, socklen_t *len)
{
	static accept_fn real = (accept_fn)dlsym(RTLD_NEXT, "accept");
	if (!real) {
		errno = ENOSYS;
		return -1;
	}
	int c = real(fd, addr, len);
	if (!s_on)
		return c;
	if (c < 0) {
		if (errno == EMFILE || errno == ENFILE) {
			accept_drain(fd, real);
			errno = EAGAIN;
		}
		return -1;
	}
	std::lock_guard<std::mutex> lock(s_mx);
	conn_add(c);
	conns_bound(c);
	return c;
}

/* Whether the stack answered on a connection is seen from its sends (its
 * stream transports send with sendmsg): the system's last-send time of a
 * socket that never sent counts from its creation in ticks, and a fresh
 * silent one may look answered by it. */
static void note_sent(int fd, ssize_t n)
{
	if (n > 0 && s_on && fd >= 0 && fd < KELP_TCP_TABLE_MAX)
		s_sent[fd].store(1, std::memory_order_relaxed);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
	static sendmsg_fn real = (sendmsg_fn)dlsym(RTLD_NEXT, "sendmsg");
	if (!real) {
		errno = ENOSYS;
		return -1;
	}
	ssize_t n = real(fd, msg, flags);
	note_sent(fd, n);
	return n;
}

/* The stack's own, not in its public headers. */
extern "C" msg_t *tport_msg_alloc(tport_t const *self, usize_t size);
typedef ssize_t recv_iovec_fn(tport_t const *, msg_t **, msg_iovec_t *, size_t, int);
typedef msg_t *msg_next_fn(msg_t *);
typedef void tport_event_fn(tport_t *);

/* A connection a peer opened, or kelp, over plain TCP. */
static int tcp_conn(tport_t const *tp)
{
	return tp && tport_is_secondary(tp) && tport_is_tcp(tp) && !tport_has_tls(tp);
}

/* How much of `n` waiting bytes `msg`, the message being read, can take
 * without its buffer passing the message bound: what is in it belongs
 * to that one message, and a whole message within the bound always
 * leaves room for at least msg_min_size more.  `n` when the message is
 * already over the bound, so that the stack refuses it as before. */
static size_t read_room(msg_t *msg, size_t n)
{
	usize_t max = msg_maxsize(msg, 0);
	usize_t held = msg_size(msg);
	usize_t commit = msg_buf_committed(msg);
	if (!max || held > max)
		return n;
	/* the stack asks for n + 1 bytes beside the committed ones, in
	 * whole msg_min_size units, and fails above max + 1 in all */
	long units = (long)((max + 1 - held) / msg_min_size);
	long room = units * msg_min_size - (long)commit - 2;
	if (room <= 0)
		return n;
	return n < (size_t)room ? n : (size_t)room;
}

/* The stack reads all that waits on a TCP connection into the message
 * it is reading; a backlog of whole messages beyond one message's bound
 * would get 413 and the connection closed.  The rest stays in the
 * socket for the next read. */
extern "C" ssize_t tport_recv_iovec(tport_t const *self, msg_t **in_out_msg, msg_iovec_t *iovec,
				    size_t n, int exact)
{
	static recv_iovec_fn *real = (recv_iovec_fn *)dlsym(RTLD_NEXT, "tport_recv_iovec");
	if (!real) {
		errno = ENOSYS;
		return -1;
	}
	if (!exact && n && tcp_conn(self)) {
		if (!*in_out_msg) {
			/* the answers of one read wait here while the socket
			 * takes no more; the stack's own 64 are fewer than the
			 * requests a read may hold (it takes this only before
			 * its first answer queues) */
			tport_set_params((tport_t *)self, TPTAG_QUEUESIZE(KELP_TCP_QUEUE),
					 TAG_END());
			*in_out_msg = tport_msg_alloc(self, n);
		}
		if (!*in_out_msg)
			return -1;
		n = read_room(*in_out_msg, n);
		if (n > KELP_TCP_READ)
			n = KELP_TCP_READ;
	}
	return real(self, in_out_msg, iovec, n, exact);
}

/* The connections whose reading kelp holds, and those it let go on less
 * than KELP_TCP_MSG_MS ago.  The stack times a message out that many ms
 * after its last read of it, not after its last byte came: a read
 * mostly ends within a message, whose rest waits unread in the socket
 * while kelp holds the connection, and a hold that long would have the
 * stack take that message for one its peer never finished, answer it
 * 400 and close the connection with all that waits behind it.  Keyed by
 * the stack's transport: an entry outlives a connection closed while
 * held, and is dropped at the next read of a transport at its address or
 * when the table is full. */
typedef struct tcp_hold_s {
	int held;
	su_time_t since; /* held, or let go on */
} tcp_hold_t;
static std::map<const tport_t *, tcp_hold_t> s_holds;

/* Holds, or lets go on reading, `tp`. */
static void hold_set(const tport_t *tp, int held)
{
	su_time_t now = su_now();
	std::lock_guard<std::mutex> lock(s_mx);
	auto it = s_holds.find(tp);
	if (held) {
		if (it == s_holds.end() && s_holds.size() >= KELP_TCP_TABLE_MAX) {
			auto old = s_holds.begin();
			for (auto i = s_holds.begin(); i != s_holds.end(); ++i)
				if (su_time_cmp(i->second.since, old->second.since) < 0)
					old = i;
			s_holds.erase(old);
		}
		s_holds[tp] = tcp_hold_t{1, now};
	} else if (it != s_holds.end() && it->second.held) {
		it->second = tcp_hold_t{0, now};
	} else if (it != s_holds.end() &&
		   su_time_cmp(su_time_add(it->second.since, KELP_TCP_MSG_MS), now) <= 0) {
		s_holds.erase(it);
	}
}

/* 1 while kelp holds `tp`; else 0 and in *until the earliest time its
 * message may time out, which is `now` when kelp did not hold it
 * lately. */
static int hold_get(const tport_t *tp, su_time_t now, su_time_t *until)
{
	std::lock_guard<std::mutex> lock(s_mx);
	auto it = s_holds.find(tp);
	*until = now;
	if (it == s_holds.end())
		return 0;
	if (it->second.held)
		return 1;
	su_time_t end = su_time_add(it->second.since, KELP_TCP_MSG_MS);
	if (su_time_cmp(end, now) > 0)
		*until = end;
	return 0;
}

/* After a read whose answers could not all be written, the connection
 * is not read again until they are (tport_send_event).  A read is one
 * of a connection kelp does not hold. */
extern "C" void tport_recv_event(tport_t *self)
{
	static tport_event_fn *real = (tport_event_fn *)dlsym(RTLD_NEXT, "tport_recv_event");
	if (!real)
		return;
	if (!tcp_conn(self)) {
		real(self);
		return;
	}
	hold_set(self, 0);
	real(self);
	if (!tport_is_closed(self) && tport_queuelen(self) > 0) {
		tport_stall(self);
		hold_set(self, 1);
	}
}

/* The stack's own, not in its public headers. */
extern "C" int tport_set_secondary_timer(tport_t *self);

extern "C" void tport_send_event(tport_t *self)
{
	static tport_event_fn *real = (tport_event_fn *)dlsym(RTLD_NEXT, "tport_send_event");
	if (!real)
		return;
	real(self);
	/* a connection the stack stopped reading itself stays stopped */
	if (tcp_conn(self) && !tport_is_closed(self) && tport_queuelen(self) == 0) {
		int on = tport_continue(self) == 0;
		hold_set(self, 0);
		/* a message whose rest came while it was held has its
		 * time again from now, whether the rest waits or not */
		if (on)
			tport_set_secondary_timer(self);
	}
}

typedef int next_timeout_fn(tport_t *, su_time_t *, char const **);
typedef void timeout_timer_fn(tport_t *, su_time_t);

/* No message times out on a connection kelp holds, nor sooner than
 * KELP_TCP_MSG_MS after kelp let it go on. */
extern "C" int tport_next_recv_timeout(tport_t *self, su_time_t *return_target,
				       char const **return_why)
{
	static next_timeout_fn *real =
		(next_timeout_fn *)dlsym(RTLD_NEXT, "tport_next_recv_timeout");
	if (!real)
		return 0;
	if (!tcp_conn(self))
		return real(self, return_target, return_why);
	su_time_t until;
	if (hold_get(self, su_now(), &until))
		return 0;
	su_time_t target = *return_target;
	char const *why = *return_why;
	int r = real(self, &target, &why);
	if (su_time_cmp(target, *return_target) < 0) {
		if (su_time_cmp(target, until) < 0)
			target = until;
		if (su_time_cmp(target, *return_target) < 0) {
			*return_target = target;
			*return_why = why;
		}
	}
	return r;
}

extern "C" void tport_recv_timeout_timer(tport_t *self, su_time_t now)
{
	static timeout_timer_fn *real =
		(timeout_timer_fn *)dlsym(RTLD_NEXT, "tport_recv_timeout_timer");
	if (!real)
		return;
	su_time_t until;
	if (tcp_conn(self) && (hold_get(self, now, &until) || su_time_cmp(until, now) > 0))
		return;
	real(self, now);
}

/* The message that follows another one in the same read is made without
 * the bound the stack gave the first: its size, and the buffer its
 * Content-Length asks for, would be unbounded. */
extern "C" msg_t *msg_next(msg_t *msg)
{
	static msg_next_fn *real = (msg_next_fn *)dlsym(RTLD_NEXT, "msg_next");
	if (!real)
		return NULL;
	usize_t max = msg ? msg_maxsize(msg, 0) : 0;
	msg_t *next = real(msg);
	if (next && max && !msg_maxsize(next, 0))
		msg_maxsize(next, max);
	return next;
}

/* 1 when a call's requests came from `peer`. */
static int call_peer(const struct sockaddr_storage *peer)
{
	for (const auto &it : s_calls)
		if (same_addr(&it.second.peer, peer))
			return 1;
	return 0;
}

/* Forgets the calls no port holds any more. */
static void calls_prune(kelp_t *kelp)
{
	for (auto it = s_calls.begin(); it != s_calls.end();) {
		int held = 0;
		for (int i = 0; kelp->ab && i < kelp->ab->chans_num && !held; i++) {
			const kelp_chan_t *ctx = kelp_chan_ctx(&kelp->ab->chans[i]);
			held = ctx && ctx->op_handle == it->first;
		}
		if (held)
			++it;
		else
			it = s_calls.erase(it);
	}
}

/* A call whose connection went is reached at its Contact again; call
 * with s_mx held. */
static void calls_unroute(void)
{
	for (auto &it : s_calls) {
		tcp_call_t *call = &it.second;
		int open = 0;
		for (size_t fd = 0; fd < s_conns.size() && call->routed && !open; fd++) {
			const tcp_conn_t *c = &s_conns[fd];
			open = c->ino && !c->shut && same_addr(&c->peer, &call->peer);
		}
		if (call->routed && !open) {
			char buf[80];
			nua_set_hparams(it.first, NUTAG_PROXY(NULL), TAG_END());
			call->routed = 0;
			SU_DEBUG_5(("%s(): %s: %s\n", "kelp_tcp",
				    addr_str(&call->peer, buf, sizeof(buf)),
				    "the call's connection went, its Contact is used"));
		}
	}
}

static void sweep_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)t;
	(void)arg;
	kelp_t *kelp = (kelp_t *)root_ctx;
	calls_prune(kelp);
	long now = now_ms();
	std::lock_guard<std::mutex> lock(s_mx);
	for (size_t fd = 0; fd < s_conns.size(); fd++) {
		tcp_conn_t *c = &s_conns[fd];
		if (!c->ino)
			continue;
		if (!conn_hold((int)fd, c)) {
			c->ino = 0;
			continue;
		}
		struct tcp_info ti;
		socklen_t len = sizeof(ti);
		memset(&ti, 0, sizeof(ti));
		if (c->shut || getsockopt(s_slot, IPPROTO_TCP, TCP_INFO, &ti, &len)) {
			conn_release();
			continue;
		}
		long age = now - c->since_ms;
		long rx = ti.tcpi_last_data_recv, tx = ti.tcpi_last_data_sent;
		conn_fold_sent((int)fd, c);
		c->keep = call_peer(&c->peer);
		/* data after the stack's last answer is unanswered: the
		 * stack answers a whole request at once.  On a call's
		 * connection a pause ends it (a keep-alive, an ACK). */
		long rx_at = rx < age ? now - rx : 0;
		long tx_at = tx < age ? now - tx : 0;
		if (!rx_at || rx_at <= tx_at || (c->keep && rx >= KELP_TCP_MSG_MS))
			c->busy_ms = 0;
		else if (!c->busy_ms || c->busy_ms <= tx_at)
			c->busy_ms = rx_at;
		if (c->busy_ms && now - c->busy_ms >= 2 * KELP_TCP_MSG_MS)
			conn_shut((int)fd, c, "no whole message");
		else if (!c->keep && age >= KELP_TCP_IDLE_MS && rx >= KELP_TCP_IDLE_MS &&
			 tx >= KELP_TCP_IDLE_MS)
			conn_shut((int)fd, c, "idle");
		conn_release();
	}
	calls_unroute();
}

void kelp_tcp_call_request(nua_handle_t *nh, msg_t *msg)
{
	su_addrinfo_t *ai = msg ? msg_addrinfo(msg) : NULL;
	if (!nh || !ai || ai->ai_protocol != IPPROTO_TCP || !ai->ai_addr ||
	    ai->ai_addrlen > sizeof(struct sockaddr_storage))
		return;
	tcp_call_t *call = &s_calls[nh];
	memset(&call->peer, 0, sizeof(call->peer));
	memcpy(&call->peer, ai->ai_addr, ai->ai_addrlen);
	char host[INET6_ADDRSTRLEN] = "";
	int port = 0;
	if (ai->ai_addr->sa_family == AF_INET) {
		const struct sockaddr_in *in = (const struct sockaddr_in *)&call->peer;
		inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
		port = ntohs(in->sin_port);
	} else if (ai->ai_addr->sa_family == AF_INET6) {
		const struct sockaddr_in6 *in = (const struct sockaddr_in6 *)&call->peer;
		inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof(host));
		port = ntohs(in->sin6_port);
	}
	if (!*host)
		return;
	/* the stack sends to an address over the connection it has open
	 * there, and connects only when there is none */
	char url[96];
	snprintf(url, sizeof(url),
		 strchr(host, ':') ? "sip:[%s]:%d;transport=tcp" : "sip:%s:%d;transport=tcp", host,
		 port);
	nua_set_hparams(nh, NUTAG_PROXY(url), TAG_END());
	call->routed = 1;
}

int kelp_tcp_start(kelp_t *kelp)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) || rl.rlim_cur == RLIM_INFINITY)
		rl.rlim_cur = 1024;
	/* a router has a thousand descriptors; the table stays small where
	 * there are more */
	size_t limit = rl.rlim_cur > KELP_TCP_TABLE_MAX ? KELP_TCP_TABLE_MAX : (size_t)rl.rlim_cur;
	s_cap = limit > 2 * KELP_TCP_FD_RESERVE ? limit - KELP_TCP_FD_RESERVE : limit / 2;
	s_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	s_slot = s_null < 0 ? -1 : fcntl(s_null, F_DUPFD_CLOEXEC, 0);
	s_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
	s_tmr = su_timer_create(su_root_task(kelp->root), KELP_TCP_SWEEP_MS);
	if (s_null < 0 || s_slot < 0 || s_spare < 0 || !s_tmr ||
	    su_timer_run(s_tmr, sweep_cb, NULL)) {
		SU_DEBUG_1(("%s(): %s\n", "kelp_tcp", "TCP connections are not guarded"));
		kelp_tcp_stop();
		return -1;
	}
	s_conns.assign(limit, tcp_conn_t());
	s_on = 1;
	return 0;
}

void kelp_tcp_stop(void)
{
	s_on = 0;
	if (s_tmr) {
		su_timer_destroy(s_tmr);
		s_tmr = NULL;
	}
	std::lock_guard<std::mutex> lock(s_mx);
	s_conns.clear();
	s_conns.shrink_to_fit();
	s_calls.clear();
	s_holds.clear();
	for (int *fd : {&s_slot, &s_null, &s_spare}) {
		if (*fd >= 0)
			close(*fd);
		*fd = -1;
	}
}
