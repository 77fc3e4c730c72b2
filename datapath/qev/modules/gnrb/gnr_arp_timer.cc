// Timers of neighbour entries: the one-second retry of a resolution, which
// gives up after three timeouts and answers the held packets with ICMP (or
// ICMPv6) errors, and the expiry of a resolved entry after ten minutes. Each
// armed timer holds a reference on its entry.
#include "gnr_ipv6_pkt.h"
#include "gnr_nd.h"
#include "hxk/pkt.h"

namespace {

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// The three timeouts are up: the held packets learn the host is not there.
void GiveUp(GnrLif* lif, GnrArpEntry* e, GnrInstance* inst) {
  e->timer = nullptr;
  hxk_PktList held;
  hxk_PktListInit(&held);
  GnrSpLock(e->lock);
  hxk_PktListAppend(&held, e->holdQ);
  GnrSpUnlock(e->lock);
  const bool v4 = e->family != kArpFamilyV6;
  GnrArpDeleteEntry(lif, e);
  GnrWriteUnlock(lif->arpLock);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&held)) {
    if (v4)
      GnrIcmpHostUnreachable(lif, p);
    else
      GnrIcmpv6SendPkt(lif, nullptr, p, nullptr, kIcmp6Unreach, kIcmp6AddrUnreach);
    hxk_PktRelease(p);
    inst->heldPkts.fetch_sub(1);
  }
}

void Retry(GnrLif* lif, GnrArpEntry* e, GnrInstance* inst, bool verbose) {
  const uint8_t* b = e->addr;
  if (verbose)
    GNR_LOG(1, "[0x%x:%s:%d] ARP request timed out for %u.%u.%u.%u, retries = %d of %d, state 0x%x", inst->id,
            lif->name, static_cast<int>(lif->type), b[0], b[1], b[2], b[3], e->retries + 1, kArpMaxRetries, e->state);
  if (++e->retries >= kArpMaxRetries) {
    GiveUp(lif, e, inst);
    return;
  }
  GnrCreateArpTimer(e, kArpRetrySec, kArpTimerRetry, inst);
  const bool localOnly = !lif->designated && (e->state & kArpProxyResolve);
  // An IPv6 entry is asked for by solicitation, never by an ARP request.
  if (e->family == kArpFamilyV6)
    GnrIcmpv6SendPkt(lif, nullptr, nullptr, e, kNdSolicit, 0);
  else if (GnrArpSendRequest(lif, e, localOnly) != HXK_OK && inst->tun.dpLogLevel != 0)
    GNR_LOG(2, "[0x%x:%s:%d] Failed to send arp request: %u.%u.%u.%u", inst->id, lif->name,
            static_cast<int>(lif->type), b[0], b[1], b[2], b[3]);
  GnrWriteUnlock(lif->arpLock);
}

}  // namespace

HXK_ReturnStatus GnrCreateArpTimer(GnrArpEntry* e, uint32_t seconds, uint32_t kind, GnrInstance* inst) {
  e->refCount.fetch_add(1);
  GnrTimerEntry* t = GnrTimerCreate(GnrArpTimeout, seconds, reinterpret_cast<uint64_t>(e), kind,
                                    reinterpret_cast<uint64_t>(inst));
  if (t == nullptr) {
    const uint8_t* b = e->addr;
    GNR_LOG(2, "SYS:Failed to add Arp Timer(rc = %d) for ip %u.%u.%u.%u", static_cast<int>(HXK_FAILURE), b[0], b[1],
            b[2], b[3]);
    e->refCount.fetch_sub(1);
    return HXK_FAILURE;
  }
  e->timer = t;
  return HXK_OK;
}

HXK_ReturnStatus GnrArpCancelTimer(GnrArpEntry* e) {
  GnrInstance* inst = e->lif->inst;
  HXK_ReturnStatus st = GnrTimerRemove(e->timer);
  e->timer = nullptr;
  if (st == HXK_OK) {
    GnrArpEntryUnref(e);
    return HXK_OK;
  }
  // Firing now: the callback keeps its reference and ends on its own.
  if (st == HXK_EALREADY) {
    inst->arpTimerRace.fetch_add(1);
    return st;
  }
  const uint8_t* b = e->addr;
  GNR_LOG(2, "SYS:Failed to remove timer: %u.%u.%u.%u (state=0x%x) status: %s", b[0], b[1], b[2], b[3], e->state,
          St(st));
  return st;
}

void GnrArpTimeout(uint64_t entry, uint64_t kind, uint64_t instArg) {
  auto* e = reinterpret_cast<GnrArpEntry*>(entry);
  auto* inst = reinterpret_cast<GnrInstance*>(instArg);
  GnrReadLock(inst->lock);
  const bool verbose = inst->tun.dpLogLevel >= 3;
  // A deleted entry's LIF may be gone: only the entry is still ours.
  if (e->state & kArpDeleted) {
    if (verbose)
      GNR_LOG(1, "[0x%x] ARP entry for %u.%u.%u.%u, is deleted. retries = %d of %d, state 0x%x", inst->id, e->addr[0],
              e->addr[1], e->addr[2], e->addr[3], e->retries + 1, kArpMaxRetries, e->state);
  } else {
    GnrLif* lif = e->lif;
    if (lif->state != kLifStateEnabled && inst->tun.dpLogLevel != 0)
      GNR_LOG(2, "[0x%x:%s:%d] Gnr LIF is going away!!!", inst->id, lif->name, static_cast<int>(lif->type));
    GnrWriteLock(lif->arpLock);
    if (kind == kArpTimerRetry && (e->state & kArpIncomplete)) {
      Retry(lif, e, inst, verbose);
    } else {
      if (kind == kArpTimerExpiry && (e->state & kArpValid)) {
        e->timer = nullptr;
        GnrArpDeleteEntry(lif, e);
      } else {
        GNR_LOG(2, "SYS:Unhandled timeout: %p: rc = %d state = 0x%x (%u.%u.%u.%u)", static_cast<void*>(e),
                static_cast<int>(kind), e->state, e->addr[0], e->addr[1], e->addr[2], e->addr[3]);
      }
      GnrWriteUnlock(lif->arpLock);
    }
  }
  GnrArpEntryUnref(e);
  inst->arpTimerRace.store(0);
  GnrReadUnlock(inst->lock);
}
