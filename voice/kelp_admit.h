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
 * A request is charged to an address: the one it came from, or, inside a
 * call kelp took, the one that brought the call.
 *
 * The router's configured peers (the routers of its route table and the
 * SIP server, as configured and where the stack found it) each have their
 * own: KELP_ADMIT_PEER_OUTSIDE for requests outside any call, which anyone
 * can send in their name, and KELP_ADMIT_PEER_CALLS for requests inside
 * their calls (and their INVITEs once kelp took the call), which only who
 * got kelp's answers can send.  What others hold never refuses them.
 *
 * Every other address draws on the strangers' pool, KELP_ADMIT_STRANGERS:
 * KELP_ADMIT_PER_SOURCE while the others hold nothing, less as they fill
 * it, and always one request.  An address known to get our answers (it
 * answered our requests, acknowledged our refusal of its call from where
 * it called, or got the 2xx of a call we answered) draws instead on the
 * known pool, by the same rule: forgeries in its name, which cannot get
 * our answers, do not shut it out, and a flood from known addresses
 * leaves the strangers theirs.
 *
 * A request inside a call also counts against its call, which holds at
 * most KELP_ADMIT_PER_DIALOG.  Requests that end or complete what the
 * stack holds are never refused for what others hold: a re-INVITE,
 * UPDATE, PRACK or ACK inside a call only for what its own call holds,
 * a BYE of a call and the CANCEL or ACK of an INVITE's transaction never
 * (there is one such for each call or transaction, and refusing it keeps
 * what it would end).  They are charged as the others.
 *
 * The tables are the program's own; their calls may come from any thread
 * (the stack frees a message wherever its last user lets it go). */
#ifndef KELP_ADMIT_H
#define KELP_ADMIT_H

#include <stddef.h>
#include <stdint.h>

#define KELP_ADMIT_STRANGERS (10u << 20)
#define KELP_ADMIT_PER_SOURCE (5u << 20)
#define KELP_ADMIT_KNOWN_POOL (8u << 20)
#define KELP_ADMIT_KNOWN_MAX (4u << 20)
/* a configured peer outside its calls: its keep-alives, the INVITEs it
 * brings until kelp took them, beside a flood sent in its name */
#define KELP_ADMIT_PEER_OUTSIDE (8u << 20)
/* inside its calls: a router calling as fast as it goes leaves the BYE of
 * each call for the stack's 32 s, some 12 kB a call (about 330 MB at 750
 * calls/s) */
#define KELP_ADMIT_PEER_CALLS (1024u << 20)
/* a call's own requests: a burst of DTMF digits sent as INFO, each held
 * for the stack's 32 s (some forty of them) */
#define KELP_ADMIT_PER_DIALOG (512u << 10)
/* how many configured and found peer addresses, known addresses and
 * calls taken are kept */
#define KELP_ADMIT_PEERS 64
#define KELP_ADMIT_SERVERS 8
#define KELP_ADMIT_KNOWN 256
#define KELP_ADMIT_CALLS 64

/* What a request is to the bound: new work, or one that completes or
 * ends what the stack holds (see above). */
enum { KELP_ADMIT_NEW, KELP_ADMIT_COMPLETES, KELP_ADMIT_ENDS };

/* The parts an address's charges are in. */
enum {
	KELP_ADMIT_PART_STRANGER,
	KELP_ADMIT_PART_KNOWN,
	KELP_ADMIT_PART_PEER_OUTSIDE,
	KELP_ADMIT_PART_PEER_CALLS,
	KELP_ADMIT_PARTS
};

/* An address: `len` bytes of an IPv4 or IPv6 address. */
typedef struct kelp_admit_addr_s {
	unsigned char a[16];
	size_t len;
} kelp_admit_addr_t;

/* Where a request's bytes were counted, to give them back there. */
typedef struct kelp_admit_charge_s {
	kelp_admit_addr_t who;
	uint32_t dialog;
	unsigned char part;
	unsigned char of_dialog; /* counted against `dialog` too */
} kelp_admit_charge_t;

/* Whether a request of `bytes`, charged to `who`, may go to the stack: of
 * the call `dialog` when `in_call`, else of none; `kind` one of the enum
 * above.  1 when it may (then it is counted, as `*c` says, until
 * kelp_admit_give), 0 when it is to be refused. */
int kelp_admit_take(const kelp_admit_addr_t *who, int in_call, uint32_t dialog, int kind,
		    size_t bytes, kelp_admit_charge_t *c);

/* The stack freed `bytes` of a request counted as `c` says. */
void kelp_admit_give(const kelp_admit_charge_t *c, size_t bytes);

/* kelp took the call of the INVITE counted as `c` (`bytes` of it still
 * held): a configured peer's INVITE is then of its calls. */
void kelp_admit_call_taken(kelp_admit_charge_t *c, size_t bytes);

/* `a` is a configured peer (route table, the configured server), or where
 * the stack found the SIP server. */
void kelp_admit_peer(const kelp_admit_addr_t *a);
void kelp_admit_server(const kelp_admit_addr_t *a);

/* `a` answered one of our requests, or we answered its call. */
void kelp_admit_known(const kelp_admit_addr_t *a);

/* The call `key` (see kelp_admit_dialog_key, with the caller's tag) that
 * kelp took on its port `call` came from `a`; the newest call of a port
 * replaces the one before. */
void kelp_admit_call_from(unsigned call, uint32_t key, const kelp_admit_addr_t *a);
/* 1 and `*a` when the call `key` is one of those, else 0. */
int kelp_admit_call_owner(uint32_t key, kelp_admit_addr_t *a);

/* Bytes counted now: of `src` (NULL: of everyone), in all parts or in
 * `part`; of the call `dialog`. */
size_t kelp_admit_held(const kelp_admit_addr_t *src);
size_t kelp_admit_held_part(const kelp_admit_addr_t *src, int part);
size_t kelp_admit_dialog_held(uint32_t dialog);

/* Forgets every count and address (a new start). */
void kelp_admit_reset(void);

/* The key of a call: its Call-ID and a tag (NULL or "" before one was
 * given). */
uint32_t kelp_admit_dialog_key(const char *call_id, const char *tag);

#endif
