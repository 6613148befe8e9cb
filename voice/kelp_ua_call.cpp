/* Call set-up of kelp: SDP offers, INVITEs, answers, the remote media
 * values of a call, shutdown of the SIP stack. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>

#include <sofia-sip/nua.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/su_tag_io.h>
#include <sofia-sip/url.h>

#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua.h"
#include "kelp_ua_ext.h"

#define KELP_SDP_LEN 512

/* The codec list of a call: 0 when the call type is undefined. */
static const codec_record *call_codecs(const ab_chan_t *chan, int call_type, int *len)
{
	if (call_type != kelp_call_type_INT && call_type != kelp_call_type_EXT)
		return NULL;
	if (chan->abs_idx < KELP_CHANS_MAX && g_config.voice_freq[chan->abs_idx].set) {
		*len = 1;
		return &g_config.voice_freq[chan->abs_idx].codec;
	}
	*len = KELP_CODECS_MAX;
	return call_type == kelp_call_type_INT ? g_config.int_codecs : g_config.sip.ext_codecs;
}

/* Appends `piece` when it fits the room left; -1 when not. */
static int sdp_append(char *sdp, const char *piece)
{
	size_t used = strlen(sdp);
	size_t len = strlen(piece);
	if (len >= KELP_SDP_LEN - used)
		return -1;
	memcpy(sdp + used, piece, len + 1);
	return 0;
}

char *kelp_new_sdp_string(ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	const char *err = NULL;
	char piece[KELP_SDP_LEN];
	int n, len = 0;

	char *sdp = (char *)calloc(1, KELP_SDP_LEN);
	if (!sdp) {
		SU_DEBUG_1(("%s(): %s\n", __func__, " not enough memory for \"sdp_str\""));
		return NULL;
	}
	const codec_record *list = ctx ? call_codecs(chan, ctx->call_type, &len) : NULL;
	if (!list) {
		err = "ERROR: calltype still UNDEFINED";
	} else {
		n = snprintf(sdp, KELP_SDP_LEN, "v=0\r\nm=audio %d RTP/AVP", ctx->rtp_port);
		if (n < 0 || n >= KELP_SDP_LEN)
			err = "ERROR: SDP string buffer too small";
	}
	for (int i = 0; !err && i < len && list[i].type; i++) {
		n = snprintf(piece, sizeof(piece), " %d", list[i].pt);
		if (n < 0 || (size_t)n >= sizeof(piece))
			err = "ERROR: Codac PAYLOAD string buffer too small";
		else if (sdp_append(sdp, piece))
			err = "ERROR: SDP string buffer too small";
	}
	if (!err && sdp_append(sdp, "\r\n"))
		err = "ERROR: SDP string buffer too small";
	for (int i = 0; !err && i < len && list[i].type; i++) {
		codec_table_record *row = kelp_get_codec(list[i].type, NULL);
		if (!row) {
			err = "ERROR: Codec type UNKNOWN";
			break;
		}
		n = snprintf(piece, sizeof(piece), "a=rtpmap:%d %s/%d\r\n", list[i].pt, row->name,
			     row->rate);
		if (n < 0 || (size_t)n >= sizeof(piece)) {
			err = "ERROR: RTPMAP string buffer too small";
			break;
		}
		if (sdp_append(sdp, piece)) {
			err = "ERROR: SDP string buffer too small";
			break;
		}
		if (row->fmtp[0]) {
			n = snprintf(piece, sizeof(piece), "a=fmtp:%d %s\r\n", list[i].pt,
				     row->fmtp);
			if (n < 0 || (size_t)n >= sizeof(piece))
				err = "ERROR: RTPMAP string buffer too small";
			else if (sdp_append(sdp, piece))
				err = "ERROR: SDP string buffer too small";
		}
	}
	if (err) {
		SU_DEBUG_0(("%s(): %s\n", __func__, err));
		free(sdp);
		return NULL;
	}
	return sdp;
}

/* Gives the To and From headers of a call back to the home. */
static void call_headers_free(kelp_t *kelp, sip_to_t *to, sip_from_t *from)
{
	su_free(kelp->home, to);
	su_free(kelp->home, from);
}

/* The To header of `to_str`, its URL sanitized, and, unless *from is made
 * already, the From header of `from_str` (after the To).  -1, logged under
 * `who` and with every header freed (*from too), when one is not an
 * address. */
static int call_headers(kelp_t *kelp, const char *who, const char *to_str, const char *from_str,
			sip_to_t **to, sip_from_t **from)
{
	*to = sip_to_make(kelp->home, to_str);
	if (!*to) {
		SU_DEBUG_0(("%s sip_to_make(): invalid address: %s\n", who, to_str));
		su_free(kelp->home, *from);
		*from = NULL;
		return -1;
	}
	if (!*from) {
		*from = sip_from_make(kelp->home, from_str);
		if (!*from) {
			SU_DEBUG_0(("%s sip_form_make(): invalid address: %s\n", who, from_str));
			su_free(kelp->home, *to);
			*to = NULL;
			return -1;
		}
	}
	if (url_sanitize((*to)->a_url) < 0) {
		SU_DEBUG_0(("%s(): %s\n", who, "url_sanitize()"));
		call_headers_free(kelp, *to, *from);
		*to = NULL;
		*from = NULL;
		return -1;
	}
	return 0;
}

/* The handle of a call of `chan` with these headers, which go back to the
 * home; NULL, logged under `who`, when the stack gives none. */
static nua_handle_t *call_handle(kelp_t *kelp, const char *who, ab_chan_t *chan, sip_to_t *to,
				 sip_from_t *from)
{
	nua_handle_t *nh = nua_handle(kelp->nua, (nua_hmagic_t *)chan, NUTAG_URL(to->a_url),
				      SIPTAG_TO(to), SIPTAG_FROM(from), KELP_AUTH_CACHE, TAG_END());
	call_headers_free(kelp, to, from);
	if (!nh)
		SU_DEBUG_1(("%s(): %s\n", who, "can`t create handle"));
	return nh;
}

/* A call without an RTP port would carry no voice: it is not placed, and
 * a handset hears the busy tone. */
static int no_rtp_port(const char *fn, ab_chan_t *chan, kelp_chan_t *ctx)
{
	if (ctx->rtp_sfd != -1 && ctx->rtp_port > 0)
		return 0;
	SU_DEBUG_1(("%s(): [%02d] has no RTP port: call not placed\n", fn, chan->abs_idx));
	kelp_busy_tone(chan);
	return 1;
}

static int kelp_pure_invite(kelp_t *kelp, const char *to_str, const char *from_str, ab_chan_t *chan)
{
	KELP_TRACE_IN();
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	sip_to_t *to;
	sip_from_t *from = NULL;

	if (call_headers(kelp, __func__, to_str, from_str, &to, &from)) {
		KELP_TRACE_OUT();
		return -1;
	}
	if (no_rtp_port(__func__, chan, ctx)) {
		call_headers_free(kelp, to, from);
		KELP_TRACE_OUT();
		return -1;
	}
	if (ctx->op_handle) {
		nua_handle_t *old = ctx->op_handle;
		ctx->op_handle = NULL;
		nua_handle_bind(old, NULL);
		nua_handle_destroy(old);
	}
	ctx->op_handle = call_handle(kelp, __func__, chan, to, from);
	if (!ctx->op_handle) {
		KELP_TRACE_OUT();
		return -1;
	}
	char *sdp = kelp_new_sdp_string(chan);
	if (!sdp) {
		nua_handle_destroy(ctx->op_handle);
		ctx->op_handle = NULL;
		KELP_TRACE_OUT();
		return -1;
	}
	SU_DEBUG_3(("LOCAL SDP STRING : %s\n", sdp));
	nua_invite(ctx->op_handle, SOATAG_USER_SDP_STR(sdp), SOATAG_RTP_SORT(SOA_RTP_SORT_LOCAL),
		   SOATAG_RTP_SELECT(SOA_RTP_SELECT_SINGLE), NUTAG_AUTOANSWER(0), TAG_END());
	free(sdp);
	KELP_TRACE_OUT();
	return 0;
}

int kelp_invite(kelp_t *kelp, int to_fxo, ab_chan_t *chan)
{
	KELP_TRACE_IN();
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	char to_str[128], from_str[128];
	int rc = -1;

	if (!kelp || !ctx || !kelp->nua || !g_config.self_ip || !ctx->dial_status.dest_ip) {
		SU_DEBUG_1(("%s(): %s\n", __func__, "no destination"));
	} else {
		snprintf(from_str, sizeof(from_str), "sip:%d@%s", chan->abs_idx, g_config.self_ip);
		snprintf(to_str, sizeof(to_str), "sip:%s@%s",
			 to_fxo ? "fxo" : ctx->dial_status.chan_id, ctx->dial_status.dest_ip);
		ctx->call_type = kelp_call_type_INT;
		rc = kelp_pure_invite(kelp, to_str, from_str, chan);
	}
	KELP_TRACE_OUT();
	return rc;
}

int kelp_invite_to(kelp_t *kelp, int chan_idx, const char *addr)
{
	KELP_TRACE_IN();
	if (!kelp || !kelp->ab || chan_idx < 0 || chan_idx >= kelp->ab->chans_num || !addr) {
		KELP_TRACE_OUT();
		return -1;
	}
	ab_chan_t *chan = &kelp->ab->chans[chan_idx];
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	char full[160];

	sip_from_t *from = sip_from_make(kelp->home, g_config.sip.uri);
	if (!from) {
		SU_DEBUG_0(
			("%s sip_form_make(): invalid address: %s\n", __func__, g_config.sip.uri));
		KELP_TRACE_OUT();
		return -1;
	}
	/* a bare number is a user of the account's domain */
	const char *to_str = addr;
	if (!strchr(addr, '@') && from->a_url->url_host) {
		snprintf(full, sizeof(full), "sip:%s@%s%s%s", addr, from->a_url->url_host,
			 from->a_url->url_port ? ":" : "",
			 from->a_url->url_port ? from->a_url->url_port : "");
		to_str = full;
	}
	sip_to_t *to;
	if (call_headers(kelp, __func__, to_str, NULL, &to, &from)) {
		KELP_TRACE_OUT();
		return -1;
	}
	if (!ctx || ctx->op_handle || no_rtp_port(__func__, chan, ctx)) {
		call_headers_free(kelp, to, from);
		KELP_TRACE_OUT();
		return -1;
	}
	ctx->op_handle = call_handle(kelp, __func__, chan, to, from);
	if (!ctx->op_handle) {
		KELP_TRACE_OUT();
		return -1;
	}
	ctx->call_type = kelp_call_type_EXT;
	char *sdp = kelp_new_sdp_string(chan);
	if (!sdp) {
		nua_handle_destroy(ctx->op_handle);
		ctx->op_handle = NULL;
		KELP_TRACE_OUT();
		return -1;
	}
	if (kelp->outbound_addr[0])
		nua_invite(ctx->op_handle, SOATAG_ADDRESS(kelp->outbound_addr),
			   SOATAG_USER_SDP_STR(sdp), SOATAG_RTP_SORT(SOA_RTP_SORT_LOCAL),
			   SOATAG_RTP_SELECT(SOA_RTP_SELECT_SINGLE), NUTAG_AUTOANSWER(0),
			   TAG_END());
	else
		nua_invite(ctx->op_handle, SOATAG_USER_SDP_STR(sdp),
			   SOATAG_RTP_SORT(SOA_RTP_SORT_LOCAL),
			   SOATAG_RTP_SELECT(SOA_RTP_SELECT_SINGLE), NUTAG_AUTOANSWER(0),
			   TAG_END());
	free(sdp);
	KELP_TRACE_OUT();
	return 0;
}

char *kelp_answer_sdp_string(ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	char *sdp = kelp_new_sdp_string(chan);
	int skip = ctx ? ctx->answer_skip : 0;
	if (!sdp || skip <= 0)
		return sdp;
	/* the stack answers the first streams it can take with the first
	 * lines of ours: refused copies of our line (port 0) take those
	 * before the one the call uses */
	const char *line = sdp + strlen("v=0\r\n");
	const char *rest = strstr(line, " RTP/AVP");
	if (strncmp(line, "m=audio ", 8) || !rest) {
		free(sdp);
		return NULL;
	}
	size_t refused = strlen("m=audio 0") + strlen(rest);
	size_t size = strlen(sdp) + (size_t)skip * refused + 1;
	char *out = (char *)malloc(size);
	if (!out) {
		SU_DEBUG_1(("%s(): %s\n", __func__, " not enough memory for \"sdp_str\""));
		free(sdp);
		return NULL;
	}
	size_t used = (size_t)snprintf(out, size, "v=0\r\n");
	for (int i = 0; i < skip; i++)
		used += (size_t)snprintf(out + used, size - used, "m=audio 0%s", rest);
	snprintf(out + used, size - used, "%s", line);
	free(sdp);
	return out;
}

int kelp_answer(kelp_t *kelp, ab_chan_t *chan, int status, const char *phrase)
{
	return kelp_answer_with(kelp, chan, status, phrase, TAG_SKIP(0));
}

int kelp_answer_with(kelp_t *kelp, ab_chan_t *chan, int status, const char *phrase, tag_type_t tag,
		     tag_value_t value)
{
	KELP_TRACE_IN();
	kelp_chan_t *ctx = kelp_chan_ctx(chan);

	if (!ctx || !ctx->op_handle) {
		KELP_TRACE_OUT();
		return 0;
	}
	/* the ringing, and its time limit, end with the final answer */
	ctx->answered = 1;
	char *sdp = kelp_answer_sdp_string(chan);
	if (!sdp) {
		/* without an SDP the call cannot be taken: refuse it */
		nua_respond(ctx->op_handle, SIP_500_INTERNAL_SERVER_ERROR, tag, value, TAG_END());
		KELP_TRACE_OUT();
		return 1;
	}
	/* NUTAG_AUTOANSWER(0) here and with our INVITEs: re-offers of the
	 * call come to kelp, which refuses those without usable audio; the
	 * stack would answer them all itself */
	if (ctx->call_type == kelp_call_type_EXT && kelp->outbound_addr[0])
		nua_respond(ctx->op_handle, status, phrase, tag, value,
			    SOATAG_RTP_SORT(SOA_RTP_SORT_LOCAL),
			    SOATAG_RTP_SELECT(SOA_RTP_SELECT_SINGLE), NUTAG_AUTOANSWER(0),
			    SOATAG_ADDRESS(kelp->outbound_addr), SOATAG_USER_SDP_STR(sdp),
			    TAG_END());
	else
		nua_respond(ctx->op_handle, status, phrase, tag, value,
			    SOATAG_RTP_SORT(SOA_RTP_SORT_LOCAL),
			    SOATAG_RTP_SELECT(SOA_RTP_SELECT_SINGLE), NUTAG_AUTOANSWER(0),
			    SOATAG_USER_SDP_STR(sdp), TAG_END());
	/* the codec of the answer comes with the call state that reports it sent */
	free(sdp);
	KELP_TRACE_OUT();
	return 1;
}

/* 1 when the codec `rm` names is one of the list (all table codecs when
 * there is no list): the same encoding name, in any case, and clock rate. */
static int codec_listed(const codec_record *list, int len, sdp_rtpmap_t const *rm)
{
	if (!rm->rm_encoding)
		return 0;
	codec_table_record *row = kelp_get_codec(0, rm->rm_encoding);
	if (!row || (unsigned long)row->rate != rm->rm_rate)
		return 0;
	if (!list)
		return 1;
	for (int i = 0; i < len && list[i].type; i++)
		if (list[i].type == row->type)
			return 1;
	return 0;
}

/* 1 when the stream's connection is IPv4: the media path has no other. */
static int ipv4_stream(sdp_media_t const *m)
{
	sdp_connection_t const *c = sdp_media_connections(m);
	return c && c->c_nettype == sdp_net_in && c->c_addrtype == sdp_addr_ip4;
}

/* The audio line of our answer, as the stack's answer matches it against
 * an offer: the codecs of the list by name and rate, in `rms`. */
static sdp_rtpmap_t const *answer_rtpmaps(const codec_record *list, int len,
					  sdp_rtpmap_t rms[KELP_CODECS_MAX])
{
	sdp_rtpmap_t *first = NULL, **tail = &first;
	for (int i = 0; i < len && i < KELP_CODECS_MAX && list[i].type; i++) {
		codec_table_record *row = kelp_get_codec(list[i].type, NULL);
		if (!row)
			continue;
		memset(&rms[i], 0, sizeof(rms[i]));
		rms[i].rm_encoding = row->name;
		rms[i].rm_rate = (unsigned long)row->rate;
		*tail = &rms[i];
		tail = &rms[i].rm_next;
	}
	return first;
}

/* 1 when the stack's answer would give our audio line to the stream `m`:
 * an audio stream over RTP/AVP, not refused, with a codec of ours (the
 * stack takes the first such stream of an offer). */
static int stack_takes(sdp_media_t const *m, sdp_rtpmap_t const *ours)
{
	if (m->m_type != sdp_media_audio || m->m_proto != sdp_proto_rtp || m->m_rejected ||
	    m->m_port == 0)
		return 0;
	for (sdp_rtpmap_t const *r = ours; r; r = r->rm_next)
		if (sdp_rtpmap_find_matching(m->m_rtpmaps, r))
			return 1;
	return 0;
}

/* The stream of a session that a call uses: the first audio stream over
 * RTP/AVP and IPv4 with a port of 1 to 65535 and a codec of the list that
 * the stack would also answer with it; `*rm` is its first such codec, and
 * `*taken` (when given) counts the streams before it that the stack would
 * answer first.  NULL when there is none. */
static sdp_media_t const *call_stream(sdp_session_t const *sess, const codec_record *list, int len,
				      sdp_rtpmap_t const **rm, int *taken = NULL)
{
	sdp_rtpmap_t rms[KELP_CODECS_MAX];
	sdp_rtpmap_t const *ours = list ? answer_rtpmaps(list, len, rms) : NULL;
	int before = 0;
	for (sdp_media_t const *m = sess ? sess->sdp_media : NULL; m; m = m->m_next) {
		int takes = ours && stack_takes(m, ours);
		if (m->m_type != sdp_media_audio || m->m_proto != sdp_proto_rtp || m->m_rejected ||
		    m->m_port == 0 || m->m_port > 65535 || !ipv4_stream(m) || (list && !takes)) {
			before += takes;
			continue;
		}
		for (sdp_rtpmap_t const *r = m->m_rtpmaps; r; r = r->rm_next) {
			if (codec_listed(list, len, r)) {
				*rm = r;
				if (taken)
					*taken = before;
				return m;
			}
		}
		before += takes;
	}
	return NULL;
}

/* The stream that a remote or local SDP of the port's call gives it: one
 * with a codec of the list, else (an answer with a codec we never
 * offered: media start reports it) one with any codec of the table. */
static sdp_media_t const *used_stream(sdp_session_t const *sess, const codec_record *list, int len,
				      sdp_rtpmap_t const **rm)
{
	sdp_media_t const *m = call_stream(sess, list, len, rm);
	return m || !list ? m : call_stream(sess, NULL, 0, rm);
}

/* The codec list of the port's call for reading SDP: NULL (any codec)
 * while the call type is not known. */
static const codec_record *sdp_codecs(const ab_chan_t *chan, const kelp_chan_t *ctx, int *len)
{
	*len = 0;
	return call_codecs(chan, ctx->call_type, len);
}

int kelp_offer_refused(ab_chan_t *chan, int call_type, sip_t const *sip)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return 500;
	if (ctx->rtp_sfd == -1 || ctx->rtp_port <= 0) {
		SU_DEBUG_1(("[%02d] has no RTP port: incoming call refused\n", chan->abs_idx));
		return 503;
	}
	sip_payload_t const *pl = sip ? sip->sip_payload : NULL;
	ctx->answer_skip = 0;
	if (!pl || !pl->pl_data || !pl->pl_len)
		return 0; /* the offer comes with our answer */
	sdp_parser_t *p = sdp_parse(NULL, pl->pl_data, (issize_t)pl->pl_len, sdp_f_insane);
	char const *perr = sdp_parsing_error(p);
	sdp_rtpmap_t const *rm = NULL;
	int len = 0, skip = 0;
	const codec_record *list = call_codecs(chan, call_type, &len);
	int ok = !perr && list && call_stream(sdp_session(p), list, len, &rm, &skip) &&
		 skip <= KELP_ANSWER_SKIP_MAX;
	sdp_parser_free(p);
	ctx->answer_skip = ok ? skip : 0;
	if (!ok) {
		SU_DEBUG_2(("[%02d] the offer has no codec of the call`s list: refused\n",
			    chan->abs_idx));
		return 488;
	}
	return 0;
}

static void store_cod_name(kelp_chan_t *ctx, const char *name, const char *fn, int too_long_fmt)
{
	memset(ctx->sdp_cod_name, 0, sizeof(ctx->sdp_cod_name));
	if (!name)
		return;
	if (strlen(name) < sizeof(ctx->sdp_cod_name)) {
		memcpy(ctx->sdp_cod_name, name, strlen(name));
	} else if (too_long_fmt) {
		SU_DEBUG_0(("%s(): %s\n", fn, "ERROR: Too long rm_encoding"));
	} else {
		SU_DEBUG_0(("ERROR: SDP CODNAME string size too small\n"));
	}
}

int kelp_use_sdp(kelp_t *kelp, ab_chan_t *chan, sdp_session_t const *sess)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx || !sess)
		return 0;
	int len = 0;
	const codec_record *list = sdp_codecs(chan, ctx, &len);
	sdp_rtpmap_t const *rm = NULL;
	sdp_media_t const *m = used_stream(sess, list, len, &rm);
	sdp_connection_t const *c = m ? sdp_media_connections(m) : NULL;
	struct in_addr any;
	if (!c || !c->c_address)
		return 0;
	/* the peer holds the call: it takes nothing (0.0.0.0, RFC 2543),
	 * or it only sends or does nothing */
	int zero = inet_aton(c->c_address, &any) && any.s_addr == htonl(INADDR_ANY);
	ctx->remote_hold = zero || !(m->m_mode & sdp_recvonly);
	if (!zero) {
		/* the copy of an earlier answer goes first */
		if (ctx->remote_host)
			su_free(kelp->home, ctx->remote_host);
		ctx->remote_port = (int)m->m_port;
		ctx->remote_host = su_strdup(kelp->home, c->c_address);
		kelp_media_remote_set(chan);
	}
	ctx->sdp_payload = (int)rm->rm_pt;
	store_cod_name(ctx, rm->rm_encoding, "kelp_parse_sdp", 0);
	SU_DEBUG_5(("Got remote %s:%d with coder/payload [%s/%d], fmtp: %s%s\n",
		    ctx->remote_host ? ctx->remote_host : "(null)", ctx->remote_port,
		    ctx->sdp_cod_name, ctx->sdp_payload, rm->rm_fmtp ? rm->rm_fmtp : "(null)",
		    ctx->remote_hold ? " (held)" : ""));
	return 1;
}

int kelp_use_answer_sdp(ab_chan_t *chan, sdp_session_t const *sess)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx || !sess)
		return 0;
	int len = 0;
	const codec_record *list = sdp_codecs(chan, ctx, &len);
	sdp_rtpmap_t const *rm = NULL;
	if (!used_stream(sess, list, len, &rm))
		return 0;
	ctx->sdp_payload = (int)rm->rm_pt;
	/* the error text of a name too long is the one the daemon always logged */
	store_cod_name(ctx, rm->rm_encoding, "kelp_r_get_params", 1);
	SU_DEBUG_5(("rm_fmtp: %s\n", rm->rm_fmtp ? rm->rm_fmtp : "(null)"));
	return 1;
}

void kelp_parse_sdp(kelp_t *kelp, ab_chan_t *chan, const char *sdp_str)
{
	KELP_TRACE_IN();
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx || !sdp_str) {
		KELP_TRACE_OUT();
		return;
	}
	sdp_parser_t *p = sdp_parse(kelp->home, sdp_str, (issize_t)strlen(sdp_str), sdp_f_insane);
	char const *perr = sdp_parsing_error(p);
	if (perr)
		SU_DEBUG_1(("%s(): Error parsing SDP: %s\n", __func__, perr));
	else
		kelp_use_sdp(kelp, chan, sdp_session(p));
	sdp_parser_free(p);
	KELP_TRACE_OUT();
}

void kelp_r_get_params(int status, char const *phrase, nua_t *nua, kelp_t *kelp, nua_handle_t *nh,
		       ab_chan_t *chan, sip_t const *sip, tagi_t tags[])
{
	KELP_TRACE_IN();
	(void)status;
	(void)phrase;
	(void)nua;
	(void)sip;
	(void)kelp;
	(void)nh;
	(void)chan;
	for (tagi_t const *t = tags; t; t = tl_next(t)) {
		char buf[256];
		if (t_snprintf(t, buf, sizeof(buf)) < 0)
			continue;
		buf[sizeof(buf) - 1] = '\0';
		SU_DEBUG_3(("%s\n", buf));
	}
	KELP_TRACE_OUT();
}
