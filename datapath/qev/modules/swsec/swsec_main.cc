// The switch security module's frame. No port has a filter yet, so the port
// database answers for none.
#include "hxk/hxk.h"
#include "ozn_swsec.h"

HXK_MODULE_INFO("Version 0.1.0-0 RELEASEbuild-15945993", "release", "Proprietary",
                "com.talvor.switchsecurity#1.0.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993,com.talvor.traceflow#1.0.6.7.15945993,"
                                  "com.talvor.ozn.fc#1.1.6.7.15945993");

extern "C" {
int init_module(void) { return 0; }
void cleanup_module(void) {}

HXK_ReturnStatus SwSec_PortDBDelEntries(hxk_uint32, hxk_uint32, const hxk_uint8*) { return HXK_NOT_FOUND; }

HXK_ReturnStatus SwSec_PortDBGetNumEntries(hxk_uint32, hxk_uint32, hxk_uint32* count) {
  if (count == nullptr) return HXK_BAD_PARAM;
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus SwSec_PortDBGetEntries(hxk_uint32, hxk_uint32, SwSec_PortDBEntry* buffer, hxk_uint32,
                                        hxk_uint32* count) {
  if (buffer == nullptr || count == nullptr) return HXK_BAD_PARAM;
  return HXK_NOT_FOUND;
}
}
