/* Call rules of kelp's user agent that need no SIP stack: how long an
 * incoming INVITE may ring and how it ends when nobody answers. */
#include <gtest/gtest.h>

#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>

#include "kelp_ua.h"

namespace {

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
