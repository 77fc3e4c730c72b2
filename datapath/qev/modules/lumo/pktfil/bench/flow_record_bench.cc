// What flow records cost the packet path, beside the same packets with
// collection switched off in the same run:
//   DropRecordsOn   UDP packets a rule drops, each of another source port,
//                   so each is a record of its own: built, checked against
//                   a one-entry exclusion list, queued; the queue is moved
//                   into the filter's table outside the timing by a thread
//                   of its own, as the collection world does on a core of
//                   its own, so that the move's tables and heaps do not
//                   crowd the packet path's caches.
//   DropRecordsOff  the same packets with collection switched off (peer).
//   EstablishedOn   packets of 1000 established UDP connections, which
//                   make no record until they end; peer: EstablishedOff,
//                   the same with collection switched off.
//   MoveRecords     the collection world's move of 2000 queued records into
//                   the table, per record; peer: a memcpy of their bytes.
// Each arm first sends its frames once untimed, so that both arms meet the
// same connections and warm caches; the on and off arms alternate over
// several rounds, the order swapped each round, so that a load that comes
// and goes falls on both.  Before the first round both kinds of packet run
// untimed until the heaps, tables and spare blocks have grown to what the
// rounds use, and the timed thread stays on one CPU, so that neither the
// first arm nor a move to another core makes a round of its own.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "hxk/pkt_host.h"
#include "lumo_flow.h"
#include "lumo_flowexcl.h"
#include "lumo_init.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

constexpr const char* kAgent = "talvor-sfw";
constexpr uint32_t kBatch = 1000;  // packets between two moves

struct Setup {
  ozn::testing::TempDir root{"lumo-flow-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;
  pf_filter_glue* glue = nullptr;
  LumoPktfilAgent agent{};
  LumoPktfilFilter filter{};

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    LumoStartParams p;
    p.purgeWorld = false;
    if (LumoStart(p) != HXK_OK) std::abort();
    // The exclusions' layer comes up with the device's commands, which the
    // bench does not start; without it the check returns before the list.
    if (LUMOFlowExclusionsInit() != HXK_OK) std::abort();
    strcpy(agent.name, kAgent);
    strcpy(filter.name, "vm1.eth0.talvor-sfw");
    filter.agent = &agent;
    if (LUMOFlowFilterInit(kAgent, filter.name) != HXK_OK) std::abort();
    if (PFRegisterFilter(&glue, "nic-0123456789", nullptr, 1) != HXK_OK) std::abort();
    glue->host = &filter;
    if (CommitRules(PFKif(glue), {MakeRule({.id = 7, .action = PF_DROP, .proto = 17, .dport_op = PF_OP_EQ,
                                            .dport = {9, 0}, .quick = 1}),
                                  MakeRule({.id = 8, .action = PF_PASS, .proto = 17, .keep_state = 1})}) != 0)
      std::abort();
    // One exclusion that these packets do not meet, installed as a command
    // installs a filter's list.
    auto* list = LumoFlowExclusionListAlloc(1);
    list->Entries()[0].flags = kExclProtos;
    list->Entries()[0].protoCount = 1;
    list->Entries()[0].protos[0] = 6;
    LumoFlowExclusionInstall(&filter.exclusions, filter.exclusionPass, list);
    filter.exclusionCount = 1;
  }
  ~Setup() {
    PFUnregisterFilter(glue);
    LUMOFlowFilterDeInit(kAgent, filter.name);
    LUMOFree(filter.exclusions);
    LUMOFlowExclusionsEnd();
    LumoStop(false);
    scope.reset();
    host.reset();
  }
};

Setup* gSetup = nullptr;

// Moves the drop queue on a thread of its own, one move a call, while the
// caller waits.
class Mover {
 public:
  explicit Mover(hxk::Host& host) : thread_([this, &host] { Run(host); }) {}
  ~Mover() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void MoveNow() {
    std::unique_lock<std::mutex> lk(mu_);
    ++asked_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return done_ == asked_; });
  }

 private:
  void Run(hxk::Host& host) {
    hxk::Host::Scope scope(host);
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return quit_ || done_ != asked_; });
      if (quit_) return;
      lk.unlock();
      LUMOFlowProcessDropQueueRecords();
      lk.lock();
      ++done_;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t asked_ = 0, done_ = 0;
  bool quit_ = false;
  std::thread thread_;
};
Mover* gMover = nullptr;

void Send(pf_filter_glue* glue, const Bytes& frame) {
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(frame));
  lumo_pkt_result result{};
  lumo_flow_record flow{};
  PFFilterPacket(glue, &list, PF_OUT, 0, &result, 0, &flow);
  hxk_PktListReleaseAllPkts(&list);
}

void Path(benchmark::State& state, bool on, uint16_t dport) {
  Setup& s = *gSetup;
  __atomic_store_n(&gLUMOFlowConfigFlags, on ? 0u : uint32_t(kFlowStop), __ATOMIC_RELAXED);
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < kBatch; ++i) frames.push_back(UdpFrame(Ip{}, uint16_t(20000 + i), dport, Bytes(18, 1)));
  for (const Bytes& frame : frames) Send(s.glue, frame);
  gMover->MoveNow();
  const uint64_t before = LUMOFlowQueueCounts().takenDrop;
  uint32_t i = 0;
  for (auto _ : state) {
    Send(s.glue, frames[i]);
    if (++i == kBatch) {
      i = 0;
      state.PauseTiming();
      gMover->MoveNow();
      state.ResumeTiming();
    }
  }
  gMover->MoveNow();
  __atomic_store_n(&gLUMOFlowConfigFlags, 0u, __ATOMIC_RELAXED);
  state.counters["records"] = double(LUMOFlowQueueCounts().takenDrop - before);
}

constexpr int kWarmBatches = 50;

void WarmUp() {
  Setup& s = *gSetup;
  for (uint16_t dport : {uint16_t(9), uint16_t(5201)}) {
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < kBatch; ++i) frames.push_back(UdpFrame(Ip{}, uint16_t(20000 + i), dport, Bytes(18, 1)));
    for (bool on : {true, false}) {
      __atomic_store_n(&gLUMOFlowConfigFlags, on ? 0u : uint32_t(kFlowStop), __ATOMIC_RELAXED);
      for (int b = 0; b < kWarmBatches; ++b) {
        for (const Bytes& frame : frames) Send(s.glue, frame);
        gMover->MoveNow();
      }
    }
  }
  __atomic_store_n(&gLUMOFlowConfigFlags, 0u, __ATOMIC_RELAXED);
}

// The timed thread on the CPU it runs on now.
void StayOnThisCpu() {
  int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

constexpr int kRounds = 5;
constexpr int kPathIterations = 200000;

// Registers the on and off arms of one kind of packet, alternating.
void RegisterPair(const char* kind, uint16_t dport) {
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      bool on = (k == 0) == (round % 2 == 0);
      std::string name = std::string("BM_") + kind + (on ? "On" : "Off") + "/round:" + std::to_string(round);
      benchmark::RegisterBenchmark(name.c_str(), [on, dport](benchmark::State& st) {
        Path(st, on, dport);
      })->Iterations(kPathIterations);
    }
  }
}

void BM_MoveRecords(benchmark::State& state) {
  Setup& s = *gSetup;
  LumoFlowRecord r{};
  r.len = kLumoFlowRecordLen;
  uint64_t id = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t k = 0; k < kLumoFlowQueueMax; ++k) {
      r.id = id++;
      LumoFlowQueueHeader h{kFlowSrcL3Drop, 7, 2};
      LUMOFlowAddRecordToDropQueue(&s.filter, &r, sizeof r, nullptr, 0, &h);
    }
    state.ResumeTiming();
    LUMOFlowProcessDropQueueRecords();
  }
  state.SetItemsProcessed(state.iterations() * kLumoFlowQueueMax);
}
BENCHMARK(BM_MoveRecords)->Iterations(50);

void BM_MovePeerMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(kLumoFlowQueueMax) * kLumoFlowRecordLen, 1), to(from.size());
  for (auto _ : state) {
    for (uint32_t k = 0; k < kLumoFlowQueueMax; ++k) {
      memcpy(to.data() + size_t(k) * kLumoFlowRecordLen, from.data() + size_t(k) * kLumoFlowRecordLen,
             kLumoFlowRecordLen);
    }
    benchmark::DoNotOptimize(to.data());
  }
  state.SetItemsProcessed(state.iterations() * kLumoFlowQueueMax);
}
BENCHMARK(BM_MovePeerMemcpy)->Iterations(50);

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  hxk::net::SetDebugMode(false);
  lumo::testing::gSetup = new lumo::testing::Setup;
  lumo::testing::gMover = new lumo::testing::Mover(*lumo::testing::gSetup->host);
  lumo::testing::StayOnThisCpu();
  lumo::testing::WarmUp();
  lumo::testing::RegisterPair("DropRecords", 9);
  lumo::testing::RegisterPair("Established", 5201);
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gMover;
  delete lumo::testing::gSetup;
  benchmark::Shutdown();
  return 0;
}
