// Benchmarks of the agent's hot paths, each beside the peer it is measured
// against in the same run:
//   FullSync/Agent       100k rows of one full sync through the dispatcher
//                        into the config and L2 tables, observers told
//   FullSync/BareIndex   the same rows inserted into a bare multi-index set
//   OneRow/Agent         one-row batch from queue put to observer call
//   OneRow/BareQueue     a two-thread MsgQueue handoff
//   Frames/Hxklink       1 KB frames through DataplaneHxklink to an hxkhost
//                        channel, until the channel has counted them all
//   Frames/RawStream     the same frames written on a plain stream to it
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/tests/host_process.h"
#include "agents/config/tests/test_support.h"
#include "hxkuser/hxku.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;

constexpr int kSwitches = 10000;  // x (object + 4 properties) in each table: 100k rows

UpdateList ConfigRows() {
  UpdateList rows;
  for (int i = 0; i < kSwitches; ++i) {
    std::string id = SerializeUuid(1, static_cast<uint64_t>(i));
    rows.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, INVALID_PROPERTY, "");
    for (uint32_t p : {LS_VNI, LS_VLAN, LS_ADMIN_STATE_UP, LS_SWITCH_NAME}) {
      v::LogSwitchConfigMsg m;
      m.set_vni(5000 + static_cast<uint32_t>(i));
      m.set_switch_name("ls-" + std::to_string(i) + "-" + std::to_string(p));
      rows.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, p, m.SerializeAsString());
    }
  }
  return rows;
}

UpdateList L2Rows() {
  UpdateList rows;
  for (int i = 0; i < kSwitches; ++i) {
    std::string id = SerializeUuid(2, static_cast<uint64_t>(i));
    rows.emplace_back(LOG_SWITCH_FIB, id, OPERATION_UPDATE, INVALID_PROPERTY, "");
    for (uint64_t m = 0; m < 4; ++m) {
      v::LogSwitchMacEntryMsg mac;
      mac.mutable_mac()->set_mac(0x020000000000ULL + static_cast<uint64_t>(i) * 4 + m);
      rows.emplace_back(LOG_SWITCH_FIB, id, OPERATION_UPDATE, L2_VM_MAC, mac.SerializeAsString());
    }
  }
  return rows;
}

class Counting : public SCConfigTableObserver, public SCL2TableObserver {
 public:
  void ProcessConfigDesiredStateUpdate(const UpdateList& c, bool) override { heard += c.size(); }
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}
  void ProcessL2DesiredStateUpdate(const UpdateList& c, bool) override { heard += c.size(); }
  void ProcessL2RuntimeStateUpdate(const UpdateList&, bool) override {}
  size_t heard = 0;
};

void FullSyncAgent(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  testing::ScopedWorkers workers(0, 4);
  const UpdateList config = ConfigRows(), l2 = L2Rows();
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_shared<MsgDispatcher::Queue>();
    boost::intrusive_ptr<MsgDispatcher> dispatcher(new MsgDispatcher(queue));
    boost::intrusive_ptr<StateCache> cache(new StateCache);
    boost::intrusive_ptr<VelkdbClient> client(new VelkdbClient(queue, nullptr));
    StateCacheObserver writer(client, cache);
    writer.Register();
    Counting counting;
    cache->GetConfigTable()->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, &counting);
    cache->GetL2Table()->RegisterDesiredStateObserver(&counting);
    boost::intrusive_ptr<testing::BatchSentinel> sentinel(new testing::BatchSentinel);
    dispatcher->RegisterComponent(CONFIGCACHE, ComponentPtr(cache->GetConfigTable()));
    dispatcher->RegisterComponent(L2CACHE, ComponentPtr(cache->GetL2Table()));
    dispatcher->RegisterComponent(IDS, sentinel);
    dispatcher->Start();
    auto* batch = new Batch;
    batch->first[CONFIGCACHE] = config;
    batch->first[L2CACHE] = l2;
    batch->first[IDS];
    batch->second = true;
    state.ResumeTiming();
    queue->Put(batch);
    sentinel->WaitFor(1, std::chrono::seconds(120));
    state.PauseTiming();
    if (counting.heard != config.size() + l2.size()) state.SkipWithError("observers missed rows");
    dispatcher->Stop();
    writer.Unregister();
    // The tables go outside the timing, as the peer's set does.
    dispatcher.reset();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(config.size() + l2.size()));
}
BENCHMARK(FullSyncAgent)->Name("FullSync/Agent")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void FullSyncBareIndex(benchmark::State& state) {
  const UpdateList config = ConfigRows(), l2 = L2Rows();
  for (auto _ : state) {
    auto rows = std::make_unique<config_table::RowSet>();
    for (const UpdateList* list : {&config, &l2}) {
      for (const auto& r : *list) {
        ConfigTableRow row;
        row.objectId = r.objectId;
        row.objectType = r.objectType;
        row.propertyType = r.propertyType;
        row.propertyValue = r.propertyValue;
        row.fullsyncVersion = 1;
        rows->insert(std::move(row));
      }
    }
    benchmark::DoNotOptimize(rows->size());
    state.PauseTiming();
    rows.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(config.size() + l2.size()));
}
BENCHMARK(FullSyncBareIndex)->Name("FullSync/BareIndex")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Hands each change back to the benchmark thread.
class Signal : public SCConfigTableObserver {
 public:
  void ProcessConfigDesiredStateUpdate(const UpdateList&, bool) override {
    count.fetch_add(1, std::memory_order_release);
  }
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}
  std::atomic<uint64_t> count{0};
};

void OneRowAgent(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  testing::ScopedWorkers workers(0, 2);
  auto queue = std::make_shared<MsgDispatcher::Queue>();
  boost::intrusive_ptr<MsgDispatcher> dispatcher(new MsgDispatcher(queue));
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  Signal signal;
  cache->GetConfigTable()->RegisterDesiredStateObserver(LOG_SWITCH_CONFIG, &signal);
  dispatcher->RegisterComponent(CONFIGCACHE, ComponentPtr(cache->GetConfigTable()));
  dispatcher->Start();
  v::LogSwitchConfigMsg m;
  uint64_t n = 0;
  const std::string id = SerializeUuid(1, 1);
  queue->Put(new Batch{{{CONFIGCACHE, {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, 0, "")}}}, false});
  while (signal.count.load(std::memory_order_acquire) < 1) {
  }
  for (auto _ : state) {
    // The batch is made outside the timing, as the peer's item is: what is
    // measured is the way from the put to the observer.
    state.PauseTiming();
    m.set_vni(static_cast<uint32_t>(++n));
    auto* batch = new Batch{{{CONFIGCACHE, {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, LS_VNI,
                                                           m.SerializeAsString())}}},
                            false};
    state.ResumeTiming();
    queue->Put(batch);
    while (signal.count.load(std::memory_order_acquire) < n + 1) {
    }
  }
  dispatcher->Stop();
}
BENCHMARK(OneRowAgent)->Name("OneRow/Agent")->Unit(benchmark::kMicrosecond)->UseRealTime();

void OneRowBareQueue(benchmark::State& state) {
  MsgQueue<int> queue;
  std::atomic<uint64_t> count{0};
  std::thread consumer([&] {
    while (int* item = queue.Get()) {
      delete item;
      count.fetch_add(1, std::memory_order_release);
    }
  });
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int* item = new int(1);
    state.ResumeTiming();
    queue.Put(item);
    ++n;
    while (count.load(std::memory_order_acquire) < n) {
    }
  }
  queue.Close();
  consumer.join();
}
BENCHMARK(OneRowBareQueue)->Name("OneRow/BareQueue")->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kFrames = 20000;
constexpr uint16_t kFrameSize = 1024;

unsigned char* Frame(uint16_t type, uint16_t size) {
  auto* m = static_cast<unsigned char*>(std::calloc(size, 1));
  m[0] = static_cast<unsigned char>(type >> 8);
  m[1] = static_cast<unsigned char>(type);
  m[2] = static_cast<unsigned char>(size >> 8);
  m[3] = static_cast<unsigned char>(size);
  return m;
}

uint32_t SinkCount(const std::string& message) {
  uint32_t n = 0;
  if (message.size() >= 8) std::memcpy(&n, message.data() + 4, 4);
  return n;
}

void FramesHxklink(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  testing::ScopedWorkers workers(1, 8);
  testing::HostProcess host;
  if (!host.Start()) return state.SkipWithError("no hxkhost");
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t counted = 0;
  boost::intrusive_ptr<DataplaneHxklink> link(new DataplaneHxklink(
      testing::HostProcess::CHANNEL,
      [&](const unsigned char* data, int len) {
        std::lock_guard<std::mutex> lock(mutex);
        counted = SinkCount(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
        cv.notify_all();
      },
      {}, {}, 1 << 20));
  link->Start();
  uint32_t total = 0;
  std::vector<unsigned char*> frames(kFrames);
  for (auto _ : state) {
    // The frames exist before the timing starts, as the peer's does.
    state.PauseTiming();
    for (auto& f : frames) f = Frame(3, kFrameSize);
    state.ResumeTiming();
    for (unsigned char* f : frames) link->Send(f);
    total += kFrames;
    link->Send(Frame(4, 4));
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return counted >= total; });
  }
  link->Close();
  state.SetBytesProcessed(state.iterations() * kFrames * kFrameSize);
}
BENCHMARK(FramesHxklink)->Name("Frames/Hxklink")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void FramesRawStream(benchmark::State& state) {
  testing::HostProcess host;
  if (!host.Start()) return state.SkipWithError("no hxkhost");
  int fd = hxku_socket(DataplaneHxklink::AF_HXKLINK, SOCK_DGRAM, 0);
  unsigned char address[DataplaneHxklink::ADDRESS_LEN];
  DataplaneHxklink::BuildAddress(testing::HostProcess::CHANNEL, address);
  if (fd < 0 || hxku_connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof address) != 0) {
    return state.SkipWithError("no channel");
  }
  std::unique_ptr<unsigned char, FreeDeleter> frame(Frame(3, kFrameSize)), report(Frame(4, 4));
  uint32_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      for (size_t off = 0; off < kFrameSize;) {
        ssize_t n = ::send(fd, frame.get() + off, kFrameSize - off, MSG_NOSIGNAL);
        if (n <= 0) return state.SkipWithError("send failed");
        off += static_cast<size_t>(n);
      }
    }
    total += kFrames;
    ::send(fd, report.get(), 4, MSG_NOSIGNAL);
    unsigned char reply[8];
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) return state.SkipWithError("recv failed");
      got += static_cast<size_t>(n);
    }
    uint32_t counted;
    std::memcpy(&counted, reply + 4, 4);
    if (counted < total) state.SkipWithError("frames lost");
  }
  hxku_close(fd);
  state.SetBytesProcessed(state.iterations() * kFrames * kFrameSize);
}
BENCHMARK(FramesRawStream)->Name("Frames/RawStream")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace CfgAgent

BENCHMARK_MAIN();
