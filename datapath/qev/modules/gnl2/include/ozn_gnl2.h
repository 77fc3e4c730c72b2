/* Exports of the overlay module (name space com.talvor.ozn.l2) to the
 * router and service-path modules: trunk ports and their network
 * references, router virtual MACs and neighbour entries, a network's
 * multicast group, the event notification callback and the packet mark
 * that skips the endpoint check. Every call that takes a portset finds the
 * portset's overlay instance by name; without one it answers
 * HXK_WOULD_BLOCK unless said otherwise. */
#ifndef OZN_GNL2_H
#define OZN_GNL2_H

#include "hxk/hxk.h"
#include "hxk/pkt.h"

#include <stddef.h>

HXK_EXTERN_C_BEGIN

/* Records handed to the event notification callback: one 76-byte record
 * whose last eight bytes are read by its kind.
 *
 *  0                   1                   2                   3
 *  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |                             kind                              |  0
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |          switchID (64 bytes of text; kind 1, else zero)       |  4
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |      kind 1: portID (0 when unused)   |   kind 2: vni         | 68
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * | kind 1: vtepIP (network order) | kind 2: attach | (zero)      | 72
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+ */
#define OZNL2_EVENT_VTEP 1u     /* a tunnel endpoint's address of a switch */
#define OZNL2_EVENT_VM_PORT 2u  /* a network gained its first or lost its last VM port */
typedef struct OZNL2_EventRecord {
  hxk_uint32 kind;
  char switchID[64];
  union {
    struct {
      hxk_uint32 portID; /* the distributed-router port */
      hxk_uint32 vtepIP;
    } vtep;
    struct {
      hxk_uint32 vni;
      hxk_uint8 attach; /* 1 attached, 0 detached */
      hxk_uint8 zero[3];
    } vmPort;
  };
} OZNL2_EventRecord;
#ifdef __cplusplus
static_assert(sizeof(OZNL2_EventRecord) == 76 && offsetof(OZNL2_EventRecord, vtep.vtepIP) == 72 &&
                  offsetof(OZNL2_EventRecord, vmPort.vni) == 68 && offsetof(OZNL2_EventRecord, vmPort.attach) == 72,
              "the event record is the one both modules pass");
#endif
typedef void (*OZNL2_EventNotificationCB)(const OZNL2_EventRecord* record);

/* A router neighbour entry of a trunk port on one of its networks: the
 * address (IPv4 in network order, or IPv6 as eight big-endian 16-bit words)
 * and its MAC; the MAC is not needed to remove one.
 *
 *  0                   1                   2                   3
 *  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |                              vni                              |  0
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |                          mac (6 bytes)                        |  4
 * +                               +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |                               |     flags     |    (unset)    |
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |                       addr (16 bytes)                         | 12
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |                        (zero)                                 | 28
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+ */
#define OZNL2_NEIGHBOR_STATIC 0x01u /* flags: a static entry */
typedef struct OZNL2_NeighborEntry {
  hxk_uint32 vni;
  hxk_uint8 mac[6];
  hxk_uint8 flags;
  hxk_uint8 unset;
  hxk_uint8 addr[16];
  hxk_uint32 zero;
} OZNL2_NeighborEntry;
#ifdef __cplusplus
static_assert(sizeof(OZNL2_NeighborEntry) == 32 && offsetof(OZNL2_NeighborEntry, addr) == 12,
              "the neighbour entry is the record both modules pass");
#endif

/* Trunk ports (trunkType 1: a router port). Reference modes 0 to 3; modes 1
 * and 3 share one count. */
HXK_EXPORT HXK_ReturnStatus OZNL2_PortEnableTrunking(hxk_Portset* ps, hxk_uint32 port, hxk_int32 trunkType);
HXK_EXPORT HXK_ReturnStatus OZNL2_PortDisableTrunking(hxk_Portset* ps, hxk_uint32 port);
HXK_EXPORT void OZNL2_PortClearNetworkRefs(hxk_Portset* ps, hxk_uint32 port);
HXK_EXPORT HXK_ReturnStatus OZNL2_PortRefNetwork(hxk_Portset* ps, hxk_uint32 port, hxk_uint32 vni, hxk_uint32 mode);
HXK_EXPORT HXK_ReturnStatus OZNL2_PortUnrefNetwork(hxk_Portset* ps, hxk_uint32 port, hxk_uint32 vni, hxk_uint32 mode);
HXK_EXPORT HXK_ReturnStatus OZNL2_PortNetworkRefIsBUMEnabled(hxk_Portset* ps, hxk_uint32 port, hxk_uint32 vni,
                                                            hxk_Bool* enabled);

/* Networks. addr: network order; a 224..239 group or a marker 0.0.0.x. */
HXK_EXPORT HXK_ReturnStatus OZNL2_SetNetworkMcastIP(hxk_Portset* ps, hxk_uint32 vni, hxk_uint32 addr);
HXK_EXPORT HXK_ReturnStatus OZNL2_AutoRefreshMACEntry(const char* switchID, hxk_uint32 vni, const hxk_uint8* mac,
                                                      hxk_Bool flag);

/* Router virtual MACs (at most 8 per switch) that the switch tables do not
 * learn. */
HXK_EXPORT HXK_ReturnStatus OZNL2_AddGnrVMAC(hxk_Portset* ps, const hxk_uint8* mac);
HXK_EXPORT HXK_ReturnStatus OZNL2_DelGnrVMAC(hxk_Portset* ps, const hxk_uint8* mac);

/* Neighbour entries of a trunk port. */
HXK_EXPORT HXK_ReturnStatus OZNL2_AddNeighborEntry(hxk_Portset* ps, hxk_uint32 port, const OZNL2_NeighborEntry* e);
HXK_EXPORT HXK_ReturnStatus OZNL2_RemoveNeighborEntry(hxk_Portset* ps, hxk_uint32 port, const OZNL2_NeighborEntry* e);
HXK_EXPORT HXK_ReturnStatus OZNL2_AddNeighborEntryv6(hxk_Portset* ps, hxk_uint32 port, const OZNL2_NeighborEntry* e);
HXK_EXPORT HXK_ReturnStatus OZNL2_RemoveNeighborEntryv6(hxk_Portset* ps, hxk_uint32 port,
                                                        const OZNL2_NeighborEntry* e);
HXK_EXPORT HXK_ReturnStatus OZNL2_GnrNDSuppressionSupport(hxk_Portset* ps, hxk_uint32 port, hxk_uint8 value);

/* Multicast routing. config: 16-byte domain ID, enable byte, then a byte
 * this call writes: 1 when the network has a VM port. An unknown domain
 * leaves the network without one (HXK_NOT_FOUND). The membership call
 * joins or leaves an underlay group (network order) on the hxknic that
 * serves a trunk port. */
HXK_EXPORT HXK_ReturnStatus OZNL2_SetNetworkMcastRouting(hxk_Portset* ps, hxk_uint32 vni, hxk_uint8* config);
HXK_EXPORT HXK_ReturnStatus OZNL2_ClearMcastRoutingNetworks(hxk_Portset* ps);
HXK_EXPORT HXK_ReturnStatus OZNL2_UpdateUnderlayMcastGroupMembership(hxk_uint32 port, hxk_uint32 group,
                                                                    hxk_Bool join);

/* Events and packets. A null callback removes the registered one. */
HXK_EXPORT HXK_ReturnStatus OZNL2_RegisterEventNotificationCallback(hxk_Portset* ps, OZNL2_EventNotificationCB fn);
HXK_EXPORT HXK_ReturnStatus OZNL2_PktSkipEndpointRPF(hxk_Pkt* pkt);

HXK_EXTERN_C_END

#endif
