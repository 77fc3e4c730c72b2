// Minimal bodies of the table lookups, classifier ports and control-plane
// report the proxy calls, until their own code lands; and the binding of
// the service path module's exports. Replace with the real tables.
#include <cstring>
#include <atomic>
#include <mutex>
#include <vector>

#include "hxk/module.h"
#include "lumo_cpworld.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_port.h"
#include "lumo_si_proxy.h"
#include "lumo_si_proxy_standin.h"

namespace lumo {

uint64_t siConfigured;

namespace {

struct NshRow {
  SINshKey key;
  uint8_t mac[6];
  uint32_t kind;
};
struct ProxyRow {
  uint8_t mac[6];
  SIStaticProxyConfig cfg;
};
std::mutex gMu;
std::vector<NshRow> gNsh;
std::vector<ProxyRow> gProxies;
uint64_t gLookups;

std::atomic<const LumoSpfOps*> gSpf{nullptr};
LumoSpfOps gBound;

const LumoSpfOps* Spf() {
  if (const LumoSpfOps* ops = gSpf.load(std::memory_order_acquire)) return ops;
  hxk_ModuleID spf = 0;
  void *set = nullptr, *get = nullptr;
  if (hxk_ModuleFindByName("oznt-spf", &spf) != HXK_OK ||
      hxk_ModuleLookupSymbol(spf, "SPF_PelixPktAttrSet", &set) != HXK_OK ||
      hxk_ModuleLookupSymbol(spf, "SPF_PelixPktAttrGetRef", &get) != HXK_OK) {
    return nullptr;
  }
  std::lock_guard<std::mutex> g(gMu);
  gBound.set = reinterpret_cast<decltype(gBound.set)>(set);
  gBound.getRef = reinterpret_cast<decltype(gBound.getRef)>(get);
  gSpf.store(&gBound, std::memory_order_release);
  return &gBound;
}

struct ClassifierPortStandin {
  uint32_t refs;
};

}  // namespace

struct PelixClassifierPort : ClassifierPortStandin {};

void LumoSiSetSpfOps(const LumoSpfOps* ops) { gSpf.store(ops, std::memory_order_release); }

HXK_ReturnStatus LumoSiPktNshRef(hxk_Pkt* pkt, uint8_t** nextHop, uint8_t** nsh, uint8_t* len) {
  const LumoSpfOps* ops = Spf();
  return ops ? ops->getRef(pkt, nextHop, nsh, len) : HXK_ReturnStatus(HXK_NOT_FOUND);
}
HXK_ReturnStatus LumoSiPktNshSet(hxk_Pkt* pkt, const uint8_t nextHop[6], const uint8_t* nsh, uint8_t len) {
  const LumoSpfOps* ops = Spf();
  return ops ? ops->set(pkt, nextHop, nsh, len) : HXK_ReturnStatus(HXK_NOT_FOUND);
}

void LumoSiStandinSetNsh(uint32_t tableSpi, uint8_t si, const uint8_t mac[6], uint32_t kind) {
  std::lock_guard<std::mutex> g(gMu);
  NshRow r{{tableSpi, si}, {}, kind};
  memcpy(r.mac, mac, 6);
  gNsh.push_back(r);
}
void LumoSiStandinSetProxyConfig(const uint8_t mac[6], const SIStaticProxyConfig& cfg) {
  std::lock_guard<std::mutex> g(gMu);
  ProxyRow r{{}, cfg};
  memcpy(r.mac, mac, 6);
  gProxies.push_back(r);
}
void LumoSiStandinClear() {
  std::lock_guard<std::mutex> g(gMu);
  gNsh.clear();
  gProxies.clear();
  gLookups = 0;
}
uint64_t LumoSiStandinNshLookups() {
  std::lock_guard<std::mutex> g(gMu);
  return gLookups;
}

void LUMOSI_LookupNshbyspisi(const SINshKey* key, SINshLookupResult* out) {
  std::lock_guard<std::mutex> g(gMu);
  ++gLookups;
  *out = {kSiNshUnknown, {}};
  for (const NshRow& r : gNsh) {
    if (r.key.spi == key->spi && r.key.si == key->si) {
      out->status = r.kind;
      memcpy(out->mac, r.mac, 6);
      return;
    }
  }
}

void LUMOSI_LookupStaticProxyconfigAcquireReadLock() {}
void LUMOSI_LookupStaticProxyconfigReleaseReadLock() {}
void LUMOSI_LookupStaticProxyconfig_locked(const uint8_t mac[6], SIStaticProxyConfig* out) {
  std::lock_guard<std::mutex> g(gMu);
  *out = {1, 1, 1, 1, 0};
  for (const ProxyRow& r : gProxies) {
    if (memcmp(r.mac, mac, 6) == 0) *out = r.cfg;
  }
}

HXK_ReturnStatus LUMOPelixClassifierPortLookupOrCreate(const char*, const uint8_t*, PelixClassifierPort** out,
                                                       bool lookupOnly) {
  if (lookupOnly) return HXK_NOT_FOUND;
  auto* c = static_cast<PelixClassifierPort*>(LUMOAlloc(sizeof(PelixClassifierPort)));
  if (!c) return HXK_NO_MEMORY;
  c->refs = 1;
  *out = c;
  return HXK_OK;
}
void LUMOPelixClassifierPortRelease(PelixClassifierPort* port) {
  if (port && --port->refs == 0) LUMOFree(port);
}
void LUMOPelixClassifierClassify(hxk_PktList*, PelixClassifierPort*, uint32_t) {}
void LUMOPelixClassifierHandleFlowProgramming(hxk_PortID, PelixClassifierPort*, hxk_PktList*, void*, void*) {}
void LUMOPelixClassifierDropOAM(hxk_PortID, hxk_PktList*, void*) {}
void LUMOPelixClassifierClearMetadata(hxk_PortID, hxk_PktList*, void*) {}

// Service-VM NIC status (service-insertion channel, 52 bytes):
//   0 type u16 BE (3 active, 2 failed) | 2 length u16 BE (52) | 4 VIF id (48)
struct __attribute__((packed)) LumoSiSvmStatusMsg {
  OZN_Be16 type;
  OZN_Be16 length;
  char vif[kLumoVifIdSize];
};
static_assert(sizeof(LumoSiSvmStatusMsg) == 52);

HXK_ReturnStatus LumoSiReportSvmStatus(const char* vif, uint32_t up) {
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Pelix ReverseChannel: Reporting LUMOSI SVM nic status\n");
  LumoCpTask* task = LumoCpTaskAlloc(LUMO_CP_TASK_SI, sizeof(LumoSiSvmStatusMsg));
  if (!task) return HXK_NO_MEMORY;
  auto* m = reinterpret_cast<LumoSiSvmStatusMsg*>(task->message);
  m->type.Set(up ? 3 : 2);
  m->length.Set(sizeof *m);
  hxk_Strlcpy(m->vif, vif, sizeof m->vif);
  HXK_ReturnStatus st = LumoCpWorldPostTask(task);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Pelix ReverseChannel: Sending to LCP for vifID =: %s failed\n", vif);
    return st;
  }
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Pelix ReverseChannel: SVM NIC %s report message: Succeeded posting message\n",
               vif);
  return HXK_OK;
}

}  // namespace lumo
