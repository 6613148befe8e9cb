/* SIP events of kelp: the stack's event callback, incoming call routing,
 * CANCEL, INFO, answers to our own requests, shutdown, hang-up. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sofia-sip/nua.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/sl_utils.h>
#include <sofia-sip/su_debug.h>

#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua.h"
#include "kelp_ua_ext.h"

/* After shutdown status 100 the stack gets this long to send the BYEs of
 * the last calls and report its final status. */
#define KELP_SHUTDOWN_WAIT_MS 3000

static su_timer_t *s_shutdown_tmr;

static ab_chan_t *chan_of(nua_handle_t *nh, nua_hmagic_t *hmagic)
{
	if (hmagic)
		return (ab_chan_t *)hmagic;
	return nh ? (ab_chan_t *)nua_handle_magic(nh) : NULL;
}

/* The channel whose current call is `nh`, or NULL. */
static ab_chan_t *call_chan(nua_handle_t *nh, nua_hmagic_t *hmagic)
{
	ab_chan_t *chan = chan_of(nh, hmagic);
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx || !nh || ctx->op_handle != nh)
		return NULL;
	return chan;
}

static int chan_kind(const ab_chan_t *chan)
{
	return chan && chan->parent ? chan->parent->type : -1;
}

/* A port that cannot take a call: it has one, or its handset is off-hook
 * (the user dials or hears a tone; the feed is active from off-hook to
 * on-hook), where ringing could never be answered. */
static int port_busy(const ab_chan_t *chan, const kelp_chan_t *ctx)
{
	if (ctx->op_handle)
		return 1;
	return chan_kind(chan) == ab_dev_type_FXS && chan->linefeed == ab_chan_linefeed_ACTIVE;
}

static void refuse(nua_handle_t *nh, int status, const char *phrase)
{
	nua_respond(nh, status, phrase, TAG_END());
	nua_handle_destroy(nh);
}

int refuse_offer(ab_chan_t *chan, int call_type, nua_handle_t *nh, sip_t const *sip)
{
	int status = kelp_offer_refused(chan, call_type, sip);
	if (!status)
		return 0;
	if (status == 503)
		refuse(nh, SIP_503_SERVICE_UNAVAILABLE);
	else if (status == 488)
		refuse(nh, SIP_488_NOT_ACCEPTABLE);
	else
		refuse(nh, SIP_500_INTERNAL_SERVER_ERROR);
	return 1;
}

void kelp_bye(kelp_t *kelp, ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return;
	nua_handle_t *nh = ctx->op_handle;
	if (!nh) {
		kelp_clear_call(kelp, chan);
		return;
	}
	nua_bye(nh, TAG_END());
	/* the voice ends and the port is free as the BYE goes: a peer that
	 * never answers it would keep both for the BYE's whole transaction.
	 * The handle, no longer the port's, ends with the call in the stack. */
	ctx->op_handle = NULL;
	nua_handle_bind(nh, NULL);
	kelp_port_call_over(kelp, chan);
}

unsigned kelp_ring_limit(sip_t const *sip, int *status)
{
	sip_expires_t const *ex = sip ? sip->sip_expires : NULL;
	unsigned long s = KELP_RING_MAX_MS / 1000;
	if (ex) {
		/* delta seconds, or the date an old peer may give */
		sip_time_t now = sip_now();
		s = !ex->ex_date ? ex->ex_delta : ex->ex_date > now ? ex->ex_date - now : 0;
	}
	if (s < KELP_RING_MAX_MS / 1000) {
		*status = 487;
		return (unsigned)s * 1000u;
	}
	*status = 480;
	return KELP_RING_MAX_MS;
}

/* The caller rang long enough: it gets its final answer, and the call's
 * terminated state stops the ringing and frees the port, as after a
 * CANCEL. */
static void unanswered_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)root_ctx;
	(void)t;
	ab_chan_t *chan = (ab_chan_t *)arg;
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx || !ctx->op_handle || ctx->answered)
		return;
	int status = ctx->unanswered_status;
	SU_DEBUG_2(("[%02d] not answered in time: call ended with %d\n", chan->abs_idx, status));
	nua_respond(ctx->op_handle, status, sip_status_phrase(status), TAG_END());
}

/* Arms the limit of the ringing of the port's new incoming call. */
static void ring_until_answered(ab_chan_t *chan, sip_t const *sip)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	ctx->answered = 0;
	unsigned ms = kelp_ring_limit(sip, &ctx->unanswered_status);
	if (!ctx->unanswered_tmr ||
	    su_timer_set_interval(ctx->unanswered_tmr, unanswered_cb, (su_timer_arg_t *)chan, ms))
		SU_DEBUG_1(("[%02d] ringing without a time limit\n", chan->abs_idx));
}

static void kelp_FXx_i_invite(kelp_t *kelp, ab_chan_t *chan, nua_handle_t *nh, sip_t const *sip)
{
	KELP_TRACE_IN();
	(void)kelp;
	kelp_chan_t *ctx = kelp_chan_ctx(chan);

	if (!ctx || port_busy(chan, ctx)) {
		refuse(nh, SIP_486_BUSY_HERE);
		KELP_TRACE_OUT();
		return;
	}
	if (refuse_offer(chan, kelp_call_type_INT, nh, sip)) {
		KELP_TRACE_OUT();
		return;
	}
	ctx->op_handle = nh;
	ctx->call_type = kelp_call_type_INT;
	nua_handle_bind(nh, (nua_hmagic_t *)chan);
	ring_until_answered(chan, sip);
	if (chan_kind(chan) == ab_dev_type_FXS) {
		if (ab_line_ring_set(chan, 1))
			SU_DEBUG_1(("can`t ring to on [%02d]\n", chan->abs_idx));
	} else if (chan_kind(chan) == ab_dev_type_FXO) {
		if (ab_line_hook_set(chan, 1))
			SU_DEBUG_1(("can`t offhook on [%02d]\n", chan->abs_idx));
	}
	KELP_TRACE_OUT();
}

static void kelp_REM_i_invite(kelp_t *kelp, nua_handle_t *nh, sip_t const *sip)
{
	KELP_TRACE_IN();
	url_t const *to = sip->sip_to->a_url;
	char uri[70];

	if (g_config.sip.net != 1) {
		refuse(nh, SIP_500_INTERNAL_SERVER_ERROR);
		KELP_TRACE_OUT();
		return;
	}
	int n = snprintf(uri, sizeof(uri), "%s:%s@%s", to->url_scheme ? to->url_scheme : "sip",
			 to->url_user ? to->url_user : "", to->url_host ? to->url_host : "");
	if (n < 0 || (size_t)n >= sizeof(uri) || strcmp(uri, g_config.sip.uri)) {
		SU_DEBUG_2(("Incoming call to unknown user \"%s\" on this host\n", uri));
		refuse(nh, SIP_404_NOT_FOUND);
		KELP_TRACE_OUT();
		return;
	}
	ab_chan_t *chan =
		g_config.sip.chan < KELP_CHANS_MAX ? kelp->ab->pchans[g_config.sip.chan] : NULL;
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx) {
		refuse(nh, SIP_500_INTERNAL_SERVER_ERROR);
	} else if (port_busy(chan, ctx)) {
		refuse(nh, SIP_486_BUSY_HERE);
	} else {
		if (refuse_offer(chan, kelp_call_type_EXT, nh, sip)) {
			KELP_TRACE_OUT();
			return;
		}
		ctx->op_handle = nh;
		nua_handle_bind(nh, (nua_hmagic_t *)chan);
		ctx->call_type = kelp_call_type_EXT;
		ring_until_answered(chan, sip);
		if (ab_line_ring_set(chan, 1))
			SU_DEBUG_1(("can`t ring to on [%02d]\n", chan->abs_idx));
	}
	KELP_TRACE_OUT();
}

/* A re-INVITE or UPDATE of a call we hold (the stack leaves both to us):
 * an offer without usable audio is refused and the call goes on as it was
 * (RFC 3261 14.2, RFC 3311); an UPDATE without an offer gets none. */
static void answer_reoffer(kelp_t *kelp, ab_chan_t *chan, nua_handle_t *nh, sip_t const *sip)
{
	int status = kelp_offer_refused(chan, kelp_chan_ctx(chan)->call_type, sip);
	int update = sip && sip->sip_request && sip->sip_request->rq_method == sip_method_update;
	/* the stack takes an answer to an UPDATE only with its request */
	if (status == 488)
		nua_respond(nh, SIP_488_NOT_ACCEPTABLE, TAG_IF(update, NUTAG_WITH_THIS(kelp->nua)),
			    TAG_END());
	else if (status)
		nua_respond(nh, SIP_500_INTERNAL_SERVER_ERROR,
			    TAG_IF(update, NUTAG_WITH_THIS(kelp->nua)), TAG_END());
	else if (update && !sip->sip_payload)
		nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(kelp->nua), TAG_END());
	else if (update)
		kelp_answer_with(kelp, chan, SIP_200_OK, NUTAG_WITH_THIS(kelp->nua));
	else
		kelp_answer(kelp, chan, SIP_200_OK);
}

static void kelp_i_update(kelp_t *kelp, nua_handle_t *nh, nua_hmagic_t *hmagic, sip_t const *sip)
{
	KELP_TRACE_IN();
	ab_chan_t *chan = call_chan(nh, hmagic);
	if (chan)
		answer_reoffer(kelp, chan, nh, sip);
	else if (nh && !chan_of(nh, hmagic))
		nua_handle_destroy(nh);
	else
		nua_respond(nh, SIP_481_NO_TRANSACTION, TAG_END());
	KELP_TRACE_OUT();
}

static void kelp_i_invite(kelp_t *kelp, nua_handle_t *nh, sip_t const *sip)
{
	KELP_TRACE_IN();
	url_t const *to = sip && sip->sip_to ? sip->sip_to->a_url : NULL;
	ab_chan_t *cur = call_chan(nh, NULL);

	if (cur) {
		answer_reoffer(kelp, cur, nh, sip);
	} else if (!to || !to->url_host || !to->url_user || !kelp->ab) {
		/* nothing to route on */
		refuse(nh, SIP_404_NOT_FOUND);
	} else if (!g_config.self_ip || strcmp(to->url_host, g_config.self_ip)) {
		kelp_REM_i_invite(kelp, nh, sip);
	} else if (to->url_user[0] >= '0' && to->url_user[0] <= '9') {
		long port = 0;
		for (const char *p = to->url_user; *p >= '0' && *p <= '9'; p++) {
			port = port * 10 + (*p - '0');
			if (port > KELP_CHANS_MAX)
				break;
		}
		ab_chan_t *chan = port < KELP_CHANS_MAX ? kelp->ab->pchans[port] : NULL;
		if (!chan || !kelp_chan_ctx(chan))
			refuse(nh, SIP_500_INTERNAL_SERVER_ERROR);
		else if (chan_kind(chan) == ab_dev_type_VF)
			kelp_VF_i_invite(kelp, chan, nh, sip);
		else
			kelp_FXx_i_invite(kelp, chan, nh, sip);
	} else if (!strcmp(to->url_user, "fxo")) {
		int idx = get_FF_FXO_idx(kelp->ab, -1);
		if (idx < 0)
			refuse(nh, SIP_486_BUSY_HERE);
		else
			kelp_FXx_i_invite(kelp, &kelp->ab->chans[idx], nh, sip);
	} else {
		SU_DEBUG_2(("Incoming call to unknown user \"%s\" on this host\n", to->url_user));
		refuse(nh, SIP_404_NOT_FOUND);
	}
	KELP_TRACE_OUT();
}

static void kelp_i_cancel(nua_handle_t *nh, nua_hmagic_t *hmagic)
{
	KELP_TRACE_IN();
	ab_chan_t *chan = call_chan(nh, hmagic);
	if (chan) {
		SU_DEBUG_3(("CANCEL received\n"));
		if (chan_kind(chan) == ab_dev_type_FXS && ab_line_ring_set(chan, 0))
			SU_DEBUG_3(("Can`t mutes ring on [%02d]: %s\n", chan->abs_idx, ab_err_str));
	}
	KELP_TRACE_OUT();
}

static void kelp_i_prack(nua_handle_t *nh, nua_hmagic_t *hmagic, sip_t const *sip)
{
	KELP_TRACE_IN();
	unsigned rseq = sip && sip->sip_rack ? (unsigned)sip->sip_rack->ra_response : 0;
	SU_DEBUG_3(("received PRACK %u\n", rseq));
	if (nh && !chan_of(nh, hmagic))
		nua_handle_destroy(nh);
	KELP_TRACE_OUT();
}

static void kelp_i_info(kelp_t *kelp, nua_handle_t *nh, nua_hmagic_t *hmagic, sip_t const *sip)
{
	KELP_TRACE_IN();
	ab_chan_t *chan = call_chan(nh, hmagic);
	sip_payload_t const *pl = sip ? sip->sip_payload : NULL;

	if (nh && !chan_of(nh, hmagic)) {
		/* outside any call: the stack made this handle for it alone */
		nua_handle_destroy(nh);
	} else if (chan && chan_kind(chan) == ab_dev_type_FXO && pl && pl->pl_data && pl->pl_len) {
		/* the body is not terminated: copy it with its length first */
		char body[64];
		size_t len = pl->pl_len < sizeof(body) - 1 ? pl->pl_len : sizeof(body) - 1;
		memcpy(body, pl->pl_data, len);
		body[len] = '\0';
		int tone = -1;
		char digit = (char)0xFF;
		if (sscanf(body, "tone:%d\ndigit:'%c'\n", &tone, &digit) < 1)
			tone = -1;
		SU_DEBUG_3(("%d:'%c'... ", tone, digit));
		if (tone == 0 || g_config.fxo_prms[chan->abs_idx % KELP_CHANS_MAX] == 1) {
			if ((digit >= '0' && digit <= '9') || digit == '*' || digit == '#') {
				SU_DEBUG_3(("Dial in pulse:'%c'\n", digit));
				kelp_pulse_dial_put(kelp, chan, digit, 1);
			} else {
				SU_DEBUG_3(("DON`T Dial anything\n"));
			}
		} else {
			SU_DEBUG_3(("DON`T Dial anything\n"));
		}
	}
	KELP_TRACE_OUT();
}

/* Requests that carry no call of a port: OPTIONS keep-alives, PUBLISH,
 * SUBSCRIBE, REGISTER, NOTIFY and unknown methods.  The stack answers them
 * but makes a handle for each one outside a call and leaves it to us: drop
 * it, or every such request keeps one (one the stack left unanswered is
 * refused as the handle goes). */
static void kelp_i_request(kelp_t *kelp, nua_handle_t *nh, nua_hmagic_t *hmagic)
{
	if (!nh || chan_of(nh, hmagic) || nh == kelp->op_reg)
		return;
	nua_handle_destroy(nh);
}

/* A challenge kelp does not answer would keep its request waiting for a
 * credential as long as the handle lives: the request ends now, as one
 * refused. */
static void decline_challenge(nua_handle_t *nh, int status)
{
	if (nh && (status == 401 || status == 407))
		nua_authenticate(nh, TAG_END());
}

static void kelp_r_invite(int status, char const *phrase, nua_t *nua, kelp_t *kelp,
			  nua_handle_t *nh, nua_hmagic_t *hmagic, sip_t const *sip, tagi_t tags[])
{
	KELP_TRACE_IN();
	(void)nua;
	ab_chan_t *chan = call_chan(nh, hmagic);
	kelp_chan_t *ctx = kelp_chan_ctx(chan);

	SU_DEBUG_3(("got answer on INVITE: %03d %s\n", status, phrase ? phrase : ""));
	if (!chan) {
		KELP_TRACE_OUT();
		return;
	}
	if (status < 300) {
		if (status == 200 && chan_kind(chan) == ab_dev_type_VF && ctx->vf_pending) {
			/* the permanent call is up: no retry */
			ctx->vf_pending = 0;
			if (ctx->vf_tmr)
				su_timer_reset(ctx->vf_tmr);
		}
	} else if (status == 401 || status == 407) {
		/* the account's credential is for the SIP server alone: only
		 * the first INVITE of a call placed through it went there; the
		 * stack's refreshes go to the call's peer, which may be anyone */
		int active = nua_handle_has_active_call(nh);
		int answered = 0;
		if (ctx->call_type == kelp_call_type_EXT && !active)
			answered = kelp_authenticate(kelp, nh, sip, tags);
		else
			SU_DEBUG_2(("[%02d] challenge of a peer other than the SIP server not "
				    "answered\n",
				    chan->abs_idx));
		if (!answered && !active) {
			/* the call would wait on the challenge for ever: it fails */
			kelp_bye(kelp, chan);
			kelp_busy_tone(chan);
		} else if (!answered) {
			/* a refresh: the call goes on as it was */
			decline_challenge(nh, status);
		}
	} else if (status == 486 && !nua_handle_has_active_call(nh)) {
		/* a refused re-INVITE leaves the call as it was; and not after
		 * the caller's own hang-up (the 486 crossed its CANCEL) */
		kelp_busy_tone(chan);
	}
	KELP_TRACE_OUT();
}

static void kelp_i_error(int status, char const *phrase)
{
	KELP_TRACE_IN();
	SU_DEBUG_2(("NUA STACK ERROR : %03d %s\n", status, phrase));
	KELP_TRACE_OUT();
}

static void kelp_i_bye(void)
{
	KELP_TRACE_IN();
	/* the clean-up follows from the terminated call state */
	SU_DEBUG_3(("BYE received\n"));
	KELP_TRACE_OUT();
}

static void kelp_r_bye(nua_handle_t *nh, int status, char const *phrase)
{
	KELP_TRACE_IN();
	SU_DEBUG_3(("got answer on BYE: %03d %s\n", status, phrase));
	decline_challenge(nh, status);
	KELP_TRACE_OUT();
}

static void kelp_r_info(nua_handle_t *nh, int status, char const *phrase)
{
	KELP_TRACE_IN();
	SU_DEBUG_3(("got answer on INFO: %d, %s\n", status, phrase));
	decline_challenge(nh, status);
	KELP_TRACE_OUT();
}

static void shutdown_tmr_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)root_ctx;
	(void)t;
	kelp_t *kelp = (kelp_t *)arg;
	SU_DEBUG_2(("SIP stack shutdown not finished in %d ms\n", KELP_SHUTDOWN_WAIT_MS));
	su_root_break(kelp->root);
}

static void kelp_r_shutdown(int status, kelp_t *kelp)
{
	KELP_TRACE_IN();
	if (status == 100) {
		if (kelp->ab)
			for (int i = 0; i < kelp->ab->chans_num; i++)
				kelp_bye(kelp, &kelp->ab->chans[i]);
		/* keep the loop running for the BYEs, but not for ever */
		if (!s_shutdown_tmr)
			s_shutdown_tmr = su_timer_create(su_root_task(kelp->root), 0);
		if (!s_shutdown_tmr ||
		    su_timer_set_interval(s_shutdown_tmr, shutdown_tmr_cb, (su_timer_arg_t *)kelp,
					  KELP_SHUTDOWN_WAIT_MS))
			su_root_break(kelp->root);
	} else if (status >= 200) {
		if (s_shutdown_tmr)
			su_timer_reset(s_shutdown_tmr);
		su_root_break(kelp->root);
	}
	KELP_TRACE_OUT();
}

void kelp_ua_release(kelp_t *kelp)
{
	(void)kelp;
	if (s_shutdown_tmr) {
		su_timer_destroy(s_shutdown_tmr);
		s_shutdown_tmr = NULL;
	}
}

void kelp_shutdown(kelp_t *kelp)
{
	KELP_TRACE_IN();
	if (kelp && kelp->nua)
		nua_shutdown(kelp->nua);
	KELP_TRACE_OUT();
}

void kelp_nua_callback(nua_event_t event, int status, char const *phrase, nua_t *nua,
		       nua_magic_t *magic, nua_handle_t *nh, nua_hmagic_t *hmagic, sip_t const *sip,
		       tagi_t tags[])
{
	KELP_TRACE_IN();
	kelp_t *kelp = (kelp_t *)magic;

	if (!phrase)
		phrase = "";
	SU_DEBUG_3(("Event : %s\n", nua_event_name(event)));
	if (sip) {
		SU_DEBUG_3(("---[ SIP ]---\n"));
		sl_sip_log(su_log_default, 3, "", sip, 1);
		SU_DEBUG_3(("---[ === ]---\n"));
	}
	if (!kelp) {
		KELP_TRACE_OUT();
		return;
	}
	switch (event) {
	case nua_i_error:
		kelp_i_error(status, phrase);
		break;
	case nua_i_invite:
		kelp_i_invite(kelp, nh, sip);
		break;
	case nua_i_cancel:
		kelp_i_cancel(nh, hmagic);
		break;
	case nua_i_ack: {
		ab_chan_t *chan = call_chan(nh, hmagic);
		if (chan && chan_kind(chan) == ab_dev_type_VF)
			kelp_chan_ctx(chan)->vf_pending = 0;
		break;
	}
	case nua_i_state:
		kelp_i_state(status, phrase, nua, kelp, nh, (ab_chan_t *)hmagic, sip, tags);
		break;
	case nua_i_bye:
		kelp_i_bye();
		break;
	case nua_i_update:
		kelp_i_update(kelp, nh, hmagic, sip);
		break;
	case nua_i_prack:
		kelp_i_prack(nh, hmagic, sip);
		break;
	case nua_i_info:
		kelp_i_info(kelp, nh, hmagic, sip);
		break;
	case nua_r_get_params:
		kelp_r_get_params(status, phrase, nua, kelp, nh, (ab_chan_t *)hmagic, sip, tags);
		break;
	case nua_r_shutdown:
		kelp_r_shutdown(status, kelp);
		break;
	case nua_r_register:
		kelp_r_register(status, phrase, nua, kelp, nh, sip, tags, 1);
		break;
	case nua_r_unregister:
		kelp_r_register(status, phrase, nua, kelp, nh, sip, tags, 0);
		break;
	case nua_r_invite:
		kelp_r_invite(status, phrase, nua, kelp, nh, hmagic, sip, tags);
		break;
	case nua_i_message:
		/* nothing takes messages: drop the handle the stack made for it */
		if (nh && !chan_of(nh, hmagic))
			nua_handle_destroy(nh);
		break;
	case nua_i_options:
	case nua_i_publish:
	case nua_i_subscribe:
	case nua_i_register:
	case nua_i_notify:
	case nua_i_method:
		kelp_i_request(kelp, nh, hmagic);
		break;
	case nua_r_bye:
		kelp_r_bye(nh, status, phrase);
		break;
	case nua_r_info:
		kelp_r_info(nh, status, phrase);
		break;
	case nua_r_update:
	case nua_r_prack:
		decline_challenge(nh, status);
		break;
	default:
		if (event > nua_r_authenticate)
			SU_DEBUG_2(("UNKNOWN EVENT : %d %s\n", status, phrase));
		break;
	}
	KELP_TRACE_OUT();
}
