/* PCI bus, drivers, configuration space, claimed regions and MMIO. */
#include "kx_internal.h"

#include <linux/pci.h>
#include <asm/io.h>
#include <asm/semaphore.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// The pci_dev given to drivers is embedded here, and kx_pd gets the wrapper back through
// dev.kx_priv. cfg is a 256-byte configuration space that the config accessors read and write one
// byte at a time, little-endian. desc keeps the model's BARs and ops for MMIO.
struct kx_pdev {
	struct pci_dev dev;
	struct pci_bus *bus;
	uint8_t cfg[256];
	kx_pci_desc desc;
	kx_snode *dir = nullptr;
	bool present = true;     /* on the bus: the model answers */
	bool unplugging = false; /* its removal has begun */
	// Raised and lowered by kx_pdev_get and kx_pdev_put. While it is above zero, kx_pdev_release
	// frees nothing.
	int refs = 0;            /* walkers of the bus that may sleep with it */
	/* probe and removal hold it, as the kernel's device semaphore */
	struct semaphore sem;
};

// Each pci_bus is created with the first device on its bus number and kept until kx_pci_reset.
// Devices point at it through bus, so an entry is never dropped earlier.
static std::map<int, std::unique_ptr<struct pci_bus>> g_buses;
static std::vector<kx_pdev *> g_pdevs; /* bus order */
// kx_pdev_release takes a device out of here when it frees it. kx_pci_reset frees whatever is
// left.
static std::vector<kx_pdev *> g_gone;  /* removed, kept while mapped */
static std::vector<struct pci_driver *> g_pdrivers;

// One claimed range with an inclusive end. It is in memory space when mem is nonzero and in I/O
// space otherwise. owner is the module that was current when it was claimed, and kx_pci_purge
// releases ranges by that owner.
struct kx_region {
	int mem;
	unsigned long start, end;
	struct resource *res;
	kx_mod *owner;
};
static std::vector<kx_region> g_regions;

// host and host_len describe the whole pages that were mapped. size is the length the driver asked
// for, and it bounds accesses. pd and bar name the memory BAR that contains the range, or are null
// and -1.
struct kx_mapping {
	uintptr_t host;
	size_t host_len;
	unsigned long phys;
	unsigned long size;
	kx_pdev *pd;
	int bar;
	kx_mod *owner;
};
// Keyed by the cookie ioremap returned (host page address plus page offset), so kx_map_of can find
// an address's mapping with an ordered search.
static std::map<uintptr_t, kx_mapping> g_maps;

static kx_pdev *kx_pd(const struct pci_dev *d)
{
	return d ? (kx_pdev *)d->kx_priv : nullptr;
}

// Returns the first table entry whose four IDs each equal the device's or are PCI_ANY_ID, and
// whose class agrees on the bits of class_mask. For example, mask 0xffff00 with class 0x020000
// matches a device of class 0x020000 whatever its programming interface.
static const struct pci_device_id *kx_pci_match(const struct pci_device_id *ids,
						const struct pci_dev *d)
{
	// The table ends at the first entry whose vendor, subvendor and class_mask are all zero. A
	// null table matches nothing.
	for (; ids && (ids->vendor || ids->subvendor || ids->class_mask); ids++) {
		if ((ids->vendor == PCI_ANY_ID || ids->vendor == d->vendor) &&
		    (ids->device == PCI_ANY_ID || ids->device == d->device) &&
		    (ids->subvendor == PCI_ANY_ID || ids->subvendor == d->subsystem_vendor) &&
		    (ids->subdevice == PCI_ANY_ID || ids->subdevice == d->subsystem_device) &&
		    !((ids->pci_class ^ d->pci_class) & ids->class_mask))
			return ids;
	}
	return nullptr;
}

static bool kx_pci_listed(const struct pci_driver *drv)
{
	for (auto *d : g_pdrivers)
		if (d == drv)
			return true;
	return false;
}

static void kx_pdev_free(kx_pdev *pd);

static void kx_pdev_get(kx_pdev *pd)
{
	pd->refs++;
}

/* A device off the bus is freed once nothing holds it: no walker, no
 * mapping, no handler of one of its files. */
static void kx_pdev_release(kx_pdev *pd)
{
	// The device is still on the bus, a walker or probe holds it, or a mapping still points at it.
	// iounmap and kx_pdev_put call this again when those end.
	if (pd->present || pd->refs > 0)
		return;
	for (auto &m : g_maps)
		if (m.second.pd == pd)
			return;
	// The free is handed to kx_sysfs_release as a callback. The callback frees the device only if
	// it is still in g_gone, so it does nothing for a device already freed and erased by
	// kx_pci_reset.
	kx_sysfs_release(&pd->dev.dev.kobj, [pd] {
		for (size_t i = 0; i < g_gone.size(); i++)
			if (g_gone[i] == pd) {
				g_gone.erase(g_gone.begin() + (long)i);
				kx_pdev_free(pd);
				return;
			}
	});
}

static void kx_pdev_put(kx_pdev *pd)
{
	pd->refs--;
	kx_pdev_release(pd);
}

/* Probes with the device held: a removal meanwhile waits, then unbinds
 * what the probe bound.  A driver gone from the bus (its module may be
 * too) is not touched any more. */
static void kx_pci_try_probe(struct pci_driver *drv, kx_pdev *pd)
{
	// Checked again for each device: a probe of an earlier device may have slept while this driver
	// was unregistered.
	if (!kx_pci_listed(drv))
		return;
	struct pci_dev *d = &pd->dev;
	const struct pci_device_id *id = kx_pci_match(drv->id_table, d);
	if (!id || !drv->probe)
		return;
	// The reference is taken before down, which may sleep, so that a removal meanwhile cannot free
	// the device under this probe.
	kx_pdev_get(pd);
	down(&pd->sem);
	// Checked again under the semaphore. Another driver may have bound the device, or a removal
	// may have begun, while this one waited.
	if (!d->driver && !pd->unplugging) {
		int rc;
		{
			kx_mod_guard g(kx_mod_of(drv->driver.owner));
			rc = drv->probe(d, id);
		}
		// A negative result leaves the device unbound, so the next driver in the caller's loop may
		// still take it.
		if (rc >= 0) {
			d->driver = drv;
			d->dev.driver = &drv->driver;
			if (drv->driver.kobj.kx_dir)
				kx_sysfs_kernel_link((kx_snode *)drv->driver.kobj.kx_dir,
						     d->dev.bus_id, pd->dir);
		}
	}
	up(&pd->sem);
	kx_pdev_put(pd);
}

/* With the device held. */
static void kx_pci_unbind(kx_pdev *pd)
{
	struct pci_dev *d = &pd->dev;
	// Called by removal and by driver unregistration with the semaphore held. It does nothing for
	// an unbound device, and it clears the binding only after remove has returned.
	struct pci_driver *drv = d->driver;
	if (!drv)
		return;
	if (drv->remove) {
		kx_mod_guard g(kx_mod_of(drv->driver.owner));
		drv->remove(d);
	}
	if (drv->driver.kobj.kx_dir)
		kx_sysfs_unlink((kx_snode *)drv->driver.kobj.kx_dir, d->dev.bus_id);
	d->driver = nullptr;
	d->dev.driver = nullptr;
}

// Stores the low n bytes of v at off, low byte first. For example, 0x8086 with n 2 gives
// cfg[off]=0x86 and cfg[off+1]=0x80.
static void kx_cfg_put(uint8_t *cfg, int off, uint32_t v, int n)
{
	for (int i = 0; i < n; i++)
		cfg[off + i] = (uint8_t)(v >> (8 * i));
}

static void kx_pdev_free(kx_pdev *pd)
{
	if (pd->refs)
		kx_report("BUG: %s freed while held", pd->dev.dev.bus_id);
	// The model's release callback runs once, as the device is freed. ops is then cleared.
	if (pd->desc.ops && pd->desc.ops->release)
		pd->desc.ops->release(pd->desc.ctx);
	pd->desc.ops = nullptr;
	delete pd;
}

pci_dev *kx_pci_add(const kx_pci_desc &desc)
{
	kx_call c("pci_add");
	// Bus 0–255, slot 0–31 and function 0–7 are accepted. Out-of-range values, or an address
	// already taken on g_pdevs, return null without a device.
	if (desc.bus < 0 || desc.bus > 255 || desc.slot < 0 || desc.slot > 31 || desc.func < 0 ||
	    desc.func > 7)
		return nullptr;
	// PCI_DEVFN packs slot and function as slot*8+func. For example, slot 3, function 1 gives
	// 0x19, and the bus_id below becomes "0000:00:03.1" on bus 0.
	unsigned devfn = PCI_DEVFN(desc.slot, desc.func);
	for (auto *pd : g_pdevs)
		if (pd->bus->number == desc.bus && pd->dev.devfn == devfn)
			return nullptr;
	auto &bus = g_buses[desc.bus];
	if (!bus) {
		bus = std::make_unique<struct pci_bus>();
		bus->number = (unsigned char)desc.bus;
	}
	auto *pd = new kx_pdev;
	memset(&pd->dev, 0, sizeof(pd->dev));
	memset(pd->cfg, 0, sizeof(pd->cfg));
	sema_init(&pd->sem, 1);
	pd->desc = desc;
	pd->bus = bus.get();
	struct pci_dev *d = &pd->dev;
	d->kx_priv = pd;
	d->bus = pd->bus;
	d->devfn = devfn;
	d->vendor = desc.vendor;
	d->device = desc.device;
	d->subsystem_vendor = desc.subvendor;
	d->subsystem_device = desc.subdevice;
	// Only the 24-bit class code is kept: class, subclass and programming interface.
	d->pci_class = desc.class_code & 0xffffffu;
	d->revision = desc.revision;
	d->irq = desc.irq;
	snprintf(d->dev.bus_id, sizeof(d->dev.bus_id), "0000:%02x:%02x.%d", desc.bus, desc.slot,
		 desc.func);
	d->dev.kobj.k_name = d->dev.bus_id;
	d->dev.kobj.ktype = &kx_device_ktype;
	kx_cfg_put(pd->cfg, PCI_VENDOR_ID, desc.vendor, 2);
	kx_cfg_put(pd->cfg, PCI_DEVICE_ID, desc.device, 2);
	kx_cfg_put(pd->cfg, PCI_REVISION_ID, desc.revision, 1);
	// Three bytes from PCI_CLASS_PROG: programming interface, then subclass, then class.
	kx_cfg_put(pd->cfg, PCI_CLASS_PROG, desc.class_code, 3);
	kx_cfg_put(pd->cfg, PCI_SUBSYSTEM_VENDOR_ID, desc.subvendor, 2);
	kx_cfg_put(pd->cfg, PCI_SUBSYSTEM_ID, desc.subdevice, 2);
	kx_cfg_put(pd->cfg, PCI_INTERRUPT_LINE, desc.irq, 1);
	// Pin 1 is reported when the device has an irq and pin 0 when it has none.
	pd->cfg[PCI_INTERRUPT_PIN] = desc.irq ? 1 : 0;
	for (int b = 0; b < 6; b++) {
		const kx_pci_bar &bar = desc.bar[b];
		// A BAR of length zero is left unset, so pci_resource_len is 0 for it and
		// pci_request_regions skips it.
		if (!bar.len)
			continue;
		d->resource[b].name = d->dev.bus_id;
		d->resource[b].start = bar.start;
		// The end is inclusive. Start 0xe0000000 with length 0x1000 gives end 0xe0000fff.
		d->resource[b].end = bar.start + bar.len - 1;
		d->resource[b].flags = bar.io ? IORESOURCE_IO : IORESOURCE_MEM;
		// Only the low 32 bits of the start go into config space. Bit 0 set marks an I/O BAR.
		kx_cfg_put(pd->cfg, PCI_BASE_ADDRESS_0 + 4 * b,
			   (uint32_t)bar.start | (bar.io ? 1u : 0u), 4);
	}
	/* bus order: by bus, then device and function */
	size_t pos = 0;
	// Skips every device on a lower bus, or on the same bus with a lower devfn. For example,
	// adding 00:03.1 (0x19) between 00:02.0 (0x10) and 00:04.0 (0x20) inserts it at index 1.
	while (pos < g_pdevs.size() &&
	       (g_pdevs[pos]->bus->number < desc.bus ||
		(g_pdevs[pos]->bus->number == desc.bus && g_pdevs[pos]->dev.devfn < devfn)))
		pos++;
	g_pdevs.insert(g_pdevs.begin() + (long)pos, pd);

	char busdir[64];
	snprintf(busdir, sizeof(busdir), "/sys/devices/pci0000:%02x", desc.bus);
	kx_snode *parent = kx_sysfs_mkdir(busdir, nullptr);
	pd->dir = kx_sysfs_mkdir_in(parent, d->dev.bus_id, &d->dev.kobj);
	// Formats a value as zero-padded hex with a newline. hex(0x8086, 4) gives "0x8086\n", and a
	// class of width 6 gives "0x020000\n".
	auto hex = [](unsigned v, int w) {
		char b[16];
		snprintf(b, sizeof(b), "0x%0*x\n", w, v);
		return std::string(b);
	};
	kx_sysfs_builtin(pd->dir, "vendor", [d, hex] { return hex(d->vendor, 4); });
	kx_sysfs_builtin(pd->dir, "device", [d, hex] { return hex(d->device, 4); });
	kx_sysfs_builtin(pd->dir, "subsystem_vendor",
			 [d, hex] { return hex(d->subsystem_vendor, 4); });
	kx_sysfs_builtin(pd->dir, "subsystem_device",
			 [d, hex] { return hex(d->subsystem_device, 4); });
	kx_sysfs_builtin(pd->dir, "class", [d, hex] { return hex(d->pci_class, 6); });
	kx_sysfs_builtin(pd->dir, "irq", [d] { return std::to_string(d->irq) + "\n"; });
	kx_snode *devs = kx_sysfs_mkdir("/sys/bus/pci/devices", nullptr);
	kx_sysfs_kernel_link(devs, d->dev.bus_id, pd->dir);

	/* a probe may sleep: drivers and the device itself may go meanwhile */
	std::vector<struct pci_driver *> drvs = g_pdrivers;
	// Held across the probes so it is not freed if one probe sleeps and a removal runs meanwhile.
	kx_pdev_get(pd);
	for (auto *drv : drvs)
		kx_pci_try_probe(drv, pd);
	// Read before the put, which may free the device. A device unplugged during its probes returns
	// null.
	bool stayed = !pd->unplugging;
	kx_pdev_put(pd);
	return stayed ? d : nullptr;
}

int kx_pci_remove(int bus, int slot, int func)
{
	kx_call c("pci_remove");
	unsigned devfn = PCI_DEVFN(slot, func);
	for (kx_pdev *pd : g_pdevs) {
		// A device whose removal has begun is skipped, so a second removal of the same address
		// returns -ENODEV.
		if (pd->bus->number != bus || pd->dev.devfn != devfn || pd->unplugging)
			continue;
		/* once: a second removal finds it gone; a probe in flight ends first */
		pd->unplugging = true;
		kx_pdev_get(pd);
		// Waits for a probe in flight. unplugging was set first, so any probe that takes the
		// semaphore later does nothing.
		down(&pd->sem);
		kx_pci_unbind(pd);
		up(&pd->sem);
		if (pd->dev.is_enabled)
			kx_report("%s: removed while still enabled (%d)", pd->dev.dev.bus_id,
				  pd->dev.is_enabled);
		kx_snode *devs = kx_sysfs_mkdir("/sys/bus/pci/devices", nullptr);
		kx_sysfs_unlink(devs, pd->dev.dev.bus_id);
		kx_sysfs_rmdir(pd->dir);
		pd->dir = nullptr;
		// From here MMIO accesses no longer reach the model, and pci_enable_device returns
		// -ENODEV.
		pd->present = false;
		for (size_t i = 0; i < g_pdevs.size(); i++)
			if (g_pdevs[i] == pd)
				g_pdevs.erase(g_pdevs.begin() + (long)i);
		// Off the bus order but kept in g_gone while something still holds or maps it. The put
		// below frees it if nothing does.
		g_gone.push_back(pd);
		kx_pdev_put(pd);
		return 0;
	}
	return -ENODEV;
}

pci_dev *kx_pci_find(int bus, int slot, int func)
{
	kx_call c("pci_find");
	// Only devices still on the bus are found. A removed device is not in g_pdevs.
	for (auto *pd : g_pdevs)
		if (pd->bus->number == bus && pd->dev.devfn == (unsigned)PCI_DEVFN(slot, func))
			return &pd->dev;
	return nullptr;
}

int kx_pci_enable_count(const pci_dev *dev)
{
	kx_call c("pci");
	return dev ? dev->is_enabled : 0;
}

std::string kx_pci_driver_of(const pci_dev *dev)
{
	kx_call c("pci");
	return dev && dev->driver && dev->driver->name ? dev->driver->name : "";
}

// Tears everything down at once, whatever refs or mappings hold. No driver's remove runs, and no
// sysfs node is removed here.
void kx_pci_reset()
{
	for (auto &m : g_maps)
		munmap((void *)m.second.host, m.second.host_len);
	g_maps.clear();
	for (auto &r : g_regions)
		delete r.res;
	g_regions.clear();
	for (auto *pd : g_pdevs)
		kx_pdev_free(pd);
	for (auto *pd : g_gone)
		kx_pdev_free(pd);
	g_pdevs.clear();
	g_gone.clear();
	g_pdrivers.clear();
	g_buses.clear();
}

/* Each device in turn, held as by a probe or a removal, for `fn`. */
static void kx_pci_each_held(const std::function<void(kx_pdev *)> &fn)
{
	// Every device is held before the first down, since fn or down may sleep. A removal meanwhile
	// then cannot free one still waiting its turn.
	std::vector<kx_pdev *> devs = g_pdevs;
	for (auto *pd : devs)
		kx_pdev_get(pd);
	for (auto *pd : devs) {
		down(&pd->sem);
		fn(pd);
		up(&pd->sem);
		kx_pdev_put(pd);
	}
}

void kx_pci_purge(kx_mod *m)
{
	for (size_t i = 0; i < g_pdrivers.size();) {
		struct pci_driver *drv = g_pdrivers[i];
		// Only drivers owned by module m are taken off. The others keep their bindings.
		if (kx_mod_of(drv->driver.owner) != m) {
			i++;
			continue;
		}
		g_pdrivers.erase(g_pdrivers.begin() + (long)i);
		/* a probe in flight ends before its code goes */
		kx_pci_each_held([drv](kx_pdev *pd) {
			if (pd->dev.driver == drv) {
				// The binding is cleared without calling remove, since the module's code is being
				// dropped.
				pd->dev.driver = nullptr;
				pd->dev.dev.driver = nullptr;
			}
		});
		if (drv->driver.kobj.kx_dir)
			kx_sysfs_rmdir((kx_snode *)drv->driver.kobj.kx_dir);
		// The walk above may sleep and change g_pdrivers, so the scan starts over from the front.
		i = 0;
	}
	// Enables whose resource record is owned by m are dropped at once, whatever the count.
	for (auto *pd : g_pdevs)
		if (kx_res_has("pci_enable", (uintptr_t)&pd->dev, 0) &&
		    kx_res_owner("pci_enable", (uintptr_t)&pd->dev, 0) == m) {
			kx_res_del("pci_enable", (uintptr_t)&pd->dev, 0);
			pd->dev.is_enabled = 0;
		}
	// Cookies are collected first, because iounmap erases from g_maps while it runs.
	std::vector<uintptr_t> unmap;
	for (auto &e : g_maps)
		if (e.second.owner == m)
			unmap.push_back(e.first);
	for (uintptr_t a : unmap)
		iounmap((volatile void *)a);
	for (size_t i = 0; i < g_regions.size();) {
		if (g_regions[i].owner == m) {
			delete g_regions[i].res;
			g_regions.erase(g_regions.begin() + (long)i);
		} else {
			i++;
		}
	}
}

extern "C" {

int kx_pci_register_driver(struct pci_driver *drv, struct module *owner)
{
	// Returns -EINVAL for a null driver or name, -ENOMEM when failure is injected, and -EEXIST
	// when the same pointer or name is already registered.
	if (!drv || !drv->name)
		return -EINVAL;
	if (kx_should_fail(KX_FAIL_PCI_REGISTER))
		return -ENOMEM;
	for (auto *d : g_pdrivers)
		if (d == drv || strcmp(d->name, drv->name) == 0)
			return -EEXIST;
	drv->driver.name = drv->name;
	drv->driver.owner = owner;
	// The kobject is reset on every registration, so a driver registered again starts with no
	// directory link.
	memset(&drv->driver.kobj, 0, sizeof(drv->driver.kobj));
	drv->driver.kobj.k_name = drv->name;
	std::string path = std::string("/sys/bus/pci/drivers/") + drv->name;
	kx_sysfs_mkdir(path, &drv->driver.kobj);
	INIT_LIST_HEAD(&drv->node);
	g_pdrivers.push_back(drv);
	kx_res_add("pci_driver", (uintptr_t)drv, 0, std::string("pci driver ") + drv->name);
	// The driver is probed against a copy of the devices present now, in bus order. Each is held
	// before any probe, because a probe may sleep.
	std::vector<kx_pdev *> devs = g_pdevs;
	for (auto *pd : devs)
		kx_pdev_get(pd);
	for (auto *pd : devs) {
		kx_pci_try_probe(drv, pd);
		kx_pdev_put(pd);
	}
	return 0;
}

void pci_unregister_driver(struct pci_driver *drv)
{
	size_t i = 0;
	while (i < g_pdrivers.size() && g_pdrivers[i] != drv)
		i++;
	// A driver not on g_pdrivers is reported and left untouched.
	if (i == g_pdrivers.size()) {
		kx_report("BUG: pci_unregister_driver of a driver not registered");
		return;
	}
	/* off the bus first: no new probe; one in flight ends, then what it
	 * bound is unbound */
	g_pdrivers.erase(g_pdrivers.begin() + (long)i);
	kx_pci_each_held([drv](kx_pdev *pd) {
		if (pd->dev.driver == drv)
			kx_pci_unbind(pd);
	});
	if (drv->driver.kobj.kx_dir)
		kx_sysfs_rmdir((kx_snode *)drv->driver.kobj.kx_dir);
	kx_res_del("pci_driver", (uintptr_t)drv, 0);
}

int pci_enable_device(struct pci_dev *dev)
{
	kx_pdev *pd = kx_pd(dev);
	if (!pd || !pd->present)
		return -ENODEV;
	if (kx_should_fail(KX_FAIL_PCI_ENABLE))
		return -EIO;
	// Enables are counted. The first records a "pci_enable" resource, later ones relabel it with
	// the count, and pci_disable_device must balance each.
	dev->is_enabled++;
	pd->cfg[PCI_COMMAND] |= PCI_COMMAND_MEMORY | PCI_COMMAND_IO;
	std::string desc = std::string("pci_enable_device ") + dev->dev.bus_id;
	if (dev->is_enabled == 1)
		kx_res_add("pci_enable", (uintptr_t)dev, 0, desc);
	else
		kx_res_set_desc("pci_enable", (uintptr_t)dev, 0,
				desc + " x" + std::to_string(dev->is_enabled));
	return 0;
}

void pci_disable_device(struct pci_dev *dev)
{
	kx_pdev *pd = kx_pd(dev);
	if (!pd)
		return;
	// A disable with no enable is reported and the count is left unchanged.
	if (dev->is_enabled <= 0) {
		kx_report("BUG: pci_disable_device of %s, which is not enabled", dev->dev.bus_id);
		return;
	}
	// Only the last disable clears the memory, I/O and bus-master bits and drops the resource
	// record.
	if (--dev->is_enabled == 0) {
		pd->cfg[PCI_COMMAND] &=
			(uint8_t) ~(PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER);
		kx_res_del("pci_enable", (uintptr_t)dev, 0);
	}
}

void pci_set_master(struct pci_dev *dev)
{
	kx_pdev *pd = kx_pd(dev);
	if (pd)
		pd->cfg[PCI_COMMAND] |= PCI_COMMAND_MASTER;
}

int pci_request_regions(struct pci_dev *dev, const char *name)
{
	for (int b = 0; b < 6; b++) {
		// BARs of length zero are skipped. I/O and memory BARs are claimed in their own spaces.
		if (!pci_resource_len(dev, b))
			continue;
		int mem = (pci_resource_flags(dev, b) & IORESOURCE_MEM) != 0;
		if (!kx_request_region(mem, pci_resource_start(dev, b), pci_resource_len(dev, b),
				       name)) {
			// All or nothing. If BAR 2 is busy after BAR 0 was claimed, BAR 0 is released again,
			// empty BAR 1 is skipped, and -EBUSY is returned.
			for (int u = 0; u < b; u++)
				if (pci_resource_len(dev, u))
					kx_release_region(
						(pci_resource_flags(dev, u) & IORESOURCE_MEM) != 0,
						pci_resource_start(dev, u),
						pci_resource_len(dev, u));
			return -EBUSY;
		}
	}
	return 0;
}

void pci_release_regions(struct pci_dev *dev)
{
	for (int b = 0; b < 6; b++)
		if (pci_resource_len(dev, b))
			kx_release_region((pci_resource_flags(dev, b) & IORESOURCE_MEM) != 0,
					  pci_resource_start(dev, b), pci_resource_len(dev, b));
}

static int kx_cfg_read(struct pci_dev *dev, int where, int n, u32 *val)
{
	kx_pdev *pd = kx_pd(dev);
	// The offset must be inside the 256 bytes and aligned to n. A dword at 254 (past the end) or
	// at 2 (2&3 is nonzero) fails and reads all ones; the byte and word wrappers truncate that to
	// 0xff or 0xffff.
	if (!pd || where < 0 || where + n > 256 || (where & (n - 1))) {
		*val = 0xffffffffu;
		return PCIBIOS_BAD_REGISTER_NUMBER;
	}
	u32 v = 0;
	for (int i = 0; i < n; i++)
		v |= (u32)pd->cfg[where + i] << (8 * i);
	*val = v;
	return PCIBIOS_SUCCESSFUL;
}

static int kx_cfg_write(struct pci_dev *dev, int where, int n, u32 val)
{
	kx_pdev *pd = kx_pd(dev);
	if (!pd || where < 0 || where + n > 256 || (where & (n - 1)))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	/* identity and subsystem words are read-only */
	if (where < 0x04 || (where >= 0x08 && where < 0x10) || (where >= 0x2c && where < 0x30))
		return PCIBIOS_SUCCESSFUL;
	// Writes to 0x00–0x03, 0x08–0x0f and 0x2c–0x2f were dropped above while still reporting
	// success. A word write at 0x04, for example, lands here.
	kx_cfg_put(pd->cfg, where, val, n);
	return PCIBIOS_SUCCESSFUL;
}

int pci_read_config_byte(struct pci_dev *dev, int where, u8 *val)
{
	u32 v;
	int r = kx_cfg_read(dev, where, 1, &v);
	*val = (u8)v;
	return r;
}

int pci_read_config_word(struct pci_dev *dev, int where, u16 *val)
{
	u32 v;
	int r = kx_cfg_read(dev, where, 2, &v);
	*val = (u16)v;
	return r;
}

int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val)
{
	return kx_cfg_read(dev, where, 4, val);
}

int pci_write_config_byte(struct pci_dev *dev, int where, u8 val)
{
	return kx_cfg_write(dev, where, 1, val);
}

int pci_write_config_word(struct pci_dev *dev, int where, u16 val)
{
	return kx_cfg_write(dev, where, 2, val);
}

int pci_write_config_dword(struct pci_dev *dev, int where, u32 val)
{
	return kx_cfg_write(dev, where, 4, val);
}

/* ---- regions ---- */

struct resource *kx_request_region(int mem, unsigned long start, unsigned long n, const char *name)
{
	// A zero length, or a range whose end wraps past the top of unsigned long, is refused.
	if (n == 0 || start + n - 1 < start)
		return NULL;
	if (kx_should_fail(KX_FAIL_REGION))
		return NULL;
	unsigned long end = start + n - 1;
	// Ends are inclusive, so [0x100,0x1ff] and [0x1ff,0x2ff] overlap. Memory and I/O ranges never
	// conflict with each other.
	for (auto &r : g_regions)
		if (r.mem == mem && start <= r.end && r.start <= end)
			return NULL;
	auto *res = new struct resource;
	memset(res, 0, sizeof(*res));
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = (mem ? IORESOURCE_MEM : IORESOURCE_IO) | IORESOURCE_BUSY;
	// The region is charged to the current module, so kx_pci_purge can release it when that module
	// goes.
	g_regions.push_back(kx_region{mem, start, end, res, g_cur_mod});
	char desc[128];
	snprintf(desc, sizeof(desc), "%s region %08lx-%08lx (%s)", mem ? "mem" : "io", start, end,
		 name ? name : "");
	kx_res_add(mem ? "mem_region" : "io_region", start, end, desc);
	return res;
}

void kx_release_region(int mem, unsigned long start, unsigned long n)
{
	unsigned long end = start + n - 1;
	for (size_t i = 0; i < g_regions.size(); i++) {
		kx_region &r = g_regions[i];
		// Only an exact match on space, start and end releases a region. Part of a claimed range
		// cannot be released.
		if (r.mem == mem && r.start == start && r.end == end) {
			delete r.res;
			g_regions.erase(g_regions.begin() + (long)i);
			kx_res_del(mem ? "mem_region" : "io_region", start, end);
			return;
		}
	}
	printk(KERN_WARNING "Trying to free nonexistent resource <%08lx-%08lx>\n", start, end);
	/* a second release would free what another driver may hold by now */
	kx_report("BUG: release of %s region %08lx-%08lx that is not held", mem ? "mem" : "io",
		  start, end);
}

/* ---- MMIO ---- */

void __iomem *ioremap(unsigned long phys, unsigned long size)
{
	/* it allocates page tables with GFP_KERNEL */
	kx_might_sleep("ioremap");
	if (size == 0 || kx_should_fail(KX_FAIL_IOREMAP))
		return NULL;
	// Maps whole pages around phys. With 4096-byte pages, phys 0x10000804 and size 0x100 give off
	// 0x804 and len one page, because 0x804+0x100 fits within 4096.
	long page = sysconf(_SC_PAGESIZE);
	unsigned long off = phys % (unsigned long)page;
	size_t len = ((off + size + (unsigned long)page - 1) / (unsigned long)page) *
		     (unsigned long)page;
	/* never backed: a driver that dereferences the cookie faults */
	void *p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return NULL;
	kx_mapping m{(uintptr_t)p, len, phys, size, nullptr, -1, g_cur_mod};
	// The range is tied to a memory BAR only if it lies wholly inside it. If several BARs contain
	// it, the last one scanned wins.
	for (auto *pd : g_pdevs)
		for (int b = 0; b < 6; b++) {
			const kx_pci_bar &bar = pd->desc.bar[b];
			if (bar.len && !bar.io && phys >= bar.start &&
			    phys + size <= bar.start + bar.len) {
				m.pd = pd;
				m.bar = b;
			}
		}
	// The cookie keeps phys's page offset, so cookie+k stands for phys+k.
	uintptr_t cookie = (uintptr_t)p + off;
	g_maps[cookie] = m;
	char desc[96];
	snprintf(desc, sizeof(desc), "ioremap %08lx+%lx", phys, size);
	kx_res_add("ioremap", cookie, 0, desc);
	return (void __iomem *)cookie;
}

void __iomem *ioremap_nocache(unsigned long phys, unsigned long size)
{
	return ioremap(phys, size);
}

void iounmap(volatile void __iomem *addr)
{
	auto it = g_maps.find((uintptr_t)addr);
	if (it == g_maps.end()) {
		kx_report("BUG: iounmap of %p, which is not mapped", (void *)addr);
		return;
	}
	// pd is read before the entry is erased. Once the mapping is gone, a device already removed
	// may be freed by the release below.
	kx_pdev *pd = it->second.pd;
	munmap((void *)it->second.host, it->second.host_len);
	g_maps.erase(it);
	kx_res_del("ioremap", (uintptr_t)addr, 0);
	if (pd)
		kx_pdev_release(pd);
}

static kx_mapping *kx_map_of(const volatile void *addr, int width, uint32_t *off)
{
	uintptr_t a = (uintptr_t)addr;
	// upper_bound gives the first cookie above a, and the entry before it is the greatest cookie
	// at or below a.
	auto it = g_maps.upper_bound(a);
	if (it == g_maps.begin())
		return nullptr;
	--it;
	kx_mapping &m = it->second;
	// Bounded by the requested size, not the whole pages. With size 0x100, a 4-byte access at
	// cookie+0xfe is refused.
	if (a + (uintptr_t)width > it->first + m.size)
		return nullptr;
	*off = (uint32_t)(a - it->first);
	return &m;
}

static u32 kx_mmio_read(const volatile void *addr, int width)
{
	uint32_t off;
	kx_mapping *m = kx_map_of(addr, width, &off);
	// For width 4 the mask is written out, since shifting 1 by 32 is undefined. For width 2 it is
	// 0xffff.
	u32 ones = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
	if (!m) {
		kx_report("BUG: MMIO read of %d bytes at %p outside any mapping", width,
			  (void *)addr);
		return ones;
	}
	// A range on no BAR, a removed device, or a model without a read hook reads as all ones, as an
	// absent device does.
	if (!m->pd || !m->pd->present || !m->pd->desc.ops || !m->pd->desc.ops->mmio_read)
		return ones;
	// The offset is relative to the BAR. BAR start 0xe0000000, mapped from 0xe0000100, accessed at
	// cookie+8 gives 0x108.
	uint32_t bar_off = (uint32_t)(m->phys - m->pd->desc.bar[m->bar].start) + off;
	return m->pd->desc.ops->mmio_read(m->pd->desc.ctx, m->bar, bar_off, width) & ones;
}

static void kx_mmio_write(volatile void *addr, u32 v, int width)
{
	uint32_t off;
	kx_mapping *m = kx_map_of(addr, width, &off);
	if (!m) {
		kx_report("BUG: MMIO write of %d bytes at %p outside any mapping", width,
			  (void *)addr);
		return;
	}
	if (!m->pd || !m->pd->present || !m->pd->desc.ops || !m->pd->desc.ops->mmio_write)
		return;
	uint32_t bar_off = (uint32_t)(m->phys - m->pd->desc.bar[m->bar].start) + off;
	m->pd->desc.ops->mmio_write(m->pd->desc.ctx, m->bar, bar_off, v, width);
}

u8 readb(const volatile void __iomem *addr)
{
	return (u8)kx_mmio_read(addr, 1);
}

u16 readw(const volatile void __iomem *addr)
{
	return (u16)kx_mmio_read(addr, 2);
}

u32 readl(const volatile void __iomem *addr)
{
	return kx_mmio_read(addr, 4);
}

void writeb(u8 v, volatile void __iomem *addr)
{
	kx_mmio_write(addr, v, 1);
}

void writew(u16 v, volatile void __iomem *addr)
{
	kx_mmio_write(addr, v, 2);
}

void writel(u32 v, volatile void __iomem *addr)
{
	kx_mmio_write(addr, v, 4);
}

void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t n)
{
	// Copies byte by byte, so the model sees n separate 1-byte reads in address order.
	for (size_t i = 0; i < n; i++)
		((u8 *)dst)[i] = readb((const volatile u8 *)src + i);
}

void memcpy_toio(volatile void __iomem *dst, const void *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		writeb(((const u8 *)src)[i], (volatile u8 *)dst + i);
}

void memset_io(volatile void __iomem *dst, int c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		writeb((u8)c, (volatile u8 *)dst + i);
}

} /* extern "C" */
