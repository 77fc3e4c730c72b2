// Syncs the database log on a thread of its own, so that the dispatcher goes
// on committing while a sync runs. Writes that returned before a request are
// durable once a sync reporting that request's mark (or a later one) ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "store/server/db_access.h"

namespace ozn::velkdb {

class LogSyncer {
 public:
  // Runs on the syncer's thread after each sync with the highest mark it
  // covers; marks arrive in increasing order.
  using Synced = std::function<void(uint64_t mark, const DbStatus& status)>;

  LogSyncer(DbAccess& db, Synced synced);
  // Waits for a sync in progress; requests not yet started are dropped.
  ~LogSyncer();
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;

  // Asks for a sync of every write made before this call; `mark` grows with
  // each request. Requests made while a sync runs share the next one.
  void Request(uint64_t mark);

  // The highest mark that a successful sync covered; read from any thread,
  // it lets a busy dispatcher answer before the report of that sync reaches it.
  uint64_t durable() const { return durable_.load(std::memory_order_acquire); }

 private:
  void Run();

  DbAccess& db_;
  Synced synced_;
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t wanted_ = 0;
  uint64_t done_ = 0;
  std::atomic<uint64_t> durable_{0};
  bool failed_ = false;  // the syncer's thread only
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ozn::velkdb
