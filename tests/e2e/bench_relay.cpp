/* Media relay benchmark: kelp's relay (its event-loop waits and callbacks
 * on real sockets) against a minimal relay (poll, recv, send, nothing
 * else), on the same packet flow over loopback.
 *
 * Each call has a "chip" end (a SOCK_SEQPACKET pair, as the channel node
 * is) and a "network" end (a UDP socket of the generator).  Both relays
 * carry chip -> network and network -> chip.  Figures printed:
 *   - packets per second with 1 and with 32 calls (closed loop, a window
 *     of packets in flight per direction),
 *   - CPU time of the relay thread per relayed packet,
 *   - one-way latency (median, p99) at 32 calls x 50 packets/s each way,
 *     and what the relay adds over a direct loopback send,
 *   - loss at that load.
 *
 * Run: <build>/tests/e2e/kelp_relay_bench [seconds per measurement]
 */
#include <algorithm>
#include <atomic>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kelp.h"
#include "kelp_atab.h"
#include "kelp_conf.h"

static const int kPacket = 172; /* 12 bytes RTP header + 160 bytes PCMA */

static uint64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static uint64_t thread_cpu_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

struct call_fds {
	int gen_chip;          /* generator's end of the chip pair */
	int relay_chip;        /* relay's end (the "channel node") */
	int gen_net;           /* generator's UDP socket */
	struct sockaddr_in gen_net_addr;
	int relay_net;         /* relay's UDP socket (minimal relay only) */
	struct sockaddr_in relay_net_addr;
};

static int udp_bound(struct sockaddr_in *out)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a))) {
		perror("udp bind");
		exit(1);
	}
	int big = 4 << 20;
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
	socklen_t l = sizeof(*out);
	getsockname(s, (struct sockaddr *)out, &l);
	return s;
}

static void make_call(call_fds *c)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv)) {
		perror("socketpair");
		exit(1);
	}
	c->gen_chip = sv[0];
	c->relay_chip = sv[1];
	c->gen_net = udp_bound(&c->gen_net_addr);
	c->relay_net = -1;
}

/* ---- the two relays ---------------------------------------------------- */

struct relay {
	virtual ~relay() {}
	virtual void start(std::vector<call_fds> &calls) = 0;
	virtual void stop() = 0;
	virtual uint64_t cpu_ns() = 0;
	virtual const char *name() = 0;
};

/* kelp's relay: its own registration and callbacks on an su_root of a
 * thread of its own. */
struct kelp_relay : relay {
	std::thread th;
	std::atomic<int> ready{0};
	std::atomic<int> quit{0};
	std::atomic<uint64_t> cpu{0};
	kelp_t kelp;
	ab_t ab;
	std::vector<ab_dev_t> devs;
	std::vector<ab_chan_t> chans;
	std::vector<kelp_chan_t> ctxs;

	const char *name() override { return "kelp relay"; }

	void start(std::vector<call_fds> &calls) override
	{
		size_t n = calls.size();
		memset(&kelp, 0, sizeof(kelp));
		memset(&ab, 0, sizeof(ab));
		devs.assign(n, ab_dev_t());
		chans.assign(n, ab_chan_t());
		ctxs.assign(n, kelp_chan_t());
		th = std::thread([this, &calls, n] {
			su_home_init(kelp.home);
			kelp.root = su_root_create(&kelp);
			for (size_t i = 0; i < n; i++) {
				memset(&chans[i], 0, sizeof(chans[i]));
				memset(&ctxs[i], 0, sizeof(ctxs[i]));
				chans[i].abs_idx = (uint8_t)(i % 32);
				chans[i].parent = &devs[i];
				chans[i].rtp_fd = calls[i].relay_chip;
				chans[i].ctx = &ctxs[i];
				ctxs[i].rtp_sfd = -1;
				ctxs[i].stream_wait = -1;
				ctxs[i].sock_wait = -1;
				if (kelp_media_register(&kelp, &chans[i])) {
					fprintf(stderr, "kelp_media_register failed\n");
					exit(1);
				}
				ctxs[i].remote_host = su_strdup(kelp.home, "127.0.0.1");
				ctxs[i].remote_port = ntohs(calls[i].gen_net_addr.sin_port);
				calls[i].relay_net_addr.sin_family = AF_INET;
				calls[i].relay_net_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
				calls[i].relay_net_addr.sin_port = htons((uint16_t)ctxs[i].rtp_port);
				int big = 4 << 20;
				setsockopt(ctxs[i].rtp_sfd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
			}
			ready = 1;
			uint64_t c0 = thread_cpu_ns();
			while (!quit)
				su_root_step(kelp.root, 20);
			cpu = thread_cpu_ns() - c0;
			for (size_t i = 0; i < n; i++)
				kelp_media_unregister(&kelp, &chans[i]);
			su_root_destroy(kelp.root);
			su_home_deinit(kelp.home);
		});
		while (!ready)
			usleep(1000);
	}

	void stop() override
	{
		quit = 1;
		th.join();
	}

	uint64_t cpu_ns() override { return cpu; }
};

/* Minimal relay: poll, recv, send. */
struct min_relay : relay {
	std::thread th;
	std::atomic<int> quit{0};
	std::atomic<uint64_t> cpu{0};

	const char *name() override { return "minimal relay"; }

	void start(std::vector<call_fds> &calls) override
	{
		for (auto &c : calls)
			c.relay_net = udp_bound(&c.relay_net_addr);
		quit = 0;
		th = std::thread([this, &calls] {
			size_t n = calls.size();
			std::vector<struct pollfd> pf(2 * n);
			for (size_t i = 0; i < n; i++) {
				pf[2 * i].fd = calls[i].relay_chip;
				pf[2 * i].events = POLLIN;
				pf[2 * i + 1].fd = calls[i].relay_net;
				pf[2 * i + 1].events = POLLIN;
			}
			unsigned char buf[512];
			uint64_t c0 = thread_cpu_ns();
			while (!quit) {
				if (poll(pf.data(), pf.size(), 50) <= 0)
					continue;
				for (size_t k = 0; k < pf.size(); k++) {
					if (!(pf[k].revents & POLLIN))
						continue;
					call_fds &c = calls[k / 2];
					ssize_t r = recv(pf[k].fd, buf, sizeof(buf), 0);
					if (r <= 0)
						continue;
					if (k % 2 == 0)
						sendto(c.relay_net, buf, (size_t)r, 0,
							(struct sockaddr *)&c.gen_net_addr, sizeof(c.gen_net_addr));
					else
						send(c.relay_chip, buf, (size_t)r, 0);
				}
			}
			cpu = thread_cpu_ns() - c0;
		});
	}

	void stop() override
	{
		quit = 1;
		th.join();
		/* sockets are closed with the calls */
	}

	uint64_t cpu_ns() override { return cpu; }
};

/* ---- load ---------------------------------------------------------------- */

struct pkt_hdr {
	uint8_t rtp[12];
	uint64_t sent_ns;
	uint32_t call;
	uint32_t dir;
};

static void fill(unsigned char *buf, uint32_t call, uint32_t dir)
{
	memset(buf, 0xD5, kPacket);
	pkt_hdr h;
	memset(&h, 0, sizeof(h));
	h.rtp[0] = 0x80;
	h.rtp[1] = 8;
	h.sent_ns = now_ns();
	h.call = call;
	h.dir = dir;
	memcpy(buf, &h, sizeof(h));
}

static void send_one(call_fds &c, uint32_t i, uint32_t dir, int direct)
{
	unsigned char buf[kPacket];
	fill(buf, i, dir);
	if (direct) /* baseline: one loopback hop, no relay */
		sendto(c.gen_net, buf, kPacket, MSG_DONTWAIT, (struct sockaddr *)&c.gen_net_addr,
			sizeof(c.gen_net_addr));
	else if (dir == 0) /* chip -> network */
		send(c.gen_chip, buf, kPacket, MSG_DONTWAIT);
	else
		sendto(c.gen_net, buf, kPacket, MSG_DONTWAIT, (struct sockaddr *)&c.relay_net_addr,
			sizeof(c.relay_net_addr));
}

struct result {
	double pps;
	double cpu_ns_per_pkt;
	double p50_us, p99_us;
	uint64_t sent, received;
};

/* Closed loop: `window` packets in flight per call and direction. */
static result throughput(relay &r, int ncalls, double seconds)
{
	std::vector<call_fds> calls(ncalls);
	for (auto &c : calls)
		make_call(&c);
	r.start(calls);
	const int window = 8;
	std::vector<struct pollfd> pf(2 * ncalls);
	for (int i = 0; i < ncalls; i++) {
		pf[2 * i].fd = calls[i].gen_net;      /* chip -> net arrives here */
		pf[2 * i].events = POLLIN;
		pf[2 * i + 1].fd = calls[i].gen_chip; /* net -> chip arrives here */
		pf[2 * i + 1].events = POLLIN;
		for (int w = 0; w < window; w++) {
			send_one(calls[i], (uint32_t)i, 0, 0);
			send_one(calls[i], (uint32_t)i, 1, 0);
		}
	}
	uint64_t got = 0;
	uint64_t t0 = now_ns(), end = t0 + (uint64_t)(seconds * 1e9);
	unsigned char buf[512];
	while (now_ns() < end) {
		if (poll(pf.data(), pf.size(), 100) <= 0)
			continue;
		for (size_t k = 0; k < pf.size(); k++) {
			if (!(pf[k].revents & POLLIN))
				continue;
			while (recv(pf[k].fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
				got++;
				send_one(calls[k / 2], (uint32_t)(k / 2), k % 2 ? 1 : 0, 0);
			}
		}
	}
	double el = (now_ns() - t0) / 1e9;
	r.stop();
	result res;
	memset(&res, 0, sizeof(res));
	res.pps = got / el;
	res.received = got;
	res.cpu_ns_per_pkt = got ? (double)r.cpu_ns() / (double)got : 0;
	for (auto &c : calls) {
		close(c.gen_chip);
		close(c.relay_chip);
		close(c.gen_net);
		if (c.relay_net >= 0)
			close(c.relay_net);
	}
	return res;
}

/* Paced: every call sends `rate` packets per second each way; a thread
 * of its own receives, so that sending never delays a timestamp. */
static result paced(relay *r, int ncalls, int rate, double seconds)
{
	std::vector<call_fds> calls(ncalls);
	for (auto &c : calls)
		make_call(&c);
	if (r)
		r->start(calls);
	std::vector<struct pollfd> pf(2 * ncalls);
	for (int i = 0; i < ncalls; i++) {
		pf[2 * i].fd = calls[i].gen_net;
		pf[2 * i].events = POLLIN;
		pf[2 * i + 1].fd = calls[i].gen_chip;
		pf[2 * i + 1].events = POLLIN;
	}
	std::vector<double> lat;
	std::atomic<int> done{0};
	uint64_t sent = 0, got = 0;
	std::thread rx([&] {
		unsigned char buf[512];
		while (!done) {
			if (poll(pf.data(), pf.size(), 20) <= 0)
				continue;
			for (size_t k = 0; k < pf.size(); k++) {
				if (!(pf[k].revents & POLLIN))
					continue;
				while (recv(pf[k].fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
					uint64_t t = now_ns();
					pkt_hdr h;
					memcpy(&h, buf, sizeof(h));
					got++;
					lat.push_back((t - h.sent_ns) / 1000.0);
				}
			}
		}
	});
	/* the calls are spread evenly over the 20 ms period, as real calls are */
	uint64_t slot = 1000000000ull / (uint64_t)rate / (uint64_t)ncalls;
	uint64_t t0 = now_ns(), end = t0 + (uint64_t)(seconds * 1e9);
	uint64_t next = t0;
	for (uint64_t n = 0; next < end; n++) {
		uint64_t now;
		while ((now = now_ns()) < next) {
			uint64_t d = next - now;
			if (d > 200000) {
				struct timespec ts = {0, (long)(d - 100000)};
				nanosleep(&ts, NULL);
			}
		}
		int i = (int)(n % (uint64_t)ncalls);
		send_one(calls[i], (uint32_t)i, 0, r == NULL);
		send_one(calls[i], (uint32_t)i, 1, r == NULL);
		sent += 2;
		next += slot;
	}
	usleep(300000);
	done = 1;
	rx.join();
	if (r)
		r->stop();
	std::sort(lat.begin(), lat.end());
	result res;
	memset(&res, 0, sizeof(res));
	res.sent = sent;
	res.received = got;
	if (!lat.empty()) {
		res.p50_us = lat[lat.size() / 2];
		res.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
	}
	for (auto &c : calls) {
		close(c.gen_chip);
		close(c.relay_chip);
		close(c.gen_net);
		if (c.relay_net >= 0)
			close(c.relay_net);
	}
	return res;
}

int main(int argc, char **argv)
{
	double secs = argc > 1 ? atof(argv[1]) : 2.0;
	if (secs <= 0)
		secs = 2.0;
	su_init();
	g_config.rtp_port_first = 20000;
	g_config.rtp_port_last = 40000;
	kelp_log_setup(0, 1);

	printf("media relay benchmark, %.1f s per measurement, %d-byte packets over loopback\n\n",
		secs, kPacket);
	printf("%-14s %8s %14s %14s %12s\n", "relay", "calls", "packets/s", "cpu ns/packet", "");
	double kelp_pps[2] = {0, 0}, min_pps[2] = {0, 0};
	int calls_v[2] = {1, 32};
	for (int k = 0; k < 2; k++) {
		kelp_relay kr;
		min_relay mr;
		result a = throughput(kr, calls_v[k], secs);
		result b = throughput(mr, calls_v[k], secs);
		kelp_pps[k] = a.pps;
		min_pps[k] = b.pps;
		printf("%-14s %8d %14.0f %14.0f\n", kr.name(), calls_v[k], a.pps, a.cpu_ns_per_pkt);
		printf("%-14s %8d %14.0f %14.0f\n", mr.name(), calls_v[k], b.pps, b.cpu_ns_per_pkt);
	}
	printf("\n32 calls x 50 packets/s each way (%.1f s):\n", secs * 2);
	printf("%-14s %10s %10s %8s %10s %10s\n", "path", "sent", "received", "lost", "p50 us", "p99 us");
	result d = paced(NULL, 32, 50, secs * 2);
	kelp_relay kr;
	min_relay mr;
	result a = paced(&kr, 32, 50, secs * 2);
	result b = paced(&mr, 32, 50, secs * 2);
	printf("%-14s %10llu %10llu %8lld %10.1f %10.1f\n", "direct", (unsigned long long)d.sent,
		(unsigned long long)d.received, (long long)(d.sent - d.received), d.p50_us, d.p99_us);
	printf("%-14s %10llu %10llu %8lld %10.1f %10.1f\n", kr.name(), (unsigned long long)a.sent,
		(unsigned long long)a.received, (long long)(a.sent - a.received), a.p50_us, a.p99_us);
	printf("%-14s %10llu %10llu %8lld %10.1f %10.1f\n", mr.name(), (unsigned long long)b.sent,
		(unsigned long long)b.received, (long long)(b.sent - b.received), b.p50_us, b.p99_us);
	/* what the relay adds: its latency over the direct path's typical one
	 * (p99 against p50 errs on the safe side: scheduling noise counts) */
	double added_p50 = a.p50_us - d.p50_us, added_p99 = a.p99_us - d.p50_us;
	printf("\nkelp relay adds %.1f us at the median and at most %.1f us at p99 over a direct send\n",
		added_p50, added_p99);
	int ok = kelp_pps[0] >= min_pps[0] / 2 && kelp_pps[1] >= min_pps[1] / 2 &&
		a.sent == a.received && added_p99 < 1000.0;
	printf("goals (>= half the minimal relay's throughput, no loss at 32 calls, p99 added < 1 ms): %s\n",
		ok ? "met" : "NOT met");
	su_deinit();
	return 0;
}
