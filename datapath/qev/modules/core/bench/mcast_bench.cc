// Receiver lookup on the per-packet replication path: the read lock, one
// find, the unlock; a plain hash map lookup of the same keys as the peer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>

#include "common/testing/temp_dir.h"
#include "ozn_core.h"
#include "platform/hxk/host.h"

namespace {

// Must stay a power of two: the benchmarks wrap their index with kGroups - 1, so 2047 is followed
// by 0.
constexpr uint32_t kGroups = 2048;

HXK_ReturnStatus Fill(OZNL2_VTEPInfo* s, uint32_t, void* data) {
  s->second = data;
  ++s->secondCount;
  return HXK_OK;
}

uint32_t Group(uint32_t i) { return htonl(0xe1000000u + i * 7); }

// Member order matters: destruction runs backwards, so the scope goes before the host, and the
// directory the host was given as its root goes last.
struct Setup {
  ozn::testing::TempDir root{"mcast-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  OZN_MRoutingDomain* domain = nullptr;
  std::unordered_map<uint64_t, OZNL2_VTEPInfo> peer;
  int receiver = 0;
  OZN_MRoutingDomainCreateRecord r{};

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;  // no tick during the measurement
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    if (host->load("oznt-core") != HXK_OK) std::abort();
    OZN_MRoutingDomainRcvrCallbacks cb{};
    cb.remoteUpdate = Fill;
    OZN_MRoutingDomainRegisterRemoteRcvrCallbacks(&cb);
    r.uuid[0] = 1;
    if (OZN_CreateMRoutingDomain(&r, &domain) != HXK_OK) std::abort();
    for (uint32_t i = 0; i < kGroups; ++i) {
      OZN_MRoutingDomainUpdateRemoteRcvrs(domain, Group(i), &receiver);
      // The group fills the upper half of the key and the lower half stays 0; the peer benchmark
      // must build its key the same way.
      peer[(uint64_t{Group(i)} << 32)] = OZNL2_VTEPInfo{};
    }
  }
  // The clock is manual, so the tick has to be driven by hand here, and the barrier has to come
  // before the modules are unloaded.
  ~Setup() {
    OZN_DestroyMRoutingDomain(r.uuid);
    host->advance(std::chrono::milliseconds(250));  // the tick that lets go of it
    OZN_RCUDomainBarrier();
    host->unloadAll();
  }
};

Setup* gSetup = nullptr;  // torn down in main, while the thread's platform state lives
Setup& S() {
  if (gSetup == nullptr) gSetup = new Setup;
  return *gSetup;
}

void BM_McastFindRemoteRcvrs(benchmark::State& state) {
  Setup& s = S();
  uint32_t i = 0;
  for (auto _ : state) {
    OZN_MRoutingDomainRcvrReadLock(s.domain);
    OZNL2_VTEPInfo* set = OZN_MRoutingDomainFindRemoteRcvrs(s.domain, Group(i++ & (kGroups - 1)));
    benchmark::DoNotOptimize(set);
    OZN_MRoutingDomainRcvrReadUnlock(s.domain);
  }
}
BENCHMARK(BM_McastFindRemoteRcvrs);

void BM_McastFindMiss(benchmark::State& state) {
  Setup& s = S();
  uint32_t i = 0;
  for (auto _ : state) {
    OZN_MRoutingDomainRcvrReadLock(s.domain);
    // Indexes 2048 to 3071 lie just past the groups that Setup added, so each lookup misses.
    OZNL2_VTEPInfo* set = OZN_MRoutingDomainFindRemoteRcvrs(s.domain, Group(kGroups + (i++ & 1023)));
    benchmark::DoNotOptimize(set);
    OZN_MRoutingDomainRcvrReadUnlock(s.domain);
  }
}
BENCHMARK(BM_McastFindMiss);

void BM_PeerUnorderedMapFind(benchmark::State& state) {
  Setup& s = S();
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = s.peer.find(uint64_t{Group(i++ & (kGroups - 1))} << 32);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_PeerUnorderedMapFind);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Still null when no selected benchmark called S(); deleting null does nothing.
  delete gSetup;
  return 0;
}
