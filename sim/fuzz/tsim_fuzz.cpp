/* Fuzz target: what clients hand the simulator (requests with their
 * argument bytes, voice packets, control lines) must never crash it.
 * Built and run by tests/sim/fuzz_sim.sh with clang's libFuzzer. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "tapi_reqs.h"
#include "tsim.h"

/* The main loop's services, without sockets. */
uint64_t tsim_now_ms(const tsim *)
{
	return 0;
}
void tsim_chip_sync(tsim_chip *c)
{
	// The flag mirrors whether the chip's event queue holds anything, so pushes and callers that
	// drain the queue keep it in step.
	c->efd_set = !c->queue.empty();
}
void tsim_event_push(tsim *, tsim_chip *c, uint32_t id, uint16_t ch, uint32_t data)
{
	// Events past 4096 queued are dropped without notice, which bounds memory while inputs flood
	// events.
	if (c->queue.size() >= 4096)
		return;
	tapi_event_t ev;
	memset(&ev, 0, sizeof(ev));
	ev.id = id;
	ev.ch = ch;
	ev.data = data;
	c->queue.push_back(ev);
	tsim_chip_sync(c);
}
int tsim_ep_add(tsim *, int, uint64_t)
{
	// Registration always fails with -1, so no descriptor is ever watched.
	return -1;
}
int tsim_listen_unix(const std::string &, int)
{
	return -1;
}
// The tag is the node number itself.
uint64_t tsim_listen_tag(int node)
{
	return (uint64_t)node;
}

namespace {

tsim *make_sim()
{
	// The simulator is built once on the first call and reused by every later input; layout errors
	// collected in err are not checked.
	static tsim s;
	static bool made = false;
	if (made)
		return &s;
	made = true;
	std::string err;
	tsim_layout_board(&s, "3:0x00c6", &err);
	tsim_layout_board(&s, "6:svos", &err);
	tsim_layout_build(&s, &err);
	s.root = "/nonexistent-fuzz-root";
	s.fwdir = s.root + "/lib/firmware";
	// -1 marks every descriptor as not open.
	s.epfd = s.tfd = s.sfd = s.ctl_lfd = -1;
	s.mod_qvatab = s.mod_tapi = s.mod_vinetic = s.mod_daa = true;
	s.qvatab_major = 254;
	return &s;
}

/* Commands that touch files or end the process are not fuzzed. */
bool allowed(const std::string &line)
{
	static const char *deny[] = {"remove", "restore", "mknod", "system", "sysfail", "quit"};
	for (const char *d : deny)
		if (line.compare(0, strlen(d), d) == 0)
			return false;
	// A line starting with a space or tab is refused; an empty line passes, since find_first_of
	// then returns npos.
	return line.find_first_of(" \t") != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tsim *s = make_sim();
	if (size < 2)
		return 0;
	// The first byte picks the mode (request, voice packet or control text) and is then dropped.
	uint8_t mode = data[0] % 3;
	data++;
	size--;
	if (mode == 0 && size >= 9) {
		int count = 0;
		const tapi_req_info_t *tab = tapi_req_table(&count);
		// Byte 0 picks the node; byte 1 below 0xF0 picks a table entry by index modulo the table
		// length, otherwise bytes 2 to 5 form a raw request number, big-endian.
		int node = data[0] % (int)s->nodes.size();
		uint32_t req = data[1] < 0xF0 ? tab[data[1] % count].request
					      : (uint32_t)data[2] << 24 | (uint32_t)data[3] << 16 |
							data[4] << 8 | data[5];
		uint64_t value = 0;
		// The value reuses bytes 1 to 8 and is kept in 0..299 by the modulo; the payload is
		// everything from byte 9.
		memcpy(&value, data + 1, 8);
		value %= 300;
		std::vector<uint8_t> payload(data + 9, data + size);
		tsim_req_result res;
		tsim_request(s, node, req, value, payload, &res);
	} else if (mode == 1) {
		int port = data[0] % (int)s->ports.size();
		tsim_port *p = &s->ports[port];
		// Byte 0 also picks the port, and its low bit decides whether decoding runs while the
		// packet arrives.
		p->dec_run = data[0] & 1;
		tsim_voice_rx(s, p, data + 1, size - 1);
		// Both directions are switched on before the tick so it exercises encode and decode paths.
		p->enc_run = p->dec_run = true;
		tsim_voice_tick(s);
	} else {
		std::string text(reinterpret_cast<const char *>(data), size);
		size_t b = 0;
		while (b < text.size()) {
			size_t e = text.find('\n', b);
			std::string line =
				text.substr(b, e == std::string::npos ? std::string::npos : e - b);
			// Splitting on newlines feeds each line separately; a text without a trailing newline
			// still yields its last line.
			b = e == std::string::npos ? text.size() : e + 1;
			if (!allowed(line))
				continue;
			std::string reply;
			tsim_ctl_line(s, line, &reply);
		}
	}
	/* keep the state bounded across runs */
	if (s->log.size() > 1000)
		s->log.clear();
	// The trims below keep the shared simulator from growing without bound across inputs.
	for (tsim_chip &c : s->chips)
		if (c.queue.size() > 1000)
			c.queue.clear();
	for (tsim_port &p : s->ports)
		if (p.dials.size() > 100)
			p.dials.clear();
	if (s->fails.size() > 100)
		s->fails.clear();
	return 0;
}
