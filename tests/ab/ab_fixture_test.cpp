/* The test bed itself: a test that dies leaves no simulator behind. */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ab_sim.h"

namespace {

enum death { BY_KILL, BY_ABORT, BY_TERM, BY_EXIT };

/* Ends the calling "test" process the way `how` says; BY_EXIT returns and
 * the caller leaves through _exit, so that no destructor runs. */
void die(death how)
{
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
}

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
		die(how);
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

/* A "test" process with a root of its own starts a simulator and dies:
 * its root goes all the same.  0: gone, 1: still there thirty seconds
 * later, 2: no root or no simulator. */
int root_outcome(death how)
{
	int p[2];
	if (pipe(p) != 0)
		return 2;
	pid_t test = fork();
	if (test == 0) {
		close(p[0]);
		struct rlimit no_core = {0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		sim_root_reset();
		std::string root = sim_root();
		SimRouter sim;
		if (!sim.start({"--board", "2:s---"}))
			root.clear();
		char path[256];
		snprintf(path, sizeof(path), "%s", root.c_str());
		if (write(p[1], path, sizeof(path)) != (ssize_t)sizeof(path))
			_exit(3);
		die(how);
		_exit(1);
	}
	close(p[1]);
	char path[256] = "";
	if (read(p[0], path, sizeof(path)) != (ssize_t)sizeof(path))
		path[0] = '\0';
	close(p[0]);
	waitpid(test, nullptr, 0);
	if (!path[0])
		return 2;
	for (int i = 0; i < 3000; i++) {
		if (access(path, F_OK) != 0)
			return 0;
		struct timespec ts = {0, 10000000L};
		nanosleep(&ts, nullptr);
	}
	/* not left for the next run either */
	std::string cmd = std::string("rm -rf '") + path + "'";
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "cannot remove %s\n", path);
	return 1;
}

TEST(Fixture, RootGoesWithItsTest)
{
	const struct {
		death how;
		const char *name;
	} cases[] = {
		{BY_KILL, "killed"},
		{BY_ABORT, "aborted"},
		{BY_EXIT, "exit without clean-up"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(root_outcome(c.how), 0) << "1: the root outlived its test";
	}
}

} // namespace
