// Team policies (defaults, logical-switch and per-port policies) and their
// failover state: judging uplinks, moving them between the up, down and
// fallback lists, and pushing the state to the ports that follow a policy.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "vswitch_int.h"

namespace {

// The list is circular and this head is embedded in the vswitch as a marker, not as a policy.
// Walks start at its next pointer and stop on coming back to it, so an empty list is a head that
// points to itself.
TeamPolicy* PolicyList(VSwitch* vs) { return &vs->team.policyList; }

bool InList(const uint32_t* list, uint8_t n, uint32_t id) {
  for (uint8_t i = 0; i < n; ++i)
    if (list[i] == id) return true;
  return false;
}

// Compacts the list in place, keeps the order of the remaining ids and zeroes the freed tail.
// Removing 7 from {5, 7, 9} leaves {5, 9, 0} with a count of 2. An id that is absent changes
// nothing.
void RemoveEntry(uint32_t id, uint32_t* list, uint8_t* count) {
  uint8_t out = 0;
  for (uint8_t i = 0; i < *count; ++i)
    if (list[i] != id) list[out++] = list[i];
  for (uint8_t i = out; i < *count; ++i) list[i] = 0;
  *count = out;
}

// Matches by the address of the state embedded in a linked policy, not by content. The copy of the
// state held in a port therefore has no owner and gives null, and so does a policy that has not
// been linked yet.
TeamPolicy* OwnerPolicy(VSwitch* vs, TeamFRP* frp) {
  for (TeamPolicy* p = PolicyList(vs)->next; p != PolicyList(vs); p = p->next)
    if (&p->frp == frp) return p;
  return nullptr;
}

// Carries a callback through hxk_PortsetForAllPorts, which hands its function a single data
// pointer.
struct PolicyPortCall {
  TeamPortFn fn;
  TeamPolicy* policy;
  void* data;
};

// Filters the ports before the wrapped callback runs. Uplink and LAG ports, ports whose output is
// overridden, and ports that carry another policy name are passed over with HXK_OK; for the rest
// the callback's own status is returned.
HXK_ReturnStatus TeamVSPortFunction(hxk_Portset* ps, hxk_PortID portID, void* arg) {
  auto* c = static_cast<PolicyPortCall*>(arg);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || TeamVSIsUplinkOrLag(port) || port->outputReason.load() == TEAM_OUTPUT_OVERRIDE)
    return HXK_OK;
  if (std::strncmp(port->teamPolicyName, c->policy->frp.name, kPolicyNameLen) != 0) return HXK_OK;
  return c->fn(ps, portID, c->data);
}

// Template for the transition event. PostTransitionCB fills in the port ID for each port it is
// called on.
struct Transition {
  const char* name;
  uint32_t portID;
  uint8_t up;
  uint32_t numUp;
  uint32_t mask;
};

HXK_ReturnStatus PostTransitionCB(hxk_Portset* ps, hxk_PortID portID, void* data) {
  // Works on a copy because the same template is handed to the callback for several ports.
  Transition t = *static_cast<Transition*>(data);
  t.portID = portID;
  // Packs the event by hand: name pointer at byte 0, port ID at 8, up flag at 12, up count at 16
  // and criteria mask at 20. Bytes 13 to 15 stay zero. The record holds the pointer and not the
  // text, so the name must still exist when a subscriber reads it.
  uint8_t rec[24] = {};
  std::memcpy(rec, &t.name, 8);
  std::memcpy(rec + 8, &t.portID, 4);
  rec[12] = t.up;
  std::memcpy(rec + 16, &t.numUp, 4);
  std::memcpy(rec + 20, &t.mask, 4);
  hxk_NetEventPortsetEventPost(ps, "vswitch.team.uplink.transition", rec);
  return HXK_OK;
}

// Sort position of a list entry; an entry whose uplink is gone sorts last.
int OrderOfId(VSwitch* vs, TeamPolicy* p, uint32_t id) {
  VSUplink* u = TeamVS_FindUplinkByPortID(vs, id);
  // An uplink that exists but is not named by the policy yields -1 and so sorts ahead of position
  // 0.
  return u ? TeamGetUplinkSortOrder(vs, u, &p->frp) : INT_MAX;
}

// Keeps a list in the order of the policy's names, with the preferred uplink first. A duplicate id
// or a full list is ignored, so the count cannot pass HXK_TEAM_MAX_UPLINKS.
void InsertSorted(VSwitch* vs, TeamPolicy* p, uint32_t* list, uint8_t* count, uint32_t id, int order) {
  if (InList(list, *count, id) || *count >= HXK_TEAM_MAX_UPLINKS) return;
  int i = *count;
  // Shifts entries up from the tail until one with a smaller order is found. Inserting order 1
  // into entries of order 0, 2, 3 moves the last two and lands at index 1. Because of the >= a new
  // entry goes ahead of one with equal order.
  while (i > 0 && OrderOfId(vs, p, list[i - 1]) >= order) {
    list[i] = list[i - 1];
    --i;
  }
  list[i] = id;
  (*count)++;
}

// Moves one uplink to its new list and then works out the fallback list again. The policy must be
// linked, because the sort order is found through its owner. The uplink's mark is left alone;
// TeamVS_CheckUplink sets it.
void TeamDoTransition(hxk_Portset* ps, VSwitch* vs, bool toUp, VSUplink* uplink, TeamPolicy* p) {
  TeamFRP& f = p->frp;
  if (toUp) RemoveEntry(uplink->portID, f.downList, &f.numDown);
  else RemoveEntry(uplink->portID, f.upList, &f.numUp);
  // A LAG member just leaves the list it was on. It is not inserted elsewhere, and neither the
  // address callback nor the fallback rebuild runs for it.
  if (uplink->flags.load() & VSUPLINK_LAG_MEMBER) return;
  int order = TeamGetUplinkSortOrder(vs, uplink, &f);
  // An uplink that the policy does not name stays out of both lists, but the steps below still
  // run, since its removal above may have emptied the up list.
  if (order != -1) {
    // With rolling, the uplink joins behind the live ones instead of at its configured place. With
    // three names the positions are 0 to 2, so order 3 sorts last and a recovered uplink does not
    // displace the one in use.
    if (f.flags & TEAM_FRP_FLAG_ROLLING) order = f.numConfigured;
    if (toUp) InsertSorted(vs, p, f.upList, &f.numUp, uplink->portID, order);
    else InsertSorted(vs, p, f.downList, &f.numDown, uplink->portID, order);
  }
  TeamVSForPolicyPorts(ps, p, TeamVS_AdvertiseUnicastAddrCB, &f);
  // The fallback list holds entries just while no uplink is up, so it is cleared on each move and
  // rebuilt below when needed.
  f.numFallback = 0;
  if (f.numUp != 0) return;
  // Best effort picks the down uplink with the numerically lowest mask of failed criteria. With
  // masks 2, 1, 1 for ids 7, 8, 9, id 8 replaces 7 and then 9 ties: shotgun keeps {8, 9},
  // otherwise 9 alone remains.
  if (f.flags & TEAM_FRP_FLAG_BEST_EFFORT) {
    uint32_t best = UINT32_MAX;
    bool rolling = f.flags & TEAM_FRP_FLAG_ROLLING;
    for (uint8_t k = 0; k < f.numDown; ++k) {
      // Rolling walks the down list from its tail. As the last tie wins without shotgun, this
      // leaves the tied entry nearest the head.
      uint32_t id = f.downList[rolling ? f.numDown - 1 - k : k];
      VSUplink* u = TeamVS_FindUplinkByPortID(vs, id);
      if (u == nullptr) continue;
      uint32_t mask = TeamCheckUplink(ps, vs, u, &f);
      if (mask < best) {
        best = mask;
        // A better mask restarts the list at one entry, which also discards the ties collected for
        // the worse mask.
        f.fallbackList[0] = id;
        f.numFallback = 1;
      } else if (mask == best) {
        if (f.flags & TEAM_FRP_FLAG_SHOTGUN) f.fallbackList[f.numFallback++] = id;
        else f.fallbackList[f.numFallback - 1] = id;
      }
    }
  } else if (f.flags & TEAM_FRP_FLAG_SHOTGUN) {
    std::memcpy(f.fallbackList, f.downList, sizeof f.downList);
    f.numFallback = f.numDown;
  }
}

// Requires a connected uplink, a link that is up and a beacon state of 1 or 2 for the VLAN. The
// beacon state is not queried when the link is down. Once the handle is obtained, both outcomes
// pass through the release.
bool UplinkBeaconOK(VSUplink* uplink, uint16_t vid) {
  if (!(uplink->flags.load() & VSUPLINK_CONNECTED)) return false;
  hxk_Uplink h = nullptr;
  if (hxk_UplinkGetByName(uplink->name, &h) != HXK_OK) return false;
  uint32_t state = 0;
  bool ok = hxk_UplinkLinkStatusGet(h) == HXK_UPLINK_LINK_UP && hxk_UplinkGetBeaconState(h, vid, &state) == HXK_OK &&
            (state == 1 || state == 2);
  hxk_UplinkRelease(h);
  return ok;
}

// Collects the verdict over all ports of a policy. Nothing resets failed during the walk, so one
// bad port fails the uplink for the whole policy.
struct BeaconCheck {
  VSUplink* uplink;
  bool failed;
};

HXK_ReturnStatus BeaconCB(hxk_Portset* ps, hxk_PortID portID, void* data) {
  auto* b = static_cast<BeaconCheck*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  // Private VLAN ports are judged by the PVLAN helper, because their default VID alone does not
  // decide the matter.
  if (port->vlanPolicy.pvlanType != 0) {
    if (!PVLAN_TeamIsUplinkBeaconOK(ps, b->uplink, &port->vlanPolicy)) b->failed = true;
    return HXK_OK;
  }
  // Ports set to VS_VLAN_GUEST have no single VLAN to test and do not count against the uplink.
  if (port->vlanPolicy.defaultVID == VS_VLAN_GUEST) return HXK_OK;
  if (!UplinkBeaconOK(b->uplink, port->vlanPolicy.defaultVID)) b->failed = true;
  return HXK_OK;
}

// Judges one uplink for one policy and returns whether its mark shows a move. TeamVS_CheckUplink
// does the moving; this wrapper screens out uplinks that cannot be judged now and, if notify is
// set, posts the transition event.
bool TeamVSUplinkLinkCheck(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink, TeamPolicy* p, bool notify) {
  // A LAG has no uplink device of its own to look up, so the handle and reset tests apply to plain
  // uplinks.
  if (!(uplink->flags.load() & VSUPLINK_LAG)) {
    hxk_Uplink h = nullptr;
    HXK_ReturnStatus st = hxk_UplinkGetByPortID(uplink->portID, &h);
    if (st != HXK_OK) {
      TEAM_LOG(1, "Getting uplinkDevHdl for uplink(%s), ZV port (%08x)failed. (err = %s)\n", uplink->name,
               uplink->portID, hxk_StatusToString(st));
      return false;
    }
    hxk_Bool resetting = HXK_FALSE;
    hxk_UplinkIsResetting(h, &resetting);
    hxk_UplinkRelease(h);
    // An uplink in the middle of a reset keeps its present place in the lists, so the reset does
    // not cause a failover here.
    if (resetting) return false;
  }
  uint32_t mask = 0;
  TeamVS_CheckUplink(ps, vs, uplink, &p->frp, &mask);
  // The mark sits on the uplink and is shared by all policies, so it must be read right after the
  // check, before another policy's check overwrites it.
  bool changed = uplink->mark == TEAM_MARK_DOWN || uplink->mark == TEAM_MARK_UP;
  if (uplink->flags.load() & VSUPLINK_LAG) return changed;
  TeamFRP& f = p->frp;
  // An uplink that is on none of the lists, such as a LAG member or one the policy does not name,
  // reports its change without an event.
  if (!InList(f.upList, f.numUp, uplink->portID) && !InList(f.downList, f.numDown, uplink->portID) &&
      !InList(f.fallbackList, f.numFallback, uplink->portID))
    return changed;
  if (changed && notify) {
    // The count and the mask are taken after the move, so the event shows the state the policy has
    // now.
    Transition t{uplink->name, 0, static_cast<uint8_t>(uplink->mark == TEAM_MARK_UP), f.numUp, mask};
    // On MARROW the event goes out once for each port that follows the policy; otherwise it goes
    // out once, with port ID 0.
    if (VSwitch_IsMARROW(ps)) TeamVSForPolicyPorts(ps, p, PostTransitionCB, &t);
    else PostTransitionCB(ps, 0, &t);
    return true;
  }
  return changed;
}

// Drops ids whose uplink no longer exists or is no longer named by the policy.
// TeamVSUplinkLinkCheck cannot do this, as it starts from an uplink that was found.
bool TeamVSCheckAbsentUplinks(hxk_Portset*, VSwitch* vs, TeamPolicy* p) {
  TeamFRP& f = p->frp;
  bool removed = false;
  for (uint32_t* list : {f.upList, f.downList}) {
    uint8_t n = list == f.upList ? f.numUp : f.numDown;
    for (uint8_t i = 0; i < n; ++i) {
      uint32_t id = list[i];
      VSUplink* u = TeamVS_FindUplinkByPortID(vs, id);
      if (u == nullptr || TeamGetUplinkSortOrder(vs, u, &f) == -1) {
        TeamRemoveUplinkFromFRPState(&f, id);
        removed = true;
        // The removal closed the gap, so the count is read again and the index steps back to visit
        // the entry that moved in. At index 0 the unsigned index wraps to 255 and the loop's
        // increment brings it back to 0.
        n = list == f.upList ? f.numUp : f.numDown;
        --i;
      }
    }
  }
  return removed;
}

// Blocks a link-tracked port while its policy asks for LST and has no uplink up, and unblocks it
// when either condition ends. It reads the port's own copy of the failover state, so that copy
// must be current.
HXK_ReturnStatus TeamVSCheckLSTCallback(hxk_Portset*, hxk_PortID portID, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || TeamVSIsUplinkOrLag(port)) return HXK_OK;
  uint32_t pf = 0;
  if (hxk_PortFlagsGet(portID, &pf) != HXK_OK || !(pf & HXK_PORT_FLAG_LINK_TRACKED)) return HXK_OK;
  // A port without teaming, or with output blocked by policy, keeps whatever block state it
  // already has.
  if (port->frp.loadBalance == TEAM_FRP_TYPE_NONE || (port->frp.flags & TEAM_FRP_FLAG_BLOCK_OUTPUT)) return HXK_OK;
  if ((port->frp.flags & TEAM_FRP_FLAG_LST) && port->frp.numUp == 0) {
    // Bit 0 of lstBlocked records that this function placed the block, which keeps block and
    // unblock calls paired. It changes only when the call succeeds, so a failed call is tried
    // again at the next check.
    if (!(port->lstBlocked & 1) && hxk_PortCustomBlock(portID, 1, 1) == HXK_OK) port->lstBlocked |= 1;
  } else if ((port->lstBlocked & 1) && hxk_PortCustomUnblock(portID, 1, 1) == HXK_OK) {
    port->lstBlocked &= ~1u;
  }
  return HXK_OK;
}

// Posts an event just when the wanted state differs from the current one, so repeated checks do
// not restart beaconing.
void Beacon(hxk_Portset* ps, bool wanted) {
  hxk_Bool active = HXK_FALSE;
  hxk_PortsetIsBeaconActivated(ps, &active);
  if (wanted && !active) hxk_NetEventPortsetEventPost(ps, "portset.heartbeat.activate", nullptr);
  if (!wanted && active) hxk_NetEventPortsetEventPost(ps, "portset.heartbeat.deactivate", nullptr);
}

// Given an uplink, judges that one and posts its transition; given null, goes through all names of
// the policy without transition events. Either way the ports of the policy are told once at the
// end if anything moved or vanished.
bool CheckOnePolicy(hxk_Portset* ps, VSwitch* vs, TeamPolicy* p, VSUplink* uplink) {
  bool changed = false, removed = false;
  uint32_t total = uint32_t(p->numActive) + p->numStandby;
  if (uplink) {
    changed = TeamVSUplinkLinkCheck(ps, vs, uplink, p, true);
  } else if (total != 0) {
    // Active names come first in the array and standby names follow. The check stands on the left
    // of the || so that it still runs for the later uplinks after one has changed.
    for (uint32_t i = 0; i < total; ++i)
      if (VSUplink* u = TeamVSFindUplink(ps, vs, p->uplinkPortName[i]))
        changed = TeamVSUplinkLinkCheck(ps, vs, u, p, false) || changed;
  }
  removed = TeamVSCheckAbsentUplinks(ps, vs, p);
  if (changed || removed) TeamVSForPolicyPorts(ps, p, TeamVSActiveUplinksChangedCB, &p->frp);
  return changed || removed;
}

// ---- policies ----

void Link(VSwitch* vs, TeamPolicy* p) {
  // Inserts directly behind the head, so the newest policy is met first by walks and name lookups.
  TeamPolicy* head = PolicyList(vs);
  p->next = head->next;
  p->prev = head;
  head->next->prev = p;
  head->next = p;
}

void Unlink(TeamPolicy* p) {
  p->prev->next = p->next;
  p->next->prev = p->prev;
  // Pointing the node at itself makes a second Unlink of it leave the list untouched.
  p->next = p->prev = p;
}

// Creates one of the two default policies and records its name in the vswitch. Later code finds
// the policy through that name, not through a stored pointer.
HXK_ReturnStatus TeamVSSetDefaultPolicy(hxk_Portset* ps, VSwitch* vs, bool lsp) {
  auto* p = static_cast<TeamPolicy*>(VS_ALLOC(sizeof(TeamPolicy)));
  if (p == nullptr) {
    TEAM_LOG(1, "Cannot alloc memory for a new teaming policy on %s.\n", vs->name);
    return HXK_NO_MEMORY;
  }
  // This zeroes the whole state including the name, so the name has to be written afterwards.
  TeamVS_InitFRP(&p->frp);
  p->uplinkPorts = &vs->team;
  // Long switch names are cut so that the suffix always fits.
  std::snprintf(p->frp.name, sizeof p->frp.name, lsp ? "%.124s-TeamLSP" : "%.124s-TeamNonLSP", vs->name);
  // The pointer refers to memory inside the policy itself, so code that copies a whole policy has
  // to set it again.
  p->namePtr = p->frp.name;
  p->kind = TEAM_POLICY_DEFAULT;
  // Linking comes before activation, because TeamVS_ActivateFRP looks for the owner in the list
  // and returns without doing anything if it is not there.
  Link(vs, p);
  std::snprintf(lsp ? vs->team.defaultLSPPolicyName : vs->team.defaultNonLSPPolicyName, kPolicyNameLen, "%s",
                p->frp.name);
  TeamVS_ActivateFRP(ps, vs, &p->frp);
  return HXK_OK;
}

void BeaconUplinkChangedDeferred(hxk_Portset* ps, VSwitch* vs, const void*) { TeamVS_CheckPolicies(ps, vs); }

// Puts the policy check off through VSDeferEvent instead of running it inside the event callback.
// The check needs no data, so a single dummy byte is passed.
void TeamVSBeaconUplinkChangedCB(hxk_Portset* ps, void*, void*) {
  uint8_t none = 0;
  VSDeferEvent(ps, BeaconUplinkChangedDeferred, &none, 1);
}

// Names the default policies being replaced, for the walks before and after the policy check. A
// null entry means that this default is not being changed.
struct PrePost {
  TeamPolicy* lsp;
  TeamPolicy* nonLsp;
  VSwitch* vs;
};

TeamPolicy* Matching(const PrePost* pp, const VSwitchPortData* port) {
  if (pp->lsp && std::strncmp(port->teamPolicyName, pp->lsp->frp.name, kPolicyNameLen) == 0) return pp->lsp;
  if (pp->nonLsp && std::strncmp(port->teamPolicyName, pp->nonLsp->frp.name, kPolicyNameLen) == 0) return pp->nonLsp;
  return nullptr;
}

// First half of moving ports to a changed policy: disables teaming on enabled ports while they
// still hold the old state, then writes the policy name. TeamVSPostPolicySet must follow, or those
// ports stay disabled.
HXK_ReturnStatus TeamVSPrePolicySet(hxk_Portset*, hxk_PortID portID, void* data) {
  auto* pp = static_cast<PrePost*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || TeamVSIsUplinkOrLag(port) || port->outputReason.load() == TEAM_OUTPUT_OVERRIDE) return HXK_OK;
  TeamPolicy* p = Matching(pp, port);
  if (p == nullptr) return HXK_OK;
  if (port->flags & VSP_ENABLED) TeamVS_PolicyDisablePort(port);
  std::snprintf(port->frp.name, sizeof port->frp.name, "%s", p->frp.name);
  return HXK_OK;
}

// Second half: copies the policy's state, which the check in between has brought up to date, and
// enables teaming again. It uses the same port filter and the same VSP_ENABLED test as the first
// half, so the two stay paired.
HXK_ReturnStatus TeamVSPostPolicySet(hxk_Portset*, hxk_PortID portID, void* data) {
  auto* pp = static_cast<PrePost*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || TeamVSIsUplinkOrLag(port) || port->outputReason.load() == TEAM_OUTPUT_OVERRIDE) return HXK_OK;
  TeamPolicy* p = Matching(pp, port);
  if (p == nullptr) return HXK_OK;
  TeamVSCopyFRP(port, &p->frp);
  if (port->flags & VSP_ENABLED) TeamVS_PolicyEnablePort(pp->vs, port);
  return HXK_OK;
}

// Does for a single port what the pre and post walks do for many. The policy must be linked. The
// check has to come before the copy, otherwise the port would receive up and down lists that are
// still empty or out of date.
void TeamVSPortPolicySet(hxk_Portset* ps, VSwitch* vs, VSwitchPortData* port, TeamPolicy* p) {
  bool enabled = port->flags & VSP_ENABLED;
  if (enabled) TeamVS_PolicyDisablePort(port);
  std::snprintf(port->frp.name, sizeof port->frp.name, "%s", p->frp.name);
  TeamVSLSCheckPolicy(ps, vs, p);
  TeamVSCopyFRP(port, &p->frp);
  if (enabled) TeamVS_PolicyEnablePort(vs, port);
  (void)TeamVS_PortUpdateQuillan(ps, port);
}

// Builds the names for a default policy: uplink ports that belong to no LAG and are not reserved
// by mirroring, then the LAGs. HXK_FAILURE means the list is usable but a reserved uplink was left
// out of the LSP default; HXK_BAD_PARAM means a LAG did not fit.
uint32_t RefreshNames(hxk_Portset* ps, VSwitch* vs, VSTeamPolicy* out, bool lsp, HXK_ReturnStatus* result) {
  uint32_t n = 0;
  *result = HXK_OK;
  for (uint32_t i = 0; i < vs->team.nUplinkPorts; ++i) {
    const char* name = vs->team.uplinkPortName[i];
    VSUplink* u = TeamVS_FindUplinkByPortName(vs, name);
    if (u && (u->flags.load() & VSUPLINK_LAG_MEMBER)) continue;
    bool member = false;
    // A port name may have no uplink record marked as a member, so LACP is also asked about the
    // members of each LAG.
    for (VSUplink* l = vs->team.uplinkList.load(); l && !member; l = l->next.load()) {
      TeamLagInfo* li = l->lagInfo.load();
      if (!(l->flags.load() & VSUPLINK_LAG) || li == nullptr) continue;
      uint8_t entries[32 * HXK_LACP_LAG_UPLINK_LEN];
      uint32_t count = 0;
      HXK_ReturnStatus st = hxk_LACPGetLAGUplinks(ps, li->lagName, entries, 32, &count);
      if (st != HXK_OK) {
        TEAM_LOG(1, "Failed to get LACP uplinks on lag %s, err: %s\n", li->lagName, hxk_StatusToString(st));
        // A LAG whose members cannot be read is passed over, and the remaining LAGs are still
        // searched.
        continue;
      }
      for (uint32_t k = 0; k < count && !member; ++k)
        member = std::strncmp(reinterpret_cast<char*>(entries + k * HXK_LACP_LAG_UPLINK_LEN), name, kNameLen) == 0;
    }
    if (member) continue;
    char reserved[HXK_TEAM_MAX_UPLINKS][kNameLen];
    uint32_t nr = Mirror_GetDisallowedIO(ps, reserved, HXK_TEAM_MAX_UPLINKS);
    bool disallowed = false;
    for (uint32_t k = 0; k < nr; ++k) disallowed = disallowed || std::strncmp(reserved[k], name, kNameLen) == 0;
    // Both defaults leave out a reserved uplink, but only the LSP default reports it as a failure.
    if (disallowed) {
      if (lsp) {
        TEAM_LOG(2, "Failed to refresh LSP default policy on %s due to uplink %s disallows normal IO.\n", vs->name,
                 name);
        *result = HXK_FAILURE;
      }
      continue;
    }
    // Plain uplinks beyond the limit are dropped without an error, unlike the LAGs below.
    if (n < HXK_TEAM_MAX_UPLINKS) std::snprintf(out->uplinkPortName[n++], kNameLen, "%s", name);
  }
  for (VSUplink* l = vs->team.uplinkList.load(); l; l = l->next.load()) {
    TeamLagInfo* li = l->lagInfo.load();
    if (!(l->flags.load() & VSUPLINK_LAG) || li == nullptr) continue;
    if (n >= HXK_TEAM_MAX_UPLINKS) {
      TEAM_LOG(1, "No enough memory for adding LAG %s to policy\n", li->lagName);
      *result = HXK_BAD_PARAM;
      return n;
    }
    std::snprintf(out->uplinkPortName[n++], kNameLen, "%s", li->lagName);
  }
  return n;
}

}  // namespace

bool TeamVS_UplinkBeaconOK(VSUplink* uplink, uint16_t vid) { return UplinkBeaconOK(uplink, vid); }

void TeamVSCopyFRP(VSwitchPortData* port, const TeamFRP* frp) {
  // Copying the state onto itself would be an overlapping memcpy, which is undefined.
  if (&port->frp != frp) std::memcpy(&port->frp, frp, sizeof port->frp);
}

void TeamVSForPolicyPorts(hxk_Portset* ps, TeamPolicy* policy, TeamPortFn fn, void* data) {
  PolicyPortCall c{fn, policy, data};
  hxk_PortsetForAllPorts(ps, TeamVSPortFunction, &c);
}

TeamPolicy* TeamPolicyOf(VSwitch* vs, TeamFRP* frp) { return OwnerPolicy(vs, frp); }

// Clears the name and all lists, so it must run before the caller fills in anything of its own.
void TeamVS_InitFRP(TeamFRP* frp) {
  std::memset(frp, 0, sizeof *frp);
  frp->linkCriteria = TEAM_FRP_CRIT_DRV_PRESENT | TEAM_FRP_CRIT_LINK_STATE;
  frp->flags = TEAM_FRP_FLAG_NOTIFY_SWITCH;
  frp->loadBalance = TEAM_FRP_TYPE_LB_SRCID;
  frp->maxActive = 32;
}

// Number of up uplinks in use: the smaller of maxActive and numUp, with a maxActive of 0 counted
// as 1. With 2 allowed and 3 up the result is 2; with none up it is 0.
uint32_t TeamActiveCount(const TeamFRP* frp) {
  uint32_t max = frp->maxActive ? frp->maxActive : 1;
  return max < frp->numUp ? max : frp->numUp;
}

// Finds the uplink's index among the policy's names, a lower index being preferred. With active
// {A, B} and standby {C}, C gives 2. A LAG member, a state without a linked policy and an unlisted
// name all give -1.
int TeamGetUplinkSortOrder(VSwitch* vs, VSUplink* uplink, TeamFRP* frp) {
  if (uplink->flags.load() & VSUPLINK_LAG_MEMBER) return -1;
  TeamPolicy* p = OwnerPolicy(vs, frp);
  if (p == nullptr) return -1;
  const char* name = nullptr;
  TeamLagInfo* li = uplink->lagInfo.load();
  if ((uplink->flags.load() & VSUPLINK_LAG) && li) {
    // A policy may name an uplink in three ways: a LAG by its LAG name, an uplink by its own name
    // when the switch has no uplink port table, and otherwise by the port that refers to this
    // record.
    name = li->lagName;
  } else if (vs->team.nUplinkPorts == 0) {
    name = uplink->name;
  } else {
    for (uint32_t i = 0; i < vs->team.nUplinkPorts && !name; ++i)
      if (vs->team.uplinkPortRef[i] == uplink) name = vs->team.uplinkPortName[i];
    if (name == nullptr) return -1;
  }
  uint32_t total = uint32_t(p->numActive) + p->numStandby;
  for (uint32_t i = 0; i < total && i < HXK_TEAM_MAX_UPLINKS; ++i)
    if (std::strncmp(p->uplinkPortName[i], name, kNameLen) == 0) return static_cast<int>(i);
  return -1;
}

void TeamRemoveUplinkFromFRPState(TeamFRP* frp, uint32_t portID) {
  RemoveEntry(portID, frp->upList, &frp->numUp);
  RemoveEntry(portID, frp->downList, &frp->numDown);
  RemoveEntry(portID, frp->fallbackList, &frp->numFallback);
}

// Returns the criteria that the uplink fails, 0 meaning it may be used. A criterion the policy
// does not ask for is not reported. The lists are not touched, so it can also be used to compare
// uplinks that are already down.
uint32_t TeamCheckUplink(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink, TeamFRP* frp) {
  const uint32_t crit = frp->linkCriteria;
  // Without a connected device the other criteria cannot be judged, so just the driver bit is
  // reported, and only if the policy asks for it.
  if (!(uplink->flags.load() & VSUPLINK_CONNECTED)) return crit & TEAM_FRP_CRIT_DRV_PRESENT;
  VSwitchPortData* port = VSPort(uplink->portID);
  // A port that is still being enabled counts as usable, so an uplink can be judged up during its
  // own enabling.
  bool usable = port && (port->flags.load() & (VSP_ENABLED | VSP_ENABLING));
  uint32_t mask = 0;
  if (uplink->flags.load() & VSUPLINK_LAG) {
    TeamLagInfo* li = uplink->lagInfo.load();
    // A LAG fails the link test just when LACP reports it down explicitly.
    if (li && li->linkStatus == HXK_LACP_LINK_DOWN) mask = crit & TEAM_FRP_CRIT_LINK_STATE;
  } else {
    hxk_Uplink h = nullptr;
    if (hxk_UplinkGetByName(uplink->name, &h) == HXK_OK) {
      bool up = hxk_UplinkLinkStatusGet(h) == HXK_UPLINK_LINK_UP;
      hxk_UplinkRelease(h);
      if (!(up && usable)) mask = crit & TEAM_FRP_CRIT_LINK_STATE;
    }
    // The beacon test is left out while fewer than two uplinks are connected.
    if ((crit & TEAM_FRP_CRIT_BEACON_STATE) && vs->team.numConnectedUplinks >= 2) {
      // The beacon test needs the policy's own state, not a port's copy, because the ports to ask
      // are found through the owner.
      if (TeamPolicy* p = OwnerPolicy(vs, frp)) {
        BeaconCheck b{uplink, false};
        TeamVSForPolicyPorts(ps, p, BeaconCB, &b);
        if (b.failed) mask |= TEAM_FRP_CRIT_BEACON_STATE;
      }
    }
  }
  if (crit & TEAM_FRP_CRIT_PORT_BLOCKED) {
    hxk_Bool in = HXK_FALSE, out = HXK_FALSE;
    // Traffic must be active in both directions and accepted by both mirror tests. A missing port
    // counts as blocked.
    bool ok = port && hxk_PortIsInputActive(uplink->portID, &in) == HXK_OK && in &&
              hxk_PortIsOutputActive(uplink->portID, &out) == HXK_OK && out && Mirror_PortInputOK(port) &&
              Mirror_PortInputOutputOK(port);
    if (!ok) mask |= TEAM_FRP_CRIT_PORT_BLOCKED;
  }
  return mask;
}

// Judges the uplink, moves it if its state differs from its list, and leaves the outcome in the
// uplink's mark: TEAM_MARK_NONE for no move, otherwise the direction. outMask may be null.
HXK_ReturnStatus TeamVS_CheckUplink(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink, TeamFRP* frp, uint32_t* outMask) {
  uint32_t mask = TeamCheckUplink(ps, vs, uplink, frp);
  if (outMask) *outMask = mask;
  if (uplink->flags.load() & VSUPLINK_LAG_MEMBER) {
    if (mask) uplink->mark = uplink->mark == TEAM_MARK_DOWN ? TEAM_MARK_NONE : TEAM_MARK_DOWN;
    else uplink->mark = uplink->mark == TEAM_MARK_UP ? TEAM_MARK_NONE : TEAM_MARK_UP;
    // A LAG member takes no place of its own in a policy, so it is taken off all three lists.
    TeamRemoveUplinkFromFRPState(frp, uplink->portID);
    return HXK_OK;
  }
  TeamPolicy* p = OwnerPolicy(vs, frp);
  if (p == nullptr) return HXK_NOT_FOUND;
  if (mask == 0) {
    // The list an uplink is on serves as its previous state. An uplink on neither list, as after a
    // policy change, therefore counts as a move and gets its first place here.
    if (InList(frp->upList, frp->numUp, uplink->portID)) {
      uplink->mark = TEAM_MARK_NONE;
    } else {
      uplink->mark = TEAM_MARK_UP;
      TeamDoTransition(ps, vs, true, uplink, p);
    }
  } else if (InList(frp->downList, frp->numDown, uplink->portID)) {
    uplink->mark = TEAM_MARK_NONE;
  } else {
    uplink->mark = TEAM_MARK_DOWN;
    TeamDoTransition(ps, vs, false, uplink, p);
  }
  return HXK_OK;
}

// Checks all policies against one uplink, or against all of their uplinks when it is null, then
// runs the work shared by the whole portset once. Bit 1 of flags asks for the
// TeamVS_PortsetUpdateQuillan call at the end, and bit 2 forces the port output walk even without
// a change.
uint32_t TeamVSCheckPoliciesHelper(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink, uint32_t flags) {
  bool anyChanged = false;
  uint32_t beacon = 0;
  for (TeamPolicy* p = PolicyList(vs)->next; p != PolicyList(vs); p = p->next) {
    if (p->frp.linkCriteria & TEAM_FRP_CRIT_BEACON_STATE) ++beacon;
    // The call stands on the left of the || so that a change in one policy does not keep the later
    // ones from being checked.
    anyChanged = CheckOnePolicy(ps, vs, p, uplink) || anyChanged;
  }
  if (anyChanged) hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr);
  if ((anyChanged && uplink) || (flags & 2)) hxk_PortsetForAllPorts(ps, TeamVSNetOutputUplinkUpdate, uplink);
  TeamVSCheckOverride(ps, uplink);
  // Beaconing belongs to the portset, so it stays on as long as a single policy needs it.
  Beacon(ps, beacon != 0);
  hxk_PortsetForAllPorts(ps, TeamVSCheckLSTCallback, nullptr);
  if (flags & 1) TeamVS_PortsetUpdateQuillan(ps);
  return 0;
}

// Checks one policy, but decides about beaconing from the whole list; otherwise a policy without
// the beacon criterion would turn beaconing off for the others.
void TeamVSLSCheckPolicy(hxk_Portset* ps, VSwitch* vs, TeamPolicy* policy) {
  if (CheckOnePolicy(ps, vs, policy, nullptr))
    hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr);
  TeamVSCheckOverride(ps, nullptr);
  bool beacon = policy->frp.linkCriteria & TEAM_FRP_CRIT_BEACON_STATE;
  for (TeamPolicy* p = PolicyList(vs)->next; p != PolicyList(vs) && !beacon; p = p->next)
    beacon = p->frp.linkCriteria & TEAM_FRP_CRIT_BEACON_STATE;
  Beacon(ps, beacon);
  hxk_PortsetForAllPorts(ps, TeamVSCheckLSTCallback, nullptr);
}

void TeamVS_CheckPolicies(hxk_Portset* ps, VSwitch* vs) { TeamVSCheckPoliciesHelper(ps, vs, nullptr, 1); }

void TeamVS_CheckUplinkPoliciesWithLock(hxk_Portset* ps, VSwitch* vs, VSUplink* uplink) {
  TeamVSCheckPoliciesHelper(ps, vs, uplink, 1);
}

// The port ID arrives packed in the pointer argument. The vswitch is acquired here and released
// after the check, unlike in the variants above, which are given it by the caller.
void TeamVS_CheckUplinkPolicies(void* arg) {
  auto portID = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  hxk_Portset* ps = nullptr;
  if (VSwitch* vs = VSwitch_AcquireByPort(portID, true, &ps)) {
    VSUplink* rec = TeamVS_FindUplinkByPortID(vs, portID);
    // With no check pending there is nothing to do. The flags are cleared after the policies have
    // been checked.
    if (rec && (rec->flags.load() & VSUPLINK_UP_CHECK_PENDING)) {
      TeamVSCheckPoliciesHelper(ps, vs, rec, 1);
      hxk_PortFlagsClear(portID, HXK_PORT_FLAG_UPLINK_CHECK);
      rec->flags &= ~VSUPLINK_UP_CHECK_PENDING;
    }
    VSwitch_Release(vs, ps);
  }
  // Runs on all paths, even when the port or vswitch is gone, so each call must be matched by a
  // module use count taken beforehand.
  hxk_ModuleDecUseCount(vswitchModID);
}

// Fills the lists of a linked policy by judging each uplink that it names. It calls
// TeamDoTransition directly, so no marks are set and no transition events are posted.
void TeamVS_ActivateFRP(hxk_Portset* ps, VSwitch* vs, TeamFRP* frp) {
  TeamPolicy* p = OwnerPolicy(vs, frp);
  if (p == nullptr) return;
  for (VSUplink* u = vs->team.uplinkList.load(); u; u = u->next.load()) {
    if (TeamGetUplinkSortOrder(vs, u, frp) < 0) continue;
    TeamDoTransition(ps, vs, TeamCheckUplink(ps, vs, u, frp) == 0, u, p);
  }
}

// Empties the lists through their first entry. Each removal takes the id off the fallback list as
// well, and shortens the list, which ends the loop.
void TeamVS_DeactivateFRP(TeamFRP* frp) {
  while (frp->numUp) TeamRemoveUplinkFromFRPState(frp, frp->upList[0]);
  while (frp->numDown) TeamRemoveUplinkFromFRPState(frp, frp->downList[0]);
}

// Sets up the team state: an empty uplink list, the event subscriptions and both default policies.
// The head of the policy list must already be initialised, since Link follows its pointers. A
// failure gives back the subscriptions made so far.
HXK_ReturnStatus TeamVS_Activate(hxk_Portset* ps, VSwitch* vs) {
  vs->team.uplinkList = nullptr;
  vs->team.uplinkTail = nullptr;
  hxk_Bool hidden = HXK_FALSE;
  HXK_ReturnStatus st = hxk_PortsetIsHidden(ps, &hidden);
  if (st != HXK_OK) {
    TEAM_LOG(1, "%s: hxk_PortsetIsHidden() failed %s\n", vs->name, hxk_StatusToString(st));
    return st;
  }
  auto release = [&] {
    // Visits all slots, including those not subscribed here, so an unused slot must be null.
    // Clearing each one keeps TeamVS_Deactivate from unsubscribing it a second time.
    for (hxk_NetEventHandle& h : vs->team.teamEvents) {
      if (h) hxk_NetEventPortsetEventUnsubscribe(h);
      h = nullptr;
    }
  };
  // A hidden portset gets no subscription for beacon changes, but the rest of the setup is the
  // same.
  if (!hidden && (st = hxk_NetEventPortsetEventSubscribe(ps, "portset.heartbeat.uplink.state.change",
                                                          TeamVSBeaconUplinkChangedCB, nullptr,
                                                          &vs->team.teamEvents[0])) != HXK_OK) {
    // Cleared so that release does not unsubscribe a handle that was not granted.
    vs->team.teamEvents[0] = nullptr;
    TEAM_LOG(1, "Failed to subscribe update to team event: %s\n", hxk_StatusToString(st));
    release();
    return st;
  }
  if ((st = hxk_NetEventPortsetEventSubscribe(ps, "portset.vswitch.update.reversefilter", TeamVSUpdateReverseFilterCB,
                                              nullptr, &vs->team.teamEvents[2])) != HXK_OK) {
    vs->team.teamEvents[2] = nullptr;
    TEAM_LOG(1, "Failed to subscribe update to team event: %s\n", hxk_StatusToString(st));
    release();
    return st;
  }
  if ((st = TeamVSSetDefaultPolicy(ps, vs, true)) != HXK_OK) {
    release();
    return HXK_NO_MEMORY;
  }
  if ((st = TeamVSSetDefaultPolicy(ps, vs, false)) != HXK_OK) {
    // The LSP default already exists at this point, so it is removed by its recorded name and that
    // name is cleared.
    TeamVS_RemovePolicy(TeamVS_GetPolicyByName(vs, vs->team.defaultLSPPolicyName));
    vs->team.defaultLSPPolicyName[0] = '\0';
    release();
    return HXK_NO_MEMORY;
  }
  return HXK_OK;
}

void TeamVS_Deactivate(hxk_Portset* ps, VSwitch* vs) {
  while (PolicyList(vs)->next != PolicyList(vs)) TeamVS_RemovePolicy(PolicyList(vs)->next);
  vs->team.defaultLSPPolicyName[0] = vs->team.defaultNonLSPPolicyName[0] = '\0';
  for (VSUplink* u = vs->team.uplinkList.load(); u; u = u->next.load()) TeamVS_RemoveUplink(ps, vs, u->portID);
  for (hxk_NetEventHandle& h : vs->team.teamEvents) {
    if (h) hxk_NetEventPortsetEventUnsubscribe(h);
    h = nullptr;
  }
}

TeamPolicy* TeamVS_GetPolicyByName(VSwitch* vs, const char* name) {
  if (name == nullptr) return nullptr;
  for (TeamPolicy* p = PolicyList(vs)->next; p != PolicyList(vs); p = p->next)
    if (std::strncmp(p->frp.name, name, kPolicyNameLen) == 0) return p;
  return nullptr;
}

// Unlinks, empties and frees the policy, so the pointer is dead afterwards. Ports that follow it
// are not touched; callers have to move them to another policy themselves.
void TeamVS_RemovePolicy(TeamPolicy* p) {
  if (p == nullptr) return;
  Unlink(p);
  TeamVS_DeactivateFRP(&p->frp);
  VSFree(p);
}

// Validates a configuration and writes it into dst. Both error returns come before the first
// write, so a rejected source leaves dst as it was. It neither links the policy nor fills the
// lists; a later check or activation does that.
HXK_ReturnStatus TeamVSPolicySet(VSwitch* vs, const VSTeamPolicy* src, TeamPolicy* dst) {
  if (src->loadBalance == 0 || src->loadBalance > 5) {
    TEAM_LOG(2, "Invalid teaming type: %d\n", int(src->loadBalance));
    return HXK_BAD_PARAM;
  }
  // Counts from outside go into 32-entry name arrays.
  if (src->numActive > HXK_TEAM_MAX_UPLINKS || src->numStandby > HXK_TEAM_MAX_UPLINKS ||
      src->numActive + src->numStandby > HXK_TEAM_MAX_UPLINKS) {
    TEAM_LOG(2, "Invalid uplink number %d in teaming policy %s\n", int(src->numActive + src->numStandby),
             dst->frp.name);
    return HXK_BAD_PARAM;
  }
  // Counts of the names that remain. Dropped names lower a or s, and k packs the rest. Active {A,
  // B} and standby {C} with A dropped give {B, C}, a = 1 and s = 1, so active names still come
  // first.
  uint32_t a = src->numActive, s = src->numStandby, k = 0;
  char names[HXK_TEAM_MAX_UPLINKS][kNameLen] = {};
  for (uint32_t i = 0; i < src->numActive + src->numStandby; ++i) {
    char name[kNameLen];
    std::memcpy(name, src->uplinkPortName[i], kNameLen);
    // The source name may fill its whole field, so a terminator is forced before it is used as a
    // string.
    name[kNameLen - 1] = '\0';
    VSUplink* rec = nullptr;
    if (hxk_LACPIsLAG(name)) {
      rec = TeamVS_FindUplinkByLagName(vs, name);
    } else {
      rec = TeamVS_FindUplinkByPortName(vs, name);
      // A name with no uplink behind it yet is accepted if the uplink port table lists it, or if
      // there is no such table. Other unknown names are dropped without failing the call.
      if (rec == nullptr && vs->team.nUplinkPorts != 0) {
        bool listed = false;
        for (uint32_t t = 0; t < vs->team.nUplinkPorts && !listed; ++t)
          listed = std::strncmp(vs->team.uplinkPortName[t], name, kNameLen) == 0;
        if (!listed) {
          TEAM_LOG(1, "Invalid Uplink : %s, ignore it\n", name);
          // The index in the source tells whether the name was active or standby, and so which
          // count to lower.
          if (i < src->numActive) --a;
          else --s;
          continue;
        }
      }
    }
    if (rec) {
      TeamLagInfo* li = rec->lagInfo.load();
      if ((rec->flags.load() & VSUPLINK_LAG) && li) {
        // The policy takes over the member map of the LAG it names.
        dst->frp.allowedMap = li->memberMap;
      } else if (rec->flags.load() & VSUPLINK_LAG_MEMBER) {
        if (i < src->numActive) --a;
        else --s;
        continue;
      }
    }
    std::memcpy(names[k++], name, kNameLen);
  }
  std::memset(dst->uplinkPortName, 0, sizeof dst->uplinkPortName);
  std::memcpy(dst->uplinkPortName, names, sizeof names);
  dst->frp.flags = src->flags;
  dst->frp.numConfigured = static_cast<uint8_t>(a + s);
  dst->frp.linkCriteria = src->linkCriteria;
  // If all names are standby this is 0, which TeamActiveCount treats as one uplink in use.
  dst->frp.maxActive = static_cast<uint8_t>(a);
  dst->frp.loadBalance = src->loadBalance;
  dst->numStandby = static_cast<uint8_t>(s);
  dst->numActive = static_cast<uint8_t>(a);
  // The old lists no longer fit the new names. With the counts at 0, the next check sees all
  // uplinks as unplaced and sorts them in again.
  dst->frp.numUp = dst->frp.numDown = dst->frp.numFallback = 0;
  return HXK_OK;
}

// Tells whether none of the names is reserved by mirroring. LAG names are not compared. It goes on
// after a conflict so that each one is logged.
bool TeamVSPolicyCheckAllowedIO(hxk_Portset* ps, const char* policyName, const char (*names)[kNameLen],
                                uint32_t count) {
  char reserved[HXK_TEAM_MAX_UPLINKS][kNameLen];
  uint32_t n = Mirror_GetDisallowedIO(ps, reserved, HXK_TEAM_MAX_UPLINKS);
  if (n == 0 || count == 0) return true;
  bool ok = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (hxk_LACPIsLAG(names[i])) continue;
    for (uint32_t k = 0; k < n; ++k) {
      if (std::strncmp(names[i], reserved[k], kNameLen) != 0) continue;
      TEAM_LOG(1, "Uplink %s is disallowed normal IO by Mirror\n", names[i]);
      (void)policyName;
      ok = false;
    }
  }
  return ok;
}

// Replaces the LSP default (bit 2 of which), the non-LSP default (bit 1) or both. The settings
// come from src, or are built from the current uplinks if src is null. After that the ports of the
// changed policies are taken through disable, check, copy and enable.
HXK_ReturnStatus TeamVS_PolicyUpdate(hxk_Portset* ps, const VSTeamPolicy* src, uint32_t which) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_NOT_FOUND;
  // The counts have not been validated at this point, so their sum is capped to the size of the
  // name array.
  if (src && !TeamVSPolicyCheckAllowedIO(ps, vs->team.defaultLSPPolicyName, src->uplinkPortName,
                                         std::min<uint32_t>(src->numActive + src->numStandby, HXK_TEAM_MAX_UPLINKS))) {
    TEAM_LOG(2, "Failed to update LSP default teaming policy on %s due to uplink disallows normal IO.\n", vs->name);
    return HXK_BAD_PARAM;
  }
  auto* scratch = static_cast<TeamPolicy*>(VS_ALLOC(sizeof(TeamPolicy)));
  if (scratch == nullptr) {
    TEAM_LOG(1, "Cannot alloc memory when updating teaming policy on %s.\n", vs->name);
    return HXK_NO_MEMORY;
  }
  PrePost pp{nullptr, nullptr, vs};
  HXK_ReturnStatus result = HXK_OK;
  while (which & 3) {
    bool lsp = which & 2;
    TeamPolicy* target =
        TeamVS_GetPolicyByName(vs, lsp ? vs->team.defaultLSPPolicyName : vs->team.defaultNonLSPPolicyName);
    // The bit is cleared before any continue, so the loop ends. With which = 3 the LSP default
    // goes first and leaves 1, then the non-LSP default leaves 0.
    which &= lsp ? ~2u : ~1u;
    if (target == nullptr) continue;
    // Starts from the present policy to keep its name and kind, and works on the copy so that a
    // rejected configuration leaves the live policy unchanged.
    std::memcpy(scratch, target, sizeof *scratch);
    HXK_ReturnStatus st;
    if (src) {
      st = TeamVSPolicySet(vs, src, scratch);
      if (st != HXK_OK) {
        VSFree(scratch);
        return st;
      }
      vs->flags |= VS_LSP_DEFAULT_BY_PROP;
    } else {
      VSTeamPolicy built{};
      built.loadBalance = TEAM_FRP_TYPE_LB_SRCID;
      built.linkCriteria = TEAM_FRP_CRIT_DRV_PRESENT | TEAM_FRP_CRIT_LINK_STATE;
      built.flags = TEAM_FRP_FLAG_NOTIFY_SWITCH;
      HXK_ReturnStatus pass = HXK_OK;
      uint32_t n = RefreshNames(ps, vs, &built, lsp, &pass);
      // When the names do not fit, this default keeps its old settings and the other one is still
      // tried. HXK_FAILURE from RefreshNames does not stop the update; it is returned at the end.
      if (pass == HXK_BAD_PARAM) {
        result = pass;
        continue;
      }
      if (n == 0) {
        TEAM_LOG(1, "No uplink is available for default teaming policy: %s\n", target->frp.name);
        result = HXK_NO_RESOURCES;
        continue;
      }
      built.numActive = n;
      if ((st = TeamVSPolicySet(vs, &built, scratch)) != HXK_OK) {
        result = st;
        continue;
      }
      if (lsp) vs->flags &= ~VS_LSP_DEFAULT_BY_PROP;
      if (pass != HXK_OK) result = pass;
    }
    // The policy is overwritten at its old address, so its neighbours' pointers stay valid. Its
    // own links and the pointer to its own name are restored after the copy.
    TeamPolicy* next = target->next;
    TeamPolicy* prev = target->prev;
    std::memcpy(target, scratch, sizeof *target);
    target->next = next;
    target->prev = prev;
    target->namePtr = target->frp.name;
    if (lsp) pp.lsp = target;
    else pp.nonLsp = target;
  }
  if (pp.lsp || pp.nonLsp) {
    // The order matters: ports are disabled with their old state, the check fills the new lists,
    // and then the ports receive them. The flags are 0 because TeamVS_PortsetUpdateQuillan runs
    // below, once the ports are done.
    hxk_PortsetForAllPorts(ps, TeamVSPrePolicySet, &pp);
    TeamVSCheckPoliciesHelper(ps, vs, nullptr, 0);
    hxk_PortsetForAllPorts(ps, TeamVSPostPolicySet, &pp);
  }
  VSFree(scratch);
  TeamVS_PortsetUpdateQuillan(ps);
  return result;
}

// Replaces all LS policies by a table made of a 4-byte entry count followed by LSTeamPolicy
// records. A null table or a count of 0 removes the LS policies and sends their ports to the LSP
// default.
HXK_ReturnStatus TeamVS_LSPolicyUpdate(hxk_Portset* ps, const void* table, uint32_t len) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_NOT_FOUND;
  uint32_t count = 0;
  if (table) std::memcpy(&count, table, 4);
  TeamPolicy* lspDefault = TeamVS_GetPolicyByName(vs, vs->team.defaultLSPPolicyName);
  // Ports of a stale policy (or, without one, every LS port) go to the LSP
  // default.
  auto moveToDefault = [&](TeamPolicy* stale) {
    struct Ctx {
      TeamPolicy* from;
      TeamPolicy* to;
      VSwitch* vs;
    } c{stale, lspDefault, vs};
    hxk_PortsetForAllPorts(
        ps,
        [](hxk_Portset* ps2, hxk_PortID id, void* d) -> HXK_ReturnStatus {
          auto* c2 = static_cast<Ctx*>(d);
          VSwitchPortData* port = VSPort(id);
          // Without an LSP default there is nowhere to move the port, so it keeps what it has.
          if (port == nullptr || TeamVSIsUplinkOrLag(port) || c2->to == nullptr) return HXK_OK;
          // A stale policy is matched by name, so it must still exist during the walk. Without
          // one, the port's flag decides, which also works after the policies have been freed.
          bool match = c2->from ? std::strncmp(port->teamPolicyName, c2->from->frp.name, kPolicyNameLen) == 0
                                : (port->flags & PORT_TEAM_LS_POLICY) != 0;
          if (!match) return HXK_OK;
          TeamVSPortPolicySet(ps2, c2->vs, port, c2->to);
          port->flags &= ~PORT_TEAM_LS_POLICY;
          return HXK_OK;
        },
        &c);
  };
  if (table == nullptr || count == 0) {
    for (TeamPolicy* p = PolicyList(vs)->next; p != PolicyList(vs);) {
      // Saved first, because TeamVS_RemovePolicy frees the node.
      TeamPolicy* next = p->next;
      if (p->kind == TEAM_POLICY_LS) TeamVS_RemovePolicy(p);
      p = next;
    }
    moveToDefault(nullptr);
    return HXK_OK;
  }
  // Computed in 64 bits so that a large count cannot wrap the required size to a small value.
  if (len < 4 + uint64_t(count) * sizeof(LSTeamPolicy)) return HXK_BAD_PARAM;
  const auto* entries = reinterpret_cast<const LSTeamPolicy*>(static_cast<const uint8_t*>(table) + 4);
  // Checked whole before anything changes: the table takes effect entirely
  // or not at all.
  for (uint32_t i = 0; i < count; ++i) {
    const LSTeamPolicy& e = entries[i];
    if (e.name[0] == '\0') {
      TEAM_LOG(1, "Invalid LS teaming policy name\n");
      return HXK_BAD_PARAM;
    }
    if (e.numActive > HXK_TEAM_MAX_UPLINKS || e.numStandby > HXK_TEAM_MAX_UPLINKS ||
        e.numActive + e.numStandby > HXK_TEAM_MAX_UPLINKS) {
      TEAM_LOG(1, "Invalid uplink number %d in LS teaming policy %s\n", int(e.numActive + e.numStandby), e.name);
      return HXK_BAD_PARAM;
    }
  }
  // The new policies are built off the list. If one cannot be allocated or is rejected, they are
  // simply freed, and the current policies and ports are as before.
  std::vector<TeamPolicy*> fresh;
  for (uint32_t i = 0; i < count; ++i) {
    const LSTeamPolicy& e = entries[i];
    auto* p = static_cast<TeamPolicy*>(VS_ALLOC(sizeof(TeamPolicy)));
    if (p == nullptr) {
      TEAM_LOG(1, "Cannot alloc memory when updating LS teaming policy table on %s.\n", vs->name);
      for (TeamPolicy* f : fresh) VSFree(f);
      return HXK_NO_MEMORY;
    }
    TeamVS_InitFRP(&p->frp);
    std::memcpy(p->frp.name, e.name, kPolicyNameLen);
    p->frp.name[kPolicyNameLen - 1] = '\0';
    p->kind = TEAM_POLICY_LS;
    p->uplinkPorts = &vs->team;
    VSTeamPolicy v{};
    v.loadBalance = e.loadBalance;
    v.linkCriteria = e.linkCriteria;
    v.flags = e.flags;
    v.numActive = e.numActive;
    v.numStandby = e.numStandby;
    std::memcpy(v.uplinkPortName, e.uplinkPortName, sizeof v.uplinkPortName);
    HXK_ReturnStatus st = TeamVSPolicySet(vs, &v, p);
    if (st != HXK_OK) {
      VSFree(p);
      for (TeamPolicy* f : fresh) VSFree(f);
      return st;
    }
    fresh.push_back(p);
  }
  // Stale LS policies hand their ports to the LSP default and go.
  for (TeamPolicy* p = PolicyList(vs)->next; p != PolicyList(vs);) {
    TeamPolicy* next = p->next;
    if (p->kind == TEAM_POLICY_LS) {
      bool kept = false;
      // A policy whose name is also in the new table is freed without moving its ports. They keep
      // the name and are given the new policy of that name in the last loop.
      for (TeamPolicy* f : fresh) kept = kept || std::strncmp(f->frp.name, p->frp.name, kPolicyNameLen) == 0;
      if (!kept) {
        // Must come before the removal, since the ports are matched by the name stored in the
        // policy.
        moveToDefault(p);
        TeamVS_RemovePolicy(p);
      } else {
        Unlink(p);
        TeamVS_DeactivateFRP(&p->frp);
        VSFree(p);
      }
    }
    p = next;
  }
  // All new policies are linked before the first is activated, because activation looks up the
  // owner in the list and the beacon decision made for a port's policy walks the whole list.
  for (TeamPolicy* f : fresh) {
    f->namePtr = f->frp.name;
    Link(vs, f);
  }
  for (TeamPolicy* f : fresh) {
    TeamVS_ActivateFRP(ps, vs, &f->frp);
    hxk_PortsetForAllPorts(
        ps,
        [](hxk_Portset* ps2, hxk_PortID id, void* d) -> HXK_ReturnStatus {
          auto* pol = static_cast<TeamPolicy*>(d);
          VSwitchPortData* port = VSPort(id);
          if (port && !TeamVSIsUplinkOrLag(port) && std::strncmp(port->teamPolicyName, pol->frp.name, kPolicyNameLen) == 0)
            TeamVSPortPolicySet(ps2, port->vswitch, port, pol);
          return HXK_OK;
        },
        f);
  }
  return HXK_OK;
}

// Puts a port on the named LS policy, or back on the LSP default if name is null. An unknown name
// is not an error; the function returns HXK_OK on all paths.
HXK_ReturnStatus TeamVS_PortLSPolicyUpdate(hxk_Portset* ps, uint32_t portID, const char* name) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  VSwitchPortData* port = VSPort(portID);
  if (vs == nullptr || port == nullptr || TeamVSIsUplinkOrLag(port)) return HXK_OK;
  TeamPolicy* lspDefault = TeamVS_GetPolicyByName(vs, vs->team.defaultLSPPolicyName);
  bool onDefault = lspDefault && std::strncmp(port->teamPolicyName, lspDefault->frp.name, kPolicyNameLen) == 0;
  if (name) {
    // Set even if the policy is not known, so that an empty table later finds this port and moves
    // it to the LSP default.
    port->flags |= PORT_TEAM_LS_POLICY;
    if (TeamPolicy* p = TeamVS_GetPolicyByName(vs, name)) {
      if (p->frp.name != port->teamPolicyName && std::strncmp(port->teamPolicyName, name, kPolicyNameLen) == 0)
        return HXK_OK;
      TeamVSPortPolicySet(ps, vs, port, p);
    } else if (onDefault) {
      // The policy does not exist yet and the port already runs on the LSP default, so just the
      // wanted name is recorded and the failover state stays.
      std::snprintf(port->frp.name, sizeof port->frp.name, "%s", name);
    } else if (lspDefault) {
      // A port on some other policy falls back to the LSP default until the named one exists.
      TeamVSPortPolicySet(ps, vs, port, lspDefault);
    }
    return HXK_OK;
  }
  if (port->teamPolicyName[0] == '\0') return HXK_OK;
  port->flags &= ~PORT_TEAM_LS_POLICY;
  if (!onDefault && lspDefault) TeamVSPortPolicySet(ps, vs, port, lspDefault);
  return HXK_OK;
}

// Creates, changes or, with a null src, removes a policy kept for a single port. Removing a name
// that does not exist gives HXK_NOT_FOUND.
HXK_ReturnStatus TeamVS_PortPolicyUpdate(hxk_Portset* ps, VSwitchPortData* port, const char* name,
                                         const VSTeamPolicy* src) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr || TeamVSIsUplinkOrLag(port)) return HXK_OK;
  TeamPolicy* p = TeamVS_GetPolicyByName(vs, name);
  if (src == nullptr) {
    if (p == nullptr) return HXK_NOT_FOUND;
    // Worked out while the policy still exists. A port that follows another policy by now is left
    // on it.
    bool following = std::strncmp(port->teamPolicyName, name, kPolicyNameLen) == 0;
    TeamVS_RemovePolicy(p);
    port->flags &= ~PORT_TEAM_OWN_POLICY;
    if (following)
      if (TeamPolicy* def = TeamVS_GetPolicyByName(vs, vs->team.defaultNonLSPPolicyName))
        TeamVSPortPolicySet(ps, vs, port, def);
    return HXK_OK;
  }
  if (p) {
    // Validated on a copy, so a rejected configuration leaves the live policy and its ports as
    // they were.
    TeamPolicy scratch;
    std::memcpy(&scratch, p, sizeof scratch);
    if (HXK_ReturnStatus st = TeamVSPolicySet(vs, src, &scratch); st != HXK_OK) return st;
    TeamPolicy* next = p->next;
    TeamPolicy* prev = p->prev;
    std::memcpy(p, &scratch, sizeof *p);
    p->next = next;
    p->prev = prev;
    p->namePtr = p->frp.name;
  } else {
    p = static_cast<TeamPolicy*>(VS_ALLOC(sizeof(TeamPolicy)));
    if (p == nullptr) {
      TEAM_LOG(1, "Cannot alloc memory when updating teaming policy on %s/0x%x.\n", vs->name, port->portID);
      return HXK_NO_MEMORY;
    }
    TeamVS_InitFRP(&p->frp);
    std::snprintf(p->frp.name, sizeof p->frp.name, "%s", name);
    p->kind = TEAM_POLICY_PORT;
    p->uplinkPorts = &vs->team;
    // The policy is not linked yet, so on failure it can be freed directly.
    if (HXK_ReturnStatus st = TeamVSPolicySet(vs, src, p); st != HXK_OK) {
      VSFree(p);
      return st;
    }
    p->namePtr = p->frp.name;
    Link(vs, p);
  }
  port->flags |= PORT_TEAM_OWN_POLICY;
  // Needs the policy to be linked; it also fills the up and down lists, which TeamVSPolicySet left
  // empty.
  TeamVSPortPolicySet(ps, vs, port, p);
  return HXK_OK;
}

namespace {

bool Named(const char (*names)[kNameLen], uint32_t count, const char* name) {
  for (uint32_t i = 0; i < count; ++i)
    if (std::strncmp(names[i], name, kNameLen) == 0) return true;
  return false;
}

// An uplink or LAG of that name that the policy has up now.
bool NameIsUp(VSwitch* vs, const TeamPolicy* p, const char* name) {
  VSUplink* u = hxk_LACPIsLAG(name) ? TeamVS_FindUplinkByLagName(vs, name) : TeamVS_FindUplinkByPortName(vs, name);
  // Looks at the policy's present up list, so it has to be called before a change resets the
  // counts.
  return u != nullptr && InList(p->frp.upList, p->frp.numUp, u->portID);
}

// Found by port alias, or waiting in the uplink-port table.
bool KnownUplinkName(VSwitch* vs, const char* name) {
  if (TeamVS_FindUplinkByPortName(vs, name) != nullptr) return true;
  // Without an uplink port table there is nothing to check against, so any name is accepted, as in
  // TeamVSPolicySet.
  if (vs->team.nUplinkPorts == 0) return true;
  for (uint32_t t = 0; t < vs->team.nUplinkPorts; ++t)
    if (std::strncmp(vs->team.uplinkPortName[t], name, kNameLen) == 0) return true;
  return false;
}

// The policy's names all active, its failover state to be found again, and
// its ports moved onto it.
void NonLSPDefaultPolicyApply(hxk_Portset* ps, VSwitch* vs, TeamPolicy* p, uint32_t count) {
  // The caller must have stored the names already, packed from index 0. Former standby names
  // become active too.
  p->numActive = static_cast<uint8_t>(count);
  p->numStandby = 0;
  p->frp.numConfigured = p->frp.maxActive = static_cast<uint8_t>(count);
  p->frp.numUp = p->frp.numDown = p->frp.numFallback = 0;
  // Leaving the LSP entry null limits both walks to ports of the non-LSP default.
  PrePost pp{nullptr, p, vs};
  hxk_PortsetForAllPorts(ps, TeamVSPrePolicySet, &pp);
  TeamVSLSCheckPolicy(ps, vs, p);
  hxk_PortsetForAllPorts(ps, TeamVSPostPolicySet, &pp);
}

// Returns the policy and stores the vswitch through the pointer. That may be null, in which case
// the result is null too, so callers need to test just the result.
TeamPolicy* NonLSPDefault(hxk_Portset* ps, VSwitch** vs) {
  *vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  return *vs ? TeamVS_GetPolicyByName(*vs, (*vs)->team.defaultNonLSPPolicyName) : nullptr;
}

}  // namespace

// Takes the given names out of the non-LSP default, but refuses if no name, or no uplink that is
// up, would remain. The remaining names are collected aside, so a refusal changes nothing.
HXK_ReturnStatus TeamVS_RemoveUplinkFromNonLSPDefPolicy(hxk_Portset* ps, const char (*names)[kNameLen],
                                                        uint32_t count) {
  VSwitch* vs = nullptr;
  TeamPolicy* p = NonLSPDefault(ps, &vs);
  if (p == nullptr) return HXK_NOT_FOUND;
  const uint32_t total = std::min<uint32_t>(p->numActive + p->numStandby, HXK_TEAM_MAX_UPLINKS);
  char kept[HXK_TEAM_MAX_UPLINKS][kNameLen] = {};
  uint32_t n = 0;
  bool up = false;
  for (uint32_t i = 0; i < total; ++i) {
    if (Named(names, count, p->uplinkPortName[i])) continue;
    // Must be asked now, because applying the change below clears the up list.
    up = up || NameIsUp(vs, p, p->uplinkPortName[i]);
    std::memcpy(kept[n++], p->uplinkPortName[i], kNameLen);
  }
  // Mirroring may not leave the ports of the default policy without an
  // uplink.
  if (n == 0) {
    TEAM_LOG(1, "All default policy uplinks will be set to disallow IO, ban it. ps: %s\n", hxk_PortsetName(ps));
    return HXK_LIMIT_EXCEEDED;
  }
  if (!up) {
    TEAM_LOG(1, "All default policy's linked up uplinks will be set to disallow IO, ban it. ps: %s\n",
             hxk_PortsetName(ps));
    return HXK_LIMIT_EXCEEDED;
  }
  // The spare entries of kept are zero, so copying the whole array also clears the slots of the
  // removed names.
  std::memcpy(p->uplinkPortName, kept, sizeof kept);
  NonLSPDefaultPolicyApply(ps, vs, p, n);
  return HXK_OK;
}

// Appends the given names to the non-LSP default as active uplinks. Names it already holds are
// left where they are, so repeating a call adds nothing.
HXK_ReturnStatus TeamVS_AddUplinkToNonLSPDefPolicy(hxk_Portset* ps, const char (*names)[kNameLen], uint32_t count) {
  VSwitch* vs = nullptr;
  TeamPolicy* p = NonLSPDefault(ps, &vs);
  if (p == nullptr) return HXK_NOT_FOUND;
  uint32_t n = std::min<uint32_t>(p->numActive + p->numStandby, HXK_TEAM_MAX_UPLINKS);
  // This pass only checks, so an unknown name rejects the call before the policy has changed.
  for (uint32_t i = 0; i < count; ++i) {
    char name[kNameLen];
    std::memcpy(name, names[i], kNameLen);
    name[kNameLen - 1] = '\0';
    if (!KnownUplinkName(vs, name)) {
      TEAM_LOG(1, "Invalid Uplink : %s\n", name);
      return HXK_BAD_PARAM;
    }
    if (Named(p->uplinkPortName, n, name)) continue;
    // A policy holds 32 names.
    if (n == HXK_TEAM_MAX_UPLINKS) return HXK_BAD_PARAM;
  }
  // The count grows as names are added and is used for the next lookup, so a name given twice is
  // stored once. Adding {C, C} to {A, B} gives {A, B, C}.
  for (uint32_t i = 0; i < count; ++i)
    if (!Named(p->uplinkPortName, n, names[i])) std::snprintf(p->uplinkPortName[n++], kNameLen, "%s", names[i]);
  NonLSPDefaultPolicyApply(ps, vs, p, n);
  return HXK_OK;
}
