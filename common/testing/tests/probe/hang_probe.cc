// Test cases for the hang report's test: one hangs on purpose (two threads,
// each parked in a function of its own name), one waits for a child that
// hangs, one ends in time.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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

__attribute__((noinline)) void ChildParksForever() {
  for (;;) ::pause();
}

__attribute__((noinline)) void MainThreadWaitsForChild(pid_t child) {
  ::waitpid(child, nullptr, 0);
  asm volatile("");
}

TEST(HangProbe, ChildHangs) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ChildParksForever();
  }
  MainThreadWaitsForChild(child);
}

// Whether a thread of this process has a child: the report's gdb, here.
bool HasChild() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string first;
    if (children >> first) return true;
  }
  return false;
}

// Waits until the report runs (its gdb is there), then forks.
TEST(HangProbe, ForksWhileReported) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!HasChild()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no report began";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  static constexpr char kForked[] = "*** forked ***\n";
  ASSERT_EQ(::write(2, kForked, sizeof kForked - 1), static_cast<ssize_t>(sizeof kForked - 1));
  ::waitpid(child, nullptr, 0);
}

TEST(HangProbe, EndsInTime) { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

}  // namespace
