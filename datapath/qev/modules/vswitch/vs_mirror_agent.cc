// The mirror agent's sending side: raw GRE sockets on the default or the
// "mirror" network stack, opened on demand and kept across sessions.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxk/netstack.h"
#include "vs_mirror.h"

namespace ozn::vswitch::mirror {

namespace {

constexpr int kGREProto = 47;
const char* const kStackName[2] = {HXK_DEFAULT_NETSTACK, "mirror"};

__attribute__((format(printf, 3, 4))) void Say(AgentStacks& a, int urgency, const char* fmt, ...) {
  if (a.log == nullptr) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  a.log(urgency, line);
}

HXK_ReturnStatus OpenSocket(AgentStacks& a, int index, bool v6) {
  hxk_Socket s = nullptr;
  const char* fam = v6 ? "IPv6" : "IPv4";
  HXK_ReturnStatus st =
      hxk_SocketCreateOnInstance(v6 ? HXK_AF_INET6 : HXK_AF_INET, HXK_SOCK_RAW, kGREProto, a.inst[index], &s);
  if (st != HXK_OK) {
    Say(a, 2, "mirror agent: failed to create %s raw socket: %s", fam, hxk_StatusToString(st));
    return st;
  }
  Say(a, 1, "mirror agent: succeeded to create %s socket", fam);
  const int size = static_cast<int>(v6 ? kIPv6SendSize : kIPv4SendSize);
  st = hxk_SocketSetSockOpt(s, HXK_SOL_SOCKET, HXK_SO_SNDBUF, &size, sizeof size);
  if (st != HXK_OK) {
    Say(a, 2, "Failed to set the %s socket send buf size raw socket: %s", fam, hxk_StatusToString(st));
  } else {
    Say(a, 1, "Succeeded to set %s socket send buf %d", fam, size);
  }
  (v6 ? a.v6 : a.v4)[index] = s;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus AgentSocketInit(AgentStacks& a, bool useMirrorStack, bool haveIPv4, bool haveIPv6) {
  const int index = useMirrorStack ? 1 : 0;
  if (useMirrorStack) {
    hxk_TcpipInstance inst = nullptr;
    HXK_ReturnStatus st = hxk_TcpipInstanceLookupByName("mirror", &inst);
    if (st != HXK_OK) {
      Say(a, 2, "There is no dedicated mirror stack on host - %s", hxk_StatusToString(st));
      return st;
    }
    if (inst != a.inst[1]) {
      AgentSocketClose(a, 1);
      a.inst[1] = inst;
    } else {
      hxk_TcpipInstanceRelease(inst);
    }
  } else if (a.inst[0] == nullptr) {
    HXK_ReturnStatus st = hxk_TcpipInstanceLookupByName(HXK_DEFAULT_NETSTACK, &a.inst[0]);
    if (st != HXK_OK) {
      Say(a, 2, "Mirror session needs default tcpip stack - %s", hxk_StatusToString(st));
      return st;
    }
  }
  if (haveIPv4 && a.v4[index] == nullptr) {
    HXK_ReturnStatus st = OpenSocket(a, index, false);
    if (st != HXK_OK) return st;
  }
  if (haveIPv6 && a.v6[index] == nullptr) {
    HXK_ReturnStatus st = OpenSocket(a, index, true);
    if (st != HXK_OK) return st;
  }
  return HXK_OK;
}

void AgentSocketClose(AgentStacks& a, int index) {
  if (a.v4[index]) hxk_SocketClose(a.v4[index]);
  if (a.v6[index]) hxk_SocketClose(a.v6[index]);
  if (a.inst[index]) hxk_TcpipInstanceRelease(a.inst[index]);
  a.v4[index] = a.v6[index] = nullptr;
  a.inst[index] = nullptr;
}

uint32_t AgentSendFrame(AgentStacks& a, bool mirrorStack, const EncapParams& p, const EncapFrame& f,
                        const uint8_t* frame, const MirrorIP* dsts, uint32_t numDst, uint8_t* buf) {
  const uint32_t h = EncapHeaderLen(p.encapType);
  const uint32_t len = f.frameLen + h;
  uint8_t* pkt = buf;
  if (len > kMirrorPktBufLen) {
    pkt = static_cast<uint8_t*>(std::malloc(len));
    if (pkt == nullptr) return 0;
  }
  EncapHeaderBuild(pkt, p, f);
  std::memcpy(pkt + h, frame, f.frameLen);
  const int index = mirrorStack ? 1 : 0;
  uint32_t reached = 0;
  for (uint32_t i = 0; i < numDst; ++i) {
    const MirrorIP& d = dsts[i];
    const bool v6 = d.isIPv6 != 0;
    char where[64];
    if (v6) {
      uint16_t g[8];
      for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(d.addr[2 * k] << 8 | d.addr[2 * k + 1]);
      std::snprintf(where, sizeof where, "IPv6 %hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx", g[0], g[1], g[2], g[3], g[4], g[5],
                    g[6], g[7]);
    } else {
      std::snprintf(where, sizeof where, "IPv4 %u.%u.%u.%u", d.addr[0], d.addr[1], d.addr[2], d.addr[3]);
    }
    hxk_Socket s = v6 ? a.v6[index] : a.v4[index];
    if (s == nullptr) {
      Say(a, 1, "mirror agent: failed to send packet to %s: uninitialized %s socket", where, v6 ? "IPv6" : "IPv4");
      if (a.inst[index] == nullptr) AgentSocketInit(a, mirrorStack, !v6, v6);
      continue;
    }
    hxk_SockAddrIn sin{};
    hxk_SockAddrIn6 sin6{};
    const void* addr;
    if (v6) {
      sin6.len = sizeof sin6;
      sin6.family = HXK_AF_INET6;
      std::memcpy(sin6.addr, d.addr, 16);
      addr = &sin6;
    } else {
      sin.len = sizeof sin;
      sin.family = HXK_AF_INET;
      std::memcpy(&sin.addr, d.addr, 4);
      addr = &sin;
    }
    uint32_t sent = 0;
    HXK_ReturnStatus st = hxk_SocketSendTo(s, 0, addr, pkt, len, &sent);
    if (st == HXK_OK) {
      ++reached;
      continue;
    }
    if (st == HXK_INVALID_HANDLE) {
      // The stack went away under the socket: forget both so the next send
      // opens them again.
      hxk_SocketClose(s);
      (v6 ? a.v6 : a.v4)[index] = nullptr;
      if (a.inst[index]) hxk_TcpipInstanceRelease(a.inst[index]);
      a.inst[index] = nullptr;
    }
    Say(a, 1, "mirror agent: failed to send packet to %s: %s through %s\n\n", where, hxk_StatusToString(st),
        kStackName[index]);
  }
  if (pkt != buf) std::free(pkt);
  return reached;
}

}  // namespace ozn::vswitch::mirror
