/*
 * Checks how sysroot_path and sysroot_str put a path under the root named by KX_ROOT. A path is
 * prefixed only when the root is set and not empty and the path is absolute, and a trailing slash
 * on the root is not doubled.
 */
#include "sysroot.h"

#include <gtest/gtest.h>
#include <cstdlib>

struct SysrootCase {
	const char *root; /* nullptr: KX_ROOT unset */
	const char *path;
	const char *want;
};

TEST(Sysroot, PrefixTable)
{
	const SysrootCase cases[] = {
		{nullptr, "/etc/vst", "/etc/vst"},
		{"", "/etc/vst", "/etc/vst"},
		{"/tmp/r1", "/etc/vst", "/tmp/r1/etc/vst"},
		{"/tmp/r1/", "/dev/vin10", "/tmp/r1/dev/vin10"},
		{"/tmp/r1", "relative/file", "relative/file"},
	};
	for (const auto &c : cases) {
		if (c.root)
			setenv("KX_ROOT", c.root, 1);
		else
			unsetenv("KX_ROOT");
		char buf[64];
		ASSERT_NE(sysroot_path(c.path, buf, sizeof buf), nullptr) << c.path;
		EXPECT_STREQ(buf, c.want);
		EXPECT_EQ(sysroot_str(c.path), c.want);
	}
	unsetenv("KX_ROOT");
}

TEST(Sysroot, RefusesWhatDoesNotFit)
{
	setenv("KX_ROOT", "/a/rather/long/prefix", 1);
	char buf[16];
	// The prefixed path needs 21 + 8 + 1 = 30 bytes against a 16-byte buffer, so the call returns
	// nullptr and leaves an empty string behind.
	EXPECT_EQ(sysroot_path("/etc/vst", buf, sizeof buf), nullptr);
	EXPECT_STREQ(buf, "");
	unsetenv("KX_ROOT");
}
