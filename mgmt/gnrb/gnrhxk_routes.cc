// IPv4 and IPv6 routes, route resolution, and the LIF policy routes that
// share the IPv4 route's record.
#include <cstdlib>
#include <cstring>

#include "gnrhxk_call.h"
#include "gnrhxk_route.h"

using namespace gnrhxk;

namespace {

constexpr uint32_t kMaxRoutes = 8000;
constexpr uint32_t kDest = 64, kMask = 68, kSource = 72, kGateway = 76, kFlags = 80, kLif = 84;
constexpr uint32_t kRoute6Dest = 68, kRoute6PrefixLen = 84, kRoute6Gateway = 101, kRoute6Lif = 117;
// The two sizes of the IPv6 route buffer, chosen by the module's count.
constexpr uint32_t kRoutes6Small = 8000, kRoutes6Large = 30000;

GnrRequest RouteRequest(uint32_t dest, uint32_t mask, uint32_t gateway, const char* lif, const char* router) {
  GnrRequest r;
  r.Text(kName, kNameLen, router).U32(kDest, dest).U32(kMask, mask).U32(kGateway, gateway);
  r.Text(kLif, kNameLen, lif);
  return r;
}

int Route6(int number, uint64_t destHigh, uint64_t destLow, uint8_t prefixLen, uint64_t gwHigh, uint64_t gwLow,
           const char* lif, const char* router) {
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Plain(kName, kNameLen, router).U64(kRoute6Dest, destHigh).U64(kRoute6Dest + 8, destLow);
  r.U8(kRoute6PrefixLen, prefixLen).U64(kRoute6Gateway, gwHigh).U64(kRoute6Gateway + 8, gwLow);
  r.Plain(kRoute6Lif, kNameLen, lif);
  return Apply(number, r);
}

}  // namespace

namespace gnrhxk {

// Next hops beyond the announced count (at most 8) stay zero.
void ConvertRoute(const uint8_t* from, uint8_t* to) {
  CopyAt(from, to, 0, offsetof(GnrhxkRoute, reserved));
  CopyAt(from, to, offsetof(GnrhxkRoute, upTime), sizeof(uint64_t));
  uint32_t hops = from[offsetof(GnrhxkRoute, numNextHops)];
  if (hops > 8) hops = 8;
  for (uint32_t j = 0; j < hops; ++j) {
    const uint32_t at = offsetof(GnrhxkRoute, nextHop) + j * sizeof(GnrhxkNextHop);
    CopyAt(from, to, at + offsetof(GnrhxkNextHop, gateway), sizeof(uint32_t));
    CopyTextAt(from, to, at + offsetof(GnrhxkNextHop, lif), kNameLen);
    CopyAt(from, to, at + offsetof(GnrhxkNextHop, hits), sizeof(uint64_t));
  }
}

ListShape RouteShape() { return ShapeOf<GnrhxkRoute>(kMaxRoutes); }

}  // namespace gnrhxk

extern "C" {

int GNRHXK_SetRoute(uint32_t dest, uint32_t mask, uint32_t gateway, const char* lif, const char* router,
                    uint32_t flags, char* failure) {
  if (Missing({router})) return -1;
  GnrRequest r = RouteRequest(dest, mask, gateway, lif, router);
  r.U32(kFlags, flags);
  return ApplyExplained(33, r, failure);
}

int GNRHXK_DelRoute(uint32_t dest, uint32_t mask, uint32_t gateway, const char* lif, const char* router,
                    char* failure) {
  if (Missing({router})) return -1;
  GnrRequest r = RouteRequest(dest, mask, gateway, lif, router);
  return ApplyExplained(34, r, failure);
}

int GNRHXK_GetRoutes(const char* router, GnrhxkList** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router);
  return GetList(On(35, r), RouteShape(), ConvertRoute, result);
}

int GNRHXK_GetResolveRoute(const char* router, uint32_t dest, uint32_t mask, uint32_t source, GnrhxkRoute** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router).U32(kDest, dest).U32(kMask, mask).U32(kSource, source);
  return GetOne(On(36, r), ConvertRoute, result);
}

void GNRHXK_ReleaseRoute(GnrhxkRoute* record) { std::free(record); }
void GNRHXK_ReleaseRoutes(GnrhxkList* list) { GnrhxkFreeList(list); }

int GNRHXK_SetRoutev6(uint64_t destHigh, uint64_t destLow, uint8_t prefixLen, uint64_t gwHigh, uint64_t gwLow,
                      const char* lif, const char* router) {
  return Route6(109, destHigh, destLow, prefixLen, gwHigh, gwLow, lif, router);
}

int GNRHXK_DelRoutev6(uint64_t destHigh, uint64_t destLow, uint8_t prefixLen, uint64_t gwHigh, uint64_t gwLow,
                      const char* lif, const char* router) {
  return Route6(110, destHigh, destLow, prefixLen, gwHigh, gwLow, lif, router);
}

// The count first, then a buffer of one of two sizes, handed over as it is.
int GNRHXK_GetRoutesv6(const char* router, void** buffer, uint32_t* count) {
  if (Missing({router, buffer, count})) return -1;
  *buffer = nullptr;
  *count = 0;
  GnrRequest r;
  r.Plain(kName, kNameLen, router);
  uint32_t routes = 0;
  if (ReadU32(On(114, r), &routes) != 0 || routes >= kRoutes6Large) {
    errno = ENOMEM;
    return -1;
  }
  const uint32_t size = (routes < kRoutes6Small ? kRoutes6Small : kRoutes6Large) * GNRHXK_ROUTE6_RECORD_LEN;
  void* records = std::malloc(size);
  if (records == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  uint32_t length = 0;
  if (Send(On(113, r), records, size, &length) != 0) {
    const int error = errno;
    std::free(records);
    errno = error;
    return -1;
  }
  *buffer = records;
  *count = length / GNRHXK_ROUTE6_RECORD_LEN;
  return 0;
}

}  // extern "C"
