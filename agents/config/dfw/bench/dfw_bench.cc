// The firewall app against its bare peers, measured in the same run, one
// table row each with min / median / max over its rounds:
//   full rebuild   the rule base (10k rules in 1k sections, 100 containers)
//                  dispatched as a full sync until the processed barrier is
//                  written: message cache, object cache rebuild, command
//                  lists run on all 100 filters; beside the bare library
//                  running the same lists (ratio: bare / app, the app's
//                  share of the library's ceiling)
//   membership     one address more in a container every rule uses, until
//                  the barrier: the address sets of all 100 filters updated
//   one rule       a rule and its barrier committed by a controller until a
//                  bare monitor sees the app's processed barrier; beside the
//                  monitor's own latency of that commit plus the bare
//                  install of what the app then installs (ratio: app / peer)
//   nft -f         the rule base as one nft ruleset on 100 interfaces of a
//                  namespace the bench made
// Usage: dfw_bench [rounds [sections]] (default 3 rounds, 1000 sections).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/config/bench/bench_table.h"
#include "agents/config/dfw/bench/dfw_bench_world.h"
#include "agents/config/dfw/bench/dfw_nft_peer.h"
#include "agents/config/dfw/bench/dfw_store_road.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent::bench {
namespace {

using namespace std::chrono_literals;


void Header() {
  std::printf("%-14s %-26s %-26s %-22s %s\n", "row", "app ms min/med/max", "peer ms min/med/max", "ratio min/med/max",
              "goal");
}
void Line(const char* row, const std::vector<double>& app, const std::vector<double>& peer,
          const std::vector<double>& ratio, const std::string& goal) {
  std::printf("%-14s %-26s %-26s %-22s %s\n", row, app.empty() ? "-" : Text(SpreadOf(app)).c_str(),
              peer.empty() ? "-" : Text(SpreadOf(peer)).c_str(),
              ratio.empty() ? "-" : Text(SpreadOf(ratio), "%.2f").c_str(), goal.c_str());
  std::fflush(stdout);
}

struct Failure {
  std::string what;
};

void FullRebuild(FirewallHost& host, FirewallApp& app, const RuleBase& base, int rounds, uint64_t& barrier) {
  std::vector<double> agent, bare, ratio;
  // Round 0 installs the first configuration, unmeasured.
  for (int r = 0; r <= rounds; ++r) {
    const UpdateList rows = RuleBaseRows(base, static_cast<unsigned>(r), ++barrier);
    const Clock::time_point start = Clock::now();
    app.Dispatch(rows, true);
    if (!app.WaitBarrier(barrier, 300s)) throw Failure{"full rebuild: no barrier"};
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r == 0) continue;
    const double peer = BareInstallMs(host, app.app());
    if (peer < 0) throw Failure{"full rebuild: a bare list failed"};
    agent.push_back(ms);
    bare.push_back(peer);
    ratio.push_back(peer / ms);
  }
  const Spread a = SpreadOf(agent), q = SpreadOf(ratio);
  Line("full rebuild", agent, bare, ratio,
       "< 5000 ms, ratio >= 0.5" + Verdict(a.median < 5000 && q.median >= 0.5));
}

void Membership(FirewallApp& app, const RuleBase& base, int rounds, uint64_t& barrier) {
  std::vector<double> agent;
  for (int r = 0; r <= rounds; ++r) {
    // Alternately one address more and back: every filter holds the set.
    const UpdateList rows{RowOf(CONTAINER, ContainerOf(base, 0, (r % 2 == 0) ? 1 : 0)),
                          RowOf(BARRIER, BarrierOf(++barrier))};
    const Clock::time_point start = Clock::now();
    app.Dispatch(rows, false);
    if (!app.WaitBarrier(barrier, 60s)) throw Failure{"membership: no barrier"};
    if (r > 0) agent.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Line("membership", agent, {}, {}, "< 200 ms" + Verdict(SpreadOf(agent).median < 200));
}

void OneRule(FirewallHost& host, const RuleBase& base, int rounds) {
  StoreRoad road;
  if (!road.ok()) throw Failure{"one rule: store-server did not start"};
  uint64_t barrier = 1;
  if (!road.Populate(base, barrier, 2000)) throw Failure{"one rule: the store was not filled"};
  if (!road.StartApp(host, barrier)) throw Failure{"one rule: the app did not process the store's full sync"};
  std::vector<double> agent, peer, ratio;
  for (int r = 0; r <= rounds; ++r) {
    StoreRoad::Times t;
    if (!road.AddRule(base, static_cast<unsigned>(r), ++barrier, &t)) throw Failure{"one rule: no barrier"};
    const double bare = BareInstallMs(host, road.app().app());
    if (bare < 0) throw Failure{"one rule: a bare list failed"};
    if (r == 0) continue;
    agent.push_back(t.barrierMs);
    peer.push_back(t.monitorMs + bare);
    ratio.push_back(t.barrierMs / (t.monitorMs + bare));
  }
  Line("one rule p50", agent, peer, ratio, "ratio <= 2" + Verdict(SpreadOf(ratio).median <= 2));
}

void Nft(const RuleBase& base, int rounds) {
  NftPeer nft;
  std::string why;
  if (!nft.Open(base, &why)) {
    std::printf("%-14s skipped: %s\n", "nft -f", why.c_str());
    return;
  }
  std::vector<double> ms;
  for (int r = 0; r <= rounds; ++r) {
    const double t = nft.LoadMs();
    if (t < 0) {
      std::printf("%-14s failed to load the ruleset\n", "nft -f");
      return;
    }
    if (r > 0) ms.push_back(t);
  }
  Line("nft -f", {}, ms, {}, "shown beside: shared chains, 100 interfaces");
}

int Run(int rounds, unsigned sections) {
  cfgAgentLogLevel = LEVEL_ERROR;
  cfgAgentDfwLogLevel = LEVEL_ERROR;
  RuleBase base;
  base.sections = sections;
  std::printf("firewall bench: %u rules in %u sections, %u containers, %u filters; %d rounds\n",
              base.sections * base.rulesPerSection, base.sections, base.containers, base.filters, rounds);
  // Kept to the process's end: the rule library holds the module's device
  // open for the process's life.
  FirewallHost& host = *new FirewallHost(base.filters);
  if (!host.ok()) {
    std::fprintf(stderr, "the firewall module did not load: %s\n", host.error().c_str());
    return 1;
  }
  Header();
  try {
    uint64_t barrier = 0;
    {
      FirewallApp app(host);
      FullRebuild(host, app, base, rounds, barrier);
      Membership(app, base, rounds * 5, barrier);
    }
    OneRule(host, base, rounds);
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.what.c_str());
    return 1;
  }
  Nft(base, rounds);
  return 0;
}

}  // namespace
}  // namespace CfgAgent::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const unsigned sections = argc > 2 ? static_cast<unsigned>(std::max(1, std::atoi(argv[2]))) : 1000;
  const int status = CfgAgent::bench::Run(rounds, sections);
  // Without the host's unloading, which the held device would stop.
  std::fflush(nullptr);
  std::_Exit(status);
}
