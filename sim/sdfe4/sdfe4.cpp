/* SHDSL card model: registers with their side effects, the SCI boot
 * loader and the chip firmware's message interface. */
#include "sdfe4.h"

#include <kx/kx.h>

#include <cstdio>
#include <cstring>

/* the kernel's tick counter; the model runs inside the kernel */
extern "C" volatile uint32_t jiffies;

// A message held until its timer fires; it stays in card->timed until mpi_timed_fn delivers and
// deletes it or sdfe4_free deletes it.
struct timed_msg {
	sdfe4 *card;
	std::vector<uint32_t> msg;
};

namespace {

enum {
	R_MPI_RXFIFO = 0x09,
	R_MPI_TXFIFO = 0x0A,
	R_MPI_RXLEN = 0x0B,
	R_MPI_RXSTAT = 0x0C,
	R_MPI_TXCTRL = 0x0F,
	R_SCI_TXFIFO = 0x10,
	R_SCI_RXFIFO = 0x11,
	R_SCI_CMD = 0x12,
	R_SCI_TXCTRL = 0x13,
	R_SCI_RXLEN_LO = 0x16,
	R_SCI_RXLEN_HI = 0x17,
	R_SCI_INT = 0x1F,
};

// Filled on first use; crc_init treats a non-zero entry 1 as already built, since entry 0 of such
// a table is always zero.
uint32_t crc_table[256];

void crc_init()
{
	if (crc_table[1])
		return;
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		crc_table[i] = c;
	}
}

unsigned irq_of(const sdfe4 *c)
{
	// Without an explicit irq the line is 20 plus the slot: slot 3 gives 23.
	return c->cfg.irq ? c->cfg.irq : 20u + (unsigned)c->cfg.slot;
}

void raise(sdfe4 *c)
{
	c->irqs++;
	kx_irq_trigger(irq_of(c));
}

/* ---- SCI ---- */

void sci_ready_fn(void *ctx)
{
	auto *c = (sdfe4 *)ctx;
	c->sci_ready = true;
	raise(c);
}

void sci_reply(sdfe4 *c, const std::vector<uint8_t> &bytes)
{
	// Each reply replaces whatever the host had not yet read.
	c->sci_rx.assign(bytes.begin(), bytes.end());
	c->sci_rxlen = (unsigned)bytes.size();
	// With late reads set, readiness waits for register reads: with 2, mmio_read counts down on
	// two reads and sets the flag on the third, which already sees it.
	if (c->sci_late_reads >= 0) {
		c->sci_late_left = c->sci_late_reads;
		return;
	}
	c->events.insert(kx_event_after(0, sci_ready_fn, c));
}

uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
	       ((uint32_t)p[3] << 24);
}

void rs_frame(sdfe4 *c, const std::vector<uint8_t> &f)
{
	// 0xF8 addresses the idc part, anything else here (0xF5) the dfe part; words are read
	// little-endian from byte 4.
	sdfe4_part &p = f[1] == 0xF8 ? c->idc : c->dfe;
	bool is_idc = f[1] == 0xF8;
	uint8_t op = f[3];
	size_t nw = (f.size() - 4) / 4;
	std::vector<uint32_t> w(nw);
	for (size_t i = 0; i < nw; i++)
		w[i] = le32(&f[4 + 4 * i]);
	// Frames are numbered from 1 so the fault maps can name the nth frame; a number in rs_no_reply
	// leaves the host with no reply at all.
	size_t n = ++c->rs_count;
	if (c->rs_no_reply.count(n))
		return;
	std::vector<uint8_t> reply = {0x00, 0xF3, 0xAB, op};
	switch (op) {
	case 0x01: /* control word */
		if (nw < 1)
			break;
		p.ctrl = w[0];
		p.ctrl_log.push_back(w[0]);
		// Control word 0 starts a new code load and 0x10000 a new data load, each emptying its
		// region first.
		if (w[0] == 0)
			p.code.clear();
		else if (w[0] == 0x10000)
			p.data.clear();
		if (!is_idc && w[0] == 0x1000001)
			p.booted = true;
		break;
	case 0x03: /* memory block: address, 8 words sent byte-reversed */
		if (nw != 9)
			break;
		{
			p.blocks++;
			// With bit 0x10000 set the block goes to data; otherwise idc addresses below 0x2000 go
			// to boot and higher ones to code shifted down by 0x2000: idc address 0x2010 lands at
			// code byte 0x40.
			bool boot = !(p.ctrl & 0x10000) && is_idc && w[0] < 0x2000;
			uint32_t base = (!(p.ctrl & 0x10000) && is_idc && !boot) ? 0x2000 : 0;
			std::vector<uint8_t> &dst = (p.ctrl & 0x10000) ? p.data
						    : boot             ? p.boot
								       : p.code;
			size_t off = (size_t)(w[0] - base) * 4;
			// Offsets past 4 MiB are ignored and still acknowledged, so a bad address cannot grow
			// the region without bound.
			if (off > (1u << 22))
				break;
			if (dst.size() < off + 32)
				dst.resize(off + 32);
			/* each data word went out byte-reversed */
			for (size_t i = 1; i < 9; i++) {
				const uint8_t *b = &f[4 + 4 * i];
				for (int k = 0; k < 4; k++)
					dst[off + 4 * (i - 1) + k] = b[3 - k];
			}
			break;
		}
	case 0x20: { /* CRC of the region being written */
		const std::vector<uint8_t> &r = (p.ctrl & 0x10000) ? p.data : p.code;
		uint32_t crc = sdfe4_crc32(r.data(), r.size());
		// The CRC reply drops the op byte and ends with the four CRC bytes high byte first, seven
		// bytes in all.
		reply.resize(3);
		reply.push_back((uint8_t)(crc >> 24));
		reply.push_back((uint8_t)(crc >> 16));
		reply.push_back((uint8_t)(crc >> 8));
		reply.push_back((uint8_t)crc);
		break;
	}
	case 0x41:
		if (nw >= 1)
			p.dtpnt_log.push_back(w[0]);
		// The idc counts as booted when the last control word was 1 and this op carries 1.
		if (is_idc && nw >= 1 && w[0] == 1 && !p.ctrl_log.empty() && p.ctrl_log.back() == 1)
			p.booted = true;
		break;
	case 0x61:
		p.starts++;
		break;
	default:
		break;
	}
	// The fault maps act after the work is done: a bad ack clears the 0xAB byte, and the length
	// limits cut the reply short.
	if (c->rs_bad_ack.count(n))
		reply[2] = 0x00;
	if (op == 0x20 && c->crc_reply_len >= 0 && (size_t)c->crc_reply_len < reply.size())
		reply.resize((size_t)c->crc_reply_len);
	auto cut = c->rs_short.find(n);
	if (cut != c->rs_short.end() && cut->second < reply.size())
		reply.resize(cut->second);
	sci_reply(c, reply);
	// Once both parts have booted, a single 0x680 message follows after init_complete_ms; a
	// negative value never sends it.
	if (c->dfe.booted && c->idc.booted && !c->booted_event_sent &&
	    c->cfg.init_complete_ms >= 0) {
		c->booted_event_sent = true;
		sdfe4_send(c, 0x680, {}, (uint32_t)c->cfg.init_complete_ms);
	}
}

void sci_frame_end(sdfe4 *c)
{
	c->frame_count++;
	std::vector<uint8_t> f = c->sci_tx;
	if (c->keep_frames)
		c->frames.push_back(sdfe4_frame{f, c->sci_marks});
	// Frames that do not start with 0xF3, are shorter than four bytes, or arrive while never_reply
	// is set are recorded but never answered; second bytes other than 0xF9, 0xF8 and 0xF5 are not
	// answered either.
	if (c->never_reply || f.size() < 4 || f[0] != 0xF3)
		return;
	if (f[1] == 0xF9) {
		// An aux frame logs byte 2 and, when at least seven bytes arrived, the little-endian word
		// at bytes 3 to 6; aux_short is keyed by the 1-based count of aux frames.
		c->aux_log.push_back({f[2], f.size() >= 7 ? le32(&f[3]) : 0});
		std::vector<uint8_t> r = {0x5A, 0xF3, 0xAB, 0xA9};
		if (c->aux_bad)
			r[3] = 0x00;
		auto cut = c->aux_short.find(c->aux_log.size());
		if (cut != c->aux_short.end() && cut->second < r.size())
			r.resize(cut->second);
		sci_reply(c, r);
		return;
	}
	if (f[1] == 0xF8 || f[1] == 0xF5)
		rs_frame(c, f);
}

/* ---- MPI ---- */

void mpi_load(sdfe4 *c)
{
	// Only one message is presented at a time; the next loads after the host acknowledges through
	// R_MPI_RXSTAT.
	if (c->rx_pending || c->rxq.empty())
		return;
	std::vector<uint32_t> m = std::move(c->rxq.front());
	c->rxq.pop_front();
	c->rx_bytes.clear();
	for (uint32_t w : m)
		for (int i = 0; i < 4; i++)
			c->rx_bytes.push_back((uint8_t)(w >> (8 * i)));
	c->rx_pos = 0;
	// The word count includes the header word, and the bytes go out low byte first within each
	// word.
	c->rx_words = (unsigned)m.size();
	c->rx_pending = true;
	raise(c);
}

void mpi_deliver_fn(void *ctx)
{
	mpi_load((sdfe4 *)ctx);
}

void mpi_timed_fn(void *ctx)
{
	auto *t = (timed_msg *)ctx;
	// Leaving the timed set first keeps sdfe4_free from deleting this message a second time.
	t->card->timed.erase(t);
	t->card->rxq.push_back(std::move(t->msg));
	mpi_load(t->card);
	delete t;
}

void mpi_queue_after(sdfe4 *c, std::vector<uint32_t> msg, uint32_t ms)
{
	auto *t = new timed_msg{c, std::move(msg)};
	c->timed.insert(t);
	c->events.insert(kx_event_after(ms, mpi_timed_fn, t));
}

uint32_t header(int id, size_t n, int rc)
{
	// Bits 0 to 4 hold the word count, 5 to 15 the id, 27 to 30 the result code: id 0x690 with 3
	// words gives 0xD203. Counts above 31 wrap, hence the cap in mpi_command.
	return (uint32_t)(n & 0x1F) | ((uint32_t)(id & 0x7FF) << 5) | ((uint32_t)(rc & 0xF) << 27);
}

void queue_event(sdfe4 *c, int id, std::vector<uint32_t> words, uint32_t ms)
{
	std::vector<uint32_t> msg;
	msg.push_back(header(id, words.size(), 0));
	msg.insert(msg.end(), words.begin(), words.end());
	mpi_queue_after(c, std::move(msg), ms);
}

/* The far end of each line, as the chip reports it after configuration. */
void line_follow(sdfe4 *c, const sdfe4_msg &m)
{
	// Only channels 0 to 3 are followed; each delay adds ack_delay_ms so the line events fall
	// after the command's acknowledgement.
	if (m.words.empty() || m.words[0] > 3)
		return;
	uint32_t ch = m.words[0];
	if (m.id == 0x160) {
		queue_event(c, 0x690, {ch, 0, 0}, c->ack_delay_ms + 1);
	} else if (m.id == 0x161 && m.words.size() >= 2 && m.words[1] == 4) {
		queue_event(c, 0x690, {ch, 1, 0}, c->ack_delay_ms + 100);
		queue_event(c, 0x690, {ch, 3, 0}, c->ack_delay_ms + c->cfg.auto_link_ms);
	} else if (m.id == 0x080) {
		queue_event(c, 0x688, {ch}, c->ack_delay_ms + 500);
	}
}

void mpi_command(sdfe4 *c)
{
	// The transmit buffer is consumed whatever happens; commands shorter than a header are dropped
	// unacknowledged.
	std::vector<uint8_t> b = c->mpi_tx;
	c->mpi_tx.clear();
	c->last_raw = b;
	if (b.size() < 4)
		return;
	uint32_t h = le32(&b[0]);
	size_t n = h & 0x1F;
	int id = (int)((h >> 5) & 0x7FF);
	sdfe4_msg m{id, {}, (uint32_t)jiffies};
	// Words are taken while both the header count and the bytes sent allow, so a short write
	// yields fewer words.
	for (size_t i = 0; i < n && 4 + 4 * i + 3 < b.size(); i++)
		m.words.push_back(le32(&b[4 + 4 * i]));
	c->log.push_back(m);
	if (c->on_cmd)
		c->on_cmd(c, m);
	if (c->cfg.auto_link)
		line_follow(c, m);

	auto d = c->ack_drop.find(id);
	// A positive drop count swallows that many acks and then lets them through (2 drops the next
	// two); a negative count drops every ack of that id.
	if (d != c->ack_drop.end() && d->second != 0) {
		if (d->second > 0)
			d->second--;
		return;
	}
	int rc = c->ack_rc.count(id) ? c->ack_rc[id] : 0;
	std::vector<uint32_t> payload;
	// PMD commands 0x180 to 0x183 answer with the PMD number from the low 16 bits of word 0, then
	// any reply set for that command and PMD.
	if (id >= 0x180 && id <= 0x183 && !m.words.empty()) {
		int pmd = (int)(m.words[0] & 0xFFFF);
		payload.push_back((uint32_t)pmd); /* the PMD's own reply header */
		auto it = c->pmd_reply.find({id - 0x180, pmd});
		if (it != c->pmd_reply.end())
			payload.insert(payload.end(), it->second.begin(), it->second.end());
	} else if (id == 0x143) {
		// The counters reply is two zero words and twelve counters of the channel, zero where none
		// are set; pm_ack_words can cut it shorter.
		int ch = m.words.empty() ? 0 : (int)m.words[0];
		payload = {0, 0};
		auto it = c->pm_counters.find(ch);
		for (int i = 0; i < 12; i++)
			payload.push_back(it != c->pm_counters.end() &&
							  (size_t)i < it->second.size()
						  ? it->second[i]
						  : 0);
		if (c->pm_ack_words >= 0 && (size_t)c->pm_ack_words < payload.size())
			payload.resize((size_t)c->pm_ack_words);
	} else if (!m.words.empty()) {
		payload.push_back(m.words[0]);
	}
	if (payload.size() > 31)
		payload.resize(31);
	std::vector<uint32_t> ack;
	// The ack id is the command id plus 0x200: 0x143 is answered as 0x343.
	ack.push_back(header(id + 0x200, payload.size(), rc));
	ack.insert(ack.end(), payload.begin(), payload.end());
	mpi_queue_after(c, std::move(ack), c->ack_delay_ms);
}

/* ---- register window ---- */

uint32_t mmio_read(void *ctx, int bar, uint32_t off, int width)
{
	auto *c = (sdfe4 *)ctx;
	// Only byte reads below 4096 in BAR 0 are modelled; anything else reads 0 without side
	// effects.
	if (bar != 0 || off >= 4096 || width != 1)
		return 0;
	if (c->on_read)
		c->on_read(c, off);
	// This countdown, armed by sci_reply, runs on every read, whatever the register.
	if (c->sci_late_left >= 0 && c->sci_late_left-- == 0) {
		c->sci_ready = true;
		raise(c);
	}
	switch (off) {
	case R_SCI_INT: {
		bool tx = c->sci_tx_ready;
		// After each transmitted byte the transmit-ready bit stays clear for sci_tx_polls reads,
		// counting the host's polling.
		if (tx && c->sci_tx_wait < c->sci_tx_polls) {
			c->sci_tx_wait++;
			tx = false;
		}
		return (tx ? 0x20u : 0) | (c->sci_ready ? 0x02u : 0);
	}
	case R_SCI_RXLEN_LO:
		// The length splits across two registers with the high one's upper nibble always set:
		// 0x123 reads 0x23 and 0xF1.
		return (c->sci_len_override >= 0 ? (unsigned)c->sci_len_override : c->sci_rxlen) &
		       0xFF;
	case R_SCI_RXLEN_HI:
		return 0xF0u | (((c->sci_len_override >= 0 ? (unsigned)c->sci_len_override
							   : c->sci_rxlen) >>
				 8) &
				0x0F);
	case R_SCI_RXFIFO: {
		if (c->sci_rx.empty())
			return 0;
		uint8_t v = c->sci_rx.front();
		c->sci_rx.pop_front();
		return v;
	}
	case R_SCI_TXCTRL:
		return 0;
	case R_MPI_TXCTRL:
		return c->mpi_busy ? 1 : 0;
	case R_MPI_RXSTAT:
		return c->rx_pending ? 1 : 0;
	case R_MPI_RXLEN:
		if (c->rxlen_override >= 0)
			return (unsigned)c->rxlen_override & 0xFF;
		return c->rx_pending ? c->rx_words : 0;
	case R_MPI_RXFIFO:
		// Past the end of the message the FIFO reads 0 and the position stays put.
		return c->rx_pos < c->rx_bytes.size() ? c->rx_bytes[c->rx_pos++] : 0;
	default:
		return c->reg[off];
	}
}

void mmio_write(void *ctx, int bar, uint32_t off, uint32_t val, int width)
{
	auto *c = (sdfe4 *)ctx;
	if (bar != 0 || off >= 4096 || width != 1)
		return;
	uint8_t v = (uint8_t)val;
	// Register writes other than FIFO data are logged in order.
	if (off != R_SCI_TXFIFO && off != R_MPI_TXFIFO)
		c->writes.push_back({off, v});
	switch (off) {
	case R_SCI_TXFIFO:
		c->sci_tx.push_back(v);
		c->sci_since_mark++;
		c->sci_tx_wait = 0; /* the next block waits again */
		return;
	case R_SCI_CMD:
		// Command 1 resets the transmit side and 0x10 the receive side.
		if (v == 1) {
			c->sci_tx_wait = 0;
			c->sci_tx.clear();
			c->sci_marks.clear();
			c->sci_since_mark = 0;
		} else if (v == 0x10) {
			c->sci_rx.clear();
			c->sci_rxlen = 0;
			c->sci_ready = false;
		}
		c->reg[off] = v;
		return;
	case R_SCI_TXCTRL:
		// The top two bits mark frame boundaries, each mark recording the bytes since the previous
		// one; both bits set also ends the frame.
		if (v & 0xC0) {
			c->sci_marks.push_back({c->sci_since_mark, (uint8_t)(v & 0xC0)});
			c->sci_since_mark = 0;
		}
		if ((v & 0xC0) == 0xC0)
			sci_frame_end(c);
		return;
	case R_SCI_INT:
		// Writing 0x02 acknowledges receive-ready.
		if (v & 0x02)
			c->sci_ready = false;
		return;
	case R_MPI_TXFIFO:
		c->mpi_tx.push_back(v);
		return;
	case R_MPI_TXCTRL:
		if (v & 1) {
			// A stuck interface reports busy and discards the command, so it is never
			// acknowledged.
			if (c->mpi_stuck) {
				c->mpi_busy = true;
				c->mpi_tx.clear();
			} else {
				mpi_command(c);
			}
		}
		return;
	case R_MPI_RXSTAT:
		// Releasing the message schedules the next load on the event loop instead of loading it
		// within the write.
		if ((v & 1) && c->rx_pending) {
			c->rx_pending = false;
			c->events.insert(kx_event_after(0, mpi_deliver_fn, c));
		}
		return;
	default:
		c->reg[off] = v;
		return;
	}
}

void model_release(void *ctx)
{
	auto *c = (sdfe4 *)ctx;
	c->pdev = nullptr;
	c->released = true;
	// A card whose removal was deferred to the bus is freed here, once the bus lets the device go.
	if (c->host_owned)
		sdfe4_free(c);
}

const kx_pci_model_ops sdfe4_ops = {mmio_read, mmio_write, model_release};

} /* namespace */

uint32_t sdfe4_crc32(const uint8_t *p, size_t n)
{
	crc_init();
	// Standard CRC-32 with inverted start and result, so "123456789" gives 0xCBF43926.
	uint32_t c = 0xFFFFFFFFu;
	for (size_t i = 0; i < n; i++)
		c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
	return c ^ 0xFFFFFFFFu;
}

static void put_le32(std::vector<uint8_t> &v, size_t off, uint32_t w)
{
	for (int i = 0; i < 4; i++)
		v[off + i] = (uint8_t)(w >> (8 * i));
}

static void fill(std::vector<uint8_t> &v, size_t off, size_t n, uint32_t seed)
{
	// A seeded xorshift fills deterministic bytes, so the same seed always gives the same image.
	uint32_t x = seed * 2654435761u + 12345u;
	for (size_t i = 0; i < n; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		v[off + i] = (uint8_t)x;
	}
}

std::vector<uint8_t> sdfe4_make_dfe(uint32_t seed)
{
	// The image is 0x30000 filled bytes followed by twelve: the CRC of the first 0x24000 bytes,
	// the CRC of the remaining 0xC000, and the bytes 1, 2, 3, 4.
	std::vector<uint8_t> v(196620, 0);
	fill(v, 0, 0x30000, seed);
	put_le32(v, 0x30000, sdfe4_crc32(&v[0], 0x24000));
	put_le32(v, 0x30004, sdfe4_crc32(&v[0x24000], 0xC000));
	v[0x30008] = 1;
	v[0x30009] = 2;
	v[0x3000A] = 3;
	v[0x3000B] = 4;
	return v;
}

std::vector<uint8_t> sdfe4_make_idc(uint32_t seed)
{
	// 0x2C040 filled bytes, four zero bytes, then the CRCs of bytes 0x40 to 0x24040 and 0x24040 to
	// 0x2C040; the seed is offset by 7 so a shared seed still yields different content.
	std::vector<uint8_t> v(180300, 0);
	fill(v, 0, 0x2C040, seed + 7);
	put_le32(v, 0x2C044, sdfe4_crc32(&v[0x40], 0x24000));
	put_le32(v, 0x2C048, sdfe4_crc32(&v[0x24040], 0x8000));
	return v;
}

int sdfe4_write_file(const std::string &path, const std::vector<uint8_t> &data)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return -1;
	// Zero is returned only if every byte was written and the close succeeded; an empty vector
	// writes an empty file.
	size_t n = data.empty() ? 0 : fwrite(data.data(), 1, data.size(), f);
	int rc = fclose(f);
	return n == data.size() && rc == 0 ? 0 : -1;
}

sdfe4 *sdfe4_new(const sdfe4_config &cfg, kx_pci_desc *desc)
{
	auto *c = new sdfe4;
	c->cfg = cfg;
	kx_pci_desc &d = *desc;
	d.bus = cfg.bus;
	d.slot = cfg.slot;
	d.vendor = 0x0055;
	d.device = 0x0095;
	d.subvendor = 0x0055;
	d.subdevice = cfg.subdevice;
	d.class_code = 0x028000;
	d.irq = irq_of(c);
	// Without a fixed address the BAR sits at 0x1C000000 plus 1 MiB per bus and 64 KiB per slot:
	// bus 1 slot 2 gives 0x1C120000.
	d.bar[0].start = cfg.mem ? cfg.mem
				 : 0x1C000000ul + (unsigned long)cfg.bus * 0x100000ul +
					   (unsigned long)cfg.slot * 0x10000ul;
	d.bar[0].len = cfg.bar_len;
	d.ops = &sdfe4_ops;
	d.ctx = c;
	// The setup hook sees the finished card before it is added to the bus.
	if (cfg.setup)
		cfg.setup(c);
	return c;
}

sdfe4 *sdfe4_add(const sdfe4_config &cfg)
{
	kx_pci_desc d;
	sdfe4 *c = sdfe4_new(cfg, &d);
	// A slot out of range or already taken at function 0 is refused without calling kx_pci_add.
	bool free_slot = d.bus >= 0 && d.bus <= 255 && d.slot >= 0 && d.slot <= 31 &&
			 !kx_pci_find(d.bus, d.slot, 0);
	pci_dev *p = free_slot ? kx_pci_add(d) : nullptr;
	if (!p) {
		/* one unplugged during its own probe is the bus's until released */
		if (free_slot && !c->released)
			c->host_owned = true;
		else
			sdfe4_free(c);
		return nullptr;
	}
	c->pdev = p;
	return c;
}

void sdfe4_free(sdfe4 *card)
{
	if (!card)
		return;
	// The hook runs first, while the card is still whole; events are cancelled only while the
	// event loop runs.
	if (card->on_free)
		card->on_free(card);
	if (kx_running())
		for (uint64_t id : card->events)
			kx_event_cancel(id);
	for (void *t : card->timed)
		delete (timed_msg *)t;
	delete card;
}

void sdfe4_remove(sdfe4 *card)
{
	if (!card)
		return;
	/* the bus keeps the device while a driver still maps it: the model
	 * goes with the device, not before */
	if (kx_running() && !card->released) {
		card->host_owned = true;
		kx_pci_remove(card->cfg.bus, card->cfg.slot, 0);
		return;
	}
	// With the loop stopped or the device already released, the card is freed at once.
	sdfe4_free(card);
}

void sdfe4_send(sdfe4 *card, int id, const std::vector<uint32_t> &words, uint32_t delay_ms)
{
	kx_call k("sdfe4");
	std::vector<uint32_t> m;
	m.push_back(header(id, words.size(), 0));
	m.insert(m.end(), words.begin(), words.end());
	// Messages sent from here take the same timed path as acks, so they reach the host through the
	// same FIFO in delay order.
	mpi_queue_after(card, std::move(m), delay_ms);
}

void sdfe4_link_state(sdfe4 *card, int ch, uint32_t state, uint32_t param)
{
	sdfe4_send(card, 0x690, {(uint32_t)ch, state, param});
}

void sdfe4_link_up(sdfe4 *card, int ch)
{
	sdfe4_send(card, 0x688, {(uint32_t)ch});
}

std::vector<sdfe4_msg> sdfe4_cmds(const sdfe4 *card, int id)
{
	std::vector<sdfe4_msg> out;
	// A negative id returns the whole log.
	for (const auto &m : card->log)
		if (id < 0 || m.id == id)
			out.push_back(m);
	return out;
}

std::string sdfe4_cmd_text(const sdfe4_msg &m)
{
	char b[16];
	// The id is printed with at least three hex digits and each word after a space: 0x80 with {1,
	// 2} gives "080 1 2".
	snprintf(b, sizeof(b), "%03x", (unsigned)m.id);
	std::string s = b;
	for (uint32_t w : m.words) {
		snprintf(b, sizeof(b), " %x", (unsigned)w);
		s += b;
	}
	return s;
}

uint8_t sdfe4_pmd_byte(const sdfe4_msg &m, int n)
{
	// Bytes are counted from word 1, low byte first: byte 5 is bits 8 to 15 of word 2; negative or
	// out-of-range bytes read as 0.
	size_t w = 1 + (size_t)n / 4; /* word 0 is the PMD id */
	if (n < 0 || w >= m.words.size())
		return 0;
	return (uint8_t)(m.words[w] >> (8 * (n % 4)));
}
