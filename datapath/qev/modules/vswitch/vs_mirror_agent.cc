// The mirror agent's sending side: raw GRE sockets on the default or the
// "mirror" network stack, opened on demand and kept across sessions.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "hxk/clock.h"
#include "hxk/lock.h"
#include "hxk/netstack.h"
#include "hxk/pkt.h"
#include "hxk/world.h"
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

namespace {

uint32_t SendBuilt(AgentStacks& a, bool mirrorStack, const uint8_t* pkt, uint32_t len, const MirrorIP* dsts,
                   uint32_t numDst) {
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
  return reached;
}

// The packet's buffer: the module buffer when it fits, else the heap.
uint8_t* PacketBuffer(uint32_t len, uint8_t* buf) {
  return len <= kMirrorPktBufLen ? buf : static_cast<uint8_t*>(std::malloc(len));
}

}  // namespace

uint32_t AgentSendFrame(AgentStacks& a, bool mirrorStack, const EncapParams& p, const EncapFrame& f,
                        const uint8_t* frame, const MirrorIP* dsts, uint32_t numDst, uint8_t* buf) {
  const uint32_t h = EncapHeaderLen(p.encapType);
  const uint32_t len = f.frameLen + h;
  uint8_t* pkt = PacketBuffer(len, buf);
  if (pkt == nullptr) return 0;
  EncapHeaderBuild(pkt, p, f);
  std::memcpy(pkt + h, frame, f.frameLen);
  const uint32_t reached = SendBuilt(a, mirrorStack, pkt, len, dsts, numDst);
  if (pkt != buf) std::free(pkt);
  return reached;
}

// ---- queue and world ----
namespace {

struct Agent {
  hxk_Spinlock lock = nullptr;
  AgentRequest head{};  // circular; new requests at the front, the tail is the oldest
  uint32_t reqNum = 0;
  hxk_WorldID world = HXK_INVALID_WORLD_ID;
  bool exit = false;
  AgentStacks stacks;
  uint8_t pktBuf[kMirrorPktBufLen];
  void (*log)(int, const char*) = nullptr;
};
Agent agent;

hxk_WorldEventID AgentEvent() { return reinterpret_cast<hxk_WorldEventID>(&agent.world); }

void Unlink(AgentRequest* r) {
  r->prev->next = r->next;
  r->next->prev = r->prev;
  r->next = r->prev = r;
}

// Under the lock: frees every request of `local` and of the queue once the
// world is asked to end.
bool CheckExit(AgentRequest* local) {
  hxk_SpinlockLockIgnoreDeathPending(agent.lock);
  if (!agent.exit) {
    hxk_SpinlockUnlock(agent.lock);
    return false;
  }
  for (AgentRequest* l : {local, &agent.head}) {
    while (l->next != l) {
      AgentRequest* r = l->next;
      Unlink(r);
      AgentFreeRequest(r);
    }
  }
  agent.reqNum = 0;
  agent.world = HXK_INVALID_WORLD_ID;
  hxk_SpinlockUnlock(agent.lock);
  return true;
}

void WorldFunc(void*) {
  AgentRequest local{};
  local.next = local.prev = &local;
  for (;;) {
    if (CheckExit(&local)) break;
    hxk_SpinlockLock(agent.lock);
    while (agent.head.next == &agent.head && !agent.exit) {
      // The wait drops the lock, so a request linked between the test and
      // the wait still wakes the world.
      HXK_ReturnStatus st = hxk_WorldWait(AgentEvent(), agent.lock, HXK_TIMEOUT_INFINITE, "Waiting for Request");
      if (st == HXK_DEATH_PENDING) agent.exit = true;
    }
    if (agent.head.next != &agent.head) {
      local.next = agent.head.next;
      local.prev = agent.head.prev;
      local.next->prev = &local;
      local.prev->next = &local;
      agent.head.next = agent.head.prev = &agent.head;
    }
    agent.reqNum = 0;
    hxk_SpinlockUnlock(agent.lock);
    while (local.prev != &local) {
      AgentRequest* r = local.prev;  // oldest first
      AgentServeRequest(r);
      Unlink(r);
      AgentFreeRequest(r);
      if (CheckExit(&local)) goto done;
    }
  }
done:
  if (agent.log) agent.log(1, "mirror agent: agent world exited");
}

}  // namespace

AgentStacks& AgentSockets() { return agent.stacks; }

namespace {
// A frame's record in a request: length, VNI, VLAN ID, then the bytes, the
// next record 4-aligned.
constexpr uint32_t kFrameRecHead = 10;
uint32_t FrameRecLen(uint32_t frameLen) { return (kFrameRecHead + frameLen + 3) & ~3u; }
}  // namespace

AgentRequest* AgentRequestAlloc(uint32_t numDst, uint32_t frameBytes) {
  const size_t size = sizeof(AgentRequest) + sizeof(MirrorIP) * (numDst > 0 ? numDst - 1 : 0);
  auto* r = static_cast<AgentRequest*>(std::calloc(1, size));
  if (r == nullptr) return nullptr;
  if (frameBytes) {
    r->frames = static_cast<uint8_t*>(std::malloc(frameBytes));
    if (r->frames == nullptr) {
      std::free(r);
      return nullptr;
    }
    r->cap = frameBytes;
  }
  r->next = r->prev = r;
  r->numDst = numDst;
  return r;
}

HXK_ReturnStatus AgentRequestAddFrame(AgentRequest* r, hxk_Pkt* pkt, uint32_t upTo) {
  const uint32_t len = std::min(upTo, hxk_PktFrameLenGet(pkt));
  const uint32_t need = FrameRecLen(len);
  if (need < len || r->used + need < r->used) return HXK_LIMIT_EXCEEDED;
  if (r->used + need > r->cap) {
    uint32_t cap = r->cap ? r->cap : 256;
    while (cap < r->used + need) {
      if (cap > UINT32_MAX / 2) return HXK_LIMIT_EXCEEDED;
      cap *= 2;
    }
    auto* grown = static_cast<uint8_t*>(std::realloc(r->frames, cap));
    if (grown == nullptr) return HXK_NO_MEMORY;
    r->frames = grown;
    r->cap = cap;
  }
  uint8_t* at = r->frames + r->used;
  if (HXK_ReturnStatus st = hxk_PktCopyBytesOut(at + kFrameRecHead, len, 0, pkt); st != HXK_OK) return st;
  const uint32_t vni = hxk_PktVNIGet(pkt);
  const uint16_t vlan = hxk_PktVlanIDGet(pkt);
  std::memcpy(at, &len, 4);
  std::memcpy(at + 4, &vni, 4);
  std::memcpy(at + 8, &vlan, 2);
  r->used += need;
  r->numFrames++;
  return HXK_OK;
}

void AgentFreeRequest(AgentRequest* r) {
  if (r == nullptr) return;
  std::free(r->frames);
  std::free(r->truncatedBitMap);
  std::free(r);
}

void AgentServeRequest(AgentRequest* r) {
  const bool mirrorStack = (r->flags & kAgentMirrorStack) != 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < r->numFrames; ++i) {
    const uint8_t* rec = r->frames + at;
    EncapFrame f;
    uint16_t vlan = 0;
    std::memcpy(&f.frameLen, rec, 4);
    std::memcpy(&f.vni, rec + 4, 4);
    std::memcpy(&vlan, rec + 8, 2);
    f.vlanID = vlan;
    f.direction = r->direction;
    f.truncated = r->truncatedBitMap != nullptr && (r->truncatedBitMap[i / 8] >> (i % 8) & 1);
    if (r->p.encapType != kEncapGRE) f.seq = r->seq++;
    if (r->p.encapType == kEncapERSPAN3)
      f.timestamp = ErspanTimestamp(hxk_TimerMonotonicCounter(), hxk_GetMonotonicCounterFrequency(), r->p.erspanGra);
    AgentSendFrame(agent.stacks, mirrorStack, r->p, f, rec + kFrameRecHead, r->dst, r->numDst, agent.pktBuf);
    at += FrameRecLen(f.frameLen);
  }
  // Served once.
  r->numFrames = r->used = 0;
}

HXK_ReturnStatus AgentWorldInit(uint32_t module, void (*log)(int, const char*)) {
  hxk_SpinlockCreateProps lp{};
  lp.moduleID = module;
  lp.type = HXK_SPINLOCK;
  lp.domain = HXK_INVALID_LOCK_DOMAIN_ID;
  std::snprintf(lp.name.string, sizeof lp.name.string, "Mirror_Agent_lock");
  HXK_ReturnStatus st = hxk_SpinlockCreate(&lp, &agent.lock);
  if (st != HXK_OK) return st;
  agent.exit = false;
  agent.reqNum = 0;
  agent.head.next = agent.head.prev = &agent.head;
  agent.log = log;
  agent.stacks.log = log;
  hxk_WorldCreateProps wp{};
  std::snprintf(wp.name.string, sizeof wp.name.string, "MirrorAgent");
  wp.moduleID = module;
  wp.startFunc = WorldFunc;
  wp.schedClass = 1;
  // Published under the lock: appends read it there.
  hxk_SpinlockLock(agent.lock);
  st = hxk_WorldCreate(&wp, &agent.world);
  if (st != HXK_OK) agent.world = HXK_INVALID_WORLD_ID;
  hxk_SpinlockUnlock(agent.lock);
  if (st != HXK_OK) {
    hxk_SpinlockDestroy(agent.lock);
    agent.lock = nullptr;
  }
  return st;
}

void AgentWorldDestroy() {
  if (agent.lock == nullptr) return;
  hxk_SpinlockLock(agent.lock);
  const hxk_WorldID w = agent.world;
  agent.exit = true;
  hxk_SpinlockUnlock(agent.lock);
  hxk_WorldWakeup(AgentEvent());
  if (w != HXK_INVALID_WORLD_ID) {
    HXK_ReturnStatus st;
    do {
      st = hxk_WorldWaitForDeath(w);
    } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
  }
  hxk_SpinlockDestroy(agent.lock);
  agent.lock = nullptr;
  AgentSocketClose(agent.stacks, 0);
  AgentSocketClose(agent.stacks, 1);
}

HXK_ReturnStatus AgentWorldAppendRequest(AgentRequest* r) {
  if (agent.lock == nullptr) return HXK_NOT_INITIALIZED;
  hxk_SpinlockLock(agent.lock);
  if (agent.world == HXK_INVALID_WORLD_ID) {
    hxk_SpinlockUnlock(agent.lock);
    return HXK_NOT_INITIALIZED;
  }
  if (agent.reqNum < kAgentMaxRequests) {
    ++agent.reqNum;
    // The world waits only on an empty queue: later requests ride along.
    const bool wasEmpty = agent.head.next == &agent.head;
    r->next = agent.head.next;
    r->prev = &agent.head;
    agent.head.next->prev = r;
    agent.head.next = r;
    hxk_SpinlockUnlock(agent.lock);
    if (wasEmpty) hxk_WorldWakeup(AgentEvent());
    return HXK_OK;
  }
  hxk_SpinlockUnlock(agent.lock);
  Say(agent.stacks, 1, "mirror agent: the pending ERMirror requests exceed the max number(%d), discard new request",
      static_cast<int>(kAgentMaxRequests));
  return HXK_LIMIT_EXCEEDED;
}

}  // namespace ozn::vswitch::mirror
