/* The host's serial-line simulator state, shared by the request layer and
 * the `serialsim` tool.
 *
 * One file per device under KX_ROOT/var/run/serialsim/, named after the
 * device node (character devices by major and minor, so that every path
 * of a pseudo-terminal, symbolic links included, meets the same state).
 * Its one line is "in=0x%x out=0x%x flags=0x%x fail=0x%x\n":
 *   in    modem lines the far end drives (TIOCM_* bits), what TIOCMGET reads
 *   out   the word last written with TIOCMSET
 *   flags the card node's settings flags
 *   fail  requests that fail with EIO (SERIALSIM_FAIL_*)
 */
#ifndef KX_SERIAL_SIM_H
#define KX_SERIAL_SIM_H

#include <stddef.h>
#include <sys/stat.h>

#define SERIALSIM_FAIL_TIOCMGET 0x1u
#define SERIALSIM_FAIL_TIOCMSET 0x2u
#define SERIALSIM_FAIL_GET 0x4u
#define SERIALSIM_FAIL_SET 0x8u

struct serialsim_state {
	unsigned in;
	unsigned out;
	unsigned flags;
	unsigned fail;
};

/* State file of the device described by `st`; NULL when it does not fit. */
char *serialsim_path(const struct stat *st, char *buf, size_t len);

/* Runs `fn` on the state of the device under an exclusive lock and writes
 * it back when `fn` returns 1.  `create` makes a missing state (zeroed).
 * Returns fn's result (0 or 1), or -1 with errno (ENOENT: no state). */
int serialsim_update(const struct stat *st, int create,
		     int (*fn)(struct serialsim_state *s, void *arg), void *arg);

/* Removes the device's state; 0 or -1. */
int serialsim_remove(const struct stat *st);

#endif
