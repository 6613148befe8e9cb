/* telsim: the telephony simulator of one router.
 *
 * Serves the board node and the chip and channel nodes under KX_ROOT/dev
 * as Unix sockets for the host device I/O (platform/tapi/devio_proto.h),
 * and the control interface KX_ROOT/sim/telsim.ctl (sim/README.md).
 * One thread, one epoll loop; SIGTERM and SIGINT end it and remove every
 * socket it made. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "devio_proto.h"
#include "stdfd.h"
#include "sysroot.h"
#include "tapi_reqs.h"
#include "tsim.h"
#include "unixsock.h"

namespace {

// Printed to stdout for --help and to stderr for any usage error.
const char *usage_text =
	"usage: telsim [--root DIR] [--board SLOT:KINDS[:irq=N][:mem=N]]... [--config FILE]\n"
	"              [--missing NODE]... [--no-qvatab] [--bringup] [--kernel]\n"
	"  KINDS: one letter per chip position 0..3: - none, o FXO, v VF, s FXS,\n"
	"         or the board's PCI subsystem id (e.g. 0x00c6)\n"
	"  the boards are given in the board driver's index order\n";

// Epoll tags: the kind sits in the upper 32 bits of the event data and a descriptor or node index
// in the lower 32, and dispatch splits them again.
enum { TAG_LISTEN = 1, TAG_CONN, TAG_CTL_LISTEN, TAG_TIMER, TAG_SIGNAL };

// make_tag(TAG_CONN, 7) gives (TAG_CONN << 32) | 7; the value is cast to 32 bits first, so a
// negative one cannot spill into the tag.
uint64_t make_tag(int tag, int v)
{
	return ((uint64_t)tag << 32) | (uint32_t)v;
}

// Monotonic milliseconds, which wall-clock changes do not move; tsim_now_ms subtracts the start
// time taken in sim_defaults.
uint64_t mono_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Read interest only, level-triggered; the tag comes back unchanged in every event for this
// descriptor.
int ep_add_impl(tsim *s, int fd, uint64_t tag)
{
	struct epoll_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.events = EPOLLIN;
	ev.data.u64 = tag;
	return epoll_ctl(s->epfd, EPOLL_CTL_ADD, fd, &ev);
}

// The path must first make a socket address, so a path refused there fails without removing any
// file; the unlink then clears an existing file at the path, such as a socket left by an earlier
// run.
int listen_unix_impl(const std::string &path, int type)
{
	struct sockaddr_un sa;
	if (unixsock_addr(path.c_str(), &sa, nullptr) < 0)
		return -1;
	unlink(path.c_str());
	return unixsock_listen(path.c_str(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, 64);
}

// Makes each prefix in turn and ignores those that exist: "/r/dev" tries "/r" and then "/r/dev";
// the empty prefix before a leading '/' is skipped.
int mkdirs(const std::string &dir)
{
	std::string cur;
	size_t i = 0;
	while (i <= dir.size()) {
		size_t e = dir.find('/', i);
		if (e == std::string::npos)
			e = dir.size();
		cur = dir.substr(0, e);
		if (!cur.empty() && mkdir(cur.c_str(), 0755) < 0 && errno != EEXIST)
			return -1;
		i = e + 1;
	}
	return 0;
}

// Appends "<seq> <node> <request name> 0x<request> <arg> <result> <err>"; seq is incremented
// first, so the first entry is 1, and the oldest entries are dropped once TSIM_LOG_MAX is passed.
void log_entry(tsim *s, const tsim_node &n, const char *name, uint32_t req, const std::string &arg,
	       int result, int err)
{
	char head[160];
	snprintf(head, sizeof(head), "%llu %s %s 0x%08x ", (unsigned long long)++s->log_seq,
		 n.name.c_str(), name, req);
	char tail[48];
	snprintf(tail, sizeof(tail), " %d %d", result, err);
	s->log.push_back(std::string(head) + arg + tail);
	while (s->log.size() > TSIM_LOG_MAX)
		s->log.pop_front();
}

// Two lowercase digits per byte, high nibble first: the bytes 0x0a, 0xff give "0aff".
std::string hex(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string out;
	out.reserve(2 * n);
	for (size_t i = 0; i < n; i++) {
		out.push_back(d[p[i] >> 4]);
		out.push_back(d[p[i] & 15]);
	}
	return out;
}

/* The argument as the log shows it: "v:<value>", "x:<record hex>" plus
 * "+<length>" for each downloaded buffer. */
std::string log_arg(const tapi_req_info_t *ri, uint64_t value, const std::vector<uint8_t> &pl)
{
	char b[48];
	if (!ri || ri->kind == TAPI_ARG_VALUE) {
		snprintf(b, sizeof(b), "v:%llu", (unsigned long long)value);
		return b;
	}
	// The record is the request's declared size, except that a channel init of at least 64 bytes
	// logs a fixed 64-byte record; either way it is cut to the payload length.
	size_t rec = ri->size;
	if (ri->kind == TAPI_ARG_CH_INIT && pl.size() >= 8 + 56)
		rec = 8 + 56;
	if (rec > pl.size())
		rec = pl.size();
	std::string out = "x:" + hex(pl.data(), rec);
	size_t off = rec;
	// After the record come length-prefixed buffers, each a 4-byte little-endian length and then
	// its bytes: a 16-byte record and one 300-byte buffer log "x:<32 hex digits>+300", and fewer
	// than 4 remaining bytes end the walk.
	while ((ri->kind == TAPI_ARG_DOWNLOAD || ri->kind == TAPI_ARG_CH_INIT) &&
	       off + 4 <= pl.size()) {
		uint32_t n = (uint32_t)pl[off] | (uint32_t)pl[off + 1] << 8 |
			     (uint32_t)pl[off + 2] << 16 | (uint32_t)pl[off + 3] << 24;
		snprintf(b, sizeof(b), "+%u", n);
		out += b;
		off += 4 + (size_t)n;
	}
	return out;
}

void conn_close(tsim *s, int fd);

// Out-of-range node indexes are ignored, and the open count never goes below zero.
void node_closed(tsim *s, int node)
{
	if (node < 0 || node >= (int)s->nodes.size())
		return;
	tsim_node &n = s->nodes[node];
	if (n.open_now > 0)
		n.open_now--;
	log_entry(s, n, "close", 0, "-", 0, 0);
}

void conn_close(tsim *s, int fd)
{
	auto it = s->conns.find(fd);
	if (it == s->conns.end())
		return;
	// Copied before the erase, since the erase ends the entry the iterator points to.
	tsim_conn c = it->second;
	s->conns.erase(it);
	// Taken out of epoll before the close, so no later event carries this descriptor.
	epoll_ctl(s->epfd, EPOLL_CTL_DEL, fd, nullptr);
	close(fd);
	// Only the roles that counted an open uncount it: a channel's CHAN_CTL side closes together
	// with its data side but logs no second close.
	if (c.role == TSIM_CONN_OPEN || c.role == TSIM_CONN_CHAN_DATA)
		node_closed(s, c.node);
	// Both sides of a channel close together; the peer's link back is cleared first, so its own
	// conn_close does not return to this already erased descriptor.
	if (c.peer >= 0) {
		auto p = s->conns.find(c.peer);
		if (p != s->conns.end()) {
			p->second.peer = -1;
			conn_close(s, c.peer);
		}
	}
}

// The control buffer has room for at most two descriptors, and callers pass 0 or 1; a short send
// counts as failure, and MSG_NOSIGNAL makes a gone peer an error instead of SIGPIPE.
int send_fds(int fd, const void *buf, size_t len, const int *fds, int nfds)
{
	struct iovec iov = {const_cast<void *>(buf), len};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	char cbuf[CMSG_SPACE(sizeof(int) * 2)];
	if (nfds > 0) {
		memset(cbuf, 0, sizeof(cbuf));
		mh.msg_control = cbuf;
		mh.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
		memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
	}
	ssize_t n;
	do {
		n = sendmsg(fd, &mh, MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	return n == (ssize_t)len ? 0 : -1;
}

// The reply tells the client the node's kind; a control hello only records its role, while an open
// of any other kind is counted and logged.
void hello(tsim *s, int fd, const devio_hello_t &h)
{
	tsim_conn &c = s->conns[fd];
	tsim_node &n = s->nodes[c.node];
	devio_hello_reply_t r;
	memset(&r, 0, sizeof(r));
	r.magic = DEVIO_MAGIC;
	r.kind = (uint32_t)n.kind;
	c.pid = h.pid;
	if (h.role == DEVIO_ROLE_CONTROL) {
		c.role = TSIM_CONN_CONTROL;
		if (send_fds(fd, &r, sizeof(r), nullptr, 0) < 0)
			conn_close(s, fd);
		return;
	}
	if (n.kind == TAPI_NODE_BOARD) {
		c.role = TSIM_CONN_OPEN;
		if (send_fds(fd, &r, sizeof(r), nullptr, 0) < 0) {
			conn_close(s, fd);
			return;
		}
	} else if (n.kind == TAPI_NODE_CHIP) {
		c.role = TSIM_CONN_OPEN;
		// A chip open carries the chip's eventfd, which tsim_chip_sync keeps readable while the
		// chip's event queue is non-empty.
		int efd = s->chips[n.chip].efd;
		if (send_fds(fd, &r, sizeof(r), &efd, 1) < 0) {
			conn_close(s, fd);
			return;
		}
	} else {
		// A channel open makes a socket pair: the client receives one end for its requests, read
		// by the loop as the CHAN_CTL connection, and the original connection becomes the
		// channel's voice data path.
		int sp[2];
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) < 0) {
			// A failed socketpair is reported in the reply, with its errno, before the connection
			// is closed.
			r.result = -1;
			r.err = errno;
			send_fds(fd, &r, sizeof(r), nullptr, 0);
			conn_close(s, fd);
			return;
		}
		if (send_fds(fd, &r, sizeof(r), &sp[1], 1) < 0) {
			close(sp[0]);
			close(sp[1]);
			conn_close(s, fd);
			return;
		}
		// SCM_RIGHTS gave the client its own copy of this end, so the simulator's copy is closed.
		close(sp[1]);
		fcntl(sp[0], F_SETFL, O_NONBLOCK);
		c.role = TSIM_CONN_CHAN_DATA;
		c.peer = sp[0];
		tsim_conn cc;
		cc.fd = sp[0];
		cc.role = TSIM_CONN_CHAN_CTL;
		cc.node = c.node;
		cc.peer = fd;
		cc.pid = h.pid;
		s->conns[sp[0]] = cc;
		tsim_ep_add(s, sp[0], make_tag(TAG_CONN, sp[0]));
		/* a voice packet may be large; let the client's writes through */
		int sz = 256 * 1024;
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
	}
	n.open_now++;
	n.opens++;
	char b[32];
	// The open flags from the hello are logged as the argument, e.g. "v:2".
	snprintf(b, sizeof(b), "v:%d", h.flags);
	log_entry(s, n, "open", 0, b, 0, 0);
}

// The payload is inline after the header, where m.len must equal the bytes that follow, or in a
// passed memfd when DEVIO_F_MEMFD is set.
void ioctl_msg(tsim *s, int fd, const uint8_t *buf, size_t n, int memfd)
{
	const tsim_conn &c = s->conns[fd];
	int node = c.node;
	devio_msg_t m;
	memcpy(&m, buf, sizeof(m));
	std::vector<uint8_t> payload;
	bool bad = false;
	if (m.flags & DEVIO_F_MEMFD) {
		struct stat st;
		uint64_t len = 0;
		// A memfd shorter than DEVIO_LEN_MEMFD_MAX bytes must match m.len exactly; at or above
		// that size, m.len must equal the limit itself, and the whole file is still read.
		if (memfd >= 0 && fstat(memfd, &st) == 0 && st.st_size >= 0)
			len = (uint64_t)st.st_size;
		/* the memfd's length, which `len` gives up to its limit */
		if (memfd < 0 ||
		    (len < DEVIO_LEN_MEMFD_MAX ? len != m.len : m.len != DEVIO_LEN_MEMFD_MAX)) {
			bad = true;
		} else {
			payload.resize(len);
			size_t off = 0;
			// pread with explicit offsets reads from the file's start whatever the descriptor's
			// position; a zero or failed read marks the payload bad.
			while (off < len) {
				ssize_t r =
					pread(memfd, payload.data() + off, len - off, (off_t)off);
				if (r <= 0) {
					bad = true;
					break;
				}
				off += (size_t)r;
			}
		}
	} else {
		if (m.len != n - sizeof(m))
			bad = true;
		else
			payload.assign(buf + sizeof(m), buf + n);
	}
	tsim_req_result res;
	// A bad payload skips the request but is still logged and answered, with -1 and EFAULT.
	res.result = -1;
	res.err = EFAULT;
	const tapi_req_info_t *ri = tapi_req_find(m.request);
	if (!bad)
		tsim_request(s, node, m.request, m.value, payload, &res);
	log_entry(s, s->nodes[node], ri ? ri->name : "unknown", m.request,
		  log_arg(ri, m.value, payload), res.result, res.result == -1 ? res.err : 0);

	// The reply is the header followed by the request's output; err is sent only with a -1 result,
	// and seq echoes the request's so the client can match them.
	std::vector<uint8_t> out(sizeof(devio_reply_t) + res.out.size());
	devio_reply_t r;
	memset(&r, 0, sizeof(r));
	r.magic = DEVIO_MAGIC;
	r.result = res.result;
	r.err = res.result == -1 ? res.err : 0;
	r.len = (uint32_t)res.out.size();
	r.seq = m.seq;
	memcpy(out.data(), &r, sizeof(r));
	if (!res.out.empty())
		memcpy(out.data() + sizeof(r), res.out.data(), res.out.size());
	if (send_fds(fd, out.data(), out.size(), nullptr, 0) < 0)
		conn_close(s, fd);
}

/* Sends all of `reply`; false when the client stopped reading (it is
 * given up after a while rather than stopping the simulator). */
bool ctl_send(int fd, const std::string &reply)
{
	// Sleeps 1 ms on each EAGAIN, up to 3000 times (about three seconds of sleeping), and
	// meanwhile the single loop serves nothing else.
	size_t off = 0;
	int stalls = 0;
	while (off < reply.size() && stalls < 3000) {
		ssize_t w = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0 && errno == EAGAIN) {
			struct timespec ts = {0, 1000000};
			nanosleep(&ts, nullptr);
			stalls++;
			continue;
		}
		if (w <= 0)
			break;
		off += (size_t)w;
	}
	return off == reply.size();
}

/* Control lines: each answered as it completes. */
void ctl_readable(tsim *s, int fd, tsim_conn &c)
{
	char buf[4096];
	ssize_t n = recv(fd, buf, sizeof(buf), 0);
	if (n <= 0) {
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return;
		conn_close(s, fd);
		return;
	}
	// Bytes gather in the connection's buffer across reads until a newline completes a line; a
	// megabyte with no newline closes the connection.
	std::string &in = c.inbuf;
	in.append(buf, (size_t)n);
	if (in.size() > 1024 * 1024) {
		conn_close(s, fd);
		return;
	}
	size_t nl;
	while ((nl = in.find('\n')) != std::string::npos) {
		std::string line = in.substr(0, nl);
		in.erase(0, nl + 1);
		std::string reply;
		// Lines are answered in order, and once one sets quit the rest stay unanswered; after a
		// failed send the return keeps c, whose entry has been erased, from being used.
		tsim_ctl_line(s, line, &reply);
		if (!ctl_send(fd, reply)) {
			conn_close(s, fd);
			return;
		}
		if (s->quit)
			return;
	}
}

/* A voice packet on a channel's data connection. */
void data_readable(tsim *s, int fd, const tsim_conn &c)
{
	uint8_t buf[2048];
	// MSG_TRUNC makes recv report a datagram's full length; a longer packet is passed on cut to
	// the 2048 bytes actually read, and errors such as EAGAIN are ignored.
	ssize_t n = recv(fd, buf, sizeof(buf), MSG_TRUNC);
	if (n == 0) {
		conn_close(s, fd);
		return;
	}
	if (n < 0)
		return;
	// The port index of the channel's node; -1 when it has none.
	int pidx = s->nodes[c.node].port;
	if (pidx >= 0)
		tsim_voice_rx(s, &s->ports[pidx], buf,
			      (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf));
}

/* One message of a request connection into buf, with the first
 * descriptor it carries in *memfd (the others are closed).  The length,
 * or -1 when there is nothing yet; 0 or a cut message end the connection. */
ssize_t request_recv(int fd, std::vector<uint8_t> &buf, int *memfd)
{
	struct iovec iov = {buf.data(), buf.size()};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	// Room for four descriptors; from the SCM_RIGHTS messages the first descriptor is kept and any
	// others are closed, so none leak.
	char cbuf[CMSG_SPACE(sizeof(int) * 4)];
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	*memfd = -1;
	// MSG_CMSG_CLOEXEC sets close-on-exec on the received descriptors as they arrive.
	ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return -1;
	for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
		if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
			continue;
		int cnt = (int)((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		const int *p = reinterpret_cast<const int *>(CMSG_DATA(cm));
		for (int i = 0; i < cnt; i++) {
			if (*memfd < 0)
				*memfd = p[i];
			else
				close(p[i]);
		}
	}
	// The descriptors were collected even for an empty or truncated message, so the caller still
	// has to close *memfd.
	if (n <= 0 || (mh.msg_flags & MSG_TRUNC))
		return 0;
	return n;
}

/* A hello on a new connection, a request on a known one. */
void request_readable(tsim *s, int fd, int role)
{
	// One buffer shared by every call, larger than an inline request plus its header; a message
	// longer than the buffer comes back truncated and ends its connection.
	static std::vector<uint8_t> buf(DEVIO_INLINE_MAX + sizeof(devio_msg_t) + 1024);
	int memfd;
	ssize_t n = request_recv(fd, buf, &memfd);
	if (n < 0)
		return;
	uint32_t magic = 0, op = 0;
	// Magic and operation are the first two 32-bit words; a message shorter than 8 bytes keeps
	// both at zero and fails the magic check.
	if ((size_t)n >= 8) {
		memcpy(&magic, buf.data(), 4);
		memcpy(&op, buf.data() + 4, 4);
	}
	if (n == 0 || magic != DEVIO_MAGIC) {
		conn_close(s, fd);
	} else if (role == TSIM_CONN_NEW) {
		if (op == DEVIO_OP_HELLO && (size_t)n == sizeof(devio_hello_t)) {
			devio_hello_t h;
			memcpy(&h, buf.data(), sizeof(h));
			hello(s, fd, h);
		} else {
			conn_close(s, fd);
		}
	} else if (op == DEVIO_OP_IOCTL && (size_t)n >= sizeof(devio_msg_t)) {
		ioctl_msg(s, fd, buf.data(), (size_t)n, memfd);
	} else {
		conn_close(s, fd);
	}
	// Closed here on every path, also after the connection was closed, since ioctl_msg only reads
	// from it.
	if (memfd >= 0)
		close(memfd);
}

void conn_readable(tsim *s, int fd)
{
	auto it = s->conns.find(fd);
	if (it == s->conns.end())
		return;
	// Control-socket lines, channel voice data, and every other role (new, open, devio control,
	// channel request side) through the request path.
	if (it->second.role == TSIM_CONN_CTL)
		ctl_readable(s, fd, it->second);
	else if (it->second.role == TSIM_CONN_CHAN_DATA)
		data_readable(s, fd, it->second);
	else
		request_readable(s, fd, it->second.role);
}

void accept_node(tsim *s, int node)
{
	tsim_node &n = s->nodes[node];
	// A node that is not served has no listener, so a late event for it is ignored.
	if (n.lfd < 0)
		return;
	// Accepts until the nonblocking listener has no more; each new connection waits for its hello
	// as TSIM_CONN_NEW.
	for (;;) {
		int fd = accept4(n.lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd < 0)
			return;
		tsim_conn c;
		c.fd = fd;
		c.role = TSIM_CONN_NEW;
		c.node = node;
		c.peer = -1;
		c.pid = 0;
		s->conns[fd] = c;
		tsim_ep_add(s, fd, make_tag(TAG_CONN, fd));
	}
}

void accept_ctl(tsim *s)
{
	// Control-socket connections have no node and speak text lines from the first byte.
	for (;;) {
		int fd = accept4(s->ctl_lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd < 0)
			return;
		tsim_conn c;
		c.fd = fd;
		c.role = TSIM_CONN_CTL;
		c.node = -1;
		c.peer = -1;
		c.pid = 0;
		s->conns[fd] = c;
		tsim_ep_add(s, fd, make_tag(TAG_CONN, fd));
	}
}

// Order: node sockets and proc files first, then the control socket and the sim directory (rmdir
// leaves it if not empty), then each connection, whose close takes its channel peer along, and the
// chip eventfds last.
void cleanup(tsim *s)
{
	for (size_t i = 0; i < s->nodes.size(); i++)
		tsim_node_remove(s, (int)i);
	tsim_proc_remove(s);
	if (s->ctl_lfd >= 0) {
		close(s->ctl_lfd);
		s->ctl_lfd = -1;
		unlink(s->ctl_path.c_str());
		rmdir((s->root + "/sim").c_str());
	}
	while (!s->conns.empty())
		conn_close(s, s->conns.begin()->first);
	for (tsim_chip &c : s->chips)
		if (c.efd >= 0) {
			close(c.efd);
			c.efd = -1;
		}
}

} // namespace

// Milliseconds since sim_defaults ran.
uint64_t tsim_now_ms(const tsim *s)
{
	return mono_ms() - s->t0_ms;
}

int tsim_ep_add(tsim *s, int fd, uint64_t tag)
{
	return ep_add_impl(s, fd, tag);
}

int tsim_listen_unix(const std::string &path, int type)
{
	return listen_unix_impl(path, type);
}

// The tag under which a node's listening socket is added, so its events reach accept_node with the
// node index.
uint64_t tsim_listen_tag(int node)
{
	return make_tag(TAG_LISTEN, node);
}

/* The chip's eventfd is readable exactly while its queue holds events. */
void tsim_chip_sync(tsim_chip *c)
{
	if (c->efd < 0)
		return;
	// efd_set mirrors whether the counter is non-zero: one write of 1 when events appear, one read
	// to drain it when the queue empties; EAGAIN on that read means it was already zero.
	bool want = !c->queue.empty();
	if (want && !c->efd_set) {
		uint64_t one = 1;
		if (write(c->efd, &one, sizeof(one)) == (ssize_t)sizeof(one))
			c->efd_set = true;
	} else if (!want && c->efd_set) {
		uint64_t v;
		if (read(c->efd, &v, sizeof(v)) == (ssize_t)sizeof(v) || errno == EAGAIN)
			c->efd_set = false;
	}
}

// The event's other fields stay zero; the sync afterwards makes the chip's eventfd readable if it
// was not.
void tsim_event_push(tsim *s, tsim_chip *c, uint32_t id, uint16_t ch, uint32_t data)
{
	(void)s;
	tapi_event_t ev;
	memset(&ev, 0, sizeof(ev));
	ev.id = id;
	ev.ch = ch;
	ev.data = data;
	c->queue.push_back(ev);
	tsim_chip_sync(c);
}

namespace {

void sim_defaults(tsim *s)
{
	s->no_qvatab = false;
	s->bringup = false;
	s->kernel = false;
	s->kernel_faults = 0;
	// The major used unless a kernel run without bring-up takes the driver's own in drivers_start.
	s->qvatab_major = 254;
	s->board_changed = 0;
	s->changed_next = false;
	s->vanish_next = -1;
	s->log_seq = 0;
	s->ctl_lfd = -1;
	s->quit = false;
	s->t0_ms = mono_ms();
}

/* The options into *s; -1 to go on, else the exit status. */
int parse_args(tsim *s, int argc, char **argv, bool *want_kernel)
{
	// Options are handled in command-line order, so boards from --board and --config are appended
	// as they appear, and the first bad one ends the run with status 2.
	static const struct option opts[] = {
		{"root", required_argument, nullptr, 'r'},
		{"board", required_argument, nullptr, 'b'},
		{"config", required_argument, nullptr, 'c'},
		{"missing", required_argument, nullptr, 'm'},
		{"no-qvatab", no_argument, nullptr, 'Q'},
		{"bringup", no_argument, nullptr, 'B'},
		{"kernel", no_argument, nullptr, 'K'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	std::string err;
	int o;
	while ((o = getopt_long(argc, argv, "r:b:c:m:QBKh", opts, nullptr)) != -1) {
		switch (o) {
		case 'r':
			// --root only sets KX_ROOT in the environment; main reads the root afterwards through
			// sysroot_prefix.
			setenv("KX_ROOT", optarg, 1);
			break;
		case 'b':
			if (tsim_layout_board(s, optarg, &err) < 0) {
				fprintf(stderr, "telsim: %s\n", err.c_str());
				return 2;
			}
			break;
		case 'c':
			if (tsim_layout_file(s, optarg, &err) < 0) {
				fprintf(stderr, "telsim: %s\n", err.c_str());
				return 2;
			}
			break;
		case 'm':
			s->missing.push_back(optarg);
			break;
		case 'Q':
			s->no_qvatab = true;
			break;
		case 'B':
			s->bringup = true;
			break;
		case 'K':
			*want_kernel = true;
			break;
		case 'h':
			fputs(usage_text, stdout);
			return 0;
		default:
			fputs(usage_text, stderr);
			return 2;
		}
	}
	/* a whole test run can go through the real board driver */
	const char *ke = getenv("KX_TELSIM_KERNEL");
	// Only the exact value "1" turns the kernel mode on.
	if (ke && strcmp(ke, "1") == 0)
		*want_kernel = true;
	// Leftover non-option arguments are a usage error.
	if (optind != argc) {
		fputs(usage_text, stderr);
		return 2;
	}
	return -1;
}

/* The signal, timer and chip event descriptors of the loop; 0, or -1
 * after the message. */
int loop_open(tsim *s, const sigset_t *mask)
{
	// The signalfd takes the signals that main blocked beforehand; epfd must exist before anything
	// is added to the loop.
	s->sfd = signalfd(-1, mask, SFD_CLOEXEC | SFD_NONBLOCK);
	s->epfd = epoll_create1(EPOLL_CLOEXEC);
	s->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
	if (s->sfd < 0 || s->epfd < 0 || s->tfd < 0) {
		perror("telsim");
		return -1;
	}
	tsim_voice_interval(s, TSIM_VOICE_MS * 1000, TSIM_VOICE_PHASES);
	tsim_ep_add(s, s->sfd, make_tag(TAG_SIGNAL, 0));
	tsim_ep_add(s, s->tfd, make_tag(TAG_TIMER, 0));

	// Each chip gets a nonblocking eventfd starting at zero; the chips exist only once
	// tsim_layout_build has run, which main does first.
	for (tsim_chip &c : s->chips) {
		c.efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (c.efd < 0) {
			perror("telsim: eventfd");
			return -1;
		}
	}
	return 0;
}

/* Which drivers are loaded at the start: all of them, or none before a
 * bring-up.  0, or -1 after the message. */
int drivers_start(tsim *s, bool want_kernel)
{
	// Without --bringup every driver counts as loaded from the start; with it none does until the
	// bring-up loads them, and in kernel mode the driver is first unloaded, a failed unload ending
	// the start.
	s->mod_qvatab = s->mod_tapi = s->mod_vinetic = s->mod_daa = !s->bringup;
	if (!want_kernel)
		return 0;
	/* the stand-in loads the driver at boot; a bring-up loads it itself */
	if (s->bringup && tsim_kernel_modprobe(s, false) < 0) {
		fprintf(stderr, "telsim: --kernel: cannot unload the board driver\n");
		return -1;
	}
	// A kernel run without bring-up publishes the driver's own major instead of the default.
	if (!s->bringup)
		s->qvatab_major = tsim_kernel_major();
	return 0;
}

/* The proc file, the nodes that are there from the start and the control
 * socket; 0, or 1 after the message. */
int serve(tsim *s)
{
	if (tsim_proc_sync(s) < 0) {
		fprintf(stderr, "telsim: cannot write %s/proc/driver/qvatab/major\n",
			s->root.c_str());
		return 1;
	}
	for (size_t i = 0; i < s->nodes.size(); i++) {
		tsim_node &n = s->nodes[i];
		// Every node gets its path, including the ones skipped now, so a later creation can use
		// it.
		n.path = s->root + "/dev/" + n.name;
		// Skipped: the board node (index 0) under --no-qvatab, every node in a bring-up, and each
		// name given to --missing, bare or with "/dev/": "--missing /dev/vin11" skips vin11.
		bool skip = (i == 0 && s->no_qvatab) || s->bringup;
		for (const std::string &m : s->missing)
			if (m == n.name || m == "/dev/" + n.name)
				skip = true;
		if (skip)
			continue;
		if (tsim_node_create(s, (int)i) < 0) {
			fprintf(stderr, "telsim: cannot serve %s: %s\n", n.path.c_str(),
				strerror(errno));
			return 1;
		}
	}
	s->ctl_path = s->root + "/sim/telsim.ctl";
	s->ctl_lfd = tsim_listen_unix(s->ctl_path, SOCK_STREAM);
	if (s->ctl_lfd < 0) {
		fprintf(stderr, "telsim: cannot serve %s: %s\n", s->ctl_path.c_str(),
			strerror(errno));
		return 1;
	}
	tsim_ep_add(s, s->ctl_lfd, make_tag(TAG_CTL_LISTEN, 0));
	return 0;
}

void dispatch(tsim *s, const struct epoll_event &ev)
{
	// Undoes make_tag: the tag from the upper half, the descriptor or node index from the lower.
	int tag = (int)(ev.data.u64 >> 32);
	int v = (int)(uint32_t)ev.data.u64;
	switch (tag) {
	case TAG_LISTEN:
		accept_node(s, v);
		break;
	case TAG_CTL_LISTEN:
		accept_ctl(s);
		break;
	case TAG_CONN:
		// Hang-up and error events also go to the read path, where an end of stream closes the
		// connection.
		if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR))
			conn_readable(s, v);
		break;
	case TAG_TIMER: {
		uint64_t ticks;
		// Several expirations since the last read still make a single tick.
		if (read(s->tfd, &ticks, sizeof(ticks)) == (ssize_t)sizeof(ticks))
			tsim_voice_tick(s);
		break;
	}
	case TAG_SIGNAL: {
		struct signalfd_siginfo si;
		// Any of the blocked signals, SIGHUP included, ends the loop.
		if (read(s->sfd, &si, sizeof(si)) == (ssize_t)sizeof(si))
			s->quit = true;
		break;
	}
	}
}

/* The loop until a signal ends it: 0, or 1 when waiting fails. */
int run(tsim *s)
{
	while (!s->quit) {
		struct epoll_event evs[64];
		// Up to 64 events per wait, with no timeout: only the timer and the descriptors wake it.
		int n = epoll_wait(s->epfd, evs, 64, -1);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			perror("telsim: epoll_wait");
			return 1;
		}
		// Events after a quit in the same batch are not handled.
		for (int i = 0; i < n && !s->quit; i++)
			dispatch(s, evs[i]);
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (stdfd_fill("telsim"))
		return 1;
	static tsim sim;
	tsim *s = &sim;
	sim_defaults(s);

	bool want_kernel = false;
	int rc = parse_args(s, argc, argv, &want_kernel);
	if (rc >= 0)
		return rc;
	s->root = sysroot_prefix();
	if (s->root.empty()) {
		/* never serve nodes in the host's own /dev */
		fprintf(stderr, "telsim: KX_ROOT (or --root) must name the router's root\n");
		return 2;
	}
	/* blocked before any thread starts (the kernel stand-in's), so that
	 * only the signalfd sees them */
	signal(SIGPIPE, SIG_IGN);
	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGINT);
	sigaddset(&mask, SIGHUP);
	// Threads started later inherit this mask; with SIGPIPE ignored, writes to a gone client
	// return errors instead of ending the process.
	sigprocmask(SIG_BLOCK, &mask, nullptr);
	std::string err;
	if (want_kernel) {
		if (tsim_kernel_start(s, &err) < 0) {
			fprintf(stderr, "telsim: --kernel: %s\n", err.c_str());
			return 1;
		}
		// The boards take the driver's index order before the layout is built, since chip numbers
		// follow board order.
		tsim_kernel_order(s);
	}
	if (tsim_layout_build(s, &err) < 0) {
		fprintf(stderr, "telsim: %s\n", err.c_str());
		tsim_kernel_stop(s);
		return 2;
	}
	s->fwdir = s->root + "/lib/firmware";

	if (loop_open(s, &mask) < 0) {
		tsim_kernel_stop(s);
		return 1;
	}
	// Made after the loop is open; serve creates the node and control sockets under these
	// directories.
	if (mkdirs(s->root + "/dev") < 0 || mkdirs(s->root + "/sim") < 0) {
		fprintf(stderr, "telsim: cannot make %s/dev, %s/sim: %s\n", s->root.c_str(),
			s->root.c_str(), strerror(errno));
		tsim_kernel_stop(s);
		return 1;
	}
	if (drivers_start(s, want_kernel) < 0) {
		tsim_kernel_stop(s);
		return 1;
	}
	rc = serve(s);
	if (rc == 0)
		rc = run(s);
	// Cleanup runs whether serving failed or the loop ended; driver faults then turn a success
	// into status 1 but keep an earlier failure's status.
	cleanup(s);
	if (tsim_kernel_stop(s) > 0) {
		fprintf(stderr,
			"telsim: the board driver misbehaved (see the kernel lines above)\n");
		if (rc == 0)
			rc = 1;
	}
	return rc;
}
