/* lwIP as this image builds it: no operating system (every call comes from the
 * firmware at TPL_CALLBACK, from a protocol's Poll or the periodic timer), IPv4
 * with ARP, ICMP, UDP, TCP and DHCP, and all memory taken from the firmware's
 * pool so that a stopped controller gives every byte back. */
#ifndef WEXCOMBE_LWIPOPTS_H
#define WEXCOMBE_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_TIMERS 1
/* Only the timeouts are touched by this: their list is reachable, so that unload
 * takes back what lwip_init scheduled. */
#define LWIP_TESTMODE 1

/* Memory: the heap and every pool on the firmware's pool, through our glue. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define mem_clib_malloc WexcombeMemAllocate
#define mem_clib_free WexcombeMemFree
#define mem_clib_calloc WexcombeMemAllocateZero

/* Protocols. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 1
#define LWIP_DNS 0
#define LWIP_IGMP 0
#define LWIP_AUTOIP 0
#define LWIP_STATS 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 1
#define ETHARP_SUPPORT_VLAN 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1

/* TCP sized for adapters that post few receive buffers: U-Boot's posts 32, and
 * a peer that may send more than that unacknowledged wedges its receive path. */
#define TCP_MSS 1460
#define TCP_WND (8 * TCP_MSS)
#define TCP_SND_BUF (8 * TCP_MSS)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + (TCP_MSS - 1)) / TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
#define PBUF_POOL_SIZE 24
#define PBUF_POOL_BUFSIZE 1536

/* The firmware has no C library: our own ctype, no inttypes or unistd. */
#define LWIP_NO_CTYPE_H 1
#define LWIP_NO_INTTYPES_H 1
#define LWIP_NO_UNISTD_H 1

#endif
