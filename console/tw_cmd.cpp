/* termweb: reading the command and building the request. */
#include "termweb.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Copies the string with its terminator into cmd->data, whose TW_DATA_MAX + 1 bytes hold at most
// 1003 characters. A longer string is refused and leaves data empty, as the parser's memset left
// it.
static int set_data(tw_cmd *cmd, const char *data)
{
	size_t n = strlen(data);
	if (n > TW_DATA_MAX)
		return TW_DATA_LONG;
	memcpy(cmd->data, data, n + 1);
	return TW_OK;
}

int tw_parse_args(int argc, char **argv, tw_cmd *cmd)
{
	memset(cmd, 0, sizeof(*cmd));
	if (argc < 2 || strlen(argv[1]) < 2 || argv[1][1] != 'p' || argc == 2)
		return TW_USAGE;
	cmd->letter = strlen(argv[2]) >= 2 ? argv[2][1] : '\0';
	// With three arguments, or with five or more, parsing stops here, so port stays 0 and data
	// stays empty.
	if (argc != 4)
		return TW_OK;

	const char *name = argv[1];
	size_t len = strlen(name);
	// A name that does not end in a digit, such as "-p*", gives no port.
	if (!isdigit((unsigned char)name[len - 1]))
		return TW_BAD_PORT;
	// Only the last two characters of the name make the port. "-pttyUSB12" gives 2 + 1 * 10 = 12,
	// while "-pttyUSB0" gives 0 because 'B' is not a digit.
	cmd->port = name[len - 1] - '0';
	if (isdigit((unsigned char)name[len - 2]))
		cmd->port += (name[len - 2] - '0') * 10;
	return set_data(cmd, argv[3]);
}

int tw_parse_query(const char *query, tw_cmd *cmd)
{
	memset(cmd, 0, sizeof(*cmd));
	if (!query)
		return TW_NO_QUERY;
	const char *s = query;
	// The port is the first run of digits anywhere in the query. For "port=3;w;hi" this gives port
	// 3, letter 'w', and data "hi", which starts after the second ';'.
	while (*s && !isdigit((unsigned char)*s))
		s++;
	if (!*s)
		return TW_BAD_QUERY;
	long port = 0;
	for (const char *d = s; isdigit((unsigned char)*d); d++) {
		port = port * 10 + (*d - '0');
		if (port > INT_MAX)
			return TW_BAD_PORT;
	}
	cmd->port = (int)port;
	// The search starts at the digits, so a ';' that comes before them is never found.
	const char *semi = strchr(s, ';');
	/* the letter and one byte after it must be there: data starts past it */
	if (!semi || semi[1] == '\0' || semi[2] == '\0')
		return TW_BAD_QUERY;
	cmd->letter = semi[1];
	return set_data(cmd, semi + 3);
}

// TW_OK and TW_USAGE get NULL; main deals with both before it asks for any text.
const char *tw_error_text(int result)
{
	switch (result) {
	case TW_BAD_PORT:
		return "Error: check port name";
	case TW_NO_QUERY:
		return "Error: no QUERY_STRING";
	case TW_BAD_QUERY:
		return "Error: bad QUERY_STRING";
	case TW_DATA_LONG:
		return "Error: data too long";
	default:
		return NULL;
	}
}

int tw_build_request(const tw_cmd *cmd, int size, char *buf, size_t len)
{
	int n = 0;
	switch (cmd->letter) {
	case 'a':
		n = snprintf(buf, len, "a");
		break;
	case 'r':
		// With port 2 and size 512 this writes "r;2;512", seven characters, and returns 8 once the
		// NUL is counted.
		n = snprintf(buf, len, "r;%i;%i", cmd->port, size);
		if (n >= 0 && (size_t)n < len)
			n++; /* its NUL goes too */
		break;
	case 'w':
		// With data "hi" on port 1 this writes "w;1;hi;2;" and returns 9, and no NUL is sent.
		n = snprintf(buf, len, "w;%i;%s;%i;", cmd->port, cmd->data, (int)strlen(cmd->data));
		break;
	case 't':
		n = snprintf(buf, len, "t;%i;%s;%i;", cmd->port, cmd->data,
			     (int)strlen(cmd->data) + 1);
		break;
	case 'c': {
		/* the code's low 8 bits; a 0 is sent as a NUL byte in its field */
		char ch = (char)(strtol(cmd->data, NULL, 10) & 0xFF);
		n = snprintf(buf, len, "c;%i;%c;%i;", cmd->port, ch, 1);
		break;
	}
	case 'd':
		n = snprintf(buf, len, "d;%i;\b;%i;", cmd->port, 100);
		break;
	default:
		return 0;
	}
	// A negative result, or a request that did not fit in len, gives -1. For w, t, c and d, main
	// reports this as a write failure.
	if (n < 0 || (size_t)n >= len)
		return -1;
	return n;
}
