/* kelp: the voice daemon.  Parses its options, detaches, sets up its log,
 * builds the board set, configuration and daemon context, runs the event
 * loop and tears everything down in reverse order. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <sofia-sip/msg_header.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/soa_tag.h>
#include <sofia-sip/sresolv.h>
#include <sofia-sip/tport_tag.h>

#include "kelp.h"
#include "kelp_admit_hold.h"
#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_server_if.h"
#include "kelp_tcp.h"
#include "kelp_ua.h"
#include "stdfd.h"
#include "sysroot.h"

#ifndef KELP_BUG_REPORT
#define KELP_BUG_REPORT "support@kx40.local"
#endif

#define KELP_PROG "kelp"
#define KELP_VERSION "0.1"

/* How long the teardown waits for the SIP stack to finish its shutdown. */
#define KELP_SHUTDOWN_WAIT_MS 4000

typedef struct startup_options_s {
	uint8_t help;
	uint8_t version;
	int8_t debug_level;
} startup_options_t;

static startup_options_t startup_options;
static uint8_t option_error;

/* Progress of nua_shutdown() as the stack reported it. */
static int shutdown_started;
static int shutdown_done;

static void print_usage_and_version(void)
{
	if (startup_options.help) {
		printf("Usage: %s [OPTION]\n"
		       "SIP VoIP User agent Daemon.\n\n"
		       "Mandatory arguments to long options are mandatory for short options too.\n"
		       "  -h, --help         display this help and exit\n"
		       "  -V, --version      displey current version and license info\n"
		       "  -d, --debug        set the debug level (form 0 to 9)\n\n"
		       "\tExecution example :\n"
		       "\t%s -d9\n"
		       "\tMeans, that you wont start daemon in debug mode with \n"
		       "\t\t\tmaximum debug output.\n\n"
		       "Report bugs to <%s>.\n",
		       KELP_PROG, KELP_PROG, KELP_BUG_REPORT);
	} else if (startup_options.version) {
		printf("%s-%s, built [%s]-[%s]\n\n"
		       "Copyright (C) the KX-40 router software developers.\n"
		       "This is free software; see the source for copying conditions.  There is NO\n"
		       "warranty; not even for MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n",
		       KELP_PROG, KELP_VERSION, __DATE__, __TIME__);
	}
	if (option_error == 2) {
		fprintf(stderr, "%s : invalid option\n", KELP_PROG);
		fprintf(stderr, "Try '%s --help' for more information.\n", KELP_PROG);
	}
}

/* 0 start, 1 help or version asked, 2 invalid option.  Only the first
 * recognised option counts. */
static int parse_startup_options(int argc, char **argv)
{
	static const struct option long_options[] = {{"help", no_argument, NULL, 'h'},
						     {"version", no_argument, NULL, 'V'},
						     {"debug", required_argument, NULL, 'd'},
						     {NULL, 0, NULL, 0}};

	startup_options.help = 0;
	startup_options.version = 0;
	startup_options.debug_level = -1;
	option_error = 0;
	opterr = 0;

	int c = getopt_long(argc, argv, "hVd:", long_options, NULL);
	switch (c) {
	case -1:
		return 0;
	case 'h':
		startup_options.help = 1;
		return 1;
	case 'V':
		startup_options.version = 1;
		return 1;
	case 'd': {
		long level = strtol(optarg, NULL, 10);
		if (level > 9)
			level = 9;
		if (level < 0)
			level = 0;
		startup_options.debug_level = (int8_t)level;
		return 0;
	}
	default:
		option_error = 2;
		return 2;
	}
}

/* Sees the shutdown's progress before the user agent's own handling. */
static void kelp_frame_callback(nua_event_t event, int status, char const *phrase, nua_t *nua,
				nua_magic_t *magic, nua_handle_t *nh, nua_hmagic_t *hmagic,
				sip_t const *sip, tagi_t tags[])
{
	if (event == nua_r_shutdown) {
		shutdown_started = 1;
		if (status >= 200)
			shutdown_done = 1;
	}
	if (event == nua_i_invite)
		kelp_tcp_call_request(nh, nua_current_request(nua));
	kelp_nua_callback(event, status, phrase, nua, magic, nh, hmagic, sip, tags);
	if (event == nua_i_invite) {
		/* a call taken is bound to its port */
		ab_chan_t *chan = nh ? (ab_chan_t *)nua_handle_magic(nh) : NULL;
		kelp_admit_call_settled(nua_current_request(nua), chan ? (int)chan->abs_idx : -1);
	}
}

static long kelp_now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* Ends the SIP stack: starts its shutdown unless it runs already, lets
 * the loop turn until it completed (bounded), then destroys it. */
static void kelp_nua_end(kelp_t *kelp)
{
	if (!shutdown_started) {
		shutdown_started = 1;
		kelp_shutdown(kelp);
	}
	long deadline = kelp_now_ms() + KELP_SHUTDOWN_WAIT_MS;
	while (kelp->nua && !shutdown_done && kelp_now_ms() < deadline)
		su_root_step(kelp->root, 100);
	if (!kelp->nua)
		return;
	if (shutdown_done) {
		nua_destroy(kelp->nua);
		kelp->nua = NULL;
	} else {
		/* the stack can't be destroyed half shut down; it goes with the process */
		SU_DEBUG_0(("%s(): %s\n", "kelp_destroy", "SIP stack shutdown not completed"));
	}
}

/* The stack's resolver spins for good, answering nothing, when the name
 * server it picks cannot even be sent a query (no route to it).  The stack
 * reads its own copy of the system's resolver configuration instead: name
 * servers that cannot be reached are left out, and the local host comes
 * last, which always takes a query (one that nobody answers there fails at
 * once, and so does the request to the name).  The copy follows the system
 * file and the routes every few seconds. */
#define KELP_RESOLV_SRC "/etc/resolv.conf"
#define KELP_RESOLV_OWN "/var/kelp/resolv.conf"
#define KELP_RESOLV_MAX (64 * 1024)
#define KELP_RESOLV_CHECK_MS 5000

static std::string s_resolv_path;
static std::string s_resolv_text;
static su_timer_t *s_resolv_tmr;
/* set while the copy's own route check connects */
static thread_local int s_resolv_probe;

typedef int (*connect_fn)(int, const struct sockaddr *, socklen_t);

/* 1 when `fd` has a local port (bound, or connected once already), or
 * is no socket of the Internet. */
static int socket_bound(int fd)
{
	struct sockaddr_storage own;
	socklen_t olen = sizeof(own);
	memset(&own, 0, sizeof(own));
	if (getsockname(fd, (struct sockaddr *)&own, &olen))
		return 1;
	if (own.ss_family == AF_INET)
		return ((struct sockaddr_in *)&own)->sin_port != 0;
	if (own.ss_family == AF_INET6)
		return ((struct sockaddr_in6 *)&own)->sin6_port != 0;
	return 1;
}

/* The route to a name server can also go while kelp runs (an uplink that
 * goes down, a route turned to prohibit or blackhole, IPv6 switched off),
 * before the copy follows: then the stack's resolver retries the connect
 * for ever, and nothing else runs in the stack.  A name server's socket
 * whose connect fails, whatever the error, is connected to the local host
 * instead, which the copy names anyway: a server there answers, or the
 * query is refused at once and the request to the name fails.
 * Only the resolver's socket is so redirected: it connects while it has
 * no local port yet, whereas kelp's RTP sockets have their port of the
 * range before they connect (a peer's offer of port 53 is no name
 * server, and the call's voice must not go to the local host). */
extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
	static connect_fn real = (connect_fn)dlsym(RTLD_NEXT, "connect");
	if (!real) {
		errno = ENOSYS;
		return -1;
	}
	/* a connect that fails gives the socket a port all the same */
	int fresh = !socket_bound(fd);
	int r = real(fd, addr, len);
	if (!r || s_resolv_probe || !addr || !fresh)
		return r;
	int e = errno, type = 0;
	socklen_t tlen = sizeof(type);
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) || type != SOCK_DGRAM) {
		errno = e;
		return r;
	}
	if (addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in) &&
	    ((const struct sockaddr_in *)addr)->sin_port == htons(53)) {
		struct sockaddr_in in4;
		memset(&in4, 0, sizeof(in4));
		in4.sin_family = AF_INET;
		in4.sin_port = htons(53);
		in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return real(fd, (struct sockaddr *)&in4, sizeof(in4));
	}
	if (addr->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6) &&
	    ((const struct sockaddr_in6 *)addr)->sin6_port == htons(53)) {
		struct sockaddr_in6 in6;
		memset(&in6, 0, sizeof(in6));
		in6.sin6_family = AF_INET6;
		in6.sin6_port = htons(53);
		in6.sin6_addr = in6addr_loopback;
		if (!real(fd, (struct sockaddr *)&in6, sizeof(in6)))
			return 0;
		/* with IPv6 switched off there is no ::1: the IPv4 local host,
		 * mapped, still takes the query */
		in6.sin6_addr.s6_addr[10] = 0xff;
		in6.sin6_addr.s6_addr[11] = 0xff;
		in6.sin6_addr.s6_addr[12] = 127;
		in6.sin6_addr.s6_addr[15] = 1;
		return real(fd, (struct sockaddr *)&in6, sizeof(in6));
	}
	errno = e;
	return r;
}

/* For a nameserver line: 1 when a query can be sent to it, 0 when not;
 * -1 for any other line. */
static int resolv_server_ok(const char *line, int *local)
{
	char name[16], addr[64];
	if (sscanf(line, " %15s %63s", name, addr) != 2 || strcmp(name, "nameserver"))
		return -1;
	struct sockaddr_storage ss;
	socklen_t len = 0;
	memset(&ss, 0, sizeof(ss));
	struct sockaddr_in *in4 = (struct sockaddr_in *)&ss;
	struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&ss;
	if (inet_pton(AF_INET, addr, &in4->sin_addr) == 1) {
		in4->sin_family = AF_INET;
		in4->sin_port = htons(53);
		len = sizeof(*in4);
		if (!strcmp(addr, "127.0.0.1"))
			*local = 1;
	} else if (inet_pton(AF_INET6, addr, &in6->sin6_addr) == 1) {
		in6->sin6_family = AF_INET6;
		in6->sin6_port = htons(53);
		len = sizeof(*in6);
	} else {
		return 0;
	}
	/* a datagram socket only looks the route up: nothing is sent */
	int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 0;
	s_resolv_probe = 1;
	int ok = connect(fd, (struct sockaddr *)&ss, len) == 0;
	s_resolv_probe = 0;
	close(fd);
	return ok;
}

/* The configuration the stack is to read, from the system's. */
static std::string resolv_text(void)
{
	std::string text;
	FILE *in = fopen(sysroot_str(KELP_RESOLV_SRC).c_str(), "r");
	char line[512];
	int local = 0;
	while (in && text.size() < KELP_RESOLV_MAX && fgets(line, sizeof(line), in)) {
		int ok = resolv_server_ok(line, &local);
		if (ok == 0)
			text += "# unreachable: ";
		text += line;
		if (!strchr(line, '\n'))
			text += '\n';
	}
	if (in)
		fclose(in);
	if (!local)
		text += "nameserver 127.0.0.1\n";
	return text;
}

/* Writes the copy when it changed; 0, or -1 when it cannot be written. */
static int resolv_write(void)
{
	std::string text = resolv_text();
	if (text == s_resolv_text)
		return 0;
	std::string tmp = s_resolv_path + ".tmp";
	FILE *out = fopen(tmp.c_str(), "w");
	int bad = !out;
	if (out) {
		bad = fwrite(text.data(), 1, text.size(), out) != text.size();
		bad |= fclose(out) != 0;
	}
	if (bad || rename(tmp.c_str(), s_resolv_path.c_str())) {
		SU_DEBUG_2(
			("%s(): %s: %s\n", "kelp_resolv", s_resolv_path.c_str(), strerror(errno)));
		unlink(tmp.c_str());
		return -1;
	}
	s_resolv_text = text;
	return 0;
}

static void resolv_tmr_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)root_ctx;
	(void)t;
	(void)arg;
	resolv_write();
}

/* Path of the stack's resolver configuration, or NULL when it keeps the
 * system's (the copy cannot be written). */
static const char *kelp_resolv_prepare(su_root_t *root)
{
	s_resolv_path = sysroot_str(KELP_RESOLV_OWN);
	s_resolv_text.clear();
	std::string dir = s_resolv_path.substr(0, s_resolv_path.rfind('/'));
	if (mkdir(dir.c_str(), 0750) && errno != EEXIST)
		SU_DEBUG_2(("%s(): %s: %s\n", "kelp_resolv", dir.c_str(), strerror(errno)));
	if (resolv_write())
		return NULL;
	if (!s_resolv_tmr)
		s_resolv_tmr = su_timer_create(su_root_task(root), KELP_RESOLV_CHECK_MS);
	if (!s_resolv_tmr || su_timer_run(s_resolv_tmr, resolv_tmr_cb, NULL))
		SU_DEBUG_2(("%s(): %s\n", "kelp_resolv", "no timer: the copy stays as it is"));
	return s_resolv_path.c_str();
}

static void kelp_resolv_release(void)
{
	if (s_resolv_tmr) {
		su_timer_destroy(s_resolv_tmr);
		s_resolv_tmr = NULL;
	}
}

/* The stack keeps a finished call's transactions for 32 s, and the
 * allocator keeps what they used once freed, in the stack thread's arena
 * too: a burst of calls or a storm of requests would hold tens of
 * megabytes for good.  Every few seconds what lies free goes back to the
 * system (a walk over the free blocks: cheap on a heap this size). */
#define KELP_TRIM_MS 5000

static su_timer_t *s_trim_tmr;

static void trim_tmr_cb(su_root_magic_t *root_ctx, su_timer_t *t, su_timer_arg_t *arg)
{
	(void)root_ctx;
	(void)t;
	(void)arg;
#ifdef M_TRIM_THRESHOLD
	malloc_trim(0);
#endif
}

static void kelp_trim_start(su_root_t *root)
{
	s_trim_tmr = su_timer_create(su_root_task(root), KELP_TRIM_MS);
	if (!s_trim_tmr || su_timer_run(s_trim_tmr, trim_tmr_cb, NULL))
		SU_DEBUG_2(("%s(): %s\n", "kelp_trim", "no timer: freed memory stays with kelp"));
}

static void kelp_trim_stop(void)
{
	if (s_trim_tmr) {
		su_timer_destroy(s_trim_tmr);
		s_trim_tmr = NULL;
	}
}

static void kelp_destroy(kelp_t **pkelp)
{
	KELP_TRACE_IN();
	kelp_t *kelp = *pkelp;
	if (!kelp) {
		KELP_TRACE_OUT();
		return;
	}
	/* the stack ends first, so that its last events still find the ports */
	if (kelp->nua)
		kelp_nua_end(kelp);
	kelp_atab_delete(kelp);
	kelp_resolv_release();
	kelp_tcp_stop();
	kelp_trim_stop();
	if (kelp->root && !kelp->nua)
		su_root_destroy(kelp->root);
	kelp->root = NULL;
	su_home_deinit(kelp->home);
	free(kelp);
	*pkelp = NULL;
	KELP_TRACE_OUT();
}

/* Ample for any request this router handles; larger ones get 413 and
 * cannot hold megabytes each. */
#define KELP_SIP_MAXSIZE (64 * 1024)
/* The stack bounds the buffers a message is read into, not the message:
 * each read takes a buffer with up to msg_min_size bytes of slack, so a
 * message just under the bound could be dropped with its connection,
 * unanswered, depending on how its bytes arrive.  Its bound leaves room
 * for that slack. */
#define KELP_SIP_BUF_SLACK (2 * msg_min_size)

static kelp_t *kelp_create(ab_t *ab)
{
	KELP_TRACE_IN();
	kelp_t *kelp = (kelp_t *)calloc(1, sizeof(kelp_t));
	if (!kelp) {
		SU_DEBUG_0(("kelp_create() not enough memory\n"));
		KELP_TRACE_OUT();
		return NULL;
	}
	kelp->ifd = -1;
	if (su_home_init(kelp->home)) {
		SU_DEBUG_0(("kelp_create() su_home_init() failed\n"));
		free(kelp);
		KELP_TRACE_OUT();
		return NULL;
	}
	kelp->root = su_root_create(kelp);
	if (!kelp->root) {
		SU_DEBUG_0(("kelp_create() su_root_create() failed\n"));
		kelp_destroy(&kelp);
		KELP_TRACE_OUT();
		return NULL;
	}
	kelp->ab = ab;
	if (kelp_atab_create(kelp)) {
		kelp_destroy(&kelp);
		KELP_TRACE_OUT();
		return NULL;
	}

	/* No transport list: the stack binds UDP and TCP by itself, and its
	 * reading of a comma list in transport= runs past the list. */
	char url[256];
	snprintf(url, sizeof(url), "sip:%s;maddr=0.0.0.0", g_config.self_ip);
	sip_from_t *from = (sip_from_t *)msg_header_make(kelp->home, sip_from_class, url);

	kelp_tcp_start(kelp);
	kelp_trim_start(kelp->root);
	const char *resolv = kelp_resolv_prepare(kelp->root);
	kelp->nua = nua_create(
		kelp->root, kelp_frame_callback, kelp, SIPTAG_USER_AGENT_STR("kelp VoIP agent"),
		SOATAG_AF(SOA_AF_IP4_IP6), SOATAG_ADDRESS(g_config.self_ip), SIPTAG_FROM(from),
		TPTAG_TOS(g_config.sip_tos),
		/* idle connections are closed by kelp_tcp, which knows the
			 * ones a call still needs; a message stalled half way is
			 * dropped here */
		TPTAG_IDLE(UINT_MAX), TPTAG_TIMEOUT(KELP_TCP_MSG_MS),
		/* a phone's keep-alive ping gets its pong, and is answered */
		TPTAG_PONG2PING(1), NTATAG_MAXSIZE(KELP_SIP_MAXSIZE + KELP_SIP_BUF_SLACK),
		TAG_IF(resolv, SRESTAG_RESOLV_CONF(resolv)),
		/* the stack's own set without REFER: kelp does no transfers, and
			 * the stack would accept them (202) on its behalf */
		SIPTAG_ALLOW_STR("INVITE, ACK, BYE, CANCEL, OPTIONS, PRACK, MESSAGE, SUBSCRIBE, "
				 "NOTIFY, UPDATE"),
		NUTAG_ALLOW("INFO"), NUTAG_URL(url),
		/* 180 comes from the call states, only for a port that rings;
			 * the stack's own would precede every refusal */
		NUTAG_AUTOALERT(0), NUTAG_ENABLEMESSAGE(1), NUTAG_ENABLEINVITE(1),
		/* UPDATE offers come to kelp, which refuses those without
			 * usable audio; the stack would accept them all */
		NUTAG_APPL_METHOD("UPDATE"), TAG_END());
	if (from)
		su_free(kelp->home, from);
	if (!kelp->nua) {
		SU_DEBUG_0(("Network is not initialized\n"));
		kelp_destroy(&kelp);
		KELP_TRACE_OUT();
		return NULL;
	}
	kelp->op_reg = NULL;

	if (g_config.sip.net) {
		nua_set_params(
			kelp->nua, NUTAG_REGISTRAR(URL_STRING_MAKE(g_config.sip.registrar)),
			NUTAG_OUTBOUND(
				"gruuize no-outbound validate natify use-rport options-keepalive"),
			TAG_END());
		kelp_refresh_registration(kelp);
	}
	nua_get_params(kelp->nua, TAG_ANY(), TAG_END());
	KELP_TRACE_OUT();
	return kelp;
}

/* Reopens `fd` on the null device. */
static void kelp_null_fd(int fd, int flags)
{
	int nfd = open(sysroot_str("/dev/null").c_str(), flags);
	if (nfd < 0)
		nfd = open("/dev/null", flags);
	if (nfd < 0)
		return;
	if (nfd != fd) {
		dup2(nfd, fd);
		close(nfd);
	}
}

/* 0 when the RTP range of main.conf holds a port a call can use; a range
 * without one (no main.conf, or no range in it) would start a daemon
 * that cannot carry a single call. */
static int kelp_rtp_range_check(void)
{
	long first = g_config.rtp_port_first < 1 ? 1 : g_config.rtp_port_first;
	long last = g_config.rtp_port_last > 65535 ? 65535 : g_config.rtp_port_last;
	if (first <= last)
		return 0;
	SU_DEBUG_0(
		("%s(): no port for RTP in range [%d,%d] (rtp_port_first, rtp_port_last in %s)\n",
		 "main", g_config.rtp_port_first, g_config.rtp_port_last, "/etc/kelp/main.conf"));
	return -1;
}

/* The command that starts kelp ends once the daemon serves, or with the
 * daemon's own status when it refuses to start or dies first: a start
 * script sees a refused start.  The daemon's word is one byte on a pipe;
 * its end without that byte is a start that failed. */
static int s_ready_fd = -1;

static int kelp_start_wait(int fd, pid_t daemon)
{
	char c;
	ssize_t n;
	do
		n = read(fd, &c, 1);
	while (n < 0 && errno == EINTR);
	if (n == 1)
		return 0;
	int st = 0;
	pid_t w;
	do
		w = waitpid(daemon, &st, 0);
	while (w < 0 && errno == EINTR);
	if (w == daemon && WIFEXITED(st) && WEXITSTATUS(st))
		return WEXITSTATUS(st);
	if (w == daemon && WIFSIGNALED(st)) {
		fprintf(stderr, "%s: daemon ended by signal %d (%s) before it was ready\n",
			KELP_PROG, WTERMSIG(st), strsignal(WTERMSIG(st)));
		return 128 + WTERMSIG(st);
	}
	fprintf(stderr, "%s: daemon ended before it was ready\n", KELP_PROG);
	return 1;
}

static void kelp_start_done(void)
{
	if (write(s_ready_fd, "1", 1) != 1) {
		/* the start command is gone: nobody waits for the word */
	}
	close(s_ready_fd);
}

static void kelp_terminated(void)
{
	syslog(LOG_NOTICE, "terminated");
	closelog();
}

int main(int argc, char **argv)
{
	if (stdfd_fill(KELP_PROG))
		return -1;
	if (parse_startup_options(argc, argv)) {
		print_usage_and_version();
		return option_error ? 1 : 0;
	}
	int debug = startup_options.debug_level >= 0;

	int ready[2];
	if (pipe2(ready, O_CLOEXEC) < 0) {
		fprintf(stderr, "unable to fork daemon, code=%d (%s)\n", errno, strerror(errno));
		return -1;
	}
	/* the start waits for its daemon's status, which an inherited
	 * SIG_IGN would throw away */
	signal(SIGCHLD, SIG_DFL);
	fflush(NULL);
	pid_t pid = fork();
	if (pid < 0) {
		fprintf(stderr, "unable to fork daemon, code=%d (%s)\n", errno, strerror(errno));
		return -1;
	}
	if (pid > 0) {
		close(ready[1]);
		_exit(kelp_start_wait(ready[0], pid));
	}
	close(ready[0]);
	s_ready_fd = ready[1];

	signal(SIGCHLD, SIG_DFL);
	signal(SIGTSTP, SIG_IGN);
	signal(SIGTTOU, SIG_IGN);
	signal(SIGTTIN, SIG_IGN);
	signal(SIGHUP, SIG_IGN);
	signal(SIGTERM, SIG_DFL);
	umask(0);
	if (setsid() < 0) {
		fprintf(stderr, "unable to create a new session, code %d (%s)\n", errno,
			strerror(errno));
		return -1;
	}
	if (chdir("/") < 0) {
		fprintf(stderr, "unable to change directory to %s, code %d (%s)\n", "/", errno,
			strerror(errno));
		return -1;
	}
	kelp_null_fd(STDIN_FILENO, O_RDONLY);
	kelp_null_fd(STDOUT_FILENO, O_WRONLY);
	if (!debug)
		kelp_null_fd(STDERR_FILENO, O_WRONLY);

	su_init();

	if (!debug) {
		openlog(KELP_PROG, LOG_PID, LOG_LOCAL5);
		syslog(LOG_INFO, "starting");
		kelp_log_setup(0, 0);
	} else {
		kelp_log_setup(startup_options.debug_level, 1);
	}

	ab_t *ab = ab_create();
	if (!ab) {
		SU_DEBUG_0(("%s(): %s\n", "main", ab_err_str));
		su_deinit();
		kelp_terminated();
		print_usage_and_version();
		return -1;
	}

	if (kelp_conf_load(ab) || kelp_rtp_range_check()) {
		kelp_conf_free();
		ab_destroy(&ab);
		su_deinit();
		kelp_terminated();
		print_usage_and_version();
		return -1;
	}
	if (!debug)
		kelp_log_setup(g_config.log, 0);

	kelp_t *kelp = kelp_create(ab);
	int status = 0;
	if (!kelp) {
		status = -1;
	} else {
		g_kelp = kelp;
		if (kelp_place_vf(kelp)) {
			status = -1;
		} else {
			if (kelp_create_interface(kelp)) {
				status = -1;
			} else {
				kelp_start_done();
				su_root_run(kelp->root);
			}
			kelp_destroy_interface(kelp);
		}
		kelp_destroy(&kelp);
		g_kelp = NULL;
	}
	kelp_conf_free();
	ab_destroy(&ab);
	su_deinit();
	kelp_terminated();
	print_usage_and_version();
	return status;
}
