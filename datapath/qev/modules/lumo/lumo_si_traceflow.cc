// Traceflow observations of service insertion: what the classifier and the
// proxy saw of a traced packet. The traceflow and core modules are loaded
// apart from this one; without them no packet counts as traced. Like the
// core's, the traceflow module's exports are linked where the host links
// it and otherwise looked up in the loaded "oznt-traceflow".
#include <atomic>
#include <cstring>
#include <mutex>

#include "hxk/clock.h"
#include "hxk/module.h"
#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"
#include "ozn_traceflow.h"

extern "C" {
#pragma weak TF_PktGetMetadata
#pragma weak TF_SendL2L3IOObsv
#pragma weak TF_SendLogicalDropObsv
#pragma weak traceflow_global_time
}

namespace lumo {

namespace {

constexpr uint64_t kTfAttrId = 0x3e8f6798adcf2307ull;
constexpr uint32_t kTfComponentSi = 5;
constexpr uint32_t kTfDropReasonSi = 7;
constexpr uint64_t kMsPerSecond = 1000;

struct TfOps {
  decltype(&TF_PktGetMetadata) getMeta;
  decltype(&TF_SendL2L3IOObsv) sendIO;
  decltype(&TF_SendLogicalDropObsv) sendDrop;
  // End of the observation window, in monotonic milliseconds.
  const hxk_uint64* window;
};

constexpr uint32_t kRetryEvery = 1024;

std::atomic<const TfOps*> gTf{nullptr};
std::atomic<uint32_t> gMisses{0};
std::mutex gBindMu;
TfOps gBound;

template <typename T>
void Lookup(hxk_ModuleID tf, const char* name, T* out) {
  void* addr = nullptr;
  if (hxk_ModuleLookupSymbol(tf, name, &addr) == HXK_OK) *out = reinterpret_cast<T>(addr);
}

const TfOps* Tf() {
  if (const TfOps* ops = gTf.load(std::memory_order_acquire)) return ops;
  TfOps found{TF_PktGetMetadata, TF_SendL2L3IOObsv, TF_SendLogicalDropObsv, &traceflow_global_time};
  hxk_ModuleID tf = 0;
  if (!found.getMeta || !found.sendIO || !found.sendDrop || !found.window) {
    // Every packet toward a service VM asks while the module is away: look
    // again only now and then.
    if (gMisses.fetch_add(1, std::memory_order_relaxed) % kRetryEvery != 0) return nullptr;
    if (hxk_ModuleFindByName("oznt-traceflow", &tf) != HXK_OK) return nullptr;
    Lookup(tf, "TF_PktGetMetadata", &found.getMeta);
    Lookup(tf, "TF_SendL2L3IOObsv", &found.sendIO);
    Lookup(tf, "TF_SendLogicalDropObsv", &found.sendDrop);
    Lookup(tf, "traceflow_global_time", &found.window);
    if (!found.getMeta || !found.sendIO || !found.sendDrop || !found.window) return nullptr;
  }
  std::lock_guard<std::mutex> g(gBindMu);
  if (!gTf.load(std::memory_order_acquire)) {
    gBound = found;
    gTf.store(&gBound, std::memory_order_release);
  }
  return gTf.load(std::memory_order_acquire);
}

// Observation runs only while a round injected lately keeps the window open.
bool WindowOpen(const TfOps& tf) {
  const uint64_t nowMs = hxk_TimerMonotonicCounter() * kMsPerSecond / hxk_GetMonotonicCounterFrequency();
  return nowMs < __atomic_load_n(tf.window, __ATOMIC_RELAXED);
}

}  // namespace

void LumoSiTfForget() {
  gTf.store(nullptr, std::memory_order_release);
  gMisses.store(0, std::memory_order_relaxed);
}

bool LumoSiTraced(hxk_Pkt* pkt) {
  const TfOps* tf = Tf();
  uint64_t v = 0;
  return tf && WindowOpen(*tf) && LumoSiCoreAttrGet(pkt, kTfAttrId, &v) == HXK_OK;
}

HXK_ReturnStatus LumoSiTfTag(hxk_Pkt* pkt, hxk_Pkt** copy, uint8_t tag[kSiTfTagLen]) {
  *copy = nullptr;
  const TfOps* tf = Tf();
  if (!tf) return HXK_NOT_FOUND;
  const uint8_t* id = nullptr;
  const HXK_ReturnStatus st = tf->getMeta(pkt, copy, &id);
  if (st != HXK_OK && st != HXK_EALREADY) return st;
  memcpy(tag, id, kSiTfTagLen);
  return HXK_OK;
}

HXK_ReturnStatus LumoSiTfTagInList(hxk_PktListIter* it, uint8_t tag[kSiTfTagLen]) {
  hxk_Pkt* copy = nullptr;
  const HXK_ReturnStatus st = LumoSiTfTag(hxk_PktListIterGetPkt(it), &copy, tag);
  // The whole copy takes the packet's place; the packet goes with it.
  if (st == HXK_OK && copy) hxk_PktListIterReplace(it, copy);
  return st;
}

void LumoSiSpiBytes(uint32_t tableSpi, uint8_t out[3]) {
  out[0] = uint8_t(tableSpi);
  out[1] = uint8_t(tableSpi >> 8);
  out[2] = uint8_t(tableSpi >> 16);
}

void LumoSiTfSendIO(const uint8_t tag[kSiTfTagLen], const LumoSiTfIO& io) {
  const TfOps* tf = Tf();
  if (!tf) return;
  TF_L2L3IOObsv o{};
  o.direction = io.direction;
  o.component = kTfComponentSi;
  o.siSubtype = io.subtype;
  o.siRuleID = io.ruleId;
  if (io.nsh) {
    o.siIndex = io.nsh->si;
    o.siTTL = LumoSiNshTtl(*io.nsh);
    memcpy(o.spi, io.nsh->spi, sizeof o.spi);
  }
  if (io.mac) memcpy(o.mac, io.mac, sizeof o.mac);
  tf->sendIO(tag, &o);
}

void LumoSiTfSendDrop(const uint8_t tag[kSiTfTagLen], uint32_t ruleId, uint32_t portId, const uint8_t spi[3]) {
  const TfOps* tf = Tf();
  if (!tf) return;
  TF_LogicalDropObsv o{};
  o.component = kTfComponentSi;
  o.reason = kTfDropReasonSi;
  o.ruleID = ruleId;
  o.portID = portId;
  if (spi) memcpy(o.spi, spi, sizeof o.spi);
  o.siSubtype = kSiTfClassifier;
  tf->sendDrop(tag, &o);
}

}  // namespace lumo
