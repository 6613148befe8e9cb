/* PCI devices and drivers.  The bus holds simulated devices; a driver is
 * probed against each device its id table matches. */
#ifndef KX_LINUX_PCI_H
#define KX_LINUX_PCI_H
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/ioport.h>
#include <linux/device.h>
#include <linux/module.h>
#include <linux/errno.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Wildcard for id-table fields; with all 32 bits set it can never equal a 16-bit vendor or device
   ID. */
#define PCI_ANY_ID (~0u)
/* Length of pci_dev.resource; PCI_ROM_RESOURCE is index 6, after BARs 0 to 5. */
#define DEVICE_COUNT_RESOURCE 12
#define PCI_ROM_RESOURCE 6

/* Byte offsets into configuration space for the pci_read_config_* and pci_write_config_* calls;
   use the width that matches the register, for example a word at PCI_VENDOR_ID (0x00) or
   PCI_COMMAND (0x04). */
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_STATUS 0x06
#define PCI_REVISION_ID 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_CLASS_DEVICE 0x0a
#define PCI_HEADER_TYPE 0x0e
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d
/* Bits of the PCI_COMMAND register: I/O decoding, memory decoding and bus mastering. */
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4

/* Return codes of the config-space accessors. */
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

/* Packs the slot into bits 7 to 3 and the function into bits 2 to 0; for example, PCI_DEVFN(2, 1)
   = (2 << 3) | 1 = 0x11, and PCI_SLOT(0x11) = 2, PCI_FUNC(0x11) = 1. */
#define PCI_DEVFN(slot, func) ((((slot)&0x1f) << 3) | ((func)&0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn)&0x07)

/* C++ cannot name a field "class"; the layout is the same. */
#ifdef __cplusplus
#define KX_CLASS_FIELD pci_class
#else
#define KX_CLASS_FIELD class
#endif

/* An id_table entry; PCI_DEVICE sets vendor and device, wildcards both subsystem fields, and
   leaves class and class_mask at zero. driver_data is a per-entry value the driver can read back
   from the id given to probe. */
struct pci_device_id {
	u32 vendor, device;
	u32 subvendor, subdevice;
	u32 KX_CLASS_FIELD, class_mask;
	unsigned long driver_data;
};
#define PCI_DEVICE(vend, dev) \
	.vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID

struct pci_bus {
	unsigned char number;
};

struct pci_driver;

/* dev is embedded so to_pci_dev can get back from a struct device; resource[] holds the ranges the
   pci_resource_* macros read, and pci_name returns dev.bus_id. */
struct pci_dev {
	struct list_head bus_list;
	struct pci_bus *bus;
	unsigned int devfn;
	unsigned short vendor;
	unsigned short device;
	unsigned short subsystem_vendor;
	unsigned short subsystem_device;
	unsigned int KX_CLASS_FIELD;
	u8 revision;
	struct pci_driver *driver;
	struct device dev;
	unsigned int irq;
	struct resource resource[DEVICE_COUNT_RESOURCE];
	int is_enabled;
	void *kx_priv; /* the bus model's record */
};

/* probe is called with a device and the id_table entry it matched; remove is called to undo a
   successful probe. */
struct pci_driver {
	struct list_head node;
	char *name;
	const struct pci_device_id *id_table;
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	struct device_driver driver;
};
#define to_pci_dev(d) container_of(d, struct pci_dev, dev)

/* The wrapper macro supplies THIS_MODULE as owner, which in C++ builds is a null pointer. */
int kx_pci_register_driver(struct pci_driver *drv, struct module *owner);
#define pci_register_driver(drv) kx_pci_register_driver((drv), THIS_MODULE)
#define pci_module_init(drv) pci_register_driver(drv)
void pci_unregister_driver(struct pci_driver *drv);

int pci_enable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
int pci_request_regions(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);
int pci_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(struct pci_dev *dev, int where, u32 val);

#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
/* Yields 0 for an unassigned BAR (start and end both 0), otherwise end - start + 1 because end is
   inclusive; for example, start 0x1000 and end 0x10ff give 0x100. dev and bar are evaluated
   several times. */
#define pci_resource_len(dev, bar)                                            \
	((pci_resource_start((dev), (bar)) == 0 &&                            \
	  pci_resource_end((dev), (bar)) == pci_resource_start((dev), (bar))) \
		 ? 0                                                          \
		 : (pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1))

/* Stored on the embedded struct device, so pci_get_drvdata(pdev) and dev_get_drvdata(&pdev->dev)
   return the same pointer. */
static inline void *pci_get_drvdata(struct pci_dev *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}
static inline const char *pci_name(struct pci_dev *pdev)
{
	return pdev->dev.bus_id;
}
#ifdef __cplusplus
}
#endif
#endif
