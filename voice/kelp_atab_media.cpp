/* Media relay of kelp: one UDP socket per port, packets carried unchanged
 * between it and the port's channel node; codec set-up of the chip. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kelp_atab.h"
#include "kelp_conf.h"
#include "devio.h"

// One buffer size serves both directions; recvfrom truncates a longer UDP datagram to its first
// 512 bytes, and only those are forwarded.
#define KELP_PACKET_MAX 512

// Set once the names in codec_table are filled on the first lookup; a fill that fails is tried
// again on the next call.
static int s_codec_table_ready;

// Both arguments empty gives NULL without touching the table. The scan ends at KELP_CODECS_MAX or
// at the first row whose type is 0. For example, type 0 with a name returns the first row with
// that name of any type.
codec_table_record *kelp_get_codec(int type, const char *name)
{
	if (!type && !name)
		return NULL;
	if (!s_codec_table_ready) {
		if (kelp_codec_names_fill(codec_table))
			return NULL;
		s_codec_table_ready = 1;
	}
	for (int i = 0; i < KELP_CODECS_MAX && codec_table[i].type; i++) {
		codec_table_record *row = &codec_table[i];
		if (type && row->type != type)
			continue;
		/* SDP encoding names are case-insensitive (RFC 4566) */
		if (name && strcasecmp(row->name, name))
			continue;
		return row;
	}
	return NULL;
}

// Returns the root's registration index, which su_root_deregister needs later. If the registration
// fails, the wait object is destroyed. The log line names kelp_media_register, its only caller.
static int register_wait(kelp_t *kelp, int fd, su_wakeup_f cb, ab_chan_t *chan)
{
	su_wait_t w[1];
	if (su_wait_create(w, fd, SU_WAIT_IN)) {
		SU_DEBUG_0(("%s(): %s\n", "kelp_media_register", "su_wait_create() fails"));
		return -1;
	}
	int idx = su_root_register(kelp->root, w, cb, (su_wakeup_arg_t *)chan, 0);
	if (idx == -1) {
		SU_DEBUG_0(("%s(): %s\n", "kelp_media_register", "su_root_register() fails"));
		su_wait_destroy(w);
		return -1;
	}
	return idx;
}

// One UDP socket is bound to any address on the first free port in the configured range; values
// outside 1..65535 are skipped. For example, with the range 5000..5003 and 5000 already taken, it
// binds 5001. A failed TOS setting is only logged. When no port is free, the socket is closed and
// ctx is left unchanged.
static int kelp_media_vinetic_open_rtp(kelp_chan_t *ctx)
{
	KELP_TRACE_IN();
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	if (s < 0) {
		SU_DEBUG_1(("OPEN_RTP() ERROR : socket() : %d(%s)\n", errno, strerror(errno)));
		KELP_TRACE_OUT();
		return -1;
	}
	int tos = g_config.rtp_tos;
	if (setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)))
		SU_DEBUG_2(("Can`t set TOS :%s", strerror(errno)));
	for (long port = g_config.rtp_port_first; port <= g_config.rtp_port_last; port++) {
		if (port <= 0 || port > 65535)
			continue;
		struct sockaddr_in sa;
		memset(&sa, 0, sizeof(sa));
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_ANY);
		sa.sin_port = htons((uint16_t)port);
		if (bind(s, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
			ctx->rtp_sfd = s;
			ctx->rtp_port = (int)port;
			KELP_TRACE_OUT();
			return 0;
		}
	}
	SU_DEBUG_1((
		"kelp_media_vinetic_open_rtp(): could not find free port for RTP in range [%d,%d]\n",
		g_config.rtp_port_first, g_config.rtp_port_last));
	if (close(s))
		SU_DEBUG_2(("OPEN_RTP() ERROR : close() : %d(%s)\n", errno, strerror(errno)));
	KELP_TRACE_OUT();
	return -1;
}

// Watches the channel node (chan->rtp_fd) for the chip's packets, opens the port's UDP socket, and
// watches that socket for network packets; both callbacks get the channel. A failure returns -1 at
// once, and what was already set up stays in ctx for kelp_media_unregister.
int kelp_media_register(kelp_t *kelp, ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!chan || !ctx) {
		SU_DEBUG_1(("ERROR: [%02d] CAN`T REGISTER MEDIA on unallocated channel\n",
			    chan ? (int)chan->abs_idx : -1));
		return -1;
	}
	int idx = register_wait(kelp, chan->rtp_fd, kelp_media_vinetic_handle_local_data, chan);
	if (idx == -1)
		return -1;
	ctx->stream_wait = idx;
	if (kelp_media_vinetic_open_rtp(ctx))
		return -1;
	idx = register_wait(kelp, ctx->rtp_sfd, kelp_media_vinetic_handle_remote_data, chan);
	if (idx == -1)
		return -1;
	ctx->sock_wait = idx;
	return 0;
}

// Each field is set back to -1 once it is released, so a second call releases nothing again.
void kelp_media_unregister(kelp_t *kelp, ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return;
	if (ctx->stream_wait > 0) {
		su_root_deregister(kelp->root, ctx->stream_wait);
		ctx->stream_wait = -1;
	}
	if (ctx->sock_wait > 0) {
		su_root_deregister(kelp->root, ctx->sock_wait);
		ctx->sock_wait = -1;
	}
	kelp_media_remote_clear(chan);
	if (ctx->rtp_sfd != -1) {
		if (close(ctx->rtp_sfd))
			su_perror("kelp_media_unregister() close()");
		ctx->rtp_sfd = -1;
	}
}

/* RTCP packet types (RFC 3550): the second byte of an RTCP packet; no RTP
 * packet carries them there (RFC 5761) */
#define KELP_RTCP_PT_FIRST 200
#define KELP_RTCP_PT_LAST 204

// A UDP connect to AF_UNSPEC dissolves the socket's peer, so it takes datagrams from any source
// again. Family 0 in remote_sa makes both relay callbacks drop their packets until
// kelp_media_remote_set runs.
void kelp_media_remote_clear(ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return;
	if (ctx->rtp_connected && ctx->rtp_sfd != -1) {
		struct sockaddr un;
		memset(&un, 0, sizeof(un));
		un.sa_family = AF_UNSPEC;
		if (connect(ctx->rtp_sfd, &un, sizeof(un)))
			SU_DEBUG_2(("[%02d] RTP socket not disconnected: %s\n", chan->abs_idx,
				    strerror(errno)));
	}
	ctx->rtp_connected = 0;
	ctx->remote_hold = 0;
	memset(&ctx->remote_sa, 0, sizeof(ctx->remote_sa));
}

// remote_host must be a dotted IPv4 address accepted by inet_aton, and the port must be 1..65535.
// If either check fails, the relay loses its peer but keeps remote_hold, which is saved and
// restored around the clear. If the same address and port are already connected, nothing changes.
void kelp_media_remote_set(ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return;
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	if (!ctx->remote_host || ctx->remote_port <= 0 || ctx->remote_port > 65535 ||
	    !inet_aton(ctx->remote_host, &sa.sin_addr)) {
		/* the relay logs what it drops for want of an address */
		int hold = ctx->remote_hold;
		kelp_media_remote_clear(chan);
		ctx->remote_hold = hold;
		return;
	}
	sa.sin_port = htons((uint16_t)ctx->remote_port);
	if (ctx->remote_sa.sin_family == AF_INET && ctx->rtp_connected &&
	    ctx->remote_sa.sin_addr.s_addr == sa.sin_addr.s_addr &&
	    ctx->remote_sa.sin_port == sa.sin_port)
		return;
	// remote_sa is set even when connect fails; the relay then uses sendto, and the source filter
	// still admits this peer only.
	ctx->remote_sa = sa;
	ctx->rtp_connected = 0;
	/* a connected socket takes datagrams of that peer only and sends
	 * without a route look-up per packet */
	if (ctx->rtp_sfd != -1) {
		if (connect(ctx->rtp_sfd, (struct sockaddr *)&sa, sizeof(sa)) == 0)
			ctx->rtp_connected = 1;
		else
			SU_DEBUG_2(("[%02d] RTP socket not connected to %s:%d: %s\n", chan->abs_idx,
				    ctx->remote_host, ctx->remote_port, strerror(errno)));
	}
}

// Carries one packet from the chip to the peer. When there is no IPv4 peer, the call is on hold,
// or there is no socket, the packet is still read and then dropped, so it does not stay queued on
// the node. A hold drops silently. A host and port that gave no address log the drop and return
// -1, and an idle port logs only the byte count.
int kelp_media_vinetic_handle_local_data(su_root_magic_t *root_ctx, su_wait_t *w,
					 su_wakeup_arg_t *arg)
{
	(void)root_ctx;
	(void)w;
	ab_chan_t *chan = (ab_chan_t *)arg;
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	unsigned char buf[KELP_PACKET_MAX];

	if (!ctx)
		return -1;
	if (ctx->remote_sa.sin_family != AF_INET || ctx->remote_hold || ctx->rtp_sfd == -1) {
		ssize_t n = devio_read(chan->rtp_fd, buf, sizeof(buf));
		if (ctx->remote_hold)
			return 0;
		if (ctx->remote_host && ctx->remote_port > 0) {
			SU_DEBUG_2(("HLD:[%02d] remote address \"%s\" is not IPv4, dropped %d\n",
				    chan->abs_idx, ctx->remote_host, (int)n));
			return -1;
		}
		SU_DEBUG_2(("HLD:%d|", (int)n));
		return 0;
	}
	ssize_t n = devio_read(chan->rtp_fd, buf, sizeof(buf));
	if (n == 0) {
		SU_DEBUG_2(("%s(): %s\n", __func__, "wrong event"));
		return -1;
	}
	if (n < 0) {
		SU_DEBUG_2(("HLD() ERROR : read() : %d(%s)\n", errno, strerror(errno)));
		return -1;
	}
	// Both branches send to the same peer; the connected socket needs no address.
	ssize_t s = ctx->rtp_connected
			    ? send(ctx->rtp_sfd, buf, (size_t)n, 0)
			    : sendto(ctx->rtp_sfd, buf, (size_t)n, 0,
				     (struct sockaddr *)&ctx->remote_sa, sizeof(ctx->remote_sa));
	if (s < 0) {
		/* a connected socket reports the peer's closed port (ICMP) here;
		 * the call's end comes by SIP */
		if (errno == ECONNREFUSED)
			return 0;
		SU_DEBUG_2(("HLD() ERROR : sent() : %d(%s)\n", errno, strerror(errno)));
		return -1;
	}
	// A short send counts as an error, because a partial datagram would reach the peer as a broken
	// packet.
	if (s != n) {
		SU_DEBUG_2(("HLD() ERROR :RODE FROM rtp_stream : %d, but SENT TO socket : %d\n",
			    (int)n, (int)s));
		return -1;
	}
	return 0;
}

// Carries one datagram from the peer to the chip. It is read first so that a dropped datagram is
// consumed too. ECONNREFUSED is how a connected socket reports an earlier ICMP error on its next
// receive, so it is not treated as a failure.
int kelp_media_vinetic_handle_remote_data(su_root_magic_t *root_ctx, su_wait_t *w,
					  su_wakeup_arg_t *arg)
{
	(void)root_ctx;
	(void)w;
	ab_chan_t *chan = (ab_chan_t *)arg;
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	unsigned char buf[KELP_PACKET_MAX];
	struct sockaddr_in from;
	socklen_t from_len = sizeof(from);

	if (!ctx || ctx->rtp_sfd == -1)
		return -1;
	memset(&from, 0, sizeof(from));
	ssize_t n =
		recvfrom(ctx->rtp_sfd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &from_len);
	if (n < 0) {
		if (errno == ECONNREFUSED)
			return 0;
		SU_DEBUG_2(("HRD() ERROR : recv() : %d(%s)\n", errno, strerror(errno)));
		return -1;
	}
	/* only the call's peer reaches the chip: not strangers, not an idle
	 * port, and not what was queued before the socket was connected */
	if (ctx->remote_sa.sin_family != AF_INET || from.sin_family != AF_INET ||
	    from.sin_addr.s_addr != ctx->remote_sa.sin_addr.s_addr ||
	    from.sin_port != ctx->remote_sa.sin_port)
		return 0;
	// An empty datagram from the peer itself is logged and returns -1.
	if (n == 0) {
		SU_DEBUG_2(("%s(): %s\n", __func__, "wrong event"));
		return -1;
	}
	/* RTCP sent to our port + 1 lands on the next port's socket */
	if (n >= 2 && buf[1] >= KELP_RTCP_PT_FIRST && buf[1] <= KELP_RTCP_PT_LAST)
		return 0;
	ssize_t wr = devio_write(chan->rtp_fd, buf, (size_t)n);
	if (wr < 0) {
		SU_DEBUG_2(("HRD() ERROR: write() : %d(%s)\n", errno, strerror(errno)));
		return -1;
	}
	if (wr != n) {
		SU_DEBUG_2(
			("HRD() ERROR: RECEIVED FROM socket : %d, but WRITED TO rtp-stream : %d\n",
			 (int)n, (int)wr));
		return -1;
	}
	return 0;
}

// Chooses the call's codec list and fax payload type by call_type. A port with voice_freq set uses
// only its one configured codec. The negotiated name is looked up in codec_table, and an empty
// name finds nothing. The codec's period and *jb come from the first list entry of the same type,
// and *jb points into g_config. fax_codec.type is set even when -1 is returned.
int kelp_prepare_chan_codecs(ab_chan_t *chan, const codec_record **jb)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	const codec_record *list;
	int list_len = KELP_CODECS_MAX;

	if (!ctx)
		return -1;
	ctx->fax_codec.type = g_config.fax.type;
	switch (ctx->call_type) {
	case kelp_call_type_INT:
		list = g_config.int_codecs;
		ctx->fax_codec.neg_pt = g_config.fax.int_pt;
		break;
	case kelp_call_type_EXT:
		list = g_config.sip.ext_codecs;
		ctx->fax_codec.neg_pt = g_config.fax.ext_pt;
		break;
	default:
		SU_DEBUG_1(("%s(): %s\n", __func__, "Calltype still undefined, can`t start media"));
		return -1;
	}
	// abs_idx is checked before voice_freq is indexed with it.
	if (chan->abs_idx < KELP_CHANS_MAX && g_config.voice_freq[chan->abs_idx].set) {
		list = &g_config.voice_freq[chan->abs_idx].codec;
		list_len = 1;
	}
	codec_table_record *row =
		kelp_get_codec(0, ctx->sdp_cod_name[0] ? ctx->sdp_cod_name : NULL);
	if (!row) {
		SU_DEBUG_1(("%s(): %s\n", __func__, "Can`t get codec params by name"));
		return -1;
	}
	ctx->codec.type = row->type;
	ctx->codec.neg_pt = ctx->sdp_payload;
	for (int i = 0; i < list_len && list[i].type; i++) {
		if (list[i].type == ctx->codec.type) {
			ctx->codec.period = list[i].period;
			*jb = &list[i];
			return 0;
		}
	}
	/* the far end chose a codec we did not offer: no packet time and no
	 * jitter-buffer settings to give the chip */
	SU_DEBUG_1(("%s(): %s [%s]\n", __func__, "Negotiated codec is not in the call`s codec list",
		    ctx->sdp_cod_name));
	return -1;
}

// The steps run in order: RTP and fax tuning, jitter buffer, echo canceller, then media on. Each
// failure returns the library's code, and the settings already made stay on the chip. The
// parameter rows are taken by abs_idx modulo KELP_CHANS_MAX.
int ab_chan_media_activate(ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	const codec_record *jb = NULL;
	int rc;

	if (!ctx)
		return -1;
	if (kelp_prepare_chan_codecs(chan, &jb)) {
		SU_DEBUG_1(("%s(): %s\n", __func__,
			    "ERROR: Could not prepare channel codecs params."));
		return -1;
	}
	const rtp_prms_record *audio = &g_config.rtp_prms[chan->abs_idx % KELP_CHANS_MAX];
	const wlec_prms_record *wlec = &g_config.wlec_prms[chan->abs_idx % KELP_CHANS_MAX];
	rc = ab_media_rtp_tune(chan, &ctx->codec, &ctx->fax_codec, audio);
	if (rc) {
		SU_DEBUG_1(("Media_tune error : %s", ab_err_str));
		return rc;
	}
	rc = ab_media_jb_tune(chan, jb);
	if (rc) {
		SU_DEBUG_1(("JB_tune error : %s", ab_err_str));
		return rc;
	}
	rc = ab_media_wlec_tune(chan, wlec);
	if (rc) {
		SU_DEBUG_1(("WLEC activate error : %s", ab_err_str));
		return rc;
	}
	rc = ab_media_switch(chan, 1);
	if (rc) {
		SU_DEBUG_1(("Media activate error : %s", ab_err_str));
		return rc;
	}
	return 0;
}

// Media is switched off first. If that fails, the echo canceller is not touched; otherwise it gets
// zeroed parameters with mode 1.
int kelp_media_deactivate(ab_chan_t *chan)
{
	int rc = ab_media_switch(chan, 0);
	if (rc) {
		SU_DEBUG_1(("Media deactivate error : %s", ab_err_str));
		return rc;
	}
	wlec_prms_record off;
	memset(&off, 0, sizeof(off));
	off.mode = 1;
	rc = ab_media_wlec_tune(chan, &off);
	if (rc) {
		SU_DEBUG_1(("WLEC deactivate error : %s", ab_err_str));
		return rc;
	}
	return 0;
}
