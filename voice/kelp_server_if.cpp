/* kelp's control socket: statistics requests and shutdown over a Unix
 * datagram socket, answered from the main event loop. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "kelp.h"
#include "kelp_server_if.h"
#include "kelp_ua.h"
#include "sysroot.h"
#include "unixsock.h"

// The whole answer to any request that cannot be parsed or served, or whose answer could not be
// built; it is sent with its terminating NUL like any other answer.
#define KELP_IF_FAIL "{\"result\":\"fail\"}\n"
// Starting size of an answer buffer; kelp_if_printf doubles it as often as one formatted piece
// needs.
#define KELP_IF_BUF_FIRST 300

// One row of if_commands: a command's name and the channel selection and format it gets when the
// request leaves them out or gives "*".
typedef struct if_command {
	const char *name;
	int chan_sel;
	int fmt;
} if_command;

// The row index is the command's kelp_if_cmd_e value (kelp_if_parse_request stores i as req->cmd),
// so rows must follow the enum's order; row 0 only fills kelp_if_cmd_NONE's place and the search
// starts at 1, so its name never matches.
static const if_command if_commands[] = {
	{"not_a_command", 0, kelp_if_fmt_CLI},
	{"jbt", 0, kelp_if_fmt_CLI},
	{"get_jb_stat", kelp_if_sel_ACT, kelp_if_fmt_JSON},
	{"get_rtcp_stat", kelp_if_sel_ACT, kelp_if_fmt_JSON},
	{"shutdown", 0, kelp_if_fmt_CLI},
};

/* A shutdown asked for once; later requests only get the answer. */
static int if_shutdown_requested;
/* Registration of the socket's wait in the root, 0 when none. */
static int if_wait_index;

// Maps `path` through sysroot_path into a socket address; -1 with errno ENAMETOOLONG when the
// mapped path does not fit 512 bytes, else unixsock_addr's result.
static int if_path(const char *path, struct sockaddr_un *addr, socklen_t *len)
{
	char full[512];
	if (!sysroot_path(path, full, sizeof(full))) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return unixsock_addr(full, addr, len);
}

/* 1 when a live socket answers at `path` (a daemon is running there). */
static int if_socket_alive(const char *path)
{
	// A datagram connect to a name succeeds only while a socket is bound there, so a leftover file
	// with no daemon behind it answers 0.
	int s = unixsock_connect(path, SOCK_DGRAM | SOCK_CLOEXEC);
	if (s < 0)
		return 0;
	close(s);
	return 1;
}

// Makes sure the directory exists and is a directory, removes a socket file no daemon answers on,
// and binds a new datagram socket there; on any failure `err` holds the reason and -1 is returned.
int kelp_if_open_socket(int *fd, char *err)
{
	char dir[512];
	struct stat st;

	if (!sysroot_path(KELP_IF_DIR, dir, sizeof(dir))) {
		snprintf(err, KELP_IF_ERR_LEN, "Error getting info about %s", KELP_IF_DIR);
		return -1;
	}
	/* without the final slash a file in the directory's place shows as
	 * such, not as ENOTDIR */
	size_t dl = strlen(dir);
	// The length test keeps a root of "/" whole.
	if (dl > 1 && dir[dl - 1] == '/')
		dir[dl - 1] = '\0';
	// Only a missing directory is created, and only its last component, with mode 0750; any other
	// stat error fails.
	if (stat(dir, &st)) {
		if (errno != ENOENT) {
			snprintf(err, KELP_IF_ERR_LEN, "Error getting info about %s", KELP_IF_DIR);
			return -1;
		}
		if (mkdir(dir, 0750)) {
			snprintf(err, KELP_IF_ERR_LEN, "Cannot create dir %s", KELP_IF_DIR);
			return -1;
		}
		// The second stat fills `st` for the directory test below.
		if (stat(dir, &st)) {
			snprintf(err, KELP_IF_ERR_LEN, "Error creating dir %s", KELP_IF_DIR);
			return -1;
		}
	}
	if (!S_ISDIR(st.st_mode)) {
		snprintf(err, KELP_IF_ERR_LEN, "Error: %s is not directory", KELP_IF_DIR);
		return -1;
	}

	struct sockaddr_un addr;
	socklen_t len;
	if (if_path(KELP_IF_SOCKET, &addr, &len)) {
		snprintf(err, KELP_IF_ERR_LEN, "Error: can`t bind socket (%d)", errno);
		return -1;
	}
	/* a file left by a killed daemon goes; a running daemon keeps its own */
	if (if_socket_alive(addr.sun_path)) {
		snprintf(err, KELP_IF_ERR_LEN, "Error: can`t bind socket (%d)", EADDRINUSE);
		return -1;
	}
	// A failing unlink is not checked here; bind below then reports the error.
	unlink(addr.sun_path);

	*fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (*fd < 0) {
		snprintf(err, KELP_IF_ERR_LEN, "Error: can`t create socket (%d)", errno);
		*fd = -1;
		return -1;
	}
	if (bind(*fd, (struct sockaddr *)&addr, len)) {
		snprintf(err, KELP_IF_ERR_LEN, "Error: can`t bind socket (%d)", errno);
		close(*fd);
		*fd = -1;
		return -1;
	}
	return 0;
}

// Closes the descriptor when open and removes the socket file; -1 when either step fails, with
// `err` holding the first failure only.
int kelp_if_close_socket(int *fd, char *err)
{
	char path[512];
	int rc = 0;

	// A descriptor already below zero is not closed, but the file is still unlinked.
	if (*fd >= 0 && close(*fd)) {
		snprintf(err, KELP_IF_ERR_LEN, "Error can`t close %s (%s)", KELP_IF_SOCKET,
			 strerror(errno));
		rc = -1;
	}
	*fd = -1;
	if (!sysroot_path(KELP_IF_SOCKET, path, sizeof(path)) || unlink(path)) {
		if (!rc)
			snprintf(err, KELP_IF_ERR_LEN, "Error can`t unlink %s (%s)", KELP_IF_SOCKET,
				 strerror(errno));
		rc = -1;
	}
	return rc;
}

// Appends formatted text to a heap buffer it creates on first use; the buffer always stays
// NUL-terminated and keeps what it held before a failure, and the caller frees it. Example: size
// 300 with 250 used and an 80-character piece: vsnprintf returns 80 with only 50 bytes of room, so
// the cut piece is removed, the buffer grows to 600 and the piece is written again.
int kelp_if_printf(char **buf, size_t *size, const char *fmt, ...)
{
	if (!*buf) {
		*buf = (char *)malloc(KELP_IF_BUF_FIRST);
		if (!*buf) {
			SU_DEBUG_2((" not enough memory for \"malloc for resizer\""));
			printf("no mem for malloc\n");
			return -1;
		}
		*size = KELP_IF_BUF_FIRST;
		(*buf)[0] = '\0';
	}
	// One doubling may not be enough: a 1000-character piece into a 300-byte buffer needs 600 and
	// then 1200.
	for (;;) {
		// What was written before ends at the first NUL, so appended text is placed there.
		size_t used = strlen(*buf);
		size_t room = *size - used;
		va_list ap;
		// The argument list is started again on each pass because vsnprintf consumes it.
		va_start(ap, fmt);
		int n = vsnprintf(*buf + used, room, fmt, ap);
		va_end(ap);
		if (n < 0) {
			SU_DEBUG_2(("vsprintf:%s", strerror(errno)));
			(*buf)[used] = '\0';
			return -1;
		}
		// `n` leaves out the NUL, so n equal to room also means the text was cut.
		if ((size_t)n < room)
			return 0;
		(*buf)[used] = '\0';
		// If realloc fails the old buffer is still valid and still ends where it did.
		char *p = (char *)realloc(*buf, *size * 2);
		if (!p) {
			SU_DEBUG_2(("realloc:%s", strerror(errno)));
			return -1;
		}
		*buf = p;
		*size *= 2;
	}
}

/* The part of `*s` up to the first of `delim`, as strtok takes it:
 * leading delimiters skipped, the part ended at its delimiter. */
static char *if_token(char **s, const char *delim)
{
	// Unlike strtok it keeps no static state: `*s` moves just past the one delimiter consumed.
	// Example: "get_jb_stat[3;json]" with "[" gives "get_jb_stat" and leaves "3;json]".
	char *p = *s + strspn(*s, delim);
	if (!*p) {
		*s = p;
		return NULL;
	}
	char *end = p + strcspn(p, delim);
	if (*end) {
		*end = '\0';
		*s = end + 1;
	} else {
		*s = end;
	}
	return p;
}

// A request is a command name, and for the two statistics commands "[selection;format]". Example:
// "get_jb_stat[act;cli]" gives cmd 2, selection ACT and format CLI.
int kelp_if_parse_request(const char *text, if_request *req, char *err)
{
	char work[KELP_IF_REQUEST_MAX + 1];
	char *s = work;

	// The copy holds at most KELP_IF_REQUEST_MAX characters of `text`.
	snprintf(work, sizeof(work), "%s", text);
	// Zeroing leaves `chan` at 0 unless a channel number is given.
	memset(req, 0, sizeof(*req));

	char *cmd = if_token(&s, "[");
	if (!cmd) {
		snprintf(err, KELP_IF_ERR_LEN, "no command in msg\n");
		return -1;
	}
	int i;
	int n = (int)(sizeof(if_commands) / sizeof(if_commands[0]));
	for (i = 1; i < n; i++)
		if (!strcmp(cmd, if_commands[i].name))
			break;
	if (i == n) {
		snprintf(err, KELP_IF_ERR_LEN, "unknown command '%s'\n", cmd);
		return -1;
	}
	req->cmd = i;
	req->chan_sel = if_commands[i].chan_sel;
	req->fmt = if_commands[i].fmt;
	// jbt and shutdown ignore whatever follows their name, so "shutdown[x]" is taken as shutdown.
	if (i != kelp_if_cmd_GET_JB_STAT && i != kelp_if_cmd_GET_RTCP_STAT)
		return 0;

	char *sel = if_token(&s, ";");
	if (!sel) {
		snprintf(err, KELP_IF_ERR_LEN, "no channel given\n");
		return -1;
	}
	// The format ends at "]" or at the end of the text; anything after "]" is ignored.
	char *fmt = if_token(&s, "]");
	if (!fmt) {
		snprintf(err, KELP_IF_ERR_LEN, "no format given\n");
		return -1;
	}
	if (!strcmp(sel, "*")) {
		req->chan_sel = if_commands[i].chan_sel;
	} else if (!strcmp(sel, "all")) {
		req->chan_sel = kelp_if_sel_ALL;
	} else if (!strcmp(sel, "act")) {
		req->chan_sel = kelp_if_sel_ACT;
	} else {
		req->chan_sel = kelp_if_sel_ONE;
		// strtol without an end pointer: text with no leading digits becomes channel 0; a value
		// out of range becomes -1, which kelp_if_for_chans answers as a wrong channel number.
		long v = strtol(sel, NULL, 10);
		req->chan = (v < -1000000 || v > 1000000) ? -1 : (int)v;
	}
	if (!strcmp(fmt, "*")) {
		req->fmt = if_commands[i].fmt;
	} else if (!strcmp(fmt, "cli")) {
		req->fmt = kelp_if_fmt_CLI;
	} else if (!strcmp(fmt, "json")) {
		req->fmt = kelp_if_fmt_JSON;
	} else {
		snprintf(err, KELP_IF_ERR_LEN, "unknown format '%s' given\n", fmt);
		return -1;
	}
	return 0;
}

// Refreshes the channel's jitter-buffer counters first; when that fails the error record goes into
// the answer and the result is only whether it could be written, so the request still succeeds.
int kelp_if_jb_stat(ab_chan_t *chan, char **buf, size_t *size, int fmt)
{
	if (ab_stat_jb_refresh(chan))
		return kelp_if_printf(buf, size, "{\"error\":\"jb_refresh error: %s\"}\n",
				      ab_err_str);

	// Only is_up equal to 1 counts as up.
	const char *state = chan->is_up == 1 ? "Up" : "Down";
	const char *type = chan->tp == 0 ? "fixed" : "adaptive";
	// JSON lists maxBS before minBS; the CLI text prints "size (min - max)".
	if (fmt == kelp_if_fmt_JSON) {
		return kelp_if_printf(
			buf, size,
			"{\"chanid\": \"%02d\",\"state\":\"%s\",\"con_N\":\"%d\",\"JB statistics\":{\"tp\":\"%s\",\n"
			"\"PksAvg\":\"%lu\",\"invPC\":\"%4.2f\",\"latePC\":\"%4.2f\",\"earlyPC\":\"%4.2f\",\"resyncPC\":\"%4.2f\",\n"
			"\"BS\":\"%u\",\"maxBS\":\"%u\",\"minBS\":\"%u\",\"POD\":\"%u\",\"maxPOD\":\"%u\",\"minPOD\":\"%u\",\n"
			"\"nPks\":\"%lu\",\"nInv\":\"%u\",\"nLate\":\"%u\",\"nEarly\":\"%u\",\"nResync\":\"%u\",\n"
			"\"nIsUn\":\"%lu\",\"nIsNoUn\":\"%lu\",\"nIsIncr\":\"%lu\",\n"
			"\"nSkDecr\":\"%lu\",\"nDsDecr\":\"%lu\",\"nDsOwrf\":\"%lu\",\n"
			"\"nSid\":\"%lu\",\"nRecvBytesH\":\"%lu\",\"nRecvBytesL\":\"%lu\"}}\n",
			chan->abs_idx, state, chan->con_N, type, (unsigned long)chan->PksAvg,
			chan->invPC, chan->latePC, chan->earlyPC, chan->resyncPC, chan->BS / 8u,
			chan->maxBS / 8u, chan->minBS / 8u, (unsigned)chan->POD,
			(unsigned)chan->maxPOD, (unsigned)chan->minPOD, (unsigned long)chan->nPks,
			(unsigned)chan->nInv, (unsigned)chan->nLate, (unsigned)chan->nEarly,
			(unsigned)chan->nResync, (unsigned long)chan->nIsUn,
			(unsigned long)chan->nIsNoUn, (unsigned long)chan->nIsIncr,
			(unsigned long)chan->nSkDecr, (unsigned long)chan->nDsDecr,
			(unsigned long)chan->nDsOwrf, (unsigned long)chan->nSid,
			(unsigned long)chan->nRecvBytesH, (unsigned long)chan->nRecvBytesL);
	}
	if (fmt == kelp_if_fmt_CLI) {
		return kelp_if_printf(
			buf, size,
			"Channel:%02d (%s)\nConnecions number: %d\nJitter Buffer Type: %s\n"
			"Jitter Buffer Size: %u (%u - %u)\nPlayout Delay: %u (%u - %u)\n"
			"Packets Number: %lu\nPackets Invalid: %u\nPackets Late: %u\nPackets Early: %u\n"
			"Resynchronizations: %u\nInjected Samples (JB Underflows): %lu\n"
			"Injected Samples (JB Not Underflows): %lu\nInjected Samples (JB Increments): %lu\n"
			"Skipped Lost Samples (JB Decrements): %lu\nDropped Samples (JB Decrements): %lu\n"
			"Dropped Samples (JB Overflows): %lu\nComfort Noise Samples: %lu\n",
			chan->abs_idx, state, chan->con_N, type, chan->BS / 8u, chan->minBS / 8u,
			chan->maxBS / 8u, (unsigned)chan->POD, (unsigned)chan->minPOD,
			(unsigned)chan->maxPOD, (unsigned long)chan->nPks, (unsigned)chan->nInv,
			(unsigned)chan->nLate, (unsigned)chan->nEarly, (unsigned)chan->nResync,
			(unsigned long)chan->nIsUn, (unsigned long)chan->nIsNoUn,
			(unsigned long)chan->nIsIncr, (unsigned long)chan->nSkDecr,
			(unsigned long)chan->nDsDecr, (unsigned long)chan->nDsOwrf,
			(unsigned long)chan->nSid);
	}
	// Any other format writes nothing and succeeds.
	return 0;
}

// The record is JSON whatever format was asked for.
int kelp_if_rtcp_stat(ab_chan_t *chan, char **buf, size_t *size, int fmt)
{
	(void)fmt;
	if (ab_stat_rtcp_refresh(chan))
		return kelp_if_printf(buf, size, "{\"error\":\"rtcp_refresh error: %s\"}\n",
				      ab_err_str);
	return kelp_if_printf(
		buf, size,
		"{\"chanid\": \"%02d\",\"isUp\":\"%s\",\"con_N\":\"%d\",\"RTCP statistics\":{\n"
		"\"ssrc\":\"0x%08lX\",\"rtp_ts\":\"0x%08lX\",\"psent\":\"%ld\",\"osent\":\"%ld\",\n"
		"\"fraction\":\"0x%02lX\",\"lost\":\"%ld\",\"last_seq\":\"%ld\",\"jitter\":\"0x%08lX\"}}\n",
		chan->abs_idx, chan->is_up == 1 ? "YES" : "NO", chan->con_N,
		(unsigned long)chan->ssrc, (unsigned long)chan->rtp_ts, (long)chan->psent,
		(long)chan->osent, (unsigned long)chan->fraction, (long)chan->lost,
		(long)chan->last_seq, (unsigned long)chan->jitter);
}

// One channel gets a single record with nothing around it; a selection of all or of active
// channels gives, in JSON, a list "[ ... ]" with commas between the records written, and in CLI
// the records one after another. With no `ab` the JSON answer is "[\n]\n".
int kelp_if_for_chans(kelp_t *kelp, const if_request *req, char **buf, size_t *size,
		      kelp_if_chan_writer_f writer)
{
	ab_t *ab = kelp->ab;

	if (req->chan_sel == kelp_if_sel_ONE) {
		// A single channel is looked up in `pchans` by its number, whereas the lists walk `chans`
		// by position.
		if (!ab || req->chan < 0 || req->chan >= AB_PORTS_MAX || !ab->pchans[req->chan])
			return kelp_if_printf(buf, size, "{\"error\":\"wrong chan num %d\"}\n",
					      req->chan);
		return writer(ab->pchans[req->chan], buf, size, req->fmt);
	}
	int json = req->fmt == kelp_if_fmt_JSON;
	if (json && kelp_if_printf(buf, size, "[\n"))
		return -1;
	// Commas go only between records written; channels skipped as not up do not count.
	int first = 1;
	for (int i = 0; ab && i < ab->chans_num; i++) {
		ab_chan_t *chan = &ab->chans[i];
		if (req->chan_sel == kelp_if_sel_ACT && chan->is_up != 1)
			continue;
		if (json && !first && kelp_if_printf(buf, size, ",\n"))
			return -1;
		first = 0;
		// A failing writer ends the answer: the handler then sends the failure answer instead of a
		// partial one.
		if (writer(chan, buf, size, req->fmt))
			return -1;
	}
	if (json && kelp_if_printf(buf, size, "]\n"))
		return -1;
	return 0;
}

/* The jbt answer: channels up and down and the counters of those up. */
static int if_jbt(kelp_t *kelp, char **buf, size_t *size)
{
	// Refreshes every channel, up or not; a failed refresh ends the answer with that error record
	// alone.
	ab_t *ab = kelp->ab;
	unsigned long sum[11] = {0};
	int up = 0;
	int down = 0;

	for (int i = 0; ab && i < ab->chans_num; i++) {
		ab_chan_t *c = &ab->chans[i];
		if (ab_stat_jb_refresh(c))
			return kelp_if_printf(buf, size, "{\"error\":\"jb_refresh error: %s\"}\n",
					      ab_err_str);
		if (c->is_up != 1) {
			down++;
			continue;
		}
		up++;
		// The order of `v` must match the order of the labels in the text below.
		unsigned long v[11] = {c->nInv,    c->nLate,   c->nEarly,  c->nResync,
				       c->nIsUn,   c->nIsNoUn, c->nIsIncr, c->nSkDecr,
				       c->nDsDecr, c->nDsOwrf, c->nSid};
		for (int k = 0; k < 11; k++)
			sum[k] += v[k];
	}
	return kelp_if_printf(
		buf, size,
		"Channel up/down: %d / %d\nPackets Invalid: %lu\nPackets Late: %lu\n"
		"Packets Early: %lu\nResynchronizations: %lu\nInjected Samples (JB Underflows): %lu\n"
		"Injected Samples (JB Not Underflows): %lu\nInjected Samples (JB Increments): %lu\n"
		"Skipped Lost Samples (JB Decrements): %lu\nDropped Samples (JB Decrements): %lu\n"
		"Dropped Samples (JB Overflows): %lu\nComfort Noise Samples: %lu\n",
		up, down, sum[0], sum[1], sum[2], sum[3], sum[4], sum[5], sum[6], sum[7], sum[8],
		sum[9], sum[10]);
}

// Serves one datagram: reads it, parses it, builds the answer and sends it back to the sender's
// address; -1 when nothing could be read or the answer could not be sent whole.
int kelp_if_handler(su_root_magic_t *magic, su_wait_t *w, su_wakeup_arg_t *arg)
{
	(void)magic;
	(void)w;
	kelp_t *kelp = (kelp_t *)arg;
	/* one byte more than a request and its NUL shows a longer datagram */
	char msg[KELP_IF_REQUEST_MAX + 2];
	struct sockaddr_un from;
	socklen_t from_len = sizeof(from);

	memset(&from, 0, sizeof(from));
	// With MSG_TRUNC a datagram socket reports the datagram's full length, so a 300-byte request
	// shows as 300 although only 256 bytes were kept.
	ssize_t got = recvfrom(kelp->ifd, msg, sizeof(msg) - 1, MSG_TRUNC | MSG_DONTWAIT,
			       (struct sockaddr *)&from, &from_len);
	if (got == 0) {
		SU_DEBUG_2(("%s(): %s\n", "kelp_if_handler", "wrong interface event - no data"));
		return -1;
	}
	if (got < 0) {
		SU_DEBUG_2(("IF ERROR: recvfrom(): %d(%s)\n", errno, strerror(errno)));
		return -1;
	}

	char *answer = NULL;
	size_t size = 0;
	char err[KELP_IF_ERR_LEN] = "";
	if_request req;
	int failed = 0;
	// `n` keeps the terminating NUL inside `msg` whatever length was reported.
	size_t n = (size_t)got < sizeof(msg) - 1 ? (size_t)got : sizeof(msg) - 1;
	msg[n] = '\0';
	// The strlen test catches a datagram of exactly 256 bytes with no NUL among them: 256 is not
	// above 256, but its text is longer than 255.
	if ((size_t)got > sizeof(msg) - 1 || strlen(msg) > KELP_IF_REQUEST_MAX) {
		/* only a request that arrived whole is served */
		msg[KELP_IF_REQUEST_MAX] = '\0';
		SU_DEBUG_2(("parsing (%s) error: %s\n", msg, "request too long\n"));
		failed = 1;
	} else if (kelp_if_parse_request(msg, &req, err)) {
		SU_DEBUG_2(("parsing (%s) error: %s\n", msg, err));
		failed = 1;
	}
	if (!failed) {
		int rc = 0;
		switch (req.cmd) {
		case kelp_if_cmd_JBT:
			rc = if_jbt(kelp, &answer, &size);
			break;
		case kelp_if_cmd_GET_JB_STAT:
			rc = kelp_if_for_chans(kelp, &req, &answer, &size, kelp_if_jb_stat);
			break;
		case kelp_if_cmd_GET_RTCP_STAT:
			rc = kelp_if_for_chans(kelp, &req, &answer, &size, kelp_if_rtcp_stat);
			break;
		case kelp_if_cmd_SHUTDOWN:
			// Shutdown starts only once and only with the SIP agent present; every shutdown
			// request still gets the same answer.
			if (!if_shutdown_requested && kelp->nua) {
				if_shutdown_requested = 1;
				kelp_shutdown(kelp);
			}
			rc = kelp_if_printf(&answer, &size, "{\"shutdown\":\"starting\"}\n");
			break;
		// kelp_if_cmd_NONE never comes out of kelp_if_parse_request.
		default:
			rc = -1;
			break;
		}
		failed = rc != 0;
	}

	/* an answer with no record at all is the empty text */
	const char *text = answer ? answer : "";
	// On failure any partial answer is replaced by the failure answer.
	if (failed)
		text = KELP_IF_FAIL;
	// The NUL is sent too, so the client prints exactly the text.
	size_t len = strlen(text) + 1;
	ssize_t sent =
		sendto(kelp->ifd, text, len, MSG_DONTWAIT, (struct sockaddr *)&from, from_len);
	// Freed before the send result is checked, so no path keeps the buffer.
	free(answer);
	if (sent < 0) {
		SU_DEBUG_2(
			("server sending error (%s) (buf size: %d)\n", strerror(errno), (int)len));
		return -1;
	}
	if ((size_t)sent < len) {
		SU_DEBUG_2(("server sending error %d of %d sent\n", (int)sent, (int)len));
		return -1;
	}
	return 0;
}

// Opens the socket, wraps it in a wait for input and registers kelp_if_handler with kelp as its
// argument; 0 or -1.
int kelp_create_interface(kelp_t *kelp)
{
	char err[KELP_IF_ERR_LEN] = "";
	su_wait_t wait[1];

	if (kelp_if_open_socket(&kelp->ifd, err)) {
		SU_DEBUG_0(("%s\n", err));
		return -1;
	}
	if (su_wait_create(wait, kelp->ifd, SU_WAIT_IN)) {
		SU_DEBUG_0(("%s(): %s\n", "kelp_create_interface", "su_wait_create() fails"));
		return -1;
	}
	int idx = su_root_register(kelp->root, wait, kelp_if_handler, kelp, 0);
	// An index of 0 or below is a failure; the index is kept for kelp_destroy_interface.
	if (idx <= 0) {
		SU_DEBUG_0(("%s(): %s\n", "kelp_create_interface", "su_root_register() fails"));
		su_wait_destroy(wait);
		return -1;
	}
	if_wait_index = idx;
	return 0;
}

void kelp_destroy_interface(kelp_t *kelp)
{
	char err[KELP_IF_ERR_LEN] = "";

	/* the wait goes before its descriptor */
	if (if_wait_index > 0 && kelp->root)
		su_root_deregister(kelp->root, if_wait_index);
	// Reset so that a second call does not deregister again.
	if_wait_index = 0;
	if (kelp->ifd < 0)
		return;
	if (kelp_if_close_socket(&kelp->ifd, err))
		SU_DEBUG_0(("%s\n", err));
}

/* Binds `fd` to a fresh name from the template "/var/kelp/kelp_if.XXXXXX";
 * the name is in `path`.  bind() itself refuses a name taken meanwhile. */
static int if_client_bind(int fd, char *path, size_t len)
{
	// 62 letters, one per random value modulo 62.
	static const char letters[] =
		"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	// The seed changes with process id and second; the multiplier and increment are those of the C
	// standard's sample rand, and bits 16 upward pick each letter.
	unsigned seed = (unsigned)getpid() ^ (unsigned)time(NULL);

	// EADDRINUSE means the name exists, so another is tried, up to 100; any other bind error ends
	// the attempt.
	for (int attempt = 0; attempt < 100; attempt++) {
		char name[64];
		char suffix[7];
		for (int i = 0; i < 6; i++) {
			seed = seed * 1103515245u + 12345u;
			suffix[i] = letters[(seed >> 16) % (sizeof(letters) - 1)];
		}
		suffix[6] = '\0';
		snprintf(name, sizeof(name), "%skelp_if.%s", KELP_IF_DIR, suffix);
		struct sockaddr_un addr;
		socklen_t alen;
		if (if_path(name, &addr, &alen))
			return -1;
		// The name is copied before bind, so on failure `path` holds the last name tried.
		snprintf(path, len, "%s", addr.sun_path);
		if (bind(fd, (struct sockaddr *)&addr, alen) == 0)
			return 0;
		if (errno != EADDRINUSE)
			return -1;
	}
	return -1;
}

// Sends one request read from standard input to the daemon's socket and prints its answer; 0 on
// success, else -1 with the reason in `err`.
int kelp_if_client(char *err)
{
	char path[sizeof(((struct sockaddr_un *)0)->sun_path)] = "";
	char msg[KELP_IF_REQUEST_MAX + 1];

	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		snprintf(err, KELP_IF_ERR_LEN, "Can`t create socket (%s)\n", strerror(errno));
		return -1;
	}
	int rc = -1;
	char *answer = NULL;
	if (if_client_bind(fd, path, sizeof(path))) {
		snprintf(err, KELP_IF_ERR_LEN, "Can`t bind %s (%s)\n", path, strerror(errno));
	} else {
		// A single read of at most KELP_IF_REQUEST_MAX bytes; a longer input is cut there.
		ssize_t n = read(STDIN_FILENO, msg, KELP_IF_REQUEST_MAX);
		if (n < 0)
			n = 0;
		msg[n] = '\0';
		// One trailing newline is removed, as left by echo.
		if (n > 0 && msg[n - 1] == '\n')
			msg[n - 1] = '\0';
		struct sockaddr_un to;
		socklen_t tlen;
		struct pollfd pfd = {fd, POLLIN, 0};
		int pr;
		int avail = 0;
		if (if_path(KELP_IF_SOCKET, &to, &tlen) ||
		    sendto(fd, msg, strlen(msg) + 1, 0, (struct sockaddr *)&to, tlen) < 0) {
			snprintf(err, KELP_IF_ERR_LEN, "client sending error (%s)\n",
				 strerror(errno));
		} else if ((pr = poll(&pfd, 1, -1)) < 0) {
			snprintf(err, KELP_IF_ERR_LEN, "poll: %s", strerror(errno));
		} else if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
			snprintf(err, KELP_IF_ERR_LEN, "poll: bad revents 0x%X",
				 (unsigned)pfd.revents);
		} else if (ioctl(fd, FIONREAD, &avail) < 0 || avail < 0 ||
			   !(answer = (char *)calloc((size_t)avail + 1, 1))) {
			snprintf(err, KELP_IF_ERR_LEN, "malloc: not enough memory");
		} else {
			if (recv(fd, answer, (size_t)avail, 0) >= 0) {
				printf("%s", answer);
				rc = 0;
			} else {
				snprintf(err, KELP_IF_ERR_LEN, "client sending error (%s)\n",
					 strerror(errno));
			}
		}
	}
	free(answer);
	close(fd);
	// `path` is set only once a name has been tried, so nothing is unlinked when binding never
	// started.
	if (path[0])
		unlink(path);
	return rc;
}
