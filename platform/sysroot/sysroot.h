/* Fixed system paths of the router.
 *
 * Every fixed path (/etc/..., /var/..., /dev/..., /lib/firmware/, /tmp/socket)
 * goes through sysroot_path().  When the environment variable KX_ROOT names a
 * directory, the path is placed under it; unset or empty, the path is the
 * router's own, unchanged.  Relative paths are never prefixed.
 */
#ifndef KX_SYSROOT_H
#define KX_SYSROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the effective path of `path` into `buf` (size `len`).
 * Returns `buf`, or NULL when the result does not fit (buf then holds ""). */
char *sysroot_path(const char *path, char *buf, size_t len);

/* The prefix in use ("" when none).  Read once per process. */
const char *sysroot_prefix(void);

#ifdef __cplusplus
}

#include <string>
/* Convenience form for C++ callers. */
std::string sysroot_str(const char *path);
#endif

#endif
