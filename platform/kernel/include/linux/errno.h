/* Error numbers as the drivers return them (negated). */
#ifndef KX_LINUX_ERRNO_H
#define KX_LINUX_ERRNO_H
#ifdef __cplusplus
/* The host C library includes this name too: give it the host's table
 * (the numbers used here are the same) and add the kernel's own. */
#include_next <linux/errno.h>
#define ERESTARTSYS 512
#define ENOIOCTLCMD 515
#else
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENFILE 23
#define ENOTTY 25
#define EFBIG 27
#define ENOSPC 28
#define ERANGE 34
#define ENAMETOOLONG 36
#define ENOSYS 38
#define ENOTEMPTY 39
#define ETIMEDOUT 110
#define ERESTARTSYS 512
#define ENOIOCTLCMD 515
#endif
#endif
