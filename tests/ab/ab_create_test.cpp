/* Board set creation against simulated layouts. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ab.h"
#include "ab_sim.h"

namespace {

/* "node name[ arg]": the argument only for value requests. */
std::vector<std::string> brief(const std::vector<sim_req> &log)
{
	std::vector<std::string> v;
	for (const sim_req &r : log) {
		std::string s = r.node + " " + r.name;
		if (r.arg.compare(0, 2, "v:") == 0)
			s += " " + r.arg;
		v.push_back(s);
	}
	return v;
}

struct chan_want {
	int idx;
	int port;
};

struct create_case {
	const char *name;
	std::vector<std::string> args;
	std::vector<int> dev_types; /* empty: creation fails */
	std::vector<chan_want> chans;
	int err_idx;
	const char *err_str;
	std::vector<std::string> opens; /* nodes in opening order */
};

const create_case create_cases[] = {
	{"positions 0 and 2 of one board",
	 {"--board", "2:s-s-"},
	 {ab_dev_type_FXS, ab_dev_type_FXS},
	 {{2, 0}, {1, 1}, {2, 4}, {1, 5}},
	 0,
	 "",
	 {"qvatab", "vin10", "vin20", "vin12", "vin11", "vin22", "vin21"}},
	/* the driver probed the board in PCI slot 4 first: index 0 */
	{"two boards in driver index order",
	 {"--board", "4:o---", "--board", "3:v-s-"},
	 {ab_dev_type_FXO, ab_dev_type_VF, ab_dev_type_FXS},
	 {{2, 16}, {1, 17}, {2, 8}, {1, 9}, {2, 12}, {1, 13}},
	 0,
	 "",
	 {"qvatab", "vin10", "vin20", "vin30", "vin12", "vin11", "vin22", "vin21", "vin32",
	  "vin31"}},
	{"no populated position",
	 {"--board", "3:----"},
	 {},
	 {},
	 4,
	 "devices or channels number is zero",
	 {"qvatab"}},
	{"no board at all", {}, {}, {}, 4, "devices or channels number is zero", {"qvatab"}},
	{"board in PCI slot 6",
	 {"--board", "2:s---", "--board", "6:s---"},
	 {},
	 {},
	 4,
	 "too many channels on boards",
	 {"qvatab", "vin10", "vin20", "vin12", "vin11", "vin22"}},
	{"missing channel node",
	 {"--board", "2:s-s-", "--missing", "vin21"},
	 {},
	 {},
	 3,
	 "opening vinetic channel node",
	 {"qvatab", "vin10", "vin20", "vin12", "vin11", "vin22"}},
	{"missing chip node",
	 {"--board", "2:s-s-", "--missing", "vin20"},
	 {},
	 {},
	 3,
	 "opening vinetic device node",
	 {"qvatab", "vin10"}},
	{"missing board node",
	 {"--board", "2:s---", "--no-qvatab"},
	 {},
	 {},
	 3,
	 "opening board device node",
	 {}},
};

void PrintTo(const create_case &c, std::ostream *os)
{
	*os << c.name;
}

class CreateTable : public ::testing::TestWithParam<create_case> {};

TEST_P(CreateTable, RecordsNodesAndErrors)
{
	const create_case &c = GetParam();
	SimRouter sim;
	ASSERT_TRUE(sim.start(c.args)) << c.name;

	ab_err_idx = 0;
	ab_err_str[0] = '\0';
	ab_t *ab = ab_create();

	if (c.dev_types.empty()) {
		EXPECT_EQ(ab, nullptr);
		EXPECT_EQ(ab_err_idx, c.err_idx);
		EXPECT_STREQ(ab_err_str, c.err_str);
	} else {
		ASSERT_NE(ab, nullptr) << ab_err_str;
		ASSERT_EQ(ab->devs_num, (int)c.dev_types.size());
		ASSERT_EQ(ab->chans_num, 2 * ab->devs_num);
		EXPECT_EQ(ab->chans_per_dev, 2);
		for (int k = 0; k < ab->devs_num; k++) {
			EXPECT_EQ(ab->devs[k].idx, k + 1);
			EXPECT_EQ(ab->devs[k].type, c.dev_types[k]) << "chip " << k + 1;
			EXPECT_EQ(ab->devs[k].parent, ab);
			EXPECT_GE(ab->devs[k].cfg_fd, 0);
		}
		std::vector<bool> used(AB_PORTS_MAX, false);
		for (int j = 0; j < ab->chans_num; j++) {
			const ab_chan_t &ch = ab->chans[j];
			EXPECT_EQ(ch.idx, c.chans[j].idx) << "channel record " << j;
			EXPECT_EQ(ch.abs_idx, c.chans[j].port) << "channel record " << j;
			EXPECT_EQ(ch.parent, &ab->devs[j / 2]);
			EXPECT_EQ(ab->pchans[ch.abs_idx], &ab->chans[j]);
			EXPECT_EQ(ch.vf_type, 0);
			EXPECT_EQ(ch.is_up, 0);
			EXPECT_EQ(ch.ctx, nullptr);
			used[ch.abs_idx] = true;
		}
		for (int p = 0; p < AB_PORTS_MAX; p++) {
			if (!used[p]) {
				EXPECT_EQ(ab->pchans[p], nullptr) << "port " << p;
			}
		}
	}

	std::vector<std::string> opens;
	for (const sim_req &r : sim.log())
		if (r.name == "open")
			opens.push_back(r.node);
	EXPECT_EQ(opens, c.opens);

	ab_destroy(&ab);
	EXPECT_TRUE(sim.all_closed()) << sim.cmd("nodes");
}

INSTANTIATE_TEST_SUITE_P(Layouts, CreateTable, ::testing::ValuesIn(create_cases),
			 [](const ::testing::TestParamInfo<create_case> &i) {
				 std::string n = i.param.name;
				 for (char &ch : n)
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 return n;
			 });

/* A creation that fails half-way closes what it opened and nothing else:
 * records it never opened must not close descriptor 0. */
TEST(Create, HalfFailedCreationKeepsDescriptorZero)
{
	const struct {
		const char *board, *missing;
	} cases[] = {
		{"2:s-s-", "vin21"}, /* channels after the failing one unopened */
		{"2:sss-", "vin20"}, /* chip 3 unopened */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.missing);
		SimRouter sim;
		ASSERT_TRUE(sim.start({"--board", c.board, "--missing", c.missing}));
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		int saved = dup(0);
		ASSERT_EQ(dup2(p[0], 0), 0);
		struct stat before, after;
		ASSERT_EQ(fstat(0, &before), 0);
		EXPECT_EQ(ab_create(), nullptr);
		EXPECT_EQ(ab_err_idx, 3);
		bool open0 = fstat(0, &after) == 0 && after.st_ino == before.st_ino;
		dup2(saved, 0);
		close(saved);
		close(p[0]);
		close(p[1]);
		EXPECT_TRUE(open0);
		EXPECT_TRUE(sim.all_closed());
	}
}

/* The idle state each chip kind is put into, request by request. */
TEST(Create, IdleRequestsPerChipKind)
{
	SimRouter sim;
	ASSERT_TRUE(sim.start({"--board", "2:svo-"}));
	ab_t *ab = ab_create();
	ASSERT_NE(ab, nullptr) << ab_err_str;

	const std::vector<std::string> want = {
		"qvatab QVAB_GET_BOARDS_COUNT",
		"qvatab QVAB_GET_BOARD_PARAMS",
		/* FXS: standby, ring stop, tone stop, drain; per channel */
		"vin12 IFX_TAPI_LINE_FEED_SET v:2",
		"vin12 IFX_TAPI_RING_STOP v:0",
		"vin12 IFX_TAPI_TONE_LOCAL_PLAY v:0",
		"vin10 IFX_TAPI_EVENT_GET",
		"vin11 IFX_TAPI_LINE_FEED_SET v:2",
		"vin11 IFX_TAPI_RING_STOP v:0",
		"vin11 IFX_TAPI_TONE_LOCAL_PLAY v:0",
		"vin10 IFX_TAPI_EVENT_GET",
		/* VF: standby, then active */
		"vin22 IFX_TAPI_LINE_FEED_SET v:2",
		"vin22 IFX_TAPI_LINE_FEED_SET v:0",
		"vin22 IFX_TAPI_RING_STOP v:0",
		"vin22 IFX_TAPI_TONE_LOCAL_PLAY v:0",
		"vin20 IFX_TAPI_EVENT_GET",
		"vin21 IFX_TAPI_LINE_FEED_SET v:2",
		"vin21 IFX_TAPI_LINE_FEED_SET v:0",
		"vin21 IFX_TAPI_RING_STOP v:0",
		"vin21 IFX_TAPI_TONE_LOCAL_PLAY v:0",
		"vin20 IFX_TAPI_EVENT_GET",
		/* FXO: on-hook */
		"vin32 IFX_TAPI_FXO_HOOK_SET v:0",
		"vin30 IFX_TAPI_EVENT_GET",
		"vin31 IFX_TAPI_FXO_HOOK_SET v:0",
		"vin30 IFX_TAPI_EVENT_GET",
	};
	EXPECT_EQ(brief(sim.requests()), want);

	for (int j = 0; j < 4; j++) {
		EXPECT_EQ(ab->chans[j].linefeed,
			  j < 2 ? ab_chan_linefeed_STANDBY : ab_chan_linefeed_ACTIVE);
		EXPECT_EQ(ab->chans[j].ring, 0);
		EXPECT_EQ(ab->chans[j].tone, 0);
	}
	EXPECT_EQ(ab->chans[4].hook, ab_chan_hook_ONHOOK);
	EXPECT_EQ(json_num(sim.state(2), "feed"), 0); /* VF port active */
	ab_destroy(&ab);
}

/* Events still queued at start are thrown away; a failing idle request
 * does not fail the creation. */
TEST(Create, DrainsQueuedEventsAndIgnoresIdleFailures)
{
	SimRouter sim;
	ASSERT_TRUE(sim.start({"--board", "2:s---"}));
	bool ok;
	sim.cmd("offhook 0", &ok);
	ASSERT_TRUE(ok);
	sim.cmd("dtmf 0 123", &ok);
	ASSERT_TRUE(ok);
	sim.cmd("fail IFX_TAPI_RING_STOP 1", &ok);
	ASSERT_TRUE(ok);

	ab_t *ab = ab_create();
	ASSERT_NE(ab, nullptr) << ab_err_str;
	EXPECT_EQ(ab->chans[0].ring, 0);
	EXPECT_EQ(json_num(sim.chip(1), "queue"), 0) << sim.chip(1);

	int gets = 0;
	for (const sim_req &r : sim.requests())
		if (r.name == "IFX_TAPI_EVENT_GET")
			gets++;
	/* four events drained by the first channel's drain, one empty read by
	 * the second's */
	EXPECT_EQ(gets, 5);
	ab_destroy(&ab);
}

TEST(Create, BoardRequestFailures)
{
	struct {
		const char *req;
		const char *text;
	} cases[] = {
		{"QVAB_GET_BOARDS_COUNT", "getting ata boards count info (ioctl)"},
		{"QVAB_GET_BOARD_PARAMS", "QVAB_GET_BOARD_PARAMS"},
	};
	for (const auto &c : cases) {
		SimRouter sim;
		ASSERT_TRUE(sim.start({"--board", "2:s---"}));
		bool ok;
		sim.cmd(std::string("fail ") + c.req + " 1", &ok);
		ASSERT_TRUE(ok);
		ab_t *ab = ab_create();
		EXPECT_EQ(ab, nullptr) << c.req;
		EXPECT_EQ(ab_err_idx, 1) << c.req;
		EXPECT_STREQ(ab_err_str, c.text);
		EXPECT_TRUE(sim.all_closed()) << c.req;
	}
}

/* The board node served by the board driver itself, on the kernel
 * stand-in: chips follow the driver's board index order. */
TEST(Create, ThroughTheBoardDriver)
{
#ifndef KX_TELSIM_KERNEL
	GTEST_SKIP() << "the board driver is not in this build";
#else
	SimRouter sim;
	ASSERT_TRUE(sim.start({"--kernel", "--board", "4:o---", "--board", "2:s-v-"}));
	ab_t *ab = ab_create();
	ASSERT_NE(ab, nullptr) << ab_err_str;
	ASSERT_EQ(ab->devs_num, 3);
	std::string chips;
	for (int k = 0; k < ab->devs_num; k++) {
		chips += std::to_string(ab->devs[k].type) + ":" +
			 std::to_string(ab->chans[2 * k].abs_idx) + "," +
			 std::to_string(ab->chans[2 * k + 1].abs_idx) + " ";
		/* the simulator numbers its chips in the same order */
		EXPECT_EQ(json_num(sim.chip(k + 1), "slot"), ab->chans[2 * k].abs_idx / 8 + 2);
	}
	/* the driver probes the bus in slot order: slot 2 is its index 0 */
	EXPECT_EQ(chips, "1:0,1 2:4,5 0:16,17 ");
	ab_destroy(&ab);
	EXPECT_TRUE(sim.all_closed());
#endif
}

/* The changed flag is not looked at; a board that is gone is an error. */
TEST(Create, BoardGoneBehindTheCount)
{
	SimRouter sim;
	ASSERT_TRUE(sim.start({"--board", "2:s---", "--board", "3:o---"}));
	bool ok;
	sim.cmd("changed next", &ok);
	ASSERT_TRUE(ok);
	ab_t *ab = ab_create();
	ASSERT_NE(ab, nullptr) << ab_err_str;
	EXPECT_EQ(ab->devs_num, 2);
	ab_destroy(&ab);

	sim.cmd("vanish 0", &ok);
	ASSERT_TRUE(ok);
	ab = ab_create();
	EXPECT_EQ(ab, nullptr);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str, "internal error bp is not present");
	EXPECT_TRUE(sim.all_closed());
}

TEST(Create, DestroyOfNothing)
{
	ab_t *ab = nullptr;
	ab_destroy(nullptr);
	ab_destroy(&ab);
	EXPECT_EQ(ab, nullptr);
}

} // namespace
