/* Client side of the telephony simulator's control interface
 * (sim/README.md): one command line, its data lines, then "OK" or
 * "ERR text".  Used by the device I/O, telsimctl and the test helpers. */
#ifndef KX_DEVIO_CTL_H
#define KX_DEVIO_CTL_H

#include <string>

/* Sends `cmd` on the connected stream socket `fd` and reads its answer:
 * the data lines, each with its newline, go to *out and the text after
 * "ERR " to *err (either may be NULL); *pending keeps what was read
 * past the answer, for the next command on the socket.  0 OK, 1 ERR,
 * -1 (errno EIO) when the connection fails. */
int devio_ctl_call(int fd, const std::string &cmd, std::string *pending, std::string *out,
		   std::string *err);

#endif
