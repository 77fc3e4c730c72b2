// The host command runner against real children: a child that fills its
// error pipe before writing output, one killed by a signal, a missing
// program, and store-like text with shell metacharacters kept as arguments;
// the management interface queries against the stand-in host tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/config/runtime/host_command.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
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

TEST(HostCommandTest, ToolJsonParsing) {
  // Keys are matched without regard to case; values that are not strings
  // count as missing.
  HxknicList nics;
  ParseHxknicList(R"([{"Name":"vmk0","GNSPort":"p0"}, {"GNSPort":"p1"}, 7, {"name":"vmk2","gnsport":"p2"},
                      {"Name":"vmk3"}, {"Name":"vmk4","GNSPort":4}])",
                  "GNSPort", nics);
  EXPECT_EQ(nics, (HxknicList{{"vmk0", "p0"}, {"vmk2", "p2"}}));
  for (const char* bad : {"", "not json", "{\"Name\":\"vmk0\",\"GNSPort\":\"p0\"}", "[{\"Name\":"}) {
    SCOPED_TRACE(bad);
    HxknicList none;
    ParseHxknicList(bad, "GNSPort", none);
    EXPECT_TRUE(none.empty());
  }

  struct Ipv4Case {
    const char* json;
    bool found;
    const char* ip;
    const char* mask;
  } ipv4[] = {
      {R"([{"IPv4Address":"10.0.0.1"}, {"IPv4Netmask":"255.0.0.0"}, {"ipv4address":"10.0.0.3","IPV4NETMASK":"255.255.0.0"},
           {"IPv4Address":"10.0.0.4","IPv4Netmask":"255.255.255.0"}])",
       true, "10.0.0.3", "255.255.0.0"},
      {R"([{"IPv4Address":"10.0.0.1","IPv4Netmask":null}])", false, "", ""},
      {"[]", false, "", ""},
      {"{", false, "", ""},
  };
  for (const auto& c : ipv4) {
    SCOPED_TRACE(c.json);
    std::string ip, mask;
    EXPECT_EQ(ParseHxknicIpv4(c.json, "IPv4Address", "IPv4Netmask", ip, mask), c.found);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(mask, c.mask);
  }

  struct TagCase {
    const char* json;
    bool management;
  } tags[] = {
      {R"({"Tags":["VMotion","Management"]})", true},
      {R"({"tags":[1,"Management"]})", true},
      {R"({"Tags":["management"]})", false},
      {R"({"Tags":[]})", false},
      {R"({"Other":["Management"]})", false},
      {R"(["Management"])", false},
      {"", false},
  };
  for (const auto& c : tags) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(HasManagementTag(c.json), c.management);
  }
}

// A host root holding the stand-in tools under bin/ and their interfaces.
class HostToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("HXK_ROOT");
    if (old) savedRoot_ = old;
    ::setenv("HXK_ROOT", root_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedRoot_.empty()) {
      ::unsetenv("HXK_ROOT");
    } else {
      ::setenv("HXK_ROOT", savedRoot_.c_str(), 1);
    }
  }
  void InstallTools(const std::string& nics) {
    std::filesystem::create_directories(root_ / "bin");
    for (const char* tool : {"qevcli", "hostadmin"}) std::filesystem::create_symlink(HOSTTOOL_PATH, root_ / "bin" / tool);
    root_.Write("etc/hxknics.json", nics);
  }
  std::string Calls() const { return ozn::testing::ReadFile(root_.file("etc/hosttool.log")); }

  ozn::testing::TempDir root_{"hosttools"};
  std::string savedRoot_;
};

TEST_F(HostToolsTest, ManagementInterfaceByTag) {
  InstallTools(R"([{"name":"vmk0","port":"p0","ipv4":"10.1.0.1","netmask":"255.255.0.0","tags":["VMotion"]},
                   {"name":"vmk1","port":"p1","ipv4":"10.2.0.1","netmask":"255.255.255.0","tags":["Management"]},
                   {"name":"vmk2","port":"p2","ipv4":"10.3.0.1","netmask":"255.0.0.0","tags":["Management"]}])");
  std::string ip;
  ASSERT_TRUE(GetMgmtHxknicIp(ip));
  EXPECT_EQ(ip, "10.2.0.1");
  const std::string calls = Calls();
  EXPECT_NE(calls.find("qevcli --debug --formatter=json network ip interface ipv4 get -i vmk1\n"), std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("vmk2"), std::string::npos) << "the third interface was queried: " << calls;
  EXPECT_EQ(calls.find("ipv4 get -i vmk0"), std::string::npos) << calls;

  std::string address, mask;
  ASSERT_TRUE(GetMgmtHxknicAddress("p2", address, mask));
  EXPECT_EQ(address, "10.3.0.1");
  EXPECT_EQ(mask, "255.0.0.0");
  EXPECT_FALSE(GetMgmtHxknicAddress("p9", address, mask));
  EXPECT_EQ(address, "10.3.0.1") << "a failed query leaves the outputs";
}

TEST_F(HostToolsTest, NoManagementInterfaceOrNoTools) {
  // Neither tool is there: the commands fail to start.
  std::string ip = "unset", address, mask;
  {
    ozn::testing::LogCapture log;
    const bool byTag = GetMgmtHxknicIp(ip);
    const bool byPort = GetMgmtHxknicAddress("p0", address, mask);
    const std::string text = log.Stop();
    EXPECT_FALSE(byTag);
    EXPECT_FALSE(byPort);
    EXPECT_NE(text.find("Run cmd 'qevcli --debug --formatter=json network ip interface list' fail"), std::string::npos)
        << text;
  }
  InstallTools(R"([{"name":"vmk0","port":"p0","ipv4":"10.1.0.1","netmask":"255.255.0.0","tags":["VMotion"]}])");
  EXPECT_FALSE(GetMgmtHxknicIp(ip));
  EXPECT_EQ(ip, "unset");
}

}  // namespace
}  // namespace CfgAgent
