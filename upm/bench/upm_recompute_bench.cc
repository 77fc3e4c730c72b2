// Recompute cost of the profile graph with 10k ports in 1k containers after
// one profile change, against the peer of this run: rebuilding every
// effective profile from a full synchronisation of the same graph.
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/logging/logger.h"
#include "upm/tests/upm_test_support.h"
#include "upm/upm_service_impl.h"

namespace {

using namespace ozn::upm::testing;
using ozn::upm::ENTITY_LSP;
using ozn::upm::ProfileUpdate;
using ozn::upm::UPMServiceImpl;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPorts = 10000;
constexpr uint64_t kContainers = 1000;
constexpr uint64_t kContainerBase = 1000000;
constexpr uint64_t kProfileBase = 2000000;

std::vector<pb::MonitorUpdateMsg> Graph(const pb::ProfileMsg& wide) {
  std::vector<pb::MonitorUpdateMsg> batch;
  for (uint64_t c = 0; c < kContainers; ++c) batch.push_back(Container(kContainerBase + c));
  for (uint64_t p = 0; p < kPorts; ++p) {
    batch.push_back(Port(p));
    batch.push_back(Member(p, {kContainerBase + p % kContainers}));
  }
  // One profile per container, and one applied to every container.
  for (uint64_t c = 0; c < kContainers; ++c) {
    batch.push_back(ProfileSet(Profile(kProfileBase + c, pb::IPFIX_SWITCH, 10, {{kContainerBase + c}, {}})));
  }
  batch.push_back(ProfileSet(wide));
  return batch;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

void Run(int32_t level);

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The library writes one INFO line per changed entity and type.
  Run(ozn::OZN_INFO);
  Run(ozn::OZN_WARNING);
  return 0;
}

void Run(int32_t level) {
  ozn::Logger::logLevel = level;
  size_t reported = 0;
  UPMServiceImpl engine([&](const std::vector<ProfileUpdate>& updates, bool, uint32_t) { reported += updates.size(); });
  engine.AddProfileMonitor(ENTITY_LSP, {pb::IPFIX_SWITCH, pb::IP_DISCOVERY_CONFIG});
  pb::ProfileMsg wide;
  *wide.mutable_id() = Uuid(kProfileBase + kContainers);
  wide.set_profile_type(pb::IP_DISCOVERY_CONFIG);
  for (uint64_t c = 0; c < kContainers; ++c) *wide.mutable_applied_to()->add_container() = Uuid(kContainerBase + c);
  const auto graph = Graph(wide);

  const int kRuns = 5;
  double full = 1e18, narrow = 1e18, broad = 1e18;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    engine.OnVelkdbMsgUpdate(graph, true);
    full = std::min(full, Millis(Clock::now() - start));

    // One container's profile changes: its 10 ports.
    pb::ProfileMsg before = Profile(kProfileBase + 7, pb::IPFIX_SWITCH, 10, {{kContainerBase + 7}, {}});
    pb::ProfileMsg after = before;
    after.mutable_ipfix_switch_profile()->set_max_flows(100 + run);
    start = Clock::now();
    engine.OnVelkdbMsgUpdate({ProfileSet(after, &before)}, false);
    narrow = std::min(narrow, Millis(Clock::now() - start));

    // The profile applied to every container changes: all 10k ports.
    pb::ProfileMsg wide_after = wide;
    wide_after.mutable_ip_discovery_config();
    wide_after.set_priority(20 + run);
    start = Clock::now();
    engine.OnVelkdbMsgUpdate({ProfileSet(wide_after, &wide)}, false);
    broad = std::min(broad, Millis(Clock::now() - start));
  }
  std::printf("profile graph: %lu ports, %lu containers (best of %d), log level %d\n",
              static_cast<unsigned long>(kPorts), static_cast<unsigned long>(kContainers), kRuns, level);
  std::printf("  full synchronisation (peer):        %8.3f ms\n", full);
  std::printf("  one container's profile changed:    %8.3f ms  (%.5f of the peer)\n", narrow, narrow / full);
  std::printf("  profile on every container changed: %8.3f ms  (%.3f of the peer)\n", broad, broad / full);
  std::printf("  updates reported: %zu\n", reported);
}
