// The configuration and the controller list, on files written as the
// operations agent writes them.
#include "proxy/config_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include <sys/wait.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "proxy/proxy_log.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::OznProxy::test {
namespace {

using ::ozn::testing::LogCapture;
using ::ozn::testing::ReadFile;
using ::ozn::testing::TempDir;
using ::ozn::testing::WriteFile;


// Load writes both files and reads only the proxy.xml; the controller list stays empty until the
// test calls LoadControllerInfo. The members depend on their order: certs_ works in dir_, and the
// certificates are made by certs_.
class ConfigTest : public ::testing::Test {
 protected:
  // A configuration whose controller information is `info` (a file of
  // the temporary directory); plain controllers allowed when `plain`.
  std::shared_ptr<ConfigManager> Load(const std::string& info, bool plain = false) {
    // Every call writes to the same two paths, so after a second Load an earlier manager would
    // read the new controller information as well.
    WriteFile(infoFile_, info);
    WriteFile(dir_.file("proxy.xml"),
              ProxyConfig("<configFile>" + infoFile_ + "</configFile><hostPrivateKeyFile>" + host_.key_path +
                          "</hostPrivateKeyFile><hostCertificateFile>" + host_.cert_path + "</hostCertificateFile>" +
                          (plain ? "<allowPlainControllers>true</allowPlainControllers>" : "")));
    auto config = std::make_shared<ConfigManager>(1235);
    EXPECT_TRUE(config->LoadProxyConfig(dir_.file("proxy.xml")));
    return config;
  }

  ::ozn::testing::ScopedLoggerLevel level_{OZN_INFO};
  TempDir dir_{"proxy-config"};
  const std::string infoFile_ = dir_.file("controller-info.xml");
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  // Two different controller certificates, so that a test can exchange one for the other and see
  // whether the entry counts as changed.
  net::testing::TestCert vurA_ = certs_.Make("vur-a", nullptr, -60, 3600);
  net::testing::TestCert vurB_ = certs_.Make("vur-b", nullptr, -60, 3600);
};

TEST_F(ConfigTest, EmptySectionsGiveTheDefaults) {
  ConfigManager config(1235);
  boost::property_tree::ptree tree;
  std::istringstream in(ProxyConfig("<listeningEndpoint></listeningEndpoint>", "<tcpForwarding></tcpForwarding>"));
  boost::property_tree::read_xml(in, tree);
  // The tree is parsed directly and no file is read. An element that is present but empty is
  // treated in two ways: the listening endpoint falls back to its default, the forwarding endpoint
  // stays empty.
  ASSERT_TRUE(config.ParseProxyConfig(tree));
  EXPECT_EQ(config.listeningEndpoint().url(), "ssl://0.0.0.0:443");
  EXPECT_EQ(config.tcpForwardingEndpoint().url(), "") << "an empty forwarding endpoint stays empty";
  EXPECT_EQ(config.mpaForwardingEndpoint().url(), "tcp://127.0.0.1:4096");
  EXPECT_EQ(config.velkdbEndpoint(), "tcp://127.0.0.1:2480");
  EXPECT_EQ(config.localEndpoint(), "tcp://127.0.0.1:4096");
  EXPECT_EQ(config.controllerInfoFile(), "/etc/talvor/ozn/controller-info.xml");
  EXPECT_EQ(config.hostPrivateKeyFile(), "/etc/talvor/ozn/host-privkey.pem");
  EXPECT_EQ(config.connectTimeout(), 10);
  // The keepalive timeout is optional and has no default: it stays unset until the configuration
  // names one.
  EXPECT_FALSE(config.vurRpcOptions().keepalive_timeout);
  EXPECT_TRUE(config.outputToConsole());
  EXPECT_FALSE(config.allowPlainControllers());
  EXPECT_EQ(Logger::logLevel.load(), OZN_INFO);
}

TEST_F(ConfigTest, KeysOverrideAndRequiredSectionsThrow) {
  {
    ConfigManager config(1235);
    boost::property_tree::ptree tree;
    // The level is given as a number here, and parsing sets the process-wide logger level from it:
    // 6 becomes OZN_TRACE.
    std::istringstream in(ProxyConfig("", "<velkdb>tcp://127.0.0.1:9</velkdb>", "<level>6</level>"));
    boost::property_tree::read_xml(in, tree);
    // These keys are put into the tree after the XML is read and before it is parsed, one with a
    // usable number and one with a word.
    tree.put("config.proxy.configManager.vurConnectionConfig.keepAliveTimeout", 15);
    tree.put("config.proxy.configManager.vurConnectionConfig.connectTimeout", "soon");
    ASSERT_TRUE(config.ParseProxyConfig(tree));
    EXPECT_EQ(config.velkdbEndpoint(), "tcp://127.0.0.1:9");
    // value_or(0) turns a missing timeout into a failed comparison, where reading an unset
    // optional would be undefined.
    EXPECT_EQ(config.vurRpcOptions().keepalive_timeout.value_or(0), 15);
    EXPECT_EQ(config.connectTimeout(), 10) << "a value that is no number gives the default";
    EXPECT_EQ(Logger::logLevel.load(), OZN_TRACE);
  }
  // Each round starts from a complete configuration and takes out one section, so the exception
  // can come only from that section.
  for (const char* section : {"config.proxy.ssl", "config.proxy.configManager.vurConnectionConfig",
                              "config.proxy.endpoints", "config.mock", "config.profiler"}) {
    SCOPED_TRACE(section);
    boost::property_tree::ptree tree;
    std::istringstream in(ProxyConfig(""));
    boost::property_tree::read_xml(in, tree);
    const std::string path(section);
    const auto dot = path.rfind('.');
    // The path is split at its last dot: "config.proxy.ssl" gives the parent "config.proxy" and
    // the child "ssl", which is erased there.
    tree.get_child(path.substr(0, dot)).erase(path.substr(dot + 1));
    ConfigManager config(1235);
    // A missing section throws, whereas a missing or unreadable key inside a section gives its
    // default.
    EXPECT_THROW(config.ParseProxyConfig(tree), boost::property_tree::ptree_bad_path);
  }
  ConfigManager config(1235);
  LogCapture log;
  // An absent file is reported by the return value and a log record, not by an exception.
  EXPECT_FALSE(config.LoadProxyConfig(dir_.file("absent.xml")));
  EXPECT_NE(log.Text().find("errorCode=\"PRX0103\""), std::string::npos);
}

TEST_F(ConfigTest, ControllerEntriesAndEndpoints) {
  struct Case {
    const char* name;
    Controller controller;
    bool plainAllowed;
    const char* endpoint;  // null: no entry
  } cases[] = {
      {"tls by address", {kA, "10.0.0.1", "", true, vurA_.cert_pem}, false, "ssl://10.0.0.1:1235"},
      {"address wins over name", {kA, "10.0.0.1", "vur.example", true, vurA_.cert_pem}, false,
       "ssl://10.0.0.1:1235"},
      {"plain by name on a bench", {kA, "", "vur.example", false, ""}, true, "tcp://vur.example:1235"},
      {"plain refused", {kA, "10.0.0.1", "", false, ""}, false, nullptr},
      {"neither address nor name", {kA, "", "", true, vurA_.cert_pem}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Load(ControllerInfo({c.controller}), c.plainAllowed);
    LogCapture log;
    // A controller that is refused does not fail the load: the call returns true and the list just
    // lacks that entry.
    ASSERT_TRUE(config->LoadControllerInfo(""));
    const auto entries = config->VurConfigs();
    // Two of the rows expect no entry, and the checks below would have nothing to read for them.
    if (c.endpoint == nullptr) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].endpoint.url(), c.endpoint);
    EXPECT_EQ(entries[0].UuidText(), kA);
    // This depends on the name being given and not on its use: in the second row the address forms
    // the endpoint, yet anyFqdn is true.
    EXPECT_EQ(config->anyFqdn(), !c.controller.fqdn.empty());
    std::string endpoint;
    EXPECT_TRUE(config->GetVurEndpoint(kA, endpoint));
    EXPECT_EQ(endpoint, c.endpoint);
  }
  // Plain controllers are not allowed here, since Load leaves that element out by default.
  auto config = Load(ControllerInfo({{kA, "10.0.0.1", "", false, ""}}));
  LogCapture log;
  ASSERT_TRUE(config->LoadControllerInfo(""));
  EXPECT_NE(log.Text().find("errorCode=\"PRX0105\""), std::string::npos) << "a refused controller is said";
}

TEST_F(ConfigTest, ReloadKeepsKnownEntriesAndReplacesChangedOnes) {
  auto config = Load(ControllerInfo({{kA, "10.0.0.1", "", true, vurA_.cert_pem}, {kB, "10.0.0.2", "", true,
                                                                                     vurB_.cert_pem}}));
  ASSERT_TRUE(config->LoadControllerInfo(""));
  // The connected address is not in the file; it is set on the entry at run time. That makes it
  // the mark by which the test tells a kept entry from a new one.
  ASSERT_TRUE(config->SetVurConnectedAddress(kA, "10.0.0.1"));
  {
    LogCapture log;
    ASSERT_TRUE(config->LoadControllerInfo(""));
    // One record for each of the two controllers, so both were recognised and neither was built
    // again.
    EXPECT_EQ(::ozn::testing::CountOf(log.Text(), "exists ssl context for endpoint"), 2u);
  }
  EXPECT_EQ(config->VurConfigs()[0].connectedAddress, "10.0.0.1");

  // B moves; A's certificate is renewed: both are new entries, after the survivors.
  WriteFile(infoFile_, ControllerInfo({{kA, "10.0.0.1", "", true, vurB_.cert_pem},
                                       {kB, "10.0.0.9", "", true, vurB_.cert_pem},
                                       {kC, "10.0.0.3", "", true, vurA_.cert_pem}}));
  ASSERT_TRUE(config->LoadControllerInfo(""));
  const auto entries = config->VurConfigs();
  ASSERT_EQ(entries.size(), 3u);
  // A has the same uuid and address as before; only its certificate differs, and that is enough to
  // lose the connected address.
  EXPECT_EQ(entries[0].connectedAddress, "") << "a renewed certificate is a new entry";
  // The certificates are compared by content, because the entry and the freshly parsed one are
  // separate objects.
  EXPECT_TRUE(*entries[0].certificate == *net::X509Certificate::FromPemData(vurB_.cert_pem));
  EXPECT_EQ(entries[1].server, "10.0.0.9");

  // A certificate that does not parse stops the load; what came before it is merged.
  WriteFile(infoFile_, ControllerInfo({{kA, "10.0.0.1", "", true, vurA_.cert_pem},
                                       {kB, "10.0.0.2", "", true, "garbage"},
                                       {kC, "10.0.0.3", "", true, vurA_.cert_pem}}));
  LogCapture log;
  EXPECT_FALSE(config->LoadControllerInfo(""));
  EXPECT_NE(log.Text().find("errorCode=\"PRX0002\""), std::string::npos);

  // Nothing that is not a controller-information document is taken.
  WriteFile(infoFile_, "<other/>");
  EXPECT_FALSE(config->LoadControllerInfo(""));
  // The document before this one was well formed with a wrong root; this one has the right root
  // but is never closed, so it fails in the XML parser.
  WriteFile(infoFile_, "<config><connectionList>");
  EXPECT_FALSE(config->LoadControllerInfo(""));
  EXPECT_FALSE(config->LoadControllerInfo(dir_.file("absent.xml")));
  EXPECT_NE(log.Text().find("errorCode=\"PRX0101\""), std::string::npos);
}

TEST_F(ConfigTest, ControllersAreTakenInTurn) {
  auto config = Load(ControllerInfo({{kA, "10.0.0.1", "", true, vurA_.cert_pem},
                                     {kB, "10.0.0.2", "", true, vurA_.cert_pem},
                                     {kC, "10.0.0.3", "", true, vurA_.cert_pem}}));
  ASSERT_TRUE(config->LoadControllerInfo(""));
  const std::vector<std::string> order = config->GetAllVurUuids();
  // The list is shuffled, so only its members can be foreseen. The checks that follow take their
  // expectations from the order actually found.
  ASSERT_EQ(std::set<std::string>(order.begin(), order.end()), (std::set<std::string>{kA, kB, kC}));
  // The cursor moves before it is read: the second of the shuffled list first.
  EXPECT_EQ(config->GetNextVurUuid(""), order[1]);
  EXPECT_EQ(config->GetNextVurUuid(""), order[2]);
  // The third call passes the end of the list and starts again at index 0.
  EXPECT_EQ(config->GetNextVurUuid(""), order[0]);
  // The cursor stands at 0 and moves to 1, which is excluded, so it moves on to 2.
  EXPECT_EQ(config->GetNextVurUuid(order[1]), order[2]) << "the excluded controller is passed over";

  // These rows are lists where no other controller is left. An empty list gives an empty string,
  // and a sole controller is returned although it is excluded. With one uuid named twice each
  // candidate is excluded, and the search must still end and return it.
  struct Case {
    const char* name;
    std::vector<Controller> controllers;
    const char* excluded;
    const char* expected;
  } cases[] = {
      {"none", {}, kA, ""},
      {"one, excluded", {{kA, "10.0.0.1", "", true, vurA_.cert_pem}}, kA, kA},
      {"one uuid named twice, excluded",
       {{kA, "10.0.0.1", "", true, vurA_.cert_pem}, {kA, "10.0.0.2", "", true, vurA_.cert_pem}},
       kA,
       kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = Load(ControllerInfo(c.controllers));
    ASSERT_TRUE(one->LoadControllerInfo(""));
    EXPECT_EQ(one->GetNextVurUuid(c.excluded), c.expected);
  }
}

TEST_F(ConfigTest, MaintenanceModeEmptiesTheListAndWritesTheFileBack) {
  // kC is given as the uuid of the transport node, which has to survive while the controllers are
  // taken away.
  auto config = Load(ControllerInfo({{kA, "10.0.0.1", "", true, vurA_.cert_pem}}, kC));
  ASSERT_TRUE(config->LoadControllerInfo(""));
  ::chmod(infoFile_.c_str(), 0640);
  EXPECT_FALSE(config->IsMaintenanceMode());

  ASSERT_TRUE(config->SetMaintenanceMode(true));
  EXPECT_TRUE(config->IsMaintenanceMode());
  EXPECT_TRUE(config->VurConfigs().empty());
  // The mode is written into the controller file itself, where a later load can find it.
  EXPECT_NE(ReadFile(infoFile_).find("<maintenanceMode>true</maintenanceMode>"), std::string::npos);
  struct stat status;
  ASSERT_EQ(::stat(infoFile_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u) << "the file written back keeps its mode";
  {
    LogCapture log;
    EXPECT_TRUE(config->SetMaintenanceMode(true));
    // Setting the mode that is already in force returns true without locking the file, and the
    // missing lock record shows it.
    EXPECT_EQ(log.Text().find("Locking controller-info file"), std::string::npos);
  }
  // A load while in maintenance mode takes the transport node, not the controllers.
  ASSERT_TRUE(config->LoadControllerInfo(""));
  EXPECT_TRUE(config->VurConfigs().empty());
  EXPECT_EQ(config->tnUuid(), kC);

  ASSERT_TRUE(config->SetMaintenanceMode(false));
  // The controller was never removed from the file, so leaving the mode can fill the list again.
  EXPECT_EQ(config->VurConfigs().size(), 1u);
  EXPECT_NE(ReadFile(infoFile_).find("<maintenanceMode>false</maintenanceMode>"), std::string::npos);

  ::unlink(infoFile_.c_str());
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(config->SetMaintenanceMode(true));
  // The file is gone, so each of the ten attempts at the lock fails. Together they must last at
  // least 800 ms, which shows that there is a pause between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_EQ(::ozn::testing::CountOf(log.Text(), "Exception in locking controller-info"), 10u);
  EXPECT_FALSE(config->IsMaintenanceMode()) << "a failed change keeps the mode";
}

TEST_F(ConfigTest, ReaderWaitsForTheWritersLock) {
  auto config = Load(ControllerInfo({{kA, "10.0.0.1", "", true, vurA_.cert_pem}}));
  // Opened for writing too, because fcntl grants a write lock only on a descriptor that is open
  // for writing.
  const int fd = ::open(infoFile_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Start and length stay zero, and with SEEK_SET a length of zero means the whole file, however
  // long it is.
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // A lock of another process: the test's own would not block itself.
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::fcntl(fd, F_SETLKW, &whole);
    ::usleep(500 * 1000);
    // The exit gives the lock back. _exit is needed because a normal exit would run the handlers
    // and buffered output that the child inherited from the test process.
    _exit(0);
  }
  ::close(fd);
  ::usleep(100 * 1000);
  // The writer holds its lock for 500 ms and about 100 of them have passed, so some 400 ms remain.
  // Asking for 200 leaves room for slow scheduling.
  const auto start = std::chrono::steady_clock::now();
  // The load must come back with success: the reader waits for the lock and does not give up on
  // it.
  EXPECT_TRUE(config->LoadControllerInfo(""));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ::waitpid(writer, nullptr, 0);
}

TEST_F(ConfigTest, ClientContextsPerTlsController) {
  auto config = Load(ControllerInfo({{kA, "10.0.0.1", "", true, vurA_.cert_pem}}));
  ASSERT_TRUE(config->LoadControllerInfo(""));
  EXPECT_TRUE(config->anySslEnabled());
  // The context is built from the host's key and certificate together with the certificate of the
  // controller.
  EXPECT_TRUE(config->BuildSslContext(config->VurConfigs()[0].certificate));

  ::unlink(host_.key_path.c_str());
  LogCapture log;
  // The first build succeeded with the same arguments, so the failure shows that the key file is
  // read again for each context.
  EXPECT_FALSE(config->BuildSslContext(config->VurConfigs()[0].certificate));
  EXPECT_NE(log.Text().find("errorCode=\"PRX0001\""), std::string::npos);
}

}  // namespace
}  // namespace ozn::OznProxy::test
