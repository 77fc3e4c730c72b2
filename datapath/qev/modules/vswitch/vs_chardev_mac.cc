// The device's MAC-table, MAC-learning and multicast-filter commands.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "vs_chardev.h"

namespace vsdev {
namespace {

static_assert(sizeof(VSMACEntry) == 18 && sizeof(VSMACLearningGlobalProps) == 9 && sizeof(VSMcastFilterStats) == 28);
constexpr uint8_t kTypeAll = 3;
constexpr uint32_t kFilterLegacy = 0, kFilterIgmp = 2, kFilterMld = 3;

struct __attribute__((packed)) VSMACLearningSwitchInfo {
  uint32_t numLearningPorts;
  uint32_t numMACsLearned;
  uint32_t teamNumMACsLearned;
  VSPMACLearning teamMACLearning;
  VSPMACLearningStats teamMACLearningStats;
  uint8_t pad[2];
};
static_assert(sizeof(VSMACLearningSwitchInfo) == 52);

VSMACEntry EntryOf(const VSwitchLookupEntry* e, uint32_t now) {
  VSMACEntry r{};
  std::memcpy(r.macAddress, e->mac, 6);
  r.macAddrType = e->source.load(std::memory_order_relaxed);
  r.aging = e->ageFlags & 1;
  r.vid = e->vlanID;
  r.vni = e->vni;
  if (r.macAddrType == VS_MAC_ADDR_TYPE_LEARNED) r.elapsed = now - e->lastSeen.load(std::memory_order_relaxed);
  return r;
}

bool TypeMatches(const VSwitchLookupEntry* e, uint8_t filter) {
  return filter == kTypeAll || e->source.load(std::memory_order_relaxed) == filter;
}

// The port named by the switch ID at offset 0 and the zvPort ID at 128.
HXK_ReturnStatus FindPort(const char* fn, VSIOCtlQuery* q, hxk_PortID* port) {
  q->zvPortID[VS_ZVPORT_ID_MAX - 1] = '\0';
  HXK_ReturnStatus st = hxk_PortFindByGNSPortID(q->name, q->zvPortID, port);
  if (st != HXK_OK)
    VS_LOGST_AS(fn, 2, st, "Unable to find portID for marrowId : %s, zvportID : %s", q->name, q->zvPortID);
  return st;
}

// Copies the list header and the entries written.
HXK_ReturnStatus CopyList(const VSIOCtlData& d, uint8_t* buf, uint32_t total, uint32_t written, uint32_t size) {
  VSListHeader hdr{total, written};
  std::memcpy(buf, &hdr, sizeof hdr);
  return hxk_CopyToUser(d.dataOutPtr, buf, uint32_t(sizeof hdr) + written * size);
}

// Up to n entries of the port's address list that `want` picks, each made
// by `put` into `size` bytes, behind a list header; the port's list is read
// under the learning lock (learning pushes onto it from the datapath).
template <class Want, class Put>
HXK_ReturnStatus PortListReply(const VSIOCtlData& d, Held* h, VSwitchPortData* port, uint32_t size, Want want,
                               Put put) {
  std::optional<LearnGuard> g(std::in_place, h->vs);
  uint32_t total = 0;
  for (VSwitchLookupEntry* e = port->entryList.head; e; e = e->portLink)
    if (want(e)) ++total;
  const uint32_t n = std::min(total, (d.dataOutLen - 8) / size);
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(8 + uint64_t(n) * size));
  if (buf == nullptr) return HXK_NO_MEMORY;
  uint32_t w = 0;
  for (VSwitchLookupEntry* e = port->entryList.head; e && w < n; e = e->portLink)
    if (want(e)) put(e, buf + 8 + w++ * size);
  g.reset();
  h->Release();
  HXK_ReturnStatus st = CopyList(d, buf, total, w, size);
  VSFree(buf);
  return st;
}

}  // namespace

HXK_ReturnStatus CharDevGetPortMACTable(const VSIOCtlData& d) {
  const char* fn = "CharDevGetPortMACTable";
  if (!AtLeast(d, kQueryLen, sizeof(VSListHeader))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  const uint8_t filter = q.args[6];
  hxk_PortID portID = 0;
  if ((st = FindPort(fn, &q, &portID)) != HXK_OK) return st;
  Held h;
  if (AcquireByPort(portID, &h) != HXK_OK) return HXK_NOT_FOUND;
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Error getting MAC table for zvportID : %s", q.zvPortID);
    return HXK_NOT_FOUND;
  }
  if (TeamVSIsUplinkOrLag(port)) return HXK_NOT_SUPPORTED;
  uint8_t* table = nullptr;
  const uint32_t room = (d.dataOutLen - 8) / sizeof(VSMACEntry);
  st = Quillan_GetPortMacTable(h.vs, port, filter, room, &table);
  if (st != HXK_NOT_SUPPORTED && (st != HXK_OK || table != nullptr)) {
    if (st != HXK_OK) {
      VS_LOGST_AS(fn, 2, st, "Error getting MAC table for zvportID : %s", q.zvPortID);
      return st;
    }
    // the enhanced datapath's answer is a list of the same form
    VSListHeader hdr;
    std::memcpy(&hdr, table, sizeof hdr);
    const uint32_t n = std::min(hdr.numEntries, room);
    hdr.numEntries = n;
    std::memcpy(table, &hdr, sizeof hdr);
    h.Release();
    st = hxk_CopyToUser(d.dataOutPtr, table, uint32_t(sizeof hdr) + n * uint32_t(sizeof(VSMACEntry)));
    VSFree(table);
    return st;
  }
  const uint32_t now = VSNowSeconds();
  return PortListReply(
      d, &h, port, sizeof(VSMACEntry), [&](const VSwitchLookupEntry* e) { return e->kind == VS_ENTRY_MAC && TypeMatches(e, filter); },
      [&](const VSwitchLookupEntry* e, uint8_t* to) {
        VSMACEntry r = EntryOf(e, now);
        std::memcpy(to, &r, sizeof r);
      });
}

HXK_ReturnStatus CharDevGetTeamMACTable(const VSIOCtlData& d) {
  if (!AtLeast(d, kQueryLen, sizeof(VSListHeader))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  const uint8_t filter = q.args[6];
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  VSwitchTable& t = h.vs->macTable;
  auto teamEntry = [&](const VSwitchLookupEntry* e) {
    return e->portID.load(std::memory_order_relaxed) == VS_PORT_ID_NONE && TypeMatches(e, filter);
  };
  uint32_t total = 0;
  {
    RcuRead r;
    for (uint32_t i = 0; t.buckets && i < t.count; ++i)
      for (VSwitchLookupEntry* e = t.buckets[i].head.load(); e; e = e->next.load())
        if (teamEntry(e)) ++total;
  }
  const uint32_t n = std::min(total, (d.dataOutLen - 8) / uint32_t(sizeof(VSMACEntry)));
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(8 + n * sizeof(VSMACEntry)));
  if (buf == nullptr) return HXK_NO_MEMORY;
  uint32_t w = 0;
  {
    RcuRead r;
    const uint32_t now = VSNowSeconds();
    for (uint32_t i = 0; t.buckets && i < t.count && w < n; ++i)
      for (VSwitchLookupEntry* e = t.buckets[i].head.load(); e && w < n; e = e->next.load()) {
        if (!teamEntry(e) || !VSIsUnicast(e->mac)) continue;
        VSMACEntry m = EntryOf(e, now);
        std::memcpy(buf + 8 + w++ * sizeof m, &m, sizeof m);
      }
  }
  h.Release();
  st = CopyList(d, buf, total, w, sizeof(VSMACEntry));
  VSFree(buf);
  return st;
}

HXK_ReturnStatus CharDevGetPortMACLearningStats(const VSIOCtlData& d) {
  const char* fn = "CharDevGetPortMACLearningStats";
  if (!Exact(d, kQueryLen, sizeof(VSPMACLearningStats))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  hxk_PortID portID = 0;
  if ((st = FindPort(fn, &q, &portID)) != HXK_OK) return st;
  Held h;
  if (AcquireByPort(portID, &h) != HXK_OK) return HXK_NOT_FOUND;
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get port data for port 0x%x", portID);
    return HXK_NOT_FOUND;
  }
  VSPMACLearningStats s;
  std::memcpy(&s, &port->macLearnStats, sizeof s);
  h.Release();
  return hxk_CopyToUser(d.dataOutPtr, &s, sizeof s);
}

HXK_ReturnStatus GetGlobalMACLearningProps(const VSIOCtlData& d) {
  if (!AtLeast(d, kQueryLen, sizeof(VSMACLearningGlobalProps))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  VSMACLearningGlobalProps p{mlMACAgingTime, mlMACLimit, static_cast<int8_t>(mlLearnStatic)};
  return hxk_CopyToUser(d.dataOutPtr, &p, sizeof p);
}

HXK_ReturnStatus CharDevGetSwitchMACLearningInfo(const VSIOCtlData& d) {
  return SwitchReply<VSMACLearningSwitchInfo>(d, false, [](const VSIOCtlQuery&, Held& h, VSMACLearningSwitchInfo* r) {
    LearnGuard g(h.vs);
    r->numLearningPorts = h.vs->numLearningPorts.load();
    r->numMACsLearned = h.vs->numMACsLearned;
    r->teamNumMACsLearned = h.vs->teamNumMACsLearned;
    std::memcpy(&r->teamMACLearning, &h.vs->teamMACLearning, sizeof r->teamMACLearning);
    std::memcpy(&r->teamMACLearningStats, &h.vs->teamMACLearningStats, sizeof r->teamMACLearningStats);
    return HXK_OK;
  });
}

namespace {

// The checks, the entry at offset 176 (a unicast MAC) and its port, whose
// switch is held exclusively, of the two MAC-table writes.
HXK_ReturnStatus MacEntryTarget(const char* fn, const VSIOCtlData& d, VSMACEntry* m, hxk_PortID* portID, Held* h) {
  if (!QueryOnly(d)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  std::memcpy(m, q.args, sizeof *m);
  if (!VSIsUnicast(m->macAddress)) return HXK_BAD_PARAM;
  if ((st = FindPort(fn, &q, portID)) != HXK_OK) return st;
  if (AcquireByPort(*portID, h, true) != HXK_OK) return HXK_NOT_FOUND;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus CharDevSetPortMACTable(const VSIOCtlData& d) {
  const char* fn = "CharDevSetPortMACTable";
  VSMACEntry m;
  hxk_PortID portID = 0;
  Held h;
  if (HXK_ReturnStatus st = MacEntryTarget(fn, d, &m, &portID, &h); st != HXK_OK) return st;
  VSwitch* vs = h.vs;
  switch (m.macAddrType) {
    case VS_MAC_ADDR_TYPE_USER: {
      VSwitchPortData* port = VSPort(portID);
      if (port == nullptr) return HXK_NOT_SUPPORTED;
      LearnGuard g(vs);
      if (VSwitch_KeyExists(&vs->macTable, m.macAddress, m.vid, m.vni)) {
        const uint8_t* a = m.macAddress;
        VS_LOGST_AS(fn, 2, HXK_BAD_PARAM,
                    "MAC: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx portID 0x%x, vid %u, vni %u, of vswitch %s is "
                    "already configured",
                    a[0], a[1], a[2], a[3], a[4], a[5], portID, unsigned(m.vid), m.vni, vs->name);
        return HXK_EXISTS;
      }
      HXK_ReturnStatus st = VSwitch_TableAddEntry(&vs->macTable, TeamVSIsUplinkOrLag(port) ? nullptr : port,
                                                  m.macAddress, VS_ENTRY_MAC, VS_MAC_ADDR_TYPE_USER, m.aging != 0, m.vid,
                                                  m.vni, nullptr);
      if (st == HXK_OK) VSwitchMacLinked(vs, VSwitchBucketOf(&vs->macTable, m.macAddress));
      return st;
    }
    case VS_MAC_ADDR_TYPE_LEARNED: {
      VSwitch_MACEntry rec{portID, {}, m.vid, m.vni};
      std::memcpy(rec.mac, m.macAddress, 6);
      return VSwitch_MACEntryAdd(&rec);
    }
    default:
      return HXK_NO_PERMISSION;
  }
}

HXK_ReturnStatus CharDevClearPortMACTable(const VSIOCtlData& d) {
  const char* fn = "CharDevClearPortMACTable";
  VSMACEntry m;
  hxk_PortID portID = 0;
  Held h;
  if (HXK_ReturnStatus st = MacEntryTarget(fn, d, &m, &portID, &h); st != HXK_OK) return st;
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get port data for port 0x%x", portID);
    return HXK_NOT_FOUND;
  }
  const uint32_t owner = TeamVSIsUplinkOrLag(port) ? VS_PORT_ID_NONE : portID;
  if (!VSLearningOn(h.vs)) return HXK_NOT_SUPPORTED;
  return VSwitch_TableRemoveEntry(h.ps, h.vs, &h.vs->macTable, owner, m.macAddress, m.macAddrType, m.vid, m.vni);
}

HXK_ReturnStatus CharDevSetSwitchMACLearning(const VSIOCtlData& d) {
  const char* fn = "CharDevSetSwitchMACLearning";
  if (!QueryOnly(d)) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  VSMACLearningGlobalProps p;
  std::memcpy(&p, q.args, sizeof p);
  if (p.agingTime > VS_MAC_LEARNING_AGING_TIME_MAX) {
    VS_LOGST_AS(fn, 2, HXK_BAD_PARAM, "vswitch agingTime cannot exceed %u, %u specified",
                VS_MAC_LEARNING_AGING_TIME_MAX, p.agingTime);
    return HXK_BAD_PARAM;
  }
  mlMACAgingTime = p.agingTime;
  mlMACLimit = p.macLimit;
  mlLearnStatic = static_cast<uint8_t>(p.learnStatic);
  return HXK_OK;
}

HXK_ReturnStatus GetMcastFilterMode(const VSIOCtlData& d) {
  return SwitchReply<uint32_t>(d, false, [](const VSIOCtlQuery&, Held& h, uint32_t* mode) {
    *mode = h.vs->mcastMode == 1 ? 1 : 0;
    return HXK_OK;
  });
}

namespace {

HXK_ReturnStatus CharDevPortValidCB(hxk_Portset*, hxk_PortID port, void* data) {
  return port == *static_cast<uint32_t*>(data) ? HXK_EXISTS : HXK_OK;
}

// The switch named by the query, held, and its port at offset 176; nullptr
// after the line of the failure.
VSwitchPortData* McastPort(const char* fn, const VSIOCtlQuery& q, Held* h, HXK_ReturnStatus* st) {
  uint32_t portID;
  std::memcpy(&portID, q.args, 4);
  if ((*st = Acquire(q, h)) != HXK_OK) return nullptr;
  if (hxk_PortsetForAllPorts(h->ps, CharDevPortValidCB, &portID) != HXK_EXISTS) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Invalid PortID 0x%x on vswitch %s: %s", portID, q.name,
                hxk_StatusToString(HXK_NOT_FOUND));
    *st = HXK_NOT_FOUND;
    return nullptr;
  }
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOGST_AS(fn, 2, HXK_NOT_FOUND, "Could not get port data for port %#x", portID);
    *st = HXK_NOT_FOUND;
  }
  return port;
}

const uint8_t* GroupOf(const VSwitchLookupEntry* e) { return reinterpret_cast<const VSwitchGroupEntry*>(e)->group; }

}  // namespace

HXK_ReturnStatus CharDevGetMcastFilters(const VSIOCtlData& d) {
  if (!AtLeast(d, kQueryLen, sizeof(VSListHeader))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  uint32_t type;
  std::memcpy(&type, q.args + 4, 4);
  const char* fn;
  uint32_t kind, size;
  switch (type) {
    case kFilterLegacy:
      fn = "CharDevGetLegacyMcastFilters", kind = VS_ENTRY_MCAST, size = 6;
      break;
    case kFilterIgmp:
      fn = "CharDevGetIGMPMcastFilters", kind = VS_ENTRY_IGMP, size = 4;
      break;
    case kFilterMld:
      fn = "CharDevGetMLDMcastFilters", kind = VS_ENTRY_MLD, size = 16;
      break;
    default:
      return HXK_BAD_PARAM;
  }
  Held h;
  VSwitchPortData* port = McastPort(fn, q, &h, &st);
  if (port == nullptr) return st;
  return PortListReply(
      d, &h, port, size, [&](const VSwitchLookupEntry* e) { return e->kind == kind; },
      [&](const VSwitchLookupEntry* e, uint8_t* to) { std::memcpy(to, kind == VS_ENTRY_MCAST ? e->mac : GroupOf(e), size); });
}

HXK_ReturnStatus CharDevGetMcastFilterStats(const VSIOCtlData& d) {
  if (!AtLeast(d, kQueryLen, sizeof(VSMcastFilterStats))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  uint32_t type;
  std::memcpy(&type, q.args + 4, 4);
  if (type != kFilterIgmp && type != kFilterMld) return HXK_BAD_PARAM;
  const bool v6 = type == kFilterMld;
  const char* fn = v6 ? "CharDevGetMLDMcastFilterStats" : "CharDevGetIGMPMcastFilterStats";
  const uint32_t size = v6 ? 16 : 4, kind = v6 ? VS_ENTRY_MLD : VS_ENTRY_IGMP;
  Held h;
  VSwitchPortData* port = McastPort(fn, q, &h, &st);
  if (port == nullptr) return st;
  std::optional<LearnGuard> g(std::in_place, h.vs);
  const VSwitchGroupEntry* grp = nullptr;
  for (VSwitchLookupEntry* e = port->entryList.head; e && !grp; e = e->portLink)
    if (e->kind == kind && std::memcmp(GroupOf(e), q.args + 8, size) == 0)
      grp = reinterpret_cast<const VSwitchGroupEntry*>(e);
  if (grp == nullptr) return HXK_NOT_FOUND;
  const uint32_t count = grp->srcList ? grp->srcCount : 0;
  const uint32_t n = std::min(count, (d.dataOutLen - 28) / size);
  const uint32_t len = 28 + n * size;
  auto* buf = static_cast<uint8_t*>(VS_ALLOC(len));
  if (buf == nullptr) return HXK_NO_MEMORY;
  VSMcastFilterStats s{grp->version, grp->filterMode, uint64_t(VSNowSeconds() - grp->reportTime), grp->vni, count, n};
  std::memcpy(buf, &s, sizeof s);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(buf + 28 + i * size, grp->srcList[i], size);
  g.reset();
  h.Release();
  st = hxk_CopyToUser(d.dataOutPtr, buf, len);
  VSFree(buf);
  return st;
}

}  // namespace vsdev
