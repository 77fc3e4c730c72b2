// Service insertion on one core, each row beside its peer of the same run:
//   Redirect   bursts of 32 packets of established TCP connections under a
//              redirect rule through the classifier (next hop and NSH
//              attached), then the service-VM port's proxy (the 78-byte
//              Ethernet/IPv4/UDP/Geneve encapsulation); peer: the same
//              packets through a firewall filter's plain pass path.
//   Probes     one second of liveness for 1k proxies: the probe timer's
//              callback builds and sends 1k probes of 138 bytes, the replies
//              come back through the ports' input; CPU time as a fraction of
//              a core. ProbeTimer: the same round fired by the host's clock,
//              the whole process's CPU counted.
// The connections number 10k unless the first argument says otherwise.
// Each round prints its figures; min / median / max close each row.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/testing/spread.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/lumo_pf/pf_glue.h"
#include "datapath/qev/modules/lumo/lumo_si_class.h"
#include "datapath/qev/modules/lumo/pktfil/lumo_pktfil.h"
#include "datapath/qev/modules/lumo/tests/lumo_si_spf_standin.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "lumo_cpworld.h"
#include "lumo_init.h"
#include "lumo_log.h"
#include "lumo_si_proxy.h"
#include "platform/hxk/host.h"

namespace lumo::bench {
namespace {

using testing::Bytes;

uint32_t gFlows = 10000;  // the first argument, if given
constexpr uint32_t kBurst = 32;
constexpr uint32_t kBurstsPerRound = 20000;
constexpr int kPacketRounds = 7;
constexpr uint32_t kProxies = 1000;
constexpr int kProbeRounds = 5;
constexpr uint32_t kProbeLen = kPelixOverhead + kPelixProbeFrameLen;
constexpr hxk_LockRank kFilterRank = 20;
constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";
constexpr const char* kChain = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr uint32_t kChainSpi = 0x10203;
constexpr std::array<uint8_t, 6> kGuestMac = {0x02, 0x47, 0x56, 0x4d, 0, 1};
constexpr std::array<uint8_t, 6> kSvmMac = {0x00, 0x50, 0x56, 0x11, 0x22, 0x33};

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

using ozn::testing::Spread;
using ozn::testing::SpreadOf;

std::string Ip4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}
testing::Ip FlowIp(uint32_t i, bool reply) {
  testing::Ip ip{.src = Ip4(0x0a000000u + (i >> 6)), .dst = Ip4(0x0ac80000u + (i & 63))};
  if (reply) std::swap(ip.src, ip.dst);
  return ip;
}
uint16_t FlowPort(uint32_t i) { return uint16_t(20000 + i % 40000); }

// Where a service VM's frames end: counted and released; probes are kept
// for their replies.
class SvmSink : public hxk::net::Backend {
 public:
  explicit SvmSink(bool keep) : keep_(keep) {}
  void Write(hxk_PortID port, hxk_PktList* list) override {
    std::lock_guard<std::mutex> g(mu_);
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      ++frames_;
      bytes_ += hxk_PktFrameLenGet(p);
      if (keep_) {
        kept_.push_back({port, p});
      } else {
        hxk_PktRelease(p);
      }
    }
    if (keep_ && kept_.size() >= want_) cv_.notify_all();
  }
  uint64_t frames() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }
  uint64_t bytes() {
    std::lock_guard<std::mutex> g(mu_);
    return bytes_;
  }
  // Waits until `n` frames are kept.
  void Wait(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    want_ = n;
    if (!cv_.wait_for(g, std::chrono::seconds(30), [&] { return kept_.size() >= n; })) {
      fprintf(stderr, "only %zu of %zu probes sent\n", kept_.size(), n);
      std::abort();
    }
  }
  // The `n` kept frames, handed over.
  std::vector<std::pair<hxk_PortID, hxk_Pkt*>> Take(size_t n) {
    Wait(n);
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::pair<hxk_PortID, hxk_Pkt*>> out;
    out.swap(kept_);
    return out;
  }

 private:
  bool keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t frames_ = 0, bytes_ = 0;
  size_t want_ = SIZE_MAX;
  std::vector<std::pair<hxk_PortID, hxk_Pkt*>> kept_;
};

bool LinkUp() { return true; }
HXK_ReturnStatus Reported(const uint8_t*, uint32_t) {
  fprintf(stderr, "a service VM changed state during the bench\n");
  std::abort();
}
const LumoCpLink kLink = {LinkUp, {nullptr, Reported}};

HXK_ReturnStatus AddNsh(uint32_t spi, uint8_t si, const std::array<uint8_t, 6>& mac, uint8_t liveness) {
  SINshRequest r{};
  r.spi = spi;
  r.si = si;
  memcpy(r.mac, mac.data(), 6);
  r.valid = 1;
  r.proxyMode = 1;
  r.canServiceDecrement = 1;
  r.livenessSupport = liveness;
  r.copyRedirect = 1;
  return LUMOSIAddNshSpiSi(&r);
}

struct Setup {
  ozn::testing::TempDir root{"lumo-si-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  hxk_Portset* ps = nullptr;
  LumoPktfilFilter* passFilter = nullptr;
  LumoPktfilFilter siFilter{};
  pf_filter_glue* siGlue = nullptr;
  hxk_PortID guest = 0, svm = 0;
  std::shared_ptr<SvmSink> svmSink = std::make_shared<SvmSink>(false);
  std::shared_ptr<SvmSink> probeSink = std::make_shared<SvmSink>(true);
  std::vector<hxk_PortID> probed;
  std::vector<PelixProxyInstance*> probedProxies;

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;  // probes go out only when a round advances the clock
    c.machineMemory = 48ull << 30;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    LumoStartParams p;
    p.purgeWorld = false;
    p.heaps[LUMO_HEAP_MODULE].max = 1u << 30;
    p.heaps[LUMO_HEAP_STATE].max = 1u << 30;
    Check(LumoStart(p) == HXK_OK, "module start");
    LumoCpWorldAttachLink(&kLink);
    // The core's ranks for a build it does not name (the module reads 0).
    for (auto [name, after] : {std::pair{"PELIX_PROXY_INPUT.0", "OVERLAY_INPUT"},
                               {"PELIX_GVM_INPUT_PRE.0", "PELIX_PROXY_INPUT.0"},
                               {"PELIX_GVM_INPUT_POST.0", "PELIX_GVM_INPUT_PRE.0"},
                               {"PELIX_PROXY_OUTPUT.0", "PRE_TERMINAL"},
                               {"PELIX_GVM_OUTPUT_PRE.0", "PELIX_PROXY_OUTPUT.0"},
                               {"PELIX_GVM_OUTPUT_POST.0", "PELIX_GVM_OUTPUT_PRE.0"}}) {
      hxk_IOChainRankCreate(name, after, HXK_IOCHAIN_RANK_AFTER);
    }
    Check(testing::SpfStandInRegister() == HXK_OK, "service-path stand-in");
    hxk::net::PortsetOptions o;
    o.name = "si-bench";
    o.gnsId = "si-bench-gns";
    ps = hxk::net::Switch::Get().CreatePortset(o, [](hxk_PortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
    Check(ps != nullptr, "portset");
    MakePassFilter();
    MakeRedirect();
    svm = ServiceVm("svm-redirect", kSvmMac, svmSink, 0, 0xF00000);
    for (uint32_t i = 0; i < kProxies; ++i) {
      std::array<uint8_t, 6> mac = {0x00, 0x50, 0x56, 0x80, uint8_t(i >> 8), uint8_t(i)};
      char name[32];
      snprintf(name, sizeof name, "svm-probed-%04u", i);
      probed.push_back(ServiceVm(name, mac, probeSink, 1, 0xE00000 + i));
    }
  }
  ~Setup() {
    if (siGlue) PFUnregisterPelixFilter(siGlue);
    hxk::net::Switch::Get().Reset();
    host->drainEvents();
    LumoDestroySPLock(&siFilter.lock);
    LumoCpWorldAttachLink(nullptr);
    LumoStop(false);
    testing::SpfStandInDeregister();
    scope.reset();
    host.reset();
  }

  static void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "set-up failed: %s\n", what);
    std::abort();
  }

  void MakePassFilter() {
    hxk::net::PortOptions o{"pass-vm.eth0", false, nullptr, 0, "", 0};
    o.pktfil.push_back({kLumoAgentFirewall, 0, 0});
    Check(hxk::net::Switch::Get().ConnectPort(ps, std::move(o)) != HXK_PORT_INVALID, "pass port");
    passFilter = LUMOPktfilFindFilterByName((std::string("pass-vm.eth0.") + kLumoAgentFirewall).c_str());
    Check(passFilter != nullptr, "pass filter");
    LUMOPktfilReleaseFilter(passFilter);
    pfi_kif* kif = PFKif(static_cast<pf_filter_glue*>(passFilter->engine));
    Check(testing::CommitRules(kif, {testing::MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1}),
                                     testing::MakeRule({.id = 2, .action = PF_DROP})}) == 0,
          "pass rules");
    LUMOPktfilSetRuleConfigured(passFilter, 1);
  }

  // The guest's filter with a rule redirecting TCP onto the chain, whose
  // forward path starts at the service VM.
  void MakeRedirect() {
    hxk::net::PortOptions po{"si-guest", false, nullptr};
    po.mac = kGuestMac;
    guest = hxk::net::Switch::Get().ConnectPort(ps, po);
    Check(guest != HXK_PORT_INVALID, "guest port");
    Check(LumoCreateSPLock(kFilterRank, "si-bench.filterlock", nullptr, &siFilter.lock) == HXK_OK, "filter lock");
    siFilter.portId = guest;
    hxk_Strlcpy(siFilter.vifId, "vif-si-bench-guest", sizeof siFilter.vifId);
    Check(PFRegisterFilter(&siGlue, siFilter.vifId, nullptr, 2) == HXK_OK, "engine filter");
    Check(PFRegisterPelixFilter(siGlue, &siFilter) == HXK_OK, "classifier registration");
    char text[kSiUuidTextLen] = {};
    memcpy(text, kChain, strlen(kChain));
    uint8_t u[kSiUuidLen];
    Check(LumoSiParseUuid(text, u), "chain id");
    pf_rule pbr = testing::MakeRule({.id = 1, .action = PF_PBR, .proto = 6, .keep_state = 1, .quick = 1});
    memcpy(&pbr.pbr_param, u, 8);
    memcpy(&pbr.pbr_param2, u + 8, 8);
    Check(testing::CommitRules(PFKif(siGlue), {pbr}) == 0, "redirect rule");
    SIChainRequest r{};
    memcpy(r.uuid, text, sizeof r.uuid);
    auto path = [](uint32_t spi, uint8_t si, uint16_t scid, const std::array<uint8_t, 6>& mac) {
      SIChainRequestPath p{};
      p.spi = spi;
      p.si = si;
      p.scid = scid;
      memcpy(p.mac, mac.data(), 6);
      p.valid = 1;
      p.proxyMode = 1;
      p.livenessSupport = 1;
      return p;
    };
    r.fwd = path(kChainSpi, 255, 0, kSvmMac);
    r.rev = path(kChainSpi + 1, 255, 5, kSvmMac);
    r.failurePolicy = 1;
    Check(LUMOSIAddChainSpiSi(&r) == HXK_OK, "chain");
  }

  hxk_PortID ServiceVm(const char* name, const std::array<uint8_t, 6>& mac, std::shared_ptr<SvmSink> sink,
                       uint8_t liveness, uint32_t spi) {
    Check(AddNsh(spi, 1, mac, liveness) == HXK_OK, "NSH record");
    hxk::net::PortOptions po{name, false, std::move(sink)};
    po.mac = mac;
    po.gnsPortId = std::string("sp-") + name;
    po.flags = 0x4;
    std::string vif = std::string("vif-") + name;
    po.gnsData = {{kVifKey, Bytes(vif.c_str(), vif.c_str() + vif.size() + 1)}};
    hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps, po);
    Check(port != HXK_PORT_INVALID, "service-VM port");
    Check(hxk_GNSPortDataSet(port, kPelixKeySvm, "true", 5, HXK_GNS_PROP_OPAQUE) == HXK_OK, "service-VM key");
    PelixPort* rec = nullptr;
    Check(LUMOGetPelixPort(port, &rec, false) == HXK_OK && rec && rec->proxy, "proxy");
    return port;
  }
  PelixProxyInstance* Proxy(hxk_PortID port) {
    PelixPort* rec = nullptr;
    LUMOGetPelixPort(port, &rec, false);
    return rec ? rec->proxy : nullptr;
  }
};

// ---- Redirect ----

// The next segment of every connection, in a shuffled order.
struct Packets {
  std::vector<Bytes> frames;
  std::vector<uint32_t> order;
  size_t next = 0;
  const Bytes& Next() {
    const Bytes& f = frames[order[next]];
    if (++next == order.size()) next = 0;
    return f;
  }
};

size_t Classify(Setup& s, const Bytes& frame, int dir) {
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(frame));
  LUMOPelixClassifierClassify(s.guest, s.siGlue->pelix->port, &list, dir);
  size_t n = hxk_PktListGetCount(&list);
  hxk_PktListReleaseAllPkts(&list);
  return n;
}

Packets Establish(Setup& s) {
  Packets k;
  pf_filter_glue* pass = static_cast<pf_filter_glue*>(s.passFilter->engine);
  for (uint32_t i = 0; i < gFlows; ++i) {
    uint16_t sp = FlowPort(i);
    Bytes syn = testing::TcpFrame(FlowIp(i, false), {.sport = sp, .seq = 1000, .flags = TH_SYN});
    Bytes synAck = testing::TcpFrame(FlowIp(i, true),
                                     {.sport = 80, .dport = sp, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK});
    Bytes ack = testing::TcpFrame(FlowIp(i, false), {.sport = sp, .seq = 1001, .ack = 5001, .flags = TH_ACK});
    testing::SendFrame(pass, syn, PF_OUT);
    testing::SendFrame(pass, synAck, PF_IN);
    bool ok = testing::SendFrame(pass, ack, PF_OUT).disposition == PF_DISP_PASS;
    ok = ok && Classify(s, syn, kSiDirFromGuest) == 1 && Classify(s, synAck, kSiDirToGuest) == 1;
    Setup::Check(ok, "connection set-up");
    k.frames.push_back(std::move(ack));
  }
  Setup::Check(PFKif(pass)->states == gFlows && PFKif(s.siGlue)->states == gFlows, "one state per connection");
  k.order.resize(gFlows);
  std::iota(k.order.begin(), k.order.end(), 0u);
  std::shuffle(k.order.begin(), k.order.end(), std::mt19937(7));
  return k;
}

void Fill(Packets& k, hxk_PktList* list) {
  hxk_PktListInit(list);
  for (uint32_t i = 0; i < kBurst; ++i) hxk_PktListAppendPkt(list, hxk::net::PacketFromBytes(k.Next()));
}

void RedirectBurst(Setup& s, Packets& k) {
  hxk_PktList list;
  Fill(k, &list);
  LUMOPelixClassifierClassify(s.guest, s.siGlue->pelix->port, &list, kSiDirFromGuest);
  if (hxk_PktListGetCount(&list) != kBurst) std::abort();
  if (hxk_PortOutput(s.svm, &list, 1) != HXK_OK) std::abort();
}

void PassBurst(Setup& s, Packets& k) {
  hxk_PktList list;
  Fill(k, &list);
  LUMOPktfilProcessPackets(s.passFilter, &list, HXK_PKTFIL_DIR_TO_SWITCH);
  if (hxk_PktListGetCount(&list) != kBurst) std::abort();
  hxk_PktListReleaseAllPkts(&list);
}

// One burst checked end to end: every packet reached the service VM with
// the encapsulation around it.
void CheckRedirect(Setup& s, Packets& k) {
  uint64_t frames = s.svmSink->frames(), bytes = s.svmSink->bytes();
  size_t at = k.next;
  uint64_t want = 0;
  for (uint32_t i = 0; i < kBurst; ++i) want += k.frames[k.order[(at + i) % k.order.size()]].size() + kPelixOverhead;
  RedirectBurst(s, k);
  Setup::Check(s.svmSink->frames() - frames == kBurst && s.svmSink->bytes() - bytes == want,
               "encapsulated frames at the service VM");
}

template <class F>
double Mpps(F burst) {
  double t0 = ThreadCpu();
  for (uint32_t b = 0; b < kBurstsPerRound; ++b) burst();
  return double(kBurstsPerRound) * kBurst / (ThreadCpu() - t0) / 1e6;
}

void RunRedirect(Setup& s) {
  Packets k = Establish(s);
  CheckRedirect(s, k);
  // One untimed round of each first: the packet pools and tables grow to
  // their size outside the measurement.
  Mpps([&] { RedirectBurst(s, k); });
  Mpps([&] { PassBurst(s, k); });
  std::vector<double> si, pass, ratio;
  std::printf("Redirect: %u connections, bursts of %u, %u bursts a row per round (Mpps per core of thread CPU)\n",
         gFlows, kBurst, kBurstsPerRound);
  for (int r = 0; r < kPacketRounds; ++r) {
    // The order alternates so that drift in the machine's load falls on both.
    double a, b;
    if (r % 2) {
      b = Mpps([&] { PassBurst(s, k); });
      a = Mpps([&] { RedirectBurst(s, k); });
    } else {
      a = Mpps([&] { RedirectBurst(s, k); });
      b = Mpps([&] { PassBurst(s, k); });
    }
    si.push_back(a);
    pass.push_back(b);
    ratio.push_back(a / b);
    std::printf("  round %d: redirect %.3f Mpps, plain pass %.3f Mpps, ratio %.3f\n", r, a, b, a / b);
  }
  CheckRedirect(s, k);
  Spread x = SpreadOf(si), y = SpreadOf(pass), z = SpreadOf(ratio);
  std::printf("Redirect   Mpps/core min %.3f median %.3f max %.3f\n", x.min, x.median, x.max);
  std::printf("PlainPass  Mpps/core min %.3f median %.3f max %.3f\n", y.min, y.median, y.max);
  std::printf("Ratio redirect/pass  min %.3f median %.3f max %.3f\n", z.min, z.median, z.max);
}

// ---- Probes ----

// The replies a service VM sends: its probes as they came, each in a packet
// of its own, made before the measured part of the round.
std::vector<std::pair<hxk_PortID, hxk_Pkt*>> Replies(std::vector<std::pair<hxk_PortID, hxk_Pkt*>> probes) {
  for (auto& [port, pkt] : probes) {
    if (hxk_PktFrameLenGet(pkt) != kProbeLen) Setup::Check(false, "probe length");
    Bytes b = hxk::net::PacketBytes(pkt);
    hxk_PktRelease(pkt);
    pkt = hxk::net::PacketFromBytes(b);
  }
  return probes;
}

struct ProbeCpu {
  double sent, checked;
};

// One second of probing. Through the host's timers the whole process's
// CPU counts (the platform's timer dispatch with it); run directly, the 1k
// timer callbacks run on this thread and only their own work counts.
ProbeCpu ProbeRound(Setup& s, bool direct, uint64_t* answered) {
  ProbeCpu c{};
  if (direct) {
    double t0 = ThreadCpu();
    for (PelixProxyInstance* p : s.probedProxies) LUMOPelixLivenessMainTimer(&p->portID);
    c.sent = ThreadCpu() - t0;
  } else {
    double c0 = ProcessCpu();
    s.host->advance(std::chrono::seconds(1));
    s.probeSink->Wait(kProxies);
    c.sent = ProcessCpu() - c0;
  }
  auto replies = Replies(s.probeSink->Take(kProxies));
  double t0 = ThreadCpu();
  for (auto& [port, pkt] : replies) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, pkt);
    hxk_PortInput(port, &l);
  }
  c.checked = ThreadCpu() - t0;
  *answered += replies.size();
  return c;
}

void RunProbes(Setup& s) {
  for (hxk_PortID port : s.probed) {
    PelixProxyInstance* p = s.Proxy(port);
    Setup::Check(p && p->livenessSupport && p->livenessTimer, "probed proxies");
    s.probedProxies.push_back(p);
  }
  std::printf("Probes: %u proxies, one round a second of the host's clock (CPU seconds a round: share of a core)\n",
              kProxies);
  std::vector<double> callbacks, timers;
  uint64_t answered = 0;
  ProbeRound(s, true, &answered);  // the first round of each warms
  ProbeRound(s, false, &answered);
  for (int r = 0; r < kProbeRounds; ++r) {
    ProbeCpu d = ProbeRound(s, true, &answered);
    ProbeCpu t = ProbeRound(s, false, &answered);
    callbacks.push_back(d.sent + d.checked);
    timers.push_back(t.sent + t.checked);
    std::printf("  round %d: callbacks %.4f%% + replies %.4f%%; through the timers %.4f%% + replies %.4f%%\n", r,
                d.sent * 100, d.checked * 100, t.sent * 100, t.checked * 100);
  }
  uint64_t got = 0;
  for (PelixProxyInstance* p : s.probedProxies) {
    Setup::Check(p->endpointUp && p->outstanding == 0, "every probe answered");
    got += p->stats.c[kFromSvmLivenessPkts];
  }
  Setup::Check(got == answered, "every reply counted");
  Spread x = SpreadOf(callbacks), y = SpreadOf(timers);
  std::printf("Probes     share of a core min %.4f%% median %.4f%% max %.4f%% (ratio to the 1%% bound: %.3f)\n",
              x.min * 100, x.median * 100, x.max * 100, x.median / 0.01);
  std::printf("ProbeTimer share of a core min %.4f%% median %.4f%% max %.4f%% (ratio to the 1%% bound: %.3f)\n",
              y.min * 100, y.median * 100, y.max * 100, y.median / 0.01);
}

}  // namespace
}  // namespace lumo::bench

int main(int argc, char** argv) {
  if (argc > 1) lumo::bench::gFlows = uint32_t(std::max(1l, std::strtol(argv[1], nullptr, 10)));
  auto* s = new lumo::bench::Setup;
  lumo::bench::RunRedirect(*s);
  lumo::bench::RunProbes(*s);
  delete s;
  return 0;
}
