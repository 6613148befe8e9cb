/* Fuzz target: keys for the dial plan under tables of every id length
 * (empty ones included), and remote SDP texts for the call's media values.
 * Input: byte 0 the route table's id length, byte 1 the address book's,
 * the rest the keys; the whole input is also read as an SDP text. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <sofia-sip/sdp.h>

#include "kelp.h"
#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_sdp_guard.h"
#include "kelp_ua.h"

static void quiet(void *, char const *, va_list) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static kelp_t kelp;
	static bool ready;
	if (!ready) {
		su_home_init(kelp.home);
		su_log_redirect(NULL, quiet, NULL);
		su_log_set_level(NULL, 9);
		ready = true;
	}
	if (size < 2)
		return 0;
	int rlen = data[0] % 4, blen = data[1] % 4;

	ab_t ab;
	ab_dev_t dev;
	ab_chan_t chan;
	kelp_chan_t ctx;
	route_record routes[2];
	address_book_record book[2];
	memset(&ab, 0, sizeof(ab));
	memset(&dev, 0, sizeof(dev));
	memset(&chan, 0, sizeof(chan));
	memset(&ctx, 0, sizeof(ctx));
	memset(routes, 0, sizeof(routes));
	memset(book, 0, sizeof(book));
	memset(&g_config, 0, sizeof(g_config));

	snprintf(g_config.self_ip_buf, sizeof(g_config.self_ip_buf), "10.0.0.1");
	g_config.self_ip = g_config.self_ip_buf;
	g_config.sip.net = data[1] & 0x80 ? 1 : 0;
	g_config.route_table.id_len = (uint8_t)rlen;
	g_config.address_book.id_len = (uint8_t)blen;
	const char *ids[2] = {"123", "456"};
	for (int i = 0; rlen && i < 2; i++) {
		snprintf(routes[i].id_buf, (size_t)rlen + 1, "%s", ids[i]);
		routes[i].id = routes[i].id_buf;
		snprintf(routes[i].ip, sizeof(routes[i].ip), "10.0.0.%d", i + 1);
	}
	if (rlen) {
		g_config.route_table.rows = routes;
		g_config.route_table.count = 2;
		g_config.self_number = routes[0].id;
	}
	for (int i = 0; blen && i < 2; i++) {
		snprintf(book[i].id_buf, (size_t)blen + 1, "%s", ids[i]);
		book[i].id = book[i].id_buf;
		/* the second row names the first, the first names itself */
		snprintf(book[i].value_buf, sizeof(book[i].value_buf), "#%s*05", ids[0]);
		book[i].value = book[i].value_buf;
	}
	if (blen) {
		g_config.address_book.rows = book;
		g_config.address_book.count = 2;
	}

	kelp.ab = &ab;
	ab.devs = &dev;
	ab.devs_num = 1;
	ab.chans = &chan;
	ab.chans_num = 1;
	ab.chans_per_dev = 2;
	dev.type = ab_dev_type_FXS;
	chan.parent = &dev;
	chan.ctx = &ctx;
	ctx.rtp_sfd = -1;
	std::string route_id((size_t)rlen + 1, '\0'), addrbk_id((size_t)blen + 1, '\0');
	ctx.dial_status.route_id = &route_id[0];
	ctx.dial_status.addrbk_id = &addrbk_id[0];
	kelp_clear_call(&kelp, &chan);

	for (size_t i = 2; i < size; i++)
		if (kelp_handle_digit(&kelp, 0, (signed char)data[i]))
			kelp_clear_call(&kelp, &chan);

	// Every text goes through the check in front of the stack's parser and
	// then the parse: a text the check lets through that the parser cannot
	// take runs the fuzzer out of memory (fuzz.sh sets the limit).  What the
	// check refuses parses as a rejected audio stream.
	std::string sdp((const char *)data, size);
	sdp_parser_t *p = sdp_parse(kelp.home, sdp.data(), (issize_t)sdp.size(), sdp_f_insane);
	if (kelp_sdp_check(sdp.data(), sdp.size())) {
		sdp_session_t *sess = sdp_session(p);
		if (!sess || !sess->sdp_media || sess->sdp_media->m_port != 0 ||
		    sess->sdp_media->m_next)
			__builtin_trap();
	}
	sdp_parser_free(p);
	kelp_parse_sdp(&kelp, &chan, sdp.c_str());
	kelp_clear_call(&kelp, &chan);
	memset(&g_config, 0, sizeof(g_config));
	return 0;
}
