/* kelp's media side without a SIP stack: the relay of one port between a
 * stand-in chip (a packet socket pair, as the channel node is) and UDP
 * sockets on the loopback network, the remote media values it takes from
 * SDP, and the refusal of offers it could not carry. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <sofia-sip/sip.h>

#include "kelp.h"
#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua.h"

namespace {

std::string g_log;

void capture(void *, char const *fmt, va_list ap)
{
	char buf[1024];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	g_log += buf;
}

int udp_on(const char *ip, int port = 0)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	sa.sin_port = htons((uint16_t)port);
	inet_aton(ip, &sa.sin_addr);
	if (bind(s, (struct sockaddr *)&sa, sizeof(sa))) {
		close(s);
		return -1;
	}
	fcntl(s, F_SETFL, O_NONBLOCK);
	return s;
}

int port_of(int s)
{
	struct sockaddr_in sa;
	socklen_t l = sizeof(sa);
	getsockname(s, (struct sockaddr *)&sa, &l);
	return ntohs(sa.sin_port);
}

/* A socket on a port named in its bind, as kelp's RTP sockets are: one the
 * kernel picks goes again when the socket is disconnected. */
int udp_on_fixed_port(const char *ip)
{
	for (int tries = 0; tries < 100; tries++) {
		int s = udp_on(ip);
		int port = port_of(s);
		close(s);
		s = udp_on(ip, port);
		if (s >= 0)
			return s;
	}
	return -1;
}

/* An RTP-looking packet of `n` bytes whose second byte is `b1`. */
std::vector<unsigned char> packet(size_t n, unsigned char b1 = 8, unsigned char fill = 0x55)
{
	std::vector<unsigned char> p(n, fill);
	if (n > 0)
		p[0] = 0x80;
	if (n > 1)
		p[1] = b1;
	return p;
}

/* One port: its relay callbacks run by hand whenever a descriptor is
 * readable, as the event loop would. */
struct Port {
	kelp_t kelp;
	ab_dev_t dev;
	ab_chan_t chan;
	kelp_chan_t ctx;
	char route_id[2], book_id[2];
	int chip = -1;     /* the chip's end of the channel node */
	int peer = -1;     /* the far end, 127.0.0.1 */
	int stranger = -1; /* someone else, 127.0.0.2 */

	Port()
	{
		memset(&g_config, 0, sizeof(g_config));
		memset(&kelp, 0, sizeof(kelp));
		memset(&dev, 0, sizeof(dev));
		memset(&chan, 0, sizeof(chan));
		memset(&ctx, 0, sizeof(ctx));
		memset(route_id, 0, sizeof(route_id));
		memset(book_id, 0, sizeof(book_id));
		su_home_init(kelp.home);
		dev.type = ab_dev_type_FXS;
		chan.parent = &dev;
		chan.abs_idx = 3;
		chan.ctx = &ctx;
		ctx.dial_status.route_id = route_id;
		ctx.dial_status.addrbk_id = book_id;
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
		chan.rtp_fd = sv[0];
		chip = sv[1];
		fcntl(chip, F_SETFL, O_NONBLOCK);
		ctx.rtp_sfd = udp_on_fixed_port("0.0.0.0");
		ctx.rtp_port = port_of(ctx.rtp_sfd);
		peer = udp_on("127.0.0.1");
		stranger = udp_on("127.0.0.2");
		EXPECT_GE(stranger, 0) << "127.0.0.2 is no local address here";
		g_config.int_codecs[0].type = 1; /* PCMA */
		g_config.int_codecs[0].pt = 8;
		g_config.sip.ext_codecs[0].type = 2; /* G729 */
		g_config.sip.ext_codecs[0].pt = 18;
		kelp_clear_call(&kelp, &chan);
		g_log.clear();
		su_log_redirect(NULL, capture, NULL);
		su_log_set_level(NULL, 9);
	}

	~Port()
	{
		kelp_clear_call(&kelp, &chan);
		for (int fd : {chan.rtp_fd, chip, peer, stranger, ctx.rtp_sfd})
			if (fd >= 0)
				close(fd);
		su_home_deinit(kelp.home);
		su_log_set_level(NULL, 0);
		memset(&g_config, 0, sizeof(g_config));
	}

	/* The remote SDP of a router-to-router call; its media line is
	 * `mline` (with %d for the peer's port), its extra lines `extra`. */
	void remote(const char *conn, const char *mode = "", int port = -1)
	{
		char sdp[512];
		snprintf(sdp, sizeof(sdp),
			 "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 %s\r\n"
			 "t=0 0\r\nm=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n%s",
			 conn, port < 0 ? port_of(peer) : port, mode);
		ctx.call_type = kelp_call_type_INT;
		kelp_parse_sdp(&kelp, &chan, sdp);
	}

	void to_port(int from, const std::vector<unsigned char> &p)
	{
		struct sockaddr_in sa;
		memset(&sa, 0, sizeof(sa));
		sa.sin_family = AF_INET;
		sa.sin_port = htons((uint16_t)ctx.rtp_port);
		inet_aton("127.0.0.1", &sa.sin_addr);
		ASSERT_EQ(sendto(from, p.data(), p.size(), 0, (struct sockaddr *)&sa, sizeof(sa)),
			  (ssize_t)p.size());
	}

	void from_chip(const std::vector<unsigned char> &p)
	{
		ASSERT_EQ(write(chip, p.data(), p.size()), (ssize_t)p.size());
	}

	/* Runs the relay until nothing is left to read for 50 ms. */
	void pump()
	{
		for (;;) {
			struct pollfd fds[2] = {{chan.rtp_fd, POLLIN, 0}, {ctx.rtp_sfd, POLLIN, 0}};
			if (poll(fds, 2, 50) <= 0)
				return;
			if (fds[0].revents & POLLIN)
				kelp_media_vinetic_handle_local_data(NULL, NULL,
								     (su_wakeup_arg_t *)&chan);
			if (fds[1].revents & (POLLIN | POLLERR))
				kelp_media_vinetic_handle_remote_data(NULL, NULL,
								      (su_wakeup_arg_t *)&chan);
		}
	}

	/* Sizes of the datagrams waiting on `fd`, read off. */
	static std::vector<size_t> drain(int fd)
	{
		std::vector<size_t> got;
		unsigned char buf[2048];
		ssize_t n;
		while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) >= 0)
			got.push_back((size_t)n);
		return got;
	}
};

using Sizes = std::vector<size_t>;

TEST(RelayToChip, OnlyTheCallsPeerIsHeard)
{
	Port p;
	/* an idle port hears no one */
	p.to_port(p.peer, packet(100));
	p.to_port(p.stranger, packet(101));
	p.pump();
	EXPECT_EQ(Port::drain(p.chip), Sizes{});

	/* something queued before the call has its address stays out too */
	p.to_port(p.stranger, packet(102));
	p.remote("127.0.0.1");
	EXPECT_EQ(p.ctx.rtp_connected, 1);
	p.to_port(p.peer, packet(103));
	p.pump();
	EXPECT_EQ(Port::drain(p.chip), Sizes{103});

	/* a third address, and the peer's host from another port */
	int other = udp_on("127.0.0.1");
	p.to_port(p.stranger, packet(104));
	p.to_port(other, packet(105));
	p.to_port(p.peer, packet(106));
	p.pump();
	EXPECT_EQ(Port::drain(p.chip), Sizes{106});
	close(other);

	/* after the call, the peer is a stranger again, also to the kernel */
	kelp_clear_call(&p.kelp, &p.chan);
	EXPECT_EQ(p.ctx.rtp_connected, 0);
	struct sockaddr_in sa;
	socklen_t sl = sizeof(sa);
	EXPECT_EQ(getpeername(p.ctx.rtp_sfd, (struct sockaddr *)&sa, &sl), -1);
	p.to_port(p.peer, packet(107));
	p.pump();
	EXPECT_EQ(Port::drain(p.chip), Sizes{});
}

TEST(RelayToChip, RtcpIsDroppedAndLongDatagramsAreCut)
{
	Port p;
	p.remote("127.0.0.1");
	/* second byte: RTCP types 200-204 (SR, RR, SDES, BYE, APP); 199 and
	 * 205 are RTP with the marker bit */
	const struct {
		unsigned char b1;
		bool passes;
	} cases[] = {
		{8, true},    {199, true},  {200, false}, {201, false},
		{202, false}, {203, false}, {204, false}, {205, true},
	};
	for (auto &c : cases) {
		p.to_port(p.peer, packet(60, c.b1));
		p.pump();
		EXPECT_EQ(Port::drain(p.chip), c.passes ? Sizes{60} : Sizes{}) << (int)c.b1;
	}
	/* 600 bytes reach the chip as their first 512 */
	std::vector<unsigned char> big = packet(600);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (unsigned char)(i * 7 + 1);
	big[1] = 8;
	p.to_port(p.peer, big);
	p.pump();
	unsigned char got[1024];
	ssize_t n = recv(p.chip, got, sizeof(got), MSG_DONTWAIT);
	ASSERT_EQ(n, 512);
	EXPECT_EQ(memcmp(got, big.data(), 512), 0);
}

TEST(RelayFromChip, ReadsAtMost512BytesAndNeedsAnAddress)
{
	Port p;
	/* no remote address: one HLD line with the read's result, nothing sent */
	p.from_chip(packet(600));
	p.pump();
	EXPECT_NE(g_log.find("HLD:512|"), std::string::npos) << g_log;
	EXPECT_EQ(g_log.find("HLD:", g_log.find("HLD:") + 1), std::string::npos) << g_log;
	EXPECT_EQ(Port::drain(p.peer), Sizes{});
	EXPECT_EQ(Port::drain(p.chip), Sizes{});

	/* an address that is no IPv4 address text: dropped with its line,
	 * never sent to 0.0.0.0 (this host) */
	p.remote("media.example");
	p.from_chip(packet(100));
	p.pump();
	EXPECT_NE(g_log.find("HLD:[03] remote address \"media.example\" is not IPv4, dropped 100"),
		  std::string::npos)
		<< g_log;
	EXPECT_EQ(Port::drain(p.peer), Sizes{});

	p.remote("127.0.0.1");
	p.from_chip(packet(600));
	p.from_chip(packet(172));
	p.pump();
	EXPECT_EQ(Port::drain(p.peer), (Sizes{512, 172}));
	EXPECT_EQ(Port::drain(p.stranger), Sizes{});
}

TEST(RelayFromChip, APeerWithoutASocketFillsNoLog)
{
	Port p;
	int gone = udp_on("127.0.0.1");
	int port = port_of(gone);
	close(gone);
	p.remote("127.0.0.1", "", port);
	ASSERT_EQ(p.ctx.rtp_connected, 1);
	for (int i = 0; i < 5; i++) {
		p.from_chip(packet(100));
		p.pump();
	}
	EXPECT_EQ(g_log.find("ERROR"), std::string::npos) << g_log;
}

TEST(RelayFromChip, NothingIsSentWhileThePeerHolds)
{
	Port p;
	p.remote("127.0.0.1");
	const struct {
		const char *conn, *mode;
		bool sends;
	} steps[] = {
		{"127.0.0.1", "", true},
		{"0.0.0.0", "", false},                /* old-style hold */
		{"127.0.0.1", "a=sendrecv\r\n", true}, /* resumed */
		{"127.0.0.1", "a=sendonly\r\n", false},
		{"127.0.0.1", "a=inactive\r\n", false},
		{"127.0.0.1", "a=recvonly\r\n", true}, /* it only listens: we talk */
	};
	for (auto &s : steps) {
		p.remote(s.conn, s.mode);
		p.from_chip(packet(100));
		p.pump();
		EXPECT_EQ(Port::drain(p.peer), s.sends ? Sizes{100} : Sizes{})
			<< s.conn << " " << s.mode;
		/* its own voice still reaches the chip */
		p.to_port(p.peer, packet(90));
		p.pump();
		EXPECT_EQ(Port::drain(p.chip), Sizes{90}) << s.conn << " " << s.mode;
	}
	/* the held call's address was never 0.0.0.0, and a new call starts
	 * unheld */
	EXPECT_EQ(g_log.find("HLD:"), std::string::npos) << g_log;
	kelp_clear_call(&p.kelp, &p.chan);
	p.remote("127.0.0.1", "a=sendonly\r\n");
	kelp_clear_call(&p.kelp, &p.chan);
	EXPECT_EQ(p.ctx.remote_hold, 0);
	p.remote("127.0.0.1");
	p.from_chip(packet(100));
	p.pump();
	EXPECT_EQ(Port::drain(p.peer), Sizes{100});
}

/* ---- which stream of an SDP a call uses ----------------------------------- */

struct StreamCase {
	const char *name;
	const char *media; /* after the session lines */
	int port;          /* 0: nothing taken */
	int payload;
	const char *cod_name;
};

TEST(RemoteSdpStreams, FirstAudioStreamWithAPortAndACodecOfTheCall)
{
	const StreamCase cases[] = {
		{"video first",
		 "m=video 7000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
		 "m=audio 7002 RTP/AVP 8\r\n",
		 7002, 8, "PCMA"},
		{"T.38 first", "m=image 7000 udptl t38\r\nm=audio 7004 RTP/AVP 8\r\n", 7004, 8,
		 "PCMA"},
		{"rejected audio first", "m=audio 0 RTP/AVP 8\r\nm=audio 7006 RTP/AVP 8\r\n", 7006,
		 8, "PCMA"},
		{"IPv6 audio first",
		 "m=audio 7036 RTP/AVP 8\r\nc=IN IP6 2001:db8::5\r\n"
		 "m=audio 7038 RTP/AVP 8\r\n",
		 7038, 8, "PCMA"},
		{"secure audio first", "m=audio 7008 RTP/SAVP 8\r\nm=audio 7010 RTP/AVP 8\r\n",
		 7010, 8, "PCMA"},
		{"no common codec first", "m=audio 7012 RTP/AVP 0\r\nm=audio 7014 RTP/AVP 0 8\r\n",
		 7014, 8, "PCMA"},
		{"listed codec after others",
		 "m=audio 7016 RTP/AVP 0 96 8\r\n"
		 "a=rtpmap:96 telephone-event/8000\r\n",
		 7016, 8, "PCMA"},
		{"dynamic type of a listed codec",
		 "m=audio 7018 RTP/AVP 100\r\n"
		 "a=rtpmap:100 pcma/8000\r\n",
		 7018, 100, "pcma"},
		/* a codec of the table that the call never offered: media start
		 * reports it; a stream of the call's own codec goes first */
		{"answer with a codec not offered", "m=audio 7030 RTP/AVP 18\r\n", 7030, 18,
		 "G729"},
		{"own codec in the second stream",
		 "m=audio 7030 RTP/AVP 18\r\n"
		 "m=audio 7032 RTP/AVP 8\r\n",
		 7032, 8, "PCMA"},
		/* nothing the call can use: the earlier values stay */
		{"port above 65535 wraps to 8", "m=audio 4294967304 RTP/AVP 8\r\n", 0, 0, NULL},
		{"port 65536", "m=audio 65536 RTP/AVP 8\r\n", 0, 0, NULL},
		{"only PCMU", "m=audio 7020 RTP/AVP 0\r\n", 0, 0, NULL},
		{"payload 8 under another name",
		 "m=audio 7022 RTP/AVP 8\r\na=rtpmap:8 G722/8000\r\n", 0, 0, NULL},
		{"PCMA at another rate", "m=audio 7024 RTP/AVP 96\r\na=rtpmap:96 PCMA/16000\r\n", 0,
		 0, NULL},
		{"no format", "m=audio 7026 RTP/AVP\r\n", 0, 0, NULL},
		{"unknown payload", "m=audio 7028 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n", 0, 0,
		 NULL},
		{"audio over IPv6 only", "m=audio 7034 RTP/AVP 8\r\nc=IN IP6 2001:db8::5\r\n", 0, 0,
		 NULL},
	};
	for (const StreamCase &c : cases) {
		Port p;
		p.remote("127.0.0.1", "", 4000);
		std::string sdp = std::string("v=0\r\no=- 1 1 IN IP4 10.1.1.1\r\ns=-\r\n"
					      "c=IN IP4 10.1.1.1\r\nt=0 0\r\n") +
				  c.media;
		kelp_parse_sdp(&p.kelp, &p.chan, sdp.c_str());
		if (c.port) {
			EXPECT_STREQ(p.ctx.remote_host, "10.1.1.1") << c.name;
			EXPECT_EQ(p.ctx.remote_port, c.port) << c.name;
			EXPECT_EQ(p.ctx.sdp_payload, c.payload) << c.name;
			EXPECT_STREQ(p.ctx.sdp_cod_name, c.cod_name) << c.name;
			EXPECT_EQ(ntohs(p.ctx.remote_sa.sin_port), c.port) << c.name;
		} else {
			EXPECT_STREQ(p.ctx.remote_host, "127.0.0.1") << c.name;
			EXPECT_EQ(p.ctx.remote_port, 4000) << c.name;
			EXPECT_EQ(ntohs(p.ctx.remote_sa.sin_port), 4000) << c.name;
			EXPECT_STREQ(p.ctx.sdp_cod_name, "PCMA") << c.name;
		}
	}
}

/* ---- offers refused before the port rings ---------------------------------- */

int refused(Port &p, int call_type, const char *media)
{
	std::string body;
	sip_t sip;
	sip_payload_t pl;
	memset(&sip, 0, sizeof(sip));
	memset(&pl, 0, sizeof(pl));
	if (media) {
		body = std::string("v=0\r\no=- 1 1 IN IP4 10.1.1.1\r\ns=-\r\nc=IN IP4 10.1.1.1\r\n"
				   "t=0 0\r\n") +
		       media;
		pl.pl_data = body.data();
		pl.pl_len = body.size();
		sip.sip_payload = &pl;
	}
	return kelp_offer_refused(&p.chan, call_type, &sip);
}

TEST(OfferRefused, WithoutACommonCodecOrAnRtpPort)
{
	const struct {
		const char *name;
		int call_type;
		const char *media;
		int status;
	} cases[] = {
		{"PCMA to a direct call", kelp_call_type_INT, "m=audio 7000 RTP/AVP 8\r\n", 0},
		{"PCMA through the server (G729 only)", kelp_call_type_EXT,
		 "m=audio 7000 RTP/AVP 8\r\n", 488},
		{"G729 through the server", kelp_call_type_EXT, "m=audio 7000 RTP/AVP 0 18\r\n", 0},
		{"only PCMU", kelp_call_type_INT, "m=audio 7000 RTP/AVP 0\r\n", 488},
		{"unknown payload", kelp_call_type_INT,
		 "m=audio 7000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n", 488},
		{"no format", kelp_call_type_INT, "m=audio 7000 RTP/AVP\r\n", 488},
		{"payload 8 under another name", kelp_call_type_INT,
		 "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 G722/8000\r\n", 488},
		{"only a rejected stream", kelp_call_type_INT, "m=audio 0 RTP/AVP 8\r\n", 488},
		{"port above 65535", kelp_call_type_INT, "m=audio 4294967304 RTP/AVP 8\r\n", 488},
		{"audio second", kelp_call_type_INT,
		 "m=video 7000 RTP/AVP 96\r\nm=audio 7002 RTP/AVP 8\r\n", 0},
		{"audio over IPv6 only", kelp_call_type_INT,
		 "m=audio 7000 RTP/AVP 8\r\nc=IN IP6 2001:db8::5\r\n", 488},
		{"IPv4 audio after IPv6", kelp_call_type_INT,
		 "m=audio 7000 RTP/AVP 8\r\nc=IN IP6 2001:db8::5\r\nm=audio 7002 RTP/AVP 8\r\n", 0},
		{"no session description", kelp_call_type_INT, "garbage\x01\xff", 488},
		{"no offer (it comes with the answer)", kelp_call_type_INT, NULL, 0},
	};
	for (auto &c : cases) {
		Port p;
		EXPECT_EQ(refused(p, c.call_type, c.media), c.status) << c.name;
	}
	/* a voice-frequency port takes its own codec only */
	Port v;
	g_config.voice_freq[3].set = 1;
	g_config.voice_freq[3].codec.type = 8; /* G726-32 */
	g_config.voice_freq[3].codec.pt = 2;
	EXPECT_EQ(refused(v, kelp_call_type_INT, "m=audio 7000 RTP/AVP 8\r\n"), 488);
	EXPECT_EQ(refused(v, kelp_call_type_INT,
			  "m=audio 7000 RTP/AVP 8 99\r\n"
			  "a=rtpmap:99 G726-32/8000\r\n"),
		  0);

	/* a port whose range had no RTP port left: 503, logged with the port */
	Port n;
	close(n.ctx.rtp_sfd);
	n.ctx.rtp_sfd = -1;
	n.ctx.rtp_port = 0;
	EXPECT_EQ(refused(n, kelp_call_type_INT, "m=audio 7000 RTP/AVP 8\r\n"), 503);
	EXPECT_EQ(refused(n, kelp_call_type_INT, NULL), 503);
	EXPECT_NE(g_log.find("[03] has no RTP port"), std::string::npos) << g_log;
}

} // namespace
