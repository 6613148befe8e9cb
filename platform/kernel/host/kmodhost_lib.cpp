/* The module host's commands and card specs. */
#include "kmodhost.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

/* -v: the kernel log goes to stderr as it is written */
static bool g_kmh_echo;

// Card types registered by models. A function-local static is built on first use, so a plugin's
// constructors can register into it whatever order static objects are initialised in.
static std::map<std::string, kmh_model_fn> &kmh_models()
{
	static std::map<std::string, kmh_model_fn> m;
	return m;
}

void kmh_model_register(const char *type, kmh_model_fn make)
{
	// Registering a type again replaces the earlier function. A model under a built-in name such
	// as "qvatab" still gets that type's preset ids first, since kmh_card presets before it calls
	// the model.
	kmh_models()[type] = make;
}


// Parses an unsigned number in C notation (strtoul base 0): "0x55" gives 85, "017" gives 15, "12"
// gives 12. Empty text, trailing characters ("12k"), overflow and a leading '-' (which strtoul
// would wrap to a huge value) all return false and leave *v untouched.
static bool kmh_number(const std::string &s, unsigned long *v)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	unsigned long x = strtoul(s.c_str(), &end, 0);
	if (errno || *end || s[0] == '-')
		return false;
	*v = x;
	return true;
}

// Splits at runs of whitespace; a blank line gives no words.
static std::vector<std::string> kmh_words(const std::string &line)
{
	std::vector<std::string> w;
	std::istringstream in(line);
	std::string s;
	while (in >> s)
		w.push_back(s);
	return w;
}

/* The text after the first n words of the line. */
static std::string kmh_rest(const std::string &line, int n)
{
	// Example with n = 2 on "write /sys/x a b": the loop stops on the blank after "/sys/x", one
	// character is skipped and "a b" remains. Only one separator is skipped, so further blanks
	// stay part of the text; a line that ends at the nth word gives "".
	size_t pos = 0;
	for (int i = 0; i < n; i++) {
		pos = line.find_first_not_of(" \t", pos);
		if (pos == std::string::npos)
			return "";
		pos = line.find_first_of(" \t", pos);
		if (pos == std::string::npos)
			return "";
	}
	if (pos < line.size())
		pos++;
	return line.substr(pos);
}

// A backslash before n, t or r gives that control character; before anything else it gives the
// next character as it is (two backslashes become one). A backslash at the very end is kept.
static std::string kmh_unescape(const std::string &s)
{
	std::string o;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size()) {
			char c = s[++i];
			o += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
		} else {
			o += s[i];
		}
	}
	return o;
}

// Sets the ids of a built-in card type and returns 0. For any other type it returns -1 and leaves
// *d as it was, and kmh_card then accepts the type only when a model is registered under it. "pci"
// presets nothing, so its ids come from the spec alone.
static int kmh_preset(const std::string &type, kx_pci_desc *d)
{
	if (type == "qvatab") {
		d->vendor = 0x0055;
		d->device = 0x009C;
		d->subvendor = 0x0055;
		d->class_code = 0x078000;
		return 0;
	}
	if (type == "shdsl") {
		d->vendor = 0x0055;
		d->device = 0x0095;
		d->subvendor = 0x0055;
		d->subdevice = 5;
		d->class_code = 0x020000;
		return 0;
	}
	return type == "pci" ? 0 : -1;
}

/* Keys of the bus description, which no card model takes for its own. */
static bool kmh_bus_key(const std::string &k)
{
	// Lets an out-of-range bus key fail even on a card type whose model would otherwise take
	// unknown keys.
	static const char *const keys[] = {"bus",       "slot",   "func",  "vendor", "device",
					   "subvendor", "subsys", "class", "irq"};
	for (const char *key : keys)
		if (k == key)
			return true;
	return false;
}

// A card that went onto the bus: the spec for messages, and its address to look the device up
// again later.
struct kmh_card_rec {
	std::string spec;
	int bus, slot, func;
};

// Entries are only appended, also for cards unplugged since; lookups by their address then find no
// device and skip them.
static std::vector<kmh_card_rec> &kmh_cards()
{
	static std::vector<kmh_card_rec> cards;
	return cards;
}

// Builds a kx_pci_desc from a spec and puts it on the bus: type preset, key=value words into a
// map, bus keys and BARs applied, defaults for irq and BAR0, then the model's function. A key
// given twice keeps its last value. Adding the device runs the probes of matching loaded drivers
// at once.
int kmh_card(const std::string &spec, std::string *err)
{
	std::vector<std::string> w = kmh_words(spec);
	if (w.empty()) {
		*err = "empty card spec";
		return -1;
	}
	kx_pci_desc d;
	auto model = kmh_models().find(w[0]);
	if (kmh_preset(w[0], &d) != 0 && model == kmh_models().end()) {
		*err = "unknown card type " + w[0];
		return -1;
	}
	kmh_args args;
	for (size_t i = 1; i < w.size(); i++) {
		size_t eq = w[i].find('=');
		// A word without '=', or starting with it ("=5"), is rejected; "slot=" passes here and
		// fails below as an empty number.
		if (eq == std::string::npos || eq == 0) {
			*err = "bad card option " + w[i];
			return -1;
		}
		args[w[i].substr(0, eq)] = w[i].substr(eq + 1);
	}
	// The map is walked in key order, not spec order; each key writes a field of its own, so the
	// order does not matter.
	for (auto &a : args) {
		unsigned long v = 0, len = 0;
		const std::string &k = a.first;
		// Example: "bar0=0x20030000:4096" sets bar[0] to start 0x20030000, length 4096; both
		// halves must be numbers.
		if (k.size() == 4 && k.compare(0, 3, "bar") == 0 && k[3] >= '0' && k[3] <= '5') {
			size_t colon = a.second.find(':');
			if (colon == std::string::npos ||
			    !kmh_number(a.second.substr(0, colon), &v) ||
			    !kmh_number(a.second.substr(colon + 1), &len)) {
				*err = "bad " + k + " (start:length)";
				return -1;
			}
			d.bar[k[3] - '0'].start = v;
			d.bar[k[3] - '0'].len = len;
			continue;
		}
		// On a model type a value that is not a number is left in args for the model to read;
		// without a model it is an error.
		if (!kmh_number(a.second, &v)) {
			if (model != kmh_models().end())
				continue; /* the model's own option */
			*err = "bad number in " + k;
			return -1;
		}
		// Each bus key has its range: bus up to 255, slot 0 to 31, func 0 to 7, ids 16 bits, class
		// 24 bits, irq below 256. A value outside falls to the last branch: "slot=40" fails for
		// every type, while a numeric key no branch knows ("init_ms=500") fails only without a
		// model.
		if (k == "bus" && v <= 255)
			d.bus = (int)v;
		else if (k == "slot" && v <= 31)
			d.slot = (int)v;
		else if (k == "func" && v <= 7)
			d.func = (int)v;
		else if (k == "vendor" && v <= 0xffff)
			d.vendor = (uint16_t)v;
		else if (k == "device" && v <= 0xffff)
			d.device = (uint16_t)v;
		else if (k == "subvendor" && v <= 0xffff)
			d.subvendor = (uint16_t)v;
		else if (k == "subsys" && v <= 0xffff)
			d.subdevice = (uint16_t)v;
		else if (k == "class" && v <= 0xffffff)
			d.class_code = (uint32_t)v;
		else if (k == "irq" && v < 256)
			d.irq = (unsigned)v;
		else if (model == kmh_models().end() || kmh_bus_key(k)) {
			/* a bus key out of range is bad for every card type */
			*err = "bad card option " + k;
			return -1;
		}
	}
	// Checked in args rather than in d.slot, since slot 0 is both a valid slot and the default.
	if (!args.count("slot")) {
		*err = "card without slot=";
		return -1;
	}
	// Default line is 16 + slot: slot 3 gets irq 19.
	if (!args.count("irq"))
		d.irq = 16u + (unsigned)d.slot;
	// A BAR counts only with a nonzero length. With none, BAR0 gets 4 KiB at 0x18000000 + bus *
	// 0x200000 + slot * 0x10000: bus 1, slot 2 gives 0x18220000.
	bool any_bar = false;
	for (auto &b : d.bar)
		any_bar = any_bar || b.len;
	if (!any_bar) {
		d.bar[0].start = 0x18000000ul + (unsigned long)d.bus * 0x200000ul +
				 (unsigned long)d.slot * 0x10000ul;
		d.bar[0].len = 0x1000;
	}
	// The model runs last, on a description whose ids, irq and BARs are set, and may change them
	// or set ops and ctx; its *err passes through unchanged.
	if (model != kmh_models().end() && model->second(args, &d, err) != 0)
		return -1;
	// Every NULL from kx_pci_add, whatever its cause, is reported with this text.
	if (!kx_pci_add(d)) {
		*err = "slot taken: " + spec;
		return -1;
	}
	// Recorded only once the device is on the bus, so kmh_report_untaken and the card command see
	// only real cards; the card command reads this last entry.
	kmh_cards().push_back(kmh_card_rec{spec, d.bus, d.slot, d.func});
	return 0;
}

/* Tells, with the kernel log that holds the probe's reason, of the cards
 * the loaded module did not take: their files are missing, and the
 * commands on them would say no more than that. */
static void kmh_report_untaken(bool echo)
{
	// A card unplugged since has no device and is skipped. The log goes out once for all cards,
	// and not with -v, where every line already reached stderr as it was written.
	bool any = false;
	for (const auto &c : kmh_cards()) {
		pci_dev *dev = kx_pci_find(c.bus, c.slot, c.func);
		if (!dev || !kx_pci_driver_of(dev).empty())
			continue;
		fprintf(stderr, "kmodhost: card \"%s\": no driver took it\n", c.spec.c_str());
		any = true;
	}
	if (any && !echo)
		fputs(kx_log().c_str(), stderr);
}

static std::string kmh_err(long rc)
{
	// rc is a negative errno: -ENOENT gives the text of ENOENT.
	return std::string(strerror((int)-rc));
}

/* ---- commands: one function each, dispatched from kmh_cmds ---- */

struct kmh_ctx {
	// The caller's words and line, held by reference: valid only while kmh_command dispatches.
	const std::vector<std::string> &w;
	const std::string &line;
	std::string *out;
};

static int kmh_cmd_cat(const kmh_ctx &c)
{
	std::string text;
	const std::string &path = c.w[1];
	// A path starting with "/sys/" goes to sysfs; every other path is read as a /proc file.
	int rc = path.compare(0, 5, "/sys/") == 0 ? kx_sysfs_read(path.c_str(), &text)
						  : kx_proc_cat(path.c_str(), &text);
	if (rc) {
		*c.out = "cat " + path + ": " + kmh_err(rc) + "\n";
		return -1;
	}
	/* one value a line, also for the files that end without a newline */
	if (!text.empty() && text.back() != '\n')
		text += '\n';
	*c.out = text;
	return 0;
}

static int kmh_cmd_write(const kmh_ctx &c)
{
	// The text is everything after the path word, escapes undone: "write /sys/a/b 1\n" writes "1"
	// and a newline. A positive result is a byte count, so only a negative one fails.
	int rc = kx_sysfs_write(c.w[1].c_str(), kmh_unescape(kmh_rest(c.line, 2)));
	if (rc < 0) {
		*c.out = "write " + c.w[1] + ": " + kmh_err(rc) + "\n";
		return -1;
	}
	return 0;
}

static int kmh_cmd_ls(const kmh_ctx &c)
{
	const std::string &path = c.w[1];
	std::vector<std::string> names;
	// Unlike cat, the bare "/sys" counts as sysfs too.
	if (path.compare(0, 5, "/sys/") == 0 || path == "/sys") {
		int rc = kx_sysfs_list(path.c_str(), &names);
		if (rc) {
			*c.out = "ls " + path + ": " + kmh_err(rc) + "\n";
			return -1;
		}
	} else {
		// kx_proc_list reports no error, so a missing folder is caught by its mode first.
		if (kx_proc_mode(path.c_str()) < 0) {
			*c.out = "ls " + path + ": " + kmh_err(-ENOENT) + "\n";
			return -1;
		}
		names = kx_proc_list(path.c_str());
	}
	for (auto &s : names)
		*c.out += s + "\n";
	return 0;
}

static int kmh_cmd_readlink(const kmh_ctx &c)
{
	std::string t;
	int rc = kx_sysfs_readlink(c.w[1].c_str(), &t);
	if (rc) {
		*c.out = "readlink " + c.w[1] + ": " + kmh_err(rc) + "\n";
		return -1;
	}
	*c.out = t + "\n";
	return 0;
}

static int kmh_cmd_advance(const kmh_ctx &c)
{
	unsigned long n = 0;
	// kx_advance takes 32 bits, so larger counts are refused rather than cut.
	if (!kmh_number(c.w[1], &n) || n > 0xffffffffu) {
		*c.out = "advance: milliseconds wanted\n";
		return -1;
	}
	kx_advance((uint32_t)n);
	return 0;
}

static int kmh_cmd_jiffies(const kmh_ctx &c)
{
	*c.out = std::to_string(kx_jiffies()) + "\n";
	return 0;
}

static int kmh_cmd_log(const kmh_ctx &c)
{
	*c.out = kx_log();
	return 0;
}

static int kmh_cmd_clear_log(const kmh_ctx &)
{
	kx_log_clear();
	return 0;
}

static int kmh_cmd_card(const kmh_ctx &c)
{
	std::string err;
	// The log before the card goes in, so only the lines its probe added are shown below.
	std::string before = kx_log();
	if (kmh_card(kmh_rest(c.line, 1), &err)) {
		*c.out = "card: " + err + "\n";
		return -1;
	}
	/* as at start-up, with what its probe logged, and the commands on it
	 * would fail anyway */
	const kmh_card_rec &rec = kmh_cards().back();
	pci_dev *dev = kx_pci_find(rec.bus, rec.slot, rec.func);
	// An untaken card fails the command, so a script run ends with status 1; the card stays on the
	// bus.
	if (dev && kx_pci_driver_of(dev).empty()) {
		*c.out = "kmodhost: card \"" + rec.spec + "\": no driver took it\n";
		if (!g_kmh_echo) {
			std::string log = kx_log();
			/* a log cut meanwhile at its front is given whole */
			bool grew = log.compare(0, before.size(), before) == 0;
			*c.out += grew ? log.substr(before.size()) : log;
		}
		return -1;
	}
	return 0;
}

static int kmh_cmd_unplug(const kmh_ctx &c)
{
	// The argument order is SLOT BUS FUNC, bus and func 0 by default, while kx_pci_remove takes
	// the bus first.
	unsigned long slot = 0, bus = 0, func = 0;
	const std::vector<std::string> &w = c.w;
	if (!kmh_number(w[1], &slot) || (w.size() > 2 && !kmh_number(w[2], &bus)) ||
	    (w.size() > 3 && !kmh_number(w[3], &func))) {
		*c.out = "unplug: SLOT [BUS [FUNC]]\n";
		return -1;
	}
	int rc = kx_pci_remove((int)bus, (int)slot, (int)func);
	if (rc) {
		*c.out = "unplug: " + kmh_err(rc) + "\n";
		return -1;
	}
	return 0;
}

static int kmh_cmd_irq(const kmh_ctx &c)
{
	unsigned long n = 0;
	// Same range as a card's irq= key.
	if (!kmh_number(c.w[1], &n) || n > 255) {
		*c.out = "irq: line number wanted\n";
		return -1;
	}
	kx_irq_trigger((unsigned)n);
	return 0;
}

static int kmh_cmd_fail(const kmh_ctx &c)
{
	const std::vector<std::string> &w = c.w;
	unsigned long nth = 1, times = 1;
	// KIND is optional in the table so that a bare "fail" reaches this code and lists every kind
	// name, one per value below KX_FAIL_COUNT. NTH and TIMES default to 1: the next acquisition
	// fails, once.
	int kind = w.size() > 1 ? kx_fault_by_name(w[1].c_str()) : -1;
	if (kind < 0 || (w.size() > 2 && !kmh_number(w[2], &nth)) ||
	    (w.size() > 3 && !kmh_number(w[3], &times))) {
		*c.out = "fail: KIND [NTH [TIMES]]; kinds:";
		for (int i = 0; i < KX_FAIL_COUNT; i++)
			*c.out += std::string(" ") + kx_fault_name((kx_fault)i);
		*c.out += "\n";
		return -1;
	}
	kx_fail((kx_fault)kind, (int)nth, (int)times);
	return 0;
}

static int kmh_cmd_signal(const kmh_ctx &c)
{
	unsigned long n = 0;
	if (c.w.size() > 1 && !kmh_number(c.w[1], &n)) {
		*c.out = "signal: [NTH]\n";
		return -1;
	}
	// Without a number the next interruptible sleep is broken (nth 1).
	kx_signal(c.w.size() > 1 ? (int)n : 1);
	return 0;
}

static int kmh_cmd_resources(const kmh_ctx &c)
{
	for (auto &r : kx_resources(c.w.size() > 1 ? c.w[1].c_str() : nullptr))
		*c.out += (r.owner.empty() ? "-" : r.owner) + " " + r.kind + " " + r.desc + "\n";
	return 0;
}

static int kmh_cmd_load(const kmh_ctx &c)
{
	std::string name;
	int rc = kx_module_load(c.w[1].c_str(), &name);
	if (rc) {
		*c.out = "load " + c.w[1] + ": " + kmh_err(rc) + "\n";
		return -1;
	}
	*c.out = name + "\n";
	return 0;
}

static int kmh_cmd_unload(const kmh_ctx &c)
{
	int rc = kx_module_unload(c.w[1].c_str());
	if (rc < 0) {
		*c.out = "unload " + c.w[1] + ": " + kmh_err(rc) + "\n";
		return -1;
	}
	// A positive count means the exit ran, yet the command still fails because resources were left
	// behind.
	if (rc > 0) {
		*c.out =
			"unload " + c.w[1] + ": " + std::to_string(rc) + " resources left behind\n";
		return -1;
	}
	return 0;
}

static int kmh_cmd_lsmod(const kmh_ctx &c)
{
	for (auto &m : kx_modules())
		*c.out += m + "\n";
	return 0;
}

static int kmh_cmd_modinfo(const kmh_ctx &c)
{
	// An unknown module or tag prints nothing and still succeeds.
	for (auto &v : kx_module_info(c.w[1].c_str(), c.w[2].c_str()))
		*c.out += v + "\n";
	return 0;
}

static int kmh_cmd_ioctl(const kmh_ctx &c)
{
	const std::vector<std::string> &w = c.w;
	unsigned long major = 0, minor = 0, req = 0;
	// MAJOR, MINOR and REQUEST are numbers in C notation; HEXBYTES is the argument buffer, two hex
	// digits a byte.
	if (!kmh_number(w[1], &major) || !kmh_number(w[2], &minor) || !kmh_number(w[3], &req)) {
		*c.out = "ioctl: MAJOR MINOR REQUEST [HEXBYTES]\n";
		return -1;
	}
	std::vector<unsigned char> arg;
	std::string hex = w.size() > 4 ? w[4] : "";
	if (hex.size() % 2) {
		*c.out = "ioctl: odd number of hex digits\n";
		return -1;
	}
	for (size_t i = 0; i < hex.size(); i += 2) {
		unsigned long b;
		// Each pair is parsed as "0x" plus the pair: "0a" gives 10, "zz" fails.
		if (!kmh_number("0x" + hex.substr(i, 2), &b)) {
			*c.out = "ioctl: bad hex bytes\n";
			return -1;
		}
		arg.push_back((unsigned char)b);
	}
	kx_file *f = nullptr;
	// Device number with the minor in the low 20 bits: major 250, minor 1 gives 0xFA00001.
	int rc = kx_chrdev_open((uint32_t)((major << 20) | minor), &f);
	if (rc) {
		*c.out = "ioctl: open: " + kmh_err(rc) + "\n";
		return -1;
	}
	// Without bytes the driver gets a null argument of length 0; otherwise the vector is the
	// caller's memory, read and written in place.
	long r = kx_chrdev_ioctl(f, (unsigned)req, arg.empty() ? nullptr : arg.data(), arg.size());
	kx_chrdev_close(f);
	*c.out = "result " + std::to_string(r);
	if (!arg.empty()) {
		*c.out += " ";
		char b[4];
		for (unsigned char ch : arg) {
			snprintf(b, sizeof(b), "%02x", ch);
			*c.out += b;
		}
	}
	*c.out += "\n";
	return 0;
}

static int kmh_cmd_netdevs(const kmh_ctx &c)
{
	for (auto &d : kx_netdevs())
		*c.out += d + "\n";
	return 0;
}

static int kmh_cmd_echo(const kmh_ctx &c)
{
	*c.out = kmh_rest(c.line, 1) + "\n";
	return 0;
}

static int kmh_cmd_help(const kmh_ctx &c);

// One row per command word. kmh_command searches in table order and checks min_args first, so each
// function may index w[1] up to w[min_args] without a bounds check. A row with empty help, such as
// dmesg, is left out of the help text.
struct kmh_cmd {
	const char *word;
	size_t min_args; /* words after the command word */
	const char *args;
	const char *help;
	int (*fn)(const kmh_ctx &c);
};

static const kmh_cmd kmh_cmds[] = {
	{"cat", 1, "PATH", "print a file under /sys or /proc (ending in a newline)", kmh_cmd_cat},
	{"write", 2, "PATH TEXT", "write TEXT (\\n, \\t, \\r escapes) to a sysfs file",
	 kmh_cmd_write},
	{"ls", 1, "PATH", "list a sysfs or /proc folder", kmh_cmd_ls},
	{"readlink", 1, "PATH", "print where a sysfs link points", kmh_cmd_readlink},
	{"advance", 1, "MS", "let MS milliseconds of virtual time pass", kmh_cmd_advance},
	{"jiffies", 0, "", "print the tick counter", kmh_cmd_jiffies},
	{"log", 0, "", "print the kernel log (also: dmesg)", kmh_cmd_log},
	{"dmesg", 0, "", "", kmh_cmd_log},
	{"clear-log", 0, "", "empty the kernel log", kmh_cmd_clear_log},
	{"card", 1, "SPEC", "plug a card in (hot-plug: a loaded driver probes it)", kmh_cmd_card},
	{"unplug", 1, "SLOT [BUS [FUNC]]", "take a card out (its driver's removal runs)",
	 kmh_cmd_unplug},
	{"irq", 1, "N", "raise interrupt line N", kmh_cmd_irq},
	{"fail", 0, "KIND [NTH [TIMES]]", "make the NTH next acquisition of KIND fail",
	 kmh_cmd_fail},
	{"signal", 0, "[NTH]", "break the NTH next interruptible sleep", kmh_cmd_signal},
	{"resources", 0, "[MODULE]", "list what is held, by owner", kmh_cmd_resources},
	{"load", 1, "PATH", "load one more module", kmh_cmd_load},
	{"unload", 1, "NAME", "unload a module (fails when it leaves something behind)",
	 kmh_cmd_unload},
	{"lsmod", 0, "", "list the loaded modules", kmh_cmd_lsmod},
	{"modinfo", 2, "NAME TAG", "print a module's tag (description, alias, ...)",
	 kmh_cmd_modinfo},
	{"ioctl", 3, "MAJOR MINOR REQUEST [HEXBYTES]", "one request on a character device",
	 kmh_cmd_ioctl},
	{"netdevs", 0, "", "list the network interfaces", kmh_cmd_netdevs},
	{"echo", 0, "TEXT", "print TEXT", kmh_cmd_echo},
	{"help", 0, "", "this list", kmh_cmd_help},
};

struct kmh_plugin_cmd {
	kmh_command_fn fn;
	std::string help;
};

// Plugin commands, a static built on first use like kmh_models. A word that is also in kmh_cmds
// never reaches its plugin, since the table is searched first.
static std::map<std::string, kmh_plugin_cmd> &kmh_plugin_cmds()
{
	static std::map<std::string, kmh_plugin_cmd> m;
	return m;
}

void kmh_command_register(const char *word, kmh_command_fn fn, const char *help)
{
	// A null help is stored as "", which kmh_help replaces by the word itself.
	kmh_plugin_cmds()[word] = kmh_plugin_cmd{fn, help ? help : ""};
}

// Each line puts "WORD ARGS" in a 38-column field, then the help. Built-ins go through a 160-byte
// buffer, so longer lines are cut; plugin lines split at their first tab, and one without a tab is
// all left column. Card types list the three built-ins, then every other registered model in name
// order.
std::string kmh_help()
{
	std::string h = "commands (PATH is under /sys or /proc):\n";
	char line[160];
	for (const auto &c : kmh_cmds) {
		if (!*c.help)
			continue;
		std::string left = std::string(c.word) + (*c.args ? " " : "") + c.args;
		snprintf(line, sizeof(line), "  %-38s %s\n", left.c_str(), c.help);
		h += line;
	}
	for (const auto &p : kmh_plugin_cmds()) {
		/* "WORD ARGS<tab>what it does" */
		const std::string &t = p.second.help.empty() ? p.first : p.second.help;
		size_t tab = t.find('\t');
		std::string left = t.substr(0, tab);
		if (left.size() < 38)
			left.resize(38, ' ');
		h += "  " + left + " " + (tab == std::string::npos ? "" : t.substr(tab + 1)) + "\n";
	}
	h += "card types: qvatab, shdsl, pci";
	for (const auto &m : kmh_models())
		if (m.first != "qvatab" && m.first != "shdsl" && m.first != "pci")
			h += ", " + m.first;
	h += "\n";
	return h;
}

static int kmh_cmd_help(const kmh_ctx &c)
{
	*c.out = kmh_help();
	return 0;
}

int kmh_command(const std::string &raw, std::string *out)
{
	// Trailing CR and LF go, so lines of a file with CRLF endings parse alike.
	std::string line = raw;
	while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.pop_back();
	std::vector<std::string> w = kmh_words(line);
	// Cleared first, so the caller sees only this command's output.
	out->clear();
	// A blank line, or one whose first word starts with '#', succeeds with no output; words are
	// never empty, so w[0][0] exists.
	if (w.empty() || w[0][0] == '#')
		return 0;
	kmh_ctx c{w, line, out};
	for (const auto &k : kmh_cmds) {
		if (w[0] != k.word)
			continue;
		if (w.size() < k.min_args + 1) {
			*out = w[0] + ": missing argument\n";
			return -1;
		}
		return k.fn(c);
	}
	auto plugin = kmh_plugin_cmds().find(w[0]);
	if (plugin != kmh_plugin_cmds().end())
		return plugin->second.fn(w, line, out);
	*out = "unknown command: " + w[0] + "\n";
	return -1;
}

static void kmh_usage(FILE *to)
{
	fprintf(to,
		"usage: kmodhost [-j JIFFIES] [-v] [-p PLUGIN]... [--card SPEC]... [--cards FILE] "
		"[-e COMMAND]... [-s SCRIPT|-] MODULE\n");
}

// Reads card specs one per line; '#' starts a comment anywhere in a line. The first bad line stops
// the file with "path:line: reason", and the cards before it stay on the bus.
static int kmh_cards_file(const char *path)
{
	std::ifstream in(path);
	if (!in) {
		fprintf(stderr, "kmodhost: cannot read %s\n", path);
		return -1;
	}
	std::string line, err;
	int lineno = 0;
	while (std::getline(in, line)) {
		lineno++;
		size_t hash = line.find('#');
		if (hash != std::string::npos)
			line.erase(hash);
		if (kmh_words(line).empty())
			continue;
		if (kmh_card(line, &err)) {
			fprintf(stderr, "kmodhost: %s:%d: %s\n", path, lineno, err.c_str());
			return -1;
		}
	}
	return 0;
}

static int kmh_run(const std::string &line)
{
	std::string out;
	// A failure's text goes to stderr, a success's to stdout; the flush puts stdout lines out
	// before any later stderr message when both are piped.
	int rc = kmh_command(line, &out);
	if (rc)
		fputs(out.c_str(), stderr);
	else
		fputs(out.c_str(), stdout);
	fflush(stdout);
	return rc;
}

// Order: options, boot, cards, module load, untaken report, -e commands, script, unload, BUG
// check, halt. Exit 2 for a usage error, 1 for any failure, else 0.
int kmh_main(int argc, char **argv)
{
	unsigned long start = 0;
	bool echo = false;
	std::vector<std::string> cards, card_files, cmds;
	std::string script, module;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// An option that takes a value needs a next argument; otherwise it falls to the usage
		// error.
		bool more = i + 1 < argc;
		if (a == "-j" && more) {
			if (!kmh_number(argv[++i], &start) || start > 0xffffffffu) {
				kmh_usage(stderr);
				return 2;
			}
		} else if (a == "-v") {
			echo = true;
		} else if (a == "-p" && more) {
			const char *p = argv[++i];
			// A plugin is loaded as soon as its option is seen, so its constructors register card
			// types and commands before any spec or command is used, even before boot.
			if (!dlopen(p, RTLD_NOW | RTLD_GLOBAL)) {
				fprintf(stderr, "kmodhost: plugin %s: %s\n", p, dlerror());
				return 2;
			}
		} else if (a == "--card" && more) {
			cards.push_back(argv[++i]);
		} else if (a == "--cards" && more) {
			card_files.push_back(argv[++i]);
		} else if (a == "-e" && more) {
			cmds.push_back(argv[++i]);
		} else if (a == "-s" && more) {
			script = argv[++i];
		} else if (a == "-h" || a == "--help") {
			kmh_usage(stdout);
			fputs("card SPEC: TYPE KEY=VALUE...; keys bus, slot, func, vendor, device, subvendor, subsys,\n"
			      "class, irq, bar0..bar5 (start:length); shdsl cards (the chip model) also take\n"
			      "firmware=1 (write firmware the model accepts under KX_ROOT), init_ms=MS|never,\n"
			      "auto=1 (the line comes up by itself after configuration), auto_ms=MS\n"
			      "Every -e command and script line (-s FILE, or - for standard input) runs;\n"
			      "one that fails prints its error and makes the exit status 1.\n",
			      stdout);
			fputs(kmh_help().c_str(), stdout);
			return 0;
		} else if (!a.empty() && a[0] != '-' && module.empty()) {
			module = a;
		} else {
			kmh_usage(stderr);
			return 2;
		}
	}
	if (module.empty()) {
		kmh_usage(stderr);
		return 2;
	}
	kx_boot((uint32_t)start);
	kx_log_echo(echo);
	// Kept for kmh_cmd_card, which then leaves the log out of its message.
	g_kmh_echo = echo;
	int status = 0;
	// Every card file and spec is tried so each bad one is reported, but any failure keeps the
	// module from loading.
	for (auto &f : card_files)
		if (kmh_cards_file(f.c_str()))
			status = 1;
	for (auto &c : cards) {
		std::string err;
		if (kmh_card(c, &err)) {
			fprintf(stderr, "kmodhost: card: %s\n", err.c_str());
			status = 1;
		}
	}
	std::string name;
	// rc means something only when status is 0.
	int rc = status ? 0 : kx_module_load(module.c_str(), &name);
	if (status == 0 && rc) {
		fprintf(stderr, "kmodhost: %s: init failed: %s\n", module.c_str(), strerror(-rc));
		if (!echo)
			fputs(kx_log().c_str(), stderr);
		// The kernel is halted here too; its count does not change the exit status, which is 1
		// already.
		kx_halt();
		return 1;
	}
	if (status) {
		kx_halt();
		return 1;
	}
	// After init, whose probes have already run on the cards on the bus.
	kmh_report_untaken(echo);
	for (auto &c : cmds)
		if (kmh_run(c))
			status = 1;
	if (!script.empty()) {
		std::ifstream file;
		// "-" reads standard input.
		std::istream *in = &std::cin;
		if (script != "-") {
			file.open(script);
			// On a file that cannot be opened, in still points at the unopened stream, so the loop
			// below reads nothing.
			if (!file) {
				fprintf(stderr, "kmodhost: cannot read %s\n", script.c_str());
				status = 1;
			}
			in = &file;
		}
		/* a failing command fails the run; the rest still runs, from a
		 * file as from standard input */
		std::string line;
		while (*in && std::getline(*in, line))
			if (kmh_run(line))
				status = 1;
	}
	// name is set only by a successful load; a script's unload command may already have removed
	// the module.
	if (kx_module_loaded(name.c_str())) {
		int left = kx_module_unload(name.c_str());
		if (left != 0) {
			fprintf(stderr, "kmodhost: %s: unload: %s\n", name.c_str(),
				left < 0 ? strerror(-left)
					 : (std::to_string(left) + " resources left behind")
						   .c_str());
			status = 1;
		}
	}
	// Counted before kx_halt, so the message names the BUGs seen so far.
	if (kx_bug_count()) {
		fprintf(stderr, "kmodhost: %d misuse reports from the kernel\n", kx_bug_count());
		status = 1;
	}
	/* modules loaded by commands, and BUGs of their exits, count too */
	if (kx_halt())
		status = 1;
	return status;
}
