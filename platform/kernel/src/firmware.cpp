/* Firmware loader: reads /lib/firmware/<name> under KX_ROOT. */
#include "kx_internal.h"

#include <linux/firmware.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sysroot.h>

// Serves request_firmware from files under /lib/firmware, resolved through sysroot_path. It first
// rejects a name that is absolute, empty, longer than 255 characters, or has an empty, "." or ".."
// component. Each request's name and result is appended to g_fw_log for kx_firmware_requests. A
// granted image is one malloc block recorded as a "firmware" resource of the current module, freed
// by release_firmware or by kx_fw_purge.
static std::vector<kx_fw_request> g_fw_log;
// A file over 64 MiB fails with -EFBIG.
static const long kx_fw_max = 64l << 20;

void kx_fw_reset()
{
	g_fw_log.clear();
}

void kx_fw_purge(kx_mod *m)
{
	std::vector<uintptr_t> held = kx_res_keys("firmware", m);
	for (uintptr_t f : held) {
		kx_res_del("firmware", f, 0);
		free((void *)f);
	}
}

/* A firmware name is a relative path inside the firmware folder. */
static bool kx_fw_name_ok(const char *name)
{
	if (!name || !*name || name[0] == '/' || strlen(name) > 255)
		return false;
	std::string n = name;
	size_t pos = 0;
	// Example: "a//b" has an empty middle part and "x/" ends with one, so both are refused.
	while (pos <= n.size()) {
		size_t e = n.find('/', pos);
		if (e == std::string::npos)
			e = n.size();
		std::string part = n.substr(pos, e - pos);
		if (part.empty() || part == "." || part == "..")
			return false;
		pos = e + 1;
	}
	return true;
}

static long kx_fw_load(const char *name, std::vector<u8> *data)
{
	if (!kx_fw_name_ok(name))
		return -EINVAL;
	char path[4096];
	std::string rel = std::string("/lib/firmware/") + name;
	if (!sysroot_path(rel.c_str(), path, sizeof(path)))
		return -ENAMETOOLONG;
	FILE *f = fopen(path, "rb");
	if (!f)
		return -ENOENT;
	u8 buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
		// The limit is checked before each 64 KiB chunk is appended, so memory never grows past 64
		// MiB.
		if ((long)(data->size() + n) > kx_fw_max) {
			fclose(f);
			return -EFBIG;
		}
		data->insert(data->end(), buf, buf + n);
	}
	bool err = ferror(f) != 0;
	fclose(f);
	if (err)
		return -EIO;
	return (long)data->size();
}

extern "C" {

int request_firmware(const struct firmware **fw, const char *name, struct device *device)
{
	(void)device;
	if (!fw)
		return -EINVAL;
	*fw = NULL;
	// An injected fault is logged as -ENOMEM without the file being opened.
	if (kx_should_fail(KX_FAIL_FIRMWARE)) {
		g_fw_log.push_back(kx_fw_request{name ? name : "", -ENOMEM});
		return -ENOMEM;
	}
	std::vector<u8> data;
	long rc = kx_fw_load(name, &data);
	g_fw_log.push_back(kx_fw_request{name ? name : "", rc});
	if (rc < 0)
		return (int)rc;
	/* one allocation: the record, then the image */
	size_t total = sizeof(struct firmware) + data.size();
	auto *f = (struct firmware *)malloc(total);
	if (!f)
		return -ENOMEM;
	f->size = data.size();
	f->data = (u8 *)(f + 1);
	if (!data.empty())
		memcpy(f->data, data.data(), data.size());
	kx_res_add("firmware", (uintptr_t)f, 0, std::string("firmware ") + name);
	*fw = f;
	return 0;
}

void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	// A pointer that is not held is reported and not freed.
	if (!kx_res_del("firmware", (uintptr_t)fw, 0)) {
		kx_report("BUG: release_firmware of %p, which is not held", (const void *)fw);
		return;
	}
	free((void *)fw);
}

} /* extern "C" */

std::vector<kx_fw_request> kx_firmware_requests()
{
	kx_call c("firmware");
	return g_fw_log;
}
