/* Calls of the SIP side into registration, voice-frequency calls and
 * pulse dialling. */
#ifndef KELP_UA_EXT_H
#define KELP_UA_EXT_H

#include "kelp.h"
#include <sofia-sip/nua.h>

void kelp_r_register(int status, char const *phrase, nua_t *nua, kelp_t *kelp,
		nua_handle_t *nh, sip_t const *sip, tagi_t tags[], int reg);
void kelp_authenticate(kelp_t *kelp, nua_handle_t *nh, sip_t const *sip, tagi_t tags[]);
void kelp_VF_i_invite(kelp_t *kelp, ab_chan_t *chan, nua_handle_t *nh, sip_t const *sip);
void kelp_vf_timer_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg);
int kelp_pulse_dial_put(kelp_t *kelp, ab_chan_t *chan, char digit, int put);

#endif
