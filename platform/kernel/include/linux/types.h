/* Basic kernel types (32-bit MIPS sizes where the drivers rely on them). */
#ifndef KX_LINUX_TYPES_H
#define KX_LINUX_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

/* The fixed-width types come from compiler-predefined macros, so no host header is needed. */
typedef __INT8_TYPE__ s8;
typedef __UINT8_TYPE__ u8;
typedef __INT16_TYPE__ s16;
typedef __UINT16_TYPE__ u16;
typedef __INT32_TYPE__ s32;
typedef __UINT32_TYPE__ u32;
typedef __INT64_TYPE__ s64;
typedef __UINT64_TYPE__ u64;

typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef long off_t;
typedef long loff_t;
typedef unsigned long dev_t; /* as wide as the host C library's */
typedef unsigned int mode_t;
typedef int pid_t;
typedef unsigned int gfp_t;
/* phys_addr_t follows the width of unsigned long, while dma_addr_t stays 32 bits even on a 64-bit
   host. */
typedef unsigned long phys_addr_t;
typedef u32 dma_addr_t;
#ifndef __cplusplus
/* C gets bool, true and false here; C++ keeps its own. */
typedef _Bool bool;
#define true 1
#define false 0
#endif

#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#define __user
#define __iomem
#ifndef __cplusplus
#define __force
#define __init
#define __exit
#define __devinit
#define __devexit
#define __devinitdata
#define __initdata
#define __exitdata
/* The section and annotation markers expand to nothing, so init and exit code stays in place.
   likely and unlikely only pass a branch hint to the compiler. */
#define __devexit_p(x) (x)
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#endif

#ifdef __cplusplus
}
#endif

#endif
