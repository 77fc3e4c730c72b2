// The test-support library: child processes end as told and nothing of a
// temp dir stays behind.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/hang_report.h"
#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "common/testing/manual_timer.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"

namespace ozn::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunProcessTest, PassesStdinAndEnvAndKeepsStreamsApart) {
  ProcessOptions options;
  options.stdin_data = std::string(1 << 20, 'x');  // more than a pipe holds
  options.env = {{"OZN_PROBE", "a b;$(c)"}};
  const ProcessResult r = RunProcess(
      {"sh", "-c", "wc -c; printf '%s' \"$OZN_PROBE\" >&2; exit 3"}, options);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "1048576\n");
  EXPECT_EQ(r.err, "a b;$(c)");
}

TEST(RunProcessTest, ArgumentsAreNotInterpretedAndCwdIsSet) {
  const ProcessResult r = RunProcess({"echo", "$HOME", "a;b", "*"});
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_EQ(r.out, "$HOME a;b *\n");
  ProcessOptions options;
  options.cwd = "/usr";
  EXPECT_EQ(OutputOrFail({"pwd"}, options), "/usr\n");
}

TEST(RunProcessTest, KillsAtTheTimeLimitAndReportsSignals) {
  ProcessOptions options;
  options.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  // The grandchild sleep keeps the pipes open: the whole group must go.
  const ProcessResult slow = RunProcess({"sh", "-c", "sleep 30 & sleep 30"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.signal, SIGKILL);

  const ProcessResult killed = RunProcess({"sh", "-c", "kill -TERM $$"});
  EXPECT_FALSE(killed.timed_out);
  EXPECT_EQ(killed.signal, SIGTERM);

  const ProcessResult missing = RunProcess({"/nonexistent/ozn-no-such-program"});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
}

TEST(HaveTest, FindsProgramsOnPathAndRunsNoNameAsShell) {
  EXPECT_TRUE(Have("sh"));
  EXPECT_FALSE(Have("ozn-no-such-program"));
  // A name that a shell would split into a second command that succeeds.
  EXPECT_FALSE(Have("ozn-no-such-program || true"));
  EXPECT_FALSE(Have(""));
}

TEST(SubprocessTest, TalksToARunningChildAndKillsIt) {
  Subprocess cat({"cat"});
  ASSERT_TRUE(cat.started()) << cat.error();
  ASSERT_TRUE(cat.Write("hello\n"));
  EXPECT_TRUE(cat.WaitForOutput("hello", 10s)) << cat.out();
  EXPECT_FALSE(cat.Wait(50ms));
  EXPECT_TRUE(cat.running());
  cat.Kill();
  ASSERT_TRUE(cat.Wait(10s));
  EXPECT_EQ(cat.signal(), SIGKILL);

  Subprocess done({"sh", "-c", "read line; echo got $line; exit 4"});
  done.Write("x\n");
  done.CloseStdin();
  ASSERT_TRUE(done.Wait(10s));
  EXPECT_EQ(done.exit_code(), 4);
  EXPECT_EQ(done.out(), "got x\n");
}

TEST(SubprocessTest, StderrToAFileNeverBlocksAChildNobodyReads) {
  TempDir dir("stderr");
  ProcessOptions options;
  options.stderr_path = dir.file("child.err");
  const std::string marker = dir.file("finished");
  // More than a pipe holds, and nobody pumps while it writes.
  Subprocess child({"sh", "-c", "head -c 1048576 /dev/zero >&2; : > \"$0\"", marker}, options);
  ASSERT_TRUE(child.started()) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  ASSERT_TRUE(child.Wait(10s));
  EXPECT_EQ(std::filesystem::file_size(options.stderr_path), 1048576u);
  EXPECT_EQ(child.err(), "");

  options.stderr_path = dir.file("no/such/folder/err");
  Subprocess refused({"true"}, options);
  EXPECT_FALSE(refused.started());
  EXPECT_NE(refused.error().find("no/such/folder/err"), std::string::npos) << refused.error();
}

TEST(TempDirTest, RemovesTheTreeEvenWithoutRights) {
  std::filesystem::path kept;
  {
    TempDir dir("ozn-testing");
    kept = dir.path();
    EXPECT_EQ(kept.filename().string().rfind("ozn-testing-", 0), 0u);
    EXPECT_EQ(dir.Write("a/b/f", "data"), (dir / "a/b/f").string());
    EXPECT_EQ(ReadFile(dir.file("a/b/f")), "data");
    ::chmod((dir / "a/b").c_str(), 0);
    ::chmod((dir / "a").c_str(), 0500);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_THROW(ReadFile(kept / "a"), std::runtime_error);
}

TEST(HexTest, RoundTripsAndRejectsBadText) {
  EXPECT_EQ(ToHex(std::string("\x0a\xff\x00", 3), " "), "0a ff 00");
  EXPECT_EQ(FromHex("0A ff\n00"), std::string("\x0a\xff\x00", 3));
  EXPECT_THROW(FromHex("abc"), std::invalid_argument);
  EXPECT_THROW(FromHex("zz"), std::invalid_argument);
}

TEST(LogCaptureTest, SeesRecordsAtTheLevelAskedAndRestoresIt) {
  const int32_t before = Logger::logLevel.load();
  std::string text;
  {
    LogCapture capture(OZN_DEBUG);
    OZN_LIB_LOG(core::library_log_level, OZN_DEBUG).put("probe one");
    OZN_LOG(OZN_DEBUG).put("probe two");
    text = capture.Stop();
  }
  EXPECT_EQ(CountOf(text, "probe "), 2u) << text;
  EXPECT_EQ(Logger::logLevel.load(), before);
}

// gtest writes its failures on the stdout a capture holds: a failing
// assertion inside one must still show on the terminal, at once and whole,
// and the capture still sees it too. Run in a child, where it fails on
// purpose.
constexpr char kFailingChild[] = "OZN_LOG_CAPTURE_FAILING_CHILD";

TEST(LogCaptureTest, AFailureInsideACaptureReachesTheTerminal) {
  if (std::getenv(kFailingChild)) GTEST_SKIP() << "the child's part";
  ProcessOptions o;
  o.env = {{kFailingChild, "1"}};
  o.timeout = 30s;
  const ProcessResult r =
      RunProcess({"/proc/self/exe", "--gtest_filter=LogCaptureChild.FailsInsideACapture"}, o);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // Passed through as it happened, before the child's later records.
  const size_t failure = r.out.find("testing_test.cc:");
  ASSERT_NE(failure, std::string::npos) << r.Describe();
  const size_t message = r.out.find("the answer on purpose", failure);
  EXPECT_NE(message, std::string::npos) << r.Describe();
  EXPECT_LT(message, r.out.find("--- captured ---")) << r.Describe();
  // The capture's own text: the record logged and gtest's failure, replayed.
  EXPECT_NE(r.out.find("a record before the failure"), std::string::npos) << r.Describe();
  EXPECT_NE(r.out.find("captured the failure: 1"), std::string::npos) << r.Describe();
}

TEST(LogCaptureChild, FailsInsideACapture) {
  if (!std::getenv(kFailingChild)) GTEST_SKIP() << "run by LogCaptureTest.AFailureInsideACaptureReachesTheTerminal";
  LogCapture capture(OZN_INFO);
  OZN_LOG(OZN_INFO).put("a record before the failure");
  EXPECT_EQ(6 * 7, 41) << "the answer on purpose";
  const std::string text = capture.Stop();
  std::cout << "captured the failure: " << CountOf(text, "the answer on purpose") << std::endl;
}

// A test past its limit has its name and the stacks of all its threads
// written once, and goes on running for ctest's time-out to end.
TEST(HangReportTest, AHungTestHasEveryThreadsStackWrittenOnceAndRunsOn) {
  ProcessOptions options;
  options.env = {{kHangReportVar, "1"}};
  options.merge_stderr = true;
  Subprocess probe({OZN_HANG_PROBE, "--gtest_filter=HangProbe.Hangs"}, options);
  ASSERT_TRUE(probe.started()) << probe.error();
  const std::string end = "*** end of the stacks of HangProbe.Hangs ***";
  ASSERT_TRUE(probe.WaitForOutput(end, 180s)) << probe.out();
  EXPECT_FALSE(probe.Wait(2500ms)) << "the report left the test running\n" << probe.out();
  probe.Kill();
  const std::string& out = probe.out();
  const std::string head = "*** HangProbe.Hangs has run longer than 1 s; the stacks of every thread follow ***";
  const size_t first = out.find(head);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(head, first + 1), std::string::npos) << "reported once\n" << out;
  EXPECT_NE(out.find("SecondThreadParksForever", first), std::string::npos) << out;
  EXPECT_NE(out.find("MainThreadJoinsForever", first), std::string::npos) << out;
}

// A test waiting for a child that hangs has the child's stacks written too,
// headed by its pid and command line.
TEST(HangReportTest, TheStacksOfAHungTestsChildrenFollowItsOwn) {
  ProcessOptions options;
  options.env = {{kHangReportVar, "1"}};
  options.merge_stderr = true;
  Subprocess probe({OZN_HANG_PROBE, "--gtest_filter=HangProbe.ChildHangs"}, options);
  ASSERT_TRUE(probe.started()) << probe.error();
  const std::string end = "*** end of the stacks of HangProbe.ChildHangs ***";
  const bool ended = probe.WaitForOutput(end, 240s);
  probe.Kill();
  ASSERT_TRUE(ended) << probe.out();
  const std::string& out = probe.out();
  const size_t own = out.find("MainThreadWaitsForChild");
  ASSERT_NE(own, std::string::npos) << out;
  const std::regex head("\\*\\*\\* child ([0-9]+): ([^\n]*) \\*\\*\\*\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, head)) << out;
  EXPECT_EQ(m[2].str(), std::string(OZN_HANG_PROBE) + " --gtest_filter=HangProbe.ChildHangs");
  EXPECT_GT(static_cast<size_t>(m.position(0)), own) << "the test's own stacks come first\n" << out;
  EXPECT_NE(out.find("ChildParksForever", static_cast<size_t>(m.position(0))), std::string::npos) << out;
}

// A child forked without exec must not inherit a lock the watcher held, so
// a fork waits while the report runs.
TEST(HangReportTest, AForkWaitsForTheReportToEnd) {
  ProcessOptions options;
  options.env = {{kHangReportVar, "1"}};
  options.merge_stderr = true;
  options.timeout = 180s;
  const ProcessResult r = RunProcess({OZN_HANG_PROBE, "--gtest_filter=HangProbe.ForksWhileReported"}, options);
  ASSERT_TRUE(r.ok()) << r.Describe() << r.out;
  const size_t head = r.out.find("has run longer than 1 s");
  const size_t end = r.out.find("*** end of the stacks of HangProbe.ForksWhileReported ***");
  const size_t forked = r.out.find("*** forked ***");
  ASSERT_NE(head, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  ASSERT_NE(forked, std::string::npos) << r.out;
  EXPECT_LT(head, end) << r.out;
  EXPECT_GT(forked, end) << "forked during the report\n" << r.out;
}

TEST(HangReportTest, TestsWithinTheirLimitEndAsBeforeWithoutAReport) {
  for (const char* limit : {"3", "0"}) {
    ProcessOptions options;
    options.env = {{kHangReportVar, limit}};
    options.timeout = 60s;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = RunProcess({OZN_HANG_PROBE, "--gtest_filter=HangProbe.EndsInTime"}, options);
    EXPECT_TRUE(r.ok()) << r.Describe();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the watcher kept the program from ending";
    EXPECT_EQ(r.err.find("has run longer"), std::string::npos) << r.Describe();
    EXPECT_EQ(r.out.find("has run longer"), std::string::npos) << r.Describe();
  }
}

TEST(HangReportTest, ASignalToTheProcessReachesTheThreadWaitingForIt) {
  // Blocked here, so the kernel may hand it to any thread that does not
  // block it; the watcher must not be one, or the default action ends us.
  sigset_t usr1, old;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  const timespec wait{5, 0};
  EXPECT_EQ(::sigtimedwait(&usr1, nullptr, &wait), SIGUSR1);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace ozn::testing
