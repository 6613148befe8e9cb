// Test bed of the SHDSL driver: a fresh simulated kernel per test, its
// own KX_ROOT with the firmware files, the module loaded, card models.
#ifndef TESTS_SHDSL_FIXTURE_H
#define TESTS_SHDSL_FIXTURE_H

#include <gtest/gtest.h>

#include <kx/kx.h>
#include <sdfe4.h>

#include <cstdlib>
#include <dlfcn.h>
#include <linux/pci.h>
#include "tmx7h.h"
#include <string>
#include <sys/stat.h>
#include <vector>

// Per-test bed: SetUp gives each test its own KX_ROOT with both firmware files and then boots the
// simulated kernel. TearDown removes the cards, unloads whichever module was loaded, and fails the
// test on any resource still held under modname or any reported misuse.
struct Lintra : ::testing::Test {
	std::string root;
	std::vector<sdfe4 *> cards;
	bool loaded = false;
	std::string modname = "lintra";

	void SetUp() override
	{
		// mkdtemp replaces the XXXXXX, so every test gets a fresh directory for its firmware.
		char tmpl[] = "/tmp/lintra-test-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		root = tmpl;
		setenv("KX_ROOT", root.c_str(), 1);
		mkdir((root + "/lib").c_str(), 0755);
		mkdir((root + "/lib/firmware").c_str(), 0755);
		// Both images exist at boot. A test can still call write_fw before loading to change them
		// or remove them.
		write_fw(sdfe4_make_dfe(1), sdfe4_make_idc(2));
		kx_boot(0);
	}

	void TearDown() override
	{
		// Cards go first, then the module, and only then the checks for leftover resources, bug
		// reports and halt.
		for (auto *c : cards)
			sdfe4_remove(c);
		cards.clear();
		if (loaded) {
			EXPECT_EQ(0, kx_module_unload(modname.c_str())) << kx_log();
		}
		for (const auto &r : kx_resources(modname.c_str()))
			ADD_FAILURE() << "left behind: " << r.kind << " " << r.desc;
		EXPECT_EQ(0, kx_bug_count()) << kx_log();
		EXPECT_EQ(0, kx_halt()) << "BUG reports or leaks: see the kx: lines above";
		std::string cmd = "rm -rf '" + root + "'";
		if (system(cmd.c_str()) != 0)
			ADD_FAILURE() << "cannot remove " << root;
	}

	void write_fw(const std::vector<uint8_t> &dfe, const std::vector<uint8_t> &idc)
	{
		// An empty image means no file, which lets a test load with that firmware missing.
		if (!dfe.empty())
			ASSERT_EQ(0, sdfe4_write_file(root + "/lib/firmware/dfe.bin", dfe));
		else
			unlink((root + "/lib/firmware/dfe.bin").c_str());
		if (!idc.empty())
			ASSERT_EQ(0, sdfe4_write_file(root + "/lib/firmware/idc.bin", idc));
		else
			unlink((root + "/lib/firmware/idc.bin").c_str());
	}

	void load()
	{
		ASSERT_EQ(0, kx_module_load(LINTRA_MODULE));
		loaded = true;
	}

	/* The driver with its functions reachable by name. */
	void load_unit()
	{
		// modname is set before loading, so TearDown unloads and checks this module under its own
		// name.
		modname = "lintra_unit";
		ASSERT_EQ(0, kx_module_load(LINTRA_UNIT_MODULE));
		loaded = true;
	}

	template <typename T> static T sym(const char *name)
	{
		// RTLD_NOLOAD gives a handle only if the unit module is already loaded. The dlclose only
		// drops the extra reference. A missing name is a failure, and the result is null.
		void *h = dlopen(LINTRA_UNIT_MODULE, RTLD_NOW | RTLD_NOLOAD);
		void *p = h ? dlsym(h, name) : nullptr;
		if (h)
			dlclose(h);
		EXPECT_NE(nullptr, p) << name;
		return reinterpret_cast<T>(p);
	}

	static tmx7_card *drv(sdfe4 *c) { return (tmx7_card *)pci_get_drvdata(c->pdev); }

	/* Adds a card; the probe runs at once. */
	sdfe4 *add(sdfe4_config cfg = sdfe4_config())
	{
		sdfe4 *c = sdfe4_add(cfg);
		// A failed add returns null and is not recorded.
		if (c)
			cards.push_back(c);
		return c;
	}

	/* A loaded driver with one probed card in `slot`. */
	sdfe4 *card(int slot = 2, bool unit = false)
	{
		if (unit)
			load_unit();
		else
			load();
		sdfe4_config cfg;
		cfg.slot = slot;
		sdfe4 *c = add(cfg);
		EXPECT_NE(nullptr, c);
		// Both modules must bind under the driver name "lintra".
		EXPECT_EQ("lintra", kx_pci_driver_of(c->pdev)) << kx_log();
		return c;
	}

	void drop(sdfe4 *c)
	{
		// Taking c off the list keeps TearDown from removing it a second time.
		for (size_t i = 0; i < cards.size(); i++)
			if (cards[i] == c)
				cards.erase(cards.begin() + (long)i);
		sdfe4_remove(c);
	}

	static std::string file(const std::string &ifname, const char *name)
	{
		return "/sys/class/net/" + ifname + "/qk_private/" + name;
	}

	static std::string rd(const std::string &ifname, const char *name)
	{
		std::string s;
		int rc = kx_sysfs_read(file(ifname, name).c_str(), &s);
		EXPECT_EQ(0, rc) << ifname << "/" << name;
		return s;
	}

	static void wr(const std::string &ifname, const char *name, const std::string &text)
	{
		// Success means the write took every byte of text.
		EXPECT_EQ((int)text.size(), kx_sysfs_write(file(ifname, name).c_str(), text))
			<< ifname << "/" << name;
	}

	static bool has(const std::string &hay, const std::string &needle)
	{
		return hay.find(needle) != std::string::npos;
	}

	static size_t count_of(const std::string &hay, const std::string &needle)
	{
		size_t n = 0;
		// Searching again from p + 1 counts overlapping matches: "aa" in "aaa" gives 2.
		for (size_t p = hay.find(needle); p != std::string::npos;
		     p = hay.find(needle, p + 1))
			n++;
		return n;
	}
};

#endif
