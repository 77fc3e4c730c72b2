// Device commands on an instance's IPv4 routes: add, delete, list and
// resolve. A list copies the prefixes under the instance lock and makes
// each record after it, looking the route up again.
#include <memory>

#include "gnr_dev.h"

namespace {

constexpr char kBlackholeName[] = "Null";  // compared with its NUL
constexpr uint8_t kSelectAll = 0, kSelectOne = 1;
constexpr uint32_t kHostMask = 0xffffffffu;

using KeyList = std::unique_ptr<GnrRouteKeyList, void (*)(void*)>;

// Runs fn on the instance (by name or by id) under gnrListLock and the
// instance lock, both read.
template <class Find, class Fn>
HXK_ReturnStatus UnderInstance(Find find, Fn fn) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = find();
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (inst != nullptr) {
    GnrReadLock(inst->lock);
    st = fn(inst);
    GnrReadUnlock(inst->lock);
  }
  GnrReadUnlock(gnrListLock);
  return st;
}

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
  HXK_ReturnStatus st = UnderInstance([name] { return GNRGetInstanceByName(name); }, [&](GnrInstance* inst) {
    return GnrGetLookupRoute(addr, mask, src, &info, inst->routeTable, select);
  });
  if (st == HXK_OK && !Put(c, info)) return HXK_LIMIT_EXCEEDED;
  return st;
}

HXK_ReturnStatus SetRoute(GnrDevCall* c, uint32_t op) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  uint32_t id = 0;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst != nullptr) id = inst->id;
  GnrReadUnlock(gnrListLock);
  if (inst == nullptr) {
    GnrErrText(c->errText, &c->errTextLen, "Fail to find GNR instance by name %s", name);
    return HXK_NOT_FOUND;
  }
  uint32_t flags = GnrDevU32(*c, GNR_REQ_ROUTE_FLAGS);
  const uint32_t gw = GnrDevU32(*c, GNR_REQ_ROUTE_GATEWAY);
  const char* lif = nullptr;
  uint32_t lifLen = 0;
  if (gw != 0) {
    flags |= kRtGateway;
  } else {
    if ((lif = GnrDevText(*c, GNR_REQ_ROUTE_LIF, GNR_NAME_LEN)) == nullptr) {
      GnrDevErr(c, "Invalid gateway or lif");
      return HXK_BAD_PARAM;
    }
    lifLen = static_cast<uint32_t>(strlen(lif));
    flags |= std::memcmp(lif, kBlackholeName, sizeof kBlackholeName) == 0 ? kRtBlackhole : kRtInterface | kRtConnected;
  }
  return GnrUpdateRoute(op, flags | kRtStatic, GnrDevU32(*c, GNR_REQ_ROUTE_DEST), GnrDevU32(*c, GNR_REQ_ROUTE_MASK),
                        gw, id, lif, lifLen, c->errText, &c->errTextLen);
}

}  // namespace

HXK_ReturnStatus GnrDevPutRoutes(GnrDevCall* c, uint32_t instId, const GnrRouteKeyList& keys) {
  for (uint32_t i = 0; i < keys.count; ++i) {
    GnrRouteInfo info;
    bool gone = false;
    HXK_ReturnStatus st =
        UnderInstance([instId] { return GNRGetInstanceById(instId); }, [&](GnrInstance* inst) {
          HXK_ReturnStatus q = GnrGetLookupRoute(keys.key[i].prefix, keys.key[i].mask, 0, &info, inst->routeTable,
                                                 kSelectAll);
          // Deleted since the prefixes were copied: it is no longer there
          // to list.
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
  HXK_ReturnStatus st = UnderInstance([name] { return GNRGetInstanceByName(name); }, [&](GnrInstance* inst) {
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
