// Tunnel uplinks and teaming: one tunnel group per overlay switch on the
// hypervisor's teaming. The hxknic of endpoint 0 is the master, every other
// hxknic an endpoint at its ID, every VM port a client. The group records
// which active uplink carries each endpoint; each endpoint's and client's
// frames are pinned to the uplink of its endpoint, and a client whose
// endpoint changes is moved to that endpoint's hxknic.
//
// Groups and tunnel infos are reached only through the per-port data of
// member ports and change in event and property contexts without a lock
// of their own.
#include <cstring>

#include "gnl2_dev.h"
#include "gnl2_int.h"
#include "hxk/event.h"
#include "hxk/heap.h"
#include "hxk/port_services.h"
#include "hxk/portset_class.h"
#include "hxk/team.h"
#include "hxk/uplink.h"
#include "ozn_core.h"

namespace {

// Slot of the per-port data that holds a member's GNL2_TunnelInfo pointer, stored as a 64-bit
// integer. Setting, reading and unsetting must use the same slot, or a member's info can no longer
// be found and released.
constexpr uint32_t kTunnelSlot = 2;
constexpr uint32_t kEndpointFlag = HXK_PORT_FLAG_TUNNEL_ENDPOINT, kClientFlag = HXK_PORT_FLAG_TUNNEL;
// The priority of our own pins; changes at or below it are ours.
constexpr uint32_t kPinPriority = 5;
// ChooseEndpoint tests the same value as a literal 6 among the policies that send every client to
// endpoint 0, so the two places must change together.
constexpr uint32_t kPolicyIPHash = 6;
// This module both subscribes to this event and posts it for clients, so its own posts can come
// back to GNL2TunnelUplinkChangeEventCB.
constexpr const char* kUplinksChange = "portset.active.uplinks.change";

// Null means not subscribed. GNL2_TeamingDeactivate relies on that to undo a start that got only
// part of the way.
hxk_NetEventHandle gnl2ActiveUplinkChgEventHandle, gnl2PortPolicyChangeHandle, gnl2OutputUplinkChangeEventHandle,
    gnl2EnableportEventHandle;

// A port whose flag cannot be read counts as disabled.
bool Enabled(uint32_t port) {
  hxk_Bool on = HXK_FALSE;
  return hxk_PortFlagIsSet(port, HXK_PORT_FLAG_ENABLED, &on) == HXK_OK && on;
}

// Returns null both when the slot cannot be read and when it holds nothing, so callers need a
// single null test before they use the info.
GNL2_TunnelInfo* GetTunnelInfo(uint32_t port) {
  uint64_t v = 0;
  if (ozn_PortVoltaliteDataGet(port, kTunnelSlot, &v) != HXK_OK) {
    GNL2_ALWAYS("Ignoring inability to get tunnel info. Likely not our portID: %x.", port);
    return nullptr;
  }
  return reinterpret_cast<GNL2_TunnelInfo*>(v);
}

// The port's tunnel info is gone from its slot: the port leaves the group,
// and the last member frees it.
void LeaveGroup(uint32_t port, GNL2_TunnelInfo* ti, bool client) {
  // The group pointer is read first because the info that holds it is freed on the next line.
  GNL2_TunnelGroup* g = ti->group;
  GNL2_Free(ti);
  if (g == nullptr) return;
  if (client) GNL2_LOG(3, "Client %u left tunnel group %u", port, g->masterPortID);
  else GNL2_LOG(3, "Endpoint %u left tunnel group %u", port, g->masterPortID);
  // The count covers endpoints and clients alike, so a group outlives its master while any other
  // member still points at it.
  if (--g->memberCount == 0) {
    GNL2_LOG(3, "Tunnel group %u freed", g->masterPortID);
    GNL2_Free(g);
  } else if (port == g->masterPortID && !client) {
    // Clients keep their endpoints until a master is enabled again.
    g->endpointCount = 0;
    GNL2_LOG(3, "Tunnel group %u master port left", g->masterPortID);
  }
}

// A member port that goes without leaving first takes its info along.
void TunnelPortGone(hxk_SwitchPortID port) {
  uint64_t v = 0;
  if (ozn_PortVoltaliteDataGet(port, kTunnelSlot, &v) != HXK_OK || v == 0) return;
  ozn_PortVoltaliteDataUnset(port, kTunnelSlot);
  uint32_t flags = 0;
  // When the flags cannot be read the port is treated as an endpoint, which matters only for the
  // log text and for the master test in LeaveGroup.
  const bool client = hxk_PortFlagsGet(port, &flags) == HXK_OK && (flags & kClientFlag);
  LeaveGroup(port, reinterpret_cast<GNL2_TunnelInfo*>(v), client);
}

// At stop: a port still a member of our groups gives its membership up, so
// the core's port data keeps nothing of a module that is gone. A module
// loaded beside this one keeps its own.
HXK_ReturnStatus DropLeftMember(hxk_Portset*, hxk_PortID port, void*) {
  uint64_t v = 0;
  // The heap test tells our infos from those of another module using the same slot: only a pointer
  // into this module's own heap, with room for a whole info, is ours to free.
  if (ozn_PortVoltaliteDataGet(port, kTunnelSlot, &v) != HXK_OK || v == 0 ||
      !hxk_HeapManagesExtent(gnl2HeapID, reinterpret_cast<const void*>(v), sizeof(GNL2_TunnelInfo)))
    return HXK_OK;
  TunnelPortGone(port);
  // Flags go last because TunnelPortGone reads them to tell a client from an endpoint.
  hxk_PortFlagsClear(port, kEndpointFlag | kClientFlag);
  return HXK_OK;
}
HXK_ReturnStatus DropLeftMembers(hxk_Portset* ps, void*) {
  hxk_PortsetForAllPorts(ps, DropLeftMember, nullptr);
  return HXK_OK;
}

// Hands the info over to the port's slot together with its cleanup callback. On failure the caller
// still owns the info and frees it, as both membership functions do.
HXK_ReturnStatus SetTunnelInfo(uint32_t port, GNL2_TunnelInfo* ti) {
  if (ti == nullptr) return HXK_BAD_PARAM;
  return ozn_PortVoltaliteDataSet(port, kTunnelSlot, reinterpret_cast<uint64_t>(ti), TunnelPortGone);
}

// The LAG an uplink is a member of: its ID (0 for none) and name.
bool LagOfUplink(uint32_t uplink, uint32_t* lagId, char name[65]) {
  uint8_t info[HXK_LACP_LAG_INFO_LEN] = {};
  if (hxk_LACPGetLAGInfo(uplink, info) != HXK_OK) return false;
  std::memcpy(lagId, info + 4, 4);
  std::memcpy(name, info + 8, 64);
  name[64] = '\0';
  return true;
}

// A LAG port's LAG ID and name from its LACP client data.
HXK_ReturnStatus LagPortFacts(uint32_t port, uint32_t* lagId, char name[65]) {
  hxk_NCSHandle ncs = nullptr;
  uint64_t data = 0;
  HXK_ReturnStatus st;
  if ((st = hxk_PortGetNCS(port, &ncs)) != HXK_OK || (st = hxk_NCSGetByName(ncs, HXK_LACP_LAG_NCS_CLIENT, &data)) != HXK_OK ||
      data == 0) {
    // The NCS lookup can succeed and still give no data. Without this the function would return
    // HXK_OK with the ID and name unset.
    if (st == HXK_OK) st = HXK_NOT_FOUND;
    GNL2_ALWAYS_ERR(st, "Failed to get NCS on lag port %d with error %s", int(port), hxk_StatusToString(st));
    return st;
  }
  const auto* block = reinterpret_cast<const uint8_t*>(data);
  // The ID and name sit at the same offsets, 4 and 8, as in the info LagOfUplink reads. Copying
  // them avoids depending on the block's alignment.
  std::memcpy(lagId, block + 4, 4);
  std::memcpy(name, block + 8, 64);
  name[64] = '\0';
  return HXK_OK;
}

// Carries the wanted name into the port walk and the matching port ID out of it. The value 0
// stands for no match.
struct LagLookup {
  const char* name;
  uint32_t found;
};

// Returning HXK_OK means go on to the next port, so a port of another type or one whose LAG data
// cannot be read is passed over rather than ending the search.
HXK_ReturnStatus LagLookupCB(hxk_Portset*, hxk_PortID port, void* data) {
  auto* l = static_cast<LagLookup*>(data);
  uint32_t type = 0, lagId = 0;
  char name[65];
  if (hxk_PortGetClientType(port, &type) != HXK_OK || type != HXK_PORT_CLIENT_LAG) return HXK_OK;
  if (LagPortFacts(port, &lagId, name) != HXK_OK) return HXK_OK;
  if (std::strcmp(name, l->name) != 0) return HXK_OK;
  GNL2_LOG(3, "Found lag port:%d with lag Id:%d, lag Name:%s.", int(port), int(lagId), name);
  l->found = port;
  return HXK_LIMIT_EXCEEDED;  // stops the walk
}

// The switch's LAG port of that LAG name, 0 for none.
uint32_t GNL2LookupLagPortId(hxk_Portset* ps, const char* lagName) {
  LagLookup l{lagName, 0};
  // A null switch gives 0 as well, so callers may pass the result of PortsetOf unchecked.
  if (ps != nullptr) hxk_PortsetForAllPorts(ps, LagLookupCB, &l);
  return l.found;
}

hxk_Portset* PortsetOf(uint32_t port) {
  hxk_Portset* ps = nullptr;
  return hxk_PortsetFindByPortID(port, &ps) == HXK_OK ? ps : nullptr;
}

// Spreads the distinct active uplinks over the endpoints: keeps what the
// balance allows, then fills the endpoints left without one.
void DistributeUplinks(GNL2_TunnelGroup* g, const uint32_t* list, uint32_t count) {
  const uint8_t n = g->endpointCount;
  // Only the first m list entries are used. With fewer endpoints than uplinks, say 2 endpoints and
  // 4 uplinks, m is 2, so an endpoint holding the third uplink is moved to one of the first two.
  const uint32_t m = n < count ? n : count;
  uint8_t avgUse = 0, residual = 0;
  // Each uplink carries avgUse endpoints and residual of them carry one more. 5 endpoints on 2
  // uplinks give 2 and 1, so one uplink takes 3 and the other 2; 2 endpoints on 4 uplinks give 0
  // and 2, so two uplinks take one each. The guard also keeps the division from a zero count.
  if (count > 0) {
    avgUse = static_cast<uint8_t>(n / count);
    residual = static_cast<uint8_t>(n % count);
    GNL2_LOG(3, "avgUse %u, residual: %u", unsigned(avgUse), unsigned(residual));
  } else {
    GNL2_LOG(3, "Tunnel group %u has no active uplink", g->masterPortID);
  }
  if (n == 0) return;
  // Indexed by list position, not by endpoint. It is large enough because m never exceeds n, and n
  // is capped at GNL2_TEAM_SLOTS where the master sets endpointCount.
  uint8_t use[GNL2_TEAM_SLOTS] = {};
  uint8_t resid = 0;
  // Whether list entry j may carry one more endpoint; counts it when so.
  auto take = [&](uint32_t j, uint32_t e) {
    if (use[j] < avgUse) {
      ++use[j];
      GNL2_LOG(3, "Endpoint %u uses ravnic:%d (curUse %u)", e, int(list[j]), unsigned(use[j]));
      return true;
    }
    // The extra places are handed out first come, first served, and resid never falls, so an entry
    // that has once refused an endpoint goes on refusing.
    if (use[j] == avgUse && resid < residual) {
      ++use[j];
      ++resid;
      GNL2_LOG(3, "Endpoint %u uses ravnic:%d (curUse %u residCount %u)", e, int(list[j]), unsigned(use[j]),
               unsigned(resid));
      return true;
    }
    return false;
  };
  // First pass: an endpoint keeps its uplink if that is still a candidate and has room, so as few
  // endpoints as possible move. Take 5 endpoints all on A when B joins: endpoints 0 and 1 stay
  // within the average, 2 takes the extra place, 3 and 4 are cleared.
  for (uint32_t e = 0; e < n; ++e) {
    if (g->uplink[e] == 0) continue;
    uint32_t j = 0;
    while (j < m && list[j] != g->uplink[e]) ++j;
    if (j == m) {
      g->uplink[e] = 0;
      GNL2_LOG(3, "Endpoint %u no uplink currently", e);
    } else if (!take(j, e)) {
      GNL2_LOG(3, "Endpoint %u no more uses ravnic:%d (curUse %u)", e, int(list[j]), unsigned(use[j]));
      g->uplink[e] = 0;
    }
  }
  // Second pass: k only moves forward, as a full entry stays full. In the example A refuses and B
  // takes endpoints 3 and 4, giving A, A, A, B, B. The places add up to n exactly, so with at
  // least one uplink no endpoint is left out; with none, k equals m at once and the endpoints stay
  // at 0.
  uint32_t k = 0;
  for (uint32_t e = 0; e < n; ++e) {
    if (g->uplink[e] != 0) continue;
    while (k < m && !take(k, e)) ++k;
    if (k == m) break;
    g->uplink[e] = list[k];
  }
}

void GNL2AdjustTunnelGroupUplinks(uint32_t master, GNL2_TunnelGroup* g) {
  hxk_PortID active[HXK_TEAM_MAX_ACTIVE_UPLINKS];
  uint32_t n = 0;
  // On failure the group keeps the uplinks it had instead of being emptied.
  if (hxk_TeamActiveUplinksGet(master, active, &n) != HXK_OK) {
    GNL2_ALWAYS("Port %u failed to get active uplinks.", master);
    return;
  }
  // The switch may come back null. The LAG lookup then finds nothing and a LAG member is listed
  // under its own port ID.
  hxk_Portset* ps = PortsetOf(master);
  uint32_t list[HXK_TEAM_MAX_ACTIVE_UPLINKS];
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = active[i], lagId = 0;
    char lagName[65];
    // LAG members count once, as their LAG port.
    if (LagOfUplink(id, &lagId, lagName) && lagId != 0)
      if (uint32_t lag = GNL2LookupLagPortId(ps, lagName)) id = lag;
    // Two members of one LAG both turn into the LAG's port here, so without this test that LAG
    // would get two shares of the endpoints. Active ports 5, 6 and 7 with 5 and 6 in LAG port 9
    // give the list 9, 7.
    bool seen = false;
    for (uint32_t j = 0; j < count && !seen; ++j) seen = list[j] == id;
    if (!seen) list[count++] = id;
  }
  DistributeUplinks(g, list, count);
}

// Runs from GNL2_WhenUnlocked with the record built below. The switch is looked up again from the
// port ID, and nothing is posted if it can no longer be found.
void PostUplinksChange(uint32_t port, const void* rec, uint32_t) {
  hxk_Portset* ps = PortsetOf(port);
  if (ps == nullptr) return;
  hxk_NetEventPortsetEventPost(ps, kUplinksChange, const_cast<void*>(rec));
  hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr);
}

// The client's switch hears which uplinks its group has.
void GNL2TunnelClientNotifyUplinksChange(uint32_t port, GNL2_TunnelInfo* ti) {
  GNL2_TunnelGroup* g = ti ? ti->group : nullptr;
  GNL2_LOG(3, "Port(%u) is in tunnel group(%u) has %u uplinks)", port, g ? g->masterPortID : 0u,
           g ? unsigned(g->endpointCount) : 0u);
  // The port must stay the first field: GNL2TunnelUplinkChangeEventCB reads the first four bytes
  // of the event data as a port ID.
  struct {
    uint32_t port, count, uplinks[HXK_TEAM_MAX_ACTIVE_UPLINKS];
  } rec{port, 0, {}};
  // A failed read may leave a partial result, so the count is reset and the event is posted as
  // having no uplinks.
  if (g != nullptr && hxk_TeamActiveUplinksGet(g->masterPortID, rec.uplinks, &rec.count) != HXK_OK) rec.count = 0;
  // The record is handed to GNL2_WhenUnlocked for later use, so raising the uplink limit beyond
  // what can be kept must fail the build.
  static_assert(sizeof rec <= GNL2_KEPT_DATA_MAX);
  GNL2_WhenUnlocked(PostUplinksChange, port, &rec, sizeof rec);
}

// The endpoint's hxknic learns its uplink and whether received
// tunnel packets may come by any uplink (a LAG, or IP-hash teaming).
void GNL2HxknicUpdateUplinkAndTeamPolicyFlag(uint32_t port, GNL2_TunnelInfo* ti) {
  hxk_Portset* ps = PortsetOf(port);
  uint32_t policy = 0;
  if (ps == nullptr || hxk_TeamPolicyTypeGet(port, &policy) != HXK_OK) {
    GNL2_ALWAYS("Port %u failed to get policy type.", port);
    GNL2_ERR(HXK_FAILURE, "Failed to update uplink port and team policy port %u", port);
    return;
  }
  const char* psName = hxk_PortsetName(ps);
  // This lookup and the hxknic lookup below each give a reference that has to be dropped, which is
  // why the paths after this point end in the matching unref calls.
  GNL2_Instance* in = GNL2_GetInstanceByName(psName, 0);
  if (in == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "GNL2 Instance not found for ps %s", psName ? psName : "");
    GNL2_ERR(HXK_FAILURE, "Failed to update uplink port and team policy port %u", port);
    return;
  }
  GNL2_Hxknic* h = GNL2_GetHxknicByPortID(in, port);
  if (h == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "Hxknic not found for portID %u in the GNL2 instance", port);
    GNL2_ERR(HXK_FAILURE, "Failed to update uplink port and team policy port %u", port);
  } else {
    // The index is checked against the slot array, so an info without an endpoint gives 0 here.
    // That 0 is stored too, which clears an uplink the hxknic had before.
    const uint32_t uplink = ti && ti->group && ti->endpointIndex < GNL2_TEAM_SLOTS ? ti->group->uplink[ti->endpointIndex] : 0;
    if (uplink == 0) GNL2_LOG(3, "Endpoint %u not yet mapped with an uplink", ti ? unsigned(ti->endpointIndex) : 0u);
    uint32_t type = 0;
    const bool lag = uplink != 0 && hxk_PortGetClientType(uplink, &type) == HXK_OK && type == HXK_PORT_CLIENT_LAG;
    // Release stores pair with acquire loads in readers that hold no lock. The uplink is written
    // before its flag.
    __atomic_store_n(&h->uplinkPortID, uplink, __ATOMIC_RELEASE);
    __atomic_store_n(&h->uplinkLag, static_cast<uint8_t>(lag || policy == kPolicyIPHash), __ATOMIC_RELEASE);
    GNL2_UnrefHxknic(h);
  }
  GNL2_UnrefInstance(in);
}

// The port's frames leave by `uplink`, a LAG by its first member.
// False when the choice fails; *pinned false when the candidate is taken
// without a pin.
bool PinToUplink(uint32_t port, hxk_Portset* ps, uint32_t uplink, bool* pinned) {
  *pinned = false;
  uint32_t type = 0, pin = uplink;
  if (HXK_ReturnStatus st = hxk_PortGetClientType(uplink, &type); st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to get ClientType of port %d with error %s", int(uplink), hxk_StatusToString(st));
    return false;
  }
  if (type == HXK_PORT_CLIENT_LAG) {
    uint32_t lagId = 0;
    char lagName[65];
    // A LAG whose facts cannot be read, or which has no members, still counts as a usable
    // candidate. Running out of memory or failing to list the members instead fails the whole
    // choice.
    if (LagPortFacts(uplink, &lagId, lagName) != HXK_OK) return true;
    auto* entries = static_cast<uint8_t*>(GNL2_Alloc(HXK_TEAM_MAX_ACTIVE_UPLINKS * HXK_LACP_LAG_UPLINK_LEN));
    if (entries == nullptr) {
      GNL2_ALWAYS("Failed to alloc memory to get uplinks info of LAG port:%s.", lagName);
      return false;
    }
    uint32_t count = 0;
    if (hxk_LACPGetLAGUplinks(ps, lagName, entries, HXK_TEAM_MAX_ACTIVE_UPLINKS, &count) != HXK_OK) {
      GNL2_Free(entries);
      GNL2_ALWAYS("Failed to get uplinks info of LAG port:%s.", lagName);
      return false;
    }
    if (count == 0) {
      GNL2_Free(entries);
      GNL2_ALWAYS("No real uplinks were attached to LAG port:%s.", lagName);
      return true;
    }
    // Each entry starts with the member's name, ended here for the log, and has its port ID at
    // offset 84. Only the first entry is used, since teaming is pinned to a real uplink and not to
    // the LAG port.
    entries[80] = '\0';
    std::memcpy(&pin, entries + 84, 4);
    GNL2_LOG(3, "uplink:0 : portName:%s, portID:0x%x", reinterpret_cast<char*>(entries), pin);
    GNL2_Free(entries);
  }
  // This can raise the output uplink change event, which our own handler ignores because of the
  // priority used.
  if (HXK_ReturnStatus st = hxk_TeamOutputUplinkSet(port, pin, kPinPriority); st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to set output uplink for tunnel port, status: %s", hxk_StatusToString(st));
    return false;
  }
  *pinned = true;
  return true;
}

// The uplink (or LAG port) teaming gives the port now.
bool UplinkInUse(uint32_t port, hxk_Portset* ps, uint32_t* chosen, bool* isLag) {
  char hint[HXK_TEAM_UPLINK_HINT_LEN] = {};
  // The hint is a name, either a LAG's or an uplink's, and has to be turned into a port ID to be
  // comparable with the group's uplink table.
  if (hxk_TeamOutputUplinkHintGet(port, hint) != HXK_OK) return false;
  *isLag = hxk_LACPIsLAG(hint);
  if (*isLag) {
    *chosen = GNL2LookupLagPortId(ps, hint);
    return true;
  }
  hxk_Uplink u = nullptr;
  if (hxk_UplinkGetByName(hint, &u) != HXK_OK) {
    GNL2_ALWAYS("Failed to get uplnk device by name %s", hint);
    return false;
  }
  HXK_ReturnStatus st = hxk_UplinkGetPortID(u, chosen);
  // The device reference is dropped before the status is looked at, so both outcomes release it.
  hxk_UplinkRelease(u);
  if (st != HXK_OK) {
    GNL2_ALWAYS("uplink(%s) failed to get portID", hint);
    return false;
  }
  uint32_t lagId = 0;
  char lagName[65];
  // The table lists LAG members under their LAG port, so a member uplink must be translated the
  // same way or it would match no endpoint.
  if (LagOfUplink(*chosen, &lagId, lagName) && lagId != 0) {
    *isLag = true;
    if (uint32_t lag = GNL2LookupLagPortId(ps, lagName)) *chosen = lag;
  }
  return true;
}

// The endpoint a port goes by: an endpoint keeps its own; a client's is
// picked as its teaming policy spreads ports, pinned to that endpoint's
// uplink, and follows an explicit pin of the switch's to another uplink.
bool ChooseEndpoint(uint32_t port, GNL2_TunnelInfo* ti, uint32_t flags, uint8_t* out) {
  GNL2_TunnelGroup* g = ti->group;
  uint8_t candidate = ti->endpointIndex;
  if (!(flags & kEndpointFlag)) {
    // Clients need a sized group: the picks below divide by endpointCount.
    if (g->endpointCount == 0) {
      GNL2_LOG(3, "Tunnel group %u not activated", g->masterPortID);
      return false;
    }
    uint32_t policy = 0;
    if (hxk_TeamPolicyTypeGet(port, &policy) != HXK_OK) {
      GNL2_ALWAYS("Port %u failed to get policy type.", port);
      return false;
    }
    // These policies send every client to endpoint 0. Policy 3 uses the last byte of the port's
    // MAC address, so 0x2b (43) with 4 endpoints gives 3. The rest use the port ID: 0x4000012
    // shifted right by one ends in 9, and 9 with 4 endpoints gives 1.
    if (policy == 1 || policy == 4 || policy == 6) {
      candidate = 0;
    } else if (policy == 3) {
      uint8_t mac[6];
      if (hxk_PortClientFixedEthAddrGet(port, mac) != HXK_OK) return false;
      candidate = static_cast<uint8_t>(mac[5] % g->endpointCount);
    } else {
      candidate = static_cast<uint8_t>(((port >> 1) & 0xff) % g->endpointCount);
    }
  }
  const uint32_t uplink = candidate < GNL2_TEAM_SLOTS ? g->uplink[candidate] : 0;
  // An endpoint without an uplink is still a valid choice. The client is assigned to it unpinned
  // and is chosen for again when the group's uplinks change.
  if (uplink == 0) {
    GNL2_ALWAYS("Now, no active uplinks in tunnel group:%u.", g->masterPortID);
    *out = candidate;
    return true;
  }
  hxk_Portset* ps = PortsetOf(port);
  bool pinned = false;
  if (!PinToUplink(port, ps, uplink, &pinned)) return false;
  if (!pinned) {
    *out = candidate;
    return true;
  }
  uint32_t chosen = 0;
  bool isLag = false;
  // Teaming is asked again after the pin because a pin of higher priority may override ours, and
  // the endpoint has to follow the uplink really in use.
  if (!UplinkInUse(port, ps, &chosen, &isLag)) return false;
  // Several endpoints can share an uplink. If endpoints 0 and 2 both use it and the client is on
  // 2, it stays on 2 even when the candidate is 0, which avoids a needless move.
  if (ti->endpointIndex < g->endpointCount && g->uplink[ti->endpointIndex] == chosen) {
    GNL2_LOG(3, "explicitly set uplink choice does not change tunnel endpoint for port %x", port);
    *out = ti->endpointIndex;
    return true;
  }
  // The lowest endpoint on that uplink wins when more than one matches.
  for (uint8_t e = 0; e < g->endpointCount; ++e) {
    if (g->uplink[e] != chosen) continue;
    *out = e;
    return true;
  }
  GNL2_LOG(3, "Unexpectedly chose an uplink[%u] not in tunnel group %u for port %u", chosen, g->masterPortID, port);
  // An uplink outside the group fails the choice if it is a LAG, leaving the client where it was;
  // otherwise the candidate is taken.
  if (isLag) return false;
  *out = candidate;
  return true;
}

void NotifyEndpointChange(uint32_t portID, uint8_t index) {
  GNL2_Port* p = GNL2_GetPortFromNcsByPortID(portID);
  if (p != nullptr) GNL2_IFMPortEndpointUpdateCB(p, index);
}

// Chooses the port's endpoint again; a client told of a new one moves there.
void GNL2UpdateTunnelEndpoint(uint32_t port, GNL2_TunnelInfo* ti, uint32_t flags) {
  // The hxknic is updated before the choice is made, so it gets its uplink and flag even if the
  // pinning that follows fails.
  if (flags & kEndpointFlag) GNL2HxknicUpdateUplinkAndTeamPolicyFlag(port, ti);
  uint8_t index = 0;
  if (ti == nullptr || ti->group == nullptr || !ChooseEndpoint(port, ti, flags, &index)) {
    GNL2_ALWAYS("Failed to get endpoint for client %u)", port);
    return;
  }
  // An endpoint stops here: for it the call above served only to pin its frames, and its index is
  // fixed. A client whose index is unchanged needs no move.
  if (!(flags & kClientFlag) || index == ti->endpointIndex) return;
  GNL2_LOG(3, "Tunnel client %u endpoint changed (%u -> %u)", port, unsigned(ti->endpointIndex), unsigned(index));
  // The index is stored before the port is told, so code that runs during the notification and
  // reads the info sees the new endpoint.
  ti->endpointIndex = index;
  NotifyEndpointChange(port, index);
}

// One port of the switch after its group's uplinks changed: a client hears
// of them, and endpoints and clients choose their endpoint again.
HXK_ReturnStatus GNL2RefreshEndpointPerTunnelPort(hxk_Portset*, hxk_PortID port, void* data) {
  uint32_t flags = 0;
  if (!Enabled(port) || hxk_PortFlagsGet(port, &flags) != HXK_OK || !(flags & (kEndpointFlag | kClientFlag)))
    return HXK_OK;
  GNL2_TunnelInfo* ti = GetTunnelInfo(port);
  // A switch can hold ports of other groups. The walk's data is the group itself, and only ports
  // that point at it are refreshed.
  if (ti == nullptr || ti->group != data) return HXK_OK;
  if (flags & kClientFlag) GNL2TunnelClientNotifyUplinksChange(port, ti);
  GNL2UpdateTunnelEndpoint(port, ti, flags);
  // Comes after the endpoint is pinned, so the addresses are announced by way of the new uplink.
  if (flags & kEndpointFlag) hxk_PortAdvertiseUnicastAddr(port);
  return HXK_OK;
}

void RefreshGroup(uint32_t master, GNL2_TunnelGroup* g) {
  if (hxk_Portset* ps = PortsetOf(master)) hxk_PortsetForAllPorts(ps, GNL2RefreshEndpointPerTunnelPort, g);
}

// A port of a tunnel group enabled: the group's master sizes the group and
// spreads its uplinks; other endpoints and clients choose their endpoint.
void GNL2EnablePortTunnel(uint32_t port, GNL2_TunnelInfo* ti, uint32_t flags) {
  GNL2_TunnelGroup* g = ti->group;
  if ((flags & kEndpointFlag) && port == g->masterPortID) {
    uint8_t max = 0;
    // If the limit cannot be read the group keeps its former size, and a new group stays at 0 and
    // so inactive.
    if (hxk_TeamMaxActiveGet(port, &max) != HXK_OK) {
      GNL2_ALWAYS("Port %u failed to get team max active uplinks.", port);
    } else {
      // The group has 32 endpoint slots, whatever more the teaming allows.
      g->endpointCount = max < GNL2_TEAM_SLOTS ? max : static_cast<uint8_t>(GNL2_TEAM_SLOTS);
      GNL2_LOG(3, "Tunnel group %u initialized with %u endpoints", g->masterPortID, unsigned(g->endpointCount));
      // Slots beyond the new size are cleared, so a group that shrinks and later grows does not
      // bring back outdated uplinks.
      for (uint32_t e = g->endpointCount; e < GNL2_TEAM_SLOTS; ++e) g->uplink[e] = 0;
      if (g->endpointCount != 0) {
        // The table must be filled before the walk, because each member's choice reads it. The
        // walk also covers the master itself, which therefore needs no update of its own.
        GNL2AdjustTunnelGroupUplinks(port, g);
        RefreshGroup(port, g);
      }
    }
    GNL2_LOG(3, "master endpoint port %u was enabled", port);
  } else if (flags & kEndpointFlag) {
    GNL2UpdateTunnelEndpoint(port, ti, flags);
    GNL2_LOG(3, "slave endpoint port %u was enabled", port);
  } else if (flags & kClientFlag) {
    GNL2TunnelClientNotifyUplinksChange(port, ti);
    GNL2UpdateTunnelEndpoint(port, ti, flags);
    GNL2_LOG(3, "Client port %u of Tunnel group %u was enabled", port, g->masterPortID);
  }
}

// A member port's flags and tunnel info; false for a port that is none.
bool Member(uint32_t port, uint32_t* flags, GNL2_TunnelInfo** ti) {
  // Also fills in the flags and info that the callbacks go on to use. Both are meaningful only
  // when the result is true.
  if (hxk_PortFlagsGet(port, flags) != HXK_OK || !(*flags & (kEndpointFlag | kClientFlag))) return false;
  *ti = GetTunnelInfo(port);
  return *ti != nullptr && (*ti)->group != nullptr;
}

// ---- event callbacks ----

void GNL2TunnelUplinkChangeEventCB(hxk_Portset*, void* data, void*) {
  if (data == nullptr) return;
  uint32_t port = 0, flags = 0;
  std::memcpy(&port, data, 4);
  if (port == 0 || hxk_PortFlagsGet(port, &flags) != HXK_OK) return;
  // Records posted for clients arrive here as well and stop at the endpoint test. Without it a
  // refresh would notify clients, whose events would start the next refresh.
  if (!(flags & kEndpointFlag) || !Enabled(port)) return;
  GNL2_TunnelInfo* ti = GetTunnelInfo(port);
  if (ti == nullptr || ti->group == nullptr) {
    GNL2_ALWAYS("Ignoring null tunnel info for port %u", port);
    return;
  }
  // Only the master speaks for the group, so a teaming change seen by several endpoints leads to
  // one redistribution.
  if (ti->group->masterPortID != port) return;
  GNL2_LOG(3, "Master endpoint(%u) reset uplinks", port);
  GNL2AdjustTunnelGroupUplinks(port, ti->group);
  RefreshGroup(port, ti->group);
}

void GNL2TunnelEnablePortEventCB(hxk_SwitchPortID port, void*, void*) {
  uint32_t flags = 0;
  GNL2_TunnelInfo* ti = nullptr;
  if (!Member(port, &flags, &ti)) return;
  GNL2_TunnelGroup* g = ti->group;
  if ((flags & kEndpointFlag) && port == g->masterPortID) {
    // A size of 0 means the group was never activated or its master left. An active group is not
    // spread again just because its master is enabled once more.
    if (g->endpointCount == 0) GNL2EnablePortTunnel(port, ti, flags);
    else GNL2_LOG(3, "Tunnel group %u already activated", g->masterPortID);
  } else if (flags & kEndpointFlag) {
    GNL2EnablePortTunnel(port, ti, flags);
  } else if (ti->endpointIndex >= g->endpointCount) {
    // An index at or past the group's size means the client has no usable endpoint yet, as after
    // joining or after the group shrank.
    GNL2EnablePortTunnel(port, ti, flags);
  } else {
    GNL2_LOG(3, "Tunnel client %x endpoint ID already updated", port);
  }
}

void GNL2TunnelPortPolicyChangeCB(hxk_SwitchPortID port, void*, void*) {
  uint32_t flags = 0;
  GNL2_TunnelInfo* ti = nullptr;
  // Unlike the enable event, this goes through for an active group too: a policy change on the
  // master can alter the number of uplinks, so the group is sized and spread again.
  if (Enabled(port) && Member(port, &flags, &ti)) GNL2EnablePortTunnel(port, ti, flags);
}

void GNL2PortOutputUplinkChangeCB(hxk_SwitchPortID port, void* data, void*) {
  uint32_t change[2] = {};
  // The second word is the priority of the change. Missing data leaves it at 0, so such an event
  // is ignored.
  if (data != nullptr) std::memcpy(change, data, sizeof change);
  if (change[1] <= kPinPriority) {
    GNL2_ALWAYS("Output Uplink change event with priority :%x was ignored for portID: %x.", change[1], port);
    return;
  }
  uint32_t flags = 0;
  if (hxk_PortFlagsGet(port, &flags) != HXK_OK || !Enabled(port) || !(flags & kClientFlag)) return;
  if (GNL2_TunnelInfo* ti = GetTunnelInfo(port)) GNL2UpdateTunnelEndpoint(port, ti, flags);
}

// A new member, once no instance lock is held: choosing endpoints and
// pinning uplinks post events whose handlers take that lock, and may end
// in an endpoint update that takes it itself.
void EnableJoined(uint32_t port, const void*, uint32_t) {
  uint32_t flags = 0;
  GNL2_TunnelInfo* ti = nullptr;
  // The work was deferred, so membership is looked up again by port ID rather than trusting
  // anything from the time of joining.
  if (!Member(port, &flags, &ti)) return;  // left again meanwhile
  if (Enabled(port)) {
    GNL2EnablePortTunnel(port, ti, flags);
    if (flags & kEndpointFlag) hxk_PortAdvertiseUnicastAddr(port);
  } else if (flags & kClientFlag) {
    // A disabled client only has its switch told of the uplinks. It chooses an endpoint when the
    // enable event arrives.
    GNL2TunnelClientNotifyUplinksChange(port, ti);
  }
}

}  // namespace

// ---- membership ----

HXK_ReturnStatus GNL2_TeamingSetTunnelEndpoint(uint32_t port, uint32_t master, uint8_t index) {
  // The index is used directly on the group's uplink array, so it has to be within it.
  if (index >= GNL2_TEAM_SLOTS) return HXK_LIMIT_EXCEEDED;
  uint32_t flags = 0;
  if (hxk_PortFlagsGet(port, &flags) != HXK_OK) return HXK_NOT_FOUND;
  if (flags & (kEndpointFlag | kClientFlag)) return HXK_EALREADY;
  GNL2_TunnelGroup* group = nullptr;
  // The master must join first: it creates the group, and every other endpoint finds the group
  // through the master's info.
  if (port != master) {
    GNL2_TunnelInfo* mi = GetTunnelInfo(master);
    if (mi == nullptr || mi->group == nullptr) return HXK_NOT_FOUND;
    group = mi->group;
  }
  HXK_ReturnStatus st = hxk_PortFlagsSet(port, kEndpointFlag);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to set tunnel flag on port:%u", port);
    return st;
  }
  auto* ti = GNL2_New<GNL2_TunnelInfo>();
  GNL2_TunnelGroup* made = nullptr;
  // made is set only when this call creates the group, so the error path below frees a new group
  // but not one that other members share.
  if (ti != nullptr && group == nullptr && (made = group = GNL2_New<GNL2_TunnelGroup>()) != nullptr) {
    made->masterPortID = master;
    GNL2_LOG(3, "Created tunnel group for master endpoint:%u", port);
  }
  st = ti == nullptr || group == nullptr ? HXK_NO_MEMORY : HXK_OK;
  if (st == HXK_OK) {
    ti->group = group;
    GNL2_LOG(3, "Added endpoint(%u) %u to tunnel group %u", unsigned(index), port, group->masterPortID);
    st = SetTunnelInfo(port, ti);
  }
  if (st != HXK_OK) {
    hxk_PortFlagsClear(port, kEndpointFlag);
    if (made != nullptr) GNL2_Free(made);
    if (ti != nullptr) GNL2_Free(ti);
    return st;
  }
  // Counted only once nothing can fail any more, so the error path has no count to take back. Each
  // count is matched by one LeaveGroup.
  ++group->memberCount;
  ti->endpointIndex = index;
  GNL2_WhenUnlocked(EnableJoined, port);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_TeamingSetTunnelClient(uint32_t port, uint32_t master) {
  // The client is given the master's group, so a master without tunnel info means there is nothing
  // to join, and no flag has been set yet.
  GNL2_TunnelInfo* mi = GetTunnelInfo(master);
  if (mi == nullptr || mi->group == nullptr) return HXK_NOT_FOUND;
  GNL2_TunnelGroup* group = mi->group;
  uint32_t flags = 0;
  if (hxk_PortFlagsGet(port, &flags) != HXK_OK) return HXK_NOT_FOUND;
  if (flags & (kEndpointFlag | kClientFlag)) return HXK_EALREADY;
  HXK_ReturnStatus st = hxk_PortFlagsSet(port, kClientFlag);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to set tunnel flag on port:%u", port);
    return st;
  }
  auto* ti = GNL2_New<GNL2_TunnelInfo>();
  st = ti == nullptr ? HXK_NO_MEMORY : HXK_OK;
  if (st == HXK_OK) {
    ti->group = group;
    // Marks the client as having no endpoint. EnableJoined makes the first choice once the locks
    // are released.
    ti->endpointIndex = GNL2_TEAM_NO_ENDPOINT;
    st = SetTunnelInfo(port, ti);
  }
  if (st != HXK_OK) {
    hxk_PortFlagsClear(port, kClientFlag);
    if (ti != nullptr) GNL2_Free(ti);
    return st;
  }
  ++group->memberCount;
  GNL2_LOG(3, "Added client %u to tunnel group %u", port, group->masterPortID);
  GNL2_WhenUnlocked(EnableJoined, port);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_TeamingClearTunnelSettings(uint32_t port, uint32_t client) {
  uint32_t flags = 0;
  if (hxk_PortFlagsGet(port, &flags) != HXK_OK) return HXK_BAD_PARAM;
  // Clearing a port that is no member succeeds, so callers may clear twice.
  if (!(flags & (kEndpointFlag | kClientFlag))) {
    GNL2_ALWAYS("Client %u is not initialized", port);
    return HXK_OK;
  }
  const uint32_t kind = client ? kClientFlag : kEndpointFlag;
  // Asking to clear a client that is really an endpoint, or the reverse, changes nothing.
  if (!(flags & kind)) return HXK_BAD_PARAM;
  hxk_PortFlagsClear(port, kind);
  GNL2_TunnelInfo* ti = GetTunnelInfo(port);
  if (ti == nullptr || ti->group == nullptr) return HXK_NOT_FOUND;
  // The slot is emptied before LeaveGroup frees the info, so no later lookup through the port can
  // reach freed memory.
  ozn_PortVoltaliteDataUnset(port, kTunnelSlot);
  LeaveGroup(port, ti, client != 0);
  if (Enabled(port)) hxk_PortAdvertiseUnicastAddr(port);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_GetUplinkByPortID(uint32_t port, uint32_t* uplink) {
  GNL2_TunnelInfo* ti = GetTunnelInfo(port);
  // The index is tested against the slot array before it is used. On HXK_NOT_FOUND the caller's
  // uplink is left untouched.
  if (ti == nullptr || ti->group == nullptr || ti->endpointIndex >= GNL2_TEAM_SLOTS) return HXK_NOT_FOUND;
  const uint32_t u = ti->group->uplink[ti->endpointIndex];
  if (u == 0) {
    GNL2_LOG(5, "No active uplinks in tunnel group:%u for endpoint:%u, port:%u", ti->group->masterPortID,
             unsigned(ti->endpointIndex), port);
    return HXK_NOT_FOUND;
  }
  *uplink = u;
  return HXK_OK;
}

uint32_t GNL2_TeamingUplinkLagState(GNL2_Hxknic* hxknic, uint32_t* uplink) {
  *uplink = 0;
  uint32_t type = 0, policy = 0;
  // The order matters, as the second call needs the uplink found by the first. Returns 2 when any
  // of the facts is not to be had, 1 for a plain uplink without IP-hash teaming, and 0 for a LAG
  // or IP-hash teaming.
  if (GNL2_GetUplinkByPortID(hxknic->portID, uplink) != HXK_OK || hxk_PortGetClientType(*uplink, &type) != HXK_OK ||
      hxk_TeamPolicyTypeGet(hxknic->portID, &policy) != HXK_OK)
    return 2;
  return type != HXK_PORT_CLIENT_LAG && policy != kPolicyIPHash ? 1 : 0;
}

// ---- start and stop ----

HXK_ReturnStatus GNL2_TeamingActivate() {
  // This comes first, so a failure here has nothing to undo and returns without calling
  // GNL2_TeamingDeactivate.
  HXK_ReturnStatus st =
      hxk_NetEventPortsetEventSubscribe(nullptr, kUplinksChange, GNL2TunnelUplinkChangeEventCB, nullptr,
                                        &gnl2ActiveUplinkChgEventHandle);
  if (st != HXK_OK) {
    gnl2ActiveUplinkChgEventHandle = nullptr;
    GNL2_ALWAYS_ERR(st, "Failed to subscribe uplink change event");
    return HXK_FAILURE;
  }
  struct {
    const char* name;
    hxk_NetEventPortCB cb;
    hxk_NetEventHandle* handle;
    const char* failure;
  } ports[] = {
      {"port.team.policy.change", GNL2TunnelPortPolicyChangeCB, &gnl2PortPolicyChangeHandle,
       "Failed to subscribe team policy change event"},
      {"port.team.output.uplink.change", GNL2PortOutputUplinkChangeCB, &gnl2OutputUplinkChangeEventHandle,
       "Failed to subscribe endpoint change event"},
      {HXK_PORT_EVENT_ENABLE, GNL2TunnelEnablePortEventCB, &gnl2EnableportEventHandle,
       "Failed to subscribe enable port event"},
  };
  for (auto& p : ports) {
    if ((st = hxk_NetEventPortEventSubscribe(0, p.name, p.cb, nullptr, p.handle)) == HXK_OK) continue;
    *p.handle = nullptr;
    GNL2_ALWAYS_ERR(st, "%s", p.failure);
    // Handles of events not reached yet are still null, so this unsubscribes just those already
    // made.
    GNL2_TeamingDeactivate();
    return HXK_FAILURE;
  }
  return HXK_OK;
}

void GNL2_TeamingDeactivate() {
  // Events are unsubscribed before the members are dropped, so the callbacks do not go on choosing
  // endpoints in groups that are being freed. The handles are then reset, so a second call
  // unsubscribes nothing twice.
  if (gnl2ActiveUplinkChgEventHandle != nullptr) hxk_NetEventPortsetEventUnsubscribe(gnl2ActiveUplinkChgEventHandle);
  for (hxk_NetEventHandle* h : {&gnl2PortPolicyChangeHandle, &gnl2OutputUplinkChangeEventHandle, &gnl2EnableportEventHandle})
    if (*h != nullptr) hxk_NetEventPortEventUnsubscribe(*h);
  gnl2ActiveUplinkChgEventHandle = gnl2PortPolicyChangeHandle = gnl2OutputUplinkChangeEventHandle =
      gnl2EnableportEventHandle = nullptr;
  hxk_PortsetForAllPortsets(0, DropLeftMembers, nullptr);
}
