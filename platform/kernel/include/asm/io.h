/* Memory-mapped I/O: every access reaches the device model behind the
 * mapping, so reads and writes may have side effects. */
#ifndef KX_ASM_IO_H
#define KX_ASM_IO_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Both take a physical start and a length and have the same form; the address they return is what
   the accessors below take. */
void __iomem *ioremap(unsigned long phys, unsigned long size);
void __iomem *ioremap_nocache(unsigned long phys, unsigned long size);
void iounmap(volatile void __iomem *addr);
/* One accessor per width: 1, 2 and 4 bytes, matching u8, u16 and u32. */
u8 readb(const volatile void __iomem *addr);
u16 readw(const volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
void writeb(u8 v, volatile void __iomem *addr);
void writew(u16 v, volatile void __iomem *addr);
void writel(u32 v, volatile void __iomem *addr);
/* The ioread/iowrite names only expand to the same accessors, so both spellings behave the same. */
#define ioread8(a) readb(a)
#define ioread16(a) readw(a)
#define ioread32(a) readl(a)
#define iowrite8(v, a) writeb((v), (a))
#define iowrite16(v, a) writew((v), (a))
#define iowrite32(v, a) writel((v), (a))
void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t n);
void memcpy_toio(volatile void __iomem *dst, const void *src, size_t n);
void memset_io(volatile void __iomem *dst, int c, size_t n);
/* All three barriers are one full __sync_synchronize, so rmb and wmb cost as much as mb. */
#define mb() __sync_synchronize()
#define rmb() __sync_synchronize()
#define wmb() __sync_synchronize()
#ifdef __cplusplus
}
#endif
#endif
