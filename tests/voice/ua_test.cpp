/* Call rules of kelp's user agent that need no SIP stack: how long an
 * incoming INVITE may ring and how it ends when nobody answers; which
 * requests may carry the account's credential. */
#include <gtest/gtest.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_protos.h>
#include <sofia-sip/su_alloc.h>

#include "kelp_conf.h"
#include "kelp_ua.h"
#include "kelp_ua_ext.h"

namespace {

// An Expires below 180 s rings that many milliseconds and ends with 487. A missing header, 180 s
// or more (up to 4294967295) rings 180000 ms and ends with 480. A date already past rings 0 ms and
// ends with 487.
TEST(RingLimit, ExpiresEndsItFirstElseThreeMinutes)
{
	const struct {
		const char *expires; /* NULL: no Expires header */
		unsigned ms;
		int status;
	} cases[] = {
		{NULL, 180000, 480},
		{"0", 0, 487},
		{"2", 2000, 487},
		{"179", 179000, 487},
		{"180", 180000, 480},
		{"3600", 180000, 480},
		{"4294967295", 180000, 480},
		{"Thu, 01 Dec 1994 16:00:00 GMT", 0, 487}, /* a date gone by */
	};
	su_home_t home[1] = {SU_HOME_INIT(home)};
	for (auto &c : cases) {
		// Zeroing leaves sip_expires as the only header kelp_ring_limit can see.
		sip_t sip;
		memset(&sip, 0, sizeof(sip));
		if (c.expires) {
			sip.sip_expires = sip_expires_make(home, c.expires);
			ASSERT_NE(sip.sip_expires, nullptr) << c.expires;
		}
		int status = 0;
		EXPECT_EQ(kelp_ring_limit(&sip, &status), c.ms) << (c.expires ? c.expires : "none");
		EXPECT_EQ(status, c.status) << (c.expires ? c.expires : "none");
	}
	su_home_deinit(home);
}

} // namespace

/* Where the account's credential may go: a request about to be sent,
 * as text, with the proxy the stack would send it to. */
namespace {

// In the table below, rc 0 comes with answered 1 and both credentials kept. rc -1 means the
// credentials are kept although the challenge may not be answered. rc 1 means both credential
// headers were removed.
struct cred_case {
	const char *what;
	const char *head; /* request line and extra headers */
	int in_dialog;    /* 1: the To has a tag */
	const char *proxy;
	int answered;   /* of kelp_challenge_answered */
	int rc;         /* of kelp_credential_check */
	int creds_left; /* 1 when the credential headers stay */
};

/* The registrar's 200 to REGISTER number `cseq`, with `extra` headers. */
msg_t *register_ok(int cseq, const char *extra)
{
	// The Via branch carries cseq-2, so each response number gets its own branch.
	char text[512];
	snprintf(text, sizeof(text),
		 "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK%d\r\n"
		 "From: <sip:100@srv.example>;tag=a\r\nTo: <sip:100@srv.example>;tag=b\r\n"
		 "Call-ID: r1\r\nCSeq: %d REGISTER\r\n%sContent-Length: 0\r\n\r\n",
		 cseq - 2, cseq, extra);
	return msg_make(sip_default_mclass(), 0, text, (isize_t)strlen(text));
}

// strcspn takes the method up to the first space of the head, so "INVITE sip:…" gives "CSeq: 2
// INVITE". Every request carries both Proxy-Authorization and Authorization, and in_dialog adds
// ";tag=b" to the To.
msg_t *request_msg(const char *head, int in_dialog = 1)
{
	char text[1024];
	snprintf(text, sizeof(text),
		 "%s\r\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK1\r\n"
		 "From: <sip:100@srv.example>;tag=a\r\nTo: <sip:555@srv.example>%s\r\n"
		 "Call-ID: c1\r\nCSeq: 2 %.*s\r\n"
		 "Proxy-Authorization: Digest username=\"100\", realm=\"kx\", nonce=\"n\", "
		 "uri=\"sip:555@srv.example\", response=\"0123456789abcdef0123456789abcdef\"\r\n"
		 "Authorization: Digest username=\"100\", realm=\"kx\", nonce=\"m\", "
		 "uri=\"sip:555@srv.example\", response=\"0123456789abcdef0123456789abcdef\"\r\n"
		 "Content-Length: 0\r\n\r\n",
		 head, in_dialog ? ";tag=b" : "", (int)strcspn(head, " "), head);
	return msg_make(sip_default_mclass(), 0, text, (isize_t)strlen(text));
}

TEST(Credential, GoesOnlyToTheSipServer)
{
	// The server is srv.example and the account's domain is dom.example; either one as the target
	// host keeps the credential, and host case does not matter.
	snprintf(g_config.sip.registrar, sizeof(g_config.sip.registrar), "%s",
		 "sip:srv.example;transport=udp");
	snprintf(g_config.sip.uri, sizeof(g_config.sip.uri), "%s", "sip:100@dom.example");
	// No port and 5060 count as the server, 5070 does not, and sips: does not either. A first
	// Route or proxy that is the server counts, while maddr or a Route pointing elsewhere does
	// not. Inside a dialog the challenge is never answered, and an ACK always loses both headers.
	const cred_case cases[] = {
		{"INVITE to the server", "INVITE sip:555@srv.example SIP/2.0", 0, NULL, 1, 0, 1},
		{"its port named", "INVITE sip:555@srv.example:5060 SIP/2.0", 0, NULL, 1, 0, 1},
		{"its name in capitals", "INVITE sip:555@SRV.example SIP/2.0", 0, NULL, 1, 0, 1},
		{"REGISTER", "REGISTER sip:srv.example SIP/2.0", 0, NULL, 1, 0, 1},
		{"the account's domain", "INVITE sip:555@dom.example SIP/2.0", 0, NULL, 1, 0, 1},
		{"routed through the server",
		 "INVITE sip:555@far.example SIP/2.0\r\nRoute: <sip:srv.example;lr>", 0, NULL, 1, 0,
		 1},
		{"proxy the server", "INVITE sip:555@far.example SIP/2.0", 0, "sip:srv.example", 1,
		 0, 1},
		/* inside a dialog, whatever the route: never */
		{"re-INVITE to the server", "INVITE sip:555@srv.example SIP/2.0", 1, NULL, 0, -1,
		 1},
		{"BYE to the server", "BYE sip:555@srv.example SIP/2.0", 1, NULL, 0, -1, 1},
		{"BYE routed through the server",
		 "BYE sip:555@far.example SIP/2.0\r\nRoute: <sip:srv.example;lr>", 1, NULL, 0, -1,
		 1},
		{"BYE to the callee", "BYE sip:555@far.example SIP/2.0", 1, NULL, 0, -1, 1},
		{"re-INVITE to the callee", "INVITE sip:555@far.example SIP/2.0", 1, NULL, 0, -1,
		 1},
		{"UPDATE", "UPDATE sip:555@srv.example SIP/2.0", 1, NULL, 0, -1, 1},
		{"INFO", "INFO sip:555@srv.example SIP/2.0", 1, NULL, 0, -1, 1},
		{"PRACK", "PRACK sip:555@srv.example SIP/2.0", 1, NULL, 0, -1, 1},
		{"ACK to the server", "ACK sip:555@srv.example SIP/2.0", 1, NULL, 0, 1, 0},
		{"ACK to the callee's Contact", "ACK sip:555@far.example SIP/2.0", 1, NULL, 0, 1,
		 0},
		{"ACK by the server as proxy", "ACK sip:555@far.example SIP/2.0", 1,
		 "sip:srv.example", 0, 1, 0},
		/* other requests to the server */
		{"OPTIONS to the server", "OPTIONS sip:srv.example SIP/2.0", 0, NULL, 0, -1, 1},
		{"INFO outside a call", "INFO sip:555@srv.example SIP/2.0", 0, NULL, 0, -1, 1},
		/* redirected elsewhere: the server's credential left out */
		{"INVITE redirected", "INVITE sip:555@far.example SIP/2.0", 0, NULL, 0, 1, 0},
		{"REGISTER redirected", "REGISTER sip:far.example SIP/2.0", 0, NULL, 0, 1, 0},
		{"another port of the server", "INVITE sip:555@srv.example:5070 SIP/2.0", 0, NULL,
		 0, 1, 0},
		{"sips: its own port", "INVITE sips:555@srv.example SIP/2.0", 0, NULL, 0, 1, 0},
		{"routed elsewhere",
		 "INVITE sip:555@srv.example SIP/2.0\r\nRoute: <sip:far.example;lr>", 0, NULL, 0, 1,
		 0},
		{"maddr elsewhere", "INVITE sip:555@srv.example;maddr=far.example SIP/2.0", 0, NULL,
		 0, 1, 0},
		{"proxy elsewhere", "INVITE sip:555@srv.example SIP/2.0", 0, "sip:far.example", 0,
		 1, 0},
	};
	su_home_t home[1] = {SU_HOME_INIT(home)};
	for (auto &c : cases) {
		msg_t *msg = request_msg(c.head, c.in_dialog);
		ASSERT_NE(msg, nullptr) << c.what;
		sip_t *sip = sip_object(msg);
		// Checks that the text parsed and that the credential headers are there before anything is
		// removed.
		ASSERT_TRUE(sip && sip->sip_request && sip->sip_proxy_authorization) << c.what;
		url_t *proxy = c.proxy ? url_make(home, c.proxy) : NULL;
		EXPECT_EQ(kelp_challenge_answered(sip, proxy), c.answered) << c.what;
		EXPECT_EQ(kelp_credential_check(msg, sip, proxy), c.rc) << c.what;
		// The two credential headers are always kept or dropped together.
		EXPECT_EQ(sip->sip_proxy_authorization != NULL, c.creds_left) << c.what;
		EXPECT_EQ(sip->sip_authorization != NULL, c.creds_left) << c.what;
		if (!c.creds_left) {
			/* and none in what goes on the wire */
			msg_serialize(msg, (msg_pub_t *)sip);
			ASSERT_GE(msg_prepare(msg), 0) << c.what;
			size_t len = 0;
			char *text = msg_as_string(home, msg, NULL, 0, &len);
			ASSERT_NE(text, nullptr);
			EXPECT_EQ(strstr(text, "Authorization"), nullptr) << c.what << "\n" << text;
		}
		msg_destroy(msg);
	}
	su_home_deinit(home);
	// The configuration is global, so it is emptied for the tests that follow.
	g_config.sip.registrar[0] = '\0';
	g_config.sip.uri[0] = '\0';
}

// Of the two Service-Route entries, only the first, edge.example with port 5080, lets the
// credential follow a Route. Without the port it is refused, and core.example is refused as well.
TEST(Credential, RouteTheRegistrarGave)
{
	snprintf(g_config.sip.registrar, sizeof(g_config.sip.registrar), "%s", "sip:srv.example");
	kelp_t kelp;
	memset(&kelp, 0, sizeof(kelp));
	msg_t *resp = register_ok(
		3, "Service-Route: <sip:edge.example:5080;lr>, <sip:core.example;lr>\r\n");
	ASSERT_NE(resp, nullptr);
	// A 200 to REGISTER number 3 hands its Service-Route to the account's state held in kelp.
	kelp_r_register(200, "OK", NULL, &kelp, NULL, sip_object(resp), NULL, 1);
	const struct {
		const char *head;
		int answered;
	} cases[] = {
		{"INVITE sip:555@far.example SIP/2.0\r\nRoute: <sip:edge.example:5080;lr>", 1},
		{"INVITE sip:555@far.example SIP/2.0\r\nRoute: <sip:edge.example;lr>", 0},
		{"INVITE sip:555@far.example SIP/2.0\r\nRoute: <sip:core.example;lr>", 0},
		{"INVITE sip:555@srv.example SIP/2.0", 1},
	};
	for (auto &c : cases) {
		msg_t *msg = request_msg(c.head, 0);
		ASSERT_NE(msg, nullptr) << c.head;
		EXPECT_EQ(kelp_challenge_answered(sip_object(msg), NULL), c.answered) << c.head;
		msg_destroy(msg);
	}
	/* a later answer without one takes it back */
	msg_t *resp2 = register_ok(4, "");
	ASSERT_NE(resp2, nullptr);
	// A later 200 with no Service-Route leaves no route, so the Route case that passed before is
	// refused.
	kelp_r_register(200, "OK", NULL, &kelp, NULL, sip_object(resp2), NULL, 1);
	msg_t *msg = request_msg(cases[0].head, 0);
	EXPECT_EQ(kelp_challenge_answered(sip_object(msg), NULL), 0);
	msg_destroy(msg);
	msg_destroy(resp);
	msg_destroy(resp2);
	g_config.sip.registrar[0] = '\0';
}

} // namespace
