/* SIP user agent of kelp: SIP events, call set-up, SDP, call states.
 *
 * A call of a port is one nua handle whose magic is the port's ab_chan_t;
 * the port's kelp_chan_t holds the same handle in op_handle.
 */
#ifndef KELP_UA_H
#define KELP_UA_H

#include "kelp.h"
#include <sofia-sip/nua.h>
#include <sofia-sip/sdp.h>

/* The one event callback of the SIP stack; its magic is the kelp_t. */
void kelp_nua_callback(nua_event_t event, int status, char const *phrase, nua_t *nua,
		       nua_magic_t *magic, nua_handle_t *nh, nua_hmagic_t *hmagic, sip_t const *sip,
		       tagi_t tags[]);
/* Starts the stack's shutdown; its end arrives as nua_r_shutdown. */
void kelp_shutdown(kelp_t *kelp);
/* Hangs up the port's call, or clears its context when it has none. */
void kelp_bye(kelp_t *kelp, ab_chan_t *chan);

/* Newly allocated SDP offer of the port (free()), or NULL. */
char *kelp_new_sdp_string(ab_chan_t *chan);
/* Newly allocated SDP of the port's answer to the last offer that
 * kelp_offer_refused() took (free()), or NULL: the offer's text, after a
 * refused copy of its audio line for each stream of the offer that the
 * stack would answer before the one the call uses. */
char *kelp_answer_sdp_string(ab_chan_t *chan);
/* Streams of an offer that the stack would answer before the one a call
 * can use: beyond this many the offer is refused, as no phone sends it. */
#define KELP_ANSWER_SKIP_MAX 16
/* Router-to-router call to dial_status' channel (or "fxo"); 0 sent, -1 not. */
int kelp_invite(kelp_t *kelp, int to_fxo, ab_chan_t *chan);
/* Call through the SIP server to `addr`; 0 sent, -1 not. */
int kelp_invite_to(kelp_t *kelp, int chan_idx, const char *addr);
/* Answers the port's call; 0 when it has none, else 1. */
int kelp_answer(kelp_t *kelp, ab_chan_t *chan, int status, const char *phrase);
/* The same with one more tag for the stack (the request it answers). */
int kelp_answer_with(kelp_t *kelp, ab_chan_t *chan, int status, const char *phrase, tag_type_t tag,
		     tag_value_t value);
/* SIP status with which an INVITE to the port must be refused before it
 * rings: 503 without an RTP port, 488 when its offer has no codec of the
 * list of a call of `call_type`; 0 to go on. */
int kelp_offer_refused(ab_chan_t *chan, int call_type, sip_t const *sip);
/* An incoming call rings at most this long (a vanished caller would
 * block its port for good); then it ends with 480. */
#define KELP_RING_MAX_MS 180000
/* How long the INVITE `sip` may ring, in ms, and in *status the answer
 * when that is over: 487 when its Expires ends it first, else 480. */
unsigned kelp_ring_limit(sip_t const *sip, int *status);
/* Stores the remote media values of an SDP text in the port's context. */
void kelp_parse_sdp(kelp_t *kelp, ab_chan_t *chan, const char *sdp_str);
/* The same for a parsed session (the stack's own, whose port is the value
 * of the text, not the 32 bits its printed copy keeps): 1 when it gave the
 * call a stream, 0 when it has no usable one and nothing changed. */
int kelp_use_sdp(kelp_t *kelp, ab_chan_t *chan, sdp_session_t const *sess);
/* The codec of the answer we sent (the stack's parsed copy) goes to the
 * port's call; 0 when the answer has none of the call's. */
int kelp_use_answer_sdp(ab_chan_t *chan, sdp_session_t const *sess);
void kelp_r_get_params(int status, char const *phrase, nua_t *nua, kelp_t *kelp, nua_handle_t *nh,
		       ab_chan_t *chan, sip_t const *sip, tagi_t tags[]);
/* The port side of the end of its call (voice, line, context), as at the
 * call's terminated state, without the busy tone. */
void kelp_port_call_over(kelp_t *kelp, ab_chan_t *chan);
void kelp_i_state(int status, char const *phrase, nua_t *nua, kelp_t *kelp, nua_handle_t *nh,
		  ab_chan_t *chan, sip_t const *sip, tagi_t tags[]);

/* Releases what the user agent keeps beside the ports (timers). */
void kelp_ua_release(kelp_t *kelp);

#endif
