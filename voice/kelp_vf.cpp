/* Voice-frequency trunks: every VF port keeps one permanent call to its
 * partner port (on this router or another).  Both sides call at start;
 * when the INVITEs cross, the side with the higher number wins (router id
 * between routers, port number on one router). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sofia-sip/msg_addr.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su_debug.h>

#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua.h"
#include "kelp_ua_ext.h"

/* Whole text as a decimal number; 0 and *ok 0 when it is none. */
static long vf_number(char const *s, int *ok)
{
	char *end = NULL;
	*ok = 0;
	if (!s || !s[0])
		return 0;
	long v = strtol(s, &end, 10);
	if (!end || *end)
		return 0;
	*ok = 1;
	return v;
}

static int vf_is(char const *s, long n)
{
	int ok;
	long v = vf_number(s, &ok);
	return ok && v == n;
}

int kelp_place_vf(kelp_t *kelp)
{
	KELP_TRACE_IN();
	int rc = 0;
	for (int i = 0; kelp && kelp->ab && i < kelp->ab->chans_num; i++) {
		ab_chan_t *chan = &kelp->ab->chans[i];
		kelp_chan_t *ctx = kelp_chan_ctx(chan);
		if (ctx)
			ctx->vf_pending = 1;
		if (kelp_place_vf_for(kelp, chan)) {
			rc = -1;
			break;
		}
	}
	KELP_TRACE_OUT();
	return rc;
}

int kelp_place_vf_for(kelp_t *kelp, ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!chan || chan->abs_idx >= KELP_CHANS_MAX)
		return 0;
	voice_freq_record const *vf = &g_config.voice_freq[chan->abs_idx];
	if (!vf->set)
		return 0;

	int ok = 0;
	if (ctx) {
		dial_status_t *ds = &ctx->dial_status;
		snprintf(ds->chan_id, sizeof(ds->chan_id), "%s", vf->pair_chan);
		ds->dest_ip = NULL;
		if (!vf->pair_router) {
			ds->dest_type = kelp_dest_SELF;
			ds->dest_ip = g_config.self_ip;
		} else {
			for (int r = 0; r < g_config.route_table.count; r++) {
				route_record const *row = &g_config.route_table.rows[r];
				if (row->id && !strcmp(row->id, vf->pair_router)) {
					ds->dest_ip = row->ip;
					break;
				}
			}
			ds->dest_type = g_config.self_number && !strcmp(vf->pair_router,
									g_config.self_number)
						? kelp_dest_SELF
						: kelp_dest_REMOTE;
		}
		ok = ds->dest_ip && !kelp_invite(kelp, 0, chan);
	}
	if (!ok) {
		SU_DEBUG_0(("ERROR: Can`t place VF-call\n"));
		return -1;
	}
	return 0;
}

void kelp_vf_timer_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)root_ctx;
	(void)t;
	ab_chan_t *chan = (ab_chan_t *)arg;
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	/* a late expiry must not re-invite over a trunk that came up */
	if (!g_kelp || !ctx || !ctx->vf_pending || ctx->op_handle)
		return;
	kelp_place_vf_for(g_kelp, chan);
}

/* Number of the router a call came from: 1 this router, 2 another one
 * (in *id), 0 unknown. */
static int vf_caller(char const *host, long *id)
{
	if (g_config.self_ip == g_config.self_ip_buf)
		return 1;
	for (int r = 0; host && r < g_config.route_table.count; r++) {
		route_record const *row = &g_config.route_table.rows[r];
		if (strcmp(row->ip, host))
			continue;
		if ((g_config.self_number && row->id && !strcmp(row->id, g_config.self_number)) ||
		    vf_is(row->id, -1))
			return 1;
		int ok;
		*id = vf_number(row->id, &ok);
		return ok ? 2 : 0;
	}
	return 0;
}

/* 1 when the request being handled came from the IPv4 address `ip`: a From
 * header is the sender's own claim, the transport peer is not. */
static int vf_source_is(kelp_t *kelp, char const *ip)
{
	struct in_addr want;
	if (!kelp || !kelp->nua || !ip || inet_pton(AF_INET, ip, &want) != 1)
		return 0;
	msg_t *msg = nua_current_request(kelp->nua);
	su_sockaddr_t su;
	socklen_t len = sizeof(su);
	memset(&su, 0, sizeof(su));
	if (!msg || msg_get_address(msg, &su, &len) < 0)
		return 0;
	/* SIP is bound on IPv4 only (maddr 0.0.0.0) */
	return su.su_family == AF_INET && su.su_sin.sin_addr.s_addr == want.s_addr;
}

/* Address of the partner router of a VF row: this router's own, or the
 * route-table row of its id. */
static char const *vf_partner_ip(voice_freq_record const *vf)
{
	if (!vf->pair_router || vf_is(vf->pair_router, -1) ||
	    (g_config.self_number && !strcmp(vf->pair_router, g_config.self_number)))
		return g_config.self_ip;
	for (int r = 0; r < g_config.route_table.count; r++) {
		route_record const *row = &g_config.route_table.rows[r];
		if (row->id && !strcmp(row->id, vf->pair_router))
			return row->ip;
	}
	return NULL;
}

void kelp_VF_i_invite(kelp_t *kelp, ab_chan_t *chan, nua_handle_t *nh, sip_t const *sip)
{
	KELP_TRACE_IN();
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	url_t const *from = sip && sip->sip_from ? sip->sip_from->a_url : NULL;
	int p = chan ? chan->abs_idx : -1;
	voice_freq_record const *vf = p >= 0 && p < KELP_CHANS_MAX ? &g_config.voice_freq[p] : NULL;

	int ok_n = 0, ok_pc = 0;
	long n = from ? vf_number(from->url_user, &ok_n) : 0;
	long caller_id = 0;
	int caller = from ? vf_caller(from->url_host, &caller_id) : 0;
	int partner = 0;
	if (ctx && vf && vf->set && ok_n && vf_number(vf->pair_chan, &ok_pc) == n && ok_pc) {
		if (caller == 1 && !vf->pair_router)
			partner = 1;
		else if (caller == 2 && vf->pair_router && vf_is(vf->pair_router, caller_id))
			partner = 1;
	}
	if (partner && !vf_source_is(kelp, vf_partner_ip(vf))) {
		SU_DEBUG_2(
			("VF [%02d]: call in the name of its pair from another address refused\n",
			 p));
		partner = 0;
	}
	if (!partner) {
		SU_DEBUG_2(("VF [%02d]: call from someone else than its pair refused\n", p));
		nua_respond(nh, SIP_486_BUSY_HERE, TAG_END());
		nua_handle_destroy(nh);
		KELP_TRACE_OUT();
		return;
	}

	if (refuse_offer(chan, kelp_call_type_INT, nh, sip)) {
		KELP_TRACE_OUT();
		return;
	}
	if (ctx->vf_pending == 1) {
		int lose;
		int ok;
		if (!vf->pair_router || vf_is(vf->pair_router, -1)) {
			lose = vf_number(vf->pair_chan, &ok) < p;
		} else {
			long self = vf_number(g_config.self_number, &ok);
			lose = vf_number(vf->pair_router, &ok) < self;
		}
		if (lose) {
			/* crossing INVITEs: ours goes on */
			SU_DEBUG_3(("VF [%02d]: crossing INVITE of the pair dropped\n", p));
			nua_handle_destroy(nh);
			KELP_TRACE_OUT();
			return;
		}
		ctx->vf_pending = 0;
	}
	/* the trunk is the partner's call now: no retry of our own */
	if (ctx->vf_tmr)
		su_timer_reset(ctx->vf_tmr);

	if (ctx->call_state == nua_callstate_ready) {
		kelp_media_deactivate(chan);
		kelp_clear_call(kelp, chan);
	}
	if (ctx->op_handle) {
		nua_handle_t *old = ctx->op_handle;
		ctx->op_handle = NULL;
		nua_handle_bind(old, NULL);
		nua_handle_destroy(old);
	}
	ctx->op_handle = nh;
	ctx->answered = 0;
	nua_handle_bind(nh, (nua_hmagic_t *)chan);
	ctx->call_type = kelp_call_type_INT;
	kelp_answer(kelp, chan, SIP_200_OK);
	KELP_TRACE_OUT();
}
