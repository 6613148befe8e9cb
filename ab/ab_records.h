/* Records shared by the board library and the voice daemon.
 *
 * The daemon fills them from its configuration; the board library only
 * reads them when it sets up a channel's media.
 */
#ifndef KX_AB_RECORDS_H
#define KX_AB_RECORDS_H

#include <stdint.h>

/* One configured codec.  The last five fields are the jitter-buffer
 * settings handed to ab_media_jb_tune(), in this order. */
typedef struct codec_record {
	int type;           /* codec type 1..9, 0 empty / end of a list */
	int period;         /* packet-time code 0..9 */
	int bitpack;        /* 0 "rtp", 1 "aal2" */
	int pt;             /* payload type offered */
	int neg_pt;         /* payload type negotiated for a call */
	int jb_type;        /* 0 fixed, 1 adaptive */
	int jb_adapt;       /* 0 off, 1 on, 2 SI */
	uint8_t jb_scaling; /* units of 1/16, 0xFF when configured as 0 */
	uint16_t jb_init;   /* units of 1/8 ms */
	uint16_t jb_min;
	uint16_t jb_max;
} codec_record;

/* Audio settings of one channel. */
typedef struct rtp_prms_record {
	int enc_gain;
	int dec_gain;
	int vad;     /* 0 off, 1 on, 2 g711, 3 CNG_only, 4 SC_only */
	uint8_t hpf; /* high-pass filter flag */
} rtp_prms_record;

/* Line echo canceller settings of one channel. */
typedef struct wlec_prms_record {
	int mode; /* 1 off, 2 NE, 3 NFE (0 also off) */
	int nlp;  /* 0 on, 1 off */
	int w1;   /* window sizes in ms */
	int w2;
	int w3;
} wlec_prms_record;

#endif
