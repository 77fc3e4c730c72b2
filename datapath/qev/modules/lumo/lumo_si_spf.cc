// The binding of the service path module's two exports. That module is
// loaded on its own, so its symbols are looked up once it is there rather
// than linked.
#include <atomic>
#include <mutex>

#include "hxk/module.h"
#include "lumo_si_internal.h"

namespace lumo {

namespace {

std::atomic<const LumoSpfOps*> gSpf{nullptr};
std::mutex gBindMu;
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
  std::lock_guard<std::mutex> g(gBindMu);
  gBound.set = reinterpret_cast<decltype(gBound.set)>(set);
  gBound.getRef = reinterpret_cast<decltype(gBound.getRef)>(get);
  gSpf.store(&gBound, std::memory_order_release);
  return &gBound;
}

}  // namespace

void LumoSiSetSpfOps(const LumoSpfOps* ops) { gSpf.store(ops, std::memory_order_release); }

void LumoSiSpfForget() {
  const LumoSpfOps* bound = &gBound;
  gSpf.compare_exchange_strong(bound, nullptr, std::memory_order_acq_rel);
}

HXK_ReturnStatus LumoSiPktNshRef(hxk_Pkt* pkt, uint8_t** nextHop, uint8_t** nsh, uint8_t* len) {
  const LumoSpfOps* ops = Spf();
  return ops ? ops->getRef(pkt, nextHop, nsh, len) : HXK_ReturnStatus(HXK_NOT_FOUND);
}

HXK_ReturnStatus LumoSiPktNshSet(hxk_Pkt* pkt, const uint8_t nextHop[6], const uint8_t* nsh, uint8_t len) {
  const LumoSpfOps* ops = Spf();
  return ops ? ops->set(pkt, nextHop, nsh, len) : HXK_ReturnStatus(HXK_NOT_FOUND);
}

}  // namespace lumo
