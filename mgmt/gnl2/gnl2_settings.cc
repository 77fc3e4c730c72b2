// Module-wide settings (log and statistics levels, VTEP expiry, learning,
// ARP suppression, source-VTEP validation), a network's MAC table size and
// an hxknic's segment id.
#include <cstring>

#include "gnl2_request.h"
#include "gnl2mgmt/gnl2_mgmt.h"
#include "ozn_gnl2_dev.h"

using namespace gnl2mgmt;

namespace {

constexpr uint32_t kMacTableMin = 2048, kMacTableMax = 8192;
constexpr uint8_t kValidationOn = 1, kValidationOff = 2;
constexpr int kIpProtected = 0x1;

template <class T>
int GetValue(uint32_t command, T* value) {
  if (value == nullptr) return Fail(EINVAL);
  T v{};
  uint32_t len = sizeof v;
  if (Send(command, nullptr, 0, &v, &len) != 0) return -1;
  *value = v;
  return 0;
}

template <class T>
int SetValue(uint32_t command, T value) {
  return Send(command, &value, sizeof value);
}

}  // namespace

extern "C" {

int GNL2HXK_GetLogLevel(uint32_t* level) { return GetValue(GNL2_IOC_GET_LOG_LEVEL, level); }
int GNL2HXK_SetLogLevel(uint32_t level) { return SetValue(GNL2_IOC_SET_LOG_LEVEL, level); }
int GNL2HXK_GetStatsLevel(uint32_t* level) { return GetValue(GNL2_IOC_GET_STATS_LEVEL, level); }
int GNL2HXK_SetStatsLevel(uint32_t level) { return SetValue(GNL2_IOC_SET_STATS_LEVEL, level); }
int GNL2HXK_GetVTEPExpTime(uint64_t* ms) { return GetValue(GNL2_IOC_GET_VTEP_EXP_TIME, ms); }
int GNL2HXK_SetVTEPExpTime(uint64_t ms) { return SetValue(GNL2_IOC_SET_VTEP_EXP_TIME, ms); }
int GNL2HXK_PktLearningEnable(uint32_t enable) { return SetValue(GNL2_IOC_SET_PKT_LEARNING, enable); }
int GNL2HXK_GetARPSuppressionCfg(uint8_t* value) { return GetValue(GNL2_IOC_GET_ARP_SUPPRESSION, value); }
int GNL2HXK_SetARPSuppressionCfg(uint8_t value) { return SetValue(GNL2_IOC_SET_ARP_SUPPRESSION, value); }
int GNL2HXK_SVTEPValidationEnable(void) { return SetValue(GNL2_IOC_SET_SVTEP_VALIDATION, kValidationOn); }
int GNL2HXK_SVTEPValidationDisable(void) { return SetValue(GNL2_IOC_SET_SVTEP_VALIDATION, kValidationOff); }

int GNL2HXK_SetHxknicSegID(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip, uint32_t segmentId) {
  if (sw == nullptr) return Fail(EINVAL);
  Request q = HxknicRequest(sw, hxknic, endpointId, ip);
  q.entry.value = segmentId;
  return SendRecord(GNL2_IOC_SET_HXKNIC_SEG_ID, q);
}

int GNL2HXK_GetMACTableSize(const char* sw, uint32_t vni, uint32_t* size) {
  if (sw == nullptr || size == nullptr || !ValidVni(vni)) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.vni = vni;
  uint32_t v = 0, len = sizeof v;
  if (SendRecord(GNL2_IOC_GET_MAC_TABLE_SIZE, q, &v, &len) != 0) return -1;
  *size = v;
  return 0;
}

int GNL2HXK_SetMACTableSize(const char* sw, uint32_t vni, uint32_t size) {
  if (sw == nullptr || !ValidVni(vni) || size < kMacTableMin || size > kMacTableMax) return Fail(EINVAL);
  Request q = SwitchRequest(sw);
  q.vni = vni;
  q.entry.value = size;
  return SendRecord(GNL2_IOC_SET_MAC_TABLE_SIZE, q);
}

int GNL2HXK_GetIPFlagString(int flags, char* text) {
  if (text == nullptr) return Fail(EINVAL);
  std::strcpy(text, (flags & kIpProtected) ? "PROTECTED" : "NONE");
  return 0;
}

}  // extern "C"
