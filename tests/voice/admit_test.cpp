/* What requests from others may hold: the share of each source, the pool
 * of all, the parts of the SIP server and of known peers, the bound of a
 * call, and charges given back to whom they were taken from. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kelp_admit.h"

/* a small request as the stack holds it, and one of 60 kB */
static const size_t SMALL = 10752, LARGE = 128 * 1024;

static kelp_admit_addr_t v4(unsigned n)
{
	kelp_admit_addr_t a = {};
	a.len = 4;
	a.a[0] = 10;
	a.a[1] = (unsigned char)(n >> 16);
	a.a[2] = (unsigned char)(n >> 8);
	a.a[3] = (unsigned char)n;
	return a;
}

/* Requests of `bytes` from `src` until one is refused; how many were
 * taken (at most `limit`). */
static unsigned take_all(const kelp_admit_addr_t &src, size_t bytes = SMALL,
			 unsigned limit = 1000000)
{
	unsigned n = 0;
	while (n < limit && kelp_admit_take(&src, bytes))
		n++;
	return n;
}

/* Sources 100, 101, ... each take what they may, three rounds. */
static void flood(unsigned sources, size_t bytes = SMALL)
{
	for (int round = 0; round < 3; round++)
		for (unsigned s = 0; s < sources; s++)
			take_all(v4(100 + s), bytes);
}

class Admit : public ::testing::Test {
protected:
	void SetUp() override { kelp_admit_reset(); }
};

TEST_F(Admit, OneSourceGetsItsShareInBytesAndTheOthersTheirs)
{
	// whatever the size of its requests, a source holds about its share
	for (size_t bytes : {SMALL, LARGE}) {
		kelp_admit_reset();
		kelp_admit_addr_t one = v4(1), other = v4(2);
		unsigned got = take_all(one, bytes);
		size_t held = kelp_admit_held(&one);
		EXPECT_EQ(held, got * bytes) << bytes;
		// (its own requests take room from its share too)
		EXPECT_LE(held, (size_t)KELP_ADMIT_PER_SOURCE) << bytes;
		EXPECT_GE(held, (size_t)KELP_ADMIT_PER_SOURCE / 2) << bytes;
		// a second source still gets a share of what the first left
		EXPECT_GE(take_all(other, bytes) * bytes, (size_t)KELP_ADMIT_PER_SOURCE / 10)
			<< bytes;
		EXPECT_EQ(kelp_admit_held(NULL), held + kelp_admit_held(&other)) << bytes;
	}
	// ten small requests a second forged in a peer's name, each held for
	// the stack's 32 s, leave it room for its own
	kelp_admit_reset();
	kelp_admit_addr_t peer = v4(1);
	EXPECT_EQ(take_all(peer, SMALL, 320), 320u);
	EXPECT_GE(take_all(peer), 100u);
	// an IPv6 address with the IPv4 one's first bytes is another source
	kelp_admit_addr_t six = v4(1);
	six.len = 16;
	EXPECT_TRUE(kelp_admit_take(&six, SMALL));
}

TEST_F(Admit, AChargeGoesBackToWhomItWasTakenFrom)
{
	kelp_admit_addr_t one = v4(1), other = v4(2);
	take_all(one);
	take_all(other);
	size_t held = kelp_admit_held(&one), total = kelp_admit_held(NULL);
	size_t others = kelp_admit_held(&other);
	struct {
		const char *what;
		kelp_admit_addr_t from;
		size_t bytes, one_after, total_after;
	} cases[] = {
		{"a source that holds nothing", v4(3), SMALL, held, total},
		{"the other source", other, SMALL, held, total - SMALL},
		{"the source", one, SMALL, held - SMALL, total - 2 * SMALL},
		{"more than it holds", one, 10 * held, 0, total - 2 * SMALL - (held - SMALL)},
	};
	for (auto &c : cases) {
		kelp_admit_give(&c.from, c.bytes);
		EXPECT_EQ(kelp_admit_held(&one), c.one_after) << c.what;
		EXPECT_EQ(kelp_admit_held(NULL), c.total_after) << c.what;
	}
	// a call's charge is not a source's, nor one call's another's
	uint32_t call = kelp_admit_dialog_key("c1", "t1"), next = kelp_admit_dialog_key("c1", "t2");
	ASSERT_TRUE(kelp_admit_take_dialog(call, SMALL));
	ASSERT_TRUE(kelp_admit_take_dialog(next, SMALL));
	kelp_admit_give_dialog(next, SMALL);
	EXPECT_EQ(kelp_admit_dialog_held(call), SMALL);
	EXPECT_EQ(kelp_admit_dialogs_held(), SMALL);
	EXPECT_EQ(kelp_admit_held(&other), others - SMALL);
	// all given back, the source takes its share again
	kelp_admit_give(&other, others);
	EXPECT_EQ(kelp_admit_held(NULL), 0u);
	EXPECT_EQ(take_all(one) * SMALL, held);
}

TEST_F(Admit, ManySourcesLeaveRoomForANewOne)
{
	// sources of every count share the pool; a new one gets about what
	// the last of them has
	for (unsigned sources : {16, 64, 128}) {
		kelp_admit_reset();
		flood(sources);
		EXPECT_LT(kelp_admit_held(NULL), (size_t)KELP_ADMIT_POOL) << sources;
		kelp_admit_addr_t caller = v4(7), last = v4(100 + sources - 1);
		size_t got = take_all(caller) * SMALL;
		EXPECT_GE(got, SMALL) << sources;
		EXPECT_GE(got, kelp_admit_held(&last) / 2) << sources;
		// and the flood gets nothing more
		EXPECT_FALSE(kelp_admit_take(&caller, SMALL)) << sources;
		EXPECT_FALSE(kelp_admit_take(&(caller = v4(100)), SMALL)) << sources;
	}
}

TEST_F(Admit, StrangersLeaveTheServersAndTheKnownPeersParts)
{
	// ever new sources, a few requests each, fill what strangers may
	size_t taken = 0;
	for (unsigned s = 0; s < 5000; s++)
		taken += take_all(v4(1000 + s), SMALL, 3) * SMALL;
	kelp_admit_addr_t stranger = v4(7), peer = v4(8), server = v4(9);
	EXPECT_FALSE(kelp_admit_take(&stranger, SMALL));
	EXPECT_LE(taken, (size_t)(KELP_ADMIT_POOL - KELP_ADMIT_RESERVE));
	EXPECT_GE(taken, (size_t)(KELP_ADMIT_POOL - KELP_ADMIT_RESERVE) * 3 / 4);
	// a peer that answered us takes from the reserve, at least its least
	kelp_admit_known(&peer);
	EXPECT_GE(take_all(peer) * SMALL, (size_t)KELP_ADMIT_KNOWN_MIN - SMALL);
	EXPECT_FALSE(kelp_admit_take(&peer, SMALL));
	// the server is never refused for what others hold: only the whole
	// pool bounds it
	kelp_admit_server(&server);
	size_t before = kelp_admit_held(NULL);
	unsigned got = take_all(server);
	EXPECT_GE(before + got * SMALL, (size_t)KELP_ADMIT_POOL - SMALL);
	EXPECT_LE(before + got * SMALL, (size_t)KELP_ADMIT_POOL);
	// a server whose requests are all given back asks again as much
	kelp_admit_give(&server, got * SMALL);
	EXPECT_EQ(take_all(server), got);
}

TEST_F(Admit, TheServerTakesThePoolDuringAFloodOfManySources)
{
	kelp_admit_addr_t server = v4(9);
	kelp_admit_server(&server);
	flood(400);
	// a share in this pool would be one request; the server's calls go on
	EXPECT_GE(take_all(server, SMALL, 200), 200u);
	// a server found at another address counts there too, and the old one
	// stays one
	kelp_admit_addr_t moved = v4(10);
	kelp_admit_server(&moved);
	EXPECT_GE(take_all(moved, SMALL, 100), 100u);
	EXPECT_TRUE(kelp_admit_take(&server, SMALL));
}

TEST_F(Admit, AForgedTrickleInAKnownPeersNameLeavesThePeerItsOwn)
{
	// ten small requests a second, for the stack's 32 s, in the name of a
	// peer that got our answers, while strangers flood from many addresses:
	// the peer's own still go in, a stranger's share is gone
	kelp_admit_addr_t peer = v4(1), stranger = v4(2);
	kelp_admit_known(&peer);
	flood(128);
	ASSERT_EQ(take_all(peer, SMALL, 320), 320u);
	EXPECT_TRUE(kelp_admit_take(&peer, SMALL));
	EXPECT_LE(take_all(stranger) * SMALL, (size_t)KELP_ADMIT_KNOWN_MIN / 16);
}

TEST_F(Admit, KnownPeersAreTheLatestMarked)
{
	// a peer marked again stays known while newer ones replace the rest
	kelp_admit_addr_t first = v4(1), again = v4(2);
	kelp_admit_known(&first);
	kelp_admit_known(&again);
	for (unsigned n = 0; n < KELP_ADMIT_KNOWN; n++) {
		kelp_admit_addr_t a = v4(5000 + n);
		kelp_admit_known(&a);
		if (n % 8 == 0)
			kelp_admit_known(&again);
	}
	flood(128);
	EXPECT_LE(take_all(first) * SMALL, (size_t)KELP_ADMIT_KNOWN_MIN / 4);
	EXPECT_GE(take_all(again) * SMALL, (size_t)KELP_ADMIT_KNOWN_MIN - SMALL);
}

TEST_F(Admit, ACallHoldsItsBoundAndAllCallsTheirs)
{
	uint32_t call = kelp_admit_dialog_key("call-1", "ours");
	// its first request goes in whatever its size; then it is bounded
	ASSERT_TRUE(kelp_admit_take_dialog(call, 4 * KELP_ADMIT_PER_DIALOG));
	EXPECT_FALSE(kelp_admit_take_dialog(call, SMALL));
	kelp_admit_give_dialog(call, 4 * KELP_ADMIT_PER_DIALOG);
	unsigned got = 0;
	while (kelp_admit_take_dialog(call, SMALL))
		got++;
	EXPECT_EQ(got, (unsigned)(KELP_ADMIT_PER_DIALOG / SMALL));
	// the requests of a call take nothing of its source's share
	kelp_admit_addr_t peer = v4(1);
	EXPECT_GE(take_all(peer) * SMALL, (size_t)KELP_ADMIT_PER_SOURCE / 2);
	// the same Call-ID with another tag, or the tag with another Call-ID,
	// is another call; a Call-ID's end is not a tag's start
	EXPECT_NE(kelp_admit_dialog_key("call-1", "ours"),
		  kelp_admit_dialog_key("call-1", "other"));
	EXPECT_NE(kelp_admit_dialog_key("call-1", "ours"), kelp_admit_dialog_key("call-2", "ours"));
	EXPECT_NE(kelp_admit_dialog_key("ab", "c"), kelp_admit_dialog_key("a", "bc"));
	EXPECT_EQ(kelp_admit_dialog_key("call-1", NULL), kelp_admit_dialog_key("call-1", ""));
	// calls together are bounded
	size_t all = kelp_admit_dialogs_held();
	for (unsigned n = 0; n < 1000; n++) {
		uint32_t other = kelp_admit_dialog_key("flood", std::to_string(n).c_str());
		while (kelp_admit_take_dialog(other, LARGE))
			all += LARGE;
	}
	EXPECT_EQ(kelp_admit_dialogs_held(), all);
	EXPECT_LE(all, (size_t)KELP_ADMIT_DIALOGS);
	EXPECT_GE(all, (size_t)KELP_ADMIT_DIALOGS - LARGE);
}

TEST_F(Admit, SourcesThatHoldNothingLeaveTheirPlaceToOthers)
{
	// ever new sources, one request each, for longer than the table holds
	// sources: each is admitted, and none stays once its request is freed
	for (unsigned s = 0; s < 64 * 1024; s++) {
		kelp_admit_addr_t a = v4(s), old = v4(s - 16);
		ASSERT_TRUE(kelp_admit_take(&a, 1024)) << s;
		if (s >= 16)
			kelp_admit_give(&old, 1024);
	}
	EXPECT_EQ(kelp_admit_held(NULL), 16u * 1024);
}

TEST_F(Admit, EveryBoundTakesItsLastByte)
{
	// requests of a quarter of a bound fill it to the byte, and one byte
	// more is refused
	kelp_admit_addr_t server = v4(9), peer = v4(8);
	kelp_admit_server(&server);
	kelp_admit_known(&peer);
	uint32_t call = kelp_admit_dialog_key("call", "ours");
	struct {
		const char *what;
		size_t bound;
		int (*take)(size_t);
	} cases[] = {
		{"the pool, by the server", KELP_ADMIT_POOL,
		 [](size_t b) {
			 kelp_admit_addr_t a = v4(9);
			 return kelp_admit_take(&a, b);
		 }},
		{"a known peer alone", std::max(KELP_ADMIT_KNOWN_MIN, KELP_ADMIT_PER_SOURCE),
		 [](size_t b) {
			 kelp_admit_addr_t a = v4(8);
			 return kelp_admit_take(&a, b);
		 }},
		{"a stranger alone", KELP_ADMIT_PER_SOURCE,
		 [](size_t b) {
			 kelp_admit_addr_t a = v4(7);
			 return kelp_admit_take(&a, b);
		 }},
		{"a call", KELP_ADMIT_PER_DIALOG,
		 [](size_t b) {
			 return kelp_admit_take_dialog(kelp_admit_dialog_key("call", "ours"), b);
		 }},
	};
	for (auto &c : cases) {
		kelp_admit_reset();
		kelp_admit_server(&server);
		kelp_admit_known(&peer);
		for (int n = 0; n < 4; n++)
			EXPECT_TRUE(c.take(c.bound / 4)) << c.what << " " << n;
		EXPECT_FALSE(c.take(1)) << c.what;
	}
	// all calls together
	kelp_admit_reset();
	size_t all = 0;
	for (unsigned n = 0; all < KELP_ADMIT_DIALOGS; n++, all += KELP_ADMIT_PER_DIALOG / 2)
		ASSERT_TRUE(kelp_admit_take_dialog(
			kelp_admit_dialog_key("c", std::to_string(n).c_str()),
			KELP_ADMIT_PER_DIALOG / 2))
			<< n;
	EXPECT_FALSE(kelp_admit_take_dialog(call, 1));
}

TEST_F(Admit, TheServersAreTheLatestAddressesItWasFoundAt)
{
	// a server found at more addresses than the list holds: the oldest
	// goes, each address once however often it is found
	for (unsigned n = 0; n <= KELP_ADMIT_SERVERS; n++)
		for (int again = 0; again < 3; again++) {
			kelp_admit_addr_t a = v4(9000 + n);
			kelp_admit_server(&a);
		}
	flood(128);
	kelp_admit_addr_t first = v4(9000), last = v4(9000 + KELP_ADMIT_SERVERS), second = v4(9001);
	EXPECT_LE(take_all(first) * SMALL, (size_t)KELP_ADMIT_KNOWN_MIN / 16);
	EXPECT_GE(take_all(last, SMALL, 200), 200u);
	EXPECT_GE(take_all(second, SMALL, 100), 100u);
}

TEST_F(Admit, APeerMarkedAgainTakesNoSecondPlace)
{
	// the list full of peers, one of them marked again and again: none
	// of the others is forgotten
	for (unsigned n = 0; n < KELP_ADMIT_KNOWN; n++) {
		kelp_admit_addr_t a = v4(5000 + n);
		kelp_admit_known(&a);
	}
	kelp_admit_addr_t again = v4(5000 + KELP_ADMIT_KNOWN - 1), oldest = v4(5000);
	for (int n = 0; n < 10; n++)
		kelp_admit_known(&again);
	flood(128);
	EXPECT_GE(take_all(oldest) * SMALL, (size_t)KELP_ADMIT_KNOWN_MIN - SMALL);
}
