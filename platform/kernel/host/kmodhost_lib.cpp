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

static std::map<std::string, kmh_model_fn> &kmh_models()
{
	static std::map<std::string, kmh_model_fn> m;
	return m;
}

void kmh_model_register(const char *type, kmh_model_fn make)
{
	kmh_models()[type] = make;
}

static std::map<std::string, kmh_command_fn> &kmh_plugin_cmds()
{
	static std::map<std::string, kmh_command_fn> m;
	return m;
}

void kmh_command_register(const char *word, kmh_command_fn fn)
{
	kmh_plugin_cmds()[word] = fn;
}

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
		if (eq == std::string::npos || eq == 0) {
			*err = "bad card option " + w[i];
			return -1;
		}
		args[w[i].substr(0, eq)] = w[i].substr(eq + 1);
	}
	for (auto &a : args) {
		unsigned long v = 0, len = 0;
		const std::string &k = a.first;
		if (k.size() == 4 && k.compare(0, 3, "bar") == 0 && k[3] >= '0' && k[3] <= '5') {
			size_t colon = a.second.find(':');
			if (colon == std::string::npos || !kmh_number(a.second.substr(0, colon), &v) ||
			    !kmh_number(a.second.substr(colon + 1), &len)) {
				*err = "bad " + k + " (start:length)";
				return -1;
			}
			d.bar[k[3] - '0'].start = v;
			d.bar[k[3] - '0'].len = len;
			continue;
		}
		if (!kmh_number(a.second, &v)) {
			if (model != kmh_models().end())
				continue; /* the model's own option */
			*err = "bad number in " + k;
			return -1;
		}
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
		else if (model == kmh_models().end()) {
			*err = "bad card option " + k;
			return -1;
		}
	}
	if (!args.count("slot")) {
		*err = "card without slot=";
		return -1;
	}
	if (!args.count("irq"))
		d.irq = 16u + (unsigned)d.slot;
	bool any_bar = false;
	for (auto &b : d.bar)
		any_bar = any_bar || b.len;
	if (!any_bar) {
		d.bar[0].start = 0x18000000ul + (unsigned long)d.bus * 0x200000ul + (unsigned long)d.slot * 0x10000ul;
		d.bar[0].len = 0x1000;
	}
	if (model != kmh_models().end() && model->second(args, &d, err) != 0)
		return -1;
	if (!kx_pci_add(d)) {
		*err = "slot taken: " + spec;
		return -1;
	}
	return 0;
}

static std::string kmh_err(long rc)
{
	return std::string(strerror((int)-rc));
}

int kmh_command(const std::string &raw, std::string *out)
{
	std::string line = raw;
	while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.pop_back();
	std::vector<std::string> w = kmh_words(line);
	out->clear();
	if (w.empty() || w[0][0] == '#')
		return 0;
	const std::string &cmd = w[0];
	auto need = [&](size_t n) {
		if (w.size() >= n + 1)
			return true;
		*out = cmd + ": missing argument\n";
		return false;
	};
	unsigned long n = 0;
	if (cmd == "cat") {
		if (!need(1))
			return -1;
		std::string text;
		int rc = w[1].compare(0, 5, "/sys/") == 0 ? kx_sysfs_read(w[1].c_str(), &text)
							  : kx_proc_cat(w[1].c_str(), &text);
		if (rc) {
			*out = "cat " + w[1] + ": " + kmh_err(rc) + "\n";
			return -1;
		}
		*out = text;
		return 0;
	}
	if (cmd == "write") {
		if (!need(2))
			return -1;
		int rc = kx_sysfs_write(w[1].c_str(), kmh_unescape(kmh_rest(line, 2)));
		if (rc < 0) {
			*out = "write " + w[1] + ": " + kmh_err(rc) + "\n";
			return -1;
		}
		return 0;
	}
	if (cmd == "ls") {
		if (!need(1))
			return -1;
		std::vector<std::string> names;
		if (w[1].compare(0, 5, "/sys/") == 0 || w[1] == "/sys") {
			int rc = kx_sysfs_list(w[1].c_str(), &names);
			if (rc) {
				*out = "ls " + w[1] + ": " + kmh_err(rc) + "\n";
				return -1;
			}
		} else {
			if (kx_proc_mode(w[1].c_str()) < 0) {
				*out = "ls " + w[1] + ": " + kmh_err(-ENOENT) + "\n";
				return -1;
			}
			names = kx_proc_list(w[1].c_str());
		}
		for (auto &s : names)
			*out += s + "\n";
		return 0;
	}
	if (cmd == "readlink") {
		if (!need(1))
			return -1;
		std::string t;
		int rc = kx_sysfs_readlink(w[1].c_str(), &t);
		if (rc) {
			*out = "readlink " + w[1] + ": " + kmh_err(rc) + "\n";
			return -1;
		}
		*out = t + "\n";
		return 0;
	}
	if (cmd == "advance") {
		if (!need(1) || !kmh_number(w[1], &n) || n > 0xffffffffu) {
			*out = "advance: milliseconds wanted\n";
			return -1;
		}
		kx_advance((uint32_t)n);
		return 0;
	}
	if (cmd == "jiffies") {
		*out = std::to_string(kx_jiffies()) + "\n";
		return 0;
	}
	if (cmd == "log" || cmd == "dmesg") {
		*out = kx_log();
		return 0;
	}
	if (cmd == "clear-log") {
		kx_log_clear();
		return 0;
	}
	if (cmd == "card") {
		std::string err;
		if (kmh_card(kmh_rest(line, 1), &err)) {
			*out = "card: " + err + "\n";
			return -1;
		}
		return 0;
	}
	if (cmd == "unplug") {
		unsigned long slot = 0, bus = 0, func = 0;
		if (!need(1) || !kmh_number(w[1], &slot) || (w.size() > 2 && !kmh_number(w[2], &bus)) ||
		    (w.size() > 3 && !kmh_number(w[3], &func))) {
			*out = "unplug: SLOT [BUS [FUNC]]\n";
			return -1;
		}
		int rc = kx_pci_remove((int)bus, (int)slot, (int)func);
		if (rc) {
			*out = "unplug: " + kmh_err(rc) + "\n";
			return -1;
		}
		return 0;
	}
	if (cmd == "irq") {
		if (!need(1) || !kmh_number(w[1], &n) || n > 255) {
			*out = "irq: line number wanted\n";
			return -1;
		}
		kx_irq_trigger((unsigned)n);
		return 0;
	}
	if (cmd == "fail") {
		unsigned long nth = 1, times = 1;
		int kind = w.size() > 1 ? kx_fault_by_name(w[1].c_str()) : -1;
		if (kind < 0 || (w.size() > 2 && !kmh_number(w[2], &nth)) || (w.size() > 3 && !kmh_number(w[3], &times))) {
			*out = "fail: KIND [NTH [TIMES]]; kinds:";
			for (int i = 0; i < KX_FAIL_COUNT; i++)
				*out += std::string(" ") + kx_fault_name((kx_fault)i);
			*out += "\n";
			return -1;
		}
		kx_fail((kx_fault)kind, (int)nth, (int)times);
		return 0;
	}
	if (cmd == "signal") {
		if (w.size() > 1 && !kmh_number(w[1], &n)) {
			*out = "signal: [NTH]\n";
			return -1;
		}
		kx_signal(w.size() > 1 ? (int)n : 1);
		return 0;
	}
	if (cmd == "resources") {
		for (auto &r : kx_resources(w.size() > 1 ? w[1].c_str() : nullptr))
			*out += (r.owner.empty() ? "-" : r.owner) + " " + r.kind + " " + r.desc + "\n";
		return 0;
	}
	if (cmd == "load") {
		if (!need(1))
			return -1;
		std::string name;
		int rc = kx_module_load(w[1].c_str(), &name);
		if (rc) {
			*out = "load " + w[1] + ": " + kmh_err(rc) + "\n";
			return -1;
		}
		*out = name + "\n";
		return 0;
	}
	if (cmd == "unload") {
		if (!need(1))
			return -1;
		int rc = kx_module_unload(w[1].c_str());
		if (rc < 0) {
			*out = "unload " + w[1] + ": " + kmh_err(rc) + "\n";
			return -1;
		}
		if (rc > 0) {
			*out = "unload " + w[1] + ": " + std::to_string(rc) + " resources left behind\n";
			return -1;
		}
		return 0;
	}
	if (cmd == "lsmod") {
		for (auto &m : kx_modules())
			*out += m + "\n";
		return 0;
	}
	if (cmd == "modinfo") {
		if (!need(2))
			return -1;
		for (auto &v : kx_module_info(w[1].c_str(), w[2].c_str()))
			*out += v + "\n";
		return 0;
	}
	if (cmd == "ioctl") {
		unsigned long major = 0, minor = 0, req = 0;
		if (!need(3) || !kmh_number(w[1], &major) || !kmh_number(w[2], &minor) || !kmh_number(w[3], &req)) {
			*out = "ioctl: MAJOR MINOR REQUEST [HEXBYTES]\n";
			return -1;
		}
		std::vector<unsigned char> arg;
		std::string hex = w.size() > 4 ? w[4] : "";
		if (hex.size() % 2) {
			*out = "ioctl: odd number of hex digits\n";
			return -1;
		}
		for (size_t i = 0; i < hex.size(); i += 2) {
			unsigned long b;
			if (!kmh_number("0x" + hex.substr(i, 2), &b)) {
				*out = "ioctl: bad hex bytes\n";
				return -1;
			}
			arg.push_back((unsigned char)b);
		}
		kx_file *f = nullptr;
		int rc = kx_chrdev_open((uint32_t)((major << 20) | minor), &f);
		if (rc) {
			*out = "ioctl: open: " + kmh_err(rc) + "\n";
			return -1;
		}
		long r = kx_chrdev_ioctl(f, (unsigned)req, arg.empty() ? nullptr : arg.data(), arg.size());
		kx_chrdev_close(f);
		*out = "result " + std::to_string(r);
		if (!arg.empty()) {
			*out += " ";
			char b[4];
			for (unsigned char c : arg) {
				snprintf(b, sizeof(b), "%02x", c);
				*out += b;
			}
		}
		*out += "\n";
		return 0;
	}
	if (cmd == "netdevs") {
		for (auto &d : kx_netdevs())
			*out += d + "\n";
		return 0;
	}
	if (cmd == "echo") {
		*out = kmh_rest(line, 1) + "\n";
		return 0;
	}
	auto plugin = kmh_plugin_cmds().find(cmd);
	if (plugin != kmh_plugin_cmds().end())
		return plugin->second(w, line, out);
	*out = "unknown command: " + cmd + "\n";
	return -1;
}

static void kmh_usage()
{
	fprintf(stderr, "usage: kmodhost [-j JIFFIES] [-v] [-p PLUGIN]... [--card SPEC]... [--cards FILE] "
			"[-e COMMAND]... [-s SCRIPT|-] MODULE\n");
}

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
	int rc = kmh_command(line, &out);
	if (rc)
		fputs(out.c_str(), stderr);
	else
		fputs(out.c_str(), stdout);
	fflush(stdout);
	return rc;
}

int kmh_main(int argc, char **argv)
{
	unsigned long start = 0;
	bool echo = false;
	std::vector<std::string> cards, card_files, cmds;
	std::string script, module;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		bool more = i + 1 < argc;
		if (a == "-j" && more) {
			if (!kmh_number(argv[++i], &start) || start > 0xffffffffu) {
				kmh_usage();
				return 2;
			}
		} else if (a == "-v") {
			echo = true;
		} else if (a == "-p" && more) {
			const char *p = argv[++i];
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
			kmh_usage();
			return 0;
		} else if (!a.empty() && a[0] != '-' && module.empty()) {
			module = a;
		} else {
			kmh_usage();
			return 2;
		}
	}
	if (module.empty()) {
		kmh_usage();
		return 2;
	}
	kx_boot((uint32_t)start);
	kx_log_echo(echo);
	int status = 0;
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
	int rc = status ? 0 : kx_module_load(module.c_str(), &name);
	if (status == 0 && rc) {
		fprintf(stderr, "kmodhost: %s: init failed: %s\n", module.c_str(), strerror(-rc));
		if (!echo)
			fputs(kx_log().c_str(), stderr);
		kx_halt();
		return 1;
	}
	if (status) {
		kx_halt();
		return 1;
	}
	for (auto &c : cmds)
		if (kmh_run(c))
			status = 1;
	if (!script.empty()) {
		std::ifstream file;
		std::istream *in = &std::cin;
		if (script != "-") {
			file.open(script);
			if (!file) {
				fprintf(stderr, "kmodhost: cannot read %s\n", script.c_str());
				status = 1;
			}
			in = &file;
		}
		std::string line;
		while (status != 1 || script == "-") {
			if (!std::getline(*in, line))
				break;
			if (kmh_run(line))
				status = 1;
		}
	}
	if (kx_module_loaded(name.c_str())) {
		int left = kx_module_unload(name.c_str());
		if (left != 0) {
			fprintf(stderr, "kmodhost: %s: unload: %s\n", name.c_str(),
				left < 0 ? strerror(-left) : (std::to_string(left) + " resources left behind").c_str());
			status = 1;
		}
	}
	if (kx_bug_count()) {
		fprintf(stderr, "kmodhost: %d misuse reports from the kernel\n", kx_bug_count());
		status = 1;
	}
	/* modules loaded by commands, and BUGs of their exits, count too */
	if (kx_halt())
		status = 1;
	return status;
}
