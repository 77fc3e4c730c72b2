// Captures the console copy of the log records written while it lives.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/logging/logger.h"

namespace ozn::metrics::testing {

// Googletest permits one stdout capture at a time, so two of these must not be active together.
class LogCapture {
 public:
  LogCapture() {
    oznLogConsoleOutput = true;
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    if (active_) Stop();
  }
  // Call at most once: clearing active_ keeps the destructor from ending the capture a second
  // time.
  std::string Stop() {
    active_ = false;
    oznLogConsoleOutput = false;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool active_ = true;
};

// Counts matches that do not overlap, so "aa" occurs once in "aaa". The needle must not be empty,
// because the search advances by its length.
inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Restores a log level when the test ends.
class ScopedLevel {
 public:
  // The old level is saved in the initializer list, before the body overwrites it.
  ScopedLevel(int32_t& variable, int32_t level) : variable_(variable), saved_(variable) {
    variable_ = level;
  }
  ~ScopedLevel() { variable_ = saved_; }

 private:
  int32_t& variable_;
  int32_t saved_;
};

class ScopedLoggerLevel {
 public:
  explicit ScopedLoggerLevel(int32_t level) : saved_(Logger::logLevel.load()) {
    Logger::logLevel = level;
  }
  ~ScopedLoggerLevel() { Logger::logLevel = saved_; }

 private:
  int32_t saved_;
};

}  // namespace ozn::metrics::testing
