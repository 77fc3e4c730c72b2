// The fast path against peers measured in the same run, on 64-byte frames
// between two generic ports of one switch, one lcore:
//  - the run loop forwarding installed flows (16 and 16384 flows; the key
//    of a switch without flow-export or overlay ports is the L2 part, so
//    flows differ by source MAC);
//  - a bare rte_hash_lookup_bulk of the same keys in a table of the same
//    kind (the lookup's share of the work);
//  - a loop that only copies the same frames (the floor of any forwarder);
//  - the flow cache's hit path on the same frames in lists of 32 through a
//    host without the enhanced datapath, and the same lists built and
//    released without a switch (what that path pays for its packets).
// Items are packets; compare per-item times within one run. A run call
// also walks its idle iterations (up to 1024 per call), which the figures
// include.
#include <benchmark/benchmark.h>
#include <rte_hash.h>
#include <rte_ring.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>
#include <vector>

#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/quillan.h"
#include "ozn_core.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"
#include "quillan.h"
#include "quillan_parse.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBatch = 2048;

Bytes Frame(uint32_t flow) {
  hxk::testing::Ip4Header h{{2, 1, static_cast<uint8_t>(flow >> 16), static_cast<uint8_t>(flow >> 8),
                             static_cast<uint8_t>(flow), 1},
                            {2, 0, 0, 0, 0, 2},
                            -1,
                            {10, 0, 0, 1},
                            {10, 0, 0, 2}};
  Bytes f = hxk::testing::UdpFrame(h, 40000, 80, Bytes(18, 0x5a));
  f.resize(64, 0);
  return f;
}

class Bench {
 public:
  Bench() : host_(Config()), scope_(host_) {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "quillan"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    hxk::net::PortsetOptions o;
    o.name = "ps-bench";
    o.gnsId = "gns-bench";
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* l) { hxk_PortOutput(id_[1], l, 1); });
    for (int i = 0; i < 2; ++i) {
      hxk::net::PortOptions po{"p" + std::to_string(i), false, nullptr};
      id_[i] = hxk::net::Switch::Get().ConnectPort(ps_, po);
    }
    char ev[64];
    std::snprintf(ev, sizeof ev, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER);
    hxk_NetEventPortsetEventPost(ps_, ev, ps_);
    host_.drainEvents();
    ops_ = static_cast<const QuillanModOps*>(hxk_QuillanModOpsGet());
    uint32_t swID = 0;
    if (ops_->activateSW("ps-bench", 1500, 8, &sw_, &swID) != HXK_OK) std::abort();
    uint32_t lcore = 0;
    // this thread is the lcore: the run calls below are its loop
    if (ops_->commandSW(sw_, QUILLAN_SW_CMD_ADD_FASTPATH, 0, &lcore, 4, nullptr, nullptr) != HXK_OK) std::abort();
    for (int i = 0; i < 2; ++i) {
      QuillanGenericAttach a{};
      a.portID = id_[i];
      a.txRingSize = 2 * kBatch;
      a.rxRingSize = 2 * kBatch;
      if (ops_->attachPort(sw_, QUILLAN_PORT_GENERIC, &a, &out_[i]) != HXK_OK) std::abort();
      if (ops_->enablePort(out_[i].port) != HXK_OK) std::abort();
    }
  }
  ~Bench() {
    for (auto& o : out_) {
      ops_->disablePort(o.port);
      ops_->detachPort(o.port);
    }
    // Deactivation waits for the lcore to release itself, which only this
    // thread's run calls can do.
    std::atomic<bool> done{false};
    std::thread t([this, &done] {
      hxk::Host::Scope scope(host_);
      ops_->deactivateSW(sw_);
      done = true;
    });
    while (!done) ops_->fastpathRun(0);
    t.join();
    char ev[64];
    std::snprintf(ev, sizeof ev, "com.talvor.ozn.vswitch.deactivate.%u", OZN_BUILD_NUMBER);
    hxk_NetEventPortsetEventPost(ps_, ev, ps_);
    host_.drainEvents();
    hxk::net::Switch::Get().DestroyPortset(ps_);
  }

  // Buffers of the frames, kept for the whole run and recycled.
  std::vector<hxk_QuillanMbuf*> Buffers(const std::vector<Bytes>& frames) {
    std::vector<hxk_QuillanMbuf*> v;
    for (const Bytes& f : frames) {
      hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, static_cast<uint32_t>(f.size()));
      if (m == nullptr) std::abort();
      std::memcpy(hxk_QuillanMbufData(m), f.data(), f.size());
      m->srcPortID = id_[0];
      v.push_back(m);
    }
    return v;
  }
  // Sends bufs through the switch and takes them back from p1's ring.
  uint32_t Pass(std::vector<hxk_QuillanMbuf*>& bufs) {
    rte_ring_enqueue_burst(out_[0].hostTxRing, reinterpret_cast<void* const*>(bufs.data()),
                           static_cast<unsigned>(bufs.size()), nullptr);
    ops_->fastpathRun(0);
    return rte_ring_dequeue_burst(out_[1].hostRxRing, reinterpret_cast<void**>(bufs.data()),
                                  static_cast<unsigned>(bufs.size()), nullptr);
  }
  QuillanFlowStats Stats() {
    QuillanFlowStats s{};
    Quillan_FastpathFlowStats(sw_, 0, &s, 0);
    return s;
  }

 private:
  static hxk::HostConfig Config() {
    hxk::HostConfig c;
    c.name = "quillan-bench";
    c.root = std::filesystem::temp_directory_path() / ("quillan-bench-" + std::to_string(getpid()));
    return c;
  }
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID id_[2] = {};
  QuillanSwitch* sw_ = nullptr;
  QuillanAttachOut out_[2] = {};
  const QuillanModOps* ops_ = nullptr;
};

std::vector<Bytes> Frames(uint32_t flows) {
  std::vector<Bytes> f;
  for (uint32_t i = 0; i < kBatch; ++i) f.push_back(Frame(i % flows));
  return f;
}

void BM_FastPath(benchmark::State& state) {
  uint32_t flows = static_cast<uint32_t>(state.range(0));
  Bench b;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < flows; ++i) frames.push_back(Frame(i));
  // install every flow through the slow path, a batch at a time
  for (size_t i = 0; i < frames.size(); i += kBatch) {
    std::vector<Bytes> part(frames.begin() + i, frames.begin() + std::min(frames.size(), i + kBatch));
    auto bufs = b.Buffers(part);
    uint32_t got = b.Pass(bufs);
    for (uint32_t j = 0; j < got; ++j) hxk_QuillanMbufFree(bufs[j], 0);
  }
  auto bufs = b.Buffers(Frames(flows));
  uint64_t slowBefore = b.Stats().slowpathPkts;
  uint64_t done = 0;
  for (auto _ : state) {
    uint32_t got = b.Pass(bufs);
    if (got != bufs.size()) {
      state.SkipWithError("frames lost");
      break;
    }
    done += got;
  }
  QuillanFlowStats s = b.Stats();
  state.counters["flows"] = s.flows;
  state.counters["slow"] = static_cast<double>(s.slowpathPkts - slowBefore);
  for (auto* m : bufs) hxk_QuillanMbufFree(m, 0);
  state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_FastPath)->Arg(16)->Arg(16384)->Unit(benchmark::kMicrosecond);

// The keys the burst builds, looked up in bulks of 32 in the same kind of
// table.
void BM_BareLookupBulk(benchmark::State& state) {
  uint32_t flows = static_cast<uint32_t>(state.range(0));
  if (hxk_QuillanEnvInit() != HXK_OK) std::abort();
  ozn::quillan::Quillan_InitPktTypeArrays();
  rte_hash_parameters p{};
  p.name = "bench-bulk";
  p.entries = 32768;
  p.key_len = 32;
  p.hash_func = QuillanFastpathHashV4;
  p.socket_id = SOCKET_ID_ANY;
  rte_hash* h = rte_hash_create(&p);
  rte_hash_set_cmp_func(h, Quillan_HashKeyCmp);
  std::vector<QuillanFlowKey> keys(kBatch);
  std::vector<Bytes> frames = Frames(flows);
  std::vector<uint8_t> buf(256);
  for (uint32_t i = 0; i < kBatch; ++i) {
    hxk_QuillanMbuf m{};
    std::memcpy(buf.data() + 128, frames[i].data(), 64);
    m.bufAddr = buf.data();
    m.dataOff = 128;
    m.dataLen = 64;
    ozn::quillan::Quillan_ParseForKey(&m, ozn::quillan::ParsePort{0, 0, false, false, false}, &keys[i]);
    rte_hash_add_key_data(h, &keys[i], &keys[i]);
  }
  std::vector<const void*> ptrs(32);
  void* data[32];
  uint64_t done = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; i += 32) {
      for (uint32_t j = 0; j < 32; ++j) ptrs[j] = &keys[i + j];
      uint64_t hits = 0;
      benchmark::DoNotOptimize(rte_hash_lookup_bulk_data(h, ptrs.data(), 32, &hits, data));
    }
    done += kBatch;
  }
  rte_hash_free(h);
  state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_BareLookupBulk)->Arg(16)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOnly(benchmark::State& state) {
  std::vector<Bytes> frames = Frames(16);
  std::vector<uint8_t> src(kBatch * 192), dst(kBatch * 192);
  for (uint32_t i = 0; i < kBatch; ++i) std::memcpy(src.data() + i * 192, frames[i].data(), 64);
  uint64_t done = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; ++i) std::memcpy(dst.data() + i * 192, src.data() + i * 192, 64);
    benchmark::ClobberMemory();
    done += kBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_MemcpyOnly)->Unit(benchmark::kMicrosecond);

// The flow cache's hit path: a caching switch whose slow path forwards.
void BM_FlowCacheHit(benchmark::State& state) {
  uint32_t flows = static_cast<uint32_t>(state.range(0));
  hxk::HostConfig c;
  c.name = "quillan-bench-fc";
  c.root = std::filesystem::temp_directory_path() / ("quillan-bench-fc-" + std::to_string(getpid()));
  hxk::Host host(c);
  hxk::Host::Scope scope(host);
  for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc"})
    if (host.load(m, {}) != HXK_OK) std::abort();
  hxk::net::PortsetOptions o;
  o.name = "ps-fc";
  o.gnsId = "gns-fc";
  hxk_PortID ids[2] = {};
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, [&ids](hxk_PortID, hxk_PktList* l) { hxk_PortOutput(ids[1], l, 1); });
  for (int i = 0; i < 2; ++i) {
    hxk::net::PortOptions po{"p" + std::to_string(i), false, nullptr};
    ids[i] = hxk::net::Switch::Get().ConnectPort(ps, po);
  }
  char ev[64];
  std::snprintf(ev, sizeof ev, "com.talvor.ozn.vswitch.activate.%u", OZN_BUILD_NUMBER);
  hxk_NetEventPortsetEventPost(ps, ev, ps);
  host.drainEvents();
  if (hxk_GNSHostPropSet("ps-fc", "com.talvor.net.portset.fc.enabled", "true", 5) != HXK_OK) std::abort();
  std::vector<Bytes> frames = Frames(flows);
  auto input = [&](size_t at) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < 32; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(at + i) % frames.size()]));
    hxk_PortInput(ids[0], &l);
  };
  for (size_t at = 0; at < frames.size(); at += 32) input(at);  // cached now
  size_t at = 0;
  for (auto _ : state) {
    input(at);
    at = (at + 32) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * 32);
  hxk_GNSHostPropClear("ps-fc", "com.talvor.net.portset.fc.enabled");
  std::snprintf(ev, sizeof ev, "com.talvor.ozn.vswitch.deactivate.%u", OZN_BUILD_NUMBER);
  hxk_NetEventPortsetEventPost(ps, ev, ps);
  host.drainEvents();
  hxk::net::Switch::Get().DestroyPortset(ps);
}
BENCHMARK(BM_FlowCacheHit)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_FramesIntoLists(benchmark::State& state) {
  hxk::HostConfig c;
  c.name = "quillan-bench-lists";
  c.root = std::filesystem::temp_directory_path() / ("quillan-bench-lists-" + std::to_string(getpid()));
  hxk::Host host(c);
  hxk::Host::Scope scope(host);
  std::vector<Bytes> frames = Frames(16);
  size_t at = 0;
  for (auto _ : state) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < 32; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(at + i) % frames.size()]));
    hxk_PktListReleaseAllPkts(&l);
    at = (at + 32) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_FramesIntoLists)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
