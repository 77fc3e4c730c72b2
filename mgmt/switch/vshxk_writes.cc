// Commands that change the switch: runtime options, an uplink's admin
// state, global MAC learning and the devices' NUMA nodes.
#include "vshxk_call.h"

using namespace switchmgmt;

extern "C" {

HXK_ReturnStatus VSHXK_SetRuntimeOptions(VSRuntimeOptions* options) {
  if (options == nullptr) return HXK_BAD_PARAM;
  return Command(VS_DEVICE_PATH, VS_IOCMD_SET_RUNTIME_OPTIONS, options, options->totalLength, nullptr, 0);
}

HXK_ReturnStatus VSHXK_SetUplinkAdminLinkState(const char* portset, const char* uplink, hxk_LinkState state) {
  if (portset == nullptr || uplink == nullptr) return HXK_BAD_PARAM;
  VSIOCtlQuery q = NamedQuery(portset);
  VSIOCtlQuery u = NamedQuery(uplink, VS_UPLINK_NAME_LEN);
  PutArg(&q, kArgOffset, u.name, VS_UPLINK_NAME_LEN);
  const uint32_t up = state != 0 ? 1 : 0;
  PutArg(&q, kFlagOffset, &up, sizeof up);
  return Command(VS_DEVICE_PATH, VS_IOCMD_SET_UPLINK_ADMIN_LINK_STATE, &q, kQueryLen, nullptr, 0);
}

HXK_ReturnStatus VSHXK_SetGlobalMACLearningProps(VSMACLearningGlobalProps* props) {
  if (props == nullptr) return HXK_BAD_PARAM;
  VSIOCtlQuery q = NamedQuery(nullptr);
  static_assert(sizeof *props == 9);
  PutArg(&q, kArgOffset, props, sizeof *props);
  return Command(VS_DEVICE_PATH, VS_IOCMD_SET_SWITCH_MAC_LEARNING, &q, kQueryLen, nullptr, 0);
}

HXK_ReturnStatus VSHXK_RefreshDevNUMAInfo(const char* portset) {
  if (portset == nullptr) return HXK_BAD_PARAM;
  VSIOCtlQuery q = NamedQuery(portset);
  return Command(VS_DEVICE_PATH, VS_IOCMD_REFRESH_DEV_NUMAID, &q, kQueryLen, nullptr, 0);
}

}  // extern "C"
