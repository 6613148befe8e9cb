/* kelp's control socket: requests and answers through a bound client, the
 * socket's set-up and removal, the answer buffer and the client routine. */
#include "conf_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "kelp_server_if.h"

namespace {

// Builds the answer expected for a channel whose jitter-buffer counters are all zero; %02d writes
// the channel as two digits, so port 3 appears as "03".
std::string zero_jb_json(int port)
{
	char buf[1024];
	snprintf(
		buf, sizeof(buf),
		"{\"chanid\": \"%02d\",\"state\":\"Down\",\"con_N\":\"0\",\"JB statistics\":{\"tp\":\"fixed\",\n"
		"\"PksAvg\":\"0\",\"invPC\":\"0.00\",\"latePC\":\"0.00\",\"earlyPC\":\"0.00\",\"resyncPC\":\"0.00\",\n"
		"\"BS\":\"0\",\"maxBS\":\"0\",\"minBS\":\"0\",\"POD\":\"0\",\"maxPOD\":\"0\",\"minPOD\":\"0\",\n"
		"\"nPks\":\"0\",\"nInv\":\"0\",\"nLate\":\"0\",\"nEarly\":\"0\",\"nResync\":\"0\",\n"
		"\"nIsUn\":\"0\",\"nIsNoUn\":\"0\",\"nIsIncr\":\"0\",\n"
		"\"nSkDecr\":\"0\",\"nDsDecr\":\"0\",\"nDsOwrf\":\"0\",\n"
		"\"nSid\":\"0\",\"nRecvBytesH\":\"0\",\"nRecvBytesL\":\"0\"}}\n",
		port);
	return buf;
}

// Answer expected for channel 2, whose counters SetUp fills in. Buffer sizes appear as one eighth
// of the stored value (BS 80 becomes "10", maxBS 160 becomes "20"), tp 1 appears as "adaptive",
// and percentages keep two decimals (1.5 becomes "1.50").
const std::string JB2_JSON =
	"{\"chanid\": \"02\",\"state\":\"Down\",\"con_N\":\"3\",\"JB statistics\":{\"tp\":\"adaptive\",\n"
	"\"PksAvg\":\"1500\",\"invPC\":\"1.50\",\"latePC\":\"0.25\",\"earlyPC\":\"0.00\",\"resyncPC\":\"12.50\",\n"
	"\"BS\":\"10\",\"maxBS\":\"20\",\"minBS\":\"1\",\"POD\":\"30\",\"maxPOD\":\"60\",\"minPOD\":\"10\",\n"
	"\"nPks\":\"4000000000\",\"nInv\":\"1\",\"nLate\":\"2\",\"nEarly\":\"3\",\"nResync\":\"4\",\n"
	"\"nIsUn\":\"5\",\"nIsNoUn\":\"6\",\"nIsIncr\":\"7\",\n"
	"\"nSkDecr\":\"8\",\"nDsDecr\":\"9\",\"nDsOwrf\":\"10\",\n"
	"\"nSid\":\"11\",\"nRecvBytesH\":\"1\",\"nRecvBytesL\":\"4294967295\"}}\n";

// The cli form of the same channel drops PksAvg, the percentages and the received-byte words, and
// shows the size and delay ranges as "(min - max)".
const std::string JB2_CLI =
	"Channel:02 (Down)\nConnecions number: 3\nJitter Buffer Type: adaptive\n"
	"Jitter Buffer Size: 10 (1 - 20)\nPlayout Delay: 30 (10 - 60)\nPackets Number: 4000000000\n"
	"Packets Invalid: 1\nPackets Late: 2\nPackets Early: 3\nResynchronizations: 4\n"
	"Injected Samples (JB Underflows): 5\nInjected Samples (JB Not Underflows): 6\n"
	"Injected Samples (JB Increments): 7\nSkipped Lost Samples (JB Decrements): 8\n"
	"Dropped Samples (JB Decrements): 9\nDropped Samples (JB Overflows): 10\nComfort Noise Samples: 11\n";

// Channel 2 has con_N 3 because SetUp sets it on that channel alone; every other channel expects
// 0.
std::string rtcp_json(int port, const char *ssrc, const char *rest)
{
	char buf[512];
	snprintf(buf, sizeof(buf),
		 "{\"chanid\": \"%02d\",\"isUp\":\"NO\",\"con_N\":\"%d\",\"RTCP statistics\":{\n"
		 "\"ssrc\":\"%s\",%s}}\n",
		 port, port == 2 ? 3 : 0, ssrc, rest);
	return buf;
}

// rtp_ts and jitter appear as eight hex digits and fraction as two, even when they are zero.
const char *RTCP_ZERO =
	"\"rtp_ts\":\"0x00000000\",\"psent\":\"0\",\"osent\":\"0\",\n"
	"\"fraction\":\"0x00\",\"lost\":\"0\",\"last_seq\":\"0\",\"jitter\":\"0x00000000\"";
// Matches channel 5 as SetUp fills it: rtp_ts 0x10 becomes "0x00000010" and fraction 0x1A stays
// "0x1A".
const char *RTCP_5 =
	"\"rtp_ts\":\"0x00000010\",\"psent\":\"100\",\"osent\":\"16000\",\n"
	"\"fraction\":\"0x1A\",\"lost\":\"7\",\"last_seq\":\"65535\",\"jitter\":\"0x00000020\"";

// The summary with no channel up; "0 / 8" counts the eight channels that the loops over ports 0 to
// 7 expect.
const std::string JBT_IDLE =
	"Channel up/down: 0 / 8\nPackets Invalid: 0\nPackets Late: 0\nPackets Early: 0\n"
	"Resynchronizations: 0\nInjected Samples (JB Underflows): 0\n"
	"Injected Samples (JB Not Underflows): 0\nInjected Samples (JB Increments): 0\n"
	"Skipped Lost Samples (JB Decrements): 0\nDropped Samples (JB Decrements): 0\n"
	"Dropped Samples (JB Overflows): 0\nComfort Noise Samples: 0\n";

// The answer to any request that cannot be parsed or is too long.
const std::string FAIL = "{\"result\":\"fail\"}\n";

// Serves the control socket inside the test process: the interface is driven only by stepping
// kelp.root, so every wait below steps the root.
class ServerIfTest : public ConfTest {
protected:
	fake_board *board = nullptr;
	kelp_t kelp;
	int client = -1;
	std::string client_path;

	void SetUp() override
	{
		ConfTest::SetUp();
		su_init();
		// Four devices; channels 2 and 5 of the board are then given the counters the expected
		// answers show.
		board = new fake_board(
			{ab_dev_type_FXS, ab_dev_type_FXO, ab_dev_type_VF, ab_dev_type_VF});
		ab_chan_t *c2 = board->ab.pchans[2];
		c2->con_N = 3;
		c2->tp = 1;
		c2->PksAvg = 1500;
		c2->invPC = 1.5;
		c2->latePC = 0.25;
		c2->resyncPC = 12.5;
		c2->BS = 80;
		c2->maxBS = 160;
		c2->minBS = 8;
		c2->POD = 30;
		c2->maxPOD = 60;
		c2->minPOD = 10;
		// Close to the top of a 32-bit unsigned value, so the answer must print it unsigned.
		c2->nPks = 4000000000u;
		c2->nInv = 1;
		c2->nLate = 2;
		c2->nEarly = 3;
		c2->nResync = 4;
		c2->nIsUn = 5;
		c2->nIsNoUn = 6;
		c2->nIsIncr = 7;
		c2->nSkDecr = 8;
		c2->nDsDecr = 9;
		c2->nDsOwrf = 10;
		c2->nSid = 11;
		c2->nRecvBytesH = 1;
		c2->nRecvBytesL = 4294967295u;
		ab_chan_t *c5 = board->ab.pchans[5];
		c5->ssrc = 0xDEADBEEF;
		c5->rtp_ts = 0x10;
		c5->psent = 100;
		c5->osent = 16000;
		c5->fraction = 0x1A;
		c5->lost = 7;
		c5->last_seq = 65535;
		c5->jitter = 0x20;

		// The struct is zeroed and ifd set to -1, the closed state that kelp_destroy_interface
		// leaves (SocketSetUpAndRemoval checks it). TearDown destroys the interface even in tests
		// that never create it.
		memset(&kelp, 0, sizeof(kelp));
		kelp.ifd = -1;
		su_home_init(kelp.home);
		kelp.root = su_root_create(&kelp);
		ASSERT_NE(kelp.root, nullptr);
		kelp.ab = &board->ab;
	}

	// Teardown runs in reverse: the client socket and its file go first, then the interface, and
	// the root is destroyed before its home is deinitialised, with su_deinit last.
	void TearDown() override
	{
		if (client >= 0)
			close(client);
		if (!client_path.empty())
			unlink(client_path.c_str());
		kelp_destroy_interface(&kelp);
		su_root_destroy(kelp.root);
		su_home_deinit(kelp.home);
		delete board;
		su_deinit();
		ConfTest::TearDown();
	}

	// The daemon's own messages name this path without the test root (see the error texts below).
	std::string socket_path() const { return root + "/var/kelp/kelp-socket"; }

	// A datagram client must be bound to its own path, or the answer has no address to go to.
	// TearDown unlinks that file.
	void open_client()
	{
		client = socket(AF_UNIX, SOCK_DGRAM, 0);
		ASSERT_GE(client, 0);
		struct sockaddr_un a;
		memset(&a, 0, sizeof(a));
		a.sun_family = AF_UNIX;
		client_path = root + "/client.sock";
		snprintf(a.sun_path, sizeof(a.sun_path), "%s", client_path.c_str());
		ASSERT_EQ(bind(client, (struct sockaddr *)&a, sizeof(a)), 0) << strerror(errno);
	}

	/* Sends `req` as it is and returns the answer datagram whole. */
	std::string ask(const std::string &req)
	{
		if (client < 0)
			open_client();
		struct sockaddr_un a;
		memset(&a, 0, sizeof(a));
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof(a.sun_path), "%s", socket_path().c_str());
		EXPECT_EQ(
			sendto(client, req.data(), req.size(), 0, (struct sockaddr *)&a, sizeof(a)),
			(ssize_t)req.size());
		// This gives up to 250 steps of 20 ms, about five seconds. Each step lets the root run the
		// socket handler, and the non-blocking recv lets the loop go on stepping. The 64 KiB
		// buffer takes any answer whole, since a datagram larger than the buffer would be cut.
		for (int i = 0; i < 250; i++) {
			su_root_step(kelp.root, 20);
			char buf[65536];
			ssize_t n = recv(client, buf, sizeof(buf), MSG_DONTWAIT);
			if (n >= 0)
				return std::string(buf, (size_t)n);
		}
		ADD_FAILURE() << "no answer to " << req;
		return "";
	}
};

// Appends one NUL. Requests are sent this way, and every answer carries a trailing NUL.
std::string z(const std::string &s)
{
	return s + std::string(1, '\0');
}

TEST_F(ServerIfTest, RequestsAndTheirAnswers)
{
	ASSERT_EQ(kelp_create_interface(&kelp), 0);
	// The expected all-channel JSON is eight objects joined by ",\n" inside "[\n" and "]\n", with
	// channel 2 the only one that is not zero.
	std::string all_json = "[\n";
	std::string all_cli;
	std::string rtcp_all;
	for (int p = 0; p < 8; p++) {
		all_json += (p ? ",\n" : "") + (p == 2 ? JB2_JSON : zero_jb_json(p));
		// The cli answer for all RTCP channels is expected to be the eight JSON objects one after
		// another, with no brackets or commas.
		rtcp_all += p == 5 ? rtcp_json(5, "0xDEADBEEF", RTCP_5)
				   : rtcp_json(p, "0x00000000", RTCP_ZERO);
	}
	all_json += "]\n";
	// Each case holds the request bytes, the expected answer without its NUL, and a text that must
	// appear in the log (empty for none). As the cases show, arguments of jbt are ignored, "abc"
	// reads as channel 0, and 9, 40 and -1 are refused. A 256-byte request passes the length check
	// only when its last byte is NUL: 255 x plus NUL is parsed, but 256 x is refused.
	struct {
		std::string req, answer, log;
	} cases[] = {
		{z("jbt"), JBT_IDLE, ""},
		{z("jbt[x;y]"), JBT_IDLE, ""},
		/* terminated at its length */
		{"jbt", JBT_IDLE, ""},
		{z("get_jb_stat[all;json]"), all_json, ""},
		{z("get_jb_stat[*;*]"), "[\n]\n", ""},
		{z("get_jb_stat[act;json]"), "[\n]\n", ""},
		{z("get_jb_stat[act;cli]"), "", ""},
		{z("get_jb_stat[2;cli]"), JB2_CLI, ""},
		{z("get_jb_stat[2;*]"), JB2_JSON, ""},
		{z("get_jb_stat[abc;json]"), zero_jb_json(0), ""},
		{z("get_jb_stat[40;json]"), "{\"error\":\"wrong chan num 40\"}\n", ""},
		{z("get_jb_stat[9;cli]"), "{\"error\":\"wrong chan num 9\"}\n", ""},
		{z("get_jb_stat[-1;cli]"), "{\"error\":\"wrong chan num -1\"}\n", ""},
		{z("get_rtcp_stat[5;json]"), rtcp_json(5, "0xDEADBEEF", RTCP_5), ""},
		{z("get_rtcp_stat[all;cli]"), rtcp_all, ""},
		{z("get_rtcp_stat[all;json]"),
		 "[\n" + rtcp_json(0, "0x00000000", RTCP_ZERO) + ",\n", ""},
		{z("get_jb_stat[3]"), FAIL, "parsing (get_jb_stat[3]) error: no format given\n\n"},
		{z("get_jb_stat"), FAIL, "parsing (get_jb_stat) error: no channel given\n\n"},
		{z("get_jb_stat[3;xml]"), FAIL,
		 "parsing (get_jb_stat[3;xml]) error: unknown format 'xml' given\n\n"},
		{z("status"), FAIL, "parsing (status) error: unknown command 'status'\n\n"},
		{z("not_a_command"), FAIL, "unknown command 'not_a_command'\n"},
		{z("jbt\n"), FAIL, "parsing (jbt\n) error: unknown command 'jbt\n'\n\n"},
		{z("[jbt]"), FAIL, "error: unknown command 'jbt]'\n"},
		{z(""), FAIL, "parsing () error: no command in msg\n\n"},
		{z("shutdown"), "{\"shutdown\":\"starting\"}\n", ""},
		{z("shutdown"), "{\"shutdown\":\"starting\"}\n", ""},
		{z(std::string(255, 'x')), FAIL, "unknown command 'xxx"},
		{std::string(256, 'x'), FAIL, "error: request too long\n"},
		{z(std::string(300, 'j')), FAIL, "error: request too long\n"},
	};
	// Level 2 lets the parser's error messages reach the captured log that the third column
	// checks.
	su_log_set_level(NULL, 2);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.req);
		// Cleared for each case, so a log match can only come from the current request.
		captured_log().clear();
		std::string got = ask(c.req);
		// Only the start is compared: the array opening and channel 0's object followed by ",\n".
		if (c.req == z("get_rtcp_stat[all;json]")) {
			/* only the start: the rest is the array of every port */
			EXPECT_EQ(got.compare(0, c.answer.size(), c.answer), 0) << got;
			continue;
		}
		/* the answer is its text and one NUL */
		EXPECT_EQ(got, z(c.answer));
		if (!c.log.empty()) {
			EXPECT_TRUE(logged(c.log)) << captured_log();
		}
	}
}

// Covers creation modes, refusal while another daemon holds the socket, replacement of a stale
// socket file, double close, and a directory path that is a plain file.
TEST_F(ServerIfTest, SocketSetUpAndRemoval)
{
	char err[KELP_IF_ERR_LEN];
	// umask 0 makes the stat below see the mode the code asks for (0750) rather than a masked one.
	mode_t old = umask(0);
	ASSERT_EQ(kelp_create_interface(&kelp), 0);
	umask(old);
	struct stat st;
	ASSERT_EQ(stat((root + "/var/kelp").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0750u);
	ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));

	/* a second daemon does not take the socket of a running one */
	int fd = -1;
	// 98 is EADDRINUSE on Linux. The socket of the running interface stays bound, and fd is left
	// at -1.
	EXPECT_EQ(kelp_if_open_socket(&fd, err), -1);
	EXPECT_STREQ(err, "Error: can`t bind socket (98)");
	EXPECT_EQ(fd, -1);
	// The first daemon still answers after the refused second open.
	EXPECT_EQ(ask(z("jbt")), z(JBT_IDLE));

	// Destroying the interface closes the descriptor and removes the socket file.
	kelp_destroy_interface(&kelp);
	EXPECT_EQ(kelp.ifd, -1);
	EXPECT_NE(stat(socket_path().c_str(), &st), 0);

	/* a file left by a killed daemon is replaced */
	int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
	// Binding and closing a socket leaves a socket file with nobody behind it; create must replace
	// that file and serve again.
	struct sockaddr_un a;
	memset(&a, 0, sizeof(a));
	a.sun_family = AF_UNIX;
	snprintf(a.sun_path, sizeof(a.sun_path), "%s", socket_path().c_str());
	ASSERT_EQ(bind(stale, (struct sockaddr *)&a, sizeof(a)), 0);
	close(stale);
	ASSERT_EQ(kelp_create_interface(&kelp), 0);
	EXPECT_EQ(ask(z("jbt")), z(JBT_IDLE));
	kelp_destroy_interface(&kelp);

	/* closing twice reports the missing file */
	fd = -1;
	// With fd -1 and the file already gone, close reports failure. rfind at position 0 checks only
	// the prefix, since the rest holds errno.
	EXPECT_EQ(kelp_if_close_socket(&fd, err), -1);
	EXPECT_EQ(std::string(err).rfind("Error can`t unlink /var/kelp/kelp-socket (", 0), 0u)
		<< err;

	/* the directory is a file */
	std::string cmd = "rm -rf '" + root + "/var/kelp' && touch '" + root + "/var/kelp'";
	// Replaces the directory with a regular file of the same name.
	ASSERT_EQ(system(cmd.c_str()), 0);
	captured_log().clear();
	su_log_set_level(NULL, 0);
	// Create fails, and the whole captured log must be exactly the one error line.
	EXPECT_EQ(kelp_create_interface(&kelp), -1);
	EXPECT_EQ(captured_log(), "Error: /var/kelp/ is not directory\n");
	// Destroying after a failed create leaves the plain file where it was.
	kelp_destroy_interface(&kelp);
	EXPECT_EQ(access((root + "/var/kelp").c_str(), F_OK), 0);
}

// kelp_if_printf appends to a growing buffer. The first call allocates 300 bytes. 253 bytes of
// "aaa…-7-" still fit. Adding 400+4+250 makes 907 bytes plus NUL, so the buffer doubles 300 to 600
// and then to 1200.
TEST_F(ServerIfTest, AnswerBufferGrowsByDoubling)
{
	char *buf = nullptr;
	size_t size = 0;
	ASSERT_EQ(kelp_if_printf(&buf, &size, "%s", ""), 0);
	EXPECT_EQ(size, 300u);
	std::string a(250, 'a');
	std::string b(400, 'b');
	ASSERT_EQ(kelp_if_printf(&buf, &size, "%s-%d-", a.c_str(), 7), 0);
	EXPECT_EQ(size, 300u);
	/* the arguments are formatted again after each growth */
	ASSERT_EQ(kelp_if_printf(&buf, &size, "%s/%d/%s", b.c_str(), 42, a.c_str()), 0);
	EXPECT_EQ(size, 1200u);
	EXPECT_EQ(std::string(buf), a + "-7-" + b + "/42/" + a);
	free(buf);

	/* a long answer goes out as its text and NUL only */
	ASSERT_EQ(kelp_create_interface(&kelp), 0);
	std::string got = ask(z("get_jb_stat[all;cli]"));
	EXPECT_GT(got.size(), 600u);
	EXPECT_EQ(strlen(got.c_str()) + 1, got.size());
}

// Forks a child that runs kelp_if_client with stdin and stdout on pipes. The parent keeps stepping
// the root so the server in this process can answer while it waits for the child.
TEST_F(ServerIfTest, ClientRoutineSendsOneLineAndPrintsTheAnswer)
{
	ASSERT_EQ(kelp_create_interface(&kelp), 0);
	int in[2], out[2];
	ASSERT_EQ(pipe(in), 0);
	ASSERT_EQ(pipe(out), 0);
	pid_t pid = fork();
	// The child closes its copy of the write end of "in", so it sees end of file once the parent
	// closes its own.
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[1]);
		close(out[0]);
		char err[KELP_IF_ERR_LEN] = "";
		int rc = kelp_if_client(err);
		fflush(stdout);
		// _exit skips the atexit handlers and destructors of the test process in the child, which
		// is why stdout is flushed by hand first.
		_exit(rc ? 1 : 0);
	}
	// The parent closes the ends it does not use, so the read loop below ends at end of file when
	// the child exits.
	close(in[0]);
	close(out[1]);
	// The server refuses "jbt\n" (see the cases above), so getting JBT_IDLE back shows that the
	// client sends the line without its newline.
	ASSERT_EQ(::write(in[1], "jbt\n", 4), 4);
	close(in[1]);
	std::string printed;
	int status = -1;
	for (int i = 0; i < 1000; i++) {
		su_root_step(kelp.root, 20);
		if (waitpid(pid, &status, WNOHANG) == pid)
			break;
	}
	// Status -1 means the child was never reaped in the 20 s of steps, so it is killed and waited
	// for.
	if (status == -1) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
	char buf[4096];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof(buf))) > 0)
		printed.append(buf, (size_t)n);
	close(out[0]);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(printed, JBT_IDLE);
	/* the client's own socket file is gone */
	std::string ls = root + "/var/kelp";
	int files = 0;
	DIR *d = opendir(ls.c_str());
	ASSERT_NE(d, nullptr);
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			files++;
	closedir(d);
	// Only the server's socket is left in the directory (entries starting with a dot are not
	// counted), so the client removed its own socket file.
	EXPECT_EQ(files, 1);
}

} // namespace
