// Captures the logger's console copy of the records written while it lives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/library_log_level.h"
#include "common/logging/logger.h"

namespace ozn::testing {

// Sets an integer log level for the scope (a library's own level, say).
class ScopedLevel {
 public:
  ScopedLevel(int32_t& variable, int32_t level) : variable_(variable), saved_(variable) {
    variable_ = level;
  }
  ~ScopedLevel() { variable_ = saved_; }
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

// Create it before any thread that logs is started; one at a time.
class LogCapture {
 public:
  // Captures at the levels in force.
  LogCapture() { Start(); }
  // Also lowers the process level and the common runtime's level to `level`
  // until Stop().
  explicit LogCapture(int32_t level)
      : process_level_(Logger::logLevel.load()), library_level_(core::library_log_level) {
    Logger::logLevel = level;
    core::library_log_level = level;
    Start();
  }
  ~LogCapture() {
    if (active_) Stop();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far; ends the capture and restores the levels.
  std::string Stop() {
    active_ = false;
    std::cout.flush();
    std::fflush(stdout);
    std::string text = ::testing::internal::GetCapturedStdout();
    oznLogConsoleOutput = console_;
    if (process_level_) Logger::logLevel = *process_level_;
    if (library_level_) core::library_log_level = *library_level_;
    return text;
  }

 private:
  void Start() {
    console_ = oznLogConsoleOutput.load();
    oznLogConsoleOutput = true;
    ::testing::internal::CaptureStdout();
  }

  bool active_ = true;
  bool console_ = false;
  std::optional<int32_t> process_level_;
  std::optional<int32_t> library_level_;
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

}  // namespace ozn::testing
