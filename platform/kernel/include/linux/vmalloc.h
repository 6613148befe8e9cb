#ifndef KX_LINUX_VMALLOC_H
#define KX_LINUX_VMALLOC_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
void *vmalloc(unsigned long size);
void vfree(void *p);
#ifdef __cplusplus
}
#endif
#endif
