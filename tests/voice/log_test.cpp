/* kelp's log set-up, sink and call trace. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kelp.h"

namespace {

/* Runs `body` with standard error going to a file; returns what it got. */
template <class F> std::string stderr_of(F body)
{
	char path[] = "/tmp/kelp-log-XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	// Flushed before fd 2 is switched, so earlier buffered output does not land in the capture
	// file.
	fflush(stderr);
	int saved = dup(2);
	dup2(fd, 2);
	body();
	// Flushed again so that everything body wrote reaches the file before fd 2 is restored.
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	std::string out;
	char buf[4096];
	ssize_t n;
	// The file offset is at the end after the writes, so it is rewound before reading.
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	close(fd);
	unlink(path);
	return out;
}

void inner(void)
{
	KELP_TRACE_IN();
	SU_DEBUG_3(("inside %d\n", 3));
	KELP_TRACE_OUT();
}

void outer(void)
{
	KELP_TRACE_IN();
	inner();
	inner();
	KELP_TRACE_OUT();
}

TEST(KelpLog, TraceNestsAtLevelNine)
{
	std::string out = stderr_of([] {
		kelp_log_setup(9, 1);
		outer();
	});
	// Each trace level indents by two spaces, and the SU_DEBUG_3 line itself is not indented.
	EXPECT_EQ(out, "vvvv outer() vvvv\n"
		       "  vvvv inner() vvvv\n"
		       "inside 3\n"
		       "  ^^^^ inner() ^^^^\n"
		       "  vvvv inner() vvvv\n"
		       "inside 3\n"
		       "  ^^^^ inner() ^^^^\n"
		       "^^^^ outer() ^^^^\n");
	EXPECT_EQ(trace_depth, 0u);
}

TEST(KelpLog, LevelsAndTheDroppingSink)
{
	struct {
		int level;
		const char *want;
	} cases[] = {
		{8, "inside 3\ninside 3\n"},
		{3, "inside 3\ninside 3\n"},
		{2, ""},
		{0, ""},
		{-1, ""},
	};
	// At levels 3 and 8 only the level-3 lines appear and the trace lines do not; trace_depth must
	// still come back to 0 when the trace lines are dropped.
	for (const auto &c : cases) {
		std::string out = stderr_of([&] {
			kelp_log_setup(c.level, 1);
			outer();
			SU_DEBUG_0(("%s", ""));
		});
		EXPECT_EQ(out, c.want) << c.level;
		EXPECT_EQ(trace_depth, 0u);
	}
	/* level 0 lines pass unchanged, with no newline added */
	std::string out = stderr_of([] {
		kelp_log_setup(0, 1);
		SU_DEBUG_0(("%s(): %s", "main", "no newline"));
		SU_DEBUG_1(("hidden\n"));
	});
	EXPECT_EQ(out, "main(): no newline");
	/* -1 drops even level 0 */
	out = stderr_of([] {
		kelp_log_setup(-1, 1);
		SU_DEBUG_0(("dropped\n"));
	});
	EXPECT_EQ(out, "");
}

} // namespace
