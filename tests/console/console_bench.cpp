// Throughput of the escape-sequence filter and the ring, and the time of a
// port-list ('a') request over 16 full 4 KiB rings, on the CPU time of
// this thread (a loaded machine slows the clock on the wall, not this).
//   build-dir/tests/console/console_bench [--check] [seconds-per-figure]
// With --check it exits 1 when a byte path (filter, ring, both) goes
// slower than 100 MB/s; it exits 3 on a bad argument (seconds that are
// not a finite number above 0), with or without --check.
#include "portkeepd.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

static const double kGoalMBs = 100.0;

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int missed;

static void figure(const char *what, size_t bytes, double spent)
{
	double mbs = (double)bytes / spent / 1e6;
	printf("%-18s %10.1f MB/s (%.3g bytes/s)  goal >= %.0f MB/s: %s\n", what, mbs,
	       (double)bytes / spent, kGoalMBs, mbs >= kGoalMBs ? "met" : "missed");
	if (mbs < kGoalMBs)
		missed = 1;
}

// Console-like text: mostly plain lines with colour sequences and CR LF.
static std::string sample_text(size_t len)
{
	std::string s;
	// "\2332K": the one-byte CSI (octal 233) and "2K"
	const char *pieces[] = {"drwxr-xr-x 2 root root 4096 ",
				"\x1b[1;34m",
				"bin",
				"\x1b[0m",
				"\r\n",
				"\x1b[2J",
				"Router> ",
				"\2332K",
				"show interfaces\r\n"};
	unsigned i = 0;
	while (s.size() < len)
		s += pieces[i++ % (sizeof(pieces) / sizeof(pieces[0]))];
	s.resize(len);
	return s;
}

int main(int argc, char **argv)
{
	bool check = false;
	double span = 1.0;
	for (int i = 1; i < argc; i++) {
		char *end;
		double v;
		if (strcmp(argv[i], "--check") == 0) {
			check = true;
		} else if ((v = strtod(argv[i], &end)) > 0 && *end == '\0' && isfinite(v)) {
			span = v;
		} else {
			/* a time without end (inf, or out of range) would never
			 * finish a figure */
			fprintf(stderr, "usage: %s [--check] [seconds-per-figure]\n", argv[0]);
			fprintf(stderr,
				"benchmark cannot run: seconds per figure: not a number above 0: '%s'\n",
				argv[i]);
			return 3;
		}
	}
	std::string text = sample_text(1 << 20);
	volatile int sink = 0;

	buf_size = 4096;
	std::vector<char> ring((size_t)buf_size);
	port_info p;
	memset(&p, 0, sizeof(p));
	p.fd = 3;
	p.buf = ring.data();

	double t0 = now(), t;
	size_t bytes = 0;
	do {
		for (char c : text)
			sink += out(c, &p);
		bytes += text.size();
		t = now();
	} while (t - t0 < span);
	figure("filter:", bytes, t - t0);

	t0 = now();
	bytes = 0;
	do {
		for (char c : text)
			buff_add(&p, c);
		bytes += text.size();
		t = now();
	} while (t - t0 < span);
	figure("ring add:", bytes, t - t0);

	t0 = now();
	bytes = 0;
	do {
		for (char c : text) {
			if (out(c, &p) == 1)
				buff_add(&p, c);
		}
		bytes += text.size();
		t = now();
	} while (t - t0 < span);
	figure("filter + ring:", bytes, t - t0);

	// 'a' over 16 full rings; the worst case escapes every byte
	std::vector<std::vector<char>> rings(PK_MAX_PORTS, std::vector<char>((size_t)buf_size));
	snprintf(iface_name, sizeof(iface_name), "ttyS");
	for (int kind = 0; kind < 2; kind++) {
		std::string reply;
		int runs = 0;
		double spent = 0;
		do {
			for (int i = 0; i < PK_MAX_PORTS; i++) {
				ports[i] = port_info();
				ports[i].fd = 10 + i;
				ports[i].buf = rings[(size_t)i].data();
				for (int k = 0; k < buf_size - 1; k++)
					buff_add(&ports[i], kind ? '\'' : text[(size_t)k]);
			}
			double a = now();
			pk_port_list(&reply);
			spent += now() - a;
			runs++;
		} while (spent < span / 2);
		printf("'a' over 16 full 4 KiB rings (%s): %8.1f us per request, %zu reply bytes\n",
		       kind ? "every byte escaped" : "console text", spent / runs * 1e6,
		       reply.size());
	}
	return check && missed ? 1 : 0;
}
