/* Claimed I/O memory and port ranges, each with its owner's name. */
#ifndef KX_LINUX_IOPORT_H
#define KX_LINUX_IOPORT_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
/* start and end are both inclusive, so n units claimed from start end at start + n - 1, as
   pci_resource_len's + 1 reflects. */
struct resource {
	const char *name;
	unsigned long start, end;
	unsigned long flags;
	struct resource *parent, *sibling, *child;
};
#define IORESOURCE_IO 0x00000100ul
#define IORESOURCE_MEM 0x00000200ul
#define IORESOURCE_BUSY 0x80000000ul
/* mem selects I/O memory (1) or port space (0), as the four wrapper macros below show. */
struct resource *kx_request_region(int mem, unsigned long start, unsigned long n, const char *name);
void kx_release_region(int mem, unsigned long start, unsigned long n);
#define request_mem_region(start, n, name) kx_request_region(1, (start), (n), (name))
#define release_mem_region(start, n) kx_release_region(1, (start), (n))
#define request_region(start, n, name) kx_request_region(0, (start), (n), (name))
#define release_region(start, n) kx_release_region(0, (start), (n))
#ifdef __cplusplus
}
#endif
#endif
