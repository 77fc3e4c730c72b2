// Teaming on the way out: the packet dispatchers that pick a port's uplink,
// team output with its fallback, output-uplink pins and overrides, the
// reverse filters of guest ports and the address advertisement world.
#include <cstdio>
#include <mutex>

#include "ozn_rarp.h"
#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"
#include "vs_mcast.h"
#include "vswitch_int.h"

namespace {

// ---- packet dispatchers ----

PktDispatcherEntry pktDispatcherTable[8];
// Guards pktDispatcherTable. It holds kNoLock until PktDispatcher_Init creates it, and goes back
// to kNoLock after cleanup, which is how PktDispatcher_Cleanup tells whether there is anything to
// tear down.
hxk_Spinlock pktDispatcherLock = kNoLock;

// The policy's active limit capped by the uplinks that are up; a limit of 0 counts as 1. With
// maxActive 0 and numUp 3 the result is 1, with maxActive 4 and numUp 2 it is 2. The result is 0
// just when no uplink is up, so callers test for 0 before they divide by it.
uint32_t ActiveN(const VSwitchPortData* port) {
  uint32_t max = port->frp.maxActive ? port->frp.maxActive : 1;
  return max < port->frp.numUp ? max : port->frp.numUp;
}

// Drops the lowest bit of the port ID, takes the next eight bits and reduces them modulo n. A port
// ID ending in 0x06 gives 3, so with n = 2 it lands on upList[1]. The caller must pass a nonzero n
// that does not exceed numUp.
uint32_t ByPortID(const VSwitchPortData* port, uint32_t n) {
  return port->frp.upList[((port->portID >> 1) & 0xff) % n];
}

// Route-by-originating-port on the enhanced datapath places vNICs by NUMA.
bool QuillanPlaces(const VSwitch* vs, const VSwitchPortData* port) {
  return port->frp.loadBalance == TEAM_FRP_TYPE_LB_SRCID && vs != nullptr && vs->ps != nullptr &&
         hxk_QuillanIsEnabled(vs->ps);
}

// Gives the filter back for ports with a nonzero client type, the VSP_SPF flag or the service
// flag. For other ports it returns null, which TeamVS_UpdateReverseFilter takes as "install
// nothing".
hxk_IOChainFn FilterFor(VSwitchPortData* port, hxk_IOChainFn fn) {
  if (port == nullptr) return nullptr;
  hxk_Bool service = HXK_FALSE;
  hxk_PortFlagIsSet(port->portID, HXK_PORT_FLAG_SERVICE, &service);
  if (port->clientType != 0 || (port->flags & VSP_SPF) || service) return fn;
  return nullptr;
}

HXK_ReturnStatus Send(VSwitchPortData* port, hxk_PktList* list, uint32_t uplink, const char* tag) {
  (void)port;
  // Capture runs before the output call, so the trace holds the list as the dispatcher chose to
  // send it, together with the chosen uplink.
  if (hxk_PktCapIsEnabled()) hxk_PktCapPktlist(list, HXK_PKTCAP_POINT_OUTPUT, tag, uplink);
  return TeamVSPortOutput(uplink, list);
}

// Per-frame spreading for IP-hash and source-MAC teaming.
HXK_ReturnStatus TeamOutputPerFrame(VSwitchPortData* port, hxk_PktList* list, uint32_t n) {
  const uint32_t lb = port->frp.loadBalance;
  // HashScheduler serves both hash policies, so the policy is read again here to pick the hash
  // input; a policy with no per-frame hash is refused before a frame is taken off the list.
  if (lb != TEAM_FRP_TYPE_LB_IP && lb != TEAM_FRP_TYPE_LB_SRCMAC) return HXK_NOT_IMPLEMENTED;
  // Maps one frame to an index below n in upList. A frame whose headers can't be found or read
  // gets index 0, so it still goes out on the first active uplink.
  auto index = [&](hxk_Pkt* pkt) -> uint32_t {
    uint8_t buf[OZN_IPV6_HLEN];
    const uint8_t* h = nullptr;
    hxk_PktHeaderEntry e{};
    // The last bytes of both addresses pick the uplink.
    if (lb == TEAM_FRP_TYPE_LB_IP) {
      if (hxk_PktHeaderFind(pkt, 1, HXK_PKT_HDR_CLASS_L3, 1, &e, nullptr) != HXK_OK) return 0;
      // The comparison keeps the unsigned subtraction from wrapping when the entry has no end
      // beyond its start; length 0 then fails the minimum header checks below.
      uint32_t len = e.nextOffset > e.offset ? e.nextOffset - e.offset : 0;
      if (e.type == HXK_PKT_HDR_IPV4) {
        if (len < OZN_IPV4_HLEN || ozn_PktFrameDataGet(pkt, e.offset, OZN_IPV4_HLEN, &h, buf, sizeof buf) != HXK_OK)
          return 0;
        const auto* ip = OZN_HdrAt<OZN_IPv4Hdr>(h);
        // XOR makes the choice the same for both directions of a flow. Addresses ending in .5 and
        // .8 give 13, which with two uplinks is index 1.
        return (ip->src.b[3] ^ ip->dst.b[3]) % n;
      }
      if (e.type == HXK_PKT_HDR_IPV6) {
        if (len < OZN_IPV6_HLEN || ozn_PktFrameDataGet(pkt, e.offset, OZN_IPV6_HLEN, &h, buf, sizeof buf) != HXK_OK)
          return 0;
        const auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(h);
        return (ip6->src[15] ^ ip6->dst[15]) % n;
      }
      return 0;
    }
    uint64_t attr = 0;
    // A source address recorded on the packet takes precedence over the one in the frame; an
    // attribute value of 0 is treated as not set. Byte 5 is the last byte of a six-byte MAC.
    if (ozn_PktAttrGet(pkt, origMacVlanAttrPktHandle, &attr) == HXK_OK && attr) {
      uint8_t b[8];
      std::memcpy(b, &attr, 8);
      return b[5] % n;
    }
    if (ozn_PktFrameDataGet(pkt, 0, OZN_ETH_HLEN, &h, buf, sizeof buf) != HXK_OK) return 0;
    return OZN_HdrAt<OZN_EthHdr>(h)->src[OZN_ETH_ALEN - 1] % n;
  };
  HXK_ReturnStatus st = HXK_OK;
  // UINT32_MAX marks that no run has been started, as a real index is below n.
  uint32_t last = UINT32_MAX;
  hxk_PktList run;
  hxk_PktListInit(&run);
  // Groups neighbouring frames with the same index into one output call and keeps their order.
  // Indexes 0, 0, 1, 0 make three calls: two frames on uplink 0, one on uplink 1, one on uplink 0.
  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list)) {
    uint32_t i = index(pkt);
    if (last != UINT32_MAX && i != last) {
      hxk_PktListFlagSet(&run, 1);
      st = TeamVSPortOutput(port->frp.upList[last], &run);
      // Frees whatever the output call left in the run, so that the same list head can start the
      // next run empty.
      hxk_PktListReleaseAllPkts(&run);
    }
    last = i;
    hxk_PktListAppendPkt(&run, pkt);
  }
  // The loop sends a run when the index changes, so the last run is still waiting here. An input
  // list with no frames leaves last at its start value and sends nothing.
  if (last != UINT32_MAX) {
    hxk_PktListFlagSet(&run, 1);
    st = TeamVSPortOutput(port->frp.upList[last], &run);
    hxk_PktListReleaseAllPkts(&run);
  }
  return st;
}

// A pin set for the port-ID reason, such as the NUMA choice, wins over the port-ID arithmetic.
// Without one the answer comes from the active uplinks, and the call fails when none is up.
HXK_ReturnStatus PortIDGetUplink(VSwitchPortData* p, uint32_t* out) {
  if (p->outputReason.load() == TEAM_OUTPUT_PORTID && p->outputUplink.load()) {
    *out = p->outputUplink.load();
    return HXK_OK;
  }
  uint32_t n = ActiveN(p);
  if (n == 0) return HXK_FAILURE;
  *out = ByPortID(p, n);
  return HXK_OK;
}
// Explicit failover uses the first entry of upList, so the order of that list is the order of
// preference.
HXK_ReturnStatus FailoverGetUplink(VSwitchPortData* p, uint32_t* out) {
  if (p->frp.numUp == 0) return HXK_FAILURE;
  *out = p->frp.upList[0];
  return HXK_OK;
}
// Hash policies have no single uplink per port, so they report 0 with success.
// TeamVS_IsUplinkPortMatch reads that 0 as "any uplink fits".
HXK_ReturnStatus HashGetUplink(VSwitchPortData*, uint32_t* out) {
  *out = 0;
  return HXK_OK;
}
// A pin decides first. Without one, HXK_NOT_FOUND tells that the port hashes by IP and has no
// fixed uplink, while HXK_FAILURE means that the policy gives a tunnel port nothing to use.
HXK_ReturnStatus TunnelGetUplink(VSwitchPortData* p, uint32_t* out) {
  if ((*out = p->outputUplink.load())) return HXK_OK;
  return p->frp.loadBalance == TEAM_FRP_TYPE_LB_IP ? HXK_NOT_FOUND : HXK_FAILURE;
}
// Shared by the slots that depend on a pin. On HXK_NOT_FOUND the output has already been set to 0.
HXK_ReturnStatus PinnedGetUplink(VSwitchPortData* p, uint32_t* out) {
  return (*out = p->outputUplink.load()) ? HXK_OK : HXK_NOT_FOUND;
}

HXK_ReturnStatus PortIDScheduler(VSwitchPortData* p, hxk_PktList* l) {
  uint32_t u;
  if (HXK_ReturnStatus st = PortIDGetUplink(p, &u); st != HXK_OK) return st;
  return Send(p, l, u, "PktDispatcher_PortIDScheduler");
}
HXK_ReturnStatus FailoverScheduler(VSwitchPortData* p, hxk_PktList* l) {
  uint32_t u;
  if (HXK_ReturnStatus st = FailoverGetUplink(p, &u); st != HXK_OK) return st;
  return Send(p, l, u, "PktDispatcher_FailoverScheduler");
}
// Used by the IP-hash and source-MAC slots alike. The zero check has to come first because
// TeamOutputPerFrame takes each hash modulo n.
HXK_ReturnStatus HashScheduler(VSwitchPortData* p, hxk_PktList* l) {
  uint32_t n = ActiveN(p);
  if (n == 0) return HXK_FAILURE;
  return TeamOutputPerFrame(p, l, n);
}
// Sends on the pinned uplink if there is one, else spreads per frame under IP hash. TunnelTx
// follows the same order, so the reported uplinks agree with those used for sending.
HXK_ReturnStatus TunnelScheduler(VSwitchPortData* p, hxk_PktList* l) {
  if (uint32_t u = p->outputUplink.load()) return Send(p, l, u, "PktDispatcher_TunnelScheduler");
  if (p->frp.loadBalance == TEAM_FRP_TYPE_LB_IP) return HashScheduler(p, l);
  return HXK_FAILURE;
}
// Load-based teaming sends just on its pin and has no fallback to the port-ID arithmetic here;
// TeamVS_PolicyEnablePort and TeamVSNetOutputUplinkUpdate are what set that pin.
HXK_ReturnStatus LBTScheduler(VSwitchPortData* p, hxk_PktList* l) {
  uint32_t u = p->outputUplink.load();
  if (!u) return HXK_NOT_FOUND;
  return Send(p, l, u, "PktDispatcher_LBTScheduler");
}
HXK_ReturnStatus SIBRELScheduler(VSwitchPortData* p, hxk_PktList* l) {
  uint32_t u = p->outputUplink.load();
  if (!u) return HXK_NOT_FOUND;
  return Send(p, l, u, "PktDispatcher_SIBRELScheduler");
}
// An override whose uplink is absent leaves the pin at 0 while the reason stays, so output fails
// with HXK_NOT_FOUND instead of leaking onto another uplink.
HXK_ReturnStatus OverrideScheduler(VSwitchPortData* p, hxk_PktList* l) {
  uint32_t u = p->outputUplink.load();
  if (!u) return HXK_NOT_FOUND;
  return Send(p, l, u, "PktDispatcher_OverrideScheduler");
}

// Turns teaming choices into physical uplinks. On entry *count is the room in out, on success the
// number of IDs written. Plain uplinks are copied as they are and *kind keeps the caller's value;
// a single LAG is replaced by its live members and *kind is worked out anew.
HXK_ReturnStatus MapToPNics(VSwitch* vs, const uint32_t* ids, uint32_t nIds, uint32_t* out, uint32_t* count,
                            uint32_t* kind) {
  uint32_t cap = *count;
  bool lag = false;
  for (uint32_t i = 0; i < nIds; ++i) {
    uint32_t type = 0;
    if (HXK_ReturnStatus st = hxk_PortGetClientType(ids[i], &type); st != HXK_OK) return st;
    if (type == HXK_PORT_CLIENT_UPLINK) {
      // The bound check drops IDs that don't fit but the loop goes on, since a later ID may still
      // turn out to be a LAG.
      if (i < cap) out[i] = ids[i];
    } else {
      // An ID whose client type is not an uplink is taken for a LAG port; the lookup below
      // confirms it by asking for its LAG record.
      lag = true;
    }
  }
  if (!lag) {
    *count = cap < nIds ? cap : nIds;
    return HXK_OK;
  }
  // One LAG is expected to be the sole choice, so a LAG together with other IDs is refused rather
  // than partly expanded.
  if (nIds >= 2) {
    TEAM_LOG(1, "Not supported teaming policy, output uplink contains LACP LAG and input data has %d uplinks\n",
             int(nIds));
    return HXK_NOT_SUPPORTED;
  }
  VSUplink* l = vs ? TeamVS_FindUplinkByPortID(vs, ids[0]) : nullptr;
  TeamLagInfo* li = l ? l->lagInfo.load() : nullptr;
  if (li == nullptr) return HXK_NOT_FOUND;
  uint32_t n = 0;
  // Walks the switch's uplinks for those that carry the same lagId and have their member link up.
  // The LAG's own record shares that ID, hence the u != l test.
  for (VSUplink* u = vs->team.uplinkList.load(); u && n < cap; u = u->next.load()) {
    TeamLagInfo* mi = u->lagInfo.load();
    if (u != l && mi && mi->lagId == li->lagId && mi->memberLinkUp) out[n++] = u->portID;
  }
  *count = n;
  *kind = n == 0 ? TEAM_TX_NONE : (n == 1 ? TEAM_TX_SINGLE : TEAM_TX_IPHASH);
  return HXK_OK;
}

// Sets the kind before mapping because MapToPNics may replace it: a LAG with three live members
// comes back as TEAM_TX_IPHASH, one with no live member as TEAM_TX_NONE.
HXK_ReturnStatus SingleTx(VSwitchPortData* p, HXK_ReturnStatus (*get)(VSwitchPortData*, uint32_t*), uint32_t* ids,
                          uint32_t* count, uint32_t* kind) {
  uint32_t u;
  if (HXK_ReturnStatus st = get(p, &u); st != HXK_OK) return st;
  *kind = TEAM_TX_SINGLE;
  return MapToPNics(p->vswitch, &u, 1, ids, count, kind);
}
// Applies the same limit as ActiveN and a further cap of eight. With numUp 10 and maxActive 9 it
// passes eight IDs on; with maxActive 0 it passes one.
HXK_ReturnStatus ListTx(VSwitchPortData* p, uint32_t kindValue, uint32_t* ids, uint32_t* count, uint32_t* kind) {
  uint32_t m = p->frp.numUp;
  uint32_t max = p->frp.maxActive ? p->frp.maxActive : 1;
  if (m > 8) m = 8;
  if (m > max) m = max;
  *kind = kindValue;
  return MapToPNics(p->vswitch, p->frp.upList, m, ids, count, kind);
}

HXK_ReturnStatus PortIDTx(VSwitchPortData* p, uint32_t* i, uint32_t* c, uint32_t* k) { return SingleTx(p, PortIDGetUplink, i, c, k); }
HXK_ReturnStatus FailoverTx(VSwitchPortData* p, uint32_t* i, uint32_t* c, uint32_t* k) { return SingleTx(p, FailoverGetUplink, i, c, k); }
HXK_ReturnStatus IpHashTx(VSwitchPortData* p, uint32_t* i, uint32_t* c, uint32_t* k) { return ListTx(p, TEAM_TX_IPHASH, i, c, k); }
HXK_ReturnStatus SrcMacTx(VSwitchPortData* p, uint32_t* i, uint32_t* c, uint32_t* k) { return ListTx(p, TEAM_TX_SRCMAC, i, c, k); }
HXK_ReturnStatus TunnelTx(VSwitchPortData* p, uint32_t* i, uint32_t* c, uint32_t* k) {
  if (p->outputUplink.load()) return SingleTx(p, PinnedGetUplink, i, c, k);
  if (p->frp.loadBalance == TEAM_FRP_TYPE_LB_IP) return ListTx(p, TEAM_TX_IPHASH, i, c, k);
  return HXK_FAILURE;
}
HXK_ReturnStatus PinnedTx(VSwitchPortData* p, uint32_t* i, uint32_t* c, uint32_t* k) { return SingleTx(p, PinnedGetUplink, i, c, k); }

hxk_IOChainFn PerListFilter(VSwitchPortData* p) { return FilterFor(p, TeamVS_ReverseFilterPerList); }
hxk_IOChainFn OverrideFilter(VSwitchPortData* p) { return FilterFor(p, TeamVS_OverrideReverseFilterPerList); }
hxk_IOChainFn SrcMacFilter(VSwitchPortData* p) { return FilterFor(p, TeamVS_ReverseFilterLBSrcMAC); }
hxk_IOChainFn NoFilter(VSwitchPortData*) { return nullptr; }

// The position in this array is the slot number. PktDispatcher_Get has those numbers written out
// in its switch, so reordering rows here would give ports the wrong scheduler and filter.
const struct {
  const char* name;
  PktDispatcherOps ops;
} kDispatchers[8] = {
    {"PKT_DISPATCHER_PORTID", {PortIDGetUplink, PerListFilter, PortIDScheduler, PortIDTx}},
    {"PKT_DISPATCHER_FAILOVER", {FailoverGetUplink, PerListFilter, FailoverScheduler, FailoverTx}},
    {"PKT_DISPATCHER_IPHASH", {HashGetUplink, NoFilter, HashScheduler, IpHashTx}},
    {"PKT_DISPATCHER_SRCMAC", {HashGetUplink, SrcMacFilter, HashScheduler, SrcMacTx}},
    {"PKT_DISPATCHER_TUNNEL", {TunnelGetUplink, PerListFilter, TunnelScheduler, TunnelTx}},
    {"PKT_DISPATCHER_LBT", {PinnedGetUplink, PerListFilter, LBTScheduler, PinnedTx}},
    {"PKT_DISPATCHER_SIBREL", {PinnedGetUplink, PerListFilter, SIBRELScheduler, PinnedTx}},
    {"PKT_DISPATCHER_OVERRIDE", {PinnedGetUplink, OverrideFilter, OverrideScheduler, PinnedTx}},
};

// Copies the ops into the slot under the lock and stamps the slot with a module ID, which is what
// marks it as taken. The caller has to pass a slot below eight, as it is not checked here.
HXK_ReturnStatus PktDispatcher_Register(const char* name, const PktDispatcherOps* ops, uint32_t slot) {
  if (ops->GetUplink == nullptr || ops->ReverseFilter == nullptr || ops->Scheduler == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Fail to regeter packet dispatcher for any ops can not be NULL.\n");
    return HXK_BAD_PARAM;
  }
  hxk_SpinlockLockIgnoreDeathPending(pktDispatcherLock);
  pktDispatcherTable[slot].ops = *ops;
  hxk_NameInitialize(&pktDispatcherTable[slot].name, name);
  pktDispatcherTable[slot].moduleID = hxk_ModuleCurrentID();
  hxk_SpinlockUnlock(pktDispatcherLock);
  return HXK_OK;
}

// Empties the slot and sets moduleID to 0xffffffff, the value PktDispatcher_Get tests to tell a
// free slot.
void PktDispatcher_Unregister(uint32_t slot) {
  hxk_SpinlockLockIgnoreDeathPending(pktDispatcherLock);
  pktDispatcherTable[slot].ops = {};
  hxk_NameInitialize(&pktDispatcherTable[slot].name, "");
  pktDispatcherTable[slot].moduleID = 0xffffffffu;
  hxk_SpinlockUnlock(pktDispatcherLock);
}

// ---- output uplink pins ----

void AfterPinChange(VSwitch* vs, VSwitchPortData* port, uint32_t uplink, uint32_t reason) {
  // Clears the dispatcher first so that a failed lookup leaves none behind. A new one must be in
  // place before the reverse filter is rebuilt, because TeamVS_UpdateReverseFilter asks the port's
  // dispatcher which filter to install.
  port->dispatcher = nullptr;
  PktDispatcherEntry* e = nullptr;
  if (PktDispatcher_Get(port->portID, &e) == HXK_OK) port->dispatcher = e;
  // A disabled port just gets its new dispatcher; filter and announcements follow when the policy
  // is enabled. For an enabled port the addresses are announced again so that the physical network
  // can learn them behind the new uplink.
  if (port->flags & VSP_ENABLED) {
    TeamVS_UpdateReverseFilter(port);
    TeamVS_AdvertiseUnicastAddr(vs, port, 0);
  }
  uint32_t rec[2] = {uplink, reason};
  hxk_NetEventPortEventPost(port->portID, "port.team.output.uplink.change", rec);
}

// The same text could match more than one kind of name, so the order matters: LAG name first, then
// uplink port name, then uplink name.
VSUplink* ResolveName(hxk_Portset* ps, VSwitch* vs, const char* name) {
  if (VSUplink* u = TeamVS_FindUplinkByLagName(vs, name)) return u;
  if (VSUplink* u = TeamVS_FindUplinkByPortName(vs, name)) return u;
  (void)ps;
  return TeamVS_FindUplinkByName(vs, name);
}

// Builds a 24-byte event record: the name pointer at 0, the port ID at 8, a byte of 1 at 12 and a
// 32-bit 1 at 16, the rest zero. The pointer is stored and not the text, so the name must stay
// valid while the event is handled.
void PostTransition(hxk_Portset* ps, const char* name, uint32_t portID) {
  uint8_t rec[24] = {};
  std::memcpy(rec, &name, 8);
  std::memcpy(rec + 8, &portID, 4);
  rec[12] = 1;
  uint32_t one = 1;
  std::memcpy(rec + 16, &one, 4);
  hxk_NetEventPortsetEventPost(ps, "vswitch.team.uplink.transition", rec);
}

// State passed through hxk_PortsetForAllPorts to OverrideCB. The callback sets changed, and
// TeamVSCheckOverride reads it after the walk to decide whether to post the closing event.
struct OverrideWalk {
  VSUplink* uplink;  // null: any found uplink
  bool changed;
  VSwitch* vs;
};

// Tries to bring a port back to the uplink named in its override. Ports that don't qualify, and
// those where the pin is refused, also return HXK_OK.
HXK_ReturnStatus OverrideCB(hxk_Portset* ps, hxk_PortID portID, void* data) {
  auto* w = static_cast<OverrideWalk*>(data);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || !(port->flags & VSP_MARROW) || TeamVSIsUplinkOrLag(port) || !port->overrideUplinkName[0])
    return HXK_OK;
  VSUplink* u = ResolveName(ps, w->vs, port->overrideUplinkName);
  if (u == nullptr || (w->uplink && u != w->uplink)) return HXK_OK;
  // A port already pinned to this uplink is left alone; otherwise each check would rebuild its
  // filter, announce its addresses and post events again.
  if (port->outputReason.load() == TEAM_OUTPUT_OVERRIDE && port->outputUplink.load() == u->portID) return HXK_OK;
  if (TeamVS_NetOutputUplinkSet(w->vs, port, u->portID, TEAM_OUTPUT_OVERRIDE) != HXK_OK) return HXK_OK;
  if (!(u->flags.load() & VSUPLINK_LAG)) PostTransition(ps, port->overrideUplinkName, portID);
  TeamVSActiveUplinksChanged(ps, portID, false);
  w->changed = true;
  return HXK_OK;
}

// ---- reverse filters ----

bool AllOneLag(VSwitch* vs) {
  // Holds the LAG name that uplinks looked at later have to match. The result lets
  // TeamVS_UpdateReverseFilter do without a filter when the uplinks form one logical link; any
  // doubt, such as a failed LACP query, gives false and keeps the filter.
  std::string lag;
  for (VSUplink* u = vs->team.uplinkList.load(); u; u = u->next.load()) {
    if (u->flags.load() & VSUPLINK_LAG) {
      if (!lag.empty()) return false;
      TeamLagInfo* li = u->lagInfo.load();
      if (li == nullptr) return false;
      lag = li->lagName;
      continue;
    }
    uint8_t info[HXK_LACP_LAG_INFO_LEN] = {};
    uint32_t member = 0;
    if (hxk_LACPGetLAGInfo(u->portID, info) != HXK_OK) return false;
    // The first four bytes of the LACP record are zero for an uplink that belongs to no LAG, and
    // the name starts at offset 8.
    std::memcpy(&member, info, 4);
    if (member == 0) return false;
    const char* name = reinterpret_cast<const char*>(info + 8);
    if (lag.empty()) lag = name;
    else if (lag != name) return false;
  }
  return true;
}

// Clears the stored handle when the chain drops the filter on its own. The exchange takes effect
// just when the port still holds this handle, so a newer filter's handle is not wiped. When
// TeamVS_RemoveReverseFilter started the removal, the handle is already null and nothing happens.
void TeamVSReverseFilterIOChainRemoveCB(hxk_IOChainHandle self, hxk_PortID portID, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return;
  hxk_IOChainHandle expected = self;
  port->reverseFilterHandle.compare_exchange_strong(expected, nullptr);
}

bool IsMirrorCopy(hxk_Pkt* pkt) { return Mirror_PktIsMirrored(pkt); }

void CountDrops(hxk_IOChainHandle self, hxk_PktList* drops) {
  if (hxk_PktListIsEmpty(drops)) return;
  // The count has to be taken before the packets are released, since the release empties the list.
  hxk_IOChainStatInc(self, HXK_IOCHAIN_STAT_DROPPED, hxk_PktListGetCount(drops));
  hxk_PktListReleaseAllPkts(drops);
}

// Accepts a packet that came in by another link of the expected LAG. Either the expected port is
// the LAG itself and its bitmap contains the source's member index (index 3 tests bit value 8), or
// both ports are members with the same lagId. The limit of 64 keeps the shift within the 64-bit
// map.
bool LagKeeps(VSwitchPortData* expected, VSwitchPortData* src) {
  if (expected == nullptr || src == nullptr) return false;
  if ((expected->lagFlags & VSUPLINK_LAG) && src->lagMemberIndex < 64 &&
      (expected->lagMemberMap & (1ull << src->lagMemberIndex)))
    return true;
  return (expected->lagFlags & VSUPLINK_LAG_MEMBER) && (src->lagFlags & VSUPLINK_LAG_MEMBER) &&
         expected->lagId == src->lagId;
}

// The per-list decision shared by the port-ID style and the override filter.
HXK_ReturnStatus PerList(hxk_IOChainHandle self, hxk_PortID portID, hxk_PktList* list, bool override) {
  // Decides for the whole list by its first packet. Returning HXK_OK with the list untouched lets
  // the packets through; dropping means taking them off the list. An unknown port, an empty list
  // or a port with no uplink to compare against lets everything pass.
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  // The two filters need different input: the override filter compares with the pin, the other
  // with the policy's list of active uplinks.
  if (override ? port->outputUplink.load() == 0 : port->frp.numUp == 0) return HXK_OK;
  hxk_Bool service = HXK_FALSE;
  hxk_PortFlagIsSet(portID, HXK_PORT_FLAG_SERVICE, &service);
  hxk_Pkt* first = hxk_PktListGetFirstPkt(list);
  if (first == nullptr) return HXK_OK;
  const bool promisc = port->ethFRP.flags & HXK_ETH_FILTER_PROMISC;
  // Mirrored copies are meant to reach the port whatever uplink they came from; on a promiscuous
  // port they still go through the check.
  if (IsMirrorCopy(first) && !promisc) return HXK_OK;
  VSwitch* vs = port->vswitch;
  hxk_PktList keep;
  hxk_PktListInit(&keep);
  hxk_PortID src = hxk_PktSrcPortIDGet(first);
  // With source 0 there is no uplink to compare, so the code goes straight on to the dropping loop
  // below.
  if (src != 0) {
    int uplink = 0;
    // Traffic from another port of the switch did not come in through an uplink, so the reverse
    // check does not apply to it.
    if (hxk_PortIsUplink(src, &uplink) != HXK_OK || !uplink) return HXK_OK;
    uint64_t svc = 0;
    if (!override && ozn_PktAttrGet(first, svcTxPktAttrHandle, &svc) == HXK_OK && (svc & (1ull << 33))) return HXK_OK;
    if (service && (vsStatsFlags & VS_STATS_FLAG_SERVICE_PORT)) vs->spStats.rxToSrvPort += hxk_PktListGetCount(list);
    PktDispatcherEntry* d = port->dispatcher.load();
    uint32_t expected = 0;
    if (d && d->ops.GetUplink && d->ops.GetUplink(port, &expected) == HXK_OK) {
      // The list passes when it arrived on the uplink this port would send on. Copies of a flooded
      // frame that come in through the other uplinks fail this test, so the guest sees the frame
      // once.
      if (expected == src) return HXK_OK;
      VSwitchPortData* a = VSPort(expected);
      if (LagKeeps(a, VSPort(src))) return HXK_OK;
    }
  }
  hxk_PktList drops;
  hxk_PktListInit(&drops);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    uint64_t team = 0;
    // On a service port, packets with bit 0 of the team attribute set are kept in spite of the
    // wrong uplink; the others are dropped.
    if (service && ozn_PktAttrGet(p, teamPktAttrHandle, &team) == HXK_OK && (team & 1)) {
      if (vsStatsFlags & VS_STATS_FLAG_SERVICE_PORT) vs->spStats.rxRpfOverride++;
      hxk_PktListAppendPkt(&keep, p);
      continue;
    }
    hxk_PktListAppendPkt(&drops, p);
  }
  CountDrops(self, &drops);
  // The loop has emptied the list, so putting the kept packets back leaves exactly the survivors
  // for the rest of the chain.
  hxk_PktListAppend(list, &keep);
  return HXK_OK;
}

// ---- advertisement ----

struct PortAdvEntry {
  // Links of the advertisement list, which is guarded by portAdvListLock. New entries are added at
  // the tail, and the world also scans from there.
  PortAdvEntry* next;
  PortAdvEntry* prev;
  // The port is remembered by ID and not by pointer. The world looks it up again before sending,
  // so a port that has gone since then is noticed.
  uint32_t portID;
  // sendCount counts the world's scans of this entry, not the frames sent. fibPrev and fibNext
  // hold the last two steps of the growing interval; clearing active asks the world to free the
  // entry.
  uint8_t active, force, sendCount, fibPrev, fibNext;
  // Fixed when the entry is created; it selects which set of runtime options governs the entry's
  // duration and rate limit.
  bool override;
};

hxk_Spinlock portAdvListLock = kNoLock;
PortAdvEntry* portAdvHead;
PortAdvEntry* portAdvTail;
// A value of 0 means that no world is running; wakeup and cleanup both test for it.
hxk_WorldID advWorldID;
std::atomic<uint8_t> advWorldExit{0};
uint32_t advDueCount;

// Also clears the entry's own links, so a caller walking the list must save the neighbour first.
// Callers hold portAdvListLock.
void AdvUnlink(PortAdvEntry* e) {
  if (e->prev) e->prev->next = e->next;
  else portAdvHead = e->next;
  if (e->next) e->next->prev = e->prev;
  else portAdvTail = e->prev;
  e->next = e->prev = nullptr;
}

void AdvAppend(PortAdvEntry* e) {
  e->prev = portAdvTail;
  e->next = nullptr;
  if (portAdvTail) portAdvTail->next = e;
  else portAdvHead = e;
  portAdvTail = e;
}

void TeamVSAdvertiseAllUnicastAddrs(VSwitch* vs, VSwitchPortData* port) {
  vs->rarpPktsSent++;
  if (VSLearningOn(vs)) {
    // The port's entry list belongs to the learning tables, so the guard is held for the whole
    // walk. With learning on, the port may stand for several addresses; without it, its own
    // unicast address is the one to announce.
    LearnGuard g(vs, true);
    for (VSwitchLookupEntry* e = port->entryList.head; e; e = e->portLink)
      if (e->kind == VS_ENTRY_MAC && (e->ageFlags & 1)) OZNARP_SendRARP(port->portID, e->mac);
  } else {
    OZNARP_SendRARP(port->portID, port->ethFRP.unicastAddr);
  }
  Quillan_SendRARP(port->portID);
}

}  // namespace

// ---- dispatcher table ----

HXK_ReturnStatus PktDispatcher_Init() {
  std::memset(pktDispatcherTable, 0, sizeof pktDispatcherTable);
  // Zeroed memory would not read as free, because the free marker is 0xffffffff, so each slot is
  // marked separately.
  for (auto& e : pktDispatcherTable) e.moduleID = 0xffffffffu;
  HXK_ReturnStatus st = VSCreateLock("pktDispatcherLock", HXK_SPINLOCK, HXK_INVALID_LOCK_DOMAIN_ID, 0xffff,
                                     &pktDispatcherLock);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Lock PktDispatcher creation failed %s\n", hxk_StatusToString(st));
    return st;
  }
  for (uint32_t i = 0; i < 8; ++i) {
    // A failed registration undoes the earlier ones: if slot 3 fails, slots 2, 1 and 0 are cleared
    // in that order, then the lock is destroyed and set to kNoLock so that a later cleanup does
    // nothing.
    if ((st = PktDispatcher_Register(kDispatchers[i].name, &kDispatchers[i].ops, i)) != HXK_OK) {
      while (i--) PktDispatcher_Unregister(i);
      hxk_SpinlockDestroy(pktDispatcherLock);
      pktDispatcherLock = kNoLock;
      return st;
    }
  }
  return HXK_OK;
}

void PktDispatcher_Cleanup() {
  // Makes the call a no-op when Init did not succeed or cleanup has already run.
  if (!VSLockValid(pktDispatcherLock)) return;
  for (uint32_t i = 0; i < 8; ++i) PktDispatcher_Unregister(i);
  hxk_SpinlockLockIgnoreDeathPending(pktDispatcherLock);
  std::memset(pktDispatcherTable, 0, sizeof pktDispatcherTable);
  hxk_SpinlockUnlock(pktDispatcherLock);
  hxk_SpinlockDestroy(pktDispatcherLock);
  pktDispatcherLock = kNoLock;
}

// Picks the slot for a port: a pin's reason decides first, and the load-balance policy counts just
// when the reason has no case of its own. On success *out points into the shared table, not to a
// copy; on HXK_NOT_FOUND it is left untouched.
HXK_ReturnStatus PktDispatcher_Get(uint32_t portID, PktDispatcherEntry** out) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  int slot = -1;
  switch (port->outputReason.load()) {
    case TEAM_OUTPUT_TUNNEL:
      slot = 4;
      break;
    case TEAM_OUTPUT_PORTID:
      slot = 0;
      break;
    case TEAM_OUTPUT_LBT:
      slot = 5;
      break;
    case TEAM_OUTPUT_SIBREL:
      slot = 6;
      break;
    case TEAM_OUTPUT_OVERRIDE:
      slot = 7;
      break;
    default:
      switch (port->frp.loadBalance) {
        case TEAM_FRP_TYPE_LB_IP: slot = 2; break;
        case TEAM_FRP_TYPE_LB_SRCMAC: slot = 3; break;
        case TEAM_FRP_TYPE_LB_SRCID: slot = 0; break;
        case TEAM_FRP_TYPE_FO_EXPLICIT: slot = 1; break;
        case TEAM_FRP_TYPE_LB_LBT: slot = 5; break;
        default: return HXK_NOT_FOUND;
      }
  }
  hxk_SpinlockLockIgnoreDeathPending(pktDispatcherLock);
  bool free = pktDispatcherTable[slot].moduleID == 0xffffffffu;
  if (!free) *out = &pktDispatcherTable[slot];
  hxk_SpinlockUnlock(pktDispatcherLock);
  return free ? HXK_NOT_FOUND : HXK_OK;
}

// Common last step for the schedulers. No uplink, an unknown port or a port that may not pass
// traffic gives HXK_OK without sending, and the packets stay on the caller's list for the caller
// to release.
HXK_ReturnStatus TeamVSPortOutput(uint32_t uplinkPortID, hxk_PktList* list) {
  if (uplinkPortID == VS_PORT_ID_NONE) return HXK_OK;
  VSwitchPortData* up = VSPort(uplinkPortID);
  if (up == nullptr || !Mirror_PortInputOutputOK(up)) return HXK_OK;
  return hxk_PortOutput(uplinkPortID, list, 1);
}

// ---- team output ----

HXK_ReturnStatus TeamVS_Output(VSwitchPortData* port, hxk_PktList* list) {
  VSwitch* vs = port->vswitch;
  hxk_Bool service = HXK_FALSE;
  hxk_PortFlagIsSet(port->portID, HXK_PORT_FLAG_SERVICE, &service);
  const bool stats = vsStatsFlags & VS_STATS_FLAG_SERVICE_PORT;
  // The port whose teaming policy is applied. It differs from the calling port just when a service
  // port sends on behalf of another one.
  VSwitchPortData* use = port;
  if (service) {
    hxk_Pkt* first = hxk_PktListGetFirstPkt(list);
    if (first == nullptr) return HXK_FAILURE;
    if (stats) vs->spStats.txFromSrvPort++;
    uint64_t svc = 0;
    bool has = ozn_PktAttrGet(first, svcTxPktAttrHandle, &svc) == HXK_OK;
    // Bit 32 of the attribute asks for the service port's own policy. Bit 33 says that the low 32
    // bits name the port to use: 0x200000005 means the policy of port 5. With neither bit the
    // packet's source port decides.
    if (has && (svc & (1ull << 32))) {
      if (stats) vs->spStats.txUsingSrvPortFRP++;
    } else {
      uint32_t from = has && (svc & (1ull << 33)) ? static_cast<uint32_t>(svc) : hxk_PktSrcPortIDGet(first);
      if (stats) (from != port->portID ? vs->spStats.txUsingPktSrcPortFRP : vs->spStats.txUsingSrvPortFRP)++;
      if (from != port->portID) {
        use = VSPort(from);
        // The port being sent for may have gone in the meantime; its packets are then not sent and
        // no error is reported.
        if (use == nullptr) return HXK_OK;
      }
    }
  }
  if (use->frp.loadBalance == TEAM_FRP_TYPE_NONE || (use->frp.flags & TEAM_FRP_FLAG_BLOCK_OUTPUT)) return HXK_OK;
  // An override is let through even when the policy has no active uplink, because its scheduler
  // works from the pin and not from upList.
  if (ActiveN(use) > 0 || use->outputReason.load() == TEAM_OUTPUT_OVERRIDE) {
    PktDispatcherEntry* d = use->dispatcher.load();
    if (d == nullptr) return HXK_NOT_FOUND;
    return d->ops.Scheduler(use, list);
  }
  if (use->frp.numFallback == 0) return HXK_NOT_FOUND;
  // With no active uplink, the list goes out on each fallback uplink. All but the last get copies,
  // since output may use up the list; with three fallbacks, entries 0 and 1 get copies and entry 2
  // gets the originals.
  for (uint8_t i = 0; i + 1 < use->frp.numFallback; ++i) {
    hxk_PktList copies;
    hxk_PktListInit(&copies);
    hxk_PktListIter it;
    for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
      hxk_Pkt* c = nullptr;
      // A frame that can't be copied is left out on this fallback uplink, but the others still get
      // their turn.
      if (hxk_PktCopy(hxk_PktListIterGetPkt(&it), &c) == HXK_OK) hxk_PktListAppendPkt(&copies, c);
    }
    hxk_PktListFlagSet(&copies, 1);
    Send(use, &copies, use->frp.fallbackList[i], "TeamVS_Output");
    hxk_PktListReleaseAllPkts(&copies);
  }
  return Send(use, list, use->frp.fallbackList[use->frp.numFallback - 1], "TeamVS_Output");
}

// Pins a port to an uplink. Reasons are ranked by number: a request weaker than the current reason
// is ignored with HXK_OK, so load balancing can't displace an override, for example. Equal or
// stronger requests replace the pin.
HXK_ReturnStatus TeamVS_NetOutputUplinkSet(VSwitch* vs, VSwitchPortData* port, uint32_t uplink, uint32_t reason) {
  if (uplink == 0 || reason > 39) return HXK_BAD_PARAM;
  if (port == nullptr) return HXK_NOT_FOUND;
  if (reason < port->outputReason.load()) return HXK_OK;
  // These two reasons make sense just under their own policy; a pin that comes late, after the
  // policy has changed, is refused.
  if ((reason == TEAM_OUTPUT_LBT && port->frp.loadBalance != TEAM_FRP_TYPE_LB_LBT) ||
      (reason == TEAM_OUTPUT_PORTID && port->frp.loadBalance != TEAM_FRP_TYPE_LB_SRCID))
    return HXK_BAD_PARAM;
  VSUplink* rec = TeamVS_FindUplinkByPortID(vs, uplink);
  if (rec == nullptr) return HXK_BAD_PARAM;
  uint32_t pin = uplink;
  // A tunnel pinned to one LAG member is moved to the LAG's own port, so it doesn't hang on a
  // single member link. If the LAG can't be found, the member itself stays as the pin.
  if (reason == TEAM_OUTPUT_TUNNEL && (rec->flags.load() & VSUPLINK_LAG_MEMBER)) {
    TeamLagInfo* li = rec->lagInfo.load();
    if (VSUplink* lag = li ? TeamVS_FindUplinkByLagID(vs, li->lagId) : nullptr) pin = lag->portID;
  }
  // Pin and reason must both be stored before AfterPinChange, which chooses the dispatcher from
  // the reason and may rebuild the filter.
  port->outputUplink = pin;
  port->outputReason = reason;
  AfterPinChange(vs, port, pin, reason);
  return HXK_OK;
}

HXK_ReturnStatus TeamVS_NetOutputUplinkReset(VSwitch* vs, VSwitchPortData* port, uint32_t reason, bool force) {
  if (reason > 39) return HXK_BAD_PARAM;
  // The same ranking as for setting a pin: a weaker reason can't release a stronger one.
  if (reason < port->outputReason.load()) return HXK_OK;
  // Keeps the override in force but without an uplink. The port then stays silent instead of going
  // back to its normal policy, until the named uplink turns up and OverrideCB pins it.
  if (force) {
    port->outputUplink = 0;
    port->outputReason = TEAM_OUTPUT_OVERRIDE;
  } else if (VSUplink* choice = reason > TEAM_OUTPUT_PORTID && QuillanPlaces(vs, port)
                                    ? Quillan_TeamSelectUplink(port)
                                    : nullptr) {
    // a stronger pin let go of falls back to the vNIC's NUMA placement (the
    // choice is one of the switch's uplinks)
    port->outputUplink = choice->portID;
    port->outputReason = TEAM_OUTPUT_PORTID;
  } else {
    port->outputUplink = 0;
    port->outputReason = 0;
  }
  // The event carries the uplink now in effect, possibly 0, along with the reason that was reset
  // and not the one now stored.
  AfterPinChange(vs, port, port->outputUplink.load(), reason);
  return HXK_OK;
}

// Checks a port's pin again after a change of uplinks. Ports placed by NUMA follow that choice;
// load-based ports are moved when their pin no longer fits; other policies keep no pin of this
// kind and are left alone.
HXK_ReturnStatus TeamVSNetOutputUplinkUpdate(hxk_Portset* ps, hxk_PortID portID, void* arg) {
  auto* uplink = static_cast<VSUplink*>(arg);
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || TeamVSIsUplinkOrLag(port) || ActiveN(port) == 0) return HXK_OK;
  VSwitch* vs = port->vswitch;
  if (QuillanPlaces(vs, port)) {
    VSUplink* choice = Quillan_TeamSelectUplink(port);
    HXK_ReturnStatus st = HXK_OK;
    // without a choice only a NUMA pin has anything to undo
    if (choice == nullptr && port->outputReason.load() == TEAM_OUTPUT_PORTID)
      st = TeamVS_NetOutputUplinkReset(vs, port, TEAM_OUTPUT_PORTID, false);
    else if (choice != nullptr && choice->portID != port->outputUplink.load())
      st = TeamVS_NetOutputUplinkSet(vs, port, choice->portID, TEAM_OUTPUT_PORTID);
    if (st != HXK_OK)
      TEAM_LOG(2, "Update outputUplink failed port #%x: %s\n", port->outputUplink.load(), hxk_StatusToString(st));
    return HXK_OK;
  }
  if (port->frp.loadBalance != TEAM_FRP_TYPE_LB_LBT || uplink == nullptr) return HXK_OK;
  uint32_t n = ActiveN(port);
  bool up;
  // A LAG's state comes from its LACP record, a plain uplink's from a device handle that has to be
  // released after use.
  if (uplink->flags.load() & VSUPLINK_LAG) {
    TeamLagInfo* li = uplink->lagInfo.load();
    up = li && li->linkStatus == HXK_LACP_LINK_UP;
  } else {
    hxk_Uplink h = nullptr;
    if (HXK_ReturnStatus st = hxk_UplinkGetByPortID(uplink->portID, &h); st != HXK_OK) return st;
    up = hxk_UplinkLinkStatusGet(h) == HXK_UPLINK_LINK_UP;
    hxk_UplinkRelease(h);
  }
  uint32_t pin = port->outputUplink.load();
  bool pinActive = false;
  for (uint32_t i = 0; i < n; ++i) pinActive = pinActive || port->frp.upList[i] == pin;
  // The port is pinned anew if it has no pin, its pinned uplink has left the switch, an uplink
  // came up while the pin is outside the active set, or the uplink that went down is the pinned
  // one. Other changes leave it alone, so a working port doesn't move without need.
  bool repin = pin == 0 || TeamVS_FindUplinkByPortID(vs, pin) == nullptr || (up && !pinActive) ||
               (!up && pin == uplink->portID);
  if (!repin) return HXK_OK;
  if (HXK_ReturnStatus st = TeamVS_NetOutputUplinkSet(vs, port, ByPortID(port, n), TEAM_OUTPUT_LBT); st != HXK_OK)
    TEAM_LOG(2, "Update outputUplink failed port #%x: %s\n", pin, hxk_StatusToString(st));
  (void)ps;
  return HXK_OK;
}

// The request holds the uplink in word 0 and the reason in word 1; uplink 0 asks for the pin to be
// released.
HXK_ReturnStatus TeamVS_PortUpdateOutputUplink(VSwitch* vs, VSwitchPortData* port, const uint32_t* request) {
  if (request == nullptr) return HXK_BAD_PARAM;
  uint32_t uplink = request[0];
  const uint32_t reason = request[1];
  if (reason == TEAM_OUTPUT_PORTID) {
    // The NUMA affinity is set or cleared before Quillan_TeamSelectUplink is asked. If that call
    // has no choice to offer, the uplink becomes 0 and the request turns into a reset.
    if (HXK_ReturnStatus st = Quillan_TeamSetResetNUMAAff(port, uplink != 0); st != HXK_OK) return st;
    // the enhanced datapath's NUMA choice stands in for the one asked for
    if (uplink != 0 && QuillanPlaces(vs, port)) {
      VSUplink* choice = Quillan_TeamSelectUplink(port);
      uplink = choice ? choice->portID : 0;
    }
  }
  if (uplink == 0) return TeamVS_NetOutputUplinkReset(vs, port, reason, false);
  return TeamVS_NetOutputUplinkSet(vs, port, uplink, reason);
}

HXK_ReturnStatus TeamVS_PolicyEnablePort(VSwitch* vs, VSwitchPortData* port) {
  // Both values are read once at the start, so the branches below judge the pin as it was before
  // this call changes it.
  const uint32_t lb = port->frp.loadBalance, reason = port->outputReason.load();
  HXK_ReturnStatus st = HXK_OK;
  // Brings the pin in line with the policy. Load-based teaming starts from the port-ID choice, a
  // pin left over from load-based teaming is dropped, and a port-ID pin stays just as long as a
  // NUMA choice backs it.
  if (lb == TEAM_FRP_TYPE_LB_LBT && ActiveN(port) > 0) {
    if ((st = TeamVS_NetOutputUplinkSet(vs, port, ByPortID(port, ActiveN(port)), TEAM_OUTPUT_LBT)) != HXK_OK)
      return st;
  } else if (lb != TEAM_FRP_TYPE_LB_LBT && reason == TEAM_OUTPUT_LBT) {
    if ((st = TeamVS_NetOutputUplinkReset(vs, port, TEAM_OUTPUT_LBT, false)) != HXK_OK) return st;
  } else if (VSUplink* choice = QuillanPlaces(vs, port) ? Quillan_TeamSelectUplink(port) : nullptr) {
    if ((st = TeamVS_NetOutputUplinkSet(vs, port, choice->portID, TEAM_OUTPUT_PORTID)) != HXK_OK) return st;
  } else if (reason == TEAM_OUTPUT_PORTID) {
    if ((st = TeamVS_NetOutputUplinkReset(vs, port, TEAM_OUTPUT_PORTID, false)) != HXK_OK) return st;
  }
  // This has to follow the pin changes, because PktDispatcher_Get looks at the output reason
  // before the policy. Without a dispatcher the port can't send, so the error is passed up.
  PktDispatcherEntry* d = nullptr;
  if ((st = PktDispatcher_Get(port->portID, &d)) != HXK_OK) {
    port->dispatcher = nullptr;
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to choose dispatcher for port:%d.\n", int(port->portID));
    return st;
  }
  port->dispatcher = d;
  // A promiscuous port gets the reverse filter just when the runtime option asks for it.
  if (!((port->ethFRP.flags & HXK_ETH_FILTER_PROMISC) && !VSRuntimeOption(vs, VS_RT_OPT_REVERSE_PATH_FWD_CHECK_PROMISC)))
    if ((st = TeamVS_UpdateReverseFilter(port)) != HXK_OK) return st;
  // Under IP hash the uplink is chosen frame by frame, so passthrough is turned off here;
  // TeamVS_PolicyDisablePort turns it on again.
  if (lb == TEAM_FRP_TYPE_LB_IP && (st = VSwitch_DisablePassthrough(port)) != HXK_OK) return st;
  TeamVS_AdvertiseUnicastAddr(vs, port, 0);
  hxk_NetEventPortEventPost(port->portID, "port.team.policy.change", nullptr);
  return HXK_OK;
}

HXK_ReturnStatus TeamVS_PolicyDisablePort(VSwitchPortData* port) {
  TeamVSAdvertiseStopPort(port->portID);
  if (port->frp.loadBalance == TEAM_FRP_TYPE_LB_IP) VSwitch_EnablePassthrough(port);
  return TeamVS_RemoveReverseFilter(port);
}

// Sets, changes or clears a port's uplink override. A null name clears it, and the port falls back
// to its policy.
HXK_ReturnStatus TeamVS_PortTeamOverrideUpdate(hxk_Portset* ps, uint32_t portID, const char* name) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_NOT_FOUND;
  VSwitch* vs = port->vswitch;
  if (name) {
    char n[kNameLen];
    // Cuts the name to kNameLen - 1 characters and ends it with a zero, so the comparison and
    // copies below work on a bounded string.
    std::snprintf(n, sizeof n, "%s", name);
    if (std::strncmp(n, port->overrideUplinkName, kNameLen) == 0) return HXK_OK;
    if (VSUplink* u = ResolveName(ps, vs, n)) {
      std::memcpy(port->overrideUplinkName, n, kNameLen);
      if (HXK_ReturnStatus st = TeamVS_NetOutputUplinkSet(vs, port, u->portID, TEAM_OUTPUT_OVERRIDE); st != HXK_OK)
        return st;
      if (!(u->flags.load() & VSUPLINK_LAG)) PostTransition(ps, port->overrideUplinkName, portID);
      TeamVSActiveUplinksChanged(ps, portID, true);
      return HXK_OK;
    }
    // The name matches no present uplink. It is still accepted when it is among the switch's
    // configured port names: the override is stored without an uplink, and OverrideCB resolves it
    // once that uplink appears.
    bool listed = false;
    for (uint32_t i = 0; i < vs->team.nUplinkPorts && !listed; ++i)
      listed = std::strncmp(vs->team.uplinkPortName[i], n, kNameLen) == 0;
    if (!listed) {
      TEAM_LOG(2, "Invalid uplink: %s\n", n);
      return HXK_BAD_PARAM;
    }
    std::memcpy(port->overrideUplinkName, n, kNameLen);
    TeamVS_NetOutputUplinkReset(vs, port, TEAM_OUTPUT_OVERRIDE, true);
    TeamVSActiveUplinksChanged(ps, portID, true);
    return HXK_OK;
  }
  if (port->outputReason.load() != TEAM_OUTPUT_OVERRIDE) return HXK_OK;
  // The stored name is emptied as well as the pin; otherwise the next OverrideCB walk would
  // resolve it and pin the port again.
  port->overrideUplinkName[0] = '\0';
  TeamVS_NetOutputUplinkReset(vs, port, TEAM_OUTPUT_OVERRIDE, false);
  TeamVSActiveUplinksChanged(ps, portID, true);
  return HXK_OK;
}

void TeamVSCheckOverride(hxk_Portset* ps, VSUplink* uplink) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return;
  // A plain uplink in the middle of a reset is passed over, so ports aren't pinned to it in that
  // state. A LAG has no such device check here.
  if (uplink && !(uplink->flags.load() & VSUPLINK_LAG)) {
    hxk_Uplink h = nullptr;
    HXK_ReturnStatus st = hxk_UplinkGetByPortID(uplink->portID, &h);
    if (st != HXK_OK) {
      TEAM_LOG(1, "Getting uplinkDevHdl for uplink(%s), ZV port (%08x)failed. (err = %s)\n", uplink->name,
               uplink->portID, hxk_StatusToString(st));
      return;
    }
    hxk_Bool resetting = HXK_FALSE;
    hxk_UplinkIsResetting(h, &resetting);
    hxk_UplinkRelease(h);
    if (resetting) return;
  }
  OverrideWalk w{uplink && !(uplink->flags.load() & VSUPLINK_LAG) ? uplink : nullptr, false, vs};
  if (uplink && (uplink->flags.load() & VSUPLINK_LAG)) w.uplink = uplink;
  hxk_PortsetForAllPorts(ps, OverrideCB, &w);
  // One closing event for the whole walk, posted just when at least one port was pinned anew.
  if (w.changed) hxk_NetEventPortsetEventPost(ps, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr);
}

// Tells whether the port's traffic may use the given uplink. A port that is blocked, has no policy
// or has no active uplink matches none.
bool TeamVS_IsUplinkPortMatch(VSwitch* vs, VSwitchPortData* port, uint32_t uplinkPortID) {
  if (port == nullptr || port->frp.loadBalance == TEAM_FRP_TYPE_NONE || (port->frp.flags & TEAM_FRP_FLAG_BLOCK_OUTPUT) ||
      ActiveN(port) == 0)
    return false;
  PktDispatcherEntry* d = port->dispatcher.load();
  uint32_t chosen = 0;
  if (d == nullptr || d->ops.GetUplink(port, &chosen) != HXK_OK) return false;
  // A chosen value of 0 comes from the hash dispatchers, which spread frames over several uplinks,
  // so any uplink counts as a match.
  if (chosen == 0 || chosen == uplinkPortID) return true;
  VSUplink* c = TeamVS_FindUplinkByPortID(vs, chosen);
  VSUplink* a = TeamVS_FindUplinkByPortID(vs, uplinkPortID);
  TeamLagInfo* cl = c ? c->lagInfo.load() : nullptr;
  TeamLagInfo* al = a ? a->lagInfo.load() : nullptr;
  return c && (c->flags.load() & VSUPLINK_LAG) && cl && al && cl->lagId == al->lagId;
}

bool TeamVS_IsUplinkPortIDMatch(VSwitch* vs, uint32_t portID, uint32_t uplinkPortID) {
  return TeamVS_IsUplinkPortMatch(vs, VSPort(portID), uplinkPortID);
}

// Repeats the source-MAC choice for one address: a last byte of 0x0b with three active uplinks
// gives 11 % 3 = 2. With no uplink information the answer is true, so the address isn't ruled out
// for lack of data.
bool TeamVS_IsLBSrcMACPortMatch(VSwitch* vs, const uint8_t* mac, const TeamFRP* frp, VSwitchPortData* uplinkPort) {
  if (frp == nullptr || frp->numUp == 0 || uplinkPort == nullptr) return true;
  uint32_t max = frp->maxActive ? frp->maxActive : 1;
  uint32_t n = max < frp->numUp ? max : frp->numUp;
  uint32_t expected = frp->upList[mac[5] % n];
  if (expected == uplinkPort->portID) return true;
  if (!(uplinkPort->lagFlags & VSUPLINK_LAG_MEMBER)) return false;
  VSUplink* e = TeamVS_FindUplinkByPortID(vs, expected);
  TeamLagInfo* el = e ? e->lagInfo.load() : nullptr;
  return e && (e->flags.load() & VSUPLINK_LAG) && el && el->lagId == uplinkPort->lagId;
}

// ---- reverse filters ----

HXK_ReturnStatus TeamVS_UpdateReverseFilter(VSwitchPortData* port) {
  // The old filter has to be gone first, since a new dispatcher may need another function or none
  // at all.
  if (HXK_ReturnStatus st = TeamVS_RemoveReverseFilter(port); st != HXK_OK) return st;
  VSwitch* vs = port->vswitch;
  // With fewer than two uplinks, or all of them in one LAG, no second copy of a frame can come in
  // by another uplink, so the filter is left out.
  if (port->frp.numConfigured != 0 && (vs->team.numUplinks < 2 || AllOneLag(vs))) return HXK_OK;
  PktDispatcherEntry* d = port->dispatcher.load();
  hxk_IOChainFn fn = d && d->ops.ReverseFilter ? d->ops.ReverseFilter(port) : nullptr;
  if (fn == nullptr || port->reverseFilterHandle.load() != nullptr) return HXK_OK;
  hxk_IOChainInsertProps p{};
  p.moduleID = vswitchModID;
  p.portID = port->portID;
  p.name = "vswith-reverse";
  p.chain = HXK_IOCHAIN_OUTPUT;
  p.flags = 11;
  p.rank = "FILTER";
  p.fn = fn;
  p.preRemove = TeamVSReverseFilterIOChainRemoveCB;
  hxk_IOChainHandle h = nullptr;
  if (hxk_IOChainInsert(&p, &h) == HXK_OK) port->reverseFilterHandle = h;
  return HXK_OK;
}

// The exchange hands the handle to one caller, so two callers can't remove the same link. If the
// removal fails the handle is put back, and a later call can try again.
HXK_ReturnStatus TeamVS_RemoveReverseFilter(VSwitchPortData* port) {
  hxk_IOChainHandle h = port->reverseFilterHandle.exchange(nullptr);
  if (h == nullptr) return HXK_OK;
  HXK_ReturnStatus st = hxk_IOChainRemove(h);
  if (st != HXK_OK) {
    port->reverseFilterHandle = h;
    VS_LOG(1, "Failed to remove vswitch IOChain link %s on port %d : %s\n", "reverseFilterIoc", port->portID,
           hxk_StatusToString(st));
  }
  return st;
}

namespace {
HXK_ReturnStatus UpdateReverseFilterPortCB(hxk_Portset*, hxk_PortID portID, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port && (port->flags & VSP_ENABLED) && !TeamVSIsUplinkOrLag(port)) TeamVS_UpdateReverseFilter(port);
  return HXK_OK;
}
void UpdateReverseFilterDeferred(hxk_Portset* ps, VSwitch*, const void*) {
  hxk_PortsetForAllPorts(ps, UpdateReverseFilterPortCB, nullptr);
}
}  // namespace

// The work is put off to a deferred event. The single zero byte is just a payload to pass on;
// UpdateReverseFilterDeferred ignores it.
void TeamVSUpdateReverseFilterCB(hxk_Portset* ps, void*, void*) {
  uint8_t none = 0;
  VSDeferEvent(ps, UpdateReverseFilterDeferred, &none, 1);
}

HXK_ReturnStatus TeamVS_ReverseFilterPerList(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list, void*) {
  return PerList(self, port, list, false);
}

HXK_ReturnStatus TeamVS_OverrideReverseFilterPerList(hxk_IOChainHandle self, hxk_PortID port, hxk_PktList* list,
                                                     void*) {
  return PerList(self, port, list, true);
}

// Reverse check for source-MAC teaming. Since each address hashes to its own uplink, it judges
// packet by packet and not by the head of the list, as PerList does.
HXK_ReturnStatus TeamVS_ReverseFilterLBSrcMAC(hxk_IOChainHandle self, hxk_PortID portID, hxk_PktList* list, void*) {
  hxk_Pkt* first = hxk_PktListGetFirstPkt(list);
  VSwitchPortData* port = VSPort(portID);
  if (first == nullptr) return HXK_OK;
  const bool promisc = port && (port->ethFRP.flags & HXK_ETH_FILTER_PROMISC);
  if (IsMirrorCopy(first) && !promisc) return HXK_OK;
  hxk_PktList drops;
  hxk_PktListInit(&drops);
  hxk_PortID src = hxk_PktSrcPortIDGet(first);
  if (src == 0) {
    hxk_PktListAppend(&drops, list);
    CountDrops(self, &drops);
    return HXK_OK;
  }
  int uplink = 0;
  uint64_t svc = 0;
  if (hxk_PortIsUplink(src, &uplink) != HXK_OK || !uplink) return HXK_OK;
  if (ozn_PktAttrGet(first, svcTxPktAttrHandle, &svc) == HXK_OK && (svc & (1ull << 33))) return HXK_OK;
  if (port == nullptr || port->frp.numUp == 0) return HXK_OK;
  hxk_Bool service = HXK_FALSE;
  hxk_PortFlagIsSet(portID, HXK_PORT_FLAG_SERVICE, &service);
  VSwitch* vs = port->vswitch;
  if (service && (vsStatsFlags & VS_STATS_FLAG_SERVICE_PORT)) vs->spStats.rxToSrvPort += hxk_PktListGetCount(list);
  const uint32_t n = ActiveN(port);
  hxk_PktList keep;
  hxk_PktListInit(&keep);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    uint64_t team = 0;
    if (ozn_PktAttrGet(p, teamPktAttrHandle, &team) == HXK_OK && (team & 1)) {
      if (vsStatsFlags & VS_STATS_FLAG_SERVICE_PORT) vs->spStats.rxRpfOverride++;
      hxk_PktListAppendPkt(&keep, p);
      continue;
    }
    uint8_t buf[6];
    const uint8_t* dst = nullptr;
    bool keepIt = false;
    if (n && ozn_PktFrameDataGet(p, 0, 6, &dst, buf, sizeof buf) == HXK_OK) {
      // On the way in, the guest's address is the destination, so hashing its last byte gives the
      // uplink that the guest's own frames with that source address leave by.
      uint32_t expected = port->frp.upList[dst[5] % n];
      hxk_PortID from = hxk_PktSrcPortIDGet(p);
      VSwitchPortData* a = VSPort(expected);
      VSwitchPortData* b = VSPort(from);
      // Keeps a packet from the expected uplink, or from a member of the LAG expected there. A
      // frame whose first six bytes can't be read leaves keepIt false and is dropped.
      keepIt = expected == from || (a && b && (a->lagFlags & VSUPLINK_LAG) && b->lagMemberIndex < 64 &&
                                    (a->lagMemberMap & (1ull << b->lagMemberIndex)));
    }
    hxk_PktListAppendPkt(keepIt ? &keep : &drops, p);
  }
  CountDrops(self, &drops);
  hxk_PktListAppend(list, &keep);
  return HXK_OK;
}

HXK_ReturnStatus TeamVSGetUplinkID(VSwitchPortData* port, const TeamFRP* frp, uint32_t n, uint32_t* out) {
  if ((*out = port->outputUplink.load())) return HXK_OK;
  // An override without a pin means that its uplink is absent, so the policy must not supply
  // another one.
  if (port->outputReason.load() == TEAM_OUTPUT_OVERRIDE) return HXK_NOT_FOUND;
  uint32_t pf = 0;
  hxk_PortFlagsGet(port->portID, &pf);
  // Ports with either of these flags don't get the port-ID or failover choice; without a pin they
  // get an error that depends on the policy.
  if (!(pf & (0x80 | HXK_PORT_FLAG_TUNNEL))) {
    if (frp->loadBalance == TEAM_FRP_TYPE_LB_SRCID && n) {
      *out = frp->upList[((port->portID >> 1) & 0xff) % n];
      return HXK_OK;
    }
    if (frp->loadBalance == TEAM_FRP_TYPE_FO_EXPLICIT && frp->numUp) {
      *out = frp->upList[0];
      return HXK_OK;
    }
    return HXK_FAILURE;
  }
  return frp->loadBalance == TEAM_FRP_TYPE_LB_IP ? HXK_FAILURE : HXK_NOT_FOUND;
}

// ---- address advertisement ----

HXK_ReturnStatus TeamVSAdvListInit() {
  portAdvHead = portAdvTail = nullptr;
  advDueCount = 0;
  return VSCreateLock("portAdvListLock", HXK_SPINLOCK, HXK_INVALID_LOCK_DOMAIN_ID, 0xffff, &portAdvListLock);
}

// Frees the entries under the lock and then destroys it. An invalid lock means that the list was
// not set up, and the call does nothing.
void TeamVSAdvListCleanup() {
  if (!VSLockValid(portAdvListLock)) return;
  hxk_SpinlockLockIgnoreDeathPending(portAdvListLock);
  while (PortAdvEntry* e = portAdvHead) {
    AdvUnlink(e);
    VSFree(e);
  }
  hxk_SpinlockUnlock(portAdvListLock);
  hxk_SpinlockDestroy(portAdvListLock);
  portAdvListLock = kNoLock;
}

HXK_ReturnStatus TeamVSAdvWorldInit() {
  advWorldExit = 0;
  hxk_WorldCreateProps wp{};
  hxk_NameInitialize(&wp.name, "advUnicastAddrWorld");
  wp.moduleID = vswitchModID;
  wp.startFunc = TeamVS_AdvertiseUnicastAddrWorldCB;
  wp.schedClass = 100;
  wp.heapID = vswitchHeap;
  HXK_ReturnStatus st = hxk_WorldCreate(&wp, &advWorldID);
  // Resets the ID so that TeamVSAdvWorldCleanup doesn't wait for a world that was not created.
  if (st != HXK_OK) advWorldID = 0;
  return st;
}

void TeamVSAdvWorldCleanup() {
  if (advWorldID == 0) return;
  // The flag is set before the world is destroyed, so that the world leaves its loop when it next
  // finds the list empty. The wait is repeated as long as it is merely interrupted, and the ID is
  // cleared once it ends.
  advWorldExit = 1;
  hxk_WorldDestroy(advWorldID);
  HXK_ReturnStatus st;
  do {
    st = hxk_WorldWaitForDeath(advWorldID);
  } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
  advWorldID = 0;
}

// Just marks the port's entries; the world unlinks and frees them on its next scan.
void TeamVSAdvertiseStopPort(uint32_t portID) {
  if (!VSLockValid(portAdvListLock)) return;
  hxk_SpinlockLockIgnoreDeathPending(portAdvListLock);
  for (PortAdvEntry* e = portAdvHead; e; e = e->next)
    if (e->portID == portID) e->active = 0;
  hxk_SpinlockUnlock(portAdvListLock);
}

// Announces a port's addresses and queues it for repeats by the world. Multicast and all-zero
// addresses are refused, and a port whose policy doesn't ask for notification returns HXK_OK
// without an entry.
HXK_ReturnStatus TeamVS_AdvertiseUnicastAddr(VSwitch* vs, VSwitchPortData* port, uint8_t force) {
  static const uint8_t kZero[6] = {};
  const uint8_t* mac = port->ethFRP.unicastAddr;
  if ((mac[0] & 1) || std::memcmp(mac, kZero, 6) == 0) return HXK_BAD_PARAM;
  hxk_SpinlockLockIgnoreDeathPending(portAdvListLock);
  if (!(port->frp.flags & TEAM_FRP_FLAG_NOTIFY_SWITCH)) {
    hxk_SpinlockUnlock(portAdvListLock);
    return HXK_OK;
  }
  PortAdvEntry* entry = nullptr;
  for (PortAdvEntry* e = portAdvTail; e && !entry; e = e->prev)
    if (e->portID == port->portID) entry = e;
  // A port already listed starts its intervals over instead of getting a second entry. The force
  // mark is sticky: once set, it also applies to later calls for this entry.
  if (entry) {
    entry->active = 1;
    entry->sendCount = 0;
    entry->fibPrev = entry->fibNext = 1;
    entry->force |= force;
    force = entry->force;
  }
  uint32_t pf = 0, onEnable = 0;
  hxk_PortFlagsGet(port->portID, &pf);
  if (force || (!(pf & HXK_PORT_FLAG_TUNNEL) &&
                Runtime_GetIntConfigOption("NetSendRARPOnPortEnablement", &onEnable) == HXK_OK && onEnable))
    TeamVSAdvertiseAllUnicastAddrs(vs, port);
  if (entry == nullptr) {
    entry = static_cast<PortAdvEntry*>(VS_ALLOC(sizeof(PortAdvEntry)));
    if (entry == nullptr) {
      hxk_SpinlockUnlock(portAdvListLock);
      TEAM_LOG(1, "Failed to add new advertisement for port %d\n", int(port->portID));
      return HXK_NO_MEMORY;
    }
    *entry = PortAdvEntry{nullptr, nullptr, port->portID, 1, force, 0, 1, 1,
                          (vs->flags.load() & VS_OVERRIDE_OPTIONS) != 0};
    bool wasEmpty = portAdvHead == nullptr;
    AdvAppend(entry);
    // The world sleeps without a timeout just when the list is empty, so a wakeup is needed for
    // the first entry alone; after that it comes round by itself.
    if (wasEmpty && advWorldID) hxk_WorldForceWakeup(advWorldID);
  }
  hxk_SpinlockUnlock(portAdvListLock);
  return HXK_OK;
}

HXK_ReturnStatus TeamVS_AdvertiseUnicastAddrCB(hxk_Portset*, hxk_PortID portID, void* frp) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  // The new policy must be copied first, because its notify flag decides whether the call below
  // announces anything.
  TeamVSCopyFRP(port, static_cast<const TeamFRP*>(frp));
  TeamVS_AdvertiseUnicastAddr(port->vswitch, port, 0);
  return HXK_OK;
}

void TeamVS_AdvertiseUnicastAddrWorldCB(void*) {
  advDueCount = 0;
  for (;;) {
    hxk_TimeVal start;
    hxk_GetUptime(&start);
    hxk_SpinlockLockIgnoreDeathPending(portAdvListLock);
    // With nothing to announce, the world ends if cleanup has asked for it, or waits until a first
    // entry arrives.
    if (portAdvHead == nullptr) {
      if (advWorldExit) {
        hxk_SpinlockUnlock(portAdvListLock);
        return;
      }
      HXK_ReturnStatus st = hxk_WorldWait(hxk_WorldGetOwnEvent(), portAdvListLock, HXK_TIMEOUT_INFINITE,
                                          "Waiting for Unicast MAC advertisement list");
      hxk_SpinlockUnlock(portAdvListLock);
      if (st == HXK_DEATH_PENDING || hxk_WorldSleep(1000000) == HXK_DEATH_PENDING) return;
      continue;
    }
    // The limit counts the due entries of one round (per interval, as the
    // option says): a count kept since the world started would leave one
    // entry per round once it was reached.
    advDueCount = 0;
    // Due entries are collected under the lock and sent after it.
    constexpr uint32_t kMaxSend = 1024;
    uint32_t send[kMaxSend];
    uint8_t sendCount[kMaxSend];
    bool forced[kMaxSend];
    uint32_t nSend = 0;
    PortAdvEntry* scannedHead = nullptr;
    PortAdvEntry* scannedTail = nullptr;
    // Scans from the tail and puts scanned entries back at the head. If the rate limit stops the
    // scan, the entries not reached are nearest the tail and come first in the next round.
    for (PortAdvEntry* e = portAdvTail; e;) {
      // Saved before AdvUnlink clears the links; the entry may also be freed below.
      PortAdvEntry* prev = e->prev;
      AdvUnlink(e);
      uint32_t duration = 0, maxRarps = 0;
      (e->override ? Runtime_GetIntOptionOverride : Runtime_GetIntOption)(VS_RT_OPT_RARP_ADVERTISEMENT_DURATION,
                                                                         &duration);
      (e->override ? Runtime_GetIntOptionOverride : Runtime_GetIntOption)(VS_RT_OPT_MAX_RARPS_PER_INTERVAL, &maxRarps);
      uint8_t before = e->sendCount++;
      // With a duration of 5 an entry is kept for six scans (before = 0 to 5) and freed on the
      // seventh, or earlier if the port was stopped.
      if (!e->active || before > duration) {
        VSFree(e);
        e = prev;
        continue;
      }
      // Spaces the sends by Fibonacci numbers: from fibPrev = fibNext = 1, an entry is due on
      // scans 1, 2, 3, 5, 8, 13 and so on. Frequent at first, when the network has most to learn,
      // then rarer.
      if (e->sendCount >= e->fibNext && nSend < kMaxSend) {
        send[nSend] = e->portID;
        sendCount[nSend] = e->sendCount;
        forced[nSend] = e->force;
        ++nSend;
        uint8_t next = static_cast<uint8_t>(e->fibPrev + e->fibNext);
        e->fibPrev = e->fibNext;
        e->fibNext = next;
        ++advDueCount;
      }
      // Scanned entries go back at the head, in scan order.
      e->next = nullptr;
      e->prev = scannedTail;
      if (scannedTail) scannedTail->next = e;
      else scannedHead = e;
      scannedTail = e;
      e = prev;
      if (advDueCount >= maxRarps) break;
    }
    if (scannedHead) {
      scannedTail->next = portAdvHead;
      if (portAdvHead) portAdvHead->prev = scannedTail;
      else portAdvTail = scannedTail;
      portAdvHead = scannedHead;
    }
    hxk_SpinlockUnlock(portAdvListLock);
    for (uint32_t i = 0; i < nSend; ++i) {
      hxk_Portset* ps = nullptr;
      // The list lock is no longer held, so the port may have gone since the scan. Taking the
      // switch by port ID detects that, and the entry is then marked for removal.
      VSwitch* vs = VSwitch_AcquireByPort(send[i], false, &ps);
      if (vs == nullptr) {
        TeamVSAdvertiseStopPort(send[i]);
        continue;
      }
      if (VSwitchPortData* port = VSPort(send[i])) {
        uint32_t pf = 0;
        hxk_PortFlagsGet(send[i], &pf);
        // Tunnel ports are announced here just when their entry was forced.
        if (forced[i] || !(pf & HXK_PORT_FLAG_TUNNEL)) TeamVSAdvertiseAllUnicastAddrs(vs, port);
        // The physical network's snooping is refreshed on two of the rounds,
        // by the option set the switch uses now.
        const uint32_t queries = VSRuntimeOption(vs, VS_RT_OPT_IGMP_QUERIES);
        // Scan counts 1 and 8 are both steps of the Fibonacci sequence, so they can occur among
        // the due sends. An option value of 1 gives the first query alone, 2 or more gives both.
        if ((sendCount[i] == 1 && queries >= 1) || (sendCount[i] == 8 && queries >= 2))
          Mcast_SendIGMPGeneralQueryWithDstMac(vs, VLAN_GetPortDefaultVID(port), port->vni, port->ethFRP.unicastAddr);
      }
      VSwitch_Release(vs, ps);
    }
    if (vsStatsFlags & VS_STATS_FLAG_RARP) {
      hxk_TimeVal end;
      hxk_GetUptime(&end);
      // The unsigned arithmetic comes out right even when end.usec is the smaller: from 5 s 900000
      // to 6 s 100000 it yields 1000000 + 100000 - 900000 = 200000 microseconds.
      uint64_t us = (uint64_t(end.sec) - uint64_t(start.sec)) * 1000000 + uint64_t(end.usec) - uint64_t(start.usec);
      vsRarpTime += us;
      if (us > vsMaxRARPTime) vsMaxRARPTime = us;
    }
    // Sets the pace of about one scan per second, which is the unit of the duration and the
    // Fibonacci steps.
    if (hxk_WorldSleep(1000000) == HXK_DEATH_PENDING) return;
  }
}
