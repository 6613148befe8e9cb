/* Requests without a To tag that name a call, kept away from the call.
 *
 * The stack's transaction layer takes a request without a To tag for one
 * of a dialog it answered (as RFC 2543 peers sent them): anyone with a
 * call's Call-ID and From tag could end it with a BYE or take its voice
 * with an INVITE, and before any handler sees the request the layer has
 * raised the dialog's remote CSeq to the request's, so that the peer's own
 * next request (its BYE, a re-INVITE) gets "500" and the peer can no
 * longer hang up.  Such a request is outside the dialog (RFC 3261 12.2.2).
 *
 * The stack's transports hand every received message to the transaction
 * layer through the class it gives tport_tcreate() of its shared library;
 * kelp defines tport_tcreate() itself, so the library's call comes here,
 * and gives the transports a copy of that class whose receive entry looks
 * at each request first.  A request without a To tag whose Call-ID and
 * From tag find a dialog of a call we answer, and which belongs to none of
 * our server transactions (a retransmission, the caller's CANCEL of its
 * INVITE), is answered here without a transaction and never reaches
 * the layer: an INVITE finds the port busy (486), anything else but an
 * ACK no such call (481).
 *
 * Every other request the layer would keep is charged, until the stack
 * frees it, to its source or the caller of its call, and inside a call to
 * the call too (see kelp_admit.h); one beyond
 * their bound gets 503 here, without a transaction, and an ACK that
 * belongs to no call and no transaction is dropped.  A broken request
 * goes on to the layer's own 400 uncharged: it keeps no transaction.  What
 * the stack sends shows where the SIP server is and which peers we
 * answered.
 *
 * The cost for an ordinary message is a few pointer tests; a request adds
 * lookups in the dialog and transaction tables and in the table of
 * sources or calls.  All of it runs in the stack's thread, where the
 * layer's tables live; a charge may be given back in any thread. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dlfcn.h>
#include <time.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nta.h>
#include <sofia-sip/nta_stateless.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_protos.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/su_string.h>
#include <sofia-sip/su_debug.h>
#include <sofia-sip/su_tagarg.h>
#include <sofia-sip/tport.h>
#include <sofia-sip/url.h>

#include "kelp_admit.h"
#include "kelp_admit_hold.h"
#include "kelp_conf.h"

typedef tport_t *tport_tcreate_f(tp_stack_t *stack, tport_stack_class_t const *tpac,
				 su_root_t *root, tag_type_t tag, tag_value_t value, ...);

/* The transaction layer's class and our copy of it.  kelp runs one SIP
 * agent, so one class: a second one, different, goes to its transports
 * as it is. */
static tport_stack_class_t const *s_agent_class;
static tport_stack_class_t s_guard_class;

/* A server transaction of the agent that `sip` belongs to, as the layer
 * finds it; a CANCEL, and the ACK of a refusal, belong to the INVITE of
 * their branch. */
static nta_incoming_t *transaction_of(nta_agent_t const *agent, sip_t const *sip)
{
	sip_method_t method = sip->sip_request->rq_method;
	if (method != sip_method_cancel && method != sip_method_ack)
		return nta_incoming_find(agent, sip, sip->sip_via);
	sip_t view = *sip;
	sip_request_t rq = *sip->sip_request;
	sip_cseq_t cseq = *sip->sip_cseq;
	rq.rq_method = cseq.cs_method = sip_method_invite;
	rq.rq_method_name = cseq.cs_method_name = "INVITE";
	view.sip_request = &rq;
	view.sip_cseq = &cseq;
	return nta_incoming_find(agent, &view, sip->sip_via);
}

static int in_transaction(nta_agent_t const *agent, sip_t const *sip)
{
	return transaction_of(agent, sip) != NULL;
}

/* The status of the answer the request in `msg` gets here, or 0 when it
 * goes on to the transaction layer.  An ACK has no answer: it goes on, the
 * layer leaves a dialog's CSeq alone for it. */
static int outside_status(nta_agent_t const *agent, msg_t *msg)
{
	sip_t const *sip = sip_object(msg);
	if (!sip || !sip->sip_request || sip->sip_request->rq_method == sip_method_ack ||
	    !sip->sip_to || sip->sip_to->a_tag || !sip->sip_from || !sip->sip_call_id ||
	    !sip->sip_cseq || !sip->sip_via || msg_has_error(msg))
		return 0;
	nta_leg_t *leg = nta_leg_by_dialog(agent, NULL, sip->sip_call_id, sip->sip_from->a_tag,
					   NULL, NULL, NULL);
	if (!leg || in_transaction(agent, sip))
		return 0;
	return sip->sip_request->rq_method == sip_method_invite ? 486 : 481;
}

/* The request's source in its top Via, as the transaction layer puts it
 * there (RFC 3261 18.2.1, RFC 3581), so that the answer goes back where
 * the request came from and not to an address the request names. */
static void via_source(msg_t *msg, sip_via_t *v)
{
	su_addrinfo_t const *ai = msg_addrinfo(msg);
	if (!ai || !ai->ai_addr)
		return;
	su_sockaddr_t const *su = (su_sockaddr_t const *)ai->ai_addr;
	char ip[SU_ADDRSIZE];
	if ((su->su_family != AF_INET && su->su_family != AF_INET6) ||
	    !su_inet_ntop(su->su_family, SU_ADDR(su), ip, sizeof ip))
		return;
	su_home_t *home = msg_home(msg);
	if (v->v_received || !su_casematch(v->v_host, ip))
		msg_header_replace_param(home, v->v_common, su_sprintf(home, "received=%s", ip));
	if (v->v_rport)
		msg_header_replace_param(home, v->v_common,
					 su_sprintf(home, "rport=%u", ntohs(su->su_port)));
}

/* The source address of `msg`; 0, or -1 when it has none. */
static int msg_source(msg_t *msg, kelp_admit_addr_t *a)
{
	su_addrinfo_t const *ai = msg_addrinfo(msg);
	if (!ai || !ai->ai_addr)
		return -1;
	su_sockaddr_t const *su = (su_sockaddr_t const *)ai->ai_addr;
	if (su->su_family == AF_INET)
		a->len = sizeof su->su_sin.sin_addr;
	else if (su->su_family == AF_INET6)
		a->len = sizeof su->su_sin6.sin6_addr;
	else
		return -1;
	memcpy(a->a, SU_ADDR(su), a->len);
	/* an IPv4 peer on an IPv6 socket is the same peer */
	if (a->len == 16 && IN6_IS_ADDR_V4MAPPED(&su->su_sin6.sin6_addr)) {
		memmove(a->a, a->a + 12, 4);
		a->len = 4;
	}
	return 0;
}

static int64_t admit_now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The caller of `invite` acknowledged our refusal from where it sent the
 * INVITE, with our tag: it gets our answers there, which a peer that
 * forges another's address does not, so it is known. */
static void acked_by_caller(nta_incoming_t *invite, char const *tag, kelp_admit_addr_t const *src)
{
	char const *ours = nta_incoming_gettag(invite);
	if (!ours || !su_casematch(tag, ours))
		return;
	msg_t *req = nta_incoming_getrequest(invite);
	kelp_admit_addr_t from;
	if (req && !msg_source(req, &from) && from.len == src->len &&
	    !memcmp(from.a, src->a, src->len))
		kelp_admit_known(src);
	msg_destroy(req);
}

enum { ADMIT_PASS, ADMIT_REFUSE, ADMIT_DROP };

/* One line a second at most of what was refused or dropped, with how
 * many since the last line. */
static void admit_say(int verdict, char const *method)
{
	static int64_t s_said_ms[3] = {0, -1000, -1000};
	static unsigned s_count[3];
	s_count[verdict]++;
	int64_t now = admit_now_ms();
	if (now - s_said_ms[verdict] < 1000)
		return;
	if (verdict == ADMIT_REFUSE)
		SU_DEBUG_3(("requests beyond their source's or call's bound refused: %u, last %s\n",
			    s_count[verdict], method));
	else
		SU_DEBUG_3(
			("requests of no call dropped: %u, last %s\n", s_count[verdict], method));
	s_said_ms[verdict] = now;
	s_count[verdict] = 0;
}

/* What a request of a live call is to the bound: a BYE ends it; a
 * re-INVITE (a session refresh), UPDATE, PRACK or ACK completes what the
 * stack holds of it; anything else is new work. */
static int in_call_kind(sip_method_t method)
{
	switch (method) {
	case sip_method_bye:
		return KELP_ADMIT_ENDS;
	case sip_method_invite:
	case sip_method_update:
	case sip_method_prack:
	case sip_method_ack:
		return KELP_ADMIT_COMPLETES;
	default:
		return KELP_ADMIT_NEW;
	}
}

/* What becomes of the request in `msg` (see kelp_admit.h): it goes on,
 * charged to its call and to whom it is charged, or is refused for what
 * they hold already; an ACK of no call and no transaction is dropped,
 * before the stack keeps it for the time of a transaction (RFC 3261
 * 17.2.3, 12.2.2).  A retransmission goes on uncharged: its transaction
 * has it already.  A response to one of our requests makes its source
 * known. */
static int admit_verdict(nta_agent_t const *agent, msg_t *msg)
{
	sip_t const *sip = sip_object(msg);
	kelp_admit_addr_t src;
	if (!sip || msg_source(msg, &src))
		return ADMIT_PASS;
	if (sip->sip_status) {
		if (sip->sip_via && nta_outgoing_find(agent, msg, sip, sip->sip_via))
			kelp_admit_known(&src);
		return ADMIT_PASS;
	}
	/* a broken request gets the layer's 400, without a transaction */
	if (!sip->sip_request || !sip->sip_call_id || !sip->sip_from || !sip->sip_to ||
	    !sip->sip_cseq || !sip->sip_via || msg_has_error(msg))
		return ADMIT_PASS;
	sip_method_t method = sip->sip_request->rq_method;
	int ack = method == sip_method_ack, cancel = method == sip_method_cancel;
	if (!ack && !cancel && nta_incoming_find(agent, sip, sip->sip_via))
		return ADMIT_PASS;
	char const *tag = sip->sip_to->a_tag;
	int of_dialog = tag && nta_leg_by_dialog(agent, NULL, sip->sip_call_id,
						 sip->sip_from->a_tag, NULL, tag, NULL);
	nta_incoming_t *invite = ack || cancel ? transaction_of(agent, sip) : NULL;
	if (invite && tag && ack)
		acked_by_caller(invite, tag, &src);
	if (!of_dialog && !invite && ack)
		return ADMIT_DROP;
	int kind = invite ? KELP_ADMIT_ENDS : of_dialog ? in_call_kind(method) : KELP_ADMIT_NEW;
	/* inside a call kelp took, the caller's requests are its caller's,
	 * wherever they come from (a proxy that does not record-route, or
	 * someone who puts another's address on them) */
	kelp_admit_addr_t who = src;
	if (of_dialog)
		kelp_admit_call_owner(
			kelp_admit_dialog_key(sip->sip_call_id->i_id, sip->sip_from->a_tag), &who);
	uint32_t dialog = of_dialog ? kelp_admit_dialog_key(sip->sip_call_id->i_id, tag) : 0;
	if (kelp_admit_hold_take(msg, sip, &who, of_dialog, dialog, kind))
		return ADMIT_PASS;
	/* an ACK has no answer */
	return ack ? ADMIT_DROP : ADMIT_REFUSE;
}

static void guard_recv(tp_stack_t *stack, tport_t *tp, msg_t *msg, tp_magic_t *magic,
		       su_time_t received)
{
	nta_agent_t *agent = (nta_agent_t *)stack;
	int status = outside_status(agent, msg);
	if (!status) {
		int verdict = admit_verdict(agent, msg);
		if (verdict != ADMIT_PASS)
			admit_say(verdict, sip_object(msg)->sip_request->rq_method_name);
		if (verdict == ADMIT_DROP) {
			msg_destroy(msg);
			return;
		}
		if (verdict == ADMIT_REFUSE)
			status = 503;
	}
	if (!status) {
		s_agent_class->tpac_recv(stack, tp, msg, magic, received);
		return;
	}
	sip_t *sip = sip_object(msg);
	if (status != 503)
		SU_DEBUG_3(("%s without a To tag in a call: %d\n", sip->sip_request->rq_method_name,
			    status));
	via_source(msg, sip->sip_via);
	nta_msg_treply(agent, msg, status, sip_status_phrase(status), TAG_END());
}

static int host_addr(char const *host, kelp_admit_addr_t *a);

/* The host of the configured URL (or bare host) `text`, when it is an
 * address, is a configured peer. */
static void configured_peer(char const *text)
{
	kelp_admit_addr_t a;
	if (!text[0])
		return;
	if (!host_addr(text, &a)) {
		kelp_admit_peer(&a);
		return;
	}
	su_home_t home[1] = {SU_HOME_INIT(home)};
	url_t *url = url_make(home, text);
	if (url && url->url_host && !host_addr(url->url_host, &a))
		kelp_admit_peer(&a);
	su_home_deinit(home);
}

/* The routers of the route table and the SIP server as configured are
 * peers by configuration; where the stack finds the server by its name
 * shows as it sends there. */
static void configured_peers(void)
{
	const route_table_table *rt = &g_config.route_table;
	for (int i = 0; i < rt->count; i++)
		if (!g_config.self_ip || strcmp(rt->rows[i].ip, g_config.self_ip))
			configured_peer(rt->rows[i].ip);
	configured_peer(g_config.sip.registrar);
	configured_peer(g_config.sip.uri);
}

extern "C" tport_t *tport_tcreate(tp_stack_t *stack, tport_stack_class_t const *tpac,
				  su_root_t *root, tag_type_t tag, tag_value_t value, ...)
{
	static tport_tcreate_f *const lib_own =
		(tport_tcreate_f *)dlsym(RTLD_NEXT, "tport_tcreate");
	if (!lib_own) {
		SU_DEBUG_0(("the SIP stack`s transports are missing\n"));
		return NULL;
	}
	if (tpac && tpac->tpac_recv && (size_t)tpac->tpac_size >= sizeof s_guard_class &&
	    (!s_agent_class || s_agent_class == tpac)) {
		if (!s_agent_class) {
			configured_peers();
			s_guard_class = *tpac;
			s_guard_class.tpac_recv = guard_recv;
			s_agent_class = tpac;
		}
		tpac = &s_guard_class;
	}
	ta_list ta;
	ta_start(ta, tag, value);
	tport_t *tp = lib_own(stack, tpac, root, ta_tags(ta));
	ta_end(ta);
	return tp;
}

/* The address in a host text the stack sends to (it has resolved names by
 * then); -1 when it is no address. */
static int host_addr(char const *host, kelp_admit_addr_t *a)
{
	char ip[SU_ADDRSIZE];
	if (!host)
		return -1;
	size_t n = strlen(host);
	if (n >= 2 && host[0] == '[' && host[n - 1] == ']')
		snprintf(ip, sizeof ip, "%.*s", (int)(n - 2), host + 1);
	else
		snprintf(ip, sizeof ip, "%s", host);
	if (inet_pton(AF_INET, ip, a->a) == 1)
		a->len = 4;
	else if (inet_pton(AF_INET6, ip, a->a) == 1)
		a->len = 16;
	else
		return -1;
	if (a->len == 16 && IN6_IS_ADDR_V4MAPPED((struct in6_addr *)a->a)) {
		memmove(a->a, a->a + 12, 4);
		a->len = 4;
	}
	return 0;
}

typedef tport_t *tport_tsend_f(tport_t *self, msg_t *msg, tp_name_t const *tpn, tag_type_t tag,
			       tag_value_t value, ...);

/* Every message the stack sends passes here: where it sends a REGISTER is
 * the configured SIP server, as the stack resolved it; where it sends the
 * 2xx of a call we answer is a peer we know. */
extern "C" tport_t *tport_tsend(tport_t *self, msg_t *msg, tp_name_t const *tpn, tag_type_t tag,
				tag_value_t value, ...)
{
	static tport_tsend_f *const lib_own = (tport_tsend_f *)dlsym(RTLD_NEXT, "tport_tsend");
	if (!lib_own) {
		SU_DEBUG_0(("the SIP stack`s transports are missing\n"));
		return NULL;
	}
	sip_t const *sip = msg ? sip_object(msg) : NULL;
	kelp_admit_addr_t to;
	if (sip && tpn && !host_addr(tpn->tpn_host, &to)) {
		if (sip->sip_request && sip->sip_request->rq_method == sip_method_register)
			kelp_admit_server(&to);
		else if (sip->sip_status && sip->sip_status->st_status / 100 == 2 &&
			 sip->sip_cseq && sip->sip_cseq->cs_method == sip_method_invite)
			kelp_admit_known(&to);
	}
	ta_list ta;
	ta_start(ta, tag, value);
	tport_t *tp = lib_own(self, msg, tpn, ta_tags(ta));
	ta_end(ta);
	return tp;
}
