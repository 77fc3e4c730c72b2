// Logical interfaces: their lists and records, addresses, settings, DHCP
// relay servers and multicast routing.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "gnrhxk_call.h"

using namespace gnrhxk;

namespace {

constexpr uint32_t kMaxLifs = 10000;
constexpr uint32_t kSwitch = 64, kAddr = 320, kMask = 324, kDiAddr = 328, kMac = 332;
constexpr uint32_t kType = 352, kSegment = 356, kFlags = 360;
constexpr uint32_t kRelayCount = 364, kRelayServers = 368, kRelayMax = 8;
constexpr uint32_t kRelayServerLen = sizeof(GnrhxkRelayServer), kRelayTypeAt = 16;
constexpr uint32_t kRelayIpv4 = 1, kRelayIpv6 = 3;
constexpr uint32_t kMcastFirst = 64, kMcastSecond = 68, kMcastThird = 72, kMcastFourth = 74;
constexpr uint32_t kLif6Addr = 64, kLif6Name = 84, kLif6PrefixLen = 148;

// The relay block goes as 41 words; IPv6 addresses as many as announced,
// each without its three trailing bytes.
void ConvertLif(const uint8_t* from, uint8_t* to) {
  CopyTextAt(from, to, offsetof(GnrhxkLif, name), kNameLen);
  CopyTextAt(from, to, offsetof(GnrhxkLif, switchName), kNameLen);
  CopyAt(from, to, offsetof(GnrhxkLif, ip), offsetof(GnrhxkLif, ipv6) - offsetof(GnrhxkLif, ip));
  uint32_t count;
  std::memcpy(&count, from + offsetof(GnrhxkLif, numIpv6), sizeof count);
  CopyAt(from, to, offsetof(GnrhxkLif, numIpv6), sizeof(GnrhxkLif) - offsetof(GnrhxkLif, numIpv6));
  if (count > 10) count = 10;
  for (uint32_t i = 0; i < count; ++i) {
    CopyAt(from, to, offsetof(GnrhxkLif, ipv6) + i * sizeof(GnrhxkLifIpv6), offsetof(GnrhxkLifIpv6, reserved));
  }
}

GnrRequest Named(const char* router, const char* lif) {
  GnrRequest r;
  r.Text(kName, kNameLen, router).Text(kLifName, kNameLen, lif);
  return r;
}

int OnLif(int number, const char* router, const char* lif) {
  if (Missing({router, lif})) return -1;
  GnrRequest r = Named(router, lif);
  return Apply(number, r);
}

int OnLifAddr(int number, const char* router, const char* lif, uint32_t offset, uint32_t ip) {
  if (Missing({router, lif})) return -1;
  GnrRequest r = Named(router, lif);
  r.U32(offset, ip);
  return Apply(number, r);
}

int ListLifs(int number, const char* router, GnrhxkList** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router);
  return GetList(On(number, r), ShapeOf<GnrhxkLif>(kMaxLifs), ConvertLif, result);
}

int OneLif(int number, const char* router, const char* lif, GnrhxkLif** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router, lif})) return -1;
  GnrRequest r = Named(router, lif);
  return GetOne(On(number, r), ConvertLif, result);
}

// One server into slot `index`: EINVAL when it is neither address family.
bool PutRelayServer(GnrRequest& r, uint32_t index, const char* text) {
  const uint32_t slot = kRelayServers + index * kRelayServerLen;
  uint8_t addr[16] = {};
  uint32_t type;
  if (inet_pton(AF_INET, text, addr) == 1) {
    type = kRelayIpv4;
  } else if (inet_pton(AF_INET6, text, addr) == 1) {
    type = kRelayIpv6;
  } else {
    return false;
  }
  r.Bytes(slot, addr, sizeof addr).U32(slot + kRelayTypeAt, type);
  return true;
}

int OnLif6(int number, const char* router, const char* lif, uint64_t high, uint64_t low, uint8_t prefixLen) {
  if (Missing({router, lif})) return -1;
  GnrRequest r;
  r.Plain(kName, kNameLen, router).U64(kLif6Addr, high).U64(kLif6Addr + 8, low);
  r.Plain(kLif6Name, kNameLen, lif).U8(kLif6PrefixLen, prefixLen);
  return Apply(number, r);
}

}  // namespace

extern "C" {

int GNRHXK_GetLifs(const char* router, GnrhxkList** result) { return ListLifs(20, router, result); }
int GNRHXK_GetBridgeLifs(const char* router, GnrhxkList** result) { return ListLifs(58, router, result); }
int GNRHXK_GetLif(const char* router, const char* lif, GnrhxkLif** result) { return OneLif(21, router, lif, result); }
int GNRHXK_GetBridgeLif(const char* router, const char* lif, GnrhxkLif** result) {
  return OneLif(59, router, lif, result);
}
void GNRHXK_ReleaseLif(GnrhxkLif* record) { std::free(record); }
void GNRHXK_ReleaseLifs(GnrhxkList* list) { GnrhxkFreeList(list); }

int GNRHXK_SetLif(const char* lif, const char* switchName, uint32_t ip, uint32_t mask, uint32_t type,
                  uint32_t segmentId, uint32_t diOrMcastIp, uint32_t flags, const char* router, const uint8_t* mac) {
  if (Missing({lif, switchName, router})) return -1;
  GnrRequest r = Named(router, lif);
  r.Text(kSwitch, kNameLen, switchName).U32(kAddr, ip).U32(kMask, mask).U32(kDiAddr, diOrMcastIp);
  r.Bytes(kMac, mac, 6).U32(kType, type).U32(kSegment, segmentId).U32(kFlags, flags);
  return Apply(18, r);
}

int GNRHXK_DelLif(const char* lif, const char* switchName, const char* router) {
  if (Missing({lif, switchName, router})) return -1;
  GnrRequest r = Named(router, lif);
  r.Text(kSwitch, kNameLen, switchName);
  return Apply(19, r);
}

int GNRHXK_SetLifDIIp(const char* router, const char* lif, uint32_t ip) {
  return OnLifAddr(24, router, lif, kDiAddr, ip);
}

int GNRHXK_SetLifIp(const char* router, const char* lif, uint32_t ip, uint32_t mask) {
  if (Missing({router, lif})) return -1;
  GnrRequest r = Named(router, lif);
  r.U32(kAddr, ip).U32(kMask, mask);
  return Apply(25, r);
}

int GNRHXK_DelLifIp(const char* router, const char* lif, uint32_t ip, uint32_t mask) {
  if (Missing({router, lif})) return -1;
  GnrRequest r = Named(router, lif);
  r.U32(kAddr, ip).U32(kMask, mask);
  return Apply(26, r);
}

int GNRHXK_SetLifVxlanCP(const char* router, const char* lif) { return OnLif(27, router, lif); }
int GNRHXK_DelLifVxlanCP(const char* router, const char* lif) { return OnLif(28, router, lif); }
int GNRHXK_EnableLif(const char* router, const char* lif) { return OnLif(29, router, lif); }
int GNRHXK_DisableLif(const char* router, const char* lif) { return OnLif(30, router, lif); }
int GNRHXK_SetLifVxlanMulticastIp(const char* router, const char* lif, uint32_t ip) {
  return OnLifAddr(31, router, lif, kDiAddr, ip);
}

int GNRHXK_ConfigureLifDhcpRelay(const char* router, const char* lif, char* servers) {
  if (Missing({router, lif})) return -1;
  GnrRequest r = Named(router, lif);
  uint32_t count = 0;
  if (servers != nullptr) {
    char* rest = servers;
    for (char* piece = strsep(&rest, ","); piece != nullptr; piece = strsep(&rest, ",")) {
      if (count == kRelayMax || !PutRelayServer(r, count, piece)) {
        errno = EINVAL;
        return -1;
      }
      ++count;
    }
  }
  r.U32(kRelayCount, count);
  return Apply(32, r);
}

int GNRHXK_SetLifMcastRouting(const char* router, const char* lif, uint8_t enable) {
  return OnLif(enable ? 124 : 125, router, lif);
}

int GNRHXK_SetMcastRouting(const char* router, uint32_t first, uint32_t second, uint16_t third, uint8_t fourth) {
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router).U32(kMcastFirst, first).U32(kMcastSecond, second);
  r.U16(kMcastThird, third).U8(kMcastFourth, fourth);
  return Apply(126, r);
}

int GNRHXK_SetLifIpv6(const char* router, const char* lif, uint64_t high, uint64_t low, uint8_t prefixLen) {
  return OnLif6(107, router, lif, high, low, prefixLen);
}

int GNRHXK_DelLifIpv6(const char* router, const char* lif, uint64_t high, uint64_t low, uint8_t prefixLen) {
  return OnLif6(108, router, lif, high, low, prefixLen);
}

}  // extern "C"
