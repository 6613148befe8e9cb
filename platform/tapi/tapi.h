/* Requests of the voice chips' drivers as the board library uses them.
 *
 * TAPI driver requests (type 'q') and VINETIC driver requests (type 'V'),
 * written as the router's literal numbers (MIPS encoding: bits 29-31
 * direction, 1 none, 2 read, 4 write; bits 16-28 size; then type and
 * number).  The drivers encode a pointer argument with size 4 whatever the
 * record's length, so the size field does not tell a record's size: the
 * table in tapi_reqs.h does.  "value" requests take the number itself as
 * argument, all others a pointer to the record named.
 *
 * Records are little-endian and laid out as on the router.  A record that
 * carries a buffer address holds a pointer-sized field on the host; its
 * 32-bit layout is asserted only where pointers are 32 bits.
 *
 * Plain C so that C and C++ callers share it.
 */
#ifndef KX_TAPI_H
#define KX_TAPI_H

#include <stdint.h>

/* ---- TAPI: events (chip node) ---- */
#define IFX_TAPI_EVENT_GET 0x200071C0u /* tapi_event_t */

/* ---- TAPI: line control (channel node) ---- */
#define IFX_TAPI_LINE_FEED_SET 0x20007101u      /* value: IFX_TAPI_LINE_FEED_* */
#define IFX_TAPI_RING_START 0x20007187u         /* value 0 */
#define IFX_TAPI_RING_STOP 0x20007188u          /* value 0 */
#define IFX_TAPI_TONE_DIALTONE_PLAY 0x200071A3u /* value 0 */
#define IFX_TAPI_TONE_BUSY_PLAY 0x200071A1u     /* value 0 */
#define IFX_TAPI_TONE_RINGBACK_PLAY 0x200071A2u /* value 0 */
#define IFX_TAPI_TONE_LOCAL_PLAY 0x8001719Bu    /* value: tone index, 0 stops */
#define IFX_TAPI_TONE_NET_PLAY 0x800171C5u      /* value: tone index */
#define IFX_TAPI_FXO_HOOK_SET 0x800471DBu       /* value: IFX_TAPI_FXO_HOOK_* */
#define IFX_TAPI_FXO_DIAL_CFG_SET 0x800471D6u   /* tapi_fxo_dial_cfg_t */
#define IFX_TAPI_FXO_DIAL_START 0x800471D9u     /* tapi_fxo_dial_t */

/* ---- TAPI: media (channel node) ---- */
#define IFX_TAPI_PKT_RTP_PT_CFG_SET 0x80047114u /* tapi_rtp_pt_cfg_t */
#define IFX_TAPI_PKT_RTP_CFG_SET 0x80047113u    /* tapi_rtp_cfg_t */
#define IFX_TAPI_ENC_CFG_SET 0x800471AFu        /* tapi_enc_cfg_t */
#define IFX_TAPI_DEC_CFG_SET 0x800471B6u        /* tapi_dec_cfg_t */
#define IFX_TAPI_ENC_VAD_CFG_SET 0x800471A9u    /* value: VAD mode 0..4 */
#define IFX_TAPI_PHONE_VOLUME_SET 0x800471B4u   /* tapi_gain_t */
#define IFX_TAPI_COD_HP_SET 0x800471B3u         /* value: 1 on, 0 off */
#define IFX_TAPI_JB_CFG_SET 0x80047117u         /* tapi_jb_cfg_t */
#define IFX_TAPI_WLEC_PHONE_CFG_SET 0x80047130u /* tapi_wlec_cfg_t */
#define IFX_TAPI_ENC_TYPE_SET 0x80047189u       /* value: coder number */
#define IFX_TAPI_ENC_HOLD 0x80047127u           /* value: 1 hold, 0 release */
#define IFX_TAPI_ENC_START 0x2000718Au          /* value 0 */
#define IFX_TAPI_ENC_STOP 0x2000718Bu           /* value 0 */
#define IFX_TAPI_DEC_START 0x20007191u          /* value 0 */
#define IFX_TAPI_DEC_STOP 0x20007192u           /* value 0 */

/* ---- TAPI: statistics (channel node) ---- */
#define IFX_TAPI_JB_STATISTICS_GET 0x40047118u       /* tapi_jb_stat_t, out */
#define IFX_TAPI_PKT_RTCP_STATISTICS_GET 0x40047115u /* tapi_rtcp_stat_t, out */

/* ---- TAPI: bring-up (channel node) ---- */
#define IFX_TAPI_CH_INIT 0x2000710Fu             /* tapi_ch_init_t */
#define IFX_TAPI_LINE_TYPE_SET 0x80047147u       /* tapi_line_type_t */
#define IFX_TAPI_MAP_DATA_ADD 0x80047124u        /* tapi_map_data_t */
#define IFX_TAPI_SIG_DETECT_ENABLE 0x80047140u   /* tapi_sig_t */
#define IFX_TAPI_SIG_DETECT_DISABLE 0x80047141u  /* tapi_sig_t */
#define IFX_TAPI_RING_CADENCE_HR_SET 0x20007103u /* tapi_ring_cadence_t */
#define IFX_TAPI_FXO_OSI_CFG_SET 0x800471D8u     /* pointer to uint32_t */

/* ---- VINETIC driver ---- */
#define FIO_VINETIC_LASTERR 0x20005614u       /* any node: pointer to int32_t, out */
#define FIO_VINETIC_GPIO_RESERVE 0x2000562Bu  /* chip node: vin_gpio_t, in/out */
#define FIO_VINETIC_GPIO_CONFIG 0x2000562Cu   /* chip node: vin_gpio_t */
#define FIO_VINETIC_GPIO_SET 0x2000562Du      /* chip node: vin_gpio_t */
#define FIO_VINETIC_GPIO_RELEASE 0x2000562Fu  /* chip node: vin_gpio_t */
#define FIO_VINETIC_BBD_DOWNLOAD 0x200056D2u  /* channel node: vin_bbd_download_t */
#define FIO_VINETIC_DEV_RESET 0x200056C9u     /* chip node: value 0 */
#define FIO_VINETIC_BASICDEV_INIT 0x200056C8u /* chip node: vin_basicdev_t */

/* ---- values ---- */

/* line feed */
#define IFX_TAPI_LINE_FEED_ACTIVE 0
#define IFX_TAPI_LINE_FEED_STANDBY 2
#define IFX_TAPI_LINE_FEED_DISABLED 4

/* FXO hook */
#define IFX_TAPI_FXO_HOOK_ONHOOK 0
#define IFX_TAPI_FXO_HOOK_OFFHOOK 1

/* driver event ids (tapi_event_t.id) */
#define IFX_TAPI_EVENT_NONE 0x00000000u
#define IFX_TAPI_EVENT_FXS_ONHOOK 0x20000004u
#define IFX_TAPI_EVENT_FXS_OFFHOOK 0x20000005u
#define IFX_TAPI_EVENT_FXO_RING_START 0x21000004u
#define IFX_TAPI_EVENT_FXO_RING_STOP 0x21000005u
#define IFX_TAPI_EVENT_PULSE_DIGIT 0x30000001u /* data bits 8-15: pulse count, 11 is '0' */
#define IFX_TAPI_EVENT_DTMF_DIGIT 0x31000001u /* data bits 16-23: ASCII digit; bit 0, bit 1 flags */
#define IFX_TAPI_EVENT_FAXMODEM_CED 0x35000002u
#define IFX_TAPI_EVENT_FAXMODEM_CEDEND 0x35000013u
#define IFX_TAPI_EVENT_CLASS_TONE 0x33u /* top byte of a tone event */
#define IFX_TAPI_EVENT_CLASS_COD 0x40u  /* top byte of a coder event */
#define IFX_TAPI_EVENT_CH_NONE 0xFFFFu  /* tapi_event_t.ch: no channel */

/* DTMF data word flags */
#define IFX_TAPI_DTMF_FLAG_L 0x1u /* library adds 0x200 */
#define IFX_TAPI_DTMF_FLAG_N 0x2u /* library adds 0x100 */

/* chip coder numbers (index of the payload-type tables) */
#define IFX_TAPI_COD_TYPE_NONE 0
#define IFX_TAPI_COD_TYPE_G723_53 1
#define IFX_TAPI_COD_TYPE_G723_63 2
#define IFX_TAPI_COD_TYPE_G729 7
#define IFX_TAPI_COD_TYPE_MLAW 8
#define IFX_TAPI_COD_TYPE_ALAW 9
#define IFX_TAPI_COD_TYPE_G726_16 12
#define IFX_TAPI_COD_TYPE_G726_24 13
#define IFX_TAPI_COD_TYPE_G726_32 14
#define IFX_TAPI_COD_TYPE_G726_40 15
#define IFX_TAPI_COD_TYPE_G729_E 16
#define IFX_TAPI_COD_TYPE_ILBC_133 17
#define IFX_TAPI_COD_TYPE_ILBC_152 18
#define IFX_TAPI_COD_TYPE_MAX 34 /* payload-type table length */

/* jitter buffer type (tapi_jb_cfg_t.type, tapi_jb_stat_t.type) */
#define IFX_TAPI_JB_TYPE_FIXED 1
#define IFX_TAPI_JB_TYPE_ADAPTIVE 2

/* echo canceller */
#define IFX_TAPI_WLEC_TYPE_OFF 0
#define IFX_TAPI_WLEC_TYPE_NE 1
#define IFX_TAPI_WLEC_TYPE_NFE 2
#define IFX_TAPI_WLEC_NLP_DEFAULT 0
#define IFX_TAPI_WLEC_NLP_ON 1
#define IFX_TAPI_WLEC_NLP_OFF 2

/* line types (tapi_line_type_t.type) */
#define IFX_TAPI_LINE_TYPE_FXS 0
#define IFX_TAPI_LINE_TYPE_FXO 3
#define IFX_TAPI_LINE_TYPE_VF 4

/* signal detection masks (tapi_sig_t.sig) */
#define IFX_TAPI_SIG_DTMF_ALM 0x10000000u
#define IFX_TAPI_SIG_FAX 0x00600018u

/* data mapping type (tapi_map_data_t.type) */
#define IFX_TAPI_MAP_DATA_TYPE_PHONE 3

/* GPIO lines of a VF chip: set bit = two-wire */
#define VIN_GPIO_CH1 0x08u
#define VIN_GPIO_CH2 0x80u
#define VIN_GPIO_MASK 0x88u

/* ---- records ---- */

/* IFX_TAPI_EVENT_GET, 16 bytes */
typedef struct tapi_event_s {
	uint32_t id;   /* driver event id, 0 none pending */
	uint16_t ch;   /* 0-based: 0 chip channel 1, 1 chip channel 2; 0xFFFF none */
	uint16_t more; /* nonzero: more events queued */
	uint32_t data;
	uint32_t reserved;
} tapi_event_t;

/* IFX_TAPI_FXO_DIAL_CFG_SET, 8 bytes */
typedef struct tapi_fxo_dial_cfg_s {
	uint16_t first;  /* first timing value */
	uint16_t second; /* second timing value */
	uint32_t mode;   /* dialling mode word */
} tapi_fxo_dial_cfg_t;

#define IFX_TAPI_FXO_DIAL_DIGITS 30

/* IFX_TAPI_FXO_DIAL_START, 31 bytes */
typedef struct tapi_fxo_dial_s {
	uint8_t count;
	char digits[IFX_TAPI_FXO_DIAL_DIGITS];
} tapi_fxo_dial_t;

/* IFX_TAPI_PKT_RTP_PT_CFG_SET, 68 bytes: payload type by coder number */
typedef struct tapi_rtp_pt_cfg_s {
	uint8_t pt_up[IFX_TAPI_COD_TYPE_MAX];
	uint8_t pt_down[IFX_TAPI_COD_TYPE_MAX];
} tapi_rtp_pt_cfg_t;

/* IFX_TAPI_PKT_RTP_CFG_SET, 16 bytes; the library sends 0,0,0,{1,2,98,98} */
typedef struct tapi_rtp_cfg_s {
	uint16_t seq;
	uint16_t reserved;
	uint32_t ssrc;
	uint32_t timestamp;
	uint8_t events;
	uint8_t event_play;
	uint8_t event_pt;
	uint8_t event_pt_play;
} tapi_rtp_cfg_t;

/* IFX_TAPI_ENC_CFG_SET, 12 bytes */
typedef struct tapi_enc_cfg_s {
	uint32_t coder; /* IFX_TAPI_COD_TYPE_* */
	uint32_t frame; /* frame-length value */
	uint32_t bitpack;
} tapi_enc_cfg_t;

/* IFX_TAPI_DEC_CFG_SET, 4 bytes */
typedef struct tapi_dec_cfg_s {
	uint32_t bitpack;
} tapi_dec_cfg_t;

/* IFX_TAPI_PHONE_VOLUME_SET, 8 bytes */
typedef struct tapi_gain_s {
	int32_t enc_gain;
	int32_t dec_gain;
} tapi_gain_t;

/* IFX_TAPI_JB_CFG_SET, 10 bytes */
typedef struct tapi_jb_cfg_s {
	uint8_t type;           /* IFX_TAPI_JB_TYPE_*, 0 unset */
	uint8_t pkt_adaption;   /* always 2 from the library (3 for fax) */
	uint8_t local_adaption; /* 0..2 */
	uint8_t scaling;
	uint16_t init_size;
	uint16_t min_size;
	uint16_t max_size;
} tapi_jb_cfg_t;

/* IFX_TAPI_WLEC_PHONE_CFG_SET, 20 bytes */
typedef struct tapi_wlec_cfg_s {
	uint32_t type; /* IFX_TAPI_WLEC_TYPE_* */
	uint32_t nlp;  /* IFX_TAPI_WLEC_NLP_* */
	uint32_t w1;   /* window sizes 4, 6, 8, 16 or 0 */
	uint32_t w2;
	uint32_t w3;
} tapi_wlec_cfg_t;

/* IFX_TAPI_JB_STATISTICS_GET, 88 bytes */
typedef struct tapi_jb_stat_s {
	uint8_t type; /* IFX_TAPI_JB_TYPE_* */
	uint8_t reserved0[15];
	uint16_t BS;    /* 16 */
	uint16_t maxBS; /* 18 */
	uint16_t minBS; /* 20 */
	uint8_t reserved1[6];
	uint16_t POD;    /* 28 */
	uint16_t maxPOD; /* 30 */
	uint16_t minPOD; /* 32 */
	uint16_t reserved2;
	uint32_t nPks; /* 36 */
	uint16_t reserved3;
	uint16_t nInv; /* 42 */
	uint16_t reserved4;
	uint16_t nLate;       /* 46 */
	uint16_t nEarly;      /* 48 */
	uint16_t nResync;     /* 50 */
	uint32_t nIsUn;       /* 52 */
	uint32_t nIsNoUn;     /* 56 */
	uint32_t nIsIncr;     /* 60 */
	uint32_t nSkDecr;     /* 64 */
	uint32_t nDsDecr;     /* 68 */
	uint32_t nDsOwrf;     /* 72 */
	uint32_t nSid;        /* 76 */
	uint32_t nRecvBytesH; /* 80 */
	uint32_t nRecvBytesL; /* 84 */
} tapi_jb_stat_t;

/* IFX_TAPI_PKT_RTCP_STATISTICS_GET, 48 bytes */
typedef struct tapi_rtcp_stat_s {
	uint32_t ssrc; /* 0 */
	uint32_t reserved0[2];
	uint32_t rtp_ts;   /* 12 */
	uint32_t psent;    /* 16 */
	uint32_t osent;    /* 20 */
	uint32_t word24;   /* 24 */
	uint32_t lost;     /* 28: bits 0-7 fraction lost, 8-31 cumulative lost */
	uint32_t last_seq; /* 32 */
	uint32_t jitter;   /* 36 */
	uint32_t reserved1[2];
} tapi_rtcp_stat_t;

/* FIO_VINETIC_GPIO_*, 8 bytes */
typedef struct vin_gpio_s {
	uint32_t handle; /* cleared before the first request of a chip */
	uint16_t first;  /* reserve/config: lines; set: values */
	uint16_t second; /* config: directions; set: mask */
} vin_gpio_t;

/* FIO_VINETIC_BBD_DOWNLOAD (coefficients), 8 bytes on the router */
typedef struct vin_bbd_download_s {
	const uint8_t *buf; /* whole coefficient file */
	uint32_t size;
} vin_bbd_download_t;

/* FIO_VINETIC_BASICDEV_INIT, 12 bytes */
typedef struct vin_basicdev_s {
	uint32_t access_mode;
	uint32_t base_addr;
	uint32_t irq;
} vin_basicdev_t;

/* Firmware block behind IFX_TAPI_CH_INIT, 56 bytes on the router */
typedef struct tapi_fw_block_s {
	const uint8_t *pram;
	uint32_t pram_size;
	const uint8_t *dram;
	uint32_t dram_size;
	uint8_t reserved0[16];
	const uint8_t *cram;
	uint32_t cram_size;
	uint8_t reserved1[16];
} tapi_fw_block_t;

/* IFX_TAPI_CH_INIT, 8 bytes on the router */
typedef struct tapi_ch_init_s {
	uint8_t mode; /* 1 */
	uint8_t reserved[3];
	const tapi_fw_block_t *fw;
} tapi_ch_init_t;

/* IFX_TAPI_LINE_TYPE_SET, 8 bytes */
typedef struct tapi_line_type_s {
	uint32_t type; /* IFX_TAPI_LINE_TYPE_* */
	uint8_t daa;   /* FXO: channel number over the initialised chips */
	uint8_t reserved[3];
} tapi_line_type_t;

/* IFX_TAPI_MAP_DATA_ADD, 16 bytes */
typedef struct tapi_map_data_s {
	uint8_t ch; /* chip channel - 1 */
	uint8_t reserved0[3];
	uint32_t type; /* IFX_TAPI_MAP_DATA_TYPE_PHONE */
	uint32_t reserved1[2];
} tapi_map_data_t;

/* IFX_TAPI_SIG_DETECT_ENABLE / _DISABLE, 8 bytes */
typedef struct tapi_sig_s {
	uint32_t sig;
	uint32_t sig_ext;
} tapi_sig_t;

/* IFX_TAPI_RING_CADENCE_HR_SET, 88 bytes */
typedef struct tapi_ring_cadence_s {
	uint8_t data[40]; /* cadence bits, first bytes FF FF F0 */
	uint32_t bits;    /* 40: number of cadence bits */
	uint8_t reserved[44];
} tapi_ring_cadence_t;

/* ---- layout checks ---- */
#ifdef __cplusplus
#define TAPI_ASSERT(c, m) static_assert(c, m)
#else
#define TAPI_ASSERT(c, m) _Static_assert(c, m)
#endif
#define TAPI_OFF(t, f) __builtin_offsetof(t, f)

TAPI_ASSERT(sizeof(tapi_event_t) == 16, "event record");
TAPI_ASSERT(TAPI_OFF(tapi_event_t, ch) == 4 && TAPI_OFF(tapi_event_t, more) == 6 &&
		    TAPI_OFF(tapi_event_t, data) == 8,
	    "event fields");
TAPI_ASSERT(sizeof(tapi_fxo_dial_cfg_t) == 8 && TAPI_OFF(tapi_fxo_dial_cfg_t, second) == 2 &&
		    TAPI_OFF(tapi_fxo_dial_cfg_t, mode) == 4,
	    "dial config record");
TAPI_ASSERT(sizeof(tapi_fxo_dial_t) == 31 && TAPI_OFF(tapi_fxo_dial_t, digits) == 1,
	    "digit record");
TAPI_ASSERT(sizeof(tapi_rtp_pt_cfg_t) == 68 && TAPI_OFF(tapi_rtp_pt_cfg_t, pt_down) == 34,
	    "payload types");
TAPI_ASSERT(sizeof(tapi_rtp_cfg_t) == 16 && TAPI_OFF(tapi_rtp_cfg_t, ssrc) == 4 &&
		    TAPI_OFF(tapi_rtp_cfg_t, timestamp) == 8 &&
		    TAPI_OFF(tapi_rtp_cfg_t, events) == 12 &&
		    TAPI_OFF(tapi_rtp_cfg_t, event_pt_play) == 15,
	    "RTP settings");
TAPI_ASSERT(sizeof(tapi_enc_cfg_t) == 12 && TAPI_OFF(tapi_enc_cfg_t, bitpack) == 8,
	    "encoder record");
TAPI_ASSERT(sizeof(tapi_dec_cfg_t) == 4, "decoder record");
TAPI_ASSERT(sizeof(tapi_gain_t) == 8 && TAPI_OFF(tapi_gain_t, dec_gain) == 4, "gain record");
TAPI_ASSERT(sizeof(tapi_jb_cfg_t) == 10 && TAPI_OFF(tapi_jb_cfg_t, scaling) == 3 &&
		    TAPI_OFF(tapi_jb_cfg_t, init_size) == 4 &&
		    TAPI_OFF(tapi_jb_cfg_t, min_size) == 6 &&
		    TAPI_OFF(tapi_jb_cfg_t, max_size) == 8,
	    "jitter-buffer record");
TAPI_ASSERT(sizeof(tapi_wlec_cfg_t) == 20 && TAPI_OFF(tapi_wlec_cfg_t, w3) == 16,
	    "echo-canceller record");
TAPI_ASSERT(sizeof(tapi_jb_stat_t) == 88, "jitter-buffer statistics");
TAPI_ASSERT(
	TAPI_OFF(tapi_jb_stat_t, BS) == 16 && TAPI_OFF(tapi_jb_stat_t, maxBS) == 18 &&
		TAPI_OFF(tapi_jb_stat_t, minBS) == 20 && TAPI_OFF(tapi_jb_stat_t, POD) == 28 &&
		TAPI_OFF(tapi_jb_stat_t, maxPOD) == 30 && TAPI_OFF(tapi_jb_stat_t, minPOD) == 32 &&
		TAPI_OFF(tapi_jb_stat_t, nPks) == 36 && TAPI_OFF(tapi_jb_stat_t, nInv) == 42 &&
		TAPI_OFF(tapi_jb_stat_t, nLate) == 46 && TAPI_OFF(tapi_jb_stat_t, nEarly) == 48 &&
		TAPI_OFF(tapi_jb_stat_t, nResync) == 50 && TAPI_OFF(tapi_jb_stat_t, nIsUn) == 52 &&
		TAPI_OFF(tapi_jb_stat_t, nIsNoUn) == 56 &&
		TAPI_OFF(tapi_jb_stat_t, nIsIncr) == 60 &&
		TAPI_OFF(tapi_jb_stat_t, nSkDecr) == 64 &&
		TAPI_OFF(tapi_jb_stat_t, nDsDecr) == 68 &&
		TAPI_OFF(tapi_jb_stat_t, nDsOwrf) == 72 && TAPI_OFF(tapi_jb_stat_t, nSid) == 76 &&
		TAPI_OFF(tapi_jb_stat_t, nRecvBytesH) == 80 &&
		TAPI_OFF(tapi_jb_stat_t, nRecvBytesL) == 84,
	"jitter-buffer statistics fields");
TAPI_ASSERT(sizeof(tapi_rtcp_stat_t) == 48 && TAPI_OFF(tapi_rtcp_stat_t, rtp_ts) == 12 &&
		    TAPI_OFF(tapi_rtcp_stat_t, psent) == 16 &&
		    TAPI_OFF(tapi_rtcp_stat_t, osent) == 20 &&
		    TAPI_OFF(tapi_rtcp_stat_t, word24) == 24 &&
		    TAPI_OFF(tapi_rtcp_stat_t, lost) == 28 &&
		    TAPI_OFF(tapi_rtcp_stat_t, last_seq) == 32 &&
		    TAPI_OFF(tapi_rtcp_stat_t, jitter) == 36,
	    "RTCP statistics");
TAPI_ASSERT(sizeof(vin_gpio_t) == 8 && TAPI_OFF(vin_gpio_t, first) == 4 &&
		    TAPI_OFF(vin_gpio_t, second) == 6,
	    "GPIO record");
TAPI_ASSERT(sizeof(vin_basicdev_t) == 12 && TAPI_OFF(vin_basicdev_t, irq) == 8,
	    "basic-device record");
TAPI_ASSERT(sizeof(tapi_line_type_t) == 8 && TAPI_OFF(tapi_line_type_t, daa) == 4,
	    "channel-type record");
TAPI_ASSERT(sizeof(tapi_map_data_t) == 16 && TAPI_OFF(tapi_map_data_t, type) == 4,
	    "mapping record");
TAPI_ASSERT(sizeof(tapi_sig_t) == 8, "signal record");
TAPI_ASSERT(sizeof(tapi_ring_cadence_t) == 88 && TAPI_OFF(tapi_ring_cadence_t, bits) == 40,
	    "cadence record");

/* Records with buffer addresses: the router's 32-bit layout. */
#if UINTPTR_MAX == 0xFFFFFFFFu
TAPI_ASSERT(sizeof(vin_bbd_download_t) == 8 && TAPI_OFF(vin_bbd_download_t, size) == 4,
	    "download record");
TAPI_ASSERT(sizeof(tapi_ch_init_t) == 8 && TAPI_OFF(tapi_ch_init_t, fw) == 4,
	    "channel-init record");
TAPI_ASSERT(sizeof(tapi_fw_block_t) == 56 && TAPI_OFF(tapi_fw_block_t, pram_size) == 4 &&
		    TAPI_OFF(tapi_fw_block_t, dram) == 8 &&
		    TAPI_OFF(tapi_fw_block_t, dram_size) == 12 &&
		    TAPI_OFF(tapi_fw_block_t, cram) == 32 &&
		    TAPI_OFF(tapi_fw_block_t, cram_size) == 36,
	    "firmware block");
#endif

#undef TAPI_OFF
#undef TAPI_ASSERT

#endif
