// The routing socket of the overlay netstack: the default-route request,
// the reading of what the stack sends, and the parser that turns its
// messages into the interface-management and gateway callbacks.
//
// Messages (BSD layout, 64-bit, host order; addresses in network order):
//   0 u16 length | 2 u8 version | 3 u8 type | ...
//   type 1, 4  (route):        mask u32 at 12, addresses from 152
//   type 12    (address add):  mask u32 at 4,  addresses from 20
//   type 13    (address del):  nothing read
//   type 19    (link change):  index u16 at 4, mask u32 at 12, byte 20 = 1,
//                              addresses from 24
// Addresses follow in mask-bit order, lowest first, each {u8 len, u8 family}
// padded to 8 bytes (len 0 takes 8). Family 2: IPv4 at 4; family 18: index
// u16 at 2, address length at 6, name or address from 8.
#include <cstring>
#include <mutex>

#include "gnl2_int.h"
#include "hxk/netstack.h"

hxk_Socket gnl2RouteSocket = nullptr;
bool gnl2RouteSocketRequestQueued = false;
uint8_t gnl2RouteMsgBuf[GNL2_ROUTE_MSG_MAX];

namespace {

constexpr HXK_ReturnStatus kBad = HXK_BAD_PARAM;
constexpr uint8_t kFamilyInet = 2, kFamilyLink = 18;
constexpr uint32_t kRequestLen = 200;

// Held while the socket is read or written, so that closing it waits.
std::mutex gnl2RouteSocketMu;

uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Walks the addresses of one message in mask-bit order.
class AddrWalk {
 public:
  AddrWalk(const uint8_t* msg, uint32_t len, uint32_t first, uint32_t mask)
      : m_(msg), len_(len), off_(first), mask_(mask) {}
  // The next present address: its bit and its bytes (the padded size lies
  // inside the message). False at the end of the mask, or with *past set
  // when the address would run past the message.
  bool Next(uint32_t* bit, const uint8_t** sa, uint32_t* size, bool* past) {
    *past = false;
    while (bitNo_ < 32 && !(mask_ & (1u << bitNo_))) ++bitNo_;
    if (bitNo_ >= 32) return false;
    if (off_ >= len_) {
      *past = true;
      return false;
    }
    uint32_t salen = m_[off_];
    uint32_t padded = salen == 0 ? 8 : ((salen - 1) | 7) + 1;
    if (padded > len_ - off_) {
      *past = true;
      return false;
    }
    *bit = 1u << bitNo_++;
    *sa = m_ + off_;
    *size = padded;
    off_ += padded;
    return true;
  }

 private:
  const uint8_t* m_;
  uint32_t len_, off_, mask_;
  int bitNo_ = 0;
};

void RouteMessage(const uint8_t* m, uint32_t len) {
  if (len < 153) {
    GNL2_ERR(kBad, "Invalid rt message length[%u]", len);
    return;
  }
  const uint32_t mask = Get32(m + 12);
  if (!(mask & 2)) return;
  AddrWalk walk(m, len, 152, mask);
  uint32_t bit, size, gateway = 0;
  const uint8_t* sa;
  bool past, haveGateway = false;
  while (!haveGateway && walk.Next(&bit, &sa, &size, &past)) {
    if (bit == 1) {
      if (sa[1] != kFamilyInet) {
        GNL2_LOG(5, "Not IP address [family:%u]", unsigned(sa[1]));
        GNL2_ERR(kBad, "Unable to parse rt route message: invalid dest");
        return;
      }
      if (Get32(sa + 4) != 0) return;  // not the default route
    } else if (bit == 2) {
      if (sa[1] == kFamilyInet) {
        gateway = Get32(sa + 4);
      } else if (sa[1] != 0) {
        GNL2_ERR(kBad, "Unable to parse rt route message: invalid gw");
        return;
      }
      haveGateway = true;
    }
  }
  if (past) GNL2_ERR(kBad, "rt message exceeds rtmMsglen[%u]", len);
  // A message cut before its gateway says nothing about it.
  if (!haveGateway) return;
  GNL2_LOG(5, "Received default gateway address update [ip: " GNL2_IPFMT "]", GNL2_IPARG(gateway));
  GNL2_IFMDefaultGWIPUpdateCB(gateway);
}

void AddressAdded(const uint8_t* m, uint32_t len) {
  if (len <= 20) {
    GNL2_ERR(kBad, "Invalid ifa message length[%u]", len);
    GNL2_IFMDefaultGWIPUpdateCB(gnl2GatewayIP);
    return;
  }
  const uint32_t mask = Get32(m + 4);
  AddrWalk walk(m, len, 20, mask);
  uint32_t bit, size, ip = 0, netmask = 0, index = 0;
  bool haveIndex = false, past;
  char name[17] = {};
  const uint8_t* sa;
  const char* failure = nullptr;
  while (failure == nullptr && walk.Next(&bit, &sa, &size, &past)) {
    if (bit == 4) {
      if (sa[1] != kFamilyInet) failure = "Unable to parse ifa route message: invalid netmask";
      else netmask = Get32(sa + 4);
    } else if (bit == 16) {
      if (sa[1] != kFamilyLink) {
        GNL2_LOG(3, "Not HXK_SOCKET_AF_LINK message[%u]", unsigned(sa[1]));
        failure = "Unable to parse ifa route message: invalid IF";
      } else {
        index = Get16(sa + 2);
        haveIndex = true;
        if (size > 8) std::memcpy(name, sa + 8, size - 8 < 16 ? size - 8 : 16);
      }
    } else if (bit == 32) {
      if (sa[1] != kFamilyInet) failure = "Unable to parse ifa route message: invalid IP";
      else ip = Get32(sa + 4);
    }
  }
  if (failure != nullptr) {
    GNL2_ERR(kBad, "%s", failure);
    GNL2_IFMDefaultGWIPUpdateCB(gnl2GatewayIP);
    return;
  }
  if (past) GNL2_ERR(kBad, "ifa message exceeds ifamMsglen[%u]", len);
  if (haveIndex && (mask & (32 | 4))) {
    GNL2_LOG(5, "Received address update[%s, index:%d, ip:" GNL2_IPFMT ", netmask:" GNL2_IPFMT "]", name,
             int(index), GNL2_IPARG(ip), GNL2_IPARG(netmask));
    GNL2_IFMIPOrNetmaskUpdateCB(index);
  }
  GNL2_IFMDefaultGWIPUpdateCB(gnl2GatewayIP);
}

// A link-layer address of 6 bytes, read into mac.
bool ReadMac(const uint8_t* sa, uint32_t size, uint8_t* mac) {
  if (sa[1] != kFamilyLink || sa[6] != 6 || size < 14) return false;
  std::memcpy(mac, sa + 8, 6);
  return true;
}

void LinkChanged(const uint8_t* m, uint32_t len) {
  if (len <= 20 || m[20] != 1) return;  // not the stack's neighbour message
  if (len < 25) {
    GNL2_ERR(kBad, "Invalid hxk message length[%u]", len);
    return;
  }
  const uint32_t mask = Get32(m + 12);
  const uint16_t index = Get16(m + 4);
  if (!(mask & 1)) {
    GNL2_ERR(kBad, "Invalid hxk message: no IP address provided");
    return;
  }
  if (!(mask & 2)) {
    GNL2_ERR(kBad, "Invalid hxk message: no curr mac address provided");
    return;
  }
  uint8_t newMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, prevMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  uint32_t bit, size, ip = 0;
  const uint8_t* sa;
  bool past, haveIP = false, haveNew = false;
  AddrWalk walk(m, len, 24, mask & 7);
  while (walk.Next(&bit, &sa, &size, &past)) {
    if (bit == 1) {
      if (sa[1] != kFamilyInet) {
        GNL2_ERR(kBad, "Unable to parse hxk route message: invalid IP");
        return;
      }
      ip = Get32(sa + 4);
      haveIP = true;
    } else if (bit == 2) {
      if (!ReadMac(sa, size, newMac)) {
        GNL2_ERR(kBad, "Unable to parse hxk route message: invalid newMAC");
        return;
      }
      haveNew = true;
    } else if (bit == 4 && !ReadMac(sa, size, prevMac)) {
      GNL2_ERR(kBad, "Unable to parse hxk route message: invalid prevMAC");
      return;
    }
  }
  if (past) GNL2_ERR(kBad, "hxk message exceeds hxkmMsglen[%u]", len);
  // Cut before the address or the new MAC: nothing to pass on.
  if (!haveIP || !haveNew) return;
  GNL2_LOG(5,
           "Received address update[index:%d, ip:" GNL2_IPFMT ", new: " GNL2_MACFMT ", prev: " GNL2_MACFMT "]",
           int(index), GNL2_IPARG(ip), GNL2_MACARG(newMac), GNL2_MACARG(prevMac));
  GNL2_IFMDefaultGWMACUpdateCB(ip, newMac);
}

void RouteSocketRead(void*) {
  GNL2_LOG(6, "Reading route socket");
  gnl2RouteSocketRequestQueued = false;
  std::lock_guard<std::mutex> g(gnl2RouteSocketMu);
  while (gnl2RouteSocket != nullptr) {
    uint32_t n = 0;
    HXK_ReturnStatus st = hxk_SocketRecvFrom(gnl2RouteSocket, 0, nullptr, gnl2RouteMsgBuf, sizeof gnl2RouteMsgBuf, &n);
    if (st == HXK_WOULD_BLOCK) return;
    if (st != HXK_OK) {
      GNL2_ERR(st, "Read failed");
      return;
    }
    if (n != 0) GNL2_RouteMessageDispatch(gnl2RouteMsgBuf, n);
  }
}

void RouteDataReady(hxk_Socket, void*) { GNL2RouteDataReady(); }

}  // namespace

void GNL2_RouteMessageDispatch(const uint8_t* buf, uint32_t len) {
  if (len == 0) return;
  uint32_t off = 0;
  while (len - off >= 2) {
    const uint32_t mlen = Get16(buf + off);
    if (mlen < 2 || mlen > len - off) break;  // 0 or 1 would never move on
    const uint8_t* m = buf + off;
    off += mlen;
    if (mlen < 4) continue;  // no type
    switch (m[3]) {
      case 1:
      case 4:
        RouteMessage(m, mlen);
        break;
      case 12:
        AddressAdded(m, mlen);
        break;
      case 13:
        GNL2_IFMDefaultGWIPUpdateCB(gnl2GatewayIP);
        break;
      case 19:
        LinkChanged(m, mlen);
        break;
      default:
        break;
    }
  }
  if (off != len) GNL2_ERR(kBad, "Recevied incomplete route message");
}

HXK_ReturnStatus GNL2_RouteRequestDefaultGateway() {
  uint8_t msg[kRequestLen] = {};
  const uint16_t length = kRequestLen;
  std::memcpy(msg, &length, 2);
  msg[2] = 5;  // version
  msg[3] = 4;  // get
  const uint32_t flags = 3, addrs = 7;  // up, gateway; destination, gateway, netmask
  std::memcpy(msg + 8, &flags, 4);
  std::memcpy(msg + 12, &addrs, 4);
  for (uint32_t at = 152; at < kRequestLen; at += 16) {
    msg[at] = 16;
    msg[at + 1] = kFamilyInet;
  }
  std::lock_guard<std::mutex> g(gnl2RouteSocketMu);
  if (gnl2RouteSocket == nullptr) return HXK_NOT_READY;
  uint32_t sent = 0;
  return hxk_SocketSendTo(gnl2RouteSocket, 0, nullptr, msg, kRequestLen, &sent);
}

void GNL2RouteDataReady() {
  if (gnl2RouteSocketRequestQueued) return;
  gnl2RouteSocketRequestQueued = true;
  ozn_HelperTask task{RouteSocketRead, 0, 0, 0, 0};
  HXK_ReturnStatus st = ozn_HelperPostTask(0, &task);
  if (st != HXK_OK) {
    gnl2RouteSocketRequestQueued = false;
    GNL2_ERR(st, "Failed to post route message read task");
  }
}

void GNL2RouteSocketRead() { RouteSocketRead(nullptr); }

HXK_ReturnStatus GNL2SocketCreateRouteSocket(hxk_Socket* out) {
  HXK_ReturnStatus st = hxk_SocketCreateOnInstance(HXK_AF_ROUTE, HXK_SOCK_RAW, 0, gnl2Netstack, out);
  if (st != HXK_OK) {
    *out = nullptr;
    GNL2_ERR(st, "Failed to create route socket");
    return st;
  }
  const int one = 1;
  if ((st = hxk_SocketSetSockOpt(*out, HXK_SOL_SOCKET, HXK_SO_NONBLOCK, &one, sizeof one)) != HXK_OK) {
    GNL2_ERR(st, "Failed to set route socket nonblocking");
    hxk_SocketClose(*out);
    *out = nullptr;
    return st;
  }
  if ((st = hxk_SocketRegisterRecvCallback(*out, RouteDataReady, nullptr)) != HXK_OK) {
    GNL2_ERR(st, "Failed to register receive callback for PF route socket");
    hxk_SocketClose(*out);
    *out = nullptr;
    return st;
  }
  if ((st = GNL2_RouteRequestDefaultGateway()) != HXK_OK) GNL2_ERR(st, "Failed to request default gateway");
  return HXK_OK;
}

HXK_ReturnStatus GNL2_CreateIFMSockets() {
  gnl2MgmtSocket = nullptr;
  gnl2RouteSocket = nullptr;
  HXK_ReturnStatus st = GNL2_SocketCreateMgmtSocket(&gnl2MgmtSocket);
  if (st != HXK_OK) {
    gnl2MgmtSocket = nullptr;
    GNL2_ERR(st, "Failed to create management socket");
    return st;
  }
  if ((st = GNL2SocketCreateRouteSocket(&gnl2RouteSocket)) != HXK_OK) {
    GNL2_ERR(st, "Failed to create route socket");
    GNL2_CloseIFMSockets();
  }
  return st;
}

void GNL2_CloseIFMSockets() {
  hxk_Socket route;
  {
    std::lock_guard<std::mutex> g(gnl2RouteSocketMu);
    route = gnl2RouteSocket;
    gnl2RouteSocket = nullptr;
  }
  // Closing waits for the socket's callback; none can come after.
  if (route != nullptr) hxk_SocketClose(route);
  if (gnl2MgmtSocket != nullptr) hxk_SocketClose(gnl2MgmtSocket);
  gnl2MgmtSocket = nullptr;
}
