// ARP and IPv6 neighbour entries, their proxy forms and tables, and the
// generic soft-flush control.
#include "gnrhxk_call.h"

using namespace gnrhxk;

namespace {

constexpr uint32_t kArpAddr = 64, kArpMac = 332, kMacLen = 18, kProxy = 596;
constexpr uint32_t kNdLif = 64, kNdAddr = 128, kNdMac = 144;
constexpr uint32_t kFlushRouter = 64, kFlushComplete = 68, kFlushKind = 69, kFlushOption = 70;
constexpr uint32_t kFlushLif = 71, kFlushAddr = 136;

int Arp(int number, uint32_t ip, const char* mac, const char* lif, const char* router, bool proxy) {
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router).U32(kArpAddr, ip).Text(kLifName, kNameLen, lif);
  if (mac != nullptr) r.Text(kArpMac, kMacLen, mac);
  if (proxy) r.U8(kProxy, 1);
  return Apply(number, r);
}

int Ndp(int number, uint64_t high, uint64_t low, const char* mac, const char* lif, const char* router, bool proxy) {
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Plain(kName, kNameLen, router).Plain(kNdLif, kNameLen, lif).U64(kNdAddr, high).U64(kNdAddr + 8, low);
  if (mac != nullptr) r.Plain(kNdMac, kMacLen, mac);
  if (proxy) r.U8(kProxy, 1);
  return Apply(number, r);
}

int Table(int number, const char* router, const char* lif, void* buffer, bool plain, bool proxy) {
  if (Missing({router, buffer})) return -1;
  GnrRequest r;
  if (plain) {
    r.Plain(kName, kNameLen, router).Plain(kLifName, kNameLen, lif);
  } else {
    r.Text(kName, kNameLen, router).Text(kLifName, kNameLen, lif);
  }
  if (proxy) r.U8(kProxy, 1);
  return IntoBuffer(On(number, r), buffer, GNRHXK_NEIGHBOURS_LEN);
}

int Clear(int number, const char* router, const char* lif) {
  if (Missing({router})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router).Text(kLifName, kNameLen, lif);
  return Apply(number, r);
}

}  // namespace

extern "C" {

int GNRHXK_SetArp(uint32_t ip, const char* mac, const char* lif, const char* router) {
  if (Missing({mac})) return -1;
  return Arp(37, ip, mac, lif, router, false);
}
int GNRHXK_DelArp(uint32_t ip, const char* lif, const char* router) { return Arp(38, ip, nullptr, lif, router, false); }
int GNRHXK_SetProxyArp(uint32_t ip, const char* lif, const char* router) {
  return Arp(37, ip, nullptr, lif, router, true);
}
int GNRHXK_DelProxyArp(uint32_t ip, const char* lif, const char* router) {
  return Arp(38, ip, nullptr, lif, router, true);
}
int GNRHXK_GetArps(const char* router, const char* lif, void* buffer) {
  return Table(39, router, lif, buffer, false, false);
}
int GNRHXK_GetProxyArps(const char* router, const char* lif, void* buffer) {
  return Table(39, router, lif, buffer, false, true);
}
int GNRHXK_ClearArp(const char* router, const char* lif) { return Clear(40, router, lif); }

int GNRHXK_SetArpv6(uint64_t high, uint64_t low, const char* mac, const char* lif, const char* router) {
  if (Missing({mac})) return -1;
  return Ndp(111, high, low, mac, lif, router, false);
}
int GNRHXK_DelArpv6(uint64_t high, uint64_t low, const char* lif, const char* router) {
  return Ndp(112, high, low, nullptr, lif, router, false);
}
int GNRHXK_SetProxyArpv6(uint64_t high, uint64_t low, const char* lif, const char* router) {
  return Ndp(111, high, low, nullptr, lif, router, true);
}
int GNRHXK_DelProxyArpv6(uint64_t high, uint64_t low, const char* lif, const char* router) {
  return Ndp(112, high, low, nullptr, lif, router, true);
}
int GNRHXK_GetArpsv6(const char* router, const char* lif, void* buffer) {
  return Table(115, router, lif, buffer, true, false);
}
int GNRHXK_ClearArpv6(const char* router, const char* lif) { return Clear(116, router, lif); }

int GNRHXK_GenericFlush(uint32_t routerId, uint8_t kind, uint8_t option, uint8_t complete, const char* lif,
                        uint32_t ip) {
  GnrRequest r;
  r.U32(kFlushRouter, routerId).U8(kFlushComplete, complete).U8(kFlushKind, kind).U8(kFlushOption, option);
  r.Text(kFlushLif, kNameLen, lif).U32(kFlushAddr, ip);
  return Apply(79, r);
}

}  // extern "C"
