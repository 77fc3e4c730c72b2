// The binding of the core module's exports that service insertion calls.
// A host that links the core binds them at link time; a module loaded by
// the platform does not (modules load with their symbols kept to
// themselves), so they are then looked up in the loaded "oznt-core".
#include <atomic>
#include <mutex>

#include "hxk/module.h"
#include "lumo_si_internal.h"

extern "C" {
__attribute__((weak)) HXK_ReturnStatus ozn_PktAttrGet(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64* out);
__attribute__((weak)) HXK_ReturnStatus ozn_PktGetGeneveHeader(hxk_Pkt* pkt, hxk_uint64* out);
__attribute__((weak)) HXK_ReturnStatus ozn_PktClearSpfData(hxk_Pkt* pkt);
}

namespace lumo {

namespace {

struct CoreOps {
  HXK_ReturnStatus (*attrGet)(hxk_Pkt*, hxk_uint64, hxk_uint64*);
  HXK_ReturnStatus (*geneveHeader)(hxk_Pkt*, hxk_uint64*);
  HXK_ReturnStatus (*clearSpf)(hxk_Pkt*);
};

constexpr uint32_t kRetryEvery = 1024;

std::atomic<const CoreOps*> gCore{nullptr};
std::atomic<uint32_t> gMisses{0};
std::mutex gBindMu;
CoreOps gBound;

template <typename Fn>
bool Lookup(hxk_ModuleID core, const char* name, Fn* out) {
  void* addr = nullptr;
  if (hxk_ModuleLookupSymbol(core, name, &addr) != HXK_OK || addr == nullptr) return false;
  *out = reinterpret_cast<Fn>(addr);
  return true;
}

// Each export as linked, else from the loaded core; kept once all three
// are there.
CoreOps Core() {
  if (const CoreOps* ops = gCore.load(std::memory_order_acquire)) return *ops;
  CoreOps found{ozn_PktAttrGet, ozn_PktGetGeneveHeader, ozn_PktClearSpfData};
  hxk_ModuleID core = 0;
  // While the core is away the packet paths ask on every packet: look again
  // only now and then.
  const bool retry = gMisses.fetch_add(1, std::memory_order_relaxed) % kRetryEvery == 0;
  if ((!found.attrGet || !found.geneveHeader || !found.clearSpf) && retry &&
      hxk_ModuleFindByName("oznt-core", &core) == HXK_OK) {
    if (!found.attrGet) Lookup(core, "ozn_PktAttrGet", &found.attrGet);
    if (!found.geneveHeader) Lookup(core, "ozn_PktGetGeneveHeader", &found.geneveHeader);
    if (!found.clearSpf) Lookup(core, "ozn_PktClearSpfData", &found.clearSpf);
  }
  if (found.attrGet && found.geneveHeader && found.clearSpf) {
    std::lock_guard<std::mutex> g(gBindMu);
    if (!gCore.load(std::memory_order_acquire)) {
      gBound = found;
      gCore.store(&gBound, std::memory_order_release);
    }
  }
  return found;
}

}  // namespace

void LumoSiCoreForget() {
  gCore.store(nullptr, std::memory_order_release);
  gMisses.store(0, std::memory_order_relaxed);
}

HXK_ReturnStatus LumoSiCoreAttrGet(hxk_Pkt* pkt, uint64_t id, uint64_t* out) {
  const CoreOps ops = Core();
  return ops.attrGet ? ops.attrGet(pkt, id, out) : HXK_ReturnStatus(HXK_NOT_FOUND);
}

HXK_ReturnStatus LumoSiCoreGeneveHeader(hxk_Pkt* pkt, uint64_t* out) {
  const CoreOps ops = Core();
  return ops.geneveHeader ? ops.geneveHeader(pkt, out) : HXK_ReturnStatus(HXK_NOT_FOUND);
}

HXK_ReturnStatus LumoSiCoreClearSpf(hxk_Pkt* pkt) {
  const CoreOps ops = Core();
  return ops.clearSpf ? ops.clearSpf(pkt) : HXK_ReturnStatus(HXK_NOT_FOUND);
}

}  // namespace lumo
