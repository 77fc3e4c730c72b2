#include "common/testing/hang_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/program_path.h"

extern "C" void ozn_testing_hang_report_anchor() {}

namespace ozn::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// gdb reading a large program's symbols under load is slow, but a gdb that
// itself hangs must not keep the report from ending.
constexpr auto kGdbLimit = 60s;
constexpr auto kGdbPoll = 100ms;
// Enough of a command line or a stat line to know the process by.
constexpr size_t kMaxProcFile = 4096;

std::chrono::seconds LimitFromEnvironment() {
  const char* v = std::getenv(kHangReportVar);
  if (v == nullptr || *v == '\0') return std::chrono::seconds(kDefaultHangReportS);
  char* end = nullptr;
  errno = 0;
  const long s = std::strtol(v, &end, 10);
  if (errno != 0 || *end != '\0' || s < 0) return std::chrono::seconds(kDefaultHangReportS);
  return std::chrono::seconds(s);
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits for gdb within kGdbLimit; kills it past that.
void Reap(pid_t pid, int out) {
  const auto deadline = Clock::now() + kGdbLimit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;  // ECHILD: a test reaped it
    if (Clock::now() >= deadline) {
      WriteAll(out, "*** gdb took too long; killed ***\n");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(kGdbPoll);
  }
}

// gdb attaches to `target` and writes every thread's stack to `out`.
void WriteStacks(int out, pid_t target) {
  const std::string gdb = FindOnPath("gdb");
  if (gdb.empty()) {
    WriteAll(out, "*** no gdb on PATH: no stacks ***\n");
    return;
  }
  const std::string pid = std::to_string(target);
  std::vector<std::string> argv = {gdb,  "-nx",  "-batch", "-iex", "set debuginfod enabled off",
                                   "-ex", "set pagination off", "-ex", "thread apply all bt", "-p", pid};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The child waits until it may trace us (where ptrace is limited to
  // ancestors) before it becomes gdb.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    WriteAll(out, std::string("*** pipe: ") + std::strerror(errno) + " ***\n");
    return;
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  sigset_t none;  // gdb must not inherit the watcher's blocked signals
  ::sigemptyset(&none);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls until the exec.
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(go[1]);
    char c;
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(go[0]);
  if (devnull >= 0) ::close(devnull);
  if (child < 0) {
    ::close(go[1]);
    WriteAll(out, std::string("*** fork: ") + std::strerror(errno) + " ***\n");
    return;
  }
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);  // fails harmlessly without such limits
  ::close(go[1]);
  Reap(child, out);
}

std::string ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxProcFile;) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The processes whose parent is this one, by their /proc/<pid>/stat.
std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const std::string stat = ReadSmallFile("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  std::sort(children.begin(), children.end());
  return children;
}

std::string CommandLine(pid_t pid) {
  std::string line = ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line.empty() ? "?" : line;
}

class HangReporter;
HangReporter* reporter = nullptr;  // the one registered, while it lives
thread_local bool is_watcher = false;
thread_local bool holds_for_fork = false;

class HangReporter : public ::testing::EmptyTestEventListener {
 public:
  explicit HangReporter(std::chrono::seconds limit) : limit_(limit) { reporter = this; }
  ~HangReporter() override {
    Stop();
    reporter = nullptr;
  }

  // Tests fork children that run on without exec. Such a child has no
  // watcher, so a lock the watcher held at the fork (the allocator's, the
  // thread registry's while it starts) would stay held there for good. A
  // fork therefore waits until the watcher is parked on mu_ or cv_, where it
  // holds nothing else, and keeps it there until the fork is done.
  void HoldForFork() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !busy_; });
    l.release();
    holds_for_fork = true;
  }
  void ReleaseAfterFork() {
    holds_for_fork = false;
    mu_.unlock();
  }

  void OnTestProgramStart(const ::testing::UnitTest&) override {
    if (limit_.count() == 0 || watcher_.joinable()) return;
    // Kept apart from fd 2, which a test may redirect while it hangs.
    out_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (out_ < 0) return;
    // The watcher takes no signals: one sent to the process (a test's own
    // SIGUSR1 that its other threads block to wait for) must not land here.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    {
      std::lock_guard<std::mutex> g(mu_);
      busy_ = true;  // until the new thread is parked
    }
    watcher_ = std::thread([this] {
      is_watcher = true;
      Watch();
    });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::lock_guard<std::mutex> g(mu_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    started_ = Clock::now();
    running_ = true;
    ++run_;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> g(mu_);
    running_ = false;
    cv_.notify_all();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { Stop(); }

 private:
  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      busy_ = false;
      cv_.notify_all();
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  void Watch() {
    std::unique_lock<std::mutex> l(mu_);
    SetBusy(false);
    while (!stop_) {
      if (!running_ || reported_ == run_) {
        cv_.wait(l);
        continue;
      }
      const uint64_t run = run_;
      if (cv_.wait_until(l, started_ + limit_, [&] { return stop_ || run_ != run || !running_; })) continue;
      reported_ = run;
      const std::string name = name_;
      SetBusy(true);
      l.unlock();
      Report(name);
      l.lock();
      SetBusy(false);
    }
    busy_ = true;  // the thread's own end, until Stop() has joined it
  }

  // Called with mu_ held.
  void SetBusy(bool busy) {
    busy_ = busy;
    if (!busy) cv_.notify_all();
  }

  void Report(const std::string& name) {
    WriteAll(out_, "\n*** " + name + " has run longer than " + std::to_string(limit_.count()) +
                       " s; the stacks of every thread follow ***\n");
    WriteStacks(out_, ::getpid());
    // A test waiting on a child that does not end shows only that wait.
    for (const pid_t child : ChildProcesses()) {
      WriteAll(out_, "*** child " + std::to_string(child) + ": " + CommandLine(child) + " ***\n");
      WriteStacks(out_, child);
    }
    WriteAll(out_, "*** end of the stacks of " + name + " ***\n");
  }

  const std::chrono::seconds limit_;
  int out_ = -1;
  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  Clock::time_point started_;
  bool running_ = false;
  bool stop_ = false;
  bool busy_ = false;      // the watcher runs without mu_: a fork must wait
  uint64_t run_ = 0;       // tests started so far
  uint64_t reported_ = 0;  // the run reported last
};

// The watcher's own forks (for gdb) hold nothing for themselves.
void PrepareFork() {
  if (reporter != nullptr && !is_watcher) reporter->HoldForFork();
}
void AfterFork() {
  if (holds_for_fork) reporter->ReleaseAfterFork();
}

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangReporter(LimitFromEnvironment()));
  ::pthread_atfork(PrepareFork, AfterFork, AfterFork);
  return true;
}();

}  // namespace
}  // namespace ozn::testing
