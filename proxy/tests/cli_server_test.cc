// The command socket served in this process and asked through ovs-appctl,
// on a configuration whose controller information sits in a folder of the
// test's own.
#include "proxy/cli_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/metrics/library_log_level.h"
#include "common/metrics/metric_key.h"
#include "common/metrics/metric_value.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/config_manager.h"
#include "proxy/proxy_log.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/library_log_level.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/library_log_level.h"
#include "store/client/library_log_level.h"

namespace ozn::OznProxy::test {
namespace {

using ::ozn::testing::LogCapture;
using ::ozn::testing::ProcessResult;
using ::ozn::testing::TempDir;
using ::ozn::testing::WriteFile;

// read_json throws on text that is no JSON, so a malformed reply ends the test there and does not
// pass as an empty tree.
boost::property_tree::ptree Json(const std::string& text) {
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Every level variable the commands reach, put back after each test.
class SavedLevels {
 public:
  // The order of saved_ must match the variables listed in the destructor, because the two are
  // paired by index alone.
  SavedLevels()
      : central_(Logger::logLevel.load()),
        saved_{LoadLogLevel(log_level), LoadLogLevel(metrics::library_log_level),
               LoadLogLevel(net::library_log_level), LoadLogLevel(rpc::library_log_level),
               LoadLogLevel(velkdb::library_log_level)} {}
  ~SavedLevels() {
    Logger::logLevel = central_;
    int32_t* variables[] = {&log_level, &metrics::library_log_level, &net::library_log_level,
                            &rpc::library_log_level, &velkdb::library_log_level};
    // The bound 5 is the length of both arrays; a further level needs an entry in each and a new
    // bound here and in saved_.
    for (size_t i = 0; i < 5; ++i) StoreLogLevel(*variables[i], saved_[i]);
  }

 private:
  int32_t central_;
  int32_t saved_[5];
};

// SetUp writes the controller information and a proxy.xml that names it, loads both into config_,
// and serves that configuration on a socket in the same temporary folder. The tests send commands
// through a child process and then look either at the reply or directly at config_ and the level
// variables, which the server shares with the test.
class CliServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This controller has neither TLS nor a certificate, so it is listed only because the
    // proxy.xml below allows plain controllers.
    dir_.Write("etc/controller-info.xml", ControllerInfo({{kA, "10.0.0.1", "", false, ""}}, kNode));
    WriteFile(dir_.file("proxy.xml"),
              ProxyConfig("<configFile>" + infoFile_ + "</configFile><allowPlainControllers>true</allowPlainControllers>"));
    config_ = std::make_shared<ConfigManager>(1235);
    ASSERT_TRUE(config_->LoadProxyConfig(dir_.file("proxy.xml")));
    // An empty path stands for the file named by configFile in the proxy.xml.
    ASSERT_TRUE(config_->LoadControllerInfo(""));
    Serve({});
  }
  // The server ends here, while the configuration and the folder with its socket still exist.
  void TearDown() override { server_.reset(); }

  // SetUp calls this with no sources; a test may call it again to put a server with its own
  // sources or registry on the same socket.
  void Serve(CliStatusSources sources, metrics::MetricRegistry* registry = nullptr) {
    // The old server must be gone before the new one starts, since a server does not take a socket
    // on which another one still answers.
    server_.reset();
    server_ = std::make_unique<CliServer>(registry, config_, std::move(sources), socket_);
    server_->Start();
    // The socket opens some time after Start, and a command sent earlier would find nothing to
    // talk to.
    ASSERT_TRUE(::ozn::testing::Eventually([&] { return server_->serving(); })) << "socket never opened";
  }
  // The target is given as a socket path, then come the command and its arguments. The result is
  // returned unjudged, so tests that expect a refusal use this and not Reply.
  ProcessResult Appctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ovs-appctl", "-t", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return ::ozn::testing::RunProcess(argv);
  }
  // The reply of a command that must succeed, less the line end.
  std::string Reply(const std::vector<std::string>& args) {
    ProcessResult result = Appctl(args);
    // A failed command is recorded without stopping the test, and the text comparison in the
    // caller then shows what came back.
    EXPECT_TRUE(result.ok()) << result.Describe();
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Reads the shared configuration and not a reply, so a test sees what a command really changed.
  std::vector<std::string> Controllers() {
    std::vector<std::string> uuids;
    for (const VurConfig& c : config_->VurConfigs()) uuids.push_back(c.UuidText());
    return uuids;
  }

  // Declared first, so it is built before anything changes a level and destroyed after the server
  // and the other members.
  SavedLevels levels_;
  ::ozn::testing::ScopedLoggerLevel level_{OZN_INFO};
  TempDir dir_{"proxy-cli"};
  TempDir outside_{"proxy-cli-outside"};
  // Built from dir_, which therefore has to be declared above it; the same holds for socket_.
  const std::string infoFile_ = dir_.file("etc/controller-info.xml");
  // The fixture does not create the folder run/nodeproxyd itself, and the first test checks the
  // mode that folder has once the server is up.
  const std::string socket_ = dir_.file("run/nodeproxyd/nodeproxyd-cli");
  std::shared_ptr<ConfigManager> config_;
  std::unique_ptr<CliServer> server_;
};

TEST_F(CliServerTest, SocketIsForItsOwnerAlone) {
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // st_mode also holds the file type, so the mask keeps only the permission bits: 0600 is read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.file("run/nodeproxyd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A second server leaves the socket to the one that answers on it.
  LogCapture log;
  CliServer second(nullptr, config_, {}, socket_);
  second.Start();
  // The second server never gets to serve, so its log record is the sign that it has tried and
  // given up.
  ASSERT_TRUE(::ozn::testing::Eventually([&] { return log.Text().find("Cannot create") != std::string::npos; }));
  second.Stop();
  // Asked after the second server has stopped, which must not have taken the first one's socket
  // along.
  EXPECT_EQ(Reply({"get/maintenance-mode"}), "Maintenance Mode: disabled");

  server_->Stop();
  EXPECT_FALSE(server_->serving());
  EXPECT_FALSE(Appctl({"get/loglevel"}).ok()) << "nothing answers once stopped";
}

TEST_F(CliServerTest, LogLevelsOfEachFamily) {
  // One row drives the same steps for one level variable: the two commands, the label as the
  // replies spell it, and direct access to the variable.
  struct Family {
    const char* set;
    const char* get;
    const char* label;
    // Reads the variable itself, so a reply that claims a change is checked against the real
    // value.
    std::function<int32_t()> value;
    // Writes past the command, which is the way to a value that the command would refuse.
    std::function<void(int32_t)> put;
  };
  const Family families[] = {
      {"set/loglevel", "get/loglevel", "central", [] { return Logger::logLevel.load(); },
       [](int32_t v) { Logger::logLevel = v; }},
      {"set-proxy/loglevel", "get-proxy/loglevel", "proxy", [] { return LoadLogLevel(log_level); },
       [](int32_t v) { StoreLogLevel(log_level, v); }},
      {"set-metrics/loglevel", "get-metrics/loglevel", "metrics",
       [] { return LoadLogLevel(metrics::library_log_level); },
       [](int32_t v) { StoreLogLevel(metrics::library_log_level, v); }},
      {"set-net/loglevel", "get-net/loglevel", "net", [] { return LoadLogLevel(net::library_log_level); },
       [](int32_t v) { StoreLogLevel(net::library_log_level, v); }},
      {"set-rpc/loglevel", "get-rpc/loglevel", "rpc", [] { return LoadLogLevel(rpc::library_log_level); },
       [](int32_t v) { StoreLogLevel(rpc::library_log_level, v); }},
      {"set-velkdb/loglevel", "get-velkdb/loglevel", "velkDb",
       [] { return LoadLogLevel(velkdb::library_log_level); },
       [](int32_t v) { StoreLogLevel(velkdb::library_log_level, v); }},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.label);
    const std::string label = f.label;
    // Each round starts from info, because the expected reply names the level it came from.
    f.put(OZN_INFO);
    log_level = OZN_INFO;
    EXPECT_EQ(Reply({f.set, "debug"}), "Setting " + label + " logging level from info to debug successfully");
    EXPECT_EQ(f.value(), OZN_DEBUG);
    EXPECT_EQ(Reply({f.get}), "Current " + label + " logging level is: debug");
    // Names are exact: neither another case nor a number is a level.
    for (const char* bad : {"verbose", "Debug", "5", ""}) {
      // The reply repeats the refused word. For the empty one this leaves two spaces before
      // "failed", and the level stays at debug each time.
      EXPECT_EQ(Reply({f.set, bad}), "Setting " + label + " logging level from debug to " + bad + " failed");
      EXPECT_EQ(f.value(), OZN_DEBUG);
    }
    // No level name belongs to 42, so the reply ends after the colon and its space; Reply strips
    // line ends only, so that space is part of the comparison.
    f.put(42);
    EXPECT_EQ(Reply({f.get}), "Current " + label + " logging level is: ");
    f.put(OZN_INFO);
    log_level = OZN_INFO;
    Logger::logLevel = OZN_INFO;
  }
}

// The three blocks build on one another: info stays info, drops to error, then rises to info
// again. Each has its own capture, so a record from an earlier block cannot satisfy a later check.
TEST_F(CliServerTest, LevelChangeIsLoggedWhereItStillShows) {
  {
    // Raising to the same level logs before the change, and it succeeds.
    LogCapture log;
    EXPECT_EQ(Reply({"set-proxy/loglevel", "info"}), "Setting proxy logging level from info to info successfully");
    EXPECT_NE(log.Text().find("CliServer: setting proxy log level from info to info"), std::string::npos);
  }
  {
    // Lowering logs first, while the record still passes.
    LogCapture log;
    EXPECT_EQ(Reply({"set-proxy/loglevel", "error"}), "Setting proxy logging level from info to error successfully");
    EXPECT_NE(log.Text().find("CliServer: setting proxy log level from info to error"), std::string::npos);
  }
  {
    // Raising logs after, once the record passes.
    LogCapture log;
    EXPECT_EQ(Reply({"set-proxy/loglevel", "info"}), "Setting proxy logging level from error to info successfully");
    EXPECT_NE(log.Text().find("CliServer: setting proxy log level from error to info"), std::string::npos);
  }
}

TEST_F(CliServerTest, ArgumentCountsAndUnknownCommandsAreRefused) {
  // Each row is a command followed by its arguments. A set command takes exactly one and a get
  // command none, so the rows give too few, too many, or a name that is not registered.
  const std::vector<std::vector<std::string>> bad = {
      {"set/loglevel"},       {"set/loglevel", "info", "debug"}, {"get/loglevel", "x"},
      {"controller-info/reload"}, {"set/maintenance-mode"},       {"get/voz-conn-status", "x"},
      {"no/such-command"},
  };
  for (const auto& args : bad) {
    ProcessResult result = Appctl(args);
    EXPECT_FALSE(result.ok()) << args[0] << " was served: " << result.out;
  }
  EXPECT_EQ(Reply({"get/loglevel"}), "Current central logging level is: info") << "the server serves on";
}

TEST_F(CliServerTest, MaintenanceModeTakesOnlyTheExactWord) {
  // The reply repeats the word as it was given and so does not prove a change; the get after it
  // shows that "Enabled" with a capital left the mode alone.
  EXPECT_EQ(Reply({"set/maintenance-mode", "Enabled"}), "Maintenance Mode: Enabled");
  EXPECT_EQ(Reply({"get/maintenance-mode"}), "Maintenance Mode: disabled");
  EXPECT_EQ(Reply({"set/maintenance-mode", "enabled"}), "Maintenance Mode: enabled");
  EXPECT_EQ(Reply({"get/maintenance-mode"}), "Maintenance Mode: enabled");
  // Maintenance mode empties the controller list, and leaving it brings kA back from the file.
  EXPECT_TRUE(Controllers().empty());
  EXPECT_EQ(Reply({"set/maintenance-mode", "disabled"}), "Maintenance Mode: disabled");
  EXPECT_EQ(Controllers(), std::vector<std::string>{kA});

  // The file gone: the change fails and the mode stays.
  ::unlink(infoFile_.c_str());
  // The mode is also kept in the controller file, so without that file the change cannot be
  // completed. The lock on it is tried several times first, which makes this command slow to
  // answer.
  EXPECT_EQ(Reply({"set/maintenance-mode", "enabled"}), "Maintenance Mode setting failed");
  EXPECT_EQ(Reply({"get/maintenance-mode"}), "Maintenance Mode: disabled");
}

// Each file names a different controller: kA is loaded at the start, kB sits in the configured
// folder and kC outside it. The uuid in the list therefore tells which file was read.
TEST_F(CliServerTest, ReloadReadsOnlyTheConfiguredFolder) {
  const std::string other = ControllerInfo({{kB, "10.0.0.2", "", false, ""}}, kNode);
  WriteFile(dir_.file("etc/controller-info.new.xml"), other);
  WriteFile(outside_.file("controller-info.xml"), ControllerInfo({{kC, "10.0.0.3", "", false, ""}}, kNode));
  // The name of the link lies in the allowed folder and only its target lies outside, so it can be
  // refused only by following the link.
  ASSERT_EQ(::symlink(outside_.file("controller-info.xml").c_str(), dir_.file("etc/link.xml").c_str()), 0);
  WriteFile(dir_.file("etc/broken.xml"), "<config><controller");
  dir_.Write("etc/sub/controller-info.xml", other);

  // The climbing path goes from etc up to the temporary folder, then to its parent, and down into
  // the other temporary folder. It names the same file as the first row, on the condition that
  // both folders share a parent.
  const std::string refused[] = {
      outside_.file("controller-info.xml"),                   // another folder
      dir_.file("etc/../../") + outside_.path().filename().string() + "/controller-info.xml",  // climbing out
      dir_.file("etc/link.xml"),                              // a link out of the folder
      dir_.file("etc/sub/controller-info.xml"),               // a folder below
      dir_.file("etc/missing.xml"),                           // no such file
      dir_.file("etc"),                                       // not a file
      dir_.file("etc/broken.xml"),                            // not a document
      "",
  };
  for (const std::string& path : refused) {
    // A refused reload is still an answered command: ovs-appctl succeeds and the text says FAIL.
    EXPECT_EQ(Reply({"controller-info/reload", path}), "FAIL") << path;
    EXPECT_EQ(Controllers(), std::vector<std::string>{kA}) << path;
  }

  // The path is compared after it is resolved, so the "./" does no harm, and the file may have
  // another name than the configured one as long as the folder is the same.
  EXPECT_EQ(Reply({"controller-info/reload", dir_.file("etc/./controller-info.new.xml")}), "OK");
  EXPECT_EQ(Controllers(), std::vector<std::string>{kB});
  // The configured file itself is rewritten with kC, so the last reload must show new content and
  // not what was read at the start.
  WriteFile(infoFile_, ControllerInfo({{kC, "10.0.0.3", "", false, ""}}, kNode));
  EXPECT_EQ(Reply({"controller-info/reload", infoFile_}), "OK");
  EXPECT_EQ(Controllers(), std::vector<std::string>{kC});
}

TEST_F(CliServerTest, StatusRepliesWithoutSources) {
  // Compared as text, which also fixes the compact form and the empty array for a server that has
  // no source of hubs.
  EXPECT_EQ(Reply({"get/voz-conn-status"}), R"({"voz connection status":[]})");
  const boost::property_tree::ptree tree = Json(Reply({"get/monitor-status"}));
  // The property tree reads an empty array and an empty object alike, as a node without children,
  // so this checks only that the key exists and holds nothing.
  EXPECT_TRUE(tree.get_child("agent status").empty());
  EXPECT_TRUE(tree.get_child("threat state").empty());
}

TEST_F(CliServerTest, StatusRepliesOfHubsAndAgents) {
  CliStatusSources sources;
  sources.hubs = [](std::vector<CliHubStatus>& hubs) {
    // The states 0, 1 and 2 each have a name in the reply; 7 has none and must come out as
    // UNKNOWN_CONNECTION_STATE without the hub being left out.
    hubs = {{kA, 0}, {kB, 1}, {kC, 2}, {kNode, 7}};
    return true;
  };
  sources.agents = [](CliAgentReport& report) {
    report.agents = {{"nodeopsd", "UP"}, {"ozn-velkdb", "DOWN"}};
    report.hasThreatState = true;
    report.tnState = "TN_STATE_CAUTION";
    report.threats = {{"THREAT_ENTITY_VM", "THREAT_NO_VIF_ATTACHMENT"}};
  };
  // Replaces the server from SetUp, which had no sources.
  Serve(sources);

  // Member order inside the objects is the JSON library's.
  std::vector<std::string> hubs;
  const boost::property_tree::ptree status = Json(Reply({"get/voz-conn-status"}));
  // Array elements have empty keys in a property tree, so only the entry is of use.
  for (const auto& [key, entry] : status.get_child("voz connection status")) {
    // A uuid is 36 characters long, so substr(34) keeps the last two, for example "0a" for kA.
    hubs.push_back(entry.get<std::string>("UUID").substr(34) + "=" + entry.get<std::string>("STATUS"));
  }
  EXPECT_EQ(hubs, (std::vector<std::string>{"0a=NOT_CONNECTED", "0b=CONNECTED", "0c=FAILED_TO_CONNECT",
                                            "ee=UNKNOWN_CONNECTION_STATE"}));
  const boost::property_tree::ptree tree = Json(Reply({"get/monitor-status"}));
  std::vector<std::string> agents;
  for (const auto& [key, entry] : tree.get_child("agent status")) {
    agents.push_back(entry.get<std::string>("NAME") + "=" + entry.get<std::string>("STATUS"));
  }
  EXPECT_EQ(agents, (std::vector<std::string>{"nodeopsd=UP", "ozn-velkdb=DOWN"}));
  // The dots separate the levels of the tree, while the space in "threat state" is part of the
  // key.
  EXPECT_EQ(tree.get<std::string>("threat state.TNSTATE.STATE"), "TN_STATE_CAUTION");
  const auto& threats = tree.get_child("threat state.THREAT");
  // This has to stop the test on an empty list, because front() is read next.
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_EQ(threats.front().second.get<std::string>("ENTITY"), "THREAT_ENTITY_VM");
  EXPECT_EQ(threats.front().second.get<std::string>("TYPE"), "THREAT_NO_VIF_ATTACHMENT");
}

TEST_F(CliServerTest, RepliesThatCountAreCounted) {
  AsioOznProvider provider{NoSignals()};
  metrics::MetricRegistry& registry = provider.metrics();
  Serve({}, &registry);
  // Looks the counter up by its path at each call and returns its latest value.
  auto count = [&](const char* path) {
    const auto data = metrics::Metric<metrics::UnitCounter>(registry.key(path))->current_data();
    return data.as<metrics::aggregation::value_last>().last;
  };
  for (int i = 0; i < 3; ++i) Reply({"get-proxy/loglevel"});
  Reply({"get/monitor-status"});  // a status reply is not a counted message
  // Three level replies were sent and counted; the status reply is the fourth command, which shows
  // only among the received messages, hence 3 here and at least 4 below.
  EXPECT_EQ(count("cli/msg/tx"), 3u);
  EXPECT_GE(count("cli/msg/rx"), 4u);
}

}  // namespace
}  // namespace ozn::OznProxy::test
