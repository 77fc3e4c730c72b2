// Switch-wide reads by portset name: statistics, switch information, MAC
// learning, teaming names and the uplinks' states.
#include <cstdlib>

#include "vshxk_call.h"

using namespace switchmgmt;

namespace {

HXK_ReturnStatus Ask(uint32_t cmd, const VSIOCtlQuery& q, void* out, uint32_t len) {
  return Command(VS_DEVICE_PATH, cmd, &q, kQueryLen, out, len);
}

// A fixed-size reply, zeroed before the call.
HXK_ReturnStatus Read(uint32_t cmd, const VSIOCtlQuery& q, void* out, uint32_t len) {
  std::memset(out, 0, len);
  return Ask(cmd, q, out, len);
}

VSIOCtlQuery PortQuery(hxk_SwitchPortID port) {
  VSIOCtlQuery q = NamedQuery(nullptr);
  q.portID = port;
  return q;
}

HXK_ReturnStatus LinkState(uint32_t cmd, const char* portset, const char* uplink, uint32_t* up) {
  if (portset == nullptr || up == nullptr) return HXK_BAD_PARAM;
  VSIOCtlQuery q = NamedQuery(portset);
  VSIOCtlQuery u = NamedQuery(uplink, VS_UPLINK_NAME_LEN);
  PutArg(&q, kArgOffset, u.name, VS_UPLINK_NAME_LEN);
  uint32_t state = 0;
  HXK_ReturnStatus st = Command(VS_DEVICE_PATH, cmd, &q, kQueryLen, &state, sizeof state);
  if (st == HXK_OK) *up = state != 0 ? 1 : 0;
  return st;
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSHXK_GetRARPStats(const char* portset, VSRARPStats* stats) {
  if (stats == nullptr) return HXK_BAD_PARAM;
  return Read(VS_IOCMD_GET_RARP_STATS, NamedQuery(portset), stats, sizeof *stats);
}

HXK_ReturnStatus VSHXK_GetServicePortTeamingStats(const char* portset, VSServicePortTeamingStats* stats) {
  if (stats == nullptr) return HXK_BAD_PARAM;
  return Read(VS_IOCMD_GET_SERVICE_PORT_TEAMING_STATS, NamedQuery(portset), stats, sizeof *stats);
}

HXK_ReturnStatus VSHXK_GetMcastFilterMode(const char* portset, uint32_t* mode) {
  if (portset == nullptr || mode == nullptr) return HXK_BAD_PARAM;
  return Ask(VS_IOCMD_GET_MCAST_FILTER_MODE, NamedQuery(portset), mode,
                 sizeof *mode);
}

HXK_ReturnStatus VSHXK_GetUplinkLinkState(const char* portset, const char* uplink, uint32_t* up) {
  return LinkState(VS_IOCMD_GET_UPLINK_LINK_STATE, portset, uplink, up);
}

HXK_ReturnStatus VSHXK_GetUplinkLACPLinkState(const char* portset, const char* uplink, uint32_t* up) {
  return LinkState(VS_IOCMD_GET_UPLINK_LACP_LINK_STATE, portset, uplink, up);
}

HXK_ReturnStatus VSHXK_GetLAGTable(const char* portset, VSLAGTable** table) {
  if (portset == nullptr || table == nullptr) return HXK_BAD_PARAM;
  static_assert(sizeof(VSLAGTable) == VS_LAG_TABLE_LEN && sizeof(VSLAGEntry) == VS_LAG_STATUS_LEN);
  auto* buf = static_cast<VSLAGTable*>(std::calloc(1, sizeof(VSLAGTable)));
  if (buf == nullptr) return HXK_NO_MEMORY;
  HXK_ReturnStatus st =
      Ask(VS_IOCMD_GET_LAG_TABLE, NamedQuery(portset), buf, sizeof *buf);
  if (st != HXK_OK) {
    std::free(buf);
    return st;
  }
  *table = buf;
  return HXK_OK;
}

HXK_ReturnStatus VSHXK_GetVSInfo(const char* portset, VSInfo* info) {
  if (info == nullptr) return HXK_BAD_PARAM;
  return Read(VS_IOCMD_GET_VSWITCH_INFO, NamedQuery(portset), info, sizeof *info);
}

HXK_ReturnStatus VSHXK_GetGlobalMACLearningProps(VSMACLearningGlobalProps* props) {
  if (props == nullptr) return HXK_BAD_PARAM;
  return Ask(VS_IOCMD_GET_GLOBAL_MAC_LEARNING_PROPS, NamedQuery(nullptr), props,
                 sizeof *props);
}

HXK_ReturnStatus VSHXK_GetSwitchMACLearningInfo(const char* switchName, VSMACLearningSwitchInfo* info) {
  if (switchName == nullptr || info == nullptr) return HXK_BAD_PARAM;
  static_assert(sizeof(VSMACLearningSwitchInfo) == 52);
  return Ask(VS_IOCMD_GET_SWITCH_MAC_LEARNING_INFO, NamedQuery(switchName), info,
                 sizeof *info);
}

HXK_ReturnStatus VSHXK_PortGetTeamUplinkHint(hxk_SwitchPortID port, hxk_Name* uplink) {
  if (uplink == nullptr) return HXK_BAD_PARAM;
  return Read(VS_IOCMD_PORT_GET_TEAM_UPLINK_HINT, PortQuery(port), uplink, sizeof *uplink);
}

HXK_ReturnStatus VSHXK_GetUplinkZVPortID(const char* uplink, char out[VS_ZVPORT_ID_MAX]) {
  if (out == nullptr) return HXK_BAD_PARAM;
  VSIOCtlQuery q = NamedQuery(nullptr);
  VSIOCtlQuery u = NamedQuery(uplink, VS_UPLINK_NAME_LEN);
  PutArg(&q, kArgOffset, u.name, VS_UPLINK_NAME_LEN);
  return Read(VS_IOCMD_GET_UPLINK_ZVPORT_ID, q, out, VS_ZVPORT_ID_MAX);
}

HXK_ReturnStatus VSHXK_GetPortLSTeamingPolicyName(hxk_SwitchPortID port, char out[VS_LS_TEAM_POLICY_NAME_LEN]) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return Read(VS_IOCMD_PORT_GET_LS_TEAM_POLICY_NAME, PortQuery(port), out, VS_LS_TEAM_POLICY_NAME_LEN);
}

HXK_ReturnStatus VSHXK_MarrowAliasToSwitchId(const char* alias, char out[64]) {
  if (alias == nullptr || out == nullptr) return HXK_BAD_PARAM;
  return Read(VS_IOCMD_GET_MARROWID, NamedQuery(alias, 81), out, 64);
}

void VSHXK_FreeMemory(void* p) { std::free(p); }

}  // extern "C"
