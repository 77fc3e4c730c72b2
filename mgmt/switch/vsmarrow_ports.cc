// Ports added to a switch with the values every new port starts from, and
// removed.
#include <cstdlib>

#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kAlias[] = "com.talvor.common.port.alias";
constexpr char kConnectId[] = "com.talvor.common.port.connectid";
constexpr char kBlock[] = "com.talvor.common.port.block";
constexpr char kStatistics[] = "com.talvor.common.port.statistics";
constexpr char kVlan[] = "com.talvor.vswitch.port.vlan";
constexpr char kExternalId[] = "com.talvor.port.extraConfig.vnic.external.id";
constexpr uint32_t kStatisticsLen = 128;
constexpr uint32_t kOpaqueConnectId = 1;

// A plain port starts without a VLAN; a trunk (an uplink's) carries every
// VLAN the guests tag, one range 1 to 4094.
constexpr uint32_t kVlanHeadLen = 8, kTrunkLen = kVlanHeadLen + 4;
constexpr uint16_t kTrunkFirst = 1, kTrunkLast = 4094;

HXK_ReturnStatus Defaults(MarrowDataBlock* b, const char* portId, uint32_t connectId, bool trunk) {
  const uint8_t zeros[kStatisticsLen] = {};
  uint8_t trunkVlan[kTrunkLen] = {};
  VSPortVlanPolicy head{};
  head.flags = VSPORT_VLAN_GUEST_TAGGING;
  head.numRanges = 1;
  const hxk_GNSPortVIDRange range{kTrunkFirst, kTrunkLast};
  std::memcpy(trunkVlan, &head, kVlanHeadLen);
  std::memcpy(trunkVlan + kVlanHeadLen, &range, sizeof range);
  HXK_ReturnStatus st;
  if ((st = MarrowData_Update(b, kAlias, portId, uint32_t(std::strlen(portId) + 1), CONFIG_PROP_TYPE)) != HXK_OK ||
      (st = MarrowData_Update(b, kConnectId, &connectId, sizeof connectId, CONFIG_PROP_TYPE)) != HXK_OK ||
      (st = MarrowData_Update(b, kBlock, "false", 6, CONFIG_PROP_TYPE)) != HXK_OK ||
      (st = MarrowData_Update(b, kStatistics, zeros, sizeof zeros, RUNTIME_PROP_TYPE)) != HXK_OK)
    return st;
  if (trunk) return MarrowData_Update(b, kVlan, trunkVlan, kTrunkLen, POLICY_PROP_TYPE);
  return MarrowData_Update(b, kVlan, zeros, kVlanHeadLen, POLICY_PROP_TYPE);
}

}  // namespace

namespace switchmgmt {

HXK_ReturnStatus AddWithDefaults(const SwitchId& sw, const char* portId, uint32_t connectId, bool trunk) {
  if (portId == nullptr) return HXK_BAD_PARAM;
  MarrowDataBlock* b = nullptr;
  HXK_ReturnStatus st = MarrowData_Alloc(&b, std::malloc, std::free);
  if (st != HXK_OK) return st;
  st = Defaults(b, portId, connectId, trunk);
  void* buf = nullptr;
  uint32_t len = 0;
  if (st == HXK_OK) st = MarrowData_Serialize(b, &buf, &len, MARROW_VERSION_65);
  MarrowData_Free(b);
  if (st != HXK_OK) return st;
  st = MARROWHXK_PortAdd(sw.id, portId, buf, len);
  std::free(buf);
  return st;
}

}  // namespace switchmgmt

extern "C" {

HXK_ReturnStatus VSMARROW_AddZVPort(const char* alias, const char* portId, uint32_t connectId) {
  return WithAlias(alias, [&](const SwitchId& sw) { return AddWithDefaults(sw, portId, connectId, false); });
}

HXK_ReturnStatus VSMARROW_AddOpaqueZVPort(const char* alias, const char* portId, const char* externalId) {
  if (externalId == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    HXK_ReturnStatus st = AddWithDefaults(sw, portId, kOpaqueConnectId, false);
    return st == HXK_OK ? WriteText(Level::kPort, sw, portId, kExternalId, externalId) : st;
  });
}

HXK_ReturnStatus VSMARROW_RemoveZVPort(const char* alias, const char* portId) {
  return WithAlias(alias, [&](const SwitchId& sw) { return MARROWHXK_PortRemove(sw.id, portId); });
}

}  // extern "C"
