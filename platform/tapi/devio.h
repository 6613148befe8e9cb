/* Device I/O of the board library: every telephony node is opened,
 * requested, read and written through these calls.
 *
 * On the router (KX_DEVIO_NATIVE defined) they are the system calls.  On a
 * development host they reach the telephony simulator: a node path under
 * KX_ROOT is a Unix socket of the simulator; a missing one fails with
 * ENOENT like a missing device node.  Other paths fall back to the plain
 * system calls.  Results and errno are those of the system calls:
 *   devio_open   descriptor >= 0, or -1
 *   devio_ioctl  the driver's result (0 as a rule), or -1 with errno
 *   devio_read   bytes read (one voice packet on a channel node), or -1
 *   devio_write  bytes written (one voice packet), or -1
 *   devio_close  0 or -1
 * The descriptor is real and pollable: a chip node reads ready exactly
 * while its event queue is non-empty, a channel node while a voice packet
 * waits.  Requests from a forked child reach the same chip.
 *
 * `arg` of devio_ioctl is what the router's ioctl takes: the value itself
 * or a pointer cast to unsigned long.
 *
 * The bring-up's shell commands and node creation go through here too:
 *   devio_system  system(): the command's status as system() gives it;
 *                 on the host the simulator carries out the bring-up's
 *                 commands (board check, modprobe, rm of the chip nodes)
 *                 and answers any other with status 127 << 8; -1 with
 *                 errno when no simulator answers.  Nothing reaches the
 *                 host's shell.
 *   devio_mknod   mknod(): 0 or -1 with errno; on the host the simulator
 *                 makes the node (it serves when name, major and minor are
 *                 those of a simulated node and its driver is loaded).
 * Paths arrive already under KX_ROOT (platform/sysroot).
 */
#ifndef KX_DEVIO_H
#define KX_DEVIO_H

#include <stddef.h>
#include <sys/types.h>

#ifdef KX_DEVIO_NATIVE

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static inline int devio_open(const char *path, int flags)
{
	return open(path, flags);
}
static inline int devio_ioctl(int fd, unsigned long request, unsigned long arg)
{
	return ioctl(fd, request, arg);
}
static inline ssize_t devio_read(int fd, void *buf, size_t len)
{
	return read(fd, buf, len);
}
static inline ssize_t devio_write(int fd, const void *buf, size_t len)
{
	return write(fd, buf, len);
}
static inline int devio_close(int fd)
{
	return close(fd);
}
static inline int devio_system(const char *cmd)
{
	return system(cmd);
}
static inline int devio_mknod(const char *path, mode_t mode, dev_t dev)
{
	return mknod(path, mode, dev);
}

#else

#ifdef __cplusplus
extern "C" {
#endif

int devio_open(const char *path, int flags);
int devio_ioctl(int fd, unsigned long request, unsigned long arg);
ssize_t devio_read(int fd, void *buf, size_t len);
ssize_t devio_write(int fd, const void *buf, size_t len);
int devio_close(int fd);
int devio_system(const char *cmd);
int devio_mknod(const char *path, mode_t mode, dev_t dev);

#ifdef __cplusplus
}
#endif

#endif

#endif
