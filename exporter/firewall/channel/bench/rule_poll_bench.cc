// One rule-statistics pass over a filter of 10,000 rules (one rule set, so
// ten reads of a thousand) against the firewall module in this process:
//   ChannelPass   the flow channel's GetRuleStats into a fresh map
//   BareIoctls    the same thirteen command-15 ioctls from messages built
//                 once, their answers not read (peer)
// The last line gives the channel's speed as a share of the bare loop's.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "fwchannel/flow_ioctl.h"
#include "platform/hxk/host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_cmds.h"

namespace ozn::exporter {
namespace {

// Stands up a host with one port and one filter holding a single rule set, then times two ways of
// reading that set's counters. Setup must exist before the benchmarks run, because both take the
// filter from gSetup: ChannelPass as a filter record, BareIoctls as a port. RatioReporter keeps
// each benchmark's time as it is printed, and main divides the two times at the end.
constexpr uint32_t kRules = 10000;
// Goes into both the library's port and the channel's filter record, so that rules are loaded into
// the same filter they are later read from.
constexpr const char* kFilter = "vm1.eth0.talvor-sfw";

struct Setup {
  // Declared before host, so it is destroyed after it and the directory outlives the host that was
  // given its path.
  ozn::testing::TempDir root{"fwchan-rule-bench"};
  std::unique_ptr<hxk::Host> host;
  std::vector<uint8_t> record;
  marrow_port_ port{};

  Setup() {
    hxk::HostConfig c;
    c.name = "fwchan-bench";
    c.root = root.path();
    c.manualClock = true;
    host = std::make_unique<hxk::Host>(c);
    std::string error;
    if (host->load("ozn-lumo", {}, &error) != HXK_OK) Fail(error.c_str());
    {
      // Switch::Get() is called inside a Scope of this host, here and in the destructor.
      hxk::Host::Scope scope(*host);
      hxk::net::PortsetOptions ps;
      ps.name = "vs0";
      ps.gnsId = "ds-0";
      hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
      hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc", 1};
      // The filter agent has to be in the options before ConnectPort, which takes them by move.
      o.pktfil.push_back({kFilterAgent, 0, 0});
      if (!set || hxk::net::Switch::Get().ConnectPort(set, std::move(o)) == HXK_PORT_INVALID) Fail("no vNIC");
    }
    strcpy(port.identifier, kFilter);
    strcpy(port.agent, kFilterAgent);
    marrow_port_set(&port, MARROW_PORT_FILTER, 0);
    LoadRules();
    // The zero fill leaves the record's other fields empty and ends both strings copied in below.
    record.assign(kFilterRecordSize, 0);
    auto& r = *reinterpret_cast<LumoFilterRecord*>(record.data());
    strcpy(r.name, kFilter);
    strcpy(r.agent, kFilterAgent);
  }
  ~Setup() {
    std::string error;
    {
      // The switch is reset while the module is still loaded; the scope then closes before
      // unloadAll.
      hxk::Host::Scope scope(*host);
      hxk::net::Switch::Get().Reset();
    }
    host->unloadAll(&error);
  }
  [[noreturn]] static void Fail(const char* what) {
    fprintf(stderr, "set-up failed: %s\n", what);
    std::abort();
  }
  void LoadRules() {
    std::unique_ptr<LumoFirewall::CLumoFWLibHandle> lib(LumoFirewall::CLumoFWLibHandle::GetInstance());
    lib->setIOChannel(new LumoFirewall::CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    std::vector<FWRule_> rules(kRules);
    for (uint32_t i = 0; i < kRules; ++i) {
      LumoFirewall::CLumoFWRuleBuilder b;
      // Ids run from 100000 to 109999 without repeats, so a full pass must give a map of 10,000
      // entries. Ascending ids also suit the end-of-map insertion hint in AddRuleCounters.
      b.setId(100000 + i);
      b.setPosition(int(i + 1));
      b.setType(true);
      b.setProtocol(17, false);
      // With 10,000 rules the ports are 1 to 10000, one per rule. The modulus keeps a larger
      // kRules within 16 bits: rule 60000 would start again at port 1.
      b.setDestPort(uint16_t(1 + i % 60000), false);
      b.setAction(LumoFirewall::FW_ACTION_ACCEPT, "");
      std::unique_ptr<LumoFirewall::CLumoFWRule> rule(b.buildRule());
      unsigned written = 0;
      if (!rule->toMessage(&rules[i], sizeof rules[i], &written)) Fail("rule");
    }
    if (FW_CreateRuleSet(lib.get(), &port, nullptr, LumoFirewall::RuleSetName("bench"), FWRuleSetID_t{}, kRules,
                         rules.data()) != FW_STATUS_OK) {
      Fail("rule set");
    }
  }
};

Setup* gSetup = nullptr;
std::map<std::string, double> gNsPerPass;

void ChannelPass(benchmark::State& state) {
  // Built once outside the loop, so the device is opened by the first pass and stays open for the
  // later ones.
  CLumoFlowIoctlQEV channel;
  size_t rules = 0;
  for (auto _ : state) {
    // A new map for each pass makes the time include inserting every rule, and keeps counters from
    // adding up across passes.
    DFWRuleStatsMap stats;
    if (channel.GetRuleStats(gSetup->record.data(), &stats) != 0) state.SkipWithError("rule stats failed");
    rules = stats.size();
  }
  state.counters["rules"] = double(rules);
}

// One command-15 message of `size` command bytes: header, command header, body.
std::vector<uint8_t> Message(uint16_t code, uint32_t size, const std::function<void(uint8_t*)>& body) {
  std::vector<uint8_t> m(20 + size, 0);
  lumo_msg_hdr_ h{{'L', 'U', 'M', 'O'}, size, 1, 1, 1, 0, 1, 1, 0};
  memcpy(m.data(), &h, sizeof h);
  // The header's length field leaves out the header's own 12 bytes: the 16-byte count command
  // carries 4.
  lumo_cmd_hdr_ c{size - 12, code, 0, 0};
  memcpy(m.data() + 20, &c, sizeof c);
  // The callback gets the start of the command, not of its body, because the command structs it
  // casts to begin with the header. It runs last and must leave that header alone.
  body(m.data() + 20);
  return m;
}

void BareIoctls(benchmark::State& state) {
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  std::vector<std::vector<uint8_t>> msgs;
  msgs.push_back(Message(kRuleSetCount, 16, [](uint8_t*) {}));
  // The index stays zero from the fill, which selects the first and only rule set.
  msgs.push_back(Message(kRuleSetByIndex, sizeof(LumoRuleSetByIndex), [](uint8_t* c) {
    reinterpret_cast<LumoRuleSetByIndex*>(c)->wanted = 1;
  }));
  msgs.push_back(Message(kRuleCount, sizeof(LumoRuleCount), [](uint8_t* c) {
    strcpy(reinterpret_cast<LumoRuleCount*>(c)->descriptor, "bench");
  }));
  // Gives ten messages, with first at 0, 1000 and so on up to 9000. Each can ask for a full read
  // because kRules divides evenly.
  for (uint32_t first = 0; first < kRules; first += kRulesPerRead) {
    msgs.push_back(Message(kRuleCounters, RuleCountersCommandSize(kRulesPerRead), [first](uint8_t* c) {
      auto* h = reinterpret_cast<LumoRuleCountersHead*>(c);
      strcpy(h->descriptor, "bench");
      h->wanted = kRulesPerRead;
      h->first = first;
      h->flags = 1;
    }));
  }
  for (auto _ : state) {
    for (auto& m : msgs) {
      // The length counts the message header as well as the command, as it does in the channel's
      // SendMessage.
      lumo_ioctl_fw_data_ data{gSetup->port, uint32_t(m.size()), reinterpret_cast<uintptr_t>(m.data())};
      lumo_ioctl_record_ rec{LUMO_IOCTL_FW_MESSAGE, 0, sizeof data, reinterpret_cast<uintptr_t>(&data)};
      if (hxku_ioctl(fd, LUMO_IOCTL_FW_MESSAGE, &rec) != 0) state.SkipWithError("ioctl failed");
    }
  }
  hxku_close(fd);
}

BENCHMARK(ChannelPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BareIoctls)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A later run of the same function replaces the earlier time. The time is in the unit the
  // benchmark was registered with, so both must use the same one for the ratio to mean anything.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) gNsPerPass[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace ozn::exporter

int main(int argc, char** argv) {
  using namespace ozn::exporter;
  benchmark::Initialize(&argc, argv);
  gSetup = new Setup;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark filter on the command line can leave either one out, and then there is no ratio to
  // print.
  if (gNsPerPass.count("ChannelPass") && gNsPerPass.count("BareIoctls") && gNsPerPass["ChannelPass"] > 0) {
    // Time per pass is the inverse of speed, so the bare loop's time goes on top: 10 ms bare
    // against 12.5 ms for the channel prints 0.80x.
    printf("rule pass of %u rules: %.2fx the bare loop's speed (wanted 0.8x or better)\n", kRules,
           gNsPerPass["BareIoctls"] / gNsPerPass["ChannelPass"]);
  }
  delete gSetup;
  benchmark::Shutdown();
  return 0;
}
