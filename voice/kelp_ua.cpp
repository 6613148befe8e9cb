/* SIP user agent of kelp. */
#include "kelp_ua.h"

void kelp_nua_callback(nua_event_t event, int status, char const *phrase,
		nua_t *nua, nua_magic_t *magic, nua_handle_t *nh,
		nua_hmagic_t *hmagic, sip_t const *sip, tagi_t tags[])
{
	(void)event; (void)status; (void)phrase; (void)nua; (void)magic;
	(void)nh; (void)hmagic; (void)sip; (void)tags;
}

void kelp_shutdown(kelp_t *kelp)
{
	(void)kelp;
}
