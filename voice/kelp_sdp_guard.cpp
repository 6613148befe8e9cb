/* A check of every SDP text before the SIP stack's parser sees it.
 *
 * The stack's parser never returns on a format list of a non-RTP media
 * line that holds a byte outside the token characters ("m=image 5002
 * udptl \x01"): it adds list entries until memory runs out, in the stack's
 * thread, so one datagram would leave the daemon deaf.  The stack parses
 * through sdp_parse() of its shared library, the offers and answers of
 * the peers included, so kelp defines sdp_parse() itself: the program's
 * definition comes first for the library's own calls too.  A text that
 * passes the check goes on to the library's sdp_parse(); one that does not
 * never reaches it and stands for a description that refuses its audio:
 * the stack and kelp then treat it as any offer or answer without usable
 * audio (an offer is refused with 488, a call so answered ends).  An error
 * of the parse instead would let the stack refuse an INVITE with 400
 * before kelp sees it, and answer re-offers itself.
 *
 * This runs in the stack's thread as well as in the main one: it keeps no
 * state but the library's entry point, found once. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_debug.h>

#include "kelp_sdp_guard.h"

/* The token characters of SDP (RFC 4566). */
static int sdp_token_char(unsigned char c)
{
	return c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2a || c == 0x2b || c == 0x2d ||
	       c == 0x2e || (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5a) ||
	       (c >= 0x5e && c <= 0x7e);
}

static int all_of(const char *s, size_t len, int (*ok)(unsigned char))
{
	if (!len)
		return 0;
	for (size_t i = 0; i < len; i++)
		if (!ok((unsigned char)s[i]))
			return 0;
	return 1;
}

static int digit_char(unsigned char c)
{
	return c >= '0' && c <= '9';
}

/* <port>[/<number of ports>] */
static int port_field(const char *s, size_t len)
{
	const char *slash = (const char *)memchr(s, '/', len);
	if (!slash)
		return all_of(s, len, digit_char);
	size_t head = (size_t)(slash - s);
	return all_of(s, head, digit_char) && all_of(slash + 1, len - head - 1, digit_char);
}

/* <token>["/"<token>]... */
static int proto_field(const char *s, size_t len)
{
	size_t start = 0;
	for (size_t i = 0; i <= len; i++) {
		if (i < len && s[i] != '/')
			continue;
		if (!all_of(s + start, i - start, sdp_token_char))
			return 0;
		start = i + 1;
	}
	return 1;
}

/* The rest of a media line after "m=": media, port, protocol and formats,
 * one space or more between them, spaces at the end. */
static int media_line_ok(const char *s, size_t len)
{
	size_t i = 0;
	int field = 0;
	if (len && s[0] == ' ')
		return 0;
	while (i < len) {
		size_t start = i;
		while (i < len && s[i] != ' ')
			i++;
		const char *f = s + start;
		size_t flen = i - start;
		int ok = field == 0   ? all_of(f, flen, sdp_token_char)
			 : field == 1 ? port_field(f, flen)
			 : field == 2 ? proto_field(f, flen)
				      : all_of(f, flen, sdp_token_char);
		if (!ok)
			return 0;
		field++;
		while (i < len && s[i] == ' ')
			i++;
	}
	return field >= 3;
}

int kelp_sdp_check(const char *text, size_t len)
{
	if (!text)
		return 0;
	if (memchr(text, '\0', len))
		return -1; /* the parser takes no NUL */
	size_t i = 0;
	while (i < len) {
		/* a line ends at CR or LF, each alone as well, as the parser
		 * sees it; it may begin with blanks */
		size_t end = i;
		while (end < len && text[end] != '\r' && text[end] != '\n')
			end++;
		size_t j = i;
		while (j < end && (text[j] == ' ' || text[j] == '\t'))
			j++;
		if (end - j >= 2 && text[j] == 'm' && text[j + 1] == '=' &&
		    !media_line_ok(text + j + 2, end - j - 2))
			return -1;
		i = end + 1;
	}
	return 0;
}

/* What a refused text parses as: one audio stream, rejected. */
#define KELP_SDP_REFUSED                                                        \
	"v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" \
	"m=audio 0 RTP/AVP 0\r\n"

typedef sdp_parser_t *sdp_parse_fn(su_home_t *, char const[], issize_t, int);

static sdp_parse_fn *s_library_parse;
static pthread_once_t s_library_once = PTHREAD_ONCE_INIT;

static void find_library_parse(void)
{
	s_library_parse = (sdp_parse_fn *)dlsym(RTLD_NEXT, "sdp_parse");
}

extern "C" sdp_parser_t *sdp_parse(su_home_t *home, char const msg[], issize_t msgsize, int flags)
{
	pthread_once(&s_library_once, find_library_parse);
	if (!s_library_parse)
		abort(); /* linked without the library's parser: nothing can parse */
	size_t len = !msg ? 0 : msgsize < 0 ? strlen(msg) : (size_t)msgsize;
	if (msg && kelp_sdp_check(msg, len)) {
		SU_DEBUG_2(("SDP with a media line the parser cannot take: refused\n"));
		return s_library_parse(home, KELP_SDP_REFUSED, -1, flags);
	}
	return s_library_parse(home, msg, msgsize, flags);
}
