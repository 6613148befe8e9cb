/* Built-in codec table and the codec rows of the configuration. */
#ifndef KELP_CODEC_H
#define KELP_CODEC_H

#include <libconfig.h>

#include "ab_records.h"

/* Codec types of codec_record.type; 0 is an empty row and ends a list. */
enum kelp_codec_type {
	KELP_COD_NONE = 0,
	KELP_COD_ALAW = 1,
	KELP_COD_G729 = 2,
	KELP_COD_G729E = 3,
	KELP_COD_ILBC_133 = 4,
	KELP_COD_G723 = 5,
	KELP_COD_G726_16 = 6,
	KELP_COD_G726_24 = 7,
	KELP_COD_G726_32 = 8,
	KELP_COD_G726_40 = 9,
};

#define KELP_CODECS_MAX 12  /* rows of codec_table and of a codec list */
#define KELP_CODEC_ELEMS 10 /* elements of one codec in a config row */

/* One row of the built-in table: SDP name, fmtp and clock rate. */
typedef struct codec_table_record {
	int type;
	char name[15];
	char fmtp[21];
	int rate;
} codec_table_record;

extern codec_table_record codec_table[KELP_CODECS_MAX];

/* Zeroes the 12 rows of the table and writes the nine codecs; 0. */
int kelp_codec_names_fill(codec_table_record *table);

/* Fills `out` from the ten elements of `row` that begin at `first`.
 * Unknown words leave their field unchanged; reports nothing. */
void codec_from_setting(const config_setting_t *row, int first, codec_record *out);

/* 1 when `row` holds ten codec elements from `first` on, of the types
 * codec_from_setting() reads (words as strings, the rest numbers). */
int kelp_codec_row_valid(const config_setting_t *row, int first);

#endif
