/*
 * Declares the socket buffer with its device, length and head/data/tail/end pointers, and
 * functions to allocate and free one and to put or reserve bytes. Every dev_kfree_skb variant is
 * plain kfree_skb here.
 */
#ifndef KX_LINUX_SKBUFF_H
#define KX_LINUX_SKBUFF_H
#include <linux/types.h>
#include <linux/slab.h>
#ifdef __cplusplus
extern "C" {
#endif
struct net_device;
struct sk_buff {
	struct net_device *dev;
	unsigned int len;
	unsigned char *head, *data, *tail, *end;
};
struct sk_buff *alloc_skb(unsigned int size, gfp_t flags);
struct sk_buff *dev_alloc_skb(unsigned int size);
void kfree_skb(struct sk_buff *skb);
#define dev_kfree_skb(skb) kfree_skb(skb)
#define dev_kfree_skb_any(skb) kfree_skb(skb)
#define dev_kfree_skb_irq(skb) kfree_skb(skb)
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
void skb_reserve(struct sk_buff *skb, unsigned int len);
#ifdef __cplusplus
}
#endif
#endif
