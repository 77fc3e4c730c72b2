/*
 * Drives a real TaskThread with small tasks that record what ran and what was deleted, covering
 * order, draining on stop, throwing and null tasks, and a thread that was not started. Results
 * written on the task thread are compared after Join, which makes them visible to the test thread
 * without a lock.
 */
#include "exporter/aggsvc/base/task_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/base/exception.h"
#include "exporter/aggsvc/base/mpa_message_task.h"

namespace ozn::exporter {
namespace {

// Shared by the tasks of one test, which hold a reference to it, so it is declared before the
// TaskThread and outlives the tasks still queued there.
struct Journal {
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<int> destroyed{0};
};

class RecordTask : public Runnable {
 public:
  RecordTask(Journal& journal, int id, bool throws = false) : journal_(journal), id_(id), throws_(throws) {}
  // Counts the deletion whether or not the task ran, which shows that refused and dropped tasks
  // are freed.
  ~RecordTask() override { ++journal_.destroyed; }
  void Run() override {
    {
      std::lock_guard<std::mutex> lock(journal_.mutex);
      journal_.ran.push_back(id_);
    }
    // Thrown after the id is recorded, so a failing task still shows up in ran.
    if (throws_) throw std::runtime_error("task failed");
  }

 private:
  Journal& journal_;
  int id_;
  bool throws_;
};

// Holds the task thread inside a task until released.
class GateTask : public Runnable {
 public:
  explicit GateTask(std::atomic<bool>& open) : open_(open) {}
  void Run() override {
    while (!open_) std::this_thread::yield();
  }

 private:
  std::atomic<bool>& open_;
};

TEST(TaskThread, RunsAcceptedTasksInOrderAndDrainsOnStop) {
  Journal journal;
  std::atomic<bool> open{false};
  TaskThread thread;
  thread.Start();
  // The gate keeps the tasks behind it pending until open is set, so the stop request is certain
  // to come while work is queued.
  thread.AddTask(new GateTask(open));
  for (int i = 0; i < 10; ++i) thread.AddTask(new RecordTask(journal, i, i == 3));
  thread.RequestStop();
  thread.AddTask(new RecordTask(journal, 99));  // refused after the stop request
  open = true;
  thread.Join();
  EXPECT_EQ(journal.ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Ten tasks that ran, task 3 included although it threw, plus the refused task 99.
  EXPECT_EQ(journal.destroyed, 11);
}

TEST(TaskThread, ThrowingTaskIsLoggedAndTheNextRuns) {
  testing::LogCapture capture(OZN_ERROR);
  Journal journal;
  TaskThread thread;
  thread.Start();
  thread.AddTask(new RecordTask(journal, 1, true));
  thread.AddTask(new RecordTask(journal, 2));
  thread.AddTask(nullptr);
  thread.RequestStop();
  thread.Join();
  std::string text = capture.Stop();
  EXPECT_EQ(journal.ran, (std::vector<int>{1, 2}));
  EXPECT_NE(text.find("errorCode=\"MPA10070\""), std::string::npos) << text;
  EXPECT_NE(text.find("threw exception"), std::string::npos) << text;
  EXPECT_NE(text.find("got null task"), std::string::npos) << text;
}

TEST(TaskThread, IdleStopReturnsAndUnstartedThreadDropsItsQueue) {
  {
    TaskThread idle;
    EXPECT_EQ(idle.GetThreadId(), UINT32_MAX);
    idle.Start();
    EXPECT_THROW(idle.Start(), Exception);
    idle.RequestStop();
    idle.Join();
  }
  Journal journal;
  {
    TaskThread never;
    never.AddTask(new RecordTask(journal, 1));
    // Join refuses a thread that was not started; the queued task is then deleted, not run, as the
    // scope ends.
    EXPECT_THROW(never.Join(), Exception);
  }
  EXPECT_TRUE(journal.ran.empty());
  EXPECT_EQ(journal.destroyed, 1);
}

class RecordingSender : public MpaMessageSender {
 public:
  bool SendMsgToMpaWrapper(const std::string& payload, const std::string& type, const std::string& correlation_id,
                           const std::string& routing_key) override {
    sent.push_back(payload + "|" + type + "|" + correlation_id + "|" + routing_key);
    return true;
  }
  std::vector<std::string> sent;
};

TEST(TaskThread, MessageTasksReachTheSenderInOrder) {
  RecordingSender sender;
  TaskThread thread;
  thread.Start();
  thread.AddTask(new MpaMessageTask(sender, "a", "T1", "c1", "r1"));
  // An empty payload is still sent.
  thread.AddTask(new MpaMessageTask(sender, "", "T2", "c2", "r2"));
  thread.RequestStop();
  thread.Join();
  EXPECT_EQ(sender.sent, (std::vector<std::string>{"a|T1|c1|r1", "|T2|c2|r2"}));
}

}  // namespace
}  // namespace ozn::exporter
