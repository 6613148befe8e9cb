/* Channel layer of kelp: per-port call contexts, board events, media
 * relay and dial plan.
 *
 * Every port of the board gets one kelp_chan_t, hung on the board
 * library's channel record (ab_chan_t.ctx).  A port is free for SIP while
 * its op_handle is NULL.  Everything here runs in the main thread's event
 * loop; no locks.
 */
#ifndef KELP_ATAB_H
#define KELP_ATAB_H

#include "kelp.h"
#include "ab.h"
#include "kelp_codec.h"

#include <netinet/in.h>

#include <sofia-sip/su_wait.h>
#include <sofia-sip/nua.h>

/* Dial-plan state of a port. */
enum kelp_dial_state_e {
	kelp_dial_state_FIRST = 0,
	kelp_dial_state_ADDRBOOK = 1,
	kelp_dial_state_ROUTER = 2,
	kelp_dial_state_CHAN = 3,
	kelp_dial_state_FREE_ADDR = 4,
};

enum kelp_dest_type_e {
	kelp_dest_NONE = 0,
	kelp_dest_SELF = 1,
	kelp_dest_REMOTE = 2,
};

enum kelp_call_type_e {
	kelp_call_type_UNDEF = 0,
	kelp_call_type_INT = 1, /* router to router, int_codecs */
	kelp_call_type_EXT = 2, /* through the SIP server, ext_codecs */
};

#define KELP_ADDR_PAYLOAD_LEN 40
#define KELP_SDP_COD_NAME_LEN 15
#define KELP_PD_QUEUE_LEN 15
#define KELP_RING_TIMEOUT_MS 5000

typedef struct dial_status_s {
	int state;
	int count;
	int dest_type;
	char *route_id;      /* route table id_len + 1 bytes */
	const char *dest_ip; /* owns nothing */
	char chan_id[3];
	char *addrbk_id;          /* address book id_len + 1 bytes */
	const char *addrbk_value; /* owns nothing */
	char addr_payload[KELP_ADDR_PAYLOAD_LEN];
} dial_status_t;

typedef struct kelp_chan_s {
	dial_status_t dial_status;
	codec_record codec;
	codec_record fax_codec;
	char sdp_cod_name[KELP_SDP_COD_NAME_LEN];
	int sdp_payload;
	int rtp_sfd;
	int rtp_port;
	int call_type;
	int remote_port;
	char *remote_host; /* in kelp_t.home */
	/* remote_host:remote_port as the relay uses it, read once per SDP:
	 * family 0 while there is none (or it is no IPv4 address) */
	struct sockaddr_in remote_sa;
	int rtp_connected; /* rtp_sfd is connected to remote_sa */
	int remote_hold;   /* the peer holds the call: nothing is sent */
	int answer_skip;   /* refused lines before ours in the answer (kelp_ua.h) */
	int stream_wait;
	int sock_wait;
	int call_state;
	nua_handle_t *op_handle;
	char pd_queue[KELP_PD_QUEUE_LEN];
	int pd_wr;
	int pd_rd;
	int ring_state;
	su_timer_t *ring_tmr;
	int vf_pending;
	su_timer_t *vf_tmr;
	/* an incoming call rings until answered, or until this fires */
	su_timer_t *unanswered_tmr;
	int unanswered_status; /* its answer then: 487 (Expires) or 480 */
	int answered;          /* the incoming call has its final answer */
	unsigned char is_hotlined;
	const char *hotline_value; /* points into g_config */
} kelp_chan_t;

/* Builds the channel layer; 0, or -1 after its messages. */
int kelp_atab_create(kelp_t *kelp);
/* Frees every channel context; copes with a missing board context. */
void kelp_atab_delete(kelp_t *kelp);
/* Event-loop callback of a chip's event descriptor. */
int kelp_atab_handler(su_root_magic_t *root_ctx, su_wait_t *w, su_wakeup_arg_t *arg);
/* Resets the call part of a port's context (not media, not the line). */
void kelp_clear_call(kelp_t *kelp, ab_chan_t *chan);
/* Ring supervision timer of an FXO hot-line call. */
void ring_timer_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg);
/* Busy tone to the handset of an FXS port, only while it is off-hook: on
 * its cradle (feed in standby) it would hear nothing, and the tone would
 * stay on the idle line. */
void kelp_busy_tone(ab_chan_t *chan);
/* Index in chans of the first free FXO channel other than `skip`; -1 none. */
int get_FF_FXO_idx(ab_t *ab, signed char skip);

/* Arms the ring supervision of an FXO call (state 3, or 2 on failure);
 * `fn` names the caller in the RING_STATE line. */
int kelp_ring_supervise(ab_chan_t *chan, const char *fn);

/* Media relay and codec activation. */
/* First codec_table row of `type` (any when 0) and `name` (any when NULL;
 * compared without regard to case); NULL when none. */
codec_table_record *kelp_get_codec(int type, const char *name);
int kelp_media_register(kelp_t *kelp, ab_chan_t *chan);
void kelp_media_unregister(kelp_t *kelp, ab_chan_t *chan);
int kelp_media_vinetic_handle_local_data(su_root_magic_t *root_ctx, su_wait_t *w,
					 su_wakeup_arg_t *arg);
int kelp_media_vinetic_handle_remote_data(su_root_magic_t *root_ctx, su_wait_t *w,
					  su_wakeup_arg_t *arg);
int kelp_prepare_chan_codecs(ab_chan_t *chan, const codec_record **jb);
int ab_chan_media_activate(ab_chan_t *chan);
int kelp_media_deactivate(ab_chan_t *chan);
/* Points the port's relay at remote_host:remote_port, which the SDP of
 * the call has just set: only that address is heard from then on. */
void kelp_media_remote_set(ab_chan_t *chan);
/* Forgets the remote address of the port's relay (end of a call). */
void kelp_media_remote_clear(ab_chan_t *chan);

/* Dial plan. */
int kelp_handle_digit(kelp_t *kelp, int chan_idx, signed char key);
int kelp_process_addr(kelp_t *kelp, int chan_idx, const char *digits);
int kelp_resolve_route(dial_status_t *ds);
int local_connection_selector(kelp_t *kelp, int to_fxo, ab_chan_t *chan);

/* The call context of a channel, or NULL. */
static inline kelp_chan_t *kelp_chan_ctx(const ab_chan_t *chan)
{
	return chan ? (kelp_chan_t *)chan->ctx : NULL;
}

#endif
