// Stand-ins for the core and flow-cache modules beside sw_standins.cc, kept
// apart for the programs that load those modules instead.
#include "sw_standins.h"

HXK_ReturnStatus FC_InvalidateFlows(hxk_uint32 reason, hxk_uint64) {
  fake::invalidations.push_back(reason);
  return HXK_OK;
}
hxk_RCUDomain OZN_RCUGetDomainHandle(void) { return fake::rcu; }
namespace fake {
uint64_t gnrTx = 0;
}  // namespace fake
HXK_ReturnStatus ozn_PktAttrGet(hxk_Pkt* pkt, hxk_uint64 id, hxk_uint64* out) {
  if (pkt == nullptr || out == nullptr || id != OZN_PKT_ATTR_SLOT_BASE + 4 || fake::gnrTx == 0) return HXK_NOT_FOUND;
  *out = fake::gnrTx;
  return HXK_OK;
}
HXK_ReturnStatus FC_AddFastPathAction(hxk_Pkt*, hxk_uint32, const void*, hxk_uint32, const FC_ReplData*) { return HXK_OK; }
