// Mirroring's cost on the switch's frame path, against the same switch
// without sessions in the same run; items are frames sent by vm1 (64 bytes,
// to vm2, batches of 32, MemPorts). Compare per-item times within one run.
//  - Unmirrored: the peer;
//  - LocalSession: one session copying everything vm1 sends to vm3;
//  - ErspanIII: one ERSPAN III session over the "mirror" stack (root only:
//    the stack lives in a namespace; the agent drops requests beyond its
//    queue, which the run reports);
//  - IdleSessions/64 on other ports, FilteredOut/64 on vm1 whose rules
//    never match;
//  - AgentSend against RawSend: the agent's build-and-send of one copy
//    against a plain send loop of the same built packet (root only).
#include <benchmark/benchmark.h>
#include <unistd.h>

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

class Switch {
 public:
  Switch() : host_(Config()), scope_(host_) {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "ozn-vswitch"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    lab_ = Lab::Make(host_);
    hxk::net::PortsetOptions o;
    o.name = "vs-mbench";
    o.gnsId = "gns-mbench";
    ps_ = hxk::net::Switch::Get().CreatePortset(o);
    for (int i = 1; i <= 8; ++i) {
      hxk::net::PortOptions po;
      po.name = "vm" + std::to_string(i);
      po.gnsPortId = "zv-" + std::to_string(i);
      po.mac = VmMac(i);
      ports_.push_back(hxk::net::Switch::Get().ConnectPort(ps_, po));  // output frames are released
      hxk::gns::SetPortFlags(ports_.back(), HXK_GNS_PORT_FLAG_LINK_UP);
    }
    host_.drainEvents();
  }
  ~Switch() {
    hxk::net::Switch::Get().DestroyPortset(ps_);
    host_.drainEvents();
    if (lab_) hxk::stack::RemoveNetstack(host_, "mirror");
  }
  bool HaveLab() const { return lab_ != nullptr; }
  bool SetTable(int vm, const mt::Table& t) {
    Bytes b = t.Bytes();
    HXK_ReturnStatus st = hxk_GNSPortDataSet(ports_[vm - 1], "com.talvor.vswitch.port.mirrorSessions", b.data(),
                                             static_cast<uint32_t>(b.size()), HXK_GNS_PROP_POLICY);
    host_.drainEvents();
    return st == HXK_OK;
  }
  void Input(const std::vector<Bytes>& frames, size_t from) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < kBatch; ++i)
      hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(from + i) % frames.size()]));
    hxk_PortInput(ports_[0], &l);
    hxk_PktListReleaseAllPkts(&l);
  }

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
  hxk_Portset* ps_ = nullptr;
  std::vector<hxk_PortID> ports_;
};

mirror::EntityRec Zv(int n) { return mt::Ent(mirror::kEntZVPort, "zv-" + std::to_string(n)); }

void Run(benchmark::State& state, Switch& sw) {
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 1024; ++i) frames.push_back(Frame(i));
  size_t at = 0;
  for (auto _ : state) {
    sw.Input(frames, at);
    at = (at + kBatch) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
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

// One ERSPAN III copy of a 64-byte frame to 192.0.2.2.
void Send(benchmark::State& state, bool agent) {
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
  uint64_t reached = 0;
  for (auto _ : state) {
    if (agent) {
      reached += mirror::AgentSendFrame(a, true, p, f, frame.data(), &dst, 1, buf);
    } else {
      uint32_t sent = 0;
      reached += hxk_SocketSendTo(a.v4[1], 0, &sin, built.data(), static_cast<uint32_t>(built.size()), &sent) == HXK_OK;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sent/item"] = double(reached) / double(state.iterations());
  mirror::AgentSocketClose(a, 1);
  hxk::stack::RemoveNetstack(host, "mirror");
}
void BM_AgentSend(benchmark::State& state) { Send(state, true); }
void BM_RawSend(benchmark::State& state) { Send(state, false); }

}  // namespace

BENCHMARK(BM_Unmirrored)->UseRealTime();
BENCHMARK(BM_LocalSession)->UseRealTime();
BENCHMARK(BM_ErspanIII)->UseRealTime();
BENCHMARK(BM_IdleSessions)->UseRealTime();
BENCHMARK(BM_FilteredOut)->UseRealTime();
BENCHMARK(BM_RawSend)->UseRealTime();
BENCHMARK(BM_AgentSend)->UseRealTime();
BENCHMARK_MAIN();
