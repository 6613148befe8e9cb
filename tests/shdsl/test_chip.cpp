// Boot-frame transfer, the chip message interface and the channel
// configuration sequences, called one by one on a probed card.
#include "lintra_fixture.h"

#include <linux/workqueue.h>

#include <algorithm>

namespace {

typedef int (*xmit_fn)(const u8 *, u32, tmx7_card *);
typedef int (*recv_fn)(u8 *, tmx7_card *);
typedef int (*aux_fn)(u8, u32, sci_ack *, tmx7_card *);
typedef int (*mpi_fn)(tmx7_card *, int, const u32 *, int, mpi_ack *);
typedef int (*tunnel_fn)(tmx7_card *, u16, const u32 *, int, int, mpi_ack *);
typedef int (*chan_fn)(tmx7_card *, int);
typedef int (*stat_fn)(u8, tmx7_card *, line_statistic *);
typedef const char *(*name_fn)(int);

struct Chip : Lintra {
	sdfe4 *c = nullptr;
	tmx7_card *k = nullptr;

	void SetUp() override
	{
		Lintra::SetUp();
		c = card(2, true);
		k = drv(c);
		// no monitor passes in between: these tests drive the chip themselves
		kx_call call;
		k->stopping = 1;
		cancel_delayed_work(&k->work);
		flush_scheduled_work();
		// no pass is left to schedule another: the files work again
		k->stopping = 0;
		c->frames.clear();
		c->log.clear();
		kx_log_clear();
	}

	std::vector<int> ids()
	{
		std::vector<int> v;
		for (const auto &m : c->log)
			v.push_back(m.id);
		return v;
	}

	/* the tunnel messages of the log, by PMD id */
	std::vector<sdfe4_msg> pmd(int pmd_id)
	{
		std::vector<sdfe4_msg> v;
		for (const auto &m : c->log)
			if (m.id >= 0x180 && m.id <= 0x183 && !m.words.empty() &&
			    (int)m.words[0] == pmd_id)
				v.push_back(m);
		return v;
	}
};

struct BlockCase {
	size_t len;
	std::vector<std::pair<size_t, uint8_t>> marks;
};

TEST_F(Chip, FramesGoInBlocksOf64)
{
	auto xmit = sym<xmit_fn>("sdfe4_hdlc_xmit");
	const BlockCase cases[] = {
		{0, {{0, 0xC0}}},
		{40, {{40, 0xC0}}},
		{64, {{64, 0xC0}}},
		{65, {{64, 0x40}, {1, 0xC0}}},
		{128, {{64, 0x40}, {64, 0xC0}}},
		{130, {{64, 0x40}, {64, 0x40}, {2, 0xC0}}},
	};
	c->never_reply = true;
	for (const auto &b : cases) {
		SCOPED_TRACE(b.len);
		std::vector<u8> bytes(b.len);
		for (size_t i = 0; i < b.len; i++)
			bytes[i] = (u8)(i + 1);
		c->frames.clear();
		kx_call call;
		EXPECT_EQ(0, xmit(bytes.data(), (u32)b.len, k));
		ASSERT_EQ(1u, c->frames.size());
		EXPECT_EQ(bytes, c->frames[0].bytes);
		EXPECT_EQ(b.marks, c->frames[0].marks);
	}
	// a transmitter that never takes a block
	c->sci_tx_ready = false;
	kx_call call;
	u8 one = 0xF3;
	EXPECT_EQ(-1, xmit(&one, 1, k));
}

TEST_F(Chip, ReplyLengthUpTo128)
{
	auto recv = sym<recv_fn>("sdfe4_hdlc_recv");
	u8 buf[200];
	kx_call call;
	c->sci_rx.assign(128, 0x55);
	c->sci_rxlen = 128;
	EXPECT_EQ(128, recv(buf, k));
	EXPECT_EQ(0x55, buf[127]);
	EXPECT_EQ((std::pair<uint32_t, uint8_t>{0x12, 0x10}), c->writes.back());

	c->sci_rx.assign(129, 0x55);
	c->sci_rxlen = 129;
	size_t writes = c->writes.size();
	EXPECT_EQ(-1, recv(buf, k));
	EXPECT_TRUE(has(kx_log(), "<5>lintra: sdfe4_hdlc_recv l is too big!!!! (129) [81][f0] \n"))
		<< kx_log();
	EXPECT_EQ(writes, c->writes.size()); // not acknowledged
	c->sci_rx.clear();
	c->sci_rxlen = 0;
	EXPECT_EQ(-1, recv(buf, k));
}

TEST_F(Chip, AuxReplyChecksBytesOneToThree)
{
	auto aux = sym<aux_fn>("sdfe4_aux_cmd");
	sci_ack r = {};
	{
		kx_call call;
		EXPECT_EQ(0, aux(0xA9, 0x0A, &r, k)); // byte 0 of the model's reply is 0x5A
	}
	EXPECT_EQ(4u, r.count);
	EXPECT_EQ(0x5A, r.data[0]);
	c->aux_bad = true;
	kx_call call;
	EXPECT_EQ(-1, aux(0xA9, 0x0A, &r, k));
	EXPECT_EQ("", kx_log());
}

TEST_F(Chip, CommandHeaderAndAcknowledgement)
{
	auto mpi = sym<mpi_fn>("mpi_cmd");
	mpi_ack r = {};
	u32 w = 2;
	kx_call call;
	ASSERT_EQ(0, mpi(k, 0x160, &w, 1, &r));
	EXPECT_EQ((std::vector<uint8_t>{0x01, 0x2C, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}),
		  c->last_raw);
	EXPECT_EQ(2u, r.count);
	EXPECT_EQ(0x360u, (r.words[0] >> 5) & 0x7FF);
	EXPECT_EQ(-1, k->ack_wait);
	// a good result with the trace switched off logs nothing
	EXPECT_EQ("", kx_log());

	// the trace of both ways prints while its switch is 0 or less
	int *sw = sym<int *>("debug_mpi_cmd");
	*sw = 0;
	ASSERT_EQ(0, mpi(k, 0x160, &w, 1, &r));
	*sw = 40;
	EXPECT_EQ("<5>lintra: mpi_cmd we send 160 <Not defined> \n"
		  "<5>lintra: mpi_cmd -----------we recv 360 ACK_PMD_Reset len 2 \n",
		  kx_log());
	kx_log_clear();

	// a bad result code is logged and still a success
	c->ack_rc[0x160] = 3;
	ASSERT_EQ(0, mpi(k, 0x160, &w, 1, &r));
	EXPECT_EQ(3u, (r.words[0] >> 27) & 0xF);
	EXPECT_TRUE(has(kx_log(), "<5>lintra: mpi_cmd Bad RC (3) in ACK_PMD_Reset \n")) << kx_log();

	// too many words are refused before anything is sent
	u32 many[32] = {};
	size_t sent = c->log.size();
	EXPECT_EQ(-1, mpi(k, 0x064, many, 32, &r));
	EXPECT_EQ(sent, c->log.size());
}

TEST_F(Chip, MissingAcknowledgementTimesOutAndALateOneIsDropped)
{
	auto mpi = sym<mpi_fn>("mpi_cmd");
	mpi_ack r;
	memset(&r, 0xAB, sizeof r);
	u32 w = 1;
	c->ack_delay_ms = 31000;
	uint32_t t0 = kx_jiffies();
	{
		kx_call call;
		EXPECT_EQ(-1, mpi(k, 0x160, &w, 1, &r));
	}
	EXPECT_GE(kx_jiffies() - t0, 30000u);
	EXPECT_TRUE(has(kx_log(), "<5>>>>Error: no 160 ACK_PMD_Reset\n")) << kx_log();
	EXPECT_EQ(0xABABABABu, r.count);
	EXPECT_EQ(-1, k->ack_wait);
	kx_advance(2000); // the late acknowledgement arrives and is dropped
	EXPECT_EQ(0u, k->gack.count);

	c->ack_delay_ms = 1;
	w = 2;
	kx_call call;
	ASSERT_EQ(0, mpi(k, 0x160, &w, 1, &r));
	EXPECT_EQ(2u, r.words[1]);
}

TEST_F(Chip, SignalBreaksTheAcknowledgementWait)
{
	auto mpi = sym<mpi_fn>("mpi_cmd");
	mpi_ack r;
	u32 w = 0;
	c->ack_delay_ms = 5000;
	uint32_t t0 = kx_jiffies();
	kx_signal(1);
	{
		kx_call call;
		EXPECT_EQ(-1, mpi(k, 0x160, &w, 1, &r));
	}
	EXPECT_LT(kx_jiffies() - t0, 5000u);
	EXPECT_TRUE(has(kx_log(), "<5>>>>Error: no 160 ACK_PMD_Reset\n"));
	// the lock was released: the next exchange works
	c->ack_delay_ms = 1;
	kx_advance(6000);
	kx_call call;
	EXPECT_EQ(0, mpi(k, 0x160, &w, 1, &r));
}

TEST_F(Chip, ChipThatDoesNotTakeTheMessage)
{
	auto mpi = sym<mpi_fn>("mpi_cmd");
	mpi_ack r;
	u32 w = 0;
	c->mpi_stuck = true;
	kx_call call;
	EXPECT_EQ(-1, mpi(k, 0x008, &w, 1, &r));
	EXPECT_TRUE(has(kx_log(), "<5>IDC don't read data from INGRESS FIFO\n"));
	EXPECT_EQ(-1, k->ack_wait);
	// the lock was released: once the chip takes messages again, the next works
	c->mpi_stuck = false;
	c->mpi_busy = false;
	EXPECT_EQ(0, mpi(k, 0x008, &w, 1, &r));
}

TEST_F(Chip, MessageNames)
{
	auto name = sym<name_fn>("opcode2string");
	const std::pair<int, const char *> cases[] = {
		{0x160, "<Not defined>"},
		{0x360, "ACK_PMD_Reset"},
		{0x362, ">>>>>ACK_PMD_StatusGet<<<<<<"},
		{0x383, "ACK_TNL_PMD_3_Message"},
		{0x604, "___ALM_PMD_TC_LayerMismatch____"},
		{0x692, "!!!!!!!!!!!EVT_PMD_MpairStatus!!!!!!!!!!!!!"},
		{0x6C0, "EVT_PMD_Channel_0_Down"},
		{0x7FF, "<Not defined>"},
	};
	for (const auto &n : cases)
		EXPECT_STREQ(n.second, name(n.first)) << std::hex << n.first;
}

TEST_F(Chip, TunnelWrapsThePmdMessage)
{
	auto tunnel = sym<tunnel_fn>("tunnel_cmd");
	c->pmd_reply[{3, 0x4802}] = {0x11223344, 0x55};
	mpi_ack r;
	u32 d[2] = {7, 8};
	kx_call call;
	ASSERT_EQ(0, tunnel(k, 0x4802, d, 2, 3, &r));
	ASSERT_EQ(1u, c->log.size());
	EXPECT_EQ(0x183, c->log[0].id);
	EXPECT_EQ((std::vector<uint32_t>{0x4802, 7, 8}), c->log[0].words);
	EXPECT_EQ(0x11223344u, r.words[2]);
	u32 many[31] = {};
	EXPECT_EQ(-1, tunnel(k, 0x2452, many, 31, 0, &r));
	EXPECT_EQ(-1, tunnel(k, 0x2452, many, 1, 4, &r));
	EXPECT_EQ(1u, c->log.size());
}

struct LedCase {
	uint32_t state, param;
	uint8_t led; // 0: unchanged
	int apply;
};

TEST_F(Chip, LinkStateEventsSetStateLedAndApply)
{
	const LedCase cases[] = {
		{1, 0, 0x48, 0},  {3, 0, 0x88, 0}, {0, 0, 0x08, 0}, {1, 0, 0x48, 0},
		{0, 4, 0x08, 1},  {3, 0, 0x88, 0}, {4, 0, 0x08, 0}, {1, 0, 0x48, 0},
		{20, 0, 0x08, 0}, {3, 0, 0x88, 0}, {2, 4, 0, 0},
	};
	for (const auto &e : cases) {
		SCOPED_TRACE(e.state);
		k->chan[2].apply = 0;
		uint8_t before = c->reg[0x26];
		sdfe4_link_state(c, 2, e.state, e.param);
		kx_advance(1);
		EXPECT_EQ((int32_t)e.state, k->chan[2].link_state);
		EXPECT_EQ(e.led ? e.led : before, c->reg[0x26]);
		EXPECT_EQ(e.apply, k->chan[2].apply);
	}
	// another channel number is ignored
	tmx7_card snapshot = *k;
	sdfe4_link_state(c, 7, 0, 4);
	sdfe4_link_up(c, 4);
	kx_advance(1);
	for (int ch = 0; ch < 4; ch++) {
		EXPECT_EQ(snapshot.chan[ch].link_state, k->chan[ch].link_state);
		EXPECT_EQ(snapshot.chan[ch].apply, k->chan[ch].apply);
	}
}

TEST_F(Chip, LinkUpIsLoggedOnce)
{
	sdfe4_link_up(c, 2);
	sdfe4_link_up(c, 2);
	kx_advance(1);
	EXPECT_EQ(11, k->chan[2].link_state);
	EXPECT_EQ(1u, count_of(kx_log(), "<5>DSLAM dsl02: link is UP\n")) << kx_log();
	EXPECT_EQ("1", rd("dsl02", "link_state"));
	EXPECT_EQ("0", rd("dsl01", "link_state"));
}

TEST_F(Chip, OneInterruptServesBootReplyAndMessage)
{
	k->sci_reply = 0;
	c->sci_ready = true; // a boot reply is ready when the message raises the line
	sdfe4_link_up(c, 1);
	kx_advance(1);
	EXPECT_EQ(1, k->sci_reply);
	EXPECT_EQ(11, k->chan[1].link_state);
}

TEST_F(Chip, ReceiveLengthsOutsideTheFormat)
{
	// a flagged message of length 0 is left in the FIFO
	c->rxlen_override = 0;
	sdfe4_link_up(c, 0);
	kx_advance(1);
	EXPECT_TRUE(c->rx_pending);
	EXPECT_NE(11, k->chan[0].link_state);
	c->rxlen_override = -1;
	kx_irq_trigger(22);
	kx_advance(1);
	EXPECT_FALSE(c->rx_pending);
	EXPECT_EQ(11, k->chan[0].link_state);

	// longer than 32 words: drained and released, not acted on
	std::vector<uint32_t> words(39, 0);
	words[0] = 3;
	sdfe4_send(c, 0x688, words);
	kx_advance(1);
	EXPECT_EQ(40u * 4, c->rx_pos);
	EXPECT_FALSE(c->rx_pending);
	EXPECT_NE(11, k->chan[3].link_state);
}

// ---- channel configuration ----

TEST_F(Chip, ChannelSwitchedOffIsOnlyReset)
{
	auto configure = sym<chan_fn>("configure_channel");
	k->chan[1].on_off = 0;
	kx_call call;
	EXPECT_EQ(0, configure(k, 1));
	EXPECT_EQ((std::vector<int>{0x160}), ids());
}

TEST_F(Chip, MasterSequenceAndItsWords)
{
	auto configure = sym<chan_fn>("configure_channel");
	tmx7_chan &x = k->chan[1];
	x.role = 1;
	x.annex = 1;
	x.clkmode = 2;
	x.pbo_mode = 1;
	x.pbo_count = 2;
	x.pbo_val[0] = 9;
	x.pbo_val[1] = 3;
	uint32_t t0 = kx_jiffies();
	{
		kx_call call;
		EXPECT_EQ(0, configure(k, 1));
	}
	EXPECT_GE(kx_jiffies() - t0, 700u);
	EXPECT_EQ((std::vector<int>{0x160, 0x060, 0x064, 0x161, 0x181, 0x181, 0x181, 0x181, 0x181,
				    0x161}),
		  ids());
	EXPECT_EQ((std::vector<uint32_t>{1}), c->log[1].words);
	std::vector<uint32_t> span(22, 0);
	span[0] = 1;
	span[2] = 256000;
	span[3] = 5696000;
	span[7] = 1;
	span[8] = 1;
	span[15] = 4;
	span[16] = 1;
	span[17] = 2;
	span[19] = 4;
	span[20] = 0;
	span[21] = 9;
	EXPECT_EQ(span, c->log[2].words);
	EXPECT_EQ((std::vector<uint32_t>{1, 1, 2}), c->log[3].words);
	EXPECT_EQ((std::vector<uint32_t>{1, 4, 0}), c->log[9].words);

	const sdfe4_msg &m2422 = c->log[4];
	EXPECT_EQ((std::vector<uint32_t>{0x2422, 0x00040002, 0x00000000, 0}), m2422.words);
	const sdfe4_msg &m2452 = c->log[5];
	ASSERT_EQ(15u, m2452.words.size());
	EXPECT_EQ(2, sdfe4_pmd_byte(m2452, 0)); // plesio-ref
	EXPECT_EQ(2, sdfe4_pmd_byte(m2452, 1)); // annex B
	EXPECT_EQ(9, sdfe4_pmd_byte(m2452, 3));
	// nothing of the message before it: its byte 2 held the back-off mode
	std::vector<uint32_t> w2452(15, 0);
	w2452[0] = 0x2452;
	w2452[1] = 0x09000202;
	w2452[2] = 0x090000C0;
	w2452[3] = 0x0F000940;
	w2452[4] = 0x16400300;
	EXPECT_EQ(w2452, m2452.words);
	EXPECT_EQ((std::vector<uint32_t>{0x842F, 0, 0x00010100, 100, 0}), c->log[6].words);
	EXPECT_EQ((std::vector<uint32_t>{0x841F, 0, 0x00000100, 22, 0}), c->log[7].words);
	EXPECT_EQ((std::vector<uint32_t>{0x2472, 0x3BC80601}), c->log[8].words); // 15296 + 8
}

struct RateCase {
	unsigned role, tcpam;
	uint16_t rate;
	uint32_t word;
};

TEST_F(Chip, RateWordByRoleAndCoding)
{
	auto configure = sym<chan_fn>("configure_channel");
	const RateCase cases[] = {
		{1, 6, 15296, 0x3BC80601}, // TCPAM128 adds 8
		{1, 5, 15296, 0x3BC00501}, {1, 3, 2048, 0x08000301},
		{0, 3, 2048, 0x31880601}, // slave: fixed 6 and 12680
		{3, 3, 2048, 0x31880601}, // unknown role: a slave
	};
	for (const auto &r : cases) {
		SCOPED_TRACE(r.word);
		c->log.clear();
		k->chan[0].role = r.role;
		k->chan[0].tcpam = r.tcpam;
		k->chan[0].rate = r.rate;
		{
			kx_call call;
			EXPECT_EQ(0, configure(k, 0));
		}
		std::vector<sdfe4_msg> m = pmd(0x2472);
		ASSERT_EQ(1u, m.size());
		EXPECT_EQ(r.word, m[0].words[1]);
		if (r.role != 1) {
			EXPECT_EQ((std::vector<int>{0x160, 0x161, 0x180, 0x180, 0x180, 0x180, 0x180,
						    0x161}),
				  ids());
			EXPECT_EQ((std::vector<uint32_t>{0, 0, 2}), c->log[1].words);
		}
	}
}

TEST_F(Chip, SlaveSendsItsFixedWords)
{
	auto configure = sym<chan_fn>("configure_channel");
	tmx7_chan &x = k->chan[3];
	x.role = 0;
	x.annex = 2;
	x.clkmode = 0;
	x.pbo_mode = 1;
	x.pbo_count = 1;
	x.pbo_val[0] = 20;
	uint32_t t0 = kx_jiffies();
	{
		kx_call call;
		EXPECT_EQ(0, configure(k, 3));
	}
	EXPECT_GE(kx_jiffies() - t0, 600u);
	std::vector<sdfe4_msg> a = pmd(0x2422), b = pmd(0x2452);
	ASSERT_EQ(1u, a.size());
	ASSERT_EQ(1u, b.size());
	EXPECT_EQ((std::vector<uint32_t>{0x2422, 0x00008000, 0x00000008, 0}), a[0].words);
	EXPECT_EQ(7, sdfe4_pmd_byte(b[0], 0));
	EXPECT_EQ(3, sdfe4_pmd_byte(b[0], 1));
	EXPECT_EQ(0, sdfe4_pmd_byte(b[0], 3));
}

TEST_F(Chip, ForcedBackOffWithoutValues)
{
	auto configure = sym<chan_fn>("configure_channel");
	tmx7_chan &x = k->chan[0];
	x.role = 1;
	x.pbo_mode = 1;
	x.pbo_count = 0;
	x.pbo_val[0] = 17;
	kx_call call;
	EXPECT_EQ(0, configure(k, 0));
	EXPECT_EQ(0, sdfe4_pmd_byte(pmd(0x2452)[0], 3));
	EXPECT_EQ(17u, sdfe4_cmds(c, 0x064)[0].words[21]);
}

/* Normal back-off: the span profile and the first PMD message carry the
 * mode's own words (8 where Forced has 4). */
TEST_F(Chip, BackOffWordsOfTheNormalMode)
{
	auto configure = sym<chan_fn>("configure_channel");
	tmx7_chan &x = k->chan[2];
	x.role = 1;
	x.pbo_mode = 0;
	x.pbo_count = 1;
	x.pbo_val[0] = 6;
	{
		kx_call call;
		EXPECT_EQ(0, configure(k, 2));
	}
	std::vector<uint32_t> span = sdfe4_cmds(c, 0x064)[0].words;
	EXPECT_EQ(0u, span[19]);
	EXPECT_EQ(8u, span[20]);
	EXPECT_EQ(6u, span[21]);
	EXPECT_EQ((std::vector<uint32_t>{0x2422, 0x00000002, 0x00000008, 0}), pmd(0x2422)[0].words);
	EXPECT_EQ(0, sdfe4_pmd_byte(pmd(0x2452)[0], 3)); // values only when Forced
}

/* Every direct command of a master's start ends it with -1 when it
 * fails: (failing command, its occurrence, what the chip took). */
TEST_F(Chip, EachFailedDirectCommandEndsTheStart)
{
	auto configure = sym<chan_fn>("configure_channel");
	const struct {
		int id;
		int nth;
		size_t sent;
	} cases[] = {{0x160, 1, 1}, {0x060, 1, 2}, {0x064, 1, 3}, {0x161, 1, 4}, {0x161, 2, 10}};
	k->chan[1].role = 1;
	for (const auto &f : cases) {
		SCOPED_TRACE(f.id);
		SCOPED_TRACE(f.nth);
		c->log.clear();
		int seen = 0;
		c->on_cmd = [&f, &seen](sdfe4 *m, const sdfe4_msg &msg) {
			if (msg.id == f.id && ++seen == f.nth)
				m->ack_drop[f.id] = 1;
		};
		{
			kx_call call;
			EXPECT_EQ(-1, configure(k, 1));
		}
		EXPECT_EQ(f.sent, c->log.size());
		EXPECT_EQ(f.id, c->log.back().id);
	}
	c->on_cmd = nullptr;
}

TEST_F(Chip, FailedDirectCommandEndsTheSequence)
{
	auto configure = sym<chan_fn>("configure_channel");
	k->chan[2].role = 1;
	c->ack_drop[0x064] = 1;
	{
		kx_call call;
		EXPECT_EQ(-1, configure(k, 2));
	}
	EXPECT_EQ((std::vector<int>{0x160, 0x060, 0x064}), ids());
	// failed tunnel messages do not stop it
	c->log.clear();
	c->ack_drop[0x182] = 5;
	kx_call call;
	EXPECT_EQ(0, configure(k, 2));
	EXPECT_EQ(0x161, ids().back());
}

struct ReadBackCase {
	const char *name;
	std::vector<uint32_t> r4802; // reply data words
	std::vector<uint32_t> r2822;
	unsigned role, annex, tcpam, clkmode;
	uint16_t rate;
	uint8_t annex_byte; // byte 1 sent in 0x2822
};

TEST_F(Chip, ReadBackOfTheLinkParameters)
{
	auto load = sym<chan_fn>("load_cfg");
	const ReadBackCase cases[] = {
		// slave, annex byte 3 = AB, rate 0x1234, tcpam byte 19 = 0x0D -> 5, clock 4 = sync
		{"slave AB",
		 {0x00030002, 0x00001234, 0, 0, 0x0D000000},
		 {0, 0, 4},
		 0,
		 2,
		 5,
		 1,
		 0x1234,
		 0x68},
		{"slave A",
		 {0x00010002, 0x00000800, 0, 0, 0x03000000},
		 {0, 0, 1},
		 0,
		 0,
		 3,
		 0,
		 0x0800,
		 0x66},
		{"master keeps annex",
		 {0x00030001, 0x00003BC0, 0, 0, 0x06000000},
		 {0, 0, 2},
		 1,
		 1,
		 6,
		 2,
		 0x3BC0,
		 0x68},
		{"unknown role",
		 {0x00030005, 0x00000100, 0, 0, 0x01000000},
		 {0, 0, 9},
		 3,
		 1,
		 1,
		 1,
		 0x0100,
		 0x68},
	};
	for (const auto &r : cases) {
		SCOPED_TRACE(r.name);
		c->log.clear();
		k->chan[1].annex = 1; // configured B
		k->chan[1].clkmode = 1;
		c->pmd_reply[{1, 0x4802}] = r.r4802;
		c->pmd_reply[{1, 0x2822}] = r.r2822;
		{
			kx_call call;
			EXPECT_EQ(0, load(k, 1));
		}
		EXPECT_EQ(r.role, k->chan[1].role);
		EXPECT_EQ(r.annex, k->chan[1].annex);
		EXPECT_EQ(r.tcpam, k->chan[1].tcpam);
		EXPECT_EQ(r.rate, k->chan[1].rate);
		EXPECT_EQ(r.clkmode, k->chan[1].clkmode);
		std::vector<sdfe4_msg> m = pmd(0x2822);
		ASSERT_EQ(1u, m.size());
		EXPECT_EQ((uint32_t)0x0001 | (uint32_t)r.annex_byte << 8, m[0].words[1]);
	}
	// nothing answered: the fields keep their values
	c->ack_drop[0x181] = 2;
	k->chan[1].role = 1;
	k->chan[1].rate = 777;
	kx_call call;
	EXPECT_EQ(0, load(k, 1));
	EXPECT_EQ(1u, k->chan[1].role);
	EXPECT_EQ(777, k->chan[1].rate);
}

TEST_F(Chip, LineStatisticsRecord)
{
	auto get = sym<stat_fn>("get_statistic");
	c->pmd_reply[{2, 0x9432}] = {0x0403F6FB, 0x0A090201, 0x0D0C0B22};
	line_statistic s;
	{
		kx_call call;
		EXPECT_EQ(0, get(2, k, &s));
	}
	EXPECT_EQ(-5, s.snr_margin);
	EXPECT_EQ(-10, s.loop_atten);
	EXPECT_EQ(3, s.es);
	EXPECT_EQ(4, s.ses);
	EXPECT_EQ(0x0201, s.crc_anom);
	EXPECT_EQ(9, s.losws);
	EXPECT_EQ(10, s.uas);
	EXPECT_EQ(0x0B22, s.extra_word);
	EXPECT_EQ(12, s.extra_b1);
	EXPECT_EQ(13, s.extra_b2);
	EXPECT_EQ(0, s.extra_b3);
	c->ack_drop[0x182] = 1;
	memset(&s, 0x77, sizeof s);
	kx_call call;
	EXPECT_EQ(0, get(2, k, &s));
	line_statistic zero = {};
	EXPECT_EQ(0, memcmp(&zero, &s, sizeof s));
}

} // namespace

namespace {

typedef int (*rs_fn)(u8, const u32 *, int, sci_ack *, tmx7_card *, int);

/* A reply shorter than the bytes checked is a bad acknowledgement, also
 * when the buffer still holds a good reply from the call before. */
TEST_F(Chip, ShortRepliesAreBadAcknowledgements)
{
	auto rs = sym<rs_fn>("sdfe4_rs_cmd");
	auto aux = sym<aux_fn>("sdfe4_aux_cmd");
	u32 w = 0;
	sci_ack r1 = {}, r2 = {};
	kx_call call;
	for (size_t len : {1u, 2u}) {
		SCOPED_TRACE(len);
		kx_log_clear();
		c->rs_short[c->rs_count + 2] = len;
		int good = rs(0x01, &w, 1, &r1, k, 2);
		int bad = rs(0x01, &w, 1, &r2, k, 2);
		EXPECT_EQ(0, good);
		EXPECT_EQ(-1, bad);
		EXPECT_EQ("<5>lintra: sdfe4_rs_cmd Error: bad ack \n", kx_log());
	}
	c->rs_short[c->rs_count + 1] = 3;
	EXPECT_EQ(0, rs(0x01, &w, 1, &r1, k, 2));
	EXPECT_EQ(3u, r1.count);
	for (size_t len : {1u, 2u, 3u}) {
		SCOPED_TRACE(len);
		c->aux_short[c->aux_log.size() + 2] = len;
		int good = aux(0xA9, 0x0A, &r1, k);
		int bad = aux(0xA9, 0x0A, &r2, k);
		EXPECT_EQ(0, good);
		EXPECT_EQ(-1, bad);
	}
}

TEST_F(Chip, RsCommandOfMoreThan31WordsIsRefused)
{
	auto rs = sym<rs_fn>("sdfe4_rs_cmd");
	u32 w[40] = {};
	sci_ack r = {};
	kx_call call;
	size_t frames = c->frame_count;
	EXPECT_EQ(0, rs(0x03, w, 31, &r, k, 1));
	EXPECT_EQ(frames + 1, c->frame_count);
	EXPECT_EQ(128u, c->frames.back().bytes.size());
	EXPECT_EQ(-1, rs(0x03, w, 32, &r, k, 1));
	EXPECT_EQ(-1, rs(0x03, w, -1, &r, k, 1));
	EXPECT_EQ(frames + 1, c->frame_count);
}

/* The transmitter must show ready within 10000 polls of one frame. */
TEST_F(Chip, SlowTransmitterFailsTheFrameAtThePollLimit)
{
	auto aux = sym<aux_fn>("sdfe4_aux_cmd");
	auto xmit = sym<xmit_fn>("sdfe4_hdlc_xmit");
	sci_ack r = {};
	kx_call call;
	size_t frames = c->frame_count;
	c->sci_tx_polls = 9998; // seen on poll 9999
	EXPECT_EQ(0, aux(0xA9, 0x0A, &r, k));
	EXPECT_EQ(frames + 1, c->frame_count);
	c->sci_tx_polls = 9999; // seen on poll 10000: too late
	EXPECT_EQ(-1, aux(0xA9, 0x0A, &r, k));
	EXPECT_EQ(frames + 1, c->frame_count);
	// the polls of all blocks of a frame count together
	std::vector<u8> f(130, 0x11);
	c->sci_tx_polls = 4000;
	EXPECT_EQ(-1, xmit(f.data(), (u32)f.size(), k));
	c->sci_tx_polls = 3000;
	EXPECT_EQ(0, xmit(f.data(), (u32)f.size(), k));
	// never ready: the polling stops
	c->sci_tx_polls = 0;
	c->sci_tx_ready = false;
	EXPECT_EQ(-1, xmit(f.data(), 4, k));
	c->sci_tx_ready = true;
	EXPECT_EQ(frames + 2, c->frame_count);
}

/* A boot reply that becomes ready while the handler is reading a chip
 * message must still wake its waiter. */
TEST_F(Chip, ReplyArrivingDuringTheHandlerIsNotLost)
{
	auto aux = sym<aux_fn>("sdfe4_aux_cmd");
	sci_ack r = {};
	c->sci_late_reads = 3; // ready while the message's bytes are read
	sdfe4_send(c, 0x688, {1}, 1);
	kx_call call;
	uint32_t t0 = kx_jiffies();
	EXPECT_EQ(0, aux(0xA9, 0x0A, &r, k)) << kx_log();
	EXPECT_LT(kx_jiffies() - t0, 100u);
	EXPECT_TRUE(has(kx_log(), "<5>DSLAM dsl01: link is UP\n"));
	// the status register was acknowledged with what was read, not later reads
	c->sci_late_reads = -1;
}

/* The channel, state and parameter words are taken only when the event
 * carries them; words of an earlier, longer message do not count. */
TEST_F(Chip, EventsAreReadOnlyToTheirLength)
{
	k->chan[2].link_state = 5;
	k->chan[3].link_state = 5;
	c->reg[0x26] = 0x48;
	// queued together: each one after the FIFO was released, alike on the stack
	sdfe4_send(c, 0x692, {0}, 1);
	sdfe4_send(c, 0x692, {2, 0, 4, 4, 4}, 1);
	sdfe4_send(c, 0x690, {2, 0}, 1); // no parameter
	kx_advance(10);
	EXPECT_EQ(0, k->chan[2].link_state);
	EXPECT_EQ(0, k->chan[2].apply);
	EXPECT_EQ(0x08, c->reg[0x26]);
	sdfe4_send(c, 0x692, {0}, 1);
	sdfe4_send(c, 0x692, {3, 7, 4}, 1);
	sdfe4_send(c, 0x690, {3}, 1); // no state
	kx_advance(10);
	EXPECT_EQ(5, k->chan[3].link_state);
	sdfe4_send(c, 0x692, {0}, 1);
	sdfe4_send(c, 0x692, {1, 1}, 1);
	sdfe4_send(c, 0x688, {}, 1); // no channel
	kx_advance(10);
	EXPECT_NE(11, k->chan[1].link_state);
	EXPECT_FALSE(has(kx_log(), "link is UP")) << kx_log();
	sdfe4_send(c, 0x690, {1, 0, 4});
	kx_advance(10);
	EXPECT_EQ(1, k->chan[1].apply);
}

} // namespace

namespace {

/* A message of 32 words (header and 31) is the longest there is: taken. */
TEST_F(Chip, MessageOfThirtyTwoWordsIsTaken)
{
	std::vector<uint32_t> words(31, 0);
	words[0] = 2;
	words[1] = 3;
	sdfe4_send(c, 0x690, words);
	kx_advance(1);
	EXPECT_EQ(3, k->chan[2].link_state);
}

/* With the trace switched on by the debug file, a message from a DFE shows
 * its own header after the tunnel's; others show their name. */
TEST_F(Chip, TraceOfMessagesFromTheDfe)
{
	int saved = k->number;
	{
		kx_call call;
		k->number = 3;
	}
	wr("dsl01", "debug", "1");
	sdfe4_send(c, 0x582, {0x10000040, 0xDEADBEEF});
	kx_advance(1);
	sdfe4_send(c, 0x688, {1});
	kx_advance(1);
	sdfe4_send(c, 0x580, {0x40});
	kx_advance(1);
	sdfe4_send(c, 0x583, {0x60});
	kx_advance(1);
	wr("dsl01", "debug", "1");
	sdfe4_send(c, 0x581, {0x40});
	kx_advance(1);
	std::string log = kx_log();
	EXPECT_TRUE(has(log, "<5>3 RC = 0 MSGID = 582 from DFE 2:  3 RC = 2 MSGID = 2 deadbeef \n"))
		<< log;
	EXPECT_TRUE(has(log, "<5>3 RC = 0 MSGID = 688 EVT_EOC_LinkState 00000001 \n")) << log;
	EXPECT_TRUE(has(log, "<5>3 RC = 0 MSGID = 580 from DFE 0:  3 RC = 0 MSGID = 2 \n")) << log;
	EXPECT_TRUE(has(log, "<5>3 RC = 0 MSGID = 583 from DFE 3:  3 RC = 0 MSGID = 3 \n")) << log;
	EXPECT_FALSE(has(log, "MSGID = 581")); // switched off again
	kx_call call;
	k->number = saved;
}

/* The handler acknowledges the status bits it saw, and takes a boot reply
 * only when its bit is set. */
TEST_F(Chip, InterruptAcknowledgesWhatItSaw)
{
	k->sci_reply = 0;
	c->writes.clear();
	sdfe4_link_up(c, 1);
	kx_advance(1);
	EXPECT_EQ(0, k->sci_reply); // a message alone is no boot reply
	uint8_t seen = 0;
	for (const auto &w : c->writes)
		if (w.first == 0x1F)
			seen = w.second;
	EXPECT_NE(0, seen);
	EXPECT_EQ(0, seen & 0x02);
	c->writes.clear();
	c->sci_ready = true;
	kx_irq_trigger(22);
	kx_advance(1);
	EXPECT_EQ(1, k->sci_reply);
	bool acked = false;
	for (const auto &w : c->writes)
		acked = acked || (w.first == 0x1F && (w.second & 0x02));
	EXPECT_TRUE(acked);
}

/* Each boot frame starts with the transmitter reset (2), then the start
 * (1), written to the command register. */
TEST_F(Chip, FrameStartsWithResetThenStart)
{
	auto xmit = sym<xmit_fn>("sdfe4_hdlc_xmit");
	c->never_reply = true;
	u8 bytes[3] = {1, 2, 3};
	for (int i = 0; i < 2; i++) {
		c->writes.clear();
		kx_call call;
		EXPECT_EQ(0, xmit(bytes, 3, k));
		std::vector<uint8_t> cmd;
		for (const auto &w : c->writes)
			if (w.first == 0x12)
				cmd.push_back(w.second);
		EXPECT_EQ((std::vector<uint8_t>{2, 1}), cmd);
	}
}

/* A boot reply taken for an earlier frame does not answer the next one. */
TEST_F(Chip, EarlierReplyDoesNotAnswerTheNextFrame)
{
	typedef int (*wait_fn)(long, tmx7_card *);
	auto xmit = sym<xmit_fn>("sdfe4_hdlc_xmit");
	auto wait = sym<wait_fn>("sdfe4_hdlc_wait_intr");
	c->never_reply = true;
	u8 bytes[3] = {1, 2, 3};
	kx_call call;
	k->sci_reply = 1;
	EXPECT_EQ(0, xmit(bytes, 3, k));
	EXPECT_EQ(-1, wait(100, k));
}

/* An interrupt that brings a boot reply alone leaves the message FIFO
 * alone, whatever length it shows: only the status says a message is
 * there. */
TEST_F(Chip, BootReplyAloneLeavesTheMessageFifo)
{
	std::vector<uint32_t> offs;
	c->on_read = [&offs](sdfe4 *, uint32_t off) { offs.push_back(off); };
	c->rxlen_override = 3;
	c->sci_ready = true;
	k->sci_reply = 0;
	kx_irq_trigger(22);
	kx_advance(1);
	c->on_read = nullptr;
	c->rxlen_override = -1;
	EXPECT_EQ(1, k->sci_reply);
	EXPECT_EQ(offs.end(), std::find(offs.begin(), offs.end(), 0x0Bu));
	EXPECT_EQ(offs.end(), std::find(offs.begin(), offs.end(), 0x09u));
}

/* The interrupt's trace prints while its switch is 0 or less. */
TEST_F(Chip, InterruptTraceFollowsItsSwitch)
{
	int *sw = sym<int *>("debug_irq");
	for (int v : {40, 1, 0, -1}) {
		SCOPED_TRACE(v);
		*sw = v;
		kx_log_clear();
		c->sci_ready = true;
		kx_irq_trigger(22);
		kx_advance(1);
		EXPECT_EQ(v <= 0, has(kx_log(), "<5>lintra: interrupt SCI_INT = 22 \n"))
			<< kx_log();
	}
	*sw = 40;
}

} // namespace
