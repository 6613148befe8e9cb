/* What requests from others may hold of the SIP stack.
 *
 * The stack keeps every request it takes (its message, and the server
 * transaction made in that message's memory) until the transaction ends,
 * and nothing in it bounds what others make it keep.  kelp charges each
 * request the bytes the stack holds for it from the moment it takes it
 * until it frees it, and answers a request that would go beyond its bound
 * itself, without a transaction (503), or drops it when it gets no answer
 * (an ACK).  The count is what is held now, not a guessed lifetime: a
 * transaction ended, whoever ended it, has given its bytes back.
 *
 * Requests from outside any call share a pool by their source address: a
 * source may hold KELP_ADMIT_PER_SOURCE when the others hold nothing (room
 * for a peer's own requests beside a trickle forged in its name), less as
 * the others fill the pool (the more sources flood, the smaller each one's
 * share, and a new caller's share is theirs), and never less than one
 * request.  A source
 * known to get our answers (it answered our requests, acknowledged our
 * refusal of its call, or got the 2xx of a call we answered) keeps at least
 * KELP_ADMIT_KNOWN_MIN, so that what others send in its name cannot
 * shut it out, and may use the pool's KELP_ADMIT_RESERVE, which strangers
 * may not; the configured SIP server has no share but the whole pool.  Requests inside a call (of a dialog,
 * early ones included, and an ACK or CANCEL of an INVITE's transaction)
 * are charged to the call: each holds at most KELP_ADMIT_PER_DIALOG, all
 * together KELP_ADMIT_DIALOGS.
 *
 * The table is the program's own; its calls may come from any thread (the
 * stack frees a message wherever its last user lets it go). */
#ifndef KELP_ADMIT_H
#define KELP_ADMIT_H

#include <stddef.h>
#include <stdint.h>

#define KELP_ADMIT_POOL (16u << 20)
#define KELP_ADMIT_RESERVE (4u << 20)
#define KELP_ADMIT_PER_SOURCE (5u << 20)
#define KELP_ADMIT_KNOWN_MIN (4u << 20)
/* a call's own requests: a burst of DTMF digits sent as INFO, each held
 * for the stack's 32 s (some forty of them); sixteen calls at it before
 * all calls together are at theirs */
#define KELP_ADMIT_DIALOGS (8u << 20)
#define KELP_ADMIT_PER_DIALOG (512u << 10)
/* how many configured-server and known addresses are kept */
#define KELP_ADMIT_SERVERS 8
#define KELP_ADMIT_KNOWN 256

/* A source address: `len` bytes of an IPv4 or IPv6 address. */
typedef struct kelp_admit_addr_s {
	unsigned char a[16];
	size_t len;
} kelp_admit_addr_t;

/* Whether a new request from outside a call from `src`, holding `bytes`,
 * may go to the stack; 1 when it may (then it is counted until
 * kelp_admit_give), 0 when it is to be refused. */
int kelp_admit_take(const kelp_admit_addr_t *src, size_t bytes);

/* The stack freed a request that kelp_admit_take counted. */
void kelp_admit_give(const kelp_admit_addr_t *src, size_t bytes);

/* The same for a request of the call `dialog` (see kelp_admit_dialog_key). */
int kelp_admit_take_dialog(uint32_t dialog, size_t bytes);
void kelp_admit_give_dialog(uint32_t dialog, size_t bytes);

/* `a` is where the configured SIP server was found. */
void kelp_admit_server(const kelp_admit_addr_t *a);

/* `a` answered one of our requests, or we answered its call. */
void kelp_admit_known(const kelp_admit_addr_t *a);

/* Bytes counted now: of `src` (NULL: of all sources together), of the
 * call `dialog`, of all calls. */
size_t kelp_admit_held(const kelp_admit_addr_t *src);
size_t kelp_admit_dialog_held(uint32_t dialog);
size_t kelp_admit_dialogs_held(void);

/* Forgets every count and address (a new start). */
void kelp_admit_reset(void);

/* The key of a call: its Call-ID and our tag (NULL or "" before we gave
 * one). */
uint32_t kelp_admit_dialog_key(const char *call_id, const char *tag);

#endif
