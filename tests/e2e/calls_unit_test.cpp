/* Dial plan and SDP offer of kelp, without a SIP stack: the plan's keys
 * are fed one by one and its state and log read back; a dial that would
 * place a call ends in kelp_invite, which refuses for want of a stack
 * ("no destination" is logged) after the plan has filled the destination.
 * Run under AddressSanitizer, the tables also check the plan's buffers
 * (id buffers of one byte when a table is empty). */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <sofia-sip/nua.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/soa.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su_wait.h>

#include "kelp.h"
#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua.h"

namespace {

// Text of every su_log message written while a Board lives; the tests search it with find and
// print it when an expectation fails.
std::string g_log;

// Formats each message into a 1024-byte buffer, where vsnprintf cuts longer ones short, and
// appends it, so a phrase a test looks for must fall within the first 1023 bytes of its message.
void capture(void *, char const *fmt, va_list ap)
{
	char buf[1024];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	g_log += buf;
}

// Two devices with two channels each: device 0 is FXS and device 1 is FXO, and channel i's parent
// is dev[i / 2]. The constructor and destructor both zero the global g_config, so only one Board
// may live at a time, and a test that changes g_config must do it after constructing its Board.
struct Board {
	kelp_t kelp;
	ab_t ab;
	ab_dev_t dev[2];
	ab_chan_t chans[4];
	kelp_chan_t ctx[4];
	route_record routes[2];
	address_book_record book[4];

	// Only an id length of 2 fills a table; any other length leaves its rows null and its count 0,
	// which the tests use for empty tables and for the one-digit route filled in afterwards.
	Board(int route_id_len, int book_id_len)
	{
		memset(&g_config, 0, sizeof(g_config));
		// This wipes kelp, and with it its home, so su_home_init must come after it; the other way
		// round, the initialised home would be zeroed.
		memset(this, 0, sizeof(*this));
		su_home_init(kelp.home);
		kelp.ab = &ab;
		ab.devs = dev;
		ab.devs_num = 2;
		ab.chans = chans;
		ab.chans_num = 4;
		ab.chans_per_dev = 2;
		dev[0].type = ab_dev_type_FXS;
		dev[1].type = ab_dev_type_FXO;
		snprintf(g_config.self_ip_buf, sizeof(g_config.self_ip_buf), "10.0.0.11");
		g_config.self_ip = g_config.self_ip_buf;
		g_config.route_table.id_len = (uint8_t)route_id_len;
		g_config.address_book.id_len = (uint8_t)book_id_len;
		if (route_id_len == 2) {
			set_route(0, "11", "10.0.0.11");
			set_route(1, "12", "10.0.0.12");
			g_config.route_table.rows = routes;
			g_config.route_table.count = 2;
			g_config.self_number = routes[0].id;
		}
		// Each book value is a key sequence the plan replays: 01 gives a local channel, 02 gives
		// router 12 and channel 07, 03 names row 01, and 04 names itself, which runs into the
		// nesting bound.
		if (book_id_len == 2) {
			set_book(0, "01", "*05");
			set_book(1, "02", "1207");
			set_book(2, "03", "#01");
			set_book(3, "04", "#04");
			g_config.address_book.rows = book;
			g_config.address_book.count = 4;
		}
		// The free address after "*#" needs this set; NoAccountRefusesTheFreeAddress clears it to
		// get "No registration available".
		g_config.sip.net = 1;
		for (int i = 0; i < 4; i++) {
			chans[i].abs_idx = (uint8_t)i;
			chans[i].parent = &dev[i / 2];
			chans[i].ctx = &ctx[i];
			// -1 marks a channel without an RTP socket; tests that store another value put -1 back
			// before the Board goes.
			ctx[i].rtp_sfd = -1;
			// Each buffer holds id_len digits and a terminating zero, all zeroed by (); with an id
			// length of 0 it is a single byte.
			ctx[i].dial_status.route_id = new char[route_id_len + 1]();
			ctx[i].dial_status.addrbk_id = new char[book_id_len + 1]();
			// Channels are cleared before logging is redirected and g_log is emptied, so a test's
			// log holds only what its own calls produce.
			kelp_clear_call(&kelp, &chans[i]);
		}
		g_log.clear();
		su_log_redirect(NULL, capture, NULL);
		su_log_set_level(NULL, 9);
	}

	// Zeroes g_config again so the next Board, or a test without one, starts from the same empty
	// config; the log level returns to 0.
	~Board()
	{
		for (int i = 0; i < 4; i++) {
			delete[] ctx[i].dial_status.route_id;
			delete[] ctx[i].dial_status.addrbk_id;
		}
		su_home_deinit(kelp.home);
		su_log_set_level(NULL, 0);
		memset(&g_config, 0, sizeof(g_config));
	}

	// snprintf cuts an id or address that does not fit its fixed buffer; id is pointed at the
	// buffer that holds the text.
	void set_route(int i, const char *id, const char *ip)
	{
		snprintf(routes[i].id_buf, sizeof(routes[i].id_buf), "%s", id);
		routes[i].id = routes[i].id_buf;
		snprintf(routes[i].ip, sizeof(routes[i].ip), "%s", ip);
	}

	void set_book(int i, const char *id, const char *value)
	{
		snprintf(book[i].id_buf, sizeof(book[i].id_buf), "%s", id);
		book[i].id = book[i].id_buf;
		snprintf(book[i].value_buf, sizeof(book[i].value_buf), "%s", value);
		book[i].value = book[i].value_buf;
	}

	/* Dials `keys` on channel 0; the index of the first refused key, or -1. */
	int dial(const std::string &keys)
	{
		// Any nonzero return counts as a refusal and stops the dial there. For "1205", keys 0 to 2
		// are taken, and key 3 completes the number, so the call is tried and refused for want of
		// a stack, giving 3.
		for (size_t i = 0; i < keys.size(); i++)
			if (kelp_handle_digit(&kelp, 0, (signed char)keys[i]))
				return (int)i;
		return -1;
	}

	// Channel 0's dial status, the only channel these tests dial on.
	dial_status_t &ds() { return ctx[0].dial_status; }
};

struct DialCase {
	const char *keys;
	// Index of the first key kelp_handle_digit refuses.
	int refused_at;      /* -1 none */
	const char *log;     /* a line the plan writes, or "" */
	bool attempt;        /* the plan tried to place a call */
	const char *dest_ip; /* its destination as left in the plan, or NULL */
	// Compared only when dest_ip is not NULL.
	const char *chan_id;
};

/* The keys as a name (`*` Star, `#` Hash): stable from build to build,
 * and what a failure prints. */
std::string keys_name(const char *keys)
{
	std::string name;
	for (const char *k = keys; *k; k++) {
		// gtest allows only letters, digits and underscores in parameter names, so "*" and "#" are
		// spelled out; "a*b0*5" becomes "aStarb0Star5". Every key string in the table gives a
		// different name.
		if (*k == '*')
			name += "Star";
		else if (*k == '#')
			name += "Hash";
		else
			name += *k;
	}
	return name;
}

// gtest finds this overload in the same namespace and prints the keys in place of the struct's raw
// bytes.
void PrintTo(const DialCase &c, std::ostream *os)
{
	*os << "keys " << c.keys;
}

// Written when kelp_invite refuses; its presence in the log shows that the plan went as far as
// placing a call.
const std::string kAttempt = "kelp_invite(): no destination";

class DialPlan : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialPlan, KeysGiveTheirDestination)
{
	const DialCase &c = GetParam();
	Board b(2, 2);
	EXPECT_EQ(b.dial(c.keys), c.refused_at) << g_log;
	// An empty log field means no line is looked for.
	if (c.log[0]) {
		EXPECT_NE(g_log.find(c.log), std::string::npos) << g_log;
	}
	EXPECT_EQ(g_log.find(kAttempt) != std::string::npos, c.attempt) << g_log;
	if (c.dest_ip) {
		// ASSERT ends the test here, so EXPECT_STREQ never reads a null destination.
		ASSERT_NE(b.ds().dest_ip, nullptr);
		EXPECT_STREQ(b.ds().dest_ip, c.dest_ip);
		EXPECT_STREQ(b.ds().chan_id, c.chan_id);
	}
}

// Example: "13" fills the two-digit route id, finds no route 13, and refuses at index 1 with no
// call tried. "#02" replays "1207" and reaches the attempt, but the refused replay clears the
// port, so no destination is left. "*#" only enters the free address: nothing is refused and no
// call is tried.
INSTANTIATE_TEST_SUITE_P(
	Table, DialPlan,
	::testing::Values(DialCase{"*05", 2, "Choosed chan [05]", true, "10.0.0.11", "05"},
			  DialCase{"005", 2, "Choosed chan [05]", true, "10.0.0.11", "05"},
			  DialCase{"**", 1, "", true, "10.0.0.11", ""},
			  DialCase{"0*", 1, "", true, "10.0.0.11", ""},
			  DialCase{"1205", 3, "Choosed router [12]", true, "10.0.0.12", "05"},
			  DialCase{"12*", 2, "Choosed router [12]", true, "10.0.0.12", ""},
			  DialCase{"1107", 3, "Choosed router is self", true, "10.0.0.11", "07"},
			  DialCase{"13", 1, "Wrong router id [13]", false, NULL, ""},
			  /* letters are ignored in the first and the channel state, and a
	 * star after the first channel digit too */
			  DialCase{"a*b0*5", 5, "Choosed chan [05]", true, "10.0.0.11", "05"},
			  /* the address book replays its rows as if dialled (a refused replay
	 * clears the port, so no destination is left) */
			  DialCase{"#01", 2, "Choosed chan [05]", true, NULL, ""},
			  DialCase{"#02", 2, "Choosed router [12]", true, NULL, ""},
			  DialCase{"#03", 2, "Choosed chan [05]", true, NULL, ""},
			  /* a row that names itself ends at the nesting bound */
			  DialCase{"#04", 2, "nest deeper than", false, NULL, ""},
			  DialCase{"#99", 2, "Wrong address book id : [99]", false, NULL, ""},
			  DialCase{"*#", -1, "", false, NULL, ""}),
	[](const ::testing::TestParamInfo<DialCase> &info) { return keys_name(info.param.keys); });

// "*#" and 39 sevens are all taken; the 40th seven is refused and logged, and the payload stays at
// 39 characters.
TEST(DialPlanEdges, FreeAddressHoldsAtMost39Keys)
{
	Board b(2, 2);
	std::string keys = "*#" + std::string(39, '7');
	EXPECT_EQ(b.dial(keys), -1);
	EXPECT_EQ(b.ds().state, kelp_dial_state_FREE_ADDR);
	EXPECT_EQ(strlen(b.ds().addr_payload), 39u);
	EXPECT_EQ(kelp_handle_digit(&b.kelp, 0, '7'), -1);
	EXPECT_NE(g_log.find("Too long addr_payload"), std::string::npos);
}

TEST(DialPlanEdges, NoAccountRefusesTheFreeAddress)
{
	Board b(2, 2);
	g_config.sip.net = 0;
	// The refusal comes at '#', index 1, the key that would open the free address.
	EXPECT_EQ(b.dial("*#"), 1);
	EXPECT_NE(g_log.find("No registration available"), std::string::npos);
}

TEST(DialPlanEdges, EmptyTablesRefuseTheirKeysWithoutWritingPastTheBuffers)
{
	Board b(0, 0);
	// The route id buffer is one byte here, so the digit must be refused without being stored.
	EXPECT_EQ(b.dial("1"), 0);
	EXPECT_NE(g_log.find("Wrong router id [1]"), std::string::npos);
	// The refused dial leaves its state behind, so the channel is cleared before the next
	// sequence.
	kelp_clear_call(&b.kelp, &b.chans[0]);
	EXPECT_EQ(b.dial("#1"), 1);
	EXPECT_NE(g_log.find("Wrong address book id"), std::string::npos);
}

// With an id length of 1, a single key completes the route id and moves the plan to the channel
// state.
TEST(DialPlanEdges, OneDigitRouterIdsResolveAtOnce)
{
	Board b(1, 0);
	// The constructor filled no table for length 1, so the one route is set here, after the wipe.
	b.set_route(0, "1", "10.0.0.21");
	g_config.route_table.rows = b.routes;
	g_config.route_table.count = 1;
	EXPECT_EQ(b.dial("1"), -1);
	EXPECT_EQ(b.ds().state, kelp_dial_state_CHAN);
	EXPECT_STREQ(b.ds().dest_ip, "10.0.0.21");
}

/* A SIP stack of its own on the loopback network, so that a call can be
 * placed (its INVITE goes nowhere); shut down before it goes. */
struct Stack {
	su_root_t *root = nullptr;
	nua_t *nua = nullptr;
	bool down = false;

	// Only the final response to nua_shutdown matters: it marks the stack down and breaks out of
	// su_root_step so the destructor stops waiting.
	static void cb(nua_event_t event, int status, char const *, nua_t *, nua_magic_t *magic,
		       nua_handle_t *, nua_hmagic_t *, sip_t const *, tagi_t[])
	{
		Stack *st = (Stack *)magic;
		if (event == nua_r_shutdown && status >= 200) {
			st->down = true;
			su_root_break(st->root);
		}
	}

	// su_init comes before the root is made. The stack binds any free loopback port, "*", and kelp
	// is given the root and the nua.
	explicit Stack(kelp_t *kelp)
	{
		su_init();
		root = su_root_create(NULL);
		nua = nua_create(root, cb, (nua_magic_t *)this, NUTAG_URL("sip:127.0.0.1:*"),
				 TAG_END());
		kelp->root = root;
		kelp->nua = nua;
	}

	~Stack()
	{
		if (nua) {
			nua_shutdown(nua);
			// Waits at most 50 steps of 100 ms, about 5 seconds, for the shutdown to finish;
			// nua_destroy follows even if it never does.
			for (int i = 0; i < 50 && !down; i++)
				su_root_step(root, 100);
			nua_destroy(nua);
		}
		// The root goes only after the nua made on it, and su_deinit balances the constructor's
		// su_init.
		su_root_destroy(root);
		su_deinit();
	}
};

TEST(DialPlanEdges, HotLineReplayStopsAtThePlacedCall)
{
	Board b(2, 2);
	// Declared after b, so the stack is destroyed first, while the Board's kelp still holds its
	// pointers.
	Stack st(&b.kelp);
	ASSERT_NE(st.nua, nullptr);
	// Port 9 on loopback, so the INVITE gets no answer.
	snprintf(g_config.sip.uri, sizeof(g_config.sip.uri), "sip:100@127.0.0.1:9");
	b.ctx[0].rtp_sfd = 99; /* a port with an RTP port: never read here */
	b.ctx[0].rtp_port = 5000;
	/* the call to 555 is placed at the second '#'; the keys after it never
	 * reach the plan, which would take them into the free address */
	EXPECT_EQ(kelp_process_addr(&b.kelp, 0, "*#555#77"), 0);
	EXPECT_NE(b.ctx[0].op_handle, nullptr);
	EXPECT_STREQ(b.ds().addr_payload, "555");
	// count is the length of the payload the call was placed with, 3 for "555".
	EXPECT_EQ(b.ds().count, 3);
	// Ends the call while the stack is still up, then puts back the -1 that marks no socket.
	kelp_clear_call(&b.kelp, &b.chans[0]);
	b.ctx[0].rtp_sfd = -1;
}

/* ---- SDP offer ----------------------------------------------------------- */

codec_record row(int type, int pt)
{
	// Every field but type and pt stays zero.
	codec_record c;
	memset(&c, 0, sizeof(c));
	c.type = type;
	c.pt = pt;
	return c;
}

TEST(SdpOffer, ListsTheCallsCodecsInOrder)
{
	Board b(2, 2);
	// Internal calls offer PCMA at 8 and G729 at 18, in table order; external calls offer iLBC at
	// 97.
	g_config.int_codecs[0] = row(1, 8);
	g_config.int_codecs[1] = row(2, 18);
	g_config.sip.ext_codecs[0] = row(4, 97);
	b.ctx[0].rtp_port = 5004;

	b.ctx[0].call_type = kelp_call_type_INT;
	char *sdp = kelp_new_sdp_string(&b.chans[0]);
	ASSERT_NE(sdp, nullptr);
	// One rtpmap line for each codec, in the order of the m= line's payload types.
	EXPECT_STREQ(sdp, "v=0\r\nm=audio 5004 RTP/AVP 8 18\r\na=rtpmap:8 PCMA/8000\r\n"
			  "a=rtpmap:18 G729/8000\r\n");
	free(sdp);

	b.ctx[0].call_type = kelp_call_type_EXT;
	sdp = kelp_new_sdp_string(&b.chans[0]);
	ASSERT_NE(sdp, nullptr);
	// The iLBC row also gets its fmtp line, with the table's "mode=30".
	EXPECT_STREQ(sdp, "v=0\r\nm=audio 5004 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\n"
			  "a=fmtp:97 mode=30\r\n");
	free(sdp);

	/* a voice-frequency port offers its one codec whatever the call type */
	g_config.voice_freq[0].set = 1;
	g_config.voice_freq[0].codec = row(8, 2);
	sdp = kelp_new_sdp_string(&b.chans[0]);
	ASSERT_NE(sdp, nullptr);
	EXPECT_STREQ(sdp, "v=0\r\nm=audio 5004 RTP/AVP 2\r\na=rtpmap:2 G726-32/8000\r\n");
	free(sdp);
}

TEST(SdpOffer, RefusesWhatItCannotWrite)
{
	struct {
		int call_type;
		std::vector<codec_record> codecs;
		const char *error;
	} cases[] = {
		{kelp_call_type_UNDEF, {row(1, 8)}, "ERROR: calltype still UNDEFINED"},
		{kelp_call_type_INT, {row(1, 8), row(42, 99)}, "ERROR: Codec type UNKNOWN"},
		/* eleven iLBC rows with their fmtp lines need more than 512 bytes */
		{kelp_call_type_INT, std::vector<codec_record>(11, row(4, 127)),
		 "ERROR: SDP string buffer too small"},
	};
	// Each case gets a fresh Board, whose constructor wipes g_config, so no codec rows are carried
	// over from the previous case.
	for (auto &c : cases) {
		Board b(2, 2);
		for (size_t i = 0; i < c.codecs.size(); i++)
			g_config.int_codecs[i] = c.codecs[i];
		b.ctx[0].call_type = c.call_type;
		// The largest port makes the m= line as long as it can be.
		b.ctx[0].rtp_port = 65535;
		EXPECT_EQ(kelp_new_sdp_string(&b.chans[0]), nullptr) << c.error;
		EXPECT_NE(g_log.find(std::string("kelp_new_sdp_string(): ") + c.error),
			  std::string::npos)
			<< g_log;
	}
}

// With a type of 0 the lookup goes by name, ignoring case; with both given they must name the same
// codec, since type 2 with "PCMA" finds nothing.
TEST(CodecLookup, ByTypeOrByNameInAnyCase)
{
	ASSERT_NE(kelp_get_codec(4, NULL), nullptr);
	EXPECT_STREQ(kelp_get_codec(4, NULL)->name, "iLBC");
	EXPECT_STREQ(kelp_get_codec(4, NULL)->fmtp, "mode=30");
	ASSERT_NE(kelp_get_codec(0, "G726-32"), nullptr);
	EXPECT_EQ(kelp_get_codec(0, "G726-32")->type, 8);
	ASSERT_NE(kelp_get_codec(0, "pcma"), nullptr);
	EXPECT_EQ(kelp_get_codec(0, "pcma")->type, 1);
	EXPECT_EQ(kelp_get_codec(2, "PCMA"), nullptr);
	EXPECT_EQ(kelp_get_codec(0, "opus"), nullptr);
	EXPECT_EQ(kelp_get_codec(0, NULL), nullptr);
}

} // namespace

/* ---- remote SDP ---------------------------------------------------------- */

struct SdpCase {
	const char *name;
	const char *sdp;
	// When host is NULL, port, payload and cod_name are not checked, and the values from the first
	// parse must remain.
	const char *host; /* NULL: the earlier values stay */
	int port;
	int payload;
	const char *cod_name;
};

TEST(RemoteSdp, StoresTheFirstMediaOrNothing)
{
	const char *head = "v=0\r\no=- 1 1 IN IP4 10.1.1.1\r\ns=-\r\n";
	const SdpCase cases[] = {
		{"session address",
		 "c=IN IP4 10.1.1.1\r\nt=0 0\r\nm=audio 7000 RTP/AVP 18 8\r\n"
		 "a=rtpmap:18 G729/8000\r\na=rtpmap:8 PCMA/8000\r\n",
		 "10.1.1.1", 7000, 18, "G729"},
		{"media address first",
		 "c=IN IP4 10.1.1.1\r\nt=0 0\r\nm=audio 7002 RTP/AVP 8\r\n"
		 "c=IN IP4 10.2.2.2\r\na=rtpmap:8 PCMA/8000\r\n",
		 "10.2.2.2", 7002, 8, "PCMA"},
		{"static payload type", "c=IN IP4 10.1.1.1\r\nt=0 0\r\nm=audio 7004 RTP/AVP 8\r\n",
		 "10.1.1.1", 7004, 8, "PCMA"},
		/* no codec of the call: a name too long for any table row */
		{"name too long",
		 "c=IN IP4 10.1.1.1\r\nt=0 0\r\nm=audio 7006 RTP/AVP 96\r\n"
		 "a=rtpmap:96 ABCDEFGHIJKLMNOP/8000\r\n",
		 NULL, 0, 0, NULL},
		{"port 0", "c=IN IP4 10.1.1.1\r\nt=0 0\r\nm=audio 0 RTP/AVP 8\r\n", NULL, 0, 0,
		 NULL},
		{"no address", "t=0 0\r\nm=audio 7008 RTP/AVP 8\r\n", NULL, 0, 0, NULL},
		{"no media", "c=IN IP4 10.1.1.1\r\nt=0 0\r\n", NULL, 0, 0, NULL},
	};
	for (const SdpCase &c : cases) {
		Board b(2, 2);
		// Only the types are set: PCMA and G729 are the call's codecs, and their payload types
		// stay 0.
		g_config.int_codecs[0].type = 1; /* PCMA */
		g_config.int_codecs[1].type = 2; /* G729 */
		b.ctx[0].call_type = kelp_call_type_INT;
		kelp_parse_sdp(
			&b.kelp, &b.chans[0],
			"v=0\r\no=- 1 1 IN IP4 9.9.9.9\r\ns=-\r\n"
			"c=IN IP4 9.9.9.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
		// The temporary string lives until the end of the call, so c_str stays valid while
		// kelp_parse_sdp reads it.
		kelp_parse_sdp(&b.kelp, &b.chans[0], (std::string(head) + c.sdp).c_str());
		kelp_chan_t &ctx = b.ctx[0];
		ASSERT_NE(ctx.remote_host, nullptr) << c.name;
		if (c.host) {
			EXPECT_STREQ(ctx.remote_host, c.host) << c.name;
			EXPECT_EQ(ctx.remote_port, c.port) << c.name;
			EXPECT_EQ(ctx.sdp_payload, c.payload) << c.name;
			EXPECT_STREQ(ctx.sdp_cod_name, c.cod_name) << c.name;
		} else {
			EXPECT_STREQ(ctx.remote_host, "9.9.9.9") << c.name;
			EXPECT_EQ(ctx.remote_port, 4000) << c.name;
			EXPECT_STREQ(ctx.sdp_cod_name, "PCMA") << c.name;
		}
		// Clearing the call resets what the parse stored: no host, port 0 and payload -1.
		kelp_clear_call(&b.kelp, &b.chans[0]);
		EXPECT_EQ(ctx.remote_host, nullptr);
		EXPECT_EQ(ctx.remote_port, 0);
		EXPECT_EQ(ctx.sdp_payload, -1);
	}
}

TEST(RemoteSdp, UnparsableTextKeepsTheEarlierValues)
{
	Board b(2, 2);
	kelp_parse_sdp(
		&b.kelp, &b.chans[0],
		"v=0\r\no=- 1 1 IN IP4 9.9.9.9\r\ns=-\r\n"
		"c=IN IP4 9.9.9.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
	// The parser refuses these bytes, and the error is logged.
	kelp_parse_sdp(&b.kelp, &b.chans[0], "\x01\x02 this is no session description \xff");
	EXPECT_NE(g_log.find("kelp_parse_sdp(): Error parsing SDP: "), std::string::npos) << g_log;
	EXPECT_STREQ(b.ctx[0].remote_host, "9.9.9.9");
	EXPECT_EQ(b.ctx[0].remote_port, 4000);
	kelp_clear_call(&b.kelp, &b.chans[0]);
}

/* ---- the stream answered is the stream used ------------------------------ */

struct OfferCase {
	const char *name;
	std::string body; /* after v=, o=, s= and t= */
	int refused;      /* kelp_offer_refused() */
	int stream;       /* the one answered, from 0 */
	const char *host;
	int port;
};

/* The streams of `sdp` whose port is not 0, by index. */
static std::vector<int> open_streams(const char *sdp)
{
	std::vector<int> open;
	int i = 0;
	// The first m= line is found as "m=", later ones as "\nm=", so i counts media lines in order;
	// the newline is skipped before the line is compared.
	for (const char *m = strstr(sdp, "m="); m; m = strstr(m + 1, "\nm="), i++) {
		if (*m == '\n')
			m++;
		// Both comparisons nonzero means the line does not start with port 0 for audio or image,
		// so the stream is open.
		if (strncmp(m, "m=audio 0 ", 10) && strncmp(m, "m=image 0 ", 10))
			open.push_back(i);
	}
	return open;
}

// kelp_offer_refused must give the table's code. When the offer is accepted, the stack's answer,
// made from kelp's answer SDP, must leave exactly one open stream, and kelp_parse_sdp must store
// that same stream's address and port.
TEST(AnswerSdp, TheStreamAnsweredIsTheStreamUsed)
{
	const std::string v6 = "c=IN IP6 2001:db8::5\r\n", v4 = "c=IN IP4 10.1.1.2\r\n";
	/* 17 streams the stack would answer before the IPv4 one */
	std::string many;
	// The ports run from 6000 to 6032; every one of these streams is IPv6, and the IPv4 stream
	// comes after all 17.
	for (int i = 0; i < 17; i++)
		many += "m=audio " + std::to_string(6000 + 2 * i) + " RTP/AVP 8\r\n" + v6;
	const OfferCase cases[] = {
		{"IPv6 first",
		 ("m=audio 7000 RTP/AVP 8\r\n" + v6 + "m=audio 7002 RTP/AVP 8\r\n" + v4), 0, 1,
		 "10.1.1.2", 7002},
		{"IPv6 at session level",
		 ("c=IN IP6 2001:db8::5\r\nm=audio 7000 RTP/AVP 8\r\n"
		  "m=audio 7002 RTP/AVP 8\r\n" +
		  v4),
		 0, 1, "10.1.1.2", 7002},
		{"IPv4 at session level",
		 ("c=IN IP4 10.1.1.3\r\nm=audio 7000 RTP/AVP 8\r\n" + v6 +
		  "m=audio 7002 RTP/AVP 8\r\n"),
		 0, 1, "10.1.1.3", 7002},
		{"two IPv6 first",
		 ("m=audio 7000 RTP/AVP 8\r\n" + v6 + "m=audio 7004 RTP/AVP 8\r\n" + v6 +
		  "m=audio 7002 RTP/AVP 8 18\r\n" + v4),
		 0, 2, "10.1.1.2", 7002},
		{"two IPv4",
		 ("m=audio 7000 RTP/AVP 8\r\n" + v4 + "m=audio 7002 RTP/AVP 8\r\n" + v4), 0, 0,
		 "10.1.1.2", 7000},
		{"port 0 first",
		 ("m=audio 0 RTP/AVP 8\r\n" + v4 + "m=audio 7002 RTP/AVP 8\r\n" + v4), 0, 1,
		 "10.1.1.2", 7002},
		{"no common codec first",
		 ("m=audio 7000 RTP/AVP 0\r\n" + v4 + "m=audio 7002 RTP/AVP 8\r\n" + v4), 0, 1,
		 "10.1.1.2", 7002},
		{"two channels first",
		 ("m=audio 7000 RTP/AVP 96\r\n" + v4 + "a=rtpmap:96 PCMA/8000/2\r\n" +
		  "m=audio 7002 RTP/AVP 8\r\n" + v4),
		 0, 1, "10.1.1.2", 7002},
		{"not RTP/AVP first",
		 ("m=audio 7000 RTP/SAVP 8\r\n" + v4 + "m=audio 7002 RTP/AVP 8\r\n" + v4), 0, 1,
		 "10.1.1.2", 7002},
		{"image first",
		 ("m=image 7000 udptl t38\r\n" + v4 + "m=audio 7002 RTP/AVP 8\r\n" + v4), 0, 1,
		 "10.1.1.2", 7002},
		{"port beyond 65535 first",
		 ("m=audio 70000 RTP/AVP 8\r\n" + v4 + "m=audio 7002 RTP/AVP 8\r\n" + v4), 0, 1,
		 "10.1.1.2", 7002},
		{"IPv6 only", ("m=audio 7000 RTP/AVP 8\r\n" + v6), 488, -1, NULL, 0},
		{"too many before", (many + "m=audio 7002 RTP/AVP 8\r\n" + v4), 488, -1, NULL, 0},
	};
	// One root serves every case's soa session and is destroyed after the last one.
	su_init();
	su_root_t *root = su_root_create(NULL);
	ASSERT_NE(root, nullptr);
	for (const OfferCase &c : cases) {
		Board b(2, 2);
		g_config.int_codecs[0] = row(1, 8);  /* PCMA */
		g_config.int_codecs[1] = row(2, 18); /* G729 */
		kelp_chan_t &ctx = b.ctx[0];
		// A real UDP socket, closed at the end of each case.
		ctx.rtp_sfd = socket(AF_INET, SOCK_DGRAM, 0);
		ctx.rtp_port = 5004;
		ctx.call_type = kelp_call_type_INT;
		std::string offer =
			std::string("v=0\r\no=- 1 1 IN IP4 10.1.1.2\r\ns=-\r\nt=0 0\r\n") + c.body;
		sip_t sip;
		memset(&sip, 0, sizeof(sip));
		// Only the payload is set in the zeroed sip_t; it is allocated in the Board's home and
		// goes when that home is deinitialised.
		sip.sip_payload = sip_payload_make(b.kelp.home, offer.c_str());
		EXPECT_EQ(kelp_offer_refused(&b.chans[0], kelp_call_type_INT, &sip), c.refused)
			<< c.name;
		if (!c.refused) {
			char *ours = kelp_answer_sdp_string(&b.chans[0]);
			ASSERT_NE(ours, nullptr) << c.name;
			/* the stack's answer, made as kelp has it made */
			soa_session_t *soa = soa_create(NULL, root, NULL);
			ASSERT_NE(soa, nullptr);
			soa_set_params(soa, SOATAG_RTP_SORT(SOA_RTP_SORT_LOCAL),
				       SOATAG_RTP_SELECT(SOA_RTP_SELECT_SINGLE),
				       SOATAG_ADDRESS("10.0.0.11"), TAG_END());
			ASSERT_GE(soa_set_user_sdp(soa, NULL, ours, -1), 0) << c.name;
			ASSERT_GE(soa_set_remote_sdp(soa, NULL, offer.c_str(), -1), 0) << c.name;
			ASSERT_GE(soa_generate_answer(soa, NULL), 0) << c.name;
			char const *answer = NULL;
			// A positive return means a local SDP, the answer, was produced.
			ASSERT_GT(soa_get_local_sdp(soa, NULL, &answer, NULL), 0) << c.name;
			EXPECT_EQ(open_streams(answer), std::vector<int>{c.stream})
				<< c.name << "\n"
				<< answer;
			// The answer carries kelp's own RTP port, 5004.
			EXPECT_NE(strstr(answer, "m=audio 5004 RTP/AVP"), nullptr) << answer;
			soa_destroy(soa);
			free(ours);
			/* and the voice goes to that stream */
			kelp_parse_sdp(&b.kelp, &b.chans[0], offer.c_str());
			ASSERT_NE(ctx.remote_host, nullptr) << c.name;
			EXPECT_STREQ(ctx.remote_host, c.host) << c.name;
			EXPECT_EQ(ctx.remote_port, c.port) << c.name;
		}
		// The socket is closed and -1 put back before the call is cleared.
		close(ctx.rtp_sfd);
		ctx.rtp_sfd = -1;
		kelp_clear_call(&b.kelp, &b.chans[0]);
	}
	su_root_destroy(root);
	su_deinit();
}
