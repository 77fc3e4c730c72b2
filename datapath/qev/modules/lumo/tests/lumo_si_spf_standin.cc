#include "datapath/qev/modules/lumo/tests/lumo_si_spf_standin.h"

#include <cstring>

#include "lumo_si_internal.h"

namespace {

hxk_PktAttrHandle gSpfAttr, gGeneveAttr;
// Next hop at 6, NSH at 12, its length at 37.
constexpr uint32_t kSpfData = 38;
constexpr uint32_t kLengthAt = 37;

}  // namespace

extern "C" HXK_ReturnStatus SPF_PelixPktAttrSet(hxk_Pkt* pkt, const hxk_uint8* mac, const hxk_uint8* meta,
                                                hxk_uint8 len) {
  if (!pkt || !mac || !meta || len == 0 || len > 24) return HXK_BAD_PARAM;
  void* data = nullptr;
  HXK_ReturnStatus st = hxk_PktAttrCreateAndSet(pkt, gSpfAttr, &data);
  if (st != HXK_OK && st != HXK_EXISTS) return st;
  auto* d = static_cast<uint8_t*>(data);
  memset(d, 0, kSpfData);
  memcpy(d + 6, mac, 6);
  memcpy(d + 12, meta, len);
  d[kLengthAt] = len;
  return HXK_OK;
}

extern "C" HXK_ReturnStatus SPF_PelixPktAttrGetRef(hxk_Pkt* pkt, hxk_uint8** mac, hxk_uint8** meta,
                                                   hxk_uint8* len) {
  void* data = nullptr;
  if (HXK_ReturnStatus st = hxk_PktAttrGetAddr(pkt, gSpfAttr, &data)) return st;
  auto* d = static_cast<uint8_t*>(data);
  *mac = d + 6;
  *meta = d + 12;
  *len = d[kLengthAt];
  return HXK_OK;
}

extern "C" HXK_ReturnStatus ozn_PktClearSpfData(hxk_Pkt* pkt) { return hxk_PktAttrClear(pkt, gSpfAttr); }

extern "C" HXK_ReturnStatus ozn_PktGetGeneveHeader(hxk_Pkt* pkt, hxk_uint64* out) {
  return hxk_PktAttrGet(pkt, gGeneveAttr, out, sizeof *out);
}

namespace lumo::testing {

namespace {
const LumoSpfOps kOps = {SPF_PelixPktAttrSet, SPF_PelixPktAttrGetRef};
}  // namespace

HXK_ReturnStatus SpfStandInRegister() {
  HXK_ReturnStatus st = hxk_PktAttrRegister("test.service-path", 1, kSpfData, &gSpfAttr);
  if (st == HXK_OK) st = hxk_PktAttrRegister("test.geneve-option", 1, 8, &gGeneveAttr);
  if (st == HXK_OK) LumoSiSetSpfOps(&kOps);
  return st;
}
void SpfStandInDeregister() {
  LumoSiSetSpfOps(nullptr);
  hxk_PktAttrDeregister(gSpfAttr);
  hxk_PktAttrDeregister(gGeneveAttr);
}
void SpfStandInSetGeneveOption(hxk_Pkt* pkt, uint8_t type) {
  void* data = nullptr;
  HXK_ReturnStatus st = hxk_PktAttrCreateAndSet(pkt, gGeneveAttr, &data);
  if (st == HXK_OK || st == HXK_EXISTS) static_cast<uint8_t*>(data)[0] = type;
}
void SpfStandInSetLength(hxk_Pkt* pkt, uint8_t length) {
  void* data = nullptr;
  if (hxk_PktAttrGetAddr(pkt, gSpfAttr, &data) == HXK_OK) static_cast<uint8_t*>(data)[kLengthAt] = length;
}

}  // namespace lumo::testing
