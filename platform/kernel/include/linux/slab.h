/* Kernel memory allocation (accounted, failure injectable). */
#ifndef KX_LINUX_SLAB_H
#define KX_LINUX_SLAB_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Allocation flags as distinct bits, so GFP_DMA can be ORed with either of the other two. */
#define GFP_ATOMIC 0x20u
#define GFP_KERNEL 0xd0u
#define GFP_DMA 0x01u
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
/* kfree takes a const pointer, so callers need no cast. */
void kfree(const void *p);
#ifdef __cplusplus
}
#endif
#endif
