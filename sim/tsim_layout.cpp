/* Board layout of a simulated router: boards by PCI slot and chip kinds. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tsim.h"
#include "tapi_reqs.h"

namespace {

// Maps one KINDS letter to a chip kind, and any other character to -1; the caller only passes
// characters it has already checked against the same letter set.
int kind_char(char c)
{
	switch (c) {
	case '-':
	case '0':
	case 'n':
	case 'N':
		return QVAB_DEV_NONE;
	case 'o':
	case 'O':
		return QVAB_DEV_FXO;
	case 'v':
	case 'V':
		return QVAB_DEV_VF;
	case 's':
	case 'S':
		return QVAB_DEV_FXS;
	}
	return -1;
}

// Whole-string unsigned parse with base prefixes (0x for hex, a leading 0 for octal); trailing
// characters, a value above max, or a leading '-' (which strtoul would wrap to a huge value) all
// fail.
bool parse_uint(const std::string &t, unsigned long max, unsigned long *out)
{
	if (t.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	unsigned long v = strtoul(t.c_str(), &end, 0);
	if (errno || !end || *end || v > max || t[0] == '-')
		return false;
	*out = v;
	return true;
}

// Splits at every separator and keeps empty fields: "3::irq=5" gives "3", "", "irq=5", and an
// empty string gives one empty field.
std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> out;
	size_t b = 0;
	for (;;) {
		size_t e = s.find(sep, b);
		out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
		if (e == std::string::npos)
			break;
		b = e + 1;
	}
	return out;
}

} // namespace

/* "SLOT:KINDS[:irq=N][:mem=N]"; KINDS is one letter per position 0..3
 * ('-' none, 'o' FXO, 'v' VF, 's' FXS) or a subsystem id number. */
int tsim_layout_board(tsim *s, const char *spec, std::string *err)
{
	std::vector<std::string> f = split(spec ? spec : "", ':');
	if (f.size() < 2) {
		*err = std::string("board spec wants SLOT:KINDS: ") + (spec ? spec : "");
		return -1;
	}
	if ((int)s->boards.size() >= TSIM_MAX_BOARDS) {
		*err = "more than 4 boards";
		return -1;
	}
	tsim_board b;
	unsigned long v;
	if (!parse_uint(f[0], 31, &v)) {
		*err = "bad PCI slot: " + f[0];
		return -1;
	}
	b.slot = (int)v;
	// Defaults depend on how many boards came before: the third board gets irq 18 and mem
	// 0xA0020000 unless irq= or mem= override them.
	b.irq = 16 + (unsigned)s->boards.size();
	b.mem = 0xA0000000u + 0x10000u * (unsigned)s->boards.size();
	const std::string &k = f[1];
	// A digit-led KINDS of any length but 4 is a subsystem id, so "0x00c6" and "198" are numbers,
	// while "0000" or "0-os" go to the letter branch; a 4-character string outside the letter set,
	// such as "1234", is still tried as a number further down.
	if (!k.empty() && (k[0] >= '0' && k[0] <= '9') && k.size() != 4) {
		if (!parse_uint(k, 0xFFFF, &v)) {
			*err = "bad subsystem id: " + k;
			return -1;
		}
		b.subsys = (unsigned)v;
	} else if (k.size() >= 1 && k.size() <= 4 &&
		   k.find_first_not_of("-0nNoOvVsS") == std::string::npos) {
		b.subsys = 0;
		// Two bits per position, position 0 lowest: for "os" the FXO kind fills bits 0-1 and the
		// FXS kind bits 2-3, and the bits of positions past the string stay zero.
		for (size_t i = 0; i < k.size(); i++)
			b.subsys |= (unsigned)kind_char(k[i]) << (2 * i);
	} else if (parse_uint(k, 0xFFFF, &v)) {
		b.subsys = (unsigned)v;
	} else {
		*err = "bad chip kinds: " + k;
		return -1;
	}
	for (size_t i = 2; i < f.size(); i++) {
		size_t eq = f[i].find('=');
		std::string key = f[i].substr(0, eq);
		std::string val = eq == std::string::npos ? "" : f[i].substr(eq + 1);
		// An option without '=' has an empty value, which parse_uint rejects, so a bare "irq" is
		// an error just like an unknown key.
		if (key == "irq" && parse_uint(val, 0xFFFFFFFFul, &v))
			b.irq = (unsigned)v;
		else if (key == "mem" && parse_uint(val, 0xFFFFFFFFul, &v))
			b.mem = (unsigned)v;
		else {
			*err = "bad board option: " + f[i];
			return -1;
		}
	}
	// The duplicate-slot check runs only after every field has parsed, so a malformed spec reports
	// its own error first; s->boards gains nothing on any failure.
	for (const tsim_board &o : s->boards)
		if (o.slot == b.slot) {
			*err = "two boards in slot " + f[0];
			return -1;
		}
	s->boards.push_back(b);
	return 0;
}

/* Lines: "board SLOT KINDS [irq=N] [mem=N]", "missing NODE"; '#' comments. */
int tsim_layout_file(tsim *s, const char *path, std::string *err)
{
	FILE *fp = fopen(path, "r");
	if (!fp) {
		*err = std::string("cannot open ") + path + ": " + strerror(errno);
		return -1;
	}
	char line[512];
	int lineno = 0;
	int rc = 0;
	// Reading stops at the first failing line, and that line's message gets the "path:line: "
	// prefix.
	while (rc == 0 && fgets(line, sizeof(line), fp)) {
		lineno++;
		// Everything from '#' on is dropped before the line is split into words at blanks, tabs
		// and line ends.
		char *hash = strchr(line, '#');
		if (hash)
			*hash = 0;
		std::vector<std::string> w;
		for (char *tok = strtok(line, " \t\r\n"); tok; tok = strtok(nullptr, " \t\r\n"))
			w.push_back(tok);
		if (w.empty())
			continue;
		if (w[0] == "board" && w.size() >= 3) {
			// The words are joined back with ':' so one parser serves both forms: "board 3 os
			// irq=5" becomes "3:os:irq=5".
			std::string spec = w[1] + ":" + w[2];
			for (size_t i = 3; i < w.size(); i++)
				spec += ":" + w[i];
			rc = tsim_layout_board(s, spec.c_str(), err);
		} else if (w[0] == "missing" && w.size() == 2) {
			// The name is only recorded here; serve skips creating any node named in this list.
			s->missing.push_back(w[1]);
		} else {
			*err = "bad line";
			rc = -1;
		}
		if (rc)
			*err = std::string(path) + ":" + std::to_string(lineno) + ": " + *err;
	}
	fclose(fp);
	return rc;
}

namespace {

// Starts from a default-constructed port, then sets -1 for every setting not yet chosen and zeroes
// the request records.
void port_init(tsim_port *p, int number, int chip, int chan, int kind)
{
	*p = tsim_port();
	p->port = number;
	p->chip = chip;
	p->chan = chan;
	p->kind = kind;
	p->node = -1;
	p->feed = -1;
	p->tone_net = -1;
	p->hook = -1;
	p->vad = p->hpf = p->enc_type = p->hold = -1;
	p->osi = -1;
	p->voice_on = true;
	memset(&p->pt, 0, sizeof(p->pt));
	memset(&p->rtp, 0, sizeof(p->rtp));
	memset(&p->enc, 0, sizeof(p->enc));
	memset(&p->dec, 0, sizeof(p->dec));
	memset(&p->gain, 0, sizeof(p->gain));
	memset(&p->jb, 0, sizeof(p->jb));
	memset(&p->wlec, 0, sizeof(p->wlec));
	memset(&p->jbs, 0, sizeof(p->jbs));
	memset(&p->rtcps, 0, sizeof(p->rtcps));
	memset(&p->dial_cfg, 0, sizeof(p->dial_cfg));
	memset(&p->line_type, 0, sizeof(p->line_type));
	memset(&p->map, 0, sizeof(p->map));
	memset(&p->cadence, 0, sizeof(p->cadence));
	// The SSRC packs a fixed top byte, the low 16 bits of the process id and the low byte of the
	// port number: pid 0x1234 and port 11 give 0x7512340B.
	p->ssrc = 0x75000000u | ((uint32_t)getpid() & 0xFFFF) << 8 | ((uint32_t)number & 0xFF);
}

} // namespace

/* Chips numbered from 1 over the boards in driver order and positions
 * 0..3, as the board library numbers them; nodes qvatab, vin<n>0..2. */
int tsim_layout_build(tsim *s, std::string *err)
{
	// The board node is always node 0; serve relies on this when --no-qvatab skips index 0.
	tsim_node qn;
	qn.name = "qvatab";
	qn.kind = TAPI_NODE_BOARD;
	qn.chip = -1;
	qn.port = -1;
	qn.lfd = -1;
	qn.made = false;
	qn.open_now = qn.opens = 0;
	s->nodes.push_back(qn);
	std::map<int, bool> used;
	for (size_t b = 0; b < s->boards.size(); b++) {
		// Slot times 8 minus 16, wrapped to a byte: slot 3 gives 8, slot 2 gives 0, slot 1 gives
		// 248.
		int first = (s->boards[b].slot * 8 - 16) & 0xFF;
		for (int pos = 0; pos < QVAB_POSITIONS; pos++) {
			int kind = (int)((s->boards[b].subsys >> (2 * pos)) & 3);
			if (kind == QVAB_DEV_NONE)
				continue;
			tsim_chip c;
			c.num = (int)s->chips.size() + 1;
			c.board = (int)b;
			c.pos = pos;
			c.kind = kind;
			c.efd = -1;
			c.efd_set = false;
			c.lasterr = 0;
			c.resets = 0;
			c.basic_set = false;
			memset(&c.basic, 0, sizeof(c.basic));
			c.gpio_reserved = c.gpio_cfg_set = c.gpio_val_set = false;
			c.gpio_lines = c.gpio_dir = c.gpio_dir_mask = c.gpio_val = c.gpio_val_mask =
				0;
			c.gpio_reserves = c.gpio_releases = 0;
			for (int ch = 1; ch <= 2; ch++) {
				// Channel 1 takes the odd number and channel 2 the even one: slot 3, position 1
				// gives ports 11 and 10.
				int number = first + 2 * pos + (ch == 1 ? 1 : 0);
				// A port number reached twice stops the build with an error instead of giving two
				// channels the same port.
				if (used[number]) {
					*err = "port " + std::to_string(number) + " twice";
					return -1;
				}
				used[number] = true;
				tsim_port p;
				port_init(&p, number, c.num, ch, kind);
				c.port[ch - 1] = (int)s->ports.size();
				s->ports.push_back(p);
			}
			char name[32];
			// Names use the 1-based chip number: chip 2 gets vin20 for itself and vin21, vin22 for
			// its channels.
			snprintf(name, sizeof(name), "vin%d0", c.num);
			tsim_node n;
			n.name = name;
			n.kind = TAPI_NODE_CHIP;
			// The node keeps the chip's index in s->chips, which is one less than its number.
			n.chip = (int)s->chips.size();
			n.port = -1;
			n.lfd = -1;
			n.made = false;
			n.open_now = n.opens = 0;
			c.node = (int)s->nodes.size();
			s->nodes.push_back(n);
			// The chip node is reused for the two channel nodes, so they keep its chip index and
			// differ only in name, kind and port; each port also links back to its node.
			for (int ch = 1; ch <= 2; ch++) {
				snprintf(name, sizeof(name), "vin%d%d", c.num, ch);
				n.name = name;
				n.kind = TAPI_NODE_CHAN;
				n.port = c.port[ch - 1];
				s->ports[c.port[ch - 1]].node = (int)s->nodes.size();
				s->nodes.push_back(n);
			}
			// The chip is pushed only after its nodes, so s->chips.size() still equaled its index
			// in the lines above.
			s->chips.push_back(c);
		}
	}
	return 0;
}
