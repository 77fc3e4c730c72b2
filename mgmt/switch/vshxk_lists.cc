// The list reads: runtime options, multicast filters and their sources,
// uplinks and the switches of the host.
#include <cstdlib>

#include "vshxk_call.h"

using namespace switchmgmt;

namespace {

constexpr uint32_t kPortArg = kArgOffset;
constexpr uint32_t kModeArg = kArgOffset + 4;
constexpr uint32_t kGroupArg = kArgOffset + 8;
constexpr uint32_t kMcastStatsHeaderLen = sizeof(VSMcastFilterStats);
constexpr uint32_t kMcastStatsTotalOffset = offsetof(VSMcastFilterStats, totalEntries);
static_assert(kMcastStatsHeaderLen == 28 && kMcastStatsTotalOffset == 20);
// The module fills the count of a switch list; one it leaves alone means
// the device never answered.
constexpr uint32_t kUnanswered = 0xffffffffu;

// Entry size of a multicast filter list by mode; 0 for a mode without one.
uint32_t FilterEntrySize(VSMcastFilterMode mode) {
  switch (mode) {
    case VS_MCAST_FILTER_MODE_LEGACY:
      return 6;
    case VS_MCAST_FILTER_MODE_IGMP:
      return 4;
    case VS_MCAST_FILTER_MODE_MLD:
      return 16;
    default:
      return 0;
  }
}

VSIOCtlQuery McastQuery(const char* portset, hxk_SwitchPortID port, VSMcastFilterMode mode) {
  VSIOCtlQuery q = NamedQuery(portset);
  uint32_t m = mode;
  PutArg(&q, kPortArg, &port, sizeof port);
  PutArg(&q, kModeArg, &m, sizeof m);
  return q;
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSHXK_GetRuntimeOptions(const uint16_t* optionIds, uint16_t count, VSRuntimeOptions** options) {
  if (options == nullptr) return HXK_BAD_PARAM;
  *options = nullptr;
  void* buf = std::calloc(1, VS_CHARDEV_MAX_RUNTIME_OPTIONS_LENGTH);
  if (buf == nullptr) return HXK_NO_MEMORY;
  const bool some = optionIds != nullptr && count != 0;
  HXK_ReturnStatus st = Command(VS_DEVICE_PATH, VS_IOCMD_GET_RUNTIME_OPTIONS, some ? optionIds : nullptr,
                                some ? 2u * count : 0u, buf, VS_CHARDEV_MAX_RUNTIME_OPTIONS_LENGTH);
  if (st != HXK_OK) {
    std::free(buf);
    return st;
  }
  *options = static_cast<VSRuntimeOptions*>(buf);
  return HXK_OK;
}

HXK_ReturnStatus VSHXK_GetMcastFilters(const char* portset, hxk_SwitchPortID port, VSMcastFilterMode mode,
                                       VSMcastFilters** filters) {
  if (portset == nullptr || filters == nullptr) return HXK_BAD_PARAM;
  *filters = nullptr;
  const VSIOCtlQuery q = McastQuery(portset, port, mode);
  VSListHeader header{};
  HXK_ReturnStatus st = Command(VS_DEVICE_PATH, VS_IOCMD_GET_MCAST_FILTERS, &q, kQueryLen, &header, sizeof header);
  if (st != HXK_OK) return st;
  // The mode is checked only once the module has answered the count.
  const uint32_t size = FilterEntrySize(mode);
  if (size == 0) return HXK_BAD_PARAM;
  void* out = nullptr;
  st = FetchEntries(VS_IOCMD_GET_MCAST_FILTERS, &q, kQueryLen, reinterpret_cast<const uint8_t*>(&header),
                    ListShape{sizeof header, 0, size}, header.totalEntries, &out);
  *filters = static_cast<VSMcastFilters*>(out);
  return st;
}

HXK_ReturnStatus VSHXK_GetMcastFilterStats(const char* portset, hxk_SwitchPortID port, VSMcastFilterMode mode,
                                           const void* group, VSMcastFilterStats** stats) {
  if (portset == nullptr || group == nullptr || stats == nullptr) return HXK_BAD_PARAM;
  *stats = nullptr;
  if (mode != VS_MCAST_FILTER_MODE_IGMP && mode != VS_MCAST_FILTER_MODE_MLD) return HXK_BAD_PARAM;
  const uint32_t size = FilterEntrySize(mode);
  VSIOCtlQuery q = McastQuery(portset, port, mode);
  PutArg(&q, kGroupArg, group, size);
  void* out = nullptr;
  HXK_ReturnStatus st =
      FetchList(VS_IOCMD_GET_MCAST_FILTER_STATS, q, ListShape{kMcastStatsHeaderLen, kMcastStatsTotalOffset, size}, &out);
  *stats = static_cast<VSMcastFilterStats*>(out);
  return st;
}

HXK_ReturnStatus VSHXK_GetUplinks(const char* portset, VSUplinks** uplinks) {
  if (portset == nullptr || uplinks == nullptr) return HXK_BAD_PARAM;
  static_assert(sizeof(VSUplinkEntry) == 36);
  void* out = nullptr;
  HXK_ReturnStatus st =
      FetchList(VS_IOCMD_GET_UPLINKS, NamedQuery(portset), ListShape{sizeof(VSListHeader), 0, sizeof(VSUplinkEntry)},
                &out);
  *uplinks = static_cast<VSUplinks*>(out);
  return st;
}

HXK_ReturnStatus VSHXK_GetSwitches(VSListType type, VSList** list) {
  if (list == nullptr) return HXK_BAD_PARAM;
  *list = nullptr;
  VSList header{static_cast<int32_t>(kUnanswered), 0};
  // The first answer may be a refusal for want of room; only the count
  // matters.
  (void)Command(VS_DEVICE_PATH, VS_IOCMD_GET_SWITCHES, &type, sizeof type, &header, sizeof header);
  const uint32_t total = static_cast<uint32_t>(header.count);
  if (total == kUnanswered) return HXK_FAILURE;
  header = VSList{0, static_cast<int32_t>(type)};
  const uint32_t size = type == VS_LIST_PS ? VS_PORTSET_NAME_MAX : 81;
  void* out = nullptr;
  HXK_ReturnStatus st = FetchEntries(VS_IOCMD_GET_SWITCHES, &type, sizeof type, reinterpret_cast<uint8_t*>(&header),
                                     ListShape{sizeof header, 0, size}, total, &out);
  *list = static_cast<VSList*>(out);
  return st;
}

}  // extern "C"
