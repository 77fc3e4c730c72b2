// Socket-level services of the overlay netstack for interface management:
// interface index, address, netmask and private flags through the
// management socket, multicast group membership, and neighbour entries.
//
// Interface request record (272 bytes, zero-filled): name at 0 (16 bytes),
// then at 16 the u16 index, or a socket address {16, 2, port, u32 addr}
// (the address at 20), or the flags as u16 low half at 16, high half at 18.
// Group request (136 bytes): u32 index at 0; at 8 {16, 2, port 0, group}.
#include <cstring>

#include "gnl2_int.h"
#include "hxk/netstack.h"

hxk_Socket gnl2MgmtSocket = nullptr;

namespace {

constexpr uint32_t kReflectICMPEcho = 0x200000, kIGMPRejoin = 0x2000000;
constexpr uint32_t kLinkAddrLen = 54;

HXK_ReturnStatus IfRequest(const char* name, uint32_t cmd, uint8_t* req) {
  std::memset(req, 0, HXK_IFREQ_LEN);
  if (gnl2MgmtSocket == nullptr) return HXK_NOT_READY;
  hxk_Strlcpy(reinterpret_cast<char*>(req), name, 16);
  return hxk_SocketIoctl(gnl2MgmtSocket, cmd, req);
}

HXK_ReturnStatus IfAddress(const char* name, uint32_t cmd, uint32_t* out) {
  uint8_t req[HXK_IFREQ_LEN];
  HXK_ReturnStatus st = IfRequest(name, cmd, req);
  if (st == HXK_OK) std::memcpy(out, req + 20, 4);
  return st;
}

// Reads the flags; writes them only when a requested bit is not yet set
// (or, clearing, still set) in either half.
HXK_ReturnStatus ChangeFlags(const char* name, uint32_t flags, bool set) {
  uint8_t req[HXK_IFREQ_LEN];
  HXK_ReturnStatus st = IfRequest(name, HXK_SIOCGIFFLAGS, req);
  if (st != HXK_OK) return st;
  uint16_t low, high;
  std::memcpy(&low, req + 16, 2);
  std::memcpy(&high, req + 18, 2);
  const uint16_t bitsLow = static_cast<uint16_t>(flags), bitsHigh = static_cast<uint16_t>(flags >> 16);
  if (set ? (low & bitsLow) == bitsLow && (high & bitsHigh) == bitsHigh : (low & bitsLow) == 0 && (high & bitsHigh) == 0)
    return HXK_OK;
  low = static_cast<uint16_t>(set ? low | bitsLow : low & ~bitsLow);
  high = static_cast<uint16_t>(set ? high | bitsHigh : high & ~bitsHigh);
  std::memcpy(req + 16, &low, 2);
  std::memcpy(req + 18, &high, 2);
  return hxk_SocketIoctl(gnl2MgmtSocket, HXK_SIOCSIFFLAGS, req);
}

HXK_ReturnStatus GroupOption(hxk_Socket sock, int option, uint32_t ifIndex, uint32_t group) {
  if (sock == nullptr) return HXK_NOT_READY;
  uint8_t req[sizeof(hxk_GroupReq)] = {};
  std::memcpy(req, &ifIndex, 4);
  req[8] = 16;
  req[9] = HXK_AF_INET;
  std::memcpy(req + 12, &group, 4);
  return hxk_SocketSetSockOpt(sock, HXK_IPPROTO_IP, option, req, sizeof req);
}

hxk_SockAddrIn InetAddr(uint32_t ip) {
  hxk_SockAddrIn sa{};
  sa.len = sizeof sa;
  sa.family = HXK_AF_INET;
  sa.addr = ip;
  return sa;
}

}  // namespace

HXK_ReturnStatus GNL2_SocketCreateMgmtSocket(hxk_Socket* out) {
  return hxk_SocketCreateOnInstance(HXK_AF_INET, HXK_SOCK_RAW, 255, gnl2Netstack, out);
}

HXK_ReturnStatus GNL2_IFMgmtActivate() {
  HXK_ReturnStatus st = GNL2_CreateIFMSockets();
  if (st != HXK_OK) GNL2_ALWAYS_ERR(st, "Failed to create IP interface management sockets");
  return st;
}

void GNL2_IFMgmtDeactivate() {
  GNL2_CloseIFMSockets();
  GNL2_GatewayCleanup();  // nothing feeds the gateway any more
}

HXK_ReturnStatus GNL2_IFGetIndex(const char* name, uint32_t* index) {
  uint8_t req[HXK_IFREQ_LEN];
  HXK_ReturnStatus st = IfRequest(name, HXK_SIOCGIFINDEX, req);
  if (st == HXK_OK) {
    uint16_t v;
    std::memcpy(&v, req + 16, 2);
    *index = v;
  }
  return st;
}

HXK_ReturnStatus GNL2_IFGetIP(const char* name, uint32_t* ip) { return IfAddress(name, HXK_SIOCGIFADDR, ip); }

HXK_ReturnStatus GNL2_IFGetNetmask(const char* name, uint32_t* mask) {
  return IfAddress(name, HXK_SIOCGIFNETMASK, mask);
}

HXK_ReturnStatus GNL2IFSetFlags(const char* name, uint32_t flags) { return ChangeFlags(name, flags, true); }

HXK_ReturnStatus GNL2IFUnsetFlags(const char* name, uint32_t flags) { return ChangeFlags(name, flags, false); }

HXK_ReturnStatus GNL2_IFReflectICMPEcho(const char* name, bool on) {
  return on ? GNL2IFSetFlags(name, kReflectICMPEcho) : GNL2IFUnsetFlags(name, kReflectICMPEcho);
}

HXK_ReturnStatus GNL2_IFIGMPRejoin(const char* name, bool on) {
  return on ? GNL2IFSetFlags(name, kIGMPRejoin) : GNL2IFUnsetFlags(name, kIGMPRejoin);
}

HXK_ReturnStatus GNL2_IFJoinMcastGroup(uint32_t ifIndex, uint32_t group) {
  return GroupOption(gnl2MgmtSocket, HXK_MCAST_JOIN_GROUP, ifIndex, group);
}

HXK_ReturnStatus GNL2_IFLeaveMcastGroup(uint32_t ifIndex, uint32_t group) {
  return GroupOption(gnl2MgmtSocket, HXK_MCAST_LEAVE_GROUP, ifIndex, group);
}

HXK_ReturnStatus GNL2_SocketJoinMcastGroup(hxk_Socket sock, uint32_t ifIndex, uint32_t group) {
  return GroupOption(sock, HXK_MCAST_JOIN_GROUP, ifIndex, group);
}

HXK_ReturnStatus GNL2_SocketLeaveMcastGroup(hxk_Socket sock, uint32_t ifIndex, uint32_t group) {
  return GroupOption(sock, HXK_MCAST_LEAVE_GROUP, ifIndex, group);
}

HXK_ReturnStatus GNL2_ARPRefreshEntry(uint32_t ip, uint8_t* mac) {
  const hxk_SockAddrIn sa = InetAddr(ip);
  HXK_ReturnStatus st = hxk_TcpipEnableAutoRefreshNeighborEntry(&sa, gnl2Netstack);
  if (st != HXK_OK) {
    GNL2_LogLine(gnl2LogThrotHandle, 0, true, true, st, __func__, __LINE__,
                 "Failed to enable ARP refresh for IP " GNL2_IPFMT, GNL2_IPARG(ip));
    return HXK_FAILURE;
  }
  uint8_t link[kLinkAddrLen] = {};
  link[0] = kLinkAddrLen;
  st = hxk_TcpipLookupNeighborEntry(&sa, link, gnl2Netstack);
  if (st == HXK_OK) {
    std::memcpy(mac, link + 8, 6);
    return HXK_OK;
  }
  if (st == HXK_WOULD_BLOCK) return HXK_STATUS_PENDING;
  GNL2_LogLine(gnl2LogThrotHandle, 0, true, true, st, __func__, __LINE__,
               "Failed to lookup L2 address for IP " GNL2_IPFMT, GNL2_IPARG(ip));
  return HXK_FAILURE;
}

HXK_ReturnStatus GNL2_ARPDeleteEntry(uint32_t ip) {
  const hxk_SockAddrIn sa = InetAddr(ip);
  return hxk_TcpipDeleteNeighborEntry(&sa, 0, gnl2Netstack);
}
