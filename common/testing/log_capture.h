// Captures the logger's console copy of the records written while it lives.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/core/library_log_level.h"
#include "common/logging/logger.h"
#include "common/testing/wait.h"

namespace ozn::testing {

// Sets an integer log level for the scope (a library's own level, say).
class ScopedLevel {
 public:
  ScopedLevel(int32_t& variable, int32_t level) : variable_(variable), saved_(LoadLogLevel(variable)) {
    StoreLogLevel(variable_, level);
  }
  ~ScopedLevel() { StoreLogLevel(variable_, saved_); }
  ScopedLevel(const ScopedLevel&) = delete;
  ScopedLevel& operator=(const ScopedLevel&) = delete;

 private:
  int32_t& variable_;
  int32_t saved_;
};

// Sets the process-wide logger level for the scope.
class ScopedLoggerLevel {
 public:
  explicit ScopedLoggerLevel(int32_t level) : saved_(Logger::logLevel.load()) {
    Logger::logLevel = level;
  }
  ~ScopedLoggerLevel() { Logger::logLevel = saved_; }
  ScopedLoggerLevel(const ScopedLoggerLevel&) = delete;
  ScopedLoggerLevel& operator=(const ScopedLoggerLevel&) = delete;

 private:
  int32_t saved_;
};

// Occurrences of `needle` in `text`, without overlaps.
inline size_t CountOf(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// gtest prints its failures on stdout, which a capture holds: this copies
// each failure to the stdout the capture took over, as it happens, so that
// it shows even when the test never gets to the end of the capture.
class FailurePassThrough : public ::testing::EmptyTestEventListener {
 public:
  explicit FailurePassThrough(int fd) : fd_(fd) {}

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    failed_ = true;
    std::string text;
    if (result.file_name() != nullptr) {
      text += result.file_name();
      if (result.line_number() >= 0) text += ":" + std::to_string(result.line_number());
      text += ": ";
    }
    text += "Failure\n";
    text += result.message();
    text += "\n";
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }

  bool failed() const { return failed_.load(); }

 private:
  int fd_;
  std::atomic<bool> failed_{false};
};

// Create it before any thread that logs is started; one at a time. The
// console copy goes to a file of the capture's own, which Text() reads while
// the capture goes on. gtest's failures written meanwhile reach the real
// stdout as well, and what was captured follows them once the capture ends.
class LogCapture {
 public:
  // Captures at the levels in force.
  LogCapture() { Start(); }
  // Also lowers the process level and the common runtime's level to `level`
  // until Stop().
  explicit LogCapture(int32_t level)
      : process_level_(Logger::logLevel.load()), library_level_(LoadLogLevel(core::library_log_level)) {
    Logger::logLevel = level;
    StoreLogLevel(core::library_log_level, level);
    Start();
  }
  ~LogCapture() {
    if (active_) Stop();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far; the capture goes on.
  std::string Text() const {
    std::cout.flush();
    std::fflush(stdout);
    std::string text;
    if (file_ < 0) return text;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  // Waits until `needle` was logged `count` times.
  bool WaitFor(std::string_view needle, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return Eventually([&] { return CountOf(Text(), needle) >= count; }, timeout);
  }

  // Everything logged so far; ends the capture and restores the levels.
  // After a failure, what was captured is replayed on the real stdout.
  std::string Stop() {
    std::string text = Text();
    active_ = false;
    bool failed = false;
    if (pass_through_ != nullptr) {
      ::testing::UnitTest::GetInstance()->listeners().Release(pass_through_);
      failed = pass_through_->failed();
      delete pass_through_;
      pass_through_ = nullptr;
    }
    if (saved_stdout_ >= 0) {
      ::dup2(saved_stdout_, STDOUT_FILENO);
      ::close(saved_stdout_);
      saved_stdout_ = -1;
    }
    if (failed) std::cout << "--- captured ---\n" << text << "--- end of capture ---" << std::endl;
    if (file_ >= 0) {
      ::close(file_);
      file_ = -1;
    }
    oznLogConsoleOutput = console_;
    if (process_level_) Logger::logLevel = *process_level_;
    if (library_level_) StoreLogLevel(core::library_log_level, *library_level_);
    return text;
  }

 private:
  void Start() {
    console_ = oznLogConsoleOutput.load();
    std::cout.flush();
    std::fflush(stdout);
    char name[] = "/tmp/ozn-log-capture-XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ >= 0) {
      ::unlink(name);
      saved_stdout_ = ::dup(STDOUT_FILENO);
      ::dup2(file_, STDOUT_FILENO);
      if (saved_stdout_ >= 0) {
        pass_through_ = new FailurePassThrough(saved_stdout_);
        ::testing::UnitTest::GetInstance()->listeners().Append(pass_through_);
      }
    }
    oznLogConsoleOutput = true;
  }

  bool active_ = true;
  bool console_ = false;
  int file_ = -1;
  int saved_stdout_ = -1;
  FailurePassThrough* pass_through_ = nullptr;  // owned by gtest while appended
  std::optional<int32_t> process_level_;
  std::optional<int32_t> library_level_;
};

}  // namespace ozn::testing
