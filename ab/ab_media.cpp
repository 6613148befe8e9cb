/* Media set-up of a channel: coder, payload types, gains, VAD,
 * high-pass filter, jitter buffer, echo canceller, coder start and stop. */
#include <string.h>

#include "ab_int.h"
#include "devio.h"
#include "tapi.h"

/* Chip coder and payload-type entries of a codec type. */
struct cod_map {
	int coder;
	int pt_entries[2]; /* -1: none */
};

// Indexed by the codec_record type. Entry 0, with coder NONE and no payload-type entries, is also
// what any type outside 0..9 falls back to. iLBC and G723 each fill two payload-type entries, so
// both of their rates answer to one negotiated payload type.
static const struct cod_map cod_maps[10] = {
	/* 0 */ {IFX_TAPI_COD_TYPE_NONE, {-1, -1}},
	/* 1 PCMA */ {IFX_TAPI_COD_TYPE_ALAW, {IFX_TAPI_COD_TYPE_ALAW, -1}},
	/* 2 G729 */ {IFX_TAPI_COD_TYPE_G729, {IFX_TAPI_COD_TYPE_G729, -1}},
	/* 3 G729E */ {IFX_TAPI_COD_TYPE_G729_E, {IFX_TAPI_COD_TYPE_G729_E, -1}},
	/* 4 iLBC */
	{IFX_TAPI_COD_TYPE_ILBC_133, {IFX_TAPI_COD_TYPE_ILBC_133, IFX_TAPI_COD_TYPE_ILBC_152}},
	/* 5 G723 */
	{IFX_TAPI_COD_TYPE_G723_63, {IFX_TAPI_COD_TYPE_G723_53, IFX_TAPI_COD_TYPE_G723_63}},
	/* 6 G726-16 */ {IFX_TAPI_COD_TYPE_G726_16, {IFX_TAPI_COD_TYPE_G726_16, -1}},
	/* 7 G726-24 */ {IFX_TAPI_COD_TYPE_G726_24, {IFX_TAPI_COD_TYPE_G726_24, -1}},
	/* 8 G726-32 */ {IFX_TAPI_COD_TYPE_G726_32, {IFX_TAPI_COD_TYPE_G726_32, -1}},
	/* 9 G726-40 */ {IFX_TAPI_COD_TYPE_G726_40, {IFX_TAPI_COD_TYPE_G726_40, -1}},
};

#define COD_TYPE_ILBC 4
#define COD_TYPE_G723 5
#define COD_FRAME_FIXED 7 /* what iLBC and most G723 codes are sent as */

static const struct cod_map *cod_map_of(int type)
{
	if (type < 0 || type > 9)
		return &cod_maps[0];
	return &cod_maps[type];
}

// Packet-time code 0..9 becomes code+1, and anything else becomes 0; for example period 3 gives 4.
// iLBC always gets 7. G723 keeps only 7 or 10 (period 6 or 9) and turns every other value into 7,
// so period 3 gives 7 for G723.
static uint32_t frame_value(int type, int period)
{
	uint32_t v = (period >= 0 && period <= 9) ? (uint32_t)period + 1 : 0;

	if (type == COD_TYPE_ILBC)
		return COD_FRAME_FIXED;
	if (type == COD_TYPE_G723)
		return (v == 7 || v == 10) ? v : COD_FRAME_FIXED;
	return v;
}

static uint32_t bitpack_value(const codec_record *cod)
{
	/* Only the G726 coders pack bits. */
	if (cod->type >= 6 && cod->type <= 9)
		return cod->bitpack ? 1 : 0;
	return 0;
}

// Returns -1 at once when cod or audio is missing or the codec type is 0. Otherwise each of the
// seven driver requests is tried even when an earlier one fails, so one failure does not leave the
// later settings out. The result is -1 if any of them failed.
int ab_media_rtp_tune(ab_chan_t *chan, const codec_record *cod, const codec_record *fcod,
		      const rtp_prms_record *audio)
{
	const struct cod_map *map;
	tapi_rtp_pt_cfg_t pt;
	tapi_rtp_cfg_t rtp;
	tapi_enc_cfg_t enc;
	tapi_dec_cfg_t dec;
	tapi_gain_t gain;
	int failed = 0;

	if (!cod || !audio) {
		ab_err_set(ab_err_BAD_PARAM, "codec or audio parameters not set");
		return -1;
	}
	// Types above 9 pass this check and map to entry 0, with coder NONE.
	if (cod->type == 0) {
		ab_err_set(ab_err_BAD_PARAM, "codec type not set");
		return -1;
	}
	map = cod_map_of(cod->type);

	// Zeroing first means every coder without an entry here gets payload type 0 in both
	// directions.
	memset(&pt, 0, sizeof(pt));
	for (int i = 0; i < 2; i++) {
		int e = map->pt_entries[i];
		if (e < 0)
			continue;
		pt.pt_up[e] = (uint8_t)cod->neg_pt;
		pt.pt_down[e] = (uint8_t)cod->neg_pt;
	}
	// This runs after the loop, so for a PCMA codec fcod's payload type replaces cod's. For
	// example, cod neg_pt 8 with fcod neg_pt 96 leaves 96 in the ALAW entry.
	if (fcod) {
		pt.pt_up[IFX_TAPI_COD_TYPE_ALAW] = (uint8_t)fcod->neg_pt;
		pt.pt_down[IFX_TAPI_COD_TYPE_ALAW] = (uint8_t)fcod->neg_pt;
	}
	if (err_set_ioctl(chan, IFX_TAPI_PKT_RTP_PT_CFG_SET, (unsigned long)&pt,
			  "media rtp PT tune ioctl error"))
		failed = 1;

	memset(&rtp, 0, sizeof(rtp));
	rtp.events = 1;
	rtp.event_play = 2;
	rtp.event_pt = 98;
	rtp.event_pt_play = 98;
	if (err_set_ioctl(chan, IFX_TAPI_PKT_RTP_CFG_SET, (unsigned long)&rtp,
			  "media rtp tune ioctl error"))
		failed = 1;

	memset(&enc, 0, sizeof(enc));
	enc.coder = (uint32_t)map->coder;
	enc.frame = frame_value(cod->type, cod->period);
	enc.bitpack = bitpack_value(cod);
	if (err_set_ioctl(chan, IFX_TAPI_ENC_CFG_SET, (unsigned long)&enc,
			  "encoder set ioctl error"))
		failed = 1;

	memset(&dec, 0, sizeof(dec));
	// The decoder is given the encoder's packing, so both directions agree.
	dec.bitpack = enc.bitpack;
	if (err_set_ioctl(chan, IFX_TAPI_DEC_CFG_SET, (unsigned long)&dec,
			  "decoder set ioctl error"))
		failed = 1;

	// The VAD mode goes to the driver as the argument itself, not as a pointer.
	if (err_set_ioctl(chan, IFX_TAPI_ENC_VAD_CFG_SET, (unsigned long)(unsigned int)audio->vad,
			  "vad set ioctl error"))
		failed = 1;

	memset(&gain, 0, sizeof(gain));
	gain.enc_gain = audio->enc_gain;
	gain.dec_gain = audio->dec_gain;
	if (err_set_ioctl(chan, IFX_TAPI_PHONE_VOLUME_SET, (unsigned long)&gain,
			  "volume set ioctl error"))
		failed = 1;

	// Any nonzero hpf is sent as 1.
	if (err_set_ioctl(chan, IFX_TAPI_COD_HP_SET, audio->hpf ? 1 : 0,
			  "high pass set ioctl error"))
		failed = 1;

	return failed ? -1 : 0;
}

// A jb_type other than 0 or 1 leaves the type at its zeroed value. A jb_adapt outside 0..2 becomes
// 0. Scaling and the three sizes are copied without conversion.
static void jb_record_fill(tapi_jb_cfg_t *jb, const codec_record *c)
{
	memset(jb, 0, sizeof(*jb));
	if (c->jb_type == 0)
		jb->type = IFX_TAPI_JB_TYPE_FIXED;
	else if (c->jb_type == 1)
		jb->type = IFX_TAPI_JB_TYPE_ADAPTIVE;
	jb->pkt_adaption = 2;
	jb->local_adaption = (c->jb_adapt >= 0 && c->jb_adapt <= 2) ? (uint8_t)c->jb_adapt : 0;
	jb->scaling = c->jb_scaling;
	jb->init_size = c->jb_init;
	jb->min_size = c->jb_min;
	jb->max_size = c->jb_max;
}

// Returns err_set_ioctl's result as it is.
int ab_media_jb_tune(ab_chan_t *chan, const codec_record *c)
{
	tapi_jb_cfg_t jb;

	if (!c) {
		ab_err_set(ab_err_BAD_PARAM, "jitter buffer parameters not set");
		return -1;
	}
	jb_record_fill(&jb, c);
	return err_set_ioctl(chan, IFX_TAPI_JB_CFG_SET, (unsigned long)&jb,
			     "jb cfg set ioctl error");
}

// Only 4, 6, 8 and 16 pass; any other size becomes 0.
static uint32_t wlec_window(int w)
{
	return (w == 4 || w == 6 || w == 8 || w == 16) ? (uint32_t)w : 0;
}

int ab_media_wlec_tune(ab_chan_t *chan, const wlec_prms_record *wp)
{
	tapi_wlec_cfg_t w;

	if (!wp) {
		ab_err_set(ab_err_BAD_PARAM, "wlec parameters not set");
		return -1;
	}
	memset(&w, 0, sizeof(w));
	// Only 2 and 3 turn the canceller on; 0, 1 and any other value give OFF.
	switch (wp->mode) {
	case 2:
		w.type = IFX_TAPI_WLEC_TYPE_NE;
		break;
	case 3:
		w.type = IFX_TAPI_WLEC_TYPE_NFE;
		break;
	default:
		w.type = IFX_TAPI_WLEC_TYPE_OFF;
		break;
	}
	// 0 gives ON, 1 gives OFF, and any other value leaves the choice to the driver default.
	if (wp->nlp == 0)
		w.nlp = IFX_TAPI_WLEC_NLP_ON;
	else if (wp->nlp == 1)
		w.nlp = IFX_TAPI_WLEC_NLP_OFF;
	else
		w.nlp = IFX_TAPI_WLEC_NLP_DEFAULT;
	w.w1 = wlec_window(wp->w1);
	w.w2 = wlec_window(wp->w2);
	w.w3 = wlec_window(wp->w3);
	if (err_set_ioctl(chan, IFX_TAPI_WLEC_PHONE_CFG_SET, (unsigned long)&w,
			  "wlec_phone_cfg_set ioctl error"))
		return -1;
	return 0;
}

static const char switch_err[] = "enc/dec start/stop ioctl error";

// Returns 0 when the channel is already in the requested state, so repeated calls issue no
// requests. On a failure is_up is left unchanged.
int ab_media_switch(ab_chan_t *chan, unsigned char on)
{
	int fd = chan->rtp_fd;
	int enc, dec;

	if (chan->is_up == (on ? 1 : 0))
		return 0;

	if (on) {
		enc = devio_ioctl(fd, IFX_TAPI_ENC_START, 0);
		dec = devio_ioctl(fd, IFX_TAPI_DEC_START, 0);
		// If only one half started, the half that did start is stopped again. The return value is
		// the bitwise OR of both results, which is nonzero.
		if (enc || dec) {
			/* Leave no half of the coder running. */
			if (!enc)
				devio_ioctl(fd, IFX_TAPI_ENC_STOP, 0);
			if (!dec)
				devio_ioctl(fd, IFX_TAPI_DEC_STOP, 0);
			ab_err_set(ab_err_IOCTL, "%s", switch_err);
			return enc | dec;
		}
		chan->is_up = 1;
		return 0;
	}

	// The jitter-buffer statistics are read before the coder stops, so they describe the
	// connection that is ending.
	tapi_jb_stat_t st;
	int st_err = ab_stat_jb_read(chan, &st);

	enc = devio_ioctl(fd, IFX_TAPI_ENC_STOP, 0);
	dec = devio_ioctl(fd, IFX_TAPI_DEC_STOP, 0);
	if (enc || dec) {
		ab_err_set(ab_err_IOCTL, "%s", switch_err);
		return enc | dec;
	}
	// This runs while is_up is still 1, because ab_stat_rtcp_refresh does nothing on a channel
	// that is down. The average uses con_N before it is incremented. When the read failed, the
	// averages are left alone but the connection is still counted.
	if (!st_err) {
		ab_stat_jb_average(chan, &st);
		ab_stat_jb_copy(chan, &st);
		ab_stat_rtcp_refresh(chan);
	}
	chan->is_up = 0;
	chan->con_N++;
	return 0;
}

int ab_media_volume_set(ab_chan_t *chan, int enc_gain, int dec_gain)
{
	tapi_gain_t gain;

	memset(&gain, 0, sizeof(gain));
	gain.enc_gain = enc_gain;
	gain.dec_gain = dec_gain;
	return err_set_ioctl(chan, IFX_TAPI_PHONE_VOLUME_SET, (unsigned long)&gain,
			     "encoder mute/unmute ioctl error");
}

int ab_media_hold_set(ab_chan_t *chan, unsigned char hold)
{
	return err_set_ioctl(chan, IFX_TAPI_ENC_HOLD, hold ? 1 : 0,
			     "encoder hold/unhold ioctl error");
}

/* A failed fax request also fetches the driver's own error code. */
static int fax_request(ab_chan_t *chan, unsigned long req, unsigned long arg, const char *name)
{
	if (devio_ioctl(chan->rtp_fd, req, arg)) {
		// The driver's own error code is fetched before the library error is set.
		vin_lasterr_get(chan->rtp_fd);
		ab_err_set(ab_err_IOCTL, "%s", name);
		return -1;
	}
	return 0;
}

int ab_media_fax_preset(ab_chan_t *chan)
{
	tapi_jb_cfg_t jb;
	tapi_wlec_cfg_t w;
	int failed = 0;

	// Each of the three requests is tried even when an earlier one fails.
	if (fax_request(chan, IFX_TAPI_ENC_TYPE_SET, IFX_TAPI_COD_TYPE_ALAW,
			"IFX_TAPI_ENC_TYPE_SET"))
		failed = 1;

	memset(&jb, 0, sizeof(jb));
	jb.type = IFX_TAPI_JB_TYPE_FIXED;
	jb.pkt_adaption = 3;
	jb.init_size = 960;
	if (fax_request(chan, IFX_TAPI_JB_CFG_SET, (unsigned long)&jb, "IFX_TAPI_JB_CFG_SET"))
		failed = 1;

	memset(&w, 0, sizeof(w));
	w.type = 1;
	w.nlp = 2;
	if (fax_request(chan, IFX_TAPI_WLEC_PHONE_CFG_SET, (unsigned long)&w,
			"IFX_TAPI_WLEC_PHONE_CFG_SET"))
		failed = 1;

	return failed ? -1 : 0;
}
