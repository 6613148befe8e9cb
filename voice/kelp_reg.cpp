/* Registration of the SIP-server account and answers to authentication
 * challenges.  At start every binding of the account is removed
 * (Contact: *), then the account registers afresh; refreshes, keep-alives
 * and the digest itself are the stack's. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/sl_utils.h>
#include <sofia-sip/su_debug.h>
#include <sofia-sip/su_tagarg.h>

#include "kelp_conf.h"
#include "kelp_ua_ext.h"

/* Pause between the un-REGISTER's 200 and the REGISTER. */
#define KELP_REG_PAUSE_MS 1000
/* Challenges answered in a row for one request before it is given up:
 * a registrar that keeps challenging refuses the credential. */
#define KELP_AUTH_MAX 3
#define KELP_AUTH_SLOTS 16

static su_timer_t *s_reg_tmr;
/* 1 while our own un-REGISTER (Contact *) is out: only its success
 * starts the REGISTER, not the stack's removal of bindings at shutdown. */
static int s_clearing;

/* Challenges answered per dialog (Call-ID), oldest slot reused. */
typedef struct auth_count_s {
	char call_id[80];
	int count;
} auth_count_t;

static auth_count_t s_auth[KELP_AUTH_SLOTS];
static unsigned s_auth_next;

static auth_count_t *auth_slot(sip_t const *sip, int make)
{
	char const *id = sip && sip->sip_call_id ? sip->sip_call_id->i_id : NULL;
	if (!id)
		return NULL;
	for (auth_count_t &a : s_auth)
		if (a.call_id[0] && !strncmp(a.call_id, id, sizeof(a.call_id) - 1))
			return &a;
	if (!make)
		return NULL;
	auth_count_t *a = &s_auth[s_auth_next++ % KELP_AUTH_SLOTS];
	snprintf(a->call_id, sizeof(a->call_id), "%s", id);
	a->count = 0;
	return a;
}

static void auth_forget(sip_t const *sip)
{
	auth_count_t *a = auth_slot(sip, 0);
	if (a)
		memset(a, 0, sizeof(*a));
}

/* The first hop of the Service-Route the registrar gave ("host:port"),
 * empty when none: read by the stack's thread as it sends. */
static char s_service_hop[128];
static std::mutex s_service_mutex;

/* "host:port" of where a URL sends: its maddr, else its host; the port
 * its scheme implies when it names none.  0 when it has no host. */
static int url_hop(url_t const *url, char *buf, size_t size)
{
	if (!url || !url->url_host)
		return 0;
	char maddr[64] = "";
	char const *host = url->url_host;
	if (url->url_params && url_param(url->url_params, "maddr", maddr, sizeof(maddr)) > 0 &&
	    maddr[0])
		host = maddr;
	char const *port = url->url_port && url->url_port[0] ? url->url_port
			   : url->url_type == url_sips       ? "5061"
							     : "5060";
	int n = snprintf(buf, size, "%s:%s", host, port);
	return n > 0 && (size_t)n < size;
}

static void service_route_take(sip_t const *sip)
{
	char hop[sizeof(s_service_hop)] = "";
	sip_service_route_t const *sr = sip ? sip->sip_service_route : NULL;
	if (sr && !url_hop(sr->r_url, hop, sizeof(hop)))
		hop[0] = '\0';
	std::lock_guard<std::mutex> lock(s_service_mutex);
	snprintf(s_service_hop, sizeof(s_service_hop), "%s", hop);
}

/* 1 when `hop` is where the configured URL `conf` sends. */
static int config_hop(char const *conf, char const *hop)
{
	char server[128];
	su_home_t home[1] = {SU_HOME_INIT(home)};
	url_t *url = conf[0] ? url_make(home, conf) : NULL;
	int same = url && url_hop(url, server, sizeof(server)) && !strcasecmp(hop, server);
	su_home_deinit(home);
	return same;
}

int kelp_goes_to_server(sip_t const *sip, url_t const *proxy)
{
	if (!sip || !sip->sip_request)
		return 0;
	/* where the stack sends it: the proxy given for the request, else
	 * the route's first hop, else the request-URI */
	url_t const *next = proxy            ? proxy
			    : sip->sip_route ? sip->sip_route->r_url
					     : sip->sip_request->rq_url;
	char hop[128];
	if (!url_hop(next, hop, sizeof(hop)))
		return 0;
	/* the registrar, and the account's domain, where calls through the
	 * server are addressed */
	if (config_hop(g_config.sip.registrar, hop) || config_hop(g_config.sip.uri, hop))
		return 1;
	std::lock_guard<std::mutex> lock(s_service_mutex);
	return s_service_hop[0] && !strcasecmp(hop, s_service_hop);
}

/* REGISTER, or an INVITE outside any dialog: a new call. */
static int opens_with_credential(sip_t const *sip)
{
	sip_method_t m = sip->sip_request->rq_method;
	return (m == sip_method_register || m == sip_method_invite) &&
	       !(sip->sip_to && sip->sip_to->a_tag);
}

int kelp_challenge_answered(sip_t const *sip, url_t const *proxy)
{
	if (!sip || !sip->sip_request || !opens_with_credential(sip))
		return 0;
	return kelp_goes_to_server(sip, proxy);
}

static void credential_remove(msg_t *msg, sip_t *sip)
{
	while (sip->sip_authorization)
		msg_header_remove(msg, (msg_pub_t *)sip, (msg_header_t *)sip->sip_authorization);
	while (sip->sip_proxy_authorization)
		msg_header_remove(msg, (msg_pub_t *)sip,
				  (msg_header_t *)sip->sip_proxy_authorization);
}

int kelp_credential_check(msg_t *msg, sip_t *sip, url_t const *proxy)
{
	if (!msg || !sip || !sip->sip_request ||
	    (!sip->sip_authorization && !sip->sip_proxy_authorization))
		return 0;
	if (kelp_challenge_answered(sip, proxy))
		return 0;
	/* the ACK of a 2xx copies the INVITE's credential and cannot be
	 * challenged; a REGISTER or INVITE the server redirected keeps the
	 * credential of the server's challenge: both go on without it */
	if (sip->sip_request->rq_method == sip_method_ack || opens_with_credential(sip)) {
		credential_remove(msg, sip);
		return 1;
	}
	return -1;
}

/* A new handle for the account, To and From its address of record. */
static nua_handle_t *account_handle(kelp_t *kelp, char const *fn)
{
	sip_to_t *to = sip_to_make(kelp->home, g_config.sip.uri);
	if (!to) {
		SU_DEBUG_2(("%s(): %s\n", fn, " not enough memory"));
		return NULL;
	}
	nua_handle_t *nh = nua_handle(kelp->nua, NULL, SIPTAG_TO(to), SIPTAG_FROM(to),
				      KELP_AUTH_CACHE, TAG_END());
	su_free(kelp->home, to);
	return nh;
}

void kelp_refresh_registration(kelp_t *kelp)
{
	KELP_TRACE_IN();
	if (!kelp || !kelp->nua) {
		KELP_TRACE_OUT();
		return;
	}
	if (kelp->op_reg && nua_handle_has_registrations(kelp->op_reg)) {
		s_clearing = 1;
		nua_unregister(kelp->op_reg, SIPTAG_CONTACT_STR("*"), TAG_END());
	} else {
		nua_handle_t *nh = account_handle(kelp, __func__);
		if (nh) {
			kelp->op_reg = nh;
			s_clearing = 1;
			nua_unregister(nh, SIPTAG_CONTACT_STR("*"), TAG_END());
		}
	}
	KELP_TRACE_OUT();
}

static void kelp_register(kelp_t *kelp)
{
	KELP_TRACE_IN();
	if (kelp->nua && !(kelp->op_reg && nua_handle_has_registrations(kelp->op_reg))) {
		nua_handle_t *nh = account_handle(kelp, __func__);
		if (nh) {
			/* the un-REGISTER's handle is left to the stack */
			kelp->op_reg = nh;
			nua_register(nh, TAG_END());
		}
	}
	KELP_TRACE_OUT();
}

static void reg_pause_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)root_ctx;
	(void)arg;
	/* one-shot: the timer is not used again */
	if (t == s_reg_tmr)
		s_reg_tmr = NULL;
	su_timer_destroy(t);
	if (g_kelp)
		kelp_register(g_kelp);
}

/* REGISTER after the pause, without stopping the loop meanwhile. */
static void register_later(kelp_t *kelp)
{
	if (!s_reg_tmr)
		s_reg_tmr = su_timer_create(su_root_task(kelp->root), 0);
	if (!s_reg_tmr || su_timer_set_interval(s_reg_tmr, reg_pause_cb, NULL, KELP_REG_PAUSE_MS)) {
		SU_DEBUG_2(("%s(): %s\n", __func__, "no timer, registering at once"));
		kelp_register(kelp);
	}
}

/* The port text of a URL or Via, 5060 when it names none. */
static char const *port_or_default(char const *port)
{
	return port && port[0] ? port : "5060";
}

static int same_host_port(char const *host, char const *port, url_t const *url)
{
	return host && url->url_host && !strcasecmp(host, url->url_host) &&
	       !strcmp(port_or_default(port), port_or_default(url->url_port));
}

/* 1 when the Contact is this router's own binding: the registrar lists the
 * bindings of every device on the account.  Ours is at the address our Via
 * was sent from, or at the address and port the registrar saw it come from
 * (received, rport) when a NAT lies between. */
static int own_contact(sip_t const *sip, sip_contact_t const *m)
{
	sip_via_t const *v = sip->sip_via;
	if (!v)
		return 0;
	if (same_host_port(v->v_host, v->v_port, m->m_url))
		return 1;
	if (v->v_received) {
		char const *port = v->v_rport && v->v_rport[0] ? v->v_rport : v->v_port;
		return same_host_port(v->v_received, port, m->m_url);
	}
	return 0;
}

/* The host of our own Contact, when it fits outbound_addr. */
static void take_contact(kelp_t *kelp, sip_t const *sip)
{
	int taken = 0;
	for (sip_contact_t const *m = sip ? sip->sip_contact : NULL; m; m = m->m_next) {
		sl_header_log(su_log_default, 3, "\tContact: %s\n", (sip_header_t const *)m);
		char const *host = m->m_url->url_host;
		if (taken || !host || !own_contact(sip, m))
			continue;
		if (strlen(host) >= sizeof(kelp->outbound_addr)) {
			SU_DEBUG_2((
				"Contact host \"%.64s\" too long for the outbound address, kept \"%s\"\n",
				host, kelp->outbound_addr));
			continue;
		}
		snprintf(kelp->outbound_addr, sizeof(kelp->outbound_addr), "%s", host);
		taken = 1;
	}
}

void kelp_r_register(int status, char const *phrase, nua_t *nua, kelp_t *kelp, nua_handle_t *nh,
		     sip_t const *sip, tagi_t tags[], int reg)
{
	KELP_TRACE_IN();
	(void)nua;
	if (!phrase)
		phrase = "";
	SU_DEBUG_3((reg ? "REGISTER: %03d %s\n" : "UN-REGISTER: %03d %s\n", status, phrase));
	if (!kelp) {
		KELP_TRACE_OUT();
		return;
	}
	if (status == 200) {
		auth_forget(sip);
		take_contact(kelp, sip);
		if (reg)
			service_route_take(sip);
		if (!reg && s_clearing) {
			s_clearing = 0;
			register_later(kelp);
		}
	} else if ((status == 401 || status == 407) && kelp_authenticate(kelp, nh, sip, tags)) {
		/* sent again with the credential */
	} else if (status >= 300) {
		/* a challenge not answered ends it as a refusal does */
		SU_DEBUG_1(("%s of '%s' given up: %03d %s\n", reg ? "REGISTER" : "UN-REGISTER",
			    g_config.sip.uri, status, phrase));
		auth_forget(sip);
		if (nh == kelp->op_reg)
			kelp->op_reg = NULL;
		nua_handle_destroy(nh);
	}
	KELP_TRACE_OUT();
}

int kelp_authenticate(kelp_t *kelp, nua_handle_t *nh, sip_t const *sip, tagi_t tags[])
{
	KELP_TRACE_IN();
	sip_www_authenticate_t const *wa = sip ? sip->sip_www_authenticate : NULL;
	sip_proxy_authenticate_t const *pa = sip ? sip->sip_proxy_authenticate : NULL;

	tl_gets(tags, SIPTAG_WWW_AUTHENTICATE_REF(wa), SIPTAG_PROXY_AUTHENTICATE_REF(pa),
		TAG_END());
	msg_auth_t const *ch = wa ? wa : pa;
	if (!kelp || !nh || !ch || !ch->au_scheme) {
		KELP_TRACE_OUT();
		return 0;
	}
	sl_header_log(su_log_default, 3, "Server auth: %s\n", (sip_header_t const *)ch);
	/* a Basic answer would carry the password in the clear */
	if (strcasecmp(ch->au_scheme, "Digest")) {
		SU_DEBUG_2(("%s(): %s challenge not answered\n", __func__, ch->au_scheme));
		KELP_TRACE_OUT();
		return 0;
	}

	char const *realm = msg_params_find(ch->au_params, "realm=");
	if (!realm || !realm[0]) {
		SU_DEBUG_2(("%s(): %s\n", __func__, "challenge without realm, not answered"));
		KELP_TRACE_OUT();
		return 0;
	}
	auth_count_t *ac = auth_slot(sip, 1);
	if (ac && ++ac->count > KELP_AUTH_MAX) {
		SU_DEBUG_1(("%s(): credentials of '%s' refused %d times at %s: given up\n",
			    __func__, g_config.sip.username, KELP_AUTH_MAX, realm));
		memset(ac, 0, sizeof(*ac));
		KELP_TRACE_OUT();
		return 0;
	}
	char *cred = su_sprintf(kelp->home, "%s:%s:%s:%s", ch->au_scheme, realm,
				g_config.sip.username, g_config.sip.password);
	if (!cred) {
		KELP_TRACE_OUT();
		return 0;
	}
	SU_DEBUG_4(
		("AUTHENTICATING WITH '%s:%s:%s'.\n", ch->au_scheme, realm, g_config.sip.username));
	nua_authenticate(nh, NUTAG_AUTH(cred), TAG_END());
	/* no copy of the password stays in the home */
	memset(cred, 0, strlen(cred));
	su_free(kelp->home, cred);
	KELP_TRACE_OUT();
	return 1;
}
