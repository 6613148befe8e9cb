/* Guard of the SIP stack's TCP connections: what the stack's own transport
 * settings cannot bound (see kelp_tcp.cpp). */
#ifndef KELP_TCP_H
#define KELP_TCP_H

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/nua.h>

#include "kelp.h"

/* A message that has not arrived whole this long after its last byte is
 * dropped by the stack with its connection; data that keeps coming twice
 * this long without the stack answering is no message either. */
#define KELP_TCP_MSG_MS 5000
/* A connection that carried nothing either way this long, and belongs to
 * no call, is closed. */
#define KELP_TCP_IDLE_MS 10000

/* Starts the guard on the daemon's loop; 0, or -1 (then nothing is
 * guarded). */
int kelp_tcp_start(kelp_t *kelp);
void kelp_tcp_stop(void);

/* The connection that brought `msg`, an incoming request of the call
 * `nh`, stays while a port holds that call. */
void kelp_tcp_call_request(nua_handle_t *nh, msg_t *msg);

#endif
