// Frames a vNIC sends through the framework's ring device to a filter the
// library hosts, counted as the filter takes them, against a TPACKET_V3 ring
// taking as many frames of the same size from a veth in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/spread.h"
#include "common/testing/temp_dir.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil_agents.h"
#include "hxk/port_host.h"
#include "mgmt/pktfil/bench/veth_ring.h"
#include "platform/hxk/host.h"
#include "pktfil/pktfil.h"

namespace {

using namespace std::chrono_literals;
using hxk::net::Switch;
using ozn::testing::PrintSpread;
using ozn::testing::SpreadOf;

constexpr char kAgent[] = "ring-bench";
constexpr uint32_t kFrameLen = 64;
constexpr uint64_t kFrames = 200000;
constexpr int kRounds = 9;
// Frames sent and not yet taken, each peer below what its ring holds so none
// is dropped for want of room: the device's rx ring has 256 entries, the
// veth's ring 256 blocks of some 200 frames.
constexpr uint64_t kWindow = 224;
constexpr uint64_t kVethWindow = 4096;
constexpr uint32_t kBurst = 32;  // frames per port input, as a NIC's poll hands them
constexpr int kLoopWaitMs = 20;
constexpr double kGoalMpps = 1.0;  // and ahead of the TPACKET_V3 ring

std::atomic<uint64_t> g_taken{0};

Pktfil_Status Create(PktfilFilter*, void** priv, PktfilDevice*) {
  *priv = nullptr;
  return PKTFIL_OK;
}
Pktfil_Status Destroy(void*) { return PKTFIL_OK; }
Pktfil_Status StateLength(void*, uint32_t* len) {
  *len = 0;
  return PKTFIL_OK;
}
Pktfil_Status Save(void*, void*, uint32_t* len) {
  *len = 0;
  return PKTFIL_OK;
}
Pktfil_Status Restore(void*, const void*, uint32_t) { return PKTFIL_OK; }
// The consumer: each frame read and its pages given back.
void Process(void*, Pktfil_Pkt* p, uint8_t, PktfilDevice*) {
  benchmark::DoNotOptimize(Pktfil_GetPktLen(p));
  Pktfil_FreePkt(p);
  g_taken.fetch_add(1, std::memory_order_release);
}
void FilterIoctl(void*, uint16_t, const void*, uint32_t, PktfilDevice*) {}
void SlowPathIoctl(uint16_t, const void*, uint32_t, PktfilDevice*) {}
void ConfigChanged(void*) {}
const Pktfil_Callbacks kCallbacks = {Create, Destroy, StateLength, Save, Restore,
                                     Process, FilterIoctl, SlowPathIoctl, ConfigChanged};

// One turn of the agent's select loop.
void Turn(PktfilDevice* d) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  int maxFd = Pktfil_AddReadyReadFdset(&r, -1, d);
  maxFd = Pktfil_AddReadyWriteFdset(&w, maxFd, d);
  int wait = 0;
  Pktfil_GetTimeoutMS(kLoopWaitMs, d, &wait);
  timeval tv{0, std::max(wait, 1) * 1000};
  if (select(maxFd + 1, &r, &w, nullptr, &tv) <= 0) {
    FD_ZERO(&r);
    FD_ZERO(&w);
  }
  Pktfil_ProcessSelectEvent(&r, &w, 0, 0, d);
}

template <class Done>
bool TurnUntil(PktfilDevice* d, Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    Turn(d);
  }
  return true;
}

// The framework in a host of the bench's own, the library registered as its
// agent over loopback TCP and filtering one vNIC.
class RingWorld {
 public:
  bool Start(std::string* why) {
    root_ = std::make_unique<ozn::testing::TempDir>("pktfil-bench");
    hxk::HostConfig config;
    config.name = "bench-host";
    config.root = root_->path();
    config.manualClock = true;  // no echo or ioctl timer runs out mid-round
    config.lockChecks = false;
    host_ = std::make_unique<hxk::Host>(config);
    setenv("HXK_ROOT", root_->path().c_str(), 1);
    ps_ = Switch::Get().CreatePortset("ps0", [](hxk_PortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
    hxk::pktfil::AgentServerConfig cfg;
    cfg.gricomPort = 0;
    cfg.tcpAddress = "127.0.0.1";
    cfg.klibDevice.clear();
    cfg.echoIntervalMs = 0;
    server_ = hxk::pktfil::AgentServer::Start(*host_, cfg, why);
    if (!server_) return false;
    setenv("PKTFILLIB_IP_ADDR", "127.0.0.1", 1);
    setenv("PKTFILLIB_PORT", std::to_string(server_->tcpPort()).c_str(), 1);
    if (Pktfil_Init(kAgent, &kCallbacks, 2) != PKTFIL_OK) return Fail(why, "the library did not start");
    Pktfil_g.transport = PKTFIL_TRANSPORT_TCP;
    const Pktfil_DevRequest asked{1, 0};
    if (Pktfil_InitDev(&asked, &dev_) != PKTFIL_OK) return Fail(why, "ring device 0 did not open");
    if (!TurnUntil(dev_, [&] { return !server_->agents().empty(); }, 10s)) return Fail(why, "no registration");
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, "42 1a", 2};
    o.pktfil.push_back({kAgent, 0, 0, {}});
    // The connect waits for the library's answer, which this thread gives.
    auto connected = std::async(std::launch::async, [&] { return Switch::Get().ConnectPort(ps_, std::move(o)); });
    if (!TurnUntil(dev_, [&] { return connected.wait_for(0s) == std::future_status::ready; }, 15s))
      return Fail(why, "the vNIC did not connect");
    vnic_ = connected.get();
    if (server_->filters().size() != 1) return Fail(why, "no filter on the vNIC");
    return true;
  }
  ~RingWorld() {
    if (dev_ != nullptr) Pktfil_Cleanup();
    server_.reset();
    Switch::Get().Reset();
    if (host_) host_->unloadAll();
  }

  // Seconds from the first frame sent to the last one taken; negative when
  // not all came.
  double Round(uint64_t frames) {
    const std::vector<uint8_t> frame = Frame();
    const uint64_t base = g_taken.load();
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread vnic([&] {
      hxk::Host::Scope scope(*host_);
      for (uint64_t sent = 0; sent < frames && !stop;) {
        // A NIC does not give its core away while the ring is full.
        if (sent - (g_taken.load(std::memory_order_acquire) - base) + kBurst > kWindow) {
          __builtin_ia32_pause();
          continue;
        }
        hxk_PktList l;
        hxk_PktListInit(&l);
        const uint64_t n = std::min<uint64_t>(kBurst, frames - sent);
        for (uint64_t i = 0; i < n; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
        hxk_PortInput(vnic_, &l);
        sent += n;
      }
    });
    const bool all = TurnUntil(dev_, [&] { return g_taken.load() - base >= frames; }, 30s);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    vnic.join();
    return all ? s : -1;
  }
  hxk::pktfil::AgentCounters counters() const { return server_->counters(); }

 private:
  static bool Fail(std::string* why, const char* what) {
    *why = what;
    return false;
  }
  static std::vector<uint8_t> Frame() {
    std::vector<uint8_t> f(kFrameLen, 0);
    f[12] = 0x08;
    return f;
  }

  std::unique_ptr<ozn::testing::TempDir> root_;
  std::unique_ptr<hxk::Host> host_;
  std::unique_ptr<hxk::pktfil::AgentServer> server_;
  PktfilDevice* dev_ = nullptr;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vnic_ = 0;
};

std::vector<double> Mpps(const std::vector<double>& secs, uint64_t frames) {
  std::vector<double> v;
  for (double s : secs)
    if (s > 0) v.push_back(double(frames) / s / 1e6);
  return v;
}

// The rates of one path; how many rounds fell short.
int Report(const char* what, const std::vector<double>& secs, const char* shortfall) {
  PrintSpread(what, SpreadOf(Mpps(secs, kFrames)), "Mpps");
  const int lost = int(std::count_if(secs.begin(), secs.end(), [](double s) { return s < 0; }));
  if (lost) std::printf("  %d round(s) %s\n", lost, shortfall);
  return lost;
}

}  // namespace

// --ring-only: no TPACKET_V3 peer (to profile the ring device alone).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  RingWorld ring;
  std::string why;
  if (!ring.Start(&why)) {
    std::fprintf(stderr, "ring device: %s\n", why.c_str());
    return 1;
  }
  std::unique_ptr<pktfil::bench::VethRing> veth;
  if (argc > 1 && std::string(argv[1]) == "--ring-only") why = "--ring-only";
  else if (geteuid() != 0) why = "not root";
  else veth = pktfil::bench::VethRing::Create(kFrameLen, &why);
  if (!veth) std::printf("NOTICE: no TPACKET_V3 peer (%s); the ring device runs alone\n", why.c_str());

  std::vector<double> ringSecs, vethSecs;
  ring.Round(kWindow);  // pages cached and paths warm
  if (veth) veth->Round(kVethWindow, kVethWindow);
  for (int r = 0; r < kRounds; ++r) {
    ringSecs.push_back(ring.Round(kFrames));
    if (veth) vethSecs.push_back(veth->Round(kFrames, kVethWindow));
  }
  std::printf("%llu frames of %u bytes a round, %d rounds, window %llu\n", (unsigned long long)kFrames, kFrameLen,
              kRounds, (unsigned long long)kWindow);
  const int lost = Report("ring device -> libpktfil filter", ringSecs, "did not take every frame");
  const auto c = ring.counters();
  std::printf("  framework: delivered %llu dropped %llu\n", (unsigned long long)c.delivered,
              (unsigned long long)c.dropped);
  const double a = SpreadOf(Mpps(ringSecs, kFrames)).median;
  double b = 0;
  if (veth) {
    Report("veth -> TPACKET_V3 ring", vethSecs, "did not read every frame");
    b = SpreadOf(Mpps(vethSecs, kFrames)).median;
    if (b > 0) std::printf("ratio ring device / TPACKET_V3 (medians): %.2fx\n", a / b);
  }
  std::printf("goal %.1f Mpps and ahead of TPACKET_V3: %s\n", kGoalMpps,
              a >= kGoalMpps && (!veth || a > b) ? "(met)" : "(MISSED)");
  return lost ? 1 : 0;
}
