// Benchmarks of the agent's hot paths, each beside the peer it is measured
// against in the same run:
//   FullSync/Agent       100k rows of one full sync through the dispatcher
//                        into the config and L2 tables, observers told
//   FullSync/BareIndex   the same rows inserted into a bare multi-index set
//   OneRow/Agent         one-row batch from queue put to observer call
//   OneRow/BareQueue     a two-thread MsgQueue handoff
//   Frames/Hxklink       1 KB frames through DataplaneHxklink to an hxkhost
//                        channel, until the channel has counted them all
//   Frames/RawStream/N   frames of N bytes written on a plain stream to it
//                        (the raw link)
//   Profile/Security, Profile/Qos
//                        one switch-security or QoS change shared by 10k
//                        ports, from the dispatcher's queue through the
//                        config table, the configuration app and its
//                        converters to a peer of the port-control channel,
//                        until the peer has read every port's new value
//   MirrorSession/N      one mirror-session change whose N source ports get
//                        their tables rebuilt by the mirroring converter
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/dataplane_hxklink.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/decoder.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "agents/config/tests/config_app_stack.h"
#include "agents/config/tests/host_process.h"
#include "agents/config/tests/kcp_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxkuser/hxku.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;

constexpr int kSwitches = 10000;  // x (object + 4 properties) in each table: 100k rows

// Builds 50000 rows, five for each switch: the object's own row, then four property rows.
// FullSyncAgent and FullSyncBareIndex both take the list from here, so they store the same data.
UpdateList ConfigRows() {
  UpdateList rows;
  for (int i = 0; i < kSwitches; ++i) {
    std::string id = SerializeUuid(1, static_cast<uint64_t>(i));
    // The object's own row carries INVALID_PROPERTY and an empty value, and goes in ahead of the
    // rows of its properties.
    rows.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, INVALID_PROPERTY, "");
    for (uint32_t p : {LS_VNI, LS_VLAN, LS_ADMIN_STATE_UP, LS_SWITCH_NAME}) {
      v::LogSwitchConfigMsg m;
      // Both fields are set whichever property the row is for; only the row's property type tells
      // the four apart. The type is also part of the name, so the four values of one switch
      // differ: switch 7 has VNI 5007 in each, but four names that start with "ls-7-".
      m.set_vni(5000 + static_cast<uint32_t>(i));
      m.set_switch_name("ls-" + std::to_string(i) + "-" + std::to_string(p));
      rows.emplace_back(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, p, m.SerializeAsString());
    }
  }
  return rows;
}

// Makes the other 50000 rows: an object row and four MAC rows per switch. The ids start from 2
// where ConfigRows uses 1, so the two tables share no object id.
UpdateList L2Rows() {
  UpdateList rows;
  for (int i = 0; i < kSwitches; ++i) {
    std::string id = SerializeUuid(2, static_cast<uint64_t>(i));
    rows.emplace_back(LOG_SWITCH_FIB, id, OPERATION_UPDATE, INVALID_PROPERTY, "");
    for (uint64_t m = 0; m < 4; ++m) {
      v::LogSwitchMacEntryMsg mac;
      // Four addresses per switch with no overlap: switch 0 takes offsets 0 to 3, switch 1 takes 4
      // to 7, and the last switch ends at offset 39999. A repeated address would make two rows of
      // a switch alike.
      mac.mutable_mac()->set_mac(0x020000000000ULL + static_cast<uint64_t>(i) * 4 + m);
      rows.emplace_back(LOG_SWITCH_FIB, id, OPERATION_UPDATE, L2_VM_MAC, mac.SerializeAsString());
    }
  }
  return rows;
}

// Adds up the desired-state rows of both tables in one total, which lets FullSyncAgent check that
// a sync was complete. Runtime-state updates are ignored. The total is a plain size_t, read by the
// benchmark after its wait on the sentinel.
class Counting : public SCConfigTableObserver, public SCL2TableObserver {
 public:
  void ProcessConfigDesiredStateUpdate(const UpdateList& c, bool) override { heard += c.size(); }
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}
  void ProcessL2DesiredStateUpdate(const UpdateList& c, bool) override { heard += c.size(); }
  void ProcessL2RuntimeStateUpdate(const UpdateList&, bool) override {}
  size_t heard = 0;
};

// Times one batch from the queue to the sentinel. The queue, dispatcher, cache and observers are
// made anew in each iteration with the clock paused, so each sync fills empty tables instead of
// updating rows left by the one before.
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
    // The lists are copied, since the batch is given away with Put while config and l2 are needed
    // again in the next iteration. The copying falls in the paused part.
    batch->first[CONFIGCACHE] = config;
    batch->first[L2CACHE] = l2;
    // Indexing the map creates an empty list for IDS. The sentinel is registered under that
    // component, and without this entry the batch would hold nothing for it.
    batch->first[IDS];
    // Marks the batch as a full sync; the one-row batches further down pass false here.
    batch->second = true;
    state.ResumeTiming();
    queue->Put(batch);
    sentinel->WaitFor(1, std::chrono::seconds(120));
    state.PauseTiming();
    // The total must be 100000, so a short time cannot come from rows that were dropped.
    // SkipWithError does not leave the function, so the shutdown below still runs.
    if (counting.heard != config.size() + l2.size()) state.SkipWithError("observers missed rows");
    // Dispatching ends before the writer is unregistered and before the counting observer, a local
    // of this iteration, goes out of scope while the table knows it by address.
    dispatcher->Stop();
    writer.Unregister();
    // The tables go outside the timing, as the peer's set does.
    dispatcher.reset();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(config.size() + l2.size()));
}
// The work is done on other threads, so wall time is what counts; the CPU time of the benchmark
// thread would mostly show it waiting.
BENCHMARK(FullSyncAgent)->Name("FullSync/Agent")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Puts the same 100000 rows into the index alone, with no queue, dispatcher or observers. Making
// the set and copying each row's strings are timed; freeing the set is not.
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
    // Uses the result, so that the compiler cannot treat the inserts as work without effect.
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
  // Counts calls, not rows. The release here pairs with the acquire loads in OneRowAgent, so
  // whatever was written before the call is visible once the new count is seen.
  void ProcessConfigDesiredStateUpdate(const UpdateList&, bool) override {
    count.fetch_add(1, std::memory_order_release);
  }
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}
  std::atomic<uint64_t> count{0};
};

// Sends one-row batches through a single long-lived dispatcher and spins on the signal after each.
// Spinning keeps the cost of waking a sleeping benchmark thread out of a time measured in
// microseconds.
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
  // Creates the switch object before the timing starts. This batch accounts for the first observer
  // call, which is why the loop below waits for n + 1: the first timed put has n = 1 and waits for
  // a count of 2.
  queue->Put(new Batch{{{CONFIGCACHE, {VelkDBUpdateMsg(LOG_SWITCH_CONFIG, id, OPERATION_UPDATE, 0, "")}}}, false});
  while (signal.count.load(std::memory_order_acquire) < 1) {
  }
  for (auto _ : state) {
    // The batch is made outside the timing, as the peer's item is: what is
    // measured is the way from the put to the observer.
    state.PauseTiming();
    // A new VNI each time makes every batch a real change of the stored value and not a repeat of
    // it.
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

// The least a handoff between two threads can cost with the same queue class: a consumer takes
// each item, frees it and raises a counter on which the benchmark thread spins, as OneRowAgent
// does on its signal.
void OneRowBareQueue(benchmark::State& state) {
  MsgQueue<int> queue;
  std::atomic<uint64_t> count{0};
  std::thread consumer([&] {
    // A null item ends the consumer; the Close at the end of the benchmark brings it about.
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
  // Close has to come before join, because the consumer leaves its loop only when Get returns
  // null.
  queue.Close();
  consumer.join();
}
BENCHMARK(OneRowBareQueue)->Name("OneRow/BareQueue")->Unit(benchmark::kMicrosecond)->UseRealTime();

// With 1024-byte frames one iteration moves 20000 x 1024 = 20480000 bytes.
constexpr int kFrames = 20000;
constexpr uint16_t kFrameSize = 1024;

// Makes a zeroed frame with a four-byte header: type, then size, both high byte first. The size
// covers the whole frame, header included, so it must be at least 4. Frame(3, 1024) starts with
// the bytes 0, 3, 4, 0. The memory comes from calloc, so whoever ends up owning the frame releases
// it with free.
unsigned char* Frame(uint16_t type, uint16_t size) {
  auto* m = static_cast<unsigned char*>(std::calloc(size, 1));
  m[0] = static_cast<unsigned char>(type >> 8);
  m[1] = static_cast<unsigned char>(type);
  m[2] = static_cast<unsigned char>(size >> 8);
  m[3] = static_cast<unsigned char>(size);
  return m;
}

// Reads the count from bytes 4 to 7 of the reply, in host byte order, unlike the header that Frame
// writes. A reply shorter than 8 bytes gives 0, which leaves the waiting benchmark waiting.
uint32_t SinkCount(const std::string& message) {
  uint32_t n = 0;
  if (message.size() >= 8) std::memcpy(&n, message.data() + 4, 4);
  return n;
}

// Sends a burst of frames through the agent's link, then a type 4 frame that asks the channel for
// its count, and stops the clock when the reply covers all frames sent so far.
void FramesHxklink(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  testing::ScopedWorkers workers(1, 8);
  testing::HostProcess host;
  if (!host.Start()) return state.SkipWithError("no hxkhost");
  // These three are declared ahead of the link because its receive callback holds references to
  // them; locals are destroyed in reverse order, so they outlast it.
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
    // Each round needs new frames, as Send takes the pointers over and nothing here frees them.
    for (auto& f : frames) f = Frame(3, kFrameSize);
    state.ResumeTiming();
    for (unsigned char* f : frames) link->Send(f);
    // The channel's count runs on across iterations, and so does this total: the second round
    // waits for 40000, not for another 20000.
    total += kFrames;
    link->Send(Frame(4, 4));
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so a reply that came in before the lock was taken
    // is not missed.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return counted >= total; });
  }
  link->Close();
  state.SetBytesProcessed(state.iterations() * kFrames * kFrameSize);
}
BENCHMARK(FramesHxklink)->Name("Frames/Hxklink")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Writes the same kind of frames directly to the channel's socket, with no agent code on the
// sending path but the address builder. One frame and one report request are reused throughout,
// because send copies the bytes out.
void FramesRawStream(benchmark::State& state) {
  const auto frameSize = static_cast<uint16_t>(state.range(0));
  testing::HostProcess host;
  if (!host.Start()) return state.SkipWithError("no hxkhost");
  int fd = hxku_socket(DataplaneHxklink::AF_HXKLINK, SOCK_DGRAM, 0);
  unsigned char address[DataplaneHxklink::ADDRESS_LEN];
  DataplaneHxklink::BuildAddress(testing::HostProcess::CHANNEL, address);
  if (fd < 0 || hxku_connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof address) != 0) {
    return state.SkipWithError("no channel");
  }
  std::unique_ptr<unsigned char, FreeDeleter> frame(Frame(3, frameSize)), report(Frame(4, 4));
  uint32_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      // A send may take only part of a frame. The rest must follow before the next frame starts,
      // or the receiver would look for a header in the middle of a body.
      for (size_t off = 0; off < frameSize;) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd, frame.get() + off, frameSize - off, MSG_NOSIGNAL);
        if (n <= 0) return state.SkipWithError("send failed");
        off += static_cast<size_t>(n);
      }
    }
    total += kFrames;
    ::send(fd, report.get(), 4, MSG_NOSIGNAL);
    unsigned char reply[8];
    size_t got = 0;
    // The reply is 8 bytes, a header and the count, and may arrive in pieces, so reading goes on
    // until all of it is there.
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) return state.SkipWithError("recv failed");
      got += static_cast<size_t>(n);
    }
    uint32_t counted;
    std::memcpy(&counted, reply + 4, 4);
    // The count is cumulative here too, so it is held against the running total and not against
    // kFrames.
    if (counted < total) state.SkipWithError("frames lost");
  }
  hxku_close(fd);
  state.SetBytesProcessed(state.iterations() * kFrames * frameSize);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(FramesRawStream)
    ->Name("Frames/RawStream")
    ->Arg(kFrameSize)
    ->Arg(10240)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// ---- a profile change shared by many ports ---------------------------------------

constexpr size_t kProfilePorts = 10000;
// Used only as the full size against which fill_pct measures the messages.
constexpr size_t kKcpMaxMessage = 10240;
constexpr uint16_t kKeySecurity = 41, kKeyMarking = 3;

// The one source of ids for ports and, in MirrorSession, for the other objects too. Those use
// numbers from 600000 up, well clear of the port numbers.
v::UuidMsg PortUuid(uint64_t n) {
  v::UuidMsg id;
  id.set_left(2);
  id.set_right(n);
  return id;
}

// The configuration app as the agent starts it, on the dispatcher and the
// state cache, its kernel link on a test peer of the port-control channel
// whose full sync reports every port's VIF.
class ProfileRoad {
 public:
  // The environment variable, the peer and its full sync are in place before the stack starts, so
  // the first session already finds every port. ok_ stays false if the session does not reach the
  // expected state within 120 seconds, and the caller must check it before going on.
  explicit ProfileRoad(size_t ports) : dir_("cfgagent-profile"), workers_(2, 6) {
    ::setenv("HXK_ROOT", dir_.file("root").c_str(), 1);
    peer_ = std::make_unique<testing::KcpPeer>("kcp_hxklink");
    std::vector<testing::Bytes> vifs;
    for (size_t n = 0; n < ports; ++n) {
      vifs.push_back(testing::KcpVifUpdate(1, "vif-" + std::to_string(n), UuidMsgToString(PortUuid(n)), "hs0", 1, 1,
                                           {{0, 0x50, 0x56, 0, 0, 1}}, 0));
    }
    peer_->SetFullSync(std::move(vifs));
    stack_.Start();
    ok_ = ozn::testing::Eventually([&] { return stack_.app->SessionState() == 3; }, std::chrono::seconds(120),
                                   std::chrono::milliseconds(1));
  }
  // The app stops first, then the dispatcher that feeds it. The members then go in reverse order,
  // so the stack is gone before the peer it talks to.
  ~ProfileRoad() {
    stack_.app->Stop();
    stack_.dispatcher->Stop();
  }
  bool ok() const { return ok_; }
  testing::KcpPeer& peer() { return *peer_; }
  DispatchQueue& queue() { return *stack_.queue; }

  // Until the channel has been quiet for `quiet`.
  void Settle(std::chrono::milliseconds quiet) {
    std::atomic<uint64_t> seen{0};
    peer_->SetObserver([&](const testing::Bytes&) { ++seen; }, false);
    // Ends once a whole `quiet` period brings no message. The start value ~0 differs from any real
    // count, so at least one period is waited. With 500 ms and messages at 100 and 700 ms, the
    // checks at 500 and 1000 ms see a new count and the one at 1500 ms ends the loop.
    for (uint64_t last = ~0ull; last != seen.load();) {
      last = seen.load();
      std::this_thread::sleep_for(quiet);
    }
    // The observer refers to the local counter, so it is taken off before the function returns.
    peer_->SetObserver({}, false);
  }

 private:
  ozn::testing::TempDir dir_;
  testing::ScopedWorkers workers_;
  std::unique_ptr<testing::KcpPeer> peer_;
  testing::ConfigAppStack stack_;
  bool ok_ = false;
};

// The change as the store decoder leaves it: one row per port, the port's
// settings with the shared profile's values. `tag` makes each change new.
UpdateList ProfileRows(bool security, uint32_t tag) {
  UpdateList rows;
  for (size_t n = 0; n < kProfilePorts; ++n) {
    v::LogSwitchPortConfigMsg lsp;
    *lsp.mutable_id() = PortUuid(n);
    if (security) {
      auto* sec = lsp.mutable_switch_security();
      sec->set_bpdu_filter(true);
      sec->set_dhcp_server_filter(true);
      auto* rate = sec->mutable_config_rate_limit();
      rate->set_rx_broadcast(tag);
      rate->set_tx_broadcast(tag);
    } else {
      auto* qos = lsp.mutable_qos();
      // The COS repeats every eight tags, but average and peak keep growing: tag 9 gives COS 1
      // like tag 1, with average 109 instead of 101. Carries looks at the COS alone, so tags
      // compared with each other must lie within eight.
      qos->set_cos(tag % 8);
      auto* shaper = qos->add_shaper_config();
      shaper->set_type(v::ShaperConfigMsg::INGRESS_RATE);
      shaper->set_average(100 + tag);
      shaper->set_peak(200 + tag);
      shaper->set_burst(1000);
    }
    rows.emplace_back(LOG_SWITCH_PORT_CONFIG, lsp.id().SerializeAsString(), OPERATION_UPDATE,
                      security ? LSP_SWITCH_SECURITY : LSP_QOS, lsp.SerializeAsString());
  }
  return rows;
}

// Whether a port property record carries the change: the security value's
// receive broadcast limit, or the marking's COS byte.
bool Carries(const uint8_t* record, bool security, uint32_t tag) {
  for (const uint8_t* p = KcpFirstProperty(record, 50, 48); p; p = KcpNextProperty(record, p, 48)) {
    const uint16_t key = KcpGet16(p), len = KcpGet16(p + 2);
    // The value starts at p + 4 and the limit is read from p + 8 to p + 11, hence the minimum
    // length of 12. The first property with the wanted key and a fitting length decides the
    // result.
    if (security && key == kKeySecurity && len >= 4 + 8) {
      uint32_t rx = 0;
      std::memcpy(&rx, p + 4 + 4, 4);
      return rx == tag;
    }
    if (!security && key == kKeyMarking && len == 8) return p[4 + 2] == tag % 8;
  }
  return false;
}

// The peer's observer counts the records that carry the current tag and notes the time when all
// ports are covered; the loop posts one change at a time and waits for that. Time is reported by
// hand, from just before the put to the moment the observer noted.
void ProfileChange(benchmark::State& state, bool security) {
  cfgAgentLogLevel = LEVEL_ERROR;
  ProfileRoad road(kProfilePorts);
  if (!road.ok()) return state.SkipWithError("no session with the peer");
  // Traffic left over from the start-up sync must die down first, or it would compete with the
  // first change.
  road.Settle(std::chrono::milliseconds(500));
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t tag = 0;
  size_t ports = 0, messages = 0, bytes = 0;
  std::chrono::steady_clock::time_point lastAt;
  road.peer().SetObserver(
      [&](const testing::Bytes& m) {
        // The length is checked before any field is read, and messages other than port property
        // updates are passed over.
        if (m.size() < 10 || KcpGet16(m.data()) != KCP_MSG_UPDATE || KcpGet16(m.data() + 5) != KCP_UPDATE_PORT_PROP) {
          return;
        }
        const KcpMsgView view(m.data(), m.size());
        const uint8_t* e = KcpFirstUpdateElement(view);
        size_t carried = 0;
        for (const uint8_t* r = e ? KcpFirstRecord(e, 1, 50, 48) : nullptr; r; r = KcpNextRecord(e, r, 50, 48)) {
          if (Carries(r, security, tag)) ++carried;
        }
        // Messages without the new value, such as late ones from an earlier change, count neither
        // as progress nor in the message and byte totals.
        if (carried == 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        ports += carried;
        ++messages;
        bytes += m.size();
        if (ports >= kProfilePorts) {
          // The time is taken here, on receipt, so the wake-up of the benchmark thread is not part
          // of the result.
          lastAt = std::chrono::steady_clock::now();
          cv.notify_all();
        }
      },
      false);
  size_t allMessages = 0, allBytes = 0;
  double worstMs = 0;
  for (auto _ : state) {
    auto* batch = new Batch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++tag;
      // The counters are cleared before the put; clearing them afterwards could lose the first
      // messages of the change.
      ports = messages = bytes = 0;
    }
    // The 10000 rows are built before the start time is read, so making them is not measured.
    batch->first[CONFIGCACHE] = ProfileRows(security, tag);
    const auto start = std::chrono::steady_clock::now();
    road.queue().Put(batch);
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return ports >= kProfilePorts; })) {
      return state.SkipWithError("the change did not reach every port");
    }
    const double ms = std::chrono::duration<double, std::milli>(lastAt - start).count();
    // The library expects seconds, while the counters here keep milliseconds.
    state.SetIterationTime(ms / 1000);
    worstMs = std::max(worstMs, ms);
    allMessages += messages;
    allBytes += bytes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["msgs"] = static_cast<double>(allMessages) / n;
  // The average share of a full message that is used: 100 messages with 512000 bytes in all give
  // 100 x 512000 / (100 x 10240) = 50 percent.
  state.counters["fill_pct"] =
      100.0 * static_cast<double>(allBytes) / (static_cast<double>(allMessages) * kKcpMaxMessage);
  state.counters["worst_ms"] = worstMs;
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(allMessages), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(allBytes));
}
// UseManualTime makes the library take the times given to SetIterationTime. With a fixed five
// iterations the tags run from 1 to 5, so no COS value repeats.
BENCHMARK_CAPTURE(ProfileChange, Security, true)
    ->Name("Profile/Security")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProfileChange, Qos, false)
    ->Name("Profile/Qos")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- one mirror session over many ports ------------------------------------------

// The converter's messages, counted and freed as the link would.
class CountingApp : public IConfigApp {
 public:
  // Takes ownership of the message and must free it, since no link stands behind this app to do
  // so.
  void SendToDataplane(uint8_t* msg) override {
    ++messages;
    std::free(msg);
  }
  size_t messages = 0;
};

// Config-table rows to the converter, as the configuration app hands them.
class ToConverter : public SCConfigTableObserver {
 public:
  explicit ToConverter(MarrowPropConvertor* c) : c_(c) {}
  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool) override {
    for (const auto& r : rows) {
      // An empty value is what marks a row as being about the object itself; any other row is
      // handed on as a property.
      if (r.propertyValue.empty()) c_->HandleEntityUpdate(r.objectType, r.objectId, r.operation);
      else c_->HandlePropertyUpdate(r.objectType, r.objectId, r.operation, r.propertyType, r.propertyValue);
    }
  }
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

 private:
  MarrowPropConvertor* c_;
};

// Turns a whole store message into table rows by way of the real decoder: it wraps the message in
// a monitor update whose operation is SET and runs the first decode step of its type. Op must be
// the operation message that belongs to `type`, and the type must have at least one step.
template <class Op>
UpdateList Decoded(v::ObjectType type, const google::protobuf::Message& msg) {
  v::MonitorUpdateMsg u;
  u.set_object_type(type);
  u.set_value(msg.SerializeAsString());
  Op op;
  op.mutable_self()->set_op(v::OpMsg::SET);
  u.set_op_msg(op.SerializeAsString());
  UpdateList rows;
  Decoder::StepsFor(type)->front().decode(u, rows);
  return rows;
}

// N connected ports of one switch mirrored by one local session to port N;
// an iteration changes the session's snap length, which rebuilds the table
// of every source port.
void MirrorSession(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  const auto ports = static_cast<uint64_t>(state.range(0));
  testing::ScopedWorkers workers(1, 2);
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  CountingApp app;
  boost::intrusive_ptr<MarrowPropConvertor> converter(new MarrowPropConvertor(cache.get(), &app, nullptr, nullptr));
  ToConverter router(converter.get());
  auto* table = cache->GetConfigTable();
  // These are the four kinds of object the setup below writes; rows of a type left out here would
  // not reach the converter.
  for (uint32_t t : {LOG_SWITCH_CONFIG, LOG_SWITCH_PORT_CONFIG, TRANSPORT_NODE_CONFIG, PORT_MIRROR_SESSION}) {
    table->RegisterDesiredStateObserver(t, &router);
  }
  converter->Start(boost::property_tree::ptree());
  // Held through the setup and the whole timed loop, and released before the converter is stopped.
  std::unique_lock<std::recursive_mutex> lock(GetGlobalMutex());
  v::TransportNodeConfigMsg tn;
  *tn.mutable_id() = PortUuid(900000);
  auto* sw = tn.add_transport_switch();
  sw->set_transport_switch_name("hs0");
  *sw->add_transport_zone_id() = PortUuid(800000);
  table->UpdateDesiredState(Decoded<v::TransportNodeConfigOpMsg>(v::TRANSPORT_NODE_CONFIG, tn), false);
  v::LogSwitchConfigMsg ls;
  *ls.mutable_id() = PortUuid(700000);
  *ls.mutable_transportzone_id() = PortUuid(800000);
  ls.set_vni(5001);
  table->UpdateDesiredState(Decoded<v::LogSwitchConfigOpMsg>(v::LOG_SWITCH_CONFIG, ls), false);
  // Runs to `ports` inclusive, one more than the number of sources: with 100, ports 0 to 99 are
  // mirrored and port 100 is the destination.
  for (uint64_t n = 0; n <= ports; ++n) {
    v::LogSwitchPortConfigMsg lsp;
    *lsp.mutable_id() = PortUuid(n);
    *lsp.mutable_log_switch_id() = ls.id();
    lsp.mutable_attachment()->mutable_vif_attachment()->set_vif_id("vif-" + std::to_string(n));
    table->UpdateDesiredState(Decoded<v::LogSwitchPortConfigOpMsg>(v::LOG_SWITCH_PORT_CONFIG, lsp), false);
    converter->HandlePortConnection(
        VifPortRecord{"vif-" + std::to_string(n), UuidMsgToString(PortUuid(n)), "hs0", "", 1}, OPERATION_UPDATE,
        true);
  }
  v::PortMirrorSessionMsg session;
  *session.mutable_id() = PortUuid(600000);
  for (uint64_t n = 0; n < ports; ++n) {
    auto* s = session.add_logical_port_mirror_session();
    *s->mutable_source_port_id() = PortUuid(n);
    *s->mutable_destination_port_id() = PortUuid(ports);
    s->set_direction(v::INGRESS_EGRESS);
  }
  const auto sessionRows = [&](uint32_t snap) {
    for (auto& s : *session.mutable_logical_port_mirror_session()) s.set_snap_length(snap);
    return Decoded<v::PortMirrorSessionOpMsg>(v::PORT_MIRROR_SESSION, session);
  };
  // The session is first applied outside the timing, so the loop measures a change to an existing
  // session and not its creation.
  table->UpdateDesiredState(sessionRows(64), false);
  uint32_t snap = 64;
  // Taken after the setup, so that its messages can be subtracted from the final count.
  size_t sent = app.messages;
  for (auto _ : state) {
    state.PauseTiming();
    // The snap length rises with each round, 65, 66 and so on, and is the same for every source
    // port. An unchanged value would give the converter nothing to rebuild.
    const UpdateList rows = sessionRows(++snap);
    state.ResumeTiming();
    table->UpdateDesiredState(rows, false);
  }
  sent = app.messages - sent;
  state.counters["msgs"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
  // A rate that is inverted gives seconds per port: 10 iterations over 100 ports in 0.5 s are 2000
  // ports per second, shown as 0.0005 s.
  state.counters["per_port"] = benchmark::Counter(static_cast<double>(state.iterations() * ports),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  lock.unlock();
  // The table knows the router by address, and the router calls the converter, so this link is cut
  // before the converter stops and the local router goes away.
  table->UnregisterDesiredStateObserver(&router);
  converter->Stop();
}
BENCHMARK(MirrorSession)->Name("MirrorSession")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace CfgAgent

// Supplies main, which runs the benchmarks registered above; it stands outside the namespaces
// because main must be global.
BENCHMARK_MAIN();
