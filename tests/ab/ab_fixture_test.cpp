/* The test bed itself: a test that dies leaves no simulator behind. */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ab_sim.h"

namespace {

enum death { BY_KILL, BY_ABORT, BY_TERM, BY_EXIT };

/* In a reaper of its own, a "test" process starts a simulator and dies;
 * the orphaned simulator comes to the reaper.  0: the simulator ended,
 * 1: it was still running ten seconds later, 2: no simulator. */
int orphan_outcome(death how)
{
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		return 2;
	int p[2];
	if (pipe(p) != 0)
		return 2;
	pid_t test = fork();
	if (test == 0) {
		close(p[0]);
		struct rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		SimRouter sim;
		pid_t sp = sim.start({"--board", "2:s---"}) ? sim.pid() : -1;
		if (write(p[1], &sp, sizeof(sp)) != (ssize_t)sizeof(sp))
			_exit(3);
		switch (how) {
		case BY_KILL:
			raise(SIGKILL);
			break;
		case BY_ABORT:
			abort();
		case BY_TERM:
			raise(SIGTERM);
			break;
		case BY_EXIT:
			break;
		}
		_exit(1); /* no destructor runs */
	}
	close(p[1]);
	pid_t sp = -1;
	if (read(p[0], &sp, sizeof(sp)) != (ssize_t)sizeof(sp))
		sp = -1;
	close(p[0]);
	waitpid(test, nullptr, 0);
	if (sp <= 0)
		return 2;
	for (int i = 0; i < 1000; i++) {
		if (waitpid(sp, nullptr, WNOHANG) == sp)
			return 0;
		struct timespec ts = {0, 10000000L};
		nanosleep(&ts, nullptr);
	}
	kill(sp, SIGKILL);
	waitpid(sp, nullptr, 0);
	return 1;
}

TEST(Fixture, SimulatorEndsWithItsTest)
{
	sim_root(); /* one root, removed by this process */
	const struct {
		death how;
		const char *name;
	} cases[] = {
		{BY_KILL, "killed"},
		{BY_ABORT, "aborted"},
		{BY_TERM, "terminated"},
		{BY_EXIT, "exit without clean-up"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pid_t reaper = fork();
		if (reaper == 0)
			_exit(orphan_outcome(c.how));
		int st = 0;
		ASSERT_EQ(waitpid(reaper, &st, 0), reaper);
		ASSERT_TRUE(WIFEXITED(st));
		EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the simulator outlived its test";
	}
}

} // namespace
