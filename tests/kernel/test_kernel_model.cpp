// Kernel stand-in with the SHDSL card model: a device that leaves the bus
// while a driver still maps it keeps its model until the mapping goes, so
// the leak is reported at unload and the model is never used once freed.
// And the SHDSL driver's own operations, overlapping in two tasks.
#include <gtest/gtest.h>

#include <kx/kx.h>
#include <linux/workqueue.h>
#include <sdfe4.h>

#include <cstdlib>
#include <string>

namespace {

TEST(CardModel, MappingKeptAfterRemovalIsALeakNotAUseAfterFree)
{
	kx_boot(0);
	ASSERT_EQ(0, kx_module_load(KXT_CARD_LEAK_MAP));
	sdfe4_config cfg;
	cfg.slot = 2;
	sdfe4 *c = sdfe4_add(cfg);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ("kxt_card_leak_map", kx_pci_driver_of(c->pdev));
	sdfe4_remove(c); // the driver's removal keeps its mapping
	EXPECT_EQ(nullptr, kx_pci_find(0, 2, 0));
	EXPECT_EQ(1, kx_module_unload("kxt_card_leak_map"));
	EXPECT_NE(std::string::npos, kx_log().find("<3>kx: kxt_card_leak_map: unload left ioremap"))
		<< kx_log();
	EXPECT_EQ(1, kx_leaks_take());
	EXPECT_TRUE(kx_resources().empty());
	EXPECT_EQ(0, kx_halt());
}


#ifdef LINTRA_MODULE
enum LOp { L_LOAD, L_UNLOAD, L_PLUG, L_UNPLUG };

struct LTask {
	struct work_struct work;
	LOp op;
	const int *other_done; // the other task's flag
	int other_done_then;   // ... when this one began
	int rc;
	int done;
	sdfe4 *card;
};

void run_ltask(void *data)
{
	auto *t = (LTask *)data;
	t->other_done_then = *t->other_done;
	switch (t->op) {
	case L_LOAD:
		t->rc = kx_module_load(LINTRA_MODULE);
		break;
	case L_UNLOAD:
		t->rc = kx_module_unload("lintra");
		break;
	case L_PLUG:
		t->card = sdfe4_add(sdfe4_config());
		t->rc = t->card ? 0 : -ENODEV;
		break;
	case L_UNPLUG:
		t->rc = kx_pci_remove(0, 2, 0);
		break;
	}
	t->done = 1;
}

struct LPair {
	const char *id;
	const char *name;
	bool loaded, card; // before: the driver loaded, a card in slot 2
	LOp first, second;
	uint32_t first_at, second_at; // ms from the start
	int first_rc, second_rc;
	const char *bus; // slot 2 at the end: '-' none, 'u' unbound, 'b' bound
	bool loaded_after;
};

/* The probe of a card takes about 4 s; a card's removal while a monitor
 * pass waits for slow acknowledgements (from 2 s after the probe on)
 * about 1.5 s more. */
const LPair kLintraPairs[] = {
	{"UnloadDuringInit", "unload during the init's probe", false, true, L_LOAD, L_UNLOAD, 0,
	 1000, 0, -EBUSY, "b", true},
	{"UnloadDuringProbe", "unload during a hot-plug probe", true, false, L_PLUG, L_UNLOAD, 0,
	 1000, 0, 0, "u", false},
	{"UnplugDuringProbe", "unplug during a hot-plug probe", true, false, L_PLUG, L_UNPLUG, 0,
	 1000, -ENODEV, 0, "-", true},
	{"UnloadDuringExit", "second unload during the exit", true, true, L_UNLOAD, L_UNLOAD, 2100,
	 2600, 0, -EBUSY, "u", false},
	{"UnplugDuringExit", "unplug during the exit", true, true, L_UNLOAD, L_UNPLUG, 2100, 2600,
	 0, 0, "-", false},
	{"UnplugDuringRemoval", "second unplug during the removal", true, true, L_UNPLUG, L_UNPLUG,
	 2100, 2600, 0, -ENODEV, "-", true},
	{"UnloadDuringRemoval", "unload during the removal", true, true, L_UNPLUG, L_UNLOAD, 2100,
	 2600, 0, 0, "-", false},
};

void PrintTo(const LPair &p, std::ostream *os)
{
	*os << p.name;
}

struct LintraOverlap : ::testing::TestWithParam<LPair> {};

TEST_P(LintraOverlap, WaitsOrIsRefused)
{
	std::string fw = std::string(getenv("KX_ROOT")) + "/lib/firmware/";
	ASSERT_EQ(0, sdfe4_write_file(fw + "dfe.bin", sdfe4_make_dfe(1)));
	ASSERT_EQ(0, sdfe4_write_file(fw + "idc.bin", sdfe4_make_idc(2)));
	const LPair &p = GetParam();
	{
		SCOPED_TRACE(p.name);
		kx_boot(0);
		sdfe4 *c = nullptr;
		if (p.loaded) {
			ASSERT_EQ(0, kx_module_load(LINTRA_MODULE));
		}
		if (p.card) {
			c = sdfe4_add(sdfe4_config());
			ASSERT_NE(nullptr, c);
		}
		if (p.loaded && p.card) {
			// the next monitor pass waits for slow acknowledgements
			c->ack_delay_ms = 1500;
			sdfe4_link_state(c, 0, 3);
			kx_advance(1);
		}
		LTask a = {}, b = {};
		a.op = p.first;
		a.other_done = &b.done;
		b.op = p.second;
		b.other_done = &a.done;
		workqueue_struct *qa, *qb;
		{
			kx_call k;
			qa = create_workqueue("first");
			qb = create_workqueue("second");
			INIT_WORK(&a.work, run_ltask, &a);
			INIT_WORK(&b.work, run_ltask, &b);
			queue_delayed_work(qa, &a.work, p.first_at);
			queue_delayed_work(qb, &b.work, p.second_at);
		}
		kx_advance(20000);
		EXPECT_EQ(1, a.done);
		EXPECT_EQ(1, b.done);
		EXPECT_EQ(0, b.other_done_then) << "the second came too late";
		EXPECT_EQ(p.first_rc, a.rc);
		EXPECT_EQ(p.second_rc, b.rc);
		pci_dev *d = kx_pci_find(0, 2, 0);
		EXPECT_EQ(p.bus, std::string(!d ? "-" : kx_pci_driver_of(d).empty() ? "u" : "b"));
		EXPECT_EQ(p.loaded_after, kx_module_loaded("lintra"));
		EXPECT_EQ(0, kx_bug_count()) << kx_log();
		EXPECT_EQ(0, kx_leak_count()) << kx_log();
		std::string log = kx_log();
		size_t exits = 0;
		for (size_t at = log.find("Unload lintra driver"); at != std::string::npos;
		     at = log.find("Unload lintra driver", at + 1))
			exits++;
		EXPECT_EQ(p.loaded_after ? 0u : 1u, exits);
		{
			kx_call k;
			destroy_workqueue(qa);
			destroy_workqueue(qb);
		}
		sdfe4_remove(c ? c : a.card);
		if (kx_module_loaded("lintra")) {
			EXPECT_EQ(0, kx_module_unload("lintra")) << kx_log();
		}
		EXPECT_EQ(0, kx_halt());
	}
}

INSTANTIATE_TEST_SUITE_P(Lintra, LintraOverlap, ::testing::ValuesIn(kLintraPairs),
			 [](const ::testing::TestParamInfo<LPair> &i) {
				 return std::string(i.param.id);
			 });
#endif

} // namespace
