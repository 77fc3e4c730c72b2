// The alarm through the event-monitoring client, reported to a test alarms
// provider on loopback.
#include "flowexport/flow_exporter_alarm.h"

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "rpc/monitoring/alarms_provider_communicator.h"
#include "rpc/monitoring/event_source.h"
#include "rpc/monitoring/reporting_mgr.h"
#include "rpc/monitoring/settings.h"
#include "rpc/monitoring/tests/monitoring_fixture.h"

namespace {

namespace mt = ozn::monitoring::testing;

// Tells whether the provider reporter behind this opaque handle has its stub, that is, a channel
// to send on. The first provider reporter found decides; with none the answer is false.
bool Linked(EventSourceHandle* handle) {
  auto* source = reinterpret_cast<ozn::monitoring::EventSource*>(handle);
  for (const auto& reporter : source->reporting().reporters()) {
    if (auto* link = dynamic_cast<ozn::monitoring::ProviderReporter*>(reporter.get())) {
      return bool(link->communicator().stub());
    }
  }
  return false;
}

TEST(FlowExporterAlarm, TimedOutDeliveriesRaiseAndDeliveriesClear) {
  FlowExporterAlarm detached(nullptr);
  // Without an alarm manager even a time-out must leave the alarm clear.
  detached.OnDelivery(FlowExporterAlarm::kMessageTimedOut);
  EXPECT_FALSE(detached.Raised());

  mt::MonitoringFiles files({mt::MakeDefinition(FlowExporterAlarm::kInstance, 9, 7)});
  const uint16_t port = ozn::testing::FreeTcpPort();
  // The endpoint and settings have to be in place before CreateInstance, so that the client
  // reports to the provider on this port.
  files.settings.provider_endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  ozn::monitoring::DefaultMonitoringSettings() = files.settings;
  mt::TestAlarmsProvider provider(port);
  ozn::exporter::AlarmManager::CreateInstance();
  FlowExporterAlarm alarm(ozn::exporter::AlarmManager::GetInstance());
  auto feature = ozn::exporter::AlarmManager::GetInstance()->GetFeature(FlowExporterAlarm::kFeatureId);
  ASSERT_TRUE(feature && feature->running());
  // Reports sent before the link exists might not arrive, which would upset the count of six
  // below.
  ASSERT_TRUE(mt::WaitFor([&] { return Linked(feature->source()); }));

  // A refused message (not a time-out) says nothing of the link.
  alarm.OnDelivery(-191);
  EXPECT_FALSE(alarm.Raised());
  // Each time-out code must raise the alarm by itself, and a successful delivery must clear it
  // again.
  for (const int code : {FlowExporterAlarm::kMessageTimedOut, FlowExporterAlarm::kOperationTimedOut,
                         FlowExporterAlarm::kRequestTimedOut}) {
    alarm.OnDelivery(code);
    EXPECT_TRUE(alarm.Raised()) << code;
    alarm.OnDelivery(0);
    EXPECT_FALSE(alarm.Raised()) << code;
  }
  // Three codes with a raise and a clear each make six reports. The exact count also shows that
  // the refused message sent none.
  ASSERT_TRUE(provider.WaitForCount(6)) << provider.Count();
  const auto reports = provider.Reports();
  ASSERT_EQ(reports.size(), 6u);
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& feature_report = reports[i].report.monitoring_event_feature_report(0);
    EXPECT_EQ(feature_report.source_id(), "OZN_EXPORTER");
    const auto& instance = feature_report.monitoring_event_type_status(0).monitoring_event_instance_status(0);
    // Raises and clears alternate, so even positions carry a set status and odd ones a cleared
    // status.
    EXPECT_EQ(instance.status(), i % 2 == 0) << i;
  }

  // The managers can switch the event type off.
  EventTypeCfgSampleChg off{FlowExporterAlarm::kEventType, true, 0};
  EXPECT_EQ(FlowExporterAlarm::ConfigCallback(&off, 1), 0);
  EXPECT_TRUE(feature->EventTypes().at(FlowExporterAlarm::kEventType).isDisabled);
}

}  // namespace
