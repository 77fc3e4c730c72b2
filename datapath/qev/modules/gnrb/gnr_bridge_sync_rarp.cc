// RARP announcements of a bridge that took over: every MAC of the instance
// table is announced into each of the instance's other networks, so that
// the physical and overlay switches learn the path through this host.
#include "gnr_bridge_sync.h"
#include "gnr_hxklink.h"
#include "gnr_pkt.h"
#include "hxk/log.h"
#include "ozn_core.h"
#include "ozn_rarp.h"

namespace {

// Room for the overlay's encapsulation in front of the frame.
constexpr uint32_t kOverlayHeadroom = 50;
constexpr uint32_t kMaxVni = 0xffffffu;

bool IsOverlay(uint32_t vni) { return vni != 0 && vni <= kMaxVni; }

hxk_Pkt* BuildRarpPacket(hxk_PortID port, const uint8_t mac[6], uint16_t vlan, uint32_t vni) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st;
  if (IsOverlay(vni)) {
    st = hxk_PktAlloc(OZN_RARP_FRAME_LEN + kOverlayHeadroom, &pkt);
    if (st == HXK_OK && (st = hxk_PktPushHeadroom(pkt, kOverlayHeadroom)) != HXK_OK) {
      GNR_LOGST(2, st, "%s: %s:%d: Failed to push packet head room", "Bridge", __func__, __LINE__);
      hxk_PktRelease(pkt);
      return nullptr;
    }
    if (st == HXK_OK) {
      OZNARP_FillRARPPkt(hxk_PktFrameMappedPointerGet(pkt), mac);
      hxk_PktFrameLenSet(pkt, OZN_RARP_FRAME_LEN);
      ozn_PktFlagSet(pkt, OZN_PKT_FLAG_RARP);
    }
  } else {
    st = OZNARP_CreateRARPPkt(mac, &pkt);
  }
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "Unable to allocate RARP_PKT\n");
    return nullptr;
  }
  if (IsOverlay(vni))
    hxk_PktVNISet(pkt, vni);
  else
    hxk_PktVlanIDSet(pkt, vlan);
  hxk_PktSrcPortIDSet(pkt, port);
  return pkt;
}

// Onto the LIF's connection's transmit queue, tagged with the LIF's segment.
void EtherOutputRarpToQueue(hxk_Pkt* pkt, GnrLif* lif) {
  GnrConnection* conn = lif->conn;
  if (conn->flags.load() & kConnNoIOChains) {
    conn->txNoIOChains.fetch_add(1);
    hxk_PktRelease(pkt);
    return;
  }
  if (lif->type == kLifTypeVlan) {
    hxk_PktVNIClear(pkt);
    hxk_PktVlanIDSet(pkt, static_cast<uint16_t>(lif->lifId));
  } else {
    hxk_PktVlanIDClear(pkt);
    hxk_PktVNISet(pkt, lif->lifId);
  }
  lif->counter[kLifTxBcastPkts]++;
  lif->counter[kLifTxBytes] += hxk_PktFrameLenGet(pkt);
  GnrTxDispatchStart(pkt, lif);
}

struct Announced {
  uint8_t mac[6];
  uint16_t vlan;
  uint32_t vni;
};

// Every entry but the LIFs' MACs; what the peer told of becomes this
// host's own, seen now.
uint32_t TakeTable(BridgeFdbTable* t, Announced* out) {
  const uint64_t now = BridgeNow();
  uint32_t n = 0;
  GnrWriteLock(t->lock);
  for (uint32_t b = 0; b < kFdbBuckets; ++b)
    for (BridgeFdbEntry* e = t->bucket[b].head; e != nullptr && n < kFdbMaxEntries; e = e->next) {
      const uint8_t f = FdbFlags(e);
      if (f & kFdbLifMac) continue;
      FdbSet(e, FdbVni(e), static_cast<uint8_t>(f & ~kFdbPeer));
      __atomic_store_n(&e->lastSeen, now, __ATOMIC_RELAXED);
      std::memcpy(out[n].mac, e->mac, 6);
      out[n].vlan = e->vlan;
      out[n++].vni = FdbVni(e);
    }
  GnrWriteUnlock(t->lock);
  return n;
}

// The enabled instances, each referenced: the module lock is not held
// while they send.
uint32_t TakeEnabled(BridgeInstance** out) {
  uint32_t n = 0;
  GnrSpLock(bridgeModuleLock);
  for (ozn_ListLink* l = bridgeInstanceList.next; l != &bridgeInstanceList && n < kBridgeMaxInstances; l = l->next) {
    BridgeInstance* inst = BridgeInstanceOf(l);
    if (!inst->enabled) continue;
    BridgeRefInstance(inst);
    out[n++] = inst;
  }
  GnrSpUnlock(bridgeModuleLock);
  return n;
}

}  // namespace

uint32_t BridgeSyncSendRARP(BridgeInstance* inst, uint8_t vlanOnly, uint8_t overlayOnly) {
  auto* table = static_cast<Announced*>(GNR_Alloc(kFdbMaxEntries * sizeof(Announced)));
  if (table == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:SyncFdbEntry: Failed to alloc mem! status: %s", St(HXK_NO_MEMORY));
    return 0;
  }
  const uint32_t n = TakeTable(&inst->fdb, table);
  uint32_t sent = 0;
  // The caller holds the scope lock: the networks and their LIFs stay.
  for (uint32_t i = 0; i < n; ++i)
    for (ozn_ListLink* l = inst->networks.next; l != &inst->networks; l = l->next) {
      BridgeNetwork* net = BridgeNetworkOf(l);
      if (net->vlan == table[i].vlan && net->vni == table[i].vni) continue;
      if ((vlanOnly && IsOverlay(net->vni)) || (overlayOnly && !IsOverlay(net->vni))) continue;
      GnrLif* lif = net->lif;
      if (lif == nullptr || !(lif->state & kLifStateEnabled) || lif->conn == nullptr) continue;
      hxk_Pkt* pkt = BuildRarpPacket(lif->conn->portId, table[i].mac, net->vlan, net->vni);
      if (pkt == nullptr) continue;
      EtherOutputRarpToQueue(pkt, lif);
      ++sent;
    }
  GNR_Free(table);
  return sent;
}

void BridgeSyncRequestSendRARP(BridgeInstance* inst) {
  GnrReadLock(inst->scope);
  const uint32_t n = BridgeSyncSendRARP(inst, 0, 0);
  GnrReadUnlock(inst->scope);
  BridgeSyncCountRarpRequest();
  GNR_LOG(1, "Sent %d RARP packet(s): bridge %s", static_cast<int>(n), inst->name);
}

void BridgeSendAllRARPs(GnrConnection* conn, uint8_t force, uint8_t vlanOnly, uint8_t overlayOnly) {
  (void)force;
  if (!BridgingConfigured() || bridgeInstanceCount.load() == 0) return;
  auto** insts = static_cast<BridgeInstance**>(GNR_Alloc(kBridgeMaxInstances * sizeof(BridgeInstance*)));
  if (insts == nullptr) return;
  GnrReadLock(gnrConnectionLock);
  const uint32_t n = (conn->flags.load() & kConnDisabled) ? 0 : TakeEnabled(insts);
  for (uint32_t i = 0; i < n; ++i) {
    GnrReadLock(insts[i]->scope);
    BridgeSyncSendRARP(insts[i], vlanOnly, overlayOnly);
    GnrReadUnlock(insts[i]->scope);
    BridgeUnrefInstance(insts[i]);
  }
  GnrReadUnlock(gnrConnectionLock);
  GNR_Free(insts);
}
