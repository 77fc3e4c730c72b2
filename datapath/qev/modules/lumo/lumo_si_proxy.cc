// Proxy instances of service-VM ports: the subsystem's set-up, the table of
// instances by MAC then port ID, and the configuration that unquenches an
// instance once a native-mode proxy configuration exists for its MAC.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_proxy.h"

namespace lumo {

hxk_TimerQueue livenessTimerQueue;
hxk_PktAttrHandle fcPktAttrHandle;

namespace {

constexpr hxk_LockRank kProxyLockRank = 51;
constexpr uint32_t kProxyBuckets = 256;
constexpr const char* kFcAttrName = "com.talvor.net.fc";
constexpr uint32_t kFcAttrVersion = 1;
constexpr uint32_t kFcAttrSize = 392;
constexpr uint64_t kTfAttrId = 0x3e8f6798adcf2307ull;

struct PelixProxyMacEntry {
  uint8_t mac[6];
  LumoSiLink link;
  LumoHashTable* ports;
};

struct {
  LumoHashTable* macs;
  hxk_Spinlock lock;
} Pelix_proxy_global;
bool fcPktAttrRegistered;
uint64_t tfPktAttrProxyHandle, tfPktAttrProxyRegHandle;

#define MACFMT "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx"
#define MACARG(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

HXK_ReturnStatus RegisterFcAttr() {
  HXK_ReturnStatus st = hxk_PktAttrRegister(kFcAttrName, kFcAttrVersion, kFcAttrSize, &fcPktAttrHandle);
  if (st == HXK_EXISTS) st = hxk_PktAttrFind(kFcAttrName, &fcPktAttrHandle);
  else fcPktAttrRegistered = st == HXK_OK;
  uint32_t version = 0;
  if (st == HXK_OK && (hxk_PktAttrVersionGet(fcPktAttrHandle, &version) != HXK_OK || version != kFcAttrVersion)) {
    st = HXK_VERSION_MISMATCH_MAJOR;
  }
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: Failed to acquire FC packet attribute handle: %s", hxk_StatusToString(st));
    if (fcPktAttrRegistered) hxk_PktAttrDeregister(fcPktAttrHandle);
    fcPktAttrRegistered = false;
    fcPktAttrHandle = 0;
  }
  return st;
}

void DeregisterFcAttr() {
  if (fcPktAttrRegistered) {
    HXK_ReturnStatus st = hxk_PktAttrDeregister(fcPktAttrHandle);
    if (st != HXK_OK) hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: %s", hxk_StatusToString(st));
  }
  fcPktAttrRegistered = false;
  fcPktAttrHandle = 0;
}

HXK_ReturnStatus MakeTimerQueue() {
  if (livenessTimerQueue) return HXK_OK;
  hxk_TimerQueueCreateProps props{};
  hxk_NameInitialize(&props.name, "LUMO Pelix Liveness Timer Queue");
  props.moduleID = gLumo.module;
  props.heapID = gLumo.moduleHeap;
  HXK_ReturnStatus st = hxk_TimerQueueCreate(&props, &livenessTimerQueue);
  if (st != HXK_OK) {
    livenessTimerQueue = nullptr;
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: failed to create timer queue: %s", hxk_StatusToString(st));
  }
  return st;
}

PelixProxyMacEntry* FindMac(const uint8_t mac[6]) {
  return static_cast<PelixProxyMacEntry*>(LumoStrTableFind(Pelix_proxy_global.macs, reinterpret_cast<const char*>(mac)));
}

void DropMac(PelixProxyMacEntry* m) {
  LumoStrTableUnlink(Pelix_proxy_global.macs, m);
  LUMOHashRelease(m->ports);
  LUMOFree(m);
}

// The instance joins the MAC's level-2 table (made with the MAC's entry
// when the MAC is new); an instance of the same port already there takes
// the new stage handles instead and the new one is freed.
HXK_ReturnStatus Register(PelixProxyInstance** holder, PelixProxyInstance* p, bool* kept) {
  *kept = false;
  PelixProxyMacEntry* m = FindMac(p->mac);
  if (m) {
    auto* old = static_cast<PelixProxyInstance*>(LumoStrTableFind(m->ports, reinterpret_cast<const char*>(&p->portID)));
    if (old) {
      hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: not re-registering proxy instance for portID 0x%x", p->portID);
      old->inputChain = p->inputChain;
      old->outputChain = p->outputChain;
      old->dummyInput = p->dummyInput;
      old->dummyOutput = p->dummyOutput;
      LUMOFree(p);
      *kept = true;
      return HXK_OK;
    }
    hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: registering proxy instance for second portID 0x%x", p->portID);
  } else {
    m = static_cast<PelixProxyMacEntry*>(LUMOAlloc(sizeof *m));
    if (!m) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: failed to allocate proxy instance for MAC " MACFMT, MACARG(p->mac));
      LUMOFree(p);
      return HXK_FAILURE;
    }
    memcpy(m->mac, p->mac, 6);
    m->link.next = m->link.prev = &m->link;
    LumoStrTableAppend(Pelix_proxy_global.macs, m);
    HXK_ReturnStatus st = LUMOHashAllocKeySize(gLumo.moduleHeap, kProxyBuckets, offsetof(PelixProxyInstance, portID),
                                               sizeof p->portID, offsetof(PelixProxyInstance, link), &m->ports);
    if (st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: unable to initialize classifier lookup table");
      LumoStrTableUnlink(Pelix_proxy_global.macs, m);
      LUMOFree(m);
      LUMOFree(p);
      return st;
    }
  }
  *holder = p;
  LumoStrTableAppend(m->ports, p);
  return HXK_OK;
}

bool UpdateOne(LumoHashTable*, void* entry, void* ctx) {
  auto* p = static_cast<PelixProxyInstance*>(entry);
  if (__atomic_load_n(&p->unquenched, __ATOMIC_ACQUIRE)) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: not updating proxy instance for portID 0x%x (already unquenched)",
                 p->portID);
    return true;
  }
  if (LUMOPelixProxyUpdateFromCfg(p, static_cast<const SIStaticProxyConfig*>(ctx)) == HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: updating proxy configuration for portID 0x%x", p->portID);
  } else {
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: failed updating proxy instance for portID 0x%x (already unquenched)",
                 p->portID);
  }
  return true;
}

}  // namespace

void LumoPelixProxyLock() { hxk_SpinlockLock(Pelix_proxy_global.lock); }
void LumoPelixProxyUnlock() { hxk_SpinlockUnlock(Pelix_proxy_global.lock); }

HXK_ReturnStatus LUMOPelixProxyGlobalInit() {
  Pelix_proxy_global = {};
  fcPktAttrRegistered = false;
  HXK_ReturnStatus st = RegisterFcAttr();
  if (st != HXK_OK) return st;
  tfPktAttrProxyHandle = tfPktAttrProxyRegHandle = kTfAttrId;
  st = LumoCreateSPLock(kProxyLockRank, "lumo.pelix.proxy.gbllock", nullptr, &Pelix_proxy_global.lock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: unable to create proxy spinlock");
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: unable to initialize proxy lock");
    DeregisterFcAttr();
    return st;
  }
  st = LUMOHashAllocKeySize(gLumo.moduleHeap, kProxyBuckets, offsetof(PelixProxyMacEntry, mac), 6,
                            offsetof(PelixProxyMacEntry, link), &Pelix_proxy_global.macs);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: unable to initialize classifier lookup table");
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: unable to initialize proxy hash map");
    LumoDestroySPLock(&Pelix_proxy_global.lock);
    DeregisterFcAttr();
    return st;
  }
  st = MakeTimerQueue();
  if (st != HXK_OK) {
    LUMOHashRelease(Pelix_proxy_global.macs);
    Pelix_proxy_global.macs = nullptr;
    LumoDestroySPLock(&Pelix_proxy_global.lock);
    DeregisterFcAttr();
    return st;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: proxy submodule initialied (%s)", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus LUMOPelixProxyGlobalFini() {
  if (Pelix_proxy_global.macs) LUMOHashRelease(Pelix_proxy_global.macs);
  Pelix_proxy_global.macs = nullptr;
  LumoDestroySPLock(&Pelix_proxy_global.lock);
  if (livenessTimerQueue) {
    HXK_ReturnStatus st = hxk_TimerQueueDestroy(livenessTimerQueue);
    if (st != HXK_OK) {
      hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: Failed to destroy lumo pelix liveness timer queue: %s",
                   hxk_StatusToString(st));
    }
  }
  livenessTimerQueue = nullptr;
  DeregisterFcAttr();
  // The neighbouring modules may go before a next start: bind them again then.
  LumoSiSpfForget();
  LumoSiCoreForget();
  LumoSiTfForget();
  tfPktAttrProxyHandle = tfPktAttrProxyRegHandle = 0;
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: proxy submodule deinitialized");
  return HXK_OK;
}

HXK_ReturnStatus LUMOPelixProxyInit_locked(PelixProxyInstance** holder, uint32_t portID, const uint8_t mac[6],
                                           hxk_IOChainHandle input, hxk_IOChainHandle dummyInput,
                                           hxk_IOChainHandle output, hxk_IOChainHandle dummyOutput) {
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: proxy init for portID 0x%x", portID);
  auto* p = static_cast<PelixProxyInstance*>(LUMOAlloc(sizeof(PelixProxyInstance)));
  if (!p) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: failed to allocate proxy instance for MAC " MACFMT, MACARG(mac));
    return HXK_FAILURE;
  }
  p->portID = portID;
  p->inputChain = input;
  p->dummyInput = dummyInput;
  p->outputChain = output;
  p->dummyOutput = dummyOutput;
  memcpy(p->mac, mac, 6);
  p->link.next = p->link.prev = &p->link;
  LUMOSI_LookupStaticProxyconfigAcquireReadLock();
  LumoPelixProxyLock();
  bool kept = false;
  HXK_ReturnStatus st = Register(holder, p, &kept);
  if (st == HXK_OK && !kept) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: initializing quenched proxy for portID 0x%x", portID);
    SIStaticProxyConfig cfg{};
    LUMOSI_LookupStaticProxyconfig_locked(mac, &cfg);
    st = LUMOPelixProxyUpdateFromCfg(p, &cfg);
  }
  LumoPelixProxyUnlock();
  LUMOSI_LookupStaticProxyconfigReleaseReadLock();
  return st;
}

void LumoPelixBuildTemplate(PelixProxyInstance* p) {
  PelixEncapHdr h{};
  memcpy(h.eth.dst, p->mac, 6);
  memcpy(h.eth.src, p->mac, 6);
  h.eth.type.Set(OZN_ETHERTYPE_IPV4);
  h.ip.verIhl = 0x45;
  h.ip.fragOff.Set(0x4000);
  h.ip.ttl = kPelixOuterTtl;
  h.ip.protocol = OZN_IPPROTO_UDP;
  h.ip.src.Set(kPelixOuterSrc);
  h.ip.dst.Set(kPelixOuterDst);
  h.udp.srcPort.Set(OZN_UDP_PORT_GENEVE);
  h.udp.dstPort.Set(OZN_UDP_PORT_GENEVE);
  h.geneve.SetVersionOptBytes(OZN_GENEVE_OPT_HLEN + kNshLen);
  h.geneve.protocol.Set(OZN_ETHERTYPE_TEB);
  h.opt.optClass.Set(kPelixOptClass);
  h.opt.type = kPelixOptType;
  h.opt.SetDataBytes(kNshLen);
  memcpy(p->headerTemplate, &h, kPelixTemplateLen);
  // Everything of the IPv4 header but its total length, which each packet adds.
  const uint8_t* ip = p->headerTemplate + offsetof(PelixEncapHdr, ip);
  uint32_t seed = hxk_NetCsumDataPartial(ip, 2, 0);
  p->csumSeed = hxk_NetCsumDataPartial(ip + 4, sizeof(OZN_IPv4Hdr) - 4, seed);
}

HXK_ReturnStatus LUMOPelixProxyUpdateFromCfg(PelixProxyInstance* p, const SIStaticProxyConfig* cfg) {
  if (!cfg->found) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: no proxy configuration found for portID 0x%x, leaving quenched",
                 p->portID);
    return HXK_OK;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: proxy configuration found for portID 0x%x", p->portID);
  p->proxyDecrementsSi = cfg->canServiceDecrement ? 0 : 1;
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: proxy portID 0x%x decrements si: %d", p->portID, p->proxyDecrementsSi);
  if (!cfg->nativeMode) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: proxy for portID 0x%x has unsupported mode %d", p->portID, 1);
    return HXK_BAD_PARAM;
  }
  p->mode = 0;
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: proxy portID 0x%x mode: %d", p->portID, int(p->mode));
  p->livenessSupport = cfg->livenessSupport ? 1 : 0;
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: proxy portID 0x%x liveness_support: %d", p->portID, p->livenessSupport);
  hxk_LogLevel(gLumo.log, 6, "Pelix Proxy: precomputing native header");
  p->overhead = kPelixOverhead;
  LumoPelixBuildTemplate(p);
  hxk_LogLevel(gLumo.log, 6, "Pelix Proxy: done precomputing native header");
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: unquenching proxy for portID 0x%x", p->portID);
  __atomic_store_n(&p->outstanding, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&p->livenessSeq, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&p->endpointUp, 1, __ATOMIC_RELAXED);
  // The packet paths read the rest only once they see this.
  __atomic_store_n(&p->unquenched, 1, __ATOMIC_RELEASE);
  if (p->livenessSupport && livenessTimerQueue) return LumoPelixLivenessStart(p);
  return HXK_OK;
}

HXK_ReturnStatus LUMOPelixProxyUpdate(const uint8_t mac[6], const SIStaticProxyConfig* config) {
  // A copy without service-insertion ports has no instance to configure.
  if (!Pelix_proxy_global.lock) return HXK_OK;
  LumoPelixProxyLock();
  PelixProxyMacEntry* m = Pelix_proxy_global.macs ? FindMac(mac) : nullptr;
  if (!m) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: not updating proxy instance for MAC " MACFMT " (not found)", MACARG(mac));
  } else {
    LumoStrTableWalk(m->ports, UpdateOne, const_cast<SIStaticProxyConfig*>(config));
  }
  LumoPelixProxyUnlock();
  return HXK_OK;
}

PelixProxyInstance* LUMOPelixProxyUnregister(const uint8_t mac[6], uint32_t portID) {
  LumoPelixProxyLock();
  PelixProxyMacEntry* m = FindMac(mac);
  PelixProxyInstance* p = nullptr;
  if (m && m->ports->count == 0) {
    hxk_LogLevel(gLumo.log, 3, "Pelix Proxy: Proxy clearing should never reach here");
    DropMac(m);
    m = nullptr;
  }
  if (m) p = static_cast<PelixProxyInstance*>(LumoStrTableFind(m->ports, reinterpret_cast<const char*>(&portID)));
  if (p) {
    LumoStrTableUnlink(m->ports, p);
    if (m->ports->count == 0) DropMac(m);
  }
  LumoPelixProxyUnlock();
  if (!p) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: not deregistered proxy for MAC " MACFMT "(not found)", MACARG(mac));
    return nullptr;
  }
  hxk_LogLevel(gLumo.log, 5, "Pelix Proxy: deregistered proxy for portID 0x%x", portID);
  return p;
}

PelixProxyInstance* LUMOPelixFindInstance(const uint32_t* portID, const uint8_t mac[6]) {
  if (!Pelix_proxy_global.macs) return nullptr;
  PelixProxyMacEntry* m = FindMac(mac);
  return m ? static_cast<PelixProxyInstance*>(LumoStrTableFind(m->ports, reinterpret_cast<const char*>(portID))) : nullptr;
}

uint32_t LUMOPelixGetNumProxyEntries() {
  LumoPelixProxyLock();
  uint32_t n = Pelix_proxy_global.macs ? Pelix_proxy_global.macs->count : 0;
  LumoPelixProxyUnlock();
  hxk_LogLevel(gLumo.log, 6, "Pelix Proxy: Proxy table count %u", n);
  return n;
}

void LUMOPelixProxyFree(PelixProxyInstance** holder) {
  if (*holder) LUMOFree(*holder);
  *holder = nullptr;
}

}  // namespace lumo
