// Publishing an overlay LIF's addresses as static neighbour entries of the
// router's trunk port, so the overlay answers for them on the network, and
// announcing an added address on the network.
#include <cstring>

#include "gnr_ipv6_pkt.h"
#include "hxk/portset_class.h"
#include "ozn_gnl2.h"

namespace {

// Carries out one queued address change of a LIF in two steps: announce an added address, then add
// or remove the matching neighbour entry on the connection's port. GnrLifIpOpDeferredProc runs
// both and acquires the portset for the second; GnrLifIpOpPublishLocked and GnrLifAddNeighborV4
// expect a caller that already has it. Publishing failures are only logged, except in
// GnrLifAddNeighborV4, which returns its status.
const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

bool AllZero(const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != 0) return false;
  return true;
}

// The unsolicited neighbour advertisement of an added IPv6 address.
void AnnounceV6(GnrLif* lif, const GnrLifIpOp* rec) { GnrIcmpv6SendUnsolicitedNA(lif, rec->addr); }

// An IPv4 add is always announced, an IPv6 one only when the record carries kLifIpOpNaAfterAdd.
void Announce(GnrLif* lif, const GnrLifIpOp* rec) {
  if (rec->op != kLifIpAdd) return;
  GnrReadLock(lif->inst->lock);
  if (rec->family == kArpFamilyV4) {
    uint32_t addr;
    std::memcpy(&addr, rec->addr, sizeof addr);
    GnrSendGARPRequest(lif->conn->portId, lif, addr, 1);
  } else if (rec->flags & kLifIpOpNaAfterAdd) {
    AnnounceV6(lif, rec);
  }
  GnrReadUnlock(lif->inst->lock);
}

}  // namespace

HXK_ReturnStatus GnrLifAddNeighborV4(GnrLif* lif, hxk_Portset* ps, uint32_t addr) {
  OZNL2_NeighborEntry e{};
  e.vni = lif->lifId;
  e.flags = OZNL2_NEIGHBOR_STATIC;
  std::memcpy(e.mac, lif->conn->mac, sizeof e.mac);
  std::memcpy(e.addr, &addr, sizeof addr);
  return OZNL2_AddNeighborEntry(ps, lif->conn->portId, &e);
}

void GnrLifIpOpPublishLocked(GnrLif* lif, hxk_Portset* ps, const GnrLifIpOp* rec) {
  GnrConnection* conn = lif->conn;
  const bool v6 = rec->family == kArpFamilyV6;
  // Zero-filled so that an IPv4 entry, which copies just 4 address bytes, leaves the rest of the
  // address clear.
  OZNL2_NeighborEntry e{};
  e.vni = lif->lifId;
  e.flags = OZNL2_NEIGHBOR_STATIC;
  std::memcpy(e.mac, conn->mac, sizeof e.mac);
  std::memcpy(e.addr, rec->addr, v6 ? 16 : 4);
  const char* what = v6 ? "ND" : "ARP";
  HXK_ReturnStatus st;
  if (rec->op == kLifIpAdd) {
    st = v6 ? OZNL2_AddNeighborEntryv6(ps, conn->portId, &e) : OZNL2_AddNeighborEntry(ps, conn->portId, &e);
    if (st != HXK_OK)
      GNR_LOG(2, "[0x%x:%s]: Failed static %s addition for marrow=%s, portId[%d], VNI[%u]: %s", lif->inst->id,
              lif->name, what, conn->switchName, conn->portId, lif->lifId, St(st));
    return;
  }
  // A detaching LIF that never had an IPv4 address arrives here with address 0, and no entry needs
  // withdrawing for it.
  if (AllZero(rec->addr, v6 ? 16 : 4)) return;
  st = v6 ? OZNL2_RemoveNeighborEntryv6(ps, conn->portId, &e) : OZNL2_RemoveNeighborEntry(ps, conn->portId, &e);
  if (st != HXK_OK)
    GNR_LOG(2, "[0x%x:%s]: Failed static %s removal for marrow=%s, portId[%d], VNI[%u]: %s", lif->inst->id, lif->name,
            what, conn->switchName, conn->portId, lif->lifId, St(st));
}

void GnrLifIpOpDeferredProc(GnrLifIpOp* rec) {
  GnrLif* lif = rec->lif;
  GnrConnection* conn = lif->conn;
  if (conn == nullptr || (conn->flags & kConnBeingRemoved) || lif->inst == nullptr) return;
  // Announce drops the instance lock before the portset is acquired, so the two are not held
  // together here. The announcement also goes out when the acquire below fails.
  Announce(lif, rec);
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOG(2, "[0x%x:%s]: Failed to acquire %s lock for marrow=%s, portId[%d]: Status %s", lif->inst->id, lif->name,
            "Portset", conn->switchName, conn->portId, St(st));
    return;
  }
  GnrLifIpOpPublishLocked(lif, ps, rec);
  hxk_PortsetRelease(ps);
}
