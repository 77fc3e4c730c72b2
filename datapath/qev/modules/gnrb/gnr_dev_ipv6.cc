// Device commands on a LIF's IPv6 addresses (107, 108) and an instance's
// IPv6 routes: add and delete (109, 110), list (113) and count (114).
#include "gnr_dev.h"
#include "gnr_hxklink.h"
#include "gnr_ipv6.h"

namespace {

constexpr uint8_t kLifIpAddOp = 1, kLifIpDelOp = 2;
constexpr uint32_t kFullLen = 128;
constexpr char kBlackholeName[] = "Null";

bool IsZero(const uint8_t* a) {
  static const uint8_t zero[kIpv6AddrLen] = {};
  return std::memcmp(a, zero, kIpv6AddrLen) == 0;
}

HXK_ReturnStatus SetLifIp(GnrDevCall* c, uint8_t op) {
  uint32_t id = 0;
  HXK_ReturnStatus st = GnrDevInstanceId(*c, &id);
  if (st != HXK_OK) return st;
  const char* lif = GnrDevText(*c, GNR_REQ_LIF6_NAME, GNR_NAME_LEN);
  if (lif == nullptr) return HXK_BAD_PARAM;
  return GnrLifIpSetv6(lif, id, op, c->in + GNR_REQ_LIF6_ADDR, c->in[GNR_REQ_LIF6_PREFIX_LEN]);
}

HXK_ReturnStatus SetRoute(GnrDevCall* c, uint32_t op) {
  uint32_t id = 0;
  HXK_ReturnStatus st = GnrDevInstanceId(*c, &id);
  if (st != HXK_OK) return st;
  const uint8_t* gw = c->in + GNR_REQ_ROUTE6_GATEWAY;
  const uint8_t* dest = c->in + GNR_REQ_ROUTE6_DEST;
  const uint32_t len = c->in[GNR_REQ_ROUTE6_PREFIX_LEN];
  if (!IsZero(gw)) return GnrUpdateRoutev6(op, kRtStatic | kRtGateway, dest, len, gw, id, nullptr, 0);
  // An interface route names its LIF, which must end within its field.
  const char* lif = GnrDevText(*c, GNR_REQ_ROUTE6_LIF, GNR_NAME_LEN);
  if (lif == nullptr) return HXK_BAD_PARAM;
  return GnrUpdateRoutev6(op, kRtStatic | kRtInterface, dest, len, nullptr, id, lif,
                          static_cast<uint32_t>(strlen(lif)));
}

GnrRoute6Record RecordOf(const GnrRouteEntryv6* rt, uint64_t now) {
  GnrRoute6Record r{};
  std::memcpy(r.prefix, rt->key.addr, kIpv6AddrLen);
  r.prefixLen = rt->prefixLen;
  r.flags = rt->flags;
  r.refCount = static_cast<uint32_t>(rt->refCount.load());
  r.one = 1;
  const uint32_t n = GnrRouteSlotsv6(rt);
  r.hopCount = static_cast<uint8_t>(n);
  r.lookups = rt->lookups.load();
  for (uint32_t i = 0; i < n && i < GNR_ROUTE_HOPS; ++i) {
    const GnrRouteSlotv6& s = rt->slot[i];
    std::memcpy(r.hop[i].gateway, s.nh->address.addr, kIpv6AddrLen);
    const char* name = s.nh->lif != nullptr ? s.nh->lif->name : kBlackholeName;
    std::memcpy(r.hop[i].lif, name, strnlen(name, sizeof r.hop[i].lif - 1));
    r.hop[i].age = now >= s.added ? now - s.added : 0;
  }
  return r;
}

struct Listing {
  GnrDevCall* call;
  uint64_t now;
  bool full;
};

int PutRoute(radix_node* rn, void* arg) {
  auto* l = static_cast<Listing*>(arg);
  if (l->call->outLen - l->call->produced < sizeof(GnrRoute6Record)) {
    l->full = true;
    return 1;
  }
  GnrRoute6Record r = RecordOf(reinterpret_cast<GnrRouteEntryv6*>(rn), l->now);
  std::memcpy(l->call->out + l->call->produced, &r, sizeof r);
  l->call->produced += sizeof r;
  return 0;
}

// Runs fn on the instance the request names.
template <class Fn>
HXK_ReturnStatus UnderInstance(const GnrDevCall& c, Fn fn) {
  const char* name = GnrDevText(c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  return GnrDevUnderInstance([name] { return GNRGetInstanceByName(name); }, fn);
}

}  // namespace

HXK_ReturnStatus GNRDevSetLifIpv6(GnrDevCall* c) { return SetLifIp(c, kLifIpAddOp); }

HXK_ReturnStatus GNRDevDelLifIpv6(GnrDevCall* c) { return SetLifIp(c, kLifIpDelOp); }

HXK_ReturnStatus GNRDevSetRoutev6(GnrDevCall* c) { return SetRoute(c, kRouteOpAdd); }

HXK_ReturnStatus GNRDevDelRoutev6(GnrDevCall* c) { return SetRoute(c, kRouteOpDelete); }

HXK_ReturnStatus GNRDevGetRoutesv6(GnrDevCall* c) {
  const uint32_t len = GnrDevU32(*c, GNR_REQ_ROUTES6_PREFIX_LEN);
  if (len > kFullLen) return HXK_BAD_PARAM;
  return UnderInstance(*c, [&](GnrInstance* inst) -> HXK_ReturnStatus {
    Listing l{c, GnrNowSec(), false};
    if (len != 0) {
      uint8_t key[kIpv6AddrLen];
      std::memcpy(key, c->in + GNR_REQ_ROUTES6_PREFIX, kIpv6AddrLen);
      GnrRouteEntryv6* rt = GnrRouteLookupv6(inst, key, len);
      if (rt == nullptr) return HXK_NOT_FOUND;
      if (c->out == nullptr || c->outLen < sizeof(GnrRoute6Record)) return HXK_LIMIT_EXCEEDED;
      PutRoute(rt->nodes, &l);
      return HXK_OK;
    }
    // The whole table fits, or nothing is listed.
    if (c->out == nullptr || c->outLen / sizeof(GnrRoute6Record) < inst->routeCount6) return HXK_LIMIT_EXCEEDED;
    if (inst->routeTable6 != nullptr) rn_walktree(inst->routeTable6, PutRoute, &l);
    if (!l.full) return HXK_OK;
    c->produced = 0;
    return HXK_LIMIT_EXCEEDED;
  });
}

HXK_ReturnStatus GNRDevGetNumRoutesv6(GnrDevCall* c) {
  uint32_t count = 0;
  HXK_ReturnStatus st = UnderInstance(*c, [&](GnrInstance* inst) {
    count = inst->routeCount6;
    return HXK_ReturnStatus(HXK_OK);
  });
  return st != HXK_OK ? st : GnrDevPutU32(c, count);
}
