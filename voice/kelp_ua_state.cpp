/* Call-state machine of kelp: what a port does at each state of its call. */
#include <string.h>

#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/sip_status.h>

#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua.h"
#include "kelp_ua_ext.h"

#define KELP_VF_RETRY_MS 5000

static void start_media(ab_chan_t *chan)
{
	if (ab_chan_media_activate(chan))
		SU_DEBUG_1(("media_activate error : %s\n", ab_err_str));
}

static void fxs_call_over(kelp_t *kelp, ab_chan_t *chan)
{
	kelp_media_deactivate(chan);
	kelp_clear_call(kelp, chan);
	if (ab_line_ring_set(chan, 0))
		SU_DEBUG_2(("Can`t stop ringing on [%02d]\n", chan->abs_idx));
}

static void state_fxs(kelp_t *kelp, ab_chan_t *chan, int state)
{
	switch (state) {
	case nua_callstate_proceeding:
		if (ab_line_tone_set(chan, 3))
			SU_DEBUG_2(("can`t play ringback on [%02d]\n", chan->abs_idx));
		SU_DEBUG_3(("play ringback on [%02d]\n", chan->abs_idx));
		break;
	case nua_callstate_ready:
		if (ab_line_tone_set(chan, 0))
			SU_DEBUG_2(("can`t stop playing tone on [%02d]\n", chan->abs_idx));
		SU_DEBUG_3(("stop playing tone on [%02d]\n", chan->abs_idx));
		start_media(chan);
		break;
	case nua_callstate_terminated:
		SU_DEBUG_4(("call on [%02d] terminated\n", chan->abs_idx));
		fxs_call_over(kelp, chan);
		kelp_busy_tone(chan);
		break;
	default:
		break;
	}
}

static void state_fxo(kelp_t *kelp, ab_chan_t *chan, kelp_chan_t *ctx, int state)
{
	int rc;

	switch (state) {
	case nua_callstate_calling:
		kelp_ring_supervise(chan, "kelp_i_state");
		break;
	case nua_callstate_early:
		kelp_answer(kelp, chan, SIP_200_OK);
		break;
	case nua_callstate_ready:
		if (ctx->ring_state == 3) {
			rc = ctx->ring_tmr ? su_timer_reset(ctx->ring_tmr) : -1;
			if (rc)
				SU_DEBUG_2(("su_timer_reset ERROR on [%02d] : %d\n", chan->abs_idx,
					    rc));
			ctx->ring_state = 2;
			SU_DEBUG_4(("%s():%d RING_STATE [%02d] IS %d\n", "kelp_i_state", __LINE__,
				    chan->abs_idx, ctx->ring_state));
		}
		if (ab_line_hook_set(chan, 1))
			SU_DEBUG_3(("can`t offhook on [%02d]: %s\n", chan->abs_idx, ab_err_str));
		else
			SU_DEBUG_3(("do offhook on [%02d]\n", chan->abs_idx));
		start_media(chan);
		break;
	case nua_callstate_terminated:
		SU_DEBUG_4(("call on [%02d] terminated\n", chan->abs_idx));
		kelp_media_deactivate(chan);
		kelp_clear_call(kelp, chan);
		if (ctx->ring_state == 3) {
			SU_DEBUG_4(("%s():%d RING_STATE [%02d] IS %d\n", "kelp_i_state", __LINE__,
				    chan->abs_idx, 3));
			rc = ctx->ring_tmr ? su_timer_reset(ctx->ring_tmr) : -1;
			if (rc)
				SU_DEBUG_2(("su_timer_reset ERROR on [%02d] : %d\n", chan->abs_idx,
					    rc));
		}
		ctx->ring_state = 0;
		SU_DEBUG_4(("%s():%d RING_STATE [%02d] IS %d\n", "kelp_i_state", __LINE__,
			    chan->abs_idx, 0));
		if (ab_line_hook_set(chan, 0))
			SU_DEBUG_2(("Can`t onhook on [%02d]\n", chan->abs_idx));
		SU_DEBUG_3(("onhook on [%02d]\n", chan->abs_idx));
		break;
	default:
		break;
	}
}

static void state_vf(ab_chan_t *chan, kelp_chan_t *ctx, int state)
{
	switch (state) {
	case nua_callstate_ready:
		start_media(chan);
		break;
	case nua_callstate_terminated:
		SU_DEBUG_4(("call on [%02d] terminated\n", chan->abs_idx));
		kelp_media_deactivate(chan);
		if (ctx->op_handle) {
			nua_handle_t *nh = ctx->op_handle;
			ctx->op_handle = NULL;
			nua_handle_bind(nh, NULL);
			nua_handle_destroy(nh);
		}
		if (ctx->vf_pending == 1 && ctx->vf_tmr)
			su_timer_set_interval(ctx->vf_tmr, kelp_vf_timer_cb, (su_timer_arg_t *)chan,
					      KELP_VF_RETRY_MS);
		break;
	default:
		break;
	}
}

void kelp_port_call_over(kelp_t *kelp, ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return;
	/* the handle's own terminated state no longer reaches the port */
	ctx->call_state = nua_callstate_terminated;
	switch (chan->parent ? chan->parent->type : -1) {
	case ab_dev_type_FXS:
		SU_DEBUG_4(("call on [%02d] terminated\n", chan->abs_idx));
		fxs_call_over(kelp, chan);
		break;
	case ab_dev_type_FXO:
		state_fxo(kelp, chan, ctx, nua_callstate_terminated);
		break;
	case ab_dev_type_VF:
		state_vf(chan, ctx, nua_callstate_terminated);
		break;
	default:
		break;
	}
}

void kelp_i_state(int status, char const *phrase, nua_t *nua, kelp_t *kelp, nua_handle_t *nh,
		  ab_chan_t *chan, sip_t const *sip, tagi_t tags[])
{
	KELP_TRACE_IN();
	(void)status;
	(void)phrase;
	(void)nua;
	(void)sip;
	int state = nua_callstate_init;
	char const *local = NULL;
	char const *remote = NULL;
	sdp_session_t const *remote_sdp = NULL;
	sdp_session_t const *local_sdp = NULL;
	int answer_recv = 0, answer_sent = 0;

	tl_gets(tags, NUTAG_CALLSTATE_REF(state), SOATAG_LOCAL_SDP_STR_REF(local),
		SOATAG_LOCAL_SDP_REF(local_sdp), SOATAG_REMOTE_SDP_STR_REF(remote),
		SOATAG_REMOTE_SDP_REF(remote_sdp), NUTAG_ANSWER_RECV_REF(answer_recv),
		NUTAG_ANSWER_SENT_REF(answer_sent), TAG_END());
	if (!chan && nh)
		chan = (ab_chan_t *)nua_handle_magic(nh);
	SU_DEBUG_4(("CALLSTATE NAME : %s\n", nua_callstate_name((enum nua_callstate)state)));

	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx || !nh || ctx->op_handle != nh) {
		/* not (or no longer) the call of a port */
		SU_DEBUG_2(("%s(): state %d of a handle that carries no call\n", __func__, state));
		/* a call hung up by kelp left its handle to the stack until the
		 * BYE was done */
		if (nh && !chan && state == nua_callstate_terminated)
			nua_handle_destroy(nh);
		KELP_TRACE_OUT();
		return;
	}
	if (remote)
		SU_DEBUG_4(("Remote sdp:\n%s\n", remote));
	if (local)
		SU_DEBUG_4(("Local sdp:\n%s\n", local));
	/* the parsed session, not its printed copy: the stack prints ports
	 * in 32 bits */
	int usable = remote_sdp && kelp_use_sdp(kelp, chan, remote_sdp);
	/* our answer picked the call's codec from the offer: it wins over the
	 * offer's first */
	if (answer_sent && local_sdp)
		kelp_use_answer_sdp(chan, local_sdp);
	/* a re-offer of a call that is up passes "received" too: kelp has
	 * answered it already */
	int reoffer = ctx->call_state == nua_callstate_ready;
	ctx->call_state = state;
	if (answer_recv && !usable && state != nua_callstate_terminated &&
	    state != nua_callstate_terminating) {
		/* the answer to our offer leaves the call no audio (a rejected
		 * stream, no codec, no description the parser takes): no voice
		 * goes to it, the call fails */
		SU_DEBUG_2(("[%02d] the answer has no usable audio stream: call ended\n",
			    chan->abs_idx));
		if (state == nua_callstate_completing)
			nua_ack(nh, TAG_END());
		kelp_bye(kelp, chan);
		kelp_busy_tone(chan);
		KELP_TRACE_OUT();
		return;
	}

	if (state == nua_callstate_completing) {
		nua_ack(nh, TAG_END());
	} else if (state == nua_callstate_received) {
		/* a handset that answered before this event came has had its
		 * 200: a 180 after it is refused by the stack */
		if (!reoffer && !ctx->answered)
			nua_respond(nh, SIP_180_RINGING, TAG_END());
	} else {
		switch (chan->parent ? chan->parent->type : -1) {
		case ab_dev_type_FXS:
			state_fxs(kelp, chan, state);
			break;
		case ab_dev_type_FXO:
			state_fxo(kelp, chan, ctx, state);
			break;
		case ab_dev_type_VF:
			state_vf(chan, ctx, state);
			break;
		default:
			break;
		}
	}
	KELP_TRACE_OUT();
}
