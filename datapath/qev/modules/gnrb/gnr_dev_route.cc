// Device commands on an instance's IPv4 routes (add, delete, list and
// resolve) and on a LIF's policy routes (add, delete, list). A list copies
// the prefixes under the instance lock and makes each record after it,
// looking the route up again.
#include <memory>

#include "gnr_dev.h"

namespace {

constexpr char kBlackholeName[] = "Null";  // compared with its NUL
constexpr uint8_t kSelectAll = 0, kSelectOne = 1;
constexpr uint32_t kHostMask = 0xffffffffu;

using KeyList = std::unique_ptr<GnrRouteKeyList, void (*)(void*)>;

GnrRouteRecord ToRecord(const GnrRouteInfo& in) {
  GnrRouteRecord r{};
  r.prefix = in.prefix;
  r.mask = in.mask;
  r.flags = in.flags;
  r.refCount = in.refCount;
  r.one = 1;
  r.hopCount = in.hopCount;
  r.lookups = in.lookups;
  for (uint32_t i = 0; i < in.hopCount && i < GNR_ROUTE_HOPS; ++i) {
    r.hop[i].gateway = in.hop[i].gateway;
    std::memcpy(r.hop[i].lif, in.hop[i].lif, sizeof r.hop[i].lif);
    r.hop[i].age = in.hop[i].age;
  }
  return r;
}

bool Put(GnrDevCall* c, const GnrRouteInfo& info) {
  if (c->out == nullptr || c->outLen - c->produced < sizeof(GnrRouteRecord)) return false;
  GnrRouteRecord r = ToRecord(info);
  std::memcpy(c->out + c->produced, &r, sizeof r);
  c->produced += sizeof r;
  return true;
}

// One route of the named instance into the response.
HXK_ReturnStatus QueryOne(GnrDevCall* c, const char* name, uint32_t addr, uint32_t mask, uint32_t src,
                          uint8_t select) {
  GnrRouteInfo info;
  HXK_ReturnStatus st = GnrDevUnderInstance([name] { return GNRGetInstanceByName(name); }, [&](GnrInstance* inst) {
    return GnrGetLookupRoute(addr, mask, src, &info, inst->routeTable, select);
  });
  if (st == HXK_OK && !Put(c, info)) return HXK_LIMIT_EXCEEDED;
  return st;
}

// The named instance's id, or HXK_NOT_FOUND with the text saying so.
HXK_ReturnStatus InstanceId(GnrDevCall* c, const char* name, uint32_t* id) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst != nullptr) *id = inst->id;
  GnrReadUnlock(gnrListLock);
  if (inst != nullptr) return HXK_OK;
  GnrErrText(c->errText, &c->errTextLen, "Fail to find GNR instance by name %s", name);
  return HXK_NOT_FOUND;
}

// What a route add or delete asks for beside its prefix: the flags, and
// the next-hop LIF when there is no gateway. An empty name is a blackhole
// when the caller may ask for one by flag.
struct NextHop {
  uint32_t flags, gw;
  const char* lif;
  uint32_t lifLen;
};

HXK_ReturnStatus NextHopOf(GnrDevCall* c, bool blackholeByFlag, NextHop* nh) {
  *nh = {GnrDevU32(*c, GNR_REQ_ROUTE_FLAGS), GnrDevU32(*c, GNR_REQ_ROUTE_GATEWAY), nullptr, 0};
  if (nh->gw != 0) {
    nh->flags |= kRtGateway;
    return HXK_OK;
  }
  if ((nh->lif = GnrDevText(*c, GNR_REQ_ROUTE_LIF, GNR_NAME_LEN)) == nullptr) {
    GnrDevErr(c, "Invalid gateway or lif");
    return HXK_BAD_PARAM;
  }
  if (blackholeByFlag && nh->lif[0] == '\0' && (nh->flags & GNR_ROUTE_WANT_BLACKHOLE)) nh->lif = kBlackholeName;
  nh->lifLen = static_cast<uint32_t>(strlen(nh->lif));
  nh->flags |= std::memcmp(nh->lif, kBlackholeName, sizeof kBlackholeName) == 0 ? kRtBlackhole
                                                                                : kRtInterface | kRtConnected;
  return HXK_OK;
}

HXK_ReturnStatus SetRoute(GnrDevCall* c, uint32_t op) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  uint32_t id = 0;
  NextHop nh;
  HXK_ReturnStatus st = InstanceId(c, name, &id);
  if (st == HXK_OK) st = NextHopOf(c, false, &nh);
  if (st != HXK_OK) return st;
  return GnrUpdateRoute(op, nh.flags | kRtStatic, GnrDevU32(*c, GNR_REQ_ROUTE_DEST),
                        GnrDevU32(*c, GNR_REQ_ROUTE_MASK), nh.gw, id, nh.lif, nh.lifLen, c->errText, &c->errTextLen);
}

HXK_ReturnStatus SetLifPolicy(GnrDevCall* c, uint32_t op) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  const char* owner = GnrDevText(*c, GNR_REQ_POLICY_LIF, GNR_NAME_LEN);
  if (name == nullptr || owner == nullptr) return HXK_BAD_PARAM;
  uint32_t id = 0;
  NextHop nh;
  HXK_ReturnStatus st = InstanceId(c, name, &id);
  if (st != HXK_OK) return st;
  if (GnrDevU32(*c, GNR_REQ_POLICY_KIND) != GNR_POLICY_KIND_LIF) return HXK_BAD_PARAM;
  if ((st = NextHopOf(c, true, &nh)) != HXK_OK) return st;
  return GnrUpdateLifPolicy(op, owner, nh.flags | kRtStatic, GnrDevU32(*c, GNR_REQ_ROUTE_DEST),
                            GnrDevU32(*c, GNR_REQ_ROUTE_MASK), nh.gw, id, nh.lif, nh.lifLen, c->errText,
                            &c->errTextLen);
}

// The table a listing reads: the instance's, or the named LIF's policy
// routes (null when the LIF or its table is not there).
radix_node_head* TableOf(GnrInstance* inst, const char* lifName) {
  if (lifName == nullptr) return inst->routeTable;
  GnrLif* lif = GnrGetLifByName(lifName, inst);
  return lif != nullptr ? lif->policyRoutes : nullptr;
}

}  // namespace

HXK_ReturnStatus GnrDevPutRoutes(GnrDevCall* c, uint32_t instId, const GnrRouteKeyList& keys,
                                 const char* lifName) {
  for (uint32_t i = 0; i < keys.count; ++i) {
    GnrRouteInfo info;
    bool gone = false;
    HXK_ReturnStatus st =
        GnrDevUnderInstance([instId] { return GNRGetInstanceById(instId); }, [&](GnrInstance* inst) {
          radix_node_head* table = TableOf(inst, lifName);
          HXK_ReturnStatus q = table == nullptr ? HXK_ReturnStatus(HXK_NOT_FOUND)
                                                : GnrGetLookupRoute(keys.key[i].prefix, keys.key[i].mask, 0, &info,
                                                                    table, kSelectAll);
          // Deleted since the prefixes were copied (or its LIF with it):
          // it is no longer there to list.
          gone = q == HXK_NOT_FOUND;
          return gone ? HXK_ReturnStatus(HXK_OK) : q;
        });
    if (st != HXK_OK) return st;
    if (!gone && !Put(c, info)) return HXK_LIMIT_EXCEEDED;
  }
  return HXK_OK;
}

HXK_ReturnStatus GNRDevSetRoute(GnrDevCall* c) { return SetRoute(c, kRouteOpAdd); }

HXK_ReturnStatus GNRDevDelRoute(GnrDevCall* c) { return SetRoute(c, kRouteOpDelete); }

HXK_ReturnStatus GNRDevGetRoutes(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  const uint32_t dest = GnrDevU32(*c, GNR_REQ_ROUTE_DEST);
  const uint32_t len = GnrDevU32(*c, GNR_REQ_ROUTE_MASK);
  if (len > 32) return HXK_BAD_PARAM;
  if (len != 0) return QueryOne(c, name, dest, GnrLenToMask(len), 0, kSelectAll);
  // Room for one prefix more than the response holds records: a table
  // that fills it cannot be listed whole, and says so.
  KeyList keys(GnrRouteKeyListAlloc(c->outLen / sizeof(GnrRouteRecord) + 1), GNR_Free);
  if (keys == nullptr) return HXK_NO_MEMORY;
  uint32_t id = 0;
  HXK_ReturnStatus st = GnrDevUnderInstance([name] { return GNRGetInstanceByName(name); }, [&](GnrInstance* inst) {
    id = inst->id;
    return GnrGetRoutes(keys.get(), inst->routeTable);
  });
  if (st != HXK_OK) return st;
  return GnrDevPutRoutes(c, id, *keys);
}

HXK_ReturnStatus GNRDevGetResolveRoute(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  uint32_t mask = GnrDevU32(*c, GNR_REQ_ROUTE_MASK);
  if (mask == 0) mask = kHostMask;
  return QueryOne(c, name, GnrDevU32(*c, GNR_REQ_ROUTE_DEST), mask, GnrDevU32(*c, GNR_REQ_ROUTE_SOURCE), kSelectOne);
}

HXK_ReturnStatus GNRDevGetLifPolicies(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  const char* owner = GnrDevText(*c, GNR_REQ_POLICY_LIF, GNR_NAME_LEN);
  if (name == nullptr || owner == nullptr || GnrDevU32(*c, GNR_REQ_POLICY_KIND) != GNR_POLICY_KIND_LIF)
    return HXK_BAD_PARAM;
  KeyList keys(GnrRouteKeyListAlloc(c->outLen / sizeof(GnrRouteRecord) + 1), GNR_Free);
  if (keys == nullptr) return HXK_NO_MEMORY;
  uint32_t id = 0;
  HXK_ReturnStatus st = GnrDevUnderInstance([name] { return GNRGetInstanceByName(name); }, [&](GnrInstance* inst) {
    id = inst->id;
    GnrLif* lif = GnrGetLifByName(owner, inst);
    if (lif == nullptr) return HXK_ReturnStatus(HXK_NOT_FOUND);
    // No policy route yet: an empty list.
    return lif->policyRoutes == nullptr ? HXK_ReturnStatus(HXK_OK) : GnrGetRoutes(keys.get(), lif->policyRoutes);
  });
  if (st != HXK_OK) return st;
  return GnrDevPutRoutes(c, id, *keys, owner);
}

HXK_ReturnStatus GNRDevSetLifPolicy(GnrDevCall* c) { return SetLifPolicy(c, kRouteOpAdd); }

HXK_ReturnStatus GNRDevDelLifPolicy(GnrDevCall* c) { return SetLifPolicy(c, kRouteOpDelete); }
