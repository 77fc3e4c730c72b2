// The report queue and its worker: the reporters' order, draining at
// destruction, a failing reporter, and reports that keep their record.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "monitoring_fixture.h"
#include "rpc/monitoring/library_log_level.h"
#include "rpc/monitoring/reporting_mgr.h"

namespace {

using namespace std::chrono_literals;
using namespace ozn::monitoring;
using namespace ozn::monitoring::testing;
using ozn::testing::CountOf;

// The threshold is the one value that varies; the tests use it as a tag to see which record a
// report carries.
ConfigPtr MakeConfig(int32_t threshold) {
  return boost::make_shared<Config>(5, "src", "key", "down", "up", false, "port", "1", "0", "ev", "type", 3, "feat",
                                    boost::none, false, true, false, 1, "act", 1, 1, 100, "warning", false, false,
                                    false, threshold);
}

// Seven reports are queued: one before StartWith, one after it and five in the loop. With 20 ms
// spent on each in the first hook, most are still waiting when the block ends, so a count of seven
// shows that the destructor drains the queue.
TEST(ReportingMgr, EveryReporterSeesTheReportsInOrderAndDestructionDrainsTheQueue) {
  ProviderHolder none;
  auto first = boost::make_shared<RecordingReporter>();
  auto second = boost::make_shared<RecordingReporter>();
  std::vector<std::string> order;
  std::mutex order_mutex;
  // The sleep makes the order telling: if the second reporter did not wait for the first, its
  // entry would come earlier. The hooks capture `order` and its mutex by reference, so both are
  // declared before the manager and outlive its worker.
  first->hook = [&](const ReportedEventPtr& r) {
    // Not a wait: a slow first reporter.
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back(std::string("first ") + (r->status ? "on" : "off"));
  };
  second->hook = [&](const ReportedEventPtr& r) {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back(std::string("second ") + (r->status ? "on" : "off"));
  };
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  {
    ReportingMgr mgr(none);
    // Queued before the reporters exist: held back until they do.
    mgr.ReportEvent(Entity(1), MakeConfig(1), true, "ctx");
    // Not a wait: the report must stay queued meanwhile.
    std::this_thread::sleep_for(50ms);
    mgr.StartWith({first, second});
    mgr.ReportEvent(Entity(1), MakeConfig(2), false, "");
    for (int i = 0; i < 5; ++i) mgr.ReportEvent(Entity(2), MakeConfig(3), true, "");
  }
  // The manager is gone by now and its worker with it, so `order` can be read without the mutex.
  const std::string lines = log.Stop();
  ASSERT_EQ(first->Count(), 7u);
  ASSERT_EQ(second->Count(), 7u);
  // Guards the four index reads below. They show that one report passes through both reporters
  // before the next is taken up.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "first on");
  EXPECT_EQ(order[1], "second on");
  EXPECT_EQ(order[2], "first off");
  EXPECT_EQ(order[3], "second off");
  auto reports = first->Reports();
  EXPECT_EQ(reports[0]->feature_context, "ctx");
  // Each report keeps the record it was queued with.
  EXPECT_EQ(reports[0]->config->threshold, 1);
  EXPECT_EQ(reports[1]->config->threshold, 2);
  EXPECT_EQ(CountOf(lines, "ReportingWorker started"), 1u) << lines;
  EXPECT_EQ(CountOf(lines, "Reporting worker interrupted"), 1u) << lines;
}

// The hook throws before its reporter records anything, and `after`, next in the list, does not
// get that report either.
TEST(ReportingMgr, AReporterThatThrowsEndsTheWorkerForGood) {
  ProviderHolder none;
  auto failing = boost::make_shared<RecordingReporter>();
  auto after = boost::make_shared<RecordingReporter>();
  failing->hook = [](const ReportedEventPtr&) { throw std::runtime_error("reporter broke"); };
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  {
    ReportingMgr mgr(none);
    mgr.StartWith({failing, after});
    mgr.ReportEvent(Entity(1), MakeConfig(1), true, "");
    // Waiting for the message makes sure the worker has already failed when the second report is
    // queued. That report must neither reach a reporter nor keep the destructor from returning.
    ASSERT_TRUE(log.WaitFor("Reporting manager failure: reporter broke"));
    mgr.ReportEvent(Entity(1), MakeConfig(1), false, "");
  }
  const std::string lines = log.Stop();
  EXPECT_EQ(after->Count(), 0u);
  // A worker that had carried on would fail again on the second report and log this twice.
  EXPECT_EQ(CountOf(lines, "Reporting manager failure: reporter broke. No events will be reported"), 1u) << lines;
}

// Neither manager is given reporters, so both workers are still held back when destruction begins.
// The second also has a report queued, which must not make its destructor hang. Each worker logs
// its end once, hence two messages.
TEST(ReportingMgr, DestructionWithAnEmptyQueueEndsTheWorker) {
  ProviderHolder none;
  ozn::testing::LogCapture log(ozn::OZN_INFO);
  { ReportingMgr idle(none); }
  { ReportingMgr never_started(none); never_started.ReportEvent(Entity(1), MakeConfig(1), true, ""); }
  const std::string lines = log.Stop();
  EXPECT_EQ(CountOf(lines, "Reporting worker interrupted"), 2u) << lines;
}

}  // namespace
