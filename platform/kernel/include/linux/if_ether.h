/*
 * Ethernet sizes; a 14-byte header plus a 1500-byte payload gives the 1514-byte frame.
 */
#ifndef KX_LINUX_IF_ETHER_H
#define KX_LINUX_IF_ETHER_H
#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#endif
