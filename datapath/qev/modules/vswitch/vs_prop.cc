// The distributed switch's property keys this module follows: their
// handlers, the registration per switch instance, the defaults a port gets
// at connect and the reads of locally stored port values.
//
// The store calls handlers in the writer's thread with no lock held, so a
// handler takes the switch exclusively itself. It never waits for the switch
// while that switch is being deactivated: deactivation holds the switch and
// waits for running handlers to end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "hxk/gns.h"
#include "hxk/uplink.h"
#include "vswitch_int.h"

HXK_ReturnStatus Mirror_UpdateUplinkSessions(hxk_Portset* ps, const void* value, uint32_t len);
HXK_ReturnStatus Mirror_DispatcherFlagSet(hxk_Portset* ps, const void* value, uint32_t len);
HXK_ReturnStatus Mirror_UpdateSessionsFromZVPortData(hxk_Portset* ps, hxk_PortID port, const void* value,
                                                     uint32_t len);
HXK_ReturnStatus PVLAN_MARROWUpdate(hxk_Portset* ps, const void* value, uint32_t len);

namespace {

constexpr uint32_t kUplinkServiceVlanTag = 5, kUplinkServiceVlanUntag = 6;
constexpr uint32_t kDefaultSecurity = VSPORT_SECURITY_DISALLOW_PROMISC | VSPORT_SECURITY_DISALLOW_FORGED_SRC;

// Switches whose handlers must not wait for them any more.
std::mutex gClosingMu;
std::vector<const hxk_Portset*> gClosing;

bool Closing(const hxk_Portset* ps) {
  std::lock_guard<std::mutex> g(gClosingMu);
  return std::find(gClosing.begin(), gClosing.end(), ps) != gClosing.end();
}

// Holds the switch exclusively for one handler; vs is null when the switch
// is going (or gone) and the handler must not touch it.
struct Hold {
  explicit Hold(hxk_Portset* p) : ps(p) {
    for (HXK_ReturnStatus st; (st = hxk_PortsetTryAcquire(ps, 1)) != HXK_OK;) {
      if (st != HXK_BUSY || Closing(ps)) return;
      // Real time, not the host's clock: the holder is another thread that
      // runs meanwhile.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    held = true;
    vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  }
  ~Hold() {
    if (held) hxk_PortsetRelease(ps);
  }
  hxk_Portset* ps;
  bool held = false;
  VSwitch* vs = nullptr;
};

const char* Name(hxk_Portset* ps) { return hxk_PortsetName(ps); }

VSwitchPortData* PortDataOr(uint32_t portID, bool log = true) {
  VSwitchPortData* port = portID == VS_PORT_ID_NONE ? nullptr : VSPort(portID);
  if (port == nullptr && log) VS_LOG(2, "Failed to get portData for port 0x%x", portID);
  return port;
}

// Compares the value's first len bytes with a word, as the agents write
// these flags.
bool PrefixIs(const void* value, uint32_t len, const char* word) {
  return std::strncmp(static_cast<const char*>(value), word, len) == 0;
}

// ---- switch keys ----

HXK_ReturnStatus PVlanMapSet(hxk_Portset* ps, const char*, const void* v, uint32_t len) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return PVLAN_MARROWUpdate(ps, v, len);
}
HXK_ReturnStatus PVlanMapClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return PVLAN_MARROWUpdate(ps, nullptr, 0);
}

HXK_ReturnStatus McastFilterSet(hxk_Portset* ps, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len == 0) return HXK_BAD_PARAM;
  // The value is a string; one without its terminator is read to its length.
  char text[32];
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(std::min<uint32_t>(len, 31)),
                static_cast<const char*>(v));
  uint32_t mode;
  if (std::strcmp(text, "legacyFiltering") == 0) mode = 0;
  else if (std::strcmp(text, "snooping") == 0) mode = 1;
  else {
    VS_LOG(1, "%s: bad parameter data is %s", Name(ps), text);
    return HXK_BAD_PARAM;
  }
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return McastFilter_ModeSet(ps, mode);
}
HXK_ReturnStatus McastFilterClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return McastFilter_ModeSet(ps, 0);
}

HXK_ReturnStatus UplinkPortsSet(hxk_Portset* ps, const char* key, const void* v, uint32_t len) {
  if (v == nullptr || len < 4) {
    VS_LOG(1, "%s is NULL for portset %s", key, Name(ps));
    return HXK_BAD_PARAM;
  }
  uint32_t n = 0;
  std::memcpy(&n, v, 4);
  if (n > HXK_TEAM_MAX_UPLINKS) {
    VS_LOG(1, "Too may uplink ports specified: %d", static_cast<int>(n));
    return HXK_LIMIT_EXCEEDED;
  }
  if (len != 4 + kNameLen * n) {
    VS_LOG(1, "Bad uplink port data, nUplinks %d, dataLen %d.", static_cast<int>(n), static_cast<int>(len));
    return HXK_BAD_PARAM;
  }
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return TeamVS_UplinkPortsUpdate(ps, v);
}
HXK_ReturnStatus UplinkPortsClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return TeamVS_UplinkPortsUpdate(ps, nullptr);
}

HXK_ReturnStatus TeamPolicySet(hxk_Portset* ps, const char* key, const void* v, uint32_t len) {
  if (v == nullptr) {
    VS_LOG(1, "%s is NULL for portset %s", key, Name(ps));
    return HXK_BAD_PARAM;
  }
  if (len != sizeof(VSTeamPolicy)) {
    VS_LOG(1, "Bad policy data, dataLen %d, size is %d.", static_cast<int>(len), static_cast<int>(sizeof(VSTeamPolicy)));
    return HXK_BAD_PARAM;
  }
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_TEAMING_POLICY, reinterpret_cast<uint64_t>(Name(ps)));
  VSTeamPolicy policy;
  std::memcpy(&policy, v, sizeof policy);
  return TeamVS_PolicyUpdate(ps, &policy, 2);
}
HXK_ReturnStatus TeamPolicyClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_TEAMING_POLICY, reinterpret_cast<uint64_t>(Name(ps)));
  return TeamVS_PolicyUpdate(ps, nullptr, 2);
}

HXK_ReturnStatus LSTeamPolicySet(hxk_Portset* ps, const char* key, const void* v, uint32_t len) {
  if (v == nullptr) {
    VS_LOG(2, "%s is NULL for portset %s", key, Name(ps));
    return HXK_BAD_PARAM;
  }
  if (len < 4) {
    VS_LOG(2, "Bad LSTeamTable data, dataLen %d, size %d.", static_cast<int>(len), 4);
    return HXK_BAD_PARAM;
  }
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_LS_TEAMING_POLICY, reinterpret_cast<uint64_t>(Name(ps)));
  return TeamVS_LSPolicyUpdate(ps, v, len);
}
HXK_ReturnStatus LSTeamPolicyClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return TeamVS_LSPolicyUpdate(ps, nullptr, 0);
}

HXK_ReturnStatus DisabledSet(hxk_Portset* ps, const char* key, const void* v, uint32_t len) {
  if (v == nullptr) {
    VS_LOG(1, "%s is NULL for portset %s", key, Name(ps));
    return HXK_BAD_PARAM;
  }
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  HXK_ReturnStatus st;
  if (PrefixIs(v, len, "true")) {
    if ((st = VSwitch_ForwardingDisable(ps)) != HXK_OK)
      VS_LOG(2, "Error disabling forwarding on switch: %s", hxk_StatusToString(st));
    return st;
  }
  if (PrefixIs(v, len, "false")) {
    if ((st = VSwitch_ForwardingEnable(ps)) != HXK_OK)
      VS_LOG(2, "Error enabling forwarding on switch: %s", hxk_StatusToString(st));
    return st;
  }
  VS_LOG(1, "Incorrect opaque MARROW value: %.*s", static_cast<int>(std::min<uint32_t>(len, 64)),
         static_cast<const char*>(v));
  return HXK_BAD_PARAM;
}
HXK_ReturnStatus DisabledClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = VSwitch_ForwardingEnable(ps);
  if (st != HXK_OK) VS_LOG(1, "Error enabling forwarding on switch: %s", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus MACLearningSet(hxk_Portset* ps, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len != sizeof(VSPropMACLearning)) return HXK_BAD_PARAM;
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSPropMACLearning value;
  std::memcpy(&value, v, sizeof value);
  return VSwitch_MACLearningPolicySet(ps, &value);
}
HXK_ReturnStatus MACLearningClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSPropMACLearning value{};
  const uint32_t aging = VS_MAC_LEARNING_AGING_TIME_DEFAULT;
  value.agingTime[0] = aging & 0xff;
  value.agingTime[1] = (aging >> 8) & 0xff;
  value.agingTime[2] = (aging >> 16) & 0xff;
  value.macLimit = VS_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT;
  return VSwitch_MACLearningPolicySet(ps, &value);
}

HXK_ReturnStatus LearnStaticSet(hxk_Portset* ps, const char*, const void* v, uint32_t len) {
  if (v == nullptr) return HXK_BAD_PARAM;
  bool on;
  if (len >= 4 && std::memcmp(v, "true", 4) == 0) on = true;
  else if (len >= 5 && std::memcmp(v, "false", 5) == 0) on = false;
  else return HXK_BAD_PARAM;
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return VSwitch_LearnStaticSet(ps, on);
}
HXK_ReturnStatus LearnStaticClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSwitch_LearnStaticClear(ps);
  return HXK_OK;
}

HXK_ReturnStatus UplinkMirrorSet(hxk_Portset* ps, const char*, const void* v, uint32_t len) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return Mirror_UpdateUplinkSessions(ps, v, len);
}
HXK_ReturnStatus UplinkMirrorClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return Mirror_UpdateUplinkSessions(ps, nullptr, 0);
}
HXK_ReturnStatus MirrorDispatcherSet(hxk_Portset* ps, const char*, const void* v, uint32_t len) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return Mirror_DispatcherFlagSet(ps, v, len);
}
HXK_ReturnStatus MirrorDispatcherClear(hxk_Portset* ps, const char*) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return Mirror_DispatcherFlagSet(ps, nullptr, 0);
}

// ---- port keys ----

HXK_ReturnStatus PortTeamPolicyApply(hxk_Portset* ps, hxk_PortID portID, const VSTeamPolicy* value) {
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  char name[kPolicyNameLen];
  std::snprintf(name, sizeof name, "Port[0x%x]-Team", portID);
  return TeamVS_PortPolicyUpdate(ps, port, name, value);
}
HXK_ReturnStatus PortTeamPolicySet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len != sizeof(VSTeamPolicy)) return HXK_BAD_PARAM;
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSTeamPolicy policy;
  std::memcpy(&policy, v, sizeof policy);
  return PortTeamPolicyApply(ps, portID, &policy);
}
void PortTeamPolicyCleanup(hxk_Portset* ps, hxk_PortID portID, const char*) {
  Hold h(ps);
  if (h.vs) PortTeamPolicyApply(ps, portID, nullptr);
}

// A name value: its bytes up to the first NUL, at most max of them.
bool NameValue(const void* v, uint32_t len, uint32_t max, char* out, size_t outSize) {
  if (v == nullptr || len == 0 || len > max) return false;
  std::snprintf(out, outSize, "%.*s", static_cast<int>(len), static_cast<const char*>(v));
  return true;
}

HXK_ReturnStatus PortTeamOverrideSet(hxk_Portset* ps, hxk_PortID portID, const char* key, const void* v,
                                     uint32_t len) {
  char name[kNameLen + 1];
  if (!NameValue(v, len, kNameLen, name, sizeof name)) {
    VS_LOG(1, "%s is invalid for portset %s", key, Name(ps));
    return HXK_BAD_PARAM;
  }
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_PORT_TEAM_OVERRIDE, portID);
  return TeamVS_PortTeamOverrideUpdate(ps, portID, name);
}
void PortTeamOverrideCleanup(hxk_Portset* ps, hxk_PortID portID, const char*) {
  Hold h(ps);
  if (!h.vs) return;
  FC_InvalidateFlows(FC_INVAL_PORT_TEAM_OVERRIDE, portID);
  TeamVS_PortTeamOverrideUpdate(ps, portID, nullptr);
}

HXK_ReturnStatus PortLSTeamPolicySet(hxk_Portset* ps, hxk_PortID portID, const char* key, const void* v,
                                     uint32_t len) {
  char name[kPolicyNameLen + 1];
  if (!NameValue(v, len, kPolicyNameLen - 1, name, sizeof name)) {
    VS_LOG(2, "%s is invalid for portset %s, data %p, dataLen %d", key, Name(ps), v, static_cast<int>(len));
    return HXK_BAD_PARAM;
  }
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_PORT_LS_TEAM_POLICY, portID);
  return TeamVS_PortLSPolicyUpdate(ps, portID, name);
}
void PortLSTeamPolicyCleanup(hxk_Portset* ps, hxk_PortID portID, const char*) {
  Hold h(ps);
  if (!h.vs) return;
  FC_InvalidateFlows(FC_INVAL_PORT_LS_TEAM_POLICY, portID);
  TeamVS_PortLSPolicyUpdate(ps, portID, nullptr);
}

HXK_ReturnStatus PortMirrorSessionSet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_PORT_MIRROR, portID);
  return Mirror_UpdateSessionsFromZVPortData(ps, portID, v, len);
}
void PortMirrorSessionCleanup(hxk_Portset* ps, hxk_PortID portID, const char*) {
  Hold h(ps);
  if (!h.vs) return;
  FC_InvalidateFlows(FC_INVAL_PORT_MIRROR, portID);
  Mirror_UpdateSessionsFromZVPortData(ps, portID, nullptr, 0);
}

HXK_ReturnStatus L2SecPolicySet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len != 4) return HXK_BAD_PARAM;
  uint32_t word;
  std::memcpy(&word, v, 4);
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_PORT_L2_SECURITY, portID);
  return L2Sec_SetPolicy(portID, word);
}

HXK_ReturnStatus PrioritySet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len < 4) return HXK_BAD_PARAM;
  uint32_t word;
  std::memcpy(&word, v, 4);
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  port->vlanPolicy.flags |= VS_VLAN_TP_FLAG_OVERWRITE_PRIORITY;
  port->vlanPolicy.priority = static_cast<uint8_t>(word & 0xff);
  FC_InvalidateFlows(FC_INVAL_PORT_PRIORITY, portID);
  return HXK_OK;
}
void PriorityCleanup(hxk_Portset* ps, hxk_PortID portID, const char*) {
  Hold h(ps);
  if (!h.vs) return;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return;
  port->vlanPolicy.flags &= ~VS_VLAN_TP_FLAG_OVERWRITE_PRIORITY;
  port->vlanPolicy.priority = 0;
  FC_InvalidateFlows(FC_INVAL_PORT_PRIORITY, portID);
}

HXK_ReturnStatus TxUplinkSet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr) return HXK_BAD_PARAM;
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  if (PrefixIs(v, len, "always")) port->flags |= VSP_TX_UPLINK;
  else port->flags &= ~VSP_TX_UPLINK;
  FC_InvalidateFlows(FC_INVAL_PORT_TX_UPLINK, portID);
  return HXK_OK;
}

HXK_ReturnStatus VlanInfoSet(hxk_Portset*, hxk_PortID, const char*, const void*, uint32_t) { return HXK_OK; }
hxk_Bool VlanInfoPoll(hxk_Portset*, hxk_PortID portID, const char*, uint32_t* len) {
  const void* v = nullptr;
  uint32_t l = 0;
  if (MARROWPropVSVlanLookup(portID, &v, &l) != HXK_OK || v == nullptr || l < 8) return HXK_FALSE;
  const auto* p = static_cast<const VSPortVlanPolicy*>(v);
  if (len) *len = 4 + 4u * p->numRanges;
  return HXK_TRUE;
}
HXK_ReturnStatus VlanInfoGet(hxk_Portset*, hxk_PortID portID, const char*, void* buf, uint32_t len) {
  const void* v = nullptr;
  uint32_t l = 0;
  if (HXK_ReturnStatus st = MARROWPropVSVlanLookup(portID, &v, &l); st != HXK_OK) return st;
  if (v == nullptr || l < 8) return HXK_BAD_PARAM;
  const auto* p = static_cast<const VSPortVlanPolicy*>(v);
  // The stored value holds at most as many ranges as its length carries.
  const uint32_t ranges = std::min<uint32_t>(p->numRanges, (l - 8) / 4);
  if (buf == nullptr || len < 4 + 4 * ranges) return HXK_BAD_PARAM;
  auto* out = static_cast<hxk_GNSPortVlanInfo*>(buf);
  out->numRanges = static_cast<uint16_t>(ranges);
  if (ranges == 0) {
    out->vlanID = p->vlanID;
    return HXK_OK;
  }
  out->vlanID = 0;
  for (uint32_t i = 0; i < ranges; ++i) {
    out->ranges[i].minVID = p->vidRanges[i].minVID;
    out->ranges[i].maxVID = p->vidRanges[i].maxVID;
  }
  return HXK_OK;
}

HXK_ReturnStatus PortStatusSet(hxk_Portset*, hxk_PortID, const char*, const void*, uint32_t) { return HXK_OK; }
hxk_Bool PortStatusPoll(hxk_Portset*, hxk_PortID, const char*, uint32_t* len) {
  if (len) *len = sizeof(hxk_GNSPortStatus);
  return HXK_TRUE;
}
HXK_ReturnStatus PortStatusGet(hxk_Portset*, hxk_PortID portID, const char*, void* buf, uint32_t len) {
  if (buf == nullptr || len < sizeof(hxk_GNSPortStatus)) return HXK_BAD_PARAM;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  hxk_GNSPortStatus s{};
  s.flags = 3;
  s.portID = portID;
  hxk_Bool blocked = HXK_FALSE;
  hxk_PortFlagIsSet(portID, HXK_PORT_FLAG_BLOCKED, &blocked);
  if (blocked && !(port->flags & VSP_L2SEC_BLOCKED)) {
    s.flags |= 4;
    std::snprintf(s.displayStr, sizeof s.displayStr, "Port blocked by admin");
  } else if (port->flags & VSP_L2SEC_BLOCKED) {
    s.flags |= 4;
    std::snprintf(s.displayStr, sizeof s.displayStr, "Port blocked due to L2 security violation");
  }
  if (port->flags & VSP_UPLINK) {
    hxk_Uplink u = nullptr;
    if (hxk_UplinkGetByName(port->clientName, &u) == HXK_OK) {
      if (hxk_UplinkLinkStatusGet(u) != HXK_UPLINK_LINK_UP) {
        s.flags &= ~uint64_t{2};
        std::snprintf(s.displayStr, sizeof s.displayStr, "pNic link status is down");
      }
      hxk_UplinkRelease(u);
    }
  }
  uint32_t pf = 0;
  if (hxk_PortFlagsGet(portID, &pf) == HXK_OK && (pf & 0x100)) s.flags |= 8;
  uint64_t reason = 0;
  hxk_NetPTGetEnablementErrorCode(portID, &reason);
  s.noPassthruReason = reason;
  std::memcpy(buf, &s, sizeof s);
  return HXK_OK;
}

// The sixteen counters in the order of the record: where each direction's
// eight platform counters go.
constexpr int kInSlot[8] = {0, 1, 2, 3, 4, 5, 14, 12};
constexpr int kOutSlot[8] = {6, 7, 8, 9, 10, 11, 15, 13};

HXK_ReturnStatus StatisticsSet(hxk_Portset*, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len != sizeof(hxk_GNSPortStatistics)) return HXK_BAD_PARAM;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  std::memset(port->extraCounters, 0, sizeof port->extraCounters);
  uint64_t c[16];
  std::memcpy(c, v, sizeof c);
  for (uint32_t dir = 0; dir < 2; ++dir)
    for (uint32_t type = 0; type < 8; ++type) {
      uint64_t value = c[dir == 0 ? kInSlot[type] : kOutSlot[type]];
      if (HXK_ReturnStatus st = hxk_PortPktStatsSet(portID, dir, type, value); st != HXK_OK) {
        VS_LOG(1, "Unable to set port packet stat (%s)", hxk_StatusToString(st));
        return st;
      }
    }
  return HXK_OK;
}
hxk_Bool StatisticsPoll(hxk_Portset*, hxk_PortID, const char*, uint32_t* len) {
  if (len) *len = sizeof(hxk_GNSPortStatistics);
  return HXK_TRUE;
}
HXK_ReturnStatus StatisticsGet(hxk_Portset*, hxk_PortID portID, const char*, void* buf, uint32_t len) {
  if (buf == nullptr || len != sizeof(hxk_GNSPortStatistics)) return HXK_BAD_PARAM;
  uint64_t c[16] = {};
  for (uint32_t dir = 0; dir < 2; ++dir)
    for (uint32_t type = 0; type < 8; ++type) {
      uint64_t value = 0;
      if (HXK_ReturnStatus st = hxk_PortPktStatsGet(portID, dir, type, &value); st != HXK_OK) {
        VS_LOG(1, "Unable to get port packet stat (%s)", hxk_StatusToString(st));
        return st;
      }
      c[dir == 0 ? kInSlot[type] : kOutSlot[type]] = value;
    }
  hxk_IOChainStats in{}, out{};
  if (hxk_PortIOChainStatsGet(portID, HXK_IOCHAIN_INPUT, &in) == HXK_OK) c[12] += in.dropped;
  if (hxk_PortIOChainStatsGet(portID, HXK_IOCHAIN_OUTPUT, &out) == HXK_OK) c[13] += out.dropped;
  auto* s = static_cast<hxk_GNSPortStatistics*>(buf);
  std::memcpy(s, c, sizeof c);
  return Quillan_UpdateStats(portID, s);
}

HXK_ReturnStatus NestedTagSet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len != 4) return HXK_BAD_PARAM;
  uint32_t on;
  std::memcpy(&on, v, 4);
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  if (port->flags & VSP_UPLINK) return HXK_NOT_SUPPORTED;
  if (on) return VLAN_AllowNestedTag(port);
  VLAN_DisallowNestedTag(port);
  return HXK_OK;
}
void NestedTagCleanup(hxk_Portset* ps, hxk_PortID portID, const char*) {
  Hold h(ps);
  if (!h.vs) return;
  VSwitchPortData* port = PortDataOr(portID);
  if (port && !(port->flags & VSP_UPLINK)) VLAN_DisallowNestedTag(port);
}

HXK_ReturnStatus EthFRPSet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len != sizeof(VSExtraEthFilter)) return HXK_BAD_PARAM;
  VSExtraEthFilter extra;
  std::memcpy(&extra, v, sizeof extra);
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  return VSwitch_PortExtraEthFRPUpdate(ps, portID, &extra);
}
void EthFRPCleanup(hxk_Portset* ps, hxk_PortID portID, const char*) {
  Hold h(ps);
  if (!h.vs) return;
  VSExtraEthFilter none{};
  VSwitch_PortExtraEthFRPUpdate(ps, portID, &none);
}

HXK_ReturnStatus MACManagementSet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len != sizeof(VSPMACManagement)) return HXK_BAD_PARAM;
  VSPMACManagement value;
  std::memcpy(&value, v, sizeof value);
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_PORT_MAC_MANAGEMENT, portID);
  return VSwitch_PortMACManagementPolicySet(ps, portID, &value);
}

HXK_ReturnStatus MACLearningStatsSet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v, uint32_t len) {
  if (v == nullptr || len != sizeof(VSPMACLearningStats)) return HXK_BAD_PARAM;
  VSPMACLearningStats value;
  std::memcpy(&value, v, sizeof value);
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  port->macLearnStats.noLearningAllowedPkts = value.noLearningAllowedPkts;
  port->macLearnStats.noLearningDroppedPkts = value.noLearningDroppedPkts;
  port->macLearnStats.numMACsMoved = value.numMACsMoved;
  return HXK_OK;
}
HXK_ReturnStatus MACLearningStatsGet(hxk_Portset*, hxk_PortID portID, const char*, void* buf, uint32_t len) {
  if (buf == nullptr || len != sizeof(VSPMACLearningStats)) return HXK_BAD_PARAM;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  std::memcpy(buf, &port->macLearnStats, sizeof port->macLearnStats);
  return HXK_OK;
}
hxk_Bool MACLearningStatsPoll(hxk_Portset*, hxk_PortID, const char*, uint32_t* len) {
  if (len) *len = sizeof(VSPMACLearningStats);
  return HXK_TRUE;
}

// ---- tables and registration ----

const hxk_GNSPortsetPropOps pvlanMapOps{PVlanMapSet, nullptr, PVlanMapClear};
const hxk_GNSPortsetPropOps mcastFilterOps{McastFilterSet, nullptr, McastFilterClear};
const hxk_GNSPortsetPropOps teamUplinkPortsOps{UplinkPortsSet, nullptr, UplinkPortsClear};
const hxk_GNSPortsetPropOps teamPolicyOps{TeamPolicySet, nullptr, TeamPolicyClear};
const hxk_GNSPortsetPropOps lsTeamPolicyOps{LSTeamPolicySet, nullptr, LSTeamPolicyClear};
const hxk_GNSPortsetPropOps fwdDisabledOps{DisabledSet, nullptr, DisabledClear};
const hxk_GNSPortsetPropOps sMACLearningOps{MACLearningSet, nullptr, MACLearningClear};
const hxk_GNSPortsetPropOps sMACLearnStaticOps{LearnStaticSet, nullptr, LearnStaticClear};
const hxk_GNSPortsetPropOps uplinkMirrorSessionsOps{UplinkMirrorSet, nullptr, UplinkMirrorClear};
const hxk_GNSPortsetPropOps mirrorDispatcherOps{MirrorDispatcherSet, nullptr, MirrorDispatcherClear};
const hxk_GNSPortPropOps portTeamPolicyOps{PortTeamPolicySet, nullptr, nullptr, PortTeamPolicyCleanup};
const hxk_GNSPortPropOps portTeamOverrideOps{PortTeamOverrideSet, nullptr, nullptr, PortTeamOverrideCleanup};
const hxk_GNSPortPropOps portLSTeamPolicyOps{PortLSTeamPolicySet, nullptr, nullptr, PortLSTeamPolicyCleanup};
const hxk_GNSPortPropOps portMirrorSessionsOps{PortMirrorSessionSet, nullptr, nullptr, PortMirrorSessionCleanup};
const hxk_GNSPortPropOps l2secOps{L2SecPolicySet, nullptr, nullptr, nullptr};
const hxk_GNSPortPropOps pvlanOps{MARROWPropVSVlanPolicySet, nullptr, nullptr, nullptr};
const hxk_GNSPortPropOps priorityOps{PrioritySet, nullptr, nullptr, PriorityCleanup};
const hxk_GNSPortPropOps txUplinkOps{TxUplinkSet, nullptr, nullptr, nullptr};
const hxk_GNSPortPropOps vlanInfoOps{VlanInfoSet, VlanInfoGet, VlanInfoPoll, nullptr};
const hxk_GNSPortPropOps statusOps{PortStatusSet, PortStatusGet, PortStatusPoll, nullptr};
const hxk_GNSPortPropOps statisticsOps{StatisticsSet, StatisticsGet, StatisticsPoll, nullptr};
const hxk_GNSPortPropOps vlanNestedTagOps{NestedTagSet, nullptr, nullptr, NestedTagCleanup};
const hxk_GNSPortPropOps ethFRPOps{EthFRPSet, nullptr, nullptr, EthFRPCleanup};
const hxk_GNSPortPropOps pMACManagementOps{MACManagementSet, nullptr, nullptr, nullptr};
const hxk_GNSPortPropOps pMACLearningStatsOps{MACLearningStatsSet, MACLearningStatsGet, MACLearningStatsPoll,
                                              nullptr};

// Handle slots of the block.
enum : uint32_t {
  kPvlanMap, kMcastFilter, kUplinkPorts, kTeaming, kLSTeaming, kDisabled, kMACLearning, kLearnStatic,
  kPortTeamPolicy, kPortTeamOverride, kPortLSTeaming, kPortMirror, kUplinkMirror, kMirrorDispatcher,
  kPortSecurity, kPortVlan, kPortPriority, kPortTxUplink, kVlanInfo, kStatus, kStatistics, kNestedTag,
  kExtraEthFRP, kMACManagement, kMACLearningStats, kSlots
};
static_assert(kSlots < kPropHandles);

struct Key {
  uint32_t slot;
  const char* name;
  const hxk_GNSPortsetPropOps* psOps;
  const hxk_GNSPortPropOps* portOps;
};

// Registration order.
const Key kKeys[] = {
    {kPvlanMap, "com.talvor.vswitch.pvlanMap", &pvlanMapOps, nullptr},
    {kMcastFilter, "com.talvor.vswitch.multicastFilter", &mcastFilterOps, nullptr},
    {kUplinkPorts, "com.talvor.common.uplinkPorts", &teamUplinkPortsOps, nullptr},
    {kTeaming, "com.talvor.vswitch.teaming", &teamPolicyOps, nullptr},
    {kLSTeaming, "com.talvor.vswitch.logicalswitch.teaming", &lsTeamPolicyOps, nullptr},
    {kDisabled, "com.talvor.vswitch.disabled", &fwdDisabledOps, nullptr},
    {kMACLearning, "com.talvor.vswitch.macLearning", &sMACLearningOps, nullptr},
    {kLearnStatic, "com.talvor.vswitch.macLearning.learnStatic", &sMACLearnStaticOps, nullptr},
    {kPortTeamPolicy, "com.talvor.vswitch.port.teaming.policy", nullptr, &portTeamPolicyOps},
    {kPortTeamOverride, "com.talvor.vswitch.port.teaming.override", nullptr, &portTeamOverrideOps},
    {kPortLSTeaming, "com.talvor.vswitch.port.logicalswitch.teaming", nullptr, &portLSTeamPolicyOps},
    {kPortMirror, "com.talvor.vswitch.port.mirrorSessions", nullptr, &portMirrorSessionsOps},
    {kUplinkMirror, "com.talvor.vswitch.uplinkMirrorSessions", &uplinkMirrorSessionsOps, nullptr},
    {kMirrorDispatcher, "com.talvor.vswitch.LLSPAN.rxDispatcher", &mirrorDispatcherOps, nullptr},
    {kPortSecurity, "com.talvor.vswitch.port.security", nullptr, &l2secOps},
    {kPortVlan, "com.talvor.vswitch.port.vlan", nullptr, &pvlanOps},
    {kPortPriority, "com.talvor.vswitch.port.priority", nullptr, &priorityOps},
    {kPortTxUplink, "com.talvor.vswitch.port.txUplink", nullptr, &txUplinkOps},
    {kVlanInfo, "com.talvor.common.port.volatile.vlan", nullptr, &vlanInfoOps},
    {kStatus, "com.talvor.common.port.volatile.status", nullptr, &statusOps},
    {kStatistics, "com.talvor.common.port.statistics", nullptr, &statisticsOps},
    {kNestedTag, "com.talvor.vswitch.port.vlanNestedTag", nullptr, &vlanNestedTagOps},
    {kExtraEthFRP, "com.talvor.vswitch.port.extraEthFRP", nullptr, &ethFRPOps},
    {kMACManagement, "com.talvor.vswitch.port.macManagement", nullptr, &pMACManagementOps},
    {kMACLearningStats, "com.talvor.vswitch.port.macLearningStats", nullptr, &pMACLearningStatsOps},
};

// Unregistration order of the switch keys.
const uint32_t kSwitchUnregisterOrder[] = {kPvlanMap,    kMcastFilter,  kUplinkPorts, kTeaming,    kLSTeaming,
                                           kDisabled,    kUplinkMirror, kLearnStatic, kMACLearning, kMirrorDispatcher};

// Values the store held before this switch followed its keys: the keys a
// port or switch answers from its own state are not replayed.
bool Replayed(const Key& k) { return k.portOps == nullptr || k.portOps->get == nullptr; }

}  // namespace

HXK_ReturnStatus MARROWPropVSVlanPolicySet(hxk_Portset* ps, hxk_PortID portID, const char*, const void* v,
                                           uint32_t len) {
  if (v == nullptr || len < 8) return HXK_BAD_PARAM;
  Hold h(ps);
  if (!h.vs) return HXK_NOT_FOUND;
  VSwitchPortData* port = PortDataOr(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  FC_InvalidateFlows(FC_INVAL_PORT_VLAN, portID);
  const auto* value = static_cast<const VSPortVlanPolicy*>(v);
  if (!(port->flags & VSP_UPLINK)) {
    VLAN_DisablePort(ps, port);
    VLAN_DeactivateTP(port, ps);
    HXK_ReturnStatus st = VLAN_UpdateMARROWPort(port, value, len);
    VLAN_ActivateTP(port, ps, false);
    VLAN_EnablePort(ps, port);
    return st;
  }
  HXK_ReturnStatus st = VLAN_UpdateMARROWPort(port, value, len);
  auto* bitmap = static_cast<uint8_t*>(VS_ALLOC(512));
  if (bitmap == nullptr) return HXK_NO_MEMORY;
  std::memset(bitmap, 0, 512);
  port->vlanPolicy.defaultVID = 0;
  bitmap[0] |= 1;
  const VLANTrunkPolicy& tp = port->vlanPolicy;
  for (const VLANRange* r = tp.vidRanges.next.load(); r && r != &tp.vidRanges; r = r->next.load())
    for (uint32_t vid = r->minVID; vid <= r->maxVID && vid < 4096; ++vid) bitmap[vid / 8] |= 1u << (vid % 8);
  hxk_Uplink uplink = nullptr;
  if ((st = hxk_UplinkGetByPortID(portID, &uplink)) != HXK_OK) {
    VSFree(bitmap);
    return st;
  }
  if ((st = hxk_UplinkServiceRequest(uplink, kUplinkServiceVlanTag)) != HXK_OK) {
    VS_LOG(1, "Failed to request VLAN tagging cap for port %d", portID);
  } else if ((st = hxk_UplinkServiceRequest(uplink, kUplinkServiceVlanUntag)) != HXK_OK) {
    hxk_UplinkServiceRelease(uplink, kUplinkServiceVlanTag);
    VS_LOG(1, "Failed to request VLAN untagging cap for port %d", portID);
  } else {
    st = hxk_UplinkVLANFilterBitmapSet(uplink, bitmap);
  }
  hxk_UplinkRelease(uplink);
  VSFree(bitmap);
  return st;
}

HXK_ReturnStatus MARROWPropVSPortTeamOverrideSet(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value,
                                                 uint32_t len) {
  return PortTeamOverrideSet(ps, port, key, value, len);
}

HXK_ReturnStatus MARROWPropVSPortTeamPolicySet(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value,
                                               uint32_t len) {
  return PortTeamPolicySet(ps, port, key, value, len);
}

void MARROWPropVS_Deactivate(hxk_Portset* ps, VSwitch* vs) {
  hxk_GNSClient* block = vs->propHandles;
  vs->propHandles = nullptr;
  if (block == nullptr) return;
  {
    std::lock_guard<std::mutex> g(gClosingMu);
    gClosing.push_back(ps);
  }
  for (uint32_t slot : kSwitchUnregisterOrder)
    if (block[slot]) hxk_GNSClientPortsetUnregister(block[slot]);
  for (const Key& k : kKeys)
    if (k.portOps && block[k.slot]) hxk_GNSClientPortUnregister(block[k.slot]);
  {
    std::lock_guard<std::mutex> g(gClosingMu);
    gClosing.erase(std::find(gClosing.begin(), gClosing.end(), ps));
  }
  VSFree(block);
}

HXK_ReturnStatus MARROWPropVS_Activate(hxk_Portset* ps, VSwitch* vs) {
  auto* block = static_cast<hxk_GNSClient*>(VS_ALLOC(kPropHandles * sizeof(hxk_GNSClient)));
  if (block == nullptr) return HXK_NO_MEMORY;
  std::memset(block, 0, kPropHandles * sizeof(hxk_GNSClient));
  vs->propHandles = block;
  const char* name = hxk_PortsetName(ps);
  for (const Key& k : kKeys) {
    HXK_ReturnStatus st = k.psOps ? hxk_GNSClientPortsetRegister(&block[k.slot], name, k.name, k.psOps, 0)
                                  : hxk_GNSClientPortRegister(&block[k.slot], name, k.name, k.portOps);
    if (st != HXK_OK) {
      block[k.slot] = nullptr;
      VS_LOG(1, "Failed to register %s", k.name);
      MARROWPropVS_Deactivate(ps, vs);
      return st;
    }
    if (k.slot == kPortTeamPolicy) hxk_GNSPortClientSetFlag(block[k.slot], 1);
  }
  // The store does not replay what it already holds: switch values written
  // before this activation are applied here, in registration order.
  for (const Key& k : kKeys) {
    if (!k.psOps) continue;
    const void* v = nullptr;
    uint32_t len = 0;
    if (hxk_GNSPortsetDataGet(ps, k.name, &v, &len, 0) != HXK_OK || v == nullptr) continue;
    if (HXK_ReturnStatus st = k.psOps->set(ps, k.name, v, len); st != HXK_OK)
      VS_LOG(2, "%s: stored %s not applied: %s", name, k.name, hxk_StatusToString(st));
  }
  return HXK_OK;
}

void MARROWPropVS_ReplayPort(hxk_Portset* ps, uint32_t portID) {
  for (const Key& k : kKeys) {
    if (!k.portOps || !Replayed(k)) continue;
    const void* v = nullptr;
    uint32_t len = 0;
    if (hxk_GNSLocalPortDataGet(portID, k.name, &v, &len) != HXK_OK || v == nullptr) continue;
    if (HXK_ReturnStatus st = k.portOps->set(ps, portID, k.name, v, len); st != HXK_OK)
      VS_LOG(2, "port 0x%x: stored %s not applied: %s", portID, k.name, hxk_StatusToString(st));
  }
}

bool MARROWPropVS_IsUpgrading(hxk_Portset* ps) {
  const void* v = nullptr;
  uint32_t len = 0;
  HXK_ReturnStatus st = hxk_GNSPortsetDataGet(ps, "com.talvor.common.upgrade", &v, &len, 0);
  if (st == HXK_OK) return v != nullptr && len > 0 && static_cast<const uint8_t*>(v)[0] != 0;
  if (st != HXK_NOT_FOUND) VS_LOG(2, "%s: could not get upgrade status", hxk_PortsetName(ps));
  return false;
}

void MARROWPropVS_SetDefault(hxk_Portset* ps, VSwitch* vs, VSwitchPortData* port, uint32_t portID, uint32_t version) {
  VLAN_InitTP(&port->vlanPolicy);
  const bool marrow = port->flags & VSP_MARROW;
  port->teamPolicyName = port->frp.name;
  if (!marrow) {
    port->security |= kDefaultSecurity;
    port->vlanPolicy.flags = 0;
  } else {
    if (port->flags & VSP_UPLINK) return;
    port->security |= kDefaultSecurity;
    const void* v = nullptr;
    uint32_t len = 0;
    if (hxk_GNSLocalCachePortDataGet(portID, "com.talvor.vswitch.port.security", &v, &len) == HXK_NOT_FOUND) {
      const uint32_t word = kDefaultSecurity;
      if (HXK_ReturnStatus st =
              hxk_GNSPortDataSet(portID, "com.talvor.vswitch.port.security", &word, 4, HXK_GNS_PROP_POLICY);
          st != HXK_OK)
        VS_LOG(2, "Unable to set default l2 security prop on port %#x: %s", portID, hxk_StatusToString(st));
    }
  }
  port->macLearnPolicy.learning = 0;
  port->macLearnPolicy.flooding = 0;
  port->macLearnPolicy.macLimit = VSPORT_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT;
  port->macLearnPolicy.macLimitPolicy = VSPORT_MAC_LEARNING_LIMIT_POLICY_ALLOW;
  const char* def = version < 100 ? vs->team.defaultNonLSPPolicyName : vs->team.defaultLSPPolicyName;
  std::snprintf(port->frp.name, sizeof port->frp.name, "%s", def);
  if (TeamPolicy* p = TeamVS_GetPolicyByName(vs, port->frp.name)) TeamVSCopyFRP(port, &p->frp);
  if (marrow) {
    VLAN_ActivateTP(port, ps, false);
    VLAN_EnablePort(ps, port);
  }
}

void MARROWPropVS_ClearDefault(hxk_Portset* ps, VSwitchPortData* port) {
  const bool marrow = port->flags & VSP_MARROW;
  if (!(marrow && (port->flags & VSP_UPLINK))) {
    if (marrow) {
      VLAN_DisablePort(ps, port);
      VLAN_DeactivateTP(port, ps);
    }
    if (hxk_IOChainHandle h = port->l2secIoc.load()) {
      HXK_ReturnStatus st = hxk_IOChainRemove(h);
      if (st != HXK_OK)
        VS_LOG(2, "Failed to remove vswitch IOChain link %s on port %d : %s", "l2secIoc", port->portID,
               hxk_StatusToString(st));
      else port->l2secIoc = nullptr;
    }
    if (port->flags & PORT_TEAM_OWN_POLICY) {
      if (TeamPolicy* p = TeamVS_GetPolicyByName(port->vswitch, port->teamPolicyName)) TeamVS_RemovePolicy(p);
      port->flags &= ~PORT_TEAM_OWN_POLICY;
    }
    std::memset(&port->frp, 0, sizeof port->frp);
    port->teamPolicyName = port->frp.name;
    if (!marrow) return;
  } else {
    port->frp.name[0] = '\0';
  }
  VLAN_CleanupTP(&port->vlanPolicy);
  VLAN_InitTP(&port->vlanPolicy);
  port->vlanPolicy.flags = VS_VLAN_TP_FLAG_FILTER_ON_VIDS;
}

HXK_ReturnStatus MARROWPropVSPortTeamPolicyLookup(uint32_t portID, const void** value, uint32_t* len) {
  uint32_t l = kNameLen;
  HXK_ReturnStatus st = hxk_GNSLocalPortDataGet(portID, "com.talvor.vswitch.port.teaming.policy", value, &l);
  if (st != HXK_OK) VS_LOG(1, "Unable to get port data for prop com.talvor.vswitch.port.teaming.policy");
  if (len) *len = l;
  return st;
}

HXK_ReturnStatus MARROWPropVSPortTeamOverrideLookup(uint32_t portID, const void** value, uint32_t* len) {
  uint32_t l = kNameLen;
  HXK_ReturnStatus st = hxk_GNSLocalPortDataGet(portID, "com.talvor.vswitch.port.teaming.override", value, &l);
  if (len) *len = l;
  return st;
}

HXK_ReturnStatus MARROWPropVSVlanLookup(uint32_t portID, const void** value, uint32_t* len) {
  uint32_t l = 0;
  HXK_ReturnStatus st = hxk_GNSLocalPortDataGet(portID, "com.talvor.vswitch.port.vlan", value, &l);
  if (len) *len = l;
  return st;
}
