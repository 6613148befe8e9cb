/* Media set-up: the records each call sends, failures at every step,
 * coder start and stop. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ab.h"
#include "ab_sim.h"
#include "tapi.h"

namespace {

// Expected request lists, as "name arg" or as names only.
typedef std::vector<std::string> reqv;

// The same fixture pattern as the line tests, with all media calls made on port 0.
class Media : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(sim.start({"--board", "2:s---"}));
		ab = ab_create();
		ASSERT_NE(ab, nullptr) << ab_err_str;
		ch = ab->pchans[0];
		sim.log_clear();
	}
	void TearDown() override { ab_destroy(&ab); }

	void send(const std::string &line)
	{
		bool ok;
		std::string out = sim.cmd(line, &ok);
		ASSERT_TRUE(ok) << line << ": " << out;
	}

	reqv reqs()
	{
		reqv v;
		for (const sim_req &r : sim.requests())
			v.push_back(r.name + " " + r.arg);
		sim.log_clear();
		return v;
	}

	/* the requests' names only */
	reqv names()
	{
		reqv v;
		for (const sim_req &r : sim.requests())
			v.push_back(r.name);
		sim.log_clear();
		return v;
	}

	SimRouter sim;
	ab_t *ab = nullptr;
	ab_chan_t *ch = nullptr;
};

// Expected arg text of any record: "x:" and then its bytes in hex; this matches only if every byte
// of the expected record, padding included, is set.
template <typename T> std::string rec(const T &r)
{
	return "x:" + hex_of(&r, sizeof(r));
}

// Zeroing first leaves the jitter buffer fields and any others not given at 0, so byte-compared
// records do not depend on stack garbage.
codec_record codec(int type, int period, int bitpack, int neg_pt)
{
	codec_record c;
	memset(&c, 0, sizeof(c));
	c.type = type;
	c.period = period;
	c.bitpack = bitpack;
	c.neg_pt = neg_pt;
	return c;
}

// Inputs type, period and bitpack; the expected coder, frame code and bitpack the library sends;
// and the payload-type entries that must carry the voice codec's type.
struct coder_case {
	int type, period, bitpack;
	uint32_t coder, frame, bitpack_sent;
	std::vector<int> entries;
};

// Frame is period plus 1 in most rows (5 gives 6), but type 4 and type 5 rows with periods 1, 2, 6
// or -1 give 7, and period 10 gives 0; only types 7 to 9 send a bitpack of 1, and type 8 sends 1
// even when given 5.
const coder_case coder_cases[] = {
	{1, 5, 1, IFX_TAPI_COD_TYPE_ALAW, 6, 0, {}}, /* entry 9 is the fax codec's */
	{2, 5, 1, IFX_TAPI_COD_TYPE_G729, 6, 0, {7}},
	{3, 3, 0, IFX_TAPI_COD_TYPE_G729_E, 4, 0, {16}},
	{4, 1, 0, IFX_TAPI_COD_TYPE_ILBC_133, 7, 0, {17, 18}},
	{5, 9, 0, IFX_TAPI_COD_TYPE_G723_63, 10, 0, {1, 2}},
	{5, 6, 0, IFX_TAPI_COD_TYPE_G723_63, 7, 0, {1, 2}},
	{5, 2, 0, IFX_TAPI_COD_TYPE_G723_63, 7, 0, {1, 2}},
	{6, 5, 0, IFX_TAPI_COD_TYPE_G726_16, 6, 0, {12}},
	{7, 0, 1, IFX_TAPI_COD_TYPE_G726_24, 1, 1, {13}},
	{8, 5, 5, IFX_TAPI_COD_TYPE_G726_32, 6, 1, {14}},
	{9, 9, 1, IFX_TAPI_COD_TYPE_G726_40, 10, 1, {15}},
	/* frame code outside 0..9 */
	{2, 10, 0, IFX_TAPI_COD_TYPE_G729, 0, 0, {7}},
	{4, -1, 0, IFX_TAPI_COD_TYPE_ILBC_133, 7, 0, {17, 18}},
	/* a type beyond the table: no coder, no entry */
	{12, 3, 1, IFX_TAPI_COD_TYPE_NONE, 4, 0, {}},
};

TEST_F(Media, CodecToCoderTable)
{
	// The expected records show where these fields go: -3 and 6 in the gain record, 2 as the VAD
	// value, 1 as the high-pass flag.
	rtp_prms_record audio = {-3, 6, 2, 1};
	// The fax codec's payload type 101 lands in table entry 9, up and down, in every row.
	codec_record fax = codec(1, 5, 0, 101);

	for (const coder_case &c : coder_cases) {
		SCOPED_TRACE("type " + std::to_string(c.type) + " period " +
			     std::to_string(c.period));
		codec_record cod = codec(c.type, c.period, c.bitpack, 8);
		ASSERT_EQ(ab_media_rtp_tune(ch, &cod, &fax, &audio), 0) << ab_err_str;

		tapi_rtp_pt_cfg_t pt;
		memset(&pt, 0, sizeof(pt));
		// The voice codec's payload type 8 fills exactly the entries that the row lists, in both
		// directions.
		for (int e : c.entries)
			pt.pt_up[e] = pt.pt_down[e] = 8;
		pt.pt_up[9] = pt.pt_down[9] = 101;
		tapi_rtp_cfg_t rtp;
		memset(&rtp, 0, sizeof(rtp));
		// These event fields have the same values in every row, whatever the codec.
		rtp.events = 1;
		rtp.event_play = 2;
		rtp.event_pt = 98;
		rtp.event_pt_play = 98;
		tapi_enc_cfg_t enc = {c.coder, c.frame, c.bitpack_sent};
		tapi_dec_cfg_t dec = {c.bitpack_sent};
		tapi_gain_t gain = {-3, 6};
		// Seven requests, always in this order, whatever the codec type.
		EXPECT_EQ(reqs(), (reqv{
					  "IFX_TAPI_PKT_RTP_PT_CFG_SET " + rec(pt),
					  "IFX_TAPI_PKT_RTP_CFG_SET " + rec(rtp),
					  "IFX_TAPI_ENC_CFG_SET " + rec(enc),
					  "IFX_TAPI_DEC_CFG_SET " + rec(dec),
					  "IFX_TAPI_ENC_VAD_CFG_SET v:2",
					  "IFX_TAPI_PHONE_VOLUME_SET " + rec(gain),
					  "IFX_TAPI_COD_HP_SET v:1",
				  }));
	}

	/* high-pass flag off; no codec type: refused, nothing sent */
	rtp_prms_record quiet = {0, 0, 0, 0};
	codec_record g729 = codec(2, 5, 0, 18);
	// The last field of quiet is 0, so the high-pass request carries 0.
	ASSERT_EQ(ab_media_rtp_tune(ch, &g729, &fax, &quiet), 0);
	EXPECT_EQ(reqs().back(), "IFX_TAPI_COD_HP_SET v:0");
	codec_record none = codec(0, 5, 0, 0);
	// Type 0 is refused with index 4 before any request is sent.
	EXPECT_EQ(ab_media_rtp_tune(ch, &none, &fax, &audio), -1);
	EXPECT_EQ(ab_err_idx, 4);
	EXPECT_STREQ(ab_err_str, "codec type not set");
	EXPECT_EQ(reqs(), reqv{});
}

TEST_F(Media, TuneFailureAtEachStep)
{
	const struct {
		const char *req;
		const char *text;
	} steps[] = {
		{"IFX_TAPI_PKT_RTP_PT_CFG_SET", "media rtp PT tune ioctl error"},
		{"IFX_TAPI_PKT_RTP_CFG_SET", "media rtp tune ioctl error"},
		{"IFX_TAPI_ENC_CFG_SET", "encoder set ioctl error"},
		{"IFX_TAPI_DEC_CFG_SET", "decoder set ioctl error"},
		{"IFX_TAPI_ENC_VAD_CFG_SET", "vad set ioctl error"},
		{"IFX_TAPI_PHONE_VOLUME_SET", "volume set ioctl error"},
		{"IFX_TAPI_COD_HP_SET", "high pass set ioctl error"},
	};
	const reqv all = {"IFX_TAPI_PKT_RTP_PT_CFG_SET", "IFX_TAPI_PKT_RTP_CFG_SET",
			  "IFX_TAPI_ENC_CFG_SET",        "IFX_TAPI_DEC_CFG_SET",
			  "IFX_TAPI_ENC_VAD_CFG_SET",    "IFX_TAPI_PHONE_VOLUME_SET",
			  "IFX_TAPI_COD_HP_SET"};
	codec_record cod = codec(2, 5, 0, 18);
	codec_record fax = codec(1, 5, 0, 8);
	rtp_prms_record audio = {0, 0, 1, 1};

	for (const auto &s : steps) {
		send(std::string("fail ") + s.req + " 1");
		// Resetting the index shows that the 1 comes from this round's failure.
		ab_err_idx = 0;
		EXPECT_EQ(ab_media_rtp_tune(ch, &cod, &fax, &audio), -1) << s.req;
		EXPECT_EQ(ab_err_idx, 1) << s.req;
		EXPECT_STREQ(ab_err_str, s.text);
		/* every request goes out whatever the others gave */
		EXPECT_EQ(names(), all) << s.req;
	}

	/* two failures: the text is the later one's */
	send("fail IFX_TAPI_ENC_VAD_CFG_SET 1");
	send("fail IFX_TAPI_COD_HP_SET 1");
	EXPECT_EQ(ab_media_rtp_tune(ch, &cod, &fax, &audio), -1);
	EXPECT_STREQ(ab_err_str, "high pass set ioctl error");
	names();

	// Jitter buffer, echo canceller, volume and hold each make one request and report their own
	// error text when it fails.
	codec_record jb = cod;
	send("fail IFX_TAPI_JB_CFG_SET 1");
	EXPECT_NE(ab_media_jb_tune(ch, &jb), 0);
	EXPECT_STREQ(ab_err_str, "jb cfg set ioctl error");

	wlec_prms_record w = {3, 0, 16, 8, 0};
	send("fail IFX_TAPI_WLEC_PHONE_CFG_SET 1");
	EXPECT_EQ(ab_media_wlec_tune(ch, &w), -1);
	EXPECT_STREQ(ab_err_str, "wlec_phone_cfg_set ioctl error");

	send("fail IFX_TAPI_PHONE_VOLUME_SET 1");
	EXPECT_NE(ab_media_volume_set(ch, -24, 0), 0);
	EXPECT_STREQ(ab_err_str, "encoder mute/unmute ioctl error");

	send("fail IFX_TAPI_ENC_HOLD 1");
	EXPECT_NE(ab_media_hold_set(ch, 1), 0);
	EXPECT_STREQ(ab_err_str, "encoder hold/unhold ioctl error");
}

TEST_F(Media, JitterBufferAndEchoCancellerRecords)
{
	// Types 0 and 1 map to fixed and adaptive; the unknown type 5 sends 0, and its adapt value is
	// sent as 0 as well; scaling, init, min and max pass through unchanged.
	const struct {
		int type, adapt;
		uint8_t scaling;
		uint16_t init, min, max;
		uint8_t type_sent, adapt_sent;
	} jbs[] = {
		{0, 0, 16, 160, 80, 480, IFX_TAPI_JB_TYPE_FIXED, 0},
		{1, 2, 0xFF, 320, 0, 1600, IFX_TAPI_JB_TYPE_ADAPTIVE, 2},
		{5, 3, 24, 1, 2, 3, 0, 0},
	};
	for (const auto &j : jbs) {
		codec_record c = codec(2, 5, 0, 18);
		c.jb_type = j.type;
		c.jb_adapt = j.adapt;
		c.jb_scaling = j.scaling;
		c.jb_init = j.init;
		c.jb_min = j.min;
		c.jb_max = j.max;
		EXPECT_EQ(ab_media_jb_tune(ch, &c), 0);
		// The second field is 2 in every row, whatever the input.
		tapi_jb_cfg_t want = {j.type_sent, 2,     j.adapt_sent, j.scaling,
				      j.init,      j.min, j.max};
		EXPECT_EQ(reqs(), reqv{"IFX_TAPI_JB_CFG_SET " + rec(want)}) << j.type;
	}

	// Modes 0 and 1 and the unknown 9 give OFF, 2 gives NE, and 3 gives NFE; NLP 0 and 1 give ON
	// and OFF, and 7 gives DEFAULT; the third field passes through, while the last two keep 8 and
	// 16 but send 0 for 5, 32 and -4.
	const struct {
		wlec_prms_record in;
		tapi_wlec_cfg_t sent;
	} wl[] = {
		{{0, 0, 4, 5, 16}, {IFX_TAPI_WLEC_TYPE_OFF, IFX_TAPI_WLEC_NLP_ON, 4, 0, 16}},
		{{1, 1, 6, 8, 0}, {IFX_TAPI_WLEC_TYPE_OFF, IFX_TAPI_WLEC_NLP_OFF, 6, 8, 0}},
		{{2, 0, 16, 16, 16}, {IFX_TAPI_WLEC_TYPE_NE, IFX_TAPI_WLEC_NLP_ON, 16, 16, 16}},
		{{3, 1, 8, 32, -4}, {IFX_TAPI_WLEC_TYPE_NFE, IFX_TAPI_WLEC_NLP_OFF, 8, 0, 0}},
		{{9, 7, 0, 0, 0}, {IFX_TAPI_WLEC_TYPE_OFF, IFX_TAPI_WLEC_NLP_DEFAULT, 0, 0, 0}},
	};
	for (const auto &w : wl) {
		EXPECT_EQ(ab_media_wlec_tune(ch, &w.in), 0);
		EXPECT_EQ(reqs(), reqv{"IFX_TAPI_WLEC_PHONE_CFG_SET " + rec(w.sent)}) << w.in.mode;
	}

	EXPECT_EQ(ab_media_volume_set(ch, -24, 3), 0);
	tapi_gain_t g = {-24, 3};
	// Any hold value other than 0 goes out as 1, so 5 is sent as v:1.
	EXPECT_EQ(ab_media_hold_set(ch, 5), 0);
	EXPECT_EQ(ab_media_hold_set(ch, 0), 0);
	EXPECT_EQ(reqs(), (reqv{"IFX_TAPI_PHONE_VOLUME_SET " + rec(g), "IFX_TAPI_ENC_HOLD v:1",
				"IFX_TAPI_ENC_HOLD v:0"}));
}

TEST_F(Media, CoderSwitch)
{
	/* start: both halves */
	EXPECT_EQ(ab_media_switch(ch, 1), 0);
	EXPECT_EQ(names(), (reqv{"IFX_TAPI_ENC_START", "IFX_TAPI_DEC_START"}));
	// is_up follows the coder state; the simulator's own state confirms the start.
	EXPECT_EQ(ch->is_up, 1);
	EXPECT_EQ(json_num(sim.state(0), "coder_running"), 1);

	/* a running coder is not started again */
	EXPECT_EQ(ab_media_switch(ch, 1), 0);
	EXPECT_EQ(names(), reqv{});

	/* stop: statistics first, RTCP after both stops */
	EXPECT_EQ(ab_media_switch(ch, 0), 0);
	EXPECT_EQ(names(), (reqv{"IFX_TAPI_JB_STATISTICS_GET", "IFX_TAPI_ENC_STOP",
				 "IFX_TAPI_DEC_STOP", "IFX_TAPI_PKT_RTCP_STATISTICS_GET"}));
	EXPECT_EQ(ch->is_up, 0);
	// con_N counts completed stops, so the first connection brings it from 0 to 1.
	EXPECT_EQ(ch->con_N, 1);
	EXPECT_EQ(ab_media_switch(ch, 0), 0);
	EXPECT_EQ(names(), reqv{});
}

TEST_F(Media, CoderSwitchFailures)
{
	/* the decoder fails: the started encoder is stopped again */
	send("fail IFX_TAPI_DEC_START 1");
	EXPECT_NE(ab_media_switch(ch, 1), 0);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "enc/dec start/stop ioctl error");
	EXPECT_EQ(ch->is_up, 0);
	// The decoder failed, so the encoder that had started is stopped again and is_up stays 0.
	EXPECT_EQ(names(), (reqv{"IFX_TAPI_ENC_START", "IFX_TAPI_DEC_START", "IFX_TAPI_ENC_STOP"}));
	EXPECT_EQ(json_num(sim.state(0), "enc_running"), 0);

	/* the encoder fails: the decoder is still tried, then stopped */
	send("fail IFX_TAPI_ENC_START 1");
	EXPECT_NE(ab_media_switch(ch, 1), 0);
	EXPECT_EQ(ch->is_up, 0);
	// The decoder is started even after the encoder fails, then stopped; no ENC_STOP is sent for
	// the encoder that never started.
	EXPECT_EQ(names(), (reqv{"IFX_TAPI_ENC_START", "IFX_TAPI_DEC_START", "IFX_TAPI_DEC_STOP"}));
	EXPECT_EQ(json_num(sim.state(0), "dec_running"), 0);

	/* a failed stop leaves the connection running and uncounted */
	ASSERT_EQ(ab_media_switch(ch, 1), 0);
	send("fail IFX_TAPI_ENC_STOP 1");
	names();
	EXPECT_NE(ab_media_switch(ch, 0), 0);
	EXPECT_STREQ(ab_err_str, "enc/dec start/stop ioctl error");
	// The stop path ends after the failed stop: DEC_STOP still goes out, but the RTCP statistics
	// read does not.
	EXPECT_EQ(names(),
		  (reqv{"IFX_TAPI_JB_STATISTICS_GET", "IFX_TAPI_ENC_STOP", "IFX_TAPI_DEC_STOP"}));
	EXPECT_EQ(ch->is_up, 1);
	EXPECT_EQ(ch->con_N, 0);

	/* a failed statistics read still stops and counts; figures stay */
	send("stat 0 nPks 500");
	ch->PksAvg = 7;
	ch->nPks = 7;
	send("fail IFX_TAPI_JB_STATISTICS_GET 1");
	EXPECT_EQ(ab_media_switch(ch, 0), 0);
	EXPECT_EQ(names(),
		  (reqv{"IFX_TAPI_JB_STATISTICS_GET", "IFX_TAPI_ENC_STOP", "IFX_TAPI_DEC_STOP"}));
	EXPECT_EQ(ch->is_up, 0);
	EXPECT_EQ(ch->con_N, 1);
	EXPECT_EQ(ch->PksAvg, 7u);
	EXPECT_EQ(ch->nPks, 7u);
}

TEST_F(Media, FaxPreset)
{
	tapi_jb_cfg_t jb;
	memset(&jb, 0, sizeof(jb));
	// The expected fax jitter buffer record: every field but these three is zero.
	jb.type = IFX_TAPI_JB_TYPE_FIXED;
	jb.pkt_adaption = 3;
	jb.init_size = 960;
	tapi_wlec_cfg_t w = {1, 2, 0, 0, 0};
	EXPECT_EQ(ab_media_fax_preset(ch), 0);
	EXPECT_EQ(reqs(), (reqv{"IFX_TAPI_ENC_TYPE_SET v:9", "IFX_TAPI_JB_CFG_SET " + rec(jb),
				"IFX_TAPI_WLEC_PHONE_CFG_SET " + rec(w)}));

	const char *steps[] = {"IFX_TAPI_ENC_TYPE_SET", "IFX_TAPI_JB_CFG_SET",
			       "IFX_TAPI_WLEC_PHONE_CFG_SET"};
	int code = 100;
	for (const char *s : steps) {
		/* the driver's own error code comes along */
		send(std::string("fail ") + s + " 1 5 " + std::to_string(++code));
		ab_err_extra = 0;
		EXPECT_EQ(ab_media_fax_preset(ch), -1) << s;
		EXPECT_EQ(ab_err_idx, 1);
		// For the fax preset, the error text is the failing request's name.
		EXPECT_STREQ(ab_err_str, s);
		EXPECT_EQ(ab_err_extra, code) << s;
		/* read right after the failing request; the rest still go out */
		reqv want;
		for (const char *t : steps) {
			want.push_back(t);
			// Comparing the pointers is enough here, because s and t both come from the same steps
			// array.
			if (t == s)
				want.push_back("FIO_VINETIC_LASTERR");
		}
		EXPECT_EQ(names(), want) << s;
	}
}

} // namespace
