// The L2 app between a store-server and a test peer of the overlay channel,
// each beside the bare store client it is measured against in the same run:
//   RemoteMacs      10k remote MAC entries of one logical switch in one store
//                   transaction, until the last reaches the peer (store
//                   client, decoder, dispatcher, L2 table, L2 app, kernel
//                   link), against a bare monitor seeing the transaction
//   Replay          the peer's replay of 10k learned MAC entries at a new
//                   session, until a monitor sees them committed (the app's
//                   one full-sync write), against a bare modify of the same
//                   rows until the monitor sees those
//   Report          one learned entry on the channel until a monitor sees it,
//                   against a bare write of the same entry to that monitor
// Each reports the agent's and the bare peer's times (p50, p99 where it
// repeats) and their ratio; the module's end passes every message through
// the module's own framing check.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/l2/l2_app.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "gnl2_wire.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint32_t kVni = 5001;
constexpr uint32_t kSwitchId = 7;
constexpr size_t kEntries = 10000;
// VM MAC entries per module message: within the agent's message length
// (4085 bytes, its initial configuration).
constexpr size_t kPerMessage = 200;

v::UuidMsg Id(uint64_t hi, uint64_t n) {
  v::UuidMsg id;
  id.set_left(hi);
  id.set_right(n);
  return id;
}

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xffff);
}
void PutMac(Bytes& b, size_t at, uint64_t mac) {
  for (int i = 0; i < 6; ++i) b[at + i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
}

// The module's update of learned VM MACs [first, first + n), behind VTEP
// 192.0.2.1.
Bytes LearnedMacs(uint64_t first, size_t n) {
  Bytes m(4 + 14 + 20 * n, 0);
  Put16(m, 0, VXLAN_MSG_UPDATE);
  Put16(m, 2, static_cast<uint32_t>(m.size()));
  Put16(m, 4, VXLAN_UPDATE_VM_MAC);
  Put16(m, 6, static_cast<uint32_t>(m.size() - 4));
  Put32(m, 8, kSwitchId);
  Put32(m, 12, kVni);
  for (size_t i = 0; i < n; ++i) {
    const size_t e = 18 + 20 * i;
    PutMac(m, e, first + i);
    PutMac(m, e + 6, 0x020000000001ull);
    Put32(m, e + 12, 0xc0000201u);
  }
  return m;
}
Bytes VniJoin() {
  Bytes m(13, 0);
  Put16(m, 0, VXLAN_MSG_VNI_MEMBERSHIP);
  Put16(m, 2, 13);
  Put32(m, 4, kSwitchId);
  Put32(m, 8, kVni);
  m[12] = 1;
  return m;
}

v::LogSwitchMacEntryMsg MacEntry(uint64_t mac) {
  v::LogSwitchMacEntryMsg e;
  e.mutable_mac()->set_mac(mac);
  e.mutable_vtep_ip()->set_ipv4(0xc0000202u);
  e.mutable_vtep_mac()->set_mac(0x020000000002ull);
  return e;
}

// The runtime state of switch `id` holding the entries LearnedMacs sends.
v::LogSwitchStateMsg StateOf(const v::UuidMsg& id, uint64_t first, size_t n) {
  v::LogSwitchStateMsg s;
  *s.mutable_id() = id;
  for (size_t i = 0; i < n; ++i) {
    auto* e = s.add_mac();
    e->mutable_mac()->set_mac(first + i);
    e->mutable_vtep_ip()->set_ipv4(0xc0000201u);
    e->mutable_vtep_mac()->set_mac(0x020000000001ull);
  }
  return s;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
double Us(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// A store-server with logical switch 1 on VNI 5001; the agent's pipeline
// from its store client through the L2 app to the peer, and back through
// the runtime-state writer; a controller, a writer as the agent's client
// id, and a bare monitor.
class Road {
 public:
  Road()
      : dir_("cfgagent-l2-bench"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(2, 6),
        provider_(NoSignals()) {
    ::setenv("HXK_ROOT", dir_.file("root").c_str(), 1);
    provider_.RunAsync(4);
    server_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ok_ = server_->WaitReady(60s);
    peer_ = std::make_unique<testing::Gnl2Peer>("gnl2_hxklink");
  }
  ~Road() {
    if (app_) app_->Stop();
    if (agent_) agent_->Stop();
    if (observer_) observer_->Unregister();
    if (dispatcher_) dispatcher_->Stop();
    agent_.reset();
    clients_.clear();
    provider_.StopAndWait();
  }
  bool ok() const { return ok_; }

  std::shared_ptr<ozn::velkdb::VelkDbClient> Client(const std::string& id) {
    auto c = std::make_shared<ozn::velkdb::VelkDbClient>(id, ozn::net::Endpoint(endpoint_), provider_, nullptr, true,
                                                         true, false);
    clients_.push_back(c);
    return c;
  }
  // One transaction; false if it was not answered.
  bool Write(ozn::velkdb::VelkDbClient& client, const std::vector<const google::protobuf::Message*>& objects,
             bool erase = false) {
    v::ModifyRequestMsg request;
    for (const auto* o : objects) {
      const auto type = static_cast<v::ObjectType>(ozn::velkdb::test::TypeIdOf(*o));
      if (erase) {
        auto* d = request.add_modify()->mutable_delete_()->mutable_object();
        d->set_object_type(type);
        d->set_embedded_id(o->SerializeAsString());
      } else {
        auto* p = request.add_modify()->mutable_put()->mutable_object();
        p->set_object_type(type);
        p->set_object_body(o->SerializeAsString());
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    client.Modify({request}, [done] { *done = true; });
    return ozn::testing::Eventually([&] { return done->load(); }, 120s, 1ms);
  }
  bool Populate() {
    controller_ = Client("central-controller");
    controller_->StartAsync();
    v::LogSwitchConfigMsg ls;
    *ls.mutable_id() = Id(1, 1);
    ls.set_vni(kVni);
    ls.set_admin_state_up(true);
    ls.set_replication_mode(v::REPLICATION_MODE_SOURCE_NODE);
    ls.set_type(v::LogSwitchConfigMsg::DEFAULT);
    return Write(*controller_, {&ls});
  }
  // The agent up, in session with the peer, the switch's VNI joined.
  bool StartAgent() {
    cache_.reset(new StateCache);
    queue_ = std::make_shared<DispatchQueue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    dispatcher_->RegisterComponent(CONFIGCACHE, ComponentPtr(cache_->GetConfigTable()));
    dispatcher_->RegisterComponent(L2CACHE, ComponentPtr(cache_->GetL2Table()));
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    observer_ = std::make_unique<StateCacheObserver>(agent_, cache_);
    observer_->Register();
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", "gnl2_hxklink");
    app_.reset(new L2App(cfg, cache_.get(), dispatcher_.get()));
    app_->Start();
    agent_->Start();
    dispatcher_->Start();
    if (!ozn::testing::Eventually([&] { return app_->SessionState() == 3; }, 120s, 1ms)) return false;
    // The switch known from the store before the module joins its VNI.
    if (!ozn::testing::Eventually(
            [&] {
              std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
              UuidMsg ls;
              return cache_->GetConfigTable()->FindLogicalSwitchByVni(kVni, ls);
            },
            120s, 1ms))
      return false;
    peer_->Send(VniJoin());
    return ozn::testing::Eventually(
        [&] {
          std::lock_guard<std::recursive_mutex> lock(GetGlobalMutex());
          return app_->JoinedVnis().count(kVni) == 1 && !app_->JoinedVnis().at(kVni).second.empty();
        },
        120s, 1ms);
  }
  // A bare monitor of one object type; `seen` runs for every update with a
  // value, on the client's thread.
  void Monitor(v::ObjectType type, std::function<void(const v::MonitorUpdateMsg&)> seen) {
    monitor_ = Client("stats-exporter");
    monitor_->RegisterMonitorCallback(
        7, [seen](const v::MonitorUpdateMsg& u) { if (u.has_value()) seen(u); }, [] {}, 1);
    v::MonitorStatementMsg s;
    s.mutable_object()->set_object_type(type);
    monitor_->ConfigureMonitor({s}, {}, 7, 1);
    monitor_->StartAsync();
  }

  testing::Gnl2Peer& peer() { return *peer_; }
  L2App& app() { return *app_; }
  ozn::velkdb::VelkDbClient& controller() { return *controller_; }

 private:
  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  testing::ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  bool ok_ = false;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> server_;
  std::unique_ptr<testing::Gnl2Peer> peer_;
  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<L2App> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::unique_ptr<StateCacheObserver> observer_;
  std::vector<std::shared_ptr<ozn::velkdb::VelkDbClient>> clients_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_, monitor_;
};

// Added VM MAC entries in an agent's message the module's framing accepts.
size_t AddedMacs(const Bytes& m) {
  if (m.size() < 18 || gnl2wire::ValidateMessage(m.data(), static_cast<uint32_t>(m.size())) != nullptr) return 0;
  if (VxlanGet16(m.data()) != VXLAN_MSG_UPDATE || VxlanGet16(m.data() + 4) != VXLAN_UPDATE_VM_MAC) return 0;
  if (VxlanGet16(m.data() + 16) != 0) return 0;
  return (m.size() - 18) / VXLAN_VM_MAC_ENTRY_LEN;
}

bool Start(Road& road, benchmark::State& state) {
  if (!road.ok()) {
    state.SkipWithError("store-server did not start");
    return false;
  }
  if (!road.Populate() || !road.StartAgent()) {
    state.SkipWithError("no session with the peer, or the switch's VNI not joined");
    return false;
  }
  return true;
}

void RemoteMacs(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  Road road;
  if (!Start(road, state)) return;
  std::mutex mutex;
  std::condition_variable cv;
  size_t added = 0, removed = 0;
  bool monitor = false;
  Clock::time_point channelAt, monitorAt;
  road.peer().SetObserver(
      [&](const Bytes& m) {
        std::lock_guard<std::mutex> lock(mutex);
        if (m.size() >= 18 && VxlanGet16(m.data() + 4) == VXLAN_UPDATE_VM_MAC && VxlanGet16(m.data() + 16) != 0) {
          ++removed;
        }
        added += AddedMacs(m);
        if (added == kEntries) channelAt = Clock::now();
        cv.notify_all();
      },
      false);
  road.Monitor(v::LOG_SWITCH_FIB, [&](const v::MonitorUpdateMsg& u) {
    v::LogSwitchFibMsg fib;
    if (!fib.ParseFromString(u.value()) || fib.mac_size() != static_cast<int>(kEntries)) return;
    std::lock_guard<std::mutex> lock(mutex);
    monitorAt = Clock::now();
    monitor = true;
    cv.notify_all();
  });
  std::vector<double> agent, bare;
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    v::LogSwitchFibMsg fib;
    *fib.mutable_id() = Id(1, 1);
    const uint64_t base = 0x020000000000ull + (++round << 20);
    for (size_t i = 0; i < kEntries; ++i) *fib.add_mac() = MacEntry(base + i);
    {
      std::lock_guard<std::mutex> lock(mutex);
      added = removed = 0;
      monitor = false;
    }
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    if (!road.Write(road.controller(), {&fib})) {
      state.SkipWithError("the write was not answered");
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, 120s, [&] { return added >= kEntries && monitor; })) {
      state.SkipWithError("the entries did not all arrive");
      return;
    }
    agent.push_back(Us(start, channelAt));
    bare.push_back(Us(start, monitorAt));
    lock.unlock();
    // The switch's remote state removed again before the next round.
    state.PauseTiming();
    v::LogSwitchFibMsg key;
    *key.mutable_id() = Id(1, 1);
    road.Write(road.controller(), {&key}, true);
    lock.lock();
    cv.wait_for(lock, 120s, [&] { return removed >= kEntries; });
    state.ResumeTiming();
  }
  state.counters["agent_p50_ms"] = Percentile(agent, 0.5) / 1000;
  state.counters["bare_p50_ms"] = Percentile(bare, 0.5) / 1000;
  state.counters["ratio_p50"] = Percentile(agent, 0.5) / std::max(1.0, Percentile(bare, 0.5));
  state.counters["ratio_p99"] = Percentile(agent, 0.99) / std::max(1.0, Percentile(bare, 0.99));
}

// Counts the MACs of one switch's runtime state as the monitor sees it.
struct StateWatch {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t want = 0;  // the first MAC of the set waited for
  size_t count = 0;
  bool seen = false;
  Clock::time_point at;
  void See(const v::MonitorUpdateMsg& u, const v::UuidMsg& id, size_t n) {
    v::LogSwitchStateMsg s;
    if (!s.ParseFromString(u.value()) || s.id().right() != id.right() || s.mac_size() != static_cast<int>(n)) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& e : s.mac())
      if (e.mac().mac() == want) {
        at = Clock::now();
        seen = true;
        cv.notify_all();
        return;
      }
  }
  void Arm(uint64_t first) {
    std::lock_guard<std::mutex> lock(mutex);
    want = first;
    seen = false;
  }
  bool Wait(Clock::time_point* when) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, 120s, [&] { return seen; })) return false;
    *when = at;
    return true;
  }
};

void Replay(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  Road road;
  if (!Start(road, state)) return;
  const v::UuidMsg agentLs = Id(1, 1), bareLs = Id(1, 2);
  StateWatch agentWatch, bareWatch;
  road.Monitor(v::LOG_SWITCH_STATE, [&](const v::MonitorUpdateMsg& u) {
    agentWatch.See(u, agentLs, kEntries);
    bareWatch.See(u, bareLs, kEntries);
  });
  auto writer = road.Client("cfg-agent");
  writer->StartAsync();
  std::vector<double> agent, bare;
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t base = 0x020000000000ull + (++round << 20);
    std::vector<Bytes> replay{VniJoin()};
    for (size_t i = 0; i < kEntries; i += kPerMessage) replay.push_back(LearnedMacs(base + i, std::min(kPerMessage, kEntries - i)));
    road.peer().SetReplay(std::move(replay));
    agentWatch.Arm(base);
    state.ResumeTiming();
    Clock::time_point start = Clock::now(), end;
    road.app().OpenMappingSession();
    if (!agentWatch.Wait(&end)) {
      state.SkipWithError("the replay was not written");
      return;
    }
    agent.push_back(Us(start, end));
    // The same rows as one bare modify.
    state.PauseTiming();
    const v::LogSwitchStateMsg s = StateOf(bareLs, base, kEntries);
    bareWatch.Arm(base);
    state.ResumeTiming();
    start = Clock::now();
    if (!road.Write(*writer, {&s}) || !bareWatch.Wait(&end)) {
      state.SkipWithError("the bare modify was not seen");
      return;
    }
    bare.push_back(Us(start, end));
  }
  state.counters["agent_ms"] = Percentile(agent, 0.5) / 1000;
  state.counters["agent_max_ms"] = Percentile(agent, 1.0) / 1000;
  state.counters["bare_ms"] = Percentile(bare, 0.5) / 1000;
  state.counters["rate_ratio"] = Percentile(bare, 0.5) / std::max(1.0, Percentile(agent, 0.5));
}

void Report(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  Road road;
  if (!Start(road, state)) return;
  const v::UuidMsg agentLs = Id(1, 1), bareLs = Id(1, 2);
  StateWatch agentWatch, bareWatch;
  std::atomic<size_t> agentCount{0};
  road.Monitor(v::LOG_SWITCH_STATE, [&](const v::MonitorUpdateMsg& u) {
    agentWatch.See(u, agentLs, agentCount.load());
    bareWatch.See(u, bareLs, 1);
  });
  auto writer = road.Client("cfg-agent");
  writer->StartAsync();
  std::vector<double> agent, bare;
  uint64_t round = 0;
  auto once = [&](bool record) {
    const uint64_t mac = 0x020000000000ull + (++round << 20);
    agentWatch.Arm(mac);
    ++agentCount;
    Clock::time_point start = Clock::now(), end;
    road.peer().Send(LearnedMacs(mac, 1));
    if (!agentWatch.Wait(&end)) return false;
    if (record) agent.push_back(Us(start, end));
    const v::LogSwitchStateMsg s = StateOf(bareLs, mac, 1);
    bareWatch.Arm(mac);
    start = Clock::now();
    if (!road.Write(*writer, {&s}) || !bareWatch.Wait(&end)) return false;
    if (record) bare.push_back(Us(start, end));
    return true;
  };
  for (int w = 0; w < 5; ++w) {
    if (!once(false)) {
      state.SkipWithError("a report was not seen");
      return;
    }
  }
  for (auto _ : state) {
    if (!once(true)) {
      state.SkipWithError("a report was not seen");
      return;
    }
  }
  state.counters["agent_p50_us"] = Percentile(agent, 0.5);
  state.counters["bare_p50_us"] = Percentile(bare, 0.5);
  state.counters["ratio_p50"] = Percentile(agent, 0.5) / std::max(1.0, Percentile(bare, 0.5));
  state.counters["ratio_p99"] = Percentile(agent, 0.99) / std::max(1.0, Percentile(bare, 0.99));
}

BENCHMARK(RemoteMacs)->Name("RemoteMacs")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Replay)->Name("Replay")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Report)->Name("Report")->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace CfgAgent

BENCHMARK_MAIN();
