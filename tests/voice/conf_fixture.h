/* Shared helpers of the kelp configuration tests: a temporary KX_ROOT with
 * /etc/kelp/, a board set made up in memory and a captured default log. */
#ifndef KELP_CONF_FIXTURE_H
#define KELP_CONF_FIXTURE_H

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kelp.h"
#include "kelp_conf.h"

/* A board set of chips with two ports each; kinds[j] is the kind of the
 * chip carrying ports 2j and 2j + 1. */
struct fake_board {
	std::vector<ab_dev_t> devs;
	std::vector<ab_chan_t> chans;
	ab_t ab;

	explicit fake_board(const std::vector<int> &kinds)
	{
		devs.resize(kinds.size());
		chans.resize(kinds.size() * 2);
		memset(&ab, 0, sizeof(ab));
		for (size_t k = 0; k < kinds.size(); k++) {
			memset(&devs[k], 0, sizeof(ab_dev_t));
			devs[k].idx = (int)k + 1;
			devs[k].type = kinds[k];
			devs[k].parent = &ab;
			devs[k].cfg_fd = -1;
		}
		for (size_t j = 0; j < chans.size(); j++) {
			memset(&chans[j], 0, sizeof(ab_chan_t));
			chans[j].idx = (j % 2) ? 1 : 2;
			chans[j].abs_idx = (uint8_t)j;
			chans[j].parent = &devs[j / 2];
			chans[j].rtp_fd = -1;
			ab.pchans[j] = &chans[j];
		}
		ab.devs_num = (int)devs.size();
		ab.devs = devs.data();
		ab.chans_num = (int)chans.size();
		ab.chans = chans.data();
		ab.chans_per_dev = 2;
	}
	fake_board(const fake_board &) = delete;
	fake_board &operator=(const fake_board &) = delete;
};

/* Everything the default log writes, while a test runs. */
inline std::string &captured_log()
{
	static std::string log;
	return log;
}

inline void capture_logger(void *stream, char const *fmt, va_list ap)
{
	(void)stream;
	char buf[4096];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	captured_log() += buf;
}

/* Base of the configuration tests: its own KX_ROOT with an /etc/kelp/,
 * the log captured at `level`. */
class ConfTest : public ::testing::Test {
protected:
	std::string root;
	std::string dir;

	void SetUp() override
	{
		char tmpl[] = "/tmp/kelp-conf-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		setenv("KX_ROOT", root.c_str(), 1);
		dir = root + "/etc/kelp";
		mkdir((root + "/etc").c_str(), 0755);
		mkdir((root + "/var").c_str(), 0755);
		mkdir(dir.c_str(), 0755);
		captured_log().clear();
		su_log_redirect(NULL, capture_logger, NULL);
		su_log_set_level(NULL, 3);
	}

	void TearDown() override
	{
		kelp_conf_free();
		std::string cmd = "rm -rf '" + root + "'";
		if (system(cmd.c_str()) != 0)
			ADD_FAILURE() << "cannot remove " << root;
		unsetenv("KX_ROOT");
	}

	void write(const std::string &name, const std::string &text)
	{
		FILE *f = fopen((dir + "/" + name).c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(text.c_str(), f);
		fclose(f);
	}

	void remove(const std::string &name) { unlink((dir + "/" + name).c_str()); }

	/* Every file with a valid, small content: the load succeeds. */
	void write_minimal()
	{
		write("main.conf", "log = 3;\nrtp_port_first = 16384;\nrtp_port_last = 16484;\n");
		write("fxo.conf", "");
		write("routet.conf", "");
		write("rtp.conf", "");
		write("wlec.conf", "");
		write("voicef.conf", "");
		write("hw.conf", "");
		write("hotline.conf", "");
		write("addressb.conf", "");
		write("codecs.conf",
		      "int_codecs = ( (\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60) );\n");
	}

	bool logged(const std::string &text) const
	{
		return captured_log().find(text) != std::string::npos;
	}
};

#endif
