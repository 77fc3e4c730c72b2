// Traceflow observations of service insertion: what the classifier and the
// proxy saw of a traced packet. The traceflow and core modules are loaded
// apart from this one; without them no packet counts as traced.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_internal.h"
#include "ozn_traceflow.h"

extern "C" {
__attribute__((weak)) HXK_ReturnStatus ozn_PktAttrGet(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64* out);
#pragma weak TF_PktGetMetadata
#pragma weak TF_SendL2L3IOObsv
#pragma weak TF_SendLogicalDropObsv
}

namespace lumo {

namespace {

constexpr uint64_t kTfAttrId = 0x3e8f6798adcf2307ull;
constexpr uint32_t kTfComponentSi = 5;
constexpr uint32_t kTfDropReasonSi = 7;

bool TraceflowLoaded() { return ozn_PktAttrGet && TF_PktGetMetadata && TF_SendL2L3IOObsv && TF_SendLogicalDropObsv; }

}  // namespace

bool LumoSiTraced(hxk_Pkt* pkt) {
  uint64_t v = 0;
  return TraceflowLoaded() && ozn_PktAttrGet(pkt, kTfAttrId, &v) == HXK_OK;
}

HXK_ReturnStatus LumoSiTfTag(hxk_Pkt* pkt, hxk_Pkt** copy, uint8_t tag[kSiTfTagLen]) {
  *copy = nullptr;
  if (!TraceflowLoaded()) return HXK_NOT_FOUND;
  const uint8_t* id = nullptr;
  const HXK_ReturnStatus st = TF_PktGetMetadata(pkt, copy, &id);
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
  if (!TraceflowLoaded()) return;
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
  TF_SendL2L3IOObsv(tag, &o);
}

void LumoSiTfSendDrop(const uint8_t tag[kSiTfTagLen], uint32_t ruleId, uint32_t portId, const uint8_t spi[3]) {
  if (!TraceflowLoaded()) return;
  TF_LogicalDropObsv o{};
  o.component = kTfComponentSi;
  o.reason = kTfDropReasonSi;
  o.ruleID = ruleId;
  o.portID = portId;
  if (spi) memcpy(o.spi, spi, sizeof o.spi);
  o.siSubtype = kSiTfClassifier;
  TF_SendLogicalDropObsv(tag, &o);
}

}  // namespace lumo
