// The switch's private-VLAN map: per VLAN ID whether it is a primary
// (promiscuous) VLAN or an isolated or community secondary of one, with the
// count of ports whose policy uses the slot. A new map is built on a copy and
// swapped in only when every record was accepted.
#include "vs_pvlan.h"

namespace {

constexpr uint32_t kValid = 0x1, kHasIsolated = 0x8000;
constexpr uint32_t kSlotWords = 4096;

uint32_t Primary(uint32_t s) { return (s >> 1) & 0xfff; }
uint32_t Type(uint32_t s) { return (s >> 13) & 0x3; }
uint32_t Refs(uint32_t s) { return s >> 16; }
bool Valid(uint32_t s) { return s & kValid; }
bool ValidPrimary(uint32_t s) { return (s & 0x6001) == 0x2001; }
uint32_t Make(uint32_t primary, uint32_t type) { return kValid | (primary & 0xfff) << 1 | (type & 3) << 13; }

VSwitch* SwitchOf(hxk_Portset* ps) { return ps ? static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps)) : nullptr; }

VSwitch* SwitchOfPort(uint32_t portID) {
  hxk_Portset* ps = nullptr;
  return hxk_PortsetFindByPortID(portID, &ps) == HXK_OK ? SwitchOf(ps) : nullptr;
}

#define PVLAN_LOG(...) VSLogLine(vlanLog, 2, HXK_OK, "PVLAN_MARROWUpdate", __LINE__, __VA_ARGS__)

bool Kept(const VSPvlanMapEntry* r, uint32_t n, uint32_t primary, uint32_t secondary, uint32_t type) {
  for (uint32_t i = 0; i < n; ++i)
    if (r[i].primaryVID == primary && r[i].secondaryVID == secondary && r[i].pvlanType == type) return true;
  return false;
}

HXK_ReturnStatus Build(hxk_Portset* ps, const uint32_t* live, uint32_t* copy, const VSPvlanMapEntry* recs,
                       uint32_t n) {
  // Secondaries no record keeps.
  for (uint32_t v = 0; v < kSlotWords; ++v) {
    const uint32_t s = live[v];
    if (!Valid(s) || (Type(s) != VSPORT_PVLAN_TYPE_ISOLATED && Type(s) != VSPORT_PVLAN_TYPE_COMMUNITY)) continue;
    if (Kept(recs, n, Primary(s), v, Type(s))) continue;
    if (Refs(s)) {
      PVLAN_LOG("PVLAN mapping (%d,%d) can't be deleted - refCount %d\n", int(Primary(s)), int(v), int(Refs(s)));
      return HXK_BUSY;
    }
    if (!ValidPrimary(copy[Primary(s)]) || !Valid(copy[v])) return HXK_NOT_FOUND;
    if (Refs(copy[v])) return HXK_FAILURE;
    if (Type(s) == VSPORT_PVLAN_TYPE_ISOLATED) copy[Primary(s)] &= ~kHasIsolated;
    copy[v] = 0;
  }
  // Primaries no record keeps.
  for (uint32_t v = 0; v < kSlotWords; ++v) {
    const uint32_t s = live[v];
    if (!ValidPrimary(s) || Kept(recs, n, v, v, VSPORT_PVLAN_TYPE_PROMISC)) continue;
    if (Refs(s)) {
      PVLAN_LOG("PVLAN primary (%d,%d) can't be deleted - refCount %d\n", int(v), int(v), int(Refs(s)));
      return HXK_BUSY;
    }
    if (!Valid(copy[v])) return HXK_NOT_FOUND;
    if (Refs(copy[v])) return HXK_FAILURE;
    for (uint32_t w = 0; w < kSlotWords; ++w)
      if (w != v && Valid(copy[w]) && Primary(copy[w]) == v) return HXK_EXISTS;
    copy[v] = 0;
  }
  // The records, in order.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t p = recs[i].primaryVID, sv = recs[i].secondaryVID, t = recs[i].pvlanType;
    if (t < 1 || t > 3) {
      PVLAN_LOG("Invalid PVLAN port type %d\n", int(t));
      return HXK_BAD_PARAM;
    }
    if (p < 1 || p > 4094 || sv < 1 || sv > 4094) {
      PVLAN_LOG("Invalid PVLAN mapping (%d, %d)\n", int(p), int(sv));
      return HXK_BAD_PARAM;
    }
    if (!Valid(copy[p])) {
      if (VLAN_PortsetLookupVID(ps, static_cast<uint16_t>(p))) return HXK_EXISTS;
      copy[p] = Make(p, VSPORT_PVLAN_TYPE_PROMISC);
    }
    if (p == sv) {
      if (t != VSPORT_PVLAN_TYPE_PROMISC) return HXK_BAD_PARAM;
      continue;
    }
    if (t == VSPORT_PVLAN_TYPE_PROMISC) return HXK_BAD_PARAM;
    if (Valid(copy[sv])) continue;
    if (VLAN_PortsetLookupVID(ps, static_cast<uint16_t>(sv))) return HXK_EXISTS;
    if (!ValidPrimary(copy[p])) return HXK_NOT_FOUND;
    if (t == VSPORT_PVLAN_TYPE_ISOLATED) {
      if (copy[p] & kHasIsolated) return HXK_EXISTS;
      copy[p] |= kHasIsolated;
    }
    copy[sv] = Make(p, t);
  }
  return HXK_OK;
}

void ForValid(hxk_Portset* ps, const uint32_t* slots, void (*fn)(hxk_Portset*, uint16_t)) {
  for (uint32_t v = 0; v < kSlotWords; ++v)
    if (Valid(slots[v])) fn(ps, static_cast<uint16_t>(v));
}

}  // namespace

void PVLAN_InitMappings(uint32_t* slots) { std::memset(slots, 0, kSlotWords * sizeof(uint32_t)); }

HXK_ReturnStatus PVLAN_MARROWUpdate(hxk_Portset* ps, const void* value, uint32_t len) {
  VSwitch* vs = SwitchOf(ps);
  if (vs == nullptr) return HXK_NOT_FOUND;
  if (len % sizeof(VSPvlanMapEntry) != 0) {
    PVLAN_LOG("Invalid PVLAN map data length %d\n", int(len));
    return HXK_BAD_PARAM;
  }
  auto* copy = static_cast<uint32_t*>(VS_ALLOC(kSlotWords * sizeof(uint32_t)));
  if (copy == nullptr) return HXK_NO_MEMORY;
  std::memcpy(copy, vs->pvlanMap, kSlotWords * sizeof(uint32_t));
  const uint32_t n = value ? len / sizeof(VSPvlanMapEntry) : 0;
  HXK_ReturnStatus st = Build(ps, vs->pvlanMap, copy, static_cast<const VSPvlanMapEntry*>(value), n);
  if (st == HXK_OK) {
    PVLANPortsetDisableAllVIDs(ps, vs->pvlanMap);
    std::memcpy(vs->pvlanMap, copy, kSlotWords * sizeof(uint32_t));
    PVLANPortsetEnableAllVIDs(ps, vs->pvlanMap);
  }
  VSFree(copy);
  if (st == HXK_OK) TeamVS_CheckPolicies(ps, vs);
  return st;
}

void PVLANPortsetEnableAllVIDs(hxk_Portset* ps, const uint32_t* slots) { ForValid(ps, slots, VLAN_VSwitchActivateFilter); }
void PVLANPortsetDisableAllVIDs(hxk_Portset* ps, const uint32_t* slots) {
  ForValid(ps, slots, VLAN_VSwitchDeactivateFilter);
}

uint32_t PVLAN_PortsetLookupVID(hxk_Portset* ps, uint16_t vid, uint16_t* primary) {
  VSwitch* vs = SwitchOf(ps);
  if (vs == nullptr || vid > 4095 || !Valid(vs->pvlanMap[vid])) return 0;
  if (primary) *primary = static_cast<uint16_t>(Primary(vs->pvlanMap[vid]));
  return Type(vs->pvlanMap[vid]);
}

HXK_ReturnStatus PVLAN_PolicyEnable(VLANTrunkPolicy* tp, hxk_Portset* ps) {
  VSwitch* vs = SwitchOf(ps);
  if (vs == nullptr || tp->defaultVID > 4095 || tp->primaryVID > 4095) return HXK_NOT_FOUND;
  uint32_t& s = vs->pvlanMap[tp->defaultVID];
  if (!Valid(s) || Primary(s) != tp->primaryVID || Type(s) == 0) return HXK_NOT_FOUND;
  if (tp->flags & (VS_VLAN_TP_FLAG_TAGGED_INPUT | VS_VLAN_TP_FLAG_TAGGED_OUTPUT)) return HXK_FAILURE;
  if (tp->defaultVID != tp->primaryVID && !ValidPrimary(vs->pvlanMap[tp->primaryVID])) return HXK_NOT_FOUND;
  s += 1u << 16;
  return HXK_OK;
}

HXK_ReturnStatus PVLAN_PolicyDisable(VLANTrunkPolicy* tp, hxk_Portset* ps) {
  VSwitch* vs = SwitchOf(ps);
  if (vs == nullptr || tp->defaultVID > 4095 || tp->primaryVID > 4095) return HXK_NOT_FOUND;
  if (tp->defaultVID != tp->primaryVID && !ValidPrimary(vs->pvlanMap[tp->primaryVID])) return HXK_NOT_FOUND;
  uint32_t& s = vs->pvlanMap[tp->defaultVID];
  if (!Valid(s) || Type(s) != tp->pvlanType) return HXK_NOT_FOUND;
  // A count never taken is not given back below zero.
  if (Refs(s)) s -= 1u << 16;
  return HXK_OK;
}

bool PVLAN_PolicyCheckVID(uint32_t portID, const VLANTrunkPolicy* tp, uint16_t vid, uint32_t asDestination) {
  const uint16_t p = tp->defaultVID, primary = static_cast<uint16_t>(tp->primaryVID);
  if (asDestination != 1) return vid == p;
  switch (tp->pvlanType) {
    case VSPORT_PVLAN_TYPE_PROMISC: {
      if (vid == p) return true;
      VSwitch* vs = SwitchOfPort(portID);
      return vs && vid <= 4095 && Valid(vs->pvlanMap[vid]) && Primary(vs->pvlanMap[vid]) == p;
    }
    case VSPORT_PVLAN_TYPE_ISOLATED:
      return vid == primary;
    case VSPORT_PVLAN_TYPE_COMMUNITY:
      return vid == p || vid == primary;
    default:
      return false;
  }
}

uint32_t PVLANGetMappingCount(uint32_t portID, uint16_t primary, uint16_t vid) {
  VSwitch* vs = SwitchOfPort(portID);
  if (vs == nullptr || vid > 4095) return 0xFFFFFFFFu;
  const uint32_t s = vs->pvlanMap[vid];
  return Valid(s) && Primary(s) == primary ? Refs(s) : 0xFFFFFFFFu;
}

bool PVLAN_TeamIsUplinkBeaconOK(hxk_Portset* ps, VSUplink* uplink, const VLANTrunkPolicy* tp) {
  VSwitch* vs = SwitchOf(ps);
  if (vs == nullptr || tp->defaultVID > 4095) return false;
  const uint16_t p = tp->defaultVID;
  switch (tp->pvlanType) {
    case VSPORT_PVLAN_TYPE_PROMISC:
      if (!Valid(vs->pvlanMap[p]) || !TeamVS_UplinkBeaconOK(uplink, p)) return false;
      for (uint32_t v = 0; v < kSlotWords; ++v)
        if (v != p && Valid(vs->pvlanMap[v]) && Primary(vs->pvlanMap[v]) == p &&
            !TeamVS_UplinkBeaconOK(uplink, static_cast<uint16_t>(v)))
          return false;
      return true;
    case VSPORT_PVLAN_TYPE_ISOLATED:
    case VSPORT_PVLAN_TYPE_COMMUNITY:
      return TeamVS_UplinkBeaconOK(uplink, p) && TeamVS_UplinkBeaconOK(uplink, static_cast<uint16_t>(tp->primaryVID));
    default:
      return false;
  }
}
