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
 * ACK no such call (481).  A request outside any call that would start a
 * transaction beyond what its source, or all sources, may hold (see
 * kelp_admit.h) gets 503 here, without one.  Everything else goes on
 * untouched: a broken request to the layer's own 400, a call's own
 * requests, which carry our tag, to the layer and the call.
 *
 * The cost for an ordinary message is a few pointer tests; a request
 * outside a call adds lookups in the dialog and transaction tables and in
 * the table of sources, and the ACK of a call we answered a search of the
 * latest counted transactions.  All of it runs in the stack's thread,
 * where the layer's tables live. */
#include <stdarg.h>
#include <string.h>

#include <arpa/inet.h>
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

#include "kelp_admit.h"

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
static int in_transaction(nta_agent_t const *agent, sip_t const *sip)
{
	sip_method_t method = sip->sip_request->rq_method;
	if (method != sip_method_cancel && method != sip_method_ack)
		return nta_incoming_find(agent, sip, sip->sip_via) != NULL;
	sip_t view = *sip;
	sip_request_t rq = *sip->sip_request;
	sip_cseq_t cseq = *sip->sip_cseq;
	rq.rq_method = cseq.cs_method = sip_method_invite;
	rq.rq_method_name = cseq.cs_method_name = "INVITE";
	view.sip_request = &rq;
	view.sip_cseq = &cseq;
	return nta_incoming_find(agent, &view, sip->sip_via) != NULL;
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
	return 0;
}

static int64_t admit_now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Whether the request in `msg`, arrived on `tp`, is refused for what
 * requests from outside a call already hold (see kelp_admit.h).  A
 * request of a call, a retransmission, and an ACK start no transaction;
 * the ACK of our 2xx ends the INVITE's. */
static int admit_refused(nta_agent_t const *agent, tport_t *tp, msg_t *msg)
{
	sip_t const *sip = sip_object(msg);
	kelp_admit_addr_t src;
	if (!sip || !sip->sip_request || !sip->sip_call_id || !sip->sip_from || !sip->sip_to ||
	    !sip->sip_cseq || !sip->sip_via || msg_has_error(msg) || msg_source(msg, &src))
		return 0;
	sip_method_t method = sip->sip_request->rq_method;
	int in_dialog = sip->sip_to->a_tag &&
			nta_leg_by_dialog(agent, NULL, sip->sip_call_id, sip->sip_from->a_tag, NULL,
					  sip->sip_to->a_tag, NULL);
	uint32_t call = kelp_admit_call_hash(sip->sip_call_id->i_id);
	if (method == sip_method_ack) {
		if (in_dialog)
			kelp_admit_return(&src, call);
		else if (in_transaction(agent, sip))
			kelp_admit_acked(&src, call, admit_now_ms());
		return 0;
	}
	/* over a stream a non-INVITE transaction ends with its answer */
	if (in_dialog || (method != sip_method_invite && tport_is_reliable(tp)) ||
	    in_transaction(agent, sip))
		return 0;
	if (kelp_admit_take(&src, call, admit_now_ms()))
		return 0;
	static int64_t s_said_ms = -1000;
	static unsigned s_refused;
	s_refused++;
	int64_t now = admit_now_ms();
	if (now - s_said_ms >= 1000) {
		SU_DEBUG_3(("requests outside a call refused: %u, last %s\n", s_refused,
			    sip->sip_request->rq_method_name));
		s_said_ms = now;
		s_refused = 0;
	}
	return 1;
}

static void guard_recv(tp_stack_t *stack, tport_t *tp, msg_t *msg, tp_magic_t *magic,
		       su_time_t received)
{
	nta_agent_t *agent = (nta_agent_t *)stack;
	int status = outside_status(agent, msg);
	if (!status && admit_refused(agent, tp, msg))
		status = 503;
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
