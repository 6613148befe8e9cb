/* Channel statistics, coefficient downloads and the GPIO lines of
 * voice-frequency chips. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ab.h"
#include "ab_sim.h"
#include "tapi.h"

namespace {

// Requests as names() gives them, one "node name" string each, e.g. "vin10 FIO_VINETIC_GPIO_SET";
// comparing with reqv{} checks that nothing reached the simulator.
typedef std::vector<std::string> reqv;

// Runs a simulated router for each test and a library handle on it; tests read the simulator's
// request log through take() and names().
class Bed : public ::testing::Test {
protected:
	void start(const std::vector<std::string> &args)
	{
		// The log is cleared after ab_create so that the requests made while creating the handle
		// never show in a test's take().
		ASSERT_TRUE(sim.start(args));
		ab = ab_create();
		ASSERT_NE(ab, nullptr) << ab_err_str;
		sim.log_clear();
	}
	void TearDown() override { ab_destroy(&ab); }

	void send(const std::string &line)
	{
		bool ok;
		// The failure message carries the command and the simulator's reply.
		std::string out = sim.cmd(line, &ok);
		ASSERT_TRUE(ok) << line << ": " << out;
	}

	std::vector<sim_req> take()
	{
		// Returns what was logged since the previous take() or log_clear() and clears it, so
		// consecutive calls never see the same request twice.
		std::vector<sim_req> v = sim.requests();
		sim.log_clear();
		return v;
	}

	reqv names()
	{
		reqv v;
		// Arguments are dropped; only the node and the request name are kept.
		for (const sim_req &r : take())
			v.push_back(r.node + " " + r.name);
		return v;
	}

	SimRouter sim;
	ab_t *ab = nullptr;
};

class Stat : public Bed {
protected:
	void SetUp() override
	{
		// One FXS chip in the board string, so channel 0 is an FXS channel.
		start({"--board", "2:s---"});
		ch = ab->pchans[0];
	}

	/* one connection with `pks` packets of which `inv` invalid */
	void connection(unsigned pks, unsigned inv)
	{
		// The statistics are set while the coder runs; the switch back to 0 is what
		// AveragedOverConnections sees folded into the averages. nLate is half of inv, e.g. inv 50
		// gives nLate 25, and inv 1 gives 0.
		ASSERT_EQ(ab_media_switch(ch, 1), 0);
		send("stat 0 nPks " + std::to_string(pks) + " nInv " + std::to_string(inv) +
		     " nLate " + std::to_string(inv / 2));
		ASSERT_EQ(ab_media_switch(ch, 0), 0) << ab_err_str;
	}

	ab_chan_t *ch = nullptr;
};

TEST_F(Stat, RefreshOnlyWhileCoderRuns)
{
	// The coder was never switched on, so both refreshes must return 0 without a request and leave
	// these values as set.
	ch->BS = 5;
	ch->ssrc = 9;
	EXPECT_EQ(ab_stat_jb_refresh(ch), 0);
	EXPECT_EQ(ab_stat_rtcp_refresh(ch), 0);
	EXPECT_EQ(names(), reqv{});
	EXPECT_EQ(ch->BS, 5);
	EXPECT_EQ(ch->ssrc, 9u);
}

TEST_F(Stat, JitterBufferRecordCopied)
{
	ASSERT_EQ(ab_media_switch(ch, 1), 0);
	// BS to nRecvBytesL take 11 to 29 in the order of got[]; nPks is 70000, above 16 bits, and is
	// checked on its own.
	send("stat 0 type 2 BS 11 maxBS 12 minBS 13 POD 14 maxPOD 15 minPOD 16 nPks 70000 "
	     "nInv 17 nLate 18 nEarly 19 nResync 20 nIsUn 21 nIsNoUn 22 nIsIncr 23 "
	     "nSkDecr 24 nDsDecr 25 nDsOwrf 26 nSid 27 nRecvBytesH 28 nRecvBytesL 29");
	ASSERT_EQ(ab_stat_jb_refresh(ch), 0);
	// Record type 2 comes out as tp 1.
	EXPECT_EQ(ch->tp, 1);
	const unsigned got[] = {ch->BS,      ch->maxBS,       ch->minBS,      ch->POD,
				ch->maxPOD,  ch->minPOD,      ch->nInv,       ch->nLate,
				ch->nEarly,  ch->nResync,     ch->nIsUn,      ch->nIsNoUn,
				ch->nIsIncr, ch->nSkDecr,     ch->nDsDecr,    ch->nDsOwrf,
				ch->nSid,    ch->nRecvBytesH, ch->nRecvBytesL};
	// Field i must be 11 + i, e.g. maxPOD at index 4 must be 15.
	for (unsigned i = 0; i < sizeof(got) / sizeof(got[0]); i++)
		EXPECT_EQ(got[i], 11 + i) << "field " << i;
	EXPECT_EQ(ch->nPks, 70000u);

	/* fixed; then a type the library does not know leaves tp alone */
	send("stat 0 type 1");
	ASSERT_EQ(ab_stat_jb_refresh(ch), 0);
	EXPECT_EQ(ch->tp, 0);
	// Type 3 leaves tp at the 0 that type 1 gave, but the other fields are still copied, so BS
	// becomes 99.
	send("stat 0 type 3 BS 99");
	ASSERT_EQ(ab_stat_jb_refresh(ch), 0);
	EXPECT_EQ(ch->tp, 0);
	EXPECT_EQ(ch->BS, 99);

	// With the ioctl failing, the refresh returns -1 with error index 1, and BS keeps the 99 of
	// the last good read.
	send("fail IFX_TAPI_JB_STATISTICS_GET 1");
	EXPECT_EQ(ab_stat_jb_refresh(ch), -1);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "Jitter Buffer statistics get ioctl error");
	EXPECT_EQ(ch->BS, 99);
}

TEST_F(Stat, RtcpRecordCopied)
{
	ASSERT_EQ(ab_media_switch(ch, 1), 0);
	/* the chip's voice would move the sent counters and stamp under the test */
	send("voice 0 off");
	// lost_word 0x1234 is split: the low byte 0x34 becomes fraction and the next byte 0x12 becomes
	// lost.
	send("stat 0 ssrc 1 rtp_ts 2 psent 3 osent 4 rtcp_word24 5 lost_word 0x1234 "
	     "last_seq 6 jitter 7");
	ASSERT_EQ(ab_stat_rtcp_refresh(ch), 0);
	EXPECT_EQ(ch->ssrc, 1u);
	EXPECT_EQ(ch->rtp_ts, 2u);
	EXPECT_EQ(ch->psent, 3u);
	EXPECT_EQ(ch->osent, 4u);
	EXPECT_EQ(ch->rtcp_word24, 5u);
	EXPECT_EQ(ch->fraction, 0x34);
	EXPECT_EQ(ch->lost, 0x12u);
	EXPECT_EQ(ch->last_seq, 6u);
	EXPECT_EQ(ch->jitter, 7u);

	send("fail IFX_TAPI_PKT_RTCP_STATISTICS_GET 1");
	EXPECT_EQ(ab_stat_rtcp_refresh(ch), -1);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "RTCP statistics get ioctl error");
	// A failed read leaves the record of the last good one.
	EXPECT_EQ(ch->ssrc, 1u);
}

TEST_F(Stat, AveragedOverConnections)
{
	// avg is the running mean of nPks with integer division: 500, (500+1000)/2 = 750, 1500/3 =
	// 500, 1503/4 = 375. inv_pc is the mean of each connection's percentage: 50/500 = 10 %, 0 %, 0
	// %, 1/3 = 33.3 %. late_pc uses nLate = inv/2: 25/500 = 5 %, then 0, 0, and 0/3 = 0.
	const struct {
		unsigned pks, inv;
		uint32_t avg;
		double inv_pc, late_pc;
	} conns[] = {
		{500, 50, 500, 10.0, 5.0},
		{1000, 0, 750, 5.0, 2.5},
		/* no packets at all: counts as 0 %, never NaN */
		{0, 0, 500, 10.0 / 3, 5.0 / 3},
		{3, 1, 375, (10.0 + 100.0 / 3) / 4, (5.0 + 0) / 4},
	};
	int n = 0;
	for (const auto &c : conns) {
		connection(c.pks, c.inv);
		n++;
		// con_N counts the connections stopped so far.
		EXPECT_EQ(ch->con_N, n);
		EXPECT_EQ(ch->PksAvg, c.avg) << "connection " << n;
		EXPECT_FALSE(isnan(ch->invPC));
		EXPECT_NEAR(ch->invPC, c.inv_pc, 1e-9) << "connection " << n;
		EXPECT_NEAR(ch->latePC, c.late_pc, 1e-9) << "connection " << n;
		// connection() never sets nEarly or nResync, so these two means stay 0.
		EXPECT_EQ(ch->earlyPC, 0.0);
		EXPECT_EQ(ch->resyncPC, 0.0);
		/* the last connection's figures stay after the stop */
		EXPECT_EQ(ch->nPks, c.pks);
	}
}

class Vf : public Bed {
protected:
	void SetUp() override
	{
		/* chips 1 and 2 VF (ports 0,1 and 2,3), chip 3 FXS */
		start({"--board", "2:vvs-"});
		fwdir = sim_root() + "/lib/firmware";
		// mkdir results are not checked, so the directories may already exist from an earlier
		// test.
		mkdir((sim_root() + "/lib").c_str(), 0755);
		mkdir(fwdir.c_str(), 0755);
	}

	void file(const std::string &name, size_t len)
	{
		// Writes len bytes of a fixed pattern, byte i being (i*7+3) & 0xFF: 3, 10, 17, ...
		std::string p = fwdir + "/" + name;
		FILE *f = fopen(p.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		for (size_t i = 0; i < len; i++)
			fputc((int)((i * 7 + 3) & 0xFF), f);
		fclose(f);
	}

	std::string fwdir;
};

/* What is not a regular file, or too long for the download record, is
 * refused before any request; a FIFO must not hang the caller. */
TEST_F(Vf, CoefficientFileThatCannotBeDownloaded)
{
	std::string fifo = fwdir + "/cramfw_vfn4.bin";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	std::string dir = fwdir + "/cramfw_vfn2.bin";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	// 0x100000001 is one byte over 4 GiB; ftruncate makes it without writing data.
	std::string huge = fwdir + "/cramfw_vft4.bin"; /* sparse: 4 GiB + 1 */
	FILE *f = fopen(huge.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(ftruncate(fileno(f), (off_t)0x100000001LL), 0);
	fclose(f);
	std::string dev = fwdir + "/cramfw_vft2.bin"; /* reads as empty */
	ASSERT_EQ(symlink("/dev/zero", dev.c_str()), 0);
	// The paths are as the router sees them; the library adds the simulator's root itself.
	const char *paths[] = {"/lib/firmware/cramfw_vfn4.bin", "/lib/firmware/cramfw_vfn2.bin",
			       "/lib/firmware/cramfw_vft4.bin", "/lib/firmware/cramfw_vft2.bin"};
	for (const char *p : paths) {
		SCOPED_TRACE(p);
		// Reset before each call, so the index checked is the one this call set.
		ab_err_idx = 0;
		EXPECT_EQ(ab_chan_cram_load(ab->pchans[0], p), -1);
		EXPECT_EQ(ab_err_idx, 3);
		EXPECT_STREQ(ab_err_str, "Reading firmware file");
	}
	EXPECT_EQ(names(), reqv{});
	/* the root lives on for the next tests */
	unlink(fifo.c_str());
	rmdir(dir.c_str());
	unlink(huge.c_str());
	unlink(dev.c_str());
}

/* The device I/O of the host carries every size the record allows. */
TEST_F(Vf, CoefficientFileOfSixteenMebibytes)
{
	// 16 << 20 is 16777216 bytes, sent whole to port 3.
	file("cramfw_vft2.bin", 16u << 20);
	EXPECT_EQ(ab_chan_cram_load(ab->pchans[3], "/lib/firmware/cramfw_vft2.bin"), 0)
		<< ab_err_str;
	EXPECT_EQ(json_num(sim.state(3), "cram_size"), 16 << 20);
	EXPECT_EQ(json_raw(sim.state(3), "cram_file"), "\"cramfw_vft2.bin\"");
	unlink((fwdir + "/cramfw_vft2.bin").c_str());
}

TEST_F(Vf, CoefficientDownload)
{
	file("cramfw_vfn2.bin", 1000);
	file("cramfw_vft4.bin", 0);
	// 200000 bytes is more than one datagram, so the simulator must put the block together.
	file("cramfw_vft2.bin", 200000); /* more than one datagram */

	EXPECT_EQ(ab_chan_cram_load(ab->pchans[1], "/lib/firmware/cramfw_vfn2.bin"), 0)
		<< ab_err_str;
	std::string st = sim.state(1);
	EXPECT_EQ(json_num(st, "cram_loads"), 1) << st;
	EXPECT_EQ(json_num(st, "cram_size"), 1000);
	EXPECT_EQ(json_raw(st, "cram_file"), "\"cramfw_vfn2.bin\"");

	/* an empty file is an empty block */
	EXPECT_EQ(ab_chan_cram_load(ab->pchans[0], "/lib/firmware/cramfw_vft4.bin"), 0)
		<< ab_err_str;
	EXPECT_EQ(json_num(sim.state(0), "cram_loads"), 1);
	EXPECT_EQ(json_num(sim.state(0), "cram_size"), 0);

	EXPECT_EQ(ab_chan_cram_load(ab->pchans[2], "/lib/firmware/cramfw_vft2.bin"), 0)
		<< ab_err_str;
	EXPECT_EQ(json_num(sim.state(2), "cram_size"), 200000);
	EXPECT_EQ(json_raw(sim.state(2), "cram_file"), "\"cramfw_vft2.bin\"");
	// Drops the log of the three good downloads so that the next names() sees only the refused
	// calls.
	take();

	// This test writes no cramfw_vfn4.bin, so opening fails with index 3.
	EXPECT_EQ(ab_chan_cram_load(ab->pchans[0], "/lib/firmware/cramfw_vfn4.bin"), -1);
	EXPECT_EQ(ab_err_idx, 3);
	EXPECT_STREQ(ab_err_str, "Opening firmware file");
	// A channel that does not exist gives index 4, and nothing is sent.
	EXPECT_EQ(ab_chan_cram_load(ab->pchans[30], "/lib/firmware/cramfw_vfn2.bin"), -1);
	EXPECT_EQ(ab_err_idx, 4);
	EXPECT_STREQ(ab_err_str, "Channel don`t exist");
	EXPECT_EQ(names(), reqv{});

	/* only the router's paths: the root prefix comes from the platform */
	std::string full = fwdir + "/cramfw_vfn2.bin";
	// A host path fails to open because the root is put in front of it a second time.
	EXPECT_EQ(ab_chan_cram_load(ab->pchans[1], full.c_str()), -1);
	EXPECT_STREQ(ab_err_str, "Opening firmware file");
	EXPECT_EQ(names(), reqv{});

	// A failed download request gives index 1.
	send("fail FIO_VINETIC_BBD_DOWNLOAD 1");
	EXPECT_EQ(ab_chan_cram_load(ab->pchans[1], "/lib/firmware/cramfw_vfn2.bin"), -1);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "Initing chan with CRAM (ioctl)");
}

/* first and second value of a GPIO record in the log */
std::pair<int, int> gpio_vals(const sim_req &r)
{
	vin_gpio_t g;
	memset(&g, 0, sizeof(g));
	// The log argument is a hex string after two leading characters; up to 8 bytes are read from
	// pairs of digits, and a lone last digit is ignored.
	std::string h = r.arg.substr(2);
	unsigned char b[8] = {0};
	for (size_t i = 0; i < 8 && 2 * i + 1 < h.size(); i++)
		b[i] = (unsigned char)strtoul(h.substr(2 * i, 2).c_str(), nullptr, 16);
	memcpy(&g, b, sizeof(g));
	return {g.first, g.second};
}

TEST_F(Vf, GpioLinesByWireType)
{
	// From the table: a 2-wire type on chip channel 1 sets 0x08, on chip channel 2 sets 0x80, both
	// 2-wire give 0x88 and both 4-wire give 0.
	const struct {
		int ch1, ch2; /* vf_type of chip channel 1 (odd port), 2 (even port) */
		int bits;
	} cases[] = {
		{ab_chan_vf_type_2WN, ab_chan_vf_type_4WT, 0x08},
		{ab_chan_vf_type_4WN, ab_chan_vf_type_2WT, 0x80},
		{ab_chan_vf_type_2WN, ab_chan_vf_type_2WT, 0x88},
		{ab_chan_vf_type_4WN, ab_chan_vf_type_4WT, 0x00},
	};
	for (const auto &c : cases) {
		for (int k = 0; k < 2; k++) {
			// Both VF chips get the same pair: even ports take ch2 and odd ports ch1.
			ab->chans[2 * k].vf_type = c.ch2;
			ab->chans[2 * k + 1].vf_type = c.ch1;
		}
		ASSERT_EQ(dev_gpio_reset(ab), 0) << ab_err_str;
		std::vector<sim_req> log = take();
		const char *seq[] = {"FIO_VINETIC_GPIO_RESERVE", "FIO_VINETIC_GPIO_CONFIG",
				     "FIO_VINETIC_GPIO_SET", "FIO_VINETIC_GPIO_RELEASE"};
		// Reserve carries (0x88, 0), config (0x88, 0x88), and set and release carry the case's
		// bits with 0x88.
		const std::pair<int, int> vals[] = {
			{0x88, 0}, {0x88, 0x88}, {c.bits, 0x88}, {c.bits, 0x88}};
		// Four requests per VF chip, first vin10 and then vin20; the FXS chip gets none.
		ASSERT_EQ(log.size(), 8u);
		for (size_t i = 0; i < 8; i++) {
			EXPECT_EQ(log[i].node, i < 4 ? "vin10" : "vin20");
			EXPECT_EQ(log[i].name, seq[i % 4]);
			EXPECT_EQ(gpio_vals(log[i]), vals[i % 4])
				<< log[i].name << " bits " << c.bits;
			EXPECT_EQ(log[i].arg.substr(2, 8), "00000000");
		}
		std::string chip = sim.chip(1);
		EXPECT_EQ(json_num(chip, "reserved"), 0) << chip;
	}
}

TEST_F(Vf, GpioFailuresRelease)
{
	// sent is what chip 2 logs: a failed reserve is not followed by a release, any later failure
	// is, and a failed release is sent a second time.
	const struct {
		const char *req;
		reqv sent;
	} cases[] = {
		{"FIO_VINETIC_GPIO_RESERVE", {"vin20 FIO_VINETIC_GPIO_RESERVE"}},
		{"FIO_VINETIC_GPIO_CONFIG",
		 {"vin20 FIO_VINETIC_GPIO_RESERVE", "vin20 FIO_VINETIC_GPIO_CONFIG",
		  "vin20 FIO_VINETIC_GPIO_RELEASE"}},
		{"FIO_VINETIC_GPIO_SET",
		 {"vin20 FIO_VINETIC_GPIO_RESERVE", "vin20 FIO_VINETIC_GPIO_CONFIG",
		  "vin20 FIO_VINETIC_GPIO_SET", "vin20 FIO_VINETIC_GPIO_RELEASE"}},
		{"FIO_VINETIC_GPIO_RELEASE",
		 {"vin20 FIO_VINETIC_GPIO_RESERVE", "vin20 FIO_VINETIC_GPIO_CONFIG",
		  "vin20 FIO_VINETIC_GPIO_SET", "vin20 FIO_VINETIC_GPIO_RELEASE",
		  "vin20 FIO_VINETIC_GPIO_RELEASE"}},
	};
	for (const auto &c : cases) {
		/* chip 1 goes through; chip 2 fails and ends the operation */
		send(std::string("fail ") + c.req + " 1 5 0 vin20");
		EXPECT_EQ(dev_gpio_reset(ab), -1) << c.req;
		EXPECT_EQ(ab_err_idx, 1);
		EXPECT_EQ(std::string(ab_err_str),
			  std::string("dev_gpio_reset() ERROR : ") + c.req);
		reqv got = names();
		ASSERT_GE(got.size(), 4u);
		EXPECT_EQ(got[3], "vin10 FIO_VINETIC_GPIO_RELEASE");
		EXPECT_EQ(reqv(got.begin() + 4, got.end()), c.sent) << c.req;
		// In every case chip 2 ends with nothing reserved.
		EXPECT_EQ(json_num(sim.chip(2), "reserved"), 0) << c.req;
	}
}

TEST_F(Vf, GpioRefusals)
{
	/* a wire type outside 0..3 is refused before any request of its chip */
	ab->chans[3].vf_type = 4;
	EXPECT_EQ(dev_gpio_reset(ab), -1);
	EXPECT_EQ(ab_err_idx, 4);
	EXPECT_EQ(names(), (reqv{"vin10 FIO_VINETIC_GPIO_RESERVE", "vin10 FIO_VINETIC_GPIO_CONFIG",
				 "vin10 FIO_VINETIC_GPIO_SET", "vin10 FIO_VINETIC_GPIO_RELEASE"}));
	ab->chans[3].vf_type = -1;
	EXPECT_EQ(dev_gpio_reset(ab), -1);
	EXPECT_EQ(ab_err_idx, 4);
}

TEST(VfNone, BoardSetWithoutVfChips)
{
	SimRouter sim;
	ASSERT_TRUE(sim.start({"--board", "2:so--"}));
	ab_t *ab = ab_create();
	ASSERT_NE(ab, nullptr);
	sim.log_clear();
	// With no VF chip on the board, a wire type set on a channel causes no request and the reset
	// returns 0.
	ab->chans[0].vf_type = 1;
	EXPECT_EQ(dev_gpio_reset(ab), 0);
	EXPECT_TRUE(sim.requests().empty());
	ab_destroy(&ab);
}

TEST(VfNone, LastErrorRead)
{
	SimRouter sim;
	ASSERT_TRUE(sim.start({"--board", "2:v---"}));
	ab_t *ab = ab_create();
	ASSERT_NE(ab, nullptr);
	bool ok;
	sim.cmd("lasterr 1 -77", &ok);
	ASSERT_TRUE(ok);
	// Cleared first, so -77 can only come from vin_lasterr_get reading the value the simulator
	// holds.
	ab_err_extra = 0;
	vin_lasterr_get(ab->devs[0].cfg_fd);
	EXPECT_EQ(ab_err_extra, -77);
	ab_destroy(&ab);
}

} // namespace
