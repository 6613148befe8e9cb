/* Calls of the SIP side into registration, voice-frequency calls and
 * pulse dialling. */
#ifndef KELP_UA_EXT_H
#define KELP_UA_EXT_H

#include "kelp.h"
#include <sofia-sip/nua.h>

/* Registration (kelp_reg.cpp). */
void kelp_r_register(int status, char const *phrase, nua_t *nua, kelp_t *kelp, nua_handle_t *nh,
		     sip_t const *sip, tagi_t tags[], int reg);
/* Handles carry the account's credential only in a request that was
 * challenged: one the stack sends unasked would go wherever the dialog
 * leads. */
#define KELP_AUTH_CACHE NUTAG_AUTH_CACHE(nua_auth_cache_challenged)
/* 1 when the request `sip` goes to the SIP server: its next hop
 * (`proxy`, else the route's first, else the request-URI) is the
 * registrar's address, the account's domain or the first hop of the
 * Service-Route the registrar gave. */
int kelp_goes_to_server(sip_t const *sip, url_t const *proxy);
/* 1 when a challenge to the request `sip` may be answered with the
 * account's credential: a REGISTER, or the INVITE of a new call (outside
 * any dialog), going to the SIP server. */
int kelp_challenge_answered(sip_t const *sip, url_t const *proxy);
/* Keeps the account's credential out of every request but those, for a
 * request about to be sent: 0 send it as it is, 1 the credential was
 * removed (an ACK, which copies the INVITE's, or a REGISTER or INVITE
 * the server redirected to another host), -1 do not send it (any other
 * request with a credential). */
int kelp_credential_check(msg_t *msg, sip_t *sip, url_t const *proxy);
/* Answers a challenge of the SIP server (Digest only): 1 answered, else 0. */
int kelp_authenticate(kelp_t *kelp, nua_handle_t *nh, sip_t const *sip, tagi_t tags[]);

/* Refuses an INVITE to the port that a call of `call_type` cannot take
 * (no RTP port, no common codec): 1 refused and its handle gone, else 0. */
int refuse_offer(ab_chan_t *chan, int call_type, nua_handle_t *nh, sip_t const *sip);

/* Voice-frequency trunks (kelp_vf.cpp). */
void kelp_VF_i_invite(kelp_t *kelp, ab_chan_t *chan, nua_handle_t *nh, sip_t const *sip);
void kelp_vf_timer_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg);
/* Places the permanent call of one port: 0 placed or no VF row, -1 failed. */
int kelp_place_vf_for(kelp_t *kelp, ab_chan_t *chan);

/* Pulse dialling (kelp_pulse.cpp). */
extern ab_t *g_pulse_ab;
/* Queues a digit for an FXO line; -1 when it was dropped. */
int kelp_pulse_dial_put(kelp_t *kelp, ab_chan_t *chan, char digit, int put);
/* Dials the digit at the head of the port's queue in a child. */
int kelp_pulse_dial_next(ab_chan_t *chan, int mode);
/* Event-loop callback of the SIGCHLD descriptor: reaps the dialling
 * children and moves their ports' queues on. */
int kelp_pulse_dial_reaped(su_root_magic_t *root_ctx, su_wait_t *w, su_wakeup_arg_t *arg);

#endif
