#include "ttytun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <set>
#include <vector>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(ModemState, LineWordToStateByte)
{
	struct {
		int tiocm;
		uint8_t byte;
	} cases[] = {
		{0, 0x00},
		{TIOCM_DTR, 0x01},
		{TIOCM_DSR, 0x02},
		{TIOCM_LE, 0x02},
		{TIOCM_LE | TIOCM_DSR, 0x02},
		{TIOCM_RTS, 0x04},
		{TIOCM_CTS, 0x08},
		{TIOCM_CAR, 0x10},
		{TIOCM_RNG, 0x20},
		{TIOCM_DSR | TIOCM_CAR, 0x12},
		{TIOCM_ST | TIOCM_SR, 0x00},
		{TIOCM_DTR | TIOCM_DSR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG, 0x3f},
	};
	for (auto &c : cases)
		EXPECT_EQ(tty_tiocm_to_state(c.tiocm), c.byte) << std::hex << c.tiocm;
}

TEST(ModemState, StateByteAppliedToLineWord)
{
	const int managed =
		TIOCM_LE | TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR;
	struct {
		int before;
		uint8_t byte;
		int after;
	} cases[] = {
		/* RTS and CTS are never applied; RTS ends up cleared. */
		{TIOCM_RTS | TIOCM_CTS, 0x33, TIOCM_DTR | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG},
		{TIOCM_RTS | TIOCM_CAR | TIOCM_RNG, 0x03, TIOCM_DTR | TIOCM_DSR},
		{managed, 0x00, 0},
		{0, 0x3f, TIOCM_DTR | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG},
		{0, 0x0c, 0},
		{0, 0x31, TIOCM_DTR | TIOCM_CAR | TIOCM_RNG},
		/* Lines the byte does not describe are kept. */
		{TIOCM_ST | TIOCM_SR | TIOCM_LE, 0x01, TIOCM_ST | TIOCM_SR | TIOCM_DTR},
		/* Bits 6 and 7 mean nothing. */
		{0, 0xc0, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(tty_state_to_tiocm(c.before, c.byte), c.after) << std::hex << (int)c.byte;
}

TEST(Names, ConnectionNameIsHostColonService)
{
	char *n = socket_make_name("127.0.0.1", "40001");
	EXPECT_STREQ(n, "127.0.0.1:40001");
	free(n);
}

static int open_fds(void)
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (d && readdir(d))
		n++;
	if (d)
		closedir(d);
	return n;
}

static int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons((uint16_t)port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
	return fd;
}

/* Listen mode accepts two connections a cycle for as long as it runs: the
 * objects of past cycles are taken again, not made anew (each would hold
 * an exit handler and memory for the life of the process). */
TEST(Sockets, AcceptReusesClosedConnections)
{
	struct tcp_socket *listener = socket_create();
	socket_bind(listener, "127.0.0.1", "0");
	struct sockaddr_in a = {};
	socklen_t len = sizeof(a);
	ASSERT_EQ(getsockname(listener->iobase->fd, (struct sockaddr *)&a, &len), 0);
	int port = ntohs(a.sin_port);

	std::set<struct tcp_socket *> seen;
	int fds = -1;
	for (int cycle = 0; cycle < 50; cycle++) {
		int c1 = connect_to(port);
		int c2 = connect_to(port);
		struct tcp_socket *data = socket_accept(listener);
		struct tcp_socket *state = socket_accept(listener);
		ASSERT_NE(data, state);
		EXPECT_GE(data->iobase->fd, 0);
		EXPECT_GE(state->iobase->fd, 0);
		seen.insert(data);
		seen.insert(state);
		socket_close(data);
		socket_close(state);
		close(c1);
		close(c2);
		if (cycle == 0)
			fds = open_fds();
	}
	EXPECT_EQ(seen.size(), 2u);
	EXPECT_EQ(open_fds(), fds);
}

std::vector<int> acted;
void record_action(int signum)
{
	acted.push_back(signum);
}

double seconds_in_poll(int timeout_ms)
{
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(sig_poll(NULL, 0, timeout_ms), 0);
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The wait's time-out, seconds and the part below a second; a wait of 0
// does not block.  Upper bounds are loose: the machine may be loaded.
TEST(Signals, PollTimeOut)
{
	EXPECT_LT(seconds_in_poll(0), 5.0);
	double one = seconds_in_poll(1250);
	EXPECT_GE(one, 1.25);
	EXPECT_LT(one, 10.0);
	EXPECT_GE(seconds_in_poll(300), 0.3);
	// No time-out: waits until the descriptor is ready.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "x", 1), 1);
	struct pollfd fd = {p[0], POLLIN, 0};
	EXPECT_EQ(sig_poll(&fd, 1, -1), 1);
	close(p[0]);
	close(p[1]);
}

// A number the kernel never passes is not recorded (nor written outside
// the table), a recorded one is acted on once, at the next wait.
TEST(Signals, RecordedOnceInRange)
{
	sig_action = record_action;
	acted.clear();
	for (int bad : {-1, 0, NSIG, NSIG + 5})
		sig_record(bad);
	sig_record(SIGUSR1);
	sig_record(SIGUSR1);
	sig_record(NSIG - 1);
	EXPECT_EQ(sig_poll(NULL, 0, 0), 0);
	EXPECT_EQ(acted, (std::vector<int>{SIGUSR1, NSIG - 1}));
	EXPECT_EQ(sig_poll(NULL, 0, 0), 0);
	EXPECT_EQ(acted.size(), 2u);
	// Recorded before an action is set: dropped, not called through null.
	sig_action = NULL;
	sig_record(SIGUSR2);
	EXPECT_EQ(sig_poll(NULL, 0, 0), 0);
	sig_action = record_action;
	EXPECT_EQ(sig_poll(NULL, 0, 0), 0);
	EXPECT_EQ(acted.size(), 2u);
	sig_action = NULL;
}

} // namespace
