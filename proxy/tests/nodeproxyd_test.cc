// nodeproxyd as a process: its exit statuses, its health service, the
// relay of store calls to a real store-server, and its signals.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "proxy/start_proxy.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/stub_factory.h"
#include "rpc/net/tests/tls_test_util.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"

namespace ozn::OznProxy::test {
namespace {

namespace msg = talvor::ozn::velkdb;
namespace daemon = talvor::ozn::daemon;
using ::ozn::testing::RunProcess;
using ::ozn::testing::Subprocess;
using ::ozn::testing::TempDir;
using ::ozn::testing::WriteFile;
using velkdb::test::Answer;
using velkdb::test::ServerProcess;
using namespace std::chrono_literals;


// Supplies what a nodeproxyd run needs without starting one: a configuration text, a command line,
// two loopback endpoints and two certificates. The derived fixtures start the process and add what
// surrounds it.
class NodeProxyTest : public ::testing::Test {
 protected:
  // A proxy configuration on the test's ports and files.
  std::string Config(const std::string& hostKey = "", const std::string& managerKeys = "",
                     const std::string& endpointKeys = "") {
    // An empty hostKey stands for the valid key of host_; the start-failure test passes a path to
    // no file instead. The extra keys are appended inside their sections, so they must be complete
    // XML elements. With level 4 the running proxy is expected to report its level as info.
    return ProxyConfig("<configFile>" + info_ + "</configFile><hostPrivateKeyFile>" +
                           (hostKey.empty() ? host_.key_path : hostKey) + "</hostPrivateKeyFile><hostCertificateFile>" +
                           host_.cert_path + "</hostCertificateFile>" + managerKeys,
                       "<velkdb>" + store_ + "</velkdb><local>" + local_ + "</local>" + endpointKeys,
                       "<level>4</level>");
  }

  std::vector<std::string> Argv(const std::string& config) {
    // The counter gives each call a file of its own: nodeproxyd-1.xml, then nodeproxyd-2.xml. The
    // table of start failures builds several command lines before running the first, and with one
    // shared name the last configuration would replace the others.
    const std::string file = dir_.file("nodeproxyd-" + std::to_string(++configs_) + ".xml");
    WriteFile(file, config);
    // The value of -m must stay the last element, because RunOn overwrites it through back() to
    // name another appliance file.
    return {OZN_NODEPROXYD, "-c", file, "-m", dir_.file("absent-appliance.xml")};
  }

  // Declaration order matters from here on: the paths and the certificate factory are initialised
  // from dir_, and both certificates from certs_.
  TempDir dir_{"nodeproxyd"};
  int configs_ = 0;
  const std::string info_ = dir_.file("controller-info.xml");
  const std::string store_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  const std::string local_ = "tcp://127.0.0.1:" + std::to_string(::ozn::testing::FreeTcpPort());
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert vur_ = certs_.Make("vur", nullptr, -60, 3600);
};

TEST_F(NodeProxyTest, StartFailuresAndTheirStatuses) {
  const std::string tlsInfo = ControllerInfo({{kA, "127.0.0.1", "", true, vur_.cert_pem}});
  std::string noSsl = Config();
  // The 6 is the length of "<ssl/>", so exactly that element goes. The spelling must match what
  // ProxyConfig writes; if find returned npos, replace would throw.
  noSsl.replace(noSsl.find("<ssl/>"), 6, "");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string info;  // empty: no controller-information file
    int status;
    const char* said;  // on stdout or stderr
  } cases[] = {
      {"help beside an unknown option", {OZN_NODEPROXYD, "--help", "--no-such-option"}, "", 1, "show this help message"},
      {"config file twice", {OZN_NODEPROXYD, "-c", "a.xml", "--config-file", "b.xml"}, "", 1,
       "Error parsing command line arguments: "},
      {"configuration unreadable", {OZN_NODEPROXYD, "-c", dir_.file("absent.xml")}, "", 1, "PRX0103"},
      {"required section missing", Argv(noSsl), tlsInfo, 1, "OZN Proxy failed to run: No such node (config.proxy.ssl)"},
      {"controller information unreadable", Argv(Config()), "", 1, "PRX0101"},
      {"controller certificate unreadable", Argv(Config()), ControllerInfo({{kA, "127.0.0.1", "", true, "x"}}), 1,
       "PRX0002"},
  };
  // The cases share one controller-information path, so it is removed before each run. Otherwise a
  // case that expects no file would read the one written for the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(info_.c_str());
    if (!c.info.empty()) WriteFile(info_, c.info);
    const auto result = RunProcess(c.argv);
    EXPECT_EQ(result.exit_code, c.status) << result.Describe();
    EXPECT_NE((result.out + result.err).find(c.said), std::string::npos) << result.Describe();
  }
  // The host's key is gone: no client context for the TLS controller.
  WriteFile(info_, tlsInfo);
  // The controller information is the valid TLS one again, so the missing host key is the sole
  // defect. The expected status is 2, where the failures in the table end with 1.
  const auto argv = Argv(Config(dir_.file("absent.key")));
  const auto result = RunProcess(argv);
  EXPECT_EQ(result.exit_code, 2) << result.Describe();
  EXPECT_NE(result.out.find("Building client security context failed."), std::string::npos);
}

// A running proxy beside a real store.
class RunningProxyTest : public NodeProxyTest {
 protected:
  // The order is part of the set-up: the store must answer and the controller information must
  // exist before the proxy starts, and the wait for its store connection keeps the test body from
  // calling through a relay that is not there yet.
  void SetUp() override {
    store_server_ = std::make_unique<ServerProcess>(dir_.file("db"), std::vector<std::string>{store_});
    ASSERT_TRUE(store_server_->WaitReady()) << store_server_->process().err();
    WriteFile(info_, ControllerInfo({{kA, "127.0.0.1", "", true, vur_.cert_pem}}, kNode));
    // /run is the test's own folder, so the command socket lands there.
    std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c",
                                     "mount --bind \"$1\" /run && shift && exec \"$@\"", "sh", run_.path().string()};
    // After the script, "sh" becomes $0 and the test's folder $1. The shift drops that folder,
    // leaving the proxy's command line in "$@", and exec puts the proxy in the shell's place, so
    // signals sent to the subprocess reach the proxy itself.
    for (const std::string& arg : Argv(Config())) argv.push_back(arg);
    proxy_ = std::make_unique<Subprocess>(argv);
    ASSERT_TRUE(proxy_->started()) << proxy_->error();
    ASSERT_TRUE(proxy_->WaitForOutput("VelkDbClient is connected", 30s)) << proxy_->out() << proxy_->err();
    caller_.RunAsync(2);
  }

  // The stubs go first because their factory was built from parts of caller_. The proxy is
  // signalled only if the test has not already ended it, and the store goes last so that it
  // outlives its client. EXPECT is used so that a failed wait does not skip the remaining steps.
  void TearDown() override {
    stubs_.reset();
    caller_.StopAndWait();
    if (proxy_ && proxy_->running()) {
      proxy_->Kill(SIGTERM);
      EXPECT_TRUE(proxy_->Wait(20s));
    }
    if (store_server_) {
      store_server_->process().Kill(SIGTERM);
      EXPECT_TRUE(store_server_->process().Wait(20s));
    }
  }

  template <class Stub>
  boost::optional<Stub> Create(const std::string& endpoint) {
    // The promise is shared with the callback, so a stub that arrives after the 20-second wait has
    // given up still finds a live object to set.
    auto created = std::make_shared<std::promise<boost::optional<Stub>>>();
    stubs_->create<Stub>("nodeproxyd-test", endpoint,
                         [created](const boost::optional<Stub>& stub, rpc::StubCreationStatus) {
                           created->set_value(stub);
                         });
    auto future = created->get_future();
    // A timeout gives the same empty result as a stub that could not be created; callers cannot
    // tell the two apart.
    if (future.wait_for(20s) != std::future_status::ready) return boost::none;
    return future.get();
  }

  // Whether the store reloaded its schema for a call made through `ops`.
  bool SchemaLoaded(msg::VelkDbOps::Stub& ops) {
    Answer<msg::LoadSchemaResponseMsg> answer;
    rpc::ClientContext context;
    // The relayed and the direct call carry the same client id and request, so a different outcome
    // can come only from the route.
    context.client_id = "central-controller";
    msg::LoadSchemaRequestMsg request;
    request.set_schema_file(OZN_VELKDB_SCHEMA_SET);
    ops.LoadSchema(context, request, &answer);
    EXPECT_TRUE(answer.Wait().ok());
    // A refusal is not an RPC error: the call must end with an ok status either way, and the
    // answer is read from the last message. No message at all counts as not loaded.
    return !answer.messages.empty() && answer.messages.back().success();
  }

  TempDir run_{"nodeproxyd-run"};
  std::unique_ptr<ServerProcess> store_server_;
  std::unique_ptr<Subprocess> proxy_;
  AsioOznProvider caller_{NoSignals()};
  // Must stay declared after caller_, whose rpc, dispatcher and timers it takes when the fixture
  // is built.
  std::unique_ptr<rpc::StubFactory> stubs_{
      std::make_unique<rpc::StubFactory>(caller_.rpc(), caller_.dispatcher(), caller_.timers())};
};

TEST_F(RunningProxyTest, ServesHealthRelaysToTheStoreAndStopsInOrder) {
  // The caller's default route for names is the proxy (made first: the
  // health stub then shares the connection).
  rpc::RpcConnectionOptions gateway;
  gateway.gateway = rpc::RpcConnectionOptions::Gateway{true, true};
  std::promise<boost::system::error_code> up;
  caller_.rpc().transport().GetConnection(
      net::Endpoint(local_), net::ConnectionOptions(), gateway,
      [&up](const boost::system::error_code& error, const boost::shared_ptr<rpc::RpcConnection>&) {
        up.set_value(error);
      });
  auto connected = up.get_future();
  ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
  // A set error code converts to true, so this demands a connection made without error.
  ASSERT_FALSE(connected.get());
  auto health = Create<daemon::DaemonHealth::Stub>(local_);
  ASSERT_TRUE(health);
  Answer<daemon::VersionResponseMsg> version;
  health->GetVersion(rpc::ClientContext(), daemon::VersionRequestMsg(), &version);
  ASSERT_TRUE(version.Wait().ok());
  ASSERT_EQ(version.messages.size(), 1u);
  EXPECT_EQ(version.messages[0].version().major(), 2u);
  EXPECT_EQ(version.messages[0].version().minor(), 2u);

  // The store's calls reach it through the proxy, marked as relayed: its
  // local-only operations are refused there and served directly.
  auto relayed = Create<msg::VelkDbOps::Stub>("service://talvor.ozn.velkdb.VelkDbOps");
  // The streamed part is evaluated only if the assertion fails. It then waits one second for a
  // text that is not expected, which gives the proxy time to write more, and the comma operator
  // yields the output gathered by then.
  ASSERT_TRUE(relayed) << (proxy_->WaitForOutput("never", 1s), proxy_->out());
  EXPECT_FALSE(SchemaLoaded(*relayed)) << "a relayed caller reloaded the schema";
  auto direct = Create<msg::VelkDbOps::Stub>(store_);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(SchemaLoaded(*direct));

  // The command socket answers, for its owner alone.
  const std::string socket = run_.file("talvor/nodeproxyd/nodeproxyd-cli");
  // The socket may not exist before this line is logged, so the wait has to precede both
  // ovs-appctl and stat.
  ASSERT_TRUE(proxy_->WaitForOutput("CliServer: Started", 20s)) << proxy_->out();
  auto appctl = RunProcess({"ovs-appctl", "-t", socket, "get-proxy/loglevel"});
  EXPECT_TRUE(appctl.ok()) << appctl.Describe();
  EXPECT_EQ(appctl.out, "Current proxy logging level is: info\n");
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries; 0600 leaves read and write to the
  // owner and nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SIGUSR1 toggles the MPA part's level; the line is written off the handler.
  proxy_->Kill(SIGUSR1);
  // The first toggle must be seen before the second signal is sent: a standard signal that is
  // already pending is not queued again, so two quick ones could merge into a single toggle.
  EXPECT_TRUE(proxy_->WaitForOutput("Changing log level to LVL_VERBOSE", 10s));
  proxy_->Kill(SIGUSR1);
  EXPECT_TRUE(proxy_->WaitForOutput("Changing log level to LVL_INFO", 10s));

  proxy_->Kill(SIGTERM);
  ASSERT_TRUE(proxy_->Wait(20s));
  // Status 0 shows that the proxy handled SIGTERM and left by itself; a process killed by the
  // signal would have no normal exit status.
  EXPECT_EQ(proxy_->exit_code(), 0) << proxy_->err();
  EXPECT_NE(proxy_->out().find("Stop ozn proxy"), std::string::npos);
  EXPECT_NE(proxy_->out().find("Transport node uuid " + std::string(kNode)), std::string::npos);
}

// The proxy on a node of the given type: /etc is the host's under an
// overlay of the test's own, which holds the node-type file.
class NodeModeTest : public NodeProxyTest {
 protected:
  // Starts the proxy in a mount namespace of its own, so the overlay on /etc and the bind on /run
  // are seen by that process and not by the host. An empty applianceInfo means that the proxy is
  // pointed at a file that does not exist. The caller owns the process and ends it with Stop.
  std::unique_ptr<Subprocess> RunOn(const std::string& nodeType, const std::string& applianceInfo, bool printBuild) {
    const std::string upper = dir_.file("etc-" + std::to_string(++runs_));
    std::filesystem::create_directories(upper + "/up");
    // An overlay needs its upper and work directories on one file system, and the work directory
    // empty. Hence both sit under a folder whose number is new for each run.
    std::filesystem::create_directories(upper + "/work");
    WriteFile(upper + "/up/ozn_issue", "node-type: " + nodeType + "\n");
    const std::string appliance = dir_.file("appliance-info.xml");
    if (!applianceInfo.empty()) WriteFile(appliance, applianceInfo);
    std::vector<std::string> argv = {
        "unshare", "--mount", "sh", "-c",
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$1\"/up,workdir=\"$1\"/work /etc && "
        "mount --bind \"$2\" /run && shift 2 && exec \"$@\"",
        "sh", upper, run_.path().string()};
    std::vector<std::string> proxy = Argv(Config("", "<listeningEndpoint>" + listening_ + "</listeningEndpoint>",
                                                 "<tcpForwarding/>"));
    // This replaces the -m value at the end of Argv's result, so it has to come before -v is
    // appended.
    proxy.back() = applianceInfo.empty() ? dir_.file("absent-appliance.xml") : appliance;
    if (printBuild) proxy.push_back("-v");
    argv.insert(argv.end(), proxy.begin(), proxy.end());
    WriteFile(info_, ControllerInfo({{kA, "127.0.0.1", "", true, vur_.cert_pem}}, kNode));
    auto process = std::make_unique<Subprocess>(argv);
    EXPECT_TRUE(process->started()) << process->error();
    return process;
  }

  // Whether a TLS 1.2 handshake with the listener presenting `cert` completes.
  bool Admits(const net::testing::TestCert& cert) {
    ::ozn::testing::ProcessOptions options;
    options.timeout = 20s;
    // TLS 1.2 is forced because there the client waits for the server's final message, which
    // follows the check of the client's certificate, so a refusal fails the handshake. In TLS 1.3
    // the client may finish before the server has judged the certificate, and a refused one could
    // look admitted.
    return RunProcess({"openssl", "s_client", "-tls1_2", "-connect", "127.0.0.1:" + std::to_string(port_), "-cert",
                       cert.cert_path, "-key", cert.key_path},
                      options)
        .ok();
  }

  void Stop(Subprocess& proxy) {
    // The user signal is taken by the running loop: once it answers, the
    // start is over and the stop signal is the loop's too.
    proxy.Kill(SIGUSR1);
    ASSERT_TRUE(proxy.WaitForOutput("Changing log level to LVL_VERBOSE", 20s));
    proxy.Kill(SIGTERM);
    ASSERT_TRUE(proxy.Wait(20s));
    const std::string& out = proxy.out();
    // On failure at most the last 4000 characters are printed: 10000 characters start at 6000, and
    // shorter output starts at 0. The comparison comes first because the sizes are unsigned and
    // the subtraction would wrap.
    EXPECT_EQ(proxy.exit_code(), 0) << "signal " << proxy.signal() << proxy.err()
                                    << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_NE(out.find("Stopped MPA"), std::string::npos);
  }

  int runs_ = 0;
  TempDir run_{"nodeproxyd-run"};
  // Kept as a number because openssl wants host and port while the configuration wants the whole
  // URL. It must be declared before listening_, which is built from it.
  const uint16_t port_ = ::ozn::testing::FreeTcpPort();
  const std::string listening_ = "ssl://127.0.0.1:" + std::to_string(port_);
  // Made just like vur_ but never written into the controller information, so the listener has no
  // record of it.
  net::testing::TestCert stranger_ = certs_.Make("stranger", nullptr, -60, 3600);
  const std::string hubs_ =
      "<appliance-info><appliance-proxies><appliance-proxy><uuid>00000000-0000-0000-0000-000000000101</uuid>"
      "<ip>127.0.0.1</ip><port>443</port></appliance-proxy></appliance-proxies></appliance-info>";
};

TEST_F(NodeModeTest, AGatewayWithHubsOnFileListensForItsControllers) {
  auto proxy = RunOn(kGatewayNode, hubs_, true);
  ASSERT_TRUE(proxy->WaitForOutput("ConnectionListener: Listening on " + listening_, 30s)) << proxy->out();
  EXPECT_NE(proxy->out().find("Initializing listener"), std::string::npos);
  // RunOn configures an empty tcpForwarding section. The provider's failure to start is logged,
  // yet the proxy goes on and still admits its controller below.
  EXPECT_NE(proxy->out().find("Failed to start TCP forwarding frontend provider - frontend endpoint is not set"),
            std::string::npos);
  EXPECT_TRUE(proxy->WaitForOutput("MPA build: 1", 20s)) << proxy->out();
  EXPECT_TRUE(Admits(vur_));
  EXPECT_FALSE(Admits(stranger_));
  Stop(*proxy);
}

// Listening takes both a gateway node and at least one hub on file. Each case lacks one of these:
// the file is absent, the file lists no hub, or the node is bare-metal.
TEST_F(NodeModeTest, EveryOtherNodeDialsOut) {
  const struct {
    const char* name;
    std::string nodeType;
    std::string applianceInfo;
  } cases[] = {
      {"a gateway without hubs on file", kGatewayNode, ""},
      {"a gateway whose file names no hub", kGatewayNode, "<appliance-info><appliance-proxies/></appliance-info>"},
      {"a bare-metal node with hubs on file", kBareMetalNode, hubs_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = RunOn(c.nodeType, c.applianceInfo, false);
    ASSERT_TRUE(proxy->WaitForOutput("Initializing connector", 30s)) << proxy->out();
    EXPECT_NE(proxy->out().find("Running on node: " + c.nodeType), std::string::npos);
    ASSERT_TRUE(proxy->WaitForOutput("CliServer: Started", 20s)) << proxy->out();
    // An absent line proves little while the process is still starting, so this check comes after
    // the waits for the connector and the command server.
    EXPECT_EQ(proxy->out().find("Listening on"), std::string::npos);
    // Only a bare-metal node watches its agents.
    auto status = RunProcess({"ovs-appctl", "-t", run_.file("talvor/nodeproxyd/nodeproxyd-cli"), "get/monitor-status"});
    EXPECT_TRUE(status.ok()) << status.Describe();
    const bool metal = c.nodeType == kBareMetalNode;
    // Comparing the search result with metal checks both directions at once: the agent must be
    // listed on a bare-metal node and must not be on a gateway.
    EXPECT_EQ(status.out.find("ozn-agent-daemon") != std::string::npos, metal) << status.out;
    EXPECT_EQ(status.out.find("nodeopsd") != std::string::npos, metal) << status.out;
    // The process has to end before the next case, which uses the same local port and the same
    // folder mounted on /run.
    Stop(*proxy);
  }
}

}  // namespace
}  // namespace ozn::OznProxy::test
