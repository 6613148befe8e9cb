/* What requests from others may hold: the share of each address in the
 * strangers' and the known pools, the configured peers' own parts, the
 * bound of a call, what ends or completes a call, the owner of a call
 * kelp took, and charges given back to whom they were taken from. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

/* The charges taken, to give back. */
static std::vector<kelp_admit_charge_t> s_taken;

static int take(const kelp_admit_addr_t &who, size_t bytes = SMALL, int in_call = 0,
		uint32_t dialog = 0, int kind = KELP_ADMIT_NEW)
{
	kelp_admit_charge_t c;
	if (!kelp_admit_take(&who, in_call, dialog, kind, bytes, &c))
		return 0;
	s_taken.push_back(c);
	return 1;
}

/* Requests of `bytes` from `who` until one is refused; how many were
 * taken (at most `limit`). */
static unsigned take_all(const kelp_admit_addr_t &who, size_t bytes = SMALL,
			 unsigned limit = 1000000, int in_call = 0, uint32_t dialog = 0,
			 int kind = KELP_ADMIT_NEW)
{
	unsigned n = 0;
	while (n < limit && take(who, bytes, in_call, dialog, kind))
		n++;
	return n;
}

/* Addresses 100, 101, ... each take what they may, three rounds. */
static void flood(unsigned sources, size_t bytes = SMALL, unsigned first = 100)
{
	for (int round = 0; round < 3; round++)
		for (unsigned s = 0; s < sources; s++)
			take_all(v4(first + s), bytes);
}

class Admit : public ::testing::Test {
protected:
	void SetUp() override
	{
		kelp_admit_reset();
		s_taken.clear();
	}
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
	EXPECT_TRUE(take(six));
}

TEST_F(Admit, AChargeGoesBackWhereItWasCounted)
{
	kelp_admit_addr_t one = v4(1), other = v4(2), peer = v4(3);
	kelp_admit_peer(&peer);
	uint32_t call = kelp_admit_dialog_key("c1", "t1"), next = kelp_admit_dialog_key("c1", "t2");
	struct {
		const char *what;
		kelp_admit_addr_t who;
		int in_call, kind, part;
		uint32_t dialog;
	} cases[] = {
		{"a stranger outside", one, 0, KELP_ADMIT_NEW, KELP_ADMIT_PART_STRANGER, 0},
		{"a stranger in a call", other, 1, KELP_ADMIT_NEW, KELP_ADMIT_PART_STRANGER, call},
		{"a stranger's re-INVITE", other, 1, KELP_ADMIT_COMPLETES, KELP_ADMIT_PART_STRANGER,
		 next},
		{"a peer outside", peer, 0, KELP_ADMIT_NEW, KELP_ADMIT_PART_PEER_OUTSIDE, 0},
		{"a peer's CANCEL", peer, 0, KELP_ADMIT_ENDS, KELP_ADMIT_PART_PEER_OUTSIDE, 0},
		{"a peer in a call", peer, 1, KELP_ADMIT_NEW, KELP_ADMIT_PART_PEER_CALLS, call},
		{"a peer's BYE", peer, 1, KELP_ADMIT_ENDS, KELP_ADMIT_PART_PEER_CALLS, next},
	};
	// a standing charge in each place: what goes back beyond a charge
	// would come off it
	for (auto &c : cases)
		ASSERT_TRUE(take(c.who, SMALL, c.in_call, c.dialog, c.kind)) << c.what;
	for (auto &c : cases) {
		size_t part = kelp_admit_held_part(&c.who, c.part), all = kelp_admit_held(NULL);
		size_t in_call = kelp_admit_dialog_held(c.dialog);
		kelp_admit_charge_t ch;
		ASSERT_TRUE(kelp_admit_take(&c.who, c.in_call, c.dialog, c.kind, LARGE, &ch))
			<< c.what;
		EXPECT_EQ(ch.part, c.part) << c.what;
		EXPECT_EQ(kelp_admit_held_part(&c.who, c.part), part + LARGE) << c.what;
		// a BYE ends its call: it is not counted against the call
		int counted = c.in_call && c.kind != KELP_ADMIT_ENDS;
		EXPECT_EQ(kelp_admit_dialog_held(c.dialog), in_call + (counted ? LARGE : 0))
			<< c.what;
		kelp_admit_give(&ch, LARGE);
		EXPECT_EQ(kelp_admit_held_part(&c.who, c.part), part) << c.what;
		EXPECT_EQ(kelp_admit_held(NULL), all) << c.what;
		EXPECT_EQ(kelp_admit_dialog_held(c.dialog), in_call) << c.what;
	}
	// more given back than was taken stops at what was held
	kelp_admit_charge_t big = s_taken[0];
	kelp_admit_give(&big, 100 * LARGE);
	EXPECT_EQ(kelp_admit_held(&one), 0u);
	for (size_t i = 1; i < s_taken.size(); i++)
		kelp_admit_give(&s_taken[i], SMALL);
	EXPECT_EQ(kelp_admit_held(NULL), 0u);
	EXPECT_EQ(kelp_admit_dialog_held(call) + kelp_admit_dialog_held(next), 0u);
	// all given back, the source takes its share again
	unsigned got = take_all(one);
	EXPECT_GE(got * SMALL, (size_t)KELP_ADMIT_PER_SOURCE / 2);
}

TEST_F(Admit, ManySourcesLeaveRoomForANewOne)
{
	// sources of every count share the pool; a new one gets about what
	// the last of them has
	for (unsigned sources : {16, 64, 128}) {
		kelp_admit_reset();
		flood(sources);
		EXPECT_LT(kelp_admit_held(NULL), (size_t)KELP_ADMIT_STRANGERS) << sources;
		kelp_admit_addr_t caller = v4(7), last = v4(100 + sources - 1);
		size_t got = take_all(caller) * SMALL;
		EXPECT_GE(got, SMALL) << sources;
		EXPECT_GE(got, kelp_admit_held(&last) / 2) << sources;
		// and the flood gets nothing more
		EXPECT_FALSE(take(caller)) << sources;
		EXPECT_FALSE(take(v4(100))) << sources;
	}
}

TEST_F(Admit, NoClassOfAddressesShutsOutAnother)
{
	// strangers from thousands of addresses, a few requests each, and
	// four known addresses flooding: a new stranger, another known peer
	// and each configured peer still get what they need
	size_t taken = 0;
	for (unsigned s = 0; s < 5000; s++)
		taken += take_all(v4(1000 + s), SMALL, 3) * SMALL;
	EXPECT_LE(taken, (size_t)KELP_ADMIT_STRANGERS);
	EXPECT_GE(taken, (size_t)KELP_ADMIT_STRANGERS * 3 / 4);
	for (unsigned k = 0; k < 4; k++) {
		kelp_admit_addr_t a = v4(50 + k);
		kelp_admit_known(&a);
		take_all(a);
	}
	EXPECT_LE(kelp_admit_held_part(NULL, KELP_ADMIT_PART_KNOWN), (size_t)KELP_ADMIT_KNOWN_POOL);
	EXPECT_EQ(kelp_admit_held_part(NULL, KELP_ADMIT_PART_STRANGER), taken);
	// a peer that answered us: a keep-alive every 2 s for 32 s and a call
	kelp_admit_addr_t known = v4(60), route = v4(61), server = v4(62), found = v4(63);
	kelp_admit_known(&known);
	EXPECT_GE(take_all(known, SMALL, 17), 17u);
	// a newcomer stranger: the four take its room no more than strangers do
	kelp_admit_addr_t stranger = v4(70);
	EXPECT_FALSE(take(stranger)) << "strangers' pool full";
	// configured peers have their whole part, whatever the others hold
	kelp_admit_peer(&route);
	kelp_admit_peer(&server);
	kelp_admit_server(&found);
	for (auto &p : {route, server, found})
		EXPECT_EQ(take_all(p, LARGE) * LARGE,
			  (size_t)KELP_ADMIT_PEER_OUTSIDE / LARGE * LARGE);
	// and give it back
	size_t before = kelp_admit_held_part(&route, KELP_ADMIT_PART_PEER_OUTSIDE);
	for (auto &c : s_taken)
		if (c.part == KELP_ADMIT_PART_PEER_OUTSIDE && c.who.a[3] == 61)
			kelp_admit_give(&c, LARGE);
	EXPECT_EQ(kelp_admit_held(&route), 0u);
	EXPECT_EQ(take_all(route, LARGE) * LARGE, before);
}

TEST_F(Admit, KnownAddressesShareTheirPoolAndLeaveTheStrangersTheirs)
{
	// one known address alone takes all it may of the known pool, and
	// nothing of the strangers'
	kelp_admit_addr_t one = v4(1);
	kelp_admit_known(&one);
	take_all(one, LARGE);
	EXPECT_EQ(kelp_admit_held_part(&one, KELP_ADMIT_PART_KNOWN),
		  (size_t)KELP_ADMIT_KNOWN_MAX / LARGE * LARGE);
	EXPECT_EQ(kelp_admit_held(&one), kelp_admit_held_part(&one, KELP_ADMIT_PART_KNOWN));
	// a few more flooding leave a new known peer room for its keep-alives
	// and a call; however many flood, a stranger keeps its whole share
	unsigned next = 2;
	for (unsigned flooders : {4u, (unsigned)KELP_ADMIT_KNOWN - 1}) {
		for (; next <= flooders; next++) {
			kelp_admit_addr_t a = v4(5000 + next);
			kelp_admit_known(&a);
			take_all(a);
		}
		EXPECT_LE(kelp_admit_held_part(NULL, KELP_ADMIT_PART_KNOWN),
			  (size_t)KELP_ADMIT_KNOWN_POOL)
			<< flooders;
		size_t mark = s_taken.size();
		kelp_admit_addr_t stranger = v4(100);
		EXPECT_GE(take_all(stranger) * SMALL, (size_t)KELP_ADMIT_PER_SOURCE - SMALL)
			<< flooders;
		for (size_t i = mark; i < s_taken.size(); i++)
			kelp_admit_give(&s_taken[i], SMALL);
		s_taken.resize(mark);
	}
	kelp_admit_reset();
	for (unsigned n = 0; n < 4; n++) {
		kelp_admit_addr_t a = v4(5000 + n);
		kelp_admit_known(&a);
		take_all(a);
	}
	kelp_admit_addr_t peer = v4(6000);
	kelp_admit_known(&peer);
	EXPECT_GE(take_all(peer, SMALL, 17), 17u);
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
	EXPECT_GE(take_all(peer, SMALL, 20), 20u);
	EXPECT_LE(take_all(stranger) * SMALL, (size_t)KELP_ADMIT_PER_SOURCE / 16);
}

TEST_F(Admit, KnownPeersAreTheLatestMarked)
{
	// a peer marked again stays known while newer ones replace the rest;
	// marked again and again, a peer takes no second place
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
	EXPECT_EQ(kelp_admit_held_part(NULL, KELP_ADMIT_PART_KNOWN), 0u);
	EXPECT_EQ(take_all(first, SMALL, 100), 1u);
	EXPECT_GE(take_all(again, SMALL, 300), 300u);
	kelp_admit_reset();
	for (unsigned n = 0; n < KELP_ADMIT_KNOWN; n++) {
		kelp_admit_addr_t a = v4(5000 + n);
		kelp_admit_known(&a);
	}
	kelp_admit_addr_t last = v4(5000 + KELP_ADMIT_KNOWN - 1), oldest = v4(5000);
	for (int n = 0; n < 10; n++)
		kelp_admit_known(&last);
	flood(128);
	EXPECT_GE(take_all(oldest, SMALL, 300), 300u);
}

TEST_F(Admit, WhatEndsOrCompletesACallIsRefusedOnlyForItsOwnCall)
{
	// everyone else holds all they may, and the caller itself its whole
	// share: a call's BYE, its re-INVITE, ACK, UPDATE or PRACK, and the
	// CANCEL of an INVITE still go in; new work of the caller does not
	kelp_admit_addr_t caller = v4(1), peer = v4(2);
	kelp_admit_peer(&peer);
	flood(200);
	for (unsigned k = 0; k < 8; k++) {
		kelp_admit_addr_t a = v4(50 + k);
		kelp_admit_known(&a);
		take_all(a);
	}
	uint32_t call = kelp_admit_dialog_key("c", "ours");
	take_all(caller);
	take_all(peer, LARGE);
	struct {
		const char *what;
		kelp_admit_addr_t who;
		int in_call, kind, goes;
	} cases[] = {
		{"a stranger's BYE", caller, 1, KELP_ADMIT_ENDS, 1},
		{"a stranger's re-INVITE", caller, 1, KELP_ADMIT_COMPLETES, 1},
		{"a stranger's CANCEL", caller, 0, KELP_ADMIT_ENDS, 1},
		{"a stranger's INFO", caller, 1, KELP_ADMIT_NEW, 0},
		{"a stranger's OPTIONS", caller, 0, KELP_ADMIT_NEW, 0},
		{"a peer's CANCEL", peer, 0, KELP_ADMIT_ENDS, 1},
		{"a peer's OPTIONS", peer, 0, KELP_ADMIT_NEW, 0},
		{"a peer's BYE", peer, 1, KELP_ADMIT_ENDS, 1},
		{"a peer's INFO", peer, 1, KELP_ADMIT_NEW, 1},
	};
	for (auto &c : cases)
		EXPECT_EQ(take(c.who, SMALL, c.in_call, call, c.kind), c.goes) << c.what;
	// the call at its own bound: what completes it waits for it, a BYE
	// still ends it
	kelp_admit_reset();
	ASSERT_TRUE(take(caller, KELP_ADMIT_PER_DIALOG, 1, call, KELP_ADMIT_COMPLETES));
	EXPECT_FALSE(take(caller, SMALL, 1, call, KELP_ADMIT_COMPLETES));
	EXPECT_FALSE(take(caller, SMALL, 1, call, KELP_ADMIT_NEW));
	EXPECT_TRUE(take(caller, SMALL, 1, call, KELP_ADMIT_ENDS));
	EXPECT_TRUE(take(caller, SMALL, 1, kelp_admit_dialog_key("c", "other")));
}

TEST_F(Admit, APeerCallingAtFullSpeedKeepsItsCallsAndTheOthersTheirs)
{
	// a router of the route table: the BYEs of its calls for the stack's
	// 32 s at 2,000 calls/s, and meanwhile its new calls, keep-alives and
	// calls' requests; strangers keep their pool
	kelp_admit_addr_t router = v4(1), stranger = v4(2);
	kelp_admit_peer(&router);
	for (unsigned n = 0; n < 64000; n++) {
		uint32_t call = kelp_admit_dialog_key(std::to_string(n).c_str(), "ours");
		ASSERT_TRUE(take(router, SMALL, 1, call, KELP_ADMIT_ENDS)) << n;
	}
	EXPECT_GE(take_all(router, SMALL, 500), 500u);
	EXPECT_TRUE(take(router, SMALL, 1, kelp_admit_dialog_key("new", "ours")));
	EXPECT_GE(take_all(stranger) * SMALL, (size_t)KELP_ADMIT_PER_SOURCE / 2);
	// what it holds outside its calls has a bound of its own, as what
	// its calls hold; an INVITE whose call kelp took is of its calls
	kelp_admit_reset();
	kelp_admit_peer(&router);
	kelp_admit_charge_t invite;
	ASSERT_TRUE(kelp_admit_take(&router, 0, 0, KELP_ADMIT_NEW, LARGE, &invite));
	take_all(router, LARGE);
	EXPECT_EQ(kelp_admit_held_part(&router, KELP_ADMIT_PART_PEER_OUTSIDE),
		  (size_t)KELP_ADMIT_PEER_OUTSIDE / LARGE * LARGE);
	kelp_admit_call_taken(&invite, LARGE);
	EXPECT_EQ(invite.part, KELP_ADMIT_PART_PEER_CALLS);
	EXPECT_EQ(kelp_admit_held_part(&router, KELP_ADMIT_PART_PEER_CALLS), LARGE);
	EXPECT_TRUE(take(router, LARGE));
	EXPECT_FALSE(take(router, LARGE));
	kelp_admit_give(&invite, LARGE);
	EXPECT_EQ(kelp_admit_held_part(&router, KELP_ADMIT_PART_PEER_CALLS), 0u);
	// a stranger's taken INVITE stays where it was
	kelp_admit_charge_t theirs;
	ASSERT_TRUE(kelp_admit_take(&stranger, 0, 0, KELP_ADMIT_NEW, SMALL, &theirs));
	kelp_admit_call_taken(&theirs, SMALL);
	EXPECT_EQ(theirs.part, KELP_ADMIT_PART_STRANGER);
	EXPECT_EQ(kelp_admit_held_part(&stranger, KELP_ADMIT_PART_STRANGER), SMALL);
}

TEST_F(Admit, OneCallersCallsTogetherTakeOnlyItsShare)
{
	// a stranger rings sixteen ports and fills each call with requests:
	// it holds its share, and another caller's call is untouched
	kelp_admit_addr_t flooder = v4(1), other = v4(2);
	size_t sent = 0;
	for (unsigned k = 0; k < 16; k++) {
		uint32_t call = kelp_admit_dialog_key(std::to_string(k).c_str(), "ours");
		sent += take_all(flooder, SMALL, 48, 1, call) * SMALL;
	}
	EXPECT_LE(kelp_admit_held(&flooder), (size_t)KELP_ADMIT_PER_SOURCE);
	EXPECT_EQ(kelp_admit_held(&flooder), sent);
	uint32_t theirs = kelp_admit_dialog_key("theirs", "ours");
	EXPECT_GE(take_all(other, SMALL, 40, 1, theirs), 40u);
	EXPECT_TRUE(take(other, SMALL, 1, theirs, KELP_ADMIT_ENDS));
}

TEST_F(Admit, AFullTableOfCallsLetsWhatCompletesACallThrough)
{
	// calls of many addresses each hold a request, as many as the table
	// takes: a new request of another call is refused, what completes or
	// ends one goes in without the call's count
	unsigned n = 0;
	for (; n < 100000; n++) {
		uint32_t call = kelp_admit_dialog_key("t", std::to_string(n).c_str());
		if (!take(v4(100 + n % 2000), 1024, 1, call))
			break;
	}
	ASSERT_LT(n, 100000u);
	EXPECT_GE(n, 1024u);
	kelp_admit_addr_t caller = v4(1);
	uint32_t last = kelp_admit_dialog_key("last", "ours");
	EXPECT_FALSE(take(caller, SMALL, 1, last, KELP_ADMIT_NEW));
	EXPECT_TRUE(take(caller, SMALL, 1, last, KELP_ADMIT_COMPLETES));
	EXPECT_TRUE(take(caller, SMALL, 1, last, KELP_ADMIT_ENDS));
	EXPECT_EQ(kelp_admit_dialog_held(last), 0u);
	EXPECT_EQ(kelp_admit_held(&caller), 2 * SMALL);
}

TEST_F(Admit, SourcesThatHoldNothingLeaveTheirPlaceToOthers)
{
	// ever new sources, one request each, for longer than the table holds
	// sources: each is admitted, and none stays once its request is freed
	for (unsigned s = 0; s < 64 * 1024; s++) {
		kelp_admit_charge_t c;
		kelp_admit_addr_t a = v4(s);
		ASSERT_TRUE(kelp_admit_take(&a, 0, 0, KELP_ADMIT_NEW, 1024, &c)) << s;
		s_taken.push_back(c);
		if (s >= 16)
			kelp_admit_give(&s_taken[s - 16], 1024);
	}
	EXPECT_EQ(kelp_admit_held(NULL), 16u * 1024);
}

TEST_F(Admit, EveryBoundTakesItsLastByte)
{
	// requests of a quarter of a bound fill it to the byte, and one byte
	// more is refused
	kelp_admit_addr_t peer = v4(9), known = v4(8), stranger = v4(7);
	uint32_t call = kelp_admit_dialog_key("call", "ours");
	struct {
		const char *what;
		kelp_admit_addr_t who;
		size_t bound;
		int in_call;
	} cases[] = {
		{"a configured peer outside its calls", peer, KELP_ADMIT_PEER_OUTSIDE, 0},
		{"a known peer alone", known, KELP_ADMIT_KNOWN_MAX, 0},
		{"a stranger alone", stranger, KELP_ADMIT_PER_SOURCE, 0},
		{"a call", stranger, KELP_ADMIT_PER_DIALOG, 1},
	};
	for (auto &c : cases) {
		kelp_admit_reset();
		kelp_admit_peer(&peer);
		kelp_admit_known(&known);
		for (int n = 0; n < 4; n++)
			EXPECT_TRUE(take(c.who, c.bound / 4, c.in_call, call))
				<< c.what << " " << n;
		int part = c.in_call ? -1 : (int)s_taken.back().part;
		size_t held = kelp_admit_held_part(&c.who, part);
		EXPECT_FALSE(take(c.who, 1, c.in_call, call)) << c.what;
		EXPECT_EQ(kelp_admit_held_part(&c.who, part), held) << c.what;
	}
	// a configured peer's calls, each call's first request in whatever
	// its size; then only what ends a call
	kelp_admit_reset();
	kelp_admit_peer(&peer);
	for (int n = 0; n < 4; n++)
		EXPECT_TRUE(take(peer, KELP_ADMIT_PEER_CALLS / 4, 1,
				 kelp_admit_dialog_key("x", std::to_string(n).c_str())))
			<< n;
	EXPECT_FALSE(take(peer, 1, 1, kelp_admit_dialog_key("x", "y")));
	EXPECT_FALSE(take(peer, 1, 1, kelp_admit_dialog_key("x", "y"), KELP_ADMIT_NEW));
	EXPECT_TRUE(take(peer, 1, 1, kelp_admit_dialog_key("x", "y"), KELP_ADMIT_ENDS));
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
	EXPECT_LE(take_all(first) * SMALL, (size_t)KELP_ADMIT_PER_SOURCE / 16);
	EXPECT_GE(take_all(last, SMALL, 200), 200u);
	EXPECT_GE(take_all(second, SMALL, 100), 100u);
	// the configured ones stay, each once
	for (unsigned n = 0; n < KELP_ADMIT_PEERS + 8; n++) {
		kelp_admit_addr_t a = v4(7000 + n % KELP_ADMIT_PEERS);
		kelp_admit_peer(&a);
	}
	kelp_admit_addr_t conf_first = v4(7000), conf_last = v4(7000 + KELP_ADMIT_PEERS - 1);
	EXPECT_GE(take_all(conf_first, SMALL, 200), 200u);
	EXPECT_GE(take_all(conf_last, SMALL, 200), 200u);
}

TEST_F(Admit, ACallTakenIsItsCallersUntilItsPortTakesAnother)
{
	kelp_admit_addr_t proxy = v4(1), next = v4(2), got;
	uint32_t call = kelp_admit_dialog_key("c1", "from"),
		 other = kelp_admit_dialog_key("c2", "from");
	EXPECT_FALSE(kelp_admit_call_owner(call, &got));
	kelp_admit_call_from(3, call, &proxy);
	kelp_admit_call_from(4, other, &next);
	ASSERT_TRUE(kelp_admit_call_owner(call, &got));
	EXPECT_EQ(got.a[3], 1);
	ASSERT_TRUE(kelp_admit_call_owner(other, &got));
	EXPECT_EQ(got.a[3], 2);
	// the port's next call replaces it; every port keeps its own
	kelp_admit_call_from(3, kelp_admit_dialog_key("c3", "from"), &next);
	EXPECT_FALSE(kelp_admit_call_owner(call, &got));
	for (unsigned p = 0; p < 32; p++)
		kelp_admit_call_from(p + 8, kelp_admit_dialog_key("p", std::to_string(p).c_str()),
				     &proxy);
	ASSERT_TRUE(kelp_admit_call_owner(other, &got));
	EXPECT_EQ(got.a[3], 2);
	// the same Call-ID with another tag, or the tag with another Call-ID,
	// is another call; a Call-ID's end is not a tag's start
	EXPECT_NE(kelp_admit_dialog_key("call-1", "ours"),
		  kelp_admit_dialog_key("call-1", "other"));
	EXPECT_NE(kelp_admit_dialog_key("call-1", "ours"), kelp_admit_dialog_key("call-2", "ours"));
	EXPECT_NE(kelp_admit_dialog_key("ab", "c"), kelp_admit_dialog_key("a", "bc"));
	EXPECT_EQ(kelp_admit_dialog_key("call-1", NULL), kelp_admit_dialog_key("call-1", ""));
}
