// The switch's MAC learning and static learning on this host, its multicast
// filter mode, port numbers by zvPort id and aliases by portset.
#include "switchmgmt/vshxk.h"
#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kMacLearning[] = "com.talvor.vswitch.macLearning";
constexpr char kLearnStatic[] = "com.talvor.vswitch.macLearning.learnStatic";
constexpr char kMcastFilter[] = "com.talvor.vswitch.multicastFilter";
constexpr char kVersion[] = "com.talvor.common.version";
constexpr char kPortStatus[] = "com.talvor.common.port.volatile.status";
constexpr char kLegacy[] = "legacyFiltering";
constexpr char kSnooping[] = "snooping";
constexpr char kTrue[] = "true";
// Where hxk_GNSPortStatus keeps the port number, and what it takes to hold it.
constexpr uint32_t kStatusPortIdOffset = 16;
constexpr uint32_t kStatusMinLen = kStatusPortIdOffset + 4;
static_assert(sizeof(VSPropMACLearning) == 8);

}  // namespace

extern "C" {

HXK_ReturnStatus VSMARROW_GetMACLearning(const char* alias, VSPropMACLearning* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kHost, sw, nullptr, kMacLearning, &v);
    if (st == HXK_NOT_FOUND) {
      *out = VSPropMACLearning{};
      out->agingTime = VS_MAC_LEARNING_AGING_TIME_DEFAULT;
      out->macLimit = VS_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT;
      return HXK_OK;
    }
    if (st != HXK_OK) return st;
    if (v.size() != sizeof *out) return HXK_FAILURE;
    v.Get(out);
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetMACLearning(const char* alias, const VSPropMACLearning* learning) {
  if (learning == nullptr || learning->agingTime > VS_MAC_LEARNING_AGING_TIME_MAX) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    return Write(Level::kHost, sw, nullptr, kMacLearning, learning, sizeof *learning, CONFIG_PROP_TYPE);
  });
}

HXK_ReturnStatus VSMARROW_ClearMACLearning(const char* alias) {
  return WithAlias(alias, [&](const SwitchId& sw) { return Erase(Level::kHost, sw, nullptr, kMacLearning); });
}

HXK_ReturnStatus VSMARROW_GetLearnStatic(const char* alias, bool* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kHost, sw, nullptr, kLearnStatic, &v);
    *out = false;
    if (st == HXK_NOT_FOUND) return HXK_OK;
    if (st != HXK_OK) return st;
    *out = v.size() >= 4 && std::memcmp(v.data(), kTrue, 4) == 0;
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetLearnStatic(const char* alias, bool learnStatic) {
  return WithAlias(alias, [&](const SwitchId& sw) {
    return WriteText(Level::kHost, sw, nullptr, kLearnStatic, learnStatic ? kTrue : "false");
  });
}

HXK_ReturnStatus VSMARROW_ClearLearnStatic(const char* alias) {
  return WithAlias(alias, [&](const SwitchId& sw) { return Erase(Level::kHost, sw, nullptr, kLearnStatic); });
}

HXK_ReturnStatus VSMARROW_GetMcastFilterMode(const char* alias, uint32_t* mode) {
  if (mode == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, kMcastFilter, &v);
    if (st == HXK_NOT_FOUND) {
      // Not configured: the switch answers with the mode it runs.
      char portset[VS_PORTSET_NAME_MAX];
      if ((st = MarrowAliasToPortsetName(alias, portset)) != HXK_OK) return st;
      portset[VS_PORTSET_NAME_MAX - 1] = '\0';
      return VSHXK_GetMcastFilterMode(portset, mode);
    }
    if (st != HXK_OK) return st;
    if (v.Is(kLegacy)) {
      *mode = VS_MCAST_FILTER_MODE_LEGACY;
    } else if (v.Is(kSnooping)) {
      *mode = VS_MCAST_FILTER_MODE_SNOOPING;
    } else {
      return HXK_FAILURE;
    }
    return HXK_OK;
  });
}

HXK_ReturnStatus VSMARROW_SetMcastFilterMode(const char* alias, uint32_t mode) {
  if (mode != VS_MCAST_FILTER_MODE_LEGACY && mode != VS_MCAST_FILTER_MODE_SNOOPING) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) -> HXK_ReturnStatus {
    Value v;
    HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, kVersion, &v);
    if (st != HXK_OK) return st;
    uint32_t version = 0;
    if (!v.Get(&version)) return HXK_FAILURE;
    // Later switches take the mode elsewhere.
    if (version >= VS_OZNT_ON_MARROW70_VERSION) return HXK_NOT_SUPPORTED;
    return WriteText(Level::kGlobal, sw, nullptr, kMcastFilter,
                     mode == VS_MCAST_FILTER_MODE_LEGACY ? kLegacy : kSnooping);
  });
}

HXK_ReturnStatus VSMARROW_ZvPortIDToPortIDFromMARROWID(const char* switchId, const char* portId, uint32_t* out) {
  if (switchId == nullptr || out == nullptr) return HXK_BAD_PARAM;
  const SwitchId sw = Given(switchId);
  Value v;
  HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kPortStatus, &v);
  if (st != HXK_OK) return st;
  // A status too short to hold the number is no answer.
  if (v.size() < kStatusMinLen) return HXK_FAILURE;
  std::memcpy(out, v.data() + kStatusPortIdOffset, sizeof *out);
  return HXK_OK;
}

HXK_ReturnStatus VSMARROW_ZvPortIDToPortID(const char* alias, const char* portId, uint32_t* out) {
  return WithAlias(alias, [&](const SwitchId& sw) { return VSMARROW_ZvPortIDToPortIDFromMARROWID(sw.id, portId, out); });
}

HXK_ReturnStatus VSMARROW_GetAliasFromPortset(const char* portset, char alias[128]) {
  return MarrowPortsetNameToAlias(portset, alias);
}

void VSMARROW_FreeMemory(void* value) { MARROWHXK_DataFree(value); }

}  // extern "C"
