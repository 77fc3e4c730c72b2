// Stand-ins for the core and flow-cache modules beside sw_standins.cc, kept
// apart for the programs that load those modules instead.
#include "sw_standins.h"

HXK_ReturnStatus FC_InvalidateFlows(hxk_uint32 reason, hxk_uint64) {
  fake::invalidations.push_back(reason);
  return HXK_OK;
}
hxk_RCUDomain OZN_RCUGetDomainHandle(void) { return fake::rcu; }
HXK_ReturnStatus ozn_PktAttrGet(hxk_Pkt*, hxk_uint64, hxk_uint64*) { return HXK_NOT_FOUND; }
HXK_ReturnStatus FC_AddFastPathAction(hxk_Pkt*, hxk_uint32, const void*, hxk_uint32, const FC_ReplData*) { return HXK_OK; }
