/* Fuzz target: one of kelp's configuration files holds the input, the
 * others a small valid configuration; the load must fail or succeed
 * cleanly and free everything. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sofia-sip/su_log.h>

#include "kelp_conf.h"

// The order here pairs each name with the text at the same index of base[], and the first input
// byte picks one of the ten by index.
static const char *const files[] = {
	"main.conf",   "fxo.conf", "routet.conf",  "rtp.conf",      "wlec.conf",
	"voicef.conf", "hw.conf",  "hotline.conf", "addressb.conf", "codecs.conf",
};

// Text for files[i], written whenever that file is not the one under test; the "routet.conf" entry
// is empty, so that file is written with no bytes.
static const char *const base[] = {
	"log = 3;\nrtp_port_first = 5000;\nrtp_port_last = 5031;\n"
	"sip_registrar = \"r\";\nsip_username = \"u\";\nsip_password = \"p\";\nsip_uri = \"x\";\nsip_chan = 0;\n",
	"fxo_prms = ( (\"02\", \"pulse\") );\n",
	"",
	"rtp_prms = ( (\"00\", 1, 1, \"on\", 1) );\n",
	"wlec_prms = ( (\"00\", \"NFE\", \"on\", 16, 16) );\n",
	"voice_freq = ( (\"04\", \"*\", \"06\", \"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60) );\n",
	"vf_types = ( (\"04\", \"2w\", \"transit\") );\n",
	"hot_line = ( (\"00\", \"#12#\") );\n",
	"address_book = ( (\"11\", \"20101\") );\n",
	"int_codecs = ( (\"aLaw\", \"20\", 8, \"rtp\", \"adaptive\", \"on\", 1, 20, 10, 60) );\n"
	"ext_codecs = ( (\"g729\", \"20\", 18, \"rtp\", \"fixed\", \"off\", 0, 40, 40, 40) );\n",
};

static std::string dir;

// Opening with "wb" truncates, so a zero length leaves an empty file rather than the previous
// run's text; a file that cannot be opened aborts the run.
static void put(const char *name, const void *data, size_t len)
{
	std::string p = dir + "/" + name;
	FILE *f = fopen(p.c_str(), "wb");
	if (!f)
		abort();
	if (len)
		fwrite(data, 1, len, f);
	fclose(f);
}

// Formats each log line into a local buffer and drops it, so logging at level 9 still runs its
// formatting on fuzzed values but prints nothing.
static void quiet(void *stream, char const *fmt, va_list ap)
{
	(void)stream;
	char buf[512];
	vsnprintf(buf, sizeof(buf), fmt, ap);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Static so the board set up once stays for every run; ab.pchans points into chans, so neither
	// vector may be resized.
	static std::vector<ab_dev_t> devs(4);
	static std::vector<ab_chan_t> chans(8);
	static ab_t ab;
	// Runs once, on the first call: dir is empty only until it is set below.
	if (dir.empty()) {
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelp-fuzz-XXXXXX";
		if (!mkdtemp(&tmpl[0]))
			abort();
		// KX_ROOT is set to the temporary directory, and the files go under its etc/kelp.
		setenv("KX_ROOT", tmpl.c_str(), 1);
		dir = tmpl + "/etc";
		mkdir(dir.c_str(), 0755);
		dir += "/kelp";
		mkdir(dir.c_str(), 0755);
		const int kinds[] = {ab_dev_type_FXS, ab_dev_type_FXO, ab_dev_type_VF,
				     ab_dev_type_VF};
		for (int k = 0; k < 4; k++) {
			devs[k].idx = k + 1;
			devs[k].type = kinds[k];
			devs[k].parent = &ab;
		}
		// Two channels per device: j / 2 gives channels 0 and 1 to device 0 and channels 6 and 7
		// to device 3.
		for (int j = 0; j < 8; j++) {
			chans[j].abs_idx = (uint8_t)j;
			chans[j].parent = &devs[j / 2];
			ab.pchans[j] = &chans[j];
		}
		ab.devs = devs.data();
		ab.devs_num = 4;
		ab.chans = chans.data();
		ab.chans_num = 8;
		su_log_redirect(NULL, quiet, NULL);
		su_log_set_level(NULL, 9);
	}
	// An empty input has no selector byte, so nothing is loaded.
	if (size < 1)
		return 0;
	// For example, a first byte of 13 gives 3, so rtp.conf gets bytes 1 onward; an input of one
	// byte leaves that file empty.
	unsigned which = data[0] % 10;
	// All ten files are rewritten on every run, so the previous input's file never remains.
	for (unsigned i = 0; i < 10; i++) {
		if (i == which)
			put(files[i], data + 1, size - 1);
		else
			put(files[i], base[i], strlen(base[i]));
	}
	kelp_conf_load(&ab);
	kelp_conf_free();
	return 0;
}
