/* What requests from outside a call may hold of the SIP stack.
 *
 * Every new request outside a call gets a server transaction of the stack,
 * some 10 kB that stay until the transaction ends: 32 s after its answer
 * over UDP, and for an INVITE whose refusal nobody acknowledges, 32 s of
 * resending that refusal on any transport.  Nothing in the stack bounds
 * their number.  kelp counts the transactions it lets such requests start,
 * each for that time, per source address, and answers the rest itself
 * without a transaction (503): a source may hold KELP_ADMIT_PER_SOURCE
 * in an empty pool, less as the pool fills (the more sources flood, the
 * smaller each one's share, and a new caller's share is theirs), and all of
 * them together no more than KELP_ADMIT_MAX.
 * A call that is set up (its caller acknowledges our 2xx) gives its place
 * back at once: its transaction has ended; one refused and acknowledged
 * keeps it for the stack's few seconds after the acknowledgement.
 *
 * The table is the program's own, used from the stack's thread alone. */
#ifndef KELP_ADMIT_H
#define KELP_ADMIT_H

#include <stddef.h>
#include <stdint.h>

/* the stack's transaction time after an answer (64 * T1) */
#define KELP_ADMIT_LIFE_MS 32000
/* ... and after the acknowledgement of an INVITE's refusal (T4) */
#define KELP_ADMIT_ACKED_MS 5000
#define KELP_ADMIT_MAX 2048
#define KELP_ADMIT_PER_SOURCE 128

/* A source address: `len` bytes of an IPv4 or IPv6 address. */
typedef struct kelp_admit_addr_s {
	unsigned char a[16];
	size_t len;
} kelp_admit_addr_t;

/* Whether a new request of the call `call` (a hash of its Call-ID) from
 * `src` may start a transaction at `now_ms` (a monotonic clock); 1 when it
 * may (then it is counted), 0 when it is to be refused. */
int kelp_admit_take(const kelp_admit_addr_t *src, uint32_t call, int64_t now_ms);

/* The call `call` from `src` is set up: its INVITE no longer holds a
 * transaction. */
void kelp_admit_return(const kelp_admit_addr_t *src, uint32_t call);

/* The refusal of the INVITE of the call `call` from `src` was
 * acknowledged at `now_ms`: its transaction ends soon. */
void kelp_admit_acked(const kelp_admit_addr_t *src, uint32_t call, int64_t now_ms);

/* Transactions counted now, of all sources and of `src`. */
unsigned kelp_admit_held(const kelp_admit_addr_t *src, int64_t now_ms);

/* Forgets every count (a new start). */
void kelp_admit_reset(void);

/* A hash of a Call-ID text. */
uint32_t kelp_admit_call_hash(const char *call_id);

#endif
