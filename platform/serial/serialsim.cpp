/* serialsim: sets and reads the simulated line state of a serial device on
 * a development host (see serial_sim.h).
 *
 *   serialsim add DEV            give DEV a line state (all lines off)
 *   serialsim del DEV            remove it
 *   serialsim in DEV LINES       set the input lines (what the port reads)
 *   serialsim out DEV            print the output lines last written
 *   serialsim show DEV           print the whole state
 *   serialsim flags DEV [VALUE]  print or set the card node's flags
 *   serialsim fail DEV WHAT      make requests fail: any of tiocmget,
 *                                tiocmset, get, set (comma separated), or none
 *
 * LINES: names among LE DTR RTS CTS CD RI DSR joined by commas, "none", or
 * a number.  Lines print as names in that order, "none" when none is set.
 */
#include "serial_sim.h"
#include "stdfd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

struct name_bit {
	const char *name;
	unsigned bit;
};

const name_bit line_names[] = {
	{"LE", TIOCM_LE},  {"DTR", TIOCM_DTR}, {"RTS", TIOCM_RTS}, {"CTS", TIOCM_CTS},
	{"CD", TIOCM_CAR}, {"RI", TIOCM_RNG},  {"DSR", TIOCM_DSR},
};

const name_bit fail_names[] = {
	{"tiocmget", SERIALSIM_FAIL_TIOCMGET},
	{"tiocmset", SERIALSIM_FAIL_TIOCMSET},
	{"get", SERIALSIM_FAIL_GET},
	{"set", SERIALSIM_FAIL_SET},
};

template <size_t N> int parse_names(const char *text, const name_bit (&names)[N], unsigned *out)
{
	if (strcmp(text, "none") == 0) {
		*out = 0;
		return 0;
	}
	char *end = NULL;
	errno = 0;
	unsigned long v = strtoul(text, &end, 0);
	if (end != text && *end == '\0' && errno == 0) {
		*out = (unsigned)v;
		return 0;
	}
	unsigned bits = 0;
	std::string all(text);
	size_t pos = 0;
	while (pos <= all.size()) {
		size_t comma = all.find(',', pos);
		if (comma == std::string::npos)
			comma = all.size();
		std::string word = all.substr(pos, comma - pos);
		bool found = false;
		for (const name_bit &nb : names) {
			if (word == nb.name) {
				bits |= nb.bit;
				found = true;
			}
		}
		if (!found) {
			fprintf(stderr, "serialsim: unknown name '%s'\n", word.c_str());
			return -1;
		}
		pos = comma + 1;
	}
	*out = bits;
	return 0;
}

template <size_t N> std::string names_of(unsigned bits, const name_bit (&names)[N])
{
	std::string s;
	for (const name_bit &nb : names) {
		if (bits & nb.bit) {
			if (!s.empty())
				s += ',';
			s += nb.name;
		}
	}
	return s.empty() ? "none" : s;
}

struct edit {
	const char *cmd;
	unsigned value;
	struct serialsim_state seen;
};

int apply(struct serialsim_state *s, void *argp)
{
	edit *e = (edit *)argp;
	int changed = 1;
	if (strcmp(e->cmd, "in") == 0)
		s->in = e->value;
	else if (strcmp(e->cmd, "setflags") == 0)
		s->flags = e->value;
	else if (strcmp(e->cmd, "fail") == 0)
		s->fail = e->value;
	else if (strcmp(e->cmd, "add") != 0)
		changed = 0;
	e->seen = *s;
	return changed;
}

int usage()
{
	fprintf(stderr, "usage: serialsim {add|del|out|show} DEV | in DEV LINES | "
			"flags DEV [VALUE] | fail DEV WHAT\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (stdfd_fill("serialsim"))
		return 1;
	if (argc < 3)
		return usage();
	const char *cmd = argv[1];
	const char *dev = argv[2];
	struct stat st;
	if (stat(dev, &st) < 0) {
		fprintf(stderr, "serialsim: %s: %s\n", dev, strerror(errno));
		return 1;
	}
	if (strcmp(cmd, "del") == 0) {
		if (argc != 3)
			return usage();
		if (serialsim_remove(&st) < 0 && errno != ENOENT) {
			fprintf(stderr, "serialsim: %s: %s\n", dev, strerror(errno));
			return 1;
		}
		return 0;
	}

	edit e = {cmd, 0, {}};
	int create = 0;
	if (strcmp(cmd, "add") == 0) {
		if (argc != 3)
			return usage();
		create = 1;
	} else if (strcmp(cmd, "in") == 0 || strcmp(cmd, "fail") == 0) {
		if (argc != 4)
			return usage();
		int rc = strcmp(cmd, "in") == 0 ? parse_names(argv[3], line_names, &e.value)
						: parse_names(argv[3], fail_names, &e.value);
		if (rc < 0)
			return 2;
	} else if (strcmp(cmd, "flags") == 0) {
		if (argc == 4) {
			char *end = NULL;
			errno = 0;
			unsigned long v = strtoul(argv[3], &end, 0);
			if (end == argv[3] || *end || errno || v > 0xffff)
				return usage();
			e.cmd = "setflags";
			e.value = (unsigned)v;
		} else if (argc != 3) {
			return usage();
		}
	} else if (strcmp(cmd, "out") != 0 && strcmp(cmd, "show") != 0) {
		return usage();
	} else if (argc != 3) {
		return usage();
	}

	if (serialsim_update(&st, create, apply, &e) < 0) {
		fprintf(stderr, "serialsim: %s: %s\n", dev,
			errno == ENOENT ? "no simulated line state" : strerror(errno));
		return 1;
	}
	if (strcmp(cmd, "out") == 0)
		printf("%s\n", names_of(e.seen.out, line_names).c_str());
	else if (strcmp(cmd, "flags") == 0 && argc == 3)
		printf("0x%04x\n", e.seen.flags);
	else if (strcmp(cmd, "show") == 0)
		printf("in=%s out=%s flags=0x%04x fail=%s\n",
		       names_of(e.seen.in, line_names).c_str(),
		       names_of(e.seen.out, line_names).c_str(), e.seen.flags,
		       e.seen.fail ? names_of(e.seen.fail, fail_names).c_str() : "none");
	return 0;
}
