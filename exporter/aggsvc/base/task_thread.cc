/*
 * Runs queued tasks on one thread, with the inherited mutex guarding queue_ and stop_. Producers
 * append under the lock and signal; Run swaps the whole queue out, releases the lock and runs that
 * batch, so accepting a task does not wait for a running one. A stop request is looked at just
 * when the queue is empty, which is why accepted tasks drain first.
 */
#include "exporter/aggsvc/base/task_thread.h"

#include <cxxabi.h>

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

TaskThread::TaskThread() : Thread(true, nullptr, 0), queue_(std::make_unique<Queue>()) {}

TaskThread::~TaskThread() = default;

void TaskThread::AddTask(Runnable* raw) {
  // Owned before the checks, so a refused task is deleted on return.
  std::unique_ptr<Runnable> task(raw);
  if (!task) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("TaskThread [%p] got null task\n", static_cast<void*>(this));
    return;
  }
  Lock();
  if (stop_ == 1) {
    AGG_LOG(OZN_DEBUG).put("TaskThread already stopped and it should not accept task anymore\n");
    Unlock();
    return;
  }
  queue_->push_back(std::move(task));
  Signal();
  AGG_LOG(OZN_DEBUG).put("TaskThread [%p] got task [%p]\n", static_cast<void*>(this), static_cast<void*>(raw));
  Unlock();
}

void TaskThread::RequestStop() {
  Lock();
  stop_ = 1;
  Signal();
  AGG_LOG(OZN_DEBUG).put("TaskThread [%p] is requested to stop\n", static_cast<void*>(this));
  Unlock();
}

void TaskThread::Run() {
  AGG_LOG(OZN_DEBUG).put("TaskThread [%p] starts processing tasks\n", static_cast<void*>(this));
  auto spare = std::make_unique<Queue>();
  for (;;) {
    Lock();
    bool stopping = false;
    // The loop also covers wakeups that leave the queue empty.
    while (queue_->empty()) {
      if (stop_ != 0) {
        stopping = true;
        break;
      }
      Wait(0);
    }
    // Leaves with the mutex held; the Unlock after the loop releases it.
    if (stopping) break;
    // Producers append to the empty spare while this thread runs the batch.
    queue_.swap(spare);
    Unlock();
    RunBatch(*spare);
  }
  Unlock();
  AGG_LOG(OZN_DEBUG).put("TaskThread [%p] stopped processing tasks\n", static_cast<void*>(this));
}

void TaskThread::RunBatch(Queue& batch) {
  while (!batch.empty()) {
    std::unique_ptr<Runnable> task = std::move(batch.front());
    batch.pop_front();
    void* self = this;
    void* id = task.get();
    AGG_LOG(OZN_DEBUG).put("TaskThread [%p] is going to run task [%p]\n", self, id);
    try {
      task->Run();
    } catch (abi::__forced_unwind&) {
      // glibc cancels a thread by unwinding it with this exception, and swallowing it would abort
      // the process.
      throw;
    } catch (...) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA10070").put("TaskThread [%p] : task [%p] threw exception\n", self, id);
    }
    AGG_LOG(OZN_DEBUG).put("TaskThread [%p] is deleting task [%p]\n", self, id);
  }
}

}  // namespace ozn::exporter
