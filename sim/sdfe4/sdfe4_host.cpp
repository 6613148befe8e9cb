/* The SHDSL card model as a card of the module host: "shdsl" cards carry
 * the chip model, and the "sdfe4" command plays the chip's side (link
 * states, reply delays, withheld and bad replies, the command log). */
#include "sdfe4.h"

#include <kmodhost.h>
#include <sysroot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

/* Cards made here; a card leaves the list when it leaves the bus. */
struct host_cards {
	// The cards made by make_card that are still off the bus or have not yet been freed; make_card
	// sets forget as each card's on_free, so this list never holds a pointer the model has already
	// freed.
	std::vector<sdfe4 *> list;
	// Runs at process exit and frees each card still listed, which can only be one that never
	// joined the bus. The list is swapped out first and on_free is cleared, so forget never edits
	// the vector that this loop is walking.
	~host_cards()
	{
		/* the ones that never got onto the bus */
		std::vector<sdfe4 *> left;
		left.swap(list);
		for (sdfe4 *c : left) {
			c->on_free = nullptr;
			sdfe4_free(c);
		}
	}
};
host_cards g_cards;

// The on_free hook of every host-made card: it drops the card from g_cards once the model frees
// it.
void forget(sdfe4 *c)
{
	for (size_t i = 0; i < g_cards.list.size(); i++)
		if (g_cards.list[i] == c)
			g_cards.list.erase(g_cards.list.begin() + (long)i);
}

// Parses an unsigned number in base 0, so "0x1f" gives 31, "017" gives 15 and "17" gives 17. A
// leading '-' is refused because strtoul would otherwise turn "-1" into the largest unsigned long.
// Trailing text such as "12ms" is refused by the *end test.
bool number(const std::string &s, unsigned long *v)
{
	if (s.empty() || s[0] == '-')
		return false;
	char *end = nullptr;
	errno = 0;
	unsigned long x = strtoul(s.c_str(), &end, 0);
	if (errno || *end)
		return false;
	*v = x;
	return true;
}

// unsigned long can be wider than 32 bits, so values above 0xFFFFFFFF are refused here rather than
// cut short.
bool u32_of(const std::string &s, uint32_t *v)
{
	unsigned long x = 0;
	if (!number(s, &x) || x > 0xFFFFFFFFul)
		return false;
	*v = (uint32_t)x;
	return true;
}

/* dfe.bin and idc.bin that the model's loader accepts, under KX_ROOT only:
 * never into the host's own /lib/firmware. */
int write_firmware(std::string *err)
{
	// With an empty sysroot prefix the paths below would name the host's own /lib.
	if (!*sysroot_prefix()) {
		*err = "firmware=1 needs KX_ROOT";
		return -1;
	}
	std::string lib = sysroot_str("/lib"), dir = sysroot_str("/lib/firmware");
	// The mkdir results are ignored, so directories that already exist cause no error; only a
	// failed file write is reported.
	mkdir(sysroot_prefix(), 0755);
	mkdir(lib.c_str(), 0755);
	mkdir(dir.c_str(), 0755);
	if (sdfe4_write_file(dir + "/dfe.bin", sdfe4_make_dfe(1)) ||
	    sdfe4_write_file(dir + "/idc.bin", sdfe4_make_idc(2))) {
		*err = "cannot write the firmware to " + dir;
		return -1;
	}
	return 0;
}

// Fails when the bus already has a device at this bus, slot and function. Address, IRQ and BAR
// come from the bus description, and the options init_ms, auto, auto_ms and firmware change the
// config. Any other option is accepted only if its value parses as a number and is otherwise
// ignored.
int make_card(const kmh_args &args, kx_pci_desc *d, std::string *err)
{
	if (kx_pci_find(d->bus, d->slot, d->func))
		return *err = "slot taken", -1;
	sdfe4_config cfg;
	cfg.bus = d->bus;
	cfg.slot = d->slot;
	cfg.subdevice = d->subdevice;
	cfg.irq = d->irq;
	cfg.mem = d->bar[0].start;
	cfg.bar_len = d->bar[0].len;
	for (const auto &a : args) {
		unsigned long v = 0;
		const std::string &k = a.first;
		bool num = number(a.second, &v);
		if (k == "init_ms") {
			// "never" is stored as -1, which the config reads as an IDC boot that never completes;
			// numbers must be below 600000 (10 minutes).
			if (a.second == "never")
				cfg.init_complete_ms = -1;
			else if (num && v < 600000)
				cfg.init_complete_ms = (int)v;
			else
				return *err = "init_ms: milliseconds or never", -1;
		} else if (k == "auto") {
			if (!num || v > 1)
				return *err = "auto: 0 or 1", -1;
			cfg.auto_link = v == 1;
		} else if (k == "auto_ms") {
			if (!num || v > 600000)
				return *err = "auto_ms: milliseconds", -1;
			cfg.auto_link_ms = (uint32_t)v;
		} else if (k == "firmware") {
			if (!num || v > 1)
				return *err = "firmware: 0 or 1", -1;
			if (v && write_firmware(err))
				return -1;
		} else if (!num) {
			return *err = "bad card option " + k, -1;
		}
	}
	// The card is only built here; it joins the bus later, and until then card_in cannot find it.
	sdfe4 *c = sdfe4_new(cfg, d);
	c->host_owned = true;
	c->on_free = forget;
	// Host cards do not keep SCI frames, so a long session does not build up every boot frame in
	// memory.
	c->keep_frames = false;
	g_cards.list.push_back(c);
	return 0;
}

// Looks only at host-made cards that are now on the bus in this slot at function 0. As a side
// effect it refreshes the card's pdev from the bus.
sdfe4 *card_in(unsigned long slot)
{
	for (sdfe4 *c : g_cards.list)
		if (c->cfg.slot == (int)slot && (c->pdev = kx_pci_find(c->cfg.bus, c->cfg.slot, 0)))
			return c;
	return nullptr;
}

// One subcommand of "sdfe4". min_args is checked in cmd_sdfe4 before fn runs, so every handler can
// index up to a[min_args-1] without its own size check.
struct sub {
	const char *word;
	size_t min_args;
	const char *args;
	const char *what;
	int (*fn)(sdfe4 *c, const std::vector<std::string> &a, std::string *out);
};

// All-or-nothing in effect: the first word that is not a 32-bit number makes the whole call fail.
bool words_of(const std::vector<std::string> &a, size_t from, std::vector<uint32_t> *w)
{
	for (size_t i = from; i < a.size(); i++) {
		uint32_t v;
		if (!u32_of(a[i], &v))
			return false;
		w->push_back(v);
	}
	return true;
}

int sub_state(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	std::vector<uint32_t> w;
	// Because min_args is 2, w[0] and w[1] always exist here. The channel is 0..3 and PARAM
	// defaults to 0.
	if (!words_of(a, 0, &w) || w.size() > 3 || w[0] > 3)
		return -1;
	sdfe4_link_state(c, (int)w[0], w[1], w.size() > 2 ? w[2] : 0);
	return 0;
}

int sub_up(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	uint32_t ch;
	if (a.size() != 1 || !u32_of(a[0], &ch) || ch > 3)
		return -1;
	sdfe4_link_up(c, (int)ch);
	return 0;
}

int sub_send(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	std::vector<uint32_t> w;
	// ID is at most 0x7FF, followed by up to 31 payload words; the ID is split off before
	// queueing.
	if (!words_of(a, 0, &w) || w[0] > 0x7FF || w.size() > 32)
		return -1;
	int id = (int)w[0];
	w.erase(w.begin());
	sdfe4_send(c, id, w);
	return 0;
}

int sub_ack_delay(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	uint32_t ms;
	if (a.size() != 1 || !u32_of(a[0], &ms) || ms > 600000)
		return -1;
	// The fields changed below are changed only inside this kx_call scope. The handlers for state,
	// up and send take none, since the header says the sdfe4_ calls they use enter the kernel
	// themselves.
	kx_call k("sdfe4");
	c->ack_delay_ms = ms;
	return 0;
}

int sub_drop(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	uint32_t id, n = 1;
	if (a.size() > 2 || !u32_of(a[0], &id) || id > 0x7FF)
		return -1;
	// With no count one ack is withheld, "all" is stored as -1, and counts go up to 999999. A new
	// drop replaces any earlier count for the same ID.
	int count = 1;
	if (a.size() == 2) {
		if (a[1] == "all")
			count = -1;
		else if (u32_of(a[1], &n) && n < 1000000)
			count = (int)n;
		else
			return -1;
	}
	kx_call k("sdfe4");
	c->ack_drop[(int)id] = count;
	return 0;
}

int sub_rc(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	uint32_t id, rc;
	if (a.size() != 2 || !u32_of(a[0], &id) || id > 0x7FF || !u32_of(a[1], &rc) || rc > 15)
		return -1;
	kx_call k("sdfe4");
	// An RC of 0 removes the entry, so the command is acknowledged normally again.
	if (rc)
		c->ack_rc[(int)id] = (int)rc;
	else
		c->ack_rc.erase((int)id);
	return 0;
}

int sub_pmd(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	std::vector<uint32_t> w;
	// CH and PMDID are followed by up to 29 data words. The reply for that (channel, PMD id) pair
	// is replaced whole.
	if (!words_of(a, 0, &w) || w[0] > 3 || w[1] > 0xFFFF || w.size() > 31)
		return -1;
	kx_call k("sdfe4");
	c->pmd_reply[{(int)w[0], (int)w[1]}] = std::vector<uint32_t>(w.begin() + 2, w.end());
	return 0;
}

int sub_counters(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	std::vector<uint32_t> w;
	// CH is followed by at most 12 counter words, the number the header gives per channel.
	if (!words_of(a, 0, &w) || w[0] > 3 || w.size() > 13)
		return -1;
	kx_call k("sdfe4");
	c->pm_counters[(int)w[0]] = std::vector<uint32_t>(w.begin() + 1, w.end());
	return 0;
}

int sub_reg(sdfe4 *c, const std::vector<std::string> &a, std::string *out)
{
	uint32_t off, v;
	if (a.size() > 2 || !u32_of(a[0], &off) || off >= 4096)
		return -1;
	kx_call k("sdfe4");
	// With a VALUE the byte in the model's register array is set directly and nothing is printed;
	// without one it is shown as two hex digits.
	if (a.size() == 2) {
		if (!u32_of(a[1], &v) || v > 0xFF)
			return -1;
		c->reg[off] = (uint8_t)v;
		return 0;
	}
	char b[16];
	snprintf(b, sizeof(b), "%02x\n", c->reg[off]);
	*out = b;
	return 0;
}

int sub_stuck(sdfe4 *c, const std::vector<std::string> &a, std::string *)
{
	if (a.size() != 1 || (a[0] != "0" && a[0] != "1"))
		return -1;
	kx_call k("sdfe4");
	c->mpi_stuck = a[0] == "1";
	// Clearing stuck also clears mpi_busy, so the chip takes messages again at once.
	if (!c->mpi_stuck)
		c->mpi_busy = false;
	return 0;
}

int sub_cmds(sdfe4 *c, const std::vector<std::string> &a, std::string *out)
{
	if (a.size() > 1 || (a.size() == 1 && a[0] != "clear"))
		return -1;
	kx_call k("sdfe4");
	if (a.size() == 1) {
		c->log.clear();
		return 0;
	}
	for (const auto &m : c->log)
		*out += sdfe4_cmd_text(m) + "\n";
	return 0;
}

const sub kSubs[] = {
	{"state", 2, "CH STATE [PARAM]", "EVT_PMD_LinkState", sub_state},
	{"up", 1, "CH", "EVT_EOC_LinkState (link up)", sub_up},
	{"send", 1, "ID [WORD]...", "any firmware message", sub_send},
	{"ack-delay", 1, "MS", "acknowledgements arrive MS later", sub_ack_delay},
	{"drop", 1, "ID [N|all]", "withhold acknowledgements of command ID", sub_drop},
	{"rc", 2, "ID RC", "acknowledge command ID with a bad RC (0: good)", sub_rc},
	{"pmd", 2, "CH PMDID [WORD]...", "reply data of a PMD tunnel message", sub_pmd},
	{"counters", 1, "CH [WORD]...", "frame counters of CMD_HDLC_TC_LinkPMParamGet",
	 sub_counters},
	{"reg", 1, "OFF [VALUE]", "show or set a plain register (power bits: 0x22, 0x23)", sub_reg},
	{"stuck", 1, "0|1", "the chip stops taking messages", sub_stuck},
	{"cmds", 0, "[clear]", "commands the chip took, in order: ID WORDS (hex)", sub_cmds},
};

// w[0] is the command word, w[1] the slot and w[2] the subcommand. With fewer than three words or
// a slot that is not a number, the usage list is printed; it counts as success only for a bare
// "sdfe4".
int cmd_sdfe4(const std::vector<std::string> &w, const std::string &, std::string *out)
{
	unsigned long slot = 0;
	if (w.size() < 3 || !number(w[1], &slot)) {
		char line[160];
		*out = "sdfe4: SLOT SUBCOMMAND ...; subcommands:\n";
		for (const auto &s : kSubs) {
			snprintf(line, sizeof(line), "  %-9s %-18s %s\n", s.word, s.args, s.what);
			*out += line;
		}
		/* asked for alone, the list is an answer; else a wrong call */
		return w.size() == 1 ? 0 : -1;
	}
	sdfe4 *c = card_in(slot);
	if (!c) {
		*out = "sdfe4: no shdsl card in slot " + w[1] + "\n";
		return -1;
	}
	for (const auto &s : kSubs) {
		if (w[2] != s.word)
			continue;
		std::vector<std::string> a(w.begin() + 3, w.end());
		// Too few arguments and a handler failure give the same one-line usage for that
		// subcommand.
		if (a.size() < s.min_args || s.fn(c, a, out)) {
			*out = std::string("sdfe4: ") + s.word + " " + s.args + "\n";
			return -1;
		}
		return 0;
	}
	*out = "sdfe4: unknown subcommand " + w[2] + "\n";
	return -1;
}

// A static object whose constructor registers the "shdsl" card model and the "sdfe4" command when
// the module host loads this code.
struct reg {
	reg()
	{
		kmh_model_register("shdsl", make_card);
		kmh_command_register(
			"sdfe4", cmd_sdfe4,
			"sdfe4 SLOT SUB ...\tthe chip model of a shdsl card; SUB: state, up, send, ack-delay,\n"
			"                                         drop, rc, pmd, counters, reg, stuck, cmds\n"
			"                                         (sdfe4 alone lists them with their arguments)");
	}
} g_reg;

} /* namespace */
