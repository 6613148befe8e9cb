/* Charges of requests in their own memory (see kelp_admit_hold.h).
 *
 * What the stack holds for a request besides its bytes: the message and
 * its parse, the transaction in it, and the answer it keeps, which repeats
 * the request's Via, From, To and Call-ID (its head once more); an INVITE
 * adds the call's handle, its dialog and its offer's session until kelp
 * took or refused the call (then they are a port's, or gone, while the
 * transaction may keep the rest for 32 s more).  Upper bounds, measured
 * with the C library's allocator. */
#include "kelp_admit_hold.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include <sofia-sip/msg_header.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>

/* A request's charge, kept in the request's own memory: the stack's last
 * release of the message frees this too, and gives the charge back. */
typedef struct admit_hold_s {
	su_home_t home[1];
	kelp_admit_charge_t charge;
	size_t bytes;
	msg_t *msg;
	size_t call_part; /* an INVITE's, until kelp took or refused its call */
} admit_hold_t;

/* The INVITEs whose call_part is still charged, by their message. */
static std::mutex s_invites_mx;
static std::unordered_map<msg_t *, admit_hold_t *> s_invites;

static void hold_give(admit_hold_t const *h, size_t bytes)
{
	kelp_admit_give(&h->charge, bytes);
}

/* Only an INVITE's record can be in the list; a call is settled while its
 * event still holds the message, never as the message goes. */
static void hold_end(void *arg)
{
	admit_hold_t *h = (admit_hold_t *)arg;
	if (h->call_part) {
		std::lock_guard<std::mutex> lock(s_invites_mx);
		s_invites.erase(h->msg);
	}
	hold_give(h, h->bytes);
}

void kelp_admit_call_settled(msg_t *msg, int call)
{
	std::lock_guard<std::mutex> lock(s_invites_mx);
	auto it = s_invites.find(msg);
	if (it == s_invites.end())
		return;
	admit_hold_t *h = it->second;
	s_invites.erase(it);
	h->bytes -= h->call_part;
	hold_give(h, h->call_part);
	h->call_part = 0;
	sip_t const *sip = sip_object(msg);
	if (call < 0 || !sip || !sip->sip_call_id || !sip->sip_from)
		return;
	/* the caller's requests in the call are charged to whoever brought
	 * it, whatever address they come from */
	kelp_admit_call_from((unsigned)call,
			     kelp_admit_dialog_key(sip->sip_call_id->i_id, sip->sip_from->a_tag),
			     &h->charge.who);
	kelp_admit_call_taken(&h->charge, h->bytes);
}

int kelp_admit_hold_take(msg_t *msg, sip_t const *sip, const kelp_admit_addr_t *who, int in_call,
			 uint32_t dialog, int kind)
{
	size_t size = msg_size(msg);
	size_t body = sip->sip_payload ? sip->sip_payload->pl_len : 0;
	size_t bytes = KELP_ADMIT_HOLD_BASE + size + (body < size ? size - body : 0);
	/* only a new call's INVITE: a re-INVITE's call is taken already */
	size_t call_part = sip->sip_request->rq_method == sip_method_invite && !in_call
				   ? KELP_ADMIT_HOLD_INVITE
				   : 0;
	bytes += call_part;
	kelp_admit_charge_t charge;
	if (!kelp_admit_take(who, in_call, dialog, kind, bytes, &charge))
		return 0;
	admit_hold_t *h = (admit_hold_t *)su_home_clone(msg_home(msg), sizeof *h);
	if (h) {
		h->charge = charge;
		h->bytes = bytes;
		h->msg = msg;
		h->call_part = 0;
		try {
			if (call_part) {
				std::lock_guard<std::mutex> lock(s_invites_mx);
				s_invites[msg] = h;
				h->call_part = call_part;
			}
		} catch (const std::bad_alloc &) {
			/* unlisted, it keeps its whole charge to the end */
		}
		if (su_home_destructor(h->home, hold_end) == 0)
			return 1;
		if (h->call_part) {
			std::lock_guard<std::mutex> lock(s_invites_mx);
			s_invites.erase(msg);
		}
		su_home_unref(h->home);
	}
	kelp_admit_give(&charge, bytes);
	return 0;
}
