#include "common/framework/work_group.h"

#include "common/core/timer.h"
#include "common/metrics/owner.h"
#include "common/testing/wait.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <stdexcept>
#include <vector>

namespace ozn {
namespace {

// A registry as a daemon has it after start-up, without a report timer.
class MetricRegistry : public metrics::MetricRegistry {
 public:
  MetricRegistry() {
    metrics::MetricRegistryOptions options;
    options.report_at_shutdown = false;
    init(timers_, options, make_owner(new metrics::Publishers), {});
  }

 private:
  NoopTimerFactory timers_;
};

class FunctionItem : public WorkItem {
 public:
  explicit FunctionItem(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Process() override { fn_(); }

 private:
  std::function<void()> fn_;
};

boost::shared_ptr<WorkItem> Item(std::function<void()> fn) {
  return boost::make_shared<FunctionItem>(std::move(fn));
}

unsigned long QueueLength(MetricRegistry& registry) {
  metrics::Metric<metrics::UnitCounterT<unsigned long>> length(registry, "work_group/queue/length");
  return length->current_data().as<metrics::aggregation::value_last>().last;
}

unsigned long IdleWorkers(MetricRegistry& registry) {
  metrics::Metric<metrics::UnitCounterT<unsigned long>> idle(registry, "work_group/thread/idle_count");
  return idle->current_data().as<metrics::aggregation::value_last>().last;
}

unsigned long Samples(MetricRegistry& registry, const char* path) {
  metrics::Metric<metrics::FrequencyCounter> freq(registry, path);
  return freq->current_data().as<metrics::aggregation::sample_num>().num;
}

TEST(WorkGroup, QueueBounds) {
  struct Case {
    int max;
    int given;
    int accepted;
  };
  for (Case c : {Case{0, 3, 0}, Case{-1, 50, 50}, Case{2, 3, 2}}) {
    SCOPED_TRACE(c.max);
    MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("bounded", registry, c.max));
    int accepted = 0;
    for (int i = 0; i < c.given; ++i) accepted += group->ScheduleWorkItem(Item([] {}));
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(QueueLength(registry), static_cast<unsigned long>(c.accepted));
  }
}

TEST(WorkGroup, FullQueueAcceptsAgainOnceAWorkerTakesAnItem) {
  MetricRegistry registry;
  boost::intrusive_ptr<WorkGroup> group(new WorkGroup("bounded", registry, 2));
  std::promise<void> taken, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(group->ScheduleWorkItem(Item([&] {
    taken.set_value();
    released.wait();
  })));
  ASSERT_TRUE(group->ScheduleWorkItem(Item([] {})));
  EXPECT_FALSE(group->ScheduleWorkItem(Item([] {})));
  group->Start(1);
  taken.get_future().wait();
  // The running item no longer counts as queued.
  EXPECT_EQ(QueueLength(registry), 1u);
  EXPECT_TRUE(group->ScheduleWorkItem(Item([] {})));
  release.set_value();
  group->Stop();
  EXPECT_EQ(QueueLength(registry), 0u);
  EXPECT_EQ(Samples(registry, "work_group/queue/enqueue_freq"), 3u);
  EXPECT_EQ(Samples(registry, "work_group/queue/dequeue_freq"), 3u);
}

TEST(WorkGroup, StopDrainsInOrderAndLaterItemsNeverRun) {
  MetricRegistry registry;
  std::vector<int> order;
  std::mutex order_mutex;
  boost::weak_ptr<WorkItem> late_item;
  bool late_ran = false;
  {
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("drain", registry, -1));
    for (int i = 0; i < 20; ++i) {
      group->ScheduleWorkItem(Item([&, i] {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(i);
      }));
    }
    group->Start(1);
    group->Stop();
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
    auto late = Item([&] { late_ran = true; });
    late_item = late;
    EXPECT_TRUE(group->ScheduleWorkItem(late));
    EXPECT_FALSE(late_item.expired());
  }
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(late_item.expired());
}

TEST(WorkGroup, TwoGroupsShareTheRegistryValuesAndRunConcurrently) {
  MetricRegistry registry;
  boost::intrusive_ptr<WorkGroup> a(new WorkGroup("a", registry, -1));
  boost::intrusive_ptr<WorkGroup> b(new WorkGroup("b", registry, -1));
  a->Start(4);
  b->Start(4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    (i % 2 ? a : b)->ScheduleWorkItem(Item([&] { ++ran; }));
  }
  a->Stop();
  b->Stop();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(Samples(registry, "work_group/queue/dequeue_freq"), 200u);
}

TEST(WorkGroup, StopFromOwnWorkerIsRefused) {
  MetricRegistry registry;
  boost::intrusive_ptr<WorkGroup> group(new WorkGroup("self", registry, -1));
  group->Start(2);
  std::promise<std::string> result;
  group->ScheduleWorkItem(Item([&] {
    try {
      group->Stop();
      result.set_value("returned");
    } catch (const std::logic_error& e) {
      result.set_value("refused");
    }
  }));
  EXPECT_EQ(result.get_future().get(), "refused");
  group->Stop();
}

TEST(WorkGroup, WrongValueTypeAtAKeyFailsConstruction) {
  MetricRegistry registry;
  metrics::Metric<metrics::FrequencyCounter> squatter(registry, "work_group/queue/length");
  EXPECT_ANY_THROW(WorkGroup("clash", registry, -1));
}

TEST(FrameWork, InitTwiceKeepsOneGlobalGroup) {
  MetricRegistry registry;
  EXPECT_EQ(GetGlobalWorkGroup(), nullptr);
  FrameWorkInit(registry);
  boost::intrusive_ptr<WorkGroup> first(GetGlobalWorkGroup());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "framework");
  FrameWorkInit(registry);
  WorkGroup* second = GetGlobalWorkGroup();
  EXPECT_NE(second, first.get());
  std::promise<void> ran;
  second->ScheduleWorkItem(Item([&] { ran.set_value(); }));
  ran.get_future().wait();
  first.reset();  // the replaced group stops here
  FrameWorkCleanup();
  EXPECT_EQ(GetGlobalWorkGroup(), nullptr);
  FrameWorkCleanup();
}

TEST(FrameWork, ItemsDrainedByCleanupStillFindTheGlobalGroup) {
  MetricRegistry registry;
  FrameWorkInit(registry);
  ASSERT_TRUE(ozn::testing::Eventually([&] { return IdleWorkers(registry) == 10; }));
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  WorkGroup* seen = nullptr;
  std::atomic<bool> follow_up_ran{false};
  GetGlobalWorkGroup()->ScheduleWorkItem(Item([&] {
    started.set_value();
    released.wait();
    seen = GetGlobalWorkGroup();
    if (seen != nullptr) seen->ScheduleWorkItem(Item([&] { follow_up_ran = true; }));
  }));
  started.get_future().wait();
  std::thread cleanup([] { FrameWorkCleanup(); });
  // The stop is under way once the nine idle workers have left.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return IdleWorkers(registry) == 0; }));
  release.set_value();
  cleanup.join();
  EXPECT_NE(seen, nullptr);
  EXPECT_TRUE(follow_up_ran.load());
  EXPECT_EQ(GetGlobalWorkGroup(), nullptr);
}

}  // namespace
}  // namespace ozn
