// Device operations that name the switch by alias: mirror sessions, MAC
// tables, MAC learning statistics and the logical-switch teaming table. The
// alias is resolved in the switch snapshot, to the portset or the switch id
// the module knows the switch by.
#include <cstdio>
#include <cstdlib>

#include "vshxk_call.h"

using namespace switchmgmt;

namespace {

constexpr uint32_t kMacTypeArg = kArgOffset + 6;
constexpr uint32_t kSwitchIdLen = 64;
constexpr uint32_t kSessionStatsLen = 121;
constexpr uint32_t kLSTeamPolicyLen = 2748;
static_assert(sizeof(VSZVMirrorSessionStats) == kSessionStatsLen && sizeof(LSTeamPolicy) == kLSTeamPolicyLen);
static_assert(sizeof(VSMACEntry) == 18 && sizeof(VSPMACLearningStats) == 28);

HXK_ReturnStatus PortsetQuery(const char* alias, VSIOCtlQuery* q) {
  char portset[VS_PORTSET_NAME_MAX];
  HXK_ReturnStatus st = MarrowAliasToPortsetName(alias, portset);
  if (st != HXK_OK) return st;
  // A portset name property may fill all 128 bytes: the module reads a
  // terminated name.
  *q = NamedQuery(portset);
  return HXK_OK;
}

// The switch id of the alias at 0, the port id at 128.
HXK_ReturnStatus PortQuery(const char* alias, const char* portId, VSIOCtlQuery* q) {
  char id[kSwitchIdLen];
  HXK_ReturnStatus st = MarrowAliasToSwitchId(alias, id);
  if (st != HXK_OK) return st;
  *q = NamedQuery(id, kSwitchIdLen);
  if (portId != nullptr) std::memcpy(q->zvPortID, portId, strnlen(portId, VS_ZVPORT_ID_MAX - 1));
  return HXK_OK;
}

HXK_ReturnStatus List(uint32_t cmd, const VSIOCtlQuery& q, uint32_t entrySize, void** out) {
  return FetchList(cmd, q, ListShape{sizeof(VSListHeader), 0, entrySize}, out);
}

HXK_ReturnStatus MacEntryCommand(uint32_t cmd, const char* alias, const char* portId, const VSMACEntry* entry) {
  if (entry == nullptr) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = PortQuery(alias, portId, &q);
  if (st != HXK_OK) return st;
  PutArg(&q, kArgOffset, entry, sizeof *entry);
  return Command(VS_DEVICE_PATH, cmd, &q, kQueryLen, nullptr, 0);
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSHXK_GetPromiscSessionActiveDsts(const char* alias, VSPromiscSessionActiveDsts** dsts) {
  if (alias == nullptr || dsts == nullptr) return HXK_BAD_PARAM;
  *dsts = nullptr;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = PortsetQuery(alias, &q);
  if (st != HXK_OK) return st;
  void* out = nullptr;
  st = List(VS_IOCMD_GET_PROMISC_SESSION_ACTIVE_DSTS, q, 4, &out);
  *dsts = static_cast<VSPromiscSessionActiveDsts*>(out);
  return st;
}

HXK_ReturnStatus VSHXK_GetZVMirrorSessionIDs(const char* alias, VSZVMirrorSessionIDs** ids) {
  if (alias == nullptr || ids == nullptr) return HXK_BAD_PARAM;
  *ids = nullptr;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = PortsetQuery(alias, &q);
  if (st != HXK_OK) return st;
  void* out = nullptr;
  st = List(VS_IOCMD_GET_ZVMIRROR_SESSION_IDS, q, VS_ZVMIRROR_SESSION_ID_LEN, &out);
  *ids = static_cast<VSZVMirrorSessionIDs*>(out);
  return st;
}

HXK_ReturnStatus VSHXK_GetZVMirrorSessionStats(const char* alias, const char sid[VS_ZVMIRROR_SESSION_ID_LEN],
                                               VSZVMirrorSessionStats* stats) {
  if (alias == nullptr || sid == nullptr || stats == nullptr) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = PortsetQuery(alias, &q);
  if (st != HXK_OK) return st;
  PutArg(&q, kArgOffset, sid, VS_ZVMIRROR_SESSION_ID_LEN);
  return Command(VS_DEVICE_PATH, VS_IOCMD_GET_ZVMIRROR_SESSION_STATS, &q, kQueryLen, stats, kSessionStatsLen);
}

HXK_ReturnStatus VSHXK_GetPortMACTable(const char* alias, const char* portId, VSMACAddrType type, VSMACTable** table) {
  if (table == nullptr) return HXK_BAD_PARAM;
  *table = nullptr;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = PortQuery(alias, portId, &q);
  if (st != HXK_OK) return st;
  const uint8_t t = static_cast<uint8_t>(type);
  PutArg(&q, kMacTypeArg, &t, 1);
  void* out = nullptr;
  st = List(VS_IOCMD_GET_PORT_MAC_TABLE, q, sizeof(VSMACEntry), &out);
  *table = static_cast<VSMACTable*>(out);
  return st;
}

HXK_ReturnStatus VSHXK_GetTeamMACTable(const char* alias, VSMACAddrType type, VSMACTable** table) {
  if (alias == nullptr || table == nullptr) return HXK_BAD_PARAM;
  *table = nullptr;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = PortsetQuery(alias, &q);
  if (st != HXK_OK) return st;
  const uint8_t t = static_cast<uint8_t>(type);
  PutArg(&q, kMacTypeArg, &t, 1);
  void* out = nullptr;
  st = List(VS_IOCMD_GET_TEAM_MAC_TABLE, q, sizeof(VSMACEntry), &out);
  *table = static_cast<VSMACTable*>(out);
  return st;
}

HXK_ReturnStatus VSHXK_GetPortMACLearningStats(const char* portId, const char* alias, VSPMACLearningStats* stats) {
  if (stats == nullptr) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = PortQuery(alias, portId, &q);
  if (st != HXK_OK) return st;
  std::memset(stats, 0, sizeof *stats);
  return Command(VS_DEVICE_PATH, VS_IOCMD_GET_PORT_MAC_LEARNING_STATS, &q, kQueryLen, stats, sizeof *stats);
}

HXK_ReturnStatus VSHXK_GetLSTeamingPolicyTable(const char* alias, LSTeamTable** table) {
  if (alias == nullptr || table == nullptr) return HXK_BAD_PARAM;
  *table = nullptr;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = PortsetQuery(alias, &q);
  if (st != HXK_OK) return st;
  // The count comes first, alone.
  uint8_t count[4] = {};
  st = Command(VS_DEVICE_PATH, VS_IOCMD_GET_LS_TEAM_POLICY, &q, kQueryLen, count, sizeof count);
  if (st != HXK_OK) return st;
  uint32_t total;
  std::memcpy(&total, count, sizeof total);
  void* out = nullptr;
  st = FetchEntries(VS_IOCMD_GET_LS_TEAM_POLICY, &q, kQueryLen, count, ListShape{4, 0, kLSTeamPolicyLen}, total, &out);
  *table = static_cast<LSTeamTable*>(out);
  return st;
}

HXK_ReturnStatus VSHXK_SetPortMACTable(const char* alias, const char* portId, const VSMACEntry* entry) {
  return MacEntryCommand(VS_IOCMD_SET_PORT_MAC_TABLE, alias, portId, entry);
}

HXK_ReturnStatus VSHXK_ClearPortMACTable(const char* alias, const char* portId, const VSMACEntry* entry) {
  return MacEntryCommand(VS_IOCMD_CLEAR_PORT_MAC_TABLE, alias, portId, entry);
}

}  // extern "C"
