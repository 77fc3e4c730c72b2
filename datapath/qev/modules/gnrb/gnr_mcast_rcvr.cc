// The local receivers of a multicast routing domain's groups: LIFs of this
// host with group members behind them. The core keeps one list per group
// and calls these under the domain's receiver lock; packet worlds walk a
// list under the read lock, so a removed record is freed only after a
// grace period.
#include "gnr_mcast.h"
#include "ozn_gnl2.h"

uint16_t mRoutingDomainFreeLocalRcvrRcuCallID = OZN_RCU_CALL_NONE;

namespace {

GnrMcastRcvr* OfRcu(hxk_uint64* node) {
  return reinterpret_cast<GnrMcastRcvr*>(reinterpret_cast<char*>(node) - offsetof(GnrMcastRcvr, rcu));
}

// The list's latest expiry lives in the receiver set's owner words.
uint64_t ListExpiry(const OZNL2_VTEPInfo* set) {
  uint64_t v;
  std::memcpy(&v, set->owner, sizeof v);
  return v;
}
void SetListExpiry(OZNL2_VTEPInfo* set, uint64_t v) { std::memcpy(set->owner, &v, sizeof v); }

void Retire(GnrMcastRcvr* r) {
  if (mRoutingDomainFreeLocalRcvrRcuCallID != OZN_RCU_CALL_NONE)
    OZN_RCUCallAfterGracePeriod(mRoutingDomainFreeLocalRcvrRcuCallID, &r->rcu);
  else
    GNR_Free(r);
}

// Unlinks every receiver `drop` chooses; the set's tail and count follow.
template <typename Drop>
uint32_t Unlink(OZNL2_VTEPInfo* set, Drop drop) {
  uint32_t removed = 0;
  GnrMcastRcvr* prev = nullptr;
  for (auto* r = static_cast<GnrMcastRcvr*>(set->first); r != nullptr;) {
    GnrMcastRcvr* next = r->next;
    if (drop(r)) {
      (prev ? prev->next : *reinterpret_cast<GnrMcastRcvr**>(&set->first)) = next;
      if (set->second == r) set->second = prev;
      set->firstCount--;
      Retire(r);
      removed++;
    } else {
      prev = r;
    }
    r = next;
  }
  return removed;
}

HXK_ReturnStatus UpdateLocalRcvr(OZNL2_VTEPInfo* set, hxk_uint32, void* data) {
  const auto* u = static_cast<const GnrMcastRcvrUpdate*>(data);
  const uint64_t now = GnrNowMs();
  for (auto* r = static_cast<GnrMcastRcvr*>(set->first); r != nullptr; r = r->next) {
    if (r->key != u->key) continue;
    r->expiry = now + u->timeoutMs;
    SetListExpiry(set, r->expiry);
    return HXK_EXISTS;
  }
  auto* r = static_cast<GnrMcastRcvr*>(GNR_Alloc(sizeof(GnrMcastRcvr)));
  if (r == nullptr) return HXK_NO_MEMORY;
  r->key = u->key;
  r->created = now;
  r->expiry = now + u->timeoutMs;
  // Readers may walk the list as the record joins it.
  std::atomic_thread_fence(std::memory_order_release);
  if (set->second != nullptr)
    static_cast<GnrMcastRcvr*>(set->second)->next = r;
  else
    set->first = r;
  set->second = r;
  set->firstCount++;
  SetListExpiry(set, r->expiry);
  return HXK_OK;
}

}  // namespace

uint64_t GnrNowMs() {
  const uint64_t c = hxk_TimerMonotonicCounter(), f = gnrMonotonicCounterFrequency;
  return c / f * 1000 + c % f * 1000 / f;
}

HXK_ReturnStatus GNR_MRoutingDomainDelLocalRcvr(OZNL2_VTEPInfo* set, hxk_uint32, void* key) {
  const uint64_t k = reinterpret_cast<uint64_t>(key);
  const uint32_t n = Unlink(set, [k](const GnrMcastRcvr* r) { return k == 0 || r->key == k; });
  return n != 0 || k == 0 ? HXK_OK : HXK_NOT_FOUND;
}

void GNR_MRoutingDomainAgeLocalRcvrIter(OZNL2_VTEPInfo* set, hxk_uint32, hxk_uint32) {
  const uint64_t now = GnrNowMs();
  if (ListExpiry(set) > now)
    Unlink(set, [now](const GnrMcastRcvr* r) { return r->expiry <= now; });
  else
    Unlink(set, [](const GnrMcastRcvr*) { return true; });
}

void GNR_MRoutingDomainFreeLocalRcvrRcuFunc(hxk_uint64* node) { GNR_Free(OfRcu(node)); }

void GNR_MRoutingDomainGetMARROWInfo(OZN_MRoutingDomain*, void* data, hxk_uint32* port) {
  const auto* u = static_cast<const GnrMcastRcvrUpdate*>(data);
  const auto* lif = u != nullptr ? reinterpret_cast<const GnrLif*>(u->key) : nullptr;
  *port = lif != nullptr && lif->conn != nullptr ? lif->conn->portId : 0;
}

void GnrMcastRegisterCallbacks() {
  OZN_MRoutingDomainRcvrCallbacks cbs{};
  cbs.localUpdate = UpdateLocalRcvr;
  cbs.localDelete = GNR_MRoutingDomainDelLocalRcvr;
  cbs.localAge = GNR_MRoutingDomainAgeLocalRcvrIter;
  cbs.localGet = GNR_MRoutingDomainGetLocalRcvr;
  cbs.underlayMembership = [](hxk_uint32 port, hxk_uint32 group, hxk_uint32 join) {
    OZNL2_UpdateUnderlayMcastGroupMembership(port, group, join ? HXK_TRUE : HXK_FALSE);
  };
  cbs.routerPort = GNR_MRoutingDomainGetMARROWInfo;
  OZN_MRoutingDomainRegisterLocalRcvrCallbacks(&cbs);
  OZN_RCUDeferredCallRegister(gnrModuleID, GNR_MRoutingDomainFreeLocalRcvrRcuFunc,
                              &mRoutingDomainFreeLocalRcvrRcuCallID);
}

void GnrMcastUnregisterCallbacks() {
  OZN_MRoutingDomainRcvrCallbacks none{};
  OZN_MRoutingDomainRegisterLocalRcvrCallbacks(&none);
  if (mRoutingDomainFreeLocalRcvrRcuCallID != OZN_RCU_CALL_NONE) {
    OZN_RCUDeferredCallUnregister(mRoutingDomainFreeLocalRcvrRcuCallID);
    mRoutingDomainFreeLocalRcvrRcuCallID = OZN_RCU_CALL_NONE;
  }
}
