// Card probe and removal, chip bring-up and firmware download.
#include "lintra_fixture.h"

#include <linux/delay.h>
#include <linux/workqueue.h>

#include <algorithm>
#include <cstring>

namespace {

/* The card leaves nothing of the driver behind and is unbound. */
void expect_clean(sdfe4 *c, const char *mod)
{
	EXPECT_EQ("", kx_pci_driver_of(c->pdev));
	EXPECT_EQ(0, kx_pci_enable_count(c->pdev));
	EXPECT_EQ(nullptr, pci_get_drvdata(c->pdev));
	for (const auto &r : kx_resources(mod))
		if (r.kind != "pci_driver")
			ADD_FAILURE() << "left behind: " << r.kind << " " << r.desc;
	EXPECT_TRUE(kx_netdevs().empty());
	std::vector<std::string> names;
	kx_sysfs_list("/sys/bus/pci/drivers/lintra", &names);
	for (const auto &n : names)
		EXPECT_EQ(std::string::npos, n.find("dsl")) << n;
}

TEST_F(Lintra, ProbeBootsTheChipAndConfiguresFourChannels)
{
	sdfe4 *c = card(2);
	std::string log = kx_log();
	EXPECT_TRUE(has(log, "<5>Load lintra driver\n"));
	EXPECT_TRUE(c->dfe.booted);
	EXPECT_TRUE(c->idc.booted);
	EXPECT_EQ(6144u, c->dfe.blocks);
	EXPECT_EQ(5634u, c->idc.blocks);
	EXPECT_EQ((std::vector<uint32_t>{0, 0x100, 0x10000, 0x10100, 0x1000001}), c->dfe.ctrl_log);
	EXPECT_EQ((std::vector<uint32_t>{0, 0x100, 0x10000, 0x10100, 1}), c->idc.ctrl_log);
	EXPECT_EQ((std::vector<uint32_t>{6, 1}), c->idc.dtpnt_log);
	EXPECT_EQ(1, c->dfe.starts);
	ASSERT_EQ(1u, c->aux_log.size());
	EXPECT_EQ(0xA9, c->aux_log[0].first);
	EXPECT_EQ(0x0Au, c->aux_log[0].second);
	EXPECT_FALSE(has(log, "to fast")) << log;
	EXPECT_EQ((std::vector<std::string>{"dsl00", "dsl01", "dsl02", "dsl03"}), kx_netdevs());

	// set-up messages per channel, then one configuration per channel
	std::vector<sdfe4_msg> all = sdfe4_cmds(c);
	ASSERT_GE(all.size(), 12u);
	for (int ch = 0; ch < 4; ch++) {
		EXPECT_EQ(0x008, all[3 * ch].id);
		EXPECT_EQ((std::vector<uint32_t>{0}), all[3 * ch].words);
		EXPECT_EQ(0x020, all[3 * ch + 1].id);
		EXPECT_EQ((std::vector<uint32_t>{(uint32_t)ch, 1, 0xFF, 1, 0, 0, 0xFF03, 0, 0}),
			  all[3 * ch + 1].words);
		EXPECT_EQ(0x01A, all[3 * ch + 2].id);
		EXPECT_EQ((std::vector<uint32_t>{(uint32_t)ch, 1, 1, 0, 0, 0, 0}),
			  all[3 * ch + 2].words);
	}
	std::vector<sdfe4_msg> resets = sdfe4_cmds(c, 0x160);
	ASSERT_EQ(4u, resets.size());
	for (int ch = 0; ch < 4; ch++)
		EXPECT_EQ((uint32_t)ch, resets[ch].words[0]);

	// defaults of every channel before any link state
	tmx7_card *k = drv(c);
	EXPECT_EQ(0u, k->mpair);
	for (int ch = 0; ch < 4; ch++) {
		const tmx7_chan &x = k->chan[ch];
		EXPECT_EQ(0u, x.role);
		EXPECT_EQ(6u, x.tcpam);
		EXPECT_EQ(15296, x.rate);
		EXPECT_EQ(0u, x.annex);
		EXPECT_EQ(1u, x.clkmode);
		EXPECT_EQ(0u, x.pbo_mode);
		EXPECT_EQ(0, x.pbo_count);
		EXPECT_EQ(0, x.crc16);
		EXPECT_EQ(0xFF, x.fill);
		EXPECT_EQ(1, x.on_off);
	}
}

TEST_F(Lintra, ChipInitWritesResetThenRegistersInOrder)
{
	sdfe4 *c = card(2);
	std::vector<std::pair<uint32_t, uint8_t>> want = {
		{0x20, 0x00}, {0x20, 0xA3}, {0x24, 0x08}, {0x25, 0x08}, {0x26, 0x08}, {0x27, 0x08},
		{0x14, 0x00}, {0x15, 0x34}, {0x1D, 0x84}, {0x12, 0x02}, {0x18, 0xFF}, {0x19, 0xFF},
		{0x1A, 0xF3}, {0x1B, 0x00}, {0x0D, 0x07}, {0x08, 0x03}, {0x1E, 0x7F}, {0x0E, 0x01},
	};
	ASSERT_GE(c->writes.size(), want.size());
	std::vector<std::pair<uint32_t, uint8_t>> got(c->writes.begin(),
						      c->writes.begin() + (long)want.size());
	EXPECT_EQ(want, got);
}

TEST_F(Lintra, ModuleInformationAndExitLine)
{
	load();
	EXPECT_EQ((std::vector<std::string>{
			  "Driver for shdsl modules platform KX-40L. Version 1.0\n"}),
		  kx_module_info("lintra", "description"));
	EXPECT_EQ((std::vector<std::string>{"1.0"}), kx_module_info("lintra", "version"));
	EXPECT_EQ((std::vector<std::string>{"GPL"}), kx_module_info("lintra", "license"));
	EXPECT_EQ((std::vector<std::string>{"pci:v00000055d00000095sv*sd*bc*sc*i*"}),
		  kx_module_info("lintra", "alias"));
	// another device id is not probed
	kx_pci_desc other;
	other.slot = 9;
	other.vendor = 0x0055;
	other.device = 0x009C;
	other.bar[0].start = 0x1F000000;
	other.bar[0].len = 4096;
	ASSERT_NE(nullptr, kx_pci_add(other));
	EXPECT_EQ("", kx_pci_driver_of(kx_pci_find(0, 9, 0)));
	EXPECT_EQ(0, kx_module_unload("lintra"));
	loaded = false;
	EXPECT_TRUE(has(kx_log(), "<5>Unload lintra driver\n"));
}

struct SubsysCase {
	uint16_t subdevice;
	bool bound;
	const char *pwr_source;
};

TEST_F(Lintra, SubsystemIdGivesPowerSourceOrRefusal)
{
	load();
	const SubsysCase cases[] = {{4, true, "0"}, {5, true, "1"}, {0, true, "1"}, {7, false, ""}};
	int slot = 2;
	for (const auto &k : cases) {
		SCOPED_TRACE(k.subdevice);
		kx_log_clear();
		sdfe4_config cfg;
		cfg.slot = slot;
		cfg.subdevice = k.subdevice;
		sdfe4 *c = add(cfg);
		ASSERT_NE(nullptr, c);
		if (k.bound) {
			EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
			std::string ifname = "dsl" + std::to_string(slot - 2) + "1";
			EXPECT_EQ(k.pwr_source, rd(ifname, "pwr_source"));
		} else {
			std::string log = kx_log();
			EXPECT_TRUE(has(
				log,
				"<5>lintra: error hardware PCI Subsystem ID for module\n<5>lintra: tmx7_probe_one init card faild \n"))
				<< log;
			EXPECT_EQ("", kx_pci_driver_of(c->pdev));
			EXPECT_EQ(0, kx_pci_enable_count(c->pdev));
			EXPECT_EQ(0u, c->frame_count);
		}
		drop(c);
		slot++;
	}
}

TEST_F(Lintra, FailedProbesReturnTheirErrors)
{
	load_unit();
	auto *driver = sym<pci_driver *>("tmx7_driver");
	ASSERT_NE(nullptr, driver);
	pci_device_id id = {0x55, 0x95, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};

	// subsystem 7: never bound, probed again by hand
	sdfe4_config cfg;
	cfg.subdevice = 7;
	sdfe4 *c = add(cfg);
	ASSERT_NE(nullptr, c);
	{
		kx_call k;
		EXPECT_EQ(-19, driver->probe(c->pdev, &id));
	}
	// BAR0 of 8192 bytes
	sdfe4_config big;
	big.slot = 3;
	big.bar_len = 8192;
	sdfe4 *b = add(big);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ("", kx_pci_driver_of(b->pdev));
	{
		kx_call k;
		EXPECT_EQ(-19, driver->probe(b->pdev, &id));
	}
	// region busy twice: -16; once: the second claim takes it
	sdfe4_config good;
	good.slot = 4;
	good.subdevice = 7; // keep it unbound while probing by hand
	sdfe4 *g = add(good);
	kx_log_clear();
	kx_fail(KX_FAIL_REGION, 1, 2);
	{
		kx_call k;
		EXPECT_EQ(-16, driver->probe(g->pdev, &id));
	}
	EXPECT_TRUE(has(kx_log(), "<5>lintra: error requets mem region (1c040000-1c040fff)\n"))
		<< kx_log();
	kx_fail(KX_FAIL_IOREMAP);
	{
		kx_call k;
		EXPECT_EQ(-19, driver->probe(g->pdev, &id));
	}
	kx_fail(KX_FAIL_PCI_ENABLE);
	{
		kx_call k;
		EXPECT_EQ(-19, driver->probe(g->pdev, &id));
	}
	for (sdfe4 *x : {c, b, g})
		expect_clean(x, "lintra_unit");
}

struct FaultCase {
	const char *name;
	kx_fault kind;
	int nth;
	int times;
	const char *line; // expected in the log, "" for none
	bool bound;
};

TEST_F(Lintra, FailureAtEachProbeStepLeavesNothingBehind)
{
	const FaultCase cases[] = {
		{"enable", KX_FAIL_PCI_ENABLE, 1, 1, "", false},
		{"record", KX_FAIL_KMALLOC, 1, 1, "<5>lintra: Cannot allocate kernel memory\n",
		 false},
		{"region once", KX_FAIL_REGION, 1, 1, "", true},
		{"region twice", KX_FAIL_REGION, 1, 2, "error requets mem region", false},
		{"mapping", KX_FAIL_IOREMAP, 1, 1, "<5>lintra: tmx7_probe_one init card faild \n",
		 false},
		{"interrupt", KX_FAIL_IRQ, 1, 1, "unable to get IRQ 22 \n", false},
		{"dfe.bin", KX_FAIL_FIRMWARE, 1, 1,
		 "<5>lintra: tmx7_socrate_init DFE firmware file not found! \n", false},
		{"idc.bin", KX_FAIL_FIRMWARE, 2, 1,
		 "<5>lintra: tmx7_socrate_init IDC firmware file not found! \n", false},
		{"netdev 0", KX_FAIL_NETDEV_ALLOC, 1, 1, "<5>error while alloc_netdev #0\n", false},
		{"netdev 3", KX_FAIL_NETDEV_ALLOC, 4, 1, "<5>error while alloc_netdev #3\n", false},
		{"register 0", KX_FAIL_NETDEV_REGISTER, 1, 1,
		 "<5>tmx7lan: error(-12) while register device dsl00\n", false},
		{"register 2", KX_FAIL_NETDEV_REGISTER, 3, 1,
		 "<5>lintra: tmx7_net_init Error, if_pocessed = 2 \n", false},
		{"group 1", KX_FAIL_SYSFS_GROUP, 2, 1, "<3>dsl01: unable to create sysfs entires\n",
		 false},
		{"device link 0", KX_FAIL_SYSFS_LINK, 1, 1,
		 "<3>dsl00: unable to create sysfs entires\n", false},
		{"driver link 0", KX_FAIL_SYSFS_LINK, 2, 1, "", true},
	};
	load();
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		kx_log_clear();
		kx_fail_clear();
		kx_fail(k.kind, k.nth, k.times);
		sdfe4 *c = add(sdfe4_config());
		ASSERT_NE(nullptr, c);
		kx_fail_clear();
		std::string log = kx_log();
		if (*k.line) {
			EXPECT_TRUE(has(log, k.line)) << log;
		}
		if (k.bound) {
			EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
			EXPECT_EQ(4u, kx_netdevs().size());
			drop(c);
			continue;
		}
		expect_clean(c, "lintra");
		drop(c);
	}
	// the driver still probes a good card afterwards
	sdfe4 *c = add(sdfe4_config());
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
}

/* One user of a control file, run from its own task. */
struct file_user {
	struct work_struct work;
	const char *path;
	const char *text; // written; NULL: read
	std::string got;
	int rc;
	int done;
};

void use_file(void *data)
{
	auto *u = (file_user *)data;
	u->rc = u->text ? kx_sysfs_write(u->path, u->text) : kx_sysfs_read(u->path, &u->got);
	u->done = 1;
}

/* Users of dsl00 that come (as udev does, on its hot-plug event) while the
 * probe is paused before it registers dsl01: a statistics read that goes
 * into its handler and waits there for the chip, and a read and a write
 * that have their files but enter the handler only once the probe is
 * over. */
struct early_users {
	workqueue_struct *wq[3]; // one task each
	file_user inside, held_read, held_write;
	int paused;
};

const char kInside[] = "/sys/class/net/dsl00/qk_private/statistics";
const char kHeldRead[] = "/sys/class/net/dsl00/qk_private/pwron";
const char kHeldWrite[] = "/sys/class/net/dsl00/qk_private/mode";

void start_users(const char *name, void *ctx)
{
	auto *e = (early_users *)ctx;
	if (strcmp(name, "dsl01") != 0 || e->paused++)
		return;
	queue_work(e->wq[0], &e->inside.work);
	queue_work(e->wq[1], &e->held_read.work);
	queue_work(e->wq[2], &e->held_write.work);
	msleep(20);
}

void hold_late_ones(const char *path, void *)
{
	if (strcmp(path, kInside) != 0)
		msleep(60000);
}

/* A probe that fails once dsl00 has its files frees nothing under them:
 * a handler in flight gets its reply from the card, which stays until it
 * is done; one that enters later finds the card gone (freed memory, for
 * ASan).  Failures at each later step of the interfaces. */
TEST_F(Lintra, ProbeFailingAfterTheFirstInterfaceWaitsForItsFiles)
{
	const FaultCase cases[] = {
		{"register 1", KX_FAIL_NETDEV_REGISTER, 2, 1,
		 "<5>tmx7lan: error(-12) while register device dsl01\n", false},
		{"group 1", KX_FAIL_SYSFS_GROUP, 2, 1, "<3>dsl01: unable to create sysfs entires\n",
		 false},
		{"netdev 2", KX_FAIL_NETDEV_ALLOC, 3, 1, "<5>error while alloc_netdev #2\n", false},
		{"device link 2", KX_FAIL_SYSFS_LINK, 5, 1,
		 "<3>dsl02: unable to create sysfs entires\n", false},
		{"register 3", KX_FAIL_NETDEV_REGISTER, 4, 1,
		 "<5>tmx7lan: error(-12) while register device dsl03\n", false},
	};
	load();
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		early_users e = {};
		e.inside.path = kInside;
		e.held_read.path = kHeldRead;
		e.held_write.path = kHeldWrite;
		e.held_write.text = "1";
		{
			kx_call call;
			for (auto &q : e.wq)
				q = create_workqueue("udev");
			INIT_WORK(&e.inside.work, use_file, &e.inside);
			INIT_WORK(&e.held_read.work, use_file, &e.held_read);
			INIT_WORK(&e.held_write.work, use_file, &e.held_write);
		}
		kx_log_clear();
		kx_netdev_hook(start_users, &e);
		kx_sysfs_hook(hold_late_ones, nullptr);
		kx_fail(k.kind, k.nth, k.times);
		sdfe4_config cfg;
		cfg.setup = [](sdfe4 *m) { m->ack_delay_ms = 1500; };
		sdfe4 *c = add(cfg);
		ASSERT_NE(nullptr, c);
		kx_fail_clear();
		kx_netdev_hook(nullptr, nullptr);
		EXPECT_EQ(1, e.paused);
		EXPECT_TRUE(has(kx_log(), k.line)) << kx_log();
		// the probe waited for the handler in flight, not for the others
		EXPECT_EQ(1, e.inside.done);
		EXPECT_EQ(0, e.inside.rc);
		EXPECT_TRUE(has(e.inside.got, "\tTX: To line=")) << e.inside.got;
		EXPECT_EQ(0, e.held_read.done);
		EXPECT_EQ(0, e.held_write.done);
		EXPECT_EQ("", kx_pci_driver_of(c->pdev));
		kx_advance(61000);
		kx_sysfs_hook(nullptr, nullptr);
		EXPECT_EQ(1, e.held_read.done);
		EXPECT_EQ(-ENODEV, e.held_read.rc);
		EXPECT_EQ(1, e.held_write.done);
		EXPECT_EQ(-ENODEV, e.held_write.rc);
		expect_clean(c, "lintra");
		{
			kx_call call;
			for (auto *q : e.wq)
				destroy_workqueue(q);
		}
		EXPECT_EQ(0, kx_bug_count()) << kx_log();
		drop(c);
	}
}

TEST_F(Lintra, InterruptRefusedBeforeTheChipIsTouched)
{
	load();
	kx_fail(KX_FAIL_IRQ);
	sdfe4 *c = add();
	EXPECT_TRUE(c->writes.empty());
	EXPECT_TRUE(has(
		kx_log(),
		"<5>lintra: tmx7_socrate_init tmx7card0: unable to get IRQ 22 \n<5>lintra: tmx7_init_card socrate init faild \n"))
		<< kx_log();
	expect_clean(c, "lintra");
}

TEST_F(Lintra, CardsAreNumberedInProbeOrderNeverReused)
{
	load();
	auto irq_names = [] {
		std::vector<std::string> v;
		for (const auto &r : kx_resources("lintra"))
			if (r.kind == "irq")
				v.push_back(r.desc);
		std::sort(v.begin(), v.end());
		return v;
	};
	sdfe4_config a;
	a.slot = 2;
	sdfe4 *first = add(a);
	sdfe4_config b;
	b.slot = 3;
	add(b);
	EXPECT_EQ((std::vector<std::string>{"irq 22 (tmx7card0)", "irq 23 (tmx7card1)"}),
		  irq_names());
	drop(first);
	add(a);
	EXPECT_EQ((std::vector<std::string>{"irq 22 (tmx7card2)", "irq 23 (tmx7card1)"}),
		  irq_names());
	bool region = false;
	for (const auto &r : kx_resources("lintra"))
		region |= r.desc == "mem region 1c020000-1c020fff (tmx7card2)";
	EXPECT_TRUE(region);
}

TEST_F(Lintra, RemovalAndUnloadTakeEverythingDown)
{
	sdfe4 *c = card(2);
	sdfe4_config b;
	b.slot = 5;
	sdfe4 *d = add(b);
	ASSERT_EQ(8u, kx_netdevs().size());
	kx_log_clear();
	drop(c);
	EXPECT_EQ(4u, kx_netdevs().size());
	EXPECT_EQ(0, kx_pci_enable_count(kx_pci_find(0, 2, 0)));
	// unloading with a card bound runs its removal
	EXPECT_EQ(0, kx_module_unload("lintra"));
	loaded = false;
	EXPECT_TRUE(kx_netdevs().empty());
	EXPECT_EQ("", kx_pci_driver_of(d->pdev));
	EXPECT_TRUE(kx_resources("lintra").empty());
}

/* An unload tried from the start of a control file's handler, in the
 * handler's own task. */
struct unload_attempt {
	int armed;
	int rc;
	bool still_loaded;
};

void unload_before_handler(const char *, void *ctx)
{
	auto *u = (unload_attempt *)ctx;
	if (!u->armed)
		return;
	u->armed = 0;
	u->rc = kx_module_unload("lintra");
	u->still_loaded = kx_module_loaded("lintra");
}

/* A handler that runs pins the module, as an open sysfs file does: the
 * unload is refused until it has returned (else it would run on in code
 * that is gone), then goes through. */
TEST_F(Lintra, UnloadIsRefusedWhileAHandlerRuns)
{
	sdfe4 *c = card(2);
	const struct {
		const char *file;
		const char *text; // written; NULL: read
	} uses[] = {{"mode", nullptr}, {"mode", "1"}, {"statistics", nullptr}, {"statistics", "1"}};
	for (const auto &u : uses) {
		SCOPED_TRACE(std::string(u.file) + (u.text ? " written" : " read"));
		unload_attempt a = {1, 0, false};
		kx_sysfs_hook(unload_before_handler, &a);
		std::string got;
		int rc = u.text ? kx_sysfs_write(file("dsl00", u.file).c_str(), u.text)
				: kx_sysfs_read(file("dsl00", u.file).c_str(), &got);
		kx_sysfs_hook(nullptr, nullptr);
		EXPECT_EQ(-EBUSY, a.rc);
		EXPECT_TRUE(a.still_loaded);
		EXPECT_EQ(u.text ? (int)strlen(u.text) : 0, rc);
	}
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
	EXPECT_EQ(0, kx_module_unload("lintra"));
	loaded = false;
	EXPECT_EQ("", kx_pci_driver_of(c->pdev));
}

struct module_unload {
	struct work_struct work;
	int rc;
	int done;
};

void unload_lintra(void *data)
{
	auto *u = (module_unload *)data;
	u->rc = kx_module_unload("lintra");
	u->done = 1;
}

/* A read that comes while the module's exit runs (its removal waits for a
 * monitor pass) and whose handler would start only after the module is
 * gone. */
struct read_in_exit {
	file_user user;
	module_unload *unload;
	int unload_done_then;
	int hooks;
};

void read_during_exit(void *data)
{
	auto *r = (read_in_exit *)data;
	r->unload_done_then = r->unload->done;
	use_file(&r->user);
}

void sleep_past_the_exit(const char *, void *ctx)
{
	((read_in_exit *)ctx)->hooks++;
	msleep(60000);
}

/* A module whose exit runs is not entered any more: the file refuses at
 * once, before its handler. */
TEST_F(Lintra, FilesOfAModuleGoingAwayAreNotEntered)
{
	sdfe4 *c = card(2);
	// the next monitor pass waits for slow acknowledgements
	c->ack_delay_ms = 1500;
	sdfe4_link_state(c, 0, 3);
	kx_advance(1);
	module_unload u = {};
	read_in_exit r = {};
	r.user.path = kHeldRead;
	r.unload = &u;
	workqueue_struct *wq[2] = {};
	{
		kx_call call;
		wq[0] = create_workqueue("rmmod");
		wq[1] = create_workqueue("reader");
		INIT_WORK(&u.work, unload_lintra, &u);
		queue_delayed_work(wq[0], &u.work, 2100);
		INIT_WORK(&r.user.work, read_during_exit, &r);
		queue_delayed_work(wq[1], &r.user.work, 2300);
	}
	kx_sysfs_hook(sleep_past_the_exit, &r);
	kx_advance(70000);
	kx_sysfs_hook(nullptr, nullptr);
	EXPECT_EQ(1, u.done);
	EXPECT_EQ(0, u.rc);
	loaded = false;
	EXPECT_EQ(1, r.user.done);
	EXPECT_EQ(0, r.unload_done_then);
	EXPECT_EQ(-ENODEV, r.user.rc);
	EXPECT_EQ(0, r.hooks);
	{
		kx_call call;
		destroy_workqueue(wq[0]);
		destroy_workqueue(wq[1]);
	}
	EXPECT_EQ("", kx_pci_driver_of(c->pdev));
}

TEST_F(Lintra, ProbeGoesOnWhenTheFirmwareNeverReportsReady)
{
	load();
	sdfe4_config cfg;
	cfg.init_complete_ms = -1;
	uint32_t t0 = kx_jiffies();
	sdfe4 *c = add(cfg);
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
	EXPECT_TRUE(has(kx_log(), "<5>to fast!!!!!\n"));
	EXPECT_GE(kx_jiffies() - t0, 50000u);
	EXPECT_EQ("slave", rd("dsl02", "mode"));
	EXPECT_EQ(4u, sdfe4_cmds(c, 0x160).size());
}

// ---- firmware ----

struct CrcCase {
	const char *name;
	bool dfe;
	size_t crc_off;
	std::vector<std::string> lines;
	bool data_written; // the region after the code was written
};

TEST_F(Lintra, BadCrcFailsTheDownloadWithItsLines)
{
	const CrcCase cases[] = {
		{"dfe code",
		 true,
		 0x30000,
		 {"<5>lintra: sdfe4_download_DFE_fw CODE CRC: ",
		  "<5>lintra: sdfe4_download_DFE_fw Recieved CODE CRC: ",
		  "<5>lintra: sdfe4_download_DFE_fw Error: bad code CRC for DFE \n",
		  "<5>lintra: tmx7_socrate_init DFE firmware not download!!! \n"},
		 false},
		{"dfe data",
		 true,
		 0x30004,
		 {"<5>lintra: sdfe4_download_DFE_fw DATA CRC: ",
		  "<5>lintra: sdfe4_download_DFE_fw Error: bad data CRC for DFE \n"},
		 true},
		{"idc code",
		 false,
		 0x2C044,
		 {"<5>lintra: sdfe4_download_IDC_fw IDC CODE CRC: ",
		  "<5>lintra: sdfe4_download_IDC_fw Recieved IDC CODE CRC: ",
		  "<5>lintra: sdfe4_download_IDC_fw Error: bad code CRC for IDC \n",
		  "<5>lintra: tmx7_socrate_init IDC firmware not download!!! \n"},
		 false},
		{"idc data",
		 false,
		 0x2C048,
		 {"<5>lintra: sdfe4_download_IDC_fw Error: bad data CRC for IDC \n"},
		 true},
	};
	load();
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		std::vector<uint8_t> dfe = sdfe4_make_dfe(1), idc = sdfe4_make_idc(2);
		std::vector<uint8_t> &img = k.dfe ? dfe : idc;
		img[k.crc_off] ^= 0x01; // last byte of the CRC as sent, most significant first
		write_fw(dfe, idc);
		kx_log_clear();
		sdfe4 *c = add();
		std::string log = kx_log();
		for (const auto &l : k.lines)
			EXPECT_TRUE(has(log, l)) << l << "\n" << log;
		sdfe4_part &p = k.dfe ? c->dfe : c->idc;
		EXPECT_EQ(k.data_written, !p.data.empty());
		if (!k.dfe) {
			EXPECT_TRUE(c->dfe.booted);
		}
		expect_clean(c, "lintra");
		drop(c);
	}
	// the lines show the file's CRC and the chip's, most significant byte first
	std::vector<uint8_t> dfe = sdfe4_make_dfe(1);
	uint32_t good = (uint32_t)dfe[0x30000] | (uint32_t)dfe[0x30001] << 8 |
			(uint32_t)dfe[0x30002] << 16 | (uint32_t)dfe[0x30003] << 24;
	dfe[0x30000] ^= 0x01;
	write_fw(dfe, sdfe4_make_idc(2));
	kx_log_clear();
	sdfe4 *c = add();
	char want[160];
	snprintf(want, sizeof want,
		 "<5>lintra: sdfe4_download_DFE_fw CODE CRC: %02x %02x %02x %02x \n"
		 "<5>lintra: sdfe4_download_DFE_fw Recieved CODE CRC: %02x %02x %02x %02x \n",
		 good >> 24, (good >> 16) & 0xFF, (good >> 8) & 0xFF, (good & 0xFF) ^ 1, good >> 24,
		 (good >> 16) & 0xFF, (good >> 8) & 0xFF, good & 0xFF);
	EXPECT_TRUE(has(kx_log(), want)) << want << kx_log();
	drop(c);
}

TEST_F(Lintra, ShortFirmwareIsRefusedBeforeAnyFrame)
{
	load();
	std::vector<uint8_t> dfe = sdfe4_make_dfe(1);
	dfe.resize(196619);
	write_fw(dfe, sdfe4_make_idc(2));
	sdfe4 *c = add();
	EXPECT_EQ(0u, c->frame_count);
	EXPECT_TRUE(has(kx_log(), "<5>lintra: tmx7_socrate_init DFE firmware not download!!! \n"));
	expect_clean(c, "lintra");
	drop(c);

	std::vector<uint8_t> idc = sdfe4_make_idc(2);
	idc.resize(180299);
	write_fw(sdfe4_make_dfe(1), idc);
	c = add();
	EXPECT_TRUE(c->dfe.booted);
	EXPECT_EQ(0u, c->idc.ctrl_log.size() + c->idc.dtpnt_log.size() + c->idc.blocks);
	expect_clean(c, "lintra");
	drop(c);

	// longer files download; what is past the layout is ignored
	dfe = sdfe4_make_dfe(1);
	dfe.resize(dfe.size() + 100, 0xEE);
	write_fw(dfe, sdfe4_make_idc(2));
	c = add();
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
}

TEST_F(Lintra, FramesCarryBlocksAndPointerInWireOrder)
{
	sdfe4 *c = card(2);
	const sdfe4_frame *block = nullptr, *pointer = nullptr, *aux = nullptr;
	for (const auto &f : c->frames) {
		if (f.bytes.size() > 3 && f.bytes[1] == 0xF5 && f.bytes[3] == 0x03 && !block)
			block = &f;
		if (f.bytes.size() > 3 && f.bytes[1] == 0xF5 && f.bytes[3] == 0x41)
			pointer = &f;
		if (f.bytes.size() > 3 && f.bytes[1] == 0xF9)
			aux = &f;
	}
	ASSERT_TRUE(block && pointer && aux);
	// 9 words: 40 bytes in one block, then only the end mark
	EXPECT_EQ(40u, block->bytes.size());
	EXPECT_EQ((std::vector<std::pair<size_t, uint8_t>>{{40, 0xC0}}), block->marks);
	std::vector<uint8_t> img = sdfe4_make_dfe(1);
	EXPECT_EQ((std::vector<uint8_t>{0xF3, 0xF5, 0x00, 0x03, 0, 0, 0, 0, img[3], img[2], img[1],
					img[0]}),
		  std::vector<uint8_t>(block->bytes.begin(), block->bytes.begin() + 12));
	EXPECT_EQ((std::vector<uint8_t>{0xF3, 0xF5, 0x00, 0x41, 0x04, 0x03, 0x02, 0x01}),
		  pointer->bytes);
	EXPECT_EQ((std::vector<uint8_t>{0xF3, 0xF9, 0xA9, 0x0A, 0, 0, 0}), aux->bytes);
}

TEST_F(Lintra, UnansweredRsCommandsUseOneRetryBudget)
{
	// the AUX write is not an RS command; RS #1 is FWSTART
	auto starts = [](const sdfe4 *c) {
		size_t n = 0;
		for (const auto &f : c->frames)
			n += f.bytes.size() > 3 && f.bytes[3] == 0x61;
		return n;
	};
	sdfe4 *c = add();
	c->rs_no_reply = {1, 2, 3, 4, 5, 6, 7};
	uint32_t t0 = kx_jiffies();
	load();
	EXPECT_EQ(7u, starts(c));
	EXPECT_GE(kx_jiffies() - t0, 70000u);
	std::string log = kx_log();
	EXPECT_TRUE(has(
		log,
		"<5>lintra: sdfe4_rs_cmd Error: no ack \n<5>lintra: sdfe4_download_DFE_fw CMD_WR_REG_RS_FWSTART - Error! \n"))
		<< log;
	expect_clean(c, "lintra");
	drop(c);

	// the budget is spent: the next lost reply is not retried
	sdfe4_config lost;
	lost.setup = [](sdfe4 *m) { m->rs_no_reply = {1}; };
	c = add(lost);
	EXPECT_EQ(1u, starts(c));
	EXPECT_EQ("", kx_pci_driver_of(c->pdev));
	drop(c);
	c = add(); // a success refills it
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
	drop(c);

	// six lost replies: the seventh try is answered and the boot goes on
	ASSERT_EQ(0, kx_module_unload("lintra"));
	loaded = false;
	c = add();
	c->rs_no_reply = {1, 2, 3, 4, 5, 6};
	load();
	EXPECT_EQ(7u, starts(c));
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev)) << kx_log();
}

TEST_F(Lintra, BlockWriteIsTriedTwice)
{
	// RS #3 is the first code block of the DFE
	sdfe4 *c = add();
	c->rs_bad_ack.insert(3);
	load();
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev)) << kx_log();
	EXPECT_EQ(6145u, c->dfe.blocks);
	EXPECT_TRUE(has(kx_log(), "<5>lintra: sdfe4_rs_cmd Error: bad ack \n"));
	drop(c);
	ASSERT_EQ(0, kx_module_unload("lintra"));
	loaded = false;

	c = add();
	c->rs_bad_ack.insert(3);
	c->rs_bad_ack.insert(4);
	kx_log_clear();
	load();
	EXPECT_TRUE(has(kx_log(), "<5>lintra: sdfe4_download_DFE_fw Error write CODE DFE \n"))
		<< kx_log();
	EXPECT_EQ(2u, c->dfe.blocks);
	expect_clean(c, "lintra");
}

} // namespace

namespace {

TEST_F(Lintra, InitFailsWhenTheDriverCannotRegister)
{
	kx_fail(KX_FAIL_PCI_REGISTER);
	EXPECT_GT(0, kx_module_load(LINTRA_MODULE));
	EXPECT_FALSE(kx_module_loaded("lintra"));
	EXPECT_FALSE(has(kx_log(), "BUG")) << kx_log();
	EXPECT_EQ(0, kx_bug_count()) << kx_log();
	// loaded again it works
	load();
	sdfe4 *c = add();
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
}

/* A region that another owner holds is not taken from it. */
TEST_F(Lintra, BusyRegionOfAnotherOwnerIsKept)
{
	load();
	sdfe4_config cfg;
	unsigned long start = 0x1C000000ul + 2 * 0x10000ul;
	{
		kx_call call;
		ASSERT_NE(nullptr, request_mem_region(start, 4096, "other"));
	}
	kx_log_clear();
	sdfe4 *c = add(cfg);
	EXPECT_EQ("", kx_pci_driver_of(c->pdev));
	EXPECT_TRUE(has(kx_log(), "<5>lintra: error requets mem region (1c020000-1c020fff)\n"))
		<< kx_log();
	EXPECT_EQ(nullptr, pci_get_drvdata(c->pdev));
	bool held = false;
	for (const auto &r : kx_resources())
		held = held || (r.owner.empty() && r.desc.find("other") != std::string::npos);
	EXPECT_TRUE(held);
	kx_call call;
	release_mem_region(start, 4096);
}

/* The card's wait queue, message lock and reply slot are ready before the
 * interrupt is requested: a shared line may call the handler at once. */
TEST_F(Lintra, CardIsReadyForItsInterruptBeforeRequestingIt)
{
	load();
	sdfe4_config cfg;
	int checked = 0;
	cfg.setup = [&checked](sdfe4 *m) {
		// a message of id 0 is pending when the handler first runs
		m->rx_bytes = {0, 0, 0, 0};
		m->rx_words = 1;
		m->rx_pending = true;
		m->on_read = [&checked](sdfe4 *mm, uint32_t off) {
			if (off != 0x0C || checked)
				return;
			pci_dev *p = kx_pci_find(0, mm->cfg.slot, 0);
			tmx7_card *k = p ? (tmx7_card *)pci_get_drvdata(p) : nullptr;
			ASSERT_NE(nullptr, k);
			checked = 1;
			EXPECT_EQ(-1, k->ack_wait);
			EXPECT_EQ(1, k->cmd_lock.count);
			EXPECT_EQ(&k->cmd_lock.wait_list, k->cmd_lock.wait_list.next);
			EXPECT_EQ(0, k->init_complete);
		};
	};
	sdfe4 *c = add(cfg);
	EXPECT_EQ(1, checked);
	EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev));
	c->on_read = nullptr;
}

TEST_F(Lintra, ShortCrcReplyFailsTheDownload)
{
	load();
	for (int len : {3, 6}) {
		SCOPED_TRACE(len);
		kx_log_clear();
		sdfe4_config cfg;
		cfg.setup = [len](sdfe4 *m) { m->crc_reply_len = len; };
		sdfe4 *c = add(cfg);
		EXPECT_EQ("", kx_pci_driver_of(c->pdev));
		EXPECT_TRUE(has(kx_log(),
				"<5>lintra: sdfe4_download_DFE_fw CMD_RD_REG_RS_FWCRC - Error! \n"))
			<< kx_log();
		EXPECT_FALSE(has(kx_log(), "CODE CRC")) << kx_log();
		drop(c);
	}
}

} // namespace
