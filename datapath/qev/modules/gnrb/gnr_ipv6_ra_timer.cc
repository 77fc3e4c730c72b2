// When a LIF advertises: each timer is a job holding the LIF, owned by the
// timer until it fires and then by the state; a cancelled job that is
// already firing finds the state no longer naming it and ends. The packet
// world (a router solicitation) and the timer world both reach the
// schedule under the instance's read lock, so it has a lock of its own.
#include <algorithm>
#include <utility>

#include "gnr_hxklink.h"
#include "gnr_ipv6_ra.h"

namespace {

// A pending timer due this soon is not moved; a solicitation brings one
// forward to this long after the previous advertisement.
constexpr uint64_t kRaDueSoon = 4, kRaMinGap = 10, kRaLongAgo = 9;
constexpr uint32_t kRaRandomAbove = 8;

struct RaJob {
  uint32_t instId;
  GnrLif* lif;  // one reference held
  uint8_t kind;
};

void GnrRaTimeout(uint64_t job, uint64_t, uint64_t);

void Finish(RaJob* j) {
  GnrLifUnref(j->lif);
  GNR_Free(j);
}

bool AdvertisingMode(uint8_t mode) { return mode != kRaModeOff1 && mode != kRaModeOff2; }
bool Ipv6Forwarding() { return gnrglobalCfg.l3ForwardingMode == 2 || gnrglobalCfg.l3ForwardingMode == 3; }

bool LinkLocalDuplicate(GnrLif* lif) {
  for (ozn_ListLink* l = lif->v6Addrs.next; l != &lif->v6Addrs; l = l->next) {
    const auto* r = reinterpret_cast<const GnrIpv6AddrInfo*>(reinterpret_cast<const char*>(l) -
                                                             offsetof(GnrIpv6AddrInfo, link));
    if (r->kind == kV6LinkLocal && r->dadState == kDadDuplicate) return true;
  }
  return false;
}

// Periodic advertisements come at random between a third of the maximum
// interval and the maximum, so that routers on a link do not keep step.
uint32_t PeriodicWait(uint32_t m) {
  if (m <= kRaRandomAbove) return m;
  return GnrGetRandom() % (m - m / 3) + m / 3;
}

// The state's lock is held.
HXK_ReturnStatus CreateLocked(GnrLif* lif, GnrLifRaConfig* ra, uint8_t kind) {
  if (LinkLocalDuplicate(lif)) return HXK_FAILURE;
  if (!AdvertisingMode(ra->mode)) return HXK_OK;
  // A zero interval would advertise on every tick of the timer list.
  const uint32_t wait = std::max<uint32_t>(kind == kRaPeriodic ? PeriodicWait(ra->maxInterval) : kRaBurstInterval, 1);
  auto* j = static_cast<RaJob*>(GNR_Alloc(sizeof(RaJob)));
  GnrTimerEntry* t = j != nullptr ? GnrTimerCreate(GnrRaTimeout, wait, reinterpret_cast<uint64_t>(j), 0, 0) : nullptr;
  if (t == nullptr) {
    GNR_Free(j);
    GNR_LOG(2, "SYS:Failed to create RA Timer for LIF: %s", lif->name);
    return HXK_FAILURE;
  }
  *j = RaJob{lif->inst->id, lif, kind};
  lif->refCount.fetch_add(1);
  ra->timer = t;
  ra->job = j;
  ra->timerStarted = GnrNowSec();
  ra->timerDue = ra->timerStarted + wait;
  return HXK_OK;
}

// After an advertisement of the job's kind, the next one, if any.
void Next(GnrLif* lif, GnrLifRaConfig* ra, uint8_t kind) {
  if (kind == kRaPeriodic) {
    CreateLocked(lif, ra, kRaPeriodic);
    return;
  }
  if (ra->initialLeft > 0) ra->initialLeft--;
  if (ra->initialLeft > 0)
    CreateLocked(lif, ra, kind);
  else if (kind == kRaInitial)
    CreateLocked(lif, ra, kRaPeriodic);
}

void GnrRaTimeout(uint64_t job, uint64_t, uint64_t) {
  auto* j = reinterpret_cast<RaJob*>(job);
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(j->instId);
  if (inst != nullptr) {
    GnrReadLock(inst->lock);
    GnrLif* lif = j->lif;
    GnrLifRaConfig* ra = GnrLifOfInstance(inst, lif) ? lif->ra : nullptr;
    if (ra != nullptr) {
      GnrSpLock(ra->lock);
      if (ra->job == j) {
        ra->timer = nullptr;
        ra->job = nullptr;
        GnrIcmpv6SendRa(lif, nullptr);
        Next(lif, ra, j->kind);
      }
      GnrSpUnlock(ra->lock);
    }
    GnrReadUnlock(inst->lock);
  }
  GnrReadUnlock(gnrListLock);
  Finish(j);
}

void ForEachLif(GnrLif* lif, void* arg) {
  const auto* upd = static_cast<const std::pair<uint8_t, uint32_t>*>(arg);
  GnrLifRaConfig* ra = lif->ra;
  if (ra == nullptr) return;
  ra->mtu = upd->second;
  if (GnrIpv6FirstOf(lif, kV6Global) == nullptr) return;
  for (ozn_ListLink* l = ra->current.next; l != &ra->current; l = l->next)
    reinterpret_cast<GnrRaPrefix*>(reinterpret_cast<char*>(l) - offsetof(GnrRaPrefix, link))->count =
        upd->first ? 0 : kRaBurst;
  GnrRaAdjustPeriodic(lif, upd->first ? kRaInitial : kRaFinal);
}

}  // namespace

HXK_ReturnStatus GnrRaCreatePeriodic(GnrLif* lif, uint8_t kind) {
  GnrLifRaConfig* ra = lif->ra;
  if (ra == nullptr) return HXK_OK;
  GnrSpLock(ra->lock);
  const HXK_ReturnStatus st = CreateLocked(lif, ra, kind);
  GnrSpUnlock(ra->lock);
  return st;
}

HXK_ReturnStatus GnrRaAdjustPeriodic(GnrLif* lif, uint8_t kind) {
  GnrLifRaConfig* ra = lif->ra;
  if (ra == nullptr) return HXK_OK;
  if (kind != kRaFinal && !Ipv6Forwarding()) {
    GNR_LOG(2, "SYS:Forwaring mode for IPv6 not set for LIF : %s", lif->name);
    return HXK_FAILURE;
  }
  if (!AdvertisingMode(ra->mode)) return HXK_OK;
  GnrSpLock(ra->lock);
  HXK_ReturnStatus st = HXK_OK;
  if (kind != kRaPeriodic) ra->initialLeft = kRaBurst;
  if (ra->timer == nullptr) {
    st = CreateLocked(lif, ra, kind);
  } else {
    static_cast<RaJob*>(ra->job)->kind = kind;
    const uint64_t now = GnrNowSec();
    if (ra->timerDue > now + kRaDueSoon) {
      // Hosts asking get an answer soon, but never two advertisements
      // closer than the minimum gap.
      const uint64_t wait = now - ra->timerStarted > kRaLongAgo ? 0 : ra->timerStarted + kRaMinGap - now;
      if (GnrTimerRefresh(ra->timer, wait) == HXK_OK)
        ra->timerDue = now + wait;
      else
        GNR_LOG(2, "SYS:Failed to adjust RA Timer for LIF: %s", lif->name);
    }
  }
  GnrSpUnlock(ra->lock);
  return st;
}

void GnrRaDestroyPeriodic(GnrLif* lif) {
  GnrLifRaConfig* ra = lif->ra;
  if (ra == nullptr) return;
  GnrSpLock(ra->lock);
  const HXK_ReturnStatus st = ra->timer != nullptr ? GnrTimerRemove(ra->timer) : HXK_ReturnStatus{HXK_OK};
  // One already firing finds the state no longer naming its job.
  if (st == HXK_OK && ra->job != nullptr)
    Finish(static_cast<RaJob*>(ra->job));
  else if (st != HXK_OK && st != HXK_EALREADY)
    GNR_LOG(2, "SYS:Failed to destroy RA Timer for LIF: %s", lif->name);
  ra->timer = nullptr;
  ra->job = nullptr;
  GnrSpUnlock(ra->lock);
}

void GnrRaStateUpdate(uint8_t activate, uint32_t mtu) {
  std::pair<uint8_t, uint32_t> upd{activate, mtu};
  GnrInstanceForEach(
      [](GnrInstance* inst, void* arg) {
        GnrWriteLock(inst->lock);
        GnrLifForEach(
            inst,
            [](GnrLif* lif, void* a) {
              ForEachLif(lif, a);
              return true;
            },
            arg);
        GnrWriteUnlock(inst->lock);
        return true;
      },
      &upd);
}
