// Named pools of worker threads sharing one FIFO queue of work items, and the
// process-wide "framework" group that client libraries run their loops on.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "common/core/ref_counted.h"
#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/metrics/registry.h"

namespace ozn {

class WorkItem {
 public:
  virtual ~WorkItem() = default;
  // Must catch its own exceptions: the group runs it without a handler.
  virtual void Process() = 0;

 private:
  friend class WorkGroup;
  int64_t queued_time_ = 0;  // steady-clock ns, stamped on acceptance
};

// Runs one member function of a counted object.
template <typename T>
class WorkItemImpl : public WorkItem {
 public:
  using Method = void (T::*)();
  WorkItemImpl(const boost::intrusive_ptr<T>& object, Method method)
      : method_(method), object_(object) {}
  void Process() override { ((*object_).*method_)(); }

 private:
  Method method_;
  boost::intrusive_ptr<T> object_;
};

class WorkGroup : public RefCounted<WorkGroup, IRefCountable> {
 public:
  // maxQueueLength -1: unbounded. Throws when one of the group's metric keys
  // already holds a value of another type.
  WorkGroup(std::string name, metrics::MetricRegistry& registry, int maxQueueLength);
  ~WorkGroup() override;

  void Start(int threadCount);
  // Accepts (true) unless the queue is full; the running flag is not
  // consulted, so items given after Stop are kept but never run.
  bool ScheduleWorkItem(boost::shared_ptr<WorkItem> item);
  // Drains the queue and joins the workers. Throws std::logic_error when
  // called on one of the group's own workers, which would wait for itself.
  void Stop();

  const std::string& name() const { return name_; }

 protected:
  bool IsOverflow() const;  // queue mutex held
  void Run();

 private:
  bool OnOwnWorker() const;

  std::string name_;
  int thread_count_ = 0;
  int max_queue_length_;
  bool running_ = false;
  std::atomic<int32_t> idle_threads_{0};
  std::deque<boost::shared_ptr<WorkItem>> queue_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  mutable boost::thread_group threads_;

  metrics::Metric<metrics::UnitCounterT<unsigned long>> queue_length_;
  metrics::Metric<metrics::FrequencyCounter> enqueue_freq_;
  metrics::Metric<metrics::FrequencyCounter> dequeue_freq_;
  metrics::Metric<metrics::LatencyCounterT<metrics::latency_aggregators>> queued_time_;
  metrics::Metric<metrics::LatencyCounterT<metrics::latency_aggregators>> processing_time_;
  metrics::Metric<metrics::UnitCounterT<unsigned long>> idle_count_;
};

// The process provider hands its registry here once it exists; until then
// callers pass the registry they own.
void FrameWorkInit(metrics::MetricRegistry& registry);
void FrameWorkCleanup();
WorkGroup* GetGlobalWorkGroup();

}  // namespace ozn
