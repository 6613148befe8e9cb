/*
 * Sends one newline-terminated command on a stream socket, retrying interrupted and short sends,
 * then splits received text into lines until an "OK" or "ERR" line ends the answer. Bytes read
 * past that line stay in *pending for the next call on the socket.
 */
#include "devio_ctl.h"

#include <errno.h>
#include <sys/socket.h>

int devio_ctl_call(int fd, const std::string &cmd, std::string *pending, std::string *out,
		   std::string *err)
{
	std::string line = cmd + "\n";
	size_t off = 0;
	while (off < line.size()) {
		ssize_t n = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			errno = EIO;
			return -1;
		}
		off += (size_t)n;
	}
	for (;;) {
		size_t nl;
		while ((nl = pending->find('\n')) != std::string::npos) {
			std::string l = pending->substr(0, nl);
			pending->erase(0, nl + 1);
			if (l == "OK")
				return 0;
			// Any line starting with ERR ends the answer; substr(4) skips "ERR ", so "ERR busy"
			// gives "busy".
			if (l.compare(0, 3, "ERR") == 0) {
				if (err)
					*err = l.size() > 4 ? l.substr(4) : "";
				return 1;
			}
			if (out)
				*out += l + "\n";
		}
		char buf[8192];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			errno = EIO;
			return -1;
		}
		pending->append(buf, (size_t)n);
	}
}
