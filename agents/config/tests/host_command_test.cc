// The host command runner against real children: a child that fills its
// error pipe before writing output, one killed by a signal, a missing
// program, and store-like text with shell metacharacters kept as arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/config/runtime/host_command.h"
#include "common/testing/temp_dir.h"

namespace CfgAgent {
namespace {

int Exec(std::vector<std::string> words, std::string& out, std::string& err) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return ForkExecCommand(argv.data(), out, err);
}

TEST(HostCommandTest, ChildrenOfEveryEnding) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int result;
    std::string out;
    size_t errSize;
  } cases[] = {
      // 200 kB on stderr first: far more than a pipe holds.
      {"stderr filled before stdout", {"/bin/sh", "-c", "head -c 200000 /dev/zero >&2; echo done"}, 0, "done\n",
       200000},
      {"stderr only", {"/bin/sh", "-c", "echo oops >&2"}, 0, "", 5},
      {"killed by a signal", {"/bin/sh", "-c", "echo before; kill -9 $$"}, 0, "before\n", 0},
      {"non-zero exit still ran", {"/bin/sh", "-c", "echo x; exit 3"}, 0, "x\n", 0},
      {"missing program", {"/nonexistent/program"}, -1, "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exec(c.argv, out, err), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "stalled";
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err.size(), c.errSize);
  }
}

TEST(HostCommandTest, ArgumentsAreNeverShellText) {
  ozn::testing::TempDir dir("hostcmd");
  const std::string victim = dir.file("victim");
  // What a store value might hold: every form of command the shell knows.
  const std::vector<std::string> hostile = {"a;touch " + victim, "$(touch " + victim + ")", "`touch " + victim + "`",
                                            "|touch " + victim, "&& touch " + victim};
  std::vector<std::string> argv = {"/bin/echo"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  std::string out, err;
  ASSERT_EQ(Exec(argv, out, err), 0);
  std::string want;
  for (const auto& h : hostile) want += (want.empty() ? "" : " ") + h;
  EXPECT_EQ(out, want + "\n");
  EXPECT_FALSE(std::filesystem::exists(victim));

  // A line: split at spaces only, runs of spaces as one; a bare name runs
  // from /bin/.
  out.clear();
  EXPECT_TRUE(ExecCommandLine(" echo  a;touch${IFS}" + victim + "  b ", out, err));
  EXPECT_EQ(out, "a;touch${IFS}" + victim + " b\n");
  EXPECT_FALSE(std::filesystem::exists(victim));
  out.clear();
  EXPECT_TRUE(ExecCommandLine("/bin/echo x", out, err));
  EXPECT_EQ(out, "x\n");
  EXPECT_FALSE(ExecCommandLine("no-such-tool-here x", out, err));
}

TEST(HostCommandTest, SystemCommandStatus) {
  EXPECT_EQ(RunSystemCommand("true"), 0);
  EXPECT_EQ(RunSystemCommand("exit 3"), 3);
  const int killed = RunSystemCommand("kill -9 $$");
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == 9) << killed;
}

}  // namespace
}  // namespace CfgAgent
