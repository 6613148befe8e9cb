// Fuzz target: chip messages of any id and length, control-file writes of
// any bytes, reads and the passing of time, against lintra on the kernel
// stand-in with one card model.  A misuse report of the stand-in or a
// channel record outside its ranges aborts.
#include <kx/kx.h>
#include <sdfe4.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <linux/pci.h>
#include "tmx7h.h"

namespace {

const char *const kFiles[] = {
	"link_state",     "mode",    "annex",      "rate",         "tcpam",   "pbo_mode",
	"pbo_val",        "clkmode", "apply_cfg",  "crc16",        "fill_7e", "statistics",
	"statistics_row", "debug",   "pwron",      "pwrovl",       "pwrunb",  "pwr_source",
	"mpair",          "uptime",  "uptime_all", "downtime_all", "on_off",
};
const int kIds[] = {0x680, 0x688, 0x690, 0x692, 0x360, 0x383, 0x580, 0x583, 0x604};

sdfe4 *g_card;

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "contract broken: %s\n%s\n", what, kx_log().c_str());
		abort();
	}
}

void stop()
{
	sdfe4_remove(g_card);
	g_card = nullptr;
	kx_module_unload("lintra");
	kx_halt();
}

void start()
{
	std::string root = std::string(getenv("PWD") ? getenv("PWD") : ".") + "/root";
	mkdir(root.c_str(), 0755);
	mkdir((root + "/lib").c_str(), 0755);
	mkdir((root + "/lib/firmware").c_str(), 0755);
	setenv("KX_ROOT", root.c_str(), 1);
	sdfe4_write_file(root + "/lib/firmware/dfe.bin", sdfe4_make_dfe(1));
	sdfe4_write_file(root + "/lib/firmware/idc.bin", sdfe4_make_idc(2));
	kx_boot(0);
	const char *mod = getenv("KX_LINTRA_MODULE");
	check(mod && kx_module_load(mod) == 0, "module loads");
	sdfe4_config cfg;
	g_card = sdfe4_add(cfg);
	check(g_card && kx_pci_driver_of(g_card->pdev) == "lintra", "card probed");
	g_card->keep_frames = false;
	atexit(stop);
}

struct input {
	const uint8_t *p;
	size_t n;
	uint8_t byte()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!g_card)
		start();
	input in{data, size};
	int ops = 0;
	while (in.n && ops++ < 64) {
		uint8_t op = in.byte();
		std::string ifname = "dsl0" + std::to_string(op >> 6);
		switch (op & 3) {
		case 0: {
			uint8_t sel = in.byte();
			int id = sel < 0x90 ? kIds[sel % 9] : (int)((sel << 3) | (in.byte() & 7));
			size_t n = in.byte() % 40;
			std::vector<uint32_t> words(n);
			for (auto &w : words) {
				uint8_t b = in.byte();
				w = b < 0xF0 ? b % 24 : (uint32_t)in.byte() << 24 | in.byte();
			}
			if (n > 31) {
				// beyond the message format: the header keeps 5 bits of it
				std::vector<uint32_t> m(words);
				sdfe4_send(g_card, id, m);
			} else {
				sdfe4_send(g_card, id, words);
			}
			kx_advance(1);
			break;
		}
		case 1: {
			const char *f = kFiles[in.byte() % 23];
			std::string text;
			size_t n = in.byte() % 48;
			for (size_t i = 0; i < n; i++)
				text += (char)in.byte();
			tmx7_card *k = (tmx7_card *)pci_get_drvdata(g_card->pdev);
			const tmx7_chan &x = k->chan[op >> 6];
			unsigned rate = x.rate;
			int rc = kx_sysfs_write(
				("/sys/class/net/" + ifname + "/qk_private/" + f).c_str(), text);
			check(rc == (int)text.size() || rc < 0, "a write takes all its bytes");
			// a written rate is in range; the chip may report any rate it uses
			if (!strcmp(f, "rate"))
				check(x.rate == rate || (x.rate <= 15296 && x.rate % 64 == 0),
				      "rate in range");
			// a reconfiguration or a reset runs its exchanges in the monitor
			// or the write itself; let the monitor's pass happen
			if (!strcmp(f, "apply_cfg") || !strcmp(f, "on_off"))
				kx_advance(2500);
			break;
		}
		case 2: {
			std::string s;
			kx_sysfs_read(("/sys/class/net/" + ifname + "/qk_private/" +
				       kFiles[in.byte() % 23])
					      .c_str(),
				      &s);
			check(s.size() < 4096, "a read fits a page");
			break;
		}
		default:
			kx_advance(100u * (in.byte() % 40));
			break;
		}
		tmx7_card *k = (tmx7_card *)pci_get_drvdata(g_card->pdev);
		for (int ch = 0; ch < 4; ch++) {
			const tmx7_chan &x = k->chan[ch];
			check(x.pbo_count <= 16, "pbo count");
			for (int i = 0; i < 16; i++)
				check(x.pbo_val[i] <= 31, "pbo value");
			check(x.fill == 0xFF || x.fill == 0x7E, "fill byte");
		}
		check(kx_bug_count() == 0, "no misuse of the kernel");
	}
	return 0;
}
