/* Voice packets of a running coder: what the chip would send, and the
 * check of what comes back.
 *
 * Every 20 ms each port whose encoder and decoder both run sends one RTP
 * packet on its channel node, as the chip does: version 2, the payload
 * type that the payload-type table gives the encoder's coder, sequence
 * and time stamp counting up, the port's SSRC.  The payload is
 * recognisable: "TSIM", a 32-bit sequence number, the sending port, the
 * monotonic clock at sending (ns), then bytes that follow from the
 * sequence number and the clock, so that a received packet can be checked
 * for being unchanged, counted exactly once and in order, and its one-way
 * delay taken (the simulators of a test bed share the host's clock). */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>

#include <algorithm>

#include "tsim.h"

namespace {

const uint8_t magic[4] = {'T', 'S', 'I', 'M'};
const size_t head_len = 12;
const size_t tag_len = 18; /* magic, sequence, port, send time */

/* Payload bytes of 20 ms for the chip's coder numbers. */
size_t frame_bytes(uint32_t coder)
{
	switch (coder) {
	case IFX_TAPI_COD_TYPE_G729:
	case IFX_TAPI_COD_TYPE_G729_E:
		return 20;
	case IFX_TAPI_COD_TYPE_G723_53:
	case IFX_TAPI_COD_TYPE_G723_63:
		return 24;
	case IFX_TAPI_COD_TYPE_ILBC_133:
	case IFX_TAPI_COD_TYPE_ILBC_152:
		return 38;
	case IFX_TAPI_COD_TYPE_G726_16:
		return 40;
	case IFX_TAPI_COD_TYPE_G726_24:
		return 60;
	case IFX_TAPI_COD_TYPE_G726_32:
		return 80;
	case IFX_TAPI_COD_TYPE_G726_40:
		return 100;
	}
	return 160;
}

/* The fill follows the stamp too, so a changed stamp shows as damage. */
uint8_t fill_byte(uint32_t seq, uint64_t stamp, size_t i)
{
	/* folded so that every bit of both changes every fill byte */
	uint32_t k = seq ^ (uint32_t)stamp ^ (uint32_t)(stamp >> 32);
	k ^= k >> 16;
	k ^= k >> 8;
	return (uint8_t)(k * 7u + (uint32_t)i * 13u + 1u);
}

void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

uint32_t be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t be64(const uint8_t *p)
{
	return (uint64_t)be32(p) << 32 | be32(p + 4);
}

bool seen_get(const tsim_voice_src &src, uint32_t seq)
{
	uint32_t b = seq % TSIM_SEQ_WINDOW;
	return src.seen[b / 64] >> (b % 64) & 1u;
}

void seen_set(tsim_voice_src *src, uint32_t seq, bool on)
{
	uint32_t b = seq % TSIM_SEQ_WINDOW;
	if (on)
		src->seen[b / 64] |= (uint64_t)1 << (b % 64);
	else
		src->seen[b / 64] &= ~((uint64_t)1 << (b % 64));
}

size_t build(const tsim_port *p, uint64_t stamp, uint8_t *buf, size_t cap)
{
	uint32_t coder = p->enc_set ? p->enc.coder : IFX_TAPI_COD_TYPE_ALAW;
	size_t plen = frame_bytes(coder);
	if (plen < tag_len)
		plen = tag_len;
	if (head_len + plen > cap)
		plen = cap - head_len;
	uint8_t pt = coder < IFX_TAPI_COD_TYPE_MAX ? p->pt.pt_up[coder] : 0;
	buf[0] = 0x80;
	buf[1] = (uint8_t)(pt & 0x7F);
	buf[2] = (uint8_t)(p->tx_seq >> 8);
	buf[3] = (uint8_t)p->tx_seq;
	put_be32(buf + 4, p->tx_ts);
	put_be32(buf + 8, p->ssrc);
	uint8_t *pay = buf + head_len;
	memcpy(pay, magic, 4);
	put_be32(pay + 4, p->tx_seq);
	pay[8] = (uint8_t)(p->port >> 8);
	pay[9] = (uint8_t)p->port;
	put_be32(pay + 10, (uint32_t)(stamp >> 32));
	put_be32(pay + 14, (uint32_t)stamp);
	for (size_t i = tag_len; i < plen; i++)
		pay[i] = fill_byte(p->tx_seq, stamp, i);
	return head_len + plen;
}

void add_bytes(tapi_jb_stat_t *j, size_t n)
{
	uint32_t lo = j->nRecvBytesL + (uint32_t)n;
	if (lo < j->nRecvBytesL)
		j->nRecvBytesH++;
	j->nRecvBytesL = lo;
}

void add_delay(tsim_port *p, uint64_t stamp)
{
	if (p->delays.size() >= TSIM_DELAYS_MAX)
		return;
	uint64_t now = tsim_mono_ns();
	uint64_t d = now > stamp ? now - stamp : 0;
	p->delays.push_back(d > UINT32_MAX ? UINT32_MAX : (uint32_t)d);
}

} // namespace

void tsim_voice_reset(tsim_port *p)
{
	p->tx = p->tx_drop = 0;
	p->rx = p->rx_ok = p->rx_bad = p->rx_foreign = p->rx_order = p->rx_lost = p->rx_dup = 0;
	p->srcs.clear();
	p->delays.clear();
}

uint64_t tsim_mono_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* The chips' packet interval: 20 ms as a coder sends, shorter to load the
 * relay.  Channels of real chips start their frames at unrelated moments,
 * so the ports send in `phases` groups spread over the interval (port
 * index modulo phases) rather than all at one instant; 1 sends every port
 * at once. */
int tsim_voice_interval(tsim *s, uint32_t us, uint32_t phases)
{
	if (us < 10 || us > 1000000 || phases < 1 || phases > 64)
		return -1;
	uint32_t tick = us / phases;
	if (tick < 10)
		return -1;
	struct itimerspec its;
	memset(&its, 0, sizeof(its));
	its.it_interval.tv_sec = tick / 1000000;
	its.it_interval.tv_nsec = (long)(tick % 1000000) * 1000L;
	its.it_value = its.it_interval;
	if (timerfd_settime(s->tfd, 0, &its, nullptr) != 0)
		return -1;
	s->voice_us = us;
	s->voice_phases = phases;
	return 0;
}

/* Voice figures summed over every port, with the one-way delay
 * percentiles of all good packets (us). */
std::string tsim_voice_stat(const tsim *s)
{
	uint64_t tx = 0, tx_drop = 0, rx = 0, ok = 0, bad = 0, foreign = 0, order = 0, lost = 0,
		 dup = 0;
	unsigned multi = 0;
	std::vector<uint32_t> d;
	for (const tsim_port &p : s->ports) {
		tx += p.tx;
		tx_drop += p.tx_drop;
		rx += p.rx;
		ok += p.rx_ok;
		bad += p.rx_bad;
		foreign += p.rx_foreign;
		order += p.rx_order;
		lost += p.rx_lost;
		dup += p.rx_dup;
		if (p.srcs.size() > 1)
			multi++;
		d.insert(d.end(), p.delays.begin(), p.delays.end());
	}
	double pc[3] = {0, 0, 0}, mx = 0;
	const double at[3] = {0.50, 0.99, 0.999};
	if (!d.empty()) {
		std::sort(d.begin(), d.end());
		for (int i = 0; i < 3; i++) {
			size_t k = (size_t)(at[i] * (double)(d.size() - 1) + 0.5);
			pc[i] = d[k] / 1000.0;
		}
		mx = d.back() / 1000.0;
	}
	char b[512];
	snprintf(b, sizeof(b),
		 "{\"tx\":%llu,\"tx_drop\":%llu,\"rx\":%llu,\"rx_ok\":%llu,\"rx_bad\":%llu,"
		 "\"rx_foreign\":%llu,\"rx_order\":%llu,\"rx_lost\":%llu,\"rx_dup\":%llu,"
		 "\"multi_source_ports\":%u,\"delays\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f,"
		 "\"p999_us\":%.1f,\"max_us\":%.1f}",
		 (unsigned long long)tx, (unsigned long long)tx_drop, (unsigned long long)rx,
		 (unsigned long long)ok, (unsigned long long)bad, (unsigned long long)foreign,
		 (unsigned long long)order, (unsigned long long)lost, (unsigned long long)dup,
		 multi, d.size(), pc[0], pc[1], pc[2], mx);
	return b;
}

void tsim_voice_tick(tsim *s)
{
	uint8_t buf[512];
	uint64_t now = tsim_mono_ns();
	uint32_t phase = (uint32_t)(s->voice_ticks++ % s->voice_phases);
	for (size_t i = 0; i < s->ports.size(); i++) {
		tsim_port &p = s->ports[i];
		if (i % s->voice_phases != phase)
			continue;
		if (!(p.enc_run && p.dec_run) || !p.voice_on || p.node < 0)
			continue;
		size_t n = build(&p, now, buf, sizeof(buf));
		bool sent = false, any = false;
		for (auto &kv : s->conns) {
			const tsim_conn &c = kv.second;
			if (c.role != TSIM_CONN_CHAN_DATA || c.node != p.node)
				continue;
			any = true;
			if (send(c.fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)n)
				sent = true;
		}
		if (!any)
			continue;
		if (sent) {
			p.tx++;
			p.rtcps.psent++;
			p.rtcps.osent += (uint32_t)(n - head_len);
			p.rtcps.rtp_ts = p.tx_ts;
		} else {
			p.tx_drop++;
		}
		/* the chip's counters run whether or not the packet got through */
		p.tx_seq++;
		p.tx_ts += 160;
	}
}

/* A packet the daemon wrote to the channel node. */
void tsim_voice_rx(tsim *s, tsim_port *p, const uint8_t *buf, size_t n)
{
	(void)s;
	p->rx++;
	if (p->dec_run) {
		p->jbs.nPks++;
		add_bytes(&p->jbs, n);
	}
	if (n < head_len + tag_len || (buf[0] & 0xC0) != 0x80) {
		p->rx_bad++;
		return;
	}
	const uint8_t *pay = buf + head_len;
	if (memcmp(pay, magic, 4) != 0) {
		p->rx_foreign++;
		return;
	}
	uint32_t seq = be32(pay + 4);
	uint64_t stamp = be64(pay + 10);
	uint16_t rtp_seq = (uint16_t)(buf[2] << 8 | buf[3]);
	bool same = rtp_seq == (uint16_t)seq;
	for (size_t i = tag_len; same && i < n - head_len; i++)
		if (pay[i] != fill_byte(seq, stamp, i))
			same = false;
	if (!same) {
		p->rx_bad++;
		return;
	}
	uint32_t ssrc = be32(buf + 8);
	p->rtcps.last_seq = rtp_seq;
	auto it = p->srcs.find(ssrc);
	if (it == p->srcs.end()) {
		tsim_voice_src src;
		memset(&src, 0, sizeof(src));
		src.last_seq = seq;
		seen_set(&src, seq, true);
		p->srcs[ssrc] = src;
		p->rx_ok++;
		add_delay(p, stamp);
		return;
	}
	tsim_voice_src &src = it->second;
	if (seq > src.last_seq) {
		uint32_t gap = seq - src.last_seq - 1;
		p->rx_lost += gap;
		/* the window slides: what it forgets may arrive late */
		if (gap + 1 >= TSIM_SEQ_WINDOW)
			memset(src.seen, 0, sizeof(src.seen));
		else
			for (uint32_t q = src.last_seq + 1; q != seq; q++)
				seen_set(&src, q, false);
		seen_set(&src, seq, true);
		src.last_seq = seq;
		p->rx_ok++;
		add_delay(p, stamp);
		return;
	}
	if (src.last_seq - seq < TSIM_SEQ_WINDOW && seen_get(src, seq)) {
		p->rx_dup++;
		return;
	}
	/* late: counted as lost when its successor came */
	p->rx_order++;
	if (src.last_seq - seq < TSIM_SEQ_WINDOW) {
		seen_set(&src, seq, true);
		if (p->rx_lost)
			p->rx_lost--;
	}
}
