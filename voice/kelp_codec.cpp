/* Built-in codec table and the codec rows of the configuration. */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "kelp_codec.h"

// Every row past the filled codecs keeps type 0 (KELP_COD_NONE), which ends a list.
codec_table_record codec_table[KELP_CODECS_MAX];

static void codec_row_set(codec_table_record *row, int type, const char *name, const char *fmtp)
{
	// The snprintf calls cut long text to fit name[15] and fmtp[21] and always leave it
	// terminated; the clock rate is 8000 for every row.
	row->type = type;
	snprintf(row->name, sizeof(row->name), "%s", name);
	snprintf(row->fmtp, sizeof(row->fmtp), "%s", fmtp);
	row->rate = 8000;
}

int kelp_codec_names_fill(codec_table_record *table)
{
	// Zeroing all KELP_CODECS_MAX rows first leaves rows 9 to 11 empty, so readers stop after the
	// nine codecs.
	memset(table, 0, sizeof(codec_table_record) * KELP_CODECS_MAX);
	codec_row_set(&table[0], KELP_COD_ALAW, "PCMA", "");
	codec_row_set(&table[1], KELP_COD_G729, "G729", "");
	codec_row_set(&table[2], KELP_COD_G729E, "G729E", "");
	codec_row_set(&table[3], KELP_COD_G723, "G723", "");
	codec_row_set(&table[4], KELP_COD_ILBC_133, "iLBC", "mode=30");
	codec_row_set(&table[5], KELP_COD_G726_16, "G726-16", "");
	codec_row_set(&table[6], KELP_COD_G726_24, "G726-24", "");
	codec_row_set(&table[7], KELP_COD_G726_32, "G726-32", "");
	codec_row_set(&table[8], KELP_COD_G726_40, "G726-40", "");
	return 0;
}

typedef struct codec_word {
	const char *word;
	int value;
} codec_word;

static const codec_word codec_type_words[] = {
	{"aLaw", KELP_COD_ALAW},       {"g729", KELP_COD_G729},
	{"g729e", KELP_COD_G729E},     {"iLBC_133", KELP_COD_ILBC_133},
	{"g723", KELP_COD_G723},       {"g726_16", KELP_COD_G726_16},
	{"g726_24", KELP_COD_G726_24}, {"g726_32", KELP_COD_G726_32},
	{"g726_40", KELP_COD_G726_40}, {NULL, 0}};

// Periods map to an index, not to milliseconds: "20" stores 5 and "2.5" stores 0.
static const codec_word codec_period_words[] = {{"2.5", 0}, {"5", 1},  {"5.5", 2}, {"10", 3},
						{"11", 4},  {"20", 5}, {"30", 6},  {"40", 7},
						{"50", 8},  {"60", 9}, {NULL, 0}};

static const codec_word codec_bitpack_words[] = {{"rtp", 0}, {"aal2", 1}, {NULL, 0}};

static const codec_word codec_jb_type_words[] = {{"fixed", 0}, {"adaptive", 1}, {NULL, 0}};

static const codec_word codec_jb_adapt_words[] = {{"off", 0}, {"on", 1}, {"SI", 2}, {NULL, 0}};

/* A word that matches none leaves the field as it was. */
static void codec_word_set(const config_setting_t *row, int idx, const codec_word *words,
			   int *field)
{
	const char *s = config_setting_get_string_elem(row, idx);
	if (!s)
		return;
	// The scan stops at the NULL word that ends each table.
	for (const codec_word *w = words; w->word; w++) {
		if (!strcmp(s, w->word)) {
			*field = w->value;
			return;
		}
	}
}

/* Milliseconds to 1/8 ms in 16 bits. */
static uint16_t codec_ms8(const config_setting_t *row, int idx)
{
	long long v = config_setting_get_int_elem(row, idx);
	// Traced: 20 ms gives 160, 9000 ms gives 72000 & 0xFFFF = 6464, and -1 gives 0xFFF8.
	return (uint16_t)((unsigned long long)(v * 8) & 0xFFFF);
}

void codec_from_setting(const config_setting_t *row, int first, codec_record *out)
{
	// Element order from `first`: type, period, pt, bitpack, jitter type, adaptation, scaling,
	// then initial, minimum and maximum delay; kelp_codec_row_valid checks the same layout.
	codec_word_set(row, first, codec_type_words, &out->type);
	codec_word_set(row, first + 1, codec_period_words, &out->period);
	out->pt = config_setting_get_int_elem(row, first + 2);
	codec_word_set(row, first + 3, codec_bitpack_words, &out->bitpack);
	codec_word_set(row, first + 4, codec_jb_type_words, &out->jb_type);
	codec_word_set(row, first + 5, codec_jb_adapt_words, &out->jb_adapt);

	/* Scaling in 1/16: a real with an integer part counts as a real,
	 * anything else is read as an integer (a real reads as 0 then). */
	float f = (float)config_setting_get_float_elem(row, first + 6);
	long long scaled;
	// A NaN or too large value fails the comparison and becomes 0, so the cast below never sees
	// it.
	if (!(fabsf(f) < (float)(INT_MAX / 16)))
		scaled = 0;
	else if ((int)f != 0)
		scaled = (long long)(f * 16.0f);
	else
		scaled = (long long)config_setting_get_int_elem(row, first + 6) * 16;
	// Only the low 8 bits stay, and 0 stands for 0xFF. Traced: 1.5 gives 24, integer 2 gives 32,
	// and 16.0 gives 256, whose low byte 0 becomes 0xFF.
	uint8_t sc = (uint8_t)((unsigned long long)scaled & 0xFF);
	out->jb_scaling = sc ? sc : 0xFF;

	out->jb_init = codec_ms8(row, first + 7);
	out->jb_min = codec_ms8(row, first + 8);
	out->jb_max = codec_ms8(row, first + 9);
}

int kelp_codec_row_valid(const config_setting_t *row, int first)
{
	// Offsets from `first`: strings at 0, 1, 3, 4 and 5, integers at 2, 7, 8 and 9; element 6 may
	// be either kind.
	static const int word_elems[] = {0, 1, 3, 4, 5};
	static const int int_elems[] = {2, 7, 8, 9};

	if (!row || !config_setting_is_aggregate(row))
		return 0;
	// The length check comes first, so every element fetched below exists.
	if (config_setting_length(row) < first + KELP_CODEC_ELEMS)
		return 0;
	for (int i : word_elems) {
		const config_setting_t *e = config_setting_get_elem(row, first + i);
		if (!e || config_setting_type(e) != CONFIG_TYPE_STRING)
			return 0;
	}
	for (int i : int_elems) {
		const config_setting_t *e = config_setting_get_elem(row, first + i);
		if (!e || config_setting_type(e) != CONFIG_TYPE_INT)
			return 0;
	}
	const config_setting_t *e = config_setting_get_elem(row, first + 6);
	if (!e || (config_setting_type(e) != CONFIG_TYPE_INT &&
		   config_setting_type(e) != CONFIG_TYPE_FLOAT))
		return 0;
	return 1;
}
