/* Host device I/O: node paths are Unix sockets of the telephony simulator.
 * See devio.h for the contract and devio_proto.h for the wire format. */
#include "devio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "devio_ctl.h"
#include "devio_proto.h"
#include "sysroot.h"
#include "tapi.h"
#include "tapi_reqs.h"
#include "unixsock.h"

namespace {

// State of one simulated node, keyed in devio_nodes by the descriptor handed out. For a board node
// rfd and cfd are one socket; for a chip node rfd is the received eventfd and cfd the connection;
// for a channel node rfd is the connection and cfd the received request end.
struct devio_node {
	int kind;    /* enum tapi_node_kind */
	int rfd;     /* the descriptor handed out */
	int cfd;     /* request connection of the opening process */
	pid_t pid;   /* process that owns cfd */
	int own_cfd; /* a forked child's private request connection, -1 */
	// Process that made own_cfd; a different pid means own_cfd came in through fork and belongs to
	// an ancestor.
	pid_t own_pid;
	std::string path;
};

// Guards devio_nodes and every devio_node in it; devio_seq is only incremented by devio_ioctl
// while this is held.
pthread_mutex_t devio_lock = PTHREAD_MUTEX_INITIALIZER;
uint32_t devio_seq;
std::map<int, devio_node> devio_nodes;

/* The process id, taken once: a request costs no getpid.  A fork clears
 * it, so that a child finds out it is one and takes its own connection. */
pid_t devio_pid;
pthread_once_t devio_pid_once = PTHREAD_ONCE_INIT;

// Runs in the child after fork, so the child's next devio_self calls getpid instead of returning
// the parent's pid.
void devio_pid_forked()
{
	__atomic_store_n(&devio_pid, 0, __ATOMIC_RELAXED);
}

void devio_pid_watch()
{
	pthread_atfork(nullptr, nullptr, devio_pid_forked);
}

// Returns the pid stored by an earlier call, calling getpid on the first call and on the first
// call after a fork.
pid_t devio_self()
{
	pthread_once(&devio_pid_once, devio_pid_watch);
	pid_t p = __atomic_load_n(&devio_pid, __ATOMIC_RELAXED);
	if (!p) {
		p = getpid();
		__atomic_store_n(&devio_pid, p, __ATOMIC_RELAXED);
	}
	return p;
}

/* A request connection waits for its answer in the receive itself. */
void devio_set_timeout(int fd)
{
	// DEVIO_TIMEOUT_MS split into seconds and microseconds: 15000 ms gives {15, 0}.
	struct timeval tv = {DEVIO_TIMEOUT_MS / 1000, (DEVIO_TIMEOUT_MS % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int64_t devio_now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct devio_guard {
	devio_guard() { pthread_mutex_lock(&devio_lock); }
	~devio_guard() { pthread_mutex_unlock(&devio_lock); }
};

// Any non-negative count is taken as sent; only EINTR is retried. MSG_NOSIGNAL turns a vanished
// peer into EPIPE instead of SIGPIPE.
int devio_send_all(int fd, const struct msghdr *mh)
{
	for (;;) {
		ssize_t n = sendmsg(fd, mh, MSG_NOSIGNAL);
		if (n >= 0)
			return 0;
		if (errno != EINTR)
			return -1;
	}
}

// Receives one message and keeps up to maxfds passed descriptors in fds, closing any beyond that
// so none leak. The control buffer has room for four descriptors; MSG_CMSG_CLOEXEC marks each
// received one close-on-exec at once.
ssize_t devio_recv_fds(int fd, void *buf, size_t len, int *fds, int maxfds, int *nfds)
{
	char cbuf[CMSG_SPACE(sizeof(int) * 4)];
	struct iovec iov = {buf, len};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	ssize_t n;
	do {
		n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
	} while (n < 0 && errno == EINTR);
	*nfds = 0;
	if (n < 0)
		return -1;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// Payload bytes after the control header divided by sizeof(int) give the number of
		// descriptors in this message.
		int cnt = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		const int *p = reinterpret_cast<const int *>(CMSG_DATA(c));
		for (int i = 0; i < cnt; i++) {
			if (*nfds < maxfds)
				fds[(*nfds)++] = p[i];
			else
				close(p[i]);
		}
	}
	return n;
}

/* Connects to a node socket and says hello; returns the socket or -1. */
int devio_connect(const char *path, int flags, uint32_t role, devio_hello_reply_t *rep, int *fds,
		  int *nfds)
{
	// O_CLOEXEC in the open flags becomes SOCK_CLOEXEC on the socket, so the connection follows
	// the caller's choice.
	int type = SOCK_SEQPACKET | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0);
	int s = unixsock_connect(path, type);
	if (s < 0) {
		/* a node left behind by a simulator that is gone: no driver */
		if (errno == ECONNREFUSED)
			errno = ENXIO;
		return -1;
	}
	devio_hello_t h;
	memset(&h, 0, sizeof(h));
	h.magic = DEVIO_MAGIC;
	h.op = DEVIO_OP_HELLO;
	h.pid = (int32_t)devio_self();
	h.flags = flags;
	h.role = role;
	struct iovec iov = {&h, sizeof(h)};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	if (devio_send_all(s, &mh) < 0) {
		int e = errno;
		close(s);
		errno = e;
		return -1;
	}
	memset(rep, 0, sizeof(*rep));
	ssize_t n = devio_recv_fds(s, rep, sizeof(*rep), fds, 2, nfds);
	// A reply of the wrong size or with the wrong magic is treated as no driver: received
	// descriptors and the socket are closed and errno is ENXIO.
	if (n != (ssize_t)sizeof(*rep) || rep->magic != DEVIO_MAGIC) {
		for (int i = 0; i < *nfds; i++)
			close(fds[i]);
		*nfds = 0;
		close(s);
		errno = ENXIO;
		return -1;
	}
	if (rep->result != 0) {
		for (int i = 0; i < *nfds; i++)
			close(fds[i]);
		*nfds = 0;
		close(s);
		// The simulator's errno is passed on; a zero err becomes EIO so the caller never sees -1
		// with errno 0.
		errno = rep->err ? rep->err : EIO;
		return -1;
	}
	if (flags & O_CLOEXEC) {
		for (int i = 0; i < *nfds; i++)
			fcntl(fds[i], F_SETFD, FD_CLOEXEC);
	} else {
		/* received with CLOEXEC to avoid leaks before we own them;
		 * a device descriptor is inherited across exec by default */
		for (int i = 0; i < *nfds; i++)
			fcntl(fds[i], F_SETFD, 0);
	}
	return s;
}

/* The request connection for the calling process. */
int devio_ctl_fd(devio_node &nd)
{
	// The opener uses cfd and a child that already connected reuses own_cfd; any other process
	// opens a control-only connection, whose handed-over descriptors are closed because only the
	// request path is needed.
	pid_t me = devio_self();
	if (nd.pid == me)
		return nd.cfd;
	if (nd.own_cfd >= 0 && nd.own_pid == me)
		return nd.own_cfd;
	/* a forked child: the inherited connection is shared with the
	 * parent, so take one of our own */
	devio_hello_reply_t rep;
	int fds[2];
	int nfds = 0;
	int s = devio_connect(nd.path.c_str(), O_CLOEXEC, DEVIO_ROLE_CONTROL, &rep, fds, &nfds);
	for (int i = 0; i < nfds; i++)
		close(fds[i]);
	if (s < 0)
		return -1;
	devio_set_timeout(s);
	/* own_cfd may be the parent's private connection (inherited): leave it */
	nd.own_cfd = s;
	nd.own_pid = me;
	return s;
}

// Appends x little-endian, the router's byte order: 0x11223344 gives 44 33 22 11.
void put32(std::vector<uint8_t> &v, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		v.push_back((uint8_t)(x >> (8 * i)));
}

// Length word then bytes; an empty buffer adds just four zero bytes.
void put_blob(std::vector<uint8_t> &v, const uint8_t *p, uint32_t n)
{
	put32(v, n);
	if (n)
		v.insert(v.end(), p, p + n);
}

/* Router layout of the pointer records, followed by the buffers. */
int devio_marshal(const tapi_req_info_t *ri, unsigned long arg, std::vector<uint8_t> &out)
{
	// Builds the request payload from the caller's record. In, out and inout records are copied as
	// ri->size bytes, so an out record's current contents travel too. Returns -1 on a null pointer
	// or a nonzero size without a buffer, which devio_ioctl reports as EFAULT.
	const void *ptr = reinterpret_cast<const void *>(arg);
	switch (ri->kind) {
	case TAPI_ARG_VALUE:
		return 0;
	case TAPI_ARG_IN:
	case TAPI_ARG_OUT:
	case TAPI_ARG_INOUT: {
		if (!ptr)
			return -1;
		const uint8_t *p = static_cast<const uint8_t *>(ptr);
		out.assign(p, p + ri->size);
		return 0;
	}
	case TAPI_ARG_DOWNLOAD: {
		if (!ptr)
			return -1;
		const vin_bbd_download_t *d = static_cast<const vin_bbd_download_t *>(ptr);
		if (d->size && !d->buf)
			return -1;
		// Each pointer is written as its low 32 bits to fill the router's 4-byte field; a 100-byte
		// download gives 4 + 4 + 4 + 100 = 112 payload bytes.
		put32(out, (uint32_t)(uintptr_t)d->buf);
		put32(out, d->size);
		put_blob(out, d->buf, d->size);
		return 0;
	}
	case TAPI_ARG_CH_INIT: {
		if (!ptr)
			return -1;
		const tapi_ch_init_t *ci = static_cast<const tapi_ch_init_t *>(ptr);
		// Eight bytes as on the router: mode, three reserved bytes and the 32-bit fw address; a
		// null fw ends the payload there.
		out.push_back(ci->mode);
		out.push_back(ci->reserved[0]);
		out.push_back(ci->reserved[1]);
		out.push_back(ci->reserved[2]);
		put32(out, (uint32_t)(uintptr_t)ci->fw);
		if (!ci->fw)
			return 0;
		const tapi_fw_block_t *fw = ci->fw;
		if ((fw->pram_size && !fw->pram) || (fw->dram_size && !fw->dram) ||
		    (fw->cram_size && !fw->cram))
			return -1;
		/* the 56-byte block as the router has it */
		put32(out, (uint32_t)(uintptr_t)fw->pram);
		put32(out, fw->pram_size);
		put32(out, (uint32_t)(uintptr_t)fw->dram);
		put32(out, fw->dram_size);
		out.insert(out.end(), fw->reserved0, fw->reserved0 + 16);
		put32(out, (uint32_t)(uintptr_t)fw->cram);
		put32(out, fw->cram_size);
		out.insert(out.end(), fw->reserved1, fw->reserved1 + 16);
		// The buffers follow the block in pram, dram, cram order, each with its own length word.
		put_blob(out, fw->pram, fw->pram_size);
		put_blob(out, fw->dram, fw->dram_size);
		put_blob(out, fw->cram, fw->cram_size);
		return 0;
	}
	}
	// Reached only for a kind the switch does not handle.
	return -1;
}

// Sends one request on cfd and waits for the reply carrying the same sequence number, copying at
// most backlen bytes of its record into back. Returns 0 with *rep filled, or -1 with errno.
int devio_exchange(int cfd, uint32_t request, unsigned long value,
		   const std::vector<uint8_t> &payload, devio_reply_t *rep, uint8_t *back,
		   size_t backlen)
{
	devio_msg_t m;
	memset(&m, 0, sizeof(m));
	m.magic = DEVIO_MAGIC;
	m.op = DEVIO_OP_IOCTL;
	m.request = request;
	m.pid = (int32_t)devio_self();
	m.len = payload.size() < DEVIO_LEN_MEMFD_MAX ? (uint32_t)payload.size()
						     : DEVIO_LEN_MEMFD_MAX;
	m.value = value;
	// Unsigned, so it wraps from 0xFFFFFFFF to 0.
	m.seq = ++devio_seq;

	struct iovec iov[2];
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	iov[0].iov_base = &m;
	iov[0].iov_len = sizeof(m);
	mh.msg_iov = iov;
	mh.msg_iovlen = 1;
	int memfd = -1;
	char cbuf[CMSG_SPACE(sizeof(int))];
	// Payloads over DEVIO_INLINE_MAX go in a memfd passed with SCM_RIGHTS; smaller ones follow the
	// header as a second iovec, and an empty one sends the header alone.
	if (payload.size() > DEVIO_INLINE_MAX) {
		memfd = memfd_create("devio", MFD_CLOEXEC);
		if (memfd < 0)
			return -1;
		size_t off = 0;
		while (off < payload.size()) {
			ssize_t n = write(memfd, payload.data() + off, payload.size() - off);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				close(memfd);
				errno = EIO;
				return -1;
			}
			off += (size_t)n;
		}
		m.flags |= DEVIO_F_MEMFD;
		memset(cbuf, 0, sizeof(cbuf));
		mh.msg_control = cbuf;
		mh.msg_controllen = sizeof(cbuf);
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &memfd, sizeof(int));
	} else if (!payload.empty()) {
		iov[1].iov_base = const_cast<uint8_t *>(payload.data());
		iov[1].iov_len = payload.size();
		mh.msg_iovlen = 2;
	}
	int r = devio_send_all(cfd, &mh);
	// This process's copy of the memfd is closed whether or not the send succeeded; a descriptor
	// in flight stays valid for the receiver.
	if (memfd >= 0)
		close(memfd);
	if (r < 0) {
		errno = EIO;
		return -1;
	}

	// Room for the reply header, up to backlen record bytes and 16 spare bytes.
	std::vector<uint8_t> buf(sizeof(devio_reply_t) + backlen + 16);
	// One deadline covers all retries, so interrupted waits and dropped stale replies do not
	// extend the 15000 ms.
	int64_t deadline = devio_now_ms() + DEVIO_TIMEOUT_MS;
	ssize_t n;
	for (;;) {
		/* one blocking receive; the socket's receive time-out bounds it */
		n = recv(cfd, buf.data(), buf.size(), 0);
		// EAGAIN or EWOULDBLOCK is what the receive time-out set by devio_set_timeout produces.
		if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
			int64_t left = deadline - devio_now_ms();
			if (left <= 0) {
				errno = ETIMEDOUT;
				return -1;
			}
			/* a descriptor someone made non-blocking waits here */
			if (errno != EINTR) {
				struct pollfd pf = {cfd, POLLIN, 0};
				poll(&pf, 1, (int)left);
			}
			continue;
		}
		if (n < (ssize_t)sizeof(devio_reply_t)) {
			errno = EIO;
			return -1;
		}
		memcpy(rep, buf.data(), sizeof(*rep));
		if (rep->magic != DEVIO_MAGIC) {
			errno = EIO;
			return -1;
		}
		if (rep->seq == m.seq)
			break;
		/* the late answer of a request that timed out */
	}
	// got is the record bytes actually received; rep->len is cut to it and the copy to backlen, so
	// a reply claiming 100 bytes but carrying 40, for a 16-byte record, copies 16.
	size_t got = (size_t)n - sizeof(devio_reply_t);
	if (rep->len > got)
		rep->len = (uint32_t)got;
	if (back && rep->len) {
		size_t c = rep->len < backlen ? rep->len : backlen;
		memcpy(back, buf.data() + sizeof(devio_reply_t), c);
	}
	return 0;
}

} // namespace

// Paths that are not sockets are opened with plain open; a socket is a simulator node, connected
// with a hello and recorded under the descriptor returned. A failing stat, such as ENOENT, passes
// through like a missing device node.
extern "C" int devio_open(const char *path, int flags)
{
	if (!path) {
		errno = EFAULT;
		return -1;
	}
	struct stat st;
	if (stat(path, &st) < 0)
		return -1;
	if (!S_ISSOCK(st.st_mode))
		return open(path, flags);

	devio_hello_reply_t rep;
	int fds[2];
	int nfds = 0;
	int s = devio_connect(path, flags, DEVIO_ROLE_OPEN, &rep, fds, &nfds);
	if (s < 0)
		return -1;

	devio_node nd;
	nd.kind = (int)rep.kind;
	nd.pid = devio_self();
	nd.own_cfd = -1;
	nd.own_pid = 0;
	nd.path = path;
	if (rep.kind == TAPI_NODE_CHIP && nfds >= 1) {
		nd.rfd = fds[0];
		nd.cfd = s;
		for (int i = 1; i < nfds; i++)
			close(fds[i]);
	} else if (rep.kind == TAPI_NODE_CHAN && nfds >= 1) {
		// The channel connection carries the voice packets, so it is the descriptor read, written
		// and polled; requests go on the received end.
		nd.rfd = s;
		nd.cfd = fds[0];
		/* the voice stream honours O_NONBLOCK like the device would */
		if (flags & O_NONBLOCK)
			fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
		for (int i = 1; i < nfds; i++)
			close(fds[i]);
	} else if (rep.kind == TAPI_NODE_BOARD) {
		nd.rfd = s;
		nd.cfd = s;
		for (int i = 0; i < nfds; i++)
			close(fds[i]);
	} else {
		for (int i = 0; i < nfds; i++)
			close(fds[i]);
		close(s);
		errno = ENXIO;
		return -1;
	}
	// Only the request path gets the receive time-out; a channel's voice connection keeps its own
	// blocking behaviour.
	devio_set_timeout(nd.cfd);
	// The lock is taken just to insert, after the connection exchange is done.
	devio_guard g;
	devio_nodes[nd.rfd] = nd;
	return nd.rfd;
}

// Descriptors not in devio_nodes go to the real ioctl. Request numbers found in the table are
// marshalled; unknown ones that fit 32 bits are sent as values with no payload, larger ones fail
// with ENOTTY. The whole exchange runs under devio_lock, so requests of one process's threads go
// one at a time.
extern "C" int devio_ioctl(int fd, unsigned long request, unsigned long arg)
{
	devio_guard g;
	auto it = devio_nodes.find(fd);
	if (it == devio_nodes.end())
		return ioctl(fd, request, arg);
	devio_node &nd = it->second;

	const tapi_req_info_t *ri =
		request <= 0xFFFFFFFFul ? tapi_req_find((uint32_t)request) : nullptr;
	std::vector<uint8_t> payload;
	unsigned long value = arg;
	size_t backlen = 0;
	uint8_t *back = nullptr;
	if (ri) {
		if (devio_marshal(ri, arg, payload) < 0) {
			errno = EFAULT;
			return -1;
		}
		if (ri->kind != TAPI_ARG_VALUE)
			value = 0;
		if (ri->kind == TAPI_ARG_OUT || ri->kind == TAPI_ARG_INOUT) {
			// Out and inout records are filled in place from the reply.
			back = reinterpret_cast<uint8_t *>(arg);
			backlen = ri->size;
		}
	} else if (request > 0xFFFFFFFFul) {
		errno = ENOTTY;
		return -1;
	}
	int cfd = devio_ctl_fd(nd);
	if (cfd < 0) {
		errno = EIO;
		return -1;
	}
	devio_reply_t rep;
	if (devio_exchange(cfd, (uint32_t)request, value, payload, &rep, back, backlen) < 0)
		return -1;
	// Only a result of -1 sets errno; any other result, negative or not, is returned with errno
	// untouched.
	if (rep.result == -1)
		errno = rep.err ? rep.err : EIO;
	return rep.result;
}

extern "C" ssize_t devio_read(int fd, void *buf, size_t len)
{
	{
		devio_guard g;
		auto it = devio_nodes.find(fd);
		if (it != devio_nodes.end() && it->second.kind != TAPI_NODE_CHAN) {
			errno = EINVAL;
			return -1;
		}
	}
	// Outside the lock, so a blocking read on a voice channel does not stall requests on other
	// nodes.
	return read(fd, buf, len);
}

extern "C" ssize_t devio_write(int fd, const void *buf, size_t len)
{
	{
		devio_guard g;
		auto it = devio_nodes.find(fd);
		if (it != devio_nodes.end() && it->second.kind != TAPI_NODE_CHAN) {
			errno = EINVAL;
			return -1;
		}
	}
	return write(fd, buf, len);
}

// Closes each descriptor of the node once: own_cfd and cfd are skipped when they equal a number
// closed anyway, and rfd's close result is returned.
extern "C" int devio_close(int fd)
{
	devio_guard g;
	auto it = devio_nodes.find(fd);
	if (it == devio_nodes.end())
		return close(fd);
	devio_node nd = it->second;
	devio_nodes.erase(it);
	if (nd.own_cfd >= 0 && nd.own_cfd != nd.cfd && nd.own_cfd != nd.rfd)
		close(nd.own_cfd);
	if (nd.cfd != nd.rfd)
		close(nd.cfd);
	return close(nd.rfd);
}

namespace {

/* One command on the simulator's control interface; the data lines in
 * *out.  0 OK, 1 ERR, -1 no simulator (errno set). */
int devio_sim_cmd(const std::string &cmd, std::string *out)
{
	std::string path = std::string(sysroot_prefix()) + "/sim/telsim.ctl";
	// Without KX_ROOT there is no simulator to ask, so the call fails with ENOENT.
	if (!*sysroot_prefix()) {
		errno = ENOENT;
		return -1;
	}
	int fd = unixsock_connect(path.c_str(), SOCK_STREAM | SOCK_CLOEXEC);
	if (fd < 0)
		return -1;
	std::string in;
	out->clear();
	// A fresh connection per command, so the pending buffer starts empty and anything read past
	// the answer is dropped.
	int r = devio_ctl_call(fd, cmd, &in, out, nullptr);
	int e = errno;
	close(fd);
	errno = e;
	return r;
}

// A newline or carriage return would end the command line early and start another on the control
// interface.
bool devio_line_safe(const char *t)
{
	for (; *t; t++)
		if (*t == '\n' || *t == '\r')
			return false;
	return true;
}

} // namespace

extern "C" int devio_system(const char *cmd)
{
	if (!cmd) {
		/* system(NULL): is a shell there */
		std::string out;
		// Returns 1 when the simulator answers ping, as system(NULL) does when a shell exists.
		return devio_sim_cmd("ping", &out) == 0 ? 1 : 0;
	}
	if (!devio_line_safe(cmd)) {
		errno = EINVAL;
		return -1;
	}
	std::string out;
	int r = devio_sim_cmd(std::string("system ") + cmd, &out);
	if (r != 0) {
		// An ERR answer becomes EINVAL; a missing simulator keeps devio_sim_cmd's errno.
		if (r == 1)
			errno = EINVAL;
		return -1;
	}
	// The data line holds the status: "32512\n" gives 32512, that is 127 << 8.
	return atoi(out.c_str());
}

extern "C" int devio_mknod(const char *path, mode_t mode, dev_t dev)
{
	if (!path) {
		errno = EFAULT;
		return -1;
	}
	// Spaces or tabs would split the path into several words of the command line.
	if (!devio_line_safe(path) || strchr(path, ' ') || strchr(path, '\t')) {
		errno = EINVAL;
		return -1;
	}
	char cmd[4200];
	// Mode, major and minor go as decimal numbers: mode 020666 with device 245:0 gives "mknod PATH
	// 8630 245 0".
	int n = snprintf(cmd, sizeof(cmd), "mknod %s %u %u %u", path, (unsigned)mode, major(dev),
			 minor(dev));
	if (n < 0 || (size_t)n >= sizeof(cmd)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	std::string out;
	int r = devio_sim_cmd(cmd, &out);
	if (r == 0)
		return 0;
	// On ERR the data line is read as an errno; zero, negative or unparsable text gives EIO.
	if (r == 1)
		errno = atoi(out.c_str()) > 0 ? atoi(out.c_str()) : EIO;
	return -1;
}
