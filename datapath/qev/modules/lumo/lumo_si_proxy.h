// The proxy of a service-VM port: its instance and counters, the
// encapsulation it puts around guest frames toward the service VM, the
// two-level table of instances, the liveness probes and the packet paths;
// and the service-insertion port records and port properties that make
// proxies (guest ports get classifier stages instead).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/gns.h"
#include "hxk/port.h"
#include "hxk/timer.h"
#include "lumo_log.h"
#include "lumo_si_internal.h"
#include "ozn_wire_tunnel.h"

namespace lumo {

// Packet-path messages go to the throttled service-insertion datapath log
// and are formatted only when its level admits them.
#define LUMO_PELIX_DP(level, ...)                                                   \
  do {                                                                              \
    if (hxk_LogGetCurrentLogLevel(LUMOPelixLogDatapathThrottled) >= (level))        \
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, (level), __VA_ARGS__);            \
  } while (0)

// ---- the encapsulation toward a service VM (78 bytes before the guest frame) ----
//
//    0 +------------------------------------------+
//      | Ethernet: dst = src = the SVM's MAC,     |
//      | type 0x0800                              |
//   14 +------------------------------------------+
//      | IPv4 0x45, DF, TTL 2, UDP,               |
//      | 10.0.0.1 -> 10.0.0.2                     |
//   34 +------------------------------------------+
//      | UDP: source 1025 + flow hash, dst 6081,  |
//      | checksum 0                               |
//   42 +------------------------------------------+
//      | Geneve: options 7 words, proto 0x6558,   |
//      | VNI 0                                    |
//   50 +------------------------------------------+
//      | option class 0x0104, type 0x26, 6 words  |
//   54 +------------------------------------------+
//      | the NSH block (24 bytes)                 |
//   78 +------------------------------------------+
//      | the guest frame ...
struct __attribute__((packed)) PelixEncapHdr {
  OZN_EthHdr eth;
  OZN_IPv4Hdr ip;
  OZN_UdpHdr udp;
  OZN_GeneveHdr geneve;
  OZN_GeneveOptHdr opt;
  LumoSiNsh nsh;
};
static_assert(sizeof(PelixEncapHdr) == 78);
constexpr uint32_t kPelixOverhead = sizeof(PelixEncapHdr);
constexpr uint32_t kPelixTemplateLen = offsetof(PelixEncapHdr, nsh);  // 54
constexpr uint32_t kPelixNshOffset = offsetof(PelixEncapHdr, nsh);
constexpr uint8_t kPelixOptType = 0x26;
constexpr uint16_t kPelixOptClass = 0x0104;
constexpr uint32_t kPelixOuterSrc = 0x0a000001;  // 10.0.0.1
constexpr uint32_t kPelixOuterDst = 0x0a000002;  // 10.0.0.2
constexpr uint8_t kPelixOuterTtl = 2;
constexpr uint16_t kPelixSrcPortBase = 1025;
constexpr uint64_t kPelixSrcPortDivisor = 285956131295006ull;  // (2^64 - 1) / 64509
constexpr uint32_t kPelixMaxFrame = 65535;

// NSH byte 8 and 19 as the proxy reads them.
constexpr uint8_t kNshLivenessFlag = 0x20;
constexpr uint8_t kNshActionFailure = 4;
constexpr uint8_t kNshSeqMask = 0x3f;

// ---- the instance ----
enum PelixProxyCounter : uint32_t {
  kRxFromSvm,
  kRxFromIochain,
  kToSvmLivenessPkts,
  kFromSvmLivenessPkts,
  kBadEncapHdr,  // returned: outer IPv4, Geneve or NSH header not as sent
  kNativeLengthPatchFail,
  kBadEthHdr,
  kQuench,
  kGetNshFail,
  kIngressInjectFail,
  kCopyFail,
  kNshTtlExpired,
  kZeroSi,
  kUnknownNextHop,
  kSetNshFail,
  kPushHeadroomFail,
  kInsufficientDecapBytes,
  kInsufficientSpfBytes,
  kInsufficientMapBytes,
  kPartialCopy,
  kLivenessChecksPerformed,
  kSvmAlive,
  kSequenceNumber,
  kLivenessBitmap,
  kPelixProxyCounters
};
// Copied to user space as it stands (192 bytes).
struct PelixProxyStats {
  uint64_t c[kPelixProxyCounters];
};
static_assert(sizeof(PelixProxyStats) == 192);

struct PelixProxyInstance {
  uint8_t headerTemplate[kPelixTemplateLen];
  uint32_t portID;  // the liveness timer's argument is its address
  hxk_IOChainHandle inputChain;
  hxk_IOChainHandle outputChain;
  hxk_IOChainHandle dummyInput;
  hxk_IOChainHandle dummyOutput;
  uint32_t mode;
  uint32_t overhead;
  uint32_t csumSeed;
  uint64_t unquenched;
  uint8_t proxyDecrementsSi;
  uint8_t livenessSupport;
  uint8_t endpointUp;
  uint8_t livenessSeq;
  uint64_t outstanding;
  uint8_t mac[6];
  LumoSiLink link;
  PelixProxyStats stats;
  hxk_Timer livenessTimer;
};

inline void PelixCount(PelixProxyInstance* p, PelixProxyCounter c, uint64_t n = 1) {
  __atomic_add_fetch(&p->stats.c[c], n, __ATOMIC_RELAXED);
}

extern hxk_TimerQueue livenessTimerQueue;
extern hxk_PktAttrHandle fcPktAttrHandle;

// ---- the proxy table and instances ----
HXK_ReturnStatus LUMOPelixProxyGlobalInit();
HXK_ReturnStatus LUMOPelixProxyGlobalFini();
HXK_ReturnStatus LUMOPelixProxyInit_locked(PelixProxyInstance** holder, uint32_t portID, const uint8_t mac[6],
                                           hxk_IOChainHandle input, hxk_IOChainHandle dummyInput,
                                           hxk_IOChainHandle output, hxk_IOChainHandle dummyOutput);
HXK_ReturnStatus LUMOPelixProxyUpdateFromCfg(PelixProxyInstance* p, const SIStaticProxyConfig* cfg);
PelixProxyInstance* LUMOPelixProxyUnregister(const uint8_t mac[6], uint32_t portID);
// The caller holds the proxy lock (LumoPelixProxyLock).
PelixProxyInstance* LUMOPelixFindInstance(const uint32_t* portID, const uint8_t mac[6]);
uint32_t LUMOPelixGetNumProxyEntries();
void LUMOPelixProxyFree(PelixProxyInstance** holder);
void LumoPelixProxyLock();
void LumoPelixProxyUnlock();
// The template's IPv4 checksum seed: bytes 14-15 and 18-33 summed.
void LumoPelixBuildTemplate(PelixProxyInstance* p);

// ---- packet paths ----
HXK_ReturnStatus LUMOPelixProxyProcessPacketsToSVM(PelixProxyInstance* p, hxk_PktList* list);
// The traceflow observation of the traced packet in *holder, received
// (kSiTfReceive, with the instance's MAC) or forwarded (kSiTfForward, with
// its NSH and next hop); the packet is released when it fails, and a copy
// may take its place.
HXK_ReturnStatus LUMOPelixProxyReportTF(PelixProxyInstance* p, hxk_Pkt** holder, uint32_t kind);
HXK_ReturnStatus LUMOPelixProxyProcessPacketsFromSVM(PelixProxyInstance* p, hxk_PktList* list);
HXK_ReturnStatus LUMOPelixProxyEncapToSVM(PelixProxyInstance* p, hxk_PktList* list, bool probe, uint8_t seq);
HXK_ReturnStatus LUMOPelixProxyNSHForward(PelixProxyInstance* p, LumoSiNsh* nsh, uint8_t nextHop[6], bool forceDec);
HXK_ReturnStatus LUMOPelixProxyMakeWriteable(PelixProxyInstance* p, hxk_PktList* list, uint16_t headroom,
                                             uint16_t mapped);
// 1025 plus the flow hash of the return MAC and flow id.
uint16_t LumoPelixSrcPort(const LumoSiNsh& nsh);
// The checks of a frame returned by the SVM (frame length, mapped bytes,
// outer headers, NSH); null when it may be used, else why not.
const char* LumoPelixCheckReturned(const PelixProxyInstance* p, const uint8_t* frame, uint32_t len,
                                   uint32_t mapped, PelixProxyCounter* counter);

// ---- liveness ----
constexpr uint32_t kPelixProbeFrameLen = 60;
constexpr int64_t kPelixLivenessPeriodUs = 1000000;
void LUMOPelixLivenessMainTimer(void* portIDAddr);
HXK_ReturnStatus LUMOPelixCreateLivenessPkt(hxk_Pkt** holder, const uint8_t mac[6], PelixProxyInstance* p);
void LUMOPelixProxyHandleLivenessPktToSVM(LumoSiNsh* nsh, uint8_t seq);
void LUMOPelixProxyHandleLivenessPktFromSVM(PelixProxyInstance* p, LumoSiNsh* nsh);
void LUMOPelixLivenessCleanup(PelixProxyInstance* p);
HXK_ReturnStatus LumoPelixLivenessStart(PelixProxyInstance* p);

// ---- port records and stages ----
struct PelixClassifierPort;  // lumo_si_class.h
struct PelixPort {
  uint64_t portID;
  hxk_IOChainHandle stage[6];  // slots 1-6
  PelixClassifierPort* classifier;
  PelixProxyInstance* proxy;
};
extern hxk_NCSClient pelixPortNcsHandle;

HXK_ReturnStatus LUMOPelixIOChainInstall(uint32_t portID, bool guest);
HXK_ReturnStatus LUMOPelixIOChainInstallGVM(uint32_t portID, const uint8_t mac[6], PelixPort* rec);
HXK_ReturnStatus LUMOPelixIOChainRemove(uint32_t portID);
void LUMOPelixIOChainStageRemove(uint32_t portID, hxk_IOChainHandle handle);
HXK_ReturnStatus LUMOGetPelixPort(uint32_t portID, PelixPort** out, bool create);
HXK_ReturnStatus LUMOPelixIocActivate();
void LUMOPelixIocDeactivate();
bool LUMOPelixPortIsEnabled(uint32_t portID);
HXK_ReturnStatus LUMOPelixGetSvmStats(uint32_t portID, PelixProxyStats** out);

// ---- port properties ----
constexpr const char* kPelixKeyGvm = "com.talvor.port.extraConfig.serviceInsertion.gvm";
constexpr const char* kPelixKeySvm = "com.talvor.port.extraConfig.serviceInsertion.svm";
HXK_ReturnStatus LUMOGnsPropActivate();
void LUMOGnsPropDeactivate();
HXK_ReturnStatus LUMOPelixPortPropSet(void* ctx, uint32_t portID, const char* key);
HXK_ReturnStatus LUMOPelixPortPropClear(void* ctx, uint32_t portID, const char* key);

}  // namespace lumo
