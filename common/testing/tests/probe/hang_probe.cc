// Test cases for the hang report's test: one hangs on purpose (two threads,
// each parked in a function of its own name), one ends in time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::mutex mu;
std::condition_variable never;

// Not inlined, so that their names show in the stacks.
__attribute__((noinline)) void SecondThreadParksForever() {
  std::unique_lock<std::mutex> l(mu);
  never.wait(l, [] { return false; });
}

__attribute__((noinline)) void MainThreadJoinsForever(std::thread& t) {
  t.join();
  asm volatile("");
}

TEST(HangProbe, Hangs) {
  std::thread t(SecondThreadParksForever);
  MainThreadJoinsForever(t);
}

TEST(HangProbe, EndsInTime) { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

}  // namespace
