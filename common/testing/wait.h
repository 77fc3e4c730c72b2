// Polls a condition until it holds or a time-out passed, for tests that
// watch another thread or process.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ozn::testing {

// True once `ready` held; its last answer after `timeout`.
inline bool Eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(step);
  }
  return ready();
}

}  // namespace ozn::testing
