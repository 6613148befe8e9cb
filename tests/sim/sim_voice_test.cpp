// The simulated chip's voice check on its own: packets the chip built,
// given back in orders a relay may produce, each counted exactly once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "tsim.h"

namespace {

// Builds one simulated port with encode, decode and voice switched on, and registers one end of a
// socket pair as node 0's channel data connection; the test reads what the chip sends from the
// other end, `peer`, and the destructor closes both ends.
struct VoiceBench {
	tsim s = tsim();
	int peer = -1;

	VoiceBench()
	{
		tsim_port p = tsim_port();
		p.port = 0;
		p.node = 0;
		p.enc_run = p.dec_run = p.voice_on = true;
		p.enc_set = false;
		p.pt_set = false;
		memset(&p.pt, 0, sizeof(p.pt));
		memset(&p.jbs, 0, sizeof(p.jbs));
		memset(&p.rtcps, 0, sizeof(p.rtcps));
		p.tx_seq = p.tx_ts = 0;
		p.ssrc = 0x75000001u;
		p.dec_run = true;
		tsim_voice_reset(&p);
		s.ports.push_back(p);
		// With one phase every tick is this port's turn, so each call to `packet` yields exactly
		// one packet.
		s.voice_phases = 1;
		s.voice_ticks = 0;
		int sv[2];
		// SOCK_SEQPACKET keeps packet boundaries, so each recv returns one whole packet.
		EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
		tsim_conn c;
		c.fd = sv[0];
		c.role = TSIM_CONN_CHAN_DATA;
		c.node = 0;
		c.peer = -1;
		c.pid = 0;
		s.conns[sv[0]] = c;
		peer = sv[1];
	}

	~VoiceBench()
	{
		for (auto &kv : s.conns)
			close(kv.first);
		close(peer);
	}

	// the packet the chip sends with sequence number seq
	std::vector<uint8_t> packet(uint32_t seq)
	{
		// Setting the sequence number just before the tick makes the sent packet carry it.
		s.ports[0].tx_seq = seq;
		tsim_voice_tick(&s);
		uint8_t buf[512];
		// MSG_DONTWAIT makes a tick that sent nothing fail the check instead of blocking; the
		// vector is then empty.
		ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
		EXPECT_GT(n, 0);
		return std::vector<uint8_t>(buf, buf + (n > 0 ? n : 0));
	}
};

struct order_case {
	const char *what;
	std::vector<uint32_t> seqs;
	uint64_t ok, dup, order, lost;
};

} // namespace

TEST(SimVoice, EachPacketCountsOnceByWhatHappenedToIt)
{
	const order_case cases[] = {
		{"in order", {0, 1, 2, 3, 4}, 5, 0, 0, 0},
		{"repeated at once", {0, 1, 1, 2}, 3, 1, 0, 0},
		{"first one repeated", {0, 0, 1}, 2, 1, 0, 0},
		{"repeated after a newer one", {0, 1, 2, 1}, 3, 1, 0, 0},
		{"one missing", {0, 2, 3}, 3, 0, 0, 1},
		{"late fills its gap", {0, 2, 1}, 2, 0, 1, 0},
		{"late, then repeated", {0, 2, 1, 1}, 2, 1, 1, 0},
		{"beyond the window: late, not repeated", {5, 1030, 5}, 2, 0, 1, 1024},
		{"just beyond the window", {0, 1024, 0}, 2, 0, 1, 1023},
		// a long gap clears what the window held
		{"long gap, then late", {3, 1030, 1027}, 2, 0, 1, 1025},
		{"two gaps, then late", {3, 1000, 1030, 1027}, 3, 0, 1, 1024},
	};
	for (const order_case &c : cases) {
		VoiceBench b;
		// Each distinct sequence number is built once and its bytes reused, so a repeat is
		// byte-identical; all packets are built before any is fed back.
		std::map<uint32_t, std::vector<uint8_t>> pk;
		for (uint32_t q : c.seqs)
			if (!pk.count(q))
				pk[q] = b.packet(q);
		for (uint32_t q : c.seqs)
			tsim_voice_rx(&b.s, &b.s.ports[0], pk[q].data(), pk[q].size());
		const tsim_port &p = b.s.ports[0];
		// Every packet counts in rx, and rx equals ok plus dup plus order in each case; for {0, 2,
		// 1}, 2 leaves a gap that the late 1 fills, so lost ends at 0.
		EXPECT_EQ(c.seqs.size(), p.rx) << c.what;
		EXPECT_EQ(c.ok, p.rx_ok) << c.what;
		EXPECT_EQ(c.dup, p.rx_dup) << c.what;
		EXPECT_EQ(c.order, p.rx_order) << c.what;
		EXPECT_EQ(c.lost, p.rx_lost) << c.what;
		EXPECT_EQ(0u, p.rx_bad) << c.what;
		EXPECT_EQ(c.ok, p.delays.size()) << c.what; // one delay per good packet
	}
}

TEST(SimVoice, ChangedStampOrFillIsDamage)
{
	VoiceBench b;
	std::vector<uint8_t> good = b.packet(7);
	ASSERT_EQ(12u + 160u, good.size()); // A-law: 20 ms of 8 kHz
	// Each flip lands on a fresh copy of the good packet, so the four damages are independent.
	for (size_t at :
	     {(size_t)22, (size_t)29, (size_t)30, good.size() - 1}) { // stamp high, stamp low, fill
		std::vector<uint8_t> bad = good;
		bad[at] ^= 0x01;
		tsim_voice_rx(&b.s, &b.s.ports[0], bad.data(), bad.size());
	}
	const tsim_port &p = b.s.ports[0];
	EXPECT_EQ(4u, p.rx_bad);
	EXPECT_EQ(0u, p.rx_ok);
	// The untouched packet is still accepted, so the damaged copies did not use up sequence 7.
	tsim_voice_rx(&b.s, &b.s.ports[0], good.data(), good.size());
	EXPECT_EQ(1u, p.rx_ok);
}

TEST(SimVoice, PortsSendInTheirPhaseOfTheInterval)
{
	VoiceBench b;
	// Twenty-four ticks give this port ticks 0, 8 and 16: three sends.
	b.s.voice_phases = 8; // port index 0 sends on ticks 0, 8, 16 ...
	for (int t = 0; t < 24; t++)
		tsim_voice_tick(&b.s);
	EXPECT_EQ(3u, b.s.ports[0].tx);
	uint8_t buf[512];
	int got = 0;
	// Drains the socket without blocking; the count must match the port's tx.
	while (recv(b.peer, buf, sizeof(buf), MSG_DONTWAIT) > 0)
		got++;
	EXPECT_EQ(3, got);
}
