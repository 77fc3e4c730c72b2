// BRIDGE FDB UPDATE: the MACs a bridge on another host learned, sent on by
// the agent. Each is announced by a RARP from the router port, so that the
// segment's switches learn where the MAC now lives; an update without
// entries asks for the bridge's table again.
#include "gnr_bridge.h"
#include "gnr_bridge_msg.h"
#include "gnr_hxklink.h"
#include "hxk/port.h"
#include "ozn_rarp.h"

namespace {

constexpr uint32_t kYieldEvery = 64;
constexpr uint16_t kAnyVlan = 0xffff;
constexpr uint32_t kAnyVni = 0xffffffff;

// The RARP goes into the router port tagged with its segment: the port is
// a trunk, so an untagged frame would reach no VLAN or overlay network.
void SendRarp(hxk_PortID port, const uint8_t mac[6], uint16_t vlan, uint32_t vni) {
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = OZNARP_CreateRARPPkt(mac, &pkt);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CP:Bridge FDB Update: no RARP for port 0x%x: %s", port, St(st));
    return;
  }
  if (vni != 0)
    hxk_PktVNISet(pkt, vni);
  else
    hxk_PktVlanIDSet(pkt, vlan);
  hxk_PktSrcPortIDSet(pkt, port);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  if ((st = hxk_PortInputDeferred(port, &list)) != HXK_OK)
    GNR_LOGST(2, st, "CP:Bridge FDB Update: RARP not sent on port 0x%x: %s", port, St(st));
}

// Announces the entry's MAC on its own segment, once for every network of
// the bridge that is not that segment.
void Announce(BridgeInstance* inst, const BridgeFdbAdded& e) {
  const uint16_t vlan = Be16(e.vlan);
  const uint32_t vni = Be32(e.vni) & 0xffffffu;
  uint32_t others = 0;
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks; l = l->next) {
    const BridgeNetwork* net = BridgeNetworkOf(l);
    if (net->vlan != vlan && net->vni != vni) others++;
  }
  GnrReadUnlock(inst->lock);
  for (uint32_t i = 0; i < others; ++i) {
    BridgeInstance* owner = nullptr;
    GnrLif* lif = BridgeGetLifByVniAndType(vni != 0 ? vni : vlan, vni != 0 ? kLifTypeOverlay : kLifTypeVlan, &owner);
    if (lif == nullptr) return;
    if ((lif->flags & kLifBridge) && lif->conn != nullptr) SendRarp(lif->conn->portId, e.mac, vlan, vni);
    BridgeReleaseLif(owner);
  }
}

}  // namespace

void GnrCpProcessBridgeFdbUpdateMessage(const GnrCpView& tlv) {
  const auto* h = tlv.At<BridgeFdbUpdateHdr>();
  if (h == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t instId = Be32(h->instanceId), bridgeId = Be32(h->bridgeId);
  const uint16_t numDel = Be16(h->numDel), numAdd = Be16(h->numAdd);
  if (gnrExtendedLog)
    GNR_LOG(1, "CP:Received Bridge FDB Update: [I:0x%x], bridgeId = %u, numAdd = %d", instId, bridgeId, numAdd);
  GnrReadLock(gnrListLock);
  GnrInstance* router = GNRGetInstanceById(instId);
  const bool local = router != nullptr && router->type == kInstTypeLocal;
  GnrReadUnlock(gnrListLock);
  if (router == nullptr || local) {
    if (router == nullptr)
      GNR_LOG(2, "CP:Bridge FDB Update: [I:0x%x] not found", instId);
    else
      GNR_LOG(1, "CP:Bridge FDB Update: [I:0x%x] is Local Only\n", instId);
    return;
  }
  BridgeInstance* inst = BridgeGetInstanceByName(&bridgeId, kBridgeById);
  if (inst == nullptr) {
    GNR_LOG(2, "CP:Bridge FDB Update: bridge id %d not found", static_cast<int>(bridgeId));
    return;
  }
  if (numAdd == 0 && numDel == 0) {
    // The agent forgets the bridge's entries and takes this host's again.
    GnrCpBridgeFdbFlush(instId, bridgeId, kAnyVlan, kAnyVni);
    BridgeUploadFdbTable(instId);
    BridgeUnrefInstance(inst);
    return;
  }
  // 64-bit sums: a count past the bytes is caught, never wrapped.
  uint64_t off = sizeof(BridgeFdbUpdateHdr) + uint64_t{numDel} * sizeof(BridgeFdbDeleted);
  for (uint32_t i = 0; i < numAdd; ++i, off += sizeof(BridgeFdbAdded)) {
    if (off + sizeof(BridgeFdbAdded) > tlv.len) {
      GNR_LOG(2, "CP:Error in message parsing processed length is greater than total message length");
      GnrCpMalformed();
      break;
    }
    Announce(inst, *tlv.At<BridgeFdbAdded>(static_cast<uint32_t>(off)));
    if ((i + 1) % kYieldEvery == 0) hxk_WorldYield();
  }
  BridgeUnrefInstance(inst);
}
