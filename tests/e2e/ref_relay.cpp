// The reference relay of the relay benchmark: the least a media relay can
// do, put in kelp's place on the same chip channel nodes and UDP ports.
// One epoll set, one packet per readiness, a 512-byte stack buffer, one
// read and one write per packet, each UDP socket connected to its peer as
// kelp's are: what kelp's relay would cost with no event-loop framework
// around it.
//
//   kx_ref_relay relay PEER_IP NODE:UDP_PORT ...   chip <-> UDP, the peer's
//                                                  port is the same number
//   kx_ref_relay direct NODE_A:NODE_B ...          chip <-> chip, no network
//
// Runs until SIGTERM or SIGINT; exit status 0, 2 on bad arguments, 1 when
// a node or a socket cannot be set up.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devio.h"

namespace {

enum { END_NODE, END_UDP };

struct relay_end {
	int fd;
	int kind;
	int peer; // index of the other end
};

volatile sig_atomic_t quit_flag;

void on_signal(int)
{
	quit_flag = 1;
}

int open_node(const std::string &path)
{
	int fd = devio_open(path.c_str(), O_RDWR | O_NONBLOCK);
	if (fd < 0)
		fprintf(stderr, "kx_ref_relay: %s: %s\n", path.c_str(), strerror(errno));
	return fd;
}

// Bound to the port and connected to the peer's same port: packets go out
// with a plain send, and only the peer's come in.
int open_udp(int port, struct in_addr peer)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons((uint16_t)port);
	if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
		fprintf(stderr, "kx_ref_relay: bind %d: %s\n", port, strerror(errno));
		close(fd);
		return -1;
	}
	a.sin_addr = peer;
	if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
		fprintf(stderr, "kx_ref_relay: connect %d: %s\n", port, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

bool split(const char *arg, std::string *a, std::string *b)
{
	const char *c = strrchr(arg, ':');
	if (!c || c == arg || !c[1])
		return false;
	a->assign(arg, (size_t)(c - arg));
	b->assign(c + 1);
	return true;
}

void pass(std::vector<relay_end> &ends, const relay_end &from)
{
	uint8_t buf[512];
	const relay_end &to = ends[(size_t)from.peer];
	ssize_t n;
	if (from.kind == END_NODE)
		n = devio_read(from.fd, buf, sizeof(buf));
	else
		n = recv(from.fd, buf, sizeof(buf), 0);
	if (n <= 0)
		return;
	if (to.kind == END_NODE)
		devio_write(to.fd, buf, (size_t)n);
	else
		send(to.fd, buf, (size_t)n, 0);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3 || (strcmp(argv[1], "relay") && strcmp(argv[1], "direct"))) {
		fprintf(stderr,
			"usage: kx_ref_relay relay PEER_IP NODE:PORT ... | direct NODE_A:NODE_B ...\n");
		return 2;
	}
	bool direct = strcmp(argv[1], "direct") == 0;
	struct in_addr peer_ip;
	int first = 2;
	if (!direct) {
		if (argc < 4 || inet_aton(argv[2], &peer_ip) == 0) {
			fprintf(stderr, "kx_ref_relay: bad peer address\n");
			return 2;
		}
		first = 3;
	}
	std::vector<relay_end> ends;
	for (int i = first; i < argc; i++) {
		std::string a, b;
		if (!split(argv[i], &a, &b)) {
			fprintf(stderr, "kx_ref_relay: bad pair %s\n", argv[i]);
			return 2;
		}
		relay_end x, y;
		memset(&x, 0, sizeof(x));
		memset(&y, 0, sizeof(y));
		x.kind = END_NODE;
		x.fd = open_node(a);
		if (direct) {
			y.kind = END_NODE;
			y.fd = open_node(b);
		} else {
			char *e;
			long port = strtol(b.c_str(), &e, 10);
			if (*e || port < 1 || port > 65535) {
				fprintf(stderr, "kx_ref_relay: bad port %s\n", b.c_str());
				return 2;
			}
			y.kind = END_UDP;
			y.fd = open_udp((int)port, peer_ip);
		}
		if (x.fd < 0 || y.fd < 0)
			return 1;
		x.peer = (int)ends.size() + 1;
		y.peer = (int)ends.size();
		ends.push_back(x);
		ends.push_back(y);
	}

	signal(SIGPIPE, SIG_IGN);
	signal(SIGTERM, on_signal);
	signal(SIGINT, on_signal);
	int ep = epoll_create1(EPOLL_CLOEXEC);
	if (ep < 0)
		return 1;
	for (size_t i = 0; i < ends.size(); i++) {
		struct epoll_event ev;
		memset(&ev, 0, sizeof(ev));
		ev.events = EPOLLIN;
		ev.data.u32 = (uint32_t)i;
		if (epoll_ctl(ep, EPOLL_CTL_ADD, ends[i].fd, &ev) != 0)
			return 1;
	}
	struct epoll_event evs[64];
	while (!quit_flag) {
		int n = epoll_wait(ep, evs, 64, -1);
		for (int i = 0; i < n; i++)
			pass(ends, ends[evs[i].data.u32]);
	}
	return 0;
}
