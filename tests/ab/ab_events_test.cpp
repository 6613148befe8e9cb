/* Hardware events: translation of the driver's events and the drain. */
#include <gtest/gtest.h>

#include <string>

#include "ab.h"
#include "ab_sim.h"

namespace {

// Each test starts a simulator with one FXS board in slot 2 and a created board set, then clears
// the request log so that counts cover only the test's own requests.
class Events : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* chip 1: FXS ports 0 (chip channel 2) and 1 (chip channel 1) */
		ASSERT_TRUE(sim.start({"--board", "2:s---"}));
		ab = ab_create();
		ASSERT_NE(ab, nullptr) << ab_err_str;
		sim.log_clear();
	}
	// This runs even when SetUp failed, because ab_destroy accepts a pointer to nullptr.
	void TearDown() override { ab_destroy(&ab); }

	void send(const std::string &line)
	{
		bool ok;
		std::string out = sim.cmd(line, &ok);
		ASSERT_TRUE(ok) << line << ": " << out;
	}

	SimRouter sim;
	ab_t *ab = nullptr;
};

// Holds the expected id, channel, data and known flag for each injected control command.
struct event_case {
	const char *inject; /* control command */
	int id;
	int ch;
	int data;
	int chan_known;
};

TEST_F(Events, TranslationTable)
{
	// In DTMF data the low byte is the digit's character ('5' is 0x35, '#' is 0x23), and the bits
	// above it change with the command's third argument.
	const event_case cases[] = {
		{"offhook 0", ab_dev_event_FXS_OFFHOOK, 0, 0, 1},
		{"onhook 1", ab_dev_event_FXS_ONHOOK, 1, 0, 1},
		{"dtmf 0 5 1", ab_dev_event_FXS_DIGIT_TONE, 0, 0x235, 1},
		{"dtmf 0 5 3", ab_dev_event_FXS_DIGIT_TONE, 0, 0x335, 1},
		{"dtmf 1 5 0", ab_dev_event_FXS_DIGIT_TONE, 1, 0x35, 1},
		{"dtmf 0 # 2", ab_dev_event_FXS_DIGIT_TONE, 0, 0x123, 1},
		{"pulse 0 3", ab_dev_event_FXS_DIGIT_PULSE, 0, '3', 1},
		{"pulse 0 0", ab_dev_event_FXS_DIGIT_PULSE, 0, '0', 1},
		{"ring 1 on", ab_dev_event_FXO_RINGING, 1, 1, 1},
		{"ring 1 off", ab_dev_event_FXO_RINGING, 1, 0, 1},
		{"ced 0 on", ab_dev_event_FM_CED, 0, 1, 1},
		{"ced 0 off", ab_dev_event_FM_CED, 0, 0, 1},
		{"event 0 0x40000123", ab_dev_event_COD, 0, 0x23, 1},
		{"event 1 0x330000AB", ab_dev_event_TONE, 1, 0xAB, 1},
		/* same class as DTMF, other value */
		{"event 0 0x31000002", ab_dev_event_UNKNOWN, 0, 0x31000002, 1},
		{"event 0 0x12345678 7", ab_dev_event_UNKNOWN, 0, 0x12345678, 1},
		/* not tied to a channel: the chip's first record */
		{"event chip1 0x20000005", ab_dev_event_FXS_OFFHOOK, 0, 0, 0},
		/* the driver's channel 0 is chip channel 1 */
		{"event chip1 0x20000004 0 0", ab_dev_event_FXS_ONHOOK, 1, 0, 1},
	};
	for (const event_case &c : cases) {
		send(c.inject);
		ab_dev_event_t evt;
		// known and evt start as filler bytes, so each check proves that ab_dev_event_get wrote
		// the field.
		unsigned char known = 0xAA;
		memset(&evt, 0x5A, sizeof(evt));
		ASSERT_EQ(ab_dev_event_get(&ab->devs[0], &evt, &known), 0) << c.inject;
		EXPECT_EQ(evt.id, c.id) << c.inject;
		EXPECT_EQ(evt.ch, c.ch) << c.inject;
		EXPECT_EQ(evt.data, c.data) << c.inject;
		EXPECT_EQ(evt.more, 0) << c.inject;
		EXPECT_EQ(known, c.chan_known) << c.inject;
	}
}

// An empty queue must still clear every field and the known flag; "dtmf 1 12" queues two digits,
// so only the first read reports more.
TEST_F(Events, EmptyQueueAndMoreFlag)
{
	ab_dev_event_t evt;
	unsigned char known = 1;

	memset(&evt, 0x5A, sizeof(evt));
	ASSERT_EQ(ab_dev_event_get(&ab->devs[0], &evt, &known), 0);
	EXPECT_EQ(evt.id, ab_dev_event_NONE);
	EXPECT_EQ(evt.ch, 0);
	EXPECT_EQ(evt.more, 0);
	EXPECT_EQ(evt.data, 0);
	EXPECT_EQ(known, 0);

	send("dtmf 1 12");
	ASSERT_EQ(ab_dev_event_get(&ab->devs[0], &evt, &known), 0);
	EXPECT_EQ(evt.data, '1');
	EXPECT_NE(evt.more, 0);
	ASSERT_EQ(ab_dev_event_get(&ab->devs[0], &evt, &known), 0);
	EXPECT_EQ(evt.data, '2');
	EXPECT_EQ(evt.more, 0);
}

// The failed read must still zero the id and known flag and set the error index and text.
TEST_F(Events, FailedRead)
{
	send("fail IFX_TAPI_EVENT_GET 1");
	send("offhook 0");
	ab_dev_event_t evt;
	unsigned char known = 1;
	memset(&evt, 0x5A, sizeof(evt));
	EXPECT_NE(ab_dev_event_get(&ab->devs[0], &evt, &known), 0);
	EXPECT_EQ(evt.id, 0);
	EXPECT_EQ(known, 0);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "Getting event (ioctl)");
}

// Counts the event reads since the last log_clear.
int event_gets(SimRouter &sim)
{
	int n = 0;
	for (const sim_req &r : sim.requests())
		if (r.name == "IFX_TAPI_EVENT_GET")
			n++;
	return n;
}

// The drain reads until an event comes without more: one read for an empty queue, three for three
// digits, and two before the -1 when a read fails.
TEST_F(Events, Drain)
{
	/* empty queue: one request */
	EXPECT_EQ(ab_dev_events_drain(&ab->devs[0]), 0);
	EXPECT_EQ(event_gets(sim), 1);

	/* three events, the first two marked with more */
	sim.log_clear();
	send("dtmf 0 123");
	EXPECT_EQ(ab_dev_events_drain(&ab->devs[0]), 0);
	EXPECT_EQ(event_gets(sim), 3);
	EXPECT_EQ(json_num(sim.chip(1), "queue"), 0);

	/* a failed read ends the drain */
	sim.log_clear();
	send("dtmf 0 123");
	send("fail IFX_TAPI_EVENT_GET 2");
	EXPECT_EQ(ab_dev_events_drain(&ab->devs[0]), -1);
	EXPECT_EQ(event_gets(sim), 2);
}

// With 100 digits queued the drain stops after 64 reads, leaving 100 - 64 = 36 in the chip's
// queue.
TEST_F(Events, DrainIsBounded)
{
	/* a queue that keeps claiming more does not hold the caller forever */
	std::string many(100, '5');
	send("dtmf 0 " + many);
	EXPECT_EQ(ab_dev_events_drain(&ab->devs[0]), 0);
	EXPECT_EQ(event_gets(sim), 64);
	EXPECT_EQ(json_num(sim.chip(1), "queue"), 36);
}

} // namespace
