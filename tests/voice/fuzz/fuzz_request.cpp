/* Fuzz target: control-socket requests through the parser and the answer
 * buffer. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kelp_server_if.h"
#include "kelp_ua.h"

/* The parser reaches neither the board library nor the SIP stack. */
int ab_err_idx;
char ab_err_str[AB_ERR_STR_SIZE];
int ab_err_extra;
int ab_stat_jb_refresh(ab_chan_t *)
{
	return 0;
}
int ab_stat_rtcp_refresh(ab_chan_t *)
{
	return 0;
}
void kelp_shutdown(kelp_t *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char text[KELP_IF_REQUEST_MAX + 1];
	size_t n = size < KELP_IF_REQUEST_MAX ? size : KELP_IF_REQUEST_MAX;
	memcpy(text, data, n);
	text[n] = '\0';

	if_request req;
	char err[KELP_IF_ERR_LEN];
	if (kelp_if_parse_request(text, &req, err) == 0) {
		if (req.cmd < 1 || req.cmd > 4)
			abort();
		if (req.cmd == 2 || req.cmd == 3) {
			if (req.chan_sel < 1 || req.chan_sel > 3 || req.fmt < 0 || req.fmt > 1)
				abort();
		}
	} else if (strlen(err) >= KELP_IF_ERR_LEN) {
		abort();
	}
	char *buf = NULL;
	size_t cap = 0;
	for (int i = 0; i < 4; i++)
		if (kelp_if_printf(&buf, &cap, "%s|%d|%s", text, i, err))
			abort();
	free(buf);
	return 0;
}
