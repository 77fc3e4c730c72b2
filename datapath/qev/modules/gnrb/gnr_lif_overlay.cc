// The overlay module's side of an overlay LIF and of its connection: the
// network reference the router port holds for the LIF, the network's
// multicast address, and the port's trunk that carries every network it
// references. All of it runs in the connection's dispatch world, which
// holds no router lock while it talks to the overlay module.
#include "gnr_int.h"
#include "hxk/portset_class.h"
#include "ozn_gnl2.h"

namespace {

// The router's reference kind on an overlay network.
constexpr uint32_t kRefDynamic = 1;
// A LIF that received a packet this recently keeps its reference.
constexpr uint64_t kRefIdleSec = 60;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

bool Usable(const GnrConnection* conn) { return conn != nullptr && !(conn->flags & kConnBeingRemoved); }

bool McastAddrValid(uint32_t addr) {
  if (addr == 0) return true;
  const uint8_t first = reinterpret_cast<const uint8_t*>(&addr)[0];
  // 0.0.0.1 and 0.0.0.2 mark the replication modes that need no group.
  if (addr == htonl(1) || addr == htonl(2)) return true;
  return first >= 224 && first <= 239;
}

HXK_ReturnStatus AcquirePortset(GnrLif* lif, hxk_Portset** ps) {
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(lif->conn->portId, 1, ps);
  if (st != HXK_OK)
    GNR_LIF_LOG(2, lif, "SYS:Failed to acquire %s lock for marrow=%s, portId[%d] status: %s", "Portset",
                lif->conn->switchName, lif->conn->portId, St(st));
  return st;
}

// Flags change under the instance lock; the LIF's queued reference keeps
// the instance alive.
void SetFlags(GnrLif* lif, uint32_t set, uint32_t clear) {
  GnrWriteLock(lif->inst->lock);
  lif->flags = (lif->flags & ~clear) | set;
  GnrWriteUnlock(lif->inst->lock);
}

// The reference is held: a routing LIF's pending mark gives way to it and
// its owed announcement goes out. The flags it leaves are logged, so a LIF
// found later with a stale mark shows whether this step ran.
void Referenced(GnrLif* lif, bool routing) {
  GnrWriteLock(lif->inst->lock);
  lif->flags = routing ? (lif->flags & ~kLifRefPending) | kLifOverlayRef : lif->flags | kLifOverlayRef;
  if (routing && lif->garpOwed) {
    GnrSendGARPRequest(lif->conn->portId, lif, 0, 1);
    lif->garpOwed = 0;
  }
  GNR_LIF_LOG(1, lif, "Ref'd LIF, flags=0x%x", lif->flags);
  GnrWriteUnlock(lif->inst->lock);
}

// What the dispatch world reads of a LIF that commands change under the
// instance lock meanwhile.
struct LifView {
  uint32_t flags, addr, mcastAddr;
};
LifView ViewOf(GnrLif* lif) {
  GnrReadLock(lif->inst->lock);
  const LifView v{lif->flags, lif->addr, lif->mcastAddr};
  GnrReadUnlock(lif->inst->lock);
  return v;
}

bool KeepsRef(const GnrLif* lif) {
  if (lif->arp.staticCount + lif->arp.dynamicCount != 0) return true;
  return !(lif->flags & kLifDetaching) && GnrNowSec() - lif->lastRx <= kRefIdleSec;
}

}  // namespace

HXK_ReturnStatus GnrUpdateVxlanLifLocked(GnrLif* lif, hxk_Portset* ps) {
  HXK_ReturnStatus st = OZNL2_SetNetworkMcastIP(ps, lif->lifId, lif->mcastAddr);
  if (st != HXK_OK) GNR_LIF_LOG(2, lif, "Unable to Set vxlanMcastIP Port ID[%d] status: %s", lif->conn->portId, St(st));
  return st;
}

HXK_ReturnStatus GnrUpdateVxlanLif(GnrLif* lif) {
  if (lif->inst == nullptr || !(ViewOf(lif).flags & kLifOverlayRef)) return HXK_OK;
  if (!Usable(lif->conn)) return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = AcquirePortset(lif, &ps);
  if (st != HXK_OK) return st;
  st = GnrUpdateVxlanLifLocked(lif, ps);
  hxk_PortsetRelease(ps);
  return st;
}

HXK_ReturnStatus GnrRefVxlanLifDynamic(GnrLif* lif) {
  if (lif->inst == nullptr) return (lif->flags & kLifOverlayRef) ? HXK_OK : HXK_BAD_PARAM;
  const LifView v = ViewOf(lif);
  if (v.flags & kLifOverlayRef) return HXK_OK;
  if (!Usable(lif->conn)) return HXK_BAD_PARAM;
  lif->lastRef = GnrNowSec();
  if (v.flags & kLifRouting) SetFlags(lif, kLifRefPending, 0);
  if (!McastAddrValid(v.mcastAddr)) return HXK_BAD_PARAM;
  GNR_LIF_LOG(1, lif, "Ref'ing LIF");
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = AcquirePortset(lif, &ps);
  if (st != HXK_OK) return st;
  const hxk_PortID port = lif->conn->portId;
  if ((st = OZNL2_PortRefNetwork(ps, port, lif->lifId, kRefDynamic)) != HXK_OK) {
    GNR_LIF_LOG(2, lif, "Unable to ref lif for Port ID[%d] status: %s", port, St(st));
    hxk_PortsetRelease(ps);
    return st;
  }
  if (v.addr != 0) {
    HXK_ReturnStatus pub = GnrLifAddNeighborV4(lif, ps, v.addr);
    if (pub != HXK_OK)
      GNR_LIF_LOG(2, lif, "Failed static ARP addition for marrow=%s, portId[%d], VNI[%u] status: %s",
                  lif->conn->switchName, port, lif->lifId, St(pub));
  }
  if (v.mcastAddr != 0 && (st = GnrUpdateVxlanLifLocked(lif, ps)) != HXK_OK) {
    HXK_ReturnStatus un = OZNL2_PortUnrefNetwork(ps, port, lif->lifId, kRefDynamic);
    if (un != HXK_OK) GNR_LIF_LOG(2, lif, "Unable to UNref lif for Port ID[%d] status: %s", port, St(un));
    hxk_PortsetRelease(ps);
    return st;
  }
  Referenced(lif, (v.flags & kLifRouting) != 0);
  hxk_PortsetRelease(ps);
  return HXK_OK;
}

HXK_ReturnStatus GnrUnrefVxlanLifDynamic(GnrLif* lif) {
  if (!Usable(lif->conn) || lif->inst == nullptr) return HXK_BAD_PARAM;
  if (!(ViewOf(lif).flags & kLifOverlayRef)) {
    GNR_LIF_LOG(1, lif, "Unref'ing a LIF which was already unref-ed");
    return HXK_OK;
  }
  GNR_LIF_LOG(1, lif, "Unref'ing LIF");
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = AcquirePortset(lif, &ps);
  if (st != HXK_OK) return st;
  GnrWriteLock(lif->inst->lock);
  const bool keep = KeepsRef(lif);
  const uint64_t lastRef = lif->lastRef;
  if (!keep) {
    lif->flags &= ~kLifOverlayRef;
    lif->lastRef = 0;
  }
  GnrWriteUnlock(lif->inst->lock);
  if (!keep && (st = OZNL2_PortUnrefNetwork(ps, lif->conn->portId, lif->lifId, kRefDynamic)) != HXK_OK) {
    GNR_LIF_LOG(2, lif, "Unable to UNREF network for marrow=%s, Port[%d] , VNI[%u], status=%x", lif->conn->switchName,
                lif->conn->portId, lif->lifId, st);
    GnrWriteLock(lif->inst->lock);
    lif->flags |= kLifOverlayRef;
    lif->lastRef = lastRef;
    GnrWriteUnlock(lif->inst->lock);
  }
  hxk_PortsetRelease(ps);
  return st;
}

// The overlay's part of a detach: the LIF's references go before it does.
HXK_ReturnStatus GnrLifDetachDeferredProc(GnrLif* lif) {
  GnrInstance* inst = lif->inst;
  const LifView v = inst != nullptr ? ViewOf(lif) : LifView{lif->flags, 0, 0};
  if (inst == nullptr || (v.flags & (kLifDetaching | kLifDetached)) != kLifDetaching) {
    GNR_LOG(2, "[0x%x:%s]: Invalid LIF state: gnrInstance = %p lifFlags = 0x%x", inst != nullptr ? inst->id : 0,
            lif->name, static_cast<void*>(inst), v.flags);
    return HXK_FAILURE;
  }
  if (lif->conn == nullptr) return HXK_FAILURE;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(lif->conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOG(2, "[0x%x:%s]: Failed to acquire %s lock for marrow=%s, portId[%d]: Status %s", inst->id, lif->name,
            "Portset", lif->conn->switchName, lif->conn->portId, St(st));
    if (st != HXK_NOT_FOUND) return st;
    // The port went with its switch, and the overlay's references with it:
    // left detaching, the LIF would hold its instance's deletion for ever.
    GnrWriteLock(inst->lock);
    GnrLifDetachCompleteAndFree(lif);
    GnrWriteUnlock(inst->lock);
    return HXK_OK;
  }
  const hxk_PortID port = lif->conn->portId;
  struct {
    uint32_t flag, mode;
    const char* what;
  } const refs[] = {{kLifOverlayRef, kRefDynamic, "dynamic"}, {kLifStaticRef, 2, "static"}};
  for (const auto& r : refs) {
    if (!(v.flags & r.flag)) continue;
    if ((st = OZNL2_PortUnrefNetwork(ps, port, lif->lifId, r.mode)) != HXK_OK)
      GNR_LOG(2, "[0x%x:%s]: Failed %s unref for marrow=%s, portId[%d], VNI[%u]: %s", inst->id, lif->name, r.what,
              lif->conn->switchName, port, lif->lifId, St(st));
  }
  // Otherwise the trunk keeps the address on the network and the overlay
  // goes on answering for a LIF that is gone.
  GnrLifIpOp withdraw{};
  withdraw.lif = lif;
  std::memcpy(withdraw.addr, &v.addr, sizeof v.addr);
  withdraw.family = kArpFamilyV4;
  withdraw.op = kLifIpDel;
  GnrLifIpOpPublishLocked(lif, ps, &withdraw);
  hxk_PortsetRelease(ps);
  GnrWriteLock(inst->lock);
  GnrLifDetachCompleteAndFree(lif);
  GnrWriteUnlock(inst->lock);
  return HXK_OK;
}
