/* kelp's configuration: read once at start from /etc/kelp/ into g_config,
 * read-only afterwards. */
#ifndef KELP_CONF_H
#define KELP_CONF_H

#include <stdint.h>

#include "ab.h"
#include "ab_records.h"
#include "kelp_codec.h"

#define KELP_CHANS_MAX 32 /* ports 0..31; rows of the per-channel tables */

typedef struct route_record {
	char *id; /* router id: id_buf, or a block when id_len > 3 */
	char id_buf[4];
	char ip[16]; /* IPv4 address text */
} route_record;

typedef struct address_book_record {
	char *id; /* id_buf, or a block when id_len > 4 */
	char id_buf[8];
	char *value; /* digits: value_buf, or a block when longer than 38 */
	char value_buf[40];
} address_book_record;

typedef struct hot_line_record {
	int set;
	char *value; /* digits dialled automatically */
	char value_buf[40];
} hot_line_record;

typedef struct voice_freq_record {
	int set;
	int vf_type; /* 0 4w normal, 1 2w normal, 2 4w transit, 3 2w transit */
	int am_i_caller;
	char own_chan[3];
	char *pair_router; /* NULL when the pair is on this router */
	char pair_router_buf[4];
	char pair_chan[3];
	codec_record codec;
} voice_freq_record;

typedef struct fax_record {
	int type; /* always 1 (aLaw) */
	int int_pt;
	int ext_pt;
} fax_record;

typedef struct sip_account_record {
	uint8_t net; /* 1 when the account is complete and usable */
	codec_record ext_codecs[KELP_CODECS_MAX];
	char registrar[50];
	char username[50];
	char password[30];
	char uri[70];
	uint8_t chan; /* FXS port that rings for the SIP server's calls */
} sip_account_record;

typedef struct address_book_table {
	uint8_t id_len;
	int count;
	address_book_record *rows;
} address_book_table;

typedef struct route_table_table {
	uint8_t id_len;
	int count;
	route_record *rows;
} route_table_table;

typedef struct kelp_config {
	char *self_number; /* into route_table, NULL without a table */
	char *self_ip;     /* into route_table, or self_ip_buf */
	char self_ip_buf[16];
	int8_t log; /* -1 no logging */
	codec_record int_codecs[KELP_CODECS_MAX];
	fax_record fax;
	int rtp_port_first;
	int rtp_port_last;
	sip_account_record sip;
	address_book_table address_book;
	route_table_table route_table;
	hot_line_record hot_line[KELP_CHANS_MAX];
	voice_freq_record voice_freq[KELP_CHANS_MAX];
	rtp_prms_record rtp_prms[KELP_CHANS_MAX];
	wlec_prms_record wlec_prms[KELP_CHANS_MAX];
	int fxo_prms[KELP_CHANS_MAX]; /* 1 pulse, 0 tone */
	uint8_t sip_tos;
	uint8_t rtp_tos;
} kelp_config;

extern kelp_config g_config;

/* Reads the ten files; 0 or -1 after the loaders' messages.  Writes the
 * dump on both results.  Sets the board channels' vf_type from hw.conf. */
int kelp_conf_load(ab_t *ab);
/* Releases every block of g_config and zero-fills it. */
void kelp_conf_free(void);
/* Writes g_config to the log at level 3. */
void kelp_conf_dump(void);

#endif
