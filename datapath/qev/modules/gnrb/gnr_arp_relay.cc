// The ARP relay: another host's router, asking through the uplink from the
// LIF's shared address, wants a neighbour of this host's side of the
// segment. A local neighbour heard within the last seconds is answered for
// at once with its own MAC; otherwise the router asks on this host alone
// and keeps the requester on the entry until the neighbour answers. A
// neighbour known through the uplink is the other host's to answer.
#include "gnr_nd.h"
#include "gnr_pkt.h"
#include "hxk/portset_class.h"

namespace {

// A relay record's kind: a requester on another host (kind 1 is the
// designated instance's).
constexpr uint8_t kRelayKind = 2;
constexpr uint64_t kFreshSec = 10;
constexpr uint16_t kMaxRelays = 10;

bool OutputActive(hxk_PortID port) {
  hxk_Bool active = HXK_FALSE;
  return port != 0 && hxk_PortIsOutputActive(port, &active) == HXK_OK && active;
}

bool Fresh(const GnrArpEntry* e) {
  return (e->state & kArpValid) && GnrNowSec() - e->resolvedAt <= kFreshSec && OutputActive(e->port);
}

bool Local(const GnrArpEntry* e) { return (e->flags & kArpLocal) != 0; }

// The reply the neighbour would send the requester, from the neighbour's
// port so that the switch learns nothing new.
void Answer(GnrArpEntry* e, uint32_t to, const uint8_t toMac[6], GnrDispatchQueue* q) {
  GnrLif* lif = e->lif;
  uint32_t addr = 0;
  std::memcpy(&addr, e->addr, 4);
  hxk_Pkt* reply = GnrAllocArpPkt(e->port, false, e->mac, toMac, addr, to);
  if (reply == nullptr) {
    lif->counter[kLifAllocFail]++;
    return;
  }
  lif->counter[kLifArpReplyTx]++;
  ozn_PktAttrSet(reply, kGnrTxAttr, 0);
  GnrEtherOutputToQueue(reply, lif, q, 0);
}

}  // namespace

void GnrArpRelayAnswerAll(GnrArpEntry* e, GnrDispatchQueue* q) {
  while (GnrArpProxyInfo* w = GnrArpProxyLookup(e, kRelayKind)) {
    GnrSpLock(e->lock);
    ozn_ListUnlink(&w->link);
    GnrSpUnlock(e->lock);
    if (Local(e)) Answer(e, w->from, w->mac, q);
    GNR_Free(w);
  }
  GnrSpLock(e->lock);
  e->requests = 0;
  e->state &= ~kArpProxyResolve;
  GnrSpUnlock(e->lock);
}

void GnrArpRelayInput(GnrPktCtx* ctx, const GnrArpHdr* arp) {
  GnrLif* lif = ctx->inLif;
  // The VLAN's designated instance hears the other hosts' requests itself.
  if (lif->type == kLifTypeVlan && lif->designated) return;
  const uint8_t* requesterMac = arp->sha;
  GnrWriteLock(lif->arpLock);
  GnrArpEntry* e = GnrArpLookup(lif, 0, arp->tpa);
  if (e != nullptr && Fresh(e)) {
    if (Local(e)) Answer(e, arp->spa, requesterMac, GnrDetermineTxDispatchQueue(ctx));
    GnrWriteUnlock(lif->arpLock);
    return;
  }
  const bool resolved = e != nullptr && (e->state & kArpValid);
  if (resolved && e->requests > kMaxRelays) GnrArpProxyDeleteAll(e, kRelayKind);
  if (e == nullptr || !(e->state & (kArpValid | kArpIncomplete))) {
    if (GnrArpAddEntry(lif, arp->tpa, nullptr, kArpFlagResolve, &e) != HXK_OK) {
      GnrWriteUnlock(lif->arpLock);
      return;
    }
  }
  const bool known = GnrArpProxyFind(e, kRelayKind, arp->spa, requesterMac) != nullptr;
  // The drop above bounds a resolved entry's list; one still being resolved
  // would otherwise take a record for every forged requester.
  if (!known && !resolved && GnrArpProxyCount(e, kRelayKind) >= kMaxRelays) {
    lif->counter[kLifHoldDrop]++;
    GnrWriteUnlock(lif->arpLock);
    return;
  }
  e->state |= kArpProxyResolve;
  if (!known && GnrArpProxyAdd(e, kRelayKind, arp->tpa, arp->spa, 0, requesterMac, 0) != HXK_OK) {
    GnrWriteUnlock(lif->arpLock);
    return;
  }
  if (GnrSendArpRequest(lif->conn != nullptr ? lif->conn->portId : 0, ctx, lif, e, true, resolved) != HXK_OK) {
    GnrArpProxyDelete(e, kRelayKind, arp->spa, requesterMac);
  } else {
    e->requests++;
    if (resolved) e->state |= kArpProbe;
  }
  GnrWriteUnlock(lif->arpLock);
}
