/* Voice packets of a running coder: what the chip would send, and the
 * check of what comes back.
 *
 * Every 20 ms each port whose encoder and decoder both run sends one RTP
 * packet on its channel node, as the chip does: version 2, the payload
 * type that the payload-type table gives the encoder's coder, sequence
 * and time stamp counting up, the port's SSRC.  The payload is
 * recognisable: "TSIM", a 32-bit sequence number, the sending port, then
 * bytes that follow from the sequence number, so that a received packet
 * can be checked for being unchanged and in order. */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "tsim.h"

namespace {

const uint8_t magic[4] = {'T', 'S', 'I', 'M'};
const size_t head_len = 12;
const size_t tag_len = 10;   /* magic, sequence, port */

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

uint8_t fill_byte(uint32_t seq, size_t i) { return (uint8_t)(seq * 7u + (uint32_t)i * 13u + 1u); }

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

size_t build(const tsim_port *p, uint8_t *buf, size_t cap)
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
	for (size_t i = tag_len; i < plen; i++)
		pay[i] = fill_byte(p->tx_seq, i);
	return head_len + plen;
}

void add_bytes(tapi_jb_stat_t *j, size_t n)
{
	uint32_t lo = j->nRecvBytesL + (uint32_t)n;
	if (lo < j->nRecvBytesL)
		j->nRecvBytesH++;
	j->nRecvBytesL = lo;
}

} // namespace

void tsim_voice_reset(tsim_port *p)
{
	p->tx = p->tx_drop = 0;
	p->rx = p->rx_ok = p->rx_bad = p->rx_foreign = p->rx_order = p->rx_lost = 0;
	p->srcs.clear();
}

void tsim_voice_tick(tsim *s)
{
	uint8_t buf[512];
	for (tsim_port &p : s->ports) {
		if (!(p.enc_run && p.dec_run) || !p.voice_on || p.node < 0)
			continue;
		size_t n = build(&p, buf, sizeof(buf));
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
	uint16_t rtp_seq = (uint16_t)(buf[2] << 8 | buf[3]);
	bool same = rtp_seq == (uint16_t)seq;
	for (size_t i = tag_len; same && i < n - head_len; i++)
		if (pay[i] != fill_byte(seq, i))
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
		src.last_seq = seq;
		src.count = 1;
		p->srcs[ssrc] = src;
		p->rx_ok++;
		return;
	}
	tsim_voice_src &src = it->second;
	if (seq == src.last_seq + 1) {
		p->rx_ok++;
	} else if (seq > src.last_seq + 1) {
		p->rx_lost += seq - src.last_seq - 1;
		p->rx_ok++;
	} else {
		p->rx_order++;
		return;
	}
	src.last_seq = seq;
	src.count++;
}
