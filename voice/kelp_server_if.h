/* kelp's control socket /var/kelp/kelp-socket: statistics of the ports and
 * an orderly shutdown, one datagram per request and per answer. */
#ifndef KELP_SERVER_IF_H
#define KELP_SERVER_IF_H

#include <stddef.h>

#include "kelp.h"

#define KELP_IF_DIR "/var/kelp/"
#define KELP_IF_SOCKET "/var/kelp/kelp-socket"
#define KELP_IF_REQUEST_MAX 255 /* characters of a request */
#define KELP_IF_ERR_LEN 256     /* error buffers of the socket functions */

enum kelp_if_cmd_e {
	kelp_if_cmd_NONE = 0,
	kelp_if_cmd_JBT = 1,
	kelp_if_cmd_GET_JB_STAT = 2,
	kelp_if_cmd_GET_RTCP_STAT = 3,
	kelp_if_cmd_SHUTDOWN = 4,
};

enum kelp_if_sel_e {
	kelp_if_sel_ONE = 1,
	kelp_if_sel_ALL = 2,
	kelp_if_sel_ACT = 3,
};

enum kelp_if_fmt_e {
	kelp_if_fmt_JSON = 0,
	kelp_if_fmt_CLI = 1,
};

typedef struct if_request {
	int cmd;      /* kelp_if_cmd_e */
	int chan_sel; /* kelp_if_sel_e */
	int chan;     /* with kelp_if_sel_ONE */
	int fmt;      /* kelp_if_fmt_e */
} if_request;

/* Writes one channel's record into the answer buffer; 0 or -1. */
typedef int (*kelp_if_chan_writer_f)(ab_chan_t *chan, char **buf, size_t *size, int fmt);

/* Opens the socket into kelp->ifd and registers its handler; 0 or -1. */
int kelp_create_interface(kelp_t *kelp);
/* Closes the socket when open and removes its file. */
void kelp_destroy_interface(kelp_t *kelp);

int kelp_if_open_socket(int *fd, char *err);
int kelp_if_close_socket(int *fd, char *err);
int kelp_if_handler(su_root_magic_t *magic, su_wait_t *w, su_wakeup_arg_t *arg);
int kelp_if_parse_request(const char *text, if_request *req, char *err);
int kelp_if_printf(char **buf, size_t *size, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
int kelp_if_for_chans(kelp_t *kelp, const if_request *req, char **buf, size_t *size,
		      kelp_if_chan_writer_f writer);
int kelp_if_jb_stat(ab_chan_t *chan, char **buf, size_t *size, int fmt);
int kelp_if_rtcp_stat(ab_chan_t *chan, char **buf, size_t *size, int fmt);
/* Sends one request read from standard input, prints the answer. */
int kelp_if_client(char *err);

#endif
