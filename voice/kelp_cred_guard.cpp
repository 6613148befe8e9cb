/* The account's credential goes to the SIP server and nowhere else.
 *
 * The stack puts it on a request from two places of its own: the ACK of a
 * 2xx copies the INVITE's Authorization and Proxy-Authorization, and a
 * handle answers any later challenge whose realm it knows from its cache,
 * without asking kelp.  A call through a server that does not
 * record-route then sends both to the callee's host, and a Digest answer
 * to a nonce that host chose lets it guess the password offline.
 *
 * Every request the SIP user agent sends is made by
 * nta_outgoing_mcreate() of the stack's shared library; kelp defines it
 * itself, so the library's call comes here first.  A request with a
 * credential whose next hop is not the server loses it when it is an
 * ACK, and otherwise is not sent: with KELP_AUTH_CACHE only a challenged
 * request carries one, so this is the stack answering another host's
 * challenge, and that challenge then ends the request as a refusal
 * would.  Runs in the stack's thread. */
#include <dlfcn.h>
#include <stdint.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/nta.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_protos.h>
#include <sofia-sip/su_debug.h>
#include <sofia-sip/su_tagarg.h>

#include "kelp_ua_ext.h"

/* The stack's "none" pointer: a message to be made, a proxy not wanted. */
#define KELP_NONE ((void *)(intptr_t)-1)

typedef nta_outgoing_t *nta_outgoing_mcreate_f(nta_agent_t *agent, nta_response_f *callback,
					       nta_outgoing_magic_t *magic,
					       url_string_t const *route_url, msg_t *msg,
					       tag_type_t tag, tag_value_t value, ...);

extern "C" nta_outgoing_t *nta_outgoing_mcreate(nta_agent_t *agent, nta_response_f *callback,
						nta_outgoing_magic_t *magic,
						url_string_t const *route_url, msg_t *msg,
						tag_type_t tag, tag_value_t value, ...)
{
	static nta_outgoing_mcreate_f *const lib_own =
		(nta_outgoing_mcreate_f *)dlsym(RTLD_NEXT, "nta_outgoing_mcreate");
	if (!lib_own) {
		SU_DEBUG_0(("the SIP stack`s transactions are missing\n"));
		return NULL;
	}
	ta_list ta;
	ta_start(ta, tag, value);
	sip_t *sip = msg && msg != KELP_NONE ? sip_object(msg) : NULL;
	if (sip && sip->sip_request) {
		/* the transaction layer's choice of the next hop */
		url_string_t const *proxy = NULL;
		tl_gets(ta_args(ta), NTATAG_DEFAULT_PROXY_REF(proxy), TAG_END());
		if (!proxy)
			proxy = route_url;
		url_t const *purl = proxy && proxy != KELP_NONE ? (url_t const *)proxy : NULL;
		su_home_t home[1] = {SU_HOME_INIT(home)};
		/* a proxy given as text */
		if (purl && url_string_p(proxy))
			purl = url_make(home, proxy->us_str);
		int rc = kelp_credential_check(msg, sip, purl);
		su_home_deinit(home);
		if (rc < 0) {
			SU_DEBUG_2(("%s to %s not sent: the challenge of a host other than the "
				    "SIP server is not answered\n",
				    sip->sip_request->rq_method_name,
				    sip->sip_request->rq_url->url_host
					    ? sip->sip_request->rq_url->url_host
					    : "?"));
			ta_end(ta);
			return NULL;
		}
		if (rc > 0)
			SU_DEBUG_3(("%s to %s: credential for the SIP server left out\n",
				    sip->sip_request->rq_method_name,
				    sip->sip_request->rq_url->url_host
					    ? sip->sip_request->rq_url->url_host
					    : "?"));
	}
	nta_outgoing_t *orq = lib_own(agent, callback, magic, route_url, msg, ta_tags(ta));
	ta_end(ta);
	return orq;
}
