/*
 * Interface name length and IFF_* flag bits, each a distinct power of two, so flags combine with
 * OR.
 */
#ifndef KX_LINUX_IF_H
#define KX_LINUX_IF_H
#define IFNAMSIZ 16
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_MULTICAST 0x1000
struct ifreq;
#endif
