/* Board driver answers outside its own limits, which no simulator layout
 * can give: a stand-in board node (the device I/O wrapped at link time)
 * answers a negative count or more boards than the driver holds. */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "ab.h"
#include "devio.h"
#include "qvatab.h"

namespace {

const int kBoardFd = 777;
int g_count; /* the count the node answers */
int g_opens;
int g_closes;
int g_other_opens;    /* chip and channel nodes: none may be reached */
int g_gone_from = 99; /* boards from this index on are gone, unflagged */

} // namespace

extern "C" {
int __real_devio_open(const char *path, int flags);
int __real_devio_ioctl(int fd, unsigned long request, unsigned long arg);
int __real_devio_close(int fd);

/* the PCI check of the bring-up finds a board */
int __wrap_devio_system(const char *cmd)
{
	(void)cmd;
	return 0;
}

int __wrap_devio_open(const char *path, int flags)
{
	(void)flags;
	const char *tail = strrchr(path, '/');
	if (tail && strcmp(tail, "/qvatab") == 0) {
		g_opens++;
		return kBoardFd;
	}
	g_other_opens++;
	errno = ENOENT;
	return -1;
}

int __wrap_devio_ioctl(int fd, unsigned long request, unsigned long arg)
{
	if (fd != kBoardFd)
		return __real_devio_ioctl(fd, request, arg);
	if (request == QVAB_GET_BOARDS_COUNT) {
		*(int *)arg = g_count;
		return 0;
	}
	if (request == QVAB_GET_BOARD_PARAMS) {
		/* every board full of FXS chips in slot 2 */
		board_params_t *bp = (board_params_t *)arg;
		if (bp->index >= g_gone_from) {
			bp->present = 0;
			return 0;
		}
		bp->present = 1;
		for (int j = 0; j < QVAB_POSITIONS; j++) {
			bp->devs[j].type = QVAB_DEV_FXS;
			bp->devs[j].even_port = (unsigned char)(2 * j);
			bp->devs[j].odd_port = (unsigned char)(2 * j + 1);
		}
		return 0;
	}
	errno = EPERM;
	return -1;
}

int __wrap_devio_close(int fd)
{
	if (fd == kBoardFd) {
		g_closes++;
		return 0;
	}
	return __real_devio_close(fd);
}
}

namespace {

TEST(Limits, CountsOutsideTheDriversTableAreRefused)
{
	const struct {
		int count;
		const char *text;
	} cases[] = {
		{-1, "wrong boards count -1"},
		{-2147483647 - 1, "wrong boards count -2147483648"},
		{5, "too many devices on boards"}, /* 20 positions */
		{200, "too many devices on boards"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.count);
		g_count = c.count;
		g_opens = g_closes = g_other_opens = 0;
		ab_err_idx = 0;
		EXPECT_EQ(ab_create(), nullptr);
		EXPECT_EQ(ab_err_idx, 4);
		EXPECT_STREQ(ab_err_str, c.text);
		EXPECT_EQ(g_opens, 1);
		EXPECT_EQ(g_closes, 1);
		EXPECT_EQ(g_other_opens, 0);
	}
	/* four full boards are the limit itself */
	g_count = 4;
	g_opens = g_closes = g_other_opens = 0;
	EXPECT_EQ(ab_create(), nullptr);
	EXPECT_STREQ(ab_err_str, "opening vinetic device node");
	EXPECT_EQ(g_other_opens, 1);
}

/* A board gone between the count and its parameters, with the changed
 * flag already cleared by another reader's count, still ends the walk. */
TEST(Limits, BringUpStopsAtABoardThatIsGone)
{
	g_count = 2;
	g_gone_from = 1;
	g_opens = g_closes = g_other_opens = 0;
	ab_err_idx = 0;
	EXPECT_EQ(ab_hardware_init(nullptr, 7), -1);
	EXPECT_EQ(ab_err_idx, 1);
	EXPECT_STREQ(ab_err_str,
		     "board_iterator() ERROR : QVAB_GET_BOARD_PARAMS boards count changed");
	EXPECT_EQ(g_opens, 1);
	EXPECT_EQ(g_closes, 1);
	g_gone_from = 99;
}

} // namespace
