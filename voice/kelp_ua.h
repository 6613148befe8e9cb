/* SIP user agent of kelp: SIP events, call set-up, SDP, call states. */
#ifndef KELP_UA_H
#define KELP_UA_H

#include "kelp.h"
#include <sofia-sip/nua.h>

/* The one event callback of the SIP stack; its magic is the kelp_t. */
void kelp_nua_callback(nua_event_t event, int status, char const *phrase,
		nua_t *nua, nua_magic_t *magic, nua_handle_t *nh,
		nua_hmagic_t *hmagic, sip_t const *sip, tagi_t tags[]);
/* Starts the stack's shutdown; its end arrives as nua_r_shutdown. */
void kelp_shutdown(kelp_t *kelp);

#endif
