// The fast path against peers measured in the same run, on 64-byte frames
// between two generic ports of one switch, one lcore:
//  - the run loop forwarding installed flows (16 and 16384 flows; the key
//    of a switch without flow-export or overlay ports is the L2 part, so
//    flows differ by source MAC);
//  - the burst's lookup with grouping alone (the lcore's own lookup, in
//    bursts of 32 over keys parsed beforehand, in the lcore's table holding
//    the frames' flows), against a bare rte_hash_lookup_bulk of the same
//    keys in bulks of 32 in a table of the same kind. The lookup hashes
//    every key, groups it or looks its flow up once per chunk and checks the
//    object's validity; what a group then does is left out ("lookups": the
//    table lookups per key; 16 flows make 0.5 in bursts of 32);
//  - a loop that only copies the same frames (the floor of any forwarder);
//  - the flow cache's hit path on the same frames in lists of 32 through a
//    host without the enhanced datapath, and the same lists built and
//    released without a switch (what that path pays for its packets);
//  - a slow-path miss against the flow cache's miss. Both take frames of
//    flows nothing installed, 2048 a round, and cover the packet from its
//    input to its output with its flow installed: on the enhanced datapath
//    the run call that takes the frames from p0's ring, parses them, misses
//    the lookup, hands each to the host switch's input with its key, and on
//    the way out builds the action object, installs the flow and queues the
//    frames to p1's ring, which the round empties; on the flow cache the
//    input of 64 lists of 32 packets, its miss, the same switch's slow path
//    and the insertion at output, where p1 releases them. One slow path,
//    forwarding to p1, serves both. Frames are built into buffers
//    or packets outside the timing on both sides (the enhanced side frees
//    what p1's ring gave back outside it too), and both tables are emptied
//    outside it every 16384 flows: the flow cache through its device, the
//    enhanced datapath by its device's flow-table clear and the lcore's
//    ageing. A miss on a stale flow (found, not valid) is not measured.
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
#include "hxkuser/hxku.h"
#include "ozn_core.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"
#include "fc_bench_flows.h"
#include "quillan.h"
#include "quillan_int.h"
#include "quillan_parse.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBatch = 2048;
constexpr uint32_t kRefill = 16384;  // flows installed before the tables are emptied

// A host of that name, rooted in a folder of its own.
hxk::HostConfig Config(const std::string& name) {
  hxk::HostConfig c;
  c.name = name;
  c.root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  return c;
}

// The virtual switch's activation event ("activate", "deactivate").
void SwitchEvent(hxk::Host& host, hxk_Portset* ps, const char* what) {
  char ev[64];
  std::snprintf(ev, sizeof ev, "com.talvor.ozn.vswitch.%s.%u", what, OZN_BUILD_NUMBER);
  hxk_NetEventPortsetEventPost(ps, ev, ps);
  host.drainEvents();
}

// An active switch of ports p0 and p1 whose slow path is `forward`.
template <class Forward>
hxk_Portset* TwoPortSwitch(hxk::Host& host, const char* name, const char* gns, hxk_PortID ids[2], Forward forward) {
  hxk::net::PortsetOptions o;
  o.name = name;
  o.gnsId = gns;
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o, forward);
  for (int i = 0; i < 2; ++i) {
    hxk::net::PortOptions po{"p" + std::to_string(i), false, nullptr};
    ids[i] = hxk::net::Switch::Get().ConnectPort(ps, po);
  }
  SwitchEvent(host, ps, "activate");
  return ps;
}

void RemoveSwitch(hxk::Host& host, hxk_Portset* ps) {
  SwitchEvent(host, ps, "deactivate");
  hxk::net::Switch::Get().DestroyPortset(ps);
}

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
  Bench() : host_(Config("quillan-bench")), scope_(host_) {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "quillan"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    ps_ = TwoPortSwitch(host_, "ps-bench", "gns-bench", id_, [this](hxk_PortID, hxk_PktList* l) {
      hxk_PortOutput(id_[1], l, 1);
    });
    ops_ = static_cast<const QuillanModOps*>(hxk_QuillanModOpsGet());
    if (ops_->activateSW("ps-bench", 1500, 8, &sw_, &swID_) != HXK_OK) std::abort();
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
    RemoveSwitch(host_, ps_);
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
  // Installs the flows of the frames through the slow path, a batch at a time.
  void Install(const std::vector<Bytes>& frames) {
    for (size_t i = 0; i < frames.size(); i += kBatch) {
      std::vector<Bytes> part(frames.begin() + i, frames.begin() + std::min(frames.size(), i + kBatch));
      auto bufs = Buffers(part);
      uint32_t got = Pass(bufs);
      for (uint32_t j = 0; j < got; ++j) hxk_QuillanMbufFree(bufs[j], 0);
    }
  }
  // The device's flow-table clear makes every flow stale; the lcore's ageing
  // then removes them.
  bool RemoveFlows() {
    int fd = hxku_open("/dev/quillan", 0);
    uint32_t id = swID_;
    struct __attribute__((packed)) {
      uint32_t inLen, outLen;
      uint64_t in, out;
    } a{4, 0, reinterpret_cast<uint64_t>(&id), 0};
    int rc = hxku_ioctl(fd, 0xEDED200Au, &a);
    hxku_close(fd);
    if (rc != 0) return false;
    for (int i = 0; i < 1000000 && Stats().flows != 0; ++i) ops_->fastpathRun(0);
    return Stats().flows == 0;
  }
  uint32_t PortIndex(int i) const { return out_[i].slot; }
  QuillanFastpath* Fastpath() const { return ozn::quillan::Quillan_FastpathOf(sw_, 0); }

 private:
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID id_[2] = {};
  QuillanSwitch* sw_ = nullptr;
  uint32_t swID_ = 0;
  QuillanAttachOut out_[2] = {};
  const QuillanModOps* ops_ = nullptr;
};

std::vector<Bytes> Frames(uint32_t flows) {
  std::vector<Bytes> f;
  for (uint32_t i = 0; i < kBatch; ++i) f.push_back(Frame(i % flows));
  return f;
}

// The keys the burst builds from the frames received on the port of that
// index.
std::vector<QuillanFlowKey> ParsedKeys(const std::vector<Bytes>& frames, uint32_t portIndex) {
  ozn::quillan::Quillan_InitPktTypeArrays();
  std::vector<QuillanFlowKey> keys(frames.size());
  std::vector<uint8_t> buf(256);
  for (size_t i = 0; i < frames.size(); ++i) {
    hxk_QuillanMbuf m{};
    std::memcpy(buf.data() + 128, frames[i].data(), 64);
    m.bufAddr = buf.data();
    m.dataOff = 128;
    m.dataLen = 64;
    if (ozn::quillan::Quillan_ParseForKey(&m, ozn::quillan::ParsePort{portIndex, 0, false, false, false}, &keys[i]) !=
        ozn::quillan::ParseVerdict::kLookup)
      std::abort();
  }
  return keys;
}

void BM_FastPath(benchmark::State& state) {
  uint32_t flows = static_cast<uint32_t>(state.range(0));
  Bench b;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < flows; ++i) frames.push_back(Frame(i));
  b.Install(frames);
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
  rte_hash_parameters p{};
  p.name = "bench-bulk";
  p.entries = 32768;
  p.key_len = 32;
  p.hash_func = QuillanFastpathHashV4;
  p.socket_id = SOCKET_ID_ANY;
  rte_hash* h = rte_hash_create(&p);
  rte_hash_set_cmp_func(h, Quillan_HashKeyCmp);
  std::vector<QuillanFlowKey> keys = ParsedKeys(Frames(flows), 0);
  for (QuillanFlowKey& k : keys) rte_hash_add_key_data(h, &k, &k);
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

// The lcore's own lookup of the same keys, in bursts of 32, in its table
// holding their flows.
void BM_BurstLookup(benchmark::State& state) {
  uint32_t flows = static_cast<uint32_t>(state.range(0));
  Bench b;
  std::vector<Bytes> frames = Frames(flows);
  b.Install(frames);
  std::vector<QuillanFlowKey> keys = ParsedKeys(frames, b.PortIndex(0));
  QuillanFastpath* fp = b.Fastpath();
  QuillanFlowStats before = b.Stats();
  uint64_t done = 0, found = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; i += 32) found += ozn::quillan::Quillan_LookupParsedKeys(fp, keys.data() + i, 32);
    done += kBatch;
  }
  if (found != done) state.SkipWithError("keys not found");
  QuillanFlowStats s = b.Stats();
  state.counters["flows"] = s.flows;
  state.counters["lookups"] = done ? static_cast<double>(s.hits - before.hits) / static_cast<double>(done) : 0;
  state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_BurstLookup)->Arg(16)->Arg(16384)->Unit(benchmark::kMicrosecond);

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

// A host without the enhanced datapath: a caching switch whose slow path
// forwards to p1 and counts what it saw.
class FcHost {
 public:
  FcHost() : host_(Config("quillan-bench-fc")), scope_(host_) {
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc"})
      if (host_.load(m, {}) != HXK_OK) std::abort();
    ps_ = TwoPortSwitch(host_, "ps-fc", "gns-fc", ids_, [this](hxk_PortID, hxk_PktList* l) {
      slow_ += hxk_PktListGetCount(l);
      hxk_PortOutput(ids_[1], l, 1);
    });
    if (hxk_GNSHostPropSet("ps-fc", "com.talvor.net.portset.fc.enabled", "true", 5) != HXK_OK) std::abort();
  }
  ~FcHost() {
    hxk_GNSHostPropClear("ps-fc", "com.talvor.net.portset.fc.enabled");
    RemoveSwitch(host_, ps_);
  }
  static hxk_PktList List(const std::vector<Bytes>& frames, size_t at) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    for (size_t i = 0; i < 32; ++i) hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frames[(at + i) % frames.size()]));
    return l;
  }
  void Input(hxk_PktList* l) { hxk_PortInput(ids_[0], l); }
  void RemoveFlows() { ozn::fc::bench::RemoveAllFlows(); }
  uint64_t SlowPackets() const { return slow_; }

 private:
  hxk::Host host_;
  hxk::Host::Scope scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID ids_[2] = {};
  uint64_t slow_ = 0;
};

// The flow cache's hit path.
void BM_FlowCacheHit(benchmark::State& state) {
  uint32_t flows = static_cast<uint32_t>(state.range(0));
  FcHost fc;
  std::vector<Bytes> frames = Frames(flows);
  auto input = [&](size_t at) {
    hxk_PktList l = FcHost::List(frames, at);
    fc.Input(&l);
  };
  for (size_t at = 0; at < frames.size(); at += 32) input(at);  // cached now
  uint64_t slow = fc.SlowPackets();
  size_t at = 0;
  for (auto _ : state) {
    input(at);
    at = (at + 32) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * 32);
  state.counters["slow"] = static_cast<double>(fc.SlowPackets() - slow);
}
BENCHMARK(BM_FlowCacheHit)->Arg(16)->Unit(benchmark::kMicrosecond);

// Frames of flows n to n + 2047 (modulo the refill count): a miss round.
std::vector<Bytes> MissFrames(uint32_t n) {
  std::vector<Bytes> f;
  for (uint32_t i = 0; i < kBatch; ++i) f.push_back(Frame((n + i) % kRefill));
  return f;
}

// The enhanced datapath's slow-path miss: every frame of a round is of a
// flow not installed, and leaves with it installed.
void BM_SlowPathMiss(benchmark::State& state) {
  Bench b;
  uint32_t n = 0;
  uint64_t done = 0, installed = 0;
  QuillanFlowStats before = b.Stats();
  for (auto _ : state) {
    state.PauseTiming();
    if (n % kRefill == 0 && !b.RemoveFlows()) {
      state.SkipWithError("flows not removed");
      break;
    }
    QuillanFlowStats start = b.Stats();
    auto bufs = b.Buffers(MissFrames(n));
    state.ResumeTiming();
    uint32_t got = b.Pass(bufs);
    state.PauseTiming();
    for (uint32_t j = 0; j < got; ++j) hxk_QuillanMbufFree(bufs[j], 0);
    installed += b.Stats().flows - start.flows;
    state.ResumeTiming();
    if (got != kBatch) {
      state.SkipWithError("frames lost");
      break;
    }
    done += got;
    n += kBatch;
  }
  QuillanFlowStats s = b.Stats();
  state.counters["slow"] = done ? static_cast<double>(s.slowpathPkts - before.slowpathPkts) / static_cast<double>(done) : 0;
  state.counters["installed"] = done ? static_cast<double>(installed) / static_cast<double>(done) : 0;
  state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_SlowPathMiss)->Unit(benchmark::kMicrosecond);

// The flow cache's miss on the same frames, in lists of 32.
void BM_FlowCacheMiss(benchmark::State& state) {
  FcHost fc;
  uint32_t n = 0;
  uint64_t done = 0;
  uint64_t slow = fc.SlowPackets();
  std::vector<hxk_PktList> lists(kBatch / 32);
  for (auto _ : state) {
    state.PauseTiming();
    if (n % kRefill == 0) fc.RemoveFlows();
    std::vector<Bytes> frames = MissFrames(n);
    for (uint32_t i = 0; i < lists.size(); ++i) lists[i] = FcHost::List(frames, i * 32);
    state.ResumeTiming();
    for (hxk_PktList& l : lists) fc.Input(&l);
    done += kBatch;
    n += kBatch;
  }
  state.counters["slow"] = done ? static_cast<double>(fc.SlowPackets() - slow) / static_cast<double>(done) : 0;
  // the last round again: its flows were cached
  std::vector<Bytes> last = MissFrames(n - kBatch);
  uint64_t again = fc.SlowPackets();
  for (uint32_t i = 0; i < lists.size(); ++i) {
    hxk_PktList l = FcHost::List(last, i * 32);
    fc.Input(&l);
  }
  state.counters["cached"] = 1.0 - static_cast<double>(fc.SlowPackets() - again) / kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_FlowCacheMiss)->Unit(benchmark::kMicrosecond);

void BM_FramesIntoLists(benchmark::State& state) {
  hxk::Host host(Config("quillan-bench-lists"));
  hxk::Host::Scope scope(host);
  std::vector<Bytes> frames = Frames(16);
  size_t at = 0;
  for (auto _ : state) {
    hxk_PktList l = FcHost::List(frames, at);
    hxk_PktListReleaseAllPkts(&l);
    at = (at + 32) % frames.size();
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_FramesIntoLists)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
