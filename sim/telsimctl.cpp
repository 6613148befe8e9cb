/* telsimctl: command-line client of the telephony simulator's control
 * interface.  `telsimctl [--root DIR | --ctl PATH] COMMAND [ARG]...` sends
 * one command and prints its data lines; with no command it sends each
 * line of standard input.  Exit status 0 when every command said OK,
 * 1 after an ERR (its text on standard error), 2 when the simulator
 * cannot be reached. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "devio_ctl.h"
#include "stdfd.h"
#include "sysroot.h"
#include "unixsock.h"

namespace {

int ctl_connect(const std::string &path)
{
	return unixsock_connect(path.c_str(), SOCK_STREAM | SOCK_CLOEXEC);
}

/* Sends one command; prints data lines; 0 OK, 1 ERR, 2 lost. */
int run(int fd, const std::string &cmd, std::string *pending)
{
	std::string out, err;
	int r = devio_ctl_call(fd, cmd, pending, &out, &err);
	fwrite(out.data(), 1, out.size(), stdout);
	if (r == 1)
		fprintf(stderr, "telsimctl: %s\n", err.empty() ? "error" : err.c_str());
	return r < 0 ? 2 : r;
}

} // namespace

int main(int argc, char **argv)
{
	if (stdfd_fill("telsimctl"))
		return 1;
	std::string path;
	int i = 1;
	while (i < argc && argv[i][0] == '-' && argv[i][1] == '-') {
		if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
			setenv("KX_ROOT", argv[i + 1], 1);
			i += 2;
		} else if (strcmp(argv[i], "--ctl") == 0 && i + 1 < argc) {
			path = argv[i + 1];
			i += 2;
		} else if (strcmp(argv[i], "--help") == 0) {
			printf("usage: telsimctl [--root DIR | --ctl PATH] [COMMAND [ARG]...]\n");
			return 0;
		} else {
			fprintf(stderr,
				"usage: telsimctl [--root DIR | --ctl PATH] [COMMAND [ARG]...]\n");
			return 2;
		}
	}
	if (path.empty()) {
		if (!*sysroot_prefix()) {
			fprintf(stderr,
				"telsimctl: KX_ROOT (or --root or --ctl) must name the router's root\n");
			return 2;
		}
		path = std::string(sysroot_prefix()) + "/sim/telsim.ctl";
	}
	int fd = ctl_connect(path);
	if (fd < 0) {
		fprintf(stderr, "telsimctl: %s: %s\n", path.c_str(), strerror(errno));
		return 2;
	}
	std::string pending;
	int rc = 0;
	if (i < argc) {
		std::string cmd;
		for (int k = i; k < argc; k++) {
			if (k > i)
				cmd += ' ';
			cmd += argv[k];
		}
		rc = run(fd, cmd, &pending);
	} else {
		char *l = nullptr;
		size_t cap = 0;
		ssize_t n;
		while (rc != 2 && (n = getline(&l, &cap, stdin)) > 0) {
			std::string cmd(l, (size_t)n);
			while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r'))
				cmd.pop_back();
			if (cmd.empty())
				continue;
			int r = run(fd, cmd, &pending);
			if (r > rc)
				rc = r;
		}
		free(l);
	}
	fflush(stdout);
	close(fd);
	if (rc == 2)
		fprintf(stderr, "telsimctl: connection lost\n");
	return rc;
}
