/* kelp's codec table and the codec rows of the configuration. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "kelp_codec.h"
#include "kelp_libconfig.h"

namespace {

/* Parses `row` (a libconfig list text) and fills a zeroed record from the
 * element `first` on. */
codec_record codec_of(const std::string &row, int first = 0, int *valid = nullptr)
{
	config_t cfg;
	codec_record out;
	// Zeroing first makes every field that codec_from_setting leaves alone read as 0, which the
	// unknown-word case and the neg_pt check depend on.
	memset(&out, 0, sizeof(out));
	kelp_config_init(&cfg);
	// Wrapping the list as the value of a setting named r lets config_lookup find it, so the row
	// text must be a complete libconfig value.
	std::string text = "r = " + row + ";";
	// EXPECT rather than ASSERT, so a parse failure still returns: r is then not found, and the
	// caller gets the zeroed record with *valid untouched.
	EXPECT_EQ(config_read_string(&cfg, text.c_str()), CONFIG_TRUE) << text;
	config_setting_t *r = config_lookup(&cfg, "r");
	if (r) {
		// Written only when the setting exists, so callers seed valid with a value the check never
		// returns to tell the two cases apart.
		if (valid)
			*valid = kelp_codec_row_valid(r, first);
		// codec_from_setting is called whether or not the row check passed; tests that need the
		// verdict read valid separately.
		codec_from_setting(r, first, &out);
	}
	config_destroy(&cfg);
	return out;
}

// One row's expected record, in the row's element order. The last four fields are compared with
// jb_scaling, jb_init, jb_min and jb_max. Sizes are eight times the row's numbers and kept in 16
// bits, so 8193 gives 65544, kept as 8.
struct codec_case {
	const char *row;
	int type, period, pt, bitpack, jb_type, jb_adapt;
	int scaling, init, min, max;
};

TEST(CodecFromSetting, RowsGiveTheirRecords)
{
	// Sizes 20, 10 and 60 become 160, 80 and 480. The scaling is sixteen times the row's value (1
	// gives 16, 1.5 gives 24), and a result of 0 is stored as 0xFF. "on", "off" and "SI" give
	// jb_adapt 1, 0 and 2, and "aal2" gives bitpack 1.
	const codec_case cases[] = {
		{"(\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60)", 1, 5, 8, 0,
		 1, 1, 16, 160, 80, 480},
		{"(\"g729\", \"20\", 18, \"rtp\", \"fixed\", \"off\", 0, 40, 40, 40)", 2, 5, 18, 0,
		 0, 0, 0xFF, 320, 320, 320},
		/* a real scaling counts as a real, an integer as an integer */
		{"(\"g729e\", \"2.5\", 96, \"aal2\", \"adaptive\", \"SI\", 1.5, 1, 2, 3)", 3, 0, 96,
		 1, 1, 2, 24, 8, 16, 24},
		{"(\"iLBC_133\", \"60\", 97, \"rtp\", \"fixed\", \"on\", 2, 0, 0, 0)", 4, 9, 97, 0,
		 0, 1, 32, 0, 0, 0},
		/* a real below 1 reads as the integer 0 */
		{"(\"g723\", \"5.5\", 4, \"rtp\", \"fixed\", \"off\", 0.5, 0, 0, 0)", 5, 2, 4, 0, 0,
		 0, 0xFF, 0, 0, 0},
		/* only the low 8 bits of the scaling stay; 16 * 16 is 0 and so 0xFF */
		{"(\"g726_16\", \"11\", 98, \"rtp\", \"fixed\", \"off\", 16, 0, 0, 0)", 6, 4, 98, 0,
		 0, 0, 0xFF, 0, 0, 0},
		/* jitter-buffer sizes are kept in 16 bits */
		{"(\"g726_40\", \"50\", 99, \"rtp\", \"fixed\", \"off\", 1, 8192, 8193, 10000)", 9,
		 8, 99, 0, 0, 0, 16, 0, 8, 14464},
		/* unknown words leave their fields at 0 */
		{"(\"g711\", \"25\", 0, \"udp\", \"smart\", \"ON\", 1, 20, 10, 60)", 0, 0, 0, 0, 0,
		 0, 16, 160, 80, 480},
	};
	for (const codec_case &c : cases) {
		SCOPED_TRACE(c.row);
		codec_record r = codec_of(c.row);
		EXPECT_EQ(r.type, c.type);
		EXPECT_EQ(r.period, c.period);
		EXPECT_EQ(r.pt, c.pt);
		EXPECT_EQ(r.bitpack, c.bitpack);
		// No row element reaches neg_pt, so it keeps the zero the helper put there.
		EXPECT_EQ(r.neg_pt, 0);
		EXPECT_EQ(r.jb_type, c.jb_type);
		EXPECT_EQ(r.jb_adapt, c.jb_adapt);
		EXPECT_EQ(r.jb_scaling, c.scaling);
		EXPECT_EQ(r.jb_init, c.init);
		EXPECT_EQ(r.jb_min, c.min);
		EXPECT_EQ(r.jb_max, c.max);
	}
}

TEST(CodecFromSetting, WordsOfEveryField)
{
	// A word's index in this list is the value stored for it, so "20" is 5 and "60" is 9. An
	// unknown word such as "25" also leaves 0, the same as "2.5".
	const char *periods[] = {"2.5", "5", "5.5", "10", "11", "20", "30", "40", "50", "60"};
	for (int i = 0; i < 10; i++) {
		std::string row = std::string("(\"aLaw\", \"") + periods[i] +
				  "\", 8, \"rtp\", \"fixed\", \"off\", 1, 1, 1, 1)";
		EXPECT_EQ(codec_of(row).period, i) << periods[i];
	}
	// Types are numbered from 1 in this order; 0 is what an unknown name such as "g711" leaves.
	const char *types[] = {"aLaw",    "g729",    "g729e",   "iLBC_133", "g723",
			       "g726_16", "g726_24", "g726_32", "g726_40"};
	for (int i = 0; i < 9; i++) {
		std::string row = std::string("(\"") + types[i] +
				  "\", \"20\", 8, \"rtp\", \"fixed\", \"off\", 1, 1, 1, 1)";
		EXPECT_EQ(codec_of(row).type, i + 1) << types[i];
	}
}

TEST(CodecFromSetting, VoiceFrequencyRowsStartAtElementThree)
{
	// Starts at 0 and must come out 1, showing that the check also begins at element 3.
	int valid = 0;
	// Elements 0 to 2 are the own port, the router and the pair port. With first = 3 the codec
	// starts at "g726_32", so "30" gives period 6 and 60 gives jb_max 480.
	codec_record r = codec_of("(\"04\", \"*\", \"06\", \"g726_32\", \"30\", 2, \"rtp\", "
				  "\"adaptive\", \"on\", 1, 20, 10, 60)",
				  3, &valid);
	EXPECT_EQ(valid, 1);
	EXPECT_EQ(r.type, 8);
	EXPECT_EQ(r.period, 6);
	EXPECT_EQ(r.pt, 2);
	EXPECT_EQ(r.jb_max, 480);
}

// A valid row has exactly ten elements: two strings, an integer, three strings, an integer or real
// scaling and three integers. A bare string or an empty list fails too.
TEST(CodecRowValid, RefusesRowsOfAnotherLayout)
{
	struct {
		const char *row;
		int valid;
	} cases[] = {
		{"(\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60)", 1},
		{"(\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1.5, 20, 10, 60)", 1},
		{"(\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10)", 0},
		{"()", 0},
		{"(1, \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60)", 0},
		{"(\"aLaw\", 20, 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60)", 0},
		{"(\"aLaw\", \"20\", \"8\", \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60)", 0},
		{"(\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", \"1\", 20, 10, 60)", 0},
		{"(\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20.0, 10, 60)", 0},
		{"\"aLaw\"", 0},
	};
	for (const auto &c : cases) {
		// -1 is never a verdict, so a changed value also shows that the check ran.
		int valid = -1;
		codec_of(c.row, 0, &valid);
		EXPECT_EQ(valid, c.valid) << c.row;
	}
}

TEST(CodecTable, FillGivesTheNineCodecsInTableOrder)
{
	codec_table_record t[KELP_CODECS_MAX];
	// Filling with 0x5A shows that the fill writes every entry, including the unused ones after
	// the ninth.
	memset(t, 0x5A, sizeof(t));
	EXPECT_EQ(kelp_codec_names_fill(t), 0);
	// Table order differs from type order: G723 (type 5) comes before iLBC (type 4), and only iLBC
	// carries an fmtp string.
	struct {
		int type;
		const char *name;
		const char *fmtp;
	} rows[] = {
		{1, "PCMA", ""},    {2, "G729", ""},        {3, "G729E", ""},
		{5, "G723", ""},    {4, "iLBC", "mode=30"}, {6, "G726-16", ""},
		{7, "G726-24", ""}, {8, "G726-32", ""},     {9, "G726-40", ""},
	};
	for (int i = 0; i < 9; i++) {
		EXPECT_EQ(t[i].type, rows[i].type) << i;
		EXPECT_STREQ(t[i].name, rows[i].name) << i;
		EXPECT_STREQ(t[i].fmtp, rows[i].fmtp) << i;
		EXPECT_EQ(t[i].rate, 8000) << i;
	}
	for (int i = 9; i < KELP_CODECS_MAX; i++) {
		EXPECT_EQ(t[i].type, 0);
		EXPECT_STREQ(t[i].name, "");
		EXPECT_EQ(t[i].rate, 0);
	}
}

} // namespace
