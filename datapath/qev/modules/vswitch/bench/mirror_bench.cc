// Mirroring's cost on the switch's frame path. Every row drives two
// portsets of one host in turn, batch by batch: the peer, a switch without
// sessions, and the row's switch; items are frames its vm1 sends (64
// bytes, to vm2, batches of 32, MemPorts). Taking turns within one loop
// keeps a busy machine's swings out of the ratio, which each row reports
// as "x_peer" (frames/s of the row's switch over the peer's); the row's
// time is its own switch's alone:
//  - Unmirrored: no sessions on either, the method's own spread;
//  - LocalSession: one session copying everything vm1 sends to vm3;
//  - ErspanIII: one ERSPAN III session over the "mirror" stack (root only:
//    the stack lives in a namespace; the agent drops requests beyond its
//    queue, "agent_drops/batch");
//  - IdleSessions/64 on other ports, FilteredOut/64 on vm1 whose rules
//    never match;
//  - AgentSend: the agent's build-and-send of one copy, in turn with a
//    plain send loop of the same built packet (root only); "x_peer" is
//    its packets/s over the plain loop's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "datapath/qev/modules/vswitch/tests/mirror_fixture.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/netstack.h"
#include "hxk/netstack_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"
#include "vs_mirror.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace mirror = ozn::vswitch::mirror;
namespace mt = ozn::vswitch::mirror::testing;
constexpr size_t kBatch = 32;

hxk::testing::Mac VmMac(int n) { return {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)}; }

Bytes Frame(uint32_t flow) {
  hxk::testing::Ip4Header h{VmMac(1), VmMac(2), -1, {10, 1, static_cast<uint8_t>(flow >> 8), static_cast<uint8_t>(flow)},
                            {10, 2, 0, 2}};
  Bytes f = hxk::testing::TcpFrame(h, 40000, 80, 1, 0, Bytes(6, 0x5a));
  f.resize(64, 0);
  return f;
}

// The "mirror" stack in a namespace with a veth to a second one holding
// 192.0.2.2; null without the rights to make namespaces.
struct Lab {
  std::unique_ptr<ozn::testing::NetNamespace> tx, rx;
  static std::unique_ptr<Lab> Make(hxk::Host& host) {
    auto l = std::make_unique<Lab>();
    std::string why;
    l->tx = ozn::testing::NetNamespace::Create("mbtx", &why);
    if (l->tx) l->rx = ozn::testing::NetNamespace::Create("mbrx", &why);
    if (!l->rx || !l->tx->Ip({"link", "add", "vtx", "type", "veth", "peer", "name", "vrx", "netns", l->rx->name()}))
      return nullptr;
    for (auto* ns : {l->tx.get(), l->rx.get()}) {
      const std::string dev = ns == l->tx.get() ? "vtx" : "vrx";
      ns->Ip({"addr", "add", ns == l->tx.get() ? "192.0.2.1/24" : "192.0.2.2/24", "dev", dev});
      ns->Ip({"link", "set", dev, "up"});
    }
    if (hxk::stack::AddNetstack(host, "mirror", l->tx->name()) != HXK_OK) return nullptr;
    return l;
  }
};

// Eight VM ports on a portset; `tag` keeps names and port IDs apart from
// the other portset's.
struct Ports {
  hxk_Portset* ps = nullptr;
  std::vector<hxk_PortID> vm;
  void Make(const std::string& tag) {
    hxk::net::PortsetOptions o;
    o.name = "vs-" + tag;
    o.gnsId = "gns-" + tag;
    ps = hxk::net::Switch::Get().CreatePortset(o);
    for (int i = 1; i <= 8; ++i) {
      hxk::net::PortOptions po;
      po.name = tag + "-vm" + std::to_string(i);
      po.gnsPortId = (tag == "mbench" ? "zv-" : "peer-") + std::to_string(i);
      po.mac = VmMac(i);
      vm.push_back(hxk::net::Switch::Get().ConnectPort(ps, po));  // output frames are released
      hxk::gns::SetPortFlags(vm.back(), HXK_GNS_PORT_FLAG_LINK_UP);
    }
  }
};

class Switch {
 public:
  Switch() : host_(Config()), scope_(host_) {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "ozn-vswitch"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    // The hashing of shared buffers is a test's write check, not the datapath.
    hxk::net::SetDebugMode(false);
    lab_ = Lab::Make(host_);
    sw_.Make("mbench");
    peer_.Make("mpeer");
    host_.drainEvents();
  }
  ~Switch() {
    hxk::net::Switch::Get().DestroyPortset(sw_.ps);
    hxk::net::Switch::Get().DestroyPortset(peer_.ps);
    host_.drainEvents();
    if (lab_) hxk::stack::RemoveNetstack(host_, "mirror");
  }
  bool HaveLab() const { return lab_ != nullptr; }
  bool SetTable(int vm, const mt::Table& t) {
    Bytes b = t.Bytes();
    HXK_ReturnStatus st = hxk_GNSPortDataSet(sw_.vm[vm - 1], "com.talvor.vswitch.port.mirrorSessions", b.data(),
                                             static_cast<uint32_t>(b.size()), HXK_GNS_PROP_POLICY);
    host_.drainEvents();
    return st == HXK_OK;
  }
  // One batch from vm1 of the row's switch, or of the peer.
  void Input(const std::vector<Bytes>& frames, size_t from, bool peer) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < kBatch; ++i)
      hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(from + i) % frames.size()]));
    hxk_PortInput((peer ? peer_ : sw_).vm[0], &l);
    hxk_PktListReleaseAllPkts(&l);
  }
  hxk::Host& host() { return host_; }

 private:
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "vs-mbench";
    c.root = std::filesystem::temp_directory_path() / ("vs-mbench-" + std::to_string(getpid()));
    return c;
  }
  hxk::Host host_;
  hxk::Host::Scope scope_;
  std::unique_ptr<Lab> lab_;
  Ports sw_, peer_;
};

// Nanoseconds of `f` by the monotonic clock.
template <class F>
double Timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

mirror::EntityRec Zv(int n) { return mt::Ent(mirror::kEntZVPort, "zv-" + std::to_string(n)); }

void Run(benchmark::State& state, Switch& sw) {
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 1024; ++i) frames.push_back(Frame(i));
  size_t at = 0;
  double mine = 0, peer = 0;
  bool peerFirst = false;
  for (auto _ : state) {
    // Turns alternate who goes first, so neither always finds the other's
    // frames still in the caches.
    double t = 0;
    for (bool p : {peerFirst, !peerFirst}) {
      const double ns = Timed([&] { sw.Input(frames, at, p); });
      (p ? peer : mine) += ns;
      if (!p) t = ns;
    }
    state.SetIterationTime(t * 1e-9);
    peerFirst = !peerFirst;
    at = (at + kBatch) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["x_peer"] = peer / mine;
  state.counters["ns/frame"] = mine / double(state.iterations() * kBatch);
  state.counters["peer_ns/frame"] = peer / double(state.iterations() * kBatch);
}

void BM_Unmirrored(benchmark::State& state) {
  Switch sw;
  Run(state, sw);
}

void BM_LocalSession(benchmark::State& state) {
  Switch sw;
  mt::Table t;
  t.Add(mt::Session("local", mirror::kZVPort), {Zv(3)}, {Zv(1)}, {});
  if (!sw.SetTable(1, t)) return state.SkipWithError("table refused");
  Run(state, sw);
}

void BM_ErspanIII(benchmark::State& state) {
  Switch sw;
  if (!sw.HaveLab()) return state.SkipWithError("no namespaces (not root)");
  mirror::SessionRec s = mt::Session("erspan", mirror::kERMirrorSrc);
  s.encapType = mirror::kEncapERSPAN3;
  s.stack = 1;
  mt::Table t;
  t.Add(s, {mt::IPv4(192, 0, 2, 2)}, {Zv(1)}, {});
  if (!sw.SetTable(1, t)) return state.SkipWithError("table refused");
  Run(state, sw);
  uint64_t drops = 0;
  for (const std::string& l : sw.host().logLines()) drops += l.find("discard new request") != std::string::npos;
  state.counters["agent_drops/batch"] = double(drops) / double(state.iterations());
}

// 64 sessions, none of which copies vm1's frames: `onVm1` puts them on vm1
// with a rule that never matches (UDP only), else on vm4..vm7.
void Idle(benchmark::State& state, bool onVm1) {
  Switch sw;
  std::vector<mt::Table> tables(4);
  for (int i = 0; i < 64; ++i) {
    const std::string sid = "idle" + std::to_string(i);
    const int src = onVm1 ? 1 : 4 + i % 4;
    std::vector<mirror::FilterRuleRec> rules;
    if (onVm1) rules.push_back(mt::Rule(mirror::kHasProtocol, 17));
    tables[onVm1 ? 0 : i % 4].Add(mt::Session(sid.c_str(), mirror::kZVPort), {Zv(3)}, {Zv(src)}, {}, rules);
  }
  for (int i = 0; i < (onVm1 ? 1 : 4); ++i)
    if (!sw.SetTable(onVm1 ? 1 : 4 + i, tables[i])) return state.SkipWithError("table refused");
  Run(state, sw);
}
void BM_IdleSessions(benchmark::State& state) { Idle(state, false); }
void BM_FilteredOut(benchmark::State& state) { Idle(state, true); }

// One ERSPAN III copy of a 64-byte frame to 192.0.2.2 by the agent, in
// turn with a plain send of the same built packet.
void BM_AgentSend(benchmark::State& state) {
  hxk::HostConfig c;
  c.name = "vs-mbench-send";
  c.root = std::filesystem::temp_directory_path() / ("vs-mbench-send-" + std::to_string(getpid()));
  hxk::Host host(c);
  hxk::Host::Scope scope(host);
  std::unique_ptr<Lab> lab = Lab::Make(host);
  if (!lab) return state.SkipWithError("no namespaces (not root)");
  mirror::AgentStacks a;
  if (mirror::AgentSocketInit(a, true, true, false) != HXK_OK) return state.SkipWithError("no socket");
  const Bytes frame = Frame(1);
  const mirror::EncapParams p{mirror::kEncapERSPAN3, 0, 0x155, 2, 0};
  mirror::EncapFrame f{};
  f.frameLen = static_cast<uint32_t>(frame.size());
  mirror::MirrorIP dst{};
  const uint8_t ip[4] = {192, 0, 2, 2};
  std::memcpy(dst.addr, ip, 4);
  uint8_t buf[mirror::kMirrorPktBufLen];
  Bytes built(mirror::EncapHeaderLen(p.encapType) + frame.size());
  mirror::EncapHeaderBuild(built.data(), p, f);
  std::memcpy(built.data() + mirror::EncapHeaderLen(p.encapType), frame.data(), frame.size());
  hxk_SockAddrIn sin{};
  sin.len = sizeof sin;
  sin.family = HXK_AF_INET;
  std::memcpy(&sin.addr, ip, 4);
  uint64_t reached = 0, rawReached = 0;
  double mine = 0, raw = 0;
  bool rawFirst = false;
  for (auto _ : state) {
    for (bool r : {rawFirst, !rawFirst}) {
      if (r) {
        raw += Timed([&] {
          uint32_t sent = 0;
          rawReached += hxk_SocketSendTo(a.v4[1], 0, &sin, built.data(), static_cast<uint32_t>(built.size()), &sent) ==
                        HXK_OK;
        });
      } else {
        const double ns = Timed([&] { reached += mirror::AgentSendFrame(a, true, p, f, frame.data(), &dst, 1, buf); });
        mine += ns;
        state.SetIterationTime(ns * 1e-9);
      }
    }
    rawFirst = !rawFirst;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["x_peer"] = raw / mine;
  state.counters["sent/item"] = double(reached) / double(state.iterations());
  state.counters["peer_sent/item"] = double(rawReached) / double(state.iterations());
  mirror::AgentSocketClose(a, 1);
  hxk::stack::RemoveNetstack(host, "mirror");
}

}  // namespace

BENCHMARK(BM_Unmirrored)->UseManualTime();
BENCHMARK(BM_LocalSession)->UseManualTime();
BENCHMARK(BM_ErspanIII)->UseManualTime();
BENCHMARK(BM_IdleSessions)->UseManualTime();
BENCHMARK(BM_FilteredOut)->UseManualTime();
BENCHMARK(BM_AgentSend)->UseManualTime();
BENCHMARK_MAIN();
