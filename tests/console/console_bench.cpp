// Throughput of the escape-sequence filter and the ring, and the time of a
// port-list ('a') request over 16 full 4 KiB rings.  Prints figures only.
//   build-dir/tests/console/console_bench [seconds-per-figure]
#include "portkeepd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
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
	double span = argc > 1 ? atof(argv[1]) : 1.0;
	if (span <= 0)
		span = 1.0;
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
	printf("filter:            %10.1f MB/s (%.3g bytes/s)\n", (double)bytes / (t - t0) / 1e6,
	       (double)bytes / (t - t0));

	t0 = now();
	bytes = 0;
	do {
		for (char c : text)
			buff_add(&p, c);
		bytes += text.size();
		t = now();
	} while (t - t0 < span);
	printf("ring add:          %10.1f MB/s (%.3g bytes/s)\n", (double)bytes / (t - t0) / 1e6,
	       (double)bytes / (t - t0));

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
	printf("filter + ring:     %10.1f MB/s (%.3g bytes/s)\n", (double)bytes / (t - t0) / 1e6,
	       (double)bytes / (t - t0));

	// 'a' over 16 full rings; the worst case escapes every byte
	std::vector<std::vector<char>> rings(PK_MAX_PORTS, std::vector<char>((size_t)buf_size));
	snprintf(iface_name, sizeof(iface_name), "ttyS");
	for (int kind = 0; kind < 2; kind++) {
		std::string reply;
		int runs = 0;
		double spent = 0;
		do {
			for (int i = 0; i < PK_MAX_PORTS; i++) {
				ports[i] = port_info{10 + i, 0, 0, rings[(size_t)i].data(), 0, ""};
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
	return sink == 42 ? 1 : 0;
}
