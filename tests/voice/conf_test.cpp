/* kelp's configuration files: loaders, defaults, validation and dump. */
#include "conf_fixture.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>

namespace {

const int FXS = ab_dev_type_FXS;
const int FXO = ab_dev_type_FXO;
const int VF = ab_dev_type_VF;

/* ports 0,1 FXS; 2,3 FXO; 4..7 VF */
std::vector<int> standard_kinds()
{
	return {FXS, FXO, VF, VF};
}

const char *CODEC_ALAW = "\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60";
const char *CODEC_G729 = "\"g729\", \"20\", 18, \"rtp\", \"fixed\", \"off\", 0, 40, 40, 40";

std::string account(const std::string &extra)
{
	return "sip_registrar = \"sip:reg.example.net\";\n"
	       "sip_username = \"alice\";\n"
	       "sip_password = \"s3cret\";\n"
	       "sip_uri = \"sip:alice@reg.example.net\";\n" +
	       extra;
}

// With no files at all, the main.conf error is only logged, while the missing fxo.conf ends the
// load before routet_init.
TEST_F(ConfTest, NoFilesAtAllStopsAtFxoConf)
{
	fake_board b(standard_kinds());
	EXPECT_EQ(kelp_conf_load(&b.ab), -1);
	EXPECT_TRUE(logged("main_init(): Config file syntax error in line 0\n"));
	EXPECT_TRUE(logged("fxo_init(): Config file syntax error in line 0\n"));
	EXPECT_FALSE(logged("routet_init()"));
	// g_config stays zeroed, so the dump shows (null) names and zero ports.
	EXPECT_EQ(g_config.sip.net, 0);
	EXPECT_EQ(g_config.log, 0);
	/* the dump is written on failure too */
	EXPECT_TRUE(logged("=========================\n(null)[(null)] : log[0] : ports[0:0]\n"));
}

TEST_F(ConfTest, EachRequiredFileMissingEndsTheLoadThere)
{
	struct {
		const char *file;
		const char *loader;
	} cases[] = {
		{"fxo.conf", "fxo_init"},           {"routet.conf", "routet_init"},
		{"rtp.conf", "audio_init"},         {"wlec.conf", "wlec_init"},
		{"voicef.conf", "voicef_init"},     {"hotline.conf", "hotline_init"},
		{"addressb.conf", "addressb_init"},
	};
	// Loaders in the order kelp_conf_load calls them. codecs_init is last and is never the one
	// left missing here.
	const char *order[] = {"fxo_init",    "routet_init",  "audio_init",    "wlec_init",
			       "voicef_init", "hotline_init", "addressb_init", "codecs_init"};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		// Each pass starts from the minimal set again, since the previous pass broke files and
		// removed one.
		write_minimal();
		/* a syntax error in every later file shows which were read */
		for (const char *f : {"fxo.conf", "rtp.conf", "wlec.conf", "voicef.conf",
				      "hotline.conf", "addressb.conf", "codecs.conf"})
			write(f, "broken");
		// The file is removed after the later ones are broken, so only the missing file's own
		// message can appear before the load ends.
		remove(c.file);
		const char *later = nullptr;
		// Finds the loader that follows the missing one; its name must then be absent from the
		// log.
		for (size_t i = 0; i < 8; i++) {
			if (!strcmp(order[i], c.loader) && i + 1 < 8)
				later = order[i + 1];
		}
		/* make the files before the missing one valid again */
		for (size_t i = 0; strcmp(order[i], c.loader); i++) {
			// cases lists its files in the same order as order, so cases[i] names the file of
			// order[i]. routet.conf and hw.conf are never broken.
			std::string f = cases[i].file;
			write(f, "");
		}
		fake_board b(standard_kinds());
		captured_log().clear();
		EXPECT_EQ(kelp_conf_load(&b.ab), -1);
		EXPECT_TRUE(
			logged(std::string(c.loader) + "(): Config file syntax error in line 0\n"))
			<< captured_log();
		EXPECT_FALSE(logged(std::string(later) + "()")) << captured_log();
		// g_config is global and the fixture frees it only at TearDown, so each pass frees it
		// itself.
		kelp_conf_free();
	}
}

TEST_F(ConfTest, OptionalFilesMissingGiveDefaults)
{
	write_minimal();
	remove("main.conf");
	remove("hw.conf");
	remove("codecs.conf");
	fake_board b(standard_kinds());
	EXPECT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	EXPECT_EQ(g_config.rtp_port_first, 0);
	EXPECT_EQ(g_config.int_codecs[0].type, 0);
	EXPECT_EQ(g_config.sip.ext_codecs[0].type, 0);
	// With no codec lists, fax.type is 1. With an empty routet.conf, self_number stays null while
	// self_ip keeps its default.
	EXPECT_EQ(g_config.fax.type, 1);
	EXPECT_STREQ(g_config.self_ip, "127.0.0.1");
	EXPECT_EQ(g_config.self_number, nullptr);
	EXPECT_TRUE(logged("codecs_init(): Config file syntax error in line 0\n"));
}

TEST_F(ConfTest, SyntaxErrorReportsItsLine)
{
	struct {
		const char *file;
		const char *loader;
	} cases[] = {
		{"main.conf", "main_init"},       {"fxo.conf", "fxo_init"},
		{"routet.conf", "routet_init"},   {"rtp.conf", "audio_init"},
		{"wlec.conf", "wlec_init"},       {"voicef.conf", "voicef_init"},
		{"hotline.conf", "hotline_init"}, {"addressb.conf", "addressb_init"},
		{"codecs.conf", "codecs_init"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		write_minimal();
		// The broken row sits on the third line, after a comment and a blank line, so the message
		// must give 3. Every file here, optional ones included, fails on a syntax error.
		write(c.file, "# comment\n\nsetting = ( (\"00\", 1 );\n");
		fake_board b(standard_kinds());
		captured_log().clear();
		EXPECT_EQ(kelp_conf_load(&b.ab), -1);
		EXPECT_TRUE(
			logged(std::string(c.loader) + "(): Config file syntax error in line 3\n"))
			<< captured_log();
		kelp_conf_free();
	}
	/* a broken hw.conf is ignored */
	write_minimal();
	// A valid voice_freq row is needed before hw.conf is read at all (see
	// VoiceFrequencyWithoutListSkipsHwConf).
	write("voicef.conf",
	      std::string("voice_freq = ( (\"04\", \"7\", \"05\", ") + CODEC_ALAW + ") );\n");
	// An unclosed list in hw.conf is not reported and does not fail the load; a missing hw.conf
	// below behaves the same.
	write("hw.conf", "vf_types = ( (\"04\" );\n");
	fake_board b(standard_kinds());
	captured_log().clear();
	EXPECT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	EXPECT_FALSE(logged("syntax error")) << captured_log();
	kelp_conf_free();
	remove("hw.conf");
	captured_log().clear();
	EXPECT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	EXPECT_FALSE(logged("syntax error")) << captured_log();
}

TEST_F(ConfTest, AccountChain)
{
	// Strings are read in the order registrar, username, password, uri. net becomes 1 only when
	// all four are read, sip_chan names an FXS port (port 1 is one on the standard board) and
	// ext_codecs exists (see CodecLists).
	struct {
		const char *main;
		int net;
		const char *registrar, *username, *password, *uri;
	} cases[] = {
		{"sip_registrar = \"r\";\n", 0, "r", "", "", ""},
		{"sip_registrar = \"r\";\nsip_username = \"u\";\nsip_uri = \"x\";\n", 0, "r", "u",
		 "", ""},
		/* the chain stops at the first absent string */
		{"sip_username = \"u\";\nsip_password = \"p\";\nsip_uri = \"x\";\nsip_chan = 0;\n",
		 0, "", "", "", ""},
		{"sip_registrar = \"r\";\nsip_username = \"u\";\nsip_password = \"p\";\n"
		 "sip_uri = \"x\";\nsip_chan = 1;\n",
		 1, "r", "u", "p", "x"},
		/* a wrongly typed string counts as absent */
		{"sip_registrar = \"r\";\nsip_username = 5;\nsip_password = \"p\";\n"
		 "sip_uri = \"x\";\nsip_chan = 1;\n",
		 0, "r", "", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.main);
		write_minimal();
		write("main.conf", c.main);
		// ext_codecs has G729 first and aLaw second. The fax search takes aLaw's payload type 8
		// for the external side.
		write("codecs.conf", std::string("int_codecs = ( (") + CODEC_ALAW +
					     ") );\next_codecs = ( (" + CODEC_G729 + "), (" +
					     CODEC_ALAW + ") );\n");
		fake_board b(standard_kinds());
		captured_log().clear();
		ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
		EXPECT_EQ(g_config.sip.net, c.net);
		EXPECT_STREQ(g_config.sip.registrar, c.registrar);
		EXPECT_STREQ(g_config.sip.username, c.username);
		EXPECT_STREQ(g_config.sip.password, c.password);
		EXPECT_STREQ(g_config.sip.uri, c.uri);
		// ext_pt is 0 whenever net is 0, even though the same ext_codecs list is loaded.
		EXPECT_EQ(g_config.fax.ext_pt, c.net ? 8 : 0);
		// Neither the password text nor any quoted form of it reaches the log, so the dump leaves
		// the password out.
		EXPECT_FALSE(logged("s3cret"));
		EXPECT_FALSE(logged("'p'"));
		kelp_conf_free();
	}
}

TEST_F(ConfTest, AccountStringsAreCutToTheirFields)
{
	write_minimal();
	// 100 characters is longer than every account field.
	std::string longtext(100, 'a');
	write("main.conf", "sip_registrar = \"" + longtext + "\";\nsip_username = \"" + longtext +
				   "\";\nsip_password = \"" + longtext + "\";\nsip_uri = \"" +
				   longtext + "\";\nsip_chan = 0;\n");
	write("codecs.conf", std::string("int_codecs = ( (") + CODEC_ALAW +
				     ") );\next_codecs = ( (" + CODEC_ALAW + ") );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	// The strings come out at 49, 49, 29 and 69 characters. A cut string still counts as present,
	// so net is 1.
	EXPECT_EQ(strlen(g_config.sip.registrar), 49u);
	EXPECT_EQ(strlen(g_config.sip.username), 49u);
	EXPECT_EQ(strlen(g_config.sip.password), 29u);
	EXPECT_EQ(strlen(g_config.sip.uri), 69u);
	EXPECT_EQ(g_config.sip.net, 1);
	EXPECT_EQ(g_config.sip.chan, 0);
}

TEST_F(ConfTest, AccountChannelMustBeFxs)
{
	// Port 3 is FXO, port 9 has no channel on this eight-port board, 40 is past any board and -1
	// is negative. All get the same two-digit message and a failed load.
	struct {
		int chan;
		const char *warning;
	} cases[] = {
		{3, "ATTENTION!! [03] is not FXS, as in /etc/kelp/main.conf.. EXIT\n"},
		{9, "ATTENTION!! [09] is not FXS, as in /etc/kelp/main.conf.. EXIT\n"},
		{40, "ATTENTION!! [40] is not FXS, as in /etc/kelp/main.conf.. EXIT\n"},
		{-1, "ATTENTION!! [-1] is not FXS, as in /etc/kelp/main.conf.. EXIT\n"},
	};
	for (const auto &c : cases) {
		write_minimal();
		write("main.conf", account("sip_chan = " + std::to_string(c.chan) + ";\n"));
		fake_board b(standard_kinds());
		captured_log().clear();
		EXPECT_EQ(kelp_conf_load(&b.ab), -1) << c.chan;
		EXPECT_TRUE(logged(c.warning)) << captured_log();
		// The failure comes before fxo_init runs.
		EXPECT_FALSE(logged("fxo_init()")) << c.chan;
		kelp_conf_free();
	}
}

TEST_F(ConfTest, LogLevelIsClampedAndScalarsRead)
{
	// Levels below -1 become -1 and levels above 9 become 9. A real such as 4.5 is not taken and
	// leaves 0, as does an absent setting.
	struct {
		const char *text;
		int log;
	} cases[] = {
		{"log = -1;", -1}, {"log = -7;", -1}, {"log = 9;", 9},
		{"log = 300;", 9}, {"log = 4.5;", 0}, {"", 0},
	};
	for (const auto &c : cases) {
		write_minimal();
		write("main.conf",
		      std::string(c.text) +
			      "\nrtp_port_first = 5000;\nrtp_port_last = 5063;\nsip_tos = 300;\nrtp_tos = 184;\n");
		fake_board b(standard_kinds());
		ASSERT_EQ(kelp_conf_load(&b.ab), 0) << c.text;
		EXPECT_EQ(g_config.log, c.log) << c.text;
		EXPECT_EQ(g_config.rtp_port_first, 5000);
		EXPECT_EQ(g_config.rtp_port_last, 5063);
		// sip_tos keeps only its low 8 bits: 300 & 0xFF is 44, while 184 already fits.
		EXPECT_EQ(g_config.sip_tos, 300 & 0xFF);
		EXPECT_EQ(g_config.rtp_tos, 184);
		kelp_conf_free();
	}
}

/* A row with a channel outside 0..31 is fatal in every per-channel file. */
TEST_F(ConfTest, OutOfRangeChannelsAreRefused)
{
	// Tail shared by the voice_freq rows below. A valid voice_freq list is written in every case
	// so that hw.conf is read too.
	std::string vf = std::string(", ") + CODEC_ALAW + ") );\n";
	struct {
		const char *file, *text, *message;
	} cases[] = {
		{"fxo.conf", "fxo_prms = ( (\"32\", \"pulse\") );\n",
		 "fxo_init(): Wrong channel (32) in config - max is 31\n"},
		{"rtp.conf", "rtp_prms = ( (\"-1\", 0, 0, \"off\", 0) );\n",
		 "audio_init(): Wrong channel (-1) in config - max is 31\n"},
		{"wlec.conf", "wlec_prms = ( (\"99\", \"NE\", \"on\", 8, 8) );\n",
		 "wlec_init(): Wrong channel (99) in config - max is 31\n"},
		{"hotline.conf", "hot_line = ( (\"1000\", \"123\") );\n",
		 "hotline_init(): Wrong channel (1000) in config - max is 31\n"},
		{"hw.conf", "vf_types = ( (\"32\", \"2w\", \"normal\") );\n",
		 "voicef_init(): Wrong channel (32) in config - max is 31\n"},
	};
	// hw.conf errors are reported under voicef_init's name.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		write_minimal();
		write("voicef.conf", "voice_freq = ( (\"04\", \"7\", \"05\"" + vf);
		write(c.file, c.text);
		fake_board b(standard_kinds());
		captured_log().clear();
		EXPECT_EQ(kelp_conf_load(&b.ab), -1);
		EXPECT_TRUE(logged(c.message)) << captured_log();
		kelp_conf_free();
	}
	// Both ports of a voice_freq row are range-checked. A pair port given as an integer is checked
	// like a string one.
	const char *voicef_rows[] = {
		"(\"33\", \"*\", \"05\"",
		"(\"04\", \"*\", \"32\"",
		"(\"04\", \"7\", 64",
	};
	const char *voicef_msgs[] = {
		"voicef_init(): Wrong channel (33) in config - max is 31\n",
		"voicef_init(): Wrong channel (32) in config - max is 31\n",
		"voicef_init(): Wrong channel (64) in config - max is 31\n",
	};
	for (int i = 0; i < 3; i++) {
		write_minimal();
		write("voicef.conf", std::string("voice_freq = ( ") + voicef_rows[i] + vf);
		fake_board b(standard_kinds());
		captured_log().clear();
		EXPECT_EQ(kelp_conf_load(&b.ab), -1) << voicef_rows[i];
		EXPECT_TRUE(logged(voicef_msgs[i])) << captured_log();
		// A refused row leaves no voice_freq record set on any port.
		for (int c = 0; c < KELP_CHANS_MAX; c++)
			EXPECT_EQ(g_config.voice_freq[c].set, 0);
		kelp_conf_free();
	}
}

/* Rows of the wrong shape are errors of their file, never passed on. */
TEST_F(ConfTest, RowsOfTheWrongShapeAreRefused)
{
	// Row numbers in the messages count from 1. Channels must be decimal text ("0x2" fails), gains
	// must be integers, and modes and router ids must be strings. Route and address book ids must
	// all have the length of the first row's id, and an address with parts above 255 is refused.
	struct {
		const char *file, *text, *message;
	} cases[] = {
		{"fxo.conf", "fxo_prms = ( () );\n", "fxo_init(): Wrong row (1) in config\n"},
		{"fxo.conf", "fxo_prms = ( (\"02\", \"tone\"), (2, \"tone\") );\n",
		 "fxo_init(): Wrong row (2) in config\n"},
		{"fxo.conf", "fxo_prms = ( \"02\" );\n", "fxo_init(): Wrong row (1) in config\n"},
		{"fxo.conf", "fxo_prms = ( (\"0x2\", \"tone\") );\n",
		 "fxo_init(): Wrong row (1) in config\n"},
		{"routet.conf", "route_table = ( (\"1\", 10) );\n",
		 "routet_init(): Wrong row (1) in config\n"},
		{"routet.conf",
		 "route_table = ( (\"12\", \"10.0.0.1\"), (\"1\", \"10.0.0.2\") );\n",
		 "routet_init(): Wrong id length (1) in config - must be 2\n"},
		{"routet.conf", "route_table = ( (\"1\", \"1000.1000.1000.1000\") );\n",
		 "routet_init(): Wrong address (1000.1000.1000.1000) in config\n"},
		{"rtp.conf", "rtp_prms = ( (\"00\", 1, 2, \"on\") );\n",
		 "audio_init(): Wrong row (1) in config\n"},
		{"rtp.conf", "rtp_prms = ( (\"00\", 1.5, 2, \"on\", 0) );\n",
		 "audio_init(): Wrong row (1) in config\n"},
		{"wlec.conf", "wlec_prms = ( (\"00\", 3, \"on\", 8, 8) );\n",
		 "wlec_init(): Wrong row (1) in config\n"},
		{"voicef.conf", "voice_freq = ( (\"04\", \"*\", \"05\", \"aLaw\") );\n",
		 "voicef_init(): Wrong row (1) in config\n"},
		{"voicef.conf",
		 "voice_freq = ( (\"04\", 7, \"05\", \"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60) );\n",
		 "voicef_init(): Wrong row (1) in config\n"},
		{"hw.conf", "vf_types = ( (\"04\", 4, \"normal\") );\n",
		 "voicef_init(): Wrong row (1) in config\n"},
		{"hotline.conf", "hot_line = ( (\"00\") );\n",
		 "hotline_init(): Wrong row (1) in config\n"},
		{"addressb.conf", "address_book = ( (\"11\", 12) );\n",
		 "addressb_init(): Wrong row (1) in config\n"},
		{"addressb.conf", "address_book = ( (\"11\", \"1\"), (\"123\", \"2\") );\n",
		 "addressb_init(): Wrong id length (123) in config - must be 2\n"},
		{"codecs.conf", "int_codecs = ( (\"aLaw\", \"20\", 8) );\n",
		 "codecs_init(): Wrong row (1) in config\n"},
		{"codecs.conf",
		 "int_codecs = ( (\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60) );\n"
		 "ext_codecs = ( (1, 2) );\n",
		 "codecs_init(): Wrong row (1) in config\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		write_minimal();
		// A valid voice_freq row, so the hw.conf case is reached.
		write("voicef.conf", std::string("voice_freq = ( (\"04\", \"7\", \"05\", ") +
					     CODEC_ALAW + ") );\n");
		write(c.file, c.text);
		fake_board b(standard_kinds());
		captured_log().clear();
		EXPECT_EQ(kelp_conf_load(&b.ab), -1);
		EXPECT_TRUE(logged(c.message)) << captured_log();
		kelp_conf_free();
	}
}

TEST_F(ConfTest, TooManyChannelsInEveryPerChannelFile)
{
	struct {
		const char *file, *list, *row, *loader;
	} cases[] = {
		{"fxo.conf", "fxo_prms", "(\"02\", \"tone\")", "fxo_init"},
		{"rtp.conf", "rtp_prms", "(\"00\", 0, 0, \"off\", 0)", "audio_init"},
		{"wlec.conf", "wlec_prms", "(\"00\", \"NE\", \"on\", 8, 8)", "wlec_init"},
		{"hotline.conf", "hot_line", "(\"00\", \"1\")", "hotline_init"},
		{"hw.conf", "vf_types", "(\"04\", \"2w\", \"normal\")", "voicef_init"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		write_minimal();
		write("voicef.conf", std::string("voice_freq = ( (\"04\", \"7\", \"05\", ") +
					     CODEC_ALAW + ") );\n");
		// 32 rows load and 33 fail. Every row repeats the same channel, so the limit counts rows,
		// not distinct ports.
		for (int n : {32, 33}) {
			std::string text = std::string(c.list) + " = ( ";
			for (int i = 0; i < n; i++)
				text += std::string(i ? ", " : "") + c.row;
			write(c.file, text + " );\n");
			fake_board b(standard_kinds());
			captured_log().clear();
			/* hw.conf has a form of its own */
			std::string msg = std::string(c.loader) +
					  (strcmp(c.file, "hw.conf") ? "():" : "()") +
					  " Too many channels (33) in config - max is 32\n";
			EXPECT_EQ(kelp_conf_load(&b.ab), n == 32 ? 0 : -1) << n << captured_log();
			EXPECT_EQ(logged(msg), n == 33);
			kelp_conf_free();
		}
	}
}

TEST_F(ConfTest, FxoRowsAreKeptOnOtherPortsWithAWarning)
{
	write_minimal();
	// "pulse" gives 1; "tone" and an unknown word such as "dial" give 0.
	write("fxo.conf",
	      "fxo_prms = ( (\"02\", \"pulse\"), (\"03\", \"tone\"), (\"05\", \"pulse\"),"
	      " (\"06\", \"dial\") );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	EXPECT_EQ(g_config.fxo_prms[2], 1);
	EXPECT_EQ(g_config.fxo_prms[3], 0);
	EXPECT_EQ(g_config.fxo_prms[5], 1);
	EXPECT_EQ(g_config.fxo_prms[6], 0);
	// Port 5 is VF, yet its row is stored; only the warning marks it.
	EXPECT_TRUE(logged("ATTENTION!! [05] is not FXO, as in /etc/kelp/fxo.conf.. continue\n"));
	EXPECT_FALSE(logged("[02] is not FXO"));
}

TEST_F(ConfTest, AudioRowsAndWords)
{
	write_minimal();
	// The vad words "on", "g711", "CNG_only" and "SC_only" give 1 to 4, and an unknown word gives
	// 0. The last element is hpf, where 257 reads as 1.
	write("rtp.conf",
	      "rtp_prms = ( (\"00\", 4, -6, \"on\", 1), (\"01\", 0, 0, \"g711\", 0),"
	      " (\"02\", 0, 0, \"CNG_only\", 0), (\"03\", 0, 0, \"SC_only\", 257), (\"31\", 1, 1, \"bogus\", 0) );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	EXPECT_EQ(g_config.rtp_prms[0].enc_gain, 4);
	EXPECT_EQ(g_config.rtp_prms[0].dec_gain, -6);
	EXPECT_EQ(g_config.rtp_prms[0].vad, 1);
	EXPECT_EQ(g_config.rtp_prms[0].hpf, 1);
	EXPECT_EQ(g_config.rtp_prms[1].vad, 2);
	EXPECT_EQ(g_config.rtp_prms[2].vad, 3);
	EXPECT_EQ(g_config.rtp_prms[3].vad, 4);
	EXPECT_EQ(g_config.rtp_prms[3].hpf, 1);
	/* no board check: port 31 has no channel and is stored all the same */
	EXPECT_EQ(g_config.rtp_prms[31].enc_gain, 1);
	EXPECT_EQ(g_config.rtp_prms[31].vad, 0);
}

TEST_F(ConfTest, EchoCancellerDefaultsAndNfeWindows)
{
	write_minimal();
	// Mode words "off", "NE" and "NFE" give 1, 2 and 3. The NLP word is stored inverted: "on" as 0
	// and "off" as 1.
	write("wlec.conf",
	      "wlec_prms = ( (\"00\", \"NFE\", \"on\", 16, 16), (\"02\", \"NE\", \"off\", 16, 16),"
	      " (\"03\", \"NFE\", \"off\", 4, 16), (\"04\", \"off\", \"on\", 2, 2) );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	struct {
		// In NFE mode a window above 8 comes out as 8 (16 gives 8, 4 stays 4). w3 is 4 on FXS and
		// FXO ports and 0 on VF ports, with or without a row.
		int port, mode, nlp, w1, w2, w3;
	} want[] = {
		{0, 3, 0, 8, 8, 4},   /* FXS row in NFE mode */
		{1, 2, 1, 4, 4, 4},   /* FXS default */
		{2, 2, 1, 16, 16, 4}, /* NE keeps 16 */
		{3, 3, 1, 4, 8, 4},   {4, 1, 0, 2, 2, 0}, {5, 1, 0, 0, 0, 0}, /* VF default */
		{8, 0, 0, 0, 0, 0},                                           /* no channel */
	};
	for (const auto &w : want) {
		const wlec_prms_record &r = g_config.wlec_prms[w.port];
		EXPECT_EQ(r.mode, w.mode) << w.port;
		EXPECT_EQ(r.nlp, w.nlp) << w.port;
		EXPECT_EQ(r.w1, w.w1) << w.port;
		EXPECT_EQ(r.w2, w.w2) << w.port;
		EXPECT_EQ(r.w3, w.w3) << w.port;
	}
	/* FXO default: NE, NLP on */
	fake_board fxo({FXO});
	// Freed before loading again with a one-chip FXO board, whose port 0 takes the FXO defaults.
	kelp_conf_free();
	write("wlec.conf", "");
	ASSERT_EQ(kelp_conf_load(&fxo.ab), 0);
	EXPECT_EQ(g_config.wlec_prms[0].mode, 2);
	EXPECT_EQ(g_config.wlec_prms[0].nlp, 0);
	EXPECT_EQ(g_config.wlec_prms[0].w3, 4);
}

TEST_F(ConfTest, VoiceFrequencyPairsAreMirrored)
{
	write_minimal();
	std::string c = std::string(", ") + CODEC_ALAW + ")";
	// (07, "", 9) gives an integer pair port, stored as "09" with an empty router. (06, "*", 01)
	// pairs with a non-VF port and is dropped, so port 6 keeps its first row.
	write("voicef.conf", "voice_freq = ( (\"05\", \"*\", \"04\"" + c +
				     ", (\"04\", \"*\", \"05\"" + c + ", (\"06\", \"12\", \"07\"" +
				     c + ", (\"07\", \"\", 9" + c + ", (\"00\", \"*\", \"04\"" + c +
				     ", (\"06\", \"*\", \"01\"" + c + " );\n");
	// 4w normal gives vf_type 0; 2w adds 1 and transit adds 2, so 2w transit is 3. A second row
	// for port 5 with the unknown "3w" leaves its first value.
	write("hw.conf",
	      "vf_types = ( (\"04\", \"2w\", \"transit\"), (\"05\", \"4w\", \"transit\"),"
	      " (\"06\", \"2w\", \"normal\"), (\"07\", \"4w\", \"normal\"), (\"01\", \"2w\", \"normal\"),"
	      " (\"05\", \"3w\", \"normal\") );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();

	const voice_freq_record *v = g_config.voice_freq;
	/* first row: pair 5 <-> 4 on this router; the lower port is not the caller */
	EXPECT_EQ(v[5].set, 1);
	EXPECT_EQ(v[4].set, 1);
	EXPECT_STREQ(v[5].own_chan, "05");
	EXPECT_STREQ(v[5].pair_chan, "04");
	EXPECT_STREQ(v[4].own_chan, "04");
	EXPECT_STREQ(v[4].pair_chan, "05");
	EXPECT_EQ(v[5].am_i_caller, 1);
	EXPECT_EQ(v[4].am_i_caller, 0);
	// "*" names this router and is stored as a null pair_router.
	EXPECT_EQ(v[4].pair_router, nullptr);
	EXPECT_EQ(v[4].codec.type, 1);
	EXPECT_EQ(v[4].codec.jb_max, 480);
	EXPECT_TRUE(logged("You shouldn`t set params for both pairs!\n"));
	/* pair on another router keeps its id */
	EXPECT_STREQ(v[6].pair_router, "12");
	// A pair on another router is not mirrored, and its own row makes the port the caller.
	EXPECT_EQ(v[6].am_i_caller, 1);
	EXPECT_STREQ(v[7].pair_router, "");
	EXPECT_STREQ(v[7].pair_chan, "09");
	/* not VF: the row is ignored */
	EXPECT_EQ(v[0].set, 0);
	EXPECT_TRUE(logged(
		"ATTENTION!! [00] is not VF, as in /etc/kelp/voicef.conf.. ignore config value\n"));
	/* wire types land in both records; port 1 is not VF; "3w" changes nothing */
	EXPECT_EQ(v[4].vf_type, 3);
	// hw.conf writes the wire type into the board's channel as well as into voice_freq.
	EXPECT_EQ(b.ab.pchans[4]->vf_type, 3);
	EXPECT_EQ(v[5].vf_type, 2);
	EXPECT_EQ(b.ab.pchans[5]->vf_type, 2);
	EXPECT_EQ(v[6].vf_type, 1);
	EXPECT_EQ(v[7].vf_type, 0);
	EXPECT_TRUE(logged(
		"ATTENTION!! [01] is not VF, as in /etc/kelp/hw.conf.. ignore config value\n"));
}

TEST_F(ConfTest, VoiceFrequencyBothPairsGivenAndPairNotVf)
{
	write_minimal();
	std::string c = std::string(", ") + CODEC_G729 + ")";
	write("voicef.conf", "voice_freq = ( (\"04\", \"*\", \"05\"" + c +
				     ", (\"05\", \"*\", \"04\"" + c + ", (\"06\", \"*\", \"02\"" +
				     c + ", (\"07\", \"longid\", \"03\"" + c +
				     ", (\"08\", \"*\", \"08\"" + c + " );\n");
	// This board has VF ports 4 to 9, so port 8 exists.
	fake_board b({FXS, FXO, VF, VF, VF});
	ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	const voice_freq_record *v = g_config.voice_freq;
	// The rows come in the opposite order to the previous test, yet port 5 is again the caller, so
	// the choice goes by port number, not row order.
	EXPECT_EQ(v[4].am_i_caller, 0);
	EXPECT_EQ(v[5].am_i_caller, 1);
	EXPECT_TRUE(logged("You shouldn`t set params for both pairs!\n"));
	/* a local pair that is not VF drops the row */
	EXPECT_EQ(v[6].set, 0);
	EXPECT_EQ(v[2].set, 0);
	EXPECT_TRUE(logged(
		"ATTENTION!! [02] is not VF, as in /etc/kelp/voicef.conf.. ignore config value\n"));
	/* a long router id gets a block of its own */
	EXPECT_STREQ(v[7].pair_router, "longid");
	// G729's scaling 0 is stored as 0xFF here, as in the codec tests.
	EXPECT_EQ(v[4].codec.jb_scaling, 0xFF);
	/* a port paired with itself: its row is both halves, not the caller */
	EXPECT_EQ(v[8].set, 1);
	EXPECT_STREQ(v[8].pair_chan, "08");
	EXPECT_EQ(v[8].am_i_caller, 0);
}

TEST_F(ConfTest, VoiceFrequencyWithoutListSkipsHwConf)
{
	write_minimal();
	write("hw.conf", "vf_types = ( (\"04\", \"2w\", \"normal\") );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	// Without a voice_freq list hw.conf is not read, so port 4 keeps vf_type 0 rather than the 1
	// of "2w" "normal".
	EXPECT_EQ(b.ab.pchans[4]->vf_type, 0);
}

TEST_F(ConfTest, HotLinesAndAddressBook)
{
	write_minimal();
	std::string longdigits(60, '7');
	// Port 00 has two rows and the later one wins. The 60-digit value is too long for value_buf
	// and is held elsewhere, while short values point into value_buf.
	write("hotline.conf", "hot_line = ( (\"00\", \"#12#\"), (\"02\", \"" + longdigits +
				      "\"), (\"04\", \"1\"), (\"00\", \"*05\") );\n");
	write("addressb.conf",
	      "address_book = ( (\"11\", \"20101\"), (\"12\", \"" + longdigits + "\") );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	EXPECT_EQ(g_config.hot_line[0].set, 1);
	EXPECT_STREQ(g_config.hot_line[0].value, "*05");
	EXPECT_EQ(g_config.hot_line[0].value, g_config.hot_line[0].value_buf);
	EXPECT_STREQ(g_config.hot_line[2].value, longdigits.c_str());
	EXPECT_NE(g_config.hot_line[2].value, g_config.hot_line[2].value_buf);
	EXPECT_EQ(g_config.hot_line[4].set, 0);
	EXPECT_TRUE(logged(
		"ATTENTION!! [04] is not FXS or FXO, as in /etc/kelp/hotline.conf.. ignore config value\n"));

	const address_book_table &book = g_config.address_book;
	ASSERT_EQ(book.count, 2);
	// id_len is the length of the ids: 2 here and 6 below.
	EXPECT_EQ(book.id_len, 2);
	EXPECT_STREQ(book.rows[0].id, "11");
	EXPECT_STREQ(book.rows[0].value, "20101");
	EXPECT_STREQ(book.rows[1].value, longdigits.c_str());
	kelp_conf_free();

	/* ids longer than the inline buffer, and an empty book */
	write("addressb.conf", "address_book = ( (\"123456\", \"1\") );\n");
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	EXPECT_STREQ(g_config.address_book.rows[0].id, "123456");
	EXPECT_EQ(g_config.address_book.id_len, 6);
	kelp_conf_free();
	// An empty list loads and leaves the book empty.
	write("addressb.conf", "address_book = ( );\n");
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	EXPECT_EQ(g_config.address_book.count, 0);
}

TEST_F(ConfTest, CodecLists)
{
	fake_board b(standard_kinds());
	/* no int_codecs is fatal */
	write_minimal();
	// ext_codecs alone does not stand in for the required int_codecs.
	write("codecs.conf", std::string("ext_codecs = ( (") + CODEC_ALAW + ") );\n");
	EXPECT_EQ(kelp_conf_load(&b.ab), -1);
	EXPECT_TRUE(logged("No int_codecs entries in config file"));
	kelp_conf_free();

	/* no ext_codecs switches a complete account off */
	write("main.conf", account("sip_chan = 1;\n"));
	write("codecs.conf",
	      std::string("int_codecs = ( (") + CODEC_G729 + "), (" + CODEC_ALAW + ") );\n");
	captured_log().clear();
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	EXPECT_EQ(g_config.sip.net, 0);
	EXPECT_TRUE(logged("SIP net : 0\n"));
	// With net 0 the dump leaves out every account line.
	EXPECT_FALSE(logged("RegistRar"));
	EXPECT_EQ(g_config.fax.type, 1);
	// int_pt is aLaw's payload type 8, found second in int_codecs.
	EXPECT_EQ(g_config.fax.int_pt, 8);
	EXPECT_EQ(g_config.fax.ext_pt, 0);
	kelp_conf_free();

	/* an unknown codec ends the list for the fax search; 14 rows keep 11 */
	std::string rows;
	// The rows are G729, an unknown g711, aLaw and eleven more G729, fourteen in all. Only the
	// first 11 are kept, so index 11 is 0 in both lists.
	rows += std::string("(") + CODEC_G729 +
		"), (\"g711\", \"20\", 0, \"rtp\", \"fixed\", \"off\", 1, 1, 1, 1)";
	rows += std::string(", (") + CODEC_ALAW + ")";
	for (int i = 0; i < 11; i++)
		rows += std::string(", (") + CODEC_G729 + ")";
	write("codecs.conf", "int_codecs = ( " + rows + " );\next_codecs = ( " + rows + " );\n");
	ASSERT_EQ(kelp_conf_load(&b.ab), 0);
	EXPECT_EQ(g_config.int_codecs[0].type, 2);
	EXPECT_EQ(g_config.int_codecs[1].type, 0);
	EXPECT_EQ(g_config.int_codecs[2].type, 1);
	EXPECT_EQ(g_config.int_codecs[10].type, 2);
	EXPECT_EQ(g_config.int_codecs[11].type, 0);
	EXPECT_EQ(g_config.sip.ext_codecs[11].type, 0);
	// The unknown row at index 1 ends the fax search before aLaw at index 2, so int_pt is 0.
	EXPECT_EQ(g_config.fax.int_pt, 0);
	// main.conf still holds the complete account and ext_codecs is present, so net is back to 1.
	EXPECT_EQ(g_config.sip.net, 1);
	EXPECT_TRUE(logged("codecs_init(): Too many codecs (14) in config - max is 11\n"));
}

/* Addresses of this host's interfaces other than lo. */
std::vector<std::string> local_addresses()
{
	std::vector<std::string> out;
	struct ifaddrs *ifa = nullptr;
	// On failure the list is empty, and the tests that need an address skip.
	if (getifaddrs(&ifa))
		return out;
	for (struct ifaddrs *i = ifa; i; i = i->ifa_next) {
		// Only IPv4 addresses count, and lo is left out by name only.
		if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !strcmp(i->ifa_name, "lo"))
			continue;
		char text[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &((struct sockaddr_in *)i->ifa_addr)->sin_addr, text,
			  sizeof(text));
		out.push_back(text);
	}
	freeifaddrs(ifa);
	return out;
}

TEST_F(ConfTest, RouteTableMatchingNone)
{
	write_minimal();
	/* 127.0.0.1 is on lo, which never counts; an address of the full 15
	 * characters is one */
	write("routet.conf", "route_table = ( (\"1\", \"127.0.0.1\"), (\"2\", \"198.51.100.254\"), "
			     "(\"3\", \"203.113.100.254\") );\n");
	fake_board b(standard_kinds());
	// No row is an address of this host outside lo, so self_values_init fails and audio_init never
	// runs.
	EXPECT_EQ(kelp_conf_load(&b.ab), -1);
	EXPECT_TRUE(logged(
		"self_values_init(): ERROR: No interfaces found with ip from route table\n"));
	EXPECT_FALSE(logged("audio_init()"));
	kelp_conf_free();
	// An empty route_table list fails too, unlike the empty routet.conf of write_minimal, which
	// loads with the defaults.
	write("routet.conf", "route_table = ( );\n");
	EXPECT_EQ(kelp_conf_load(&b.ab), -1);
}

TEST_F(ConfTest, RouteTableBadRowAfterTheLocalAddressFails)
{
	std::vector<std::string> addrs = local_addresses();
	if (addrs.empty())
		GTEST_SKIP() << "no IPv4 interface besides lo";
	write_minimal();
	// The local address comes first, so rows after a match are still checked.
	write("routet.conf", "route_table = ( (\"1\", \"" + addrs[0] +
				     "\"), (\"2\", \"1000.1000.1000.1000\") );\n");
	fake_board b(standard_kinds());
	EXPECT_EQ(kelp_conf_load(&b.ab), -1);
	EXPECT_TRUE(logged("routet_init(): Wrong address (1000.1000.1000.1000) in config\n"));
	EXPECT_FALSE(logged("audio_init()"));
}

TEST_F(ConfTest, RouteTableOneAndTwoLocalAddresses)
{
	std::vector<std::string> addrs = local_addresses();
	if (addrs.empty())
		GTEST_SKIP() << "no IPv4 interface besides lo";
	const std::string &a = addrs[0];
	write_minimal();
	write("routet.conf",
	      "route_table = ( (\"1\", \"198.51.100.254\"), (\"2\", \"" + a + "\") );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	// self_number is the id of the matching row and self_ip is its address. id_len is the length
	// of the ids, here 1.
	EXPECT_STREQ(g_config.self_number, "2");
	EXPECT_STREQ(g_config.self_ip, a.c_str());
	EXPECT_EQ(g_config.route_table.count, 2);
	EXPECT_EQ(g_config.route_table.id_len, 1);
	kelp_conf_free();

	/* two matching rows: the later wins */
	write("routet.conf", "route_table = ( (\"3\", \"" + a +
				     "\"), (\"1\", \"198.51.100.254\"), (\"4\", \"" + a +
				     "\") );\n");
	ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	EXPECT_STREQ(g_config.self_number, "4");
	// self_ip points at the ip text of the matching row itself.
	EXPECT_EQ(g_config.self_ip, g_config.route_table.rows[2].ip);
	kelp_conf_free();

	/* ids longer than the inline buffer; a VF row to this router's id is local */
	write("routet.conf", "route_table = ( (\"1234\", \"" + a + "\") );\n");
	// A voice_freq router id equal to self_number counts as this router: no pair_router is kept,
	// and port 6 gets the mirrored half.
	write("voicef.conf",
	      std::string("voice_freq = ( (\"04\", \"1234\", \"06\", ") + CODEC_ALAW + ") );\n");
	ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	EXPECT_STREQ(g_config.self_number, "1234");
	EXPECT_EQ(g_config.voice_freq[4].pair_router, nullptr);
	EXPECT_EQ(g_config.voice_freq[6].set, 1);
}

/* Runs `body` in a child of its own network namespace; its exit status
 * is the result.  Skips without the rights to make one. */
int in_netns(int (*body)(void *), void *arg)
{
	pid_t pid = fork();
	if (pid == 0) {
		// Exit status 77 means no namespace could be made, and the caller skips.
		if (unshare(CLONE_NEWNET))
			_exit(77);
		// The load runs in the child, so its g_config and interfaces stay there; the parent sees
		// only the exit status.
		_exit(body(arg));
	}
	int status = 0;
	waitpid(pid, &status, 0);
	// 99 marks a child that did not exit normally.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

/* Interface indexes 1, 2, 4 (index 3 removed): the address on index 4 is
 * still found, and so is a second address of that interface. */
int gap_body(void *arg)
{
	ab_t *ab = (ab_t *)arg;
	// kxd2 is made and deleted between kxd1 and kxd3, leaving a gap in the interface indexes. lo
	// is brought up because a new namespace starts with it down.
	const char *setup = "ip link set lo up && "
			    "ip link add kxd1 type bridge && ip link add kxd2 type bridge && "
			    "ip link add kxd3 type bridge && ip link del kxd2 && "
			    "ip addr add 10.77.0.3/24 dev kxd3 && ip link set kxd3 up";
	const char *second = "ip addr add 10.77.1.5/24 dev kxd3";
	if (system(setup) != 0)
		return 77;
	// 78 means no gap appeared. It is not a skip code, so the test fails.
	if (if_nametoindex("kxd3") <= if_nametoindex("kxd1") + 1)
		return 78;
	// Each nonzero return names the step that failed.
	if (kelp_conf_load(ab))
		return 1;
	if (!g_config.self_number || strcmp(g_config.self_number, "7"))
		return 2;
	if (strcmp(g_config.self_ip, "10.77.0.3"))
		return 3;
	kelp_conf_free();
	/* a second address of the same interface counts as well */
	if (system(second) != 0)
		return 77;
	// Rows 7 and 8 now both match, and the later row wins.
	if (kelp_conf_load(ab))
		return 4;
	if (strcmp(g_config.self_number, "8") || strcmp(g_config.self_ip, "10.77.1.5"))
		return 5;
	kelp_conf_free();
	return 0;
}

TEST_F(ConfTest, AddressOnAnInterfaceAfterAnIndexGapIsFound)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a network namespace";
	write_minimal();
	// Row 1's address is never added, so only rows 7 and 8 can match.
	write("routet.conf", "route_table = ( (\"1\", \"10.77.0.1\"), (\"7\", \"10.77.0.3\"),"
			     " (\"8\", \"10.77.1.5\") );\n");
	fake_board b(standard_kinds());
	int rc = in_netns(gap_body, &b.ab);
	if (rc == 77)
		GTEST_SKIP() << "cannot make a network namespace with bridge interfaces";
	EXPECT_EQ(rc, 0);
}

TEST_F(ConfTest, DumpOfAFullConfiguration)
{
	// No write_minimal here: each file is written by hand and routet.conf is empty, so self_number
	// prints as (null).
	write("main.conf",
	      account("log = 5;\nrtp_port_first = 16384;\nrtp_port_last = 16484;\nsip_chan = 1;\n"));
	write("fxo.conf", "fxo_prms = ( (\"02\", \"pulse\") );\n");
	write("routet.conf", "");
	write("rtp.conf", "");
	write("wlec.conf", "");
	write("voicef.conf",
	      std::string("voice_freq = ( (\"04\", \"*\", \"06\", ") + CODEC_G729 +
		      "), (\"05\", \"12\", \"07\", \"g726_32\", \"30\", 2, \"aal2\", \"adaptive\", \"SI\", 1.5, 20, 10, 60) );\n");
	write("hw.conf", "");
	write("hotline.conf", "hot_line = ( (\"00\", \"#12#\"), (\"03\", \"*05\") );\n");
	write("addressb.conf", "address_book = ( (\"11\", \"20101\"), (\"12\", \"30102\") );\n");
	write("codecs.conf", std::string("int_codecs = ( (") + CODEC_ALAW + "), (" + CODEC_G729 +
				     ") );\next_codecs = ( (" + CODEC_G729 + ") );\n");
	fake_board b(standard_kinds());
	ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	// Codec lines show type, period, payload type in hex (18 is 0x12), jb_type:jb_adapt, then
	// scaling, init, min and max. The same 0xFF scaling prints as -1 in codec lines and as 255 in
	// VoiceF lines. The 04-06 row adds a mirrored line for 06, which is the caller; the 05 row on
	// router 12 adds none.
	EXPECT_EQ(captured_log(),
		  "=========================\n"
		  "(null)[127.0.0.1] : log[5] : ports[16384:16484]\n"
		  "t:1/sz5/pt:0x8__[1:1]::[16:160:80:480]\n"
		  "t:2/sz5/pt:0x12__[0:0]::[-1:320:320:320]\n"
		  "SIP net : 1\n"
		  "\tCodecs:\n"
		  "t:2/sz5/pt:0x12__[0:0]::[-1:320:320:320]\n"
		  "\tRegistRar   : 'sip:reg.example.net'\n"
		  "\tUser_name   : 'alice'\n"
		  "\tUser_URI    : 'sip:alice@reg.example.net'\n"
		  "\tSIP_channel : '1'\n"
		  "AddressBook :\n"
		  "\t1/\"11\" : 20101\n"
		  "\t2/\"12\" : 30102\n"
		  "HotLine :\n"
		  "\t0 : #12#\n"
		  "\t3 : *05\n"
		  "VoiceF :\n"
		  "t2/s5/up18__[0:0]::[255:320:320:320]__i4/id\"04\":(null):06/aic_0\n"
		  "t8/s6/up2__[1:2]::[24:160:80:480]__i5/id\"05\":12:07/aic_1\n"
		  "t2/s5/up18__[0:0]::[255:320:320:320]__i6/id\"06\":(null):04/aic_1\n"
		  "=========================\n");
	// ext_codecs holds only G729, so the external fax payload type stays 0.
	EXPECT_EQ(g_config.fax.ext_pt, 0);
	EXPECT_EQ(g_config.fax.int_pt, 8);

	/* the route table closes the dump; the log level -1 prints as "no" */
	std::vector<std::string> addrs = local_addresses();
	if (addrs.empty())
		return;
	kelp_conf_free();
	// main.conf has no ports this time, so they print as 0:0.
	write("main.conf", "log = -1;\n");
	write("voicef.conf", "");
	write("hotline.conf", "");
	write("addressb.conf", "");
	write("routet.conf",
	      "route_table = ( (\"1\", \"198.51.100.254\"), (\"2\", \"" + addrs[0] + "\") );\n");
	captured_log().clear();
	ASSERT_EQ(kelp_conf_load(&b.ab), 0) << captured_log();
	// self_number now prints before the brackets. The HotLine and VoiceF headers appear even when
	// empty, AddressBook only with entries, and route rows are numbered from 1.
	EXPECT_EQ(captured_log(), "=========================\n"
				  "2[" + addrs[0] +
					  "] : log[no] : ports[0:0]\n"
					  "t:1/sz5/pt:0x8__[1:1]::[16:160:80:480]\n"
					  "t:2/sz5/pt:0x12__[0:0]::[-1:320:320:320]\n"
					  "SIP net : 0\n"
					  "HotLine :\n"
					  "VoiceF :\n"
					  "RouteTable :\n"
					  "\t1/\"1\" : 198.51.100.254\n"
					  "\t2/\"2\" : " +
					  addrs[0] +
					  "\n"
					  "=========================\n");
}

} // namespace
