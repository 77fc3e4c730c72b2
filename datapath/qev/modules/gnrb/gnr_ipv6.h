// The instances' IPv6 route tables: entries on their own radix tree keyed by
// {20, 0, 0, 0, 16-byte address}, up to eight next-hop slots each, and the
// scoping that keys a link-local address by the LIF it was seen on.
#pragma once

#include "gnr_int.h"

constexpr uint32_t kIpv6AddrLen = 16;
constexpr uint32_t kRtLinkScoped = 0x2000;

// {20, 0, 0, 0, address}: the IPv6 tree's key and mask records.
struct GnrRouteKeyv6 {
  uint8_t len;
  uint8_t zero[3];
  uint8_t addr[kIpv6AddrLen];
};
static_assert(sizeof(GnrRouteKeyv6) == 20);

struct GnrNextHopv6 {
  GnrLif* lif;  // null for a blackhole
  GnrArpEntry* arp;
  std::atomic<uint64_t> refCount;
  struct {
    uint8_t len, family;  // 20, 28
    uint16_t zero;
    uint8_t addr[kIpv6AddrLen];  // zero for interface and blackhole next hops
  } address;
};

struct GnrRouteSlotv6 {
  GnrNextHopv6* nh;
  uint64_t added;  // seconds
  uint32_t flags;
};

struct GnrRouteEntryv6 {
  radix_node nodes[2];
  std::atomic<uint64_t> refCount;
  uint32_t flags;
  uint16_t prefixLen;
  uint8_t nhByte;  // high four bits: slots in use
  std::atomic<uint64_t> lookups;
  GnrRouteSlotv6 slot[kEcmpSlots];
  GnrRouteKeyv6 key;
};
inline uint32_t GnrRouteSlotsv6(const GnrRouteEntryv6* rt) { return rt->nhByte >> 4; }

// Link-local unicast, or a link-scope multicast of the solicited-node shape.
bool GnrIpv6IsScoped(const uint8_t addr[kIpv6AddrLen]);
// The address as a table key: a scoped one carries the LIF id in bytes 2-5.
void GnrIpv6ScopeKey(const uint8_t addr[kIpv6AddrLen], uint32_t lifId, uint8_t key[kIpv6AddrLen]);

// The slot of n a flow takes: forwarding hashes source then destination as
// they lie in the header, the reverse-path check zeros then the source.
uint32_t GnrIpv6EcmpIndex(const uint8_t first[kIpv6AddrLen], const uint8_t second[kIpv6AddrLen], uint32_t n);

HXK_ReturnStatus GnrRouteInitv6(GnrInstance* inst);
// Removes every route and the tree itself.
void GnrRouteCleanupv6(GnrInstance* inst);
// Removes every route; the IPv4 table stays as it is.
void GnrRouteTableFlushv6(GnrInstance* inst);
// Every next hop through the LIF, and every route left without one, goes:
// the LIF is leaving the instance. The instance lock is held for writing.
void GnrDeleteLifAssociatedRoutesLockedv6(GnrInstance* inst, GnrLif* lif);
// op kRouteOpAdd or kRouteOpDelete; the instance lock is held for writing.
// A gateway (flags kRtGateway) must lie in a connected route of the table.
HXK_ReturnStatus GnrUpdateRouteLockedv6(GnrInstance* inst, uint32_t op, uint32_t flags,
                                        const uint8_t prefix[kIpv6AddrLen], uint32_t prefixLen,
                                        const uint8_t gateway[kIpv6AddrLen], const char* lifName,
                                        uint32_t lifNameLen);
// Drops a reference, freeing the route at the last.
void GnrRouteUnrefv6(GnrRouteEntryv6* rt);
// A gateway next hop keeps the cacheable (static) neighbour it resolves to,
// referenced with its LIF, until that entry is no longer resolved; the
// forwarding path reads it under the egress LIF's neighbour lock, which
// every change takes for writing. Uncache runs as the next hop goes.
void GnrNextHopv6Cache(GnrNextHopv6* nh, const uint8_t key[kIpv6AddrLen]);
void GnrNextHopv6Uncache(GnrNextHopv6* nh);
// Longest match of addr within len bits, or null; counts the lookup.
GnrRouteEntryv6* GnrRouteLookupv6(GnrInstance* inst, const uint8_t addr[kIpv6AddrLen], uint32_t len);

// ---- a LIF's IPv6 addresses (gnr_ipv6_addr) ----
// Each configured address comes with the record of its solicited-node group.
constexpr uint8_t kV6Global = 1, kV6LinkLocal = 2, kV6LinkLif = 3, kV6Mcast = 4;
constexpr uint8_t kDadUnchecked = 0, kDadTentative = 1, kDadAssigned = 2, kDadDuplicate = 3, kDadNotApplicable = 4;
constexpr uint32_t kLifV6Never = 0, kLifV6Removed = 1, kLifV6Again = 2, kLifV6Configured = 3;
constexpr uint32_t kDadTokenLen = 64;
constexpr uint8_t kDadModeStrict = 2;

struct GnrIpv6AddrInfo {
  ozn_ListLink link;
  uint8_t addr[kIpv6AddrLen];  // as configured, never scoped
  uint8_t prefixLen;           // 128 for link-local addresses
  uint8_t kind;
  uint8_t dadState;
  char dadToken[kDadTokenLen];
  GnrTimerEntry* dadTimer;  // the next probe of a run (gnr_ipv6_dad), or null
  void* dadJob;             // what that timer owns
};

// Whether the LIF is still one of the instance's, and staying; the
// instance lock is held.
bool GnrLifOfInstance(GnrInstance* inst, const GnrLif* lif);
// The group ff02::1:ffXX:XXXX of the address's last three bytes.
void GnrIpv6SolicitedNode(const uint8_t addr[kIpv6AddrLen], uint8_t out[kIpv6AddrLen]);
inline bool GnrLifHasIpv6(const GnrLif* lif) {
  return lif->v6State == kLifV6Again || lif->v6State == kLifV6Configured;
}
// One of the LIF's own unicast addresses (not scoped), or null.
GnrIpv6AddrInfo* GnrGetIpv6Info(GnrLif* lif, const uint8_t addr[kIpv6AddrLen]);
// Whether addr is one of the LIF's solicited-node groups.
bool GnrIpv6McastAddrInfoMatch(const uint8_t addr[kIpv6AddrLen], GnrLif* lif);
// The first address of that kind, or null.
GnrIpv6AddrInfo* GnrIpv6FirstOf(GnrLif* lif, uint8_t kind);
// The source of what the LIF originates: its first global address (a link
// LIF's first link-LIF address), or null.
GnrIpv6AddrInfo* GnrIpv6SourceOf(GnrLif* lif);
// Whether some global address of the LIF passed DAD.
bool GnrDadStatusForSlaac(GnrLif* lif);
// The address the LIF solicits from; with the instance's strict DAD mode only
// one that passed DAD. Null when it has none.
GnrIpv6AddrInfo* GnrGetAssignedConfInfo(GnrLif* lif);
// op kLifIpAdd or kLifIpDel; the connection, LIF-hash and instance locks are
// held for writing. A delete takes every IPv6 address of the LIF.
HXK_ReturnStatus GnrLifIpSetLockedv6(GnrInstance* inst, GnrLif* lif, uint8_t op, const uint8_t addr[kIpv6AddrLen],
                                     uint32_t prefixLen);
// Frees every record (LIF free); the routes and neighbours went before.
void GnrCleanupIpv6AddrInfo(GnrLif* lif);
// The LIF's solicited-node groups leave the connection's filter list (a
// LIF that goes); the LIF change locks are held, and the caller applies the
// port's filter once they are released.
void GnrReleaseIpv6Groups(GnrLif* lif);

// ---- duplicate address detection (gnr_ipv6_dad) ----
// Every address of the instance's LIFs becomes not applicable.
void GnrDadModeChange(GnrInstance* inst);
// Cancels the address's pending probe; the instance lock is held for
// writing. A probe already firing finds the address gone or changed.
void GnrDadDestroyPeriodic(GnrIpv6AddrInfo* rec);
// Another node claimed the address during its run: the run ends now and the
// control plane hears of it at once (the strict DAD mode).
void GnrDadStopDuplicate(GnrLif* lif, GnrIpv6AddrInfo* rec);
