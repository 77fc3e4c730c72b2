#include "platform/hxk/src/stream_writer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace hxk {

namespace {
// Held bytes past which a logger waits for the writer.
constexpr size_t kMaxHeld = size_t{4} << 20;
// A batch is written once it has this many bytes or its first line is this
// old: a burst of lines costs a wake-up and a write per batch, not per line.
constexpr size_t kBatchBytes = size_t{64} << 10;
constexpr auto kBatchAge = std::chrono::milliseconds(1);

// All of [data, data + n) on fd unless it fails for good.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= size_t(w);
  }
}
}  // namespace

StreamWriter::StreamWriter(int fd) : fd_(fd) {}

StreamWriter::~StreamWriter() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StreamWriter::line(std::string_view prefix, std::string_view text) {
  std::unique_lock<std::mutex> lk(mu_);
  progress_.wait(lk, [&] { return held_.size() < kMaxHeld; });
  const size_t before = held_.size();
  held_.append(prefix).append(": ").append(text).push_back('\n');
  appended_ += held_.size() - before;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // The writer sleeps until a batch starts, and then until it is full.
  if ((before == 0 && idle_) || (before < kBatchBytes && held_.size() >= kBatchBytes)) work_.notify_one();
}

void StreamWriter::flush() {
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t target = appended_;
  if (written_ >= target) return;
  ++flushing_;
  work_.notify_one();
  progress_.wait(lk, [&] { return written_ >= target; });
  --flushing_;
}

void StreamWriter::run() {
  // The process's signals are for its own threads, whichever started this;
  // a write to a stream nobody reads any more still ends it, as before.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::string batch;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    idle_ = true;
    work_.wait(lk, [&] { return stop_ || !held_.empty(); });
    idle_ = false;
    if (held_.empty()) return;  // stopping with nothing left
    work_.wait_for(lk, kBatchAge, [&] { return stop_ || flushing_ > 0 || held_.size() >= kBatchBytes; });
    batch.swap(held_);
    lk.unlock();
    WriteAll(fd_, batch.data(), batch.size());
    lk.lock();
    written_ += batch.size();
    batch.clear();
    progress_.notify_all();
  }
}

}  // namespace hxk
