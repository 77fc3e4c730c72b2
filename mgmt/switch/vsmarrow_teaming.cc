// Teaming: the switch's policy, a port's policy and uplink override, the
// logical-switch policies and a port's choice among them.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vsmarrow_store.h"

using namespace switchmgmt;

namespace {

constexpr char kTeaming[] = "com.talvor.vswitch.teaming";
constexpr char kPortTeaming[] = "com.talvor.vswitch.port.teaming.policy";
constexpr char kPortOverride[] = "com.talvor.vswitch.port.teaming.override";
constexpr char kLSTeaming[] = "com.talvor.vswitch.logicalswitch.teaming";
constexpr char kPortLSTeaming[] = "com.talvor.vswitch.port.logicalswitch.teaming";
constexpr uint32_t kTeamPolicyLen = 2616;
constexpr uint32_t kLSTeamPolicyLen = 2748;
constexpr uint32_t kLSTeamNameLen = 136;
// The smallest port policy that says anything: its balancing and criteria.
constexpr uint32_t kPortTeamMin = 8;
static_assert(sizeof(VSTeamPolicy) == kTeamPolicyLen && sizeof(LSTeamPolicy) == kLSTeamPolicyLen);

// A text value into a zeroed buffer of `room` bytes; longer is a failure.
HXK_ReturnStatus ReadText(const SwitchId& sw, const char* portId, const char* key, char* out, uint32_t room) {
  std::memset(out, 0, room);
  Value v;
  HXK_ReturnStatus st = Read(Level::kPort, sw, portId, key, &v);
  if (st != HXK_OK) return st;
  if (v.size() > room) return HXK_FAILURE;
  std::memcpy(out, v.data(), v.size());
  return HXK_OK;
}

}  // namespace

extern "C" {

HXK_ReturnStatus VSMARROW_GetTeamingPolicyFromMARROWID(const char* switchId, VSTeamPolicy* out) {
  if (switchId == nullptr || out == nullptr) return HXK_BAD_PARAM;
  const SwitchId sw = Given(switchId);
  Value v;
  HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, kTeaming, &v);
  if (st != HXK_OK) return st;
  if (v.size() != kTeamPolicyLen) return HXK_FAILURE;
  std::memcpy(out, v.data(), kTeamPolicyLen);
  return HXK_OK;
}

HXK_ReturnStatus VSMARROW_GetTeamingPolicy(const char* alias, VSTeamPolicy* out) {
  return WithAlias(alias, [&](const SwitchId& sw) { return VSMARROW_GetTeamingPolicyFromMARROWID(sw.id, out); });
}

HXK_ReturnStatus VSMARROW_SetTeamingPolicy(const char* alias, const VSTeamPolicy* policy) {
  if (policy == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    return Write(Level::kGlobal, sw, nullptr, kTeaming, policy, kTeamPolicyLen, CONFIG_PROP_TYPE);
  });
}

HXK_ReturnStatus VSMARROW_ClearTeamingPolicy(const char* alias) {
  return WithAlias(alias, [&](const SwitchId& sw) { return AbsentIsOk(Erase(Level::kGlobal, sw, nullptr, kTeaming)); });
}

HXK_ReturnStatus VSMARROW_GetPortTeamingPolicy(const char* alias, const char* portId, VSTeamPolicy* out) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    Value v;
    HXK_ReturnStatus st = Read(Level::kPort, sw, portId, kPortTeaming, &v);
    if (st != HXK_OK) return st;
    if (v.size() < kPortTeamMin) return HXK_ReturnStatus(HXK_FAILURE);
    std::memcpy(out, v.data(), std::min(v.size(), kTeamPolicyLen));
    return HXK_ReturnStatus(HXK_OK);
  });
}

HXK_ReturnStatus VSMARROW_SetPortTeamingPolicy(const char* alias, const char* portId, const VSTeamPolicy* policy) {
  if (policy == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    return Write(Level::kPort, sw, portId, kPortTeaming, policy, kTeamPolicyLen, CONFIG_PROP_TYPE);
  });
}

HXK_ReturnStatus VSMARROW_ClearPortTeamingPolicy(const char* alias, const char* portId) {
  return WithAlias(alias,
                   [&](const SwitchId& sw) { return AbsentIsOk(Erase(Level::kPort, sw, portId, kPortTeaming)); });
}

HXK_ReturnStatus VSMARROW_GetPortTeamingOverride(const char* alias, const char* portId, char out[81]) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    HXK_ReturnStatus st = ReadText(sw, portId, kPortOverride, out, VS_TEAM_OVERRIDE_LEN);
    out[VS_TEAM_OVERRIDE_LEN - 1] = '\0';
    return st;
  });
}

HXK_ReturnStatus VSMARROW_SetPortTeamingOverride(const char* alias, const char* portId, const char* uplink) {
  return WithAlias(alias, [&](const SwitchId& sw) { return WriteText(Level::kPort, sw, portId, kPortOverride, uplink); });
}

HXK_ReturnStatus VSMARROW_ClearPortTeamingOverride(const char* alias, const char* portId) {
  return WithAlias(alias,
                   [&](const SwitchId& sw) { return AbsentIsOk(Erase(Level::kPort, sw, portId, kPortOverride)); });
}

HXK_ReturnStatus VSMARROW_GetLSTeamingPolicyTableFromMARROWID(const char* switchId, LSTeamTable** out) {
  if (switchId == nullptr || out == nullptr) return HXK_BAD_PARAM;
  const SwitchId sw = Given(switchId);
  Value v;
  HXK_ReturnStatus st = Read(Level::kGlobal, sw, nullptr, kLSTeaming, &v);
  if (st != HXK_OK) return st;
  // Not even its count.
  if (v.size() <= 3) return HXK_FAILURE;
  *out = static_cast<LSTeamTable*>(v.Release());
  return HXK_OK;
}

HXK_ReturnStatus VSMARROW_GetLSTeamingPolicyTable(const char* alias, LSTeamTable** out) {
  return WithAlias(alias,
                   [&](const SwitchId& sw) { return VSMARROW_GetLSTeamingPolicyTableFromMARROWID(sw.id, out); });
}

HXK_ReturnStatus VSMARROW_SetLSTeamingPolicy(const char* alias, const LSTeamTable* table) {
  if (table == nullptr) return HXK_BAD_PARAM;
  // A count whose table passes 32 bits would be sent cut short.
  const uint64_t len = 4 + uint64_t(table->numLSTeam) * kLSTeamPolicyLen;
  if (len > std::numeric_limits<uint32_t>::max()) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) {
    return Write(Level::kGlobal, sw, nullptr, kLSTeaming, table, static_cast<uint32_t>(len), CONFIG_PROP_TYPE);
  });
}

HXK_ReturnStatus VSMARROW_ClearLSTeamingPolicy(const char* alias) {
  return WithAlias(alias,
                   [&](const SwitchId& sw) { return AbsentIsOk(Erase(Level::kGlobal, sw, nullptr, kLSTeaming)); });
}

HXK_ReturnStatus VSMARROW_GetPortLSTeamingPolicyName(const char* alias, const char* portId, char out[136]) {
  if (out == nullptr) return HXK_BAD_PARAM;
  return WithAlias(alias, [&](const SwitchId& sw) { return ReadText(sw, portId, kPortLSTeaming, out, kLSTeamNameLen); });
}

HXK_ReturnStatus VSMARROW_SetPortLSTeamingPolicy(const char* alias, const char* portId, const char* name) {
  return WithAlias(alias, [&](const SwitchId& sw) { return WriteText(Level::kPort, sw, portId, kPortLSTeaming, name); });
}

HXK_ReturnStatus VSMARROW_ClearPortLSTeamingPolicy(const char* alias, const char* portId) {
  return WithAlias(alias,
                   [&](const SwitchId& sw) { return AbsentIsOk(Erase(Level::kPort, sw, portId, kPortLSTeaming)); });
}

}  // extern "C"
