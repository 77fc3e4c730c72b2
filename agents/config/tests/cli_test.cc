// The command socket served in this process, asked through ovs-appctl and
// through the unixctl protocol directly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <sstream>
#include <string>

#include "agents/config/cli/cli_server.h"
#include "agents/config/cli/cli_util.h"
#include "agents/config/runtime/logger.h"
#include "common/logging/logger.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/metrics/library_log_level.h"
#include "rpc/core/library_log_level.h"
#include "rpc/net/library_log_level.h"
#include "store/client/library_log_level.h"

namespace CfgAgent {
namespace {

class CliServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = cfgAgentLogLevel;
    savedRpc_ = ozn::rpc::library_log_level;
    server_.reset(new CliServer(cache_, socket_));
    server_->Start();
    ASSERT_TRUE(server_->serving());
  }
  void TearDown() override {
    server_->Stop();
    EXPECT_TRUE(server_->Join(std::chrono::seconds(20)));
    cfgAgentLogLevel = savedLevel_;
    SetStructuredLoggerLevel(savedLevel_);
    ozn::rpc::library_log_level = savedRpc_;
  }
  ozn::testing::ProcessResult Appctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ovs-appctl", "-t", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return ozn::testing::RunProcess(argv);
  }

  ozn::testing::TempDir dir_{"cfgagent-cli"};
  std::string socket_ = dir_.file("talvor/realizerd/cfgagent-cli");
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  boost::intrusive_ptr<CliServer> server_;
  int savedLevel_ = 4;
  int32_t savedRpc_ = 4;
};

TEST_F(CliServerTest, SetsAndReadsLogLevels) {
  struct Step {
    std::vector<std::string> args;
    std::string reply;
  };
  const Step steps[] = {
      {{"cfgagent/get/loglevel"}, "Current cfgagent logging level is: info"},
      {{"cfgagent/set/loglevel", "debug"}, "Setting cfgagent logging level from info to debug successfully"},
      {{"cfgagent/set/loglevel", "verbose"}, "Setting cfgagent logging level from debug to verbose failed"},
      {{"cfgagent/set/loglevel", "DEBUG"}, "Setting cfgagent logging level from debug to DEBUG failed"},
      {{"cfgagent/get/loglevel"}, "Current cfgagent logging level is: debug"},
      {{"cfgagent/set-rpc/loglevel", "off"}, "Setting cfgagent rpc logging level from info to off successfully"},
      {{"cfgagent/get-rpc/loglevel"}, "Current cfgagent rpc logging level is: off"},
      {{"cfgagent/set-net/loglevel", "trace"}, "Setting cfgagent net logging level from info to trace successfully"},
      {{"cfgagent/set-velkdb/loglevel", "x"}, "Setting cfgagent velkDb logging level from info to x failed"},
      {{"cfgagent/get-metrics/loglevel"}, "Current cfgagent metrics logging level is: info"},
  };
  ozn::testing::ScopedLevel net(ozn::net::library_log_level, 4);
  ozn::testing::ScopedLevel velkdb(ozn::velkdb::library_log_level, 4);
  ozn::testing::ScopedLevel metrics(ozn::metrics::library_log_level, 4);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[0]);
    auto result = Appctl(s.args);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    EXPECT_EQ(result.out, s.reply + "\n");
  }
  EXPECT_EQ(cfgAgentLogLevel, LEVEL_DEBUG);
  EXPECT_EQ(ozn::Logger::logLevel.load(), 5) << "the structured logger follows the agent's level";
  EXPECT_EQ(ozn::rpc::library_log_level, 0);
  // A library level outside the table has no name.
  ozn::rpc::library_log_level = 9;
  EXPECT_EQ(Appctl({"cfgagent/set-rpc/loglevel", "info"}).out,
            "Setting cfgagent rpc logging level from  to info successfully\n");
}

TEST_F(CliServerTest, RefusesUnknownCommandsAndWrongArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"cfgagent/nope"}, "\"cfgagent/nope\" is not a valid command"},
      {{"cfgagent/get/loglevel", "extra"}, "\"cfgagent/get/loglevel\" command takes at most 0 arguments"},
      {{"cfgagent/set/loglevel"}, "\"cfgagent/set/loglevel\" command requires at least 1 arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto result = Appctl(c.args);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.Describe();
  }
  EXPECT_EQ(cfgAgentLogLevel, savedLevel_) << "a refused request changes nothing";
}

// One request written on the socket as the protocol has it; the reply is
// one JSON object with the result, a null error and the request's id.
TEST_F(CliServerTest, RepliesAreJsonRpc) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = R"({"id":7,"method":"cfgagent/get/loglevel","params":[]})";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[512];
  for (ssize_t n; reply.find('}') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
  ::close(fd);
  boost::property_tree::ptree tree;
  std::istringstream in(reply);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << reply;
  EXPECT_EQ(tree.get<std::string>("result"), "Current cfgagent logging level is: info\n");
  EXPECT_EQ(tree.get<int>("id"), 7);
  EXPECT_EQ(tree.get<std::string>("error"), "null");
}

// A client that leaves before its replies are written costs the agent
// nothing: the replies meet a closed socket, and the server goes on.
TEST_F(CliServerTest, AClientGoneBeforeItsRepliesLeavesTheServerServing) {
  for (int round = 0; round < 5; ++round) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string requests;
    for (int id = 0; id < 50; ++id) {
      requests += R"({"id":)" + std::to_string(id) + R"(,"method":"cfgagent/get/loglevel","params":[]})";
    }
    ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    ::close(fd);
  }
  EXPECT_EQ(Appctl({"cfgagent/get/loglevel"}).exit_code, 0);
}

TEST_F(CliServerTest, SocketAndFolderAreForItsOwnerOnly) {
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.file("talvor/realizerd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // A second server on the same path cannot listen (it would take the first
  // one's place); the agent runs on.
  ozn::testing::LogCapture capture;
  boost::intrusive_ptr<CliServer> second(new CliServer(cache_, socket_));
  second->Start();
  EXPECT_FALSE(second->serving());
  EXPECT_NE(capture.Stop().find("errorCode=\"LCP00701\"] Cannot create tobrin unixctl server: Address already in use"),
            std::string::npos);
  EXPECT_EQ(Appctl({"cfgagent/get/loglevel"}).exit_code, 0) << "the first one still answers";
}

TEST(CliUtilTest, IdentifierAddressAndLevelTexts) {
  UUIDType<UuidMsg> id(5, 6);
  EXPECT_TRUE(StringToUuid("01234567-89ab-cdef-fedc-ba9876543210", id));
  EXPECT_EQ(id.left, 0x0123456789abcdefULL);
  EXPECT_EQ(id.right, 0xfedcba9876543210ULL);
  for (const char* bad : {"0123456789abcdeffedcba9876543210", "01234567-89ab-cdef-fedc-ba987654321",
                          "01234567-89ab-cdef-fedc-ba9876543210x", ""}) {
    SCOPED_TRACE(bad);
    UUIDType<UuidMsg> kept(5, 6);
    EXPECT_FALSE(StringToUuid(bad, kept));
    EXPECT_EQ(kept, (UUIDType<UuidMsg>(5, 6)));
    UuidMsg msg;
    StringToUuidMsg(bad, msg);
    EXPECT_TRUE(msg.has_left() && msg.has_right());
    EXPECT_EQ(msg.left() | msg.right(), 0u);
  }
  EXPECT_EQ(Ipv4ToString(0xc0a80001), "192.168.0.1");
  talvor::ozn::velkdb::MacAddressMsg mac;
  EXPECT_EQ(MacAddressMsgToString(mac), "");
  mac.set_mac(0xaabbccddeeffULL);
  EXPECT_EQ(MacAddressMsgToString(mac), "aa:bb:cc:dd:ee:ff");
  talvor::ozn::velkdb::IpAddressMsg ip;
  EXPECT_EQ(IpAddressMsgToString(ip), "");
  EXPECT_EQ(LogLevelToString(7), "");
  EXPECT_EQ(LogLevelFromString("Info"), -1);
  EXPECT_EQ(LogLevelFromString("trace"), 6);
}

}  // namespace
}  // namespace CfgAgent
