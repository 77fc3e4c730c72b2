// The device's port, uplink, teaming and VLAN commands.
#include <algorithm>
#include <bit>
#include <cstdio>

#include "vs_chardev.h"

namespace vsdev {
namespace {

static_assert(sizeof(VSPortInfo) == 1420 && offsetof(VSPortInfo, zvPortId) == 1054 &&
              offsetof(VSPortInfo, stats) == 1296 && offsetof(VSPortInfo, vlanFlags) == 1412);
static_assert(sizeof(VSUplinkEntry) == 36 && sizeof(VSLAGStatus) == 88 && sizeof(VSVLAN) == 32);

constexpr uint32_t kMaxLags = 32, kLagTableMax = 4 + 32 * (88 + 32 * 32);

HXK_ReturnStatus CopyOut(const char* fn, const VSIOCtlData& d, const void* src, uint32_t len) {
  HXK_ReturnStatus st = hxk_CopyToUser(d.dataOutPtr, src, len);
  if (st != HXK_OK) VS_LOGST_AS(fn, 2, st, "Failed to copy data to user: %s", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus Query(const char* fn, const VSIOCtlData& d, VSIOCtlQuery* q) {
  HXK_ReturnStatus st = CopyQuery(d, q);
  if (st != HXK_OK) VS_LOGST_AS(fn, 2, st, "Copy from userspace failed: %s", hxk_StatusToString(st));
  return st;
}

// The 32-byte name field of the query's arguments, terminated.
void ArgName(const VSIOCtlQuery& q, char (&name)[33]) {
  std::memcpy(name, q.args, 32);
  name[32] = '\0';
}

bool IsUplinkPort(const VSwitchPortData* port) { return TeamVSIsUplinkOrLag(port); }

struct PortListWalk {
  uint32_t* ids;
  uint32_t room;
  uint32_t n;
};

HXK_ReturnStatus CharDevGetPortListCB(hxk_Portset*, hxk_PortID port, void* data) {
  auto* w = static_cast<PortListWalk*>(data);
  if (w->n >= w->room) return HXK_BAD_PARAM;
  w->ids[w->n++] = port;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus CharDevGetPortList(const VSIOCtlData& d) {
  const char* fn = "CharDevGetPortList";
  if (!CheckedAtLeast(fn, d, kQueryLen, 4)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = Query(fn, d, &q);
  if (st != HXK_OK) return st;
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  uint32_t count = 0;
  if ((st = CharDevGetActivePorts(h.ps, &count)) != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Could not get active ports: %s", hxk_StatusToString(st));
    return st;
  }
  const uint64_t need = 4 + uint64_t(count) * 4;
  if (d.dataOutLen < need) {
    VS_LOGST_AS(fn, 2, HXK_BUF_TOO_SMALL, "Invalid ioctlData buffer: dataOutLen %u. Len should be at least dataOutLen %u",
                d.dataOutLen, static_cast<uint32_t>(need));
    return HXK_BUF_TOO_SMALL;
  }
  auto* buf = static_cast<uint32_t*>(VS_ALLOC(need));
  if (buf == nullptr) return HXK_NO_MEMORY;
  PortListWalk w{buf + 1, count, 0};
  if ((st = hxk_PortsetForAllPorts(h.ps, CharDevGetPortListCB, &w)) != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Failed to get all portID: %s", hxk_StatusToString(st));
    VSFree(buf);
    return st;
  }
  buf[0] = w.n;
  h.Release();
  st = CopyOut(fn, d, buf, static_cast<uint32_t>(need));
  VSFree(buf);
  return st;
}

HXK_ReturnStatus CharDevGetPortInfo(const VSIOCtlData& d) {
  const char* fn = "CharDevGetPortInfo";
  if (!CheckedAtLeast(fn, d, kQueryLen, sizeof(VSPortInfo))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = Query(fn, d, &q);
  if (st != HXK_OK) return st;
  const uint32_t portID = q.portID;
  VSPortInfo info{};
  bool marrow = false;
  {
    Held h;
    VSwitchPortData* port = nullptr;
    if (AcquireByPort(portID, &h) == HXK_OK) port = VSwitch_PortDataSafe(h.vs, portID);
    if (port == nullptr) {
      VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get port data for port %#x", portID);
      return HXK_NOT_FOUND;
    }
    info.portIdx = port->portIndex;
    std::memcpy(info.clientName, port->clientName, sizeof info.clientName);
    info.clientName[sizeof info.clientName - 1] = '\0';
    info.clientType = static_cast<int32_t>(port->clientType);
    info.vlanFlags = static_cast<int32_t>(port->vlanPolicy.flags);
    info.primaryVID = port->vlanPolicy.primaryVID;
    uint16_t nm = port->ethFRP.multicastCount < 32 ? port->ethFRP.multicastCount : 32;
    info.numMulticastAddrs = nm;
    std::memcpy(info.multicastAddrs, port->ethFRP.multicastAddrs, nm * 6u);
    info.defaultVID = VLAN_GetPortDefaultVID(port);
    marrow = port->flags.load() & VSP_MARROW;
    if ((st = hxk_PortClientFixedEthAddrGet(portID, info.fixedHwID)) != HXK_OK) {
      VS_LOGST_AS(fn, 2, st, "Could not get hwID for port 0x%x: %s", portID, hxk_StatusToString(st));
      return st;
    }
    if ((st = CharDevGetVSStatsCB(h.ps, portID, &info.stats)) != HXK_OK) {
      VS_LOGST_AS(fn, 2, st, "Failed to get stats for port 0x%x: %s", portID, hxk_StatusToString(st));
      return st;
    }
  }
  if (marrow) {
    Held h;
    if ((st = AcquireByPort(portID, &h, true)) != HXK_OK) return st;
    if ((st = hxk_PortLookupGNSPortID(portID, info.zvPortId, sizeof info.zvPortId)) != HXK_OK) {
      VS_LOGST_AS(fn, 2, st, "Failed to get gns portID: %s", hxk_StatusToString(st));
      return st;
    }
    info.zvPortId[sizeof info.zvPortId - 1] = '\0';
  }
  return CopyOut(fn, d, &info, sizeof info);
}

namespace {

// The portset's uplinks that management sees (flag bit 0 clear); every
// handle is the caller's to release.
struct Uplinks {
  hxk_Uplink list[HXK_TEAM_MAX_UPLINKS] = {};
  uint32_t n = 0;
  Uplinks() = default;
  Uplinks(const Uplinks&) = delete;
  Uplinks& operator=(const Uplinks&) = delete;
  ~Uplinks() {
    for (uint32_t i = 0; i < n; ++i) hxk_UplinkRelease(list[i]);
  }
};

}  // namespace

HXK_ReturnStatus CharDevGetUplinks(const VSIOCtlData& d) {
  if (!AtLeast(d, kQueryLen, sizeof(VSListHeader))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  Uplinks all;
  if ((st = hxk_PortsetGetUplinks(h.ps, all.list, HXK_TEAM_MAX_UPLINKS, &all.n)) != HXK_OK) {
    all.n = 0;
    return st;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < all.n; ++i) {
    uint32_t flags = 0;
    hxk_UplinkFlagsGet(all.list[i], &flags);
    if (flags & 1) {
      hxk_UplinkRelease(all.list[i]);
      continue;
    }
    all.list[kept++] = all.list[i];
  }
  all.n = kept;
  const uint32_t n = std::min(kept, (d.dataOutLen - 8) / uint32_t(sizeof(VSUplinkEntry)));
  const uint32_t len = 8 + n * uint32_t(sizeof(VSUplinkEntry));
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(len));
  if (buf == nullptr) return HXK_NO_MEMORY;
  std::memset(buf, 0, len);
  VSListHeader hdr{kept, n};
  std::memcpy(buf, &hdr, 8);
  for (uint32_t i = 0; i < n; ++i) {
    VSUplinkEntry e{};
    hxk_Name name{};
    if (hxk_UplinkNameGet(all.list[i], &name) == HXK_OK) std::snprintf(e.name, sizeof e.name, "%s", name.string);
    hxk_PortID id = 0;
    e.portID = hxk_UplinkGetPortID(all.list[i], &id) == HXK_OK ? id : 0;
    std::memcpy(buf + 8 + i * sizeof e, &e, sizeof e);
  }
  h.Release();
  st = hxk_CopyToUser(d.dataOutPtr, buf, len);
  VSFree(buf);
  return st;
}

HXK_ReturnStatus GetUplinkLinkState(const VSIOCtlData& d) {
  if (!AtLeast(d, kQueryLen, 4)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  char name[33];
  ArgName(q, name);
  hxk_Uplink u = nullptr;
  if ((st = hxk_UplinkGetByName(name, &u)) != HXK_OK) return st;
  uint32_t up = hxk_UplinkLinkStatusGet(u) == HXK_UPLINK_LINK_DOWN ? 0 : 1;
  hxk_UplinkRelease(u);
  return hxk_CopyToUser(d.dataOutPtr, &up, 4);
}

HXK_ReturnStatus GetUplinkLacpLinkState(const VSIOCtlData& d) {
  return SwitchReply<int32_t>(d, false, [](const VSIOCtlQuery& q, Held& h, int32_t* state) {
    char name[33];
    ArgName(q, name);
    VSUplink* u = TeamVS_FindUplinkByName(h.vs, name);
    if (u == nullptr) return HXK_NOT_FOUND;
    TeamLagInfo* li = u->lagInfo.load();
    *state = li ? static_cast<int8_t>(li->memberLinkUp) : 1;
    return HXK_OK;
  });
}

HXK_ReturnStatus GetLagTable(const VSIOCtlData& d) {
  if (!AtLeast(d, kQueryLen, kLagTableMax)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  TeamState& team = h.vs->team;
  uint32_t lags = 0, members = 0;
  for (VSUplink* u = team.uplinkList.load(); u; u = u->next.load()) {
    if (!(u->flags.load() & VSUPLINK_LAG)) continue;
    ++lags;
    if (TeamLagInfo* li = u->lagInfo.load()) members += std::popcount(li->memberMap);
  }
  if (lags > kMaxLags) return HXK_LIMIT_EXCEEDED;
  const uint32_t len = 4 + 88 * lags + 32 * members;
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(len));
  if (buf == nullptr) return HXK_NO_MEMORY;
  std::memset(buf, 0, len);
  std::memcpy(buf, &lags, 4);
  uint32_t at = 4;
  uint32_t written = 0;
  for (VSUplink* u = team.uplinkList.load(); u && written < lags; u = u->next.load()) {
    if (!(u->flags.load() & VSUPLINK_LAG)) continue;
    ++written;
    TeamLagInfo* li = u->lagInfo.load();
    VSLAGStatus s{};
    uint64_t map = 0;
    if (li) {
      s.state = li->linkStatus == 1 ? 1 : 0;
      s.id = li->lagId;
      std::snprintf(s.name, sizeof s.name, "%s", li->lagName);
      map = li->memberMap;
    }
    const uint32_t head = at;
    at += sizeof s;
    for (uint32_t b = 0; b < 64; ++b) {
      if (!(map & (uint64_t(1) << b))) continue;
      VSUplink* m = team.uplinkList.load();
      while (m && !(m->index == b && !(m->flags.load() & VSUPLINK_LAG))) m = m->next.load();
      if (m == nullptr || at + 32 > len) continue;
      std::snprintf(reinterpret_cast<char*>(buf + at), 32, "%.31s", m->name);
      TeamLagInfo* mi = m->lagInfo.load();
      if (mi && mi->memberLinkUp && s.numUplinks < 64) s.uplinkLinkupBitmap |= uint64_t(1) << s.numUplinks;
      ++s.numUplinks;
      at += 32;
    }
    std::memcpy(buf + head, &s, sizeof s);
  }
  h.Release();
  st = hxk_CopyToUser(d.dataOutPtr, buf, len);
  VSFree(buf);
  return st;
}

namespace {

// The port's trunk ranges as 64 words of 64 VLANs.
void PortVlanBitmap(const VSwitchPortData* port, uint8_t* out) {
  const VLANTrunkPolicy& tp = port->vlanPolicy;
  for (const VLANRange* r = tp.vidRanges.next.load(); r && r != &tp.vidRanges; r = r->next.load())
    for (uint32_t v = r->minVID; v <= r->maxVID && v < 4096; ++v) out[v / 8] |= uint8_t(1u << (v % 8));
}

// The port of a command addressed by port ID at offset 128, in its switch
// held with shared access; nullptr after the line of the failure.
VSwitchPortData* PortOfQuery(const char* fn, const VSIOCtlQuery& q, Held* h, HXK_ReturnStatus* st,
                             bool hashForm = false) {
  if (AcquireByPort(q.portID, h) != HXK_OK) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get vswitch");
    *st = HXK_NOT_FOUND;
    return nullptr;
  }
  VSwitchPortData* port = VSwitch_PortDataSafe(h->vs, q.portID);
  if (port == nullptr) {
    if (hashForm) VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get port data for port %#x", q.portID);
    else VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get port data for port 0x%x", q.portID);
    *st = HXK_NOT_FOUND;
  }
  return port;
}

}  // namespace

HXK_ReturnStatus CharDevGetUplinkVlanList(const VSIOCtlData& d) {
  const char* fn = "CharDevGetUplinkVlanList";
  if (!CheckedAtLeast(fn, d, kQueryLen, 512)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = Query(fn, d, &q);
  if (st != HXK_OK) return st;
  Held h;
  VSwitchPortData* port = PortOfQuery(fn, q, &h, &st);
  if (port == nullptr) return st;
  uint8_t bitmap[512] = {};
  PortVlanBitmap(port, bitmap);
  h.Release();
  return CopyOut(fn, d, bitmap, sizeof bitmap);
}

HXK_ReturnStatus CharDevGetVlanInfo(const VSIOCtlData& d) {
  const char* fn = "CharDevGetVlanInfo";
  if (!CheckedAtLeast(fn, d, kQueryLen, sizeof(VSVLAN))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = Query(fn, d, &q);
  if (st != HXK_OK) return st;
  uint16_t vid;
  std::memcpy(&vid, q.args, 2);
  if (vid > 4094) {
    VS_LOGST_AS(fn, 2, HXK_BAD_PARAM, "The provided vlanID is not correct: %u", vid);
    return HXK_BAD_PARAM;
  }
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  VSVLAN v{h.vs->vlanGroup.times[vid].creationTime, h.vs->vlanGroup.times[vid].modificationTime, 0, 0};
  h.Release();
  return CopyOut(fn, d, &v, sizeof v);
}

HXK_ReturnStatus CharDevPortGetTeamUplinkHint(const VSIOCtlData& d) {
  const char* fn = "CharDevPortGetTeamUplinkHint";
  if (!CheckedAtLeast(fn, d, kQueryLen, 32)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = Query(fn, d, &q);
  if (st != HXK_OK) return st;
  Held h;
  VSwitchPortData* port = PortOfQuery(fn, q, &h, &st);
  if (port == nullptr) return st;
  if (IsUplinkPort(port)) return HXK_NOT_SUPPORTED;
  char hint[32] = {};
  if ((st = TeamVS_PortGetTeamUplinkHint(h.vs, port, hint)) != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Could not get port uplink hint for port 0x%x: %s", q.portID, hxk_StatusToString(st));
    return st;
  }
  h.Release();
  return CopyOut(fn, d, hint, sizeof hint);
}

HXK_ReturnStatus CharDevGetUplinkZVPortID(const VSIOCtlData& d) {
  const char* fn = "CharDevGetUplinkZVPortID";
  if (!AtLeast(d, kQueryLen, VS_ZVPORT_ID_MAX)) {
    VS_LOGST_AS(fn, 2, HXK_BAD_PARAM,
                "Invalid ioctlData buffer: dataInLen %u dataInPtr %lu dataOutLen %u dataOutPtr %lu. Len should be at "
                "least dataInLen %lu ",
                d.dataInLen, static_cast<unsigned long>(d.dataInPtr), d.dataOutLen,
                static_cast<unsigned long>(d.dataOutPtr), static_cast<unsigned long>(kQueryLen));
    return HXK_BAD_PARAM;
  }
  VSIOCtlQuery q;
  HXK_ReturnStatus st = Query(fn, d, &q);
  if (st != HXK_OK) return st;
  char name[33];
  ArgName(q, name);
  hxk_Uplink u = nullptr;
  if ((st = hxk_UplinkGetByName(name, &u)) != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Failed to get uplink: %s", hxk_StatusToString(st));
    return st;
  }
  hxk_PortID portID = 0;
  st = hxk_UplinkGetPortID(u, &portID);
  hxk_UplinkRelease(u);
  if (st != HXK_OK) {
    VS_LOGST_AS(fn, 2, st, "Failed to get uplink portID: %s", hxk_StatusToString(st));
    return st;
  }
  Held h;
  if (AcquireByPort(portID, &h) != HXK_OK) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get vswitch");
    return HXK_NOT_FOUND;
  }
  VSwitchPortData* port = VSwitch_PortDataSafe(h.vs, portID);
  if (port == nullptr) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get port data for port 0x%x", portID);
    return HXK_NOT_FOUND;
  }
  char id[VS_ZVPORT_ID_MAX] = {};
  if (std::snprintf(id, sizeof id, "%.*s", int(sizeof id - 1), port->zvPortID) < 0) {
    VS_LOGST_AS(fn, 2, HXK_FAILURE, "Failed to copy zvPortID from portData");
    return HXK_FAILURE;
  }
  h.Release();
  return CopyOut(fn, d, id, sizeof id);
}

HXK_ReturnStatus CharDevGetPortLSTeamPolicyName(const VSIOCtlData& d) {
  const char* fn = "CharDevGetPortLSTeamPolicyName";
  if (!CheckedAtLeast(fn, d, kQueryLen, kPolicyNameLen)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = Query(fn, d, &q);
  if (st != HXK_OK) return st;
  Held h;
  VSwitchPortData* port = PortOfQuery(fn, q, &h, &st, true);
  if (port == nullptr) return st;
  if (IsUplinkPort(port)) return HXK_NOT_SUPPORTED;
  char name[kPolicyNameLen] = {};
  if (port->teamPolicyName == nullptr || port->teamPolicyName[0] == '\0') {
    std::snprintf(name, sizeof name, "NA");
    VS_LOGST_AS(fn, 2, HXK_FAILURE, "teamPolicy name is NULL");
  } else {
    std::snprintf(name, sizeof name, "%.*s", int(sizeof name - 1), port->teamPolicyName);
  }
  h.Release();
  return CopyOut(fn, d, name, sizeof name);
}

HXK_ReturnStatus CharDevGetLSTeamPolicy(const VSIOCtlData& d) {
  const char* fn = "CharDevGetLSTeamPolicy";
  if (!CheckedAtLeast(fn, d, kQueryLen, 4)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = Query(fn, d, &q);
  if (st != HXK_OK) return st;
  Held h;
  if (Acquire(q, &h) != HXK_OK) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Failed to lock vswitch: %s", q.name);
    return HXK_NOT_FOUND;
  }
  TeamPolicy* head = &h.vs->team.policyList;
  uint32_t total = 0;
  for (TeamPolicy* p = head->next; p != head; p = p->next) ++total;
  const uint32_t n = std::min(total, (d.dataOutLen - 4) / uint32_t(sizeof(LSTeamPolicy)));
  const uint32_t len = 4 + n * uint32_t(sizeof(LSTeamPolicy));
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(len));
  if (buf == nullptr) {
    h.Release();
    VS_LOGST_AS(fn, 2, HXK_NO_MEMORY, "Alloc memory failed, size: %d", static_cast<int>(len));
    return HXK_NO_MEMORY;
  }
  std::memset(buf, 0, len);
  std::memcpy(buf, &total, 4);
  uint32_t i = 0;
  for (TeamPolicy* p = head->next; p != head && i < n; p = p->next, ++i) {
    LSTeamPolicy r{};
    std::snprintf(r.name, sizeof r.name, "%.*s", int(sizeof r.name - 1), p->frp.name);
    r.loadBalance = p->frp.loadBalance;
    r.linkCriteria = p->frp.linkCriteria;
    r.flags = p->frp.flags;
    r.numActive = p->numActive;
    r.numStandby = p->numStandby;
    std::memcpy(r.uplinkPortName, p->uplinkPortName, sizeof r.uplinkPortName);
    std::memcpy(buf + 4 + i * sizeof r, &r, sizeof r);
  }
  h.Release();
  st = hxk_CopyToUser(d.dataOutPtr, buf, len);
  if (st != HXK_OK) VS_LOGST_AS(fn, 2, st, "Failed to copy data to user");
  VSFree(buf);
  return st;
}

HXK_ReturnStatus RefreshDevNumaId(const VSIOCtlData& d) {
  if (d.dataInLen != kQueryLen || !d.dataInPtr) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  return Quillan_TeamRefreshDevNUMAInfo(&q);
}

}  // namespace vsdev
