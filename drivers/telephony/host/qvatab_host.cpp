/* Hosting of drv_qvatab: boards as PCI device models, the driver module,
 * and the node and /proc access of user space. */
#include "qvatab_host.h"

#include <kx/kx.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

static std::mutex g_host_lock;
static std::string g_modname = "drv_qvatab";

// A set, non-empty KX_QVATAB_MODULE overrides the built-in module path.
static const char *qvab_module_path()
{
	const char *env = getenv("KX_QVATAB_MODULE");
	if (env && *env)
		return env;
	return KX_QVATAB_MODULE_PATH;
}

// Builds a PCI description that matches the driver's table. subdevice carries subsystem_id, which
// probe reads back at config offset 0x2E. A zero irq or mem takes a slot-based default: slot 3
// gets irq 19 and BAR 0 at 0x18030000.
static kx_pci_desc qvab_desc(const qvab_board &b)
{
	kx_pci_desc d;
	d.bus = b.bus;
	d.slot = b.slot;
	d.func = 0;
	d.vendor = 0x0055;
	d.device = 0x009C;
	d.subvendor = 0x0055;
	d.subdevice = (uint16_t)b.subsystem_id;
	d.class_code = 0x078000; /* communication controller */
	d.irq = b.irq ? b.irq : 16u + (unsigned)b.slot;
	d.bar[0].start = b.mem ? b.mem : 0x18000000ul + (unsigned long)b.slot * 0x10000ul;
	d.bar[0].len = 0x1000;
	return d;
}

int qvab_host_add_board(const qvab_board &board)
{
	// The slot must fit the PCI device number range 0 to 31, and the id must fit the 16-bit
	// subdevice field.
	if (board.slot < 0 || board.slot > 31 || board.subsystem_id > 0xffff)
		return -EINVAL;
	return kx_pci_add(qvab_desc(board)) ? 0 : -EEXIST;
}

int qvab_host_remove_board(int slot, int bus)
{
	return kx_pci_remove(bus, slot, 0);
}

int qvab_host_load()
{
	std::lock_guard<std::mutex> l(g_host_lock);
	std::string name;
	int rc = kx_module_load(qvab_module_path(), &name);
	// The name reported by the loader replaces the default, so unload and loaded act on the module
	// actually loaded.
	if (rc == 0)
		g_modname = name;
	return rc;
}

int qvab_host_unload()
{
	std::lock_guard<std::mutex> l(g_host_lock);
	return kx_module_unload(g_modname.c_str());
}

bool qvab_host_loaded()
{
	return kx_module_loaded(g_modname.c_str());
}

int qvab_host_reload()
{
	if (qvab_host_loaded()) {
		int rc = qvab_host_unload();
		if (rc < 0)
			return rc;
	}
	return qvab_host_load();
}

// Boards are added before the module loads, so registration probes them all. The first board that
// fails stops start before the load.
int qvab_host_start(const qvab_board *boards, int n, uint32_t jiffies_start)
{
	kx_boot(jiffies_start);
	for (int i = 0; i < n; i++) {
		int rc = qvab_host_add_board(boards[i]);
		if (rc)
			return rc;
	}
	return qvab_host_load();
}

int qvab_host_stop()
{
	return kx_halt();
}

int qvab_host_major()
{
	std::string text;
	if (qvab_host_proc_read("major", &text) != 0)
		return -1;
	char *end = nullptr;
	long v = strtol(text.c_str(), &end, 10);
	// Rejects text with no leading number and values outside 1 to 4095, the range of a major
	// number.
	if (end == text.c_str() || v <= 0 || v > 4095)
		return -1;
	return (int)v;
}

// Looks up the major through /proc on each call, then opens the node, issues one request and
// closes it. Failures come back through err as positive errno values.
static int qvab_request(unsigned long request, void *arg, size_t len, int flags, int *err)
{
	int major = qvab_host_major();
	if (major < 0) {
		*err = ENODEV;
		return -1;
	}
	kx_file *f = nullptr;
	// The major goes above a 20-bit minor field, which selects the node with minor 0.
	int rc = kx_chrdev_open((uint32_t)major << 20, &f);
	if (rc < 0) {
		*err = -rc;
		return -1;
	}
	long r = kx_chrdev_ioctl(f, (unsigned int)request, arg, len, flags);
	kx_chrdev_close(f);
	if (r < 0) {
		*err = (int)-r;
		return -1;
	}
	*err = 0;
	return (int)r;
}

int qvab_host_ioctl(unsigned long request, void *arg, size_t len, int *err)
{
	return qvab_request(request, arg, len, 0, err);
}

int qvab_host_ioctl_bad_pointer(unsigned long request, int *err)
{
	return qvab_request(request, nullptr, 0, KX_USER_BAD_POINTER, err);
}

int qvab_host_proc_read(const char *name, std::string *out)
{
	std::string path = std::string("/proc/driver/qvatab/") + name;
	return kx_proc_cat(path.c_str(), out);
}

std::string qvab_host_log()
{
	return kx_log();
}
