// Teaming: start-up, the switch's uplink and LAG records, LACP events, the
// uplink-port name table, and the active-uplink answers and events.
#include <cstdio>

#include "ozn_uplink_services.h"
#include "vswitch_int.h"

// Keeps a virtual switch's team state: a linked list of uplink and LAG records, the LAG details
// attached to them, and a table tying configured uplink-port names to records. Port changes, LACP
// events and name-table updates alter that state and then run the policy check again. Records are
// found by walking the list and are freed through RCU callbacks, so start-up has to register those
// callbacks before a record can be removed. LACP events are passed from the event callback to
// deferred work, which updates the records and then announces the ports affected. The query half
// works out a port's active uplinks from its pin or its up list, and posts events when they
// change.
hxk_LogHandle teamLog;
// Returns null until TeamVS_Init has registered the log and again after TeamVS_Cleanup, so don't
// keep the handle across either call.
hxk_LogHandle UplinkServices_Log(void) { return teamLog; }
// Zero until TeamVS_Init sets it to the slot nine past the base of the packet attribute slots.
uint64_t origMacVlanAttrPktHandle;

namespace {

// OZN_RCU_CALL_NONE marks a callback that is not registered. TeamVS_Cleanup tests for it, which
// lets it run after a start-up that stopped part way.
uint16_t teamVSUplinkRcuCallID = OZN_RCU_CALL_NONE;
uint16_t teamVSLagInfoRcuCallID = OZN_RCU_CALL_NONE;

// RCU hands back the address of the embedded rcu field, so the start of the allocation is found by
// subtracting that field's offset. Each of these two callbacks must stay registered under its own
// call ID, or the wrong offset is subtracted.
void TeamVSFreeVSUplinkRCU(hxk_uint64* rcu) { VSFree(reinterpret_cast<uint8_t*>(rcu) - offsetof(VSUplink, rcu)); }
void TeamVSFreeLagInfoRCU(hxk_uint64* rcu) { VSFree(reinterpret_cast<uint8_t*>(rcu) - offsetof(TeamLagInfo, rcu)); }

// Takes null so that callers can pass the result of exchange(nullptr) directly. The free waits for
// a grace period because a reader may have loaded the pointer just before it was detached.
void FreeLagInfo(TeamLagInfo* l) {
  if (l) OZN_RCUCallAfterGracePeriod(teamVSLagInfoRcuCallID, &l->rcu);
}

// The buffer must hold kNameLen bytes. Use this form when the reason for a failure does not
// matter; callers that log or return the status call the lookup directly.
bool Alias(uint32_t portID, char* buf) { return hxk_PortLookupGNSPortAlias(portID, buf, kNameLen) == HXK_OK; }

// Indexed by the link status in a LACP event, 0 to 2. TeamVSLACPLAGEvent rejects larger values
// before it reads the table.
const char* kLinkWords[] = {"NOT USED", "UP", "DOWN"};
// Indexed by event type, 0 to 7. A new event type needs a word here as well as a higher limit in
// TeamVSLACPLAGEvent.
const char* kTypeWords[] = {"NONE",          "LAG CREATE",         "LAG DESTROY",  "LAG STATE",
                            "UPLINK ADD",    "UPLINK REMOVE",      "UPLINK LINK STATUS", "LAGID UPDATE"};

// The acquire load pairs with the release store that publishes a new head, so a walker that sees a
// new record also sees the name and port ID written before it was linked.
VSUplink* Uplinks(VSwitch* vs) { return vs->team.uplinkList.load(std::memory_order_acquire); }

// Leaves the removed record's own next pointer alone, so a reader already standing on it can still
// walk to the rest of the list. If the record is not on the list, nothing changes, the count
// included.
void UnlinkUplink(VSwitch* vs, VSUplink* u) {
  VSUplink* prev = nullptr;
  for (VSUplink* cur = Uplinks(vs); cur; prev = cur, cur = cur->next.load()) {
    if (cur != u) continue;
    VSUplink* next = u->next.load();
    if (prev) prev->next.store(next, std::memory_order_release);
    else vs->team.uplinkList.store(next, std::memory_order_release);
    // When the last record goes, prev is the new tail; it is null if that was also the only
    // record.
    if (vs->team.uplinkTail == u) vs->team.uplinkTail = prev;
    vs->team.numUplinks--;
    return;
  }
}

HXK_ReturnStatus RemoveFromPolicies(VSwitch* vs, uint32_t portID) {
  // The policy list is circular with its head embedded in the team, so the walk ends on coming
  // back to the head, not on null.
  for (TeamPolicy* p = vs->team.policyList.next; p != &vs->team.policyList; p = p->next)
    TeamRemoveUplinkFromFRPState(&p->frp, portID);
  return HXK_OK;
}

// Carries the walk's input and result: the port ID of the uplink being given up, and whether a
// port was actually moved off it.
struct Unpin {
  uint32_t uplink;
  bool changed;
  VSwitch* vs;
};

// Takes one port off the uplink being given up. Ports that are themselves uplinks or LAGs, and
// ports sending through another uplink, are passed over with HXK_OK.
HXK_ReturnStatus TeamVSRemoveNetOutputUplinkCB(hxk_Portset* ps, hxk_PortID portID, void* data) {
  auto* u = static_cast<Unpin*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || TeamVSIsUplinkOrLag(port) || port->outputUplink.load() != u->uplink) return HXK_OK;
  // Read before the reset, because the reset is told both the old reason and whether the port had
  // been pinned by an override.
  uint32_t reason = port->outputReason.load();
  HXK_ReturnStatus st = TeamVS_NetOutputUplinkReset(u->vs, port, reason, reason == TEAM_OUTPUT_OVERRIDE);
  if (st != HXK_OK) return st;
  // The done event is held back here; UnpinAll posts a single one after the whole walk.
  TeamVSActiveUplinksChanged(ps, portID, false);
  u->changed = true;
  return HXK_OK;
}

// Works by the uplink's port ID, not its record. With no port moved, no done event is posted.
void UnpinAll(hxk_Portset* ps, VSwitch* vs, uint32_t uplink) {
  Unpin u{uplink, false, vs};
  hxk_PortsetForAllPorts(ps, TeamVSRemoveNetOutputUplinkCB, &u);
  if (u.changed) hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr);
}

// Records LAG membership from both ends: in the member's own lagInfo, in its port data, and in the
// LAG's member bitmap. The lagInfo block is made on first use and updated in place afterwards. The
// caller keeps its uplink reference and releases it itself.
HXK_ReturnStatus UpdateUplinkLacpInfo(hxk_Portset* ps, VSwitch* vs, hxk_Uplink uplink, const char* lagName,
                                      uint32_t lagId, uint8_t memberUp) {
  hxk_Name name;
  hxk_PortID portID = 0;
  HXK_ReturnStatus st;
  if ((st = hxk_UplinkNameGet(uplink, &name)) != HXK_OK || (st = hxk_UplinkGetPortID(uplink, &portID)) != HXK_OK) {
    TEAM_LOG(1, "Failed to get portID, uplink: %s\n", name.string);
    return st;
  }
  VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
  if (rec == nullptr) {
    TEAM_LOG(1, "Failed to get VSUplink %s\n", name.string);
    return HXK_NOT_FOUND;
  }
  TeamLagInfo* info = rec->lagInfo.load();
  if (info == nullptr) {
    info = static_cast<TeamLagInfo*>(VS_ALLOC(sizeof(TeamLagInfo)));
    if (info == nullptr) {
      TEAM_LOG(1, "Failed to allocate lagInfo for %s on ps %s\n", name.string, vs->name);
      // A failed allocation also takes the uplink's whole record off the list, not only its LAG
      // details.
      TeamVS_RemoveVSUplink(ps, vs, portID);
      return HXK_NO_MEMORY;
    }
    rec->lagInfo.store(info, std::memory_order_release);
    rec->flags |= VSUPLINK_LAG_MEMBER;
  }
  // This is the link state ListLagMembers goes by when it decides whether the member counts as
  // active.
  info->memberLinkUp = memberUp;
  info->lagId = lagId;
  if (VSwitchPortData* port = VSPort(portID)) {
    port->lagFlags = VSUPLINK_LAG_MEMBER;
    port->lagId = lagId;
    port->lagMemberIndex = rec->index;
  }
  // A null or empty name keeps the one stored earlier, so an event without a name does not wipe
  // it.
  if (lagName && lagName[0]) std::snprintf(info->lagName, sizeof info->lagName, "%s", lagName);
  // The LAG's own record may not exist yet. The member's side is still recorded and the call still
  // succeeds.
  if (VSUplink* lag = TeamVS_FindUplinkByLagID(vs, lagId)) {
    TeamLagInfo* li = lag->lagInfo.load();
    // An uplink without an index holds 0xff, and shifting a 64-bit value that far is undefined.
    // With index 5 the bit set is 0x20.
    if (li && rec->index < 64) {
      li->memberMap |= 1ull << rec->index;
      if (VSwitchPortData* lp = VSPort(lag->portID)) lp->lagMemberMap = li->memberMap;
    }
  }
  return HXK_OK;
}

// A LAG whose NUMA nodes changed has every port's output uplink looked at
// again, not only the ports of uplinks whose state changed.
uint32_t LacpRecheckFlags(hxk_Portset* ps, VSUplink* uplink) {
  // Value 1 asks for the ordinary check and 3 adds a second bit to it. The mask is updated by this
  // call too, so it must run even where the flags seem not to matter.
  return Quillan_TeamUpdateLagAffMask(ps, uplink) ? 3 : 1;
}

// Looks up the member, its alias, the LAG and the uplink handle before changing anything, so a
// failed lookup leaves the team as it was. After that, the policies stop listing the member under
// its own name and allow it through the bitmap instead.
HXK_ReturnStatus AddUplinkToLag(hxk_Portset* ps, VSwitch* vs, const hxk_LACPLagEvent* ev) {
  VSUplink* m = TeamVS_FindUplinkByName(vs, ev->uplinkName);
  if (m == nullptr) {
    TEAM_LOG(1, "uplink not found %s: %s\n", ev->uplinkName, vs->name);
    return HXK_NOT_FOUND;
  }
  char alias[kNameLen];
  if (HXK_ReturnStatus st = hxk_PortLookupGNSPortAlias(m->portID, alias, sizeof alias); st != HXK_OK) {
    TEAM_LOG(1, "failed to query port alias for %s:%s\n", ev->uplinkName, hxk_StatusToString(st));
    return st;
  }
  VSUplink* lag = TeamVS_FindUplinkByLagID(vs, ev->lagId);
  if (lag == nullptr) {
    TEAM_LOG(1, "uplink not found %s: %s\n", ev->lagName, vs->name);
    return HXK_NOT_FOUND;
  }
  hxk_Uplink u = nullptr;
  if (HXK_ReturnStatus st = hxk_UplinkGetByName(ev->uplinkName, &u); st != HXK_OK) {
    TEAM_LOG(1, "Failed to get hxk_Uplink %s from ps %s\n", ev->uplinkName, vs->name);
    return st;
  }
  // Set here as well because UpdateUplinkLacpInfo sets the flag only when it creates the lagInfo
  // block, and the member may already have one.
  m->flags |= VSUPLINK_LAG_MEMBER;
  // The member joins with its link marked down; a later link status event can mark it up.
  HXK_ReturnStatus st = UpdateUplinkLacpInfo(ps, vs, u, ev->lagName, ev->lagId, 0);
  hxk_UplinkRelease(u);
  if (st != HXK_OK) return st;
  for (TeamPolicy* p = vs->team.policyList.next; p != &vs->team.policyList; p = p->next) {
    uint32_t total = uint32_t(p->numActive) + p->numStandby;
    // A policy with no configured uplinks is skipped entirely, so its allowed map is not touched
    // either.
    if (p->frp.numConfigured == 0) continue;
    for (uint32_t i = 0; i < total; ++i) {
      // Active names come first in the array and standby names follow, so the position tells which
      // count to lower. With 2 active and 1 standby, a match at position 0 moves two names down,
      // clears the third slot and leaves 1 active and 1 standby.
      if (std::strncmp(p->uplinkPortName[i], alias, kNameLen) != 0) continue;
      std::memmove(p->uplinkPortName[i], p->uplinkPortName[i + 1], (total - i - 1) * kNameLen);
      std::memset(p->uplinkPortName[total - 1], 0, kNameLen);
      if (i < p->numActive) p->numActive--;
      else p->numStandby--;
      if (p->frp.maxActive) p->frp.maxActive--;
      p->frp.numConfigured--;
      break;
    }
    // Done whether or not the policy listed the member by name. The test keeps the log line to the
    // case where the bit is new.
    if (m->index < 64 && !(p->frp.allowedMap & (1ull << m->index))) {
      p->frp.allowedMap |= 1ull << m->index;
      TEAM_LOG(1, "Adding uplink %s to frp allowedmap %#llx\n", ev->uplinkName,
               static_cast<unsigned long long>(p->frp.allowedMap));
    }
  }
  TeamVSCheckPoliciesHelper(ps, vs, nullptr, LacpRecheckFlags(ps, m));
  return HXK_OK;
}

// The member is found by port ID here, where joining finds it by name. As with joining, the
// lookups all come before the first change.
HXK_ReturnStatus RemoveUplinkFromLag(hxk_Portset* ps, VSwitch* vs, const hxk_LACPLagEvent* ev) {
  VSUplink* m = TeamVS_FindUplinkByPortID(vs, ev->portID);
  if (m == nullptr) {
    TEAM_LOG(1, "uplink not found %d: %s\n", int(ev->portID), vs->name);
    return HXK_NOT_FOUND;
  }
  VSUplink* lag = TeamVS_FindUplinkByLagID(vs, ev->lagId);
  if (lag == nullptr) {
    TEAM_LOG(1, "uplink not found %s: %s\n", ev->lagName, vs->name);
    return HXK_NOT_FOUND;
  }
  char alias[kNameLen];
  if (HXK_ReturnStatus st = hxk_PortLookupGNSPortAlias(m->portID, alias, sizeof alias); st != HXK_OK) {
    TEAM_LOG(1, "failed to query port alias for %s:%s\n", ev->uplinkName, hxk_StatusToString(st));
    return st;
  }
  // The pointer is detached before the block is queued for freeing, so new readers find null while
  // older ones finish with the block.
  FreeLagInfo(m->lagInfo.exchange(nullptr));
  if (TeamLagInfo* li = lag->lagInfo.load(); li && m->index < 64) li->memberMap &= ~(1ull << m->index);
  m->flags &= ~VSUPLINK_LAG_MEMBER;
  if (VSwitchPortData* port = VSPort(m->portID)) port->lagFlags = 0;
  // A policy loses the member's bit only if it lists this LAG by name; other policies keep their
  // maps.
  for (TeamPolicy* p = vs->team.policyList.next; p != &vs->team.policyList; p = p->next) {
    uint32_t total = uint32_t(p->numActive) + p->numStandby;
    for (uint32_t i = 0; i < total; ++i)
      if (std::strncmp(p->uplinkPortName[i], ev->lagName, kNameLen) == 0 && m->index < 64)
        p->frp.allowedMap &= ~(1ull << m->index);
  }
  // Asked of the LAG record, since the member has just lost its LAG details.
  TeamVSCheckPoliciesHelper(ps, vs, nullptr, LacpRecheckFlags(ps, lag));
  return HXK_OK;
}

// The active uplinks a port reports for a LAG are its linked-up members, so
// a member joining, leaving or changing link changes them for every port the
// LAG carries even when no policy's up list moves.
struct LagUsers {
  // The port ID of the LAG's port, as found in up lists and pins, not the LACP LAG ID.
  uint32_t lag;
  bool any;
};

// Decides whether a port uses the LAG by the same rule TeamVSGetActiveUplinksInternal uses to
// build the answer. Keep the two in step, or ports whose answer changed will get no event.
HXK_ReturnStatus AnnounceLagUserCB(hxk_Portset* ps, hxk_PortID portID, void* data) {
  auto* u = static_cast<LagUsers*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || TeamVSIsUplinkOrLag(port)) return HXK_OK;
  bool uses = false;
  if (port->outputReason.load() == TEAM_OUTPUT_OVERRIDE) {
    uses = port->outputUplink.load() == u->lag;
  } else {
    // Only the front of the up list is in use. With maxActive 2 and numUp 3, entries 0 and 1 are
    // checked, and a LAG in third place does not count.
    const uint32_t k = port->frp.maxActive < port->frp.numUp ? port->frp.maxActive : port->frp.numUp;
    for (uint32_t i = 0; i < k && !uses; ++i) uses = port->frp.upList[i] == u->lag;
  }
  if (!uses) return HXK_OK;
  TeamVSActiveUplinksChanged(ps, portID, false);
  u->any = true;
  return HXK_OK;
}

// Does nothing if the LAG has no record. Otherwise the ports using it get a change event each,
// followed by one done event for them all.
void AnnounceLagUsers(hxk_Portset* ps, VSwitch* vs, uint32_t lagId) {
  VSUplink* lag = TeamVS_FindUplinkByLagID(vs, lagId);
  if (lag == nullptr) return;
  LagUsers u{lag->portID, false};
  hxk_PortsetForAllPorts(ps, AnnounceLagUserCB, &u);
  if (u.any) hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr);
}

void LacpDeferred(hxk_Portset* ps, VSwitch* vs, const void* data) {
  const auto* ev = static_cast<const hxk_LACPLagEvent*>(data);
  // The announcement has to come after the handler, because the events are built from the member
  // map and link states it updates. A failed event announces nothing.
  if (TeamVSLACPLAGEvent(ps, vs, ev) != HXK_OK) return;
  if (ev->eventType == HXK_LACP_EVENT_UPLINK_ADD || ev->eventType == HXK_LACP_EVENT_UPLINK_REMOVE ||
      ev->eventType == HXK_LACP_EVENT_UPLINK_LINK_STATUS)
    AnnounceLagUsers(ps, vs, ev->lagId);
}

}  // namespace

// Reads through the pointer, so callers must test the port for null first.
bool TeamVSIsUplinkOrLag(const VSwitchPortData* port) {
  return port->clientType == VS_PORT_CLIENT_UPLINK || port->clientType == VS_PORT_CLIENT_LAG;
}

// Brings the pieces up in order. A failure after the first step goes through TeamVS_Cleanup, while
// a failure of the first returns directly, as nothing else has been started.
HXK_ReturnStatus TeamVS_Init(const char* cls) {
  origMacVlanAttrPktHandle = OZN_PKT_ATTR_SLOT_BASE + 9;
  HXK_ReturnStatus st = TeamVSAdvListInit();
  if (st != HXK_OK) {
    // The team log does not exist yet at this point, so the message goes out without it.
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Lock creation failed %s\n", hxk_StatusToString(st));
    return st;
  }
  hxk_LogProps lp{};
  hxk_NameFormat(&lp.name, "Team.%s", cls);
  lp.moduleID = vswitchModID;
  lp.heapID = vswitchHeap;
  if ((st = hxk_LogRegister(&lp, &teamLog)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "hxk_LogRegister failed: %s\n", hxk_StatusToString(st));
    // Makes sure cleanup does not try to unregister a handle that was never registered.
    teamLog = nullptr;
    TeamVS_Cleanup();
    return st;
  }
  if ((st = PktDispatcher_Init()) != HXK_OK) {
    TEAM_LOG(2, "Failed to initialize the packet dispatcher framework.\n");
    TeamVS_Cleanup();
    return st;
  }
  if ((st = OZN_RCUDeferredCallRegister(vswitchModID, TeamVSFreeVSUplinkRCU, &teamVSUplinkRcuCallID)) != HXK_OK) {
    VS_LOG_AS("TeamVS_Init", 2, "Can't register teamVSUplink RCU: %s\n", hxk_StatusToString(st));
    // Resets the ID so that cleanup skips a callback whose registration failed.
    teamVSUplinkRcuCallID = OZN_RCU_CALL_NONE;
    TeamVS_Cleanup();
    return st;
  }
  if ((st = OZN_RCUDeferredCallRegister(vswitchModID, TeamVSFreeLagInfoRCU, &teamVSLagInfoRcuCallID)) != HXK_OK) {
    VS_LOG_AS("TeamVS_Init", 2, "Can't register teamVSLagInfo RCU: %s\n", hxk_StatusToString(st));
    teamVSLagInfoRcuCallID = OZN_RCU_CALL_NONE;
    TeamVS_Cleanup();
    return st;
  }
  if ((st = TeamVSAdvWorldInit()) != HXK_OK) {
    TEAM_LOG(2, "Failed to add new advertisement world \n");
    TeamVS_Cleanup();
    return st;
  }
  return HXK_OK;
}

// Also serves as the way out of a failed start-up. The RCU IDs and the log are tested first, but
// the advertisement and dispatcher cleanups are called even if their own start was never reached,
// so they have to cope with that. Resetting the IDs and the log keeps a second call from
// unregistering them twice.
void TeamVS_Cleanup() {
  for (uint16_t* id : {&teamVSUplinkRcuCallID, &teamVSLagInfoRcuCallID}) {
    if (*id != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(*id);
    *id = OZN_RCU_CALL_NONE;
  }
  TeamVSAdvWorldCleanup();
  PktDispatcher_Cleanup();
  if (teamLog) hxk_LogUnregister(teamLog);
  teamLog = nullptr;
  TeamVSAdvListCleanup();
}

VSUplink* TeamVS_FindUplinkByPortID(VSwitch* vs, uint32_t portID) {
  // Zero stands for no port. Several records may be created with port ID 0, so it cannot identify
  // one.
  if (portID == 0) return nullptr;
  for (VSUplink* u = Uplinks(vs); u; u = u->next.load(std::memory_order_acquire))
    if (u->portID == portID) return u;
  return nullptr;
}

// Matches the uplink's own name, not the alias of its port; TeamVS_FindUplinkByPortName does the
// latter.
VSUplink* TeamVS_FindUplinkByName(VSwitch* vs, const char* name) {
  for (VSUplink* u = Uplinks(vs); u; u = u->next.load(std::memory_order_acquire))
    if (std::strcmp(u->name, name) == 0) return u;
  return nullptr;
}

// The alias is not kept in the record, so it is looked up again for every record passed on the
// way. Records with no port or no alias are skipped.
VSUplink* TeamVS_FindUplinkByPortName(VSwitch* vs, const char* alias) {
  for (VSUplink* u = Uplinks(vs); u; u = u->next.load(std::memory_order_acquire)) {
    char a[kNameLen];
    if (u->portID && Alias(u->portID, a) && std::strncmp(a, alias, kNameLen) == 0) return u;
  }
  return nullptr;
}

VSUplink* TeamVS_FindUplinkByLagName(VSwitch* vs, const char* lagName) {
  for (VSUplink* u = Uplinks(vs); u; u = u->next.load(std::memory_order_acquire)) {
    TeamLagInfo* li = u->lagInfo.load();
    // Members carry the LAG's name in their lagInfo too, so the VSUPLINK_LAG flag is what tells
    // the LAG's own record from theirs.
    if ((u->flags.load() & VSUPLINK_LAG) && li && std::strncmp(li->lagName, lagName, 65) == 0) return u;
  }
  return nullptr;
}

// Needs the same flag test as the lookup by LAG name, because members store the LAG ID as well. A
// record returned from here had lagInfo set when it was checked.
VSUplink* TeamVS_FindUplinkByLagID(VSwitch* vs, uint32_t lagId) {
  for (VSUplink* u = Uplinks(vs); u; u = u->next.load(std::memory_order_acquire)) {
    TeamLagInfo* li = u->lagInfo.load();
    if ((u->flags.load() & VSUPLINK_LAG) && li && li->lagId == lagId) return u;
  }
  return nullptr;
}

// LAG names are sorted out first. Other names mean a port alias on a MARROW portset and the
// uplink's own name elsewhere.
VSUplink* TeamVSFindUplink(hxk_Portset* ps, VSwitch* vs, const char* name) {
  if (hxk_LACPIsLAG(name)) return TeamVS_FindUplinkByLagName(vs, name);
  if (!VSwitch_IsMARROW(ps)) return TeamVS_FindUplinkByName(vs, name);
  return TeamVS_FindUplinkByPortName(vs, name);
}

// Builds a record and puts it at the head of the list, already counted as connected. The duplicate
// check applies only to a non-zero port ID. On MARROW portsets the record also gets an index for
// use in the 64-bit maps.
HXK_ReturnStatus TeamVS_CreateVSUplink(hxk_Portset* ps, VSwitch* vs, uint32_t portID, bool isLag, const char* name) {
  if (portID && TeamVS_FindUplinkByPortID(vs, portID)) return HXK_EXISTS;
  auto* u = static_cast<VSUplink*>(VS_ALLOC(sizeof(VSUplink)));
  if (u == nullptr) {
    TEAM_LOG(1, "Failed to allocate VSUplink %s on ps %s\n", name, vs->name);
    return HXK_NO_MEMORY;
  }
  u->portID = portID;
  std::snprintf(u->name, sizeof u->name, "%s", name);
  // Means no index. Records on other than MARROW portsets keep this value, and the tests against
  // 64 then skip the bitmap work for them.
  u->index = 0xff;
  u->reserved = 0xffffffff;
  // Checked before the record is linked, so it can be freed at once: no reader has seen it.
  if (vs->team.numUplinks >= 64) {
    TEAM_LOG(1, "too many VSUplink on ps %s\n", vs->name);
    VSFree(u);
    return HXK_LIMIT_EXCEEDED;
  }
  u->flags = VSUPLINK_CONNECTED;
  vs->team.numConnectedUplinks++;
  // The link to the old head must be in place before the release store below, or a reader could
  // reach the new record and lose the rest of the list.
  u->next.store(Uplinks(vs), std::memory_order_relaxed);
  if (Uplinks(vs) == nullptr) vs->team.uplinkTail = u;
  vs->team.uplinkList.store(u, std::memory_order_release);
  vs->team.numUplinks++;
  if (VSwitch_IsMARROW(ps)) {
    // Takes the lowest free index. With indexes 0, 1 and 3 in use the map is 0xb and the new
    // record gets 2.
    uint32_t bit = 0;
    while (bit < 64 && (vs->team.uplinkIndexMap & (1ull << bit))) ++bit;
    if (bit == 64) {
      // The record is on the list by now, so it leaves through the normal removal and its grace
      // period. Its index is still 0xff, so no other record's bit is cleared.
      TeamVS_RemoveVSUplink(ps, vs, portID);
      return HXK_LIMIT_EXCEEDED;
    }
    u->index = static_cast<uint8_t>(bit);
    vs->team.uplinkIndexMap |= 1ull << bit;
    if (isLag) {
      auto* li = static_cast<TeamLagInfo*>(VS_ALLOC(sizeof(TeamLagInfo)));
      if (li == nullptr) {
        TEAM_LOG(1, "Failed to allocate lagInfo for %s on ps %s\n", name, vs->name);
        TeamVS_RemoveVSUplink(ps, vs, portID);
        return HXK_NO_MEMORY;
      }
      u->lagInfo.store(li, std::memory_order_release);
      u->flags |= VSUPLINK_LAG | VSUPLINK_NEW;
      return HXK_OK;
    }
  } else if (isLag) {
    auto* li = static_cast<TeamLagInfo*>(VS_ALLOC(sizeof(TeamLagInfo)));
    if (li == nullptr) {
      TeamVS_RemoveVSUplink(ps, vs, portID);
      return HXK_NO_MEMORY;
    }
    u->lagInfo.store(li, std::memory_order_release);
    u->flags |= VSUPLINK_LAG;
  }
  u->flags |= VSUPLINK_NEW;
  return HXK_OK;
}

// Undoes everything that points at the record before queuing it for freeing: index bit, LAG
// details, connected count, name-table references and list link. The free must come last and must
// wait for the grace period, since readers may still be on the record.
HXK_ReturnStatus TeamVS_RemoveVSUplink(hxk_Portset* ps, VSwitch* vs, uint32_t portID) {
  VSUplink* u = TeamVS_FindUplinkByPortID(vs, portID);
  if (u == nullptr) return HXK_NOT_FOUND;
  // A link-up check still waiting would hold the module forever: its
  // uplink is going.
  if (u->flags.load() & VSUPLINK_UP_CHECK_PENDING) {
    u->flags &= ~VSUPLINK_UP_CHECK_PENDING;
    // Each cancelled request held one use count on the module. If two were cancelled, two are
    // dropped; if the cancel fails, none are.
    uint32_t count = 0;
    if (hxk_HelperCancelRequest(vswitchHelper, portID, &count) == HXK_OK)
      while (count--) hxk_ModuleDecUseCount(vswitchModID);
  }
  if (VSwitch_IsMARROW(ps) && u->index < 64) vs->team.uplinkIndexMap &= ~(1ull << u->index);
  FreeLagInfo(u->lagInfo.exchange(nullptr));
  // The flag guards the count, so a record is taken out of it only once.
  if (u->flags.load() & VSUPLINK_CONNECTED) {
    u->flags &= ~VSUPLINK_CONNECTED;
    vs->team.numConnectedUplinks--;
  }
  // Covers the whole table, not just the first nUplinkPorts entries, because that count can be set
  // to zero while references are still stored.
  for (uint32_t i = 0; i < HXK_TEAM_MAX_UPLINKS; ++i)
    if (vs->team.uplinkPortRef[i] == u) vs->team.uplinkPortRef[i] = nullptr;
  UnlinkUplink(vs, u);
  OZN_RCUCallAfterGracePeriod(teamVSUplinkRcuCallID, &u->rcu);
  return HXK_OK;
}

// Expects TeamVS_CreateVSUplink to have made the record already. It picks up LAG membership that
// LACP already knows of, ties the record to its configured name, and then has the policies
// checked.
HXK_ReturnStatus TeamVS_AddUplink(hxk_Portset* ps, VSwitch* vs, uint32_t portID) {
  VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
  if (rec == nullptr) return HXK_NOT_FOUND;
  hxk_Uplink u = nullptr;
  if (HXK_ReturnStatus st = hxk_UplinkGetByName(rec->name, &u); st != HXK_OK) {
    TEAM_LOG(1, "Failed to get hxk_Uplink %s from ps %s\n", rec->name, vs->name);
    return st;
  }
  uint8_t info[HXK_LACP_LAG_INFO_LEN] = {};
  uint32_t member = 0;
  // The block is read by byte offset: a membership word at 0, the LAG ID at 4, the name at 8 and
  // the link status at 0x4c. A zero membership word means the uplink is in no LAG. Copying with
  // memcpy avoids assuming that the byte array is aligned.
  if (hxk_LACPGetLAGInfo(portID, info) == HXK_OK && (std::memcpy(&member, info, 4), member != 0)) {
    rec->flags |= VSUPLINK_LAG_MEMBER;
    uint32_t lagId, status;
    std::memcpy(&lagId, info + 4, 4);
    std::memcpy(&status, info + 0x4c, 4);
    UpdateUplinkLacpInfo(ps, vs, u, reinterpret_cast<const char*>(info + 8), lagId, status == 1);
  }
  hxk_UplinkRelease(u);
  // A LAG member is not tied to a name of its own, which is why membership has to be settled
  // first.
  if (VSwitch_IsMARROW(ps) && !(rec->flags.load() & VSUPLINK_LAG_MEMBER)) {
    char alias[kNameLen];
    if (Alias(portID, alias)) {
      for (uint32_t i = 0; i < vs->team.nUplinkPorts; ++i) {
        if (std::strncmp(vs->team.uplinkPortName[i], alias, kNameLen) != 0) continue;
        // The first matching name decides, and a slot that already has a record keeps it.
        if (vs->team.uplinkPortRef[i] == nullptr) vs->team.uplinkPortRef[i] = rec;
        break;
      }
    }
  }
  TeamVSCheckPoliciesHelper(ps, vs, rec, 1);
  return HXK_OK;
}

// Takes the uplink out of use but leaves its record on the list; TeamVS_RemoveVSUplink is what
// frees it.
HXK_ReturnStatus TeamVS_RemoveUplink(hxk_Portset* ps, VSwitch* vs, uint32_t portID) {
  VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
  if (rec == nullptr) {
    TEAM_LOG(1, "Failed to find vsUplink from portID 0x%x on ps %s\n", portID, vs->name);
    return HXK_NOT_FOUND;
  }
  rec->flags |= VSUPLINK_NEW;
  // Not enabled any more: its link check fails and it leaves the active lists.
  TeamVSCheckPoliciesHelper(ps, vs, rec, 1);
  if (VSwitch_IsMARROW(ps)) {
    char alias[kNameLen];
    // The policy check has already run by now, so an error from here does not mean that nothing
    // was changed.
    if (HXK_ReturnStatus st = hxk_PortLookupGNSPortAlias(portID, alias, sizeof alias); st != HXK_OK) return st;
    for (uint32_t i = 0; i < vs->team.nUplinkPorts; ++i) {
      if (std::strncmp(vs->team.uplinkPortName[i], alias, kNameLen) != 0) continue;
      vs->team.uplinkPortRef[i] = nullptr;
      break;
    }
  }
  return HXK_OK;
}

// Clears the policies, the pins and the name table of this uplink, while the record itself stays
// on the list. An unknown port ID is ignored.
void TeamVS_UplinkDisconnected(hxk_Portset* ps, VSwitch* vs, uint32_t portID) {
  VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
  if (rec == nullptr) return;
  RemoveFromPolicies(vs, portID);
  UnpinAll(ps, vs, portID);
  for (uint32_t i = 0; i < HXK_TEAM_MAX_UPLINKS; ++i)
    if (vs->team.uplinkPortRef[i] == rec) vs->team.uplinkPortRef[i] = nullptr;
}

HXK_ReturnStatus TeamVS_AddLagPort(hxk_Portset* ps, VSwitch* vs, uint32_t portID) {
  HXK_ReturnStatus st;
  // The LACP subscription is made with the first LAG port and shared by later ones. It stays in
  // place even if a later step here fails.
  if (vs->team.teamEvents[1] == nullptr &&
      (st = hxk_NetEventPortsetEventSubscribe(ps, HXK_PORTSET_EVENT_LACP_LAG, TeamVSLACPLAGEventCB, nullptr,
                                              &vs->team.teamEvents[1])) != HXK_OK) {
    vs->team.teamEvents[1] = nullptr;
    TEAM_LOG(1, "Failed to subscribe to HXK_PORTSET_EVENT_LACP_LAG: %s\n", hxk_StatusToString(st));
    return st;
  }
  hxk_NCSHandle ncs = nullptr;
  uint64_t data = 0;
  if ((st = hxk_PortGetNCS(portID, &ncs)) != HXK_OK || (st = hxk_NCSGetByName(ncs, HXK_LACP_LAG_NCS_CLIENT, &data)) != HXK_OK ||
      data == 0) {
    // The lookup can succeed with an empty value. Without this the caller would be told the port
    // was added.
    if (st == HXK_OK) st = HXK_NOT_FOUND;
    TEAM_LOG(1, "Failed to get NCS on lag port 0x%x with error %s\n", portID, hxk_StatusToString(st));
    return st;
  }
  const auto* block = reinterpret_cast<const uint8_t*>(data);
  hxk_Name lagName;
  char text[65];
  // Holds at most 64 characters and the terminator; a longer name is cut.
  std::snprintf(text, sizeof text, "%s", reinterpret_cast<const char*>(block + 8));
  if ((st = hxk_NameInitialize(&lagName, text)) != HXK_OK) {
    TEAM_LOG(1, "Failed to copy lag name %s with error %s\n", text, hxk_StatusToString(st));
    return st;
  }
  if ((st = TeamVS_CreateVSUplink(ps, vs, portID, true, lagName.string)) != HXK_OK) {
    TEAM_LOG(1, "Failed to create VSUplink for lag port 0x%x with error %s\n", portID, hxk_StatusToString(st));
    return st;
  }
  VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
  TeamLagInfo* li = rec->lagInfo.load();
  // The ID, name and link status are filled in before the policy check, since a LAG is looked up
  // by that ID and name.
  std::memcpy(&li->lagId, block + 4, 4);
  std::snprintf(li->lagName, sizeof li->lagName, "%s", text);
  std::memcpy(&li->linkStatus, block + 0x4c, 4);
  TeamVSCheckPoliciesHelper(ps, vs, rec, 1);
  return HXK_OK;
}

// Goes further than TeamVS_RemoveUplink: after policies and pins have let go of the port ID, the
// record is removed as well. A second call for the same port returns HXK_NOT_FOUND.
HXK_ReturnStatus TeamVS_RemoveLagPort(hxk_Portset* ps, VSwitch* vs, uint32_t portID) {
  VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
  if (rec == nullptr) {
    TEAM_LOG(1, "Failed to find vsUplink from portID 0x%x on ps %s\n", portID, vs->name);
    return HXK_NOT_FOUND;
  }
  rec->flags |= VSUPLINK_NEW;
  RemoveFromPolicies(vs, portID);
  UnpinAll(ps, vs, portID);
  return TeamVS_RemoveVSUplink(ps, vs, portID);
}

// Only hands the event on. The work is done in LacpDeferred, which is also given the switch.
void TeamVSLACPLAGEventCB(hxk_Portset* ps, void* event, void* data) {
  (void)data;
  if (event) VSDeferEvent(ps, LacpDeferred, event, sizeof(hxk_LACPLagEvent));
}

// Applies one LACP event to the records. The ranges are checked first because the three values
// index the word tables used in the log line.
HXK_ReturnStatus TeamVSLACPLAGEvent(hxk_Portset* ps, VSwitch* vs, const hxk_LACPLagEvent* ev) {
  const char* fn = "TeamVSLACPLAGEventCB";
  if (ev->eventType > 7 || ev->lagLinkStatus > 2 || ev->portLinkStatus > 2) {
    VSLogLine(teamLog, 1, HXK_BAD_PARAM, fn, __LINE__, "Got invalid parameters, event %d LinkStatus %d/%d\n",
              int(ev->eventType), int(ev->portLinkStatus), int(ev->lagLinkStatus));
    return HXK_BAD_PARAM;
  }
  char lagName[66], uplinkName[33];
  // The precision limits how far the event's field is read, so a name that fills it without a
  // terminator is still handled. The buffers have one byte more for the terminator.
  std::snprintf(lagName, sizeof lagName, "%.65s", ev->lagName);
  std::snprintf(uplinkName, sizeof uplinkName, "%.32s", ev->uplinkName);
  VSLogLine(teamLog, 1, HXK_OK, fn, __LINE__,
            "Received a %s event version :%d, lagId :%d, lagLinkStatus :%s,lagName :%s, uplinkName :%s, "
            "portLinkStatus :%s, portID :0x%x\n",
            kTypeWords[ev->eventType], int(ev->version), int(ev->lagId), kLinkWords[ev->lagLinkStatus], lagName,
            uplinkName, kLinkWords[ev->portLinkStatus], ev->portID);
  switch (ev->eventType) {
    case HXK_LACP_EVENT_LAG_CREATE:
    // Nothing to do for these two: LAG records come and go with TeamVS_AddLagPort and
    // TeamVS_RemoveLagPort.
    case HXK_LACP_EVENT_LAG_DESTROY:
      return HXK_OK;
    case HXK_LACP_EVENT_LAG_STATE: {
      VSUplink* lag = TeamVS_FindUplinkByLagID(vs, ev->lagId);
      if (lag == nullptr) return HXK_NOT_FOUND;
      // No null test is needed, as the lookup returns only records that have lagInfo.
      lag->lagInfo.load()->linkStatus = ev->lagLinkStatus;
      TeamVSCheckPoliciesHelper(ps, vs, lag, 1);
      return HXK_OK;
    }
    case HXK_LACP_EVENT_UPLINK_ADD:
      return AddUplinkToLag(ps, vs, ev);
    case HXK_LACP_EVENT_UPLINK_REMOVE:
      return RemoveUplinkFromLag(ps, vs, ev);
    case HXK_LACP_EVENT_UPLINK_LINK_STATUS: {
      VSUplink* m = TeamVS_FindUplinkByName(vs, uplinkName);
      if (m == nullptr) return HXK_NOT_FOUND;
      hxk_Uplink u = nullptr;
      if (HXK_ReturnStatus st = hxk_UplinkGetByName(uplinkName, &u); st != HXK_OK) {
        TEAM_LOG(1, "Failed to get hxk_Uplink %s\n", uplinkName);
        return st;
      }
      // Only status 1, UP, counts as up; 0 and 2 both mark the member down. The call also creates
      // the membership if no join event was handled before.
      HXK_ReturnStatus st = UpdateUplinkLacpInfo(ps, vs, u, lagName, ev->lagId, ev->portLinkStatus == 1);
      hxk_UplinkRelease(u);
      if (st != HXK_OK) return st;
      TeamVSCheckPoliciesHelper(ps, vs, m, LacpRecheckFlags(ps, m));
      return HXK_OK;
    }
    case HXK_LACP_EVENT_LAGID_UPDATE:
      // Both the LAG's record and its members store the ID, so all records carrying this LAG name
      // are updated. The match is by name because the stored ID is the old one.
      for (VSUplink* u = Uplinks(vs); u; u = u->next.load()) {
        TeamLagInfo* li = u->lagInfo.load();
        if (!(u->flags.load() & (VSUPLINK_LAG | VSUPLINK_LAG_MEMBER)) || li == nullptr ||
            std::strncmp(li->lagName, lagName, 65) != 0)
          continue;
        li->lagId = ev->lagId;
        if (VSwitchPortData* port = VSPort(u->portID)) port->lagId = ev->lagId;
      }
      return HXK_OK;
    default:
      TEAM_LOG(1, "Expecting only LACP net events, got:%d\n", int(ev->eventType));
      return HXK_NOT_FOUND;
  }
}

// Replaces the uplink-port name table. The input is a 4-byte count followed by that many names of
// kNameLen bytes each; null means no names at all.
HXK_ReturnStatus TeamVS_UplinkPortsUpdate(hxk_Portset* ps, const void* names) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_NOT_FOUND;
  if (names == nullptr) {
    vs->team.nUplinkPorts = 0;
    TeamVSCheckPoliciesHelper(ps, vs, nullptr, 1);
    return HXK_OK;
  }
  uint32_t version = 0;
  // Read before the table is touched, so a failure here leaves the old names in force.
  if (HXK_ReturnStatus st = hxk_PortsetLookupGNSVersion(ps, &version); st != HXK_OK) {
    TEAM_LOG(1, "Failed to get gns version on ps %s:%s\n", vs->name, hxk_StatusToString(st));
    return st;
  }
  const auto* b = static_cast<const uint8_t*>(names);
  uint32_t n;
  std::memcpy(&n, b, 4);
  vs->team.nUplinkPorts = n;
  for (uint32_t i = 0; i < n; ++i) {
    // Names are packed at a fixed width: the third one, i = 2, starts at byte 4 + 2 * kNameLen.
    // The last byte is then forced to zero so that a name filling its slot is still terminated.
    std::memcpy(vs->team.uplinkPortName[i], b + 4 + i * kNameLen, kNameLen);
    vs->team.uplinkPortName[i][kNameLen - 1] = '\0';
    const char* name = vs->team.uplinkPortName[i];
    // Null if no such uplink is present yet; TeamVS_AddUplink fills the slot for a single uplink
    // that arrives later.
    vs->team.uplinkPortRef[i] =
        hxk_LACPIsLAG(name) ? TeamVS_FindUplinkByLagName(vs, name) : TeamVS_FindUplinkByPortName(vs, name);
  }
  // Drops references left over from a longer table.
  for (uint32_t i = n; i < HXK_TEAM_MAX_UPLINKS; ++i) vs->team.uplinkPortRef[i] = nullptr;
  // Versions up to 99 give 1. From 100 on the value is 3, unless VS_LSP_DEFAULT_BY_PROP is set,
  // which brings it back to 1.
  uint32_t which = version <= 99 ? 1 : ((vs->flags & VS_LSP_DEFAULT_BY_PROP) ? 1 : 3);
  return TeamVS_PolicyUpdate(ps, nullptr, which);
}

// ---- active uplinks ----

namespace {

// A member is listed only if the LAG's map has its bit and LACP last reported its link up. A LAG
// with no such member adds nothing, and the list stops at 32 entries.
void ListLagMembers(VSwitch* vs, VSUplink* lag, VSActiveUplinks* r) {
  TeamLagInfo* li = lag->lagInfo.load();
  if (li == nullptr) return;
  for (VSUplink* u = Uplinks(vs); u && r->count < 32; u = u->next.load()) {
    TeamLagInfo* mi = u->lagInfo.load();
    if (!(u->flags.load() & VSUPLINK_LAG_MEMBER) || mi == nullptr || u->index >= 64) continue;
    if ((li->memberMap & (1ull << u->index)) && mi->memberLinkUp) r->uplinks[r->count++] = u->portID;
  }
}

// An ID that is no longer in the team is dropped silently. For a LAG, needLink makes no
// difference, since its members are judged by their LACP state.
void AddUplinkOrMembers(VSwitch* vs, uint32_t id, VSActiveUplinks* r, bool needLink) {
  VSUplink* u = TeamVS_FindUplinkByPortID(vs, id);
  if (u == nullptr) return;
  if (u->flags.load() & VSUPLINK_LAG) {
    ListLagMembers(vs, u, r);
    return;
  }
  if (needLink) {
    hxk_Uplink h = nullptr;
    // A port whose uplink cannot be fetched counts as down.
    bool up = false;
    if (hxk_PortGetUplink(id, &h) == HXK_OK) {
      up = hxk_UplinkLinkStatusGet(h) == HXK_UPLINK_LINK_UP;
      hxk_UplinkRelease(h);
    }
    if (!up) return;
  }
  if (r->count < 32) r->uplinks[r->count++] = id;
}

}  // namespace

// The port ID and a zero count are written before any return, so the caller gets a readable, empty
// answer even for an unknown port. A pinned port reports its pin only if the link is up; other
// ports report the front of their up list.
void TeamVSGetActiveUplinksInternal(hxk_Portset* ps, uint32_t portID, VSActiveUplinks* r) {
  r->portID = portID;
  r->count = 0;
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  VSwitchPortData* port = VSPort(portID);
  if (vs == nullptr || port == nullptr) return;
  if (port->outputReason.load() == TEAM_OUTPUT_OVERRIDE) {
    if (uint32_t pin = port->outputUplink.load()) AddUplinkOrMembers(vs, pin, r, true);
    return;
  }
  // The smaller of the two limits wins: with maxActive 2 and numUp 1, one entry is used.
  uint32_t k = port->frp.maxActive < port->frp.numUp ? port->frp.maxActive : port->frp.numUp;
  for (uint32_t i = 0; i < k; ++i) AddUplinkOrMembers(vs, port->frp.upList[i], r, false);
}

// Posts nothing while the switch is being upgraded. Callers that go through many ports pass false
// for postDone and post one done event themselves.
void TeamVSActiveUplinksChanged(hxk_Portset* ps, uint32_t portID, bool postDone) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr || (vs->flags & VS_UPGRADING)) return;
  VSActiveUplinks r{};
  TeamVSGetActiveUplinksInternal(ps, portID, &r);
  hxk_NetEventPortsetEventPost(ps, "portset.active.uplinks.change", &r);
  if (postDone) hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr);
}

HXK_ReturnStatus TeamVSActiveUplinksChangedCB(hxk_Portset* ps, hxk_PortID portID, void* frp) {
  // The copy must come before the announcement, because the answer is built from the port's own
  // copy.
  if (VSwitchPortData* port = VSPort(portID)) TeamVSCopyFRP(port, static_cast<const TeamFRP*>(frp));
  TeamVSActiveUplinksChanged(ps, portID, false);
  return HXK_OK;
}

namespace {
HXK_ReturnStatus TeamVSActiveUplinkChangeAllCB(hxk_Portset* ps, hxk_PortID portID, void*) {
  VSwitchPortData* port = VSPort(portID);
  // Here each port's change is followed by its own done event, unlike the walks that post one at
  // the end.
  if (port && !TeamVSIsUplinkOrLag(port)) TeamVSActiveUplinksChanged(ps, portID, true);
  return HXK_OK;
}
}  // namespace

HXK_ReturnStatus TeamVSActiveUplinkChangeAll(hxk_Portset* ps) {
  return hxk_PortsetForAllPorts(ps, TeamVSActiveUplinkChangeAllCB, nullptr);
}

// The buffer is used both ways: word 0 brings in the port ID, and the answer is written over the
// same memory, so it must be large enough for a VSActiveUplinks. An unknown port yields HXK_OK
// with a count of 0.
HXK_ReturnStatus TeamVS_PortActiveUplinksGet(hxk_Portset* ps, uint32_t* record) {
  if (record == nullptr || record[0] == 0) return HXK_BAD_PARAM;
  const uint32_t portID = record[0];
  VSwitchPortData* port = VSPort(portID);
  if (port && !(port->flags.load() & VSP_ENABLED)) {
    // Asked before its enable, the port has not yet taken its stored
    // properties: apply them so the answer is the one it will have. Each
    // value goes with its stored length, never read past.
    const void* v = nullptr;
    uint32_t len = 0;
    if (MARROWPropVSVlanLookup(portID, &v, &len) == HXK_OK && v)
      MARROWPropVSVlanPolicySet(ps, portID, "com.talvor.vswitch.port.vlan", v, len);
    if (MARROWPropVSPortTeamOverrideLookup(portID, &v, &len) == HXK_OK && v)
      MARROWPropVSPortTeamOverrideSet(ps, portID, "com.talvor.vswitch.port.teaming.override", v, len);
    if (MARROWPropVSPortTeamPolicyLookup(portID, &v, &len) == HXK_OK && v)
      if (HXK_ReturnStatus st = MARROWPropVSPortTeamPolicySet(ps, portID, "com.talvor.vswitch.port.teaming.policy", v, len);
          st != HXK_OK)
        TEAM_LOG(1, "Failed to reconfigure teaming policy for port %#x, active uplinks might be inconsistent: %s\n",
                 portID, hxk_StatusToString(st));
  }
  TeamVSGetActiveUplinksInternal(ps, portID, reinterpret_cast<VSActiveUplinks*>(record));
  return HXK_OK;
}

// Writes only answer[1]. The reason behind the port's present output uplink takes precedence, and
// the load-balance type decides only when no such reason applies.
HXK_ReturnStatus TeamVS_PortGetTeamPolicyType(uint32_t* answer, VSwitchPortData* port) {
  if (port == nullptr) return HXK_NOT_FOUND;
  switch (port->outputReason.load()) {
    case TEAM_OUTPUT_SIBREL:
      answer[1] = 7;
      return HXK_OK;
    case TEAM_OUTPUT_OVERRIDE:
      answer[1] = 9;
      return HXK_OK;
    case TEAM_OUTPUT_LBT:
      answer[1] = 8;
      return HXK_OK;
    default:
      break;
  }
  // Indexed by load-balance type: type 2 gives 3, and type 5 gives 8, the same answer as
  // TEAM_OUTPUT_LBT. Types of 6 and above give 0.
  static const uint32_t kByLb[6] = {0, 6, 3, 2, 4, 8};
  answer[1] = port->frp.loadBalance < 6 ? kByLb[port->frp.loadBalance] : 0;
  return HXK_OK;
}

namespace {

// The uplink's own name, "n/a" when the ID is no longer one of the team's.
void HintUplinkName(VSwitch* vs, uint32_t id, char* out) {
  VSUplink* u = TeamVS_FindUplinkByPortID(vs, id);
  if (u == nullptr) {
    TEAM_LOG(1, "uplink ID %#x is stale\n", id);
    std::snprintf(out, 32, "n/a");
    return;
  }
  std::snprintf(out, 32, "%.31s", u->name);
}

}  // namespace

// Describes in at most 31 characters where the port's traffic goes: an uplink name, "all(n)",
// "fallback", "void" or "n/a". The order of the tests matters, as an override goes before the
// active count and a chosen uplink before the load-balance type.
HXK_ReturnStatus TeamVS_PortGetTeamUplinkHint(VSwitch* vs, VSwitchPortData* port, char* out) {
  if (port == nullptr) return HXK_NOT_FOUND;
  if (!(port->flags.load() & VSP_MARROW)) {
    std::snprintf(out, 32, "n/a");
    return HXK_OK;
  }
  const TeamFRP& frp = port->frp;
  uint32_t pin = port->outputUplink.load();
  if (port->outputReason.load() == TEAM_OUTPUT_OVERRIDE) {
    hxk_Uplink h = nullptr;
    bool up = false;
    // The pin's link is looked at directly, so a pinned port with its link down says "void" even
    // if other uplinks are active.
    if (pin && hxk_PortGetUplink(pin, &h) == HXK_OK) {
      up = hxk_UplinkLinkStatusGet(h) == HXK_UPLINK_LINK_UP;
      hxk_UplinkRelease(h);
    }
    if (!up) std::snprintf(out, 32, "void");
    else HintUplinkName(vs, pin, out);
    return HXK_OK;
  }
  uint32_t n = TeamActiveCount(&frp);
  if (n == 0) {
    std::snprintf(out, 32, "%s", frp.numFallback ? "fallback" : "void");
    return HXK_OK;
  }
  if (pin) {
    HintUplinkName(vs, pin, out);
    return HXK_OK;
  }
  uint32_t pf = 0;
  hxk_PortFlagsGet(port->portID, &pf);
  // No single uplink is named for these ports: IP balancing gives the count, and other types give
  // "void".
  if (pf & (0x80 | HXK_PORT_FLAG_TUNNEL)) {
    if (frp.loadBalance == TEAM_FRP_TYPE_LB_IP) std::snprintf(out, 32, "all(%u)", n);
    else std::snprintf(out, 32, "void");
    return HXK_OK;
  }
  uint32_t id = 0;
  switch (frp.loadBalance) {
    case TEAM_FRP_TYPE_NONE:
    case TEAM_FRP_TYPE_LB_LBT:
      std::snprintf(out, 32, "void");
      break;
    case TEAM_FRP_TYPE_LB_IP:
      std::snprintf(out, 32, "all(%u)", n);
      break;
    case TEAM_FRP_TYPE_LB_SRCMAC:
      // The last byte of the address picks the uplink: 0x0b with four active gives 11 % 4 = 3. The
      // modulus cannot be zero, since n == 0 returned earlier.
      HintUplinkName(vs, frp.upList[port->ethFRP.unicastAddr[5] % n], out);
      break;
    case TEAM_FRP_TYPE_LB_SRCID:
    case TEAM_FRP_TYPE_FO_EXPLICIT:
      // The text is written only on success, so the caller should set the buffer beforehand.
      if (TeamVSGetUplinkID(port, &frp, n, &id) == HXK_OK) HintUplinkName(vs, id, out);
      break;
    default:
      break;  // left unset
  }
  return HXK_OK;
}

namespace {

// Names go into fixed slots of kNameLen bytes, and count is the next free slot in both arrays. A
// negative absent value leaves that entry unwritten. The caller must make sure there is room.
void PutPolicyName(VSQueryTeamUplinkPolicy* q, const char* name, int absent) {
  std::snprintf(q->names + size_t(q->count) * kNameLen, kNameLen, "%s", name);
  if (absent >= 0) q->absent[q->count] = static_cast<uint8_t>(absent);
  q->count++;
}

}  // namespace

// Lists the uplinks of the port's policy by name and marks those not present. A pinned port gets
// one entry instead, for its pin.
HXK_ReturnStatus TeamVS_PortGetTeamUplinkPolicy(VSwitch* vs, VSQueryTeamUplinkPolicy* q) {
  VSwitchPortData* port = VSwitch_PortDataSafe(vs, q->portID);
  if (port == nullptr) {
    TEAM_LOG(2, "Could not find given portID %#x\n", q->portID);
    return HXK_NOT_FOUND;
  }
  // Null arrays are allowed only together with a size of zero, which returns the flags and a count
  // of 0.
  if (q->maxEntries && (q->names == nullptr || q->absent == nullptr)) return HXK_BAD_PARAM;
  const TeamFRP& frp = port->frp;
  q->flags = frp.loadBalance == TEAM_FRP_TYPE_LB_IP ? 1 : 0;
  q->count = 0;
  TeamPolicy* p = TeamVS_GetPolicyByName(vs, frp.name);
  if (p == nullptr) return HXK_NOT_FOUND;
  uint32_t total = uint32_t(p->numActive) + p->numStandby;
  // A policy too long for the caller's arrays is cut to fit and logged, and the call still
  // succeeds.
  if (total > q->maxEntries) {
    TEAM_LOG(1, "More than %d uplinks in teaming policy on %s\n", int(q->maxEntries), vs->name);
    total = q->maxEntries;
  }
  if (port->outputReason.load() == TEAM_OUTPUT_OVERRIDE) {
    if (q->maxEntries == 0) return HXK_OK;
    // If the pinned uplink has no record, the configured override name is given and marked absent.
    VSUplink* pin = TeamVS_FindUplinkByPortID(vs, port->outputUplink.load());
    if (pin) PutPolicyName(q, pin->name, 0);
    else PutPolicyName(q, port->overrideUplinkName, 1);
    return HXK_OK;
  }
  for (uint32_t i = 0; i < total; ++i) {
    const char* name = p->uplinkPortName[i];
    // Without a name table there is nothing to match against, so the policy's names are passed on
    // as they are, with no word on presence.
    if (vs->team.nUplinkPorts == 0) {
      PutPolicyName(q, name, -1);
      continue;
    }
    if (hxk_LACPIsLAG(name)) {
      PutPolicyName(q, name, TeamVS_FindUplinkByLagName(vs, name) ? 0 : 1);
      continue;
    }
    VSUplink* ref = nullptr;
    for (uint32_t k = 0; k < vs->team.nUplinkPorts && ref == nullptr; ++k)
      if (std::strncmp(vs->team.uplinkPortName[k], name, kNameLen) == 0) ref = vs->team.uplinkPortRef[k];
    // A name with no record is listed as absent, and an ordinary uplink under its own name. A LAG
    // member gets no entry, so count can end up below total.
    if (ref == nullptr) {
      PutPolicyName(q, name, 1);
    } else if (!(ref->flags.load() & VSUPLINK_LAG_MEMBER)) {
      PutPolicyName(q, ref->name, 0);
    }
  }
  return HXK_OK;
}
