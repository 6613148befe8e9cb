/* Line control: cached feed, ringing, tones and hook; FXO dialling. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ab.h"
#include "ab_sim.h"
#include "tapi.h"

namespace {

// Each test gets its own simulator process and library handle over it; the tests drive the FXS
// port through fxs and the FXO port through fxo.
class Line : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* chip 1 FXS: ports 0, 1; chip 2 FXO: ports 4, 5 */
		ASSERT_TRUE(sim.start({"--board", "2:s-o-"}));
		ab = ab_create();
		// ASSERT in SetUp skips the test body, so no test runs on a null handle; the library's
		// error text is printed with the failure.
		ASSERT_NE(ab, nullptr) << ab_err_str;
		fxs = ab->pchans[0];
		fxo = ab->pchans[4];
		// Clears the requests ab_create made, so that reqs() in a test returns only what the test
		// itself caused.
		sim.log_clear();
	}
	void TearDown() override { ab_destroy(&ab); }

	// Runs one simulator control command; the tests use "fail NAME n", which makes the n-th
	// following request of that name fail, as FeedThroughStandby shows with 1 for the standby step
	// and 2 for the active step.
	void send(const std::string &line)
	{
		bool ok;
		std::string out = sim.cmd(line, &ok);
		// An ASSERT in a helper returns only from the helper, so the calling test carries on after
		// a rejected command.
		ASSERT_TRUE(ok) << line << ": " << out;
	}

	/* "name arg" of every request since the last clear */
	std::vector<std::string> reqs()
	{
		std::vector<std::string> v;
		for (const sim_req &r : sim.requests())
			v.push_back(r.name + " " + r.arg);
		// Clearing on every read makes each call return only the requests since the previous one;
		// a bare reqs() call simply discards them.
		sim.log_clear();
		return v;
	}

	SimRouter sim;
	ab_t *ab = nullptr;
	ab_chan_t *fxs = nullptr;
	ab_chan_t *fxo = nullptr;
};

// A list of "name arg" strings, in the order the simulator logged them.
typedef std::vector<std::string> reqv;

// A setter called twice with the same value must send one request: the value cached in the channel
// suppresses the second call.
TEST_F(Line, EqualStateSendsNothing)
{
	struct {
		const char *what;
		int (*call)(ab_chan_t *, int);
		bool on_fxo;
		int value;
		const char *req;
	} cases[] = {
		{"feed disabled", ab_line_feed_set, false, 0, "IFX_TAPI_LINE_FEED_SET v:4"},
		{"ring on", ab_line_ring_set, false, 1, "IFX_TAPI_RING_START v:0"},
		{"tone dial", ab_line_tone_set, false, 1, "IFX_TAPI_TONE_DIALTONE_PLAY v:0"},
		{"hook off", ab_line_hook_set, true, 1, "IFX_TAPI_FXO_HOOK_SET v:1"},
	};
	// For each case the two identical calls together must leave exactly the one request named in
	// the table.
	for (const auto &c : cases) {
		ab_chan_t *ch = c.on_fxo ? fxo : fxs;
		EXPECT_EQ(c.call(ch, c.value), 0) << c.what;
		EXPECT_EQ(c.call(ch, c.value), 0) << c.what;
		EXPECT_EQ(reqs(), reqv{c.req}) << c.what;
	}
	/* the idle state itself costs nothing */
	EXPECT_EQ(ab_line_feed_set(ab->pchans[1], ab_chan_linefeed_STANDBY), 0);
	EXPECT_EQ(ab_line_ring_set(ab->pchans[1], 0), 0);
	EXPECT_EQ(ab_line_tone_set(ab->pchans[1], 0), 0);
	EXPECT_EQ(ab_line_hook_set(ab->pchans[5], 0), 0);
	// The untouched ports start with their caches at these idle values, so none of these four
	// calls sends anything.
	EXPECT_EQ(reqs(), reqv{});
}

TEST_F(Line, FeedThroughStandby)
{
	/* standby to active: the active request alone */
	EXPECT_EQ(ab_line_feed_set(fxs, ab_chan_linefeed_ACTIVE), 0);
	EXPECT_EQ(reqs(), reqv{"IFX_TAPI_LINE_FEED_SET v:0"});
	// Checks the simulated driver's own port state, not only the library's cache.
	EXPECT_EQ(json_num(sim.state(0), "feed"), IFX_TAPI_LINE_FEED_ACTIVE);

	/* disabled to active: standby first */
	ASSERT_EQ(ab_line_feed_set(fxs, ab_chan_linefeed_DISABLED), 0);
	reqs();
	EXPECT_EQ(ab_line_feed_set(fxs, ab_chan_linefeed_ACTIVE), 0);
	EXPECT_EQ(reqs(), (reqv{"IFX_TAPI_LINE_FEED_SET v:2", "IFX_TAPI_LINE_FEED_SET v:0"}));
	EXPECT_EQ(fxs->linefeed, ab_chan_linefeed_ACTIVE);

	/* the active request fails: the line stays in standby */
	ASSERT_EQ(ab_line_feed_set(fxs, ab_chan_linefeed_DISABLED), 0);
	// With count 2, the first FEED_SET (the standby step) passes and the second (the active step)
	// fails.
	send("fail IFX_TAPI_LINE_FEED_SET 2");
	EXPECT_NE(ab_line_feed_set(fxs, ab_chan_linefeed_ACTIVE), 0);
	// The cache records the standby step that did succeed, not the DISABLED value from before the
	// call.
	EXPECT_EQ(fxs->linefeed, ab_chan_linefeed_STANDBY);
	// Index 1 goes with the "(ioctl)" failures; a value that is refused before any request is sent
	// gives index 4.
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "Setting linefeed to active (ioctl)");

	/* the standby request fails: nothing more is sent */
	ASSERT_EQ(ab_line_feed_set(fxs, ab_chan_linefeed_DISABLED), 0);
	send("fail IFX_TAPI_LINE_FEED_SET 1");
	reqs();
	EXPECT_NE(ab_line_feed_set(fxs, ab_chan_linefeed_ACTIVE), 0);
	EXPECT_EQ(fxs->linefeed, ab_chan_linefeed_DISABLED);
	EXPECT_STREQ(ab_err_str, "Setting linefeed to standby before set it to active (ioctl)");
	// Only the failed standby request was logged; the active request never went out.
	EXPECT_EQ(reqs().size(), 1u);

	/* a failed request leaves the cache: the next call retries */
	send("fail IFX_TAPI_LINE_FEED_SET 1");
	// The cache still holds DISABLED from the failed call above, so STANDBY is not equal to it and
	// a request is sent, which fails in turn.
	EXPECT_NE(ab_line_feed_set(fxs, ab_chan_linefeed_STANDBY), 0);
	EXPECT_STREQ(ab_err_str, "Setting linefeed to standby (ioctl)");
	// The same call now succeeds, because the failure left the cache unchanged.
	EXPECT_EQ(ab_line_feed_set(fxs, ab_chan_linefeed_STANDBY), 0);
	EXPECT_EQ(fxs->linefeed, ab_chan_linefeed_STANDBY);

	/* a value outside the three feeds: refused, nothing sent */
	reqs();
	// Both values fall outside the three feeds; each is rejected with index 4 and a text that
	// contains the value.
	for (int bad : {3, -1}) {
		EXPECT_EQ(ab_line_feed_set(fxs, bad), -1);
		EXPECT_EQ(ab_err_idx, 4);
		EXPECT_EQ(std::string(ab_err_str), "Wrong linefeed value " + std::to_string(bad));
	}
	EXPECT_EQ(reqs(), reqv{});
	EXPECT_EQ(fxs->linefeed, ab_chan_linefeed_STANDBY);
}

TEST_F(Line, ToneReplacement)
{
	ASSERT_EQ(ab_line_tone_set(fxs, ab_chan_tone_DIAL), 0);
	reqs();

	/* busy while the dial tone plays: stop, then busy */
	EXPECT_EQ(ab_line_tone_set(fxs, ab_chan_tone_BUSY), 0);
	// A new tone while another plays sends a LOCAL_PLAY with value 0 to stop it, then the new
	// tone's request.
	EXPECT_EQ(reqs(), (reqv{"IFX_TAPI_TONE_LOCAL_PLAY v:0", "IFX_TAPI_TONE_BUSY_PLAY v:0"}));
	EXPECT_EQ(fxs->tone, ab_chan_tone_BUSY);
	EXPECT_EQ(json_num(sim.state(0), "tone"), 2);

	/* ringback, then off: exactly one stop */
	ASSERT_EQ(ab_line_tone_set(fxs, ab_chan_tone_RINGBACK), 0);
	reqs();
	EXPECT_EQ(ab_line_tone_set(fxs, ab_chan_tone_MUTE), 0);
	EXPECT_EQ(reqs(), reqv{"IFX_TAPI_TONE_LOCAL_PLAY v:0"});
	EXPECT_EQ(fxs->tone, ab_chan_tone_MUTE);

	/* an unknown tone after the dial tone: only the stop */
	ASSERT_EQ(ab_line_tone_set(fxs, ab_chan_tone_DIAL), 0);
	reqs();
	// 5 is not one of the named tones: the playing tone is stopped, nothing is played, and the
	// cache falls back to MUTE rather than storing 5.
	EXPECT_EQ(ab_line_tone_set(fxs, 5), 0);
	EXPECT_EQ(reqs(), reqv{"IFX_TAPI_TONE_LOCAL_PLAY v:0"});
	EXPECT_EQ(fxs->tone, ab_chan_tone_MUTE);

	/* the stop fails: the dial tone stays cached, no busy request */
	ASSERT_EQ(ab_line_tone_set(fxs, ab_chan_tone_DIAL), 0);
	send("fail IFX_TAPI_TONE_LOCAL_PLAY 1");
	reqs();
	EXPECT_NE(ab_line_tone_set(fxs, ab_chan_tone_BUSY), 0);
	EXPECT_EQ(reqs(), reqv{"IFX_TAPI_TONE_LOCAL_PLAY v:0"});
	// The stop failed, so the busy request is not sent and the cache still says DIAL.
	EXPECT_EQ(fxs->tone, ab_chan_tone_DIAL);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "stop playing tone (ioctl)");

	/* a failing play keeps the cache at none */
	ASSERT_EQ(ab_line_tone_set(fxs, ab_chan_tone_MUTE), 0);
	send("fail IFX_TAPI_TONE_RINGBACK_PLAY 1");
	EXPECT_NE(ab_line_tone_set(fxs, ab_chan_tone_RINGBACK), 0);
	EXPECT_STREQ(ab_err_str, "playing ringback (ioctl)");
	// A failed play leaves the cache at MUTE, so the next call with RINGBACK sends the request
	// again.
	EXPECT_EQ(fxs->tone, ab_chan_tone_MUTE);
}

TEST_F(Line, RingAndHook)
{
	/* any value but 1 is off */
	fxs->ring = ab_chan_ring_MUTE;
	EXPECT_EQ(ab_line_ring_set(fxs, 7), 0);
	EXPECT_EQ(reqs(), reqv{"IFX_TAPI_RING_STOP v:0"});
	EXPECT_EQ(fxs->ring, ab_chan_ring_MUTE);

	send("fail IFX_TAPI_RING_START 1");
	EXPECT_NE(ab_line_ring_set(fxs, 1), 0);
	EXPECT_STREQ(ab_err_str, "start ringing (ioctl)");
	EXPECT_EQ(fxs->ring, ab_chan_ring_MUTE);
	// The failed start left the cache at MUTE, so this retry sends RING_START again and succeeds.
	EXPECT_EQ(ab_line_ring_set(fxs, 1), 0);
	EXPECT_EQ(json_num(sim.state(0), "ring"), 1);

	send("fail IFX_TAPI_FXO_HOOK_SET 1");
	EXPECT_NE(ab_line_hook_set(fxo, 1), 0);
	EXPECT_STREQ(ab_err_str, "Try to offhook (ioctl)");
	// A failed hook request keeps the old hook state in the cache, both for going off-hook and for
	// going back on-hook.
	EXPECT_EQ(fxo->hook, ab_chan_hook_ONHOOK);
	ASSERT_EQ(ab_line_hook_set(fxo, 1), 0);
	send("fail IFX_TAPI_FXO_HOOK_SET 1");
	EXPECT_NE(ab_line_hook_set(fxo, 0), 0);
	EXPECT_STREQ(ab_err_str, "Try to onhook (ioctl)");
	EXPECT_EQ(fxo->hook, ab_chan_hook_OFFHOOK);
	EXPECT_EQ(json_num(sim.state(4), "hook"), 1);
}

// Builds the expected dial configuration exactly as the log shows it; the comparison is byte for
// byte, so padding and unset fields are zeroed first.
std::string dial_cfg_hex(uint16_t first, uint16_t second, uint32_t mode)
{
	tapi_fxo_dial_cfg_t c;
	memset(&c, 0, sizeof(c));
	c.first = first;
	c.second = second;
	c.mode = mode;
	return "x:" + hex_of(&c, sizeof(c));
}

std::string dial_hex(const std::string &digits)
{
	tapi_fxo_dial_t d;
	memset(&d, 0, sizeof(d));
	// The digits are copied without a terminator; count holds their number and the rest of the
	// record stays zero.
	d.count = (uint8_t)digits.size();
	memcpy(d.digits, digits.data(), digits.size());
	return "x:" + hex_of(&d, sizeof(d));
}

TEST_F(Line, Dialling)
{
	/* first 0: default timing, second ignored */
	char five = '5';
	// The arguments are count, digits, first, second and mode; first 0 makes the library send 100
	// for both timings, so the 30 given as second is dropped.
	EXPECT_EQ(ab_line_dial(fxo, 1, &five, 0, 30, 1), 0);
	EXPECT_EQ(reqs(), (reqv{"IFX_TAPI_FXO_DIAL_CFG_SET " + dial_cfg_hex(100, 100, 1),
				"IFX_TAPI_FXO_DIAL_START " + dial_hex("5")}));
	EXPECT_NE(sim.state(4).find("\"dialled\":\"5\""), std::string::npos) << sim.state(4);

	/* own timing and a negative mode word */
	EXPECT_EQ(ab_line_dial(fxo, 3, "123", 50, 30, -1), 0);
	// A mode of -1 goes out as 0xFFFFFFFF in the unsigned 32-bit mode field.
	EXPECT_EQ(reqs(), (reqv{"IFX_TAPI_FXO_DIAL_CFG_SET " + dial_cfg_hex(50, 30, 0xFFFFFFFFu),
				"IFX_TAPI_FXO_DIAL_START " + dial_hex("123")}));

	/* a failed configuration sends no digits */
	send("fail IFX_TAPI_FXO_DIAL_CFG_SET 1");
	EXPECT_NE(ab_line_dial(fxo, 1, &five, 0, 0, 1), 0);
	EXPECT_STREQ(ab_err_str, "Try to configure dial params (ioctl)");
	// Only the failed configuration request was logged; DIAL_START never went out.
	EXPECT_EQ(reqs().size(), 1u);

	send("fail IFX_TAPI_FXO_DIAL_START 1");
	EXPECT_NE(ab_line_dial(fxo, 1, &five, 0, 0, 1), 0);
	EXPECT_STREQ(ab_err_str, "Try to dial sequence (ioctl)");
	reqs();

	/* the record holds 30 digits; more are refused before any request */
	std::string d30(30, '1'), d31(31, '1');
	EXPECT_EQ(ab_line_dial(fxo, 30, d30.c_str(), 0, 0, 1), 0);
	EXPECT_EQ(reqs().back(), "IFX_TAPI_FXO_DIAL_START " + dial_hex(d30));
	// Resetting the index first shows that the 4 below comes from this call.
	ab_err_idx = 0;
	EXPECT_NE(ab_line_dial(fxo, 31, d31.c_str(), 0, 0, 1), 0);
	EXPECT_EQ(ab_err_idx, 4);
	// A negative count is refused too, and no request was logged for either refusal.
	EXPECT_NE(ab_line_dial(fxo, -1, d31.c_str(), 0, 0, 1), 0);
	EXPECT_EQ(reqs(), reqv{});
}

// Each character goes out with its own value, in the LOCAL request when local is 1 and in the NET
// request otherwise; 'm' sends 0, the same value the stop requests carry.
TEST_F(Line, ToneCharacters)
{
	struct {
		char c;
		int local;
		const char *req;
	} cases[] = {
		{'0', 1, "IFX_TAPI_TONE_LOCAL_PLAY v:11"},
		{'m', 1, "IFX_TAPI_TONE_LOCAL_PLAY v:0"},
		{'9', 1, "IFX_TAPI_TONE_LOCAL_PLAY v:9"},
		{'*', 0, "IFX_TAPI_TONE_NET_PLAY v:10"},
		{'#', 0, "IFX_TAPI_TONE_NET_PLAY v:12"},
		{'A', 0, "IFX_TAPI_TONE_NET_PLAY v:28"},
		{'D', 1, "IFX_TAPI_TONE_LOCAL_PLAY v:31"},
		{'d', 1, "IFX_TAPI_TONE_LOCAL_PLAY v:25"},
		{'r', 0, "IFX_TAPI_TONE_NET_PLAY v:26"},
		{'b', 0, "IFX_TAPI_TONE_NET_PLAY v:27"},
		{'f', 1, "IFX_TAPI_TONE_LOCAL_PLAY v:17"},
		{'F', 1, "IFX_TAPI_TONE_LOCAL_PLAY v:22"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(ab_line_tone_char_play(fxs, c.c, c.local), 0) << c.c;
		EXPECT_EQ(reqs(), reqv{c.req}) << c.c;
	}
	// Playing single characters never touches the tone cache, which is still MUTE from SetUp.
	EXPECT_EQ(fxs->tone, ab_chan_tone_MUTE); /* not cached */

	send("fail IFX_TAPI_TONE_LOCAL_PLAY 1");
	// A failed character play returns exactly -1 and sets error index 1.
	EXPECT_EQ(ab_line_tone_char_play(fxs, '1', 1), -1);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "Try to play network tone (ioctl)");
}

} // namespace
