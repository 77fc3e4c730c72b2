// The module's log line for tests and fuzz targets that link parts of the
// module without its log channels: each line is formatted and kept in a
// sink, under a lock where another thread logs too.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace gnl2test {

inline void KeepLogLine(std::vector<std::string>* sink, std::mutex* mu, const char* fmt, va_list ap) {
  char msg[512];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  if (sink == nullptr) return;
  std::unique_lock<std::mutex> lock;
  if (mu != nullptr) lock = std::unique_lock<std::mutex>(*mu);
  sink->emplace_back(msg);
}

}  // namespace gnl2test

// Defines GNL2_LogLine keeping its lines in `sink` (a pointer, or nullptr to
// drop them), locking `mu` (a pointer or nullptr).
#define GNL2_TEST_LOG_LINE(sink, mu)                                                                          \
  void GNL2_LogLine(hxk_LogHandle, int, bool, bool, HXK_ReturnStatus, const char*, int, const char* fmt, ...) { \
    va_list ap;                                                                                               \
    va_start(ap, fmt);                                                                                        \
    gnl2test::KeepLogLine(sink, mu, fmt, ap);                                                                 \
    va_end(ap);                                                                                               \
  }
