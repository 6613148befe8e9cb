/*
 * Opens, configures and closes the serial device behind a tty, and moves modem-line state between
 * the kernel's TIOCM word and the tunnel's one-byte report. tty_open takes the device lock before
 * opening, and tty_close flushes, closes and releases that lock, so every open is paired with one
 * unlock. The modem calls read the current TIOCM word first, so tty_set_modem_state changes only
 * the lines the byte covers.
 */
#include "ttytun.h"

#include "lockdev.h"
#include "serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

// Exit-time deleter handed to iobase_owner_create, so a tty still open at exit is closed and its
// lock released.
static void tty_onexit(int status, void *arg)
{
	(void)status;
	tty_delete((struct tty *)arg);
}

struct tty *tty_create(void)
{
	return (struct tty *)iobase_owner_create(sizeof(struct tty), tty_onexit);
}

void tty_delete(struct tty *t)
{
	// A null tty is ignored, so deleting one that was never created is harmless.
	if (!t)
		return;
	tty_close(t);
	iobase_owner_free(t);
}

void tty_unlock(const char *path)
{
	if (dev_unlock(path, getpid()) < 0)
		syslog(LOG_WARNING, "Error while unlocking %s: %m", path);
}

void tty_open(struct tty *t, const char *path)
{
	// Closing first releases any device and lock held from an earlier open before the new path is
	// locked.
	tty_close(t);

	// dev_lock gives below 0 on error, the owner's pid when another process holds the lock, and 0
	// when this process now holds it.
	pid_t owner = dev_lock(path);
	if (owner < 0) {
		syslog(LOG_ERR, "Error while locking %s: %m", path);
		fail();
	}
	if (owner > 0) {
		syslog(LOG_ERR, "%s is locked by %d", path, (int)owner);
		fail();
	}
	/* Non-blocking, so that the open does not wait for the carrier; it
	 * stays so, since every wait is in sig_poll (iobase). */
	int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		syslog(LOG_ERR, "Can't open device %s: %m", path);
		// The lock was taken above, so it is released before fail() exits.
		tty_unlock(path);
		fail();
	}
	iobase_open(t->iobase, path, fd);
}

void tty_close(struct tty *t)
{
	if (t->iobase->fd >= 0) {
		/* The path is needed for the unlock after the name is freed. */
		char *path = xstrdup(t->iobase->name ? t->iobase->name : "");
		// Output that was written but not yet transmitted is discarded rather than left queued on
		// the port.
		tcflush(t->iobase->fd, TCOFLUSH);
		iobase_close(t->iobase);
		tty_unlock(path);
		free(path);
	}
	t->sent = 0;
}

int tty_set_raw(struct tty *t)
{
	const char *name = t->iobase->name ? t->iobase->name : "";
	struct termios tio;
	if (tcgetattr(t->iobase->fd, &tio) < 0) {
		syslog(LOG_ERR, "Can't get attributes for device %s: %m", name);
		return -1;
	}
	/* cfmakeraw touches CSIZE and PARENB only among the control flags, so
	 * speed and flow control stay as found. */
	cfmakeraw(&tio);
	tio.c_iflag |= IGNBRK;
	tio.c_iflag &= ~IXON;
	// CLOCAL makes the port ignore the modem control lines, so reads and writes do not depend on
	// carrier.
	tio.c_cflag |= CLOCAL;
	// VMIN 1 with VTIME 0 lets a read return as soon as one byte has arrived.
	tio.c_cc[VMIN] = 1;
	tio.c_cc[VTIME] = 0;
	if (tcsetattr(t->iobase->fd, TCSANOW, &tio) < 0) {
		syslog(LOG_ERR, "Can't set attributes for device %s: %m", name);
		return -1;
	}
	return 0;
}

int tty_get_tiocm(struct tty *t)
{
	int bits = 0;
	if (serial_tiocmget(t->iobase->fd, &bits) < 0) {
		syslog(LOG_ERR, "Could not get modem state for device %s: %m",
		       t->iobase->name ? t->iobase->name : "");
		return -1;
	}
	return bits;
}

uint8_t tty_tiocm_to_state(int tiocm)
{
	uint8_t b = 0;
	if (tiocm & TIOCM_DTR)
		b |= MS_DTR;
	// DSR is reported when either TIOCM_DSR or TIOCM_LE is set.
	if (tiocm & (TIOCM_DSR | TIOCM_LE))
		b |= MS_DSR;
	if (tiocm & TIOCM_RTS)
		b |= MS_RTS;
	if (tiocm & TIOCM_CTS)
		b |= MS_CTS;
	if (tiocm & TIOCM_CAR)
		b |= MS_CD;
	if (tiocm & TIOCM_RNG)
		b |= MS_RI;
	return b;
}

static int modem_bit_update(int tiocm, int line, int on)
{
	// Any nonzero `on` counts as set; callers pass the masked bit itself, such as byte & MS_DSR.
	return on ? (tiocm | line) : (tiocm & ~line);
}

int tty_state_to_tiocm(int tiocm, uint8_t byte)
{
	// The listed line bits are cleared first, and DTR, DSR, CAR and RNG are then set from MS_DTR,
	// MS_DSR, MS_CD and MS_RI; other bits of the word pass through unchanged.
	tiocm &=
		~(TIOCM_LE | TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR);
	tiocm = modem_bit_update(tiocm, TIOCM_DTR, byte & MS_DTR);
	tiocm = modem_bit_update(tiocm, TIOCM_DSR, byte & MS_DSR);
	tiocm = modem_bit_update(tiocm, TIOCM_CAR, byte & MS_CD);
	tiocm = modem_bit_update(tiocm, TIOCM_RNG, byte & MS_RI);
	return tiocm;
}

int tty_get_modem_state(struct tty *t, uint8_t *byte)
{
	int tiocm = tty_get_tiocm(t);
	if (tiocm == -1)
		return -1;
	*byte = tty_tiocm_to_state(tiocm);
	return 0;
}

int tty_set_modem_state(struct tty *t, uint8_t byte)
{
	int tiocm = tty_get_tiocm(t);
	if (tiocm == -1)
		return -1;
	tiocm = tty_state_to_tiocm(tiocm, byte);
	if (serial_tiocmset(t->iobase->fd, &tiocm) < 0) {
		syslog(LOG_ERR, "Could not set modem state for device %s: %m",
		       t->iobase->name ? t->iobase->name : "");
		return -1;
	}
	return 0;
}

void tty_log_modem_state(const char *prefix, uint8_t byte)
{
	// A null prefix prints as empty; each line is printed as 0 or 1.
	syslog(LOG_INFO, "%s0x%02X, DTR:%d DSR:%d RTS:%d CTS:%d CD:%d RI:%d", prefix ? prefix : "",
	       byte, !!(byte & MS_DTR), !!(byte & MS_DSR), !!(byte & MS_RTS), !!(byte & MS_CTS),
	       !!(byte & MS_CD), !!(byte & MS_RI));
}
