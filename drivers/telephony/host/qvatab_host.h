/* Hosting of the telephony board driver drv_qvatab on the kernel stand-in.
 *
 * For the telephony simulator: qvab_host_start() boots a simulated kernel,
 * puts the given telephony boards (PCI vendor 0x0055, device 0x009C, with
 * their slot and subsystem id) on its PCI bus and loads the real driver
 * module, which probes them.  /dev/qvatab requests and /proc/driver/qvatab
 * reads are then forwarded to the driver:
 *
 *   qvab_board b[] = {{2, 0x00c6}, {3, 0x00ff}};
 *   qvab_host_start(b, 2);
 *   int count, err;
 *   qvab_host_ioctl(QVAB_GET_BOARDS_COUNT, &count, sizeof count, &err);
 *
 * A request behaves like ioctl(2) on the node: 0, or -1 with the error
 * number in *err (the driver's -1 arrives as EPERM).  The argument bytes are
 * the caller's memory for the driver's user copies.  Boards may be added
 * and removed while the driver runs (hot-plug); qvab_host_reload() unloads
 * and loads the module again, which probes the boards anew.
 *
 * The driver module is the one built with this library; $KX_QVATAB_MODULE
 * names another.  All calls are safe from any thread; there is one hosted
 * kernel per process.
 */
#ifndef QVATAB_HOST_H
#define QVATAB_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>

struct qvab_board {
	int slot;              /* PCI device number, 0 to 31 */
	unsigned subsystem_id; /* two bits of chip kind per position */
	unsigned irq = 0;      /* 0: 16 + slot */
	unsigned long mem = 0; /* BAR0; 0: 0x18000000 + slot * 0x10000 */
	int bus = 0;
};

/* Boots the kernel with the boards and loads the driver: 0 or -errno (the
 * driver's init result when it refused to load; the kernel stays up). */
int qvab_host_start(const qvab_board *boards, int n, uint32_t jiffies_start = 0);
/* Ends the kernel: the BUG reports and left resources since the start
 * (kx_halt), nonzero when the driver misbehaved. */
int qvab_host_stop();
int qvab_host_load();
int qvab_host_unload(); /* resources the driver left behind, or -errno */
int qvab_host_reload();
bool qvab_host_loaded();

int qvab_host_add_board(const qvab_board &board); /* 0 or -errno */
int qvab_host_remove_board(int slot, int bus = 0);

/* Major number of /dev/qvatab, -1 when the driver is not loaded. */
int qvab_host_major();
int qvab_host_ioctl(unsigned long request, void *arg, size_t len, int *err);
/* The same request with an argument that is no valid user address. */
int qvab_host_ioctl_bad_pointer(unsigned long request, int *err);
/* Whole text of /proc/driver/qvatab/<name>: 0 or -errno. */
int qvab_host_proc_read(const char *name, std::string *out);

/* The kernel log (printk lines with their "<n>" prefix). */
std::string qvab_host_log();

#endif
