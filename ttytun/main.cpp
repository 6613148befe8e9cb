/* ttytun: carries one serial port, data and modem-control lines, over TCP
 * to a peer ttytun.  Data connection first, then the state connection;
 * on any break everything is closed and the cycle starts again. */
#include "ttytun.h"
#include "stdfd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libgen.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#define DATA_BUF_SIZE 8192
#define STATE_BUF_SIZE 64

static const char *prog_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash && slash[1] ? slash + 1 : path;
}

static void usage(const char *path)
{
	syslog(LOG_INFO,
	       "Usage: %s /dev/ttyPORT {DTE|DCE} host port IPToS {listen|connect} pidfile P R\n"
	       "\tP - modem state poll interval, msec\n"
	       "\tR - connection restart delay time, msec\n",
	       prog_name(path));
	exit(1);
}

static const char *signal_name(int signum)
{
	switch (signum) {
	case SIGHUP:
		return "SIGHUP";
	case SIGINT:
		return "SIGINT";
	case SIGQUIT:
		return "SIGQUIT";
	case SIGTERM:
		return "SIGTERM";
	}
	return "unknown";
}

/* Acts on a signal that sig_record caught; run by sig_poll in the loop. */
static void sig_handler(int signum)
{
	syslog(LOG_WARNING, "%s signal catched", signal_name(signum));
	if (signum == SIGTERM) {
		syslog(LOG_WARNING, "exiting");
		exit(0);
	}
	syslog(LOG_WARNING, "do nothing");
}

static int send_modem_state(struct tcp_socket *state, uint8_t byte)
{
	tty_log_modem_state("Send modem state: ", byte);
	return iobase_write_all(state->iobase, &byte, 1) < 0 ? -1 : 0;
}

/* A decimal number of milliseconds from its leading digits (none: 0),
 * kept within the range of an int. */
static long read_ms(const char *text)
{
	long v = strtol(text, NULL, 10);
	if (v > INT_MAX)
		v = INT_MAX;
	if (v < INT_MIN)
		v = INT_MIN;
	return v;
}

/* One read from a connection; its end of stream is logged. */
static ssize_t conn_read(struct tcp_socket *c, const char *what, void *buf, size_t size)
{
	ssize_t r = iobase_read(c->iobase, buf, size);
	if (r == 0)
		syslog(LOG_INFO, "%s connection: EOF received from %s", what, c->iobase->name);
	return r;
}

/* What a side reports of its sample. */
static uint8_t role_mask;

/* Bytes of one direction, read and not yet written on. */
struct relay_queue {
	char *data; /* DATA_BUF_SIZE bytes */
	size_t len;
	size_t off; /* of them written */
};

/* Writes what the descriptor takes now; 0, or -1 on an error. */
static int relay_flush(struct iobase *to, struct relay_queue *q)
{
	while (q->off < q->len) {
		ssize_t n = iobase_write_now(to, q->data + q->off, q->len - q->off);
		if (n == IOBASE_AGAIN)
			return 0;
		if (n < 0)
			return -1;
		q->off += (size_t)n;
	}
	q->len = 0;
	q->off = 0;
	return 0;
}

/* A descriptor that waits for nothing is left out of the poll, or its
 * hang-up would wake the loop over and over. */
static void relay_poll_set(struct pollfd *p, int fd, bool in, bool out)
{
	p->events = (short)((in ? POLLIN : 0) | (out ? POLLOUT : 0));
	p->fd = p->events ? fd : -1;
	p->revents = 0;
}

/* One relaying pass over the connections; returns when the cycle ends. */
static void relay(struct tty *port, const char *device, struct tcp_socket *data,
		  struct tcp_socket *state, int poll_ms, struct relay_queue *to_peer,
		  struct relay_queue *to_port, uint8_t *sbuf)
{
	to_peer->len = to_peer->off = 0;
	to_port->len = to_port->off = 0;
	for (;;) {
		/* A side is read only while its direction holds nothing: a write
		 * that waits holds back its own direction alone, and through the
		 * port's flow control the sender, while the other goes on. */
		const bool port_in = to_peer->len == 0;
		const bool port_out = to_port->len > 0;
		const bool data_in = to_port->len == 0;
		const bool data_out = to_peer->len > 0;
		struct pollfd fds[3];
		relay_poll_set(&fds[0], port->iobase->fd, port_in, port_out);
		relay_poll_set(&fds[1], data->iobase->fd, data_in, data_out);
		relay_poll_set(&fds[2], state->iobase->fd, true, false);
		int n = sig_poll(fds, 3, poll_ms < 0 ? -1 : poll_ms);
		if (n < 0) {
			/* A signal that is only logged must not end the program. */
			if (errno == EINTR)
				continue;
			syslog(LOG_ERR, "poll failed: %m");
			fail();
		}
		/* A hang-up or error shows in the read or write that follows. */
		const short in_ready = POLLIN | POLLHUP | POLLERR;
		const short out_ready = POLLOUT | POLLHUP | POLLERR;
		if (port_in && (fds[0].revents & in_ready)) {
			ssize_t r = iobase_read(port->iobase, to_peer->data, DATA_BUF_SIZE);
			if (r == -1)
				return;
			if (r == 0) {
				syslog(LOG_WARNING, "EOF readed from %s, (DTR|DSR)==0", device);
				if (send_modem_state(state, 0) < 0)
					return;
				tty_open(port, device);
				if (tty_set_raw(port) < 0)
					return;
			} else if (r > 0) {
				to_peer->len = (size_t)r;
				if (relay_flush(data->iobase, to_peer) < 0)
					return;
			}
		}
		if (port_out && (fds[0].revents & out_ready) &&
		    relay_flush(port->iobase, to_port) < 0)
			return;
		if (data_in && (fds[1].revents & in_ready)) {
			ssize_t r = conn_read(data, "data", to_port->data, DATA_BUF_SIZE);
			if (r == 0 || r == -1)
				return;
			if (r > 0) {
				to_port->len = (size_t)r;
				if (relay_flush(port->iobase, to_port) < 0)
					return;
			}
		}
		if (data_out && (fds[1].revents & out_ready) &&
		    relay_flush(data->iobase, to_peer) < 0)
			return;
		if (fds[2].revents & in_ready) {
			ssize_t r = conn_read(state, "state", sbuf, STATE_BUF_SIZE);
			if (r == 0 || r == -1)
				return;
			for (ssize_t i = 0; i < r; i++) {
				tty_log_modem_state("Recv modem state: ", sbuf[i]);
				if (tty_set_modem_state(port, sbuf[i]) < 0)
					break;
			}
		}

		uint8_t sample;
		if (tty_get_modem_state(port, &sample) < 0)
			return;
		if (!port->sent || ((sample ^ port->last_sent) & MS_ALL)) {
			if (send_modem_state(state, sample & role_mask) < 0)
				return;
			port->last_sent = sample;
			port->sent = 1;
		}
	}
}

int main(int argc, char **argv)
{
	if (stdfd_fill("ttytun"))
		return 1;
	const char *name = prog_name(argv[0] ? argv[0] : "ttytun");
	openlog(name, LOG_CONS | LOG_PERROR, LOG_DAEMON);
	if (argc != 10)
		usage(argv[0] ? argv[0] : "ttytun");

	const char *device = argv[1];
	const char *role = argv[2];
	const char *host = argv[3];
	const char *service = argv[4];
	int tos = (int)strtol(argv[5], NULL, 0);
	const char *mode = argv[6];
	const char *pidfile = argv[7];
	int poll_ms = (int)read_ms(argv[8]);
	long restart_ms = read_ms(argv[9]);

	if (strcmp(role, "DTE") == 0)
		role_mask = MS_MASK_DTE;
	else if (strcmp(role, "DCE") == 0)
		role_mask = MS_MASK_DCE;
	else
		usage(argv[0]);
	int listen_mode;
	if (strcmp(mode, "listen") == 0)
		listen_mode = 1;
	else if (strcmp(mode, "connect") == 0)
		listen_mode = 0;
	else
		usage(argv[0]);

	/* openlog keeps the pointer: the ident must live as long as the process. */
	static char ident[256];
	snprintf(ident, sizeof(ident), "%s %-7s %-7s", name, prog_name(device), mode);
	closelog();
	openlog(ident, LOG_CONS, LOG_DAEMON);

	if (daemon(0, 0) < 0) {
		syslog(LOG_ERR, "daemonize error: %m");
		fail();
	}
	closelog();
	openlog(ident, LOG_CONS, LOG_DAEMON);

	syslog(LOG_WARNING, "started up");
	make_pidfile(pidfile);
	signal(SIGPIPE, SIG_IGN);
	sig_action = sig_handler;
	setup_sighandler(sig_record, SIGHUP);
	setup_sighandler(sig_record, SIGINT);
	setup_sighandler(sig_record, SIGQUIT);
	setup_sighandler(sig_record, SIGTERM);

	/* one buffer per direction, so that either can wait alone */
	struct relay_queue to_peer = {(char *)xmalloc(DATA_BUF_SIZE), 0, 0};
	struct relay_queue to_port = {(char *)xmalloc(DATA_BUF_SIZE), 0, 0};
	uint8_t *sbuf = (uint8_t *)xmalloc(STATE_BUF_SIZE);
	struct tty *port = tty_create();
	struct tcp_socket *listener = NULL;
	struct tcp_socket *data = NULL;
	struct tcp_socket *state = NULL;
	if (listen_mode) {
		listener = socket_create();
	} else {
		data = socket_create();
		state = socket_create();
	}

	for (;;) {
		tty_open(port, device);
		if (tty_set_raw(port) < 0)
			fail();

		int linked = 1;
		if (listen_mode) {
			socket_bind(listener, host, service);
			syslog(LOG_INFO, "Waiting data connection...");
			data = socket_accept(listener);
			syslog(LOG_INFO, "Data connection from %s", data->iobase->name);
			syslog(LOG_INFO, "Waiting state connection...");
			state = socket_accept(listener);
			syslog(LOG_INFO, "State connection from %s", state->iobase->name);
			socket_close(listener);
		} else {
			syslog(LOG_INFO, "Connecting (data) to %s:%s ...", host, service);
			if (socket_connect(data, host, service) != 0) {
				linked = 0;
			} else {
				syslog(LOG_INFO, "Connecting (state) to %s:%s ...", host, service);
				if (socket_connect(state, host, service) != 0)
					linked = 0;
			}
		}

		if (linked) {
			socket_set_ip_tos(data, tos);
			socket_set_ip_tos(state, tos);
			relay(port, device, data, state, poll_ms, &to_peer, &to_port, sbuf);
		}

		if (state)
			socket_close(state);
		if (data)
			socket_close(data);
		tty_close(port);
		if (restart_ms > 0)
			sig_sleep_ms(restart_ms);
		syslog(LOG_WARNING, "restart");
	}
}
