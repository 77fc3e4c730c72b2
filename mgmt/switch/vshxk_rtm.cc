// Live-upgrade commands on the rtm device: the record goes in as it is,
// its length from its own count.
#include "vshxk_call.h"

using namespace switchmgmt;

extern "C" {

HXK_ReturnStatus VSHXK_RTMOp(RTMIOCtlQuery* query, RTMIOCtlMode cmd) {
  if (query == nullptr) return HXK_BAD_PARAM;
  static_assert(sizeof(RTMIOCtlQuery) == 9 && sizeof(RTM_Portset) == 128);
  const uint64_t len = sizeof(RTMIOCtlQuery) + uint64_t(query->numPortsets) * sizeof(RTM_Portset);
  if (len > UINT32_MAX) return HXK_BAD_PARAM;
  return Command(RTM_DEVICE_PATH, cmd, query, static_cast<uint32_t>(len), nullptr, 0);
}

HXK_ReturnStatus VSHXK_RTMModOp(RTMModIOCtlQuery* query, RTMIOCtlMode cmd) {
  if (query == nullptr) return HXK_BAD_PARAM;
  static_assert(sizeof(RTMModIOCtlQuery) == 132 && sizeof(RTM_ModInfo) == 5);
  const uint64_t len = sizeof(RTMModIOCtlQuery) + uint64_t(query->numMod) * sizeof(RTM_ModInfo);
  if (len > UINT32_MAX) return HXK_BAD_PARAM;
  return Command(RTM_DEVICE_PATH, cmd, query, static_cast<uint32_t>(len), nullptr, 0);
}

HXK_ReturnStatus VSHXK_RTMPortOp(hxk_WorldID world, hxk_SwitchPortID port, hxk_Bool associated) {
  RTMPortIOCtlQuery q{static_cast<int32_t>(world), port, static_cast<int8_t>(associated)};
  static_assert(sizeof q == 9);
  return Command(RTM_DEVICE_PATH, RTM_IOCCMD_PORT_UPGRADE, &q, sizeof q, nullptr, 0);
}

}  // extern "C"
