// Kernel stand-in: PCI bus and MMIO, regions, firmware, character devices
// and user copies, /proc, sysfs and network devices.
#include <gtest/gtest.h>

#include <kx/kx.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/etherdevice.h>
#include <linux/firmware.h>
#include <linux/fs.h>
#include <linux/netdevice.h>
#include <linux/pci.h>
#include <linux/proc_fs.h>
#include <linux/sysfs.h>
#include <asm/io.h>
#include <asm/uaccess.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Firmware comes from KX_ROOT, read once per process: one root for all.
std::string g_root;

struct RootEnv : ::testing::Environment {
	void SetUp() override
	{
		char tmpl[] = "/tmp/kx-kernel-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		g_root = tmpl;
		setenv("KX_ROOT", g_root.c_str(), 1);
		ASSERT_EQ(0, system(("mkdir -p " + g_root + "/lib/firmware/sub").c_str()));
	}
	void TearDown() override
	{
		// Removes only the root that SetUp recorded, so a failed mkdtemp leaves nothing to delete.
		if (!g_root.empty())
			(void)!system(("rm -rf " + g_root).c_str());
	}
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new RootEnv);

// Writes data under the shared root. rel must begin with a slash because it is appended to g_root
// as is. The ASSERT returns only from this helper, so the calling test continues and fails later
// at its own checks.
void write_file(const std::string &rel, const std::string &data)
{
	FILE *f = fopen((g_root + rel).c_str(), "wb");
	ASSERT_NE(nullptr, f);
	fwrite(data.data(), 1, data.size(), f);
	fclose(f);
}

// Each test boots a fresh kernel and must end with kx_halt returning 0. Tests that provoke BUG
// reports on purpose therefore claim them with kx_bugs_take, and they release everything they took
// before they end.
struct Devices : ::testing::Test {
	void SetUp() override { kx_boot(0); }
	void TearDown() override
	{
		EXPECT_EQ(0, kx_halt()) << "BUG reports or leaks: see the kx: lines above";
	}
};

// ---- PCI ----

struct Model {
	// A 256-byte register file. Every access index is masked with 0xff, so offsets past 0xff wrap
	// back into it.
	uint8_t regs[256];
	int reads = 0;
	std::vector<std::string> log;
	bool released = false;
};

// Assembles width bytes little-endian: bytes 0x44, 0x33 at offset 0x140 read as 0x3344 for width
// 2. Each read is counted and logged as r<bar>:<offset>/<width>.
uint32_t model_read(void *ctx, int bar, uint32_t off, int width)
{
	auto *m = (Model *)ctx;
	m->reads++;
	m->log.push_back("r" + std::to_string(bar) + ":" + std::to_string(off) + "/" +
			 std::to_string(width));
	uint32_t v = 0;
	for (int i = 0; i < width; i++)
		v |= (uint32_t)m->regs[(off + i) & 0xff] << (8 * i);
	// BAR offset 0x110 masks to regs[0x10]. The value is taken first and cleared after, so the
	// first read returns it and a second read sees 0.
	if (off == 0x110)
		m->regs[0x10] = 0; // read clears, like a status register
	return v;
}

// Stores val little-endian over width bytes and logs it as w<bar>:<offset>/<width>=<val>, with the
// offset and value in decimal. The MMIO test compares against exactly this form.
void model_write(void *ctx, int bar, uint32_t off, uint32_t val, int width)
{
	auto *m = (Model *)ctx;
	m->log.push_back("w" + std::to_string(bar) + ":" + std::to_string(off) + "/" +
			 std::to_string(width) + "=" + std::to_string(val));
	for (int i = 0; i < width; i++)
		m->regs[(off + i) & 0xff] = (uint8_t)(val >> (8 * i));
}

// Records that the bus let go of the model; the MMIO test checks this after kx_pci_remove.
void model_release(void *ctx)
{
	((Model *)ctx)->released = true;
}

const kx_pci_model_ops model_ops = {model_read, model_write, model_release};

// Builds a descriptor whose IRQ and BAR 0 depend on the slot. Slot 3 gives IRQ 20 + 3 = 23 and BAR
// 0 at 0x20000000 + 3 * 0x10000 = 0x20030000, 4096 bytes long. Without a model, ops and ctx are
// both null.
kx_pci_desc card(int slot, uint16_t subdev, Model *m = nullptr)
{
	kx_pci_desc d;
	d.slot = slot;
	d.vendor = 0x0055;
	d.device = 0x0095;
	d.subvendor = 0x0055;
	d.subdevice = subdev;
	d.irq = 20 + (unsigned)slot;
	d.bar[0].start = 0x20000000ul + (unsigned long)slot * 0x10000ul;
	d.bar[0].len = 4096;
	d.ops = m ? &model_ops : nullptr;
	d.ctx = m;
	return d;
}

// Probe and remove callbacks append here; tests clear it first, then check order.
std::vector<std::string> g_events;

// Returns the result of pci_enable_device, so each bound device holds one enable until remove_ok
// disables it.
int probe_ok(struct pci_dev *dev, const struct pci_device_id *id)
{
	g_events.push_back("probe " + std::string(pci_name(dev)) + " sd " +
			   std::to_string(id->subdevice));
	return pci_enable_device(dev);
}

void remove_ok(struct pci_dev *dev)
{
	g_events.push_back("remove " + std::string(pci_name(dev)));
	pci_disable_device(dev);
}

// Matches vendor and device exactly, any subvendor, and only subdevice 4. The all-zero entry ends
// the table.
struct pci_device_id ids_sub4[] = {
	{0x0055, 0x0095, PCI_ANY_ID, 4, 0, 0, 0},
	{0, 0, 0, 0, 0, 0, 0},
};

TEST_F(Devices, PciDriversProbeMatchingDevicesInBusOrder)
{
	g_events.clear();
	// Slots are added in the order 5, 2, 3. The expected probes run 3 before 5, in bus order, and
	// slot 2 (subdevice 5) is never probed.
	ASSERT_NE(nullptr, kx_pci_add(card(5, 4)));
	ASSERT_NE(nullptr, kx_pci_add(card(2, 5)));
	ASSERT_NE(nullptr, kx_pci_add(card(3, 4)));
	EXPECT_EQ(nullptr, kx_pci_add(card(3, 4))); // address taken
	struct pci_driver drv = {};
	drv.name = (char *)"sub4";
	drv.id_table = ids_sub4;
	drv.probe = probe_ok;
	drv.remove = remove_ok;
	{
		kx_call k;
		ASSERT_EQ(0, pci_register_driver(&drv));
		// Registering the same driver struct a second time is refused.
		EXPECT_EQ(-EEXIST, pci_register_driver(&drv));
	}
	EXPECT_EQ((std::vector<std::string>{"probe 0000:00:03.0 sd 4", "probe 0000:00:05.0 sd 4"}),
		  g_events);
	EXPECT_EQ("sub4", kx_pci_driver_of(kx_pci_find(0, 3, 0)));
	EXPECT_EQ("", kx_pci_driver_of(kx_pci_find(0, 2, 0)));
	// The single enable comes from probe_ok.
	EXPECT_EQ(1, kx_pci_enable_count(kx_pci_find(0, 3, 0)));

	// hot-plug and removal
	ASSERT_NE(nullptr, kx_pci_add(card(4, 4)));
	// With the driver already registered, a device added later is probed at once.
	EXPECT_EQ("probe 0000:00:04.0 sd 4", g_events.back());
	EXPECT_EQ(0, kx_pci_remove(0, 3, 0));
	EXPECT_EQ("remove 0000:00:03.0", g_events.back());
	// A second removal at the same address finds no device.
	EXPECT_EQ(-ENODEV, kx_pci_remove(0, 3, 0));

	std::vector<std::string> names;
	ASSERT_EQ(0, kx_sysfs_list("/sys/bus/pci/drivers/sub4", &names));
	// After slot 3 is gone, the driver directory lists the bound devices 4 and 5 by name.
	EXPECT_EQ((std::vector<std::string>{"0000:00:04.0", "0000:00:05.0"}), names);
	std::string target;
	ASSERT_EQ(0, kx_sysfs_readlink("/sys/bus/pci/drivers/sub4/0000:00:04.0", &target));
	EXPECT_EQ("/sys/devices/pci0000:00/0000:00:04.0", target);
	std::string v;
	ASSERT_EQ(0, kx_sysfs_read("/sys/bus/pci/devices/0000:00:04.0/subsystem_device", &v));
	EXPECT_EQ("0x0004\n", v);

	{
		kx_call k;
		pci_unregister_driver(&drv);
	}
	// Unregistering unbinds slots 4 and 5, and the last remove event is for slot 5.
	EXPECT_EQ("remove 0000:00:05.0", g_events.back());
	// remove_ok dropped both enables, so no resource is left.
	EXPECT_TRUE(kx_resources().empty());
	EXPECT_EQ(0, kx_bug_count());
}

// Unloading one module reclaims only what that module holds.
TEST_F(Devices, UnloadLeavesWhatOthersHold)
{
	pci_dev *d = kx_pci_add(card(3, 4));
	ASSERT_NE(nullptr, d);
	{
		kx_call k;
		ASSERT_EQ(0, pci_enable_device(d));
	}
	// The module's unload returns 5. Those 5 reclaimed resources are reported as leaks and claimed
	// on the next line so that halt stays clean, while the test's own enable survives.
	ASSERT_EQ(0, kx_module_load(KXT_LEAKY));
	EXPECT_EQ(5, kx_module_unload("kxt_leaky"));
	EXPECT_EQ(5, kx_leaks_take());
	EXPECT_EQ(1, kx_pci_enable_count(d));
	ASSERT_EQ(1u, kx_resources().size());
	EXPECT_EQ("pci_enable", kx_resources()[0].kind);
	// The test drops its own enable, which releases the only remaining resource.
	kx_call k;
	pci_disable_device(d);
	EXPECT_EQ(0, kx_bug_count());
}

TEST_F(Devices, ConfigSpaceAndResources)
{
	// Slot 3 with subdevice 0x00c6; config reads below reflect these descriptor fields.
	pci_dev *d = kx_pci_add(card(3, 0x00c6));
	ASSERT_NE(nullptr, d);
	kx_call k;
	u16 w = 0;
	u8 b = 0;
	u32 l = 0;
	EXPECT_EQ(0, pci_read_config_word(d, PCI_SUBSYSTEM_ID, &w));
	EXPECT_EQ(0x00c6, w);
	EXPECT_EQ(0, pci_read_config_word(d, PCI_VENDOR_ID, &w));
	EXPECT_EQ(0x0055, w);
	EXPECT_EQ(0, pci_read_config_byte(d, PCI_INTERRUPT_LINE, &b));
	// 20 + slot 3.
	EXPECT_EQ(23, b);
	EXPECT_EQ(0, pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &l));
	// 0x20000000 + 3 * 0x10000.
	EXPECT_EQ(0x20030000u, l);
	// 0x2f is odd, so it is not aligned for a word access.
	EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_read_config_word(d, 0x2f, &w)); // unaligned
	// 0x100 lies past the 256-byte PCI config space.
	EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_read_config_dword(d, 0x100, &l));
	// The write is ignored, as the following read shows.
	pci_write_config_word(d, PCI_SUBSYSTEM_ID, 0x1234); // read-only word
	pci_read_config_word(d, PCI_SUBSYSTEM_ID, &w);
	EXPECT_EQ(0x00c6, w);
	EXPECT_EQ(0x20030000ul, pci_resource_start(d, 0));
	EXPECT_EQ(4096ul, pci_resource_len(d, 0));
	EXPECT_EQ(0ul, pci_resource_len(d, 1));
	EXPECT_EQ(3u, PCI_SLOT(d->devfn));

	int bugs = kx_bug_count();
	// Disabling a device that was never enabled counts one BUG report, which is claimed at once.
	pci_disable_device(d); // never enabled
	EXPECT_EQ(bugs + 1, kx_bugs_take());
	// Enables nest: two enables leave is_enabled at 2 and need two disables.
	EXPECT_EQ(0, pci_enable_device(d));
	EXPECT_EQ(0, pci_enable_device(d));
	EXPECT_EQ(2, d->is_enabled);
	pci_disable_device(d);
	pci_disable_device(d);
	// Arms one failure for the next enable only. It returns -EIO and leaves the count at 0.
	kx_fail(KX_FAIL_PCI_ENABLE);
	EXPECT_EQ(-EIO, pci_enable_device(d));
	EXPECT_EQ(0, d->is_enabled);
}

TEST_F(Devices, MmioReachesTheModelWithItsSideEffects)
{
	Model m;
	// All registers start at zero except regs[0x10], which holds the read-clear value.
	memset(m.regs, 0, sizeof m.regs);
	m.regs[0x10] = 0x5a;
	pci_dev *d = kx_pci_add(card(2, 4, &m));
	ASSERT_NE(nullptr, d);
	{
		kx_call k;
		// The mapping starts 0x100 into BAR 0 and spans 0x100 bytes, so mapped offset x reaches
		// the model at BAR offset 0x100 + x.
		void __iomem *regs = ioremap_nocache(pci_resource_start(d, 0) + 0x100, 0x100);
		ASSERT_NE(nullptr, regs);
		// Reaches BAR offset 0x120 = 288; 0xA3 is logged as 163.
		writeb(0xA3, (u8 *)regs + 0x20);
		// Reaches BAR offset 0x140 = 320; 0x11223344 is logged as 287454020.
		writel(0x11223344, (u8 *)regs + 0x40);
		EXPECT_EQ(0xA3, readb((u8 *)regs + 0x20));
		EXPECT_EQ(0x3344, readw((u8 *)regs + 0x40));
		// Mapped offset 0x10 is BAR offset 0x110, the read-clear register.
		EXPECT_EQ(0x5a, readb((u8 *)regs + 0x10));
		EXPECT_EQ(0, readb((u8 *)regs + 0x10)); // cleared by the read
		int bugs = kx_bug_count();
		// Offset 0x100 is one past the 0x100-byte mapping. The read returns 0xff and counts one
		// BUG report.
		EXPECT_EQ(0xff, readb((u8 *)regs + 0x100)); // past the mapping
		EXPECT_EQ(bugs + 1, kx_bugs_take());
		iounmap(regs);
		kx_fail(KX_FAIL_IOREMAP);
		// The failure armed just before makes this ioremap return null.
		EXPECT_EQ(nullptr, ioremap(pci_resource_start(d, 0), 4096));
	}
	// offsets are within the BAR: the mapping started at 0x100
	EXPECT_EQ("w0:288/1=163", m.log[0]);
	EXPECT_EQ("w0:320/4=287454020", m.log[1]);
	// Removing the card calls model_release.
	EXPECT_EQ(0, kx_pci_remove(0, 2, 0));
	EXPECT_TRUE(m.released);
	EXPECT_TRUE(kx_resources().empty());
}

TEST_F(Devices, MemoryRegionsConflictAndKeepTheirOwnersName)
{
	kx_call k;
	// Covers 0x20000000 through 0x20000fff.
	struct resource *r = request_mem_region(0x20000000ul, 4096, "tmx7card0");
	ASSERT_NE(nullptr, r);
	EXPECT_STREQ("tmx7card0", r->name);
	// 0x20000800 lies inside the held range, so the request is refused.
	EXPECT_EQ(nullptr, request_mem_region(0x20000800ul, 16, "other"));
	// I/O port regions are tracked apart from memory regions, so the same start address succeeds.
	EXPECT_NE(nullptr, request_region(0x20000000ul, 16, "io space is apart"));
	release_region(0x20000000ul, 16);
	// Only the memory region remains, described with its inclusive end and its owner's name.
	auto res = kx_resources();
	ASSERT_EQ(1u, res.size());
	EXPECT_EQ("mem region 20000000-20000fff (tmx7card0)", res[0].desc);
	release_mem_region(0x20000000ul, 4096);
	// A second release of the same range logs a warning and counts one BUG report.
	release_mem_region(0x20000000ul, 4096);
	EXPECT_NE(std::string::npos,
		  kx_log().find("<4>Trying to free nonexistent resource <20000000-20000fff>\n"));
	EXPECT_EQ(1, kx_bugs_take()); // the second release
	// Only the next request fails; the retry with the same arguments succeeds.
	kx_fail(KX_FAIL_REGION);
	EXPECT_EQ(nullptr, request_mem_region(0x30000000ul, 16, "x"));
	EXPECT_NE(nullptr, request_mem_region(0x30000000ul, 16, "x"));
	release_mem_region(0x30000000ul, 16);
	EXPECT_TRUE(kx_resources().empty());
}

// ---- firmware ----

TEST_F(Devices, FirmwareComesFromTheRootsFolder)
{
	write_file("/lib/firmware/dfe.bin", std::string("\x01\x02\x03\x04", 4));
	write_file("/lib/firmware/empty.bin", "");
	write_file("/lib/firmware/sub/x.bin", "xyz");
	// Lies outside lib/firmware; the cases below check that it cannot be reached.
	write_file("/lib/secret", "no");
	kx_call k;
	// Each case gives the expected result and size. Names that climb out with .., absolute paths,
	// empty names and any .. component, even one that stays inside, all get -EINVAL.
	struct {
		const char *name;
		int result;
		size_t size;
	} cases[] = {
		{"dfe.bin", 0, 4},         {"empty.bin", 0, 0},
		{"sub/x.bin", 0, 3},       {"missing.bin", -ENOENT, 0},
		{"../secret", -EINVAL, 0}, {"/lib/secret", -EINVAL, 0},
		{"", -EINVAL, 0},          {"sub/../dfe.bin", -EINVAL, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Starts non-null so the check below shows that request_firmware sets fw to null on
		// failure.
		const struct firmware *fw = (const struct firmware *)1;
		EXPECT_EQ(c.result, request_firmware(&fw, c.name, nullptr));
		if (c.result) {
			EXPECT_EQ(nullptr, fw);
			continue;
		}
		ASSERT_NE(nullptr, fw);
		EXPECT_EQ(c.size, fw->size);
		// A loaded image counts as one resource until it is released.
		EXPECT_EQ(1u, kx_resources().size());
		release_firmware(fw);
	}
	const struct firmware *fw = nullptr;
	ASSERT_EQ(0, request_firmware(&fw, "dfe.bin", nullptr));
	EXPECT_EQ(0, memcmp(fw->data, "\x01\x02\x03\x04", 4));
	release_firmware(fw);
	kx_fail(KX_FAIL_FIRMWARE);
	EXPECT_EQ(-ENOMEM, request_firmware(&fw, "dfe.bin", nullptr));
	EXPECT_TRUE(kx_resources().empty());
	auto reqs = kx_firmware_requests();
	// The eight cases plus the two requests after the loop make ten. A success records its size as
	// the result: dfe.bin records 4, and the fourth case, missing.bin, records -ENOENT.
	ASSERT_EQ(10u, reqs.size());
	EXPECT_EQ("dfe.bin", reqs[0].name);
	EXPECT_EQ(4, reqs[0].result);
	EXPECT_EQ(-ENOENT, reqs[3].result);
	int bugs = kx_bug_count();
	// Passing a pointer that request_firmware never returned counts one BUG report.
	release_firmware((const struct firmware *)&bugs);
	EXPECT_EQ(bugs + 1, kx_bugs_take());
}

// ---- character devices and user copies ----

int g_opens;

// Refuses minor 3, so opening the fourth minor of the region fails with -ENODEV after open has
// run.
int dev_open(struct inode *inode, struct file *f)
{
	(void)f;
	g_opens++;
	return iminor(inode) == 3 ? -ENODEV : 0;
}

// Command 1 doubles a u32 at the user pointer, with -EFAULT if either copy fails. Command 2
// reports whether 8 bytes at arg are writable. Command 3 returns arg, and any other command gets
// -ENOTTY.
int dev_ioctl(struct inode *inode, struct file *f, unsigned int cmd, unsigned long arg)
{
	(void)inode;
	(void)f;
	u32 v;
	switch (cmd) {
	case 1: // double the number in place
		if (copy_from_user(&v, (void *)arg, sizeof v))
			return -EFAULT;
		v *= 2;
		return copy_to_user((void *)arg, &v, sizeof v) ? -EFAULT : 0;
	case 2:
		return access_ok(VERIFY_WRITE, arg, 8) ? 1 : 0;
	case 3:
		return (int)arg;
	}
	return -ENOTTY;
}

// Zero-initialized, so only open and ioctl are set below and read stays null.
struct file_operations g_fops = {};

TEST_F(Devices, CharacterDevicesBridgeRequestsAndCheckUserMemory)
{
	g_opens = 0;
	g_fops.open = dev_open;
	g_fops.ioctl = dev_ioctl;
	struct cdev cd;
	dev_t a = 0, b = 0;
	{
		kx_call k;
		ASSERT_EQ(0, alloc_chrdev_region(&a, 0, 4, "first"));
		ASSERT_EQ(0, alloc_chrdev_region(&b, 0, 1, "second"));
		// In this test the first allocation gets major 254 and the second gets 253.
		EXPECT_EQ(254u, MAJOR(a));
		EXPECT_EQ(253u, MAJOR(b));
		// Minor 2 of major 254 lies inside "first" (minors 0 to 3). Minor 4 lies just past it and
		// is free.
		EXPECT_EQ(-EBUSY, register_chrdev_region(MKDEV(254, 2), 1, "clash"));
		EXPECT_EQ(0, register_chrdev_region(MKDEV(254, 4), 1, "beside"));
		unregister_chrdev_region(MKDEV(254, 4), 1);
		cdev_init(&cd, &g_fops);
		// The cdev covers all four minors of a.
		ASSERT_EQ(0, cdev_add(&cd, a, 4));
	}
	EXPECT_EQ((std::vector<std::string>{"254 first", "253 second"}), kx_chrdev_regions());

	kx_file *f = nullptr;
	// b has a region but no cdev, so the open fails before dev_open is called.
	EXPECT_EQ(-ENXIO, kx_chrdev_open(b, &f));      // region without a device
	EXPECT_EQ(-ENODEV, kx_chrdev_open(a + 3, &f)); // refused by open
	ASSERT_EQ(0, kx_chrdev_open(a + 1, &f));
	// Only the opens of a+3 and a+1 reached dev_open.
	EXPECT_EQ(2, g_opens);

	u32 v = 21;
	EXPECT_EQ(0, kx_chrdev_ioctl(f, 1, &v, sizeof v));
	EXPECT_EQ(42u, v);
	// A bad user pointer makes copy_from_user fail.
	EXPECT_EQ(-EFAULT, kx_chrdev_ioctl(f, 1, &v, sizeof v, KX_USER_BAD_POINTER));
	// The user range is 2 bytes, too short for the 4-byte copy.
	EXPECT_EQ(-EFAULT, kx_chrdev_ioctl(f, 1, &v, 2)); // the range is too short
	kx_fail(KX_FAIL_COPY_TO_USER);
	EXPECT_EQ(-EFAULT, kx_chrdev_ioctl(f, 1, &v, sizeof v));
	// v still holds 42 from the first call, because the doubled value never reached user memory.
	EXPECT_EQ(84u, 2 * v); // not written back
	char buf[8];
	// access_ok for 8 bytes passes on an 8-byte range and fails on a 7-byte one.
	EXPECT_EQ(1, kx_chrdev_ioctl(f, 2, buf, 8));
	EXPECT_EQ(0, kx_chrdev_ioctl(f, 2, buf, 7));
	// The _value form passes arg as a plain number, not a user buffer.
	EXPECT_EQ(77, kx_chrdev_ioctl_value(f, 3, 77));
	EXPECT_EQ(-ENOTTY, kx_chrdev_ioctl_value(f, 9, 0));
	// g_fops has no read handler, and the test expects -EINVAL.
	EXPECT_EQ(-EINVAL, kx_chrdev_read(f, buf, 1));
	EXPECT_EQ(0, kx_chrdev_close(f));
	// The handle was closed, so it now gives -EBADF.
	EXPECT_EQ(-EBADF, kx_chrdev_ioctl_value(f, 3, 1));

	kx_call k;
	cdev_del(&cd);
	unregister_chrdev_region(a, 4);
	unregister_chrdev_region(b, 1);
	EXPECT_TRUE(kx_resources().empty());
}

// ---- /proc ----

const char kText[] = "0123456789abcdefghijklmnopqrstuvwxyz\n";

// The three read_proc conventions of the kernel.
int read_whole(char *page, char **start, off_t off, int count, int *eof, void *data)
{
	(void)start;
	(void)off;
	(void)count;
	(void)data;
	*eof = 1;
	// Sets eof and returns all 37 bytes on every call, whatever off and count are; the reassembly
	// test expects every chunk size to still come out right.
	return scnprintf(page, 4096, "%s", kText); // text from 0, the kernel picks
}

// Fills the page, points start at off and returns at most count. Example: len 37, off 30, count 10
// sets eof (40 >= 37), start becomes page+30, and the call returns 7.
int read_start(char *page, char **start, off_t off, int count, int *eof, void *data)
{
	(void)data;
	int len = scnprintf(page, 4096, "%s", kText);
	if (off + count >= len)
		*eof = 1;
	// At or past the end there is no data; eof was already set because off + count >= len.
	if (off >= len)
		return 0;
	*start = page + off;
	len -= (int)off;
	return len > count ? count : len;
}

// Copies only the slice at off to the start of the page and stores the byte count in start as an
// integer. Example: off 35 and count 4 of 37 bytes give n = 2.
int read_hack(char *page, char **start, off_t off, int count, int *eof, void *data)
{
	(void)data;
	int len = (int)strlen(kText);
	if (off >= len) {
		*eof = 1;
		return 0;
	}
	int n = len - (int)off > count ? count : len - (int)off;
	memcpy(page, kText + off, (size_t)n);
	*start = (char *)(uintptr_t)n; // the position moves by n
	return n;
}

TEST_F(Devices, ProcReadConventionsReassembleInAnyChunkSize)
{
	{
		kx_call k;
		// The returned dir is the parent for relative names below.
		struct proc_dir_entry *dir = proc_mkdir("kxtest", nullptr);
		ASSERT_NE(nullptr, dir);
		// With a null parent, a full path is resolved from the /proc root.
		ASSERT_NE(nullptr, proc_mkdir("kxtest/sub", nullptr));
		// Duplicate names and missing parent directories are refused with null.
		EXPECT_EQ(nullptr, proc_mkdir("kxtest", nullptr));
		EXPECT_EQ(nullptr, create_proc_entry("nodir/x", 0, nullptr));
		// Mode 0 is expected to read back as S_IFREG | 0444.
		create_proc_read_entry("whole", 0, dir, read_whole, nullptr);
		create_proc_read_entry("start", 0444, dir, read_start, nullptr);
		create_proc_read_entry("kxtest/sub/hack", 0444, nullptr, read_hack, nullptr);
		// Mode 0200 grants no read, so reading it gives -EACCES.
		create_proc_read_entry("secret", 0200, dir, read_whole, nullptr);
	}
	const char *files[] = {"/proc/kxtest/whole", "/proc/kxtest/start", "/proc/kxtest/sub/hack"};
	for (const char *f : files) {
		// Chunks 1 through 39 run from one byte at a time to more than the 37-byte text (sizeof
		// counts the terminator). Every split point is thus tried for all three conventions.
		for (size_t chunk = 1; chunk <= sizeof kText + 1; chunk++) {
			std::string got;
			ASSERT_EQ(0, kx_proc_cat(f, &got, chunk));
			EXPECT_EQ(kText, got) << f << " chunk " << chunk;
		}
	}
	EXPECT_EQ((long)(S_IFREG | 0444), kx_proc_mode("/proc/kxtest/whole"));
	EXPECT_EQ((long)(S_IFDIR | 0555), kx_proc_mode("/proc/kxtest/sub"));
	char c;
	uint64_t pos = 0;
	EXPECT_EQ(-EACCES, kx_proc_read("/proc/kxtest/secret", &pos, &c, 1));
	EXPECT_EQ(-EISDIR, kx_proc_read("/proc/kxtest", &pos, &c, 1));
	// Entries are listed in creation order.
	EXPECT_EQ((std::vector<std::string>{"sub", "whole", "start", "secret"}),
		  kx_proc_list("/proc/kxtest"));

	kx_call k;
	int bugs = kx_bug_count();
	// Removing a directory that still has an entry counts a BUG report and leaves it in place;
	// children must go first.
	remove_proc_entry("kxtest/sub", nullptr); // not empty
	EXPECT_EQ(bugs + 1, kx_bugs_take());
	remove_proc_entry("kxtest/sub/hack", nullptr);
	remove_proc_entry("kxtest/sub", nullptr);
	remove_proc_entry("kxtest/whole", nullptr);
	remove_proc_entry("kxtest/start", nullptr);
	remove_proc_entry("kxtest/secret", nullptr);
	remove_proc_entry("kxtest", nullptr);
	remove_proc_entry("kxtest", nullptr); // gone already: nothing happens
	EXPECT_TRUE(kx_resources().empty());
}

// ---- network devices and sysfs ----

struct priv {
	// Value shown and stored through the ch files; last records the buffer and count that store_ch
	// received.
	int ch;
	char last[32];
};

ssize_t show_ch(struct class_device *cd, char *buf)
{
	// Attribute handlers reach the device's private area from the class device.
	auto *p = (struct priv *)netdev_priv(to_net_dev(cd));
	return scnprintf(buf, 4096, "%d", p->ch);
}

ssize_t store_ch(struct class_device *cd, const char *buf, size_t count)
{
	auto *p = (struct priv *)netdev_priv(to_net_dev(cd));
	// Base 0 accepts a 0x prefix: "0x10" parses to 16, stopping at the newline.
	p->ch = (int)simple_strtoul(buf, nullptr, 0);
	// The test expects "0x10\nz|6", which shows the write arrives untrimmed and with its full
	// count.
	snprintf(p->last, sizeof p->last, "%s|%zu", buf, count); // buf is terminated
	return (ssize_t)count;
}

// Fills the whole page and claims 5000 bytes, more than a page, to exercise clipping.
ssize_t show_big(struct class_device *cd, char *buf)
{
	(void)cd;
	memset(buf, 'x', 4096);
	return 5000;
}

// ch is read-write; ro's mode forbids writes; wo's forbids reads. noshow has mode 0644 but no show
// handler, so reads are refused. big is read-only.
struct class_device_attribute attr_ch = {{"ch", nullptr, 0644}, show_ch, store_ch};
struct class_device_attribute attr_ro = {{"ro", nullptr, 0444}, show_ch, store_ch};
struct class_device_attribute attr_wo = {{"wo", nullptr, 0200}, show_ch, store_ch};
struct class_device_attribute attr_noshow = {{"noshow", nullptr, 0644}, nullptr, store_ch};
struct class_device_attribute attr_big = {{"big", nullptr, 0444}, show_big, nullptr};
struct attribute *group_attrs[] = {&attr_ch.attr,     &attr_ro.attr,  &attr_wo.attr,
				   &attr_noshow.attr, &attr_big.attr, nullptr};
// Group files appear under /sys/class/net/<name>/qk_private.
struct attribute_group group = {"qk_private", group_attrs};

int g_setups;

// Counts its calls and keeps ether_setup's defaults, but clears init.
void setup_fn(struct net_device *dev)
{
	g_setups++;
	ether_setup(dev);
	dev->init = nullptr;
}

TEST_F(Devices, NetDevicesAndTheirSysfsFiles)
{
	pci_dev *pd = kx_pci_add(card(2, 4));
	ASSERT_NE(nullptr, pd);
	g_setups = 0;
	struct net_device *dev = nullptr, *dup = nullptr, *num = nullptr;
	{
		kx_call k;
		// alloc_netdev runs setup_fn once, and ether_setup sets the MTU to 1500.
		dev = alloc_netdev(sizeof(struct priv), "dsl00", setup_fn);
		ASSERT_NE(nullptr, dev);
		EXPECT_EQ(1, g_setups);
		EXPECT_EQ(1500u, dev->mtu);
		((struct priv *)netdev_priv(dev))->ch = 3;
		ASSERT_EQ(0, register_netdev(dev));
		ASSERT_EQ(0, sysfs_create_group(&dev->class_dev.kobj, &group));
		// Creating the same group or the same link twice gives -EEXIST.
		EXPECT_EQ(-EEXIST, sysfs_create_group(&dev->class_dev.kobj, &group));
		ASSERT_EQ(0, sysfs_create_link(&dev->class_dev.kobj, &pd->dev.kobj, "device"));
		EXPECT_EQ(-EEXIST,
			  sysfs_create_link(&dev->class_dev.kobj, &pd->dev.kobj, "device"));

		// A second device with a taken name fails registration, so it is freed without ever being
		// registered.
		dup = alloc_netdev(0, "dsl00", setup_fn);
		EXPECT_EQ(-EEXIST, register_netdev(dup));
		free_netdev(dup);
		// The %d template takes the first free number, giving eth0.
		num = alloc_netdev(0, "eth%d", ether_setup);
		ASSERT_EQ(0, register_netdev(num));
		EXPECT_STREQ("eth0", num->name);
	}
	EXPECT_EQ((std::vector<std::string>{"dsl00", "eth0"}), kx_netdevs());

	std::string s;
	ASSERT_EQ(0, kx_sysfs_read("/sys/class/net/dsl00/qk_private/ch", &s));
	EXPECT_EQ("3", s);
	// The write reports all 6 bytes consumed.
	EXPECT_EQ(6, kx_sysfs_write("/sys/class/net/dsl00/qk_private/ch", "0x10\nz"));
	EXPECT_EQ("0x10\nz|6", std::string(((struct priv *)netdev_priv(dev))->last));
	ASSERT_EQ(0, kx_sysfs_read("/sys/class/net/dsl00/qk_private/ch", &s));
	EXPECT_EQ("16", s);
	EXPECT_EQ(-EACCES, kx_sysfs_write("/sys/class/net/dsl00/qk_private/ro", "1"));
	EXPECT_EQ(-EACCES, kx_sysfs_read("/sys/class/net/dsl00/qk_private/wo", &s));
	EXPECT_EQ(-EACCES, kx_sysfs_read("/sys/class/net/dsl00/qk_private/noshow", &s));
	// A write-only file accepts writes while refusing reads.
	EXPECT_EQ(1, kx_sysfs_write("/sys/class/net/dsl00/qk_private/wo", "7"));
	EXPECT_EQ(-ENOENT, kx_sysfs_read("/sys/class/net/dsl00/qk_private/none", &s));
	// The file mode follows the attribute's permission bits.
	EXPECT_EQ((long)(S_IFREG | 0200), kx_sysfs_mode("/sys/class/net/dsl00/qk_private/wo"));
	int bugs = kx_bug_count();
	// The read succeeds, but its length is clipped and one BUG report is counted.
	ASSERT_EQ(0, kx_sysfs_read("/sys/class/net/dsl00/qk_private/big", &s));
	EXPECT_EQ(4096u, s.size()); // clipped to the page, and reported
	EXPECT_EQ(bugs + 1, kx_bugs_take());

	std::string target;
	// The link points at the PCI device directory, and paths through it reach that device's files.
	ASSERT_EQ(0, kx_sysfs_readlink("/sys/class/net/dsl00/device", &target));
	EXPECT_EQ("/sys/devices/pci0000:00/0000:00:02.0", target);
	ASSERT_EQ(0, kx_sysfs_read("/sys/class/net/dsl00/device/vendor", &s));
	EXPECT_EQ("0x0055\n", s);

	// no transmit handler: the frame is dropped, not handed to nothing
	EXPECT_EQ(-ENODEV, kx_netdev_xmit("dsl00", "abc", 3));

	{
		kx_call k;
		sysfs_remove_group(&dev->class_dev.kobj, &group);
		sysfs_remove_link(&dev->class_dev.kobj, "device");
		free_netdev(dev); // still registered: refused and reported
		EXPECT_EQ(1, kx_bugs_take());
		// After unregistering, the same free_netdev call is accepted.
		unregister_netdev(dev);
		free_netdev(dev);
		unregister_netdev(num);
		free_netdev(num);
	}
	EXPECT_EQ(-ENOENT, kx_sysfs_mode("/sys/class/net/dsl00"));
	EXPECT_TRUE(kx_netdevs().empty());
	EXPECT_TRUE(kx_resources().empty());
}

/* A kernel stops on a device registered twice, or again after it was
 * unregistered; the stand-in reports both and refuses them. */
TEST_F(Devices, NetDeviceRegisteredAgainIsABug)
{
	kx_call k;
	struct net_device *dev = alloc_netdev(0, "dsl05", setup_fn);
	ASSERT_NE(nullptr, dev);
	ASSERT_EQ(0, register_netdev(dev));
	EXPECT_EQ(-EINVAL, register_netdev(dev));
	EXPECT_EQ(1, kx_bugs_take());
	EXPECT_NE(std::string::npos,
		  kx_log().find(
			  "<3>kx: BUG: register_netdev of dsl05, which is registered already\n"));
	unregister_netdev(dev);
	EXPECT_EQ(-EINVAL, register_netdev(dev));
	EXPECT_EQ(1, kx_bugs_take());
	EXPECT_NE(std::string::npos,
		  kx_log().find(
			  "<3>kx: BUG: register_netdev of dsl05, which is unregistered already\n"));
	EXPECT_TRUE(kx_netdevs().empty());
	free_netdev(dev);
	EXPECT_TRUE(kx_resources().empty());
}

#if defined(__SANITIZE_ADDRESS__)
/* A device removed and freed while handlers of its files run, one or two
 * (the second started from the first's hook): the memory stays for the
 * last of them, then goes. */
struct held_free {
	// hooks counts hook calls. inner_rc and inner hold the nested read's result. kept_for_outer
	// records whether the device memory was still unpoisoned once the nested read had freed it.
	struct net_device *dev;
	bool nested;
	int hooks;
	int inner_rc;
	std::string inner;
	bool kept_for_outer;
};

// Registered with kx_sysfs_hook. With one handler, the first call frees the device. In nested
// mode, the first call reads the same path again; that read's hook, call 2, does the free. The
// first call then checks the memory is still live for the outer handler.
void free_in_hook(const char *path, void *ctx)
{
	auto *h = (held_free *)ctx;
	int n = ++h->hooks;
	if (h->nested && n == 1) {
		h->inner_rc = kx_sysfs_read(path, &h->inner);
		h->kept_for_outer = !__asan_address_is_poisoned(h->dev);
		return;
	}
	if (n == (h->nested ? 2 : 1)) {
		sysfs_remove_group(&h->dev->class_dev.kobj, &group);
		unregister_netdev(h->dev);
		free_netdev(h->dev);
	}
}

// Returns dsl00 registered, with ch set and the group created, or null if any step fails.
struct net_device *net_with_files(int ch)
{
	kx_call k;
	struct net_device *dev = alloc_netdev(sizeof(struct priv), "dsl00", setup_fn);
	if (!dev)
		return nullptr;
	((struct priv *)netdev_priv(dev))->ch = ch;
	if (register_netdev(dev) || sysfs_create_group(&dev->class_dev.kobj, &group))
		return nullptr;
	return dev;
}

TEST_F(Devices, NetDeviceFreedDuringItsHandlersStaysForTheLast)
{
	// Runs once with a single handler and once with a nested one.
	for (bool nested : {false, true}) {
		SCOPED_TRACE(nested ? "two handlers" : "one handler");
		held_free h = {};
		h.dev = net_with_files(5);
		ASSERT_NE(nullptr, h.dev);
		h.nested = nested;
		kx_sysfs_hook(free_in_hook, &h);
		std::string s;
		EXPECT_EQ(0, kx_sysfs_read("/sys/class/net/dsl00/qk_private/ch", &s));
		// Unhooks before any further read, so later reads do not free the device again.
		kx_sysfs_hook(nullptr, nullptr);
		EXPECT_EQ("5", s);
		if (nested) {
			EXPECT_EQ(0, h.inner_rc);
			EXPECT_EQ("5", h.inner);
			EXPECT_TRUE(h.kept_for_outer);
		}
		// Once the last handler has returned, the deferred free has taken place.
		EXPECT_TRUE(__asan_address_is_poisoned(h.dev)) << "not freed after the last";
		EXPECT_TRUE(kx_netdevs().empty());
	}
	// with no handler running any more, a free is at once
	struct net_device *dev = net_with_files(6);
	ASSERT_NE(nullptr, dev);
	std::string s;
	EXPECT_EQ(0, kx_sysfs_read("/sys/class/net/dsl00/qk_private/ch", &s));
	{
		kx_call k;
		sysfs_remove_group(&dev->class_dev.kobj, &group);
		unregister_netdev(dev);
		free_netdev(dev);
	}
	// With no handler running, the memory is poisoned as soon as free_netdev returns.
	EXPECT_TRUE(__asan_address_is_poisoned(dev));
	EXPECT_TRUE(kx_resources().empty());
}
#endif

TEST_F(Devices, SysfsAndNetdevFailuresAreInjectable)
{
	pci_dev *pd = kx_pci_add(card(2, 4));
	kx_call k;
	struct net_device *dev = alloc_netdev(0, "dsl01", setup_fn);
	ASSERT_NE(nullptr, dev);
	// Each armed failure affects only the next call of its kind: the retried registration
	// succeeds.
	kx_fail(KX_FAIL_NETDEV_REGISTER);
	EXPECT_EQ(-ENOMEM, register_netdev(dev));
	ASSERT_EQ(0, register_netdev(dev));
	kx_fail(KX_FAIL_SYSFS_GROUP);
	EXPECT_EQ(-ENOMEM, sysfs_create_group(&dev->class_dev.kobj, &group));
	kx_fail(KX_FAIL_SYSFS_LINK);
	EXPECT_EQ(-ENOMEM, sysfs_create_link(&dev->class_dev.kobj, &pd->dev.kobj, "device"));
	std::vector<std::string> names;
	ASSERT_EQ(0, kx_sysfs_list("/sys/class/net/dsl01", &names));
	// With group and link creation both failed, only the default attribute files remain.
	EXPECT_EQ((std::vector<std::string>{"address", "ifindex", "mtu", "type"}), names);
	kx_fail(KX_FAIL_NETDEV_ALLOC);
	// An armed allocation failure makes alloc_netdev return null.
	EXPECT_EQ(nullptr, alloc_netdev(0, "x", setup_fn));
	unregister_netdev(dev);
	free_netdev(dev);
	EXPECT_TRUE(kx_resources().empty());
}

} // namespace
