/*
 * Maps the router's fixed absolute paths under the directory named by KX_ROOT, into a bounded C
 * buffer or a std::string; relative paths and an unset or empty prefix leave the path as given.
 */
#include "sysroot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *sysroot_prefix(void)
{
	const char *root = getenv("KX_ROOT");
	if (!root)
		return "";
	return root;
}

char *sysroot_path(const char *path, char *buf, size_t len)
{
	if (!buf || len == 0)
		return NULL;
	buf[0] = '\0';
	if (!path)
		return NULL;
	const char *root = sysroot_prefix();
	/* Only absolute paths are the router's fixed ones. */
	if (path[0] != '/')
		root = "";
	size_t rl = strlen(root);
	// Trailing slashes of the prefix are dropped, so KX_ROOT=/tmp/r/ with /etc/x gives
	// /tmp/r/etc/x, not /tmp/r//etc/x.
	while (rl > 0 && root[rl - 1] == '/')
		rl--;
	int n = snprintf(buf, len, "%.*s%s", (int)rl, root, path);
	if (n < 0 || (size_t)n >= len) {
		buf[0] = '\0';
		return NULL;
	}
	return buf;
}

std::string sysroot_str(const char *path)
{
	if (!path)
		return std::string();
	const char *root = sysroot_prefix();
	if (path[0] != '/')
		return std::string(path);
	std::string r(root);
	while (!r.empty() && r.back() == '/')
		r.pop_back();
	return r + path;
}
