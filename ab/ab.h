/* Analog board library.
 *
 * Turns the telephony boards into one board set (ab_t), one record per
 * VINETIC chip (ab_dev_t) and one per port (ab_chan_t), and drives the
 * chips through the TAPI and VINETIC drivers.  No threads, no output of
 * its own: every call returns 0 on success and nonzero on failure, and a
 * failure leaves its kind in ab_err_idx and its text in ab_err_str.
 *
 * Error kinds (ab_err_idx):
 *   1 a driver request failed, 2 out of memory, 3 a file or device node
 *   could not be opened or read, 4 bad argument or unusable board set,
 *   5 no telephony board on the PCI bus (bring-up only).
 */
#ifndef KX_AB_H
#define KX_AB_H

#include <stdint.h>

#include "ab_records.h"

#define AB_ERR_STR_SIZE 256
#define AB_PORTS_MAX 32

enum ab_err_e {
	ab_err_NONE = 0,
	ab_err_IOCTL = 1,
	ab_err_MEMORY = 2,
	ab_err_FILE = 3,
	ab_err_BAD_PARAM = 4,
	ab_err_NO_BOARDS = 5,
};

/* Kind of a chip (ab_dev_t.type). */
enum ab_dev_type_e {
	ab_dev_type_FXO = 0,
	ab_dev_type_FXS = 1,
	ab_dev_type_VF = 2,
};

/* Cached line state of a channel. */
enum ab_chan_linefeed_e {
	ab_chan_linefeed_DISABLED = 0,
	ab_chan_linefeed_STANDBY = 1,
	ab_chan_linefeed_ACTIVE = 2,
};

enum ab_chan_ring_e {
	ab_chan_ring_MUTE = 0,
	ab_chan_ring_RINGING = 1,
};

enum ab_chan_tone_e {
	ab_chan_tone_MUTE = 0,
	ab_chan_tone_DIAL = 1,
	ab_chan_tone_BUSY = 2,
	ab_chan_tone_RINGBACK = 3,
};

enum ab_chan_hook_e {
	ab_chan_hook_ONHOOK = 0,
	ab_chan_hook_OFFHOOK = 1,
};

/* Voice-frequency wire type (ab_chan_t.vf_type). */
enum ab_chan_vf_type_e {
	ab_chan_vf_type_4WN = 0, /* four-wire normal */
	ab_chan_vf_type_2WN = 1, /* two-wire normal */
	ab_chan_vf_type_4WT = 2, /* four-wire transit */
	ab_chan_vf_type_2WT = 3, /* two-wire transit */
};

/* Library event ids (ab_dev_event_t.id). */
enum ab_dev_event_e {
	ab_dev_event_NONE = 0,
	ab_dev_event_UNKNOWN = 1,
	ab_dev_event_FXO_RINGING = 2,
	ab_dev_event_FXS_DIGIT_TONE = 3,
	ab_dev_event_FXS_DIGIT_PULSE = 4,
	ab_dev_event_FXS_ONHOOK = 5,
	ab_dev_event_FXS_OFFHOOK = 6,
	ab_dev_event_FM_CED = 7,
	ab_dev_event_COD = 8,
	ab_dev_event_TONE = 9,
};

/* Flags added to a DTMF digit's data. */
#define AB_DIGIT_FLAG_LOCAL 0x200   /* driver data bit 0, logged as "l" */
#define AB_DIGIT_FLAG_NETWORK 0x100 /* driver data bit 1, logged as "n" */

typedef struct ab_s ab_t;
typedef struct ab_dev_s ab_dev_t;

typedef struct ab_chan_s {
	int idx;          /* chip channel: 1 or 2 */
	uint8_t abs_idx;  /* port number 0..31 */
	ab_dev_t *parent; /* the chip */
	int vf_type;      /* written by the user before ab_chan_cram_load() */
	int rtp_fd;       /* channel node /dev/vin<n><c> */
	int tone;
	int ring;
	int hook;
	int linefeed;
	int is_up; /* 1 while the coder runs */
	int con_N; /* connections ended since creation */

	/* statistics, averaged over the connections */
	uint32_t PksAvg;
	double invPC;
	double latePC;
	double earlyPC;
	double resyncPC;

	/* jitter buffer, as the driver last reported it */
	int tp; /* 0 fixed, 1 adaptive */
	uint16_t BS;
	uint16_t maxBS;
	uint16_t minBS;
	uint16_t POD;
	uint16_t maxPOD;
	uint16_t minPOD;
	uint32_t nPks;
	uint16_t nInv;
	uint16_t nLate;
	uint16_t nEarly;
	uint16_t nResync;
	uint32_t nIsUn;
	uint32_t nIsNoUn;
	uint32_t nIsIncr;
	uint32_t nSkDecr;
	uint32_t nDsDecr;
	uint32_t nDsOwrf;
	uint32_t nSid;
	uint32_t nRecvBytesH;
	uint32_t nRecvBytesL;

	/* RTCP */
	uint32_t ssrc;
	uint32_t rtp_ts;
	uint32_t psent;
	uint32_t osent;
	uint32_t rtcp_word24;
	uint8_t fraction;
	uint32_t lost;
	uint32_t last_seq;
	uint32_t jitter;

	void *ctx; /* the user's; never read or freed here */
} ab_chan_t;

struct ab_dev_s {
	int idx;  /* chip number from 1, also in its node names */
	int type; /* ab_dev_type_e */
	ab_t *parent;
	int cfg_fd; /* chip node /dev/vin<n>0: events and GPIO */
};

struct ab_s {
	int devs_num;
	ab_dev_t *devs;
	int chans_num; /* 2 * devs_num */
	ab_chan_t *chans;
	ab_chan_t *pchans[AB_PORTS_MAX]; /* by port number, NULL when none */
	int chans_per_dev;               /* 2 */
};

typedef struct ab_dev_event_s {
	int id;       /* ab_dev_event_e */
	uint8_t ch;   /* 0: chip channel 2 (chans[2k]), 1: chip channel 1 */
	uint8_t more; /* nonzero while the chip holds further events */
	int data;
} ab_dev_event_t;

/* Error report of the last failing call; never cleared by a success. */
extern int ab_err_idx;
extern char ab_err_str[AB_ERR_STR_SIZE];
extern int ab_err_extra;

/* Board records. */
ab_t *ab_create(void);
void ab_destroy(ab_t **ab);

/* Hardware events.  *chan_available becomes 1 when the driver named the
 * channel; otherwise the event belongs to the chip's first record. */
int ab_dev_event_get(ab_dev_t *dev, ab_dev_event_t *evt, unsigned char *chan_available);
int ab_dev_events_drain(ab_dev_t *dev);

/* Line control. */
int ab_line_feed_set(ab_chan_t *chan, int feed);
int ab_line_ring_set(ab_chan_t *chan, int ring);
int ab_line_tone_set(ab_chan_t *chan, int tone);
int ab_line_hook_set(ab_chan_t *chan, int hook);
/* At most 30 digits; first == 0 dials with the default timing 100/100. */
int ab_line_dial(ab_chan_t *chan, signed char count, const char *digits, signed char first,
		 signed char second, signed char mode);
int ab_line_tone_char_play(ab_chan_t *chan, char c, int local);

/* Media set-up. */
int ab_media_rtp_tune(ab_chan_t *chan, const codec_record *cod, const codec_record *fcod,
		      const rtp_prms_record *audio);
/* Reads the jitter-buffer part of the codec record. */
int ab_media_jb_tune(ab_chan_t *chan, const codec_record *jb);
int ab_media_wlec_tune(ab_chan_t *chan, const wlec_prms_record *wlec);
int ab_media_switch(ab_chan_t *chan, unsigned char on);
int ab_media_volume_set(ab_chan_t *chan, int enc_gain, int dec_gain);
int ab_media_hold_set(ab_chan_t *chan, unsigned char hold);
int ab_media_fax_preset(ab_chan_t *chan);

/* Channel statistics: fresh figures while the coder runs, the last
 * connection's otherwise. */
int ab_stat_jb_refresh(ab_chan_t *chan);
int ab_stat_rtcp_refresh(ab_chan_t *chan);

/* Voice-frequency chip preparation.  `path` is the router's path of the
 * coefficient file (e.g. "/lib/firmware/cramfw_vfn4.bin"); the library
 * puts it under KX_ROOT itself. */
int ab_chan_cram_load(ab_chan_t *chan, const char *path);
int dev_gpio_reset(ab_t *ab);
void vin_lasterr_get(int fd);

/* Hardware bring-up, once per process before ab_create(): checks the PCI
 * bus, reloads the drivers and makes the device nodes, then gives every
 * chip and channel its firmware and basic settings.  `vf_types` holds the
 * VF wire type by port number (32 entries).  Flags skip steps. */
#define AB_HW_SKIP_LOAD_MODULES 0x1  /* no driver reload, no nodes */
#define AB_HW_SKIP_BASICDEV_INIT 0x2 /* no chip reset and bus set-up */
#define AB_HW_SKIP_CHAN_INIT 0x4     /* no channel firmware and settings */
int ab_hardware_init(const int *vf_types, int flags);

#endif
