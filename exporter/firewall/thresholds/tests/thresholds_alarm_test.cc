// Alarm feature 31 through the exporter's alarm manager to a test alarms
// provider. A program of its own: the feature's event source lives as long
// as the process, so the provider it reports to does too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/ports.h"
#include "exporter/firewall/thresholds/tests/readings_fixture.h"
#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/reporting_mgr.h"
#include "rpc/monitoring/tests/monitoring_fixture.h"

namespace ozn::exporter {
namespace {

using testing::ReadingsTest;
namespace mt = ozn::monitoring::testing;

// The source reaches the alarms provider once its stub is there.
bool Linked(EventSourceHandle* handle) {
  auto* source = reinterpret_cast<ozn::monitoring::EventSource*>(handle);
  for (const auto& reporter : source->reporting().reporters()) {
    if (auto* link = dynamic_cast<ozn::monitoring::ProviderReporter*>(reporter.get())) {
      return bool(link->communicator().stub());
    }
  }
  return false;
}

TEST_F(ReadingsTest, AlarmFeature31RaisesAndClears) {
  // The managers' settings: both event types at 75, as the feature describes them.
  static auto* files = new mt::MonitoringFiles(
      {mt::MakeDefinition("dfw_cpu", 31, 1, {{"threshold", "75"}, {"is_poll_based", "false"}}),
       mt::MakeDefinition("dfw_heap", 31, 3, {{"threshold", "75"}, {"is_poll_based", "false"}})});
  const uint16_t port = ozn::testing::FreeTcpPort();
  files->settings.provider_endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  ozn::monitoring::DefaultMonitoringSettings() = files->settings;
  static auto* alarmsProvider = new mt::TestAlarmsProvider(port);
  mt::TestAlarmsProvider& provider = *alarmsProvider;
  AlarmManager::CreateInstance();

  // The first cycle registers the feature with what it saw, and sends nothing.
  device_->cpu = 80;
  Heaps("fwheap:HEAP,1048576,4194304\n");
  Cycles(1);
  auto feature = AlarmManager::GetInstance()->GetFeature(31);
  ASSERT_TRUE(feature);
  ASSERT_TRUE(feature->running());
  const auto instances = feature->Instances();
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances.at("dfw-cpu").instanceId, AlarmManager::MakeInstanceId(31, 1, 0));
  EXPECT_EQ(instances.at("fwheap").instanceId, AlarmManager::MakeInstanceId(31, 3, 1));
  EXPECT_EQ(feature->EventTypes().at(3).threshold, 75);
  ASSERT_TRUE(mt::WaitFor([&] { return Linked(feature->source()); }));
  EXPECT_EQ(provider.Count(), 0u);

  // Both at or over 75: raised. A heap seen later has no instance.
  Heaps("fwheap:HEAP,1048576,4194304\nlate:HEAP,0,4194304\n");
  Cycles(1);
  ASSERT_TRUE(provider.WaitForCount(2)) << provider.Count();
  EXPECT_TRUE(Monitor("late"));
  // The managers lower the CPU alarm's sensitivity: 80 is now under it.
  EventTypeCfgSampleChg change{1, false, 85};
  EXPECT_EQ(CLumoThresholdsQEV::cfgCb(&change, 1), 0);
  EXPECT_EQ(feature->EventTypes().at(1).threshold, 85);
  Heaps("");
  Cycles(1);
  ASSERT_TRUE(provider.WaitForCount(3)) << provider.Count();
  // The heap gone two cycles: its stale monitor clears its alarm. The CPU
  // alarm, cleared already, is not reported again.
  Cycles(1);
  ASSERT_TRUE(provider.WaitForCount(4)) << provider.Count();

  struct Seen {
    bool raised;
    std::string context;
  };
  std::vector<Seen> seen;
  for (const auto& r : provider.Reports()) {
    for (const auto& f : r.report.monitoring_event_feature_report()) {
      for (const auto& t : f.monitoring_event_type_status()) {
        for (const auto& i : t.monitoring_event_instance_status()) seen.push_back({i.status(), i.context()});
      }
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].raised);
  EXPECT_EQ(seen[0].context,
            "{\"system_resource_usage\":\"80\",\"system_usage_threshold\":\"75\",\"entity_id\":\"1f10\"}");
  EXPECT_TRUE(seen[1].raised);
  EXPECT_EQ(seen[1].context,
            "{\"heap_type\":\"fwheap\",\"system_resource_usage\":\"75\",\"system_usage_threshold\":\"75\","
            "\"entity_id\":\"1f31\"}");
  EXPECT_FALSE(seen[2].raised) << seen[2].context;
  EXPECT_NE(seen[2].context.find("\"system_usage_threshold\":\"85\""), std::string::npos);
  EXPECT_FALSE(seen[3].raised);
  EXPECT_EQ(seen[3].context,
            "{\"heap_type\":\"fwheap\",\"system_resource_usage\":\"0\",\"system_usage_threshold\":\"75\","
            "\"entity_id\":\"1f31\"}");
}

}  // namespace
}  // namespace ozn::exporter
