/* The check in front of the SIP stack's SDP parser: which media lines it
 * lets through, and that the program's sdp_parse() is the checked one. */
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <sofia-sip/sdp.h>

#include "kelp_sdp_guard.h"

static const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\n"
				"t=0 0\r\n";

static int check(const std::string &text)
{
	return kelp_sdp_check(text.data(), text.size());
}

TEST(SdpGuard, MediaLinesOfTheGrammarPass)
{
	const char *ok[] = {
		"m=audio 5000 RTP/AVP 8 18\r\na=rtpmap:8 PCMA/8000\r\n",
		"m=audio 5000 RTP/AVP 0\r\nm=image 5002 udptl t38\r\n",
		"m=application 9 TCP/BFCP *\r\n",
		"m=audio 5000/2 RTP/AVP 0 8 \r\n", // port count, space at the end
		"m=audio 5000 X {}~'&\r\n",        // token characters all
		"m=audio 0 RTP/AVP\r\n",           // a rejected stream without formats
		"m=audio 5000 RTP/AVP 0\rm=video 0 RTP/AVP 31\r",
		"a=tool:no media line at all; (here)\r\n",
	};
	for (const char *m : ok)
		EXPECT_EQ(check(head + m), 0) << m;
	EXPECT_EQ(kelp_sdp_check(NULL, 0), 0);
}

TEST(SdpGuard, EveryByteOutsideTheTokensInAFormatIsRefused)
{
	for (int c = 1; c < 256; c++) {
		if (c == '\r' || c == '\n' || c == ' ')
			continue;
		std::string byte(1, (char)c);
		bool token = (c >= 0x21 && c <= 0x7e) && !strchr("\"(),/:;<=>?@[\\]", c);
		for (const char *shape :
		     {"m=audio 5000 X ", "m=audio 5000 RTP/AVP 8\r\nm=image 5002 udptl ",
		      "m=image 5002 udptl t38 "}) {
			std::string text = head + shape + byte + "\r\n";
			EXPECT_EQ(check(text), token ? 0 : -1) << shape << " byte " << c;
		}
	}
}

TEST(SdpGuard, MediaLinesTheParserWouldReadOtherwiseAreRefused)
{
	const char *bad[] = {
		" m=audio 5000 X ;\r\n",        // blanks before the line
		"a=x\rm=audio 5000 X \x01\r\n", // a line ended by CR alone
		"m= audio 5000 X 1\r\n",
		"m=audio  5000 X ;\r\n",
		"m=audio 5000 X/ /\r\n",
		"m=audio 5000 X 1\t2\r\n",
		"m=audio 5000 X \x01", // no line end
		"m=audio 50;00 X 1\r\n",
		"m=audio 5000/ X 1\r\n",
		"m=audio 5000 RTP/AV; 8\r\n", // the last name of the protocol
		"m=audio 5000\r\n",
		"m=\r\n",
	};
	for (const char *m : bad)
		EXPECT_EQ(check(head + m), -1) << m;
	// the parser takes no NUL, wherever it is
	EXPECT_EQ(check(head + std::string("m=audio 5000 RTP/AVP 8\r\n\0", 25)), -1);
	EXPECT_EQ(check(std::string("v=0\0\r\n", 6)), -1);
}

TEST(SdpGuard, TheParseOfARefusedTextIsARejectedAudioStream)
{
	su_home_t home[1] = {SU_HOME_INIT(home)};
	std::string trapped = head + "m=audio 5000 RTP/AVP 8\r\nm=image 5002 udptl \x01\r\n";
	sdp_parser_t *p = sdp_parse(home, trapped.data(), (issize_t)trapped.size(), 0);
	sdp_session_t *sess = sdp_session(p);
	ASSERT_TRUE(sess) << sdp_parsing_error(p);
	ASSERT_TRUE(sess->sdp_media);
	EXPECT_EQ(sess->sdp_media->m_type, sdp_media_audio);
	EXPECT_EQ(sess->sdp_media->m_port, 0u);
	EXPECT_FALSE(sess->sdp_media->m_next);
	sdp_parser_free(p);

	std::string good = head + "m=audio 4294967304 RTP/AVP 8\r\n";
	p = sdp_parse(home, good.c_str(), -1, 0);
	sess = sdp_session(p);
	ASSERT_TRUE(sess && sess->sdp_media) << sdp_parsing_error(p);
	EXPECT_GT(sess->sdp_media->m_port, 65535u);
	sdp_parser_free(p);
	su_home_deinit(home);
}
