// A 10,000-rule configuration text: parsed into commands beside a bare scan
// of the same text by the same scanner, the builder making the same
// commands, load plus evaluation beside the builder's commands evaluated,
// both through the memory channel, and nft checking an equivalent ruleset;
// the arms that make commands report the allocations a rule costs them.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/testing/temp_dir.h"
#include "config_tokens.h"
#include "lumofw/config_api.h"
#include "lumofw/ruleset_cmds.h"
#include "lumofw_scanner.hh"
#include "memory_channel.h"

// Heap allocations of the benchmark's thread, the library's included,
// counted by replacing the global operator new: a plain per-thread count,
// so counting adds no locked instruction to the arms it measures.
// Sanitizer builds keep their own operator new and report no count.
namespace {
thread_local uint64_t g_allocations = 0;
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocationsCounted = false;
#else
constexpr bool kAllocationsCounted = true;
namespace {
void* Allocate(size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace LumoFirewall {
namespace {

constexpr unsigned kRules = 10000;
constexpr uint32_t kSourceBase = 0x0a000000;  // 10.0.0.0, the sources' network

std::string Address(unsigned id) {
  return "10." + std::to_string((id >> 16) & 0xff) + "." + std::to_string((id >> 8) & 0xff) + "." +
         std::to_string(id & 0xff);
}

const std::string& RuleText() {
  static const std::string text = [] {
    std::string t = "create ruleset web {\n";
    for (unsigned id = 1; id <= kRules; ++id)
      t += "  rule " + std::to_string(id) + " at " + std::to_string(id) + " in protocol tcp from " + Address(id) +
           " to 192.168.0.0/16 port " + std::to_string(1 + id % 60000) + " pass;\n";
    return t + "};\n";
  }();
  return text;
}

CLumoFWCmdList* BuilderCommands() {
  auto* rules = new CLumoFWRuleList(false);
  CLumoFWRuleBuilder b;
  for (unsigned id = 1; id <= kRules; ++id) {
    b.init();
    b.setId(id);
    b.setPosition(int(id));
    b.setDirection(FW_DIR_IN);
    b.setType(true);
    b.setProtocol(6, false);
    b.setSource(htonl(kSourceBase | id), 32);  // Address(id): the parse is handed its text ready too
    b.setDest(htonl(0xc0a80000u), 16);
    b.setDestPort(uint16_t(1 + id % 60000), false);
    b.setAction(FW_ACTION_ACCEPT, "");
    rules->addRule(b.buildRule());
  }
  marrow_port_ port{};
  auto* list = new CLumoFWCmdList();
  list->addCmd(new CLumoFWCmdCreateRuleSet(&port, "web", rules));
  return list;
}

CLumoFWCmdList* Loaded() {
  fwlibhandle_* handle = nullptr;
  void* config = nullptr;
  if (FW_LoadConfigString(RuleText().c_str(), &handle, &config) != FW_STATUS_OK) return nullptr;
  return static_cast<CLumoFWCmdList*>(config);
}

// A rule's share of the allocations of the loop (freeing makes none).
class AllocationsPerRule {
 public:
  explicit AllocationsPerRule(benchmark::State& state) : m_state(state), m_start(g_allocations) {}
  ~AllocationsPerRule() {
    const double made = double(g_allocations - m_start);
    if (kAllocationsCounted && m_state.iterations() > 0) m_state.counters["allocs_per_rule"] = made / double(m_state.iterations() * kRules);
  }

 private:
  benchmark::State& m_state;
  uint64_t m_start;
};

// Freeing the commands is left out of the time, here and for the builder.
void FreeUntimed(benchmark::State& state, std::unique_ptr<CLumoFWCmdList>& list) {
  state.PauseTiming();
  list.reset();
  state.ResumeTiming();
}

void BM_ParseRuleText(benchmark::State& state) {
  AllocationsPerRule count(state);
  for (auto _ : state) {
    std::unique_ptr<CLumoFWCmdList> list(Loaded());
    if (!list) state.SkipWithError("the text did not load");
    FreeUntimed(state, list);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_ParseRuleText)->Unit(benchmark::kMillisecond);

void BM_BareScanRuleText(benchmark::State& state) {
  for (auto _ : state) {
    fw_lex_extra_ extra{};
    yyscan_t scanner;
    yylex_init(&scanner);
    yyset_extra(&extra, scanner);
    YY_BUFFER_STATE buffer = yy_scan_string(RuleText().c_str(), scanner);
    fw_value_ value;
    YYLTYPE where;
    unsigned tokens = 0;
    while (yylex(&value, &where, scanner) != 0) ++tokens;
    benchmark::DoNotOptimize(tokens);
    yy_delete_buffer(buffer, scanner);
    yylex_destroy(scanner);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_BareScanRuleText)->Unit(benchmark::kMillisecond);

void BM_BuilderCommands(benchmark::State& state) {
  AllocationsPerRule count(state);
  for (auto _ : state) {
    std::unique_ptr<CLumoFWCmdList> list(BuilderCommands());
    benchmark::DoNotOptimize(list.get());
    FreeUntimed(state, list);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_BuilderCommands)->Unit(benchmark::kMillisecond);

// Making the commands and evaluating them once through the memory channel.
void ThroughMemory(benchmark::State& state, CLumoFWCmdList* (*make)()) {
  MemoryChannel channel(16u << 20);
  AllocationsPerRule count(state);
  for (auto _ : state) {
    std::unique_ptr<CLumoFWCmdList> list(make());
    if (!list || list->eval(channel.handle(), nullptr, nullptr) != FW_STATUS_OK) state.SkipWithError("evaluation failed");
    FreeUntimed(state, list);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
void BM_LoadAndEvaluate(benchmark::State& state) { ThroughMemory(state, Loaded); }
void BM_BuilderAndEvaluate(benchmark::State& state) { ThroughMemory(state, BuilderCommands); }
BENCHMARK(BM_LoadAndEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuilderAndEvaluate)->Unit(benchmark::kMillisecond);

// The same rules as an nftables ruleset, checked without being applied.
void BM_NftCheck(benchmark::State& state) {
  ozn::testing::TempDir dir("lumofw-nft");
  std::string rules = "table inet web {\n  chain input {\n";
  for (unsigned id = 1; id <= kRules; ++id)
    rules += "    ip saddr " + Address(id) + " ip daddr 192.168.0.0/16 tcp dport " + std::to_string(1 + id % 60000) +
             " accept\n";
  rules += "  }\n}\n";
  const std::string path = dir.Write("web.nft", rules);
  const std::string command = "nft -c -f " + path + " >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("nft refused the ruleset or is missing");
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_NftCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace LumoFirewall

BENCHMARK_MAIN();
