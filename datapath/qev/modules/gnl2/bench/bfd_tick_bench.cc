// One 100 ms tick of the BFD module with 1,000 tunnel BFD sessions, whose
// packets get their headers from the overlay's session builder, against the
// same tick with the BFD module's own bench client (a fixed header copy):
// the overlay's share of a tick. Both run in one program, interleaved, each
// on the first tick after creation, when every session sends.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bfdpkt_standins.h"
#include "common/testing/temp_dir.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace {

using namespace std::chrono_literals;
constexpr size_t kSessions = 1000;

hxk_PortID gPort = 0;

hxk_PortID PlainTx(hxk_Pkt* pkt, uint64_t) {
  static const uint8_t kHeaders[GNL2_BFD_HDR_ROOM] = {
      0, 0x50, 0x56, 1, 2, 3, 0, 0x50, 0x56, 4, 5, 6, 0x08, 0x00,
      0x45, 0, 0, 52, 0, 0, 0x40, 0, 255, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
      0xc0, 0x00, 0x0e, 0xc8, 0, 32, 0, 0};
  std::memcpy(hxk_PktFrameMappedPointerGet(pkt), kHeaders, GNL2_BFD_HDR_ROOM);
  return gPort;
}
HXK_ReturnStatus OnStatus(uint32_t, uint32_t, uint64_t) { return HXK_OK; }

class Bench {
 public:
  Bench() {
    hxk::HostConfig config;
    config.name = "gnl2-bfd-bench";
    config.root = root_.path();
    config.manualClock = true;
    host_ = std::make_unique<hxk::Host>(config);
    for (const char* m : {"oznt-core", "oznt-bfd"}) {
      std::string error;
      if (host_->load(m, {}, &error) != HXK_OK) {
        std::fprintf(stderr, "loading %s: %s\n", m, error.c_str());
        std::abort();
      }
    }
    for (auto& m : host_->modules())
      if (m.name == "oznt-core") owner_ = m.id;
    scope_ = std::make_unique<hxk::Host::Scope>(*host_);
    auto& sw = hxk::net::Switch::Get();
    ps_ = sw.CreatePortset("gnl2-bfd-bench", [this](hxk_PortID, hxk_PktList* list) {
      sent_ += hxk_PktListGetCount(list);
      hxk_PktListReleaseAllPkts(list);
    });
    gPort = sw.ConnectPort(ps_, {"bfd-uplink", true, nullptr});
    for (size_t i = 0; i < kSessions; ++i) {
      auto s = std::make_unique<GNL2_BFDSession>();
      GNL2_CreateRWLock("gnl2_bfd_session", GNL2_RANK_BFD_SESSION, &s->lock);
      s->localIP = s->key[0] = inet_addr("10.0.0.1");
      s->remoteIP = s->key[1] = htonl(0x0a000000u | uint32_t(i + 2));
      s->srcPort = uint16_t(GNL2_BFD_FIRST_SRC_PORT + i);
      s->dstPort = GNL2_BFD_DST_PORT;
      s->portID = gPort;
      tunnel_.push_back(std::move(s));
    }
  }
  ~Bench() {
    DeleteAll();
    for (auto& s : tunnel_) GNL2_DestroyLock(&s->lock);
    scope_.reset();
    host_->unloadAll();
  }

  // Up sessions whose detection time outlasts any run.
  void CreateAll(bool overlay) {
    BFD_GlobalWriteLock();
    for (size_t i = 0; i < kSessions; ++i) {
      BFD_SessionConfig c{};
      c.owner = owner_;
      std::snprintf(c.name, sizeof c.name, "vtep%zu", i);
      c.encapLen = GNL2_BFD_HDR_ROOM;
      c.local = tunnel_[i]->localIP;
      c.remote = tunnel_[i]->remoteIP;
      c.tx = overlay ? GNL2_BFDPktPostAllocCB : PlainTx;
      c.userData = reinterpret_cast<uint64_t>(tunnel_[i].get());
      c.status = OnStatus;
      c.rxInterval = 60000;
      c.multiplier = 50;
      c.startUp = 1;
      BFD_Session* s = nullptr;
      if (BFD_CreateSession(&c, &s) != HXK_OK) std::abort();
      tunnel_[i]->handle = s;
      sessions_.push_back(s);
    }
    BFD_GlobalWriteUnlock();
  }
  void DeleteAll() {
    BFD_GlobalWriteLock();
    for (auto* s : sessions_) BFD_DeleteSession(s);
    BFD_GlobalWriteUnlock();
    sessions_.clear();
  }
  void Tick() { host_->advance(100ms); }
  uint64_t sent() const { return sent_; }

 private:
  ozn::testing::TempDir root_{"gnl2-bfd-bench"};
  std::unique_ptr<hxk::Host> host_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  uint32_t owner_ = 0;
  hxk_Portset* ps_ = nullptr;
  std::vector<std::unique_ptr<GNL2_BFDSession>> tunnel_;
  std::vector<BFD_Session*> sessions_;
  uint64_t sent_ = 0;
};

// arg 1: the overlay's header builder, arg 0: the BFD module's bench client.
void BM_TickEverySessionSends(benchmark::State& state) {
  Bench b;
  const bool overlay = state.range(0) != 0;
  uint64_t sent0 = b.sent();
  for (auto _ : state) {
    state.PauseTiming();
    b.DeleteAll();
    b.CreateAll(overlay);
    state.ResumeTiming();
    b.Tick();
  }
  state.counters["packets_per_tick"] = benchmark::Counter(double(b.sent() - sent0) / double(state.iterations()));
  state.counters["us_per_session"] =
      benchmark::Counter(double(kSessions) * double(state.iterations()), benchmark::Counter::kIsRate |
                                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_TickEverySessionSends)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
