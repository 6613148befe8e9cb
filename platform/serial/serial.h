/* Serial line requests: modem-control lines and the serial card's node
 * settings.
 *
 * On the router (KX_SERIAL_NATIVE defined) these are the ioctls.  On a
 * development host the data goes over pseudo-terminals, which have neither
 * modem lines nor the card's requests; there a serial-line simulator holds
 * a line state per device (a small state file under KX_ROOT, keyed by the
 * device node that the descriptor refers to, see `serialsim`):
 *   serial_tiocmget   the input lines that a test has set
 *   serial_tiocmset   stores the output lines for a test to read
 *   serial_node_ioctl the card's settings flags
 * A descriptor whose device has no simulated state gets the plain ioctl.
 * All return 0 (the driver's result) or -1 with errno.
 */
#ifndef KX_SERIAL_H
#define KX_SERIAL_H

#include <stdint.h>

/* The serial card driver's settings record: 4 bytes, little-endian. */
struct node_settings {
	uint16_t marker; /* NODE_SETTINGS_MARKER before every request */
	uint16_t flags;
};

#ifdef __cplusplus
static_assert(sizeof(struct node_settings) == 4, "node_settings is 4 bytes");
#else
_Static_assert(sizeof(struct node_settings) == 4, "node_settings is 4 bytes");
#endif

#define NODE_SETTINGS_MARKER 0x7335u
#define NODE_FLAG_HW_FCTRL 0x0001u
#define NODE_FLAG_SIG_FWD 0x0002u

/* The card driver's two requests, as the target encodes them. */
#define NODE_GET_SETTINGS 0xA002ul
#define NODE_SET_SETTINGS 0xA003ul

#ifdef KX_SERIAL_NATIVE

#include <sys/ioctl.h>

static inline int serial_tiocmget(int fd, int *bits)
{
	return ioctl(fd, TIOCMGET, bits);
}
static inline int serial_tiocmset(int fd, const int *bits)
{
	return ioctl(fd, TIOCMSET, bits);
}
static inline int serial_node_ioctl(int fd, unsigned long request, struct node_settings *ns)
{
	return ioctl(fd, request, ns);
}

#else

#ifdef __cplusplus
extern "C" {
#endif

int serial_tiocmget(int fd, int *bits);
int serial_tiocmset(int fd, const int *bits);
int serial_node_ioctl(int fd, unsigned long request, struct node_settings *ns);

#ifdef __cplusplus
}
#endif

#endif

#endif
