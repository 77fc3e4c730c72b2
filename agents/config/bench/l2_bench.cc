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
//                   against a bare write of the same entry to that monitor,
//                   and against the same patch the agent writes (the entry
//                   appended to a switch's state of as many entries), written
//                   bare
// Each reports the agent's and the bare peer's times (p50, p99 where it
// repeats) and their ratio; the module's end passes every message through
// the module's own framing check.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/l2_store_road.h"
#include "gnl2_wire.h"

namespace CfgAgent {
namespace {

using namespace testing::l2road;
using Clock = std::chrono::steady_clock;

constexpr size_t kEntries = 10000;
// VM MAC entries per module message: within the agent's message length
// (4085 bytes, its initial configuration).
constexpr size_t kPerMessage = 200;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
double Us(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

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
  const v::UuidMsg agentLs = Id(1, 1), bareLs = Id(1, 2), patchLs = Id(1, 3);
  StateWatch agentWatch, bareWatch, patchWatch;
  std::atomic<size_t> agentCount{0};
  road.Monitor(v::LOG_SWITCH_STATE, [&](const v::MonitorUpdateMsg& u) {
    agentWatch.See(u, agentLs, agentCount.load());
    bareWatch.See(u, bareLs, 1);
    patchWatch.See(u, patchLs, agentCount.load());
  });
  auto writer = road.Client("cfg-agent");
  writer->StartAsync();
  // The patched state starts empty, as the agent's did before its first entry.
  const v::LogSwitchStateMsg empty = StateOf(patchLs, 0, 0);
  if (!road.Write(*writer, {&empty})) {
    state.SkipWithError("the state to patch was not written");
    return;
  }
  const std::string patchId = patchLs.SerializeAsString();
  std::vector<double> agent, bare, patch;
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
    const ModifyRequestList requests = StateCacheObserver::BuildL2Requests(
        {VelkDBUpdateMsg(LOG_SWITCH_STATE, patchId, OPERATION_UPDATE, L2_VM_MAC, s.mac(0).SerializeAsString())}, false);
    patchWatch.Arm(mac);
    start = Clock::now();
    writer->Modify(std::vector<v::ModifyRequestMsg>(requests.begin(), requests.end()), [] {});
    if (!patchWatch.Wait(&end)) return false;
    if (record) patch.push_back(Us(start, end));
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
  state.counters["patch_p50_us"] = Percentile(patch, 0.5);
  state.counters["patch_ratio_p50"] = Percentile(agent, 0.5) / std::max(1.0, Percentile(patch, 0.5));
  state.counters["patch_ratio_p99"] = Percentile(agent, 0.99) / std::max(1.0, Percentile(patch, 0.99));
}

BENCHMARK(RemoteMacs)->Name("RemoteMacs")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Replay)->Name("Replay")->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Report)->Name("Report")->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace CfgAgent

BENCHMARK_MAIN();
