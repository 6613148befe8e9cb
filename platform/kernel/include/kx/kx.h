/* Control of the simulated kernel, for module hosts, device models and tests.
 *
 * One kernel per process.  kx_boot() starts a fresh one (virtual time at a
 * chosen jiffies value, empty buses, the shared work queue); kx_halt() ends
 * it.  Kernel code runs one task at a time: a host thread that calls into
 * the kernel becomes a process task for the duration of the call (every
 * kx_ function below does this by itself; kx_call does it for a scope, so
 * a test can call kernel functions directly), the work queues have tasks
 * of their own.  Time never passes by itself: it moves when a task sleeps
 * and nothing else can run, when a busy wait spins, or by kx_advance().
 * A call returns only when no task is runnable any more.
 *
 * Resources (allocations, regions, mappings, interrupts, firmware, device
 * numbers, character devices, /proc and sysfs entries, net devices, timers,
 * work) are accounted with the module that took them; unloading a module
 * reports and reclaims what it left behind.  Each kind of acquisition can
 * be made to fail (kx_fail).
 */
#ifndef KX_KX_H
#define KX_KX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pci_dev;

/* ---- life cycle ---- */
void kx_boot(uint32_t jiffies_start);
/* Unloads every module and ends the kernel.  Returns the BUG reports and
 * the resources left at unloads (or by failed inits) since boot that no
 * one took with kx_bugs_take / kx_leaks_take: nonzero fails the caller. */
int kx_halt();
bool kx_running();

/* A process context on this thread for the scope; nests. */
struct kx_call {
	explicit kx_call(const char *name = "host");
	~kx_call();
	kx_call(const kx_call &) = delete;
	kx_call &operator=(const kx_call &) = delete;
};

/* ---- virtual time ---- */
uint32_t kx_jiffies();
uint64_t kx_uptime_ms();
/* The calling process sleeps `ms`; timers, work and model events run. */
void kx_advance(uint32_t ms);

/* ---- kernel log: every printk with its "<n>" prefix ---- */
std::string kx_log();
void kx_log_clear();
/* Echo each log line to stderr as it is written. */
void kx_log_echo(bool on);
/* Reports of misuse found by the stand-in itself (BUG lines). */
int kx_bug_count();
/* The count so far, cleared: for a test that provokes a BUG on purpose. */
int kx_bugs_take();
/* Resources left behind at module unloads and failed inits. */
int kx_leak_count();
int kx_leaks_take();

/* ---- accounting ---- */
struct kx_resource {
	std::string kind;
	std::string desc;
	std::string owner; /* module name, "" for the kernel or the host */
};
std::vector<kx_resource> kx_resources(const char *owner = nullptr);

/* ---- failure injection ---- */
enum kx_fault {
	KX_FAIL_KMALLOC,
	KX_FAIL_VMALLOC,
	KX_FAIL_REGION,
	KX_FAIL_IOREMAP,
	KX_FAIL_IRQ,
	KX_FAIL_FIRMWARE,
	KX_FAIL_PCI_REGISTER,
	KX_FAIL_PCI_ENABLE,
	KX_FAIL_CHRDEV_REGION,
	KX_FAIL_CDEV_ADD,
	KX_FAIL_PROC,
	KX_FAIL_SYSFS_FILE,
	KX_FAIL_SYSFS_GROUP,
	KX_FAIL_SYSFS_LINK,
	KX_FAIL_NETDEV_ALLOC,
	KX_FAIL_NETDEV_REGISTER,
	KX_FAIL_COPY_TO_USER,
	KX_FAIL_COPY_FROM_USER,
	KX_FAIL_SKB,
	KX_FAIL_COUNT
};
/* The nth next acquisition of the kind fails (1 = the next), then the
 * `times` - 1 after it. */
void kx_fail(kx_fault kind, int nth = 1, int times = 1);
void kx_fail_clear();
const char *kx_fault_name(kx_fault kind);
int kx_fault_by_name(const char *name); /* -1 when unknown */

/* The nth next interruptible sleep of a process task is broken by a
 * signal; the signal stays pending until that call into the kernel ends. */
void kx_signal(int nth = 1);

/* While on, a process task that wakes a wait queue or releases its last
 * spin lock (interrupts on) lets the runnable tasks run first, as a
 * preemptible kernel may; off after boot. */
void kx_preempt(bool on);

/* ---- PCI bus and device models ---- */
struct kx_pci_model_ops {
	/* `width` is 1, 2 or 4; `off` is the offset within the BAR. */
	uint32_t (*mmio_read)(void *ctx, int bar, uint32_t off, int width);
	void (*mmio_write)(void *ctx, int bar, uint32_t off, uint32_t val, int width);
	/* The device left the bus; the model may free ctx. */
	void (*release)(void *ctx);
};
struct kx_pci_bar {
	unsigned long start;
	unsigned long len; /* 0: BAR unused */
	bool io;           /* port space instead of memory */
};
struct kx_pci_desc {
	int bus = 0, slot = 0, func = 0;
	uint16_t vendor = 0, device = 0;
	uint16_t subvendor = 0, subdevice = 0;
	uint32_t class_code = 0; /* 24 bits: class, subclass, prog-if */
	uint8_t revision = 0;
	unsigned irq = 0;
	kx_pci_bar bar[6] = {};
	const kx_pci_model_ops *ops = nullptr;
	void *ctx = nullptr;
};
/* Adds a device (hot-plug: matching drivers probe it).  NULL when the
 * address is taken or the description is bad, and when its removal began
 * before its probes were over. */
pci_dev *kx_pci_add(const kx_pci_desc &desc);
/* Removes a device (its driver's remove runs first); -ENODEV if none, or
 * if its removal has begun already.  Probe and removal hold the device,
 * as the kernel holds its semaphore: a removal waits for the probe in
 * flight.  A device that is still mapped, or whose file's handler runs,
 * leaves the bus at once but is freed (and its model released) only when
 * that ends. */
int kx_pci_remove(int bus, int slot, int func);
pci_dev *kx_pci_find(int bus, int slot, int func);
int kx_pci_enable_count(const pci_dev *dev);
std::string kx_pci_driver_of(const pci_dev *dev); /* "" when unbound */

/* One interrupt request on a line, from a model: the handlers run at once
 * unless interrupts are masked or the line is busy, then when that ends.
 * Raised inside an MMIO access, the handlers run nested in that access (the
 * model is re-entered); kx_event_after(0, ...) raises it just after, at the
 * driver's next sleep or busy wait. */
void kx_irq_trigger(unsigned irq);
int kx_irq_handler_count(unsigned irq);
unsigned long kx_irq_count(unsigned irq); /* requests delivered */

/* Model events in virtual time, run in interrupt context.  Busy waits in
 * handlers or with interrupts masked let the clock run without them. */
typedef void (*kx_event_fn)(void *ctx);
uint64_t kx_event_after(uint32_t ms, kx_event_fn fn, void *ctx);
void kx_event_cancel(uint64_t id);

/* ---- modules ---- */
/* Loads a module (a path, or a name searched in $KX_MODULE_PATH) and runs
 * its init.  0, or the negative error (init's own result included). */
int kx_module_load(const char *path, std::string *name = nullptr);
/* Runs the module's exit; returns the number of resources it left behind
 * (reported in the log and reclaimed), or a negative error: -EBUSY while
 * something pins it (an open character device, a sysfs or /proc handler
 * that runs) and while it is not live (its init still runs, or its exit
 * does already).  While the exit runs, none of its files is entered. */
int kx_module_unload(const char *name);
bool kx_module_loaded(const char *name);
std::vector<std::string> kx_module_info(const char *name, const char *tag);
std::vector<std::string> kx_modules();

/* ---- character devices ---- */
struct kx_file;
enum { KX_USER_BAD_POINTER = 1 };
int kx_chrdev_open(uint32_t devnum, kx_file **file);
/* Request with `arg` pointing to `len` bytes of the caller's memory (in
 * and out); KX_USER_BAD_POINTER passes an address outside the process. */
long kx_chrdev_ioctl(kx_file *file, unsigned int cmd, void *arg, size_t len, int flags = 0);
/* Request with a plain number as argument. */
long kx_chrdev_ioctl_value(kx_file *file, unsigned int cmd, unsigned long arg);
long kx_chrdev_read(kx_file *file, void *buf, size_t count);
long kx_chrdev_write(kx_file *file, const void *buf, size_t count);
int kx_chrdev_close(kx_file *file);
/* "major name" lines of the registered regions, like /proc/devices. */
std::vector<std::string> kx_chrdev_regions();

/* ---- /proc ---- */
/* One read(2) of `count` bytes at *pos; advances *pos.  Bytes or -errno. */
long kx_proc_read(const char *path, uint64_t *pos, char *buf, size_t count);
/* Whole file in reads of `chunk` bytes. */
int kx_proc_cat(const char *path, std::string *out, size_t chunk = 4096);
/* Mode with type bits; -ENOENT when missing. */
long kx_proc_mode(const char *path);
std::vector<std::string> kx_proc_list(const char *dir);

/* ---- sysfs ---- */
/* A handler holds its object as an open file does: a net device freed,
 * or a PCI device removed, while one of its handlers runs keeps its memory
 * until that returns.
 * It pins the attribute's module too: the unload is refused while the
 * handler runs, and a file of a module whose exit runs gives -ENODEV. */
int kx_sysfs_read(const char *path, std::string *out);
int kx_sysfs_write(const char *path, const std::string &data); /* bytes or -errno */
int kx_sysfs_readlink(const char *path, std::string *target);
int kx_sysfs_list(const char *dir, std::vector<std::string> *names);
long kx_sysfs_mode(const char *path);
/* Runs in the task of every read or write of a driver's file, its object
 * held, just before the handler; it may sleep (the file may be removed
 * meanwhile, and the handler still runs, as on an open file).  For a test
 * that holds a handler at its start; NULL ends it, as does a boot. */
typedef void (*kx_sysfs_hook_fn)(const char *path, void *ctx);
void kx_sysfs_hook(kx_sysfs_hook_fn fn, void *ctx);

/* ---- network devices ---- */
std::vector<std::string> kx_netdevs();
/* Runs in the task of every register_netdev, before it registers, where
 * the kernel takes its lock and may sleep; it may sleep too.  For a test
 * that pauses a driver between its interfaces; NULL ends it, as does a
 * boot. */
typedef void (*kx_netdev_hook_fn)(const char *name, void *ctx);
void kx_netdev_hook(kx_netdev_hook_fn fn, void *ctx);
/* Hands one frame to the interface's transmit handler; one without a
 * handler drops it (-ENODEV). */
int kx_netdev_xmit(const char *name, const void *data, size_t len);

/* ---- firmware ---- */
struct kx_fw_request {
	std::string name;
	long result; /* size, or -errno */
};
std::vector<kx_fw_request> kx_firmware_requests();

#endif
