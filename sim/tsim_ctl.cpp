/* Control interface: one command per line, data lines then "OK" or
 * "ERR <reason>".  The commands are listed in sim/README.md. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tapi_reqs.h"
#include "tsim.h"

namespace {

// Builds one JSON object as text, with no array support of its own. key() puts a comma before
// every key but the first after open(), so fields must be added between open() and close(). Nested
// objects are built in a separate writer and added with raw(). Arrays are joined by hand by the
// callers.
struct jw {
	std::string s;
	bool first = true;
	// The key is written as given, unescaped, so callers pass only names without quotes or
	// backslashes.
	void key(const char *k)
	{
		if (!first)
			s += ',';
		first = false;
		s += '"';
		s += k;
		s += "\":";
	}
	void num(const char *k, long long v)
	{
		key(k);
		s += std::to_string(v);
	}
	void unum(const char *k, unsigned long long v)
	{
		key(k);
		s += std::to_string(v);
	}
	void boolean(const char *k, bool v)
	{
		key(k);
		s += v ? "true" : "false";
	}
	void str(const char *k, const std::string &v)
	{
		key(k);
		s += '"';
		for (char c : v) {
			if (c == '"' || c == '\\') {
				s += '\\';
				s += c;
			} else if ((unsigned char)c < 0x20) {
				char b[8];
				snprintf(b, sizeof(b), "\\u%04x", (unsigned char)c);
				s += b;
			} else {
				s += c;
			}
		}
		s += '"';
	}
	// The value goes in verbatim, so it must already be valid JSON: an object text from another
	// writer, a hand-built array, or null.
	void raw(const char *k, const std::string &v)
	{
		key(k);
		s += v;
	}
	void open()
	{
		s += '{';
		first = true;
	}
	// first is left false, so a key added after close() would get a leading comma. Every caller
	// closes a writer once and then only reads s.
	void close()
	{
		s += '}';
		first = false;
	}
};

// Any kind other than the three QVAB_DEV_* values, for example a chip position with no chip, is
// reported as "none".
const char *kind_name(int kind)
{
	switch (kind) {
	case QVAB_DEV_FXO:
		return "FXO";
	case QVAB_DEV_VF:
		return "VF";
	case QVAB_DEV_FXS:
		return "FXS";
	}
	return "none";
}

// The -1 of a feed never set, and any value other than the three feeds listed, are both reported
// as "unset".
const char *feed_name(int feed)
{
	switch (feed) {
	case IFX_TAPI_LINE_FEED_ACTIVE:
		return "active";
	case IFX_TAPI_LINE_FEED_STANDBY:
		return "standby";
	case IFX_TAPI_LINE_FEED_DISABLED:
		return "disabled";
	}
	return "unset";
}

// Follows the encoding of tsim_port::tone: 1 dial, 2 busy, 3 ringback, 4 a local tone; anything
// else is "none".
const char *tone_name(int tone)
{
	switch (tone) {
	case 1:
		return "dial";
	case 2:
		return "busy";
	case 3:
		return "ringback";
	case 4:
		return "local";
	}
	return "none";
}

// Writes the bytes as a JSON array of decimal numbers, for example {8, 0} gives [8,0].
std::string table_json(const uint8_t *t, size_t n)
{
	std::string s = "[";
	for (size_t i = 0; i < n; i++) {
		if (i)
			s += ',';
		s += std::to_string(t[i]);
	}
	return s + "]";
}

// Two lowercase hex digits per byte with no separator, so {0x1f, 0x02} gives "1f02". The buffer
// holds the two digits and the terminator.
std::string hexs(const uint8_t *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s;
}

// strtoll with base 0 takes decimal, 0x hex and leading-zero octal: "0x1F" gives 31 and "010"
// gives 8. Empty text, trailing characters and out-of-range values (ERANGE) are rejected. *v is
// left untouched on failure, so callers' defaults survive.
bool parse_long(const std::string &t, long long *v)
{
	if (t.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	long long x = strtoll(t.c_str(), &end, 0);
	if (errno || *end)
		return false;
	*v = x;
	return true;
}

// Three spellings each way; any other word is a parse failure and leaves *on unset.
bool parse_on(const std::string &t, bool *on)
{
	if (t == "on" || t == "1" || t == "start") {
		*on = true;
		return true;
	}
	if (t == "off" || t == "0" || t == "stop") {
		*on = false;
		return true;
	}
	return false;
}

/* Statistic fields a test may set, by their names in the port JSON. */
struct stat_field {
	// The JSON name, also the name a "stat" command uses for the field.
	const char *name;
	int rec; /* 0 jitter buffer, 1 RTCP */
	// Byte offset and width inside the chosen record; stat_get and stat_set copy exactly this many
	// bytes.
	size_t off;
	size_t size;
};

// JBF uses the jitter buffer field's own name as its JSON name. RTF takes the name separately
// because the RTCP names differ from the field names.
#define JBF(f)                                                                                 \
	{                                                                                      \
#f, 0, __builtin_offsetof(tapi_jb_stat_t, f), sizeof(((tapi_jb_stat_t *)0)->f) \
	}
#define RTF(n, f)                                                                                 \
	{                                                                                         \
		n, 1, __builtin_offsetof(tapi_rtcp_stat_t, f), sizeof(((tapi_rtcp_stat_t *)0)->f) \
	}
// The port JSON lists the statistics in this order. c_stat searches the table linearly by name.
const stat_field stat_fields[] = {
	JBF(type),
	JBF(BS),
	JBF(maxBS),
	JBF(minBS),
	JBF(POD),
	JBF(maxPOD),
	JBF(minPOD),
	JBF(nPks),
	JBF(nInv),
	JBF(nLate),
	JBF(nEarly),
	JBF(nResync),
	JBF(nIsUn),
	JBF(nIsNoUn),
	JBF(nIsIncr),
	JBF(nSkDecr),
	JBF(nDsDecr),
	JBF(nDsOwrf),
	JBF(nSid),
	JBF(nRecvBytesH),
	JBF(nRecvBytesL),
	RTF("ssrc", ssrc),
	RTF("rtp_ts", rtp_ts),
	RTF("psent", psent),
	RTF("osent", osent),
	RTF("rtcp_word24", word24),
	RTF("lost_word", lost),
	RTF("last_seq", last_seq),
	RTF("jitter", jitter),
};

// Copies the field's bytes into the first bytes of a zeroed 64-bit value, which gives the field's
// value on a little-endian host. Fields narrower than 64 bits thus come out unsigned.
unsigned long long stat_get(const tsim_port *p, const stat_field &f)
{
	const uint8_t *base = f.rec == 0 ? reinterpret_cast<const uint8_t *>(&p->jbs)
					 : reinterpret_cast<const uint8_t *>(&p->rtcps);
	unsigned long long v = 0;
	memcpy(&v, base + f.off, f.size);
	return v;
}

// Only the low f.size bytes of v are stored (on a little-endian host), so a value too wide for the
// field is cut: 0x10000 written into a 16-bit field reads back as 0.
void stat_set(tsim_port *p, const stat_field &f, unsigned long long v)
{
	uint8_t *base = f.rec == 0 ? reinterpret_cast<uint8_t *>(&p->jbs)
				   : reinterpret_cast<uint8_t *>(&p->rtcps);
	memcpy(base + f.off, &v, f.size);
}

// Accepts "chip3" or a bare "3" and returns the vector index 2. Numbers outside 1..chips.size()
// give -1.
int chip_by_token(const tsim *s, const std::string &t)
{
	long long n;
	std::string num = t.compare(0, 4, "chip") == 0 ? t.substr(4) : t;
	if (!parse_long(num, &n) || n < 1 || n > (long long)s->chips.size())
		return -1;
	return (int)n - 1;
}

// Splits on spaces, tabs and carriage returns, so a line ending in CR LF loses its CR, and runs of
// separators make no empty words.
std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
			i++;
		size_t b = i;
		while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
			i++;
		if (i > b)
			w.push_back(line.substr(b, i - b));
	}
	return w;
}

// A handler returns 0 on success and anything else on failure, with *err set. Whatever it put in
// *out is sent as data lines before the OK or ERR line.
typedef int (*ctl_fn)(tsim *s, const std::vector<std::string> &w, std::string *out,
		      std::string *err);

// The argument is a port number as in tsim_port::port, not a vector index. The result is the index
// into s->ports, or -1 with *err set.
int port_arg(const tsim *s, const std::vector<std::string> &w, size_t i, std::string *err)
{
	long long n;
	if (w.size() <= i || !parse_long(w[i], &n)) {
		*err = "port number expected";
		return -1;
	}
	int p = tsim_port_by_number(s, (int)n);
	if (p < 0)
		*err = "no such port";
	return p;
}

// Queues the event on the port's own chip, so it reaches the client of that chip's node.
void push_port_event(tsim *s, int pidx, uint32_t id, uint32_t data)
{
	tsim_port &p = s->ports[pidx];
	tsim_chip &c = s->chips[p.chip - 1];
	/* the driver counts channels from 0: chip channel 1 is 0 */
	tsim_event_push(s, &c, id, (uint16_t)(p.chan - 1), data);
}

int c_ping(tsim *, const std::vector<std::string> &, std::string *, std::string *)
{
	return 0;
}

// Serves both "offhook" and "onhook", choosing by the command word. The off-hook time is stored in
// microseconds so it can be compared with coder_up_us. Going on-hook leaves offhook_us as it was.
// The FXS hook event is queued whatever the port's kind.
int c_hook(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	int p = port_arg(s, w, 1, err);
	if (p < 0)
		return -1;
	bool off = w[0] == "offhook";
	s->ports[p].handset = off ? 1 : 0;
	if (off)
		s->ports[p].offhook_us = tsim_mono_ns() / 1000u;
	push_port_event(s, p, off ? IFX_TAPI_EVENT_FXS_OFFHOOK : IFX_TAPI_EVENT_FXS_ONHOOK, 0);
	return 0;
}

// Every digit is checked before any event is queued, so one bad digit queues nothing. Each digit's
// character goes in bits 16 and up and the flags in the low bits: "5" with flags 1 gives data
// 0x00350001.
int c_dtmf(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	int p = port_arg(s, w, 1, err);
	if (p < 0)
		return -1;
	long long flags = 0;
	// FLAGS defaults to 0; words after the fourth are ignored.
	if (w.size() < 3 || (w.size() > 3 && !parse_long(w[3], &flags)) || flags < 0 || flags > 3) {
		*err = "usage: dtmf PORT DIGITS [FLAGS 0..3]";
		return -1;
	}
	for (char ch : w[2])
		if (!((ch >= '0' && ch <= '9') || ch == '*' || ch == '#' ||
		      (ch >= 'A' && ch <= 'D'))) {
			*err = "bad DTMF digit";
			return -1;
		}
	for (char ch : w[2])
		push_port_event(s, p, IFX_TAPI_EVENT_DTMF_DIGIT,
				(uint32_t)(unsigned char)ch << 16 | (uint32_t)flags);
	return 0;
}

// Exactly three words. The pulse count goes in bits 8 and up, so "305" queues data 0x300, 0xB00
// and 0x500.
int c_pulse(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	int p = port_arg(s, w, 1, err);
	if (p < 0)
		return -1;
	if (w.size() != 3 || w[2].find_first_not_of("0123456789") != std::string::npos) {
		*err = "usage: pulse PORT DIGITS (0-9)";
		return -1;
	}
	/* the driver reports '0' as 11 pulses */
	for (char ch : w[2]) {
		uint32_t count = ch == '0' ? 11u : (uint32_t)(ch - '0');
		push_port_event(s, p, IFX_TAPI_EVENT_PULSE_DIGIT, count << 8);
	}
	return 0;
}

// Serves "ring" (FXO ring start and stop) and "ced" (fax/modem CED and its end); any command word
// other than "ring" gives the CED pair.
int c_onoff_event(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	int p = port_arg(s, w, 1, err);
	if (p < 0)
		return -1;
	bool on;
	if (w.size() != 3 || !parse_on(w[2], &on)) {
		*err = "usage: " + w[0] + " PORT on|off";
		return -1;
	}
	uint32_t id;
	if (w[0] == "ring")
		id = on ? IFX_TAPI_EVENT_FXO_RING_START : IFX_TAPI_EVENT_FXO_RING_STOP;
	else
		id = on ? IFX_TAPI_EVENT_FAXMODEM_CED : IFX_TAPI_EVENT_FAXMODEM_CEDEND;
	push_port_event(s, p, id, 0);
	return 0;
}

/* event PORT|chipN ID [DATA] [CH]: any driver event; a chip gets channel 0xFFFF
 * unless CH is given. */
int c_event(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	// ID and DATA must each fit in 32 bits. An omitted DATA stays 0 and passes the check.
	long long id, data = 0;
	if (w.size() < 3 || !parse_long(w[2], &id) || id < 0 || id > 0xFFFFFFFFll ||
	    (w.size() > 3 && !parse_long(w[3], &data)) || data < 0 || data > 0xFFFFFFFFll) {
		*err = "usage: event PORT|chipN ID [DATA] [CH]";
		return -1;
	}
	// A "chip" prefix selects the chip form. There, an invalid CH is also reported as "no such
	// chip". The port form never reads a fifth word.
	if (w[1].compare(0, 4, "chip") == 0) {
		int c = chip_by_token(s, w[1]);
		long long ch = IFX_TAPI_EVENT_CH_NONE;
		if (c < 0 || (w.size() > 4 && (!parse_long(w[4], &ch) || ch < 0 || ch > 0xFFFF))) {
			*err = "no such chip";
			return -1;
		}
		tsim_event_push(s, &s->chips[c], (uint32_t)id, (uint16_t)ch, (uint32_t)data);
		return 0;
	}
	int p = port_arg(s, w, 1, err);
	if (p < 0)
		return -1;
	push_port_event(s, p, (uint32_t)id, (uint32_t)data);
	return 0;
}

// Without a port, every port's JSON is sent, one line per port in vector order.
int c_state(tsim *s, const std::vector<std::string> &w, std::string *out, std::string *err)
{
	if (w.size() == 1) {
		for (const tsim_port &p : s->ports)
			*out += tsim_port_json(s, &p) + "\n";
		return 0;
	}
	int p = port_arg(s, w, 1, err);
	if (p < 0)
		return -1;
	*out += tsim_port_json(s, &s->ports[p]) + "\n";
	return 0;
}

int c_chip(tsim *s, const std::vector<std::string> &w, std::string *out, std::string *err)
{
	if (w.size() == 1) {
		for (const tsim_chip &c : s->chips)
			*out += tsim_chip_json(s, &c) + "\n";
		return 0;
	}
	int c = chip_by_token(s, w[1]);
	if (c < 0) {
		*err = "no such chip";
		return -1;
	}
	*out += tsim_chip_json(s, &s->chips[c]) + "\n";
	return 0;
}

// One object keyed by node name. "served" is true exactly while a listening socket exists, that
// is, while the node's path is present and its driver is loaded.
int c_nodes(tsim *s, const std::vector<std::string> &, std::string *out, std::string *)
{
	jw j;
	j.open();
	for (const tsim_node &n : s->nodes) {
		jw k;
		k.open();
		k.boolean("present", n.made);
		k.num("open", n.open_now);
		k.num("opens", n.opens);
		k.boolean("served", n.lfd >= 0);
		k.close();
		j.raw(n.name.c_str(), k.s);
	}
	j.close();
	*out += j.s + "\n";
	return 0;
}

// "clear" empties the kept entries but not log_seq, so "count" keeps rising and the numbering of
// later entries continues.
int c_log(tsim *s, const std::vector<std::string> &w, std::string *out, std::string *err)
{
	if (w.size() == 2 && w[1] == "clear") {
		s->log.clear();
		return 0;
	}
	if (w.size() == 2 && w[1] == "count") {
		/* entries ever logged: what the kept log no longer holds counts too */
		*out += std::to_string(s->log_seq) + "\n";
		return 0;
	}
	if (w.size() != 1) {
		*err = "usage: log [clear|count]";
		return -1;
	}
	for (const std::string &l : s->log)
		*out += l + "\n";
	return 0;
}

/* fail REQUEST N [ERRNO [LASTERR [NODE]]] | fail clear | fail list */
int c_fail(tsim *s, const std::vector<std::string> &w, std::string *out, std::string *err)
{
	// The armed failures are kept in s->fails in the order given; this drops them all.
	if (w.size() == 2 && w[1] == "clear") {
		s->fails.clear();
		return 0;
	}
	if (w.size() == 2 && w[1] == "list") {
		for (const tsim_fail &f : s->fails) {
			const tapi_req_info_t *ri = tapi_req_find(f.request);
			char b[200];
			// A request number of 0 is listed as "any"; a number the request table no longer knows
			// is listed as "?".
			snprintf(b, sizeof(b), "%s %d %d %d %s\n",
				 f.request ? (ri ? ri->name : "?") : "any", f.countdown, f.err,
				 f.lasterr, f.node.empty() ? "any" : f.node.c_str());
			*out += b;
		}
		return 0;
	}
	// ERRNO defaults to EIO and must lie in 1..4095; LASTERR defaults to 0. N is the countdown and
	// must be at least 1. At most six words are taken.
	long long n, e = EIO, le = 0;
	if (w.size() < 3 || !parse_long(w[2], &n) || n < 1 ||
	    (w.size() > 3 && !parse_long(w[3], &e)) || (w.size() > 4 && !parse_long(w[4], &le)) ||
	    w.size() > 6 || e < 1 || e > 4095) {
		*err = "usage: fail REQUEST|any N [ERRNO [LASTERR [NODE]]]";
		return -1;
	}
	tsim_fail f;
	if (w[1] == "any") {
		f.request = 0;
	} else {
		const tapi_req_info_t *ri = tapi_req_by_name(w[1].c_str());
		long long num;
		// A request is looked up by name first. A number is tried only when no name matches, so a
		// numeric word never shadows a name.
		if (!ri && parse_long(w[1], &num))
			ri = tapi_req_find((uint32_t)num);
		if (!ri) {
			*err = "unknown request " + w[1];
			return -1;
		}
		f.request = ri->request;
	}
	f.countdown = (int)n;
	f.err = (int)e;
	f.lasterr = (int32_t)le;
	if (w.size() > 5) {
		// NODE may be given with or without its /dev/ prefix, and it must name a simulated node.
		std::string nd = w[5].compare(0, 5, "/dev/") == 0 ? w[5].substr(5) : w[5];
		if (tsim_node_find(s, nd.c_str()) < 0) {
			*err = "no such node";
			return -1;
		}
		f.node = nd;
	}
	s->fails.push_back(f);
	return 0;
}

// The word count must be even: the command word and PORT, then FIELD VALUE pairs. Pairs are
// applied one at a time, so a bad pair leaves the earlier pairs already set.
int c_stat(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	int p = port_arg(s, w, 1, err);
	if (p < 0)
		return -1;
	if (w.size() < 4 || (w.size() % 2) != 0) {
		*err = "usage: stat PORT FIELD VALUE [FIELD VALUE]...";
		return -1;
	}
	for (size_t i = 2; i + 1 < w.size(); i += 2) {
		const stat_field *f = nullptr;
		for (const stat_field &sf : stat_fields)
			if (w[i] == sf.name)
				f = &sf;
		long long v;
		if (!f || !parse_long(w[i + 1], &v) || v < 0) {
			*err = "bad statistic " + w[i];
			return -1;
		}
		stat_set(&s->ports[p], *f, (unsigned long long)v);
	}
	return 0;
}

/* voice PORT|all on|off|reset; voice rate US (a port's packet interval);
 * voice phases N (ports send in N groups); voice stat */
int c_voice(tsim *s, const std::vector<std::string> &w, std::string *out, std::string *err)
{
	if (w.size() == 2 && w[1] == "stat") {
		*out += tsim_voice_stat(s) + "\n";
		return 0;
	}
	if (w.size() == 3 && (w[1] == "rate" || w[1] == "phases")) {
		long long v;
		bool rate = w[1] == "rate";
		// Only one of the two settings changes; the other keeps its current value.
		// tsim_voice_interval judges the combination, and any nonzero answer turns into the error
		// text.
		if (!parse_long(w[2], &v) || v < 1 || v > 1000000 ||
		    tsim_voice_interval(s, rate ? (uint32_t)v : s->voice_us,
					rate ? s->voice_phases : (uint32_t)v) != 0) {
			*err = rate ? "bad interval (10..1000000 us, at least 10 us per phase)"
				    : "bad phases (1..64)";
			return -1;
		}
		return 0;
	}
	// "reset" is recognised only as the third word. It clears a port's voice counters through
	// tsim_voice_reset. on and off only switch voice_on.
	bool on = false, reset = w.size() == 3 && w[2] == "reset";
	if (w.size() != 3 || (!reset && !parse_on(w[2], &on))) {
		*err = "usage: voice PORT|all on|off|reset, voice rate US, voice phases N, voice stat";
		return -1;
	}
	// "all" covers every port index; otherwise first and last are both the one port's index.
	int first = 0, last = (int)s->ports.size() - 1;
	if (w[1] != "all") {
		first = last = port_arg(s, w, 1, err);
		if (first < 0)
			return -1;
	}
	for (int p = first; p <= last; p++) {
		if (reset)
			tsim_voice_reset(&s->ports[p]);
		else
			s->ports[p].voice_on = on;
	}
	return 0;
}

/* One line per port, for runs that follow many calls at once: port,
 * handset, ring, tone, coder running, last off-hook and coder start (us),
 * and the port's events its chip still holds (not yet taken by the
 * driver's client: a line whose count is 0 has been seen as it is). */
int c_ports(tsim *s, const std::vector<std::string> &, std::string *out, std::string *)
{
	char b[160];
	for (const tsim_port &p : s->ports) {
		int pending = 0;
		// An event counts for the port when its channel is this port's zero-based chip channel.
		// Chip-wide events carrying IFX_TAPI_EVENT_CH_NONE count for no port.
		for (const tapi_event_t &e : s->chips[p.chip - 1].queue)
			if (e.ch == (uint16_t)(p.chan - 1))
				pending++;
		snprintf(b, sizeof(b), "%d %d %d %d %d %llu %llu %d\n", p.port, p.handset, p.ring,
			 p.tone, p.enc_run && p.dec_run ? 1 : 0, (unsigned long long)p.offhook_us,
			 (unsigned long long)p.coder_up_us, pending);
		*out += b;
	}
	return 0;
}

int c_autoanswer(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	bool on;
	if (w.size() != 2 || !parse_on(w[1], &on)) {
		*err = "usage: autoanswer on|off";
		return -1;
	}
	// Only the flag changes here; the answering itself happens where ringing is handled.
	s->autoanswer = on;
	return 0;
}

// Serves "remove" and "restore". Restoring goes through tsim_node_create, which marks the path as
// present. The node listens only if its driver is loaded; otherwise a dead socket is left, and
// opening it is refused.
int c_node(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	if (w.size() != 2) {
		*err = "usage: " + w[0] + " NODE";
		return -1;
	}
	std::string nd = w[1].compare(0, 5, "/dev/") == 0 ? w[1].substr(5) : w[1];
	int n = tsim_node_find(s, nd.c_str());
	if (n < 0) {
		*err = "no such node";
		return -1;
	}
	if (w[0] == "remove") {
		tsim_node_remove(s, n);
		return 0;
	}
	if (tsim_node_create(s, n) < 0) {
		*err = std::string("cannot serve node: ") + strerror(errno);
		return -1;
	}
	return 0;
}

int c_changed(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	bool on;
	// Without --kernel, "next" arms changed_next, and on or off set the flag at once. With
	// --kernel every form is refused, because the board driver owns the flag.
	if (w.size() == 2 && w[1] == "next" && !s->kernel) {
		s->changed_next = true;
		return 0;
	}
	if (w.size() != 2 || !parse_on(w[1], &on) || s->kernel) {
		*err = s->kernel ? "the board driver keeps its own flag"
				 : "usage: changed on|off|next";
		return -1;
	}
	s->board_changed = on ? 1 : 0;
	return 0;
}

/* vanish N: board N (driver index) is gone right after the next count */
int c_vanish(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	long long n;
	// N is a driver index into s->boards. Only the index is stored here; the removal happens after
	// the next count.
	if (w.size() != 2 || !parse_long(w[1], &n) || n < 0 || n >= (long long)s->boards.size()) {
		*err = "usage: vanish BOARD-INDEX";
		return -1;
	}
	s->vanish_next = (int)n;
	return 0;
}

int c_lasterr(tsim *s, const std::vector<std::string> &w, std::string *, std::string *err)
{
	long long v;
	// w[2] is read only when c is valid, which requires exactly three words, so the index is
	// always in range.
	int c = w.size() == 3 ? chip_by_token(s, w[1]) : -1;
	if (c < 0 || !parse_long(w[2], &v)) {
		*err = "usage: lasterr CHIP CODE";
		return -1;
	}
	s->chips[c].lasterr = (int32_t)v;
	return 0;
}

int c_mknod(tsim *s, const std::vector<std::string> &w, std::string *out, std::string *err)
{
	long long mode, major, minor;
	// parse_long takes base-0 numbers, so MODE can be given in octal, for example 020644 for a
	// character node with permissions 0644.
	if (w.size() != 5 || !parse_long(w[2], &mode) || !parse_long(w[3], &major) ||
	    !parse_long(w[4], &minor) || mode < 0 || major < 0 || minor < 0 || mode > 0xFFFFF ||
	    major > 0xFFF || minor > 0xFFFFF) {
		*err = "usage: mknod PATH MODE MAJOR MINOR";
		return -1;
	}
	if (tsim_mknod(s, w[1], (unsigned)mode, (unsigned)major, (unsigned)minor) < 0) {
		*out += std::to_string(errno) + "\n";
		*err = strerror(errno);
		return -1;
	}
	return 0;
}

int c_modules(tsim *s, const std::vector<std::string> &, std::string *out, std::string *)
{
	jw j;
	j.open();
	j.boolean("drv_qvatab", s->mod_qvatab);
	j.boolean("drv_tapi", s->mod_tapi);
	j.boolean("drv_vinetic", s->mod_vinetic);
	j.boolean("drv_daa", s->mod_daa);
	j.num("qvatab_major", s->qvatab_major);
	j.num("kernel_faults", s->kernel_faults);
	j.close();
	*out += j.s + "\n";
	return 0;
}

/* The kernel log of the stand-in (--kernel), one data line per line. */
int c_klog(tsim *s, const std::vector<std::string> &, std::string *out, std::string *err)
{
	// Refused unless the simulator runs with --kernel. A log without a final newline gets one, so
	// every data line ends in a newline.
	if (!s->kernel) {
		*err = "no kernel (--kernel)";
		return -1;
	}
	std::string log = tsim_kernel_log();
	*out += log;
	if (!log.empty() && log.back() != '\n')
		*out += "\n";
	return 0;
}

int c_quit(tsim *s, const std::vector<std::string> &, std::string *, std::string *)
{
	s->quit = true;
	return 0;
}

int c_layout(tsim *s, const std::vector<std::string> &, std::string *out, std::string *)
{
	jw j;
	j.open();
	std::string boards = "[";
	for (size_t i = 0; i < s->boards.size(); i++) {
		jw b;
		b.open();
		b.num("index", (long long)i);
		b.num("slot", s->boards[i].slot);
		b.unum("subsys", s->boards[i].subsys);
		b.unum("irq", s->boards[i].irq);
		b.unum("mem", s->boards[i].mem);
		// The first port number is masked to 0..255: slot 3 gives 8, while slot 1 gives -8, masked
		// to 248.
		b.num("first_port", (s->boards[i].slot * 8 - 16) & 0xFF);
		b.close();
		boards += (i ? "," : "") + b.s;
	}
	j.raw("boards", boards + "]");
	std::string chips = "[";
	for (size_t i = 0; i < s->chips.size(); i++) {
		const tsim_chip &c = s->chips[i];
		char b[160];
		// Written with snprintf rather than jw. The kind names are fixed words, so nothing here
		// needs escaping.
		snprintf(
			b, sizeof(b),
			"%s{\"chip\":%d,\"kind\":\"%s\",\"board\":%d,\"position\":%d,\"ports\":[%d,%d]}",
			i ? "," : "", c.num, kind_name(c.kind), c.board, c.pos,
			s->ports[c.port[0]].port, s->ports[c.port[1]].port);
		chips += b;
	}
	j.raw("chips", chips + "]");
	j.str("root", s->root);
	j.close();
	*out += j.s + "\n";
	return 0;
}

struct ctl_cmd {
	const char *name;
	ctl_fn fn;
};

// Searched in order and the first name that matches wins. Names that share a handler
// ("offhook"/"onhook", "ring"/"ced", "remove"/"restore") are told apart inside the handler by
// w[0].
const ctl_cmd cmds[] = {
	{"ping", c_ping},
	{"layout", c_layout},
	{"offhook", c_hook},
	{"onhook", c_hook},
	{"dtmf", c_dtmf},
	{"pulse", c_pulse},
	{"ring", c_onoff_event},
	{"ced", c_onoff_event},
	{"event", c_event},
	{"state", c_state},
	{"chip", c_chip},
	{"nodes", c_nodes},
	{"log", c_log},
	{"fail", c_fail},
	{"stat", c_stat},
	{"voice", c_voice},
	{"remove", c_node},
	{"restore", c_node},
	{"changed", c_changed},
	{"lasterr", c_lasterr},
	{"vanish", c_vanish},
	{"mknod", c_mknod},
	{"modules", c_modules},
	{"quit", c_quit},
	{"autoanswer", c_autoanswer},
	{"ports", c_ports},
	{"klog", c_klog},
};

} // namespace

// A linear search by port number; the first port with that number wins, and -1 means none has it.
int tsim_port_by_number(const tsim *s, int number)
{
	for (size_t i = 0; i < s->ports.size(); i++)
		if (s->ports[i].port == number)
			return (int)i;
	return -1;
}

namespace {

/* The line: feeding, ringing, tones, hook, dialling. */
void port_line_json(jw &j, const tsim *s, const tsim_port *p)
{
	j.num("port", p->port);
	j.num("chip", p->chip);
	j.num("chan", p->chan);
	j.str("kind", kind_name(p->kind));
	// A port without a channel node reports an empty node name and 0 opens.
	j.str("node", p->node >= 0 ? s->nodes[p->node].name : "");
	j.num("open", p->node >= 0 ? s->nodes[p->node].open_now : 0);
	j.num("feed", p->feed);
	j.str("feed_name", feed_name(p->feed));
	j.num("ring", p->ring);
	j.num("tone", p->tone);
	j.str("tone_name", tone_name(p->tone));
	j.num("tone_local", p->tone_local);
	j.num("tone_net", p->tone_net);
	j.num("hook", p->hook);
	j.num("handset", p->handset);
	// Configurations never set are written as JSON null, so a test can tell "never set" from a
	// zero value.
	if (p->dial_cfg_set) {
		jw d;
		d.open();
		d.num("first", p->dial_cfg.first);
		d.num("second", p->dial_cfg.second);
		d.unum("mode", p->dial_cfg.mode);
		d.close();
		j.raw("dial_cfg", d.s);
	} else {
		j.raw("dial_cfg", "null");
	}
	j.str("dialled", p->dialled);
	std::string dials = "[";
	for (size_t i = 0; i < p->dials.size(); i++) {
		jw d;
		d.open();
		d.unum("t_ms", p->dials[i].t_ms);
		d.str("digits", p->dials[i].digits);
		d.num("first", p->dials[i].cfg.first);
		d.num("second", p->dials[i].cfg.second);
		d.unum("mode", p->dials[i].cfg.mode);
		d.close();
		dials += (i ? "," : "") + d.s;
	}
	j.raw("dials", dials + "]");
}

/* The coders and their settings. */
void port_coder_json(jw &j, const tsim_port *p)
{
	j.boolean("enc_running", p->enc_run);
	j.boolean("dec_running", p->dec_run);
	j.boolean("coder_running", p->enc_run && p->dec_run);
	j.num("coder_starts", p->coder_starts);
	j.unum("offhook_us", p->offhook_us);
	j.unum("coder_up_us", p->coder_up_us);
	if (p->enc_set) {
		jw e;
		e.open();
		e.unum("coder", p->enc.coder);
		e.unum("frame", p->enc.frame);
		e.unum("bitpack", p->enc.bitpack);
		e.close();
		j.raw("enc", e.s);
	} else {
		j.raw("enc", "null");
	}
	// The decoder keeps only its bit packing here; -1 means no decoder configuration was ever set.
	j.num("dec_bitpack", p->dec_set ? (long long)p->dec.bitpack : -1);
	j.raw("pt_up", p->pt_set ? table_json(p->pt.pt_up, sizeof(p->pt.pt_up)) : "null");
	j.raw("pt_down", p->pt_set ? table_json(p->pt.pt_down, sizeof(p->pt.pt_down)) : "null");
	// The whole RTP configuration is shown as raw bytes in hex, padding included; an empty string
	// means it was never set.
	j.str("rtp_cfg",
	      p->rtp_set ? hexs(reinterpret_cast<const uint8_t *>(&p->rtp), sizeof(p->rtp)) : "");
	j.num("vad", p->vad);
	if (p->gain_set) {
		j.num("enc_gain", p->gain.enc_gain);
		j.num("dec_gain", p->gain.dec_gain);
	} else {
		j.raw("enc_gain", "null");
		j.raw("dec_gain", "null");
	}
	j.num("hpf", p->hpf);
	if (p->jb_set) {
		jw b;
		b.open();
		b.num("type", p->jb.type);
		b.num("pkt_adaption", p->jb.pkt_adaption);
		b.num("local_adaption", p->jb.local_adaption);
		b.num("scaling", p->jb.scaling);
		b.num("init", p->jb.init_size);
		b.num("min", p->jb.min_size);
		b.num("max", p->jb.max_size);
		b.close();
		j.raw("jb", b.s);
	} else {
		j.raw("jb", "null");
	}
	if (p->wlec_set) {
		jw b;
		b.open();
		b.unum("type", p->wlec.type);
		b.unum("nlp", p->wlec.nlp);
		b.unum("w1", p->wlec.w1);
		b.unum("w2", p->wlec.w2);
		b.unum("w3", p->wlec.w3);
		b.close();
		j.raw("wlec", b.s);
	} else {
		j.raw("wlec", "null");
	}
	j.num("enc_type", p->enc_type);
	j.num("hold", p->hold);
}

// Every entry of stat_fields is written as an unsigned number under its table name.
void port_stats_json(jw &j, const tsim_port *p)
{
	jw st;
	st.open();
	for (const stat_field &f : stat_fields)
		st.unum(f.name, stat_get(p, f));
	st.close();
	j.raw("stats", st.s);
}

/* Firmware, line type, mapping, signals, cadence and the VF wires. */
void port_setup_json(jw &j, const tsim *s, const tsim_port *p)
{
	j.boolean("ch_init", p->ch_init);
	if (p->ch_init) {
		jw f;
		f.open();
		f.unum("fw_pram_size", p->pram_size);
		f.str("fw_pram_file", p->pram_file);
		f.unum("fw_dram_size", p->dram_size);
		f.str("fw_dram_file", p->dram_file);
		f.unum("fw_cram_size", p->cram_size);
		f.str("fw_cram_file", p->cram_file);
		f.close();
		j.raw("firmware", f.s);
	}
	j.num("cram_loads", p->bbd_count);
	j.unum("cram_size", p->bbd_size);
	j.str("cram_file", p->bbd_file);
	if (p->line_type_set) {
		j.unum("line_type", p->line_type.type);
		j.num("line_daa", p->line_type.daa);
	} else {
		j.num("line_type", -1);
		j.num("line_daa", -1);
	}
	if (p->map_set) {
		j.num("map_ch", p->map.ch);
		j.unum("map_type", p->map.type);
	} else {
		j.num("map_ch", -1);
		j.num("map_type", -1);
	}
	j.unum("sig_mask", p->sig_mask);
	j.num("cadence_bits", p->cadence_set ? (long long)p->cadence.bits : -1);
	j.str("cadence", p->cadence_set ? hexs(p->cadence.data, 10) : "");
	j.num("osi", p->osi);
	// Only VF ports report wires. The chip's GPIO value bit for the channel set means 2-wire and
	// clear means 4-wire; "unset" means no GPIO value was ever written.
	if (p->kind == QVAB_DEV_VF) {
		const tsim_chip &c = s->chips[p->chip - 1];
		unsigned bit = p->chan == 1 ? VIN_GPIO_CH1 : VIN_GPIO_CH2;
		j.str("wires", !c.gpio_val_set ? "unset" : (c.gpio_val & bit) ? "2w" : "4w");
	}
}

/* The voice packets of the channel. */
void port_voice_json(jw &j, const tsim_port *p)
{
	jw v;
	v.open();
	v.boolean("enabled", p->voice_on);
	v.unum("tx_ssrc", p->ssrc);
	v.unum("tx", p->tx);
	v.unum("tx_drop", p->tx_drop);
	v.unum("rx", p->rx);
	v.unum("rx_ok", p->rx_ok);
	v.unum("rx_bad", p->rx_bad);
	v.unum("rx_foreign", p->rx_foreign);
	v.unum("rx_order", p->rx_order);
	v.unum("rx_lost", p->rx_lost);
	v.unum("rx_dup", p->rx_dup);
	v.unum("rx_sources", p->srcs.size());
	// The peer's SSRC is shown only when exactly one source has been seen; with none or several it
	// is 0.
	v.unum("rx_ssrc", p->srcs.size() == 1 ? p->srcs.begin()->first : 0);
	v.close();
	j.raw("voice", v.s);
}

} // namespace

// The groups are written in this order, which is also the order of their keys in the object.
std::string tsim_port_json(const tsim *s, const tsim_port *p)
{
	jw j;
	j.open();
	port_line_json(j, s, p);
	port_coder_json(j, p);
	port_stats_json(j, p);
	port_setup_json(j, s, p);
	port_voice_json(j, p);
	j.close();
	return j.s;
}

std::string tsim_chip_json(const tsim *s, const tsim_chip *c)
{
	const tsim_board &b = s->boards[c->board];
	jw j;
	j.open();
	j.num("chip", c->num);
	j.str("kind", kind_name(c->kind));
	j.num("board", c->board);
	j.num("slot", b.slot);
	j.num("position", c->pos);
	j.str("node", s->nodes[c->node].name);
	j.num("open", s->nodes[c->node].open_now);
	j.raw("ports", "[" + std::to_string(s->ports[c->port[0]].port) + "," +
			       std::to_string(s->ports[c->port[1]].port) + "]");
	j.num("queue", (long long)c->queue.size());
	// Reports efd_set, the readable state of the chip's event descriptor, next to the queue length
	// it should follow.
	j.boolean("readable", c->efd_set);
	j.num("lasterr", c->lasterr);
	j.num("resets", c->resets);
	if (c->basic_set) {
		jw d;
		d.open();
		d.unum("access_mode", c->basic.access_mode);
		d.unum("base_addr", c->basic.base_addr);
		d.unum("irq", c->basic.irq);
		d.close();
		j.raw("basicdev", d.s);
	} else {
		j.raw("basicdev", "null");
	}
	jw g;
	g.open();
	g.boolean("reserved", c->gpio_reserved);
	g.num("lines", c->gpio_lines);
	g.num("reserves", c->gpio_reserves);
	g.num("releases", c->gpio_releases);
	g.num("dir_mask", c->gpio_cfg_set ? c->gpio_dir_mask : -1);
	g.num("dir", c->gpio_cfg_set ? c->gpio_dir : -1);
	g.num("value", c->gpio_val_set ? c->gpio_val : -1);
	g.num("value_mask", c->gpio_val_set ? c->gpio_val_mask : -1);
	g.close();
	j.raw("gpio", g.s);
	j.close();
	return j.s;
}

void tsim_ctl_line(tsim *s, const std::string &line, std::string *reply)
{
	/* commands whose argument is the rest of the line, verbatim */
	if (line.compare(0, 7, "system ") == 0) {
		*reply = std::to_string(tsim_system(s, line.substr(7))) + "\nOK\n";
		return;
	}
	// STATUS is stored as given, so it must already be system()-style. The rest of the line is the
	// text that tsim_system looks for as a substring in a later command, and a match is used only
	// once.
	if (line.compare(0, 8, "sysfail ") == 0) {
		long long st;
		size_t sp = line.find(' ', 8);
		if (sp == std::string::npos || sp + 1 >= line.size() ||
		    !parse_long(line.substr(8, sp - 8), &st)) {
			*reply = "ERR usage: sysfail STATUS COMMAND-TEXT\n";
			return;
		}
		s->sys_fails.push_back(std::make_pair(line.substr(sp + 1), (int)st));
		*reply = "OK\n";
		return;
	}
	std::vector<std::string> w = words(line);
	if (w.empty()) {
		*reply = "ERR empty command\n";
		return;
	}
	for (const ctl_cmd &c : cmds) {
		if (w[0] != c.name)
			continue;
		std::string out, err;
		// Data the handler produced is sent before OK or ERR alike, so a failing command can still
		// return data lines.
		if (c.fn(s, w, &out, &err) == 0)
			*reply = out + "OK\n";
		else
			*reply = out + "ERR " + err + "\n";
		return;
	}
	*reply = "ERR unknown command " + w[0] + "\n";
}
