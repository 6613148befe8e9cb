#include "ttytun.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

namespace {

TEST(ModemState, LineWordToStateByte)
{
	struct {
		int tiocm;
		uint8_t byte;
	} cases[] = {
		{ 0, 0x00 },
		{ TIOCM_DTR, 0x01 },
		{ TIOCM_DSR, 0x02 },
		{ TIOCM_LE, 0x02 },
		{ TIOCM_LE | TIOCM_DSR, 0x02 },
		{ TIOCM_RTS, 0x04 },
		{ TIOCM_CTS, 0x08 },
		{ TIOCM_CAR, 0x10 },
		{ TIOCM_RNG, 0x20 },
		{ TIOCM_DSR | TIOCM_CAR, 0x12 },
		{ TIOCM_ST | TIOCM_SR, 0x00 },
		{ TIOCM_DTR | TIOCM_DSR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG, 0x3f },
	};
	for (auto &c : cases)
		EXPECT_EQ(tty_tiocm_to_state(c.tiocm), c.byte) << std::hex << c.tiocm;
}

TEST(ModemState, StateByteAppliedToLineWord)
{
	const int managed = TIOCM_LE | TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG |
			    TIOCM_DSR;
	struct {
		int before;
		uint8_t byte;
		int after;
	} cases[] = {
		/* RTS and CTS are never applied; RTS ends up cleared. */
		{ TIOCM_RTS | TIOCM_CTS, 0x33, TIOCM_DTR | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG },
		{ TIOCM_RTS | TIOCM_CAR | TIOCM_RNG, 0x03, TIOCM_DTR | TIOCM_DSR },
		{ managed, 0x00, 0 },
		{ 0, 0x3f, TIOCM_DTR | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG },
		{ 0, 0x0c, 0 },
		{ 0, 0x31, TIOCM_DTR | TIOCM_CAR | TIOCM_RNG },
		/* Lines the byte does not describe are kept. */
		{ TIOCM_ST | TIOCM_SR | TIOCM_LE, 0x01, TIOCM_ST | TIOCM_SR | TIOCM_DTR },
		/* Bits 6 and 7 mean nothing. */
		{ 0, 0xc0, 0 },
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

} // namespace
