/* termweb: sends one request to portkeepd and prints the reply.  Run by the
 * web server as a CGI program (body only) or from a shell. */
#include "termweb.h"
#include "pk_settings.h"
#include "stdfd.h"
#include "sysroot.h"
#include "unixsock.h"
#include "vst.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

static int sock = -1;
static int port;
static int size;

static void usage(const char *prog)
{
	printf("Usage:\n     for read data form port: %s -pttyUSB0 -r 'how many bytes to read (0 - all buffer)'\n",
	       prog);
	printf("     for write data to port: %s -pttyUSB0 -w 'data to send'\n", prog);
	printf("     for read data from all ports: %s -p* -a'\n", prog);
}

static int fail(const char *text)
{
	printf("%s\n", text);
	fflush(stdout);
	if (sock != -1)
		close(sock);
	return 255;
}

/* Reads until the daemon closes or max bytes have come; -1 on error. */
static ssize_t read_reply(char *buf, size_t max)
{
	size_t got = 0;
	while (got < max) {
		ssize_t n = read(sock, buf + got, max - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return got ? (ssize_t)got : -1;
		if (n == 0)
			break;
		got += (size_t)n;
	}
	return (ssize_t)got;
}

static int write_request(const char *buf, int len)
{
	ssize_t n;
	do {
		n = send(sock, buf, (size_t)len, MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	return (int)n;
}

/* Prints a reply as text, up to its first NUL, unless it is "NONE". */
static void print_text(const char *buf, ssize_t n)
{
	if (n <= 0)
		return;
	size_t len = strnlen(buf, (size_t)n);
	if (len == 4 && memcmp(buf, "NONE", 4) == 0)
		return;
	fwrite(buf, 1, len, stdout);
}

static int read_buf_size(int *out)
{
	char *value = NULL;
	vstinit();
	int count = vst_appget("sys_demon_buf_size", &value);
	/* read as the daemon reads it: a value it would not take is no size */
	int b = count == 1 && value ? pk_parse_buf_size(value) : 0;
	db_close();
	if (b < 1)
		return -1;
	*out = b;
	return 0;
}

int main(int argc, char **argv)
{
	if (stdfd_fill("termweb"))
		return 1;
	tw_cmd cmd;
	int res;

	signal(SIGPIPE, SIG_IGN);
	if (argc >= 2) {
		res = tw_parse_args(argc, argv, &cmd);
	} else if (!getenv("REQUEST_METHOD")) {
		res = TW_USAGE;
	} else {
		res = tw_parse_query(getenv("QUERY_STRING"), &cmd);
	}
	if (res == TW_USAGE) {
		usage(argv[0] ? argv[0] : "termweb");
		return 255;
	}
	if (res != TW_OK)
		return fail(tw_error_text(res));
	port = cmd.port;

	struct sockaddr_un addr;
	socklen_t alen;
	char path[512];
	if (!sysroot_path("/tmp/socket", path, sizeof(path)) ||
	    unixsock_addr(path, &addr, &alen) < 0)
		return fail("Error: cannot connect to socket");

	sock = socket(AF_UNIX, SOCK_STREAM, 0);
	if (sock < 0)
		return fail("Error: cannot create socket");
	if (connect(sock, (struct sockaddr *)&addr, alen) < 0)
		return fail("Error: cannot connect to socket");

	char req[TW_REQ_MAX + 64];
	char reply[128];
	ssize_t n;
	int len;
	switch (cmd.letter) {
	case 'a': {
		len = tw_build_request(&cmd, 0, req, sizeof(req));
		write_request(req, len);
		struct pollfd pfd = {sock, POLLIN, 0};
		poll(&pfd, 1, 500);
		/* the list is as long as the rings hold: printed as it comes,
		 * up to its end or a NUL */
		char buf[65536];
		size_t got = 0;
		for (;;) {
			n = read(sock, buf, sizeof(buf));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			got += (size_t)n;
			size_t text = strnlen(buf, (size_t)n);
			fwrite(buf, 1, text, stdout);
			if (text < (size_t)n)
				break;
		}
		/* the daemon always lists something: nothing means it closed on
         * us (every client slot busy) */
		if (got == 0)
			return fail("Error: cannot read from socket");
		break;
	}
	case 'r': {
		int b;
		if (read_buf_size(&b) < 0)
			return fail("Error: cannot read buf size from vst");
		long s = strtol(cmd.data, NULL, 10);
		if (s < -b)
			s = -b;
		size = s > b ? b : (int)s;
		if (size == 0)
			size = b;
		len = tw_build_request(&cmd, size, req, sizeof(req));
		int sent = write_request(req, len);
		if (sent < len - 1) {
			printf("Error: cannot write data in socket");
			fflush(stdout);
			close(sock);
			return 255;
		}
		std::vector<char> buf;
		try {
			buf.resize((size_t)b);
		} catch (...) {
			return fail("Error: cannot allocate memory");
		}
		n = read_reply(buf.data(), (size_t)b);
		if (n < 0) {
			printf("Error: cannot read from socket, %s\n", strerror(errno));
			fflush(stdout);
			close(sock);
			return 255;
		}
		/* every r gets at least one byte (0xFF for an empty ring) */
		if (n == 0)
			return fail("Error: cannot read from socket");
		if (!(n == 1 && (unsigned char)buf[0] == 0xFF)) {
			fwrite(buf.data(), 1, (size_t)n, stdout);
			printf("\n");
		}
		break;
	}
	case 'w':
	case 't':
	case 'c':
	case 'd': {
		len = tw_build_request(&cmd, 0, req, sizeof(req));
		if (len < 0 || write_request(req, len) != len)
			return fail("Error: cannot write in socket");
		size_t max = (cmd.letter == 'w' || cmd.letter == 'c') ? 100 : 10;
		n = read_reply(reply, max);
		/* an answer that the filter emptied is no bytes; a failed read is
         * a daemon that closed without reading the request */
		if (cmd.letter == 'w' && n >= 0) {
			print_text(reply, n);
			break;
		}
		if (n <= 0)
			return fail("Error: cannot read from socket");
		if (cmd.letter == 'c')
			print_text(reply, n);
		break;
	}
	default:
		break;
	}
	fflush(stdout);
	close(sock);
	return 0;
}
