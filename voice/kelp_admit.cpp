/* Counts of what requests from others hold of the SIP stack (see
 * kelp_admit.h).
 *
 * Sources and calls are open-addressed tables with tombstones, rebuilt
 * when those take too much of them; an entry lives while it holds
 * something.  A table that has no room refuses: every request is charged
 * some 10 kB, so more sources or calls than it has slots cannot all hold
 * something of the pool anyway. */
#include "kelp_admit.h"

#include <pthread.h>
#include <string.h>

/* The configured server's own part of the pool, and the known sources'
 * part after it: strangers may fill what is left. */
#define SERVER_PART (2u << 20)
#define STRANGERS (KELP_ADMIT_POOL - SERVER_PART - KELP_ADMIT_RESERVE)

#define SRC_SLOTS 4096
#define DLG_SLOTS 1024

enum { SLOT_EMPTY, SLOT_USED, SLOT_TOMB };

typedef struct admit_slot_s {
	kelp_admit_addr_t key;
	size_t held;
	unsigned char state;
} admit_slot_t;

typedef struct admit_table_s {
	admit_slot_t *slot;
	unsigned n, used, tombs;
	size_t total;
} admit_table_t;

static admit_slot_t s_src_slot[SRC_SLOTS], s_dlg_slot[DLG_SLOTS];
static admit_table_t s_src = {s_src_slot, SRC_SLOTS, 0, 0, 0};
static admit_table_t s_dlg = {s_dlg_slot, DLG_SLOTS, 0, 0, 0};

static kelp_admit_addr_t s_server[KELP_ADMIT_SERVERS];
static unsigned s_servers;
/* known addresses, the one marked longest ago replaced first */
static kelp_admit_addr_t s_known[KELP_ADMIT_KNOWN];
static unsigned long s_known_age[KELP_ADMIT_KNOWN];
static unsigned long s_known_clock;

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

static admit_slot_t *slot_find(admit_table_t *t, const kelp_admit_addr_t *k, int add);

static void table_rebuild(admit_table_t *t)
{
	static admit_slot_t old[SRC_SLOTS > DLG_SLOTS ? SRC_SLOTS : DLG_SLOTS];
	memcpy(old, t->slot, t->n * sizeof *old);
	memset(t->slot, 0, t->n * sizeof *old);
	t->used = t->tombs = 0;
	for (unsigned i = 0; i < t->n; i++)
		if (old[i].state == SLOT_USED)
			slot_find(t, &old[i].key, 1)->held = old[i].held;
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
	free_slot->held = 0;
	t->used++;
	return free_slot;
}

static void slot_give(admit_table_t *t, const kelp_admit_addr_t *k, size_t bytes)
{
	admit_slot_t *s = slot_find(t, k, 0);
	if (!s)
		return;
	if (bytes > s->held)
		bytes = s->held;
	s->held -= bytes;
	t->total -= bytes;
	if (s->held)
		return;
	s->state = SLOT_TOMB;
	t->used--;
	t->tombs++;
	if (t->used + t->tombs > t->n * 3 / 4)
		table_rebuild(t);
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

/* What one stranger may hold when the others hold `others`: its whole
 * budget in an empty pool, less as the pool fills.  What a source took
 * stays its own until the stack frees it, so each source that comes takes
 * a share of the room the earlier ones left; a share falling with the cube
 * of that room leaves room for the next however many come (for n sources
 * about STRANGERS * sqrt(STRANGERS / (2 * n * PER_SOURCE))), where a
 * share in proportion to it would leave the hundredth nothing. */
static size_t share(size_t others)
{
	uint64_t room = others < STRANGERS ? STRANGERS - others : 0;
	return (size_t)((uint64_t)KELP_ADMIT_PER_SOURCE * room / STRANGERS * room / STRANGERS *
			room / STRANGERS);
}

int kelp_admit_take(const kelp_admit_addr_t *src, size_t bytes)
{
	pthread_mutex_lock(&s_lock);
	admit_slot_t *s = slot_find(&s_src, src, 0);
	size_t held = s ? s->held : 0;
	int server = addr_in(s_server, s_servers, src);
	int known = server || is_known(src);
	size_t cap = server ? KELP_ADMIT_POOL : known ? KELP_ADMIT_POOL - SERVER_PART : STRANGERS;
	size_t mine = share(s_src.total - held);
	if (known && mine < KELP_ADMIT_KNOWN_MIN)
		mine = KELP_ADMIT_KNOWN_MIN;
	int ok = s_src.total + bytes <= cap && (server || !held || held + bytes <= mine);
	if (ok && !s)
		ok = (s = slot_find(&s_src, src, 1)) != NULL;
	if (ok) {
		s->held += bytes;
		s_src.total += bytes;
	}
	pthread_mutex_unlock(&s_lock);
	return ok;
}

void kelp_admit_give(const kelp_admit_addr_t *src, size_t bytes)
{
	pthread_mutex_lock(&s_lock);
	slot_give(&s_src, src, bytes);
	pthread_mutex_unlock(&s_lock);
}

static kelp_admit_addr_t dialog_addr(uint32_t dialog)
{
	kelp_admit_addr_t k = {};
	k.len = sizeof dialog;
	memcpy(k.a, &dialog, sizeof dialog);
	return k;
}

int kelp_admit_take_dialog(uint32_t dialog, size_t bytes)
{
	kelp_admit_addr_t k = dialog_addr(dialog);
	pthread_mutex_lock(&s_lock);
	admit_slot_t *s = slot_find(&s_dlg, &k, 0);
	size_t held = s ? s->held : 0;
	/* a call's first request goes in whatever its size, as outside */
	int ok = s_dlg.total + bytes <= KELP_ADMIT_DIALOGS &&
		 (!held || held + bytes <= KELP_ADMIT_PER_DIALOG);
	if (ok && !s)
		ok = (s = slot_find(&s_dlg, &k, 1)) != NULL;
	if (ok) {
		s->held += bytes;
		s_dlg.total += bytes;
	}
	pthread_mutex_unlock(&s_lock);
	return ok;
}

void kelp_admit_give_dialog(uint32_t dialog, size_t bytes)
{
	kelp_admit_addr_t k = dialog_addr(dialog);
	pthread_mutex_lock(&s_lock);
	slot_give(&s_dlg, &k, bytes);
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

size_t kelp_admit_held(const kelp_admit_addr_t *src)
{
	pthread_mutex_lock(&s_lock);
	admit_slot_t *s = src ? slot_find(&s_src, src, 0) : NULL;
	size_t held = !src ? s_src.total : s ? s->held : 0;
	pthread_mutex_unlock(&s_lock);
	return held;
}

size_t kelp_admit_dialog_held(uint32_t dialog)
{
	kelp_admit_addr_t k = dialog_addr(dialog);
	pthread_mutex_lock(&s_lock);
	admit_slot_t *s = slot_find(&s_dlg, &k, 0);
	size_t held = s ? s->held : 0;
	pthread_mutex_unlock(&s_lock);
	return held;
}

size_t kelp_admit_dialogs_held(void)
{
	pthread_mutex_lock(&s_lock);
	size_t held = s_dlg.total;
	pthread_mutex_unlock(&s_lock);
	return held;
}

void kelp_admit_reset(void)
{
	pthread_mutex_lock(&s_lock);
	memset(s_src_slot, 0, sizeof s_src_slot);
	memset(s_dlg_slot, 0, sizeof s_dlg_slot);
	s_src.used = s_src.tombs = s_dlg.used = s_dlg.tombs = 0;
	s_src.total = s_dlg.total = 0;
	s_servers = 0;
	memset(s_known_age, 0, sizeof s_known_age);
	s_known_clock = 0;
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
