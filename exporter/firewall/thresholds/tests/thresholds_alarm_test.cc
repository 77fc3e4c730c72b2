// The whole road of the thresholds: their profile from the store through
// the exporter's profile service, the readings on the manual clock, and
// alarm feature 31 through the exporter's alarm manager to a test alarms
// provider. A program of its own: the feature's event source and the
// process-wide thresholds root live as long as the process, so the provider
// they report to does too.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/testing/ports.h"
#include "exporter/core/velkdb_client_exporter.h"
#include "exporter/firewall/thresholds/tests/readings_fixture.h"
#include "fw_thresholds/thresholds_service.h"
#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/reporting_mgr.h"
#include "rpc/monitoring/tests/monitoring_fixture.h"
#include "store/client/tests/client_test_support.h"
#include "store/client/tests/fake_store.h"
#include "upm/tests/upm_test_support.h"

namespace ozn::exporter {
namespace {

using testing::ReadingsTest;
namespace mt = ozn::monitoring::testing;
namespace pb = talvor::ozn::velkdb;
using ozn::velkdb::testing::Eventually;
using ozn::velkdb::testing::FakeStore;

struct Seen {
  bool raised;
  std::string context;
};

std::vector<Seen> SeenReports(mt::TestAlarmsProvider& provider) {
  std::vector<Seen> seen;
  for (const auto& r : provider.Reports()) {
    for (const auto& f : r.report.monitoring_event_feature_report()) {
      for (const auto& t : f.monitoring_event_type_status()) {
        for (const auto& i : t.monitoring_event_instance_status()) seen.push_back({i.status(), i.context()});
      }
    }
  }
  return seen;
}

// The root made by the exporter's start on the profile service, which takes
// the thresholds profile of the transport node from a store.
class StoreChainTest : public ReadingsTest {
 protected:
  void Start(CLumoThresholdsManager::Wiring wiring) override {
    holder_->provider().RunAsync(1);
    root_manager_ = StartLumoThresholds(service_, holder_, std::move(wiring));
    ASSERT_EQ(root_manager_, CLumoThresholdsManager::GetInstance());
    holder_->client()->Start();
    ASSERT_TRUE(store_.WaitFor([](const FakeStore& s) { return !s.monitors.empty(); }));
    ASSERT_TRUE(PushThresholds(50, 60));
    ASSERT_TRUE(Eventually([&] { return root_manager_->config()->fullSyncDone.load(); }));
  }
  void TearDown() override { holder_->provider().StopAndWait(); }

  // The node's thresholds profile, set anew in one transaction.
  bool PushThresholds(int64_t cpu, int64_t mem) {
    pb::ProfileMsg profile = ozn::upm::testing::Profile(100, pb::DFW_THRESHOLDS, 1, {});
    *profile.mutable_applied_to()->add_transport_node() = ozn::upm::testing::Uuid(5);
    for (auto [type, value] : {std::pair{pb::THRESHOLD_TYPE_CPU, cpu}, std::pair{pb::THRESHOLD_TYPE_HEAP_MEM, mem}}) {
      auto* entry = profile.mutable_dfw_thresholds_profile()->add_threshold();
      entry->set_threshold_type(type);
      entry->set_threshold_value(value);
    }
    pb::MonitorResponseMsg message;
    if (!last_) *message.add_object() = ozn::upm::testing::TransportNode(5);
    *message.add_object() = ozn::upm::testing::ProfileSet(profile, last_ ? &*last_ : nullptr);
    message.mutable_transaction()->set_transaction_end(true);
    last_ = profile;
    return store_.Push(0, message);
  }
  ThresholdPair Pair() {
    ThresholdPair pair;
    root_manager_->thresholds()->GetThresholds(pair);
    return pair;
  }

  FakeStore store_;
  std::shared_ptr<VelkDbClientExporter> holder_ = std::make_shared<VelkDbClientExporter>(store_.endpoint());
  CDFWUPMService service_;
  std::optional<pb::ProfileMsg> last_;
};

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

TEST_F(StoreChainTest, ProfileReadingsAndAlarm31) {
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
  // The store's profile is in before the first cycle.
  EXPECT_EQ(Pair().cpu, 50u);
  EXPECT_EQ(Pair().mem, 60u);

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

  std::vector<Seen> seen = SeenReports(provider);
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

  // The monitors follow the profile's thresholds: CPU at 80 over 50 for the
  // tolerance's ten cycles raises; the heap back at 75 over 60 raises its
  // alarm at once and its monitor after ten cycles.
  Heaps("fwheap:HEAP,1048576,4194304\n");
  Cycles(6);
  ASSERT_TRUE(Monitor("dfw-cpu"));
  EXPECT_EQ(Monitor("dfw-cpu")->thresholdVal, 50u);
  EXPECT_TRUE(Monitor("dfw-cpu")->raised);
  ASSERT_TRUE(Monitor("fwheap"));
  EXPECT_FALSE(Monitor("fwheap")->raised);
  ASSERT_TRUE(provider.WaitForCount(5)) << provider.Count();
  Cycles(4);
  EXPECT_EQ(Monitor("fwheap")->thresholdVal, 60u);
  EXPECT_TRUE(Monitor("fwheap")->raised);
  // A new profile in the store lifts the CPU threshold over the value: the
  // monitor clears at once.
  ASSERT_TRUE(PushThresholds(90, 60));
  ASSERT_TRUE(Eventually([&] { return Pair().cpu == 90; }));
  EXPECT_EQ(Monitor("dfw-cpu")->thresholdVal, 90u);
  EXPECT_FALSE(Monitor("dfw-cpu")->raised);
  // The heap emptied: its alarm clears at once, its monitor after ten cycles.
  Heaps("fwheap:HEAP,4194304,4194304\n");
  Cycles(9);
  EXPECT_TRUE(Monitor("fwheap")->raised);
  Cycles(1);
  EXPECT_FALSE(Monitor("fwheap")->raised);
  ASSERT_TRUE(provider.WaitForCount(6)) << provider.Count();
  seen = SeenReports(provider);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_TRUE(seen[4].raised);
  EXPECT_NE(seen[4].context.find("\"heap_type\":\"fwheap\",\"system_resource_usage\":\"75\""), std::string::npos);
  EXPECT_FALSE(seen[5].raised);
  EXPECT_NE(seen[5].context.find("\"system_resource_usage\":\"0\""), std::string::npos);
}

}  // namespace
}  // namespace ozn::exporter
