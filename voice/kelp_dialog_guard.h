/* What main's event handling tells the request guard. */
#ifndef KELP_DIALOG_GUARD_H
#define KELP_DIALOG_GUARD_H

#include <sofia-sip/msg.h>

/* kelp took or refused the call of the INVITE in `msg`: what the call
 * itself holds is no longer charged to the request (a port's call is one
 * of few; a refused one is gone).  Any thread; nothing for another msg. */
void kelp_guard_call_settled(msg_t *msg);

#endif
