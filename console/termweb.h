/* termweb: the web page's client of portkeepd. */
#ifndef KX_TERMWEB_H
#define KX_TERMWEB_H

#include <stddef.h>

#define TW_DATA_MAX 1003
#define TW_REQ_MAX 1024

struct tw_cmd {
	char letter;
	int port;
	char data[TW_DATA_MAX + 1];
};

enum {
	TW_OK = 0,
	TW_USAGE,     /* print the usage text */
	TW_BAD_PORT,  /* "Error: check port name" */
	TW_NO_QUERY,  /* QUERY_STRING unset */
	TW_BAD_QUERY, /* no digit, no ';' or nothing after the letter */
	TW_DATA_LONG, /* data over TW_DATA_MAX */
};

/* Command line form (argc >= 2). */
int tw_parse_args(int argc, char **argv, tw_cmd *cmd);
/* CGI form: query is QUERY_STRING or NULL when unset. */
int tw_parse_query(const char *query, tw_cmd *cmd);
/* The "Error: " line for a parse result (without newline), or NULL. */
const char *tw_error_text(int result);
/* Builds the request bytes for a command; returns their count (the NUL of
 * 'r' included), 0 for a letter that sends nothing.  size is the byte
 * count for 'r'. */
int tw_build_request(const tw_cmd *cmd, int size, char *buf, size_t len);

#endif
