// Publishing an overlay LIF's addresses as static neighbour entries of the
// router's trunk port, so the overlay answers for them on the network, and
// announcing an added address on the network.
#include <cstring>

#include "gnr_int.h"
#include "gnr_nd.h"
#include "gnr_pkt.h"
#include "hxk/portset_class.h"
#include "ozn_gnl2.h"

namespace {

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

bool AllZero(const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != 0) return false;
  return true;
}

const uint8_t kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};

// The advertisement the solicitation code answers a solicitation from ::
// with goes to all nodes; an announcement claims no flag, so neighbours
// that hold another MAC for the address only mark it stale.
void AnnounceV6(GnrLif* lif, const GnrLifIpOp* rec) {
  if (lif->flags & kLifLink) return;
  GnrNdInfo from{};
  std::memcpy(from.target, rec->addr, sizeof from.target);
  hxk_Pkt* pkt = GnrNdBuildAdvert(&from, lif->mac, 0);
  if (pkt == nullptr || hxk_PktPullHeadroom(pkt, kEthHdrLen) != HXK_OK) {
    if (pkt != nullptr) hxk_PktRelease(pkt);
    lif->counter[kLifAllocFail]++;
    return;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f);
  std::memcpy(eth->dst, kAllNodesMac, sizeof eth->dst);
  std::memcpy(eth->src, lif->mac, sizeof eth->src);
  eth->type = htons(kEthTypeIpv6);
  auto* ip6 = reinterpret_cast<OZN_IPv6Hdr*>(f + kEthHdrLen);
  auto* na = reinterpret_cast<GnrNdMsg*>(f + kEthHdrLen + kIp6HdrLen);
  na->flags.Set(0);
  na->csum = 0;
  na->csum = GnrIcmpv6Csum(ip6->src, ip6->dst, na, ip6->payloadLen.Get());
  ozn_PktAttrSet(pkt, kGnrTxAttr, kTxNoUplink);
  hxk_PktSrcPortIDSet(pkt, lif->conn->portId);
  lif->counter[kLifUnsolNaTx]++;
  GnrEtherOutputToQueue(pkt, lif, nullptr, 0);
}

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
