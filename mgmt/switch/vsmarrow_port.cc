// A port's VLAN policy and priority, nested tagging, the switch's PVLAN map,
// port security, the extra Ethernet filter with its sink-port bit, the
// transmit uplink and the port's MAC learning.
#include <cstdlib>
#include <limits>
#include <vector>

#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kVlan[] = "com.talvor.vswitch.port.vlan";
constexpr char kPriority[] = "com.talvor.vswitch.port.priority";
constexpr char kNestedTag[] = "com.talvor.vswitch.port.vlanNestedTag";
constexpr char kPvlanMap[] = "com.talvor.vswitch.pvlanMap";
constexpr char kSecurity[] = "com.talvor.vswitch.port.security";
constexpr char kExtraEth[] = "com.talvor.vswitch.port.extraEthFRP";
constexpr char kTxUplink[] = "com.talvor.vswitch.port.txUplink";
constexpr char kMacManagement[] = "com.talvor.vswitch.port.macManagement";
constexpr uint32_t kVlanHeaderLen = 8;
constexpr uint16_t kGuestTrunkMax = 4094;
constexpr uint32_t kSecurityFlagsMax = 7;
constexpr char kTxAlways[] = "always";
constexpr char kTxNormal[] = "normal";
static_assert(sizeof kTxAlways == 7 && sizeof kTxNormal == 7);
static_assert(sizeof(VSPortVlanPolicy) == kVlanHeaderLen && sizeof(VSPvlanMapEntry) == 8);
static_assert(sizeof(VSExtraEthFilter) == 200 && sizeof(VSPMACManagement) == 11 && sizeof(VSPMACLearning) == 10);

HXK_ReturnStatus WriteU32(const SwitchId& sw, const char* portId, const char* key, uint32_t v, uint32_t type) {
  return Write(Level::kPort, sw, portId, key, &v, sizeof v, type);
}

HXK_ReturnStatus WriteFilter(const SwitchId& sw, const char* portId, const VSExtraEthFilter& f) {
  return Write(Level::kPort, sw, portId, kExtraEth, &f, sizeof f, CONFIG_PROP_TYPE);
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSMARROW_GetPortVLANPolicy(const char* alias, const char* portId, VSPortVlanPolicy** policy,
                                            uint32_t* priority) {
  if (policy == nullptr || priority == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kVlan, &v);
    if (st != HXK_OK) return st;
    VSPortVlanPolicy head;
    if (!v.Get(&head) || v.size() != kVlanHeaderLen + 4u * head.numRanges) return HXK_FAILURE;
    *policy = static_cast<VSPortVlanPolicy*>(v.Release());
    *priority = 0;
    // A priority that cannot be read leaves 0: the policy stands alone.
    Value p;
    if (Read(Level::kPort, sw, portId, kPriority, &p) == HXK_OK && p.size() == 4) p.Get(priority);
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetPortVLANPolicy(const char* alias, const char* portId, uint16_t vlanId, int32_t priority,
                                            bool guestTagging, bool pvlan, const hxk_GNSPortVIDRange* ranges,
                                            uint16_t numRanges) {
  if (numRanges != 0 && ranges == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    // A guest that tags its own frames without ranges may use them all.
    const hxk_GNSPortVIDRange all{0, kGuestTrunkMax};
    uint16_t count = numRanges;
    const hxk_GNSPortVIDRange* from = ranges;
    if (guestTagging && count == 0) {
      count = 1;
      from = &all;
    }
    std::vector<uint8_t> buf(kVlanHeaderLen + 4u * count);
    VSPortVlanPolicy head{};
    head.flags = uint16_t((guestTagging ? VSPORT_VLAN_GUEST_TAGGING : 0) | (pvlan ? VSPORT_VLAN_PVLAN_ENABLED : 0) |
                          (priority != -1 ? VSPORT_VLAN_SET_PRIORITY : 0));
    head.vlanID = vlanId;
    head.numRanges = count;
    std::memcpy(buf.data(), &head, sizeof head);
    if (count != 0) std::memcpy(buf.data() + kVlanHeaderLen, from, 4u * count);
    HXK_ReturnStatus st = Write(Level::kPort, sw, portId, kVlan, buf.data(), uint32_t(buf.size()), POLICY_PROP_TYPE);
    if (st != HXK_OK) return st;
    if (head.flags & VSPORT_VLAN_SET_PRIORITY)
      return WriteU32(sw, portId, kPriority, static_cast<uint32_t>(priority), POLICY_PROP_TYPE);
    return AbsentIsOk(Erase(Level::kPort, sw, portId, kPriority));
  });
}

HXK_ReturnStatus VSMARROW_ClearPortVLANPolicy(const char* alias, const char* portId) {
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    HXK_ReturnStatus st = AbsentIsOk(Erase(Level::kPort, sw, portId, kVlan));
    if (st != HXK_OK) return st;
    return AbsentIsOk(Erase(Level::kPort, sw, portId, kPriority));
  });
}

HXK_ReturnStatus VSMARROW_GetPortNestedVLANTagging(const char* alias, const char* portId, bool* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kNestedTag, &v);
    *out = false;
    if (st == HXK_NOT_FOUND) return HXK_OK;
    if (st != HXK_OK) return st;
    uint32_t on = 0;
    if (v.size() != 4 || !v.Get(&on)) return HXK_FAILURE;
    *out = on != 0;
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetPortNestedVLANTagging(const char* alias, const char* portId, bool enabled) {
  return WithAlias(alias,
                   [&](const SwitchId& sw) { return WriteU32(sw, portId, kNestedTag, enabled ? 1 : 0, CONFIG_PROP_TYPE); });
}

HXK_ReturnStatus VSMARROW_GetPrivateVLANMap(const char* alias, VSPvlanMapEntry** entries, uint32_t* count) {
  if (entries == nullptr || count == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, kPvlanMap, &v);
    if (st != HXK_OK) return st;
    if (v.size() % sizeof(VSPvlanMapEntry) != 0) return HXK_FAILURE;
    *count = v.size() / uint32_t(sizeof(VSPvlanMapEntry));
    *entries = static_cast<VSPvlanMapEntry*>(v.Release());
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetPrivateVLANMap(const char* alias, const VSPvlanMapEntry* entries, uint32_t count) {
  if (count != 0 && entries == nullptr) return HXK_BAD_PARAM;
  const uint64_t len = uint64_t(count) * sizeof(VSPvlanMapEntry);
  if (len > std::numeric_limits<uint32_t>::max()) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    if (count == 0) return Erase(Level::kGlobal, sw, nullptr, kPvlanMap);
    return Write(Level::kGlobal, sw, nullptr, kPvlanMap, entries, uint32_t(len), POLICY_PROP_TYPE);
  });
}

HXK_ReturnStatus VSMARROW_GetPortSecurity(const char* alias, const char* portId, uint32_t* flags) {
  if (flags == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kSecurity, &v);
    if (st == HXK_NOT_FOUND) {
      *flags = VSPORT_SECURITY_DISALLOW_PROMISC;
      return HXK_OK;
    }
    if (st != HXK_OK) return st;
    if (v.size() != 4) return HXK_FAILURE;
    v.Get(flags);
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetPortSecurity(const char* alias, const char* portId, const uint32_t* flags) {
  if (flags == nullptr || *flags > kSecurityFlagsMax) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) { return WriteU32(sw, portId, kSecurity, *flags, CONFIG_PROP_TYPE); });
}

HXK_ReturnStatus VSMARROW_GetExtraEthFilter(const char* alias, const char* portId, VSExtraEthFilter* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  SwitchId sw;
  if (Resolve(alias, &sw) != HXK_OK) return HXK_FAILURE;
  Value v;
  HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kExtraEth, &v);
  if (st != HXK_OK) return st;
  if (v.size() != sizeof *out) return HXK_FAILURE;
  v.Get(out);
  return HXK_OK;
}

HXK_ReturnStatus VSMARROW_SetExtraEthFilter(const char* alias, const char* portId, const VSExtraEthFilter* filter) {
  if (filter == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) { return WriteFilter(sw, portId, *filter); });
}

HXK_ReturnStatus VSMARROW_ClearExtraEthFilter(const char* alias, const char* portId) {
  return WithAlias(alias, [&](const SwitchId& sw) { return AbsentIsOk(Erase(Level::kPort, sw, portId, kExtraEth)); });
}

HXK_ReturnStatus VSMARROW_IsSinkPortEnabled(const char* alias, const char* portId, bool* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  VSExtraEthFilter f;
  HXK_ReturnStatus st = VSMARROW_GetExtraEthFilter(alias, portId, &f);
  *out = false;
  if (st == HXK_NOT_FOUND) return HXK_OK;
  if (st == HXK_OK) *out = (f.flags & VS_EXTRA_ETH_FILTER_SINK_PORT) != 0;
  return st;
}

HXK_ReturnStatus VSMARROW_ConfigureSinkPort(const char* alias, const char* portId, bool enable) {
  VSExtraEthFilter f;
  HXK_ReturnStatus st = VSMARROW_GetExtraEthFilter(alias, portId, &f);
  if (st == HXK_NOT_FOUND) {
    // Written even to disable: the port then has a filter that says so.
    std::memset(&f, 0, sizeof f);
    f.flags = enable ? VS_EXTRA_ETH_FILTER_SINK_PORT : 0;
  } else if (st != HXK_OK) {
    return st;
  } else {
    const bool on = (f.flags & VS_EXTRA_ETH_FILTER_SINK_PORT) != 0;
    if (on == enable) return HXK_OK;
    f.flags = enable ? f.flags | VS_EXTRA_ETH_FILTER_SINK_PORT : f.flags & ~VS_EXTRA_ETH_FILTER_SINK_PORT;
  }
  return VSMARROW_SetExtraEthFilter(alias, portId, &f);
}

HXK_ReturnStatus VSMARROW_GetTxUplinkAlways(const char* alias, const char* portId, bool* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    // Unlike the other flags, an absent one is reported.
    HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kTxUplink, &v);
    if (st != HXK_OK) return st;
    *out = v.size() >= sizeof kTxAlways && std::memcmp(v.data(), kTxAlways, sizeof kTxAlways) == 0;
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetTxUplinkAlways(const char* alias, const char* portId, bool always) {
  return WithAlias(alias,
                   [&](const SwitchId& sw) { return WriteText(Level::kPort, sw, portId, kTxUplink, always ? kTxAlways : kTxNormal); });
}

HXK_ReturnStatus VSMARROW_GetPortMACLearning(const char* alias, const char* portId, VSPMACLearning* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    // The snapshot decides, even where the kernel has the port already.
    if (!ZVPortExist(sw.id, portId)) return HXK_NOT_FOUND;
    Value v;
    HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kMacManagement, &v);
    if (st == HXK_NOT_FOUND) {
      *out = VSPMACLearning{0, 0, VSPORT_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT, VSPORT_MAC_LEARNING_LIMIT_POLICY_ALLOW};
      return HXK_OK;
    }
    if (st != HXK_OK) return st;
    VSPMACManagement m;
    if (v.size() != sizeof m) return HXK_FAILURE;
    v.Get(&m);
    *out = m.portMACLearning;
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetPortMACLearning(const char* alias, const char* portId, const VSPMACLearning* learning) {
  if (learning == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    VSPMACManagement m{};
    Value v;
    uint32_t security = 0;
    if (Read(Level::kPort, sw, portId, kSecurity, &v) == HXK_OK && v.size() == 4 && v.Get(&security))
      m.macChangeAllowed = (security & VSPORT_SECURITY_DISALLOW_MAC_CHANGE) == 0 ? 1 : 0;
    m.portMACLearning = *learning;
    return Write(Level::kPort, sw, portId, kMacManagement, &m, sizeof m, CONFIG_PROP_TYPE);
  });
}

}  // extern "C"
