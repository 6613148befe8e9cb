// Filter, ring, echo suppression, request fields and the termweb command.
#include "portkeepd.h"
#include "termweb.h"

#include <gtest/gtest.h>

#include <string.h>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A port over its own ring; the constructor sets the global buf_size to the ring's size, which
// every ring function reads.
struct Port {
	port_info p;
	std::vector<char> ring;
	explicit Port(int size = 4096) : ring((size_t)size)
	{
		memset(&p, 0, sizeof(p));
		// buf_size is shared by all ports, so a Port made later changes the size the earlier ones
		// are read with.
		buf_size = size;
		p.fd = 99;
		p.buf = ring.data();
	}
	~Port() { pk_ring_clear(&p); }
	Port(const Port &) = delete;
	Port &operator=(const Port &) = delete;
	// the ring's bytes, oldest first, left in it
	std::string peek() const
	{
		// Walks from read_idx to write_idx modulo buf_size, oldest first, without taking anything
		// out.
		std::string s;
		for (int k = p.read_idx; k != p.write_idx; k = (k + 1) % buf_size)
			s.push_back(p.buf[k]);
		return s;
	}
	std::string filter(const std::string &in, std::string *codes = nullptr)
	{
		// out() returns a code per byte: only bytes with code 1 are kept, and codes collects each
		// code as a digit.
		std::string kept;
		for (char c : in) {
			int r = out(c, &p);
			if (codes)
				codes->push_back((char)('0' + r));
			if (r == 1)
				kept.push_back(c);
		}
		return kept;
	}
	std::string take(int max, std::vector<pk_run> *runs = nullptr)
	{
		// A max of 0 or below gives an empty buffer, and max is still passed on unchanged.
		std::string s((size_t)(max > 0 ? max : 0), '\0');
		s.resize((size_t)pk_ring_take(&p, &s[0], max, runs));
		return s;
	}
};

struct FilterCase {
	const char *name;
	std::string in;
	std::string kept;
};

TEST(Filter, Sequences)
{
	// Besides the plain cases: a ';' ends a private-mode sequence, so "2h" passes; after ESC ] the
	// rest passes as text; a DCS is dropped up to ESC backslash; CAN and SUB end a sequence; a NUL
	// inside a CSI is kept as text while the sequence goes on; 0x9C outside a sequence is text.
	const FilterCase cases[] = {
		{"erase display", "\x1b[2J", ""},
		{"colour then text", "\x1b[1;31mred", "red"},
		{"private mode", "\x1b[?25lx", "x"},
		{"private with ';' ends at ';'", "\x1b[?1;2h", "2h"},
		{"unknown final", "\x1b[>c", "c"},
		{"G0 charset", "\x1b(Bx", "x"},
		{"G1 charset", "\x1b)0x", "x"},
		{"line attrs", "\x1b#8x", "x"},
		{"OSC passes after ESC ]", "\x1b]0;title\x07", "0;title\x07"},
		{"DCS until ESC backslash", "a\x1bPq#0;1;2\x1b\\b", "ab"},
		{"CAN ends a sequence",
		 "\x1b[3\x18"
		 "A",
		 "A"},
		{"SUB ends a sequence",
		 "\x1b[3\x1a"
		 "A",
		 "A"},
		{"SUB in text dropped",
		 "a\x1a"
		 "b",
		 "ab"},
		{"NUL inside a sequence",
		 std::string("\x1b[1\0"
			     "2mz",
			     7),
		 std::string("\0z", 2)},
		{"single-byte CSI",
		 "\x9b"
		 "2Jok",
		 "ok"},
		{"0x9C is text",
		 "a\x9c"
		 "b",
		 "a\x9c"
		 "b"},
		{"high bytes are text", "\x80\xff\xe9", "\x80\xff\xe9"},
		{"ESC other",
		 "\x1b"
		 "7x",
		 "x"},
		{"ESC ESC [", "\x1b\x1b[2Jx", "x"},
	};
	for (const auto &c : cases) {
		Port port;
		EXPECT_EQ(port.filter(c.in), c.kept) << c.name;
		// Each case must end with the filter back in state 0.
		EXPECT_EQ(port.p.esc_state, 0) << c.name;
	}
}

TEST(Filter, ResultCodesAndStates)
{
	Port port;
	std::string codes;
	port.filter("\x1b[2J", &codes);
	// Bytes inside a sequence give 0 and its final byte gives 2.
	EXPECT_EQ(codes, "0002");
	EXPECT_EQ(port.p.esc_state, 0);
	port.filter("\x1b[?");
	// ESC [ ? leaves state 3, ESC P state 7, and a NUL inside the DCS does not leave state 7.
	EXPECT_EQ(port.p.esc_state, 3);
	port.filter("\x1bP");
	EXPECT_EQ(port.p.esc_state, 7);
	port.filter(std::string(1, '\0'));
	EXPECT_EQ(port.p.esc_state, 7);
}

TEST(Filter, SequenceSplitAcrossCalls)
{
	Port port;
	// The state carries over between calls, so a sequence split across two reads is still dropped.
	EXPECT_EQ(port.filter("one\x1b["), "one");
	EXPECT_EQ(port.filter("2Jtwo"), "two");
	EXPECT_EQ(port.filter("\x1bPq"), "");
	// Inside a DCS a trailing ESC waits for the backslash that ends it in the next call.
	EXPECT_EQ(port.filter("data\x1b"), "");
	EXPECT_EQ(port.filter("\\three"), "three");
}

TEST(Filter, SignedCharBytes)
{
	Port port;
	// Bytes above 0x7F given as negative chars are still recognised: 0x9B opens a CSI (state 2),
	// and 0x9C outside a sequence is text.
	signed char csi = (signed char)0x9B, st = (signed char)0x9C;
	EXPECT_EQ(out((char)csi, &port.p), 0);
	EXPECT_EQ(port.p.esc_state, 2);
	EXPECT_EQ(out('2', &port.p), 0);
	EXPECT_EQ(out('J', &port.p), 2);
	EXPECT_EQ(out((char)st, &port.p), 1);
	EXPECT_EQ(port.p.esc_state, 0);
}

TEST(Ring, WrapAndFullPlusOne)
{
	// A ring of 8 holds 7. After "abc" is taken, "de" is left; adding "fghijk" would make 8, so
	// 'd' goes already and "efghijk" stays; 'l' then drops 'e'.
	Port port(8);
	for (char c : std::string("abcde"))
		buff_add(&port.p, c);
	EXPECT_EQ(port.take(3), "abc");
	// wraps past the end of the buffer
	for (char c : std::string("fghijk"))
		buff_add(&port.p, c);
	EXPECT_EQ(pk_ring_len(&port.p), 7); // full: size - 1
	buff_add(&port.p, 'l');             // one more drops the oldest
	EXPECT_EQ(pk_ring_len(&port.p), 7);
	EXPECT_EQ(port.take(100), "fghijkl");
	EXPECT_EQ(pk_ring_len(&port.p), 0);
	EXPECT_EQ(port.take(5), "");
}

TEST(Ring, SmallestRingHoldsOneByte)
{
	Port port(2);
	// A ring of 2 holds one byte, so 'y' replaces 'x'.
	buff_add(&port.p, 'x');
	buff_add(&port.p, 'y');
	EXPECT_EQ(port.take(10), "y");
}

TEST(Ring, TakeNegativeOrZero)
{
	Port port(16);
	buff_add(&port.p, 'x');
	// Zero and negative takes return nothing and leave the byte in the ring.
	EXPECT_EQ(port.take(0), "");
	EXPECT_EQ(port.take(-4), "");
	EXPECT_EQ(port.take(1), "x");
}

// What a cut client did not get goes back before what came since.
TEST(Ring, PutBack)
{
	struct Case {
		const char *name;
		int start; // where the ring's indexes stand at first
		std::string before;
		int take;
		std::string since;
		int sent;         // what the cut client got of its take
		std::string ring; // all of the ring afterwards
	};
	// The room left decides what comes back: in "ring filled since", 3 + 6 bytes would not fit 7,
	// so of "cd" only 'd' fits before "efghij"; in "across the wrap", "abc" stood at 6, 7 and 0,
	// so giving back before index 1 runs back to 7.
	const Case cases[] = {
		{"all back", 0, "abcdef", 4, "", 0, "abcdef"},
		{"unsent end back", 0, "abcdef", 4, "", 2, "cdef"},
		{"before newer bytes", 0, "abc", 3, "xyz", 1, "bcxyz"},
		// taken up to index 1: the put-back runs back over the buffer's start
		{"across the wrap", 6, "abc", 3, "xy", 1, "bcxy"},
		// one byte of room left: the oldest of the put-back go
		{"ring filled since", 0, "abcd", 4, "efghij", 2, "defghij"},
		{"ring full since", 3, "ab", 2, "cdefghi", 0, "cdefghi"},
		{"nothing", 0, "ab", 2, "c", 2, "c"},
	};
	for (const Case &c : cases) {
		Port port(8);
		// Equal indexes make an empty ring that starts at index start.
		port.p.read_idx = port.p.write_idx = c.start;
		for (char ch : c.before)
			buff_add(&port.p, ch);
		std::vector<pk_run> runs;
		std::string got = port.take(c.take, &runs);
		EXPECT_EQ(got, c.before.substr(0, (size_t)c.take)) << c.name;
		for (char ch : c.since)
			buff_add(&port.p, ch);
		// got and runs say where each taken byte stood; the first sent bytes, which the client did
		// get, are left out.
		pk_ring_give_back(&port.p, got.data(), runs, (size_t)c.sent);
		EXPECT_EQ(port.take(100), c.ring) << c.name;
	}
}

// Clients take what the port sent one after another and are cut in any
// order: the ring holds what they did not get and what came since in the
// port's order, and on a full ring the oldest of it all go.
TEST(Ring, GiveBacksInAnyOrder)
{
	// Ring 8 holds 7 bytes, fewer than 3 clients' 12 plus "XY", so the oldest must go; the order
	// starts sorted so next_permutation goes through every order of cutting.
	for (int size : {64, 8}) {
		for (int clients = 1; clients <= 3; clients++) {
			std::vector<int> order;
			for (int i = 0; i < clients; i++)
				order.push_back(i);
			do {
				Port port(size);
				// what the port sent, by its place in the port's output
				std::map<int, char> sent;
				int seq = 0;
				std::vector<std::string> got((size_t)clients);
				std::vector<std::vector<pk_run>> runs((size_t)clients);
				std::vector<int> first((size_t)clients);
				for (int i = 0; i < clients; i++) {
					// first is the place in the port's output of the client's first byte, so its
					// bytes stand at first to first + 3.
					first[(size_t)i] = seq;
					for (int k = 0; k < 4; k++, seq++)
						buff_add(&port.p, (char)('a' + 4 * i + k));
					got[(size_t)i] = port.take(100, &runs[(size_t)i]);
				}
				std::map<int, char> want;
				for (char ch : std::string("XY")) {
					buff_add(&port.p, ch);
					want[seq++] = ch;
				}
				std::string name = "ring " + std::to_string(size) + ", cut";
				for (int i : order) {
					name += " " + std::to_string(i + 1);
					// each got its first byte
					pk_ring_give_back(&port.p, got[(size_t)i].data(),
							  runs[(size_t)i], 1);
					// The map is keyed by place, so the expected ring is the port's order whatever
					// the order of cutting.
					for (int k = 1; k < 4; k++)
						want[first[(size_t)i] + k] =
							got[(size_t)i][(size_t)k];
					// On a full ring the expected bytes lose the lowest places, as the ring loses
					// its oldest.
					while ((int)want.size() > size - 1)
						want.erase(want.begin());
					std::string expect;
					for (const auto &w : want)
						expect.push_back(w.second);
					EXPECT_EQ(port.peek(), expect) << name;
				}
			} while (std::next_permutation(order.begin(), order.end()));
		}
	}
}

// Every byte given back whole, in any order: the ring is the port's output
// again, and its places one run, so that what is listed stays small.
TEST(Ring, AllGivenBackIsOneRunAgain)
{
	std::vector<int> order = {0, 1, 2};
	do {
		Port port(64);
		std::vector<std::string> got(3);
		std::vector<std::vector<pk_run>> runs(3);
		for (int i = 0; i < 3; i++) {
			for (int k = 0; k < 4; k++)
				buff_add(&port.p, (char)('a' + 4 * i + k));
			got[(size_t)i] = port.take(100, &runs[(size_t)i]);
		}
		buff_add(&port.p, 'X');
		for (int i : order)
			pk_ring_give_back(&port.p, got[(size_t)i].data(), runs[(size_t)i], 0);
		EXPECT_EQ(port.peek(), "abcdefghijklX");
		// Bytes given back whole in any order must merge so that no separate run stays listed.
		EXPECT_EQ(port.p.nruns, 0);
	} while (std::next_permutation(order.begin(), order.end()));
}

// A take across bytes given back and bytes that came since, itself cut:
// each part goes back where it stood.
TEST(Ring, GiveBackOfATakeAcrossRuns)
{
	Port port(16);
	for (char ch : std::string("abcdef"))
		buff_add(&port.p, ch);
	std::vector<pk_run> r1, r2, r3, r4;
	// The ring of 16 holds 15; r2's bytes are never given back.
	std::string t1 = port.take(2, &r1); // ab
	std::string t2 = port.take(2, &r2); // cd, which its client got
	std::string t3 = port.take(2, &r3); // ef
	buff_add(&port.p, 'g');
	pk_ring_give_back(&port.p, t3.data(), r3, 0);
	pk_ring_give_back(&port.p, t1.data(), r1, 0);
	EXPECT_EQ(port.peek(), "abefg");
	// After "ef" and then "ab" go back, the ring is "abefg", so a take of 3 spans the run of "ab"
	// and the run of 'e'.
	std::string t4 = port.take(3, &r4); // a, b and e, from two runs
	EXPECT_EQ(t4, "abe");
	EXPECT_EQ(r4.size(), 2u);
	buff_add(&port.p, 'h');
	// Skipping the sent 'a' puts 'b' and 'e' back before "fg" and the newer 'h'.
	pk_ring_give_back(&port.p, t4.data(), r4, 1);
	EXPECT_EQ(port.peek(), "befgh");
	// full: the oldest go, whichever run they are in
	for (char ch : std::string("ijklmnopq"))
		buff_add(&port.p, ch);
	EXPECT_EQ(port.peek(), "befghijklmnopq");
	for (char ch : std::string("rst"))
		buff_add(&port.p, ch);
	// Fourteen bytes plus "rst" is 17, two over 15, so 'b' and 'e' go though they came back in
	// other runs.
	EXPECT_EQ(port.peek(), "fghijklmnopqrst");
	EXPECT_EQ(port.take(100), "fghijklmnopqrst");
}

// Against a model that keeps every byte by its place in the port's
// output: bytes added, taken by clients and given back by them, in any
// mix and order, on rings small enough to be full most of the time.
TEST(Ring, MatchesAModelOfThePortsOrder)
{
	struct Client {
		std::string got;
		std::vector<pk_run> runs;
		// seqs holds the model place of each byte in got.
		std::vector<uint64_t> seqs;
	};
	for (int size : {5, 8, 16, 64}) {
		Port port(size);
		// Seeded by size, so every run of the test makes the same steps.
		std::mt19937 rnd(7u + (unsigned)size);
		std::map<uint64_t, char> model;
		uint64_t next = 0;
		std::vector<Client> clients;
		auto trim = [&] {
			while ((int)model.size() > size - 1)
				model.erase(model.begin());
		};
		for (int step = 0; step < 20000; step++) {
			// Ops 0 to 3 add up to 5 bytes, 4 and 5 make a client take up to size - 1 bytes while
			// fewer than six are open, and the rest cut a client.
			unsigned op = rnd() % 8;
			if (op < 4) {
				int n = (int)(rnd() % 6);
				for (int k = 0; k < n; k++, next++) {
					char c = (char)('a' + next % 26);
					buff_add(&port.p, c);
					model[next] = c;
					trim();
				}
			} else if (op < 6 && clients.size() < 6) {
				Client c;
				int n = (int)(rnd() % (unsigned)size);
				c.got = port.take(n, &c.runs);
				// A take never yields more runs than bytes asked for.
				ASSERT_LE(c.runs.size(), (size_t)n);
				std::string want;
				// A take must yield the model's oldest bytes, which leave the model with their
				// places recorded.
				while ((int)want.size() < n && !model.empty()) {
					want.push_back(model.begin()->second);
					c.seqs.push_back(model.begin()->first);
					model.erase(model.begin());
				}
				ASSERT_EQ(c.got, want) << "size " << size << ", step " << step;
				clients.push_back(c);
			} else if (!clients.empty()) {
				size_t i = rnd() % clients.size();
				const Client &c = clients[i];
				// The bytes the client got is a random count from 0 to all of them.
				size_t skip = c.got.empty() ? 0 : rnd() % (c.got.size() + 1);
				pk_ring_give_back(&port.p, c.got.data(), c.runs, skip);
				for (size_t k = skip; k < c.got.size(); k++)
					model[c.seqs[k]] = c.got[k];
				trim();
				clients.erase(clients.begin() + (ptrdiff_t)i);
			}
			std::string want;
			for (const auto &m : model)
				want.push_back(m.second);
			// After every step the ring must match the model exactly.
			ASSERT_EQ(port.peek(), want) << "size " << size << ", step " << step;
		}
	}
}

struct EchoStep {
	std::string read;
	int skip;
	std::string left;
};

struct EchoCase {
	const char *name;
	const char *text;
	std::vector<EchoStep> steps;
};

TEST(Echo, Suppression)
{
	// skip is how much of the read pk_echo_skip drops as echo and left is the line still waited
	// for: a CR LF right after the echo is dropped with it, a partial echo leaves the rest waited
	// for, and a read that does not match keeps the whole line.
	const EchoCase cases[] = {
		{"echo and CR LF", "ls", {{"ls\r\n\r\nfile\r\n", 6, ""}}},
		{"echo without following CR", "ls", {{"ls\r\nfile", 4, ""}}},
		{"echo in two reads", "ls", {{"l", 1, "s\r\n"}, {"s\r\nmore", 3, ""}}},
		{"exact length read", "ls", {{"ls\r\n", 4, ""}}},
		{"no match keeps the line", "ls", {{"xx\r\nyy", 0, "ls\r\n"}, {"ls\r\nok", 4, ""}}},
		{"short mismatch keeps the line", "ls", {{"x", 0, "ls\r\n"}}},
		{"CR at the very end", "ab", {{"ab\r\n\r", 5, ""}}},
		{"nothing expected", "", {{"ab", 0, ""}}},
	};
	for (const auto &c : cases) {
		Port port;
		// An empty text leaves last_line unset, so nothing is skipped.
		if (*c.text)
			pk_set_last_line(&port.p, c.text, (int)strlen(c.text));
		for (const auto &s : c.steps) {
			EXPECT_EQ(pk_echo_skip(&port.p, s.read.data(), (int)s.read.size()), s.skip)
				<< c.name;
			EXPECT_EQ(std::string(port.p.last_line), s.left) << c.name;
		}
	}
}

TEST(Echo, LastLineBounds)
{
	Port port;
	std::string t97(97, 'x'), t98(98, 'y');
	// 97 characters are remembered with CR LF appended.
	pk_set_last_line(&port.p, t97.data(), (int)t97.size());
	EXPECT_EQ(std::string(port.p.last_line), t97 + "\r\n");
	// too long to remember with CR LF: not remembered at all
	pk_set_last_line(&port.p, t98.data(), (int)t98.size());
	EXPECT_EQ(std::string(port.p.last_line), "");
	// the text ends at a NUL
	pk_set_last_line(&port.p, "ab\0cd", 5);
	EXPECT_EQ(std::string(port.p.last_line), "ab\r\n");
}

TEST(PortList, EscapingAndNames)
{
	buf_size = 64;
	std::vector<char> r0(64), r3(64);
	// fd -1 marks a port as unused, so only ports 0 and 3 are listed.
	for (auto &p : ports)
		p.fd = -1;
	snprintf(iface_name, sizeof(iface_name), "ttyS");
	ports[0] = port_info{5, 0, 0, r0.data(), 0, "", 0, 0, NULL, 0, 0};
	ports[3] = port_info{6, 0, 0, r3.data(), 0, "", 0, 0, NULL, 0, 0};
	// In the reply ' becomes \', " becomes \", a backslash becomes two, CR is dropped, LF is kept,
	// and 0x01 and 0x9C pass raw.
	for (char c : std::string("a'b\r\n\"\\\x01\x9c"))
		buff_add(&ports[3], c);
	std::string reply;
	pk_port_list(&reply);
	EXPECT_EQ(
		reply,
		"{'ttylist':[{'dev':'ttyS0','text':''},{'dev':'ttyS3','text':'a\\'b\n\\\"\\\\\x01\x9c'}]}");
	// Listing empties the ring.
	EXPECT_EQ(pk_ring_len(&ports[3]), 0);
	ports[0].fd = ports[3].fd = -1;
	pk_port_list(&reply);
	EXPECT_EQ(reply, "{'ttylist':[]}");
}

TEST(PortList, WorstCaseFitsTheBound)
{
	// Each ring of 32 keeps 31 of the 40 quotes, each escaped to two bytes.
	buf_size = 32;
	std::vector<std::vector<char>> rings(16, std::vector<char>(32));
	snprintf(iface_name, sizeof(iface_name), "ttyUSBxyz");
	for (int i = 0; i < 16; i++) {
		ports[i] = port_info{10 + i, 0, 0, rings[i].data(), 0, "", 0, 0, NULL, 0, 0};
		for (int k = 0; k < 40; k++)
			buff_add(&ports[i], '\'');
	}
	std::string reply;
	pk_port_list(&reply);
	// every byte escaped; only the ten one-digit names are shorter than the bound
	EXPECT_EQ(reply.size(), pk_port_list_max() - 10);
	for (auto &p : ports)
		p.fd = -1;
}

TEST(Settings, BufSizeAndStem)
{
	// A leading number is read and the rest ignored; below 2, above 1048576, overflowing or not a
	// number gives 0.
	const struct {
		const char *value;
		int size;
	} sizes[] = {
		{"4096", 4096}, {"8192abc", 8192},
		{" 64", 64},    {"2", 2},
		{"1", 0},       {"0", 0},
		{"-5", 0},      {"abc", 0},
		{"", 0},        {"1048576", 1048576},
		{"1048577", 0}, {"99999999999999999999", 0},
	};
	for (const auto &c : sizes)
		EXPECT_EQ(pk_parse_buf_size(c.value), c.size) << c.value;

	// Trailing digits are cut off; a stem over 9 characters, a name starting with a digit, or an
	// empty name is refused.
	const struct {
		const char *value;
		const char *stem;
	} stems[] = {
		{"ttyS0", "ttyS"},
		{"ttyUSB12", "ttyUSB"},
		{"ttyS", "ttyS"},
		{"abcdefghi0", "abcdefghi"},
		{"abcdefghij0", nullptr},
		{"0ttyS", nullptr},
		{"", nullptr},
	};
	for (const auto &c : stems) {
		char stem[PK_IFACE_LEN] = "";
		int r = pk_parse_iface(c.value, stem, sizeof(stem));
		if (c.stem) {
			EXPECT_EQ(r, 0) << c.value;
			EXPECT_STREQ(stem, c.stem);
		} else {
			EXPECT_EQ(r, -1) << c.value;
		}
	}
}

struct ReqCase {
	std::string in;
	char letter;
	int port;
	std::vector<std::string> fields;
};

TEST(Request, Fields)
{
	// The port is -1 when missing or not a number and 16 when too large; fields split at ';', at
	// most three are kept, and lengths come from the input, so the NUL in "10\0" stays in the
	// field.
	const ReqCase cases[] = {
		{"a", 'a', -1, {}},
		{std::string("r;3;10\0", 7), 'r', 3, {std::string("10\0", 3)}},
		{"w;4;ls;2;", 'w', 4, {"ls", "2", ""}},
		{"w;12;a;b;3;", 'w', 12, {"a", "b", "3"}},
		{"c;2;;;1;", 'c', 2, {"", "", "1"}},
		{"w;4", 'w', 4, {}},
		{"w;4;", 'w', 4, {""}},
		{"w;4;ls", 'w', 4, {"ls"}},
		{"r;", 'r', -1, {}},
		{"r;x;1", 'r', -1, {"1"}},
		{"r;99999999999999;1", 'r', 16, {"1"}},
		{"r;16;1", 'r', 16, {"1"}},
		{"", '\0', -1, {}},
	};
	for (const auto &c : cases) {
		pk_request req;
		pk_parse_request(c.in.data(), (int)c.in.size(), &req);
		EXPECT_EQ(req.letter, c.letter) << c.in;
		EXPECT_EQ(req.port, c.port) << c.in;
		ASSERT_EQ(req.nfields, (int)c.fields.size()) << c.in;
		for (int i = 0; i < req.nfields; i++)
			EXPECT_EQ(std::string(req.field[i], (size_t)req.field_len[i]), c.fields[i])
				<< c.in;
	}
}

TEST(Request, Numbers)
{
	// Too large values are clamped to 2147483647 and -2147483647; leading blanks are skipped and
	// trailing text is ignored.
	const struct {
		const char *s;
		int n;
	} cases[] = {
		{"10", 10},
		{"10abc", 10},
		{"", 0},
		{"abc", 0},
		{"-3", -3},
		{" 7", 7},
		{"99999999999999999", 2147483647},
		{"-99999999999999999", -2147483647},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pk_field_num(c.s, (int)strlen(c.s)), c.n) << c.s;
	// never reads past the field
	EXPECT_EQ(pk_field_num("12345", 2), 12);
}

struct ArgsCase {
	std::vector<const char *> argv;
	int result;
	char letter;
	int port;
	const char *data;
};

TEST(Termweb, CommandLine)
{
	// 1003 bytes of data are accepted and 1004 give TW_DATA_LONG.
	std::string long_data(1004, 'x');
	std::string max_data(1003, 'x');
	const ArgsCase cases[] = {
		{{"tw", "-pttyS12", "-r", "0"}, TW_OK, 'r', 12, "0"},
		{{"tw", "-pttyS1", "-w", "ls -l"}, TW_OK, 'w', 1, "ls -l"},
		{{"tw", "-p5", "-c", "13"}, TW_OK, 'c', 5, "13"},
		{{"tw", "-pttyS", "-w", "x"}, TW_BAD_PORT, 0, 0, nullptr},
		{{"tw", "-p*", "-a"}, TW_OK, 'a', 0, ""},
		{{"tw", "-pttyS3", "-r", "1", "extra"}, TW_OK, 'r', 0, ""},
		{{"tw", "-pttyS3"}, TW_USAGE, 0, 0, nullptr},
		{{"tw", "-xttyS3", "-r", "1"}, TW_USAGE, 0, 0, nullptr},
		{{"tw", "p", "-r", "1"}, TW_USAGE, 0, 0, nullptr},
		{{"tw", "-p1", "-", "1"}, TW_OK, '\0', 1, "1"},
		{{"tw", "-p1", "-w", max_data.c_str()}, TW_OK, 'w', 1, max_data.c_str()},
		{{"tw", "-p1", "-w", long_data.c_str()}, TW_DATA_LONG, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		tw_cmd cmd;
		std::vector<char *> argv;
		for (const char *a : c.argv)
			argv.push_back(const_cast<char *>(a));
		argv.push_back(nullptr);
		// argc leaves out the closing null entry.
		int r = tw_parse_args((int)c.argv.size(), argv.data(), &cmd);
		EXPECT_EQ(r, c.result) << c.argv[1];
		if (r != TW_OK)
			continue;
		EXPECT_EQ(cmd.letter, c.letter) << c.argv[1];
		EXPECT_EQ(cmd.port, c.port) << c.argv[1];
		EXPECT_STREQ(cmd.data, c.data);
	}
}

struct QueryCase {
	const char *q;
	int result;
	char letter;
	int port;
	const char *data;
};

TEST(Termweb, QueryString)
{
	std::string long_q = "port=1;w;" + std::string(1004, 'x');
	std::string max_q = "port=1;w;" + std::string(1003, 'x');
	// The port is the first number in the query (x9y gives 9); the data after the second ';' is
	// kept raw, with %20 and ';'; 'a' needs no data; an unset query differs from an empty one.
	const QueryCase cases[] = {
		{"port=3;w;ls", TW_OK, 'w', 3, "ls"},
		{"port=2;c;13", TW_OK, 'c', 2, "13"},
		{"12;r;0", TW_OK, 'r', 12, "0"},
		{"p=1;a;", TW_OK, 'a', 1, ""},
		{"p=1;aX", TW_OK, 'a', 1, ""},
		{"p=1;w;a%20b;c", TW_OK, 'w', 1, "a%20b;c"},
		{"x9y;w;z", TW_OK, 'w', 9, "z"},
		{nullptr, TW_NO_QUERY, 0, 0, nullptr},
		{"", TW_BAD_QUERY, 0, 0, nullptr},
		{"port=x;w;ls", TW_BAD_QUERY, 0, 0, nullptr},
		{"port=3", TW_BAD_QUERY, 0, 0, nullptr},
		{"port=3;", TW_BAD_QUERY, 0, 0, nullptr},
		{"port=3;a", TW_BAD_QUERY, 0, 0, nullptr},
		{"port=99999999999;r;0", TW_BAD_PORT, 0, 0, nullptr},
		{max_q.c_str(), TW_OK, 'w', 1, max_q.c_str() + 9},
		{long_q.c_str(), TW_DATA_LONG, 0, 0, nullptr},
	};
	for (const auto &c : cases) {
		tw_cmd cmd;
		int r = tw_parse_query(c.q, &cmd);
		EXPECT_EQ(r, c.result) << (c.q ? c.q : "(unset)");
		if (r != TW_OK)
			continue;
		EXPECT_EQ(cmd.letter, c.letter) << c.q;
		EXPECT_EQ(cmd.port, c.port) << c.q;
		EXPECT_STREQ(cmd.data, c.data);
	}
}

TEST(Termweb, Requests)
{
	// For 'c' the data is a number whose low byte is sent: 13 is CR and 321 & 0xFF = 65 is 'A';
	// "0" and "x" give NUL. 'r' ends with its size and a NUL, 'w' adds the data length, 't' the
	// length plus 1, and an unknown letter builds nothing.
	const struct {
		char letter;
		int port;
		const char *data;
		int size;
		std::string req;
	} cases[] = {
		{'a', 0, "", 0, "a"},
		{'r', 12, "0", 4096, std::string("r;12;4096\0", 10)},
		{'w', 3, "ls", 0, "w;3;ls;2;"},
		{'w', 3, "", 0, "w;3;;0;"},
		{'t', 1, "ab", 0, "t;1;ab;3;"},
		{'c', 2, "13", 0, "c;2;\r;1;"},
		{'c', 2, "321", 0, "c;2;A;1;"},
		{'c', 2, "0", 0, std::string("c;2;\0;1;", 8)},
		{'c', 2, "x", 0, std::string("c;2;\0;1;", 8)},
		{'d', 7, "whatever", 0, "d;7;\b;100;"},
		{'z', 7, "", 0, ""},
	};
	for (const auto &c : cases) {
		tw_cmd cmd;
		memset(&cmd, 0, sizeof(cmd));
		cmd.letter = c.letter;
		cmd.port = c.port;
		snprintf(cmd.data, sizeof(cmd.data), "%s", c.data);
		char buf[TW_REQ_MAX + 64];
		int n = tw_build_request(&cmd, c.size, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf, (size_t)(n > 0 ? n : 0)), c.req) << c.letter;
	}
	// the longest data still fits the request buffer
	tw_cmd cmd;
	cmd.letter = 'w';
	cmd.port = 15;
	memset(cmd.data, 'x', TW_DATA_MAX);
	cmd.data[TW_DATA_MAX] = '\0';
	char buf[TW_REQ_MAX + 64];
	// "w;15;" is 5 bytes; after the data come ';', the length and ';', 6 bytes for a four-digit
	// length.
	EXPECT_EQ(tw_build_request(&cmd, 0, buf, sizeof(buf)), 5 + TW_DATA_MAX + 6);
}

} // namespace
