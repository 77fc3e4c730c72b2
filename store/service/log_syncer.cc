#include "store/service/log_syncer.h"

#include <utility>

namespace ozn::velkdb {

LogSyncer::LogSyncer(DbAccess& db, Synced synced) : db_(db), synced_(std::move(synced)), thread_([this] { Run(); }) {}

LogSyncer::~LogSyncer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LogSyncer::Request(uint64_t mark) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mark <= wanted_) return;
    wanted_ = mark;
  }
  wake_.notify_one();
}

void LogSyncer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || wanted_ > done_; });
    if (stop_) return;
    const uint64_t mark = wanted_;
    lock.unlock();
    const DbStatus status = db_.SyncLog();
    // After a failed sync only the reports speak: what a later sync says of
    // the writes before the failure is not to be trusted.
    if (!status.ok()) failed_ = true;
    if (!failed_) durable_.store(mark, std::memory_order_release);
    synced_(mark, status);
    lock.lock();
    done_ = mark;
  }
}

}  // namespace ozn::velkdb
