// Rule sets of the rule library through the firewall module's conversion
// layer, each beside the peer it is judged against in the same run:
//   Commit10k         10k rules from the library call (FW_CreateRuleSet on
//                     vm1's filter: command 15 on the device, the dispatcher,
//                     conversion) to the committed rules; peer: the same
//                     rules as engine records in one transaction through
//                     command 19 on vm2's filter, in the same iterations;
//                     once with one destination prefix shared by every rule
//                     and once with a destination host each;
//   Filters           a 1k-rule set through the library to each of 10 and of
//                     100 vNIC filters, one call per filter as the firewall
//                     application evaluates its configuration; per filter;
//   ReadBack          vm1's 10k rules (and 1k) read back in one library call;
//   NftLoad10k        `nft -f` of the same 10k rules into a namespace the
//                     bench makes (root only; printed beside).
// The module is loaded as hxkhost loads it, the vNICs are ports of one
// distributed switch filtered by the firewall agent.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_cmds.h"
#include "platform/hxk/host.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

constexpr unsigned kRules = 10000;
constexpr unsigned kFilterRules = 1000;
constexpr unsigned kFilters = 100;
constexpr const char* kAgent = "talvor-sfw";
constexpr const char* kRuleSet = "web";
// The bench's own vNICs: vm1 (library), vm2 (raw commands), then the filters.
constexpr unsigned kFirstOfMany = 3;

std::string Ip4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

// Rule i: TCP from host 10.0.x.y to 192.168.0.0/16 (or, `ownDest`, to host
// 192.168.x.y), one service port each.
uint32_t RuleSource(unsigned i) { return 0x0a000000u | i; }
uint16_t RulePort(unsigned i) { return uint16_t(1 + i % 60000); }
uint32_t RuleDest(unsigned i, bool ownDest) { return ownDest ? 0xc0a80000u | i : 0xc0a80000u; }
uint8_t RuleDestPrefix(bool ownDest) { return ownDest ? 32 : 16; }

std::vector<FWRule_> LibraryRecords(unsigned count, bool ownDest = false) {
  std::vector<FWRule_> out(count);
  CLumoFWRuleBuilder b;
  for (unsigned i = 0; i < count; ++i) {
    b.init();
    b.setId(i + 1);
    b.setPosition(int(i + 1));
    b.setType(true);
    b.setProtocol(6, false);
    b.setSource(htonl(RuleSource(i)), 32);
    b.setDest(htonl(RuleDest(i, ownDest)), RuleDestPrefix(ownDest));
    b.setDestPort(RulePort(i), false);
    b.setAction(FW_ACTION_ACCEPT, "");
    std::unique_ptr<CLumoFWRule> rule(b.buildRule());
    unsigned written = 0;
    if (!rule || !rule->toMessage(&out[i], sizeof out[i], &written)) std::abort();
  }
  return out;
}

std::vector<pf_rule> EngineRules(unsigned count, bool ownDest) {
  std::vector<pf_rule> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    RuleDesc d{.id = i + 1, .action = PF_PASS, .proto = 6, .src = Ip4(RuleSource(i)) + "/32",
               .dst = Ip4(RuleDest(i, ownDest)) + "/" + std::to_string(RuleDestPrefix(ownDest)),
               .dport_op = PF_OP_EQ, .keep_state = 1};
    d.dport[0] = RulePort(i);
    out.push_back(MakeRule(d));
  }
  return out;
}

std::string FilterName(unsigned vm) { return "vm" + std::to_string(vm) + ".eth0." + kAgent; }

marrow_port_ FilterPort(unsigned vm) {
  marrow_port_ p{};
  std::string name = FilterName(vm);
  std::memcpy(p.identifier, name.c_str(), name.size() + 1);
  std::strcpy(p.agent, kAgent);
  marrow_port_set(&p, MARROW_PORT_FILTER, 0);
  return p;
}

// The host with the module, the vNICs and the library's handle on the device.
struct Setup {
  ozn::testing::TempDir root{"lumofw-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<CLumoFWLibHandle> handle;
  int fd = -1;

  Setup() {
    hxk::HostConfig c;
    c.root = root.path();
    c.manualClock = true;  // nothing expires during a measurement
    c.machineMemory = 48ull << 30;
    host = std::make_unique<hxk::Host>(c);
    hxk::Host::Scope scope(*host);
    std::string error;
    if (host->load("ozn-lumo", {}, &error) != HXK_OK) Fail("loading the module: " + error);
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
    for (unsigned vm = 1; set && vm < kFirstOfMany + kFilters; ++vm) {
      char uuid[64];
      std::snprintf(uuid, sizeof uuid, "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa %02x %02x", vm >> 8, vm & 255);
      hxk::net::PortOptions o{"vm" + std::to_string(vm) + ".eth0", false, nullptr, 0, uuid, 1};
      o.pktfil.push_back({kAgent, 0, 0});
      if (hxk::net::Switch::Get().ConnectPort(set, std::move(o)) == HXK_PORT_INVALID) Fail("vNIC not connected");
    }
    if (!set) Fail("no switch");
    handle.reset(CLumoFWLibHandle::GetInstance());
    handle->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    if (fd < 0) Fail("no device");
  }
  ~Setup() {
    if (fd >= 0) hxku_close(fd);
    handle.reset();
    hxk::Host::Scope scope(*host);
    hxk::net::Switch::Get().Reset();
    std::string error;
    host->unloadAll(&error);
  }
  [[noreturn]] static void Fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::abort();
  }

  // An engine command on a filter through command 19: the request's header
  // and the engine record back to back, the record copied back after.
  int EngineCommand(const std::string& filter, uint32_t cmd, void* addr) {
    size_t len = pf_cmd_record_size(cmd);
    if (cmd == DIOCXBEGIN || cmd == DIOCXCOMMIT || cmd == DIOCXROLLBACK) {
      const auto* t = static_cast<const pfioc_trans*>(addr);
      len = sizeof *t + size_t(t->size) * size_t(t->esize);
    }
    request.assign(kPFHeader + len, 0);
    std::memcpy(request.data(), filter.c_str(), filter.size() + 1);
    const uint32_t words[2] = {cmd, uint32_t(len)};
    std::memcpy(request.data() + kPFName, words, sizeof words);
    std::memcpy(request.data() + kPFHeader, addr, len);
    LumoIoctlRecord rec{LUMO_IOCTL_PF, 0xffffffffu, kPFHeader, reinterpret_cast<uintptr_t>(request.data())};
    if (hxku_ioctl(fd, LUMO_IOCTL_PF, &rec) != 0) return int(hxku_last_status());
    std::memcpy(addr, request.data() + kPFHeader, len);
    return 0;
  }
  // Rules of the filter's layer-3 anchor `anchor`, as the engine counts them.
  uint32_t EngineRuleCount(const std::string& filter, const char* anchor) {
    pfioc_rule pr{};
    hxk_Strlcpy(pr.anchor, anchor, sizeof pr.anchor);
    pr.rule.action = PF_PASS;
    return EngineCommand(filter, DIOCGETRULES, &pr) == 0 ? pr.nr : 0;
  }

  static constexpr uint32_t kPFName = 100, kPFHeader = 108;
  std::vector<uint8_t> request;
};

Setup* gSetup = nullptr;  // made and torn down in main
Setup& S() { return *gSetup; }

fwlibhandle_* H() { return S().handle.get(); }

void CreateRules(benchmark::State& state, unsigned vm, const std::vector<FWRule_>& records) {
  marrow_port_ port = FilterPort(vm);
  FWStatus_t st = FW_CreateRuleSet(H(), &port, nullptr, RuleSetName(kRuleSet), FWRuleSetID_t{},
                                   uint32_t(records.size()), records.data());
  if (st != FW_STATUS_OK) state.SkipWithError(("library status " + std::to_string(st)).c_str());
}

bool Rooted(unsigned vm) {
  marrow_port_ port = FilterPort(vm);
  return FW_SetRootRuleSet(H(), &port, nullptr, RuleSetName(kRuleSet), FWRuleSetID_t{}) == FW_STATUS_OK;
}

// ---- 10k rules committed -------------------------------------------------------

template <typename Fn>
double Seconds(Fn fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration commits the rule set both ways, the two in turns first, so
// that both meet the same load of the machine: the iteration's time is the
// library's, the raw commit's stands beside it. Arg 0: every rule names the
// same destination prefix; arg 1: each its own host.
void BM_Commit10k(benchmark::State& state) {
  const bool ownDest = state.range(0) == 1;
  const std::vector<FWRule_> records = LibraryRecords(kRules, ownDest);
  const std::vector<pf_rule> rules = EngineRules(kRules, ownDest);
  if (!Rooted(1)) return state.SkipWithError("root rule set refused");
  const std::string raw = FilterName(2);
  CommandFn ioctl = [&](uint32_t cmd, void* addr) { return S().EngineCommand(raw, cmd, addr); };
  auto library = [&] { CreateRules(state, 1, records); };
  auto engine = [&] {
    if (CommitRulesVia(ioctl, nullptr, rules) != 0) state.SkipWithError("commit failed");
  };
  double librarySeconds = 0, rawSeconds = 0;
  bool libraryFirst = true;
  for (auto _ : state) {
    double l = 0, r = 0;
    if (libraryFirst) {
      l = Seconds(library);
      r = Seconds(engine);
    } else {
      r = Seconds(engine);
      l = Seconds(library);
    }
    libraryFirst = !libraryFirst;
    state.SetIterationTime(l);
    librarySeconds += l;
    rawSeconds += r;
  }
  const double n = double(state.iterations());
  state.counters["raw_ms"] = 1e3 * rawSeconds / n;
  state.counters["raw_per_library"] = rawSeconds / librarySeconds;
  state.counters["rules"] = double(S().EngineRuleCount(FilterName(1), kRuleSet));
  state.counters["raw_rules"] = double(S().EngineRuleCount(raw, kL3Anchor));
}
BENCHMARK(BM_Commit10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// ---- many filters --------------------------------------------------------------

void BM_Filters(benchmark::State& state) {
  static const std::vector<FWRule_> records = LibraryRecords(kFilterRules);
  const unsigned n = unsigned(state.range(0));
  for (unsigned k = 0; k < n; ++k) {
    if (!Rooted(kFirstOfMany + k)) return state.SkipWithError("root rule set refused");
  }
  double seconds = 0;
  for (auto _ : state) {
    seconds += Seconds([&] {
      for (unsigned k = 0; k < n; ++k) CreateRules(state, kFirstOfMany + k, records);
    });
  }
  state.counters["per_filter_ms"] = 1e3 * seconds / double(state.iterations() * n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Filters)->Arg(10)->Arg(kFilters)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- reading back ----------------------------------------------------------------

// A rule set of 1k and of 10k rules read back in one call; the two show how
// the cost grows with the rules.
void BM_ReadBack(benchmark::State& state) {
  const unsigned n = unsigned(state.range(0));
  const std::vector<FWRule_> records = LibraryRecords(n);
  if (!Rooted(1)) return state.SkipWithError("root rule set refused");
  CreateRules(state, 1, records);
  marrow_port_ port = FilterPort(1);
  std::vector<FWRule_> read(n);
  uint32_t returned = 0;
  for (auto _ : state) {
    FWStatus_t st =
        FW_GetRuleOfRuleSet(H(), &port, nullptr, RuleSetName(kRuleSet), 0, n, 0, nullptr, read.data(), &returned);
    if (st != FW_STATUS_OK || returned != n) state.SkipWithError("not read back whole");
  }
  // The last rule as it was sent.
  char want[512] = {}, got[512] = {};
  FW_GetRuleString(&records.back(), 1, want, sizeof want, 0);
  FW_GetRuleString(&read.back(), 1, got, sizeof got, 0);
  state.counters["same"] = double(std::strcmp(want, got) == 0);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadBack)->Arg(1000)->Arg(kRules)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- nftables beside ---------------------------------------------------------------

// The same rules as an input chain of one table, replaced whole by each load.
std::string NftRules() {
  std::string text = "flush ruleset\ntable ip lab {\n  chain in {\n    type filter hook input priority 0; policy drop;\n";
  for (unsigned i = 0; i < kRules; ++i) {
    text += "    ip saddr " + Ip4(RuleSource(i)) + " ip daddr 192.168.0.0/16 tcp dport " +
            std::to_string(RulePort(i)) + " ct state new accept\n";
  }
  return text + "  }\n}\n";
}

void BM_NftLoad10k(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("needs root for a network namespace");
  std::string why;
  auto ns = ozn::testing::NetNamespace::Create("lcnft", &why);
  if (!ns) return state.SkipWithError(("no namespace: " + why).c_str());
  ozn::testing::TempDir dir("lumofw-bench-nft");
  const auto path = dir.path() / "rules.nft";
  ozn::testing::WriteFile(path, NftRules());
  const std::vector<std::string> argv = ns->Exec({"nft", "-f", path.string()});
  for (auto _ : state) {
    ozn::testing::ProcessResult r;
    state.SetIterationTime(Seconds([&] { r = ozn::testing::RunProcess(argv, {.timeout = std::chrono::seconds(120)}); }));
    if (!r.ok()) state.SkipWithError(("nft: " + r.Describe()).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_NftLoad10k)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
}  // namespace lumo::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumo::testing::gSetup = new lumo::testing::Setup;
  benchmark::RunSpecifiedBenchmarks();
  delete lumo::testing::gSetup;
  benchmark::Shutdown();
  return 0;
}
