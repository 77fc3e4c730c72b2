#include "common/framework/work_group.h"

#include <limits>

#include "common/logging/logger.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace ozn {
namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

boost::intrusive_ptr<WorkGroup>& GlobalGroup() {
  static boost::intrusive_ptr<WorkGroup> group;
  return group;
}
std::mutex global_mutex;

}  // namespace

WorkGroup::WorkGroup(std::string name, metrics::MetricRegistry& registry, int maxQueueLength)
    : name_(std::move(name)),
      max_queue_length_(maxQueueLength),
      queue_length_(registry, "work_group/queue/length"),
      enqueue_freq_(registry, "work_group/queue/enqueue_freq"),
      dequeue_freq_(registry, "work_group/queue/dequeue_freq"),
      queued_time_(registry, "work_group/item/queued_time"),
      processing_time_(registry, "work_group/item/processing_time"),
      idle_count_(registry, "work_group/thread/idle_count") {}

WorkGroup::~WorkGroup() {
  // The last reference must not go on one of our own workers; Stop refuses
  // that and a destructor cannot recover, so it ends the process.
  try {
    Stop();
  } catch (...) {
    ::ozn::LogExceptionAndAbort("WorkGroup::~WorkGroup", "errorCode:CMNLIB9999", "ozn-core",
                                std::numeric_limits<int32_t>::max());
  }
}

void WorkGroup::Start(int threadCount) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_count_ = threadCount;
    running_ = true;
  }
  for (int i = 0; i < threadCount; ++i) {
    threads_.create_thread([this] { Run(); });
  }
}

bool WorkGroup::IsOverflow() const {
  return max_queue_length_ != -1 &&
         queue_.size() >= static_cast<size_t>(std::max(max_queue_length_, 0));
}

bool WorkGroup::ScheduleWorkItem(boost::shared_ptr<WorkItem> item) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsOverflow()) return false;
  item->queued_time_ = SteadyNanos();
  queue_.push_back(std::move(item));
  ++*queue_length_;
  ++*enqueue_freq_;
  if (idle_threads_.load() > 0) work_.notify_one();
  return true;
}

bool WorkGroup::OnOwnWorker() const { return threads_.is_this_thread_in(); }

void WorkGroup::Stop() {
  if (OnOwnWorker()) {
    throw std::logic_error("WorkGroup " + name_ + ": Stop called from one of its own workers");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    work_.notify_all();
  }
  threads_.join_all();
}

void WorkGroup::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      boost::shared_ptr<WorkItem> item = queue_.front();
      int64_t now = SteadyNanos();
      queue_.pop_front();
      --*queue_length_;
      ++*dequeue_freq_;
      queued_time_->update(static_cast<unsigned long>((now - item->queued_time_) / 1000));
      lock.unlock();
      {
        metrics::LatencyStopwatchT<metrics::LatencyCounterT<metrics::latency_aggregators>> watch(
            processing_time_.get());
        item->Process();
      }
      lock.lock();
      item.reset();
    } else if (running_) {
      ++idle_threads_;
      ++*idle_count_;
      work_.wait(lock);
      --idle_threads_;
      --*idle_count_;
      continue;
    }
    if (queue_.empty() && !running_) return;
  }
}

void FrameWorkInit(metrics::MetricRegistry& registry) {
  boost::intrusive_ptr<WorkGroup> group(new WorkGroup("framework", registry, -1));
  boost::intrusive_ptr<WorkGroup> previous;
  {
    std::lock_guard<std::mutex> lock(global_mutex);
    previous = GlobalGroup();
    GlobalGroup() = group;
  }
  previous.reset();  // stops and drains it when it was the last reference
  group->Start(10);
}

void FrameWorkCleanup() {
  boost::intrusive_ptr<WorkGroup> group;
  {
    std::lock_guard<std::mutex> lock(global_mutex);
    group = GlobalGroup();
  }
  if (!group) return;
  // Items drained by the stop may still look the group up and hand it more
  // work, so it stays the global group until it has stopped.
  group->Stop();
  boost::intrusive_ptr<WorkGroup> released;
  {
    std::lock_guard<std::mutex> lock(global_mutex);
    released.swap(GlobalGroup());
  }
}

WorkGroup* GetGlobalWorkGroup() {
  std::lock_guard<std::mutex> lock(global_mutex);
  return GlobalGroup().get();
}

}  // namespace ozn
