/*
 * Provides offsetof through the compiler builtin unless one is already defined.
 */
#ifndef KX_LINUX_STDDEF_H
#define KX_LINUX_STDDEF_H
#include <linux/types.h>
#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif
#endif
