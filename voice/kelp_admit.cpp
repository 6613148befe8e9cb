/* Counts of the transactions that requests from outside a call hold (see
 * kelp_admit.h).
 *
 * Every counted transaction lives the same time, so they end in the order
 * they began: a ring in that order ends them from its head.  A call set
 * up ends its entry in the middle of the ring, which stays there, dead,
 * until the ring is full and is packed (O(n), once per that many ends).
 * The sources are an open-addressed table, twice as large as the most
 * sources that can hold something, with tombstones, rebuilt when they take
 * too much of it. */
#include "kelp_admit.h"

#include <string.h>

#define SRC_SLOTS (2 * KELP_ADMIT_MAX)

typedef struct admit_src_s {
	kelp_admit_addr_t addr;
	unsigned held;
	unsigned char state; /* SRC_EMPTY, SRC_USED or SRC_TOMB */
} admit_src_t;

enum { SRC_EMPTY, SRC_USED, SRC_TOMB };

typedef struct admit_entry_s {
	kelp_admit_addr_t addr;
	uint32_t call;
	int64_t since_ms;
	int live;
} admit_entry_t;

static admit_entry_t s_ring[KELP_ADMIT_MAX];
static unsigned s_head, s_len; /* entries in the ring, live or dead */
static unsigned s_total;       /* live entries */
/* refused INVITEs whose refusal was acknowledged, in that order */
static admit_entry_t s_acked[KELP_ADMIT_MAX];
static unsigned s_acked_head, s_acked_len;
static admit_src_t s_src[SRC_SLOTS];
static unsigned s_src_used, s_src_tombs;

static uint32_t addr_hash(const kelp_admit_addr_t *a)
{
	uint32_t h = 2166136261u;
	for (size_t i = 0; i < a->len && i < sizeof a->a; i++)
		h = (h ^ a->a[i]) * 16777619u;
	return h;
}

static int addr_eq(const kelp_admit_addr_t *x, const kelp_admit_addr_t *y)
{
	return x->len == y->len && x->len <= sizeof x->a && !memcmp(x->a, y->a, x->len);
}

/* The slot of `a`, or NULL; with `add`, a new slot for it when it has none. */
static admit_src_t *src_find(const kelp_admit_addr_t *a, int add);

static void src_rebuild(void)
{
	static admit_src_t old[SRC_SLOTS];
	memcpy(old, s_src, sizeof old);
	memset(s_src, 0, sizeof s_src);
	s_src_used = s_src_tombs = 0;
	for (unsigned i = 0; i < SRC_SLOTS; i++) {
		if (old[i].state != SRC_USED)
			continue;
		admit_src_t *s = src_find(&old[i].addr, 1);
		s->held = old[i].held;
	}
}

static admit_src_t *src_find(const kelp_admit_addr_t *a, int add)
{
	unsigned i = addr_hash(a) % SRC_SLOTS;
	admit_src_t *free_slot = NULL;
	for (unsigned n = 0; n < SRC_SLOTS; n++, i = (i + 1) % SRC_SLOTS) {
		admit_src_t *s = &s_src[i];
		if (s->state == SRC_EMPTY) {
			if (!free_slot)
				free_slot = s;
			break;
		}
		if (s->state == SRC_TOMB) {
			if (!free_slot)
				free_slot = s;
			continue;
		}
		if (addr_eq(&s->addr, a))
			return s;
	}
	if (!add || !free_slot)
		return NULL;
	if (free_slot->state == SRC_TOMB)
		s_src_tombs--;
	free_slot->state = SRC_USED;
	free_slot->addr = *a;
	free_slot->held = 0;
	s_src_used++;
	return free_slot;
}

static void src_drop(const kelp_admit_addr_t *a)
{
	admit_src_t *s = src_find(a, 0);
	if (!s || !s->held)
		return;
	if (--s->held)
		return;
	s->state = SRC_TOMB;
	s_src_used--;
	s_src_tombs++;
	if (s_src_used + s_src_tombs > SRC_SLOTS * 3 / 4)
		src_rebuild();
}

static void entry_end(admit_entry_t *e)
{
	if (!e->live)
		return;
	e->live = 0;
	s_total--;
	src_drop(&e->addr);
}

static void expire(int64_t now_ms)
{
	while (s_acked_len) {
		admit_entry_t *e = &s_acked[s_acked_head];
		if (now_ms - e->since_ms < KELP_ADMIT_ACKED_MS)
			break;
		entry_end(e);
		s_acked_head = (s_acked_head + 1) % KELP_ADMIT_MAX;
		s_acked_len--;
	}
	while (s_len) {
		admit_entry_t *e = &s_ring[s_head];
		if (e->live && now_ms - e->since_ms < KELP_ADMIT_LIFE_MS)
			break;
		entry_end(e);
		s_head = (s_head + 1) % KELP_ADMIT_MAX;
		s_len--;
	}
}

/* Moves the live entries together behind the head, in their order. */
static void pack(void)
{
	unsigned out = 0;
	for (unsigned k = 0; k < s_len; k++) {
		admit_entry_t *e = &s_ring[(s_head + k) % KELP_ADMIT_MAX];
		if (!e->live)
			continue;
		if (k != out)
			s_ring[(s_head + out) % KELP_ADMIT_MAX] = *e;
		out++;
	}
	s_len = out;
}

/* What one source may hold when all hold `total`: its whole budget in an
 * empty pool, less as the pool fills, and one transaction at the end, so
 * that a new source finds room until the pool is full.  What a source
 * took stays its own until it ends, so the share falls with the square of
 * the room left: n sources that take all they may leave 1 / (1 + n *
 * PER_SOURCE / MAX) of the pool, and a share of that squared (some 300
 * sources fill it). */
static unsigned share(unsigned total)
{
	uint64_t room = KELP_ADMIT_MAX - total;
	unsigned s = (unsigned)(KELP_ADMIT_PER_SOURCE * room * room /
				((uint64_t)KELP_ADMIT_MAX * KELP_ADMIT_MAX));
	return s ? s : 1;
}

int kelp_admit_take(const kelp_admit_addr_t *src, uint32_t call, int64_t now_ms)
{
	expire(now_ms);
	admit_src_t *s = src_find(src, 0);
	unsigned held = s ? s->held : 0;
	if (s_total >= KELP_ADMIT_MAX || held >= share(s_total))
		return 0;
	if (s_len == KELP_ADMIT_MAX)
		pack();
	if (!s)
		s = src_find(src, 1);
	if (!s)
		return 0;
	admit_entry_t *e = &s_ring[(s_head + s_len) % KELP_ADMIT_MAX];
	e->addr = *src;
	e->call = call;
	e->since_ms = now_ms;
	e->live = 1;
	s_len++;
	s_total++;
	s->held++;
	return 1;
}

void kelp_admit_return(const kelp_admit_addr_t *src, uint32_t call)
{
	/* the newest first: a call is set up soon after its INVITE */
	for (unsigned k = s_len; k-- > 0;) {
		admit_entry_t *e = &s_ring[(s_head + k) % KELP_ADMIT_MAX];
		if (e->live && e->call == call && addr_eq(&e->addr, src)) {
			entry_end(e);
			return;
		}
	}
}

void kelp_admit_acked(const kelp_admit_addr_t *src, uint32_t call, int64_t now_ms)
{
	expire(now_ms);
	if (s_acked_len == KELP_ADMIT_MAX)
		return;
	for (unsigned k = s_len; k-- > 0;) {
		admit_entry_t *e = &s_ring[(s_head + k) % KELP_ADMIT_MAX];
		if (e->live && e->call == call && addr_eq(&e->addr, src)) {
			/* it moves, still counted, to the shorter time */
			e->live = 0;
			admit_entry_t *a =
				&s_acked[(s_acked_head + s_acked_len++) % KELP_ADMIT_MAX];
			*a = *e;
			a->since_ms = now_ms;
			a->live = 1;
			return;
		}
	}
}

unsigned kelp_admit_held(const kelp_admit_addr_t *src, int64_t now_ms)
{
	expire(now_ms);
	if (!src)
		return s_total;
	admit_src_t *s = src_find(src, 0);
	return s ? s->held : 0;
}

void kelp_admit_reset(void)
{
	memset(s_ring, 0, sizeof s_ring);
	memset(s_acked, 0, sizeof s_acked);
	memset(s_src, 0, sizeof s_src);
	s_head = s_len = s_total = s_src_used = s_src_tombs = 0;
	s_acked_head = s_acked_len = 0;
}

uint32_t kelp_admit_call_hash(const char *call_id)
{
	uint32_t h = 2166136261u;
	for (const char *p = call_id; p && *p; p++)
		h = (h ^ (unsigned char)*p) * 16777619u;
	return h;
}
