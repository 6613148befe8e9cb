/* Kernel log, accounting, failure injection, memory, helpers, modules,
 * boot and halt. */
#include "kx_internal.h"

#include <linux/pci.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <tuple>

// Provides the core kernel services that modules loaded with dlopen call: a log with a level on
// each line, a table that records each allocation or registration with the module that owns it,
// failure injection by countdown, tracked memory allocation, and module load and unload. g_cur_mod
// names the module whose code runs now. kx_mod_guard sets it around init, exit and handler calls,
// and kx_res_add stamps it on every record. After a failed init or an unload, kx_leak_check
// reports what the module still holds, and kx_purge_module then has each subsystem release it.
// kx_boot resets every subsystem, and kx_halt unloads the remaining modules and returns the count
// of bugs and leaks.
kx_mod *g_cur_mod;

/* ---- log ---- */

static std::string g_log;
// True when the next byte appended starts a new log line, so kx_log_append knows where to add a
// default level prefix.
static bool g_log_line_start = true;
// When set, each appended piece also goes to stderr, and kx_report and kx_leak_check skip their
// own stderr copy so nothing prints twice.
static bool g_log_echo;
// Counts kx_report calls since the last reset or kx_bugs_take.
static int g_bugs;
static int g_leaks; /* resources modules left at unload or failed init */
// An 8 MiB cap. Once the log grows past it, the log is trimmed from the front down to 4 MiB.
static const size_t kx_log_max = 8u << 20;

// Appends text one line at a time and puts "<4>" before any line that does not start with "<N>"
// for N from 0 to 7. A piece with no final newline leaves the line open, so the next call gets no
// prefix. Example: "a\n<6>b" appends "<4>a\n<6>b" and leaves g_log_line_start false.
void kx_log_append(const char *text)
{
	for (const char *p = text; *p;) {
		if (g_log_line_start) {
			bool has_level = p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>';
			if (!has_level)
				g_log += "<4>";
			g_log_line_start = false;
		}
		const char *nl = strchr(p, '\n');
		size_t n = nl ? (size_t)(nl - p) + 1 : strlen(p);
		g_log.append(p, n);
		if (g_log_echo)
			fwrite(p, 1, n, stderr);
		p += n;
		if (nl)
			g_log_line_start = true;
	}
	// The trim keeps the newest half, and the cut may fall in the middle of a line.
	if (g_log.size() > kx_log_max)
		g_log.erase(0, g_log.size() - kx_log_max / 2);
}

// Records one BUG report: it counts the report, logs it at level 3 on its own line, and prints it
// to stderr unless echo already does. Text past 511 bytes is truncated.
void kx_report(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	g_bugs++;
	std::string line = std::string("<3>kx: ") + buf + "\n";
	// Ends any partial line first, so the report gets its own "<3>" prefix and is not merged into
	// the open line.
	if (!g_log_line_start)
		kx_log_append("\n");
	kx_log_append(line.c_str());
	if (!g_log_echo)
		fprintf(stderr, "kx: %s\n", buf);
}

extern "C" {

// Returns the count actually logged. When the output is truncated, vsnprintf's would-be length is
// capped at 1023, and a format error returns 0.
int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	kx_log_append(buf);
	if (n < 0)
		return 0;
	return n < (int)sizeof(buf) ? n : (int)sizeof(buf) - 1;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

// Writes only to stderr, not to the log, and then aborts the process.
void panic(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	fprintf(stderr, "Kernel panic - not syncing: %s\n", buf);
	abort();
}

void kx_bug(const char *file, int line)
{
	fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
	abort();
}

// A warning counts as a BUG report and does not stop execution.
void kx_warn(const char *file, int line)
{
	kx_report("WARNING at %s:%d", file, line);
}

// Returns the bytes actually written, not counting the NUL. Example: with size 4 and output
// "hello", it writes "hel" and returns 3.
int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	if (size == 0)
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	if (n < 0)
		return 0;
	return (size_t)n >= size ? (int)size - 1 : n;
}

// Copies at most size-1 bytes plus a NUL and returns strlen(src), so a result of size or more
// means the copy was truncated. With size 0 nothing is written.
size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);
	if (size) {
		size_t n = len >= size ? size - 1 : len;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

// With base 0 the prefix picks the base: "0x" followed by a hex digit gives 16, a leading "0"
// alone gives 8, and anything else gives 10. Example: "0x1f" gives 31, "017" gives 15, and "0x"
// alone gives base 8 with *endp at 'x' and result 0.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	unsigned long result = 0;
	if (!base) {
		base = 10;
		if (*cp == '0') {
			base = 8;
			cp++;
			if ((*cp == 'x' || *cp == 'X') && isxdigit((unsigned char)cp[1])) {
				cp++;
				base = 16;
			}
		}
	} else if (base == 16 && cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
		cp += 2;
	}
	for (;;) {
		unsigned char c = (unsigned char)*cp;
		unsigned int v;
		if (isdigit(c))
			v = c - '0';
		else if (isxdigit(c))
			v = (unsigned)(tolower(c) - 'a' + 10);
		else
			break;
		// A digit that is valid in hex but too large for the base, such as '9' in base 8, ends the
		// number.
		if (v >= base)
			break;
		result = result * base + v;
		cp++;
	}
	if (endp)
		*endp = (char *)cp;
	return result;
}

// Only a leading '-' is handled. A '+' is not skipped, so it yields 0 with *endp at the '+'.
long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long)simple_strtoul(cp + 1, endp, base);
	return (long)simple_strtoul(cp, endp, base);
}

} /* extern "C" */

// Returns a copy of the whole log.
std::string kx_log()
{
	kx_call c("log");
	return g_log;
}

void kx_log_clear()
{
	kx_call c("log");
	g_log.clear();
	// Resetting the flag makes the next append start with a level prefix, even if the cleared log
	// ended mid-line.
	g_log_line_start = true;
}

void kx_log_echo(bool on)
{
	kx_call c("log");
	g_log_echo = on;
}

int kx_bug_count()
{
	kx_call c("log");
	return g_bugs;
}

// Returns the count and resets it to zero, so a later take sees only newer reports.
int kx_bugs_take()
{
	kx_call c("log");
	int n = g_bugs;
	g_bugs = 0;
	return n;
}

int kx_leak_count()
{
	kx_call c("log");
	return g_leaks;
}

int kx_leaks_take()
{
	kx_call c("log");
	int n = g_leaks;
	g_leaks = 0;
	return n;
}

/* ---- accounting ---- */

struct kx_res_rec {
	std::string desc;
	// The module that was current when the record was added, or null for records added outside any
	// module.
	kx_mod *owner;
	// Insertion order, used to list records oldest first.
	uint64_t seq;
};
// Allocations are keyed by their address with 0 as the second value. Interrupt lines use the line
// number and dev_id.
typedef std::tuple<std::string, uintptr_t, uintptr_t> kx_res_key;
static std::map<kx_res_key, kx_res_rec> g_res;
static uint64_t g_res_seq;

void kx_res_add(const char *kind, uintptr_t k1, uintptr_t k2, const std::string &desc)
{
	// Adding a key that already exists overwrites its record, which then takes the new owner and a
	// fresh sequence number.
	g_res[kx_res_key(kind, k1, k2)] = kx_res_rec{desc, g_cur_mod, ++g_res_seq};
}

bool kx_res_del(const char *kind, uintptr_t k1, uintptr_t k2)
{
	// Returns false when the key is absent, which callers report as an unmatched or repeated
	// release.
	return g_res.erase(kx_res_key(kind, k1, k2)) > 0;
}

kx_mod *kx_res_owner(const char *kind, uintptr_t k1, uintptr_t k2)
{
	auto it = g_res.find(kx_res_key(kind, k1, k2));
	return it == g_res.end() ? nullptr : it->second.owner;
}

// Returns only the first key value of each match.
std::vector<uintptr_t> kx_res_keys(const char *kind, kx_mod *owner)
{
	std::vector<uintptr_t> v;
	for (auto &e : g_res)
		if (std::get<0>(e.first) == kind && e.second.owner == owner)
			v.push_back(std::get<1>(e.first));
	return v;
}

bool kx_res_has(const char *kind, uintptr_t k1, uintptr_t k2)
{
	return g_res.count(kx_res_key(kind, k1, k2)) > 0;
}

void kx_res_set_desc(const char *kind, uintptr_t k1, uintptr_t k2, const std::string &desc)
{
	auto it = g_res.find(kx_res_key(kind, k1, k2));
	if (it != g_res.end())
		it->second.desc = desc;
}

// Collects records, optionally only those whose owner name equals owner; an ownerless record
// matches "". The result is sorted by seq, so it runs oldest first rather than in key order.
static std::vector<std::pair<uint64_t, kx_resource>> kx_res_list(const char *owner)
{
	std::vector<std::pair<uint64_t, kx_resource>> v;
	for (auto &e : g_res) {
		std::string o = e.second.owner ? e.second.owner->name : "";
		if (owner && o != owner)
			continue;
		v.push_back({e.second.seq, kx_resource{std::get<0>(e.first), e.second.desc, o}});
	}
	std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.first < b.first; });
	return v;
}

std::vector<kx_resource> kx_resources(const char *owner)
{
	kx_call c("resources");
	std::vector<kx_resource> out;
	for (auto &e : kx_res_list(owner))
		out.push_back(e.second);
	return out;
}

/* ---- failure injection ---- */

struct kx_fault_state {
	// Calls left until the first injected failure. Zero means injection is off for this kind.
	int countdown;
	// The number of consecutive calls that fail once the countdown reaches them.
	int times;
};
static kx_fault_state g_faults[KX_FAIL_COUNT];
// Indexed by kx_fault value, so the entries follow that enum's order.
static const char *const kx_fault_names[KX_FAIL_COUNT] = {
	"kmalloc",       "vmalloc",        "region",       "ioremap",
	"irq",           "firmware",       "pci_register", "pci_enable",
	"chrdev_region", "cdev_add",       "proc",         "sysfs_file",
	"sysfs_group",   "sysfs_link",     "netdev_alloc", "netdev_register",
	"copy_to_user",  "copy_from_user", "skb",
};

// Example: kx_fail(kind, 3, 2) lets calls 1 and 2 succeed and makes calls 3 and 4 fail. After that
// the countdown is 0 and injection stays off.
bool kx_should_fail(kx_fault kind)
{
	kx_fault_state &f = g_faults[kind];
	if (f.countdown <= 0)
		return false;
	if (--f.countdown > 0)
		return false;
	// While failures remain, a countdown of 1 makes the very next call fail too.
	if (--f.times > 0)
		f.countdown = 1;
	return true;
}

void kx_fail(kx_fault kind, int nth, int times)
{
	kx_call c("fail");
	if (kind < 0 || kind >= KX_FAIL_COUNT)
		return;
	// Values below 1 count as 1, so kx_fail(kind, 0, 0) fails the next call once. An out-of-range
	// kind is ignored.
	g_faults[kind].countdown = nth > 0 ? nth : 1;
	g_faults[kind].times = times > 0 ? times : 1;
}

void kx_fail_clear()
{
	kx_call c("fail");
	memset(g_faults, 0, sizeof(g_faults));
}

const char *kx_fault_name(kx_fault kind)
{
	return kind >= 0 && kind < KX_FAIL_COUNT ? kx_fault_names[kind] : "?";
}

// Needs an exact, case-sensitive match and returns -1 for an unknown name.
int kx_fault_by_name(const char *name)
{
	for (int i = 0; i < KX_FAIL_COUNT; i++)
		if (strcmp(name, kx_fault_names[i]) == 0)
			return i;
	return -1;
}

/* ---- memory ---- */

static const size_t kx_kmalloc_max = 128u * 1024u;

// The byte size of each tracked block, by address. On free it gives the range passed to
// kx_sched_forget_range.
static std::map<uintptr_t, size_t> g_sizes;

// Allocates with malloc or calloc, records the block under kind with the current module as owner,
// and remembers its size. A zero-byte request still gets one byte, so the pointer is non-null,
// while the recorded size stays 0.
static void *kx_alloc(const char *kind, size_t size, gfp_t flags, bool zero)
{
	// A GFP_KERNEL request inside a handler, a timer, a spin lock or a masked section is reported
	// but still served.
	if ((flags & GFP_KERNEL) == GFP_KERNEL && (g_hardirq || g_softirq || g_atomic || g_irq_off))
		kx_report("BUG: sleeping allocation of %zu bytes in atomic context", size);
	void *p = zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	if (!p)
		return NULL;
	char desc[64];
	snprintf(desc, sizeof(desc), "%s %zu bytes", kind, size);
	kx_res_add(kind, (uintptr_t)p, 0, desc);
	g_sizes[(uintptr_t)p] = size;
	return p;
}

// A null pointer is ignored. A pointer not recorded under this kind is reported and not freed, so
// a second kfree, or a kfree of a vmalloc block, leaves the memory alone.
static void kx_free(const char *kind, const void *p)
{
	if (!p)
		return;
	if (!kx_res_del(kind, (uintptr_t)p, 0)) {
		kx_report("BUG: %s of %p, which was not allocated so",
			  kind[0] == 'k' ? "kfree" : "vfree", p);
		return;
	}
	auto it = g_sizes.find((uintptr_t)p);
	if (it != g_sizes.end()) {
		kx_sched_forget_range((uintptr_t)p, (uintptr_t)p + it->second);
		g_sizes.erase(it);
	}
	free((void *)p);
}

// Frees with free every block of these kinds still owned by m and drops its record. The loop takes
// its iterator from erase so it can remove entries while it walks.
void kx_mem_purge(kx_mod *m)
{
	for (auto it = g_res.begin(); it != g_res.end();) {
		const std::string &k = std::get<0>(it->first);
		if (it->second.owner == m &&
		    (k == "kmalloc" || k == "vmalloc" || k == "skb" || k == "netdev")) {
			g_sizes.erase(std::get<1>(it->first));
			free((void *)std::get<1>(it->first));
			it = g_res.erase(it);
		} else {
			++it;
		}
	}
}

extern "C" {

// A request above 128 KiB fails at once, as does an injected kmalloc fault, before anything is
// recorded.
void *kmalloc(size_t size, gfp_t flags)
{
	if (size > kx_kmalloc_max || kx_should_fail(KX_FAIL_KMALLOC))
		return NULL;
	return kx_alloc("kmalloc", size, flags, false);
}

void *kzalloc(size_t size, gfp_t flags)
{
	if (size > kx_kmalloc_max || kx_should_fail(KX_FAIL_KMALLOC))
		return NULL;
	return kx_alloc("kmalloc", size, flags, true);
}

// Returns null when n*size would overflow size_t. When n or size is 0, the result is a zeroed
// one-byte block.
void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size && n > (size_t)-1 / size)
		return NULL;
	return kzalloc(n * size, flags);
}

void kfree(const void *p)
{
	kx_free("kmalloc", p);
}

// No size cap applies, and the flags are always GFP_KERNEL, so a call in atomic context is
// reported.
void *vmalloc(unsigned long size)
{
	if (kx_should_fail(KX_FAIL_VMALLOC))
		return NULL;
	return kx_alloc("vmalloc", size, GFP_KERNEL, false);
}

void vfree(void *p)
{
	kx_free("vmalloc", p);
}

// The header and the data area share one zeroed block. head starts right after the struct, data
// and tail start at head, end is head+size, and len is 0 from the zeroing.
struct sk_buff *alloc_skb(unsigned int size, gfp_t flags)
{
	if (kx_should_fail(KX_FAIL_SKB))
		return NULL;
	auto *skb = (struct sk_buff *)kx_alloc("skb", sizeof(struct sk_buff) + size, flags, true);
	if (!skb)
		return NULL;
	skb->head = (unsigned char *)(skb + 1);
	skb->data = skb->tail = skb->head;
	skb->end = skb->head + size;
	return skb;
}

struct sk_buff *dev_alloc_skb(unsigned int size)
{
	// Asks for 16 more bytes than requested and uses GFP_ATOMIC.
	return alloc_skb(size + 16, GFP_ATOMIC);
}

void kfree_skb(struct sk_buff *skb)
{
	kx_free("skb", skb);
}

// Returns the old tail, where the caller writes len bytes. An overrun past end is reported and
// leaves tail and len unchanged, but the old tail is still returned.
unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *t = skb->tail;
	if (skb->tail + len > skb->end) {
		kx_report("BUG: skb_put over the end of the buffer");
		return t;
	}
	skb->tail += len;
	skb->len += len;
	return t;
}

// Moves data and tail together; a reserve past end is ignored without a report. len is not
// changed.
void skb_reserve(struct sk_buff *skb, unsigned int len)
{
	if (skb->tail + len > skb->end)
		return;
	skb->data += len;
	skb->tail += len;
}

} /* extern "C" */

/* ---- modules ---- */

static std::vector<kx_mod *> g_mods;
// The record of the module whose dlopen is under way. kx_module_announce attaches a struct module
// to it only while this is set.
static kx_mod *g_loading;

// Removes the first entry equal to m, or does nothing if m is not listed.
static void kx_mod_unlist(kx_mod *m)
{
	for (size_t i = 0; i < g_mods.size(); i++)
		if (g_mods[i] == m) {
			g_mods.erase(g_mods.begin() + (long)i);
			return;
		}
}

kx_mod *kx_mod_of(struct module *m)
{
	return m ? (kx_mod *)m->kx_priv : nullptr;
}

extern "C" {

// Links any unclaimed struct module announced during a load to the loading record. Only the first
// one becomes that record's mod. Outside a load the call does nothing.
void kx_module_announce(struct module *mod)
{
	if (mod && !mod->kx_priv && g_loading) {
		mod->kx_priv = g_loading;
		if (!g_loading->mod)
			g_loading->mod = mod;
	}
}

void kx_module_info(struct module *mod, const char *tag, const char *value)
{
	kx_mod *m = kx_mod_of(mod);
	if (m)
		m->info.push_back({tag, value});
}

// Turns each PCI id into a modalias entry. The table ends at the first entry whose vendor,
// subvendor and class_mask are all zero, and other buses are ignored. Example: vendor 0x8086 with
// the other three ids set to PCI_ANY_ID gives "pci:v00008086d*sv*sd*bc*sc*i*".
void kx_module_device_table(struct module *mod, const char *bus, const void *table)
{
	kx_mod *m = kx_mod_of(mod);
	if (!m || strcmp(bus, "pci") != 0)
		return;
	for (auto *id = (const struct pci_device_id *)table;
	     id->vendor || id->subvendor || id->class_mask; id++) {
		auto f = [](u32 v) {
			char b[16];
			if (v == PCI_ANY_ID)
				snprintf(b, sizeof(b), "*");
			else
				snprintf(b, sizeof(b), "%08X", v);
			return std::string(b);
		};
		std::string a = "pci:v" + f(id->vendor) + "d" + f(id->device) + "sv" +
				f(id->subvendor) + "sd" + f(id->subdevice) + "bc*sc*i*";
		m->info.push_back({"alias", a});
	}
}

// Fails only for a module whose exit has begun. A null or unknown module succeeds without being
// counted.
int try_module_get(struct module *mod)
{
	kx_mod *m = kx_mod_of(mod);
	if (m && m->going)
		return 0;
	if (m)
		m->refs++;
	return 1;
}

void module_put(struct module *mod)
{
	kx_mod *m = kx_mod_of(mod);
	// The count never drops below zero.
	if (m && m->refs > 0)
		m->refs--;
}

} /* extern "C" */

// Releases everything m still holds, one subsystem at a time with memory last. It then drops any
// records still owned by m, including kinds that no hook released.
void kx_purge_module(kx_mod *m)
{
	kx_irq_purge(m);
	kx_events_purge(m);
	kx_work_purge(m);
	kx_pci_purge(m);
	kx_net_purge(m);
	kx_sysfs_purge(m);
	kx_proc_purge(m);
	kx_chrdev_purge(m);
	kx_fw_purge(m);
	kx_mem_purge(m);
	for (auto it = g_res.begin(); it != g_res.end();)
		it = it->second.owner == m ? g_res.erase(it) : std::next(it);
}

/* Reports what the module still holds; returns the count. */
static int kx_leak_check(kx_mod *m, const char *when)
{
	// Each leftover is logged at level 3 and, unless echo is on, printed to stderr without its
	// "<3>" prefix.
	auto left = kx_res_list(m->name.c_str());
	for (auto &e : left) {
		char line[512];
		snprintf(line, sizeof(line), "<3>kx: %s: %s left %s: %s\n", m->name.c_str(), when,
			 e.second.kind.c_str(), e.second.desc.c_str());
		kx_log_append(line);
		if (!g_log_echo)
			fputs(line + 3, stderr);
	}
	g_leaks += (int)left.size();
	return (int)left.size();
}

// A name containing '/' is used as given. Otherwise each directory of KX_MODULE_PATH, then the
// built-in default, is tried with ".so", ".ko" and no suffix, and the first file that opens wins;
// "" means not found. Example: "foo" with "/a::/b" tries the three names under /a, skips the empty
// element, then tries those under /b.
static std::string kx_module_find(const char *name)
{
	if (strchr(name, '/'))
		return name;
	std::string dirs;
	const char *env = getenv("KX_MODULE_PATH");
	if (env)
		dirs = env;
#ifdef KX_DEFAULT_MODULE_PATH
	dirs += std::string(dirs.empty() ? "" : ":") + KX_DEFAULT_MODULE_PATH;
#endif
	size_t pos = 0;
	// Testing pos <= size lets the element after the last colon be read, and the loop ends once
	// pos passes the end.
	while (pos <= dirs.size()) {
		size_t e = dirs.find(':', pos);
		if (e == std::string::npos)
			e = dirs.size();
		std::string d = dirs.substr(pos, e - pos);
		pos = e + 1;
		if (d.empty())
			continue;
		for (const char *suffix : {".so", ".ko", ""}) {
			std::string p = d + "/" + name + suffix;
			FILE *f = fopen(p.c_str(), "rb");
			if (f) {
				fclose(f);
				return p;
			}
		}
	}
	return "";
}

/* dlsym also searches the module's libraries; take only its own symbols. */
static void *kx_module_sym(void *handle, const char *sym)
{
	void *p = dlsym(handle, sym);
	if (!p)
		return nullptr;
	struct link_map *lm = nullptr;
	Dl_info info;
	// Compares the file that holds the symbol with the module's own name from its link map. Any
	// failed lookup counts as not found.
	if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !dladdr(p, &info) ||
	    !info.dli_fname)
		return nullptr;
	return strcmp(info.dli_fname, lm->l_name) == 0 ? p : nullptr;
}

// Resolves the file and refuses, with -EEXIST, a path or module name already listed. It runs
// dlopen with g_loading set so the object can announce its struct module, and one that announces
// none is closed with -ENOEXEC. Both init_module and cleanup_module are optional, and a missing
// init counts as success.
int kx_module_load(const char *path, std::string *name)
{
	kx_call c("insmod");
	std::string file = kx_module_find(path);
	char real[4096];
	if (file.empty() || !realpath(file.c_str(), real))
		return -ENOENT;
	// Paths are compared after realpath, so two spellings of one file count as the same module.
	file = real;
	for (auto *o : g_mods)
		if (o->path == file)
			return -EEXIST;
	auto *m = new kx_mod;
	m->path = file;
	g_loading = m;
	void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	g_loading = nullptr;
	if (!h) {
		kx_report("insmod %s: %s", file.c_str(), dlerror());
		delete m;
		return -ENOEXEC;
	}
	m->handle = h;
	if (!m->mod) {
		kx_report("insmod %s: not a module", file.c_str());
		dlclose(h);
		delete m;
		return -ENOEXEC;
	}
	m->name = m->mod->name;
	for (auto *o : g_mods) {
		if (o->name == m->name) {
			m->mod->kx_priv = o;
			dlclose(h);
			delete m;
			return -EEXIST;
		}
	}
	m->init = (int (*)(void))kx_module_sym(h, "init_module");
	m->exit = (void (*)(void))kx_module_sym(h, "cleanup_module");
	if (name)
		*name = m->name;
	/* listed while its init runs, as a module coming: not to be unloaded yet */
	g_mods.push_back(m);
	int rc = 0;
	if (m->init) {
		// g_cur_mod is m during init, so the resources it takes are owned by it.
		kx_mod_guard g(m);
		rc = m->init();
	}
	if (rc != 0) {
		kx_leak_check(m, "failed init");
		kx_purge_module(m);
		/* other modules may have come and gone while the init slept */
		kx_mod_unlist(m);
		dlclose(h);
		delete m;
		// A positive init result becomes -EINVAL, so callers always get a negative error.
		return rc > 0 ? -EINVAL : rc;
	}
	// Only now may kx_module_unload accept the module.
	m->live = true;
	return 0;
}

// Returns -ENOENT for an unknown name. It returns -EBUSY when the module is not live, still holds
// references or has no cleanup_module. Otherwise it runs exit and returns the resources left
// behind, plus one if the module's work still runs, so 0 means it unloaded clean.
int kx_module_unload(const char *name)
{
	kx_call c("rmmod");
	for (kx_mod *m : g_mods) {
		if (m->name != name)
			continue;
		/* as delete_module: one still in its init, or already going, is
		 * not live; its exit runs once */
		if (!m->live || m->refs > 0 || !m->exit)
			return -EBUSY;
		/* its exit may sleep: nobody enters it meanwhile */
		m->live = false;
		m->going = true;
		{
			kx_mod_guard g(m);
			m->exit();
		}
		int left = kx_leak_check(m, "unload");
		kx_purge_module(m);
		kx_mod_unlist(m);
		if (kx_work_running_for(m)) {
			/* its code would run on after the unmap: keep it mapped */
			kx_report("BUG: %s unloaded while its work runs", m->name.c_str());
			left++;
		} else {
			dlclose(m->handle);
			delete m;
		}
		return left;
	}
	return -ENOENT;
}

bool kx_module_loaded(const char *name)
{
	kx_call c("lsmod");
	for (auto *m : g_mods)
		if (m->name == name)
			return true;
	return false;
}

// Returns the values of the matching tag in the order they were added.
std::vector<std::string> kx_module_info(const char *name, const char *tag)
{
	kx_call c("modinfo");
	std::vector<std::string> v;
	for (auto *m : g_mods)
		if (m->name == name)
			for (auto &i : m->info)
				if (i.first == tag)
					v.push_back(i.second);
	return v;
}

std::vector<std::string> kx_modules()
{
	kx_call c("lsmod");
	std::vector<std::string> v;
	for (auto *m : g_mods)
		v.push_back(m->name);
	return v;
}

/* ---- boot and halt ---- */

void kx_core_reset()
{
	g_log.clear();
	g_log_line_start = true;
	g_bugs = 0;
	g_leaks = 0;
	g_sizes.clear();
	// Blocks of these kinds were allocated with malloc or calloc, so they are freed before the
	// table is cleared.
	for (auto &e : g_res) {
		const std::string &k = std::get<0>(e.first);
		if (k == "kmalloc" || k == "vmalloc" || k == "skb" || k == "netdev" ||
		    k == "firmware")
			free((void *)std::get<1>(e.first));
	}
	g_res.clear();
	memset(g_faults, 0, sizeof(g_faults));
	g_cur_mod = nullptr;
}

static void kx_reset_all()
{
	// The core reset runs last, after each subsystem has dropped its own state.
	kx_irq_reset();
	kx_pci_reset();
	kx_net_reset();
	kx_proc_reset();
	kx_chrdev_reset();
	kx_sysfs_reset();
	kx_fw_reset();
	kx_core_reset();
}

/* Faults of a kernel that a new boot ended without a halt of its own. */
static int g_faults_carried;

void kx_boot(uint32_t jiffies_start)
{
	// Booting over a running kernel halts it first and keeps its fault count, which the next
	// kx_halt adds to its own.
	if (g_booted)
		g_faults_carried += kx_halt();
	kx_call c("boot");
	kx_reset_all();
	g_jiffies_start = jiffies_start;
	kx_sched_boot();
	g_booted = true;
}

// Unloads modules newest first. Returns 0 when not booted, otherwise the bugs and leaks of this
// run plus any carried over from a reboot.
int kx_halt()
{
	if (!g_booted)
		return 0;
	int faults;
	{
		kx_call c("halt");
		while (!g_mods.empty()) {
			kx_mod *m = g_mods.back();
			std::string n = m->name;
			// Dropping the references keeps kx_module_unload from refusing with -EBUSY.
			m->refs = 0;
			if (!m->live) {
				/* its init or exit sleeps in a task that never came
				 * back: its code stays mapped for that task */
				kx_report("BUG: halt while %s is still %s", n.c_str(),
					  m->going ? "unloading" : "loading");
				kx_purge_module(m);
				g_mods.pop_back();
				continue;
			}
			// A module without cleanup_module is purged and closed directly, with no leak check.
			if (!m->exit) {
				kx_purge_module(m);
				g_mods.pop_back();
				dlclose(m->handle);
				delete m;
				continue;
			}
			// kx_module_unload removes the module from g_mods, which moves the loop on to the next
			// one.
			kx_module_unload(n.c_str());
		}
		kx_sched_halt_workers();
		// Counted after the workers stop, so reports they made are included.
		faults = g_bugs + g_leaks;
		if (faults)
			fprintf(stderr, "kx: halt: %d BUG reports, %d resources left at unload\n",
				g_bugs, g_leaks);
		kx_reset_all();
		g_booted = false;
	}
	faults += g_faults_carried;
	g_faults_carried = 0;
	return faults;
}

bool kx_running()
{
	return g_booted;
}
