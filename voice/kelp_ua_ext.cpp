/* Interim forms of registration, voice-frequency calls and pulse
 * dialling, until those units exist: nothing is registered, a VF port
 * refuses calls, and a digit for an FXO line is dialled at once. */
#include "kelp_atab.h"
#include "kelp_ua_ext.h"

#include <sofia-sip/sip_status.h>

void kelp_r_register(int status, char const *phrase, nua_t *nua, kelp_t *kelp,
		nua_handle_t *nh, sip_t const *sip, tagi_t tags[], int reg)
{
	(void)status; (void)phrase; (void)nua; (void)kelp; (void)nh; (void)sip;
	(void)tags; (void)reg;
}

void kelp_authenticate(kelp_t *kelp, nua_handle_t *nh, sip_t const *sip, tagi_t tags[])
{
	(void)kelp; (void)nh; (void)sip; (void)tags;
}

void kelp_VF_i_invite(kelp_t *kelp, ab_chan_t *chan, nua_handle_t *nh, sip_t const *sip)
{
	(void)kelp; (void)chan; (void)sip;
	nua_respond(nh, SIP_500_INTERNAL_SERVER_ERROR, TAG_END());
	nua_handle_destroy(nh);
}

void kelp_vf_timer_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)root_ctx; (void)t; (void)arg;
}

int kelp_pulse_dial_put(kelp_t *kelp, ab_chan_t *chan, char digit, int put)
{
	(void)kelp; (void)put;
	if (ab_line_dial(chan, 1, &digit, 0, 0, 1)) {
		SU_DEBUG_1(("[%02d] can`t dial '%c': %s\n", chan->abs_idx, digit, ab_err_str));
		return -1;
	}
	return 0;
}
