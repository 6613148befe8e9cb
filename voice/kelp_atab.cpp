/* Channel layer of kelp: call contexts of the ports and the chips' events. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sofia-sip/su_wait.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/nua.h>

#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua.h"

// Logs at level 4 the calling function's name, the source line, the port and the ring state, with
// both values cast to int so that any integer type prints through %d.
#define RING_STATE_LOG(fn, port, st) \
	SU_DEBUG_4(("%s():%d RING_STATE [%02d] IS %d\n", fn, __LINE__, (int)(port), (int)(st)))

// Gives each channel in ab->chans its own context, with two zeroed id buffers, media registration
// and three timers, and then lets kelp_clear_call reset the call fields. The first failed
// allocation stops the loop with -1. Contexts already hung on their channels stay there for
// kelp_atab_delete to free. A timer that could not be created is only logged: later code checks
// each timer for NULL before using it.
static int kelp_chans_init(kelp_t *kelp)
{
	KELP_TRACE_IN();
	ab_t *ab = kelp->ab;
	su_root_t *root = kelp->root;
	int err = 0;

	for (int i = 0; i < ab->chans_num; i++) {
		ab_chan_t *chan = &ab->chans[i];
		kelp_chan_t *ctx = (kelp_chan_t *)calloc(1, sizeof(*ctx));
		if (!ctx) {
			SU_DEBUG_0(("%s(): %s\n", __func__,
				    " not enough memory for \"kelp->ab->chans[i].ctx\""));
			err = -1;
			break;
		}
		// The context is hung on the channel before the id buffers are allocated, so a break below
		// still leaves it reachable by kelp_atab_delete, whose free() of a NULL buffer does
		// nothing.
		chan->ctx = ctx;
		/* so that a teardown after a failure below closes nothing */
		ctx->rtp_sfd = -1;
		ctx->stream_wait = -1;
		ctx->sock_wait = -1;
		// The buffer is id_len + 1 bytes, so a full-length id still has its terminator;
		// kelp_clear_call zeroes exactly this many bytes.
		ctx->dial_status.route_id = (char *)calloc(1, g_config.route_table.id_len + 1u);
		if (!ctx->dial_status.route_id) {
			SU_DEBUG_0(
				("%s(): %s\n", __func__,
				 " not enough memory for \"chans[i].ctx->dial_status.route_id\""));
			err = -1;
			break;
		}
		ctx->dial_status.addrbk_id = (char *)calloc(1, g_config.address_book.id_len + 1u);
		if (!ctx->dial_status.addrbk_id) {
			SU_DEBUG_0(
				("%s(): %s\n", __func__,
				 " not enough memory for \"chans[i].ctx->dial_status.addrbk_id\""));
			err = -1;
			break;
		}
		ctx->rtp_sfd = -1;
		ctx->remote_host = NULL;
		// This runs before op_handle is cleared and the timers are created. Its result is not
		// checked, and on a failure the socket and wait fields keep whatever it set.
		kelp_media_register(kelp, chan);
		ctx->op_handle = NULL;
		ctx->ring_state = 0;
		ctx->ring_tmr = su_timer_create(su_root_task(root), 0);
		if (!ctx->ring_tmr)
			SU_DEBUG_1(("%s(): %s\n", __func__, "su_timer_create() ring fails"));
		ctx->vf_tmr = su_timer_create(su_root_task(root), 0);
		if (!ctx->vf_tmr)
			SU_DEBUG_1(("%s(): %s\n", __func__, "su_timer_create() vf fails"));
		ctx->unanswered_tmr = su_timer_create(su_root_task(root), 0);
		if (!ctx->unanswered_tmr)
			SU_DEBUG_1(("%s(): %s\n", __func__, "su_timer_create() unanswered fails"));
		// Runs last, once the id buffers exist; op_handle is NULL here, so no handle is destroyed.
		kelp_clear_call(kelp, chan);
	}
	KELP_TRACE_OUT();
	return err;
}

// Registers each chip's cfg_fd with the root loop for input, with kelp_atab_handler as the
// callback and the chip's ab_dev_t as its argument; the handler gets kelp from the root's magic.
// It stops at the first failure, and the chips registered before it stay registered.
static int attach_dev_cb(kelp_t *kelp)
{
	KELP_TRACE_IN();
	ab_t *ab = kelp->ab;
	int err = 0;

	for (int i = 0; i < ab->devs_num; i++) {
		su_wait_t w[1];
		if (su_wait_create(w, ab->devs[i].cfg_fd, SU_WAIT_IN)) {
			SU_DEBUG_0(("%s(): %s\n", __func__, "su_wait_create() fails"));
			err = -1;
			break;
		}
		if (su_root_register(kelp->root, w, kelp_atab_handler,
				     (su_wakeup_arg_t *)&ab->devs[i], 0) == -1) {
			SU_DEBUG_0(("%s(): %s\n", __func__, "su_root_register() fails"));
			su_wait_destroy(w);
			err = -1;
			break;
		}
	}
	KELP_TRACE_OUT();
	return err;
}

// Maps a configured vf_type of 0 to 3 to its firmware file; any other value gives NULL, which
// kelp_atab_create reports as a CRAM failure.
static const char *vf_cram_file(int vf_type)
{
	switch (vf_type) {
	case 0:
		return "/lib/firmware/cramfw_vfn4.bin";
	case 1:
		return "/lib/firmware/cramfw_vfn2.bin";
	case 2:
		return "/lib/firmware/cramfw_vft4.bin";
	case 3:
		return "/lib/firmware/cramfw_vft2.bin";
	}
	return NULL;
}

// The steps run in order, each only if every earlier one succeeded: contexts, hot-line settings
// (which need the contexts), chip event callbacks, CRAM for each voice_freq port, then the GPIO
// reset. Any failure logs its reason with the board library's last error and returns -1. What was
// already built is left for kelp_atab_delete. A NULL kelp or board gives the same message as a
// failed channel init.
int kelp_atab_create(kelp_t *kelp)
{
	KELP_TRACE_IN();
	ab_t *ab = kelp ? kelp->ab : NULL;
	const char *why = NULL;

	if (!ab) {
		why = "channels init error";
	} else if (kelp_chans_init(kelp)) {
		why = "channels init error";
	} else {
		// pchans is indexed by port number. A port with no channel or no context is skipped even
		// when its hot line is set, and hotline_value keeps pointing into g_config.
		for (int port = 0; port < KELP_CHANS_MAX; port++) {
			ab_chan_t *chan = ab->pchans[port];
			kelp_chan_t *ctx = kelp_chan_ctx(chan);
			if (!g_config.hot_line[port].set || !ctx)
				continue;
			ctx->is_hotlined = 1;
			ctx->hotline_value = g_config.hot_line[port].value;
		}
		if (attach_dev_cb(kelp))
			why = "dev callback attach error";
	}
	if (!why) {
		// A port with voice_freq set needs a channel, a known vf_type and a CRAM load that
		// succeeds; the first port that fails stops the loop.
		for (int port = 0; port < KELP_CHANS_MAX; port++) {
			if (!g_config.voice_freq[port].set)
				continue;
			const char *file = vf_cram_file(g_config.voice_freq[port].vf_type);
			if (!ab->pchans[port] || !file ||
			    ab_chan_cram_load(ab->pchans[port], file)) {
				why = "can`t init channel with given CRAM";
				break;
			}
		}
	}
	if (!why && dev_gpio_reset(ab))
		why = "can`t reinitilize VF GPIO";
	if (why) {
		SU_DEBUG_0(("%s(): %s\n", __func__, why));
		SU_DEBUG_0((">> reason [%d]: %s\n", ab_err_idx, ab_err_str));
		KELP_TRACE_OUT();
		return -1;
	}
	KELP_TRACE_OUT();
	return 0;
}

// kelp_ua_release runs before any context is freed. After that each context loses its id buffers,
// timers, media (its socket is closed there) and remote_host, and is then freed. chan->ctx is set
// to NULL, so kelp_chan_ctx returns NULL to any later caller. Each field is checked or freed with
// free(), so a context left half-built by kelp_chans_init is handled too.
void kelp_atab_delete(kelp_t *kelp)
{
	if (!kelp || !kelp->ab)
		return;
	kelp_ua_release(kelp);
	ab_t *ab = kelp->ab;
	for (int i = 0; i < ab->chans_num; i++) {
		ab_chan_t *chan = &ab->chans[i];
		kelp_chan_t *ctx = kelp_chan_ctx(chan);
		if (!ctx)
			continue;
		free(ctx->dial_status.route_id);
		free(ctx->dial_status.addrbk_id);
		if (ctx->ring_tmr)
			su_timer_destroy(ctx->ring_tmr);
		if (ctx->vf_tmr)
			su_timer_destroy(ctx->vf_tmr);
		if (ctx->unanswered_tmr)
			su_timer_destroy(ctx->unanswered_tmr);
		kelp_media_unregister(kelp, chan);
		if (ctx->remote_host)
			su_free(kelp->home, ctx->remote_host);
		/* A call still up dies with the stack; while the stack lives,
		 * drop our binding so its late events find no context (once it
		 * is destroyed, so is the handle). */
		if (ctx->op_handle && kelp->nua)
			nua_handle_bind(ctx->op_handle, NULL);
		free(ctx);
		chan->ctx = NULL;
	}
}

// Resets only the call part of the context. dest_ip is dropped without being freed, because it
// owns nothing. sdp_payload becomes -1 until an SDP sets it, and the relay forgets its peer. The
// id buffers are cleared only when they exist and their id_len is not zero.
void kelp_clear_call(kelp_t *kelp, ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return;
	dial_status_t *ds = &ctx->dial_status;

	ds->state = 0;
	ds->dest_type = 0;
	ds->count = 0;
	if (ds->route_id && g_config.route_table.id_len)
		memset(ds->route_id, 0, g_config.route_table.id_len + 1u);
	ds->dest_ip = NULL;
	memset(ds->chan_id, 0, sizeof(ds->chan_id));
	if (ds->addrbk_id && g_config.address_book.id_len)
		memset(ds->addrbk_id, 0, g_config.address_book.id_len + 1u);
	memset(ds->addr_payload, 0, sizeof(ds->addr_payload));

	ctx->sdp_payload = -1;
	ctx->call_type = 0;
	memset(ctx->sdp_cod_name, 0, sizeof(ctx->sdp_cod_name));
	memset(&ctx->codec, 0, sizeof(ctx->codec));
	memset(&ctx->fax_codec, 0, sizeof(ctx->fax_codec));
	ctx->remote_port = 0;
	if (ctx->remote_host) {
		su_free(kelp->home, ctx->remote_host);
		ctx->remote_host = NULL;
	}
	kelp_media_remote_clear(chan);
	/* a limit left armed would end the port's next call */
	if (ctx->unanswered_tmr)
		su_timer_reset(ctx->unanswered_tmr);
	// op_handle is cleared before the handle is unbound and destroyed, so the port already counts
	// as free (see get_FF_FXO_idx) and the handle no longer points at this context.
	if (ctx->op_handle) {
		nua_handle_t *nh = ctx->op_handle;
		ctx->op_handle = NULL;
		nua_handle_bind(nh, NULL);
		nua_handle_destroy(nh);
	}
}

// The second debug line is logged even when setting the tone failed.
void kelp_busy_tone(ab_chan_t *chan)
{
	if (!chan->parent || chan->parent->type != ab_dev_type_FXS ||
	    chan->linefeed != ab_chan_linefeed_ACTIVE)
		return;
	if (ab_line_tone_set(chan, 2))
		SU_DEBUG_2(("can`t playing busy tone on [%02d]\n", chan->abs_idx));
	SU_DEBUG_3(("playing busy tone on [%02d]\n", chan->abs_idx));
}

// Scans the channels in index order and returns the first one that has a context, a parent device
// of type FXO and no op_handle. For example, with skip 2 and channels 2 and 3 both free FXO ports,
// it returns 3. A skip of -1 matches no index, so every channel is considered.
int get_FF_FXO_idx(ab_t *ab, signed char skip)
{
	if (ab) {
		for (int i = 0; i < ab->chans_num; i++) {
			ab_chan_t *chan = &ab->chans[i];
			kelp_chan_t *ctx = kelp_chan_ctx(chan);
			if (i == skip || !ctx || !chan->parent)
				continue;
			if (chan->parent->type == ab_dev_type_FXO && !ctx->op_handle)
				return i;
		}
	}
	SU_DEBUG_2(("No free FXO channel available\n"));
	return -1;
}

// The channel's position in ab->chans, found by pointer difference, so chan must point into that
// array; this is the chan_idx that the dial-plan functions take.
static int chan_index(kelp_t *kelp, ab_chan_t *chan)
{
	return (int)(chan - kelp->ab->chans);
}

// Tries four outcomes in order and the first one that applies wins. A failure to stop the ring or
// to activate the feed sends 500 to any waiting call and returns -1. A waiting call is answered
// with 200. A hot-line port dials its configured number at once. Any other port gets dial tone,
// and a failure to play it is only logged.
static int kelp_handle_event_FXS_OFFHOOK(kelp_t *kelp, ab_chan_t *chan)
{
	KELP_TRACE_IN();
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	int err = 0;

	if (ab_line_ring_set(chan, 0)) {
		SU_DEBUG_0(("can`t stop ring on [%02d]\n", chan->abs_idx));
		kelp_answer(kelp, chan, 500, "Internal Server Error");
		err = -1;
	} else if (ab_line_feed_set(chan, 2)) {
		SU_DEBUG_0(("can`t set linefeed to active on [%02d]\n", chan->abs_idx));
		kelp_answer(kelp, chan, 500, "Internal Server Error");
		err = -1;
	} else if (kelp_answer(kelp, chan, 200, "OK")) {
		/* a waiting call was answered */
	} else if (ctx && ctx->is_hotlined) {
		if (kelp_process_addr(kelp, chan_index(kelp, chan), ctx->hotline_value))
			err = -1;
	} else {
		if (ab_line_tone_set(chan, 1))
			SU_DEBUG_2(("can`t play dialtone on [%02d]\n", chan->abs_idx));
		SU_DEBUG_8(("play dialtone on [%02d]\n", chan->abs_idx));
	}
	KELP_TRACE_OUT();
	return err;
}

static void stop_tone(ab_chan_t *chan)
{
	if (ab_line_tone_set(chan, 0))
		SU_DEBUG_2(("can`t stop playing tone on [%02d]\n", chan->abs_idx));
	SU_DEBUG_8(("stop playing tone on [%02d]\n", chan->abs_idx));
}

// Ends the call through kelp_bye before it stops the tone and puts the feed in standby; only a
// failure of the feed change returns -1.
static int kelp_handle_event_FXS_ONHOOK(kelp_t *kelp, ab_chan_t *chan)
{
	KELP_TRACE_IN();
	int err = 0;

	kelp_bye(kelp, chan);
	stop_tone(chan);
	if (ab_line_feed_set(chan, 1)) {
		SU_DEBUG_0(("can`t set linefeed to standby on [%02d]\n", chan->abs_idx));
		err = -1;
	}
	KELP_TRACE_OUT();
	return err;
}

// The digit sits in the low byte of data, and data >> 8 is sent as the tone. For example, data
// 0x135 gives digit '5' and tone 1. The handler dispatches only channels that have a context, so
// ctx is not checked here.
static int kelp_handle_event_FXS_DIGIT_X(kelp_t *kelp, ab_chan_t *chan, int data)
{
	KELP_TRACE_IN();
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	char digit = (char)(data & 0xFF);
	int tone = data >> 8;
	int err = 0;

	SU_DEBUG_8(("[%02d] DIGIT '%c'(l:%d,n:%d)HN:%p\n", chan->abs_idx, digit, data >> 9,
		    (data >> 8) & 1, (void *)ctx->op_handle));
	// During a call the digit goes out as an INFO; with a body such as "tone:1\ndigit:'5'\n", it
	// fits easily in the 50-byte buffer.
	if (ctx->op_handle) {
		char body[50];
		snprintf(body, sizeof(body), "tone:%d\ndigit:'%c'\n", tone, digit);
		/* a body without its type may be refused (a SIP MUST) */
		nua_info(ctx->op_handle, SIPTAG_CONTENT_TYPE_STR("text/plain"),
			 SIPTAG_PAYLOAD_STR(body), TAG_END());
	} else if (kelp_handle_digit(kelp, chan_index(kelp, chan), (signed char)digit) == 0) {
		stop_tone(chan);
	} else {
		kelp_clear_call(kelp, chan);
		err = -1;
	}
	KELP_TRACE_OUT();
	return err;
}

// Arms ring_tmr as an interval timer of KELP_RING_TIMEOUT_MS, 5000 ms, that calls ring_timer_cb
// with the channel. Success sets ring_state 3. A missing timer or a failure sets 2, which the next
// ringing event retries.
static int arm_ring_tmr(ab_chan_t *chan, kelp_chan_t *ctx, const char *fn)
{
	int rc = ctx->ring_tmr ? su_timer_set_interval(ctx->ring_tmr, ring_timer_cb,
						       (su_timer_arg_t *)chan, KELP_RING_TIMEOUT_MS)
			       : -1;
	if (rc) {
		SU_DEBUG_2(("su_timer_set_interval ERROR on [%02d] : %d\n", chan->abs_idx, rc));
		ctx->ring_state = 2;
		RING_STATE_LOG(fn, chan->abs_idx, ctx->ring_state);
		return -1;
	}
	ctx->ring_state = 3;
	RING_STATE_LOG(fn, chan->abs_idx, ctx->ring_state);
	return 0;
}

// Entry point for other code; -1 when the channel has no context.
int kelp_ring_supervise(ab_chan_t *chan, const char *fn)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	return ctx ? arm_ring_tmr(chan, ctx, fn) : -1;
}

// Only a hot-lined port acts on ringing. While call_state lies between completing and ready in
// nua's enum order, rings are ignored. Otherwise ring_state decides what happens: 0 dials the hot
// line and moves to 1; 1 and 4 are only logged; 2 arms supervision; 3 restarts it.
static int kelp_handle_event_FXO_RINGING(kelp_t *kelp, ab_chan_t *chan)
{
	KELP_TRACE_IN();
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	int err = 0;

	if (!ctx->is_hotlined) {
		SU_DEBUG_3(
			("Got ringing event on channel [%02d], it is not hotlined, but should be\n",
			 chan->abs_idx));
		err = -1;
	} else if (ctx->call_state >= nua_callstate_completing &&
		   ctx->call_state <= nua_callstate_ready) {
		SU_DEBUG_8(
			("Connection already initiated on [%02d]: ignoring ring\n", chan->abs_idx));
	} else {
		switch (ctx->ring_state) {
		case 0:
			if (kelp_process_addr(kelp, chan_index(kelp, chan), ctx->hotline_value)) {
				err = -1;
				break;
			}
			ctx->ring_state = 1;
			RING_STATE_LOG(__func__, chan->abs_idx, ctx->ring_state);
			break;
		case 1:
			RING_STATE_LOG(__func__, chan->abs_idx, 1);
			break;
		case 2:
			err = arm_ring_tmr(chan, ctx, __func__);
			break;
		// Each further ring restarts the timer, so it fires only KELP_RING_TIMEOUT_MS after the
		// last ring. For example, with rings at 0, 4 and 8 s, the callback comes at 13 s if no
		// more rings arrive.
		case 3: {
			SU_DEBUG_3(
				("Got ringing event on channel [%02d], it is already in process\n",
				 chan->abs_idx));
			int rc = ctx->ring_tmr ? su_timer_reset(ctx->ring_tmr) : -1;
			if (rc) {
				SU_DEBUG_2(("su_timer_reset ERROR on [%02d] : %d\n", chan->abs_idx,
					    rc));
				err = -1;
				break;
			}
			err = arm_ring_tmr(chan, ctx, __func__);
			break;
		}
		case 4:
			RING_STATE_LOG(__func__, chan->abs_idx, 4);
			break;
		default:
			break;
		}
	}
	KELP_TRACE_OUT();
	return err;
}

// Runs when no ring has come within the timeout. An answered or completing call only moves to
// state 2. A port with no handle goes back to 0, so the next ring dials anew. Otherwise the
// outgoing call is cancelled and the port moves to state 4.
void ring_timer_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)root_ctx;
	(void)t;
	ab_chan_t *chan = (ab_chan_t *)arg;
	kelp_chan_t *ctx = kelp_chan_ctx(chan);

	if (!ctx)
		return;
	if (ctx->call_state == nua_callstate_ready || ctx->call_state == nua_callstate_completing) {
		ctx->ring_state = 2;
		RING_STATE_LOG(__func__, chan->abs_idx, ctx->ring_state);
		return;
	}
	if (!ctx->op_handle) {
		/* the call is already gone: nothing to cancel */
		ctx->ring_state = 0;
		RING_STATE_LOG(__func__, chan->abs_idx, ctx->ring_state);
		return;
	}
	SU_DEBUG_3(("no RING on [%02d], in %d sec\n -> send SIP CANCEL\n", chan->abs_idx,
		    KELP_RING_TIMEOUT_MS / 1000));
	nua_cancel(ctx->op_handle, TAG_END());
	ctx->ring_state = 4;
	RING_STATE_LOG(__func__, chan->abs_idx, ctx->ring_state);
}

// Only data 0 starts fax pass-through; any other value is ignored and returns 0.
static int kelp_handle_event_FM_CED(ab_chan_t *chan, int data)
{
	KELP_TRACE_IN();
	int err = 0;

	if (data == 0) {
		if (ab_media_fax_preset(chan)) {
			SU_DEBUG_3(("can`t start fax_pass_through on [%02d]: %s\n", chan->abs_idx,
				    ab_err_str));
			err = -1;
		} else {
			SU_DEBUG_3(("fax_pass_through started on [%02d]\n", chan->abs_idx));
		}
	}
	KELP_TRACE_OUT();
	return err;
}

// Called when a chip's cfg_fd is readable. It reads events while the chip reports more, at most 64
// per wakeup. The channel index is (dev->idx - 1) * chans_per_dev + sub, where sub is evt.ch only
// when chan_known is 1 and 0 otherwise. For example, chip idx 2 with 2 channels per chip and ch 1
// gives index 3.
int kelp_atab_handler(su_root_magic_t *root_ctx, su_wait_t *w, su_wakeup_arg_t *arg)
{
	(void)w;
	kelp_t *kelp = (kelp_t *)root_ctx;
	ab_dev_t *dev = (ab_dev_t *)arg;
	ab_dev_event_t evt;
	unsigned char chan_known;

	if (!kelp || !dev || !kelp->ab)
		return -1;
	ab_t *ab = kelp->ab;
	int dev_no = dev->idx - 1;
	int guard = 0;

	do {
		// Both are zeroed for each event, so nothing from the previous event is carried into
		// fields the library leaves unset.
		memset(&evt, 0, sizeof(evt));
		chan_known = 0;
		if (ab_dev_event_get(dev, &evt, &chan_known)) {
			SU_DEBUG_1(("%s(): %s\n", __func__, ab_err_str));
			return -1;
		}
		int sub = chan_known == 1 ? evt.ch : 0;
		int ci = dev_no * ab->chans_per_dev + sub;
		// An event for a channel that is out of range or has no context returns -1 at once, and
		// any further events stay unread until the next wakeup.
		if (dev_no < 0 || sub >= ab->chans_per_dev || ci < 0 || ci >= ab->chans_num ||
		    !ab->chans[ci].ctx) {
			SU_DEBUG_1(("%s(): event %d for channel %d of chip %d: no such channel\n",
				    __func__, evt.id, sub, dev_no));
			return -1;
		}
		ab_chan_t *chan = &ab->chans[ci];
		int err = 0;

		switch (evt.id) {
		case ab_dev_event_NONE:
			break;
		case ab_dev_event_FXS_OFFHOOK:
			SU_DEBUG_8(("Got fxs offhook event: 0x%X on [%d/%d]\n", evt.data, dev_no,
				    evt.ch));
			err = kelp_handle_event_FXS_OFFHOOK(kelp, chan);
			break;
		case ab_dev_event_FXS_ONHOOK:
			SU_DEBUG_8(("Got fxs onhook event: 0x%X on [%d/%d]\n", evt.data, dev_no,
				    evt.ch));
			err = kelp_handle_event_FXS_ONHOOK(kelp, chan);
			break;
		case ab_dev_event_FXS_DIGIT_TONE:
		case ab_dev_event_FXS_DIGIT_PULSE:
			err = kelp_handle_event_FXS_DIGIT_X(kelp, chan, evt.data);
			break;
		case ab_dev_event_FXO_RINGING:
			SU_DEBUG_8(("Got fxo ringing event: 0x%X on [%d/%d]\n", evt.data, dev_no,
				    evt.ch));
			err = kelp_handle_event_FXO_RINGING(kelp, chan);
			break;
		case ab_dev_event_FM_CED:
			SU_DEBUG_8(("Got CED event: 0x%X on [%d/%d]\n", evt.data, dev_no, evt.ch));
			err = kelp_handle_event_FM_CED(chan, evt.data);
			break;
		case ab_dev_event_COD:
			SU_DEBUG_8(
				("Got coder event: 0x%X on [%d/%d]\n", evt.data, dev_no, evt.ch));
			break;
		case ab_dev_event_TONE:
			SU_DEBUG_8(("Got tone event: 0x%X on [%d/%d]\n", evt.data, dev_no, evt.ch));
			break;
		case ab_dev_event_UNKNOWN:
		default:
			SU_DEBUG_8(("Got unknown event : 0x%X on [%d/%d]\n", evt.data, dev_no,
				    evt.ch));
			break;
		}
		if (evt.more)
			SU_DEBUG_8(("Got more then one event in one time: on [%d/%d]\n", dev_no,
				    evt.ch));
		// A handler's failure ends the loop as well, so the events after it wait for the next
		// wakeup.
		if (err)
			return -1;
		/* a chip that always claims more would starve the loop */
	} while (evt.more && ++guard < 64);
	return 0;
}
