// Liveness of service VMs: once a second each proxy with liveness support
// sends its service VM a probe (an ARP request inside the normal
// encapsulation, the NSH marked as a liveness probe with a sequence
// number) and counts the probes still unanswered. Four outstanding probes
// mark the endpoint down; an answer or any traffic from the service VM
// marks it up again. Every change is reported to the control plane.
#include <cstring>

#include "lumo_pf/pf_kern.h"
#include "lumo_port.h"
#include "lumo_si_proxy.h"

namespace lumo {

namespace {

constexpr uint8_t kProbeVerTtl = 0x20;  // version 0, O bit, TTL high bits 0
constexpr uint8_t kProbeTtlLen = 0x86;  // TTL 2, 6 words
constexpr uint8_t kProbeSi = 1;
constexpr uint8_t kProbeCtl = kNshToGuest | kNshLivenessFlag;
constexpr uint32_t kDownAt = 4;  // outstanding probes that mark an endpoint down
// Each sequence number owns one bit of the 64-bit outstanding map, so the numbers must stay
// between 0 and 63.
constexpr uint8_t kSeqWrap = 64;
constexpr hxk_LockRank kTimerRank = 1;

void SetBit(uint64_t* bitmap, uint8_t bit) {
  uint64_t old = __atomic_load_n(bitmap, __ATOMIC_RELAXED);
  // A failed exchange reloads old, so the next try works on the fresh value and a bit changed
  // meanwhile by another thread is kept. The 64-bit constant is needed for bits above 31.
  while (!__atomic_compare_exchange_n(bitmap, &old, old | 1ull << bit, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}
void ClearBit(uint64_t* bitmap, uint8_t bit) {
  uint64_t old = __atomic_load_n(bitmap, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(bitmap, &old, old & ~(1ull << bit), true, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
}

// Only a change of state is reported; an endpoint that stays up or stays down gives kNone.
enum class Change { kNone, kUp, kDown };

// Judges the endpoint from the outstanding probes: down at four, or when
// it is down already and only the last probe went unanswered.
Change Judge(PelixProxyInstance* p) {
  uint64_t bitmap = __atomic_load_n(&p->outstanding, __ATOMIC_RELAXED);
  uint32_t n = uint32_t(__builtin_popcountll(bitmap));
  bool wasUp = __atomic_load_n(&p->endpointUp, __ATOMIC_RELAXED) != 0;
  Change change = Change::kNone;
  // Outstanding bits 5, 6, 7 and 8 make four and take the endpoint down. While it is down the map
  // is emptied at each check, so one unanswered probe leaves n at 1 and keeps it down, and an
  // answered one leaves 0 and brings it up.
  if (n >= kDownAt || (!wasUp && n == 1)) {
    if (wasUp) {
      hxk_LogLevel(gLumo.log, 4,
                   "Pelix Proxy: Service Endpoint with MAC: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx is down! ",
                   p->mac[0], p->mac[1], p->mac[2], p->mac[3], p->mac[4], p->mac[5]);
      change = Change::kDown;
    }
    // Emptying the map and restarting the numbers means that the next check of a down endpoint
    // sees only the one probe sent after this.
    __atomic_store_n(&p->outstanding, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&p->livenessSeq, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&p->endpointUp, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&p->stats.c[kSvmAlive], 0, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&p->endpointUp, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&p->stats.c[kSvmAlive], 1, __ATOMIC_RELAXED);
    if (!wasUp) change = Change::kUp;
  }
  // The statistics are copied last, so they show the values after a reset.
  __atomic_store_n(&p->stats.c[kSequenceNumber], __atomic_load_n(&p->livenessSeq, __ATOMIC_RELAXED),
                   __ATOMIC_RELAXED);
  __atomic_store_n(&p->stats.c[kLivenessBitmap], __atomic_load_n(&p->outstanding, __ATOMIC_RELAXED),
                   __ATOMIC_RELAXED);
  return change;
}

// The proxy lock covers only the lookup. The timer holds the portset while it uses the result, and
// looks the instance up again after letting the portset go.
PelixProxyInstance* FindLocked(const uint32_t* portID, const uint8_t mac[6]) {
  LumoPelixProxyLock();
  PelixProxyInstance* p = LUMOPelixFindInstance(portID, mac);
  LumoPelixProxyUnlock();
  return p;
}

// Numbers the next probe, marks it outstanding and sends it toward the
// SVM; a probe that cannot be sent stays outstanding.
void SendProbe(PelixProxyInstance* p) {
  uint8_t seq = __atomic_load_n(&p->livenessSeq, __ATOMIC_RELAXED);
  // The bit is set before the probe leaves. Set afterwards, it could come later than a quick
  // answer, and an answered probe would then count as lost.
  SetBit(&p->outstanding, seq);
  // After 63 the numbers start again at 0.
  __atomic_store_n(&p->livenessSeq, uint8_t((seq + 1) % kSeqWrap), __ATOMIC_RELAXED);
  if (!p->outputChain) {
    LUMO_PELIX_DP(3, "Pelix Proxy: Iochain does not exists");
    return;
  }
  hxk_Pkt* pkt = nullptr;
  HXK_ReturnStatus st = LUMOPelixCreateLivenessPkt(&pkt, p->mac, p);
  if (st != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: unable to create liveness packet: %s", hxk_StatusToString(st));
    return;
  }
  hxk_PktSrcPortIDSet(pkt, p->portID);
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, pkt);
  LUMOPelixProxyEncapToSVM(p, &list, true, seq);
  LUMO_PELIX_DP(6, "Pelix Proxy: egress injection");
  // The encapsulation may leave the list empty, and then there is nothing to send or release.
  if (hxk_PktListIsEmpty(&list)) return;
  st = hxk_PortOutputFrom(p->portID, p->outputChain, &list, 1, 0);
  if (st != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: failed to inject liveness packet: %s", hxk_StatusToString(st));
    // After a failed output the packets left in the list still have to be released here.
    hxk_PktListReleaseAllPkts(&list);
  }
}

// The timer calls this only when it does not hold the portset, so the message to the control plane
// is sent outside that lock.
void Report(Change change, bool haveVif, const char* vif) {
  if (change == Change::kNone || !haveVif) {
    LUMO_PELIX_DP(6, "Pelix Proxy: This is not SVM to up or to down");
    return;
  }
  bool up = change == Change::kUp;
  HXK_ReturnStatus st = LumoSiReportSvmStatus(vif, up ? 1 : 0);
  if (st == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, up ? "Pelix Proxy: Sent message to LCP for to_Active"
                                  : "Pelix Proxy: Sent message to LCP for to_Failure");
  } else {
    hxk_LogLevel(gLumo.log, 3, up ? "Pelix Proxy: Sending to LCP Failed for to_Active svm"
                                  : "Pelix Proxy: Sending to LCP Failed for to_Fail svm");
  }
}

}  // namespace

void LUMOPelixProxyHandleLivenessPktToSVM(LumoSiNsh* nsh, uint8_t seq) {
  memset(nsh, 0, sizeof *nsh);
  nsh->verTtl = kProbeVerTtl;
  nsh->ttlLen = kProbeTtlLen;
  nsh->mdType = kNshMdType1;
  nsh->nextProto = kNshNextEthernet;
  nsh->si = kProbeSi;
  nsh->ctl = kProbeCtl;
  // The number travels in the bits of scid[1] that kNshSeqMask covers, which is where the
  // receiving side reads it back.
  nsh->scid[1] = seq & kNshSeqMask;
}

void LUMOPelixProxyHandleLivenessPktFromSVM(PelixProxyInstance* p, LumoSiNsh* nsh) {
  uint32_t flow;
  memcpy(&flow, nsh->flowId, sizeof flow);
  // Traffic of a real flow, one with a non-zero flow id, is marked as failed while the endpoint
  // counts as down.
  if (!__atomic_load_n(&p->endpointUp, __ATOMIC_RELAXED) && flow != 0) {
    nsh->verTtl |= kNshOamBit;
    nsh->ctl = uint8_t((nsh->ctl & ~kNshActionMask) | kNshActionFailure);
  }
  if (nsh->ctl & kNshLivenessFlag) {
    // The number must be read before the lines below strip it. Clearing its bit is what makes the
    // next Judge see the probe as answered.
    ClearBit(&p->outstanding, nsh->scid[1] & kNshSeqMask);
    PelixCount(p, kFromSvmLivenessPkts);
  }
  // The flag and the number are removed from each header that passes, so probe data does not
  // travel on as part of the scid.
  nsh->ctl &= uint8_t(~kNshLivenessFlag);
  nsh->scid[1] &= uint8_t(~kNshSeqMask);
}

HXK_ReturnStatus LUMOPelixCreateLivenessPkt(hxk_Pkt** holder, const uint8_t mac[6], PelixProxyInstance* p) {
  hxk_Pkt* pkt = nullptr;
  // The overhead is allocated along with the frame and then pushed as headroom, so the
  // encapsulation headers have space in front.
  HXK_ReturnStatus st = hxk_PktAlloc(p->overhead + kPelixProbeFrameLen, &pkt);
  if (st == HXK_OK) st = hxk_PktPushHeadroom(pkt, p->overhead);
  if (st != HXK_OK) {
    LUMO_PELIX_DP(6, "Pelix Proxy: unable to allocate liveness packet");
    // The packet may exist although the headroom step failed, so it is released here. The holder
    // is written only on success.
    if (pkt) hxk_PktRelease(pkt);
    return st;
  }
  struct __attribute__((packed)) ProbeFrame {
    OZN_EthHdr eth;
    OZN_ArpHdr arp;
    uint8_t pad[18];
  };
  // The usual 14 bytes of Ethernet, 28 of ARP and 18 of padding make 60, the shortest Ethernet
  // frame without its check sequence.
  static_assert(sizeof(ProbeFrame) == kPelixProbeFrameLen);
  auto* f = reinterpret_cast<ProbeFrame*>(hxk_PktFrameMappedPointerGet(pkt));
  memset(f, 0, sizeof *f);
  memcpy(f->eth.dst, mac, 6);
  memcpy(f->eth.src, mac, 6);
  f->eth.type.Set(OZN_ETHERTYPE_ARP);
  f->arp.htype.Set(OZN_ARP_HTYPE_ETHERNET);
  f->arp.ptype.Set(OZN_ETHERTYPE_IPV4);
  f->arp.hlen = OZN_ETH_ALEN;
  f->arp.plen = 4;
  f->arp.op.Set(OZN_ARP_OP_REQUEST);
  // The service VM's own MAC is both sender and target, as in the Ethernet header. The IP
  // addresses keep the zeros of the memset.
  memcpy(f->arp.sha, mac, 6);
  memcpy(f->arp.tha, mac, 6);
  *holder = pkt;
  return HXK_OK;
}

HXK_ReturnStatus LumoPelixLivenessStart(PelixProxyInstance* p) {
  // The timer's argument points into the instance itself, so the timer has to be cancelled before
  // the instance is freed.
  HXK_ReturnStatus st = hxk_TimerSchedule(livenessTimerQueue, LUMOPelixLivenessMainTimer, &p->portID,
                                          kPelixLivenessPeriodUs, HXK_TIMER_TOLERANCE_DEFAULT, 1, gLumo.domain,
                                          kTimerRank, &p->livenessTimer);
  if (st != HXK_OK) {
    // Zero stands for no timer, which is what LUMOPelixLivenessCleanup tests.
    p->livenessTimer = 0;
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: failed to add Liveness Timer: %s", hxk_StatusToString(st));
  }
  return st;
}

void LUMOPelixLivenessMainTimer(void* arg) {
  const uint32_t portID = *static_cast<const uint32_t*>(arg);
  hxk_Portset* ps = nullptr;
  if (LUMO_PortsetAcquireByPortID(portID, 1, &ps) != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: failed to acquire the port lock for port 0x%x", portID);
    return;
  }
  uint8_t mac[6];
  if (hxk_PortClientFixedEthAddrGet(portID, mac) != HXK_OK) {
    LUMO_PELIX_DP(3, "Pelix Proxy: unable to get mac for port 0x%x", portID);
    LUMO_PortsetRelease(portID, 1, ps);
    return;
  }
  // The instance is found anew on each tick from the port and its MAC; the argument supplies only
  // the port number.
  PelixProxyInstance* p = FindLocked(&portID, mac);
  if (!p) {
    LUMO_PELIX_DP(3, "Pelix Proxy: failed to find proxy instance");
    LUMO_PortsetRelease(portID, 1, ps);
    return;
  }
  PelixCount(p, kLivenessChecksPerformed);
  // Judging comes before sending, so the new probe is not counted against the endpoint at once.
  // With nothing outstanding at first and no answers, four ticks send probes and the fifth finds
  // four bits set.
  Change change = Judge(p);
  char vif[kLumoVifIdSize] = {};
  bool haveVif = false;
  if (change != Change::kNone) {
    // The VIF lookup takes the portset itself; the instance may be gone after.
    LUMO_PortsetRelease(portID, 1, ps);
    haveVif = LUMOGetVifID(portID, vif) == HXK_OK;
    if (!haveVif) LUMO_PELIX_DP(3, "Pelix Proxy: Reverse channel failed to retrieve VIF ID for port %x", portID);
    if (LUMO_PortsetAcquireByPortID(portID, 1, &ps) != HXK_OK) {
      LUMO_PELIX_DP(3, "Pelix Proxy: failed to acquire the port lock for port 0x%x", portID);
      LUMO_PELIX_DP(3, "Pelix Proxy: Proxy config changed when lock got released for port 0x%x", portID);
      // The change is reported even though the port is gone: Judge has already stored the new
      // state and would not return the same change again.
      Report(change, haveVif, vif);
      return;
    }
    // The portset was free for a while, so the instance may have been removed or replaced. No
    // probe is sent through the old pointer unless the lookup still gives it.
    if (FindLocked(&portID, mac) != p) {
      LUMO_PortsetRelease(portID, 1, ps);
      LUMO_PELIX_DP(3, "Pelix Proxy: Proxy config changed when lock got released for port 0x%x", portID);
      Report(change, haveVif, vif);
      return;
    }
  }
  SendProbe(p);
  LUMO_PortsetRelease(portID, 1, ps);
  Report(change, haveVif, vif);
}

void LUMOPelixLivenessCleanup(PelixProxyInstance* p) {
  // An instance whose timer was never started, or was already cleaned up, has a zero handle and
  // needs nothing.
  if (!p || !livenessTimerQueue || !p->livenessTimer) return;
  if (hxk_TimerCancel(p->livenessTimer, 1) != HXK_OK) {
    if (hxk_LogGetCurrentLogLevel(LUMOLogThrottled) >= 6) {
      hxk_LogLevel(LUMOLogThrottled, 6, "Pelix Proxy: LUMO Pelix liveness timer has already been cancelled");
    }
  }
  // Cleared even when the cancel failed, so a second call stops at the first test.
  p->livenessTimer = 0;
}

}  // namespace lumo
