/* Counts of what requests from others hold of the SIP stack (see
 * kelp_admit.h).
 *
 * Addresses and calls are open-addressed tables with tombstones, rebuilt
 * when those take too much of them; an entry lives while it holds
 * something.  A table that has no room refuses: every request is charged
 * some 10 kB, so the pools hold far fewer addresses and calls than the
 * tables have slots. */
#include "kelp_admit.h"

#include <pthread.h>
#include <string.h>

#define SRC_SLOTS 4096
#define DLG_SLOTS 4096

enum { SLOT_EMPTY, SLOT_USED, SLOT_TOMB };

typedef struct admit_slot_s {
	kelp_admit_addr_t key;
	size_t held[KELP_ADMIT_PARTS]; /* a call's in [0] */
	unsigned char state;
} admit_slot_t;

typedef struct admit_table_s {
	admit_slot_t *slot;
	unsigned n, used, tombs;
} admit_table_t;

static admit_slot_t s_src_slot[SRC_SLOTS], s_dlg_slot[DLG_SLOTS];
static admit_table_t s_src = {s_src_slot, SRC_SLOTS, 0, 0};
static admit_table_t s_dlg = {s_dlg_slot, DLG_SLOTS, 0, 0};
/* what each part holds of all addresses */
static size_t s_total[KELP_ADMIT_PARTS];

static kelp_admit_addr_t s_peer[KELP_ADMIT_PEERS];
static unsigned s_peers;
static kelp_admit_addr_t s_server[KELP_ADMIT_SERVERS];
static unsigned s_servers;
/* known addresses, the one marked longest ago replaced first */
static kelp_admit_addr_t s_known[KELP_ADMIT_KNOWN];
static unsigned long s_known_age[KELP_ADMIT_KNOWN];
static unsigned long s_known_clock;
/* the call each port took last, and whom from */
static struct {
	uint32_t key;
	int used;
	kelp_admit_addr_t from;
} s_call[KELP_ADMIT_CALLS];

static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;

static uint32_t key_hash(const kelp_admit_addr_t *a)
{
	uint32_t h = 2166136261u;
	for (size_t i = 0; i < a->len && i < sizeof a->a; i++)
		h = (h ^ a->a[i]) * 16777619u;
	return h;
}

static int key_eq(const kelp_admit_addr_t *x, const kelp_admit_addr_t *y)
{
	return x->len == y->len && x->len <= sizeof x->a && !memcmp(x->a, y->a, x->len);
}

static size_t slot_held(const admit_slot_t *s)
{
	size_t n = 0;
	for (int p = 0; p < KELP_ADMIT_PARTS; p++)
		n += s->held[p];
	return n;
}

static admit_slot_t *slot_find(admit_table_t *t, const kelp_admit_addr_t *k, int add);

static void table_rebuild(admit_table_t *t)
{
	static admit_slot_t old[SRC_SLOTS > DLG_SLOTS ? SRC_SLOTS : DLG_SLOTS];
	memcpy(old, t->slot, t->n * sizeof *old);
	memset(t->slot, 0, t->n * sizeof *old);
	t->used = t->tombs = 0;
	for (unsigned i = 0; i < t->n; i++)
		if (old[i].state == SLOT_USED)
			memcpy(slot_find(t, &old[i].key, 1)->held, old[i].held, sizeof old[i].held);
}

static admit_slot_t *slot_find(admit_table_t *t, const kelp_admit_addr_t *k, int add)
{
	unsigned i = key_hash(k) % t->n;
	admit_slot_t *free_slot = NULL;
	for (unsigned n = 0; n < t->n; n++, i = (i + 1) % t->n) {
		admit_slot_t *s = &t->slot[i];
		if (s->state == SLOT_EMPTY) {
			if (!free_slot)
				free_slot = s;
			break;
		}
		if (s->state == SLOT_TOMB) {
			if (!free_slot)
				free_slot = s;
			continue;
		}
		if (key_eq(&s->key, k))
			return s;
	}
	/* a table kept under three quarters full keeps its searches short */
	if (!add || !free_slot || t->used >= t->n * 3 / 4)
		return NULL;
	if (free_slot->state == SLOT_TOMB)
		t->tombs--;
	free_slot->state = SLOT_USED;
	free_slot->key = *k;
	memset(free_slot->held, 0, sizeof free_slot->held);
	t->used++;
	return free_slot;
}

/* Takes up to `bytes` from part `part` of `k`'s entry; what it took. */
static size_t slot_give(admit_table_t *t, const kelp_admit_addr_t *k, int part, size_t bytes)
{
	admit_slot_t *s = slot_find(t, k, 0);
	if (!s)
		return 0;
	if (bytes > s->held[part])
		bytes = s->held[part];
	s->held[part] -= bytes;
	if (slot_held(s))
		return bytes;
	s->state = SLOT_TOMB;
	t->used--;
	t->tombs++;
	if (t->used + t->tombs > t->n * 3 / 4)
		table_rebuild(t);
	return bytes;
}

static int addr_in(const kelp_admit_addr_t *list, unsigned n, const kelp_admit_addr_t *a)
{
	for (unsigned i = 0; i < n; i++)
		if (key_eq(&list[i], a))
			return 1;
	return 0;
}

static int is_known(const kelp_admit_addr_t *a)
{
	for (unsigned i = 0; i < KELP_ADMIT_KNOWN; i++)
		if (s_known_age[i] && key_eq(&s_known[i], a))
			return 1;
	return 0;
}

/* What one address may hold of a shared pool of `pool` bytes when the
 * others hold `others`: `most` in an empty pool, less as it fills.  What
 * an address took stays its own until the stack frees it, so each address
 * that comes takes a share of the room the earlier ones left; a share
 * falling with the cube of that room leaves room for the next however
 * many come (for n addresses about pool * sqrt(pool / (2 * n * most))),
 * where a share in proportion to it would leave the hundredth nothing. */
static size_t share(size_t pool, size_t most, size_t others)
{
	uint64_t room = others < pool ? pool - others : 0;
	return (size_t)((uint64_t)most * room / pool * room / pool * room / pool);
}

/* Whether `bytes` more fit `held` in the shared part `part`. */
static int pool_fits(int part, size_t held, size_t bytes)
{
	size_t pool = part == KELP_ADMIT_PART_KNOWN ? KELP_ADMIT_KNOWN_POOL : KELP_ADMIT_STRANGERS;
	size_t most = part == KELP_ADMIT_PART_KNOWN ? KELP_ADMIT_KNOWN_MAX : KELP_ADMIT_PER_SOURCE;
	if (s_total[part] + bytes > pool)
		return 0;
	return !held || held + bytes <= share(pool, most, s_total[part] - held);
}

/* The part a request of `who` goes to, or -1 when it is refused. */
static int part_for(const admit_slot_t *s, const kelp_admit_addr_t *who, int in_call, int kind,
		    size_t bytes)
{
	const size_t *held = s ? s->held : NULL;
	if (addr_in(s_peer, s_peers, who) || addr_in(s_server, s_servers, who)) {
		/* a CANCEL or ACK of an INVITE's transaction can be sent in its
		 * name by anyone, as the INVITE itself */
		int p = in_call ? KELP_ADMIT_PART_PEER_CALLS : KELP_ADMIT_PART_PEER_OUTSIDE;
		size_t most = in_call ? KELP_ADMIT_PEER_CALLS : KELP_ADMIT_PEER_OUTSIDE;
		size_t mine = held ? held[p] : 0;
		return kind != KELP_ADMIT_NEW || mine + bytes <= most ? p : -1;
	}
	/* known addresses have their own pool: however many of them flood,
	 * strangers keep theirs */
	int p = is_known(who) ? KELP_ADMIT_PART_KNOWN : KELP_ADMIT_PART_STRANGER;
	return kind != KELP_ADMIT_NEW || pool_fits(p, held ? held[p] : 0, bytes) ? p : -1;
}

static kelp_admit_addr_t dialog_addr(uint32_t dialog)
{
	kelp_admit_addr_t k = {};
	k.len = sizeof dialog;
	memcpy(k.a, &dialog, sizeof dialog);
	return k;
}

int kelp_admit_take(const kelp_admit_addr_t *who, int in_call, uint32_t dialog, int kind,
		    size_t bytes, kelp_admit_charge_t *c)
{
	kelp_admit_addr_t dk = dialog_addr(dialog);
	pthread_mutex_lock(&s_lock);
	admit_slot_t *s = slot_find(&s_src, who, 0);
	int part = part_for(s, who, in_call, kind, bytes);
	/* a BYE ends its call: its count is no use to the call, and at a
	 * router's full speed their counts would fill the table */
	int of_dialog = in_call && kind != KELP_ADMIT_ENDS;
	admit_slot_t *d = of_dialog ? slot_find(&s_dlg, &dk, 0) : NULL;
	int ok = part >= 0;
	/* a call's first request goes in whatever its size, as outside */
	if (ok && d && d->held[0] + bytes > KELP_ADMIT_PER_DIALOG)
		ok = 0;
	if (ok && of_dialog && !d && !(d = slot_find(&s_dlg, &dk, 1))) {
		/* what completes a call goes in without its call's count */
		ok = kind == KELP_ADMIT_COMPLETES;
		of_dialog = 0;
	}
	if (ok && !s)
		ok = (s = slot_find(&s_src, who, 1)) != NULL;
	if (ok) {
		s->held[part] += bytes;
		s_total[part] += bytes;
		if (of_dialog)
			d->held[0] += bytes;
		c->who = *who;
		c->dialog = dialog;
		c->part = (unsigned char)part;
		c->of_dialog = (unsigned char)of_dialog;
	} else if (d && !slot_held(d)) {
		/* made for this request, which is refused */
		slot_give(&s_dlg, &dk, 0, 0);
	}
	pthread_mutex_unlock(&s_lock);
	return ok;
}

void kelp_admit_give(const kelp_admit_charge_t *c, size_t bytes)
{
	pthread_mutex_lock(&s_lock);
	s_total[c->part] -= slot_give(&s_src, &c->who, c->part, bytes);
	if (c->of_dialog) {
		kelp_admit_addr_t dk = dialog_addr(c->dialog);
		slot_give(&s_dlg, &dk, 0, bytes);
	}
	pthread_mutex_unlock(&s_lock);
}

void kelp_admit_call_taken(kelp_admit_charge_t *c, size_t bytes)
{
	if (c->part != KELP_ADMIT_PART_PEER_OUTSIDE)
		return;
	pthread_mutex_lock(&s_lock);
	admit_slot_t *s = slot_find(&s_src, &c->who, 0);
	if (s) {
		if (bytes > s->held[c->part])
			bytes = s->held[c->part];
		s->held[c->part] -= bytes;
		s_total[c->part] -= bytes;
		s->held[KELP_ADMIT_PART_PEER_CALLS] += bytes;
		s_total[KELP_ADMIT_PART_PEER_CALLS] += bytes;
		c->part = KELP_ADMIT_PART_PEER_CALLS;
	}
	pthread_mutex_unlock(&s_lock);
}

void kelp_admit_peer(const kelp_admit_addr_t *a)
{
	pthread_mutex_lock(&s_lock);
	if (!addr_in(s_peer, s_peers, a) && s_peers < KELP_ADMIT_PEERS)
		s_peer[s_peers++] = *a;
	pthread_mutex_unlock(&s_lock);
}

void kelp_admit_server(const kelp_admit_addr_t *a)
{
	pthread_mutex_lock(&s_lock);
	if (!addr_in(s_server, s_servers, a)) {
		/* a server that moved more often than the list holds: the
		 * newest addresses count */
		if (s_servers == KELP_ADMIT_SERVERS)
			memmove(s_server, s_server + 1, sizeof s_server - sizeof *s_server);
		else
			s_servers++;
		s_server[s_servers - 1] = *a;
	}
	pthread_mutex_unlock(&s_lock);
}

void kelp_admit_known(const kelp_admit_addr_t *a)
{
	pthread_mutex_lock(&s_lock);
	unsigned at = 0;
	for (unsigned i = 0; i < KELP_ADMIT_KNOWN; i++) {
		if (s_known_age[i] && key_eq(&s_known[i], a)) {
			at = i;
			break;
		}
		if (s_known_age[i] < s_known_age[at])
			at = i;
	}
	s_known[at] = *a;
	s_known_age[at] = ++s_known_clock;
	pthread_mutex_unlock(&s_lock);
}

void kelp_admit_call_from(unsigned call, uint32_t key, const kelp_admit_addr_t *a)
{
	pthread_mutex_lock(&s_lock);
	unsigned i = call % KELP_ADMIT_CALLS;
	s_call[i].key = key;
	s_call[i].from = *a;
	s_call[i].used = 1;
	pthread_mutex_unlock(&s_lock);
}

int kelp_admit_call_owner(uint32_t key, kelp_admit_addr_t *a)
{
	int found = 0;
	pthread_mutex_lock(&s_lock);
	for (unsigned i = 0; i < KELP_ADMIT_CALLS && !found; i++) {
		if (s_call[i].used && s_call[i].key == key) {
			*a = s_call[i].from;
			found = 1;
		}
	}
	pthread_mutex_unlock(&s_lock);
	return found;
}

size_t kelp_admit_held_part(const kelp_admit_addr_t *src, int part)
{
	pthread_mutex_lock(&s_lock);
	size_t held = 0;
	admit_slot_t *s = src ? slot_find(&s_src, src, 0) : NULL;
	for (int p = 0; p < KELP_ADMIT_PARTS; p++)
		if (part < 0 || p == part)
			held += !src ? s_total[p] : s ? s->held[p] : 0;
	pthread_mutex_unlock(&s_lock);
	return held;
}

size_t kelp_admit_held(const kelp_admit_addr_t *src)
{
	return kelp_admit_held_part(src, -1);
}

size_t kelp_admit_dialog_held(uint32_t dialog)
{
	kelp_admit_addr_t k = dialog_addr(dialog);
	pthread_mutex_lock(&s_lock);
	admit_slot_t *s = slot_find(&s_dlg, &k, 0);
	size_t held = s ? s->held[0] : 0;
	pthread_mutex_unlock(&s_lock);
	return held;
}

void kelp_admit_reset(void)
{
	pthread_mutex_lock(&s_lock);
	memset(s_src_slot, 0, sizeof s_src_slot);
	memset(s_dlg_slot, 0, sizeof s_dlg_slot);
	s_src.used = s_src.tombs = s_dlg.used = s_dlg.tombs = 0;
	memset(s_total, 0, sizeof s_total);
	s_peers = s_servers = 0;
	memset(s_known_age, 0, sizeof s_known_age);
	s_known_clock = 0;
	memset(s_call, 0, sizeof s_call);
	pthread_mutex_unlock(&s_lock);
}

uint32_t kelp_admit_dialog_key(const char *call_id, const char *tag)
{
	uint32_t h = 2166136261u;
	for (const char *p = call_id; p && *p; p++)
		h = (h ^ (unsigned char)*p) * 16777619u;
	/* a separator, so that the Call-ID's end and the tag's start do not
	 * trade bytes */
	h = (h ^ 0xffu) * 16777619u;
	for (const char *p = tag; p && *p; p++)
		h = (h ^ (unsigned char)*p) * 16777619u;
	return h;
}
