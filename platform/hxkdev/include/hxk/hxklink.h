/* hxklink sockets (family 27): a kernel module binds a named channel and a
 * user-space peer connects to it by name. The stream between them is framed
 * by the 4-byte message header {u16 type, u16 total length} (big-endian): the
 * receive callback is called once per message with the message's total
 * length readable, and hxk_SocketRecvFrom takes that message in any number
 * of reads. What the callback leaves unread is discarded.
 * - A header whose total is below 4 is handed over as the 4 header bytes,
 *   then the peer is closed: nothing of its stream can be trusted after.
 * - A peer that ends its stream inside a header hands over the 1 to 3 bytes.
 * - One peer per channel: a newer connection replaces the older.
 * - A send may take fewer bytes than given; with no peer it fails with
 *   HXK_IS_DISCONNECTED, and a send of 0 bytes probes for the peer.
 * The same calls serve the sockets of the other families (netstack sockets,
 * hxk/netstack.h). */
#ifndef HXK_HXKLINK_H
#define HXK_HXKLINK_H

#include <stdint.h>

#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HXK_AF_HXKLINK 27
#define HXK_SOCK_DGRAM 2
#define HXK_HXKLINK_ADDR_LEN 56
#define HXK_HXKLINK_NAME_LEN 32

typedef struct hxk_SocketRec* hxk_Socket;
typedef void (*hxk_HxklinkRecvFn)(hxk_Socket sock, uint64_t readable, void* arg);

/* Bind address, 56 bytes: length, family, name, 6 unused, callback, argument. */
typedef struct hxk_HxklinkAddr {
  uint8_t len;
  uint8_t family;
  char name[HXK_HXKLINK_NAME_LEN];
  uint8_t unused[6];
  hxk_HxklinkRecvFn callback;
  void* arg;
} hxk_HxklinkAddr;

HXK_ReturnStatus hxk_SocketCreate(int family, int type, int protocol, hxk_Socket* out);
HXK_ReturnStatus hxk_SocketBind(hxk_Socket sock, const void* addr, uint32_t len);
HXK_ReturnStatus hxk_SocketSendTo(hxk_Socket sock, uint32_t flags, const void* addr, const void* buf,
                                  uint32_t len, uint32_t* sent);
HXK_ReturnStatus hxk_SocketRecvFrom(hxk_Socket sock, uint32_t flags, void* addr, void* buf, uint32_t len,
                                    uint32_t* received);
HXK_ReturnStatus hxk_SocketSetSockOpt(hxk_Socket sock, int level, int option, const void* value,
                                      uint32_t len);
HXK_ReturnStatus hxk_SocketClose(hxk_Socket sock);
/* An interface request on a netstack socket (hxk/netstack.h); an hxklink
 * channel has none: HXK_NOT_SUPPORTED. */
HXK_ReturnStatus hxk_SocketIoctl(hxk_Socket sock, uint32_t cmd, void* arg);
/* Data-ready callback of a netstack socket that has one (the routing
 * socket): called from the socket's own thread whenever data arrives; it
 * should only queue the reading. An hxklink channel takes its callback at
 * bind: HXK_NOT_SUPPORTED. */
typedef void (*hxk_SocketRecvCallback)(hxk_Socket sock, void* arg);
HXK_ReturnStatus hxk_SocketRegisterRecvCallback(hxk_Socket sock, hxk_SocketRecvCallback cb, void* arg);

#ifdef __cplusplus
}
#endif

#endif
