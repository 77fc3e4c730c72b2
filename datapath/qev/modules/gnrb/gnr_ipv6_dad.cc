// Duplicate address detection of a LIF's IPv6 addresses, as the control
// plane asks for it: probes from the unspecified address to the address's
// group at the instance's interval, and the address assigned after the
// instance's number of probes unless another node claimed it meanwhile
// (gnr_nd_input marks it duplicate); the outcome is reported to the control
// plane. Each probe run is a job its timer owns,
// cancelled with the address; a probe already firing finds its instance,
// LIF and address again, and ends when any of them went.
#include <algorithm>
#include <cstring>

#include "gnr_hxklink.h"
#include "gnr_ipv6.h"
#include "gnr_ipv6_ra.h"
#include "gnr_ipv6_pkt.h"
#include "gnr_nd.h"

namespace {

constexpr uint8_t kDadStart = 1, kDadDeclareAssigned = 2, kDadDeclareDuplicate = 3, kDadModeChanged = 4;

#define IP6F "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x"
#define IP6A(a)                                                                                              \
  (a)[0] << 8 | (a)[1], (a)[2] << 8 | (a)[3], (a)[4] << 8 | (a)[5], (a)[6] << 8 | (a)[7], (a)[8] << 8 | (a)[9], \
      (a)[10] << 8 | (a)[11], (a)[12] << 8 | (a)[13], (a)[14] << 8 | (a)[15]

struct DadJob {
  uint32_t instId;
  GnrLif* lif;  // one reference held
  uint8_t addr[kIpv6AddrLen];
  uint32_t probesSent;
};

void GnrDadTimeout(uint64_t job, uint64_t, uint64_t);

void Finish(DadJob* j) {
  GnrLifUnref(j->lif);
  GNR_Free(j);
}

// The next probe after the instance's interval; false (the job finished)
// when no timer could be had.
bool Schedule(GnrInstance* inst, DadJob* j, GnrIpv6AddrInfo* rec) {
  // An interval of 0 would fire every probe in one tick of the timer list.
  const uint32_t wait = std::max<uint32_t>(inst->dad->wt, 1);
  rec->dadTimer = GnrTimerCreate(GnrDadTimeout, wait, reinterpret_cast<uint64_t>(j), 0, 0);
  if (rec->dadTimer != nullptr) {
    rec->dadJob = j;
    return true;
  }
  rec->dadJob = nullptr;
  GNR_LOG(2, "SYS:Failed to create DAD Timer for LIF: %s", j->lif->name);
  Finish(j);
  return false;
}

// One probe, or the end of the run; the instance lock is held for reading.
// The address whose run goes on, or null when the job ends.
GnrIpv6AddrInfo* Step(GnrInstance* inst, DadJob* j) {
  GnrLif* lif = j->lif;
  if (!GnrLifOfInstance(inst, lif) || !GnrLifHasIpv6(lif)) return nullptr;
  GnrIpv6AddrInfo* rec = GnrGetIpv6Info(lif, j->addr);
  if (rec == nullptr || rec->dadJob != j) return nullptr;
  rec->dadTimer = nullptr;
  rec->dadJob = nullptr;
  if (rec->dadState == kDadDuplicate) {
    GNR_LIF_LOG(1, lif, "DAD found " IP6F " duplicate", IP6A(rec->addr));
    GnrCpDadStatusReport(lif->name, rec->addr, rec->dadState, rec->dadToken);
    return nullptr;
  }
  if (rec->dadState != kDadTentative) return nullptr;
  GnrIcmpv6SendDADNSPkt(lif, nullptr, rec->addr);
  if (++j->probesSent < inst->dad->mr) return rec;
  rec->dadState = kDadAssigned;
  GNR_LIF_LOG(1, lif, "DAD assigned " IP6F " after %u probes", IP6A(rec->addr), j->probesSent);
  GnrRaAdjustPeriodic(lif, kRaInitial);
  GnrCpDadStatusReport(lif->name, rec->addr, rec->dadState, rec->dadToken);
  return nullptr;
}

void GnrDadTimeout(uint64_t job, uint64_t, uint64_t) {
  auto* j = reinterpret_cast<DadJob*>(job);
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(j->instId);
  bool more = false;
  if (inst != nullptr) {
    GnrReadLock(inst->lock);
    GnrIpv6AddrInfo* rec = Step(inst, j);
    // Schedule finishes the job itself when it cannot go on.
    if (rec != nullptr && !Schedule(inst, j, rec)) j = nullptr;
    more = rec != nullptr;
    GnrReadUnlock(inst->lock);
  }
  GnrReadUnlock(gnrListLock);
  if (!more && j != nullptr) Finish(j);
}

void Start(GnrInstance* inst, GnrLif* lif, GnrIpv6AddrInfo* rec, const char* token) {
  // The same request again does not start another run.
  if (std::memcmp(rec->dadToken, token, kDadTokenLen) == 0) return;
  GnrDadDestroyPeriodic(rec);
  std::memcpy(rec->dadToken, token, kDadTokenLen);
  rec->dadState = kDadTentative;
  auto* j = static_cast<DadJob*>(GNR_Alloc(sizeof(DadJob)));
  if (j == nullptr) return;
  *j = DadJob{inst->id, lif, {}, 0};
  std::memcpy(j->addr, rec->addr, kIpv6AddrLen);
  lif->refCount.fetch_add(1);
  Schedule(inst, j, rec);
}

}  // namespace

void GnrDadDestroyPeriodic(GnrIpv6AddrInfo* rec) {
  if (rec->dadTimer == nullptr) return;
  const HXK_ReturnStatus st = GnrTimerRemove(rec->dadTimer);
  if (st == HXK_OK)
    Finish(static_cast<DadJob*>(rec->dadJob));
  else if (st != HXK_EALREADY)
    GNR_LOG(2, "SYS:Failed to destroy DAD Timer");
  rec->dadTimer = nullptr;
  rec->dadJob = nullptr;
}

void GnrDadStopDuplicate(GnrLif* lif, GnrIpv6AddrInfo* rec) {
  // A probe already firing sees the address duplicate and reports it.
  if (rec->dadTimer == nullptr || GnrTimerRemove(rec->dadTimer) != HXK_OK) return;
  Finish(static_cast<DadJob*>(rec->dadJob));
  rec->dadTimer = nullptr;
  rec->dadJob = nullptr;
  GNR_LIF_LOG(1, lif, "DAD found " IP6F " duplicate", IP6A(rec->addr));
  GnrCpDadStatusReport(lif->name, rec->addr, rec->dadState, rec->dadToken);
}

void GnrDadModeChange(GnrInstance* inst) {
  GnrLifForEach(
      inst,
      [](GnrLif* lif, void*) {
        for (ozn_ListLink* l = lif->v6Addrs.next; l != &lif->v6Addrs; l = l->next) {
          auto* r = reinterpret_cast<GnrIpv6AddrInfo*>(reinterpret_cast<char*>(l) - offsetof(GnrIpv6AddrInfo, link));
          if (r->kind != kV6Mcast) r->dadState = kDadNotApplicable;
        }
        return true;
      },
      nullptr);
}

void GnrDadStatusApply(GnrInstance* inst, GnrLif* lif, const uint8_t addr[16], uint8_t status, const char* token) {
  if (status == kDadModeChanged) {
    GnrDadModeChange(inst);
    return;
  }
  GnrIpv6AddrInfo* rec = GnrGetIpv6Info(lif, addr);
  if (rec == nullptr) {
    GNR_LIF_LOG(2, lif, "DAD status %u for " IP6F ", not an address of the LIF", status, IP6A(addr));
    return;
  }
  if (status == kDadStart) {
    Start(inst, lif, rec, token);
  } else if (status == kDadDeclareAssigned || status == kDadDeclareDuplicate) {
    GnrDadDestroyPeriodic(rec);
    rec->dadState = status == kDadDeclareAssigned ? kDadAssigned : kDadDuplicate;
    // Hosts hear of the prefix once an address behind it may be used.
    if (status == kDadDeclareAssigned || GnrDadStatusForSlaac(lif)) GnrRaAdjustPeriodic(lif, kRaInitial);
  }
}
