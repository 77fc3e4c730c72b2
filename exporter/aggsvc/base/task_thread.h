// A thread with a queue of tasks, run one at a time in the order accepted.
// Used as: construct, Start, AddTask any number of times, RequestStop, Join,
// delete. Tasks accepted before RequestStop all run; later ones are refused.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "exporter/aggsvc/base/thread.h"

namespace ozn::exporter {

class TaskThread : public Thread {
 public:
  TaskThread();
  // Deletes the tasks still queued without running them.
  ~TaskThread() override;

  void Run() override;
  // Takes ownership; a null task or a task offered after RequestStop is
  // dropped.
  void AddTask(Runnable* task);
  void RequestStop();

 private:
  using Queue = std::deque<std::unique_ptr<Runnable>>;

  void Cancel() override { RequestStop(); }
  void RunBatch(Queue& batch);

  uint32_t stop_ = 0;
  std::unique_ptr<Queue> queue_;
};

}  // namespace ozn::exporter
