/* What requests from outside a call may hold: the budget of each source,
 * the pool of all, the end of a transaction's time, a call set up. */
#include <gtest/gtest.h>

#include "kelp_admit.h"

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

/* Requests from `src`, one each, until one is refused; how many were
 * taken (at most `limit`). */
static unsigned take_all(const kelp_admit_addr_t &src, int64_t now, unsigned limit = 100000)
{
	unsigned n = 0;
	while (n < limit && kelp_admit_take(&src, n, now))
		n++;
	return n;
}

class Admit : public ::testing::Test {
protected:
	void SetUp() override { kelp_admit_reset(); }
};

TEST_F(Admit, OneSourceGetsItsBudgetAndTheOthersTheirs)
{
	kelp_admit_addr_t flood = v4(1), other = v4(2);
	unsigned got = take_all(flood, 0);
	EXPECT_LE(got, (unsigned)KELP_ADMIT_PER_SOURCE);
	EXPECT_GE(got, (unsigned)KELP_ADMIT_PER_SOURCE * 8 / 10);
	EXPECT_EQ(kelp_admit_held(&flood, 0), got);
	EXPECT_GE(take_all(other, 0), got / 2);
	// an IPv6 address with the IPv4 one's first bytes is another source
	kelp_admit_addr_t six = flood;
	six.len = 16;
	EXPECT_TRUE(kelp_admit_take(&six, 1, 0));
}

TEST_F(Admit, ManySourcesLeaveRoomForANewOne)
{
	// sources of every count share the pool; a new one gets what each has
	struct {
		unsigned sources, caller_at_least;
	} cases[] = {{16, 30}, {64, 4}, {256, 1}};
	for (auto &c : cases) {
		kelp_admit_reset();
		for (int round = 0; round < 3; round++)
			for (unsigned s = 0; s < c.sources; s++)
				take_all(v4(100 + s), round, KELP_ADMIT_PER_SOURCE);
		EXPECT_LT(kelp_admit_held(NULL, 3), (unsigned)KELP_ADMIT_MAX) << c.sources;
		kelp_admit_addr_t caller = v4(7);
		EXPECT_GE(take_all(caller, 3), c.caller_at_least) << c.sources;
		// and the flood gets nothing more
		EXPECT_FALSE(kelp_admit_take(&caller, 1, 3));
		EXPECT_FALSE(kelp_admit_take(&(caller = v4(100)), 1, 3)) << c.sources;
	}
}

TEST_F(Admit, ThePoolBoundsEverySourceTogether)
{
	// each of ever new sources asks a few times
	unsigned taken = 0;
	for (unsigned s = 0; s < 4 * KELP_ADMIT_MAX; s++)
		taken += take_all(v4(1000 + s), 5, 3);
	EXPECT_EQ(taken, (unsigned)KELP_ADMIT_MAX);
	EXPECT_EQ(kelp_admit_held(NULL, 5), (unsigned)KELP_ADMIT_MAX);
	kelp_admit_addr_t caller = v4(7);
	EXPECT_FALSE(kelp_admit_take(&caller, 1, 5));
}

TEST_F(Admit, ATransactionsTimeEndsItsCount)
{
	kelp_admit_addr_t flood = v4(1);
	unsigned got = take_all(flood, 1000);
	EXPECT_FALSE(kelp_admit_take(&flood, 1, 1000 + KELP_ADMIT_LIFE_MS - 1));
	// one call set up in between ends once, not again at its time
	kelp_admit_return(&flood, 3);
	EXPECT_EQ(kelp_admit_held(&flood, 1000 + KELP_ADMIT_LIFE_MS), 0u);
	EXPECT_EQ(kelp_admit_held(NULL, 1000 + KELP_ADMIT_LIFE_MS), 0u);
	EXPECT_EQ(take_all(flood, 1000 + KELP_ADMIT_LIFE_MS), got);
}

TEST_F(Admit, AnAcknowledgedRefusalEndsSooner)
{
	kelp_admit_addr_t caller = v4(1);
	unsigned got = take_all(caller, 0);
	for (uint32_t call = 0; call < got; call++) {
		kelp_admit_acked(&caller, call, 1000);
		// an ACK sent again moves nothing more
		kelp_admit_acked(&caller, call, 1000);
	}
	kelp_admit_acked(&caller, got + 1, 1000);
	EXPECT_EQ(kelp_admit_held(&caller, 1000 + KELP_ADMIT_ACKED_MS - 1), got);
	EXPECT_EQ(kelp_admit_held(&caller, 1000 + KELP_ADMIT_ACKED_MS), 0u);
	EXPECT_EQ(kelp_admit_held(NULL, 1000 + KELP_ADMIT_ACKED_MS), 0u);
	EXPECT_EQ(take_all(caller, 1000 + KELP_ADMIT_ACKED_MS), got);
	// and those it moved do not end a second time at their first time
	EXPECT_EQ(kelp_admit_held(NULL, KELP_ADMIT_LIFE_MS), got);
}

TEST_F(Admit, SourcesThatHoldNothingLeaveTheirPlaceToOthers)
{
	// ever new sources, one request each, for longer than the table holds
	// sources: each is admitted, and none stays once its time ended
	int64_t now = 0;
	for (unsigned s = 0; s < 8 * KELP_ADMIT_MAX; s++) {
		kelp_admit_addr_t a = v4(s);
		ASSERT_TRUE(kelp_admit_take(&a, s, now)) << s;
		now += KELP_ADMIT_LIFE_MS / 64;
	}
	EXPECT_EQ(kelp_admit_held(NULL, now + KELP_ADMIT_LIFE_MS), 0u);
}

TEST_F(Admit, CallsSetUpGiveTheirPlaceBackAtAnyRate)
{
	// a router calling ours as fast as it goes, every call answered
	kelp_admit_addr_t router = v4(1), other = v4(2);
	const uint32_t calls = 20 * KELP_ADMIT_MAX;
	const int64_t end = calls / 100;
	unsigned refused = 0;
	for (uint32_t call = 0; call < calls; call++) {
		ASSERT_TRUE(kelp_admit_take(&router, call, call / 100)) << call;
		// a few refused ones among them stay counted
		if (call % 1000)
			kelp_admit_return(&router, call);
		else
			refused++;
	}
	EXPECT_EQ(kelp_admit_held(&router, end), refused);
	// a return for a call never counted, or from another source, ends nothing
	kelp_admit_return(&router, calls + 1);
	kelp_admit_return(&other, 2000);
	EXPECT_EQ(kelp_admit_held(&router, end), refused);
	kelp_admit_return(&router, 2000);
	EXPECT_EQ(kelp_admit_held(&router, end), refused - 1);
}
