// Events end to end: an event source raises, clears and raises again; the
// reports reach the alarms provider over a real connection, the event log
// and the trap script. The link to the provider survives its absence and
// its restarts.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "monitoring_fixture.h"
#include "rpc/core/library_log_level.h"
#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/library_log_level.h"

namespace {

using namespace std::chrono_literals;
using namespace ozn::monitoring;
using namespace ozn::monitoring::testing;
using ozn::testing::CountOf;

AlarmsProviderCommunicator& Communicator(EventSource& source) {
  for (const auto& reporter : source.reporting().reporters()) {
    if (auto* provider = dynamic_cast<ProviderReporter*>(reporter.get())) return provider->communicator();
  }
  throw std::runtime_error("no provider reporter");
}

bool WaitForStub(EventSource& source, std::chrono::milliseconds limit = 20s) {
  return WaitFor([&] { return bool(Communicator(source).stub()); }, limit);
}

std::unique_ptr<EventSource> StartedSource(const MonitoringSettings& settings) {
  auto source = std::make_unique<EventSource>(7, "src-1", settings);
  EXPECT_EQ(source->SetConfigCallback([](EventTypeCfgSampleChg*, int32_t) { return 0; }), 0);
  EXPECT_EQ(source->Start(), 0);
  return source;
}

// Each trap document as [member names, trap_oid, context], read back with
// Python's json module.
std::string TrapSummary(const std::string& path) {
  const char* code =
      "import json, sys\n"
      "docs = [d for d in open(sys.argv[1]).read().split('----\\n') if d.strip()]\n"
      "out = []\n"
      "for d in docs:\n"
      "    e = json.loads(d)['events']\n"
      "    assert len(e) == 1\n"
      "    e = e[0]\n"
      "    out.append([list(e.keys()), e['feature_id'], e['trap_oid'], e['entity_id'], e.get('context')])\n"
      "print(json.dumps(out))\n";
  auto result = ozn::testing::RunProcess({"python3", "-c", code, path});
  EXPECT_TRUE(result.ok()) << result.Describe();
  return result.out;
}

TEST(EventsEndToEnd, RaiseClearAndRaiseAgainReachEveryReporter) {
  MonitoringFiles files({MakeDefinition("link_down", 7, 1,
                                        {{"description", "Port {port} of {entity_id} is down"},
                                         {"description_on_clear", "Port {port} of {entity_id} is up"}}),
                         MakeDefinition("other_feature", 8, 1)});
  const uint16_t port = ozn::testing::FreeTcpPort();
  files.settings.provider_endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  TestAlarmsProvider provider(port);
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  {
    auto source = StartedSource(files.settings);
    ASSERT_TRUE(WaitForStub(*source));
    const auto entity = Entity(0xab);
    const char* context = R"({"port": "eth0", "speed": 100})";
    EXPECT_EQ(source->SetEventInstanceSample(1, entity, true, context), 0);
    EXPECT_EQ(source->SetEventInstanceSample(1, entity, false, ""), 0);
    EXPECT_EQ(source->SetEventInstanceSample(1, entity, true, ""), 0);
    ASSERT_TRUE(provider.WaitForCount(3));
    ASSERT_TRUE(WaitFor([&] { return files.TrapDocuments().size() == 3; }));
  }
  const std::string lines = log.Stop();

  const auto reports = provider.Reports();
  ASSERT_EQ(reports.size(), 3u);
  const bool expected[] = {true, false, true};
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = reports[i];
    EXPECT_EQ(r.client_id, "ALARMSLIB_EP::src-1");
    EXPECT_FALSE(r.report.has_node_id());
    ASSERT_EQ(r.report.monitoring_event_feature_report_size(), 1);
    const auto& feature = r.report.monitoring_event_feature_report(0);
    EXPECT_EQ(feature.feature_id(), 7u);
    EXPECT_EQ(feature.source_id(), "src-1");
    ASSERT_EQ(feature.monitoring_event_type_status_size(), 1);
    EXPECT_EQ(feature.monitoring_event_type_status(0).event_type_id(), 1u);
    ASSERT_EQ(feature.monitoring_event_type_status(0).monitoring_event_instance_status_size(), 1);
    const auto& instance = feature.monitoring_event_type_status(0).monitoring_event_instance_status(0);
    EXPECT_EQ(instance.status(), expected[i]);
    // First and last sixteen hex digits of the entity's text.
    EXPECT_EQ(instance.entity_id().left(), 0x1011121314151617ull);
    EXPECT_EQ(instance.entity_id().right(), 0x18191a1b1c1d1eabull);
    // The context given with the first sample stays the entity's context.
    EXPECT_EQ(instance.context(), R"({"port": "eth0", "speed": 100})");
  }

  const std::string text = "10111213-1415-1617-1819-1a1b1c1d1eab";
  EXPECT_EQ(CountOf(lines, "eventState=\"On\" eventFeatureName=\"feature7\" eventSev=\"warning\" "
                           "eventType=\"link_down\"] Port eth0 of " + text + " is down"),
            2u)
      << lines;
  EXPECT_EQ(CountOf(lines, "eventState=\"Off\" eventFeatureName=\"feature7\" eventSev=\"warning\" "
                           "eventType=\"link_down\"] Port eth0 of " + text + " is up"),
            1u)
      << lines;
  EXPECT_EQ(CountOf(lines, "entId=\"" + text + "\""), 3u) << lines;

  const std::string keys = R"(["feature_id", "event_type", "event_severity", "trap_oid", "entity_id", "context"])";
  const std::string context = R"({"port": "eth0", "speed": "100"})";
  const std::string raise = "[" + keys + ", \"7\", \"1.3.6.1.4.1.99.1.1.1\", \"" + text + "\", " + context + "]";
  const std::string clear = "[" + keys + ", \"7\", \"1.3.6.1.4.1.99.1.1.0\", \"" + text + "\", " + context + "]";
  EXPECT_EQ(TrapSummary(files.dir.file("traps.txt")), "[" + raise + ", " + clear + ", " + raise + "]\n");
}

TEST(EventsEndToEnd, TheLinkWaitsForTheProviderAndSurvivesItsRestarts) {
  MonitoringFiles files({MakeDefinition("link_down", 7, 1)});
  const uint16_t port = ozn::testing::FreeTcpPort();
  files.settings.provider_endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  ozn::testing::ScopedLevel level(library_log_level, ozn::OZN_DEBUG);
  // The connection's back-off is the keeper's to log.
  ozn::testing::ScopedLevel rpc_level(ozn::rpc::library_log_level, ozn::OZN_INFO);
  // Event records reset the process threshold from the environment.
  ::setenv("EVENT_LOG_LEVEL", "VERBOSE", 1);
  ozn::testing::LogCapture log(ozn::OZN_DEBUG);
  auto source = StartedSource(files.settings);
  const auto entity = Entity(1);
  // Nobody listens yet: the report is dropped for the provider only.
  EXPECT_EQ(source->SetEventInstanceSample(1, entity, true, ""), 0);
  ASSERT_TRUE(WaitFor([&] { return files.TrapDocuments().size() == 1; }));
  ASSERT_TRUE(log.WaitFor("Alarms Provider Service stub not ready"));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto provider = std::make_unique<TestAlarmsProvider>(port);
    ASSERT_TRUE(WaitForStub(*source));
    // Clears, then raises again.
    const bool sample = round == 1;
    EXPECT_EQ(source->SetEventInstanceSample(1, entity, sample, ""), 0);
    ASSERT_TRUE(provider->WaitForCount(1));
    // Not a wait: no second report may follow.
    std::this_thread::sleep_for(200ms);
    const auto reports = provider->Reports();
    // What was dropped while the provider was away is not sent again.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].report.monitoring_event_feature_report(0)
                  .monitoring_event_type_status(0)
                  .monitoring_event_instance_status(0)
                  .status(),
              sample);
    provider.reset();
    ASSERT_TRUE(WaitFor([&] { return !Communicator(*source).connected() && !Communicator(*source).stub(); }));
  }
  source.reset();
  const std::string lines = log.Stop();
  ::unsetenv("EVENT_LOG_LEVEL");
  EXPECT_EQ(CountOf(lines, "Alarms Provider Service stub not ready"), 1u) << lines;
  // Failed attempts back off from 1000 ms; each loss of an established
  // connection waits longer than the one before, never falling back.
  const std::string at = " " + files.settings.provider_endpoint + "] scheduling ";
  EXPECT_GE(CountOf(lines, at + "connection attempt in 1000 ms"), 1u) << lines;
  const size_t first = lines.find(at + "reconnection attempt in 1000 ms");
  const size_t second = lines.find(at + "reconnection attempt in 2000 ms");
  EXPECT_NE(first, std::string::npos) << lines;
  EXPECT_NE(second, std::string::npos) << lines;
  EXPECT_LT(first, second);
}

TEST(EventsEndToEnd, AFailedStubCreationIsRetriedWhileConnected) {
  MonitoringFiles files({MakeDefinition("link_down", 7, 1)});
  const uint16_t port = ozn::testing::FreeTcpPort();
  files.settings.provider_endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  // Reachable, but the service is not there yet: the stub cannot be made.
  TestAlarmsProvider provider(port, false);
  ozn::testing::ScopedLevel level(library_log_level, ozn::OZN_DEBUG);
  // Event records reset the process threshold from the environment.
  ::setenv("EVENT_LOG_LEVEL", "VERBOSE", 1);
  ozn::testing::LogCapture log(ozn::OZN_DEBUG);
  auto source = StartedSource(files.settings);
  ASSERT_TRUE(WaitFor([&] { return Communicator(*source).connected(); }));
  ASSERT_TRUE(log.WaitFor("(ALARMSLIB_EP::src-1) Stub creation failed, retry"));
  EXPECT_FALSE(Communicator(*source).stub());
  provider.Serve();
  ASSERT_TRUE(WaitForStub(*source));
  EXPECT_EQ(source->SetEventInstanceSample(1, Entity(3), true, ""), 0);
  EXPECT_TRUE(provider.WaitForCount(1));
  source.reset();
  const std::string lines = log.Stop();
  ::unsetenv("EVENT_LOG_LEVEL");
  EXPECT_GE(CountOf(lines, "(ALARMSLIB_EP::src-1) Stub creation failed, retry"), 1u) << lines;
  // Torn down while connected, without a report of the close.
  EXPECT_EQ(CountOf(lines, "Connection teardown: 1"), 1u) << lines;
  EXPECT_EQ(CountOf(lines, "Connection Closed  with endpoint"), 0u) << lines;
}

}  // namespace
