// Event types and their instances: the window and the raise and clear rule,
// the two sampling modes, deletion, configuration changes and what reaches
// the reporters.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "monitoring_fixture.h"
#include "rpc/monitoring/event_logger.h"
#include "rpc/monitoring/event_type.h"
#include "rpc/monitoring/library_log_level.h"
#include "rpc/monitoring/reporting_mgr.h"

namespace {

using namespace ozn::monitoring;
using namespace ozn::monitoring::testing;
using ozn::testing::CountOf;

boost::shared_ptr<Config> MakeConfig(uint8_t samples, uint8_t sensitivity, bool poll = true, bool disabled = false,
                                     boost::optional<std::string> delta = boost::none) {
  return boost::make_shared<Config>(5, "src", "key", "down", "up", false, "port", "1", "0", "ev", "type", 3, "feat",
                                    delta, disabled, poll, false, 1, "act", samples, 1, sensitivity, "warning", false,
                                    false, false, 42);
}

class EventTypeTest : public ::testing::Test {
 protected:
  EventTypeTest() { reporting_.StartWith({reporter_}); }

  boost::shared_ptr<EventType> Type(const ConfigPtr& config) {
    auto type = boost::make_shared<EventType>(3, callback_, reporting_, logger_);
    type->UpdateEventConfig(config, false);
    return type;
  }
  // Statuses of the reports, once `count` of them arrived.
  std::vector<bool> Statuses(size_t count) {
    EXPECT_TRUE(WaitFor([&] { return reporter_->Count() >= count; }));
    std::vector<bool> statuses;
    for (const auto& r : reporter_->Reports()) statuses.push_back(r->status);
    return statuses;
  }

  std::vector<std::vector<EventTypeCfgSampleChg>> calls_;
  ConfigCallback callback_ = [this](EventTypeCfgSampleChg* records, int32_t count) {
    calls_.emplace_back(records, records + count);
    return 0;
  };
  ProviderHolder no_provider_;
  EventLogger logger_;
  boost::shared_ptr<RecordingReporter> reporter_ = boost::make_shared<RecordingReporter>();
  ReportingMgr reporting_{no_provider_};
};

TEST_F(EventTypeTest, TheWindowRaisesAndClearsBySensitivity) {
  struct Case {
    uint8_t samples, sensitivity;
    std::vector<bool> feed;
    std::vector<bool> reports;
  } cases[] = {
      // T = 2: raised at the third sample, cleared at the fifth (K = 1).
      {4, 50, {true, false, true, false, false}, {true, false}},
      // T = 1: every change of value raises or clears.
      {1, 100, {true, true, false, true}, {true, false, true}},
      // T = 0: the first sample raises, none clears.
      {5, 10, {false, false, true, false}, {true}},
      // T = 3 of 3: a single false sample clears.
      {3, 100, {true, true, true, false, true}, {true, false}},
  };
  uint8_t entity = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.samples) << "/" << int(c.sensitivity));
    const size_t before = reporter_->Count();
    auto type = Type(MakeConfig(c.samples, c.sensitivity));
    ++entity;
    for (bool sample : c.feed) EXPECT_EQ(type->SetEventInstanceSample(Entity(entity), sample, ""), 0);
    auto statuses = Statuses(before + c.reports.size());
    EXPECT_EQ(std::vector<bool>(statuses.begin() + before, statuses.end()), c.reports);
  }
}

TEST_F(EventTypeTest, InterruptSamplesWaitForTheTimer) {
  auto type = Type(MakeConfig(2, 100, false));
  type->SetEventInstanceSample(Entity(1), true, "");
  type->SetEventInstanceSample(Entity(1), false, "");
  type->SetEventInstanceSample(Entity(1), true, "");
  bool raised = true;
  std::string context;
  ASSERT_TRUE(type->GetEventInstanceStatus(Entity(1), raised, context));
  EXPECT_FALSE(raised);
  // Each tick puts the latest status once into the window of two.
  type->UpdateEntitiesWithLastVal(true);
  type->GetEventInstanceStatus(Entity(1), raised, context);
  EXPECT_FALSE(raised);
  type->UpdateEntitiesWithLastVal(true);
  EXPECT_EQ(Statuses(1), std::vector<bool>{true});
}

TEST_F(EventTypeTest, ContextsDeletionAndFullReports) {
  auto type = Type(MakeConfig(1, 100));
  type->SetEventInstanceSample(Entity(1), true, "{\"a\": 1}");
  // An empty context keeps the earlier one.
  type->SetEventInstanceSample(Entity(1), false, "");
  type->SetEventInstanceSample(Entity(1), true, "");
  type->SetEventInstanceSample(Entity(2), false, "{\"b\": 2}");
  ASSERT_EQ(Statuses(3).size(), 3u);
  type->ReportAll();
  ASSERT_EQ(Statuses(5).size(), 5u);
  // Deleting the raised entity clears it with its context; an unknown one
  // and a never-raised one send nothing.
  std::deque<boost::uuids::uuid> gone{Entity(1), Entity(9), Entity(2)};
  type->UpdateDeletedEntities(gone);
  auto reports = reporter_->Reports();
  ASSERT_TRUE(WaitFor([&] { return reporter_->Count() == 6; }));
  reports = reporter_->Reports();
  for (size_t i : {0u, 1u, 2u}) EXPECT_EQ(reports[i]->feature_context, "{\"a\": 1}") << i;
  // ReportAll goes in entity order with the last reported states.
  EXPECT_EQ(reports[3]->entity_id, Entity(1));
  EXPECT_TRUE(reports[3]->status);
  EXPECT_EQ(reports[4]->entity_id, Entity(2));
  EXPECT_FALSE(reports[4]->status);
  EXPECT_EQ(reports[4]->feature_context, "{\"b\": 2}");
  EXPECT_EQ(reports[5]->entity_id, Entity(1));
  EXPECT_FALSE(reports[5]->status);
  EXPECT_EQ(reports[5]->feature_context, "{\"a\": 1}");
  bool raised;
  std::string context;
  EXPECT_FALSE(type->GetEventInstanceStatus(Entity(1), raised, context));
  EXPECT_FALSE(type->GetEventInstanceStatus(Entity(2), raised, context));
}

TEST_F(EventTypeTest, ConfigurationChanges) {
  auto type = Type(MakeConfig(8, 10));
  type->SetEventInstanceSample(Entity(1), true, "");
  ASSERT_EQ(Statuses(1).size(), 1u);
  EXPECT_TRUE(calls_.empty());
  // A new window size forgets every instance without a report.
  type->UpdateEventConfig(MakeConfig(4, 100), true);
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].size(), 1u);
  EXPECT_EQ(calls_[0][0].eventTypeId, 3);
  EXPECT_EQ(calls_[0][0].threshold, 42);
  bool raised;
  std::string context;
  EXPECT_FALSE(type->GetEventInstanceStatus(Entity(1), raised, context));
  // Disabled: samples are accepted and ignored.
  type->UpdateEventConfig(MakeConfig(4, 100, true, true), true);
  EXPECT_TRUE(calls_.back()[0].isDisabled);
  EXPECT_EQ(type->SetEventInstanceSample(Entity(2), true, "{}"), 0);
  EXPECT_FALSE(type->GetEventInstanceStatus(Entity(2), raised, context));
  // Not a wait: no report may follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reporter_->Count(), 1u);
}

TEST_F(EventTypeTest, EverySampleIsLoggedWhenTheTypeAsksForIt) {
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  auto type = Type(MakeConfig(4, 100, true, true, std::string("info")));
  type->SetEventInstanceSample(Entity(1), true, "{\"x\": \"y\"}");
  type->SetEventInstanceSample(Entity(1), false, "");
  const std::string lines = log.Stop();
  EXPECT_EQ(CountOf(lines, "eventState=\"On\" eventFeatureName=\"feat\" eventSev=\"warning\" eventType=\"type\"] "
                           "Context report: {\"x\": \"y\"}"),
            1u)
      << lines;
  EXPECT_EQ(CountOf(lines, "eventState=\"Off\" eventFeatureName=\"feat\" eventSev=\"warning\" eventType=\"type\"] "
                           "Context report: \"\""),
            1u)
      << lines;
}

}  // namespace
