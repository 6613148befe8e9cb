#ifndef KX_LINUX_ETHERDEVICE_H
#define KX_LINUX_ETHERDEVICE_H
#include <linux/netdevice.h>
#ifdef __cplusplus
extern "C" {
#endif
void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev(int sizeof_priv);
#ifdef __cplusplus
}
#endif
#endif
