#include "exporter/verticals/tools/exporter_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

extern "C" {
#include "jsonrpc.h"
#include "openvswitch/poll-loop.h"
#include "unixctl.h"
}

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "exporter/verticals/tools/tests/host_tools_root.h"
#include "exporter/verticals/tools/tool_stream.h"

namespace ozn::exporter {
namespace {

using testing::HostToolsRoot;
using testing::ToolOutput;
using ozn::testing::CountOf;
using ozn::testing::LogCapture;

// Every way a tool's output can meet Exec's buffer, against real children.
TEST(Exec, ToolOutputsMeetTheBuffer) {
  HostToolsRoot root;
  const std::string line(100, 'x');
  root.Record({
      {"memtally normal", {"total 42\n"}},
      {"memtally empty", {""}},
      {"memtally exact", {std::string(64, 'e')}},
      {"memtally beyond", {line + "\n", 0, false, 20000}},  // 2 MB past a 64-byte buffer
      {"memtally failing", {"partial\n", 3}},
      {"memtally hangs", {"first\n", 0, true}},
  });
  SetToolTimeout(std::chrono::milliseconds(1500));
  struct Case {
    const char* command;
    int32_t result;
    std::string stored;
    const char* logged;  // a line Exec writes, or null
  };
  const Case cases[] = {
      {"memtally normal", 9, "total 42\n", nullptr},
      {"memtally empty", 0, "", nullptr},
      {"memtally exact", 64, std::string(64, 'e'), nullptr},
      {"memtally beyond", 64, line.substr(0, 64), "Output of memtally beyond beyond 64 bytes dropped: 2019936 bytes"},
      // A tool that fails still hands over what it printed.
      {"memtally failing", 8, "partial\n", nullptr},
      {"memtally hangs", -1, "", "Command memtally hangs did not end within 1500 ms, stopped"},
      {"no-such-tool -x", -1, "", "[ExporterTools][Exec] Pipe open failed with error 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    LogCapture log(OZN_INFO);
    char buffer[64];
    std::memset(buffer, 0, sizeof buffer);
    const auto start = std::chrono::steady_clock::now();
    const int32_t n = Exec(c.command, buffer, sizeof buffer);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string text = log.Stop();
    EXPECT_EQ(n, c.result);
    if (n > 0) {
      EXPECT_EQ(std::string(buffer, size_t(n)), c.stored);
    }
    if (c.logged != nullptr) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    EXPECT_EQ(CountOf(text, "unable to close fd"), 0u) << text;
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  SetToolTimeout(std::chrono::seconds(30));
}

TEST(Exec, CommandWordsAreNeverShellSyntax) {
  HostToolsRoot root;
  root.Record({{"memtally a;touch b", {"ok\n"}}});
  char buffer[16];
  const std::string marker = root.dir().file("b");
  EXPECT_EQ(Exec("memtally a;touch b", buffer, sizeof buffer), 3);
  EXPECT_EQ(Exec(("memtally $(touch " + marker + ")").c_str(), buffer, sizeof buffer), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ToolStream, BoundsLinesAndTime) {
  HostToolsRoot root;
  const std::string longLine(ToolStream::kMaxLine + 10, 'l');
  root.Record({{"memtally lines", {"one\n" + longLine + "\nthree"}}, {"memtally hangs", {"a\n", 0, true}}});
  SetToolTimeout(std::chrono::milliseconds(800));
  ToolStream stream;
  ASSERT_EQ(stream.Open("memtally lines"), 0);
  std::string line;
  ASSERT_TRUE(stream.ReadLine(line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(stream.ReadLine(line));
  EXPECT_TRUE(stream.Truncated());
  EXPECT_EQ(line.size(), ToolStream::kMaxLine);
  ASSERT_TRUE(stream.ReadLine(line));
  EXPECT_FALSE(stream.Truncated());
  EXPECT_EQ(line, "three");
  EXPECT_FALSE(stream.ReadLine(line));
  int32_t status = -1;
  EXPECT_EQ(stream.Close(status), 0);
  EXPECT_EQ(status, 0);

  LogCapture log(OZN_INFO);
  ASSERT_EQ(stream.Open("memtally hangs"), 0);
  ASSERT_TRUE(stream.ReadLine(line));
  EXPECT_FALSE(stream.ReadLine(line));
  EXPECT_EQ(stream.Close(status), 0);
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_NE(log.Stop().find("Output of memtally hangs cut short: the command did not end in time"),
            std::string::npos);
  SetToolTimeout(std::chrono::seconds(30));
}

TEST(TextLines, NextLineAndCopyLine) {
  const char* text = "a\nbc\n";
  EXPECT_EQ(NextLine(text), text + 2);
  EXPECT_EQ(NextLine(text + 2), text + 5);
  EXPECT_EQ(NextLine(text + 5), text + 5);
  const char* bare = "no feed";
  EXPECT_EQ(NextLine(bare), bare + 7);

  struct Case {
    const char* text;
    uint32_t capacity;
    int32_t result;
  };
  const Case cases[] = {{"abcd\nef", 4, -1}, {"abcd\nef", 5, 4}, {"", 1, 0}, {"", 0, -1}, {"xy", 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char dest[8] = "zzzzzzz";
    EXPECT_EQ(CopyLine(c.text, dest, c.capacity), c.result);
    if (c.result >= 0) {
      EXPECT_EQ(std::string(dest), std::string(c.text).substr(0, size_t(c.result)));
    }
  }
}

// A unixctl server on its own thread, as a daemon's command socket.
class CliPeer {
 public:
  explicit CliPeer(const std::string& path) : path_(path) {
    // As in the daemon: a peer that hangs up before its answer is written
    // (the wake-up connection below) must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    static bool registered = false;
    if (!registered) {
      unixctl_command_register("tools/echo", "", 0, 4, &CliPeer::Echo, nullptr);
      unixctl_command_register("tools/fail", "", 0, 0, &CliPeer::Fail, nullptr);
      registered = true;
    }
    EXPECT_EQ(unixctl_server_create(path.c_str(), &server_), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        unixctl_server_run(server_);
        unixctl_server_wait(server_);
        poll_block();
      }
      unixctl_server_destroy(server_);
    });
  }
  ~CliPeer() {
    stop_ = true;
    // A connection wakes the loop to see the flag.
    jsonrpc* wake = nullptr;
    if (unixctl_client_create(path_.c_str(), &wake) == 0) jsonrpc_close(wake);
    thread_.join();
  }

 private:
  static void Echo(unixctl_conn* conn, int argc, const char* argv[], void*) {
    std::string reply = "args";
    for (int i = 1; i < argc; ++i) reply += std::string(" ") + argv[i];
    unixctl_command_reply(conn, reply.c_str());
  }
  static void Fail(unixctl_conn* conn, int, const char*[], void*) { unixctl_command_reply_error(conn, "refused"); }

  const std::string path_;
  unixctl_server* server_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(QueryCliSocket, AnswersAndRefusals) {
  ozn::testing::TempDir dir("exnode-cli");
  const std::string path = dir.file("cli.sock");
  CliPeer peer(path);
  struct Case {
    std::vector<const char*> vector;
    bool ok;
    std::string reply;
  };
  const Case cases[] = {
      {{"tools/echo"}, true, "args\n"},
      {{"tools/echo", "lp-1", "x"}, true, "args lp-1 x\n"},
      {{"tools/fail"}, false, ""},
      {{"tools/unknown"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vector[0]);
    std::string reply;
    EXPECT_EQ(QueryCliSocket(path, c.vector.data(), int32_t(c.vector.size()), reply), c.ok);
    EXPECT_EQ(reply, c.reply);
  }
  const char* command[] = {"tools/echo"};
  std::string reply;
  EXPECT_FALSE(QueryCliSocket(dir.file("absent.sock"), command, 1, reply));
  SetRealizerdCliSocket(path);
  EXPECT_TRUE(QueryRealizerdCli(command, 1, reply));
  EXPECT_EQ(reply, "args\n");
  SetRealizerdCliSocket(kRealizerdCliSocket);
}

}  // namespace
}  // namespace ozn::exporter
