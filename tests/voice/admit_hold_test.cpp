/* A request's charge in its own memory: what each kind is charged, the
 * INVITE's call part given back once its call is settled, and the rest
 * when the message goes, exactly once and to whom it was taken from. */
#include <gtest/gtest.h>

#include <string>

#include <sofia-sip/msg.h>
#include <sofia-sip/sip_header.h>

#include "kelp_admit.h"
#include "kelp_admit_hold.h"

static kelp_admit_addr_t v4(unsigned char last)
{
	kelp_admit_addr_t a = {};
	a.len = 4;
	a.a[0] = 10;
	a.a[3] = last;
	return a;
}

static msg_t *request(const char *method, const std::string &body = "")
{
	std::string text = std::string(method) +
			   " sip:05@10.0.0.1 SIP/2.0\r\n"
			   "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK1\r\n"
			   "From: <sip:a@10.0.0.7>;tag=f1\r\n"
			   "To: <sip:05@10.0.0.1>\r\n"
			   "Call-ID: c1@10.0.0.7\r\n"
			   "CSeq: 1 " +
			   method +
			   "\r\n"
			   "Max-Forwards: 70\r\n"
			   "Content-Length: " +
			   std::to_string(body.size()) + "\r\n\r\n" + body;
	msg_t *msg = msg_make(sip_default_mclass(), 0, text.data(), text.size());
	EXPECT_TRUE(msg && sip_object(msg) && sip_object(msg)->sip_request) << method;
	return msg;
}

class AdmitHold : public ::testing::Test {
protected:
	void SetUp() override { kelp_admit_reset(); }
};

TEST_F(AdmitHold, EachKindIsChargedUntilItsMessageGoesAndAnInviteLessOnceSettled)
{
	const std::string sdp(300, 'v');
	struct {
		const char *method;
		std::string body;
		int in_call, kind;
		size_t call_part;
	} cases[] = {
		{"OPTIONS", "", 0, KELP_ADMIT_NEW, 0},
		{"BYE", "", 0, KELP_ADMIT_NEW, 0},
		{"BYE", "", 1, KELP_ADMIT_ENDS, 0},
		{"INFO", sdp, 1, KELP_ADMIT_NEW, 0},
		{"INVITE", sdp, 0, KELP_ADMIT_NEW, KELP_ADMIT_HOLD_INVITE},
		// a re-INVITE's call is taken already
		{"INVITE", sdp, 1, KELP_ADMIT_COMPLETES, 0},
	};
	kelp_admit_addr_t src = v4(7);
	uint32_t call = kelp_admit_dialog_key("c1@10.0.0.7", "ours");
	// a request of the source and one of the call stay all along: what
	// goes back beyond a charge would come off theirs
	msg_t *standing[2] = {request("OPTIONS"), request("INFO")};
	ASSERT_TRUE(kelp_admit_hold_take(standing[0], sip_object(standing[0]), &src, 0, call,
					 KELP_ADMIT_NEW));
	ASSERT_TRUE(kelp_admit_hold_take(standing[1], sip_object(standing[1]), &src, 1, call,
					 KELP_ADMIT_NEW));
	const size_t by_src = kelp_admit_held(&src), by_call = kelp_admit_dialog_held(call);
	for (auto &c : cases) {
		const char *what = c.in_call ? "in a call" : "outside";
		msg_t *msg = request(c.method, c.body);
		ASSERT_TRUE(msg);
		size_t size = msg_size(msg);
		ASSERT_TRUE(
			kelp_admit_hold_take(msg, sip_object(msg), &src, c.in_call, call, c.kind))
			<< c.method;
		// its bytes, its head once more, and what the stack keeps beside;
		// in a call its call counts it too, unless it ends the call
		size_t charge = KELP_ADMIT_HOLD_BASE + size + (size - c.body.size()) + c.call_part;
		size_t of_call = c.in_call && c.kind != KELP_ADMIT_ENDS ? 1 : 0;
		EXPECT_EQ(kelp_admit_held(&src) - by_src, charge) << c.method << " " << what;
		EXPECT_EQ(kelp_admit_dialog_held(call) - by_call, of_call * charge)
			<< c.method << " " << what;
		// once its call is settled an INVITE keeps the rest; settling
		// again, or another kind, changes nothing
		for (int again = 0; again < 2; again++) {
			kelp_admit_call_settled(msg, -1);
			EXPECT_EQ(kelp_admit_held(&src) - by_src, charge - c.call_part)
				<< c.method << " " << what;
			EXPECT_EQ(kelp_admit_dialog_held(call) - by_call,
				  of_call * (charge - c.call_part))
				<< c.method << " " << what;
		}
		msg_destroy(msg);
		EXPECT_EQ(kelp_admit_held(&src), by_src) << c.method << " " << what;
		EXPECT_EQ(kelp_admit_dialog_held(call), by_call) << c.method << " " << what;
		// a message gone is settled no more
		kelp_admit_call_settled(msg, 3);
		EXPECT_EQ(kelp_admit_held(NULL), by_src) << c.method << " " << what;
	}
	msg_destroy(standing[0]);
	msg_destroy(standing[1]);
	EXPECT_EQ(kelp_admit_held(NULL) + kelp_admit_dialog_held(call), 0u);
}

TEST_F(AdmitHold, AnUnsettledInviteGivesAllBackOnceAndLeavesNothingToSettle)
{
	kelp_admit_addr_t src = v4(7), other = v4(8);
	msg_t *keep = request("OPTIONS");
	ASSERT_TRUE(kelp_admit_hold_take(keep, sip_object(keep), &src, 0, 0, KELP_ADMIT_NEW));
	size_t kept = kelp_admit_held(&src);
	msg_t *invite = request("INVITE");
	ASSERT_TRUE(kelp_admit_hold_take(invite, sip_object(invite), &src, 0, 0, KELP_ADMIT_NEW));
	msg_destroy(invite);
	// all of it back, no more: the OPTIONS still holds its own
	EXPECT_EQ(kelp_admit_held(&src), kept);
	// a message at the same place later is another request
	msg_t *next = request("INVITE");
	ASSERT_TRUE(kelp_admit_hold_take(next, sip_object(next), &other, 0, 0, KELP_ADMIT_NEW));
	size_t charged = kelp_admit_held(&other);
	kelp_admit_call_settled(invite == next ? NULL : invite, -1);
	EXPECT_EQ(kelp_admit_held(&other), charged);
	EXPECT_EQ(kelp_admit_held(&src), kept);
	kelp_admit_call_settled(next, -1);
	EXPECT_EQ(kelp_admit_held(&other), charged - KELP_ADMIT_HOLD_INVITE);
	msg_destroy(next);
	msg_destroy(keep);
	EXPECT_EQ(kelp_admit_held(NULL), 0u);
}

TEST_F(AdmitHold, ACallTakenIsItsCallersAndAPeersInviteOfItsCalls)
{
	// the INVITE's caller is who the call's requests are charged to; a
	// configured peer's INVITE, once its call is taken, is of its calls
	struct {
		const char *what;
		int peer, port, part_after;
	} cases[] = {
		{"a stranger's call taken", 0, 5, KELP_ADMIT_PART_STRANGER},
		{"a stranger's call refused", 0, -1, KELP_ADMIT_PART_STRANGER},
		{"a peer's call taken", 1, 6, KELP_ADMIT_PART_PEER_CALLS},
		{"a peer's call refused", 1, -1, KELP_ADMIT_PART_PEER_OUTSIDE},
	};
	uint32_t key = kelp_admit_dialog_key("c1@10.0.0.7", "f1");
	for (auto &c : cases) {
		kelp_admit_reset();
		kelp_admit_addr_t src = v4(7), owner;
		if (c.peer)
			kelp_admit_peer(&src);
		msg_t *invite = request("INVITE");
		ASSERT_TRUE(kelp_admit_hold_take(invite, sip_object(invite), &src, 0, 0,
						 KELP_ADMIT_NEW))
			<< c.what;
		size_t held = kelp_admit_held(&src);
		kelp_admit_call_settled(invite, c.port);
		EXPECT_EQ(kelp_admit_held_part(&src, c.part_after), held - KELP_ADMIT_HOLD_INVITE)
			<< c.what;
		EXPECT_EQ(kelp_admit_call_owner(key, &owner), c.port >= 0) << c.what;
		if (c.port >= 0) {
			EXPECT_EQ(owner.a[3], 7) << c.what;
		}
		msg_destroy(invite);
		EXPECT_EQ(kelp_admit_held(NULL), 0u) << c.what;
	}
}

TEST_F(AdmitHold, ARequestOverItsBoundIsNotCharged)
{
	kelp_admit_addr_t src = v4(7);
	uint32_t call = kelp_admit_dialog_key("c1@10.0.0.7", "ours");
	// a call at its bound refuses its next request and charges nothing
	kelp_admit_charge_t c;
	ASSERT_TRUE(kelp_admit_take(&src, 1, call, KELP_ADMIT_NEW, KELP_ADMIT_PER_DIALOG, &c));
	size_t held = kelp_admit_held(&src);
	msg_t *msg = request("INVITE");
	EXPECT_FALSE(
		kelp_admit_hold_take(msg, sip_object(msg), &src, 1, call, KELP_ADMIT_COMPLETES));
	EXPECT_EQ(kelp_admit_dialog_held(call), (size_t)KELP_ADMIT_PER_DIALOG);
	kelp_admit_call_settled(msg, 2);
	msg_destroy(msg);
	EXPECT_EQ(kelp_admit_dialog_held(call), (size_t)KELP_ADMIT_PER_DIALOG);
	EXPECT_EQ(kelp_admit_held(&src), held);
}
