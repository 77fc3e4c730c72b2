// The rule library beside its peers of the same run: rules built by the
// builder, rule records written beside a memcpy of the same records, a
// 10,000-rule set through the memory channel in batch and single mode, and
// layer-7 key lookups beside a bare hash map of the same names.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/testing/temp_dir.h"
#include "fw_device.h"
#include "lumofw/io_channel.h"

#include "lumofw/l7_tables.h"
#include "lumofw/lib_handle.h"
#include "lumofw/ruleset_cmds.h"
#include "memory_channel.h"

namespace LumoFirewall {
namespace {

// Times the rule library arm by arm, with a plain counterpart beside some arms: memcpy for record
// writing, an unordered_map for name lookups. Rules come from BuildOne, either fresh in each pass
// or as the 10,000 that Prebuilt makes before the clock starts. The rule-set arms wrap each
// prebuilt rule in a create command of its own with timing paused, then evaluate the list in batch
// or one by one, over a memory channel or a device served in this process. The lookup arms walk
// their names in a circle, so library and bare map are asked the same sequence.
CLumoFWRule* BuildOne(CLumoFWRuleBuilder& b, unsigned id) {
  b.setId(id);
  b.setPosition(int(id));
  b.setType(true);
  b.setProtocol(6, false);
  b.setSource(htonl(0x0a000000u | id), 32);
  b.setDest(htonl(0xc0a80000u), 16);
  // The modulus keeps the port between 1 and 60000, never 0: id 59999 gives 60000 and id 60000
  // starts over at 1.
  b.setDestPort(uint16_t(1 + id % 60000), false);
  b.setAction(FW_ACTION_ACCEPT, "");
  return b.buildRule();
}

void BM_BuildRules(benchmark::State& state) {
  CLumoFWRuleBuilder b;
  unsigned id = 0;
  for (auto _ : state) {
    // The rule is freed at the end of each pass, so its release is part of the measured time.
    std::unique_ptr<CLumoFWRule> rule(BuildOne(b, ++id));
    benchmark::DoNotOptimize(rule.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRules);

constexpr unsigned kRules = 10000;

std::vector<std::unique_ptr<CLumoFWRule>> Prebuilt() {
  std::vector<std::unique_ptr<CLumoFWRule>> rules;
  CLumoFWRuleBuilder b;
  for (unsigned i = 0; i < kRules; ++i) rules.emplace_back(BuildOne(b, i + 1));
  return rules;
}

void BM_ToMessage(benchmark::State& state) {
  auto rules = Prebuilt();
  std::vector<FWRule_> out(kRules);
  for (auto& r : rules) r->toMessage(&out[0], sizeof out[0], nullptr);  // the first write fixes each record
  for (auto _ : state) {
    for (unsigned i = 0; i < kRules; ++i) rules[i]->toMessage(&out[i], sizeof out[i], nullptr);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_ToMessage);

void BM_MemcpyRecords(benchmark::State& state) {
  std::vector<FWRule_> in(kRules), out(kRules);
  std::memset(in.data(), 0x5A, in.size() * sizeof in[0]);
  for (auto _ : state) {
    for (unsigned i = 0; i < kRules; ++i) std::memcpy(&out[i], &in[i], sizeof in[i]);
    // Without this barrier the compiler could drop copies that no later code reads.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_MemcpyRecords);

// One create command per rule, as the configuration agent sends a rule set
// one rule at a time, through the memory channel.
void RuleSetThroughMemory(benchmark::State& state, bool batch) {
  MemoryChannel channel(1u << 20);
  fwlibhandle_* h = channel.handle();
  auto rules = Prebuilt();
  for (auto _ : state) {
    state.PauseTiming();
    CLumoFWCmdList list;
    for (unsigned i = 0; i < kRules; ++i) {
      // The prebuilt rules stay owned by the vector and are listed again on every pass, so these
      // lists must not delete them; a list that did would leave dangling pointers for the next
      // pass.
      auto* one = new CLumoFWRuleList(true);
      one->addRule(rules[i].get());
      list.addCmd(new CLumoFWCmdCreateRuleSet(nullptr, "web", one));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(batch ? list.evalBatchCmd(h, nullptr, nullptr) : list.evalSingleCmd(h, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
void BM_RuleSetBatch(benchmark::State& state) { RuleSetThroughMemory(state, true); }
void BM_RuleSetSingle(benchmark::State& state) { RuleSetThroughMemory(state, false); }
BENCHMARK(BM_RuleSetBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleSetSingle)->Unit(benchmark::kMillisecond);

// The same through ioctl 15 on a firewall device served in this process by
// the platform's device layer, which answers every command with status 0.
void RuleSetThroughDevice(benchmark::State& state, bool batch) {
  ozn::testing::TempDir root("lumofw-bench");
  // Set before the device and the channel are constructed. The directory is declared first because
  // locals die in reverse order: the handle goes first, then the device, then the directory under
  // it.
  setenv("HXK_ROOT", root.path().c_str(), 1);
  testing::FwDevice device([](const marrow_port_&, std::vector<uint8_t>& m) {
    testing::StampStatuses(m, 0);
    return HXK_OK;
  });
  std::unique_ptr<CLumoFWLibHandle> handle(CLumoFWLibHandle::GetInstance());
  handle->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
  auto rules = Prebuilt();
  for (auto _ : state) {
    state.PauseTiming();
    CLumoFWCmdList list;
    for (unsigned i = 0; i < kRules; ++i) {
      auto* one = new CLumoFWRuleList(true);
      one->addRule(rules[i].get());
      list.addCmd(new CLumoFWCmdCreateRuleSet(nullptr, "web", one));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(batch ? list.evalBatchCmd(handle.get(), nullptr, nullptr)
                                   : list.evalSingleCmd(handle.get(), nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
void BM_RuleSetBatchDevice(benchmark::State& state) { RuleSetThroughDevice(state, true); }
void BM_RuleSetSingleDevice(benchmark::State& state) { RuleSetThroughDevice(state, false); }
BENCHMARK(BM_RuleSetBatchDevice)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleSetSingleDevice)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& KeyNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    // A name's index is its key number, which BM_BareMapByName relies on when it fills its map.
    for (int k = 0; k < kAttrKeyCount; ++k) n.push_back(dpID2str(k));
    return n;
  }();
  return names;
}

void BM_L7LookupByName(benchmark::State& state) {
  const auto& names = KeyNames();
  size_t i = 0;
  // The size is the divisor here, so the list must hold at least one name.
  for (auto _ : state) benchmark::DoNotOptimize(str2attrkey(names[i++ % names.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_L7LookupByName);

void BM_BareMapByName(benchmark::State& state) {
  const auto& names = KeyNames();
  std::unordered_map<std::string, int> map;
  for (size_t k = 0; k < names.size(); ++k) map.emplace(names[k], int(k));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(names[i++ % names.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMapByName);

void BM_AppLookupByName(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& [number, name] : g_APP_ID_int2str_map) names.push_back(name);
  size_t i = 0;
  long value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(str2eint(FW_ATTR_APP_ID, names[i++ % names.size()], &value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppLookupByName);

void BM_BareAppMapByName(benchmark::State& state) {
  std::vector<std::string> names;
  std::unordered_map<std::string, int32_t> map;
  for (const auto& [number, name] : g_APP_ID_int2str_map) {
    names.push_back(name);
    // A name that occurs twice keeps its first number here, while the list of names to look up
    // holds both entries.
    map.emplace(name, number);
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.find(names[i++ % names.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAppMapByName);

}  // namespace
}  // namespace LumoFirewall

BENCHMARK_MAIN();
