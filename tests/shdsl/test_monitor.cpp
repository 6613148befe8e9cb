// The link monitor and the multi-pair group set-ups.
#include "lintra_fixture.h"

#include <linux/workqueue.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sanitizer/asan_interface.h>

namespace {

typedef int (*card_fn)(tmx7_card *);
typedef int (*member_fn)(tmx7_card *, int);

struct Monitor : Lintra {
	sdfe4 *c = nullptr;
	tmx7_card *k = nullptr;

	void SetUp() override
	{
		Lintra::SetUp();
		c = card(2);
		k = drv(c);
		c->log.clear();
		kx_log_clear();
	}

	/* commands with this id after `from` in the log */
	std::vector<sdfe4_msg> cmds(int id, size_t from = 0)
	{
		std::vector<sdfe4_msg> v;
		for (size_t i = from; i < c->log.size(); i++)
			if (c->log[i].id == id)
				v.push_back(c->log[i]);
		return v;
	}

	void state(int ch, uint32_t s, uint32_t param = 0)
	{
		sdfe4_link_state(c, ch, s, param);
		kx_advance(1);
	}

	/* After a removal: the card's interfaces are gone, the queues the
	 * test ran it from end, and the kernel saw no fault. */
	void removed_clean(workqueue_struct *wq, workqueue_struct *wq2 = nullptr)
	{
		EXPECT_TRUE(kx_netdevs().empty());
		{
			kx_call call;
			destroy_workqueue(wq);
			if (wq2)
				destroy_workqueue(wq2);
		}
		EXPECT_EQ(0, kx_bug_count()) << kx_log();
		drop(c);
		c = nullptr;
	}
};

TEST_F(Monitor, LinkComesUpIsWatchedAndGoesDownOnApply)
{
	c->pmd_reply[{1, 0x4802}] = {0x00020001, 0x00001000, 0, 0,
				     0x04000000}; // master, 4096 kbit/s, TCPAM32
	state(1, 3);
	kx_advance(2100);
	std::vector<sdfe4_msg> lc = cmds(0x080);
	ASSERT_EQ(1u, lc.size());
	EXPECT_EQ((std::vector<uint32_t>{1, 1, 1}), lc[0].words);
	EXPECT_EQ("master", rd("dsl01", "mode"));
	EXPECT_EQ("4096", rd("dsl01", "rate"));
	EXPECT_EQ("TCPAM32", rd("dsl01", "tcpam"));
	EXPECT_NE(0, k->chan[1].up_since.tv_sec);

	sdfe4_link_up(c, 1);
	kx_advance(2100);
	EXPECT_TRUE(has(kx_log(), "<5>DSLAM dsl01: link is UP\n"));
	EXPECT_EQ(0xC8, c->reg[0x25]);
	kx_advance(10000);
	EXPECT_EQ(1u, cmds(0x080).size()); // up: no more link control
	long up = k->chan[1].up_since.tv_sec;

	c->reg[0x25] = 0;
	size_t mark = c->log.size();
	wr("dsl01", "apply_cfg", "1\n");
	kx_advance(2100 + 1000);
	EXPECT_TRUE(has(kx_log(), "<5>DSLAM dsl01: link is DOWN\n")) << kx_log();
	EXPECT_EQ(0, k->chan[1].up_since.tv_sec);
	EXPECT_EQ(0, k->chan[1].apply);
	EXPECT_GE((long)k->chan[1].total_uptime, 12 - 1);
	EXPECT_LE((long)k->chan[1].total_uptime, (long)(kx_jiffies() / 1000) - up);
	std::vector<sdfe4_msg> resets = cmds(0x160, mark);
	ASSERT_EQ(1u, resets.size());
	EXPECT_EQ(1u, resets[0].words[0]);
	EXPECT_EQ(0xC8, c->reg[0x25]); // still up until the chip says otherwise
}

TEST_F(Monitor, PeriodCountsFromTheEndOfThePass)
{
	state(0, 3);
	kx_advance(6500);
	std::vector<sdfe4_msg> lc = cmds(0x080);
	ASSERT_GE(lc.size(), 3u);
	// each pass: link control, then the two read-back messages
	for (size_t i = 0; i + 1 < lc.size(); i++) {
		uint32_t last = 0;
		for (const auto &m : c->log)
			if (m.at >= lc[i].at && m.at < lc[i + 1].at)
				last = m.at;
		EXPECT_GE(lc[i + 1].at - last, 2000u);
		EXPECT_LE(lc[i + 1].at - last, 2005u);
	}
	// a configuration in a pass delays the next one by its length
	uint32_t before = cmds(0x080).back().at;
	k->chan[3].apply = 1;
	kx_advance(4500);
	std::vector<sdfe4_msg> after = cmds(0x080);
	size_t i = 0;
	while (i < after.size() && after[i].at <= before)
		i++;
	ASSERT_LT(i + 1, after.size());
	EXPECT_GE(after[i + 1].at - after[i].at, 2000u + 600u);
}

struct LeaderCase {
	uint32_t mpair;
	std::vector<uint32_t> controlled;
};

TEST_F(Monitor, LinkControlByGroupLeaders)
{
	const LeaderCase cases[] = {
		{0, {0, 1, 2, 3}},
		{0x1000100, {0, 2}},
		{0x100, {0}},
		{0x1020300, {0}},
	};
	for (const auto &l : cases) {
		SCOPED_TRACE(l.mpair);
		k->mpair = l.mpair;
		for (int ch = 0; ch < 4; ch++)
			state(ch, 3);
		kx_advance(2000); // at least one whole pass
		size_t mark = c->log.size();
		kx_advance(2100);
		std::vector<uint32_t> got;
		for (const auto &m : cmds(0x080, mark))
			got.push_back(m.words[0]);
		std::sort(got.begin(), got.end());
		got.erase(std::unique(got.begin(), got.end()), got.end());
		EXPECT_EQ(l.controlled, got);
		// every channel reads back
		std::vector<uint32_t> read;
		for (const auto &m : c->log)
			if (m.id >= 0x180 && m.id <= 0x183 && m.words[0] == 0x4802)
				read.push_back((uint32_t)(m.id - 0x180));
		for (uint32_t ch = 0; ch < 4; ch++)
			EXPECT_NE(read.end(), std::find(read.begin(), read.end(), ch)) << ch;
		for (int ch = 0; ch < 4; ch++)
			state(ch, 1);
		c->log.clear();
	}
}

TEST_F(Monitor, ApplyOutsideUpOrDownStampsNothing)
{
	// state 3: no period closed, the stamp is cleared
	state(2, 3);
	kx_advance(2100);
	ASSERT_NE(0, k->chan[2].up_since.tv_sec);
	state(2, 2);
	k->chan[2].apply = 1;
	kx_advance(2100 + 1000);
	EXPECT_FALSE(has(kx_log(), "link is DOWN"));
	EXPECT_EQ(0, k->chan[2].up_since.tv_sec);
	EXPECT_EQ(0u, k->chan[2].total_uptime);
	// state 0 with no period: logged, but no time since boot is added
	state(2, 0);
	k->chan[2].apply = 1;
	kx_advance(2100 + 1000);
	EXPECT_TRUE(has(kx_log(), "<5>DSLAM dsl02: link is DOWN\n"));
	EXPECT_EQ(0u, k->chan[2].total_uptime);
}

TEST_F(Monitor, LinkDownReportFromTheChipReconfigures)
{
	state(3, 0, 4);
	kx_advance(2100 + 1000);
	std::vector<sdfe4_msg> r = cmds(0x160);
	ASSERT_EQ(1u, r.size());
	EXPECT_EQ(3u, r[0].words[0]);
	EXPECT_EQ(0, k->chan[3].apply);
}

TEST_F(Monitor, FailedConfigurationIsLoggedAndNotRepeated)
{
	c->ack_drop[0x160] = 1;
	k->chan[1].apply = 1;
	kx_advance(2100 + 31000);
	EXPECT_TRUE(has(kx_log(), "<5>Error: configure_channel 1\n")) << kx_log();
	size_t mark = c->log.size();
	kx_advance(6000);
	EXPECT_TRUE(cmds(0x160, mark).empty());
}

TEST_F(Monitor, GroupedApplyRunsTheSetUpByRole)
{
	wr("dsl00", "mpair", "1");
	EXPECT_TRUE(cmds(0x008).empty()); // writing the word configures nothing
	// slave (role 0) on channel 1
	k->chan[1].apply = 1;
	kx_advance(2100 + 3000);
	EXPECT_TRUE(has(kx_log(), "----------------MPAIR_SLAVE-------------")) << kx_log();
	EXPECT_EQ(1u, cmds(0x008).size());
	// a channel outside the group is configured alone
	c->log.clear();
	k->chan[3].apply = 1;
	kx_advance(2100 + 1000);
	EXPECT_TRUE(cmds(0x008).empty());
	EXPECT_EQ(1u, cmds(0x160).size());
	// unknown role: nothing is set up, the flag is cleared
	c->log.clear();
	k->chan[0].role = 3;
	k->chan[0].apply = 1;
	kx_advance(2100 + 1000);
	EXPECT_TRUE(c->log.empty());
	EXPECT_EQ(0, k->chan[0].apply);
	// two members in one pass: the group is set up twice
	k->chan[0].role = 1;
	k->chan[0].apply = 1;
	k->chan[1].apply = 1;
	kx_advance(2100 + 6000);
	EXPECT_EQ(2u, cmds(0x008).size());
	EXPECT_TRUE(
		has(kx_log(),
		    "<5>lintra: mpair_master -----------------------------------------\n<4> \n"));
}

TEST_F(Monitor, RemovalDuringAPassWaitsForIt)
{
	c->ack_delay_ms = 5000;
	state(0, 3);
	// into the next pass, which now waits for a slow acknowledgement
	kx_advance(2000 + 100);
	ASSERT_FALSE(cmds(0x080).empty());
	drop(c);
	EXPECT_TRUE(kx_resources("lintra").size() <= 1); // the driver record alone
	kx_advance(10000);
	EXPECT_EQ(0, kx_bug_count()) << kx_log();
}

// ---- multi-pair set-ups, called by hand ----

struct Mpair : Monitor {
	card_fn master = nullptr, slave = nullptr;

	void SetUp() override
	{
		Lintra::SetUp();
		c = card(2, true);
		k = drv(c);
		kx_call call;
		k->stopping = 1;
		cancel_delayed_work(&k->work);
		flush_scheduled_work();
		master = sym<card_fn>("mpair_master");
		slave = sym<card_fn>("mpair_slave");
		c->log.clear();
		kx_log_clear();
	}

	std::vector<uint32_t> chans(int id)
	{
		std::vector<uint32_t> v;
		for (const auto &m : cmds(id))
			v.push_back(id >= 0x180 && id <= 0x183 ? (uint32_t)(m.id - 0x180)
							       : m.words[0]);
		return v;
	}

	std::vector<uint32_t> tunnel_chans(int pmd_id)
	{
		std::vector<uint32_t> v;
		for (const auto &m : c->log)
			if (m.id >= 0x180 && m.id <= 0x183 && m.words[0] == (uint32_t)pmd_id)
				v.push_back((uint32_t)(m.id - 0x180));
		return v;
	}
};

TEST_F(Mpair, Membership)
{
	auto in = sym<member_fn>("is_chan_in_mpair");
	const std::pair<uint32_t, std::vector<int>> cases[] = {
		{0, {0, 0, 0, 0}},         {0x100, {1, 1, 0, 0}},     {0x10200, {1, 1, 1, 0}},
		{0x1020300, {1, 1, 1, 1}}, {0x1000000, {1, 0, 0, 1}}, {0x1000100, {1, 1, 1, 1}},
		{0x12345, {0, 0, 0, 0}},
	};
	for (const auto &m : cases) {
		k->mpair = m.first;
		for (int ch = 0; ch < 4; ch++)
			EXPECT_EQ(m.second[ch], in(k, ch)) << std::hex << m.first << " ch " << ch;
	}
}

TEST_F(Mpair, MasterOfChannelsZeroAndThree)
{
	k->mpair = 0x1000000;
	kx_call call;
	ASSERT_EQ(0, master(k));
	EXPECT_EQ((std::vector<uint32_t>{0, 3}), chans(0x160));
	EXPECT_EQ((std::vector<uint32_t>{0, 3}), chans(0x01A));
	EXPECT_EQ((std::vector<uint32_t>{0, 3}), tunnel_chans(0x2472));
	EXPECT_EQ((std::vector<uint32_t>{0}), chans(0x020));
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), cmds(0x161)[0].words);
	EXPECT_EQ(15196000u, cmds(0x064)[0].words[3]);
	EXPECT_EQ(0x1000000u, cmds(0x020)[0].words[7]);
	EXPECT_EQ(0x1000000u, k->mpair);
}

TEST_F(Mpair, SlaveSendsXmiiToEveryChannel)
{
	k->mpair = 0x1000000;
	kx_call call;
	ASSERT_EQ(0, slave(k));
	EXPECT_EQ((std::vector<uint32_t>{0, 3}), chans(0x160));
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), chans(0x01A));
	EXPECT_TRUE(cmds(0x060).empty());
	EXPECT_EQ((std::vector<uint32_t>{0, 0, 2}), cmds(0x161)[0].words);
	EXPECT_TRUE(has(
		kx_log(),
		"<5>lintra: mpair_slave ----------------MPAIR_SLAVE-------------\n<4>----------------MPAIR_SLAVE-------------\n<4> \n"));
	EXPECT_TRUE(has(kx_log(),
			"<5>lintra: mpair_slave ----------------------------------------\n<4> \n"));
}

TEST_F(Mpair, TwoGroupsHaveTwoLeaders)
{
	k->mpair = 0x1000100;
	k->chan[0].fill = 0xFF;
	k->chan[2].fill = 0x7E;
	k->chan[0].annex = 0;
	k->chan[2].annex = 2;
	uint32_t t0 = kx_jiffies();
	{
		kx_call call;
		ASSERT_EQ(0, master(k));
	}
	EXPECT_GE(kx_jiffies() - t0, 1400u + 300u);
	std::vector<sdfe4_msg> lm = cmds(0x020), sp = cmds(0x064);
	ASSERT_EQ(2u, lm.size());
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 0xFF, 1, 0, 0, 0xFF03, 0x1000100, 0}), lm[0].words);
	EXPECT_EQ((std::vector<uint32_t>{2, 1, 0x7E, 1, 0, 0, 0xFF03, 0x1000100, 0}), lm[1].words);
	ASSERT_EQ(2u, sp.size());
	EXPECT_EQ(0u, sp[0].words[7]);
	EXPECT_EQ(2u, sp[1].words[0]);
	EXPECT_EQ(2u, sp[1].words[7]);
	// every channel receives the per-channel messages twice
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3}), tunnel_chans(0x2472));
}

TEST_F(Mpair, MembersGetTheFormOfTheSetUp)
{
	k->mpair = 0x100;
	k->chan[1].role = 0;
	k->chan[1].tcpam = 5;
	k->chan[1].rate = 2048;
	k->chan[0].role = 1;
	{
		kx_call call;
		ASSERT_EQ(0, master(k));
	}
	std::vector<sdfe4_msg> r;
	for (const auto &m : c->log)
		if (m.id == 0x181 && m.words[0] == 0x2472)
			r.push_back(m);
	ASSERT_EQ(1u, r.size());
	EXPECT_EQ(0x08000501u, r[0].words[1]); // master form from channel 1's own record
	c->log.clear();
	kx_call call;
	ASSERT_EQ(0, slave(k));
	size_t seen = 0;
	for (const auto &m : c->log) {
		if (m.id == 0x180 && m.words[0] == 0x2472) {
			EXPECT_EQ(0x31880601u, m.words[1]); // slave form for the master channel 0
			seen++;
		}
	}
	EXPECT_EQ(1u, seen);
}

/* Any direct command that fails ends a set-up with -1, with the error
 * line of the step where it has one; the set-up's end line is not
 * printed.  (side, failing command, its occurrence, error line) */
TEST_F(Mpair, EachFailedDirectCommandEndsTheSetUp)
{
	const struct {
		bool master;
		int id, nth;
		const char *err;
	} cases[] = {
		{true, 0x008, 1, "CMD_TC_FlowModify"},
		{true, 0x020, 1, "CMD_HDLC_TC_LinkModify"},
		{true, 0x060, 1, "CMD_PMD_CO_PortSubTypeSelect"},
		{true, 0x064, 1, "CMD_PMD_SpanProfileGroupConfig"},
		{true, 0x161, 1, "CMD_PMD_Control"},
		{true, 0x01A, 1, nullptr},
		{true, 0x01A, 2, nullptr},
		{true, 0x161, 2, nullptr},
		{false, 0x008, 1, "CMD_TC_FlowModify"},
		{false, 0x020, 1, "CMD_HDLC_TC_LinkModify"},
		{false, 0x064, 1, "CMD_PMD_SpanProfileGroupConfig"},
		{false, 0x161, 1, "CMD_PMD_Control"},
		{false, 0x161, 2, nullptr},
		{false, 0x01A, 1, nullptr},
		{false, 0x01A, 4, nullptr},
	};
	for (const auto &f : cases) {
		const char *fn = f.master ? "mpair_master" : "mpair_slave";
		SCOPED_TRACE(std::string(fn) + " " + std::to_string(f.id) + " #" +
			     std::to_string(f.nth));
		k->mpair = 0x100;
		c->log.clear();
		kx_log_clear();
		int seen = 0;
		int id = f.id, nth = f.nth;
		c->on_cmd = [id, nth, &seen](sdfe4 *m, const sdfe4_msg &msg) {
			if (msg.id == id && ++seen == nth)
				m->ack_drop[id] = 1;
		};
		{
			kx_call call;
			EXPECT_EQ(-1, f.master ? master(k) : slave(k));
		}
		c->on_cmd = nullptr;
		ASSERT_FALSE(c->log.empty());
		EXPECT_EQ(f.id, c->log.back().id);
		if (f.err) {
			EXPECT_TRUE(has(kx_log(), std::string("<5>lintra: ") + fn + " " + f.err +
							  " error \n"))
				<< kx_log();
		}
		EXPECT_FALSE(has(kx_log(), std::string(fn) + " ------------------------------"));
	}
}

/* Only the group's channels are reset and get the per-channel messages;
 * the flow is modified once, for the card. */
TEST_F(Mpair, SetUpsStayInTheirGroup)
{
	k->mpair = 0x1000000;
	uint32_t t0 = kx_jiffies();
	{
		kx_call call;
		ASSERT_EQ(0, slave(k));
	}
	// the waits: 100 and 1000 ms after the resets and the flow, 100 ms
	// before and after the per-channel messages
	EXPECT_GE(kx_jiffies() - t0, 1300u);
	EXPECT_EQ((std::vector<uint32_t>{0, 3}), tunnel_chans(0x2472));
	EXPECT_EQ((std::vector<uint32_t>{0, 3}), tunnel_chans(0x2422));
	EXPECT_EQ((std::vector<uint32_t>{0}), cmds(0x008)[0].words);
	k->mpair = 0x1000100;
	c->log.clear();
	{
		kx_call call;
		ASSERT_EQ(0, master(k));
	}
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), chans(0x160));
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3}), chans(0x01A));
	EXPECT_EQ((std::vector<uint32_t>{0}), cmds(0x008)[0].words);
	k->mpair = 0x1000100;
	c->log.clear();
	{
		kx_call call;
		ASSERT_EQ(0, slave(k));
	}
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), chans(0x160));
	EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3}), chans(0x01A));
}

TEST_F(Mpair, FailedResetEndsTheSetUp)
{
	k->mpair = 0x10200;
	c->on_cmd = [](sdfe4 *m, const sdfe4_msg &msg) {
		if (msg.id == 0x160 && msg.words[0] == 1)
			m->ack_drop[0x160] = 1;
	};
	k->mpair = 0x10200;
	{
		kx_call call;
		EXPECT_EQ(-1, master(k));
	}
	EXPECT_EQ((std::vector<uint32_t>{0, 1}), chans(0x160));
	EXPECT_TRUE(cmds(0x008).empty());
	EXPECT_TRUE(has(kx_log(), "<5>lintra: mpair_master CMD_PMD_Reset error \n"));
}

TEST_F(Mpair, WordWrittenDuringTheSetUpStays)
{
	k->mpair = 0x100;
	tmx7_card *card = k;
	c->on_cmd = [card](sdfe4 *, const sdfe4_msg &msg) {
		if (msg.id == 0x008)
			card->mpair = 0x1020300; // the control file written meanwhile
	};
	{
		kx_call call;
		ASSERT_EQ(0, slave(k));
	}
	EXPECT_EQ(0x1020300u, k->mpair);                        // the newer word wins
	EXPECT_EQ((std::vector<uint32_t>{0, 1}), chans(0x160)); // the set-up used the word it read
	k->mpair = 0x100;
	{
		kx_call call;
		ASSERT_EQ(0, master(k));
	}
	EXPECT_EQ(0x1020300u, k->mpair);
}

} // namespace

namespace {

/* An apply request written while the channel is being configured is the
 * newer request: the next pass carries it out. */
TEST_F(Monitor, ApplyWrittenDuringTheConfigurationIsCarriedOutNext)
{
	tmx7_card *card = k;
	c->on_cmd = [card](sdfe4 *, const sdfe4_msg &m) {
		// on_off 0 written while channel 0 is started
		if (m.id == 0x161 && m.words[0] == 0 && m.words[1] == 0) {
			card->chan[0].on_off = 0;
			card->chan[0].apply = 1;
		}
	};
	wr("dsl00", "apply_cfg", "1");
	kx_advance(2000 + 3000);
	c->on_cmd = nullptr;
	kx_advance(3000);
	EXPECT_EQ("off\n", rd("dsl00", "on_off"));
	EXPECT_EQ(0, k->chan[0].apply);
	// the last word to the chip for channel 0 is a reset, not a start
	int last = -1;
	for (const auto &m : c->log)
		if ((m.id == 0x160 || m.id == 0x161) && m.words[0] == 0)
			last = m.id;
	EXPECT_EQ(0x160, last);
	EXPECT_EQ(2u, cmds(0x160).size());
}

/* The waits of a configuration and of a group set-up sleep: other tasks
 * run on time meanwhile (a busy wait would hold them back). */
TEST_F(Monitor, ConfigurationWaitsLetOtherTasksRun)
{
	auto step_through = [](uint32_t ms) {
		uint32_t late = 0;
		for (uint32_t t = 0; t < ms; t += 10) {
			uint32_t before = kx_jiffies();
			kx_advance(10);
			late = std::max(late, kx_jiffies() - before - 10);
		}
		return late;
	};
	wr("dsl01", "mode", "1");
	wr("dsl01", "apply_cfg", "1");
	EXPECT_GT(5u, step_through(4000)); // the handler's 100 us waits alone
	EXPECT_EQ(1u, cmds(0x064).size());
	k->mpair = 0x100;
	k->chan[0].role = 1;
	wr("dsl00", "apply_cfg", "1");
	EXPECT_GT(5u, step_through(6000)); // the handler's 100 us waits alone
	EXPECT_TRUE(has(kx_log(), "mpair_master ------")) << kx_log();
	k->chan[1].role = 0;
	wr("dsl01", "apply_cfg", "1");
	EXPECT_GT(5u, step_through(6000)); // the handler's 100 us waits alone
	EXPECT_TRUE(has(kx_log(), "MPAIR_SLAVE")) << kx_log();
}

struct removal_ctx {
	struct work_struct work;
	int slot;
	int done;
};

void remove_card(void *data)
{
	auto *r = (removal_ctx *)data;
	kx_pci_remove(0, r->slot, 0);
	r->done = 1;
}

struct late_read {
	struct work_struct work;
	int rc;
	int done;
};

void read_late(void *data)
{
	auto *l = (late_read *)data;
	std::string s;
	l->rc = kx_sysfs_read("/sys/class/net/dsl02/qk_private/statistics", &s);
	l->done = 1;
}

/* The card is removed (from another task) while statistics reads wait for
 * slow acknowledgements and every channel is in state 3: the removal
 * waits for the reads, and none touches what the removal freed. */
TEST_F(Monitor, RemovalWhileStatisticsReadsWait)
{
	drop(c);
	c = nullptr;
	// (removal after ms, channels in state 3): with the monitor busy the
	// removal waits for its pass first, with it idle for the read alone
	const std::pair<uint32_t, bool> runs[] = {{10, true},   {700, true},  {1600, true},
						  {3100, true}, {700, false}, {2000, false}};
	for (const auto &run : runs) {
		uint32_t delay = run.first;
		SCOPED_TRACE(delay);
		SCOPED_TRACE(run.second);
		sdfe4_config cfg;
		c = add(cfg);
		c->ack_delay_ms = 1500;
		if (run.second)
			for (int ch = 0; ch < 4; ch++)
				state(ch, 3);
		kx_advance(2100);
		removal_ctx r = {};
		r.slot = 2;
		late_read late = {};
		workqueue_struct *wq = nullptr, *wq2 = nullptr;
		{
			kx_call call;
			wq = create_workqueue("remover");
			INIT_WORK(&r.work, remove_card, &r);
			queue_delayed_work(wq, &r.work, delay);
			// a read that starts while the removal waits
			wq2 = create_workqueue("reader");
			INIT_WORK(&late.work, read_late, &late);
			queue_delayed_work(wq2, &late.work, delay + 300);
		}
		std::string got;
		int rc = kx_sysfs_read(file("dsl01", "statistics").c_str(), &got);
		kx_advance(40000);
		// the removal went on once the read was over
		EXPECT_EQ(1, r.done);
		// the read either ran whole before the card went, or found it gone
		EXPECT_TRUE(rc == 0 ? has(got, "\tTX: To line=") : rc < 0) << rc << got;
		// the later one is refused, or finds no file at all
		EXPECT_EQ(1, late.done);
		EXPECT_GT(0, late.rc);
		removed_clean(wq, wq2);
	}
}

} // namespace

namespace {

/* On a preemptible kernel the removal may run the moment a file handler
 * leaves the card: a reset of the statistics, whose exchange the removal
 * waits for, touches nothing of the card after that. */
TEST_F(Monitor, ResetOfTheStatisticsIsOverWhenTheRemovalGoesOn)
{
	c->ack_delay_ms = 1500;
	removal_ctx r = {};
	r.slot = 2;
	workqueue_struct *wq = nullptr;
	{
		kx_call call;
		wq = create_workqueue("remover");
		INIT_WORK(&r.work, remove_card, &r);
		queue_delayed_work(wq, &r.work, 10);
	}
	kx_preempt(true);
	int rc = kx_sysfs_write(file("dsl01", "statistics").c_str(), "1");
	kx_preempt(false);
	kx_advance(40000);
	EXPECT_EQ(1, rc);
	EXPECT_EQ(1, r.done);
	removed_clean(wq);
}

/* Every read and write a control file takes: the text written, or none
 * for a read. */
struct file_access {
	const char *name;
	const char *text;
};

const file_access kAccesses[] = {
	{"link_state", nullptr},
	{"mode", nullptr},
	{"mode", "1"},
	{"annex", nullptr},
	{"annex", "1"},
	{"rate", nullptr},
	{"rate", "2048"},
	{"tcpam", nullptr},
	{"tcpam", "3"},
	{"pbo_mode", nullptr},
	{"pbo_mode", "1"},
	{"pbo_val", nullptr},
	{"pbo_val", "3:4"},
	{"clkmode", nullptr},
	{"clkmode", "2"},
	{"apply_cfg", "1"},
	{"crc16", nullptr},
	{"crc16", "1"},
	{"fill_7e", nullptr},
	{"fill_7e", "1"},
	{"statistics", nullptr},
	{"statistics", "1"},
	{"statistics_row", nullptr},
	{"pwron", nullptr},
	{"pwron", "1"},
	{"pwrovl", nullptr},
	{"pwrunb", nullptr},
	{"pwr_source", nullptr},
	{"mpair", nullptr},
	{"mpair", "1"},
	{"uptime", nullptr},
	{"uptime_all", nullptr},
	{"downtime_all", nullptr},
	{"on_off", nullptr},
	{"on_off", "0"},
};

/* Bytes read or the number written, or -errno. */
int access_file(const std::string &path, const file_access &a, std::string *got)
{
	if (!a.text)
		return kx_sysfs_read(path.c_str(), got);
	return kx_sysfs_write(path.c_str(), a.text);
}

int expected_result(const file_access &a)
{
	return a.text ? (int)strlen(a.text) : 0;
}

struct file_read {
	struct work_struct work;
	const char *path;
	std::string got;
	int rc;
	int done;
};

void read_file(void *data)
{
	auto *f = (file_read *)data;
	f->rc = kx_sysfs_read(f->path, &f->got);
	f->done = 1;
}

/* The removal has begun and waits for a statistics read in flight: every
 * file of the card refuses and touches nothing of it, neither its
 * records (made unreadable meanwhile) nor its registers. */
TEST_F(Monitor, FilesTouchNothingOnceTheRemovalBegan)
{
	c->ack_delay_ms = 1500;
	file_read stats = {};
	stats.path = "/sys/class/net/dsl02/qk_private/statistics";
	removal_ctx r = {};
	r.slot = 2;
	workqueue_struct *wq = nullptr, *wq2 = nullptr;
	{
		kx_call call;
		wq = create_workqueue("reader");
		INIT_WORK(&stats.work, read_file, &stats);
		queue_work(wq, &stats.work);
		wq2 = create_workqueue("remover");
		INIT_WORK(&r.work, remove_card, &r);
		queue_delayed_work(wq2, &r.work, 10);
	}
	kx_advance(100);
	ASSERT_EQ(1, k->stopping);
	ASSERT_EQ(1, k->files_busy);
	ASSERT_EQ(0, stats.done);
	ASSERT_EQ(0, r.done);

	size_t reads = 0;
	c->on_read = [&reads](sdfe4 *, uint32_t) { reads++; };
	// all of the card but the fields that tell a handler to keep off
	const size_t guarded = offsetof(tmx7_card, stopping) & ~(size_t)7;
	std::vector<char> before((const char *)k, (const char *)k + guarded);
	for (const auto &a : kAccesses) {
		SCOPED_TRACE(std::string(a.name) + (a.text ? " written" : " read"));
		size_t writes = c->writes.size();
		reads = 0;
		std::string got;
		ASAN_POISON_MEMORY_REGION(k, guarded);
		int rc = access_file(file("dsl01", a.name), a, &got);
		ASAN_UNPOISON_MEMORY_REGION(k, guarded);
		EXPECT_EQ(-ENODEV, rc);
		EXPECT_EQ(0, memcmp(before.data(), k, guarded));
		EXPECT_EQ(0u, reads);
		EXPECT_EQ(writes, c->writes.size());
		EXPECT_EQ(1, k->files_busy);
	}
	// the trace switch belongs to the driver, not to the card
	ASAN_POISON_MEMORY_REGION(k, guarded);
	int rc = kx_sysfs_write(file("dsl01", "debug").c_str(), "1");
	ASAN_UNPOISON_MEMORY_REGION(k, guarded);
	EXPECT_EQ(1, rc);
	c->on_read = nullptr;

	kx_advance(40000);
	EXPECT_EQ(1, stats.done);
	EXPECT_EQ(0, stats.rc);
	EXPECT_TRUE(has(stats.got, "\tTX: To line=")) << stats.got;
	EXPECT_EQ(1, r.done);
	removed_clean(wq, wq2);
}

/* What the removal does with a card once the files are done with it,
 * as a preemptible kernel may run it the moment the last one leaves: the
 * card is freed (made unreadable here). */
struct card_free {
	struct work_struct work;
	tmx7_card *k;
	int held;
	int done;
};

void free_when_idle(void *data)
{
	auto *f = (card_free *)data;
	f->k->stopping = 1;
	f->held = f->k->files_busy;
	wait_event(f->k->wait, f->k->files_busy == 0);
	ASAN_POISON_MEMORY_REGION(f->k, sizeof(*f->k));
	f->done = 1;
}

/* The removal begins the moment a handler holds the card: it waits until
 * the handler is done with it, the handler gives what it gives on a card
 * that stays, and once it has left it touches nothing of the card. */
TEST_F(Monitor, FilesLeaveTheCardLastInFlight)
{
	{
		kx_call call;
		k->stopping = 1;
		cancel_delayed_work(&k->work);
		flush_scheduled_work();
		k->stopping = 0;
	}
	workqueue_struct *wq = nullptr;
	{
		kx_call call;
		wq = create_workqueue("remover");
	}
	for (const auto &a : kAccesses) {
		SCOPED_TRACE(std::string(a.name) + (a.text ? " written" : " read"));
		std::string path = file("dsl01", a.name), want, got;
		if (!a.text) {
			ASSERT_EQ(0, kx_sysfs_read(path.c_str(), &want));
		}
		card_free f = {};
		f.k = k;
		int rc, done_then;
		{
			kx_call call;
			INIT_WORK(&f.work, free_when_idle, &f);
			// runnable now: it runs at the first point the handler
			// lets it
			queue_work(wq, &f.work);
			kx_preempt(true);
			rc = access_file(path, a, &got);
			kx_preempt(false);
			done_then = f.done;
			ASAN_UNPOISON_MEMORY_REGION(k, sizeof(*k));
			k->stopping = 0;
		}
		EXPECT_EQ(expected_result(a), rc);
		if (!a.text) {
			EXPECT_EQ(want, got);
		}
		EXPECT_EQ(1, f.held);
		EXPECT_EQ(1, done_then);
		EXPECT_EQ(0, k->files_busy);
	}
	{
		kx_call call;
		destroy_workqueue(wq);
	}
	EXPECT_EQ(0, kx_bug_count()) << kx_log();
}

/* The same with the removal itself, on a few files of each kind: it
 * begins while the handler holds the card and goes on once it left. */
TEST_F(Monitor, RemovalWaitsForAFileInFlight)
{
	const file_access some[] = {
		{"mode", nullptr}, {"mode", "1"},  {"pwron", nullptr},
		{"pwron", "1"},    {"mpair", "1"}, {"uptime", nullptr},
	};
	for (const auto &a : some) {
		SCOPED_TRACE(std::string(a.name) + (a.text ? " written" : " read"));
		if (!c) {
			c = add(sdfe4_config());
			ASSERT_NE(nullptr, c);
			k = drv(c);
		}
		std::string path = file("dsl01", a.name), want, got;
		if (!a.text) {
			ASSERT_EQ(0, kx_sysfs_read(path.c_str(), &want));
		}
		removal_ctx r = {};
		r.slot = 2;
		workqueue_struct *wq = nullptr;
		int rc, begun;
		{
			kx_call call;
			wq = create_workqueue("remover");
			INIT_WORK(&r.work, remove_card, &r);
			queue_work(wq, &r.work);
			kx_preempt(true);
			rc = access_file(path, a, &got);
			kx_preempt(false);
			begun = k->stopping;
		}
		kx_advance(40000);
		EXPECT_EQ(expected_result(a), rc);
		if (!a.text) {
			EXPECT_EQ(want, got);
		}
		EXPECT_EQ(1, begun);
		EXPECT_EQ(1, r.done);
		removed_clean(wq);
	}
}

/* A handler that is off the CPU from the start of its call until the card
 * is gone, its file open: the removal runs in that window. */
struct held_removal {
	removal_ctx r;
	int armed;
};

void remove_before_handler(const char *, void *ctx)
{
	auto *h = (held_removal *)ctx;
	if (!h->armed)
		return;
	h->armed = 0;
	remove_card(&h->r);
}

/* A file whose handler started before the removal and runs after it
 * finds the card gone and touches none of it (freed memory, for ASan):
 * files of each kind, a probe each. */
TEST_F(Monitor, HandlerHeldOverTheWholeRemovalFindsTheCardGone)
{
	const file_access some[] = {
		{"link_state", nullptr}, {"mode", "1"},           {"pwron", nullptr},
		{"pwron", "1"},          {"pwr_source", nullptr}, {"mpair", nullptr},
		{"mpair", "1"},          {"statistics", nullptr}, {"statistics", "1"},
	};
	for (const auto &a : some) {
		SCOPED_TRACE(std::string(a.name) + (a.text ? " written" : " read"));
		if (!c) {
			c = add(sdfe4_config());
			ASSERT_NE(nullptr, c);
		}
		held_removal h = {};
		h.r.slot = 2;
		h.armed = 1;
		kx_sysfs_hook(remove_before_handler, &h);
		std::string got;
		int rc = access_file(file("dsl01", a.name), a, &got);
		kx_sysfs_hook(nullptr, nullptr);
		EXPECT_EQ(1, h.r.done);
		EXPECT_EQ(-ENODEV, rc);
		EXPECT_TRUE(kx_netdevs().empty());
		EXPECT_EQ(0, kx_bug_count()) << kx_log();
		drop(c);
		c = nullptr;
	}
	EXPECT_TRUE(kx_resources("lintra").size() <= 1); // the driver record alone
}

} // namespace

namespace {

/* The monitor lights only the LED of an up link; others keep what the
 * chip's state gave them. */
TEST_F(Monitor, OnlyAnUpLinkIsLit)
{
	state(1, 1);
	state(2, 20);
	sdfe4_link_up(c, 3);
	kx_advance(2100 * 2);
	EXPECT_EQ(0x48, c->reg[0x25]);
	EXPECT_EQ(0x08, c->reg[0x26]);
	EXPECT_EQ(0xC8, c->reg[0x27]);
}

} // namespace
