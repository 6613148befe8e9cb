// Request bytes as a client may send them, through the daemon's parsing,
// echo suppression, filter, ring and port list.
#include "portkeepd.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static std::vector<char> ring(64);
	buf_size = 64;
	snprintf(iface_name, sizeof(iface_name), "ttyS");
	for (auto &p : ports)
		p.fd = -1;
	port_info *p = &ports[3];
	memset(p, 0, sizeof(*p));
	p->fd = 5;
	p->buf = ring.data();

	// the daemon terminates what it read at its length
	std::vector<char> buf(data, data + size);
	buf.push_back('\0');
	pk_request req;
	pk_parse_request(buf.data(), (int)size, &req);
	if (req.nfields > PK_MAX_FIELDS)
		__builtin_trap();
	for (int i = 0; i < req.nfields; i++) {
		const char *f = req.field[i];
		if (f < buf.data() || f + req.field_len[i] > buf.data() + size)
			__builtin_trap();
		pk_field_num(f, req.field_len[i]);
	}
	if (req.nfields > 0) {
		pk_set_last_line(p, req.field[0], req.field_len[0]);
		if (strnlen(p->last_line, sizeof(p->last_line)) >= sizeof(p->last_line))
			__builtin_trap();
		int skip = pk_echo_skip(p, buf.data(), (int)size);
		if (skip < 0 || (size_t)skip > size)
			__builtin_trap();
		for (size_t i = (size_t)skip; i < size; i++) {
			if (out(buf[i], p) == 1)
				buff_add(p, buf[i]);
		}
	}
	std::string list;
	pk_port_list(&list);
	if (list.size() > pk_port_list_max())
		__builtin_trap();
	return 0;
}
