// Control files, statistics and time files, network interfaces.
#include "lintra_fixture.h"

#include <linux/workqueue.h>

#include <atomic>
#include <thread>

namespace {

// Fixture for the control-file tests. It sets c from card(2) and k from drv(c), then clears the
// chip's command log and the kernel log. Tests therefore see only what they cause themselves, such
// as the empty chip log checked at the end of SettingsWrittenAndReadBack.
struct Files : Lintra {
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

	// Builds the interface name as "dsl0" plus the channel, so ch must be a single digit from 0 to
	// 3. Writing "1" to mode reads back as "master", as DefaultsOfASlaveThatIsDown shows.
	void master(int ch) { wr("dsl0" + std::to_string(ch), "mode", "1"); }
};

// The 23 files of the qk_private group with their permission bits. Later tests choose files by
// these bits: any read bit (0444) marks a readable file, and 0200 marks a writable one.
const std::pair<const char *, int> kFiles[] = {
	{"link_state", 0444},     {"mode", 0644},         {"annex", 0644},   {"rate", 0644},
	{"tcpam", 0644},          {"pbo_mode", 0644},     {"pbo_val", 0644}, {"clkmode", 0644},
	{"apply_cfg", 0200},      {"crc16", 0644},        {"fill_7e", 0644}, {"statistics", 0644},
	{"statistics_row", 0444}, {"debug", 0200},        {"pwron", 0644},   {"pwrovl", 0444},
	{"pwrunb", 0444},         {"pwr_source", 0444},   {"mpair", 0644},   {"uptime", 0444},
	{"uptime_all", 0444},     {"downtime_all", 0444}, {"on_off", 0644},
};

TEST_F(Files, GroupHoldsTwentyThreeFilesWithTheirModes)
{
	std::vector<std::string> names;
	ASSERT_EQ(0, kx_sysfs_list("/sys/class/net/dsl03/qk_private", &names));
	// 23 is the number of entries in kFiles, so no file beyond this table is exposed.
	EXPECT_EQ(23u, names.size());
	for (const auto &f : kFiles) {
		long mode = kx_sysfs_mode(file("dsl03", f.first).c_str());
		// The 07777 mask keeps the permission and special bits and drops the file-type bits that
		// the mode value also carries.
		EXPECT_EQ(f.second, (int)(mode & 07777)) << f.first;
		std::string s;
		// A file with no read bit is write-only and must refuse a read with a negative return; the
		// next check is the same for writes to read-only files.
		if (!(f.second & 0444)) {
			EXPECT_GT(0, kx_sysfs_read(file("dsl03", f.first).c_str(), &s)) << f.first;
		}
		if (!(f.second & 0200)) {
			EXPECT_GT(0, kx_sysfs_write(file("dsl03", f.first).c_str(), "1"))
				<< f.first;
		}
	}
	std::string dev, drvlink;
	ASSERT_EQ(0, kx_sysfs_readlink("/sys/class/net/dsl03/device", &dev));
	ASSERT_EQ(0, kx_sysfs_readlink("/sys/bus/pci/drivers/lintra/dsl03", &drvlink));
	// The net device's device link and the driver directory's link named after the interface must
	// resolve to the same PCI device, which is at bus 0, slot 2, function 0.
	EXPECT_EQ(dev, drvlink);
	EXPECT_NE(std::string::npos, dev.find("0000:00:02.0")) << dev;
}

TEST_F(Files, InterfaceNamesFollowTheSlot)
{
	// Cards added in slots 3, 4 and 5 get the prefixes dsl1, dsl2 and dsl3, each with four channel
	// interfaces.
	const std::pair<int, const char *> slots[] = {{3, "dsl1"}, {4, "dsl2"}, {5, "dsl3"}};
	for (const auto &s : slots) {
		sdfe4_config cfg;
		cfg.slot = s.first;
		add(cfg);
		for (int ch = 0; ch < 4; ch++) {
			std::string name = s.second + std::to_string(ch);
			std::string link;
			EXPECT_EQ(0,
				  kx_sysfs_readlink(("/sys/bus/pci/drivers/lintra/" + name).c_str(),
						    &link))
				<< name;
			// The comparison yields 0 only when the mode file exists, that is when its mode lookup
			// is not negative.
			EXPECT_EQ(0, kx_sysfs_mode(file(name, "mode").c_str()) < 0) << name;
		}
	}
	// 16 interfaces: 4 from the fixture's card plus 3 added cards times 4.
	EXPECT_EQ(16u, kx_netdevs().size());
	// cards.back() is the card in slot 5, so its channel 2 is reported as dsl32.
	sdfe4_link_up(cards.back(), 2);
	kx_advance(1);
	EXPECT_TRUE(has(kx_log(), "<5>DSLAM dsl32: link is UP\n"));
	// a frame handed to an interface is dropped, nothing crashes
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(0, kx_netdev_xmit("dsl32", "\x01\x02\x03", 3));
	// After the dropped frames, no resource of kind "skb" remains held under the driver's name.
	for (const auto &r : kx_resources("lintra"))
		EXPECT_NE("skb", r.kind) << r.desc;
	EXPECT_EQ(0, kx_bug_count());
}

TEST_F(Files, DefaultsOfASlaveThatIsDown)
{
	const std::pair<const char *, const char *> want[] = {
		{"link_state", "0"},
		{"mode", "slave"},
		{"annex", ""},
		{"rate", ""},
		{"tcpam", ""},
		{"pbo_mode", "Normal"},
		{"pbo_val", ""},
		{"clkmode", ""},
		{"crc16", "crc32"},
		{"fill_7e", "FF"},
		{"pwr_source", "1"},
		{"mpair", "0\n"},
		{"on_off", "on\n"},
		{"pwron", "0"},
		{"pwrovl", "0"},
		{"pwrunb", "0"},
		{"uptime", "0 d 00:00:00\n"},
		{"uptime_all", "0 d 00:00:00\n"},
	};
	for (const auto &w : want)
		EXPECT_EQ(w.second, rd("dsl01", w.first)) << w.first;
	// The pbo_mode write is kept while the channel is a slave but shows as Normal; after master(1)
	// the same file reads Forced.
	wr("dsl01", "pbo_mode", "1");
	EXPECT_EQ("Normal", rd("dsl01", "pbo_mode"));
	master(1);
	const std::pair<const char *, const char *> shown[] = {
		{"mode", "master"},    {"annex", "A"},      {"rate", "15296"},
		{"tcpam", "TCPAM128"}, {"clkmode", "sync"}, {"pbo_mode", "Forced"},
	};
	for (const auto &w : shown)
		EXPECT_EQ(w.second, rd("dsl01", w.first)) << w.first;
	// a slave whose link is up shows its settings too
	sdfe4_link_up(c, 2);
	kx_advance(1);
	// A slave channel shows its negotiated coding once its link is up, although it showed nothing
	// while down.
	EXPECT_EQ("TCPAM128", rd("dsl02", "tcpam"));
}

struct WriteCase {
	const char *file;
	const char *text;
	const char *read; // what the file reads afterwards (channel 0 is a master)
};

// Channel 0 is made master first, because a slave that is down reads back empty settings. Each
// case's expected text builds on the one before it: out-of-range or unparsable values leave the
// previous setting. For rate, the number is clamped between 64 and 15296 and then rounded down to
// a multiple of 64. For example, "2000" gives 31×64 = 1984, "0777" is octal 511 and gives 448, and
// "8001x" stops at 8001 and gives 8000.
TEST_F(Files, SettingsWrittenAndReadBack)
{
	master(0);
	// For pbo_val, values above 31 are clamped ("40:5" becomes "31:5"), empty fields are skipped,
	// at most 16 values are kept, and a bare newline empties the list. For mpair, numbers 1 to 5
	// select fixed words: 2 gives 66048 (0x10200) and 5 gives 16777472 (0x1000100). A 6 leaves the
	// previous word. For on_off, text that is not a number counts as 0, so "on" switches the
	// channel off.
	const WriteCase cases[] = {
		{"annex", "1", "B"},
		{"annex", "2\n", "AB"},
		{"annex", "3", "AB"},
		{"annex", "0xyz", "A"},
		{"tcpam", "3", "TCPAM16"},
		{"tcpam", "7", "TCPAM16"},
		{"tcpam", "0", "TCPAM16"},
		{"tcpam", "6", "TCPAM128"},
		{"clkmode", "2", "plesio-ref"},
		{"clkmode", "0", "plesio"},
		{"clkmode", "9", "plesio"},
		{"rate", "0x3000", "12288"},
		// clamped to the range before the 64 kbit/s step; 0 or no number leaves it
		{"rate", "65600", "15296"},
		{"rate", "2000\n", "1984"},
		{"rate", "65536", "15296"},
		{"rate", "2000", "1984"},
		{"rate", "131072", "15296"},
		{"rate", "0x40", "64"},
		{"rate", "63", "64"},
		{"rate", "017", "64"},
		{"rate", "1e3", "64"},
		{"rate", "abc", "64"},
		{"rate", "-640", "64"},
		{"rate", "0", "64"},
		{"rate", "99999999999999999999999", "15296"},
		{"rate", "0200", "128"},
		{"rate", "0x3a00", "14848"},
		{"rate", "0X3A40", "14912"},
		{"rate", "0xF0", "192"},
		{"rate", "0xfg", "192"},
		{"rate", "0xg", "192"},
		{"rate", "0xf00", "3840"},
		{"rate", "0x0100", "256"},
		{"rate", "0180", "256"},
		{"rate", "0x", "256"},
		{"rate", "0777", "448"},
		{"rate", "8001x", "8000"},
		{"rate", "077777777777777777", "15296"},
		{"rate", "99999", "15296"},
		{"rate", "15296", "15296"},
		{"pbo_val", "40:5", "31:5"},
		{"pbo_val", "3::10", "3:10"},
		{"pbo_val", "1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17",
		 "1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16"},
		{"pbo_val", "\n", ""},
		{"pbo_mode", "1", "Forced"},
		{"pbo_mode", "2", "Forced"},
		{"pbo_mode", "0", "Normal"},
		{"pbo_mode", "x", "Normal"},
		{"crc16", "1", "crc16"},
		{"crc16", "x", "crc16"},
		{"crc16", "0", "crc32"},
		{"fill_7e", "1", "7E"},
		{"fill_7e", "1", "7E"},
		{"fill_7e", "0", "FF"},
		{"fill_7e", "0", "FF"},
		{"mpair", "2", "66048\n"},
		{"mpair", "6", "66048\n"},
		{"mpair", "1", "256\n"},
		{"mpair", "3", "16909056\n"},
		{"mpair", "4", "16777216\n"},
		{"mpair", "5\n", "16777472\n"},
		{"mpair", "0", "0\n"},
		{"on_off", "0", "off\n"},
		{"on_off", "1\n", "on\n"},
		{"on_off", "on", "off\n"},
		{"on_off", "01", "on\n"},
	};
	for (const auto &w : cases) {
		// The trace names the file and text so that a failing case in the long table can be
		// identified.
		SCOPED_TRACE(std::string(w.file) + " <- " + w.text);
		wr("dsl00", w.file, w.text);
		EXPECT_EQ(w.read, rd("dsl00", w.file));
	}
	// a coding the chip reported that has no name
	const std::pair<unsigned, const char *> codings[] = {
		{0, "unknown TCPAM"}, {1, "TCPAM4"}, {6, "TCPAM128"}, {7, "unknown TCPAM"}};
	for (const auto &t : codings) {
		{
			kx_call call;
			// The coding is set directly in the record, as the chip would report it. Codings 0 and
			// 7 have no name and read as "unknown TCPAM".
			k->chan[0].tcpam = t.first;
		}
		EXPECT_EQ(t.second, rd("dsl00", "tcpam")) << t.first;
	}
	// the values stay after the count went to 0
	EXPECT_EQ(1, k->chan[0].pbo_val[0]);
	EXPECT_EQ(0, k->chan[0].pbo_count);
	// other channels are untouched
	EXPECT_EQ("crc32", rd("dsl01", "crc16"));
	EXPECT_EQ("on\n", rd("dsl01", "on_off"));
	// only the records changed: no chip message was sent
	EXPECT_TRUE(c->log.empty());
}

TEST_F(Files, ModeSlaveAlsoSelectsAnnexAB)
{
	master(3);
	// Annex 1 (B) survives a later write of master mode; only switching to slave changes it, to 2
	// (AB).
	wr("dsl03", "annex", "1");
	wr("dsl03", "mode", "1");
	EXPECT_EQ(1u, k->chan[3].annex);
	wr("dsl03", "mode", "0\n");
	EXPECT_EQ(0u, k->chan[3].role);
	EXPECT_EQ(2u, k->chan[3].annex);
	// "x" is not a number and counts as 0, so the channel stays a slave.
	wr("dsl03", "mode", "x");
	EXPECT_EQ("slave", rd("dsl03", "mode"));
}

TEST_F(Files, RequestsAndSwitches)
{
	// "0" does not raise the apply request; only a nonzero value sets it.
	wr("dsl02", "apply_cfg", "0");
	EXPECT_EQ(0, k->chan[2].apply);
	wr("dsl02", "apply_cfg", "1");
	EXPECT_EQ(1, k->chan[2].apply);
	k->chan[2].apply = 0;
	// A write to on_off also raises the apply request, even when it turns the channel off ("on"
	// counts as 0).
	wr("dsl02", "on_off", "on\n");
	EXPECT_EQ(1, k->chan[2].apply);
	EXPECT_EQ(0, k->chan[2].on_off);
	k->chan[2].apply = 0;
	wr("dsl02", "on_off", "1\n");
	EXPECT_EQ(1, k->chan[2].apply);
	EXPECT_EQ(1, k->chan[2].on_off);
	// an empty write changes nothing
	k->chan[2].apply = 0;
	// Each writable file accepts an empty write with return 0. Afterwards the apply request,
	// on_off and clkmode keep the values they had.
	for (const auto &f : kFiles) {
		if (f.second & 0200) {
			EXPECT_EQ(0, kx_sysfs_write(file("dsl02", f.first).c_str(), "")) << f.first;
		}
	}
	EXPECT_EQ(0, k->chan[2].apply);
	EXPECT_EQ(1, k->chan[2].on_off);
	EXPECT_EQ(1u, k->chan[2].clkmode);

	// the receive trace follows the debug switch
	wr("dsl02", "debug", "1");
	// With the trace on, each message received from the chip is logged with its MSGID line.
	sdfe4_link_up(c, 1);
	kx_advance(1);
	EXPECT_TRUE(has(kx_log(), "<5>0 RC = 0 MSGID = 688 EVT_EOC_LinkState 00000001 \n"))
		<< kx_log();
	// A "1" toggles the trace and "0" leaves it alone: the trace is on, stays on after "0", and
	// goes off with the second "1". So the next link-up logs no MSGID line.
	wr("dsl02", "debug", "0");
	wr("dsl02", "debug", "1");
	kx_log_clear();
	sdfe4_link_up(c, 3);
	kx_advance(1);
	EXPECT_FALSE(has(kx_log(), "MSGID")) << kx_log();
}

TEST_F(Files, PowerBitsOfTheChannelPair)
{
	wr("dsl01", "pwron", "1");
	EXPECT_EQ("1", rd("dsl00", "pwron"));
	// Channels 0 and 1 share register 0x22, and channels 2 and 3 share 0x23. Bit 0x01 is the
	// pair's line power, so writing through dsl01 also shows on dsl00.
	EXPECT_EQ(0x01, c->reg[0x22]);
	EXPECT_EQ("0", rd("dsl02", "pwron"));
	// With bits 0x04 and 0x08 set, writing "0" clears only bit 0x01. Later checks show that 0x04
	// reads as pwrovl and 0x08 as pwrunb.
	c->reg[0x22] |= 0x0C;
	wr("dsl00", "pwron", "0");
	EXPECT_EQ(0x0C, c->reg[0x22]);
	EXPECT_EQ("1", rd("dsl01", "pwrovl"));
	EXPECT_EQ("1", rd("dsl01", "pwrunb"));
	// only '1' switches line power on
	for (const char *t : {"x", "\n", "\xff", "2"}) {
		// No text whose first byte is not '1' switches power on; the cast prints the byte as a
		// number in the failure message.
		wr("dsl03", "pwron", t);
		EXPECT_EQ(0x00, c->reg[0x23]) << (int)(unsigned char)t[0];
	}
	wr("dsl03", "pwron", "1\n");
	EXPECT_EQ(0x01, c->reg[0x23]);
	// "\xff" does not clear the bit either, while the earlier "0" did.
	wr("dsl02", "pwron", "\xff");
	EXPECT_EQ(0x01, c->reg[0x23]);
	c->reg[0x23] |= 0x04;
	EXPECT_EQ("1", rd("dsl02", "pwrovl"));
	EXPECT_EQ("0", rd("dsl02", "pwrunb"));
}

// ---- statistics ----

struct Stats : Files {
	// Sets the canned reply for PMD request 0x9432 on channel 1. Word 0 packs 0xFD (read as the
	// signed byte -3, the SNR), attenuation 12, ES and SES. Word 1 packs 16 bits of CRC anomalies,
	// LOSWS and UAS. The remaining words give the extra value 258 (0x0102) and bytes 5, 6 and 7,
	// all of which appear in statistics_row.
	void chip(uint8_t es, uint8_t ses, uint16_t crc, uint8_t losws, uint8_t uas)
	{
		// snr -3, attenuation 12, counters, then extra word 0x0102, bytes 5 6 7
		c->pmd_reply[{1, 0x9432}] = {
			(uint32_t)0xFD | 12u << 8 | (uint32_t)es << 16 | (uint32_t)ses << 24,
			crc | (uint32_t)losws << 16 | (uint32_t)uas << 24, 0x06050102u, 0x07u};
	}
};

TEST_F(Stats, BlockShowsDifferencesAndAccumulatesFrames)
{
	chip(3, 2, 500, 1, 9);
	c->pm_counters[1] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	std::string want =
		"\tSNR Margin=-3\n\tLoop Attenuation=12\n\tCounters: ES=3 SES=2 CRC_Anom=500 LOSWS=1 UAS=9\n"
		"\tTX: To line=1 Recv from mii=2 Aborted=3 Oversized=4 Error marked=5\n"
		"\tRX: From line=6 CRCE=7 Aborted=8 Ivalid frames=9 to mii=10 to miiE=11 overflow=12\n";
	// The line counters show the chip's values minus a baseline, which is zero before any reset.
	// The twelve frame counters are added to per-channel totals on every read.
	EXPECT_EQ(want, rd("dsl01", "statistics"));
	std::string twice =
		"\tSNR Margin=-3\n\tLoop Attenuation=12\n\tCounters: ES=3 SES=2 CRC_Anom=500 LOSWS=1 UAS=9\n"
		"\tTX: To line=2 Recv from mii=4 Aborted=6 Oversized=8 Error marked=10\n"
		"\tRX: From line=12 CRCE=14 Aborted=16 Ivalid frames=18 to mii=20 to miiE=22 overflow=24\n";
	// The second read adds the same frame counters again: 1+1=2 up to 12+12=24.
	EXPECT_EQ(twice, rd("dsl01", "statistics"));
	std::vector<sdfe4_msg> pm = sdfe4_cmds(c, 0x143);
	// One 0x143 exchange per statistics read, each naming channel 1 in its first word.
	ASSERT_EQ(2u, pm.size());
	EXPECT_EQ((std::vector<uint32_t>{1}), pm[0].words);

	// the row is raw and leaves the totals alone
	EXPECT_EQ("-3 12 3 2 500 1 9 258 5 6 7", rd("dsl01", "statistics_row"));
	// The row read in between did not add to the totals, so the third statistics read brings To
	// line to 3.
	EXPECT_TRUE(has(rd("dsl01", "statistics"), "TX: To line=3 "));
	// channel 2 has its own totals
	EXPECT_TRUE(has(rd("dsl02", "statistics"), "TX: To line=0 "));
}

TEST_F(Stats, ResetTakesBaselinesAndRestartsTheTimes)
{
	chip(3, 2, 500, 1, 9);
	// Each frame counter is 5 per read, so the totals step by 5.
	c->pm_counters[1] = std::vector<uint32_t>(12, 5);
	rd("dsl01", "statistics");
	// Only "1" resets the statistics: "0" and "2" are written with no effect, and the empty entry
	// is skipped. The totals therefore reach 10 after two reads.
	for (const char *t : {"0", "2", ""}) {
		if (*t)
			wr("dsl01", "statistics", t);
	}
	EXPECT_TRUE(has(rd("dsl01", "statistics"),
			"ES=3 SES=2 CRC_Anom=500 LOSWS=1 UAS=9\n\tTX: To line=10 "));
	kx_advance(5000);
	wr("dsl01", "statistics", "1\n");
	// The reset stamps the statistics start with the current time in seconds (jiffies / 1000).
	EXPECT_EQ(kx_jiffies() / 1000, (uint32_t)k->chan[1].stat_start.tv_sec);
	// the link is down: no up period starts
	EXPECT_EQ(0, k->chan[1].up_since.tv_sec);
	EXPECT_EQ(0, k->chan[1].up_since.tv_usec);
	// the counters are 8 bits wide (16 for CRC anomalies): 1 after 3 is 254 on
	chip(4, 2, 600, 0, 9);
	// Against the reset's baseline: ES 4-3 = 1, CRC 600-500 = 100, and LOSWS 0-1 wraps to 255 in 8
	// bits.
	c->pm_counters[1].clear();
	EXPECT_EQ(
		"\tSNR Margin=-3\n\tLoop Attenuation=12\n\tCounters: ES=1 SES=0 CRC_Anom=100 LOSWS=255 UAS=0\n"
		"\tTX: To line=0 Recv from mii=0 Aborted=0 Oversized=0 Error marked=0\n"
		"\tRX: From line=0 CRCE=0 Aborted=0 Ivalid frames=0 to mii=0 to miiE=0 overflow=0\n",
		rd("dsl01", "statistics"));
	chip(1, 2, 400, 0, 9);
	// ES 1-3 wraps to 254 in 8 bits, and CRC 400-500 wraps to 65436 in 16 bits.
	EXPECT_TRUE(has(rd("dsl01", "statistics"), "ES=254 SES=0 CRC_Anom=65436 LOSWS=255 UAS=0\n"))
		<< rd("dsl01", "statistics");
	// no line statistics: the last counters stay
	c->ack_drop[0x181] = 1;
	// The dropped acknowledgement of channel 1's 0x181 message leaves SNR and attenuation at 0 but
	// keeps the last line counters.
	EXPECT_TRUE(has(
		rd("dsl01", "statistics"),
		"SNR Margin=0\n\tLoop Attenuation=0\n\tCounters: ES=254 SES=0 CRC_Anom=65436 LOSWS=255 UAS=0\n"));
	// a reset whose exchange fails changes nothing
	c->pm_counters[1] = std::vector<uint32_t>(12, 5);
	rd("dsl01", "statistics");
	// Start stamp before the failing reset; it must be unchanged afterwards.
	uint32_t start = (uint32_t)k->chan[1].stat_start.tv_sec;
	kx_advance(3000);
	c->ack_drop[0x181] = 1;
	// The reset's exchange loses its acknowledgement, so the stamp and totals remain. The next
	// read shows To line=10 (the 5 before plus 5 more).
	wr("dsl01", "statistics", "1");
	EXPECT_EQ(start, (uint32_t)k->chan[1].stat_start.tv_sec);
	EXPECT_TRUE(has(rd("dsl01", "statistics"),
			"ES=254 SES=0 CRC_Anom=65436 LOSWS=255 UAS=0\n\tTX: To line=10 "));
}

/* A reset on a link that is down starts no up period: applying the
 * configuration in state 0 later adds nothing to the up time. */
TEST_F(Stats, ResetOfALinkThatIsDownStartsNoUpPeriod)
{
	kx_advance(3000);
	wr("dsl01", "statistics", "1");
	kx_advance(20000);
	// Channel 1 goes to state 0 well after the reset; the apply that follows must add nothing,
	// because no up period was open.
	sdfe4_link_state(c, 1, 0);
	kx_advance(1);
	wr("dsl01", "apply_cfg", "1");
	kx_advance(3000);
	EXPECT_EQ(0u, k->chan[1].total_uptime);
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "uptime_all"));
	// stamped by the monitor in state 3, then the link fell back: the
	// reset drops that stamp as well
	sdfe4_link_state(c, 3, 3);
	// In state 3 the monitor stamps up_since after a pass of about 2 s; the drop to state 1 keeps
	// the stamp until the reset clears it.
	kx_advance(2100);
	sdfe4_link_state(c, 3, 1);
	kx_advance(1);
	ASSERT_NE(0, k->chan[3].up_since.tv_sec);
	wr("dsl03", "statistics", "1");
	EXPECT_EQ(0, k->chan[3].up_since.tv_sec);
	kx_advance(20000);
	sdfe4_link_state(c, 3, 0);
	kx_advance(1);
	wr("dsl03", "apply_cfg", "1");
	kx_advance(3000);
	EXPECT_EQ(0u, k->chan[3].total_uptime);
	// up by the chip's word alone, with no start stamped by the monitor
	sdfe4_link_up(c, 2);
	kx_advance(1);
	// Here the link is up by the chip's link word alone, and the reset itself opens an up period.
	wr("dsl02", "statistics", "1");
	EXPECT_NE(0, k->chan[2].up_since.tv_sec);
}

TEST_F(Stats, RowWithoutFrameCounters)
{
	// The acknowledgement of one 0x143 exchange is dropped. Only the first row read shows the
	// error text; the next one succeeds.
	c->ack_drop[0x143] = 1;
	EXPECT_EQ("Error Getting statistic", rd("dsl01", "statistics_row"));
	EXPECT_NE("Error Getting statistic", rd("dsl01", "statistics_row"));
}

TEST_F(Stats, TimesOfALinkThatComesUp)
{
	// down since the probe: all of it is down time
	kx_advance(4000);
	// Seconds since the probe's statistics start. The expected text uses %02u, which holds while
	// this stays under 60 s.
	uint32_t since = kx_jiffies() / 1000 - (uint32_t)k->chan[1].stat_start.tv_sec;
	char buf[64];
	snprintf(buf, sizeof buf, "0 d 00:00:%02u\n", since);
	EXPECT_EQ(buf, rd("dsl01", "downtime_all"));

	sdfe4_link_up(c, 1);
	kx_advance(1);
	wr("dsl01", "statistics", "1");
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "uptime"));
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "uptime_all"));
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "downtime_all"));
	// 90061 s = 86400 + 3600 + 60 + 1, formatted as "1 d 01:01:01".
	kx_advance(90061u * 1000u); // one day, one hour, one minute, one second
	EXPECT_EQ("1 d 01:01:01\n", rd("dsl01", "uptime"));
	EXPECT_EQ("1 d 01:01:01\n", rd("dsl01", "uptime_all"));
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "downtime_all"));

	// down for 10 s after an apply: the period is closed and counted
	wr("dsl01", "apply_cfg", "1");
	kx_advance(2500);
	// The link leaves the up state after the apply. The expected texts below allow a few seconds
	// of slack for when the monitor's pass closes the period.
	sdfe4_link_state(c, 1, 1);
	kx_advance(10000);
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "uptime"));
	std::string all = rd("dsl01", "uptime_all");
	EXPECT_TRUE(all == "1 d 01:01:02\n" || all == "1 d 01:01:03\n" || all == "1 d 01:01:04\n")
		<< all;
	std::string down = rd("dsl01", "downtime_all");
	EXPECT_TRUE(down == "0 d 00:00:10\n" || down == "0 d 00:00:11\n" ||
		    down == "0 d 00:00:09\n")
		<< down;
	// a reset forgets the closed periods
	wr("dsl01", "statistics", "1");
	// The reset also clears the closed up and down totals.
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "uptime_all"));
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "downtime_all"));
}

/* An apply closes the up period while the chip still reports the link
 * up: the up time shows 0 until a new period starts, not the time since
 * boot. */
TEST_F(Stats, UptimeAfterAnApplyWhileTheLinkIsUp)
{
	kx_advance(30000);
	sdfe4_link_up(c, 1);
	kx_advance(1);
	wr("dsl01", "statistics", "1");
	// 61000 ms after the reset gives 1 min 1 s of up time.
	kx_advance(61000);
	EXPECT_EQ("0 d 00:01:01\n", rd("dsl01", "uptime"));
	wr("dsl01", "apply_cfg", "1");
	kx_advance(4000);
	// The chip still reports the link as up, yet the closed period shows 0 rather than the time
	// since boot.
	ASSERT_EQ("1", rd("dsl01", "link_state"));
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "uptime"));
	std::string all = rd("dsl01", "uptime_all");
	EXPECT_TRUE(all == "0 d 00:01:02\n" || all == "0 d 00:01:03\n") << all;
	kx_advance(5000);
	// uptime_all stays the same over 5 more seconds, so no new period has started.
	EXPECT_EQ(all, rd("dsl01", "uptime_all"));
}

TEST_F(Stats, ReadDuringAMonitorPassGetsItsOwnReply)
{
	// slow acknowledgements: the read spans the next monitor pass
	c->ack_delay_ms = 1500;
	// The reply gives channel 0 a rate of 1024 (0x400 in word 1), which appears in the record once
	// the monitor's pass reads it back.
	c->pmd_reply[{0, 0x4802}] = {0x00000002, 0x00000400, 0, 0, 0x03000000};
	c->pm_counters[1] = std::vector<uint32_t>(12, 77);
	sdfe4_link_state(c, 0, 3);
	kx_advance(1);
	c->log.clear();
	std::string got;
	// The read runs on its own thread. With 1.5 s acknowledgements, its exchanges overlap the
	// monitor pass that channel 0's state 3 starts.
	std::thread reader([&] { kx_sysfs_read(file("dsl01", "statistics").c_str(), &got); });
	reader.join();
	kx_advance(10000);
	EXPECT_TRUE(has(got, "TX: To line=77 Recv from mii=77 ")) << got;
	EXPECT_EQ(1024, k->chan[0].rate);
	EXPECT_FALSE(has(kx_log(), "Error: no")) << kx_log();
	// the monitor's pass waited for the read's exchanges, then had its own
	std::vector<sdfe4_msg> lc = sdfe4_cmds(c, 0x080), pm = sdfe4_cmds(c, 0x143);
	ASSERT_FALSE(lc.empty());
	// Only the read sent a 0x143 exchange, and its reply held the 77s, not a reply meant for the
	// monitor.
	ASSERT_EQ(1u, pm.size());
}

} // namespace

namespace {

// Two cards, in slots 2 and 4, share interrupt 30, and each registers its own handler. An event on
// the slot 4 card shows only on its dsl2x interfaces.
TEST_F(Lintra, CardsShareOneInterruptLine)
{
	load();
	sdfe4_config a, b;
	a.slot = 2;
	a.irq = 30;
	b.slot = 4;
	b.irq = 30;
	sdfe4 *x = add(a);
	sdfe4 *y = add(b);
	ASSERT_EQ("lintra", kx_pci_driver_of(x->pdev));
	ASSERT_EQ("lintra", kx_pci_driver_of(y->pdev));
	EXPECT_EQ(2, kx_irq_handler_count(30));
	kx_log_clear();
	sdfe4_link_up(y, 3);
	kx_advance(1);
	EXPECT_EQ("<5>DSLAM dsl23: link is UP\n", kx_log());
	EXPECT_EQ("0", rd("dsl03", "link_state"));
	EXPECT_EQ("1", rd("dsl23", "link_state"));
	drop(x);
	// Removing one card leaves the other's handler registered, and that card still reports its
	// link changes.
	EXPECT_EQ(1, kx_irq_handler_count(30));
	sdfe4_link_up(y, 2);
	kx_advance(1);
	EXPECT_EQ("1", rd("dsl22", "link_state"));
}

/* Random writes to every control file and random messages from the chip:
 * nothing breaks and the records stay within their ranges. */
TEST_F(Files, RandomInputKeepsRecordsInRange)
{
	uint32_t seed = 12345;
	auto next = [&seed] {
		// Linear congruential step with the well-known C rand constants. The low bits of this
		// generator repeat quickly, so the >> 8 on the next line keeps the upper 24.
		seed = seed * 1103515245u + 12345u;
		return seed >> 8;
	};
	// Digits, separators, 'x', '-' and hex letters, so that numbers in every base and list syntax
	// appear. About one character in five is a random byte instead.
	const char alphabet[] = "0123456789:x \n-0x7ef";
	for (int round = 0; round < 400; round++) {
		const auto &f = kFiles[next() % (sizeof kFiles / sizeof kFiles[0])];
		std::string ifname = "dsl0" + std::to_string(next() % 4);
		if (f.second & 0200) {
			std::string text;
			size_t n = next() % 48;
			for (size_t i = 0; i < n; i++)
				text += (next() % 5 == 0)
						? (char)(next() & 0xFF)
						: alphabet[next() % (sizeof alphabet - 1)];
			// These two files always get "0", which neither resets the statistics nor raises an
			// apply request.
			if (std::string(f.first) == "statistics" ||
			    std::string(f.first) == "apply_cfg")
				text = "0";
			// Every write must report the whole text as consumed, whatever it contains.
			EXPECT_EQ((int)text.size(),
				  kx_sysfs_write(file(ifname, f.first).c_str(), text))
				<< f.first;
		}
		// Readable files are read back, except the statistics files.
		if ((f.second & 0444) &&
		    std::string(f.first).find("statistic") == std::string::npos) {
			std::string s;
			EXPECT_EQ(0, kx_sysfs_read(file(ifname, f.first).c_str(), &s));
		}
		if (round % 8 == 0) {
			// Every eighth round, a message from the chip with an id from the list and up to 7
			// words, mostly small values from 0 to 5.
			std::vector<uint32_t> words(next() % 8);
			for (auto &w : words)
				w = next() % 3 ? next() % 6 : next();
			static const int ids[] = {0x680, 0x688, 0x690, 0x692, 0x360, 0x583, 0x7FF};
			sdfe4_send(c, ids[next() % 7], words);
			kx_advance(1);
		}
		for (int ch = 0; ch < 4; ch++) {
			const tmx7_chan &x = k->chan[ch];
			// Invariants on every channel after each round: rate at most 15296 and a multiple of
			// 64, at most 16 power-back-off values each at most 31, and fill either 0xFF or 0x7E.
			ASSERT_LE(x.rate, 15296) << round;
			ASSERT_EQ(0, x.rate % 64) << round;
			ASSERT_LE(x.pbo_count, 16) << round;
			for (int i = 0; i < 16; i++)
				ASSERT_LE(x.pbo_val[i], 31) << round;
			ASSERT_TRUE(x.fill == 0xFF || x.fill == 0x7E) << round;
		}
	}
	EXPECT_EQ(0, kx_bug_count()) << kx_log();
}

} // namespace

namespace {

TEST_F(Lintra, TimesCarryOnAcrossTheTickCounterWrap)
{
	kx_halt();
	// The tick counter starts 60000 ticks before its 32-bit wrap.
	kx_boot(0xFFFFFFFFu - 60000u); // the 32-bit tick counter wraps a minute after boot
	sdfe4 *c = card(2);
	tmx7_card *k = drv(c);
	sdfe4_link_up(c, 1);
	kx_advance(1);
	wr("dsl01", "statistics", "1");
	// 100000 ticks later the counter has wrapped, and the up time still reads 100 s (00:01:40).
	kx_advance(100000);
	ASSERT_LT(kx_jiffies(), 100000u); // wrapped
	EXPECT_EQ("0 d 00:01:40\n", rd("dsl01", "uptime"));
	EXPECT_EQ("0 d 00:01:40\n", rd("dsl01", "uptime_all"));
	EXPECT_EQ("0 d 00:00:00\n", rd("dsl01", "downtime_all"));
	std::string down = rd("dsl02", "downtime_all");
	// Channel 2's down time, counted from the probe, reads under ten minutes rather than a huge
	// value from the wrapped subtraction.
	EXPECT_EQ("0 d 00:0", down.substr(0, 8)) << down; // minutes since the probe, not negative
	wr("dsl01", "apply_cfg", "1");
	kx_advance(3000);
	// After the apply closes the period, total_uptime is about the 100 s plus the few seconds of
	// the pass.
	EXPECT_GE(k->chan[1].total_uptime, 100u);
	EXPECT_LE(k->chan[1].total_uptime, 104u);
}

} // namespace

namespace {

/* An empty write to any file is taken as nothing: no field, register or
 * request changes, and no chip message goes out. */
TEST_F(Files, EmptyWritesChangeNothing)
{
	// Every writable setting of dsl01 gets a value other than its default before the snapshot. The
	// pending apply is cleared, and 5 s let the monitor settle.
	master(1);
	wr("dsl01", "pbo_val", "3:4");
	wr("dsl01", "pwron", "1");
	wr("dsl01", "mpair", "1");
	wr("dsl01", "rate", "2048");
	wr("dsl01", "fill_7e", "1");
	wr("dsl01", "crc16", "1");
	wr("dsl01", "on_off", "1");
	k->chan[1].apply = 0;
	kx_advance(5000);
	c->log.clear();
	// Snapshot of all four channel records, the mpair word and the power register, compared byte
	// by byte after each empty write.
	std::vector<tmx7_chan> before(k->chan, k->chan + 4);
	uint32_t mpair = k->mpair;
	uint8_t pwr = c->reg[0x22];
	for (const auto &f : kFiles) {
		if (!(f.second & 0200))
			continue;
		EXPECT_EQ(0, kx_sysfs_write(file("dsl01", f.first).c_str(), "")) << f.first;
		EXPECT_EQ(0, memcmp(&before[1], &k->chan[1], sizeof(tmx7_chan))) << f.first;
	}
	EXPECT_EQ(0, memcmp(before.data(), k->chan, 4 * sizeof(tmx7_chan)));
	EXPECT_EQ(mpair, k->mpair);
	EXPECT_EQ(pwr, c->reg[0x22]);
	kx_advance(3000);
	// No chip message goes out in the 3 s after the empty writes.
	EXPECT_TRUE(c->log.empty()) << c->log.size();
	// the receive trace was not toggled
	sdfe4_link_up(c, 3);
	kx_advance(1);
	// The empty debug write did not toggle the trace, so no MSGID line appears.
	EXPECT_FALSE(has(kx_log(), "MSGID")) << kx_log();
}

/* An acknowledgement with fewer counters than the twelve adds only
 * those it carries. */
TEST_F(Stats, ShortCounterReplyAddsWhatItCarries)
{
	// The totals start at zero here, so each read shows exactly what that reply added.
	c->pm_counters[1] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	c->pm_ack_words = 5; // reply words 1 to 5: three counters
	std::string s = rd("dsl01", "statistics");
	EXPECT_TRUE(has(s, "TX: To line=1 Recv from mii=2 Aborted=3 Oversized=0 Error marked=0\n"))
		<< s;
	EXPECT_TRUE(has(
		s,
		"RX: From line=0 CRCE=0 Aborted=0 Ivalid frames=0 to mii=0 to miiE=0 overflow=0\n"))
		<< s;
	// A reply of one word carries no counters and adds nothing, so the totals are unchanged.
	c->pm_ack_words = 1;
	s = rd("dsl01", "statistics");
	EXPECT_TRUE(has(s, "TX: To line=1 Recv from mii=2 Aborted=3 Oversized=0 ")) << s;
	// A full reply adds all twelve: To line goes from 1 to 2, and Oversized from 0 to 4.
	c->pm_ack_words = -1;
	s = rd("dsl01", "statistics");
	EXPECT_TRUE(has(s, "TX: To line=2 Recv from mii=4 Aborted=6 Oversized=4 Error marked=5\n"))
		<< s;
}

} // namespace
