// The runner against real children: shell commands that print, read,
// fail, stay silent or ignore their input.
#include "fwrunner/command_runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

namespace ozn::exporter::firewall {
namespace {

// What one run gave back: the texts hold just the bytes the runner reported, and errLen keeps the
// raw result of the error read, which may be 0 or -1.
struct Outcome {
  ChildRun child;
  std::string out;
  std::string err;
  int32_t errLen = 0;
};

// `script` under /bin/sh -c, with buffers of the given sizes (0: none).
Outcome Shell(const std::string& script, int32_t outCap, int32_t errCap = 0, const std::string& input = "",
          int32_t timeout = 0) {
  // The argument pointers lead into these strings, so the vector must live, and stay unchanged,
  // until the run is over.
  std::vector<std::string> words = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Outcome run;
  // One byte past the capacity shows a write beyond it.
  std::string out(size_t(outCap) + 1, '#');
  std::string err(size_t(errCap), '\0');
  int32_t outLen = outCap;
  run.errLen = errCap;
  // Without a buffer the length is still passed; the runner goes by the buffer pointer and leaves
  // that output out.
  run.child = RunCommandWithTimeoutOZN("/bin/sh", argv.data(), outCap > 0 ? out.data() : nullptr, &outLen,
                                       errCap > 0 ? err.data() : nullptr, &run.errLen,
                                       input.empty() ? nullptr : input.data(), int32_t(input.size()), timeout);
  if (outCap > 0) {
    EXPECT_EQ(out[size_t(outCap)], '#') << "written beyond the buffer";
    run.out = out.substr(0, size_t(outLen));
  }
  // A result of 0 or -1 leaves the text empty; -1 must not become a huge length in substr.
  if (errCap > 0 && run.errLen > 0) run.err = err.substr(0, size_t(run.errLen));
  return run;
}

// The sizes are chosen against the pipe as well as the buffer. Of 10000 bytes 4096 are kept and
// the rest is dropped. 200000 bytes exceed the usual 64 KiB pipe on Linux, so the child finishes
// only if its output is drained. A megabyte of input does not fit either, so the write is cut
// short when the child exits, and the resulting SIGPIPE must not end the test.
TEST(CommandRunner, OutputStatusAndInput) {
  struct Case {
    const char* name;
    std::string script;
    int32_t outCap;
    std::string input;
    int status;
    std::string out;
  } const cases[] = {
      {"output beyond the buffer is drained", "head -c 10000 /dev/zero | tr '\\0' x", 4096, "", 0,
       std::string(4096, 'x')},
      {"a failing child is started but not ok", "printf partial; exit 3", 64, "", 3, "partial"},
      {"input reaches the child", "cat", 64, "hello child", 0, "hello child"},
      {"no buffer: run, drained and reaped", "head -c 200000 /dev/zero; exit 0", 0, "", 0, ""},
      {"a child that leaves its input unread", "exit 0", 16, std::string(1 << 20, 'i'), 0, ""},
      {"a child ended by a signal", "kill -KILL $$", 16, "", 128 + 9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Shell(c.script, c.outCap, 0, c.input);
    EXPECT_TRUE(run.child.started);
    EXPECT_EQ(run.child.status, c.status);
    // A nonzero status leaves started true, so ok() has to be false for the failing and the killed
    // child.
    EXPECT_EQ(run.child.ok(), c.status == 0);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST(CommandRunner, FailedStatusIsLogged) {
  testing::LogCapture capture(OZN_DEBUG);
  const Outcome run = Shell("exit 3", 16);
  const std::string log = capture.Stop();
  EXPECT_EQ(run.child.status, 3);
  EXPECT_NE(log.find("Reaped child /bin/sh, exit status = 3"), std::string::npos) << log;
  EXPECT_NE(log.find("Child /bin/sh ended with status 3"), std::string::npos) << log;
  // The words are /bin/sh, -c and the script, which puts the script at index 2.
  EXPECT_NE(log.find("RunCommandWithTimeoutOZN: args[2](exit 3)"), std::string::npos) << log;
}

TEST(CommandRunner, StandardErrorInOneRead) {
  // The two streams must not mix: four letters and a newline arrive as 5 bytes of error text,
  // while the output holds its own line.
  const Outcome run = Shell("echo oops >&2; echo fine", 64, 64);
  EXPECT_TRUE(run.child.ok());
  EXPECT_EQ(run.out, "fine\n");
  EXPECT_EQ(run.err, "oops\n");
  EXPECT_EQ(run.errLen, 5);
  // A child that ends without writing closes the pipe, and the read gives 0 for end of file, not
  // -1.
  const Outcome quiet = Shell("true", 64, 64);
  EXPECT_EQ(quiet.errLen, 0);
}

TEST(CommandRunner, SilentChildIsEndedAtTheIdleLimit) {
  testing::LogCapture capture(OZN_DEBUG);
  // exec replaces the shell with sleep under the same process id, so the signal reaches the silent
  // program itself and not a shell waiting for it.
  const Outcome run = Shell("printf begun; exec sleep 30", 64, 0, "", 2);
  const std::string log = capture.Stop();
  EXPECT_TRUE(run.child.started);
  // SIGTERM is 15, hence 143.
  EXPECT_EQ(run.child.status, 128 + 15);
  // What arrived before the silence is kept.
  EXPECT_EQ(run.out, "begun");
  EXPECT_EQ(testing::CountOf(log, "Kill stuck child process /bin/sh."), 1u) << log;
  EXPECT_GE(testing::CountOf(log, "Sleeping to wait for child /bin/sh"), 1u) << log;
}

TEST(CommandRunner, ProgramThatCannotStart) {
  testing::LogCapture capture;
  char* argv[] = {const_cast<char*>("/nonexistent/tool"), nullptr};
  int32_t len = 8;
  char out[8];
  const ChildRun run = RunCommandWithTimeoutOZN("/nonexistent/tool", argv, out, &len, nullptr, nullptr, nullptr, 0, 0);
  EXPECT_FALSE(run.started);
  EXPECT_FALSE(run.ok());
  // Status 2 is ENOENT. The runner returns before it reads, so the buffer and its length play no
  // part here.
  EXPECT_NE(capture.Stop().find("Failed to fork child process (/nonexistent/tool), status: 2"), std::string::npos);
}

// The host's own tools run from the host root: the refresh command there.
TEST(CommandRunner, HostCommandFromTheHostRoot) {
  testing::TempDir root("fwrunner");
  root.Write("bin/qevcli", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/../calls\"\nexit ${FAIL:-0}\n");
  ::chmod(root.file("bin/qevcli").c_str(), 0755);
  const char* saved = std::getenv("HXK_ROOT");
  // Copied before setenv, which may invalidate the pointer; the pointer is tested later only for
  // null.
  const std::string savedRoot = saved != nullptr ? saved : "";
  ::setenv("HXK_ROOT", root.path().c_str(), 1);
  const ChildRun done = RunHostCommand(HostFirewallRefreshCommand());
  // The new script fails and records nothing, so the calls file still holds the single line of the
  // first run.
  root.Write("bin/qevcli", "#!/bin/sh\nexit 1\n");
  const ChildRun failed = RunHostCommand(HostFirewallRefreshCommand());
  if (saved != nullptr) {
    ::setenv("HXK_ROOT", savedRoot.c_str(), 1);
  } else {
    ::unsetenv("HXK_ROOT");
  }
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(testing::ReadFile(root.file("calls")), "network firewall refresh\n");
  // The failed refresh did start; ok() is what tells it from a good one.
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(failed.ok());
  // An empty command returns before its first word is used, and no child is started.
  EXPECT_FALSE(RunHostCommand({}).started);
}

}  // namespace
}  // namespace ozn::exporter::firewall
