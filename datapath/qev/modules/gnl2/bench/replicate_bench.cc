// Head-end replication of one flooded Geneve packet (64-byte inner frame)
// to N VTEPs of the hxknic's subnet, against the peer: a plain loop that
// clones the previous packet's headers and writes the destination MAC, IP
// and checksum N-1 times. Both make the packet and drop the copies alike.
// The replication row runs blocks of the peer beside its own blocks (the
// order alternates) and reports its time per copy over the peer's, so the
// ratio is taken side by side on a machine whose load drifts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/gnl2/bench/paired.h"
#include "hxk/pkt_host.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"
#include "replicate_standins.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Setup {
  ozn::testing::TempDir root{"replicate-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  GNL2_Instance instance{};
  GNL2_Network network{};
  GNL2_Hxknic hxknic{};
  std::vector<GNL2VTEP> vteps;
  Bytes frame;

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    hxk_RCUDomainCreateProps rp{};
    hxk_NameInitialize(&rp.name, "replicate-bench");
    if (hxk_RCUDomainCreate(&rp, &fake::rcu) != HXK_OK) std::abort();
    network.instance = &instance;
    network.networkID = 5001;
    network.cp.flags = GNL2_CP_MCAST_PROXY;
    hxknic.ip = inet_addr("10.9.0.1");
    hxknic.netmask = inet_addr("255.255.0.0");
    gnl2StatsLevel = 1;
    fake::logLevel = 0;
    // The hashing of shared buffers is a test's write check, not the datapath.
    hxk::net::SetDebugMode(false);
    hxk::testing::Ip4Header inner{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {2, 0, 0, 0, 0x10, 1}, -1, {10, 0, 0, 2},
                                  {10, 0, 0, 255}};
    Bytes in = hxk::testing::UdpFrame(inner, 7000, 7001, Bytes(64 - 42, 0x33));
    hxk::testing::Ip4Header outer{{1, 0, 0x5e, 0, 0, 1}, {2, 0, 0, 0, 0x0a, 1}, -1, {10, 9, 0, 1}, {0, 0, 0, 2}};
    frame = hxk::testing::GeneveFrame(outer, 50000, 5001, Bytes{1, 4, 0x80, 1, 0, 0, 1, 0}, in);
  }
  void Vteps(int n) {
    vteps.assign(static_cast<size_t>(n), GNL2VTEP{});
    for (int i = 0; i < n; ++i) {
      vteps[i].ip = htonl(0x0a090100u + static_cast<uint32_t>(i));
      vteps[i].mac[0] = 2;
      vteps[i].mac[5] = static_cast<uint8_t>(i);
      vteps[i].next = i + 1 < n ? &vteps[i + 1] : nullptr;
      GNL2GlobalVTEP& g = fake::vteps[vteps[i].ip];
      g.ip = vteps[i].ip;
      g.encapType = GNL2_ENCAP_GENEVE;
    }
    network.vteps.vtepHead = &vteps[0];
  }
};

Setup& S() {
  static Setup* s = new Setup;  // lives as long as the thread's platform state
  return *s;
}

void Release(hxk_PktList* list) {
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) hxk_PktRelease(p);
}

// Seconds per copy made.
void PerCopy(benchmark::State& state) {
  state.counters["per_copy"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Replicate(Setup& s) {
  hxk_Pkt* pkt = hxk::net::PacketFromBytes(s.frame);
  hxk_PktList copies;
  hxk_PktListInit(&copies);
  bool drop = false;
  if (!GNL2_CPPostEncapPkt(&s.network, &s.hxknic, 0, pkt, &copies, GNL2_ENCAP_GENEVE, &drop)) std::abort();
  Release(&copies);
  hxk_PktRelease(pkt);
}

void CloneAndWriteHeaders(Setup& s) {
  hxk_Pkt* pkt = hxk::net::PacketFromBytes(s.frame);
  const uint32_t len = std::min(hxk_PktFrameMappedLenGet(pkt), hxk_PktFrameLenGet(pkt));
  hxk_PktList copies;
  hxk_PktListInit(&copies);
  hxk_Pkt* cur = pkt;
  for (const GNL2VTEP& v : s.vteps) {
    if (cur != pkt || &v != &s.vteps[0]) {
      hxk_Pkt* c = nullptr;
      if (hxk_PktPartialCopy(cur, len, &c) != HXK_OK) std::abort();
      hxk_PktListAppendPkt(&copies, c);
      cur = c;
    }
    uint8_t* f = hxk_PktFrameMappedPointerGet(cur);
    std::memcpy(f, v.mac, 6);
    std::memcpy(f + 30, &v.ip, 4);
    f[24] = f[25] = 0;
    const uint16_t sum = static_cast<uint16_t>(~hxk_NetCsumFold(hxk_NetCsumDataPartial(f + 14, 20, 0)));
    f[24] = static_cast<uint8_t>(sum >> 8);
    f[25] = static_cast<uint8_t>(sum);
  }
  Release(&copies);
  hxk_PktRelease(pkt);
}

// Seconds for `n` runs of fn.
template <class Fn>
double Block(Setup& s, int n, Fn fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn(s);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr int kBlock = 64;

// Each iteration is a block of kBlock replications; `vs_peer` is their time
// over that of the peer's blocks run beside them, `vs_peer_median` the
// median of the blocks' ratios.
void BM_HeadEndReplication(benchmark::State& state) {
  Setup& s = S();
  s.Vteps(static_cast<int>(state.range(0)));
  double own = 0, peer = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto [t, p] = gnl2bench::RunPaired(
        ratios.size(), [&] { return Block(s, kBlock, Replicate); }, [&] { return Block(s, kBlock, CloneAndWriteHeaders); });
    own += t;
    peer += p;
    ratios.push_back(t / p);
    state.SetIterationTime(t);
  }
  const double copies = static_cast<double>(state.iterations()) * kBlock * static_cast<double>(state.range(0));
  state.counters["per_copy_ns"] = benchmark::Counter(own * 1e9 / copies);
  state.counters["peer_per_copy_ns"] = benchmark::Counter(peer * 1e9 / copies);
  state.counters["vs_peer"] = benchmark::Counter(own / peer);
  state.counters["vs_peer_median"] = benchmark::Counter(gnl2bench::Median(ratios));
}
BENCHMARK(BM_HeadEndReplication)->Arg(16)->Arg(64)->UseManualTime();

void BM_CloneAndWriteHeaderLoop(benchmark::State& state) {
  Setup& s = S();
  s.Vteps(static_cast<int>(state.range(0)));
  for (auto _ : state) CloneAndWriteHeaders(s);
  PerCopy(state);
}
BENCHMARK(BM_CloneAndWriteHeaderLoop)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
