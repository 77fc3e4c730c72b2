// The switch's side of the enhanced datapath: ports it serves get their
// VLAN, receive filter, transmit uplinks and overlay VNI pushed as named port
// commands; RARPs, statistics and MAC tables come from it; its portset
// events mark ports attached and bring NUMA placement of vNICs on uplinks;
// and it asks the switch for the MACs learned behind a port.
//
// Command buffer: a 128-byte NUL-padded name, u32 payload length at 128,
// the payload from 132 or 136 as each command has it. Class 0xfff sets,
// 0x1fff gets, 0x1000 reads statistics.
#include <algorithm>
#include <cstring>

#include "ozn_vswitch.h"
#include "vs_chardev.h"
#include "vswitch_int.h"

namespace {

constexpr uint32_t kClassSet = 0xfff, kClassGet = 0x1fff, kClassStats = 0x1000;
constexpr uint32_t kNameBytes = 128;
constexpr const char* kPortsetEvent = "talvor.quillan.portset.event";
constexpr uint32_t kEvAttached = 3, kEvDetached = 4, kEvNumaUp = 5, kEvNumaDown = 6;
constexpr uint32_t kMaxTxUplinks = 8;
constexpr uint32_t kTxModeNone = 0, kTxModeFallback = 4;
constexpr uint32_t kReasonNuma = TEAM_OUTPUT_PORTID, kReasonOverride = 30;
constexpr uint32_t kNoNode = 0xffffffffu;

struct __attribute__((packed)) QuillanPortsetEvent {
  uint32_t type;
  uint32_t length;
  uint32_t portID;
};

void Put32(uint8_t* b, uint32_t off, uint32_t v) { std::memcpy(b + off, &v, 4); }

// A zeroed command buffer with its name and payload length; null (logged by
// the caller) when there is no memory.
uint8_t* NewCommand(const char* name, uint32_t size, uint32_t payload) {
  auto* b = static_cast<uint8_t*>(VS_ALLOC(size));
  if (b == nullptr) return nullptr;
  std::memset(b, 0, size);
  std::strncpy(reinterpret_cast<char*>(b), name, kNameBytes - 1);
  Put32(b, kNameBytes, payload);
  return b;
}

bool EnabledOnPortset(hxk_Portset* ps) { return ps != nullptr && hxk_QuillanIsEnabled(ps); }

bool EnabledForPort(uint32_t portID) {
  hxk_Portset* ps = nullptr;
  return hxk_PortsetFindByPortID(portID, &ps) == HXK_OK && EnabledOnPortset(ps);
}

bool IsUplinkPort(uint32_t portID) {
  int up = 0;
  return hxk_PortIsUplink(portID, &up) == HXK_OK && up != 0;
}

// Settings answer nothing, but some want to say so (outLen 0).
HXK_ReturnStatus SendSet(uint32_t portID, uint8_t* buf, uint32_t len) {
  uint32_t outLen = 0;
  return hxk_QuillanPortCommand(portID, kClassSet, 0, buf, len, nullptr, &outLen);
}

// The vNIC model of a port (1 the one the enhanced datapath serves).
HXK_ReturnStatus VnicType(uint32_t portID, uint32_t* type) {
  hxk_VNICHandle h = 0;
  HXK_ReturnStatus st = hxk_VNICHandleGet(portID, &h);
  if (st == HXK_OK) st = hxk_VNICTypeGet(h, type);
  return st;
}

// The NUMA nodes of the VM behind a vNIC, as the enhanced datapath sees them
// (0 when it does not say).
uint64_t QueryVnicNumaMask(uint32_t portID) {
  uint8_t* b = NewCommand("ozn.quillan.port.numainfo.get", 152, 16);
  if (b == nullptr) return 0;
  uint32_t outLen = 152;
  uint64_t mask = 0;
  if (hxk_QuillanPortCommand(portID, kClassGet, 0, b, 152, b, &outLen) == HXK_OK) std::memcpy(&mask, b + 136, 8);
  VSFree(b);
  return mask;
}

bool IsVnicPort(const VSwitchPortData* port) { return port->clientType == VS_PORT_CLIENT_VNIC; }

uint32_t ActiveUplinks(const VSwitchPortData* port) {
  uint32_t maxActive = port->frp.maxActive ? port->frp.maxActive : 1;
  return std::min<uint32_t>(maxActive, port->frp.numUp);
}

}  // namespace

// ---- portset life ----

HXK_ReturnStatus Quillan_PortsetInit(hxk_Portset* ps, VSwitch* vs) {
  return hxk_NetEventPortsetEventSubscribe(ps, kPortsetEvent, QuillanPortsetEventCallback, vs, &vs->quillanEvent);
}

void Quillan_PortsetCleanup(VSwitch* vs) {
  if (vs->quillanEvent) hxk_NetEventPortsetEventUnsubscribe(vs->quillanEvent);
  vs->quillanEvent = nullptr;
}

// ---- pushes ----

HXK_ReturnStatus Quillan_PortUpdateVLAN(VSwitchPortData* port) {
  if (port == nullptr || !EnabledForPort(port->portID)) return HXK_OK;
  constexpr uint32_t kSize = 656;
  uint8_t* b = NewCommand("ozn.quillan.vlan.port", kSize, 520);
  if (b == nullptr) {
    VSLogLine(vlanLog, 2, HXK_NO_MEMORY, __func__, __LINE__,
              "Fail to allocate memory to update VLAN to quillan for port: %#x\n", port->portID);
    return HXK_NO_MEMORY;
  }
  const VLANTrunkPolicy& tp = port->vlanPolicy;
  uint8_t* bitmap = b + 144;
  auto set = [&](uint32_t v) { bitmap[v / 8] = static_cast<uint8_t>(bitmap[v / 8] | (1u << (v % 8))); };
  uint32_t vlan = 0, count = 0;
  if (tp.pvlanType != 0) {
    // a private-VLAN port is untagged towards the enhanced datapath
  } else if (tp.defaultVID == VS_VLAN_GUEST && !(tp.flags & VS_VLAN_TP_FLAG_FILTER_ON_VIDS)) {
    count = 4094;
    for (uint32_t v = 1; v < 4095; ++v) set(v);
  } else if (tp.defaultVID == VS_VLAN_GUEST) {
    for (VLANRange* r = tp.vidRanges.next.load(std::memory_order_acquire); r != &tp.vidRanges;
         r = r->next.load(std::memory_order_acquire)) {
      uint32_t lo = r->minVID == 0 ? 1 : r->minVID, hi = r->maxVID;
      if (hi < lo) continue;
      for (uint32_t v = lo; v <= hi && v < 4096; ++v) set(v);
      count += hi - lo + 1;
    }
  } else {
    vlan = tp.defaultVID;
  }
  Put32(b, 136, vlan);
  Put32(b, 140, count);
  HXK_ReturnStatus st = SendSet(port->portID, b, kSize);
  VSFree(b);
  return st;
}

HXK_ReturnStatus Quillan_PortUpdateFRP(VSwitchPortData* port) {
  if (port == nullptr || !EnabledForPort(port->portID) || IsUplinkPort(port->portID)) return HXK_OK;
  constexpr uint32_t kSize = 348;
  static_assert(sizeof(hxk_EthFRP) == 212);
  uint8_t* b = NewCommand("ozn.quillan.frp.port", kSize, sizeof(hxk_EthFRP));
  if (b == nullptr) {
    VS_LOGST(2, HXK_NO_MEMORY, "Fail to allocate memory to update FRP to quillan for port: %#x\n", port->portID);
    return HXK_NO_MEMORY;
  }
  std::memcpy(b + 136, &port->ethFRP, sizeof(hxk_EthFRP));
  HXK_ReturnStatus st = SendSet(port->portID, b, kSize);
  VSFree(b);
  return st;
}

HXK_ReturnStatus Quillan_PortUpdateVNI(uint32_t portID, uint32_t operation, uint32_t vni) {
  if (!EnabledForPort(portID)) return HXK_OK;
  constexpr uint32_t kSize = 148;
  uint8_t* b = NewCommand("ozn.quillan.gnl2.vni.conf", kSize, 12);
  HXK_ReturnStatus st = HXK_NO_MEMORY;
  if (b != nullptr) {
    Put32(b, 136, 1);
    Put32(b, 140, operation);
    Put32(b, 144, vni);
    st = SendSet(portID, b, kSize);
    VSFree(b);
  }
  if (st != HXK_OK)
    VS_LOGST(2, st, "Fail to update VNI (%#x) for port %#x for QUILLAN: %s\n", vni, portID, hxk_StatusToString(st));
  return st;
}

namespace {

HXK_ReturnStatus SendTxUplinks(uint32_t portID, uint32_t mode, const uint32_t* ids, uint32_t n) {
  n = std::min(n, kMaxTxUplinks);
  const uint32_t size = 144 + 4 * n;
  uint8_t* b = NewCommand("ozn.quillan.teaming.tx.uplinks.set", size, 8 + 4 * n);
  if (b == nullptr) return HXK_NO_MEMORY;
  Put32(b, 136, mode);
  b[140] = static_cast<uint8_t>(n);
  for (uint32_t i = 0; i < n; ++i) Put32(b, 144 + 4 * i, ids[i]);
  HXK_ReturnStatus st = SendSet(portID, b, size);
  VSFree(b);
  return st;
}

}  // namespace

HXK_ReturnStatus TeamVS_PortUpdateQuillan(hxk_Portset* ps, VSwitchPortData* port) {
  if (port == nullptr || !EnabledOnPortset(ps) || !(port->flags.load() & VSP_ENABLED)) return HXK_OK;
  if (port->clientType != VS_PORT_CLIENT_TCPIP && port->clientType != VS_PORT_CLIENT_VNIC) return HXK_OK;
  const TeamFRP& frp = port->frp;
  if (frp.loadBalance == TEAM_FRP_TYPE_NONE || (frp.flags & TEAM_FRP_FLAG_BLOCK_OUTPUT))
    return SendTxUplinks(port->portID, kTxModeNone, nullptr, 0);
  if (ActiveUplinks(port) == 0 && port->outputReason.load() != kReasonOverride)
    return SendTxUplinks(port->portID, kTxModeFallback, frp.fallbackList, frp.numFallback);
  PktDispatcherEntry* d = port->dispatcher.load();
  if (d == nullptr || d->ops.GetTxUplinks == nullptr) return SendTxUplinks(port->portID, kTxModeNone, nullptr, 0);
  uint32_t ids[kMaxTxUplinks] = {}, count = kMaxTxUplinks, mode = 0;
  if (d->ops.GetTxUplinks(port, ids, &count, &mode) != HXK_OK) return SendTxUplinks(port->portID, kTxModeNone, nullptr, 0);
  if (mode == kTxModeNone) return HXK_OK;
  return SendTxUplinks(port->portID, mode, ids, std::min(count, kMaxTxUplinks));
}

namespace {

HXK_ReturnStatus TeamVSUpdatePortQuillanCB(hxk_Portset* ps, hxk_PortID portID, void*) {
  (void)TeamVS_PortUpdateQuillan(ps, VSPort(portID));
  return HXK_OK;
}

}  // namespace

void TeamVS_PortsetUpdateQuillan(hxk_Portset* ps) {
  if (!EnabledOnPortset(ps)) return;
  (void)hxk_PortsetForAllPorts(ps, TeamVSUpdatePortQuillanCB, nullptr);
}

HXK_ReturnStatus Quillan_SendRARP(uint32_t portID) {
  if (!EnabledForPort(portID)) return HXK_OK;
  uint8_t* b = NewCommand("ozn.quillan.send.rarp", 136, 0);
  if (b == nullptr) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = SendSet(portID, b, 136);
  VSFree(b);
  return st;
}

// ---- statistics and tables ----

HXK_ReturnStatus Quillan_UpdateStats(uint32_t portID, hxk_GNSPortStatistics* s) {
  if (!EnabledForPort(portID)) return HXK_OK;
  // a port the enhanced datapath does not serve has none of its counters
  // (and its own statistics must not fail for that)
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || !port->quillanAttached) return HXK_OK;
  int uplink = 0;
  if (HXK_ReturnStatus st = hxk_PortIsUplink(portID, &uplink); st != HXK_OK) return st;
  uint64_t blocks[2][16] = {};
  for (uint32_t k = 0; k < 2; ++k) {
    uint32_t req[2] = {1, k + 1}, outLen = sizeof blocks[k];
    HXK_ReturnStatus st = hxk_QuillanPortCommand(portID, kClassStats, 0, req, sizeof req, blocks[k], &outLen);
    if (st != HXK_OK) return st;
  }
  const uint64_t* A = blocks[0];
  const uint64_t* B = blocks[1];
  uint32_t type = 0;
  const bool full = uplink != 0 || (VnicType(portID, &type) == HXK_OK && type == 1);
  s->pktsInUnicast += A[9];
  s->bytesInUnicast += A[8];
  s->pktsInMulticast += A[11];
  s->bytesInMulticast += A[10];
  s->pktsInBroadcast += A[13];
  s->bytesInBroadcast += A[12];
  s->pktsInDropped += A[14] + B[14];
  s->pktsInException += A[15] + B[15];
  s->pktsOutException += A[7] + B[7];
  if (full) {
    s->pktsOutUnicast += A[1] + B[1];
    s->bytesOutUnicast += A[0] + B[0];
    s->pktsOutMulticast += A[3] + B[3];
    s->bytesOutMulticast += A[2] + B[2];
    s->pktsOutBroadcast += A[5] + B[5];
    s->bytesOutBroadcast += A[4] + B[4];
    s->pktsOutDropped += A[6] + B[6];
  } else {
    s->pktsOutUnicast += B[1];
    s->pktsOutDropped += A[6];
  }
  return HXK_OK;
}

HXK_ReturnStatus Quillan_GetPortMacTable(VSwitch* vs, VSwitchPortData* port, uint8_t selector, uint32_t maxEntries,
                                         uint8_t** table) {
  if (port == nullptr || !port->quillanAttached || vs == nullptr || !EnabledOnPortset(vs->ps)) return HXK_OK;
  const uint32_t size = 8 + 18 * maxEntries;
  auto* out = static_cast<uint8_t*>(VS_ALLOC(size));
  if (out == nullptr) {
    VS_LOGST(2, HXK_NO_MEMORY, "Fail to alloc MAC table dl resp for quillan port: %#x\n", port->portID);
    return HXK_NO_MEMORY;
  }
  std::memset(out, 0, size);
  uint8_t cmd[140] = {};
  std::strncpy(reinterpret_cast<char*>(cmd), "ozn.quillan.get.port.mac.table", kNameBytes - 1);
  Put32(cmd, kNameBytes, 4);
  Put32(cmd, 136, selector);
  uint32_t outLen = size;
  HXK_ReturnStatus st = hxk_QuillanPortCommand(port->portID, kClassGet, 0, cmd, sizeof cmd, out, &outLen);
  if (st != HXK_OK) {
    VS_LOGST(2, st, "Fail to dl MAC table for quillan port: %#x, status %s\n", port->portID, hxk_StatusToString(st));
    VSFree(out);
    return st;
  }
  *table = out;
  return HXK_OK;
}

// ---- learned MACs, for the enhanced datapath's receive filters ----

extern "C" HXK_EXPORT HXK_ReturnStatus Quillan_PortGetLearnedMAC(Quillan_LearnedMACRequest* r) {
  if (r == nullptr) return HXK_BAD_PARAM;
  hxk_Portset* ps = nullptr;
  if (HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(r->portID, 0, &ps); st != HXK_OK) return st;
  if (!EnabledOnPortset(ps)) {
    hxk_PortsetRelease(ps);
    return HXK_NOT_SUPPORTED;
  }
  r->total = 0;
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  VSwitchPortData* port = VSPort(r->portID);
  if (vs == nullptr || port == nullptr || port->vswitch != vs || r->capacity == 0) {
    hxk_PortsetRelease(ps);
    return HXK_OK;
  }
  const uint64_t generation = port->learnedMacVersion.load(std::memory_order_acquire);
  if (r->generation == generation) {
    hxk_PortsetRelease(ps);
    return HXK_OK;
  }
  // Learning switched off forgets what was learned: the caller hears of the
  // new generation with no entries, or it would keep filters for MACs gone.
  r->generation = generation;
  if (!VSLearningOn(vs) || !port->macLearnPolicy.learning) {
    hxk_PortsetRelease(ps);
    return HXK_OK;
  }
  const bool enabled = port->flags.load() & VSP_ENABLED;
  uint32_t copied = 0, total = 0;
  bool full = false;
  {
    vsdev::RcuRead rcu;
    VSwitchTable& t = vs->macTable;
    for (uint32_t i = 0; enabled && i < t.count && !full; ++i) {
      for (VSwitchLookupEntry* e = t.buckets[i].head.load(std::memory_order_acquire); e;
           e = e->next.load(std::memory_order_acquire)) {
        if (e->kind != VS_ENTRY_MAC || !VSIsUnicast(e->mac) || e->portID.load(std::memory_order_relaxed) != r->portID)
          continue;
        ++total;
        if (copied == r->capacity) {  // one more than fits: enough said
          full = true;
          break;
        }
        Quillan_LearnedMACEntry& out = r->entries[copied++];
        std::memcpy(out.mac, e->mac, 6);
        out.vlanID = e->vlanID;
        out.portID = r->portID;
        out.addrType = e->source.load(std::memory_order_relaxed);
      }
    }
  }
  r->total = static_cast<uint16_t>(std::min<uint32_t>(total, 0xffff));
  hxk_PortsetRelease(ps);
  return copied >= r->capacity ? HXK_LIMIT_EXCEEDED : HXK_OK;
}

// ---- NUMA-aware teaming ----

namespace {

HXK_ReturnStatus QuillanTeamRefreshUplinkCB(hxk_Portset* ps, hxk_PortID portID, void*);

bool NumaValid(const VSUplink* u) { return u->flags.load() & VSUPLINK_NUMA_VALID; }

}  // namespace

// The device's NUMA node as the enhanced datapath reports it, by the
// uplink's name; a LAG member then rebuilds its LAG's mask.
void QuillanTeamSetDevNUMAAffID(VSwitch* vs, VSUplink* uplink) {
  if (uplink->flags.load() & VSUPLINK_LAG) {
    uplink->numaNodeId = kNoNode;
    return;
  }
  uint32_t node = kNoNode;
  if (uint8_t* b = NewCommand("ozn.quillan.port.numainfo.get", 152, 16)) {
    const char* name = uplink->name;
    std::memcpy(b + 136, &name, sizeof name);
    uint32_t outLen = 152;
    if (hxk_QuillanPortCommand(uplink->portID, kClassGet, 0, b, 152, b, &outLen) == HXK_OK) std::memcpy(&node, b + 144, 4);
    VSFree(b);
  }
  uplink->numaNodeId = node;
  if (uplink->flags.load() & VSUPLINK_LAG_MEMBER) (void)Quillan_TeamUpdateLagAffMask(vs->ps, uplink);
}

// A LAG's affinity: the nodes of its members that the enhanced datapath
// reported and whose link is up.
void QuillanTeamBuildLagAffMask(VSwitch* vs, VSUplink* lag) {
  TeamLagInfo* li = lag->lagInfo.load();
  lag->flags &= ~VSUPLINK_NUMA_VALID;
  if (li == nullptr) return;
  li->numaAffinityMask = 0;
  uint32_t counted = 0;
  for (VSUplink* m = vs->team.uplinkList.load(); m; m = m->next.load()) {
    TeamLagInfo* mi = m->lagInfo.load();
    if (!(m->flags.load() & VSUPLINK_LAG_MEMBER) || mi == nullptr || mi->lagId != li->lagId || !NumaValid(m)) continue;
    hxk_Uplink handle = nullptr;
    if (hxk_PortGetUplink(m->portID, &handle) != HXK_OK) {
      TEAM_LOG(2, "Failed to get uplink for port %u\n", m->portID);
      continue;
    }
    bool up = hxk_UplinkLinkStatusGet(handle) == 1;
    hxk_UplinkRelease(handle);
    if (!up) continue;
    ++counted;
    if (m->numaNodeId < 64) li->numaAffinityMask |= 1ull << m->numaNodeId;
  }
  if (counted == 0) return;
  lag->flags |= VSUPLINK_NUMA_VALID;
  if (li->numaAffinityMask == 0) li->numaAffinityMask = ~0ull;
}

bool Quillan_TeamUpdateLagAffMask(hxk_Portset* ps, VSUplink* uplink) {
  if (!EnabledOnPortset(ps)) return false;
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr || uplink == nullptr) return false;
  VSUplink* lag = uplink;
  if (!(uplink->flags.load() & VSUPLINK_LAG)) {
    TeamLagInfo* li = uplink->lagInfo.load();
    if (!(uplink->flags.load() & VSUPLINK_LAG_MEMBER) || li == nullptr) return false;
    lag = TeamVS_FindUplinkByLagID(vs, li->lagId);
    if (lag == nullptr) return false;
  }
  TeamLagInfo* li = lag->lagInfo.load();
  const bool wasValid = NumaValid(lag);
  const uint64_t wasMask = li ? li->numaAffinityMask : 0;
  QuillanTeamBuildLagAffMask(vs, lag);
  return wasValid != NumaValid(lag) || (li && wasMask != li->numaAffinityMask);
}

VSUplink* Quillan_TeamSelectUplink(VSwitchPortData* port) {
  if (port == nullptr || port->vswitch == nullptr || !EnabledOnPortset(port->vswitch->ps)) return nullptr;
  VSUplink* candidates[HXK_TEAM_MAX_UPLINKS];
  uint32_t n = 0;
  for (uint32_t i = 0, a = ActiveUplinks(port); i < a; ++i) {
    VSUplink* u = TeamVS_FindUplinkByPortID(port->vswitch, port->frp.upList[i]);
    if (u == nullptr || !NumaValid(u)) continue;
    uint64_t affinity;
    if (u->flags.load() & VSUPLINK_LAG) {
      TeamLagInfo* li = u->lagInfo.load();
      affinity = li ? li->numaAffinityMask : 0;
    } else {
      affinity = u->numaNodeId < 64 ? 1ull << u->numaNodeId : ~0ull;
    }
    if (affinity & port->numaAffinityMask) candidates[n++] = u;
  }
  return n == 0 ? nullptr : candidates[(port->portID >> 1) % n];
}

namespace {

HXK_ReturnStatus QuillanTeamRefreshUplinkCB(hxk_Portset*, hxk_PortID portID, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || !IsVnicPort(port) || port->frp.loadBalance != TEAM_FRP_TYPE_LB_SRCID ||
      port->numaAffinityMask == 0)
    return HXK_OK;
  VSUplink* u = Quillan_TeamSelectUplink(port);
  if (u == nullptr) return HXK_OK;
  const uint32_t reason = port->outputReason.load();
  if (reason < kReasonNuma || (reason == kReasonNuma && port->outputUplink.load() != u->portID))
    return TeamVS_NetOutputUplinkSet(port->vswitch, port, u->portID, kReasonNuma);
  return HXK_OK;
}

HXK_ReturnStatus RefreshAllDevices(VSwitch* vs) {
  for (VSUplink* u = vs->team.uplinkList.load(); u; u = u->next.load()) QuillanTeamSetDevNUMAAffID(vs, u);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus Quillan_TeamSetResetNUMAAff(VSwitchPortData* port, bool set) {
  if (port != nullptr && port->vswitch != nullptr && !EnabledOnPortset(port->vswitch->ps)) return HXK_OK;
  if (port == nullptr || !IsVnicPort(port)) return HXK_BAD_PARAM;
  if (!set) {
    port->numaAffinityMask = 0;
    return HXK_OK;
  }
  uint32_t type = 0;
  if (VnicType(port->portID, &type) != HXK_OK || type != 1) return HXK_NOT_SUPPORTED;
  port->numaAffinityMask = QueryVnicNumaMask(port->portID);
  return HXK_OK;
}

HXK_ReturnStatus Quillan_TeamRefreshDevNUMAInfo(const VSIOCtlQuery* q) {
  char name[VS_PORTSET_NAME_MAX];
  std::memcpy(name, q->name, sizeof name);
  name[sizeof name - 1] = '\0';
  hxk_Portset* ps = nullptr;
  VSwitch* vs = VSwitch_AcquireByName(name, true, &ps);
  if (vs == nullptr) return HXK_NOT_FOUND;
  (void)RefreshAllDevices(vs);
  HXK_ReturnStatus st = hxk_PortsetForAllPorts(ps, QuillanTeamRefreshUplinkCB, nullptr);
  if (st != HXK_OK) TEAM_LOG(2, "Problem to refresh NUMALB teaming uplink\n");
  VSwitch_Release(vs, ps);
  return st;
}

// ---- the enhanced datapath's portset events ----

namespace {

void OnAttached(hxk_Portset* ps, VSwitchPortData* port) {
  if (!IsUplinkPort(port->portID)) {
    (void)TeamVS_PortUpdateQuillan(ps, port);
    (void)Quillan_PortUpdateFRP(port);
    (void)Quillan_PortUpdateVLAN(port);
    if (port->vni != 0) (void)Quillan_PortUpdateVNI(port->portID, 1, port->vni);
  }
  port->quillanAttached = 1;
}

void OnNumaUp(hxk_Portset* ps, VSwitch* vs, VSwitchPortData* port) {
  if (IsUplinkPort(port->portID)) {
    VSUplink* u = TeamVS_FindUplinkByPortID(vs, port->portID);
    if (u == nullptr) return;
    u->flags |= VSUPLINK_NUMA_VALID;
    QuillanTeamSetDevNUMAAffID(vs, u);
    if (hxk_PortsetForAllPorts(ps, QuillanTeamRefreshUplinkCB, nullptr) != HXK_OK)
      TEAM_LOG(2, "Problem to refresh NUMALB teaming uplink\n");
    return;
  }
  if (!IsVnicPort(port)) return;
  uint32_t type = 0;
  if (VnicType(port->portID, &type) != HXK_OK) {
    TEAM_LOG(2, "Failed to get vNIC handle or Type\n");
    return;
  }
  if (type != 1) return;
  port->numaAffinityMask = QueryVnicNumaMask(port->portID);
  if (port->numaAffinityMask == 0 || port->frp.loadBalance != TEAM_FRP_TYPE_LB_SRCID) return;
  VSUplink* u = Quillan_TeamSelectUplink(port);
  if (u == nullptr || TeamVS_NetOutputUplinkSet(vs, port, u->portID, kReasonNuma) != HXK_OK)
    TEAM_LOG(2, "Failed to set uplink at port %u\n", port->portID);
}

void OnNumaDown(VSwitch* vs, VSwitchPortData* port) {
  if (IsUplinkPort(port->portID)) {
    if (VSUplink* u = TeamVS_FindUplinkByPortID(vs, port->portID)) u->flags &= ~VSUPLINK_NUMA_VALID;
    return;
  }
  if (!IsVnicPort(port) || port->numaAffinityMask == 0) return;
  port->numaAffinityMask = 0;
  if (port->outputReason.load() == kReasonNuma && TeamVS_NetOutputUplinkReset(vs, port, kReasonNuma, false) != HXK_OK)
    TEAM_LOG(2, "Failed to reset uplink at port %u\n", port->portID);
}

}  // namespace

void QuillanPortsetEventCallback(hxk_Portset* ps, void* data, void* cbData) {
  auto* vs = static_cast<VSwitch*>(cbData);
  if (data == nullptr || vs == nullptr) return;
  QuillanPortsetEvent ev;
  std::memcpy(&ev, data, sizeof ev);
  if (ev.type < kEvAttached || ev.type > kEvNumaDown || ev.length != 4) return;
  VSwitchPortData* port = VSPort(ev.portID);
  if (port == nullptr || port->vswitch != vs) return;
  switch (ev.type) {
    case kEvAttached: OnAttached(ps, port); break;
    case kEvDetached: port->quillanAttached = 0; break;
    case kEvNumaUp: OnNumaUp(ps, vs, port); break;
    case kEvNumaDown: OnNumaDown(vs, port); break;
  }
}
