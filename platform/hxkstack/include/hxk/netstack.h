/* TCP/IP stack instances (netstacks) and their sockets.
 *
 * A netstack is a named instance of the host's TCP/IP stack; here each one
 * is a Linux network namespace that the host configuration names. The
 * instance "defaultTcpipStack" always exists: unless configured otherwise it
 * is the host program's own namespace.
 *
 * Socket calls take and give the kernel's BSD-style values: families 2
 * (IPv4) and 28 (IPv6), addresses that start with a length and a family
 * byte, ports and addresses in network order, and the BSD option numbers.
 * hxk_SocketCreate with family 2 or 28 makes the socket on the default
 * instance. Sends and receives never block: HXK_WOULD_BLOCK instead.
 *
 * A socket of an instance takes a data-ready callback
 * (hxk_SocketRegisterRecvCallback): called from the socket's own thread
 * when data is waiting, then not again until a receive has found the
 * socket empty. A reader that waits for it reads until HXK_WOULD_BLOCK. */
#ifndef HXK_NETSTACK_H
#define HXK_NETSTACK_H

#include <stdint.h>

#include "hxk/hxklink.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXK_DEFAULT_NETSTACK "defaultTcpipStack"
#define HXK_NETSTACK_NAME_MAX 32

#define HXK_AF_INET 2
#define HXK_AF_ROUTE 17
#define HXK_AF_LINK 18
#define HXK_AF_INET6 28
#define HXK_SOCK_STREAM 1
#define HXK_SOCK_RAW 3

#define HXK_IPPROTO_IP 0
#define HXK_IPPROTO_TCP 6
#define HXK_IPPROTO_UDP 17
#define HXK_IPPROTO_IPV6 41
#define HXK_SOL_SOCKET 0xffff

/* Options by level: IP, IPv6, socket. */
#define HXK_IP_HDRINCL 2 /* int: the caller supplies the IPv4 header */
#define HXK_IP_TOS 3
#define HXK_IP_TTL 4
/* hxk_IPMreq: joins or leaves a group on an interface. */
#define HXK_IP_ADD_MEMBERSHIP 12
#define HXK_IP_DROP_MEMBERSHIP 13
/* hxk_GroupReq: a source-independent group on an interface by index. */
#define HXK_MCAST_JOIN_GROUP 80
#define HXK_MCAST_LEAVE_GROUP 81
#define HXK_IPV6_UNICAST_HOPS 4
#define HXK_IPV6_V6ONLY 27
#define HXK_SO_REUSEADDR 0x0004
#define HXK_SO_BROADCAST 0x0020
#define HXK_SO_SNDBUF 0x1001
#define HXK_SO_RCVBUF 0x1002
/* int 1: non-blocking. Every netstack socket already is; accepted. */
#define HXK_SO_NONBLOCK 0x1015

typedef struct hxk_SockAddrIn {
  uint8_t len; /* 16 */
  uint8_t family; /* HXK_AF_INET */
  uint16_t port;
  uint32_t addr;
  uint8_t zero[8];
} hxk_SockAddrIn;

/* The value of the membership options: group and interface address in
 * network order, and the interface index (0: chosen by the address). */
typedef struct hxk_IPMreq {
  uint32_t group;
  uint32_t address;
  uint32_t ifIndex;
} hxk_IPMreq;

/* 136 bytes, zero-filled: interface index, then at offset 8 an IPv4 socket
 * address (length 16, family 2) of the group. */
typedef struct hxk_GroupReq {
  uint32_t ifIndex;
  uint32_t pad;
  uint8_t group[128];
} hxk_GroupReq;

/* Link-layer socket address (family 18): the neighbour lookup fills the
 * index, the address length 6 and the MAC from byte 8 (no name). */
typedef struct hxk_SockAddrDl {
  uint8_t len;
  uint8_t family; /* HXK_AF_LINK */
  uint16_t index;
  uint8_t type;
  uint8_t nlen;
  uint8_t alen;
  uint8_t slen;
  uint8_t data[46];
} hxk_SockAddrDl;

typedef struct hxk_SockAddrIn6 {
  uint8_t len; /* 28 */
  uint8_t family; /* HXK_AF_INET6 */
  uint16_t port;
  uint32_t flowInfo;
  uint8_t addr[16];
  uint32_t scopeID;
} hxk_SockAddrIn6;

/* Interface requests of hxk_SocketIoctl on a netstack socket, each with a
 * zero-filled 272-byte record: the interface name (at most 15 characters)
 * at offset 0, then the request's field from offset 16. */
#define HXK_SIOCGIFFLAGS 0xc0000011u   /* flags: u16 low half at 16, u16 high half at 18 */
#define HXK_SIOCSIFFLAGS 0x80000010u
#define HXK_SIOCGIFINDEX 0xc0000020u   /* u16 index at 16 */
#define HXK_SIOCGIFADDR 0xc0000021u    /* address {len, family, port, u32 addr} at 16 */
#define HXK_SIOCGIFNETMASK 0xc0000025u /* the same shape */
#define HXK_IFREQ_LEN 272u
/* Interface flags of the netstack of its own, not the system's: the high
 * half only. */
#define HXK_IFF_REFLECT_ICMP_ECHO 0x200000u
#define HXK_IFF_IGMP_REJOIN 0x2000000u
/* A request for the address of an interface without IPv4 address fails
 * with HXK_EADDRNOTAVAIL. */

typedef struct hxk_TcpipInstanceRec* hxk_TcpipInstance;

/* Takes a reference; HXK_NOT_FOUND for an unknown name. */
HXK_ReturnStatus hxk_TcpipInstanceLookupByName(const char* name, hxk_TcpipInstance* out);
void hxk_TcpipInstanceRelease(hxk_TcpipInstance instance);

/* Types HXK_SOCK_DGRAM, HXK_SOCK_STREAM and HXK_SOCK_RAW; the socket holds a
 * reference of the instance until it is closed. */
HXK_ReturnStatus hxk_SocketCreateOnInstance(int family, int type, int protocol,
                                            hxk_TcpipInstance instance, hxk_Socket* out);

/* Deletes the neighbour (ARP) entries of an IPv4 address (a hxk_SockAddrIn)
 * on every interface of the instance. HXK_NOT_FOUND when there is none,
 * HXK_NOT_SUPPORTED for another family; flags: none yet. */
HXK_ReturnStatus hxk_TcpipDeleteNeighborEntry(const void* sockAddr, uint32_t flags, hxk_TcpipInstance instance);

/* Reads the neighbour entry of an IPv4 address (a hxk_SockAddrIn) into a
 * link-layer address (a hxk_SockAddrDl of at least 16 bytes). An address
 * with no entry yet, or one still being resolved, gives HXK_WOULD_BLOCK
 * and the stack is made to resolve it; the answer then comes as a routing
 * message of type 19. */
HXK_ReturnStatus hxk_TcpipLookupNeighborEntry(const void* sockAddr, void* linkAddr, hxk_TcpipInstance instance);
/* Keeps the neighbour entry of an IPv4 address resolved: one that has
 * none, or a failed one, is resolved again now. */
HXK_ReturnStatus hxk_TcpipEnableAutoRefreshNeighborEntry(const void* sockAddr, hxk_TcpipInstance instance);

/* The routing socket (family HXK_AF_ROUTE, type HXK_SOCK_RAW, protocol 0)
 * of an instance speaks BSD routing messages (64-bit layout, version 5):
 * - a type 4 (get) request for destination 0.0.0.0 is answered with one
 *   type 4 message: destination 0.0.0.0 and the default gateway, a gateway
 *   of family 0 when the stack has no default route;
 * - the stack's changes arrive as messages: the default route added or
 *   changed (type 1; removed: type 1 with a gateway of family 0), an IPv4
 *   address added (type 12: netmask, interface, address) or removed (13),
 *   and a neighbour's link-layer address learned or changed (type 19,
 *   byte 20 = 1: the IPv4 address, the new and the previous MAC).
 * Reads take one message each; HXK_WOULD_BLOCK when none is queued. The
 * data-ready callback is hxk_SocketRegisterRecvCallback's. */

#ifdef __cplusplus
}
#endif

#endif
