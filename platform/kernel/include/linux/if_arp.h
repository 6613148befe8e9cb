/*
 * Hardware type codes for net_device.type: Ethernet and none.
 */
#ifndef KX_LINUX_IF_ARP_H
#define KX_LINUX_IF_ARP_H
#define ARPHRD_ETHER 1
#define ARPHRD_NONE 0xFFFE
#endif
