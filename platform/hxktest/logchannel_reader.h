// A collector for a host's log channel in tests: connects to
// <root>/logchannel/NAME and gathers what the channel hands out.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hxk::testing {

class LogChannelReader {
 public:
  // Connects at once; connected() tells whether that worked.
  LogChannelReader(const std::filesystem::path& root, const std::string& name);
  ~LogChannelReader();
  LogChannelReader(const LogChannelReader&) = delete;
  LogChannelReader& operator=(const LogChannelReader&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Every byte received so far.
  std::string text();
  // The complete lines received so far (without their line feeds).
  std::vector<std::string> lines();
  // Waits until at least n complete lines arrived; false at the time-out.
  bool WaitLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void Run();
  int fd_ = -1;
  int stopFd_ = -1;
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

}  // namespace hxk::testing
