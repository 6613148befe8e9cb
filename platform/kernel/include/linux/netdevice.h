/* Network interfaces.  Registered interfaces appear under
 * /sys/class/net/<name>, their class device being the directory. */
#ifndef KX_LINUX_NETDEVICE_H
#define KX_LINUX_NETDEVICE_H
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/device.h>
#include <linux/skbuff.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Size of the dev_addr and broadcast arrays; addr_len tells how many of their bytes are
   meaningful. */
#define MAX_ADDR_LEN 32
#define NETDEV_ALIGN 32

struct net_device_stats {
	unsigned long rx_packets, tx_packets;
	unsigned long rx_bytes, tx_bytes;
	unsigned long rx_errors, tx_errors;
	unsigned long rx_dropped, tx_dropped;
	unsigned long multicast, collisions;
};

/* Values for net_device.reg_state; NETREG_UNINITIALIZED is 0, so a zero-filled device starts
   uninitialized. */
enum {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED
};

/* state bits */
#define KX_LINK_STATE_XOFF 0
/* These are bit numbers within net_device.state, not masks; for example, NOCARRIER is bit 2, which
   is mask 0x4. */
#define KX_LINK_STATE_START 1
#define KX_LINK_STATE_NOCARRIER 2

/* class_dev is embedded rather than pointed to, so to_net_dev can recover the interface from the
   class device sysfs hands back; priv is what netdev_priv returns. */
struct net_device {
	char name[IFNAMSIZ];
	unsigned long mem_end;
	unsigned long mem_start;
	unsigned long base_addr;
	unsigned int irq;
	unsigned long state;
	struct net_device *next;
	int (*init)(struct net_device *dev);
	int ifindex;
	struct net_device_stats *(*get_stats)(struct net_device *dev);
	unsigned short flags;
	unsigned int mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned char addr_len;
	unsigned char dev_addr[MAX_ADDR_LEN];
	unsigned char broadcast[MAX_ADDR_LEN];
	unsigned long tx_queue_len;
	void *priv;
	int (*open)(struct net_device *dev);
	int (*stop)(struct net_device *dev);
	int (*hard_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	void (*set_multicast_list)(struct net_device *dev);
	int (*set_mac_address)(struct net_device *dev, void *addr);
	int (*do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*change_mtu)(struct net_device *dev, int new_mtu);
	void (*tx_timeout)(struct net_device *dev);
	int watchdog_timeo;
	void (*destructor)(struct net_device *dev);
	int reg_state;
	struct class_device class_dev;
};
/* Valid only for class devices embedded in a net_device, because container_of does no checking. */
#define to_net_dev(cd) container_of(cd, struct net_device, class_dev)
/* Expands to an empty statement: it does nothing but still needs its trailing semicolon. */
#define SET_MODULE_OWNER(dev) \
	do {                  \
	} while (0)
/* Records pdev as the backing device of the interface's class device. */
#define SET_NETDEV_DEV(net, pdev) ((net)->class_dev.dev = (pdev))

static inline void *netdev_priv(struct net_device *dev)
{
	return dev->priv;
}

/* `name` may hold one "%d", replaced by the first free number. */
struct net_device *alloc_netdev(int sizeof_priv, const char *name,
				void (*setup)(struct net_device *));
void free_netdev(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);
/* A device returned by dev_get_by_name is handed back with dev_put. */
struct net_device *dev_get_by_name(const char *name);
void dev_put(struct net_device *dev);

/* Transmit-queue and carrier control; netif_queue_stopped and netif_carrier_ok report what the
   start, stop and wake calls and the on and off calls last set. */
void netif_start_queue(struct net_device *dev);
void netif_stop_queue(struct net_device *dev);
void netif_wake_queue(struct net_device *dev);
int netif_queue_stopped(const struct net_device *dev);
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
int netif_carrier_ok(const struct net_device *dev);
int netif_running(const struct net_device *dev);
#ifdef __cplusplus
}
#endif
#endif
