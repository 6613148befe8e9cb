/* A request's charge for what the SIP stack holds for it (see
 * kelp_admit.h), kept in the request's own memory from the moment the
 * stack takes it: the stack's last release of the message frees the
 * record too, and gives the charge back to the source or call it was
 * taken from. */
#ifndef KELP_ADMIT_HOLD_H
#define KELP_ADMIT_HOLD_H

#include <stdint.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>

#include "kelp_admit.h"

/* What the stack holds for a request besides its bytes, and what an
 * INVITE's call adds until kelp took or refused it. */
#define KELP_ADMIT_HOLD_BASE 10240
#define KELP_ADMIT_HOLD_INVITE 12288

/* Charges the request in `msg` (parsed as `sip`) to `who`, and to the call
 * `dialog` when `in_call` (see kelp_admit_take); 0 when it is over its
 * bound (or there is no memory for the charge), and nothing is charged. */
int kelp_admit_hold_take(msg_t *msg, sip_t const *sip, const kelp_admit_addr_t *who, int in_call,
			 uint32_t dialog, int kind);

/* kelp took (on its port `call`) or refused (`call` -1) the call of the
 * INVITE in `msg`: what the call itself holds is no longer charged to the
 * request (a port's call is one of few; a refused one is gone), and a
 * call taken is its caller's (kelp_admit_call_from, kelp_admit_call_taken).
 * Any thread; nothing for a message that holds no such charge. */
void kelp_admit_call_settled(msg_t *msg, int call);

#endif
