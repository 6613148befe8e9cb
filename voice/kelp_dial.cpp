/* Dial plan of kelp: turns the keys of a port without a call into a call. */
#include <string.h>

#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua.h"

/* An address-book value may name another entry; replays nest at most
 * this deep, so a loop in the book cannot exhaust the stack. */
#define KELP_REPLAY_DEPTH_MAX 4

// Nesting depth of address-book replays, shared by every port: kelp_process_addr raises it before
// it feeds a stored value's digits back through the plan and lowers it afterwards, so an entry
// whose value names another entry is replayed at most four levels deep.
static int s_replay_depth;

// Turns the collected route_id into a destination. The own number makes the call local, a
// route-table row makes dest_ip point at that row's IP text inside g_config, and an unknown id
// returns -1. For example, with self_number "12", the id "12" gives SELF and sets no IP here.
int kelp_resolve_route(dial_status_t *ds)
{
	if (ds->dest_type == kelp_dest_SELF) {
		SU_DEBUG_3(("Choosed router is self\n"));
		return 0;
	}
	if (g_config.self_number && !strcmp(ds->route_id, g_config.self_number)) {
		SU_DEBUG_3(("Choosed router is self\n"));
		ds->dest_type = kelp_dest_SELF;
		return 0;
	}
	// REMOTE is set before the search, so a failed lookup still leaves it REMOTE with dest_ip as
	// it was.
	ds->dest_type = kelp_dest_REMOTE;
	for (int i = 0; i < g_config.route_table.count; i++) {
		const route_record *row = &g_config.route_table.rows[i];
		if (row->id && !strcmp(row->id, ds->route_id)) {
			ds->dest_ip = row->ip;
			return 0;
		}
	}
	SU_DEBUG_2(("Wrong router id [%s]\n", ds->route_id));
	return -1;
}

// The state goes back to FIRST before the invite, so later keys start the plan over. A local call
// is aimed at the own IP; to_fxo is 1 for the '*' path and 0 after two channel digits.
int local_connection_selector(kelp_t *kelp, int to_fxo, ab_chan_t *chan)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	ctx->dial_status.state = kelp_dial_state_FIRST;
	if (ctx->dial_status.dest_type == kelp_dest_SELF)
		ctx->dial_status.dest_ip = g_config.self_ip;
	return kelp_invite(kelp, to_fxo, chan);
}

// '*' or '0' picks this router, '#' the address book, and 1 to 9 begins a router id; other keys
// are ignored with 0. With id_len 1 the key '5' is the whole id and is resolved at once; with
// id_len 3 it is stored and two more digits are awaited in ROUTER.
static int digit_state_first(dial_status_t *ds, signed char key)
{
	unsigned id_len = g_config.route_table.id_len;

	if (key == '*' || key == '0') {
		ds->dest_type = kelp_dest_SELF;
		ds->state = kelp_dial_state_CHAN;
	} else if (key == '#') {
		ds->state = kelp_dial_state_ADDRBOOK;
	} else if (key >= '1' && key <= '9') {
		if (id_len == 0) {
			/* no route table: no router id to collect */
			SU_DEBUG_2(("Wrong router id [%c]\n", key));
			return -1;
		}
		ds->route_id[0] = key;
		if (id_len == 1) {
			if (kelp_resolve_route(ds))
				return -1;
			ds->state = kelp_dial_state_CHAN;
		} else {
			ds->count = 1;
			ds->state = kelp_dial_state_ROUTER;
		}
	}
	return 0;
}

// Takes id_len keys of any kind as the book id and then searches the book. A match replays the
// entry's value as if it had been dialled; with id_len 2, the keys '0' and '7' look up "07".
static int digit_state_addrbook(kelp_t *kelp, int chan_idx, kelp_chan_t *ctx, signed char key)
{
	dial_status_t *ds = &ctx->dial_status;
	int id_len = g_config.address_book.id_len;

	if (id_len == 0 || ds->count >= id_len) {
		SU_DEBUG_2(("Wrong address book id : [%s]\n", ds->addrbk_id));
		return -1;
	}
	ds->addrbk_id[ds->count++] = key;
	if (ds->count < id_len)
		return 0;
	// count is cleared before the replay because the replay works on this same dial_status.
	ds->count = 0;
	for (int i = 0; i < g_config.address_book.count; i++) {
		const address_book_record *row = &g_config.address_book.rows[i];
		if (row->id && row->value && !strcmp(row->id, ds->addrbk_id)) {
			ds->addrbk_value = row->value;
			return kelp_process_addr(kelp, chan_idx, row->value) ? -1 : 0;
		}
	}
	SU_DEBUG_2(("Wrong address book id : [%s]\n", ds->addrbk_id));
	return -1;
}

static int digit_state_router(dial_status_t *ds, signed char key)
{
	int id_len = g_config.route_table.id_len;

	// Non-digit keys are skipped without ending the id.
	if (key < '0' || key > '9')
		return 0;
	if (ds->count >= id_len) {
		SU_DEBUG_2(("Wrong router id [%s]\n", ds->route_id));
		return -1;
	}
	ds->route_id[ds->count++] = key;
	if (ds->count < id_len)
		return 0;
	if (kelp_resolve_route(ds))
		return -1;
	SU_DEBUG_3(("Choosed router [%s]\n", ds->route_id));
	ds->state = kelp_dial_state_CHAN;
	ds->count = 0;
	return 0;
}

static int digit_state_chan(kelp_t *kelp, ab_chan_t *chan, dial_status_t *ds, signed char key)
{
	// Before any channel digit, '*' calls the FXO side and '#' opens free addressing, which needs
	// sip.net to be 1. Otherwise two digits, such as '0' then '3', form "03" and place the call.
	if (ds->count == 0 && key == '*')
		return local_connection_selector(kelp, 1, chan);
	if (ds->count == 0 && key == '#') {
		if (g_config.sip.net != 1) {
			SU_DEBUG_2(("No registration available\n"));
			return -1;
		}
		ds->state = kelp_dial_state_FREE_ADDR;
		return 0;
	}
	if (key < '0' || key > '9' || ds->count > 1)
		return 0;
	ds->chan_id[ds->count++] = key;
	if (ds->count < 2)
		return 0;
	ds->chan_id[2] = '\0';
	SU_DEBUG_3(("Choosed chan [%s]\n", ds->chan_id));
	return local_connection_selector(kelp, 0, chan);
}

static int digit_state_free_addr(kelp_t *kelp, int chan_idx, dial_status_t *ds, signed char key)
{
	// '#' ends the address and invites it. Other keys are kept up to KELP_ADDR_PAYLOAD_LEN - 1 of
	// them, and one more fails.
	if (key == '#')
		return kelp_invite_to(kelp, chan_idx, ds->addr_payload);
	if (ds->count >= KELP_ADDR_PAYLOAD_LEN - 1) {
		SU_DEBUG_2(("Too long addr_payload [%s] it should be not longer then %d chars\n",
			    ds->addr_payload, KELP_ADDR_PAYLOAD_LEN));
		return -1;
	}
	ds->addr_payload[ds->count++] = key;
	return 0;
}

// Checks the port index, then hands the key to the handler of the port's dial state; a nonzero
// result means the key was refused, and an unknown state yields 0.
int kelp_handle_digit(kelp_t *kelp, int chan_idx, signed char key)
{
	if (!kelp || !kelp->ab || chan_idx < 0 || chan_idx >= kelp->ab->chans_num)
		return -1;
	ab_chan_t *chan = &kelp->ab->chans[chan_idx];
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return -1;
	dial_status_t *ds = &ctx->dial_status;

	switch (ds->state) {
	case kelp_dial_state_FIRST:
		return digit_state_first(ds, key);
	case kelp_dial_state_ADDRBOOK:
		return digit_state_addrbook(kelp, chan_idx, ctx, key);
	case kelp_dial_state_ROUTER:
		return digit_state_router(ds, key);
	case kelp_dial_state_CHAN:
		return digit_state_chan(kelp, chan, ds, key);
	case kelp_dial_state_FREE_ADDR:
		return digit_state_free_addr(kelp, chan_idx, ds, key);
	default:
		return 0;
	}
}

int kelp_process_addr(kelp_t *kelp, int chan_idx, const char *digits)
{
	if (!kelp || !kelp->ab || chan_idx < 0 || chan_idx >= kelp->ab->chans_num)
		return -1;
	ab_chan_t *chan = &kelp->ab->chans[chan_idx];
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx)
		return -1;
	// The depth is checked before the state is reset, so a refused replay clears the call instead
	// of restarting the plan.
	if (s_replay_depth >= KELP_REPLAY_DEPTH_MAX) {
		SU_DEBUG_2(("[%02d] address book entries nest deeper than %d: refused\n",
			    chan->abs_idx, KELP_REPLAY_DEPTH_MAX));
		kelp_clear_call(kelp, chan);
		return -1;
	}
	ctx->dial_status.state = kelp_dial_state_FIRST;
	if (!digits)
		return 0;
	s_replay_depth++;
	int rc = 0;
	for (size_t i = 0; digits[i]; i++) {
		if (kelp_handle_digit(kelp, chan_idx, (signed char)digits[i])) {
			kelp_clear_call(kelp, chan);
			rc = -1;
			break;
		}
		/* the call is placed: what follows would go nowhere */
		if (ctx->op_handle)
			break;
		// After the first key, a state back at FIRST means local_connection_selector has already
		// run, so the remaining digits would start a new dial.
		if (i >= 1 && ctx->dial_status.state == kelp_dial_state_FIRST)
			break;
	}
	s_replay_depth--;
	return rc;
}
