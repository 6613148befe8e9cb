/* UUCP-style device locks in /var/lock.
 *
 * A lock is the file "LCK..<device name>" holding the owner's pid as
 * "%10d\n".  The device name is the path without a leading "/dev/" (or its
 * base name for other paths), with any further '/' turned into '_', so that
 * /dev/ttyS1 gives LCK..ttyS1 and /dev/pts/3 gives LCK..pts_3.
 *
 *   dev_lock(path)        0 when this process now holds the lock (or held
 *                         it already), the owner's pid when another live
 *                         process holds it, negative (errno set) on error.
 *                         A lock whose owner is dead, or whose content is
 *                         not a pid, is stale and taken over.
 *   dev_unlock(path, pid) removes the lock when it is held for `pid` (any
 *                         owner when pid is 0) or stale; 0 then, and also
 *                         when there is no lock; the owner's pid when a
 *                         live other process holds it; negative on error.
 */
#ifndef KX_LOCKDEV_H
#define KX_LOCKDEV_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

pid_t dev_lock(const char *path);
pid_t dev_unlock(const char *path, pid_t pid);

/* The lock file's path for `dev` (under KX_ROOT); NULL when it does not
 * fit or `dev` names no device. */
char *dev_lock_path(const char *dev, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
