// The telephony simulator through the host device I/O, as the board
// library and the voice daemon see it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <gtest/gtest.h>

#include "devio.h"
#include "devio_proto.h"
#include "qvatab.h"
#include "tapi.h"
#include "tapi_reqs.h"
#include "devio_proto.h"
#include "telsim_testing.h"
#include "unixsock.h"

namespace {

// Every path the tests open is built under telsim_root() rather than the host /dev, so each
// simulator run has its own node directory.
std::string node(const char *name)
{
	return std::string(telsim_root()) + "/dev/" + name;
}

// Polls with a zero timeout, so it reports only what is queued at this instant and never blocks.
// It is true only when poll reports the one descriptor with POLLIN set; a hang-up alone reads as
// false.
bool readable(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Same check as readable, but waits up to ms milliseconds. It is used where the simulator delivers
// asynchronously after a control command.
bool readable_within(int fd, int ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// Clears the record and presets ch to IFX_TAPI_EVENT_CH_NONE before the request, so a field the
// driver leaves alone reads as "no channel" instead of stale bytes. The ioctl's result is passed
// straight back.
int get_event(int fd, tapi_event_t *ev)
{
	memset(ev, 0, sizeof(*ev));
	ev->ch = IFX_TAPI_EVENT_CH_NONE;
	return devio_ioctl(fd, IFX_TAPI_EVENT_GET, (unsigned long)ev);
}

// One simulator per test. An ASSERT inside start() returns only from start itself, so the calling
// test goes on after a failed launch and fails at its own next assertion.
struct SimTest : ::testing::Test {
	telsim_t sim;
	void start(const std::vector<std::string> &args) { ASSERT_EQ(0, telsim_start(&sim, args)); }
	// the PENDING column of `ports`: the port's events still queued
	int pending(int port)
	{
		// Runs the "ports" command and scans its reply line by line. The first field of a row is
		// the port number and the eighth is the port's pending count; -1 means the command failed
		// or no row matched.
		std::string out;
		if (telsim_cmd(&sim, "ports", &out) != 0)
			return -1;
		std::istringstream in(out);
		std::string line;
		while (std::getline(in, line)) {
			std::istringstream ls(line);
			long long f[8];
			int n = 0;
			// Reads at most eight integers and stops at the first word that is not one, so header
			// or text lines give n below 8 and are skipped.
			while (n < 8 && ls >> f[n])
				n++;
			// Example: a row of eight numbers starting with 8 and ending with 1 makes pending(8)
			// return 1.
			if (n == 8 && f[0] == port)
				return (int)f[7];
		}
		return -1;
	}
	// Failure messages carry both the command text and the simulator's last_error, since the
	// command alone does not say why it was refused.
	void cmd(const std::string &c)
	{
		ASSERT_EQ(0, telsim_cmd(&sim, c)) << c << ": " << sim.last_error;
	}
};

TEST_F(SimTest, BoardNodeAnswersCountAndParams)
{
	// With KX_TELSIM_KERNEL set to exactly "1" this test is skipped; any other value or an unset
	// variable runs it.
	const char *k = getenv("KX_TELSIM_KERNEL");
	if (k && strcmp(k, "1") == 0)
		GTEST_SKIP() << "the simulator's own board node; the real driver has its own tests";
	// index 0 is the board in slot 5, whatever the slots' order
	start({"--board", "5:s-s-", "--board", "3:0x00c6:irq=9:mem=0xd0000000"});
	int fd = devio_open(node("qvatab").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	// Starts at -1 so a request that returns 0 without writing the count still fails the
	// EXPECT_EQ(2, count) below.
	int32_t count = -1;
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count));
	EXPECT_EQ(2, count);

	// Per board index: the expected irq, the device type at each of the four positions, the base
	// address of position 0, and the odd and even port of position 2. With these options "s" shows
	// as type 3 and "-" as 0, and the 0x00c6 board shows as {2, 1, 0, 3}.
	struct {
		int index;
		unsigned irq;
		unsigned kinds[4];
		unsigned base0;
		int odd2, even2;
	} want[] = {
		{0, 16, {3, 0, 3, 0}, 0xA0000000u, 24 + 5, 24 + 4},
		{1, 9, {2, 1, 0, 3}, 0xd0000000u, 8 + 5, 8 + 4},
	};
	for (const auto &w : want) {
		board_params_t bp;
		memset(&bp, 0, sizeof(bp));
		// reserved and devs[2].reserved are seeded with marker bytes so the checks at 135 and 145
		// prove the driver writes back the caller's bytes in those fields.
		bp.index = (unsigned char)w.index;
		bp.reserved = 0x5a;
		bp.devs[2].reserved = 0x77;
		ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
		EXPECT_EQ(w.index, bp.index);
		EXPECT_EQ(1, bp.present);
		EXPECT_EQ(0, bp.changed);
		EXPECT_EQ(0x5a, bp.reserved);
		EXPECT_EQ(w.irq, bp.irq);
		for (int p = 0; p < 4; p++) {
			EXPECT_EQ(w.kinds[p], bp.devs[p].type)
				<< "board " << w.index << " position " << p;
			// Positions step by 0x100 from the board's base; for example board 1 position 3 must
			// read 0xd0000300.
			EXPECT_EQ(w.base0 + 0x100u * (unsigned)p, bp.devs[p].base_addr);
			EXPECT_EQ(QVAB_ACCESS_MODE, bp.devs[p].access_mode);
		}
		EXPECT_EQ(w.odd2, bp.devs[2].odd_port);
		EXPECT_EQ(w.even2, bp.devs[2].even_port);
		EXPECT_EQ(0x77, bp.devs[2].reserved);
	}

	// beyond the count: present 0, the rest as sent
	board_params_t bp, sent;
	// Every byte is filled with 0xab, so the memcmp below catches any byte the driver touches
	// apart from present.
	memset(&bp, 0xab, sizeof(bp));
	bp.index = 2;
	sent = bp;
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
	EXPECT_EQ(0, bp.present);
	// After present is set to 0 in the copy, the two records must match byte for byte: an index
	// past the count changes only that one field.
	sent.present = 0;
	EXPECT_EQ(0, memcmp(&bp, &sent, sizeof(bp)));

	// the changed flag shows in every record until the next count
	cmd("changed on");
	// With "changed on", every record shows changed = 1. The count request at 163 clears the flag,
	// so the next record at 165 shows 0.
	memset(&bp, 0, sizeof(bp));
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
	EXPECT_EQ(1, bp.changed);
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count));
	memset(&bp, 0, sizeof(bp));
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
	EXPECT_EQ(0, bp.changed);

	// a board set that changes right behind the count: the flag set, or
	// a board gone (the others move up)
	cmd("changed next");
	// "changed next" makes the board set change right after this count, so the record read
	// straight after it carries changed = 1.
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count));
	memset(&bp, 0, sizeof(bp));
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
	EXPECT_EQ(1, bp.changed);
	// Removing index 0 (the slot 5 board): the count taken now still says 2, but the slot 3 board
	// moves up to index 0 with changed set, index 1 reads as absent, and only the following count
	// says 1.
	cmd("vanish 0");
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count));
	EXPECT_EQ(2, count);
	memset(&bp, 0, sizeof(bp));
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
	EXPECT_EQ(1, bp.present);
	EXPECT_EQ(1, bp.changed);
	EXPECT_EQ(8, bp.devs[0].even_port); // the board of slot 3
	memset(&bp, 0, sizeof(bp));
	bp.index = 1;
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
	EXPECT_EQ(0, bp.present);
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count));
	EXPECT_EQ(1, count);

	// the board driver refuses other requests with error number 1
	errno = 0;
	// Any request other than the two board queries fails with EPERM, and read() on the board node
	// fails as well.
	EXPECT_EQ(-1, devio_ioctl(fd, IFX_TAPI_RING_START, 0));
	EXPECT_EQ(EPERM, errno);
	EXPECT_EQ(-1, devio_read(fd, &count, sizeof(count)));
	EXPECT_EQ(0, devio_close(fd));
}

TEST_F(SimTest, ChipReadinessFollowsTheEventQueue)
{
	start({"--board", "3:s---"});
	int fd = devio_open(node("vin10").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	// A freshly opened chip node has nothing queued, so poll must not report it readable.
	EXPECT_FALSE(readable(fd));

	tapi_event_t ev;
	// Asking on an empty queue still succeeds; it returns IFX_TAPI_EVENT_NONE with more = 0
	// instead of an error.
	ASSERT_EQ(0, get_event(fd, &ev)); // empty queue
	EXPECT_EQ(IFX_TAPI_EVENT_NONE, ev.id);
	EXPECT_EQ(0, ev.more);

	cmd("offhook 8");  // chip channel 2, driver channel 1
	cmd("dtmf 9 5 3"); // chip channel 1, driver channel 0, both flags
	// A raw chip-level event with an explicit id and data value and no channel. It must come out
	// with ch = IFX_TAPI_EVENT_CH_NONE.
	cmd("event chip1 0x40000123 7");
	// Waits for the first queued event to make the node readable. By then each of the two ports
	// holds exactly one event, and the raw chip event belongs to neither port.
	EXPECT_TRUE(readable_within(fd, 1000));
	EXPECT_EQ(1, pending(8));
	EXPECT_EQ(1, pending(9));

	// Events leave in the order the commands queued them. more is 1 while anything remains behind
	// the event. The DTMF record's data is the test's own composition: '5' shifted up 16 bits,
	// ORed with 3, both taken from the "dtmf 9 5 3" command.
	struct {
		uint32_t id;
		uint16_t ch;
		uint16_t more;
		uint32_t data;
	} want[] = {
		{IFX_TAPI_EVENT_FXS_OFFHOOK, 1, 1, 0},
		{IFX_TAPI_EVENT_DTMF_DIGIT, 0, 1, ('5' << 16) | 3},
		{0x40000123u, IFX_TAPI_EVENT_CH_NONE, 0, 7},
	};
	for (const auto &w : want) {
		EXPECT_TRUE(readable(fd));
		ASSERT_EQ(0, get_event(fd, &ev));
		// a port's count falls as its own events are taken
		if (&w == &want[0]) {
			EXPECT_EQ(0, pending(8));
			EXPECT_EQ(1, pending(9));
		}
		EXPECT_EQ(w.id, ev.id);
		EXPECT_EQ(w.ch, ev.ch);
		EXPECT_EQ(w.more, ev.more);
		EXPECT_EQ(w.data, ev.data);
	}
	// drained: not readable the moment the last event was taken
	EXPECT_FALSE(readable(fd));
	// The chip's own JSON queue count agrees with poll that nothing is left.
	EXPECT_EQ(0, telsim_json_int(telsim_chip(&sim, 1), "queue"));

	// pulse digits, ringing and fax tones of the control interface
	cmd("pulse 8 30");
	cmd("ring 9 on");
	cmd("ced 8 off");
	// Four events in this order: two pulse digits produced by "pulse 8 30", a ring start and a CED
	// end. The data values are listed in the array on the next line.
	uint32_t ids[] = {IFX_TAPI_EVENT_PULSE_DIGIT, IFX_TAPI_EVENT_PULSE_DIGIT,
			  IFX_TAPI_EVENT_FXO_RING_START, IFX_TAPI_EVENT_FAXMODEM_CEDEND};
	uint32_t data[] = {3 << 8, 11 << 8, 0, 0};
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(0, get_event(fd, &ev));
		EXPECT_EQ(ids[i], ev.id);
		EXPECT_EQ(data[i], ev.data);
	}
	EXPECT_FALSE(readable(fd));
	devio_close(fd);
}

TEST_F(SimTest, ForkedChildReachesTheSameChip)
{
	start({"--board", "3:o---"});
	// In this layout vin12 carries port 8, which is why the checks below read telsim_state(&sim,
	// 8).
	int chan = devio_open(node("vin12").c_str(), O_RDWR);
	int chip = devio_open(node("vin10").c_str(), O_RDWR);
	ASSERT_GE(chan, 0);
	ASSERT_GE(chip, 0);
	// Pre-loads the chip's last error and port 8's packet count, so both processes know the exact
	// answer each of their requests must get.
	cmd("lasterr 1 4660");
	cmd("stat 8 nPks 321");

	// parent and child hammer the same descriptors at once: each must get
	// its own answers
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int bad = 0;
		// The child sets the hook once, then asks for jitter statistics 300 times; any failed
		// request or any nPks other than 321 counts as bad.
		if (devio_ioctl(chan, IFX_TAPI_FXO_HOOK_SET, IFX_TAPI_FXO_HOOK_OFFHOOK) != 0)
			bad++;
		for (int i = 0; i < 300; i++) {
			tapi_jb_stat_t st;
			memset(&st, 0, sizeof(st));
			if (devio_ioctl(chan, IFX_TAPI_JB_STATISTICS_GET, (unsigned long)&st) !=
				    0 ||
			    st.nPks != 321)
				bad++;
		}
		// _exit skips atexit handlers and stdio flushing, so the child's exit does not run gtest's
		// teardown on the parent's behalf.
		_exit(bad ? 1 : 0);
	}
	int bad = 0;
	// Meanwhile the parent asks for the chip's last error on the same channel node 300 times; each
	// answer must be 4660.
	for (int i = 0; i < 300; i++) {
		int32_t le = 0;
		if (devio_ioctl(chan, FIO_VINETIC_LASTERR, (unsigned long)&le) != 0 || le != 4660)
			bad++;
	}
	int st = -1;
	ASSERT_EQ(pid, waitpid(pid, &st, 0));
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	EXPECT_EQ(0, bad);
	// Hook = 1 on port 8 shows that the child's hook request reached the same simulated chip as
	// the parent's requests.
	EXPECT_EQ(1, telsim_json_int(telsim_state(&sim, 8), "hook"));

	// the child's exit did not close the node for the parent
	EXPECT_EQ(0, devio_ioctl(chan, IFX_TAPI_FXO_HOOK_SET, IFX_TAPI_FXO_HOOK_ONHOOK));
	EXPECT_EQ(0, telsim_json_int(telsim_state(&sim, 8), "hook"));
	// Even after the fork and the child's exit, the chip still counts one open, for the parent's
	// vin10 descriptor.
	EXPECT_EQ(1, telsim_json_int(telsim_chip(&sim, 1), "open"));
	devio_close(chan);
	devio_close(chip);
}

TEST_F(SimTest, ArmedFailureHitsExactlyTheNthRequest)
{
	start({"--board", "3:ss--"});
	// vin11 and vin21 are channel nodes on the board's two chips, so armed failures can be told
	// apart per node.
	int a = devio_open(node("vin11").c_str(), O_RDWR);
	int b = devio_open(node("vin21").c_str(), O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	// Each case gives the arm command, which descriptor each of five line-feed requests uses, the
	// 1-based request that must fail, and its errno. In case 3, requests 2 and 4 go to vin21, so
	// the second request on vin21 is the fourth overall. Case 2 arms by number, and the request
	// log test shows 0x20007101 as IFX_TAPI_LINE_FEED_SET's code.
	struct {
		const char *arm;
		int fd_of[5]; // 0: a, 1: b for each of five line feed requests
		int fails_at; // 1-based, 0 none
		int err;
	} cases[] = {
		{"fail IFX_TAPI_LINE_FEED_SET 3 5", {0, 0, 0, 0, 0}, 3, 5},
		{"fail 0x20007101 1 22", {1, 0, 0, 0, 0}, 1, 22},
		// only requests on vin21 count
		{"fail IFX_TAPI_LINE_FEED_SET 2 16 77 vin21", {0, 1, 0, 1, 0}, 4, 16},
		// other requests do not count
		{"fail IFX_TAPI_RING_START 1", {0, 0, 0, 0, 0}, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arm);
		// Each case starts by clearing the failures armed before it, so one case's failure cannot
		// land in the next case.
		cmd("fail clear");
		cmd(c.arm);
		for (int i = 0; i < 5; i++) {
			// Feed values alternate between STANDBY and ACTIVE. The last request (i = 4) goes to a
			// with STANDBY, which is the state the check at 350 expects to survive.
			int fd = c.fd_of[i] ? b : a;
			errno = 0;
			int r = devio_ioctl(fd, IFX_TAPI_LINE_FEED_SET,
					    i % 2 ? IFX_TAPI_LINE_FEED_ACTIVE
						  : IFX_TAPI_LINE_FEED_STANDBY);
			// fails_at is 1-based while i is 0-based; 0 never matches i + 1, so that case expects
			// all five requests to succeed.
			if (i + 1 == c.fails_at) {
				EXPECT_EQ(-1, r) << "request " << i + 1;
				EXPECT_EQ(c.err, errno);
			} else {
				EXPECT_EQ(0, r) << "request " << i + 1;
			}
		}
	}
	// a failed request changes nothing; its chip's last error is the armed one
	cmd("fail clear");
	// Arms the very next line-feed request to fail with errno 5 and last error 4242. Port 9
	// (vin11) must keep STANDBY, the value left by the loop's final request.
	cmd("fail IFX_TAPI_LINE_FEED_SET 1 5 4242");
	EXPECT_EQ(-1, devio_ioctl(a, IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_DISABLED));
	EXPECT_EQ(IFX_TAPI_LINE_FEED_STANDBY, telsim_json_int(telsim_state(&sim, 9), "feed"));
	int32_t le = 0;
	// The chip's last error is read through the channel node a, and it is the armed value, not one
	// left over from a successful request.
	EXPECT_EQ(0, devio_ioctl(a, FIO_VINETIC_LASTERR, (unsigned long)&le));
	EXPECT_EQ(4242, le);

	// the log shows the failure where it happened
	std::vector<telsim_log_entry> log =
		telsim_log_filter(telsim_log(&sim), "vin11", "IFX_TAPI_LINE_FEED_SET");
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(-1, log.back().result);
	EXPECT_EQ(5, log.back().err);
	EXPECT_EQ(4, telsim_arg_value(log.back()));
	devio_close(a);
	devio_close(b);
}

TEST_F(SimTest, MissingNodeFailsLikeAMissingDevice)
{
	// --missing keeps vin21 from ever appearing, and vin51 lies beyond the configured boards; both
	// fail to open with ENOENT, as a missing device file would.
	start({"--board", "3:ss--", "--missing", "vin21"});
	errno = 0;
	EXPECT_EQ(-1, devio_open(node("vin21").c_str(), O_RDWR));
	EXPECT_EQ(ENOENT, errno);
	errno = 0;
	EXPECT_EQ(-1, devio_open(node("vin51").c_str(), O_RDWR));
	EXPECT_EQ(ENOENT, errno);

	// removing a node keeps descriptors already open working
	int fd = devio_open(node("vin11").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	// After "remove", new opens fail with ENOENT, but the descriptor opened before the removal
	// still gets its requests served.
	cmd("remove vin11");
	errno = 0;
	EXPECT_EQ(-1, devio_open(node("vin11").c_str(), O_RDWR));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(0, devio_ioctl(fd, IFX_TAPI_RING_START, 0));
	devio_close(fd);
	cmd("restore vin11");
	fd = devio_open(node("vin11").c_str(), O_RDWR);
	EXPECT_GE(fd, 0);
	devio_close(fd);

	// the nodes' open counts follow opens and closes
	EXPECT_EQ(0, telsim_wait_closed(&sim, 2000));
	std::string nodes;
	ASSERT_EQ(0, telsim_cmd(&sim, "nodes", &nodes));
	// vin11 shows opens 2: once before the removal and once after the restore. The ENOENT attempt
	// in between is not counted.
	EXPECT_NE(std::string::npos,
		  nodes.find("\"vin11\":{\"present\":true,\"open\":0,\"opens\":2,\"served\":true}"))
		<< nodes;
	EXPECT_NE(
		std::string::npos,
		nodes.find("\"vin21\":{\"present\":false,\"open\":0,\"opens\":0,\"served\":false}"))
		<< nodes;
}

// A message that is no hello ends its own connection only.
TEST_F(SimTest, MalformedHelloEndsOnlyItsConnection)
{
	start({"--board", "3:ss--"});
	// Three eight-byte messages: a wrong magic number, a correct hello header far shorter than a
	// whole hello record, and an ioctl op sent in place of the hello.
	const uint32_t bad_magic[2] = {0x12345678u, DEVIO_OP_HELLO};
	const uint32_t short_hello[2] = {DEVIO_MAGIC, DEVIO_OP_HELLO};
	const uint32_t not_hello[2] = {DEVIO_MAGIC, DEVIO_OP_IOCTL};
	for (const uint32_t *m : {bad_magic, short_hello, not_hello}) {
		// SOCK_SEQPACKET keeps message boundaries, so the simulator sees each eight-byte send as
		// one whole message.
		int c = unixsock_connect(node("vin11").c_str(), SOCK_SEQPACKET | SOCK_CLOEXEC);
		ASSERT_GE(c, 0) << strerror(errno);
		// MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error instead of a
		// SIGPIPE that would kill the test process.
		ASSERT_EQ(8, send(c, m, 8, MSG_NOSIGNAL));
		ASSERT_TRUE(readable_within(c, 5000)) << std::hex << m[0] << " " << m[1];
		char b[64];
		// recv returning 0 means the simulator closed the connection without replying. The normal
		// open afterwards shows the server itself kept running.
		EXPECT_EQ(0, recv(c, b, sizeof(b), 0)) << std::hex << m[0] << " " << m[1];
		close(c);
	}
	int fd = devio_open(node("vin11").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(0, devio_ioctl(fd, IFX_TAPI_RING_START, 0));
	devio_close(fd);
}

TEST_F(SimTest, CleanExitRemovesItsNodes)
{
	struct {
		int sig;
	} cases[] = {{SIGTERM}, {SIGINT}};
	for (const auto &c : cases) {
		// Each signal gets a fresh simulator with two boards, so vin30 exists for the second
		// board's chip.
		start({"--board", "3:s-s-", "--board", "4:o---"});
		struct stat st;
		ASSERT_EQ(0, stat(node("vin30").c_str(), &st));
		// This descriptor is still open when the signal arrives; a client being connected must not
		// keep the simulator from exiting with status 0.
		int fd = devio_open(node("vin10").c_str(), O_RDWR); // open at exit
		ASSERT_GE(fd, 0);
		pid_t pid = sim.pid;
		ASSERT_EQ(0, kill(pid, c.sig));
		int status = -1;
		ASSERT_EQ(pid, waitpid(pid, &status, 0));
		// The process has already been reaped by waitpid here, and the handle is marked as having
		// no process before the checks and telsim_stop.
		sim.pid = -1;
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << c.sig;
		for (const char *n :
		     {"qvatab", "vin10", "vin11", "vin12", "vin20", "vin21", "vin22", "vin30"})
			EXPECT_NE(0, lstat(node(n).c_str(), &st)) << n;
		EXPECT_NE(0, lstat((std::string(telsim_root()) + "/sim/telsim.ctl").c_str(), &st));
		// a request to the vanished simulator fails instead of hanging
		EXPECT_EQ(-1, devio_ioctl(fd, IFX_TAPI_EVENT_GET, 0));
		devio_close(fd);
		telsim_stop(&sim);
	}
}

// Zeroes the whole table, then gives only the chosen coder a payload type, the same one in both
// directions.
void fill_pt(tapi_rtp_pt_cfg_t *pt, int coder, int type)
{
	memset(pt, 0, sizeof(*pt));
	pt->pt_up[coder] = (uint8_t)type;
	pt->pt_down[coder] = (uint8_t)type;
}

TEST_F(SimTest, VoicePacketsWhileTheCoderRuns)
{
	start({"--board", "3:s---"});
	int fd = devio_open(node("vin12").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	tapi_rtp_pt_cfg_t pt;
	// G.729 is mapped to payload type 18 here, which is the value checked in byte 1 of every
	// packet below.
	fill_pt(&pt, IFX_TAPI_COD_TYPE_G729, 18);
	tapi_enc_cfg_t enc = {IFX_TAPI_COD_TYPE_G729, 3, 0};
	ASSERT_EQ(0, devio_ioctl(fd, IFX_TAPI_PKT_RTP_PT_CFG_SET, (unsigned long)&pt));
	ASSERT_EQ(0, devio_ioctl(fd, IFX_TAPI_ENC_CFG_SET, (unsigned long)&enc));
	// Configuration alone starts no stream, and neither does starting only the encoder; packets
	// flow only once the decoder has been started too.
	EXPECT_FALSE(readable_within(fd, 60)); // no coder, no packets
	ASSERT_EQ(0, devio_ioctl(fd, IFX_TAPI_ENC_START, 0));
	EXPECT_FALSE(readable_within(fd, 60)); // half a coder, no packets
	ASSERT_EQ(0, devio_ioctl(fd, IFX_TAPI_DEC_START, 0));

	std::vector<std::vector<uint8_t>> got;
	while (got.size() < 5) {
		ASSERT_TRUE(readable_within(fd, 1000));
		uint8_t buf[512];
		ssize_t n = devio_read(fd, buf, sizeof(buf));
		// Any other packet size fails the test at once, so the byte offsets used below always
		// exist.
		ASSERT_EQ(12 + 20, n); // RTP header and 20 ms of G.729
		got.emplace_back(buf, buf + n);
	}
	for (size_t i = 0; i < got.size(); i++) {
		const std::vector<uint8_t> &p = got[i];
		// 0x80 is an RTP version 2 header with no padding, extension or CSRCs. Byte 1 is the
		// marker bit, here clear, followed by payload type 18.
		EXPECT_EQ(0x80, p[0]);
		EXPECT_EQ(18, p[1]);
		// Bytes 2 and 3 are the big-endian RTP sequence number. They must rise by one per packet
		// from the first; for example the fourth packet read carries the first's number plus 3.
		EXPECT_EQ(i, (size_t)((p[2] << 8 | p[3]) - (got[0][2] << 8 | got[0][3])));
		EXPECT_EQ(0, memcmp(p.data() + 12, "TSIM", 4));
	}
	// back to the chip: each packet counts once, by what happened to it
	const int order[] = {0, 2, 1, 1, 3, 4}; // 1 late after the gap, then repeated
	for (int i : order)
		ASSERT_EQ((ssize_t)got[i].size(), devio_write(fd, got[i].data(), got[i].size()));
	std::vector<uint8_t> bad = got[4];
	// Both corrupted copies are of packet 4 with one payload byte changed. They count as bad
	// rather than as duplicates, since rx_dup stays at 1.
	bad[30] ^= 0xff; // fill corrupted
	ASSERT_EQ((ssize_t)bad.size(), devio_write(fd, bad.data(), bad.size()));
	bad = got[4];
	bad[29] ^= 0x01; // send time corrupted
	ASSERT_EQ((ssize_t)bad.size(), devio_write(fd, bad.data(), bad.size()));
	const char junk[] = "not rtp";
	// sizeof includes the terminating NUL, so 8 bytes are written, fewer than one RTP header.
	ASSERT_EQ((ssize_t)sizeof(junk), devio_write(fd, junk, sizeof(junk)));
	// The written packets are counted after the writes return, so the test waits up to 2000 ms for
	// port 8's rx counter to reach all nine.
	ASSERT_EQ(0, telsim_wait_int(&sim, 8, "rx", 9, 2000));
	std::string js = telsim_state(&sim, 8);
	EXPECT_EQ(4, telsim_json_int(js, "rx_ok")) << js;
	EXPECT_EQ(3, telsim_json_int(js, "rx_bad"));
	EXPECT_EQ(1, telsim_json_int(js, "rx_order"));
	EXPECT_EQ(1, telsim_json_int(js, "rx_dup"));
	EXPECT_EQ(0, telsim_json_int(js, "rx_lost")); // the late one filled the gap
	EXPECT_GE(telsim_json_int(js, "tx"), 5);
	// every good packet's one-way delay was taken
	std::string vs;
	ASSERT_EQ(0, telsim_cmd(&sim, "voice stat", &vs));
	// The delay count equals rx_ok: only the four good packets have their delay measured.
	EXPECT_EQ(4, telsim_json_int(vs, "delays")) << vs;
	EXPECT_GT(atof(telsim_json_raw(vs, "max_us").c_str()), 0.0) << vs;
	EXPECT_EQ(9, telsim_json_int(js, "nPks")); // the jitter buffer saw them

	// coder stopped: the stream ends
	ASSERT_EQ(0, devio_ioctl(fd, IFX_TAPI_ENC_STOP, 0));
	uint8_t buf[512];
	while (readable_within(fd, 60))
		devio_read(fd, buf, sizeof(buf));
	EXPECT_FALSE(readable_within(fd, 100));
	devio_close(fd);

	// opened non-blocking, an empty stream says so instead of waiting
	fd = devio_open(node("vin12").c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	errno = 0;
	// On a node opened with O_NONBLOCK, an empty stream makes read fail at once with EAGAIN
	// instead of waiting.
	EXPECT_EQ(-1, devio_read(fd, buf, sizeof(buf)));
	EXPECT_EQ(EAGAIN, errno);
	devio_close(fd);
}

TEST_F(SimTest, RequestLogRecordsNodeRequestAndArguments)
{
	start({"--board", "3:v---"});
	int chip = devio_open(node("vin10").c_str(), O_RDWR);
	int chan = devio_open(node("vin11").c_str(), O_RDWR);
	ASSERT_GE(chip, 0);
	ASSERT_GE(chan, 0);
	// The GPIO record's two values drive reserve, set and release. The log below shows each
	// request's record bytes in hex.
	vin_gpio_t g = {0, 0x88, 0};
	ASSERT_EQ(0, devio_ioctl(chip, FIO_VINETIC_GPIO_RESERVE, (unsigned long)&g));
	g.first = 0x08;
	g.second = 0x88;
	ASSERT_EQ(0, devio_ioctl(chip, FIO_VINETIC_GPIO_SET, (unsigned long)&g));
	ASSERT_EQ(0, devio_ioctl(chip, FIO_VINETIC_GPIO_RELEASE, (unsigned long)&g));
	// Releasing a second time is refused: the log entry for it shows result -1 and errno 22.
	EXPECT_EQ(-1,
		  devio_ioctl(chip, FIO_VINETIC_GPIO_RELEASE, (unsigned long)&g)); // not reserved
	ASSERT_EQ(0, devio_ioctl(chan, IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_STANDBY));
	// A request code known to neither driver fails and is logged under the name "unknown".
	EXPECT_EQ(-1, devio_ioctl(chan, 0xC0047199u, 0)); // unknown to the drivers
	devio_close(chan);
	devio_close(chip);

	std::vector<telsim_log_entry> log = telsim_log(&sim);
	// Each line holds the node, the request name, its code, the argument, the result and the
	// errno. "v:" is a plain value (opens log their flags; 2 is O_RDWR on Linux), "x:" is the
	// record's bytes in hex, and "-" means no argument.
	std::vector<std::string> want = {
		"vin10 open 0x00000000 v:2 0 0",
		"vin11 open 0x00000000 v:2 0 0",
		"vin10 FIO_VINETIC_GPIO_RESERVE 0x2000562b x:0000000088000000 0 0",
		"vin10 FIO_VINETIC_GPIO_SET 0x2000562d x:0000000008008800 0 0",
		"vin10 FIO_VINETIC_GPIO_RELEASE 0x2000562f x:0000000008008800 0 0",
		"vin10 FIO_VINETIC_GPIO_RELEASE 0x2000562f x:0000000008008800 -1 22",
		"vin11 IFX_TAPI_LINE_FEED_SET 0x20007101 v:2 0 0",
		"vin11 unknown 0xc0047199 v:0 -1 22",
		"vin11 close 0x00000000 - 0 0",
		"vin10 close 0x00000000 - 0 0",
	};
	ASSERT_EQ(want.size(), log.size());
	for (size_t i = 0; i < want.size(); i++) {
		// Drops the leading field, the entry's running number, so the comparison does not depend
		// on how many entries earlier runs logged.
		std::string l = log[i].line.substr(log[i].line.find(' ') + 1);
		EXPECT_EQ(want[i], l);
	}
	EXPECT_EQ("2w", telsim_json_str(telsim_state(&sim, 9), "wires"));
	EXPECT_EQ("4w", telsim_json_str(telsim_state(&sim, 8), "wires"));
	// the count of entries ever logged is the last one's number, and an
	// emptied log keeps it
	std::string seq = log.back().line.substr(0, log.back().line.find(' ')) + "\n", n;
	ASSERT_EQ(0, telsim_cmd(&sim, "log count", &n));
	EXPECT_EQ(seq, n);
	// Clearing empties the entries but does not reset the running number.
	ASSERT_EQ(0, telsim_log_clear(&sim));
	EXPECT_TRUE(telsim_log(&sim).empty());
	ASSERT_EQ(0, telsim_cmd(&sim, "log count", &n));
	EXPECT_EQ(seq, n);
}

TEST_F(SimTest, DownloadsAreRecordedWithTheFileTheyCameFrom)
{
	std::string fw = std::string(telsim_root()) + "/lib/firmware";
	ASSERT_EQ(0, system(("mkdir -p " + fw).c_str()));
	// PRAM large enough to travel outside a datagram
	std::vector<uint8_t> pram(300000), dram(5000), cram(700), empty;
	for (size_t i = 0; i < pram.size(); i++)
		pram[i] = (uint8_t)(i * 31 + 7);
	for (size_t i = 0; i < dram.size(); i++)
		dram[i] = (uint8_t)(i * 17 + 1);
	for (size_t i = 0; i < cram.size(); i++)
		cram[i] = (uint8_t)(i * 5 + 3);
	struct {
		const char *name;
		const std::vector<uint8_t> *data;
	} files[] = {{"pramfw.bin", &pram},
		     {"dramfw.bin", &dram},
		     {"cramfw_fxs.bin", &cram},
		     {"cramfw_vfn4.bin", &empty}};
	for (const auto &f : files) {
		FILE *fp = fopen((fw + "/" + f.name).c_str(), "wb");
		ASSERT_NE(nullptr, fp);
		if (!f.data->empty())
			fwrite(f.data->data(), 1, f.data->size(), fp);
		fclose(fp);
	}
	start({"--board", "3:s---"});
	int fd = devio_open(node("vin11").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	tapi_fw_block_t blk;
	memset(&blk, 0, sizeof(blk));
	blk.pram = pram.data();
	blk.pram_size = (uint32_t)pram.size();
	blk.dram = dram.data();
	blk.dram_size = (uint32_t)dram.size();
	blk.cram = cram.data();
	blk.cram_size = (uint32_t)cram.size();
	tapi_ch_init_t ci;
	memset(&ci, 0, sizeof(ci));
	// The init record only points at the block, and the block points at three buffers. All three
	// must reach the simulator for it to name the matching firmware files.
	ci.mode = 1;
	ci.fw = &blk;
	ASSERT_EQ(0, devio_ioctl(fd, IFX_TAPI_CH_INIT, (unsigned long)&ci));
	vin_bbd_download_t d = {cram.data(), (uint32_t)cram.size()};
	ASSERT_EQ(0, devio_ioctl(fd, FIO_VINETIC_BBD_DOWNLOAD, (unsigned long)&d));
	std::string js = telsim_state(&sim, 9);
	EXPECT_EQ("pramfw.bin", telsim_json_str(js, "fw_pram_file")) << js;
	EXPECT_EQ("dramfw.bin", telsim_json_str(js, "fw_dram_file"));
	EXPECT_EQ(700, telsim_json_int(js, "cram_size"));
	EXPECT_EQ("cramfw_fxs.bin", telsim_json_str(js, "cram_file"));

	// an empty block is a download too
	vin_bbd_download_t e = {nullptr, 0};
	ASSERT_EQ(0, devio_ioctl(fd, FIO_VINETIC_BBD_DOWNLOAD, (unsigned long)&e));
	js = telsim_state(&sim, 9);
	EXPECT_EQ(2, telsim_json_int(js, "cram_loads"));
	EXPECT_EQ("cramfw_vfn4.bin", telsim_json_str(js, "cram_file"));

	// the log holds the router's record layout and the buffer sizes
	std::vector<telsim_log_entry> log =
		telsim_log_filter(telsim_log(&sim), "vin11", "IFX_TAPI_CH_INIT");
	ASSERT_EQ(1u, log.size());
	// The logged argument lists the three pointed-to buffer sizes in order: 300000 + 5000 + 700.
	EXPECT_NE(std::string::npos, log[0].arg.find("+300000+5000+700")) << log[0].arg;
	// The logged record is expected to be 8 + 56 bytes long.
	EXPECT_EQ(8u + 56u, telsim_arg_bytes(log[0]).size());
	devio_close(fd);
}

TEST(DevioTest, PlainFilesAndBadPointers)
{
	char path[] = "/tmp/devio_plain.XXXXXX";
	int tmp = mkstemp(path);
	ASSERT_GE(tmp, 0);
	ASSERT_EQ(3, write(tmp, "abc", 3));
	close(tmp);
	// A path that is not a simulator node is opened as an ordinary file, and read returns the
	// file's bytes.
	int fd = devio_open(path, O_RDONLY);
	ASSERT_GE(fd, 0);
	// Four zeroed bytes leave a NUL after the three read, so EXPECT_STREQ sees a terminated
	// string.
	char b[4] = {0};
	EXPECT_EQ(3, devio_read(fd, b, sizeof(b)));
	EXPECT_STREQ("abc", b);
	EXPECT_EQ(0, devio_close(fd));
	unlink(path);
	errno = 0;
	EXPECT_EQ(-1, devio_open("/nonexistent/dev/vin10", O_RDWR));
	EXPECT_EQ(ENOENT, errno);
}

TEST_F(SimTest, NullRecordPointerIsAFault)
{
	start({"--board", "3:s---"});
	int fd = devio_open(node("vin10").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	errno = 0;
	// A null record address on a request that must write a record back fails with EFAULT, as a
	// kernel copy to a bad user pointer would.
	EXPECT_EQ(-1, devio_ioctl(fd, IFX_TAPI_EVENT_GET, 0));
	EXPECT_EQ(EFAULT, errno);
	devio_close(fd);
}

} // namespace

namespace {

std::string read_text(const std::string &path)
{
	FILE *fp = fopen(path.c_str(), "r");
	if (!fp)
		return "<none>";
	char b[4096] = {0};
	size_t n = fread(b, 1, sizeof(b) - 1, fp);
	fclose(fp);
	return std::string(b, n);
}

// Returns 0 after closing a successful open, otherwise the errno of the failed open. errno is
// cleared first so a stale value cannot leak into the result.
int open_errno(const char *name)
{
	errno = 0;
	int fd = devio_open(node(name).c_str(), O_RDWR);
	if (fd >= 0) {
		devio_close(fd);
		return 0;
	}
	return errno;
}

struct BringupTest : SimTest {};

TEST_F(BringupTest, ModulesNodesAndShellCommands)
{
	// In bring-up mode no module is loaded and no node exists yet. The board driver's major file
	// is absent and qvatab opens with ENOENT, while the PCI listing already shows the board.
	start({"--bringup", "--board", "3:s-o-"});
	std::string major = std::string(telsim_root()) + "/proc/driver/qvatab/major";
	EXPECT_EQ("<none>", read_text(major));
	EXPECT_EQ(ENOENT, open_errno("qvatab"));
	// devio_system returns a wait status like system(): 0 when the shell exits 0, and 1 << 8 when
	// it exits 1.
	EXPECT_EQ(0, devio_system("cat /proc/pci | grep 0055:009c > /dev/null || exit 1"));

	// the board driver publishes its major; the node made from it serves
	EXPECT_EQ(0, devio_system("modprobe drv_qvatab"));
	// Loading the board driver publishes major 254. A node made with that major serves, and making
	// it a second time fails with EEXIST.
	EXPECT_EQ("254\n", read_text(major));
	EXPECT_EQ(0, devio_mknod(node("qvatab").c_str(), S_IFCHR | 0664, makedev(254, 0)));
	EXPECT_EQ(0, open_errno("qvatab"));
	errno = 0;
	EXPECT_EQ(-1, devio_mknod(node("qvatab").c_str(), S_IFCHR | 0664, makedev(254, 0)));
	EXPECT_EQ(EEXIST, errno);

	// the chip driver needs the TAPI driver under it
	EXPECT_EQ(1 << 8, devio_system("modprobe drv_vinetic"));
	for (const char *m : {"modprobe drv_tapi", "modprobe drv_vinetic", "modprobe drv_daa"})
		EXPECT_EQ(0, devio_system(m)) << m;

	// Each node is made with the listed major and minor and then opened. vin12 gets a minor no
	// driver serves, and vin30 names a third chip that the board "3:s-o-" does not have; both open
	// with ENXIO.
	struct {
		const char *name;
		unsigned major, minor;
		int open_err; // after mknod
	} nodes[] = {
		{"vin10", 121, 10, 0},     {"vin11", 121, 11, 0},
		{"vin12", 121, 13, ENXIO}, // wrong minor: no driver behind it
		{"vin20", 121, 20, 0},     {"vin30", 121, 30, ENXIO}, // no third chip
	};
	for (const auto &n : nodes) {
		EXPECT_EQ(0, devio_mknod(node(n.name).c_str(), S_IFCHR | 0664,
					 makedev(n.major, n.minor)))
			<< n.name;
		EXPECT_EQ(n.open_err, open_errno(n.name)) << n.name;
	}

	// unloading leaves the nodes without a driver; rm removes them
	EXPECT_EQ(0, devio_system("modprobe -r drv_daa"));
	EXPECT_EQ(0, devio_system("modprobe -r drv_vinetic"));
	EXPECT_EQ(ENXIO, open_errno("vin10"));
	EXPECT_EQ(0, open_errno("qvatab"));
	EXPECT_EQ(0, devio_system("modprobe -r drv_qvatab"));
	EXPECT_EQ("<none>", read_text(major));
	EXPECT_EQ(ENXIO, open_errno("qvatab"));
	// After rm the nodes are gone entirely, so opens fail with ENOENT instead of ENXIO.
	EXPECT_EQ(0, devio_system("rm -f /dev/vin*"));
	for (const auto &n : nodes)
		EXPECT_EQ(ENOENT, open_errno(n.name)) << n.name;

	// nothing else reaches a shell; an armed status comes back once
	EXPECT_EQ(127 << 8, devio_system("touch /tmp/should-not-exist"));
	// Arms status 256 for the next matching command only: the first modprobe gets it and the
	// repeat gets 0.
	cmd("sysfail 256 modprobe drv_qvatab");
	EXPECT_EQ(256, devio_system("modprobe drv_qvatab"));
	EXPECT_EQ(0, devio_system("modprobe drv_qvatab"));

	std::vector<telsim_log_entry> sh = telsim_log_filter(telsim_log(&sim), "sh", "system");
	ASSERT_FALSE(sh.empty());
	// Entry 1 is the first modprobe drv_qvatab, since entry 0 is the PCI grep. Spaces in the
	// logged command appear as %20.
	EXPECT_EQ("s:modprobe%20drv_qvatab", sh[1].arg);
	EXPECT_EQ(0, sh[1].result);
	std::vector<telsim_log_entry> mk = telsim_log_filter(telsim_log(&sim), "vin12", "mknod");
	ASSERT_EQ(1u, mk.size());
	// The mknod argument is the mode in octal (S_IFCHR | 0664 is 020664), then the major and
	// minor, and it is logged once, for vin12.
	EXPECT_EQ("m:20664,121,13", mk[0].arg);
}

TEST_F(BringupTest, NoBoardOnTheBus)
{
	start({});
	// With no boards the PCI listing lacks the device, so grep fails and the shell exits 1.
	EXPECT_EQ(1 << 8, devio_system("cat /proc/pci | grep 0055:009c > /dev/null || exit 1"));
	telsim_stop(&sim);
	errno = 0;
	// Once the simulator is stopped, devio_system has nothing to reach and returns -1.
	EXPECT_EQ(-1, devio_system("modprobe drv_qvatab")); // no simulator
}

} // namespace

#ifdef TSIM_WITH_KERNEL
namespace {

TEST_F(SimTest, BoardNodeThroughTheRealDriver)
{
	// the driver's index order follows its board table, not the options
	start({"--kernel", "--board", "3:0x00c6", "--board", "2:ss--"});
	int fd = devio_open(node("qvatab").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	int32_t count = -1;
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count));
	EXPECT_EQ(2, count);
	struct {
		int first;
		unsigned kinds[4];
	} want[] = {{0, {3, 3, 0, 0}}, {8, {2, 1, 0, 3}}};
	for (int i = 0; i < 2; i++) {
		board_params_t bp;
		memset(&bp, 0, sizeof(bp));
		bp.index = (unsigned char)i;
		ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
		EXPECT_EQ(1, bp.present);
		EXPECT_EQ(want[i].first, bp.devs[0].even_port);
		for (int p = 0; p < 4; p++)
			EXPECT_EQ(want[i].kinds[p], bp.devs[p].type) << i << "/" << p;
	}
	errno = 0;
	// A request code the board driver does not handle fails with EPERM, as on the simulator's own
	// board node.
	EXPECT_EQ(-1, devio_ioctl(fd, 0x20007303u, 0));
	EXPECT_EQ(EPERM, errno);

	// chips are numbered as the library will number them
	std::string lay;
	ASSERT_EQ(0, telsim_cmd(&sim, "layout", &lay));
	EXPECT_NE(
		std::string::npos,
		lay.find(
			"{\"chip\":1,\"kind\":\"FXS\",\"board\":0,\"position\":0,\"ports\":[1,0]}"))
		<< lay;
	EXPECT_NE(
		std::string::npos,
		lay.find("{\"chip\":3,\"kind\":\"VF\",\"board\":1,\"position\":0,\"ports\":[9,8]}"))
		<< lay;

	// the driver's /proc texts, gone with the module
	std::string proc = std::string(telsim_root()) + "/proc/driver/qvatab/";
	// The listing follows the types read above (3 FXS, 2 VF, 1 FXO, 0 none). Board 0 gives FXS on
	// ports 0 to 3; board 1 gives VF on 8 and 9, FXO on 10 and 11, nothing on 12 and 13, and FXS
	// on 14 and 15.
	EXPECT_EQ("00:FXS\n01:FXS\n02:FXS\n03:FXS\n08:VF\n09:VF\n10:FXO\n11:FXO\n14:FXS\n15:FXS\n",
		  read_text(proc + "channels"));
	// Unloading removes the major file and leaves the node unserved. After reloading, the old
	// descriptor is closed and a fresh one opened before querying again.
	EXPECT_EQ(0, devio_system("modprobe -r drv_qvatab"));
	EXPECT_EQ("<none>", read_text(proc + "major"));
	EXPECT_EQ(ENXIO, open_errno("qvatab"));
	EXPECT_EQ(0, devio_system("modprobe drv_qvatab"));
	EXPECT_NE("<none>", read_text(proc + "major"));
	devio_close(fd);
	fd = devio_open(node("qvatab").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count));
	EXPECT_EQ(2, count);

	// a board unplugged right behind the count
	cmd("vanish 1");
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count));
	EXPECT_EQ(2, count);
	board_params_t bp;
	memset(&bp, 0, sizeof(bp));
	bp.index = 1;
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
	EXPECT_EQ(0, bp.present);
	memset(&bp, 0, sizeof(bp));
	ASSERT_EQ(0, devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp));
	EXPECT_EQ(1, bp.present);
	EXPECT_EQ(1, bp.changed);
	devio_close(fd);

	// with the stand-in's threads running, SIGTERM still ends it cleanly
	EXPECT_EQ(0, telsim_stop(&sim));
	struct stat st;
	EXPECT_NE(0, lstat(node("qvatab").c_str(), &st));
	EXPECT_NE(0, lstat((proc + "major").c_str(), &st));
}

// One request on a node with exactly `len` record bytes, as a program's
// ioctl with a short buffer arrives (the device I/O of the library always
// sends whole records).  The result, or -100 when the node is not there.
int raw_request(const std::string &path, uint32_t request, size_t len, int *err)
{
	// Opens its own connection instead of using devio_open, so it can send a record shorter than
	// the request's type.
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	// snprintf truncates a path that is too long for sun_path instead of overrunning it.
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
	if (s < 0 || connect(s, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		if (s >= 0)
			close(s);
		return -100;
	}
	devio_hello_t h;
	memset(&h, 0, sizeof(h));
	h.magic = DEVIO_MAGIC;
	h.op = DEVIO_OP_HELLO;
	h.pid = (int32_t)getpid();
	h.flags = O_RDWR;
	h.role = DEVIO_ROLE_OPEN;
	devio_hello_reply_t hr;
	unsigned char back[256];
	if (send(s, &h, sizeof(h), 0) != (ssize_t)sizeof(h) ||
	    recv(s, &hr, sizeof(hr), 0) != (ssize_t)sizeof(hr) || hr.result != 0) {
		close(s);
		return -100;
	}
	// The record area is filled with 0x5A, and the header is then copied over the front; the
	// request goes out as one message of header plus len bytes.
	std::vector<unsigned char> msg(sizeof(devio_msg_t) + len, 0x5A);
	devio_msg_t m;
	memset(&m, 0, sizeof(m));
	m.magic = DEVIO_MAGIC;
	m.op = DEVIO_OP_IOCTL;
	m.request = request;
	m.pid = (int32_t)getpid();
	m.len = (uint32_t)len;
	m.seq = 7;
	memcpy(msg.data(), &m, sizeof(m));
	devio_reply_t rep;
	memset(&rep, 0, sizeof(rep));
	if (send(s, msg.data(), msg.size(), 0) != (ssize_t)msg.size() ||
	    recv(s, back, sizeof(back), 0) < (ssize_t)sizeof(rep)) {
		close(s);
		return -100;
	}
	memcpy(&rep, back, sizeof(rep));
	close(s);
	*err = rep.err;
	return rep.result;
}

TEST_F(SimTest, ShortBoardRecordsReachTheDriver)
{
	start({"--kernel", "--board", "3:s---"});
	const struct {
		uint32_t req;
		size_t len;
		const char *line;
	} rows[] = {
		{QVAB_GET_BOARD_PARAMS, 0, "copy_from_user"},
		{QVAB_GET_BOARD_PARAMS, 10, "copy_from_user"},
		{QVAB_GET_BOARD_PARAMS, 55, "copy_from_user"},
		{QVAB_GET_BOARDS_COUNT, 0, "copy_to_user"},
		{QVAB_GET_BOARDS_COUNT, 3, "copy_to_user"},
	};
	// Each too-short record must fail with EPERM and add exactly one kernel log line naming the
	// copy that failed. The log is compared whole, before and after, so any other line fails the
	// row.
	for (const auto &r : rows) {
		SCOPED_TRACE(r.len);
		std::string before, after;
		ASSERT_EQ(0, telsim_cmd(&sim, "klog", &before));
		int err = 0;
		EXPECT_EQ(-1, raw_request(node("qvatab"), r.req, r.len, &err));
		EXPECT_EQ(EPERM, err); // the driver's -1
		ASSERT_EQ(0, telsim_cmd(&sim, "klog", &after));
		EXPECT_EQ(before + "<3>qvatab: ERROR : " + r.line + "(...) failed\n", after);
	}
	// a whole record still works on the same node
	int err = 0;
	// The count needs four bytes: 0 and 3 failed above, and exactly 4 succeeds on the same node.
	EXPECT_EQ(0, raw_request(node("qvatab"), QVAB_GET_BOARDS_COUNT, 4, &err));
	EXPECT_EQ(0, telsim_stop(&sim));
}

#ifdef KXT_FAULT_DIR
// A board driver that leaves a resource at unload or reports a BUG on the
// way out fails modprobe -r and the simulator's exit status; a clean one
// does neither.  Small modules of the stand-in's catch matrix stand in for
// the board driver here.
TEST_F(SimTest, DriverFaultsFailModprobeAndTheSimulator)
{
	const struct {
		const char *module;
		int modprobe; // system() status of modprobe -r
		int exit;     // the simulator's
	} rows[] = {
		{"none", 0, 0},
		{"leak_mem", 1 << 8, 1},
		{"double_free", 1 << 8, 1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.module);
		std::string path = std::string(KXT_FAULT_DIR) + "/kxt_fault_" + r.module + ".so";
		// The module path is set only around start(), so the next row's start, or any later test,
		// does not inherit it.
		setenv("KX_QVATAB_MODULE", path.c_str(), 1);
		start({"--kernel", "--board", "3:s---"});
		unsetenv("KX_QVATAB_MODULE");
		EXPECT_EQ(r.modprobe, devio_system("modprobe -r drv_qvatab"));
		std::string mods;
		ASSERT_EQ(0, telsim_cmd(&sim, "modules", &mods));
		// Whatever modprobe -r returned, the module must be listed as unloaded afterwards.
		EXPECT_NE(std::string::npos, mods.find("\"drv_qvatab\":false"))
			<< mods; // gone all the same
		// telsim_stop returns the simulator's exit status: 0 for "none" and 1 when the module
		// misbehaved at unload.
		EXPECT_EQ(r.exit, telsim_stop(&sim));
	}
	// a fault that shows only when the kernel ends counts too
	setenv("KX_QVATAB_MODULE",
	       (std::string(KXT_FAULT_DIR) + "/kxt_fault_leak_timer.so").c_str(), 1);
	start({"--kernel", "--board", "3:s---"});
	unsetenv("KX_QVATAB_MODULE");
	// This module's problem shows only when the simulator ends, so it affects the exit status
	// without a modprobe -r.
	EXPECT_EQ(1, telsim_stop(&sim));
}
#endif

} // namespace
#endif

namespace {

// What each channel request leaves in the port's state, and what the
// drivers refuse.
TEST_F(SimTest, ChannelRequestsShowInThePortState)
{
	start({"--board", "3:o---"});
	// This test reads port 9's state, which is where requests on vin11 land in this layout.
	int fd = devio_open(node("vin11").c_str(), O_RDWR); // port 9
	ASSERT_GE(fd, 0);
	tapi_fxo_dial_cfg_t dc = {100, 100, 1};
	tapi_fxo_dial_t dg;
	memset(&dg, 0, sizeof(dg));
	dg.count = 2;
	dg.digits[0] = '5';
	dg.digits[1] = '#';
	tapi_gain_t gain = {-24, 6};
	tapi_jb_cfg_t jb = {2, 2, 1, 16, 480, 80, 1600};
	tapi_wlec_cfg_t wl = {1, 2, 16, 0, 4};
	tapi_dec_cfg_t dec = {1};
	tapi_line_type_t lt;
	memset(&lt, 0, sizeof(lt));
	lt.type = IFX_TAPI_LINE_TYPE_FXO;
	lt.daa = 5;
	tapi_sig_t on = {IFX_TAPI_SIG_DTMF_ALM | IFX_TAPI_SIG_FAX, 0},
		   off = {IFX_TAPI_SIG_DTMF_ALM, 0};
	uint32_t osi = 600;
	// Each row is checked right after its own request, so a later row may overwrite a key an
	// earlier one set: ring goes 1 then 0, and tone goes 0 then 3.
	struct {
		uint32_t req;
		unsigned long arg; // value, or a record's address
		const char *key;
		const char *want; // raw JSON value after the request
	} rows[] = {
		{IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_DISABLED, "feed_name", "\"disabled\""},
		{IFX_TAPI_RING_START, 0, "ring", "1"},
		{IFX_TAPI_RING_STOP, 0, "ring", "0"},
		{IFX_TAPI_TONE_DIALTONE_PLAY, 0, "tone_name", "\"dial\""},
		{IFX_TAPI_TONE_LOCAL_PLAY, 0, "tone", "0"},
		{IFX_TAPI_TONE_RINGBACK_PLAY, 0, "tone", "3"},
		{IFX_TAPI_TONE_LOCAL_PLAY, 11, "tone_local", "11"},
		{IFX_TAPI_TONE_NET_PLAY, 27, "tone_net", "27"},
		{IFX_TAPI_FXO_HOOK_SET, IFX_TAPI_FXO_HOOK_OFFHOOK, "hook", "1"},
		{IFX_TAPI_FXO_DIAL_CFG_SET, (unsigned long)&dc, "dial_cfg",
		 "{\"first\":100,\"second\":100,\"mode\":1}"},
		{IFX_TAPI_FXO_DIAL_START, (unsigned long)&dg, "dialled", "\"5#\""},
		{IFX_TAPI_ENC_VAD_CFG_SET, 3, "vad", "3"},
		{IFX_TAPI_PHONE_VOLUME_SET, (unsigned long)&gain, "enc_gain", "-24"},
		{IFX_TAPI_COD_HP_SET, 1, "hpf", "1"},
		{IFX_TAPI_DEC_CFG_SET, (unsigned long)&dec, "dec_bitpack", "1"},
		{IFX_TAPI_JB_CFG_SET, (unsigned long)&jb, "jb",
		 "{\"type\":2,\"pkt_adaption\":2,\"local_adaption\":1,\"scaling\":16,\"init\":480,\"min\":80,\"max\":1600}"},
		{IFX_TAPI_WLEC_PHONE_CFG_SET, (unsigned long)&wl, "wlec",
		 "{\"type\":1,\"nlp\":2,\"w1\":16,\"w2\":0,\"w3\":4}"},
		{IFX_TAPI_ENC_TYPE_SET, IFX_TAPI_COD_TYPE_ALAW, "enc_type", "9"},
		{IFX_TAPI_ENC_HOLD, 1, "hold", "1"},
		{IFX_TAPI_LINE_TYPE_SET, (unsigned long)&lt, "line_daa", "5"},
		{IFX_TAPI_SIG_DETECT_ENABLE, (unsigned long)&on, "sig_mask", "274726936"},
		{IFX_TAPI_SIG_DETECT_DISABLE, (unsigned long)&off, "sig_mask", "6291480"},
		{IFX_TAPI_FXO_OSI_CFG_SET, (unsigned long)&osi, "osi", "600"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.key);
		ASSERT_EQ(0, devio_ioctl(fd, r.req, r.arg));
		EXPECT_EQ(r.want, telsim_json_raw(telsim_state(&sim, 9), r.key));
	}
	std::string js = telsim_state(&sim, 9);
	// Besides the last dialled string, the state keeps a list of dials, each with its time, digits
	// and the dial settings in force.
	EXPECT_NE(std::string::npos, js.find("\"dials\":[{\"t_ms\":")) << js;
	EXPECT_NE(std::string::npos,
		  js.find("\"digits\":\"5#\",\"first\":100,\"second\":100,\"mode\":1}]"))
		<< js;

	// values no driver knows change nothing
	tapi_fxo_dial_t longer;
	// A count of 31 digits, all '1', is refused, as is a single 'x' and coder 40. Event get and
	// GPIO set succeed on vin10 elsewhere, so here it is the channel node that refuses them.
	memset(&longer, '1', sizeof(longer));
	longer.count = 31;
	tapi_fxo_dial_t badch;
	memset(&badch, 0, sizeof(badch));
	badch.count = 1;
	badch.digits[0] = 'x';
	tapi_enc_cfg_t enc = {40, 1, 0};
	struct {
		uint32_t req;
		unsigned long arg;
	} refused[] = {
		{IFX_TAPI_LINE_FEED_SET, 1},
		{IFX_TAPI_FXO_HOOK_SET, 2},
		{IFX_TAPI_FXO_DIAL_START, (unsigned long)&longer},
		{IFX_TAPI_FXO_DIAL_START, (unsigned long)&badch},
		{IFX_TAPI_ENC_CFG_SET, (unsigned long)&enc},
		{IFX_TAPI_EVENT_GET, (unsigned long)&dg}, // chip request
		{FIO_VINETIC_GPIO_SET, (unsigned long)&dc},
	};
	for (const auto &r : refused) {
		errno = 0;
		EXPECT_EQ(-1, devio_ioctl(fd, r.req, r.arg)) << std::hex << r.req;
		EXPECT_EQ(EINVAL, errno) << std::hex << r.req;
	}
	// After the refusals, the state still holds what the rows left. enc stays null because no
	// encoder configuration succeeded in this test.
	js = telsim_state(&sim, 9);
	EXPECT_EQ(IFX_TAPI_LINE_FEED_DISABLED, telsim_json_int(js, "feed"));
	EXPECT_EQ(1, telsim_json_int(js, "hook"));
	EXPECT_EQ("5#", telsim_json_str(js, "dialled"));
	EXPECT_EQ("null", telsim_json_raw(js, "enc"));

	// the statistics the driver reports, as a test set them
	cmd("stat 9 nPks 500 nInv 3 BS 480 nRecvBytesL 80000 lost_word 0x1234 psent 42");
	tapi_jb_stat_t jbs;
	// Both records are filled with 0xee first, so every field the driver does not write would show
	// up, reserved1[0] included.
	memset(&jbs, 0xee, sizeof(jbs));
	ASSERT_EQ(0, devio_ioctl(fd, IFX_TAPI_JB_STATISTICS_GET, (unsigned long)&jbs));
	EXPECT_EQ(2, jbs.type); // adaptive, from the jitter-buffer settings
	EXPECT_EQ(500u, jbs.nPks);
	EXPECT_EQ(3, jbs.nInv);
	EXPECT_EQ(480, jbs.BS);
	EXPECT_EQ(80000u, jbs.nRecvBytesL);
	EXPECT_EQ(0, jbs.reserved1[0]);
	tapi_rtcp_stat_t rs;
	memset(&rs, 0xee, sizeof(rs));
	ASSERT_EQ(0, devio_ioctl(fd, IFX_TAPI_PKT_RTCP_STATISTICS_GET, (unsigned long)&rs));
	// The simulator's lost_word value comes back in the RTCP record's lost field.
	EXPECT_EQ(0x1234u, rs.lost);
	EXPECT_EQ(42u, rs.psent);
	devio_close(fd);
}

// A node whose driver takes a request and never answers: the request
// fails with ETIMEDOUT once the time-out has run, and the late answer,
// when it comes, is not taken for the next request's.
TEST(DevioTimeout, UnansweredRequestTimesOutAndItsLateAnswerIsDropped)
{
	char dir[] = "/tmp/kxdevioXXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string path = std::string(dir) + "/board";
	// A bare socket stands in for a driver, so the test controls exactly when and in what order
	// replies are sent.
	int ls = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
	ASSERT_EQ(0, bind(ls, (struct sockaddr *)&sa, sizeof(sa)));
	ASSERT_EQ(0, listen(ls, 1));
	std::thread drv([ls] {
		int c = accept(ls, nullptr, nullptr);
		devio_hello_t h;
		if (c < 0 || recv(c, &h, sizeof(h), 0) != (ssize_t)sizeof(h))
			return;
		devio_hello_reply_t hr = {DEVIO_MAGIC, 0, 0, TAPI_NODE_BOARD};
		send(c, &hr, sizeof(hr), MSG_NOSIGNAL);
		// The thread reads both requests before answering either. The second request is sent only
		// after the first has timed out, so the first request must time out.
		devio_msg_t first, second;
		if (recv(c, &first, sizeof(first), 0) < (ssize_t)sizeof(first) ||
		    recv(c, &second, sizeof(second), 0) < (ssize_t)sizeof(second)) {
			close(c);
			return;
		}
		// the first request's answer comes only now, before the second's
		devio_reply_t late = {DEVIO_MAGIC, 11, 0, 0, first.seq};
		devio_reply_t rep = {DEVIO_MAGIC, 22, 0, 0, second.seq};
		send(c, &late, sizeof(late), MSG_NOSIGNAL);
		send(c, &rep, sizeof(rep), MSG_NOSIGNAL);
		char b[64];
		// Keeps the connection open until the client closes it, so devio_close is not disturbed by
		// an early hang-up.
		while (recv(c, b, sizeof(b), 0) > 0) {
		}
		close(c);
	});
	int fd = devio_open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	errno = 0;
	EXPECT_EQ(-1, devio_ioctl(fd, IFX_TAPI_RING_START, 0));
	EXPECT_EQ(ETIMEDOUT, errno);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	double waited = (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
	// The wait must be at least the time-out, less 0.1 s of slack, and under twice the time-out.
	EXPECT_GE(waited, DEVIO_TIMEOUT_MS / 1000.0 - 0.1);
	EXPECT_LT(waited, 2 * DEVIO_TIMEOUT_MS / 1000.0);
	// Getting 22 rather than 11 shows the late answer to the first request was discarded instead
	// of being returned for the second.
	EXPECT_EQ(22, devio_ioctl(fd, IFX_TAPI_RING_START, 0));
	EXPECT_EQ(0, devio_close(fd));
	drv.join();
	close(ls);
	unlink(path.c_str());
	rmdir(dir);
}

} // namespace
