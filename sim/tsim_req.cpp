/* The drivers' requests: what each does to the simulated board, chip or
 * port, and what it hands back. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "tapi_reqs.h"
#include "tsim.h"

namespace {

// Assembles a 32-bit value from four bytes, least significant first, so it works at any alignment;
// bytes 10 00 00 00 give 16.
uint32_t rd32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Copies the payload into the record and zero-fills the rest, so a short payload leaves the
// record's tail zeroed and a long one is cut to the record's size; e.g. a 12-byte record from an
// 8-byte payload gets zeros in its last 4 bytes.
template <typename T> void take(T *rec, const std::vector<uint8_t> &pl)
{
	memset(rec, 0, sizeof(*rec));
	memcpy(rec, pl.data(), std::min(sizeof(*rec), pl.size()));
}

// Replaces any previous reply bytes with exactly the record's bytes.
template <typename T> void give(tsim_req_result *res, const T &rec)
{
	res->out.resize(sizeof(rec));
	memcpy(res->out.data(), &rec, sizeof(rec));
}

// Reads the whole file in 64 KiB chunks; false means only that it could not be opened.
bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
	FILE *fp = fopen(path.c_str(), "rb");
	if (!fp)
		return false;
	out->clear();
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
		out->insert(out->end(), buf, buf + n);
	fclose(fp);
	return true;
}

/* Buffers after a download record: 32-bit length, then the bytes. */
bool take_blob(const std::vector<uint8_t> &pl, size_t *off, const uint8_t **p, uint32_t *n)
{
	// Example: a 20-byte payload at offset 8 holding length 8 yields bytes 12 to 19 and moves the
	// offset to 20; a length running past the end returns false with the offset unchanged.
	if (*off + 4 > pl.size())
		return false;
	*n = rd32(pl.data() + *off);
	if (*off + 4 + *n > pl.size())
		return false;
	*p = pl.data() + *off + 4;
	*off += 4 + *n;
	return true;
}

// Request 0 and an empty node name act as wildcards. Every matching entry counts down once per
// request, so a countdown of 2 lets the first match through and fails the second. Only the first
// expiring entry sets the error, but all expired ones are removed.
bool fail_armed(tsim *s, const tsim_node &n, uint32_t request, tsim_req_result *res)
{
	bool fired = false;
	for (size_t i = 0; i < s->fails.size();) {
		tsim_fail &f = s->fails[i];
		if ((f.request == 0 || f.request == request) &&
		    (f.node.empty() || f.node == n.name)) {
			if (--f.countdown <= 0) {
				if (!fired) {
					fired = true;
					res->result = -1;
					res->err = f.err;
					if (n.chip >= 0)
						s->chips[n.chip].lasterr = f.lasterr;
				}
				// The index is not advanced after an erase, because the next entry has moved into
				// this slot.
				s->fails.erase(s->fails.begin() + (long)i);
				continue;
			}
		}
		i++;
	}
	return fired;
}

void board_request(tsim *s, uint32_t request, const std::vector<uint8_t> &pl, tsim_req_result *res)
{
	// Keeps the gone flags as long as the board list, so indexing below is in range; boards added
	// since are marked present.
	s->board_gone.resize(s->boards.size(), false);
	if (request == QVAB_GET_BOARDS_COUNT) {
		int32_t count = 0;
		for (size_t i = 0; i < s->boards.size(); i++)
			count += s->board_gone[i] ? 0 : 1;
		// Reading the count clears the change flag; the call below may set it again at once.
		s->board_changed = 0;
		give(res, count);
		res->result = 0;
		/* a board set that changes right behind the count */
		tsim_board_change_after_count(s);
		return;
	}
	/* QVAB_GET_BOARD_PARAMS: the index-th board still there */
	board_params_t bp;
	// The index counts only present boards: with boards 0, 1 and 2 and board 1 gone, index 1
	// selects board 2.
	take(&bp, pl);
	int found = -1;
	for (size_t i = 0, k = 0; i < s->boards.size(); i++) {
		if (s->board_gone[i])
			continue;
		if (k++ == bp.index) {
			found = (int)i;
			break;
		}
	}
	if (found >= 0) {
		const tsim_board &b = s->boards[found];
		// Port numbers derive from the slot and wrap to 8 bits: slot 3 gives 8, so position 1 gets
		// even port 10 and odd port 11; slot 1 wraps to 0xF8.
		unsigned first = ((unsigned)b.slot * 8u - 16u) & 0xFFu;
		bp.present = 1;
		bp.changed = (unsigned char)(s->board_changed ? 1 : 0);
		bp.irq = b.irq;
		for (int pos = 0; pos < QVAB_POSITIONS; pos++) {
			dev_params_t &d = bp.devs[pos];
			// Each position takes two bits of the subsystem word: 0x09 gives type 1 at position 0
			// and 2 at position 1. Positions sit 0x100 apart from the board's memory base.
			d.type = (b.subsys >> (2 * pos)) & 3u;
			d.base_addr = b.mem + 0x100u * (unsigned)pos;
			d.access_mode = QVAB_ACCESS_MODE;
			d.odd_port = (unsigned char)(first + 2u * (unsigned)pos + 1u);
			d.even_port = (unsigned char)(first + 2u * (unsigned)pos);
		}
	} else {
		// No such board is still a successful reply; the remaining fields are whatever the request
		// record carried.
		bp.present = 0;
	}
	give(res, bp);
	res->result = 0;
}

void chip_request(tsim_chip *c, uint32_t request, uint64_t value, const std::vector<uint8_t> &pl,
		  tsim_req_result *res)
{
	res->result = 0;
	switch (request) {
	// An empty queue answers with the none event; otherwise the oldest event is removed and the
	// more flag says whether others remain. The chip is synced in both cases.
	case IFX_TAPI_EVENT_GET: {
		tapi_event_t ev;
		take(&ev, pl);
		if (c->queue.empty()) {
			ev.id = IFX_TAPI_EVENT_NONE;
			ev.more = 0;
			ev.data = 0;
		} else {
			tapi_event_t q = c->queue.front();
			c->queue.pop_front();
			ev.id = q.id;
			ev.ch = q.ch;
			ev.data = q.data;
			ev.more = c->queue.empty() ? 0 : 1;
			ev.reserved = 0;
		}
		tsim_chip_sync(c);
		give(res, ev);
		return;
	}
	case FIO_VINETIC_GPIO_RESERVE: {
		vin_gpio_t g;
		take(&g, pl);
		// Only one reservation at a time: a second one fails with EBUSY until a release.
		if (c->gpio_reserved) {
			res->result = -1;
			res->err = EBUSY;
			return;
		}
		c->gpio_reserved = true;
		c->gpio_lines = g.first;
		c->gpio_reserves++;
		give(res, g);
		return;
	}
	case FIO_VINETIC_GPIO_CONFIG:
	case FIO_VINETIC_GPIO_SET:
	case FIO_VINETIC_GPIO_RELEASE: {
		vin_gpio_t g;
		take(&g, pl);
		// Config, set and release all need a live reservation; after a release they fail with
		// EINVAL until the next reserve.
		if (!c->gpio_reserved) {
			res->result = -1;
			res->err = EINVAL;
			return;
		}
		if (request == FIO_VINETIC_GPIO_CONFIG) {
			c->gpio_cfg_set = true;
			c->gpio_dir_mask = g.first;
			c->gpio_dir = g.second;
		} else if (request == FIO_VINETIC_GPIO_SET) {
			c->gpio_val_set = true;
			c->gpio_val = g.first;
			c->gpio_val_mask = g.second;
		} else {
			c->gpio_reserved = false;
			c->gpio_releases++;
		}
		give(res, g);
		return;
	}
	case FIO_VINETIC_DEV_RESET:
		(void)value;
		// The count of resets is kept, and the basic settings stay unset until the next basic
		// init.
		c->resets++;
		c->basic_set = false;
		return;
	case FIO_VINETIC_BASICDEV_INIT:
		take(&c->basic, pl);
		c->basic_set = true;
		return;
	case FIO_VINETIC_LASTERR:
		give(res, c->lasterr);
		return;
	}
	// Any request not handled above, for example a channel request sent to a chip, is refused with
	// EINVAL.
	res->result = -1;
	res->err = EINVAL;
}

void coder_changed(tsim_port *p, bool was_running)
{
	// A connection begins only when the second of encoder and decoder starts: starting one while
	// the other is stopped changes nothing, and restarting after either stopped counts again.
	bool now = p->enc_run && p->dec_run;
	if (now && !was_running) {
		/* a new connection: the driver's counters start again */
		p->coder_starts++;
		p->coder_up_us = tsim_mono_ns() / 1000u;
		uint8_t type = p->jbs.type;
		// Jitter buffer statistics are zeroed except for the configured type, then seeded with the
		// configured sizes when a configuration was given.
		memset(&p->jbs, 0, sizeof(p->jbs));
		p->jbs.type = type;
		if (p->jb_set) {
			p->jbs.BS = p->jb.init_size;
			p->jbs.minBS = p->jb.min_size;
			p->jbs.maxBS = p->jb.max_size;
		}
		memset(&p->rtcps, 0, sizeof(p->rtcps));
		p->rtcps.ssrc = p->ssrc;
		tsim_voice_reset(p);
	}
}

bool dial_char_ok(char ch)
{
	// Accepts digits, star, hash and upper-case A to D only; lower-case letters are refused.
	return (ch >= '0' && ch <= '9') || ch == '*' || ch == '#' || (ch >= 'A' && ch <= 'D');
}

/* Each of these gives true for a request it has answered (res set) and
 * false for one it does not know or whose value is out of range. */

/* The line: feeding, ringing, tones, the FXO hook and dialling. */
bool line_request(tsim *s, tsim_chip *c, tsim_port *p, uint32_t request, uint64_t value,
		  const std::vector<uint8_t> &pl, tsim_req_result *res)
{
	switch (request) {
	case IFX_TAPI_LINE_FEED_SET:
		// Any other feed value falls out as unknown and is refused with EINVAL by the caller.
		if (value != IFX_TAPI_LINE_FEED_ACTIVE && value != IFX_TAPI_LINE_FEED_STANDBY &&
		    value != IFX_TAPI_LINE_FEED_DISABLED)
			break;
		p->feed = (int)value;
		return true;
	case IFX_TAPI_RING_START:
		p->ring = 1;
		/* a handset that answers at once, for call set-up runs */
		if (s->autoanswer && p->kind == QVAB_DEV_FXS && !p->handset) {
			p->handset = 1;
			p->offhook_us = tsim_mono_ns() / 1000u;
			tsim_event_push(s, c, IFX_TAPI_EVENT_FXS_OFFHOOK, (uint16_t)(p->chan - 1),
					0);
		}
		return true;
	case IFX_TAPI_RING_STOP:
		p->ring = 0;
		return true;
	case IFX_TAPI_TONE_DIALTONE_PLAY:
		p->tone = 1;
		return true;
	case IFX_TAPI_TONE_BUSY_PLAY:
		p->tone = 2;
		return true;
	case IFX_TAPI_TONE_RINGBACK_PLAY:
		p->tone = 3;
		return true;
	case IFX_TAPI_TONE_LOCAL_PLAY:
		// Values above 255 are refused; 0 stops the local tone but keeps the last tone index.
		if (value > 255)
			break;
		p->tone = value ? 4 : 0;
		if (value)
			p->tone_local = (int)value;
		return true;
	case IFX_TAPI_TONE_NET_PLAY:
		if (value > 255)
			break;
		p->tone_net = (int)value;
		return true;
	case IFX_TAPI_FXO_HOOK_SET:
		if (value != IFX_TAPI_FXO_HOOK_ONHOOK && value != IFX_TAPI_FXO_HOOK_OFFHOOK)
			break;
		p->hook = (int)value;
		return true;
	case IFX_TAPI_FXO_DIAL_CFG_SET:
		take(&p->dial_cfg, pl);
		p->dial_cfg_set = true;
		return true;
	case IFX_TAPI_FXO_DIAL_START: {
		tapi_fxo_dial_t d;
		take(&d, pl);
		// Too many digits is refused as an unknown value, while a bad character is answered here,
		// both with EINVAL.
		if (d.count > IFX_TAPI_FXO_DIAL_DIGITS)
			break;
		for (int i = 0; i < d.count; i++)
			if (!dial_char_ok(d.digits[i])) {
				res->result = -1;
				res->err = EINVAL;
				return true;
			}
		tsim_dial rec;
		rec.t_ms = tsim_now_ms(s);
		// Each dial keeps its time, digits and the dial settings in force then; all digits also
		// join one running string, and the list keeps only the newest TSIM_DIAL_MAX entries.
		rec.digits.assign(d.digits, d.count);
		rec.cfg = p->dial_cfg;
		p->dialled += rec.digits;
		p->dials.push_back(rec);
		if (p->dials.size() > TSIM_DIAL_MAX)
			p->dials.erase(p->dials.begin());
		return true;
	}
	}
	return false;
}

/* The coders: their settings, start and stop, and statistics. */
bool coder_request(tsim_port *p, uint32_t request, uint64_t value, const std::vector<uint8_t> &pl,
		   tsim_req_result *res)
{
	// Taken before the request changes anything, so coder_changed sees the state this request
	// started from.
	bool was = p->enc_run && p->dec_run;
	switch (request) {
	case IFX_TAPI_PKT_RTP_PT_CFG_SET:
		take(&p->pt, pl);
		p->pt_set = true;
		return true;
	case IFX_TAPI_PKT_RTP_CFG_SET:
		take(&p->rtp, pl);
		p->rtp_set = true;
		return true;
	case IFX_TAPI_ENC_CFG_SET: {
		tapi_enc_cfg_t e;
		take(&e, pl);
		// An out-of-range coder is refused before copying, so the previous encoder settings stay.
		if (e.coder >= IFX_TAPI_COD_TYPE_MAX)
			break;
		p->enc = e;
		p->enc_set = true;
		return true;
	}
	case IFX_TAPI_DEC_CFG_SET:
		take(&p->dec, pl);
		p->dec_set = true;
		return true;
	case IFX_TAPI_ENC_VAD_CFG_SET:
		p->vad = (int)value;
		return true;
	case IFX_TAPI_PHONE_VOLUME_SET:
		take(&p->gain, pl);
		p->gain_set = true;
		return true;
	case IFX_TAPI_COD_HP_SET:
		p->hpf = (int)value;
		return true;
	case IFX_TAPI_JB_CFG_SET:
		take(&p->jb, pl);
		p->jb_set = true;
		// The type is copied into the statistics, where a new connection keeps it.
		p->jbs.type = p->jb.type;
		return true;
	case IFX_TAPI_WLEC_PHONE_CFG_SET:
		take(&p->wlec, pl);
		p->wlec_set = true;
		return true;
	case IFX_TAPI_ENC_TYPE_SET:
		if (value >= IFX_TAPI_COD_TYPE_MAX)
			break;
		p->enc_type = (int)value;
		return true;
	case IFX_TAPI_ENC_HOLD:
		p->hold = value ? 1 : 0;
		return true;
	case IFX_TAPI_ENC_START:
		p->enc_run = true;
		coder_changed(p, was);
		return true;
	case IFX_TAPI_ENC_STOP:
		// Stopping does not reset anything; the next time both run again, a new connection begins.
		p->enc_run = false;
		return true;
	case IFX_TAPI_DEC_START:
		p->dec_run = true;
		coder_changed(p, was);
		return true;
	case IFX_TAPI_DEC_STOP:
		p->dec_run = false;
		return true;
	case IFX_TAPI_JB_STATISTICS_GET:
		give(res, p->jbs);
		return true;
	case IFX_TAPI_PKT_RTCP_STATISTICS_GET:
		give(res, p->rtcps);
		return true;
	}
	return false;
}

/* The firmware of a channel: the initialisation and the BBD download. */
bool firmware_request(tsim *s, tsim_port *p, uint32_t request, const std::vector<uint8_t> &pl,
		      tsim_req_result *res)
{
	switch (request) {
	case IFX_TAPI_CH_INIT: {
		// Layout: an 8-byte header, a 56-byte block with sizes at its offsets 4, 12 and 36, then
		// three length-prefixed buffers in that order. Each length must match its declared size,
		// or EFAULT is returned and the port is left unchanged.
		if (pl.size() < 8 + 56) {
			res->result = -1;
			res->err = EFAULT;
			return true;
		}
		const uint8_t *blk = pl.data() + 8;
		uint32_t sizes[3] = {rd32(blk + 4), rd32(blk + 12), rd32(blk + 36)};
		std::string names[3];
		size_t off = 8 + 56;
		for (int i = 0; i < 3; i++) {
			const uint8_t *b;
			uint32_t n;
			if (!take_blob(pl, &off, &b, &n) || n != sizes[i]) {
				res->result = -1;
				res->err = EFAULT;
				return true;
			}
			names[i] = tsim_fw_match(s, b, n);
		}
		p->ch_init = true;
		p->pram_size = sizes[0];
		p->dram_size = sizes[1];
		p->cram_size = sizes[2];
		p->pram_file = names[0];
		p->dram_file = names[1];
		p->cram_file = names[2];
		return true;
	}
	case FIO_VINETIC_BBD_DOWNLOAD: {
		size_t off = 8;
		const uint8_t *b;
		uint32_t n;
		// The size check at offset 4 comes before reading it, and the buffer's own length must
		// equal it.
		if (pl.size() < 8 || !take_blob(pl, &off, &b, &n) || n != rd32(pl.data() + 4)) {
			res->result = -1;
			res->err = EFAULT;
			return true;
		}
		p->bbd_count++;
		p->bbd_size = n;
		p->bbd_file = tsim_fw_match(s, b, n);
		return true;
	}
	}
	return false;
}

/* Line type, data mapping, signal detection, cadence, OSI, last error. */
bool other_request(tsim_chip *c, tsim_port *p, uint32_t request, const std::vector<uint8_t> &pl,
		   tsim_req_result *res)
{
	switch (request) {
	case IFX_TAPI_LINE_TYPE_SET:
		take(&p->line_type, pl);
		p->line_type_set = true;
		return true;
	case IFX_TAPI_MAP_DATA_ADD:
		take(&p->map, pl);
		p->map_set = true;
		return true;
	case IFX_TAPI_SIG_DETECT_ENABLE:
	case IFX_TAPI_SIG_DETECT_DISABLE: {
		tapi_sig_t sg;
		take(&sg, pl);
		// Enable sets the given bits in the mask and disable clears only those bits.
		if (request == IFX_TAPI_SIG_DETECT_ENABLE)
			p->sig_mask |= sg.sig;
		else
			p->sig_mask &= ~sg.sig;
		return true;
	}
	case IFX_TAPI_RING_CADENCE_HR_SET:
		take(&p->cadence, pl);
		p->cadence_set = true;
		return true;
	case IFX_TAPI_FXO_OSI_CFG_SET:
		// A payload shorter than 4 bytes sets 0.
		p->osi = pl.size() >= 4 ? (int)rd32(pl.data()) : 0;
		return true;
	case FIO_VINETIC_LASTERR:
		give(res, c->lasterr);
		return true;
	}
	return false;
}

void chan_request(tsim *s, tsim_chip *c, tsim_port *p, uint32_t request, uint64_t value,
		  const std::vector<uint8_t> &pl, tsim_req_result *res)
{
	// Preset to success so a handler sets the result only when it refuses.
	res->result = 0;
	// The groups are tried in order and the first that answers ends the search; on a channel node
	// the last error is the chip's.
	if (line_request(s, c, p, request, value, pl, res) ||
	    coder_request(p, request, value, pl, res) || firmware_request(s, p, request, pl, res) ||
	    other_request(c, p, request, pl, res))
		return;
	res->result = -1;
	res->err = EINVAL;
}

} // namespace

/* "changed next" and "vanish N" of the control interface take effect
 * right after a count request, which would otherwise clear the flag. */
void tsim_board_change_after_count(tsim *s)
{
	if (s->changed_next) {
		s->changed_next = false;
		s->board_changed = 1;
	}
	// The vanish request is cleared even when its index is out of range or the board is already
	// gone, in which case nothing changes.
	if (s->vanish_next >= 0) {
		int b = s->vanish_next;
		s->vanish_next = -1;
		s->board_gone.resize(s->boards.size(), false);
		if (b < (int)s->boards.size() && !s->board_gone[b]) {
			s->board_gone[b] = true;
			s->board_changed = 1;
			if (s->kernel)
				tsim_kernel_remove_board(s->boards[b].slot);
		}
	}
}

/* Which file under KX_ROOT/lib/firmware holds exactly these bytes ("" none). */
std::string tsim_fw_match(const tsim *s, const uint8_t *p, size_t n)
{
	DIR *d = opendir(s->fwdir.c_str());
	if (!d)
		return "";
	std::vector<std::string> names;
	struct dirent *e;
	while ((e = readdir(d)) != nullptr)
		if (e->d_name[0] != '.')
			names.push_back(e->d_name);
	closedir(d);
	// Sorted so that, when several files hold the same bytes, the first name in order wins; names
	// starting with a dot are skipped.
	std::sort(names.begin(), names.end());
	std::vector<uint8_t> buf;
	for (const std::string &nm : names) {
		/* only regular files of the same length: a FIFO there would
		 * block the simulator, a huge file cost its reading */
		struct stat st;
		std::string path = s->fwdir + "/" + nm;
		if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
		    (uint64_t)st.st_size != n)
			continue;
		// The zero-length check keeps memcmp from being given a possibly empty pointer.
		if (read_file(path, &buf) && buf.size() == n &&
		    (n == 0 || memcmp(buf.data(), p, n) == 0))
			return nm;
	}
	return "";
}

void tsim_request(tsim *s, int node, uint32_t request, uint64_t value,
		  const std::vector<uint8_t> &payload, tsim_req_result *res)
{
	const tsim_node &n = s->nodes[node];
	const tapi_req_info_t *ri = tapi_req_find(request);
	// Starts as a failure with no reply, so each early return below is a refusal.
	res->result = -1;
	res->out.clear();
	/* the board driver answers every refusal with error number 1 */
	res->err = n.kind == TAPI_NODE_BOARD ? EPERM : EINVAL;
	if (n.kind == TAPI_NODE_BOARD && s->kernel) {
		/* a short record goes to the driver as it is: its own copy
		 * check refuses it */
		if (!fail_armed(s, n, request, res)) {
			tsim_kernel_request(s, request, payload, res);
			// The count request skips board_request on this path, so the queued change is applied
			// here.
			if (request == QVAB_GET_BOARDS_COUNT)
				tsim_board_change_after_count(s);
		}
		return;
	}
	// Unknown requests, or ones not allowed on this kind of node, are refused with the default
	// error.
	if (!ri || !(ri->nodes & n.kind))
		return;
	// A record request whose payload is shorter than its record is refused with EFAULT before any
	// failure is injected.
	if (ri->kind != TAPI_ARG_VALUE && payload.size() < ri->size) {
		res->err = EFAULT;
		return;
	}
	if (fail_armed(s, n, request, res))
		return;
	if (n.kind == TAPI_NODE_BOARD)
		board_request(s, request, payload, res);
	else if (n.kind == TAPI_NODE_CHIP)
		chip_request(&s->chips[n.chip], request, value, payload, res);
	else
		chan_request(s, &s->chips[n.chip], &s->ports[n.port], request, value, payload, res);
	// A handler that fails without naming an error reports EINVAL.
	if (res->result == -1 && res->err == 0)
		res->err = EINVAL;
}
