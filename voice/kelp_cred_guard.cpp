/* The account's credential goes to the SIP server and nowhere else, and
 * only for a REGISTER or the INVITE of a new call.
 *
 * The stack puts it on a request from two places of its own: the ACK of a
 * 2xx copies the INVITE's Authorization and Proxy-Authorization, and a
 * handle answers any later challenge whose realm it knows from its cache,
 * without asking kelp ("Request Authorized by Cache").  A callee reached
 * through the server's route challenges in the server's realm with a
 * nonce it chose, and a Digest answer to it lets the callee guess the
 * password offline; the next hop cannot tell it from the server.
 *
 * Every request the SIP user agent sends is made by
 * nta_outgoing_mcreate() of the stack's shared library; kelp defines it
 * itself, so the library's call comes here first.  Two guards:
 * - the response callback is kelp's first: a 401 or 407 to any other
 *   request loses its challenge before the stack's cache sees it, so it
 *   ends the request as a refusal would;
 * - a request with a credential where none may go loses it when it is an
 *   ACK or a REGISTER or INVITE the server redirected elsewhere, and is
 *   otherwise not sent.
 * Runs in the stack's thread. */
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

/* The stack's own response callback of one request, kept in the home of
 * the request's message, which lives as long as the transaction. */
typedef struct kelp_orq_s {
	nta_response_f *callback;
	nta_outgoing_magic_t *magic;
} kelp_orq_t;

static char const *request_host(sip_t const *sip)
{
	return sip->sip_request->rq_url->url_host ? sip->sip_request->rq_url->url_host : "?";
}

/* A challenge of a request whose challenges kelp does not answer. */
static int refused_response(nta_outgoing_magic_t *magic, nta_outgoing_t *orq, sip_t const *sip)
{
	kelp_orq_t *ko = (kelp_orq_t *)magic;
	int status = sip && sip->sip_status ? sip->sip_status->st_status : 0;
	if ((status == 401 || status == 407) &&
	    (sip->sip_www_authenticate || sip->sip_proxy_authenticate)) {
		/* the response the stack keeps, whose headers it reads */
		msg_t *msg = nta_outgoing_getresponse(orq);
		sip_t *own = msg ? sip_object(msg) : NULL;
		while (own == sip && own->sip_www_authenticate)
			msg_header_remove(msg, (msg_pub_t *)own,
					  (msg_header_t *)own->sip_www_authenticate);
		while (own == sip && own->sip_proxy_authenticate)
			msg_header_remove(msg, (msg_pub_t *)own,
					  (msg_header_t *)own->sip_proxy_authenticate);
		msg_destroy(msg);
		url_t const *ru = nta_outgoing_request_uri(orq);
		SU_DEBUG_2(("%03d to %s to %s not answered: the credential answers the SIP "
			    "server alone, for REGISTER and a new call`s INVITE\n",
			    status, nta_outgoing_method_name(orq),
			    ru && ru->url_host ? ru->url_host : "?"));
	}
	return ko->callback(ko->magic, orq, sip);
}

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
		int answered = kelp_challenge_answered(sip, purl);
		int rc = kelp_credential_check(msg, sip, purl);
		su_home_deinit(home);
		if (rc < 0) {
			SU_DEBUG_2(("%s to %s not sent: the credential goes to the SIP server "
				    "alone, with REGISTER and a new call`s INVITE\n",
				    sip->sip_request->rq_method_name, request_host(sip)));
			ta_end(ta);
			return NULL;
		}
		if (rc > 0)
			SU_DEBUG_3(("%s to %s: credential for the SIP server left out\n",
				    sip->sip_request->rq_method_name, request_host(sip)));
		if (callback && !answered) {
			kelp_orq_t *ko = (kelp_orq_t *)su_zalloc(msg_home(msg), sizeof(*ko));
			if (!ko) {
				ta_end(ta);
				return NULL;
			}
			ko->callback = callback;
			ko->magic = magic;
			callback = refused_response;
			magic = (nta_outgoing_magic_t *)ko;
		}
	}
	nta_outgoing_t *orq = lib_own(agent, callback, magic, route_url, msg, ta_tags(ta));
	ta_end(ta);
	return orq;
}
