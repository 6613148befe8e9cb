/* The check that every SDP text passes before the SIP stack's parser. */
#ifndef KELP_SDP_GUARD_H
#define KELP_SDP_GUARD_H

#include <stddef.h>

/* 0 when every media line of the `len` bytes of `text` keeps to the SDP
 * grammar (media, port, protocol, token formats), -1 when one does not or
 * the text holds a NUL: a text the stack's parser must not see. */
int kelp_sdp_check(const char *text, size_t len);

#endif
