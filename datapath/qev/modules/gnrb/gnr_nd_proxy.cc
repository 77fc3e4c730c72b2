// The neighbour-discovery proxy: another host's router, soliciting from the
// LIF's shared address through the uplink, asks for a neighbour of this
// host's segment. A neighbour heard here within the last seconds is
// answered for at once with its own MAC; otherwise the router solicits it
// and keeps the requester on the entry until the neighbour answers. Only a
// local neighbour is ever answered for: one known through the uplink is
// the other host's to answer.
#include <cstring>

#include "gnr_ipv6.h"
#include "gnr_nd.h"
#include "hxk/portset_class.h"

// The entry's waiter list frees and sorts both kinds of record alike.
static_assert(offsetof(GnrNdpProxyRequest, link) == offsetof(GnrArpProxyInfo, link) &&
              offsetof(GnrNdpProxyRequest, kind) == offsetof(GnrArpProxyInfo, kind) &&
              offsetof(GnrNdpProxyRequest, mac) == offsetof(GnrArpProxyInfo, mac));

namespace {

constexpr uint64_t kFreshSec = 10;

GnrNdpProxyRequest* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrNdpProxyRequest*>(reinterpret_cast<char*>(l) - offsetof(GnrNdpProxyRequest, link));
}

bool OutputActive(hxk_PortID port) {
  hxk_Bool active = HXK_FALSE;
  return port != 0 && hxk_PortIsOutputActive(port, &active) == HXK_OK && active;
}

bool Fresh(const GnrArpEntry* e) {
  return (e->state & kArpValid) && GnrNowSec() - e->resolvedAt <= kFreshSec && OutputActive(e->port);
}

bool Local(const GnrArpEntry* e) { return (e->flags & kArpLocal) != 0; }

// The advertisement a local neighbour would send the requester, from the
// neighbour's port so that the switch learns nothing new.
void Answer(GnrArpEntry* e, const uint8_t target[16], const uint8_t to[16], const uint8_t toMac[6],
            GnrDispatchQueue* q) {
  GnrLif* lif = e->lif;
  hxk_Pkt* na = GnrAllocNdpPkt(e->port, kNdAdvert, e->mac, toMac, target, to, target, kNdFlagSolicited);
  if (na == nullptr) {
    lif->counter[kLifAllocFail]++;
    return;
  }
  lif->counter[kLifIpv6NaTx]++;
  GnrEtherOutputToQueue(na, lif, q, 0);
}

}  // namespace

HXK_ReturnStatus GnrNdpProxyAdd(GnrArpEntry* e, uint8_t kind, const uint8_t target[16], const uint8_t from[16],
                                uint16_t extra, const uint8_t mac[6], uint64_t context) {
  auto* r = static_cast<GnrNdpProxyRequest*>(GNR_Alloc(sizeof(GnrNdpProxyRequest)));
  if (r == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Failed to alloc ND proxy request status: %s",
              hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->kind = kind;
  std::memcpy(r->mac, mac, 6);
  std::memcpy(r->from, from, 16);
  std::memcpy(r->target, target, 16);
  r->extra = extra;
  r->context = context;
  GnrSpLock(e->lock);
  ozn_ListAppend(&e->waiters, &r->link);
  if (kind == 1) e->state |= kArpDiWaiter;
  GnrSpUnlock(e->lock);
  return HXK_OK;
}

GnrNdpProxyRequest* GnrNdpProxyFindAndRemove(GnrArpEntry* e, uint8_t kind, const uint8_t from[16],
                                             const uint8_t mac[6], bool remove) {
  GnrNdpProxyRequest* found = nullptr;
  GnrSpLock(e->lock);
  for (ozn_ListLink* l = e->waiters.next; l != &e->waiters && found == nullptr; l = l->next) {
    GnrNdpProxyRequest* r = OfLink(l);
    if (r->kind == kind && std::memcmp(r->from, from, 16) == 0 && std::memcmp(r->mac, mac, 6) == 0) found = r;
  }
  if (found != nullptr && remove) ozn_ListUnlink(&found->link);
  GnrSpUnlock(e->lock);
  if (found == nullptr || !remove) return found;
  GNR_Free(found);
  return nullptr;
}

void GnrNdpProxyAnswerAll(GnrArpEntry* e, GnrDispatchQueue* q) {
  ozn_ListLink taken;
  ozn_ListInit(&taken);
  GnrSpLock(e->lock);
  e->requests = 0;
  ozn_ListSplice(&taken, &e->waiters);
  e->state &= ~(kArpDiWaiter | kArpProxyResolve);
  GnrSpUnlock(e->lock);
  while (!ozn_ListEmpty(&taken)) {
    GnrNdpProxyRequest* r = OfLink(taken.next);
    ozn_ListUnlink(&r->link);
    if (r->kind == kNdpProxyKind && Local(e)) Answer(e, r->target, r->from, r->mac, q);
    GNR_Free(r);
  }
}

void GnrNdProxyInput(GnrPktCtx* ctx, const GnrNdInfo& ns) {
  GnrLif* lif = ctx->inLif;
  lif->counter[kLifIpv6NsRx]++;
  const uint8_t* requesterMac = ctx->eth->src;
  uint8_t key[16];
  GnrIpv6ScopeKey(ns.target, lif->lifId, key);
  GnrReadLock(lif->arpLock);
  const GnrArpEntry* seen = GnrNdLookup(lif, 0, key);
  const bool stale = seen != nullptr && (seen->state & kArpValid) && !Fresh(seen);
  GnrReadUnlock(lif->arpLock);

  GnrWriteLock(lif->arpLock);
  GnrArpEntry* e = GnrNdLookup(lif, 0, key);
  if (e != nullptr && (e->state & kArpValid) && !stale) {
    // Known and fresh: answered for now, or not at all when the neighbour
    // sits behind the uplink.
    if (Local(e)) Answer(e, ns.target, ns.src, requesterMac, GnrDetermineTxDispatchQueue(ctx));
    GnrWriteUnlock(lif->arpLock);
    return;
  }
  const bool resolved = e != nullptr && (e->state & kArpValid);
  if (resolved && e->requests > kNdpProxyMaxRequests) GnrNdpProxyDeleteAll(e, kNdpProxyKind);
  if (e == nullptr || !(e->state & (kArpValid | kArpIncomplete))) {
    if (GnrNdAddEntry(lif, key, nullptr, kArpFlagResolve, &e) != HXK_OK) {
      GnrWriteUnlock(lif->arpLock);
      return;
    }
    e->state |= kArpProxyResolve;
  }
  const bool known = GnrNdpProxyFind(e, kNdpProxyKind, ns.src, requesterMac) != nullptr;
  // As for ARP: an entry still being resolved keeps no more requesters than
  // a resolved one would.
  if (!known && !resolved && GnrNdpProxyCount(e, kNdpProxyKind) >= kNdpProxyMaxRequests) {
    lif->counter[kLifIpv6HoldDrop]++;
    GnrWriteUnlock(lif->arpLock);
    return;
  }
  if (!known && GnrNdpProxyAdd(e, kNdpProxyKind, ns.target, ns.src, 0, requesterMac, 0) != HXK_OK) {
    GnrWriteUnlock(lif->arpLock);
    return;
  }
  if (GnrIcmpv6SendPkt(lif, ctx, nullptr, e, kIcmp6NbrSolicit, 0) != HXK_OK) {
    GnrNdpProxyDelete(e, kNdpProxyKind, ns.src, requesterMac);
  } else {
    e->requests++;
    if (stale) e->state |= kArpProbe;
  }
  GnrWriteUnlock(lif->arpLock);
}
