/* Virtual time: 32-bit jiffies at HZ 1000. */
#ifndef KX_LINUX_JIFFIES_H
#define KX_LINUX_JIFFIES_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
#define HZ 1000
/* 32 bits wide as on the router, so it wraps where the router's does. */
extern volatile u32 jiffies;
#define MAX_JIFFY_OFFSET ((long)(~0U >> 1) - 1)
#define time_after(a, b) ((s32)((u32)(b) - (u32)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((s32)((u32)(a) - (u32)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
unsigned long msecs_to_jiffies(unsigned int ms);
unsigned int jiffies_to_msecs(unsigned long j);
unsigned long usecs_to_jiffies(unsigned int us);
#ifdef __cplusplus
}
#endif
#endif
