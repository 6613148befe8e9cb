// Kernel stand-in: module and device operations of two tasks that overlap.
// A 2.6.16 kernel serialises them: the second waits, is refused, or is
// harmless.  The driver (kxt_card.c) is correct and sleeps in every entry
// point, so each second operation falls inside the first one; a run that
// crashes or reports anything against the driver fails.
#include <gtest/gtest.h>

#include <kx/kx.h>
#include <linux/workqueue.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Model {
	bool released;
};

uint32_t model_read(void *, int, uint32_t, int)
{
	return 0x5a5a;
}

void model_write(void *, int, uint32_t, uint32_t, int) {}

void model_release(void *ctx)
{
	((Model *)ctx)->released = true;
}

const kx_pci_model_ops model_ops = {model_read, model_write, model_release};

/* Cards of the driver in slots 3, 4 and 5. */
const int kFirstSlot = 3, kSlots = 3;
Model g_models[kSlots];

kx_pci_desc card_in(int slot)
{
	kx_pci_desc d;
	d.slot = slot;
	d.vendor = 0x7777;
	d.device = 0x0002;
	d.irq = 40;
	d.bar[0].start = 0x40000000ul + (unsigned long)slot * 0x10000ul;
	d.bar[0].len = 4096;
	d.ops = &model_ops;
	d.ctx = &g_models[slot - kFirstSlot];
	return d;
}

enum Op {
	LOAD,
	LOAD_OTHER,
	UNLOAD,
	PLUG,
	UNPLUG,
	NET_READ,
	PCI_READ,
	OPEN,
	PROC_READ,
	UNLOAD_SECOND
};

const char *const kOpNames[] = {
	"load",       "load of another module",   "unload",   "hot-plug",
	"unplug",     "net device file read",     "PCI file", "open of the node",
	"/proc read", "unload of the second copy"};

uint32_t node_of(const char *name)
{
	for (const std::string &r : kx_chrdev_regions()) {
		size_t sp = r.find(' ');
		if (sp != std::string::npos && r.substr(sp + 1) == name)
			return (uint32_t)std::stoul(r.substr(0, sp)) << 20;
	}
	return 0;
}

/* One operation, run by a task of its own. */
struct Task {
	struct work_struct work;
	Op op;
	int slot;
	int rc;
	int done;
	std::string text;
};

void run_task(void *data)
{
	auto *t = (Task *)data;
	char path[96];
	switch (t->op) {
	case LOAD:
		t->rc = kx_module_load(KXT_CARD);
		break;
	case LOAD_OTHER:
		t->rc = kx_module_load(KXT_CLEAN);
		break;
	case UNLOAD:
		t->rc = kx_module_unload("kxt_card");
		break;
	case PLUG:
		t->rc = kx_pci_add(card_in(t->slot)) ? 0 : -ENODEV;
		break;
	case UNPLUG:
		t->rc = kx_pci_remove(0, t->slot, 0);
		break;
	case NET_READ:
		t->rc = kx_sysfs_read("/sys/class/net/kxc0/kxt_id", &t->text);
		break;
	case PCI_READ:
		snprintf(path, sizeof path, "/sys/bus/pci/devices/0000:00:%02x.0/kxt_where",
			 t->slot);
		t->rc = kx_sysfs_read(path, &t->text);
		break;
	case OPEN: {
		kx_file *f = nullptr;
		t->rc = kx_chrdev_open(node_of("kxt_card"), &f);
		if (t->rc == 0)
			kx_chrdev_close(f);
		break;
	}
	case PROC_READ:
		t->rc = kx_proc_cat("/proc/kxt_card", &t->text);
		break;
	case UNLOAD_SECOND:
		t->rc = kx_module_unload("kxt_card2");
		break;
	}
	t->done = 1;
}

/* Slots 3 to 5 at the end: '-' not on the bus, 'u' unbound, 'b' bound. */
std::string bus_state()
{
	std::string s;
	for (int slot = kFirstSlot; slot < kFirstSlot + kSlots; slot++) {
		pci_dev *d = kx_pci_find(0, slot, 0);
		s += !d ? '-' : kx_pci_driver_of(d) == "kxt_card" ? 'b' : 'u';
	}
	return s;
}

struct Pair {
	Op first;
	int first_slot;
	Op second;
	int second_slot;
	uint32_t at;  // ms after the first began
	bool loaded;  // the driver is loaded before
	int cards;    // cards from slot 3 on before (bound when loaded)
	int first_rc; // results: the unload's is what it left behind
	int second_rc;
	const char *bus;  // bus_state() at the end
	bool module_left; // the driver is still loaded at the end
	const char *text; // in the first's text, "" for no check
};

std::string describe(const Pair &p)
{
	return std::string(kOpNames[p.first]) + " then, after " + std::to_string(p.at) + " ms, " +
	       kOpNames[p.second] + (p.loaded ? "" : " (driver not loaded)") + " (" +
	       std::to_string(p.cards) + " cards)";
}

bool plugged(const Pair &p, int slot)
{
	return slot < kFirstSlot + p.cards || (p.first == PLUG && p.first_slot == slot) ||
	       (p.second == PLUG && p.second_slot == slot);
}

void PrintTo(const Pair &p, std::ostream *os)
{
	*os << describe(p);
}

enum Setup { PLAIN, FAIL_INIT, SECOND_COPY };

/* Boots, sets the pair up, runs it, checks it, takes everything down and
 * halts: a halt that finds a BUG or a leak fails the pair.  *mods: the
 * modules listed once both are done. */
void run_pair(const Pair &p, Setup setup = PLAIN, std::vector<std::string> *mods = nullptr)
{
	memset(g_models, 0, sizeof g_models);
	kx_boot(0);
	for (int slot = kFirstSlot; slot < kFirstSlot + p.cards; slot++) {
		ASSERT_NE(nullptr, kx_pci_add(card_in(slot)));
	}
	if (p.loaded) {
		ASSERT_EQ(0, kx_module_load(KXT_CARD));
	}
	if (setup == FAIL_INIT)
		kx_fail(KX_FAIL_CDEV_ADD);
	if (setup == SECOND_COPY) {
		// its cards go to the first copy, unless the first one's probe fails
		ASSERT_EQ(0, kx_module_load(KXT_CARD2));
		kx_fail(KX_FAIL_NETDEV_ALLOC);
	}
	Task a = {}, b = {};
	a.op = p.first;
	a.slot = p.first_slot;
	b.op = p.second;
	b.slot = p.second_slot;
	workqueue_struct *qa, *qb;
	{
		kx_call k;
		qa = create_workqueue("first");
		qb = create_workqueue("second");
		INIT_WORK(&a.work, run_task, &a);
		INIT_WORK(&b.work, run_task, &b);
		queue_work(qa, &a.work);
		queue_delayed_work(qb, &b.work, p.at);
	}
	kx_advance(2000);
	EXPECT_EQ(1, a.done);
	EXPECT_EQ(1, b.done);
	EXPECT_EQ(p.first_rc, a.rc);
	EXPECT_EQ(p.second_rc, b.rc);
	EXPECT_EQ(p.bus, bus_state());
	EXPECT_EQ(p.module_left, kx_module_loaded("kxt_card"));
	if (*p.text) {
		EXPECT_NE(std::string::npos, a.text.find(p.text)) << a.text;
	}
	EXPECT_EQ(0, kx_bug_count()) << kx_log();
	EXPECT_EQ(0, kx_leak_count()) << kx_log();
	if (mods)
		*mods = kx_modules();
	{
		kx_call k;
		destroy_workqueue(qa);
		destroy_workqueue(qb);
	}
	if (kx_module_loaded("kxt_card")) {
		EXPECT_EQ(0, kx_module_unload("kxt_card")) << kx_log();
	}
	for (int slot = kFirstSlot; slot < kFirstSlot + kSlots; slot++)
		kx_pci_remove(0, slot, 0);
	// a card off the bus is released once, when nothing holds it any more
	for (int slot = kFirstSlot; slot < kFirstSlot + kSlots; slot++)
		EXPECT_EQ(plugged(p, slot), g_models[slot - kFirstSlot].released) << slot;
	EXPECT_EQ(0, kx_halt()) << "BUG reports or leaks: see the kx: lines above";
}

// Times: the driver's init sleeps 0-100 ms, then probes a card present at
// 100-200; a probe sleeps 0-100; a removal 0-100 (after it took the files
// and the net device away); the exit removes the cards first, then sleeps
// 100 ms more; the PCI file's handler sleeps 0-300, every other file entry
// 0-100.
const Pair kPairs[] = {
	// the init runs: the module is not live yet
	{LOAD, 0, UNLOAD, 0, 50, false, 1, 0, -EBUSY, "b--", true, ""},
	{LOAD, 0, UNLOAD, 0, 150, false, 1, 0, -EBUSY, "b--", true, ""},
	{LOAD, 0, LOAD, 0, 150, false, 1, 0, -EEXIST, "b--", true, ""},
	{LOAD, 0, LOAD_OTHER, 0, 50, false, 1, 0, 0, "b--", true, ""},
	{LOAD, 0, PLUG, 4, 50, false, 1, 0, 0, "bb-", true, ""},
	{LOAD, 0, PLUG, 4, 150, false, 1, 0, 0, "bb-", true, ""},
	// an unplug during the init's probe waits for it, then removes the card
	{LOAD, 0, UNPLUG, 3, 150, false, 1, 0, 0, "---", true, ""},
	{LOAD, 0, UNPLUG, 3, 50, false, 1, 0, 0, "---", true, ""},
	// a card that waits for the init to reach it leaves the bus meanwhile
	{LOAD, 0, UNPLUG, 4, 150, false, 2, 0, 0, "b--", true, ""},
	{LOAD, 0, PCI_READ, 3, 150, false, 1, 0, -ENOENT, "b--", true, ""},
	{LOAD, 0, OPEN, 0, 150, false, 1, 0, -ENXIO, "b--", true, ""},
	{LOAD, 0, PROC_READ, 0, 150, false, 1, 0, -ENOENT, "b--", true, ""},
	// a hot-plug probe runs: an unload takes the card it binds with it
	{PLUG, 4, UNLOAD, 0, 50, true, 0, 0, 0, "-u-", false, ""},
	{PLUG, 4, UNPLUG, 4, 50, true, 0, -ENODEV, 0, "---", true, ""},
	{PLUG, 4, PLUG, 5, 50, true, 0, 0, 0, "-bb", true, ""},
	{PLUG, 4, LOAD, 0, 50, true, 0, 0, -EEXIST, "-b-", true, ""},
	{PLUG, 4, PCI_READ, 4, 50, true, 0, 0, -ENOENT, "-b-", true, ""},
	// a removal runs: the card is removed once
	{UNPLUG, 3, UNPLUG, 3, 50, true, 1, 0, -ENODEV, "---", true, ""},
	{UNPLUG, 3, UNLOAD, 0, 50, true, 1, 0, 0, "---", false, ""},
	{UNPLUG, 3, PLUG, 4, 50, true, 1, 0, 0, "-b-", true, ""},
	{UNPLUG, 3, NET_READ, 0, 50, true, 1, 0, -ENOENT, "---", true, ""},
	{UNPLUG, 3, PCI_READ, 3, 50, true, 1, 0, -ENOENT, "---", true, ""},
	{UNPLUG, 3, PROC_READ, 0, 50, true, 1, 0, 0, "---", true, ""},
	// the exit runs: the module is going
	{UNLOAD, 0, UNLOAD, 0, 50, true, 1, 0, -EBUSY, "u--", false, ""},
	{UNLOAD, 0, UNLOAD, 0, 150, true, 1, 0, -EBUSY, "u--", false, ""},
	{UNLOAD, 0, UNPLUG, 3, 50, true, 1, 0, 0, "---", false, ""},
	{UNLOAD, 0, UNPLUG, 3, 150, true, 1, 0, 0, "---", false, ""},
	{UNLOAD, 0, UNPLUG, 4, 50, true, 2, 0, 0, "u--", false, ""},
	{UNLOAD, 0, PLUG, 4, 50, true, 1, 0, 0, "uu-", false, ""},
	{UNLOAD, 0, LOAD, 0, 150, true, 1, 0, -EEXIST, "u--", false, ""},
	{UNLOAD, 0, OPEN, 0, 150, true, 1, 0, -ENXIO, "u--", false, ""},
	{UNLOAD, 0, PROC_READ, 0, 150, true, 1, 0, -ENOENT, "u--", false, ""},
	{UNLOAD, 0, NET_READ, 0, 50, true, 1, 0, -ENOENT, "u--", false, ""},
	// a handler of a net device's file runs: it holds the device and the module
	{NET_READ, 0, UNLOAD, 0, 50, true, 1, 0, -EBUSY, "b--", true, "slot 3 id 5a5a"},
	{NET_READ, 0, UNPLUG, 3, 50, true, 1, 0, 0, "---", true, "slot 3 id 5a5a"},
	{NET_READ, 0, NET_READ, 0, 50, true, 1, 0, 0, "b--", true, "slot 3 id 5a5a"},
	// a handler of a PCI device's file runs: likewise
	{PCI_READ, 3, UNLOAD, 0, 50, true, 1, 0, -EBUSY, "b--", true, "0000:00:03.0 irq 40"},
	{PCI_READ, 3, UNPLUG, 3, 50, true, 1, 0, 0, "---", true, "0000:00:03.0 irq 40"},
	// a node being opened, a /proc file read
	{OPEN, 0, UNLOAD, 0, 50, true, 1, 0, -EBUSY, "b--", true, ""},
	{OPEN, 0, UNPLUG, 3, 50, true, 1, 0, 0, "---", true, ""},
	{PROC_READ, 0, UNLOAD, 0, 50, true, 1, 0, -EBUSY, "b--", true, "cards 1"},
	{PROC_READ, 0, UNPLUG, 3, 50, true, 1, 0, 0, "---", true, ""},
};

/* One process per pair under ctest: a crash names its pair. */
struct Overlap : ::testing::TestWithParam<Pair> {};

TEST_P(Overlap, WaitsIsRefusedOrIsHarmless)
{
	SCOPED_TRACE(describe(GetParam()));
	run_pair(GetParam());
}

std::string pair_name(const ::testing::TestParamInfo<Pair> &info)
{
	const char *const words[] = {"Load",     "LoadOther",   "Unload",  "Plug",
				     "Unplug",   "NetFile",     "PciFile", "OpenNode",
				     "ProcRead", "UnloadSecond"};
	const Pair &p = info.param;
	std::string of = p.second_slot ? "Of" + std::to_string(p.second_slot) : "";
	return std::string(words[p.first]) + "Then" + words[p.second] + of + "At" +
	       std::to_string(p.at);
}

INSTANTIATE_TEST_SUITE_P(Pairs, Overlap, ::testing::ValuesIn(kPairs), pair_name);

/* An init that fails after another module was loaded while it slept
 * takes its own record off the list, not the other's. */
TEST(OverlapInit, FailedInitLeavesTheModuleLoadedMeanwhile)
{
	Pair p = {LOAD, 0, LOAD_OTHER, 0, 50, false, 0, -ENOMEM, 0, "---", false, ""};
	std::vector<std::string> mods;
	run_pair(p, FAIL_INIT, &mods);
	EXPECT_EQ(std::vector<std::string>{"kxt_clean"}, mods);
}

/* A driver that leaves the bus while another one probes a new card is
 * not tried on it any more: its module may be gone by then. */
TEST(OverlapDrivers, DriverLeavingDuringAnotherOnesProbeIsNotTried)
{
	Pair p = {PLUG, 4, UNLOAD_SECOND, 0, 50, true, 0, 0, 0, "-u-", true, ""};
	std::vector<std::string> mods;
	run_pair(p, SECOND_COPY, &mods);
	EXPECT_EQ(std::vector<std::string>{"kxt_card"}, mods);
}

} // namespace
