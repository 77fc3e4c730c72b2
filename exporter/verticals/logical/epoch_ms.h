// Milliseconds since the epoch from the system clock, as the verticals
// stamp their messages. The clock is a setting so that a failed read can be
// shown.
#pragma once

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace ozn::exporter {

using ClockRead = int (*)(timeval*);

inline int SystemClock(timeval* tv) { return ::gettimeofday(tv, nullptr); }
inline ClockRead verticalClock = SystemClock;

// False, with errno set by the clock, when it cannot be read.
inline bool EpochMs(int64_t* out) {
  timeval tv{};
  if (verticalClock(&tv) != 0) return false;
  *out = int64_t(tv.tv_sec) * 1000 + int64_t(tv.tv_usec) / 1000;
  return true;
}

// The text of the last clock failure.
inline std::string ClockError() { return std::strerror(errno); }

}  // namespace ozn::exporter
