// Live-upgrade commands on the rtm device: the record goes in as it is,
// its length from its own count.
#include "vshxk_call.h"

using namespace switchmgmt;

namespace {

// A record of `head` bytes followed by `count` entries of `each`.
HXK_ReturnStatus SendRecord(const void* record, uint32_t head, uint32_t count, uint32_t each, RTMIOCtlMode cmd) {
  const uint64_t len = head + uint64_t(count) * each;
  if (len > UINT32_MAX) return HXK_BAD_PARAM;
  return Command(RTM_DEVICE_PATH, cmd, record, static_cast<uint32_t>(len), nullptr, 0);
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSHXK_RTMOp(RTMIOCtlQuery* query, RTMIOCtlMode cmd) {
  if (query == nullptr) return HXK_BAD_PARAM;
  static_assert(sizeof(RTMIOCtlQuery) == 9 && sizeof(RTM_Portset) == 128);
  return SendRecord(query, sizeof *query, query->numPortsets, sizeof(RTM_Portset), cmd);
}

HXK_ReturnStatus VSHXK_RTMModOp(RTMModIOCtlQuery* query, RTMIOCtlMode cmd) {
  if (query == nullptr) return HXK_BAD_PARAM;
  static_assert(sizeof(RTMModIOCtlQuery) == 132 && sizeof(RTM_ModInfo) == 5);
  return SendRecord(query, sizeof *query, query->numMod, sizeof(RTM_ModInfo), cmd);
}

HXK_ReturnStatus VSHXK_RTMPortOp(hxk_WorldID world, hxk_SwitchPortID port, hxk_Bool associated) {
  RTMPortIOCtlQuery q{static_cast<int32_t>(world), port, static_cast<int8_t>(associated)};
  static_assert(sizeof q == 9);
  return SendRecord(&q, sizeof q, 0, 0, RTM_IOCCMD_PORT_UPGRADE);
}

}  // extern "C"
