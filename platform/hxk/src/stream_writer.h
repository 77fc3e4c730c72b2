// A host's lines on a descriptor (its stderr), written by a thread of the
// writer's own: whoever logs only appends to a buffer, and the thread writes
// what gathered in one call. A line is not lost nor reordered; it reaches
// the descriptor up to a millisecond or so after it was logged, and flush()
// waits until everything appended so far is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hxk {

class StreamWriter {
 public:
  explicit StreamWriter(int fd);
  // Writes what is still held before it returns.
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Appends "prefix: text\n". Waits while too much is held unwritten: a
  // descriptor nobody drains stalls the logger, as a direct write would.
  void line(std::string_view prefix, std::string_view text);
  void flush();

 private:
  void run();

  const int fd_;
  std::mutex mu_;
  std::condition_variable work_, progress_;
  std::string held_;
  uint64_t appended_ = 0, written_ = 0;  // bytes, over the writer's life
  int flushing_ = 0;  // callers of flush() waiting
  bool idle_ = false, stop_ = false;  // idle_: the writer waits for a first line
  std::thread thread_;  // started by the first line
};

}  // namespace hxk
