/*
 * Checks device lock files kept under KX_ROOT/var/lock. dev_lock_path names them, dev_lock writes
 * the caller's pid or reports a live owner's, and dev_unlock removes a lock only for the pid that
 * holds it. Stale contents such as a dead pid, garbage, empty, 0 or a negative number are taken
 * over, and when eight processes race for one stale lock exactly one wins. A missing lock
 * directory fails with ENOENT. The last test drives the serial line simulator behind the
 * modem-line and node requests on a pseudo-terminal.
 */
#include "lockdev.h"
#include "serial.h"
#include "serial_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class LockRoot : public ::testing::Test {
protected:
	std::string root;
	std::string lockdir;

	// Each test gets its own root, so lock files never carry over between tests, and KX_ROOT is
	// set only once var/lock exists.
	void SetUp() override
	{
		char tmpl[] = "/tmp/kx-lockdev-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		lockdir = root + "/var/lock";
		ASSERT_EQ(system(("mkdir -p " + lockdir).c_str()), 0);
		setenv("KX_ROOT", root.c_str(), 1);
	}
	void TearDown() override
	{
		unsetenv("KX_ROOT");
		ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
	}
	std::string read_file(const std::string &p)
	{
		std::ifstream f(p);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
	void write_file(const std::string &p, const std::string &text)
	{
		std::ofstream f(p);
		f << text;
	}
	std::string pid_text(pid_t pid)
	{
		char buf[16];
		// Lock files hold the pid right-aligned in ten columns plus a newline; pid 1234 gives six
		// spaces, 1234 and a newline, 11 bytes in all.
		snprintf(buf, sizeof(buf), "%10d\n", (int)pid);
		return buf;
	}
	/* A pid that belonged to a process that has ended. */
	pid_t dead_pid()
	{
		// The child exits at once and waitpid reaps it, so the returned pid names no running
		// process.
		pid_t p = fork();
		if (p == 0)
			_exit(0);
		waitpid(p, nullptr, 0);
		return p;
	}
};

TEST_F(LockRoot, LockFileNames)
{
	struct {
		const char *dev;
		const char *file;
	} cases[] = {
		{"/dev/ttyS1", "/var/lock/LCK..ttyS1"},
		{"/dev/pts/3", "/var/lock/LCK..pts_3"},
		{"/tmp/x/dev/ttyS12", "/var/lock/LCK..ttyS12"},
		{"ttyUSB0", "/var/lock/LCK..ttyUSB0"},
	};
	// As the cases show, the name is what follows the /dev/ part with further slashes turned into
	// underscores, placed after LCK.., and a bare name is used as it is.
	for (auto &c : cases) {
		char buf[512];
		ASSERT_NE(dev_lock_path(c.dev, buf, sizeof(buf)), nullptr) << c.dev;
		EXPECT_EQ(std::string(buf), root + c.file) << c.dev;
	}
	char buf[512];
	// A path with no device name after /dev/, or one ending in .., yields no lock path.
	EXPECT_EQ(dev_lock_path("/dev/", buf, sizeof(buf)), nullptr);
	EXPECT_EQ(dev_lock_path("/x/..", buf, sizeof(buf)), nullptr);
}

TEST_F(LockRoot, LockHoldsPidAndUnlockRemovesIt)
{
	std::string file = lockdir + "/LCK..ttyS1";
	ASSERT_EQ(dev_lock("/dev/ttyS1"), 0);
	EXPECT_EQ(read_file(file), pid_text(getpid()));
	/* Taking it again in the same process is no conflict. */
	EXPECT_EQ(dev_lock("/dev/ttyS1"), 0);
	EXPECT_EQ(dev_unlock("/dev/ttyS1", getpid()), 0);
	EXPECT_NE(access(file.c_str(), F_OK), 0);
	/* No lock: nothing to do. */
	EXPECT_EQ(dev_unlock("/dev/ttyS1", getpid()), 0);
	/* No temporary files left behind. */
	EXPECT_EQ(read_file(lockdir + "/LTMP." + std::to_string(getpid())), "");
}

TEST_F(LockRoot, LiveOwnerIsReportedAndKept)
{
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	// The child blocks on the pipe until the parent closes the write end, so its pid stays a live
	// owner for the whole test.
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(pipefd[1]);
		(void)!read(pipefd[0], &c, 1);
		_exit(0);
	}
	close(pipefd[0]);
	std::string file = lockdir + "/LCK..ttyS2";
	write_file(file, pid_text(child));

	// A live owner makes both calls return its pid instead of 0, and the file keeps its content.
	EXPECT_EQ(dev_lock("/dev/ttyS2"), child);
	EXPECT_EQ(dev_unlock("/dev/ttyS2", getpid()), child);
	EXPECT_EQ(read_file(file), pid_text(child));
	/* Unlocking for the owner's pid releases it. */
	EXPECT_EQ(dev_unlock("/dev/ttyS2", child), 0);
	EXPECT_NE(access(file.c_str(), F_OK), 0);

	close(pipefd[1]);
	waitpid(child, nullptr, 0);
}

TEST_F(LockRoot, StaleLocksAreTakenOver)
{
	std::string file = lockdir + "/LCK..ttyS3";
	const std::string stale[] = {pid_text(dead_pid()), "garbage\n", "", "0\n", "-5\n"};
	for (const std::string &content : stale) {
		write_file(file, content);
		EXPECT_EQ(dev_lock("/dev/ttyS3"), 0) << "content '" << content << "'";
		EXPECT_EQ(read_file(file), pid_text(getpid()));
		ASSERT_EQ(dev_unlock("/dev/ttyS3", getpid()), 0);
	}
}

TEST_F(LockRoot, OneWinnerWhenManyTakeOverTheSameStaleLock)
{
	std::string file = lockdir + "/LCK..ttyS4";
	for (int round = 0; round < 5; round++) {
		write_file(file, pid_text(dead_pid()));
		const int n = 8;
		// go releases every child at once, done counts their attempts, and hold keeps each child
		// alive until all have reported.
		int go[2], done[2], hold[2];
		ASSERT_EQ(pipe(go), 0);
		ASSERT_EQ(pipe(done), 0);
		ASSERT_EQ(pipe(hold), 0);
		pid_t kids[n];
		for (int i = 0; i < n; i++) {
			kids[i] = fork();
			if (kids[i] == 0) {
				char c;
				close(go[1]);
				close(done[0]);
				close(hold[1]);
				(void)!read(go[0], &c, 1);
				pid_t r = dev_lock("/dev/ttyS4");
				(void)!write(done[1], "x", 1);
				/* Stay alive until every one has tried: a dead
				 * winner's lock would be stale for a late loser. */
				(void)!read(hold[0], &c, 1);
				// Exit status 0 means this child won the lock, 1 means it saw a live owner, and 2
				// means an error.
				_exit(r == 0 ? 0 : r > 0 ? 1 : 2);
			}
		}
		close(go[0]);
		close(done[1]);
		close(hold[0]);
		// Closing the last write end of go makes each child's read hit end of file, so all eight
		// call dev_lock together.
		close(go[1]);
		char c;
		int tried = 0;
		while (tried < n && read(done[0], &c, 1) == 1)
			tried++;
		EXPECT_EQ(tried, n);
		close(done[0]);
		// Closing hold lets the children exit only after every one has tried, so a loser never
		// finds the winner's lock stale.
		close(hold[1]);
		int winners = 0, errors = 0;
		for (int i = 0; i < n; i++) {
			int st = 0;
			waitpid(kids[i], &st, 0);
			ASSERT_TRUE(WIFEXITED(st));
			winners += WEXITSTATUS(st) == 0;
			errors += WEXITSTATUS(st) == 2;
		}
		EXPECT_EQ(winners, 1) << "round " << round;
		EXPECT_EQ(errors, 0) << "round " << round;
		// The winner has exited, so its file is removed before the next round writes a fresh stale
		// pid.
		unlink(file.c_str());
	}
}

TEST_F(LockRoot, MissingLockDirectoryIsAnError)
{
	ASSERT_EQ(system(("rm -rf " + lockdir).c_str()), 0);
	errno = 0;
	EXPECT_LT(dev_lock("/dev/ttyS1"), 0);
	EXPECT_EQ(errno, ENOENT);
}

/* The host's line simulator behind the modem-line and node requests. */
TEST_F(LockRoot, SimulatedLinesAndNodeRequests)
{
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	struct stat st;
	ASSERT_EQ(fstat(slave, &st), 0);

	/* Without simulated state the pseudo-terminal answers for itself. */
	int bits = 0;
	// Without simulated state, both requests on the pseudo-terminal fail.
	EXPECT_LT(serial_tiocmget(slave, &bits), 0);
	struct node_settings ns = {NODE_SETTINGS_MARKER, 0};
	EXPECT_LT(serial_node_ioctl(slave, NODE_GET_SETTINGS, &ns), 0);

	// The callback sets the input lines and the node flags in the state it is given, and
	// serialsim_update returns the callback's 1.
	auto set_in = [](struct serialsim_state *s, void *arg) {
		s->in = *(unsigned *)arg;
		s->flags = 0x8001;
		return 1;
	};
	unsigned in = TIOCM_DSR | TIOCM_CAR;
	ASSERT_EQ(serialsim_update(&st, 1, set_in, &in), 1);

	EXPECT_EQ(serial_tiocmget(slave, &bits), 0);
	EXPECT_EQ(bits, (int)in);
	int out = TIOCM_DTR | TIOCM_RTS;
	EXPECT_EQ(serial_tiocmset(slave, &out), 0);
	/* Output lines do not show as input lines. */
	EXPECT_EQ(serial_tiocmget(slave, &bits), 0);
	EXPECT_EQ(bits, (int)in);

	ns = {NODE_SETTINGS_MARKER, 0};
	EXPECT_EQ(serial_node_ioctl(slave, NODE_GET_SETTINGS, &ns), 0);
	EXPECT_EQ(ns.flags, 0x8001);
	ns.flags = 0x8002;
	EXPECT_EQ(serial_node_ioctl(slave, NODE_SET_SETTINGS, &ns), 0);
	/* A request without the driver's marker is refused. */
	ns = {0, 0x0003};
	errno = 0;
	EXPECT_LT(serial_node_ioctl(slave, NODE_SET_SETTINGS, &ns), 0);
	EXPECT_EQ(errno, EINVAL);

	// Reading the state back shows the output lines from serial_tiocmset and the flags 0x8002 from
	// the accepted set request, not the refused 0x0003.
	struct serialsim_state seen = {};
	auto look = [](struct serialsim_state *s, void *arg) {
		*(struct serialsim_state *)arg = *s;
		return 0;
	};
	ASSERT_EQ(serialsim_update(&st, 0, look, &seen), 0);
	EXPECT_EQ(seen.out, (unsigned)out);
	EXPECT_EQ(seen.flags, 0x8002u);

	/* The master side is another device: it has no state. */
	EXPECT_LT(serial_tiocmget(master, &bits), 0);
	close(master);
	close(slave);
}

} // namespace
