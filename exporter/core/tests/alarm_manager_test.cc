// Alarm features through the event-monitoring client, reported to a test
// alarms provider on loopback.
#include "exporter/core/alarm_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/reporting_mgr.h"
#include "rpc/monitoring/settings.h"
#include "rpc/monitoring/tests/monitoring_fixture.h"

namespace ozn::exporter {
namespace {

namespace mt = ozn::monitoring::testing;

// The alarm manager and its features live as long as the process: a round
// of --gtest_repeat (or another order) finds them from the first round.
constexpr const char* kNeedsOwnProcess = "the process-wide alarm manager is from an earlier test of this process";
bool manager_used = false;
bool feature_31_used = false;

TEST(AlarmManager, InstanceIdsAndRegistration) {
  EXPECT_EQ(AlarmManager::MakeInstanceId(31, 1, 0), 0x1F10);
  EXPECT_EQ(AlarmManager::MakeInstanceId(31, 3, 1), 0x1F31);
  EXPECT_EQ(AlarmManager::MakeInstanceId(31, 3, 2), 0x1F32);
  if (manager_used) GTEST_SKIP() << kNeedsOwnProcess;
  manager_used = true;
  EXPECT_EQ(AlarmManager::GetInstance(), nullptr);
  EXPECT_TRUE(AlarmManager::CreateInstance());
  EXPECT_FALSE(AlarmManager::CreateInstance());
  AlarmManager& manager = *AlarmManager::GetInstance();
  FeatureConfig first{40, nullptr, {{1, {1, false, 10}}}};
  FeatureConfig second{40, nullptr, {{2, {2, false, 20}}}};
  auto feature = manager.RegisterFeature(first);
  EXPECT_EQ(manager.RegisterFeature(second), feature) << "the second configuration is ignored";
  EXPECT_EQ(feature->EventTypes().count(2), 0u);
  EXPECT_FALSE(feature->RegisterInstance(1, "a"));
  EXPECT_TRUE(feature->RegisterInstance(1, "a"));
  EXPECT_EQ(feature->InstanceCount(), 1);
  for (int i = 1; i < 256; ++i) feature->RegisterInstance(1, "i" + std::to_string(i));
  feature->RegisterInstance(1, "wraps");
  EXPECT_EQ(feature->Instances().at("wraps").instanceId, AlarmManager::MakeInstanceId(40, 1, 0));
  // Not running: nothing is sent.
  EXPECT_FALSE(feature->UpdateStatus(1, "a", "", true));
  EXPECT_FALSE(feature->UpdateStatus(1, "a", "", uint16_t(50)));
  manager.UpdateEventCfg(40, 1, true, 0x10050);
  EXPECT_TRUE(feature->EventTypes().at(1).isDisabled);
  EXPECT_EQ(feature->EventTypes().at(1).threshold, 0x50);
}

int32_t NoConfig(EventTypeCfgSampleChg*, int32_t) { return 0; }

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

TEST(AlarmManager, RaisesAndClearsThroughTheMonitoringClient) {
  // Its event source would still report to the earlier test's provider.
  if (feature_31_used) GTEST_SKIP() << kNeedsOwnProcess;
  manager_used = feature_31_used = true;
  mt::MonitoringFiles files({mt::MakeDefinition("usage", 31, 1), mt::MakeDefinition("link", 31, 3)});
  const uint16_t port = ozn::testing::FreeTcpPort();
  files.settings.provider_endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  ozn::monitoring::DefaultMonitoringSettings() = files.settings;
  mt::TestAlarmsProvider provider(port);

  AlarmManager::CreateInstance();
  auto feature = AlarmManager::GetInstance()->RegisterFeature(
      FeatureConfig{31, NoConfig, {{1, {1, false, 75}}, {3, {3, false, 0}}}});
  feature->RegisterInstance(1, "cpu");
  feature->RegisterInstance(3, "vmnic0");
  feature->Run();
  ASSERT_TRUE(feature->running());
  ASSERT_TRUE(mt::WaitFor([&] { return Linked(feature->source()); }));

  // Readers copy the tables while the updates run.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (const auto& [name, instance] : feature->Instances()) (void)instance.isRaised;
      (void)feature->EventTypes();
    }
  });
  EXPECT_TRUE(feature->UpdateStatus(3, "vmnic0", "\"nic\":\"vmnic0\",", true));
  EXPECT_FALSE(feature->UpdateStatus(1, "vmnic0", "", true)) << "another event type";
  EXPECT_TRUE(feature->UpdateStatus(1, "cpu", "\"system_resource_usage\":\"80\"", uint16_t(80)));
  EXPECT_TRUE(feature->UpdateStatus(1, "cpu", "\"system_resource_usage\":\"74\"", uint16_t(74)));
  AlarmManager::GetInstance()->UpdateEventCfg(31, 1, true, 75);
  EXPECT_FALSE(feature->UpdateStatus(1, "cpu", "\"system_resource_usage\":\"99\"", uint16_t(99)));
  done = true;
  reader.join();

  ASSERT_TRUE(provider.WaitForCount(3)) << provider.Count();
  const auto reports = provider.Reports();
  ASSERT_EQ(reports.size(), 3u);
  auto instance = [&](size_t i) {
    return reports[i].report.monitoring_event_feature_report(0).monitoring_event_type_status(0)
        .monitoring_event_instance_status(0);
  };
  EXPECT_EQ(reports[0].report.monitoring_event_feature_report(0).source_id(), "OZN_EXPORTER");
  EXPECT_TRUE(instance(0).status());
  EXPECT_EQ(instance(0).context(), "{\"nic\":\"vmnic0\",\"entity_id\":\"1f31\"}");
  EXPECT_TRUE(instance(1).status());
  EXPECT_EQ(instance(1).context(),
            "{\"system_resource_usage\":\"80\",\"system_usage_threshold\":\"75\",\"entity_id\":\"1f10\"}");
  EXPECT_FALSE(instance(2).status());
  EXPECT_FALSE(feature->Instances().at("cpu").isRaised);
}

}  // namespace
}  // namespace ozn::exporter
