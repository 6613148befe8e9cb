/* Busy waits advance virtual time without giving up the processor;
 * msleep sleeps and lets other tasks run. */
#ifndef KX_LINUX_DELAY_H
#define KX_LINUX_DELAY_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
void mdelay(unsigned long ms);
void udelay(unsigned long us);
void ndelay(unsigned long ns);
void msleep(unsigned int ms);
unsigned long msleep_interruptible(unsigned int ms);
void ssleep(unsigned int s);
#ifdef __cplusplus
}
#endif
#endif
