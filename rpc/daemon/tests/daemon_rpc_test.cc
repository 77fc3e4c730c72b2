// Daemon child processes reached over every transport, and streams relayed
// through a middle process that forwards them, addressed by service name
// and by the endpoint id of the process that serves them.
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "ozn_rpc_test.rpc.pb.h"
#include "rpc/core/provider.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/daemon/tests/daemon_test_support.h"
#include "rpc/net/certificate.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/tests/tls_test_util.h"
#include "rpc/net/tls_security.h"
#include "talvor/ozn/daemon/health.rpc.pb.h"
#include "talvor/ozn/rpc/rpc_cli.rpc.pb.h"

namespace {

using namespace std::chrono_literals;
using ozn::daemon_testing::Answer;
using ozn::daemon_testing::CreateStub;
using ozn::daemon_testing::NoSignals;
using ozn::daemon_testing::StartDaemon;
using talvor::ozn::daemon::DaemonHealth;
using talvor::ozn::daemon::VersionRequestMsg;
using talvor::ozn::daemon::VersionResponseMsg;
using talvor::ozn::rpc::RpcCliService;
using talvor::ozn::rpctest::Echo;

typedef talvor::ozn::daemon::EchoMsg HealthEcho;
typedef talvor::ozn::rpctest::EchoMsg TestEcho;

const char* const kHealth = "talvor.ozn.daemon.DaemonHealth";

TestEcho Text(const std::string& text, int number = 0) {
  TestEcho msg;
  msg.set_text(text);
  msg.set_number(number);
  return msg;
}

// DaemonHealth's two rpcs through the stub; `suffix` tells which daemon
// answered.
void ExpectHealth(DaemonHealth::Stub& stub, const std::string& suffix) {
  HealthEcho request;
  request.set_msg("ping");
  Answer<HealthEcho> echo;
  stub.Echo(request, &echo);
  auto echoed = echo.Wait();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].msg(), "ping");
  Answer<VersionResponseMsg> version;
  stub.GetVersion(VersionRequestMsg(), &version);
  auto versions = version.Wait();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].version().major(), 4u);
  EXPECT_EQ(versions[0].version().suffix(), suffix);
}

// The test service's server stream: `n` messages in order, then success.
void ExpectExpand(Echo::Stub& stub, const std::string& text, int n) {
  Answer<TestEcho> expand;
  stub.Expand(Text(text, n), &expand);
  auto got = expand.Wait();
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i].text(), text + std::to_string(i));
}

boost::intrusive_ptr<ozn::net::SecurityContext> TlsContext(const ozn::net::testing::TestCert& ca,
                                                           const ozn::net::testing::TestCert& own) {
  return ozn::net::NetSecurityContext::Builder(boost::asio::ssl::context::tlsv12,
                                               ozn::crypto::tls::APPROVED_TLS_CIPHER_SUITES,
                                               ozn::crypto::tls::APPROVED_TLS_CURVES)
      .TrustStore_AddCertificate(ozn::net::X509Certificate::FromPemData(ca.cert_pem))
      .UseCertificate(ozn::net::X509Certificate::FromPemData(own.cert_pem))
      .UsePrivateKey(ozn::net::RSAPrivateKey::FromPemData(own.key_pem))
      .release();
}

std::string TcpEndpoint(const char* scheme = "tcp") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
}

// ---- one daemon, every transport ---------------------------------------------------

class DaemonTransports : public ::testing::TestWithParam<const char*> {};

TEST_P(DaemonTransports, HealthAndServerStreaming) {
  ozn::testing::TempDir dir("daemon-rpc");
  const std::string scheme = GetParam();
  const std::string endpoint = scheme == "unix" ? "unix://" + dir.file("d.sock") : TcpEndpoint(scheme.c_str());
  std::vector<std::string> args{"--echo", "--log-file", dir.file("d.log")};
  ozn::net::testing::CertFactory certs(dir);
  ozn::net::testing::TestCert ca, server, client;
  if (scheme == "ssl") {
    ca = certs.MakeCa("ca");
    server = certs.Make("server", &ca, -60, 3600);
    client = certs.Make("client", &ca, -60, 3600);
    args.insert(args.end(), {"--tls", ca.cert_path, server.cert_path, server.key_path});
  }
  args.push_back(endpoint);
  auto daemon = StartDaemon(args);

  ozn::AsioOznProvider caller(NoSignals());
  if (scheme == "ssl") caller.net().security_manager().default_client_context(TlsContext(ca, client));
  caller.RunAsync(2);
  ozn::rpc::StubFactory stubs(caller.rpc(), caller.dispatcher(), caller.timers());
  auto health = CreateStub<DaemonHealth::Stub>(stubs, endpoint);
  ASSERT_TRUE(health);
  ExpectHealth(*health, "test");
  auto echo = CreateStub<Echo::Stub>(stubs, endpoint);
  ASSERT_TRUE(echo);
  ExpectExpand(*echo, "s", 50);
  caller.StopAndWait();
}

INSTANTIATE_TEST_SUITE_P(Schemes, DaemonTransports, ::testing::Values("tcp", "unix", "ssl"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- forwarding through a middle process -------------------------------------------

// client -> middle (forwards, serves nothing, endpoint id "middle-ep") ->
// server (DaemonHealth and Echo, endpoint id "server-ep"). The middle connects to the server and
// learns its services and id from the settings; the client reaches the
// middle through a gateway connection, its default route for names.
class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartDaemon({"--echo", "--suffix", "server", "--endpoint-id", "server-ep", "--log-file",
                           dir_.file("server.log"), server_endpoint_});
    middle_ = StartDaemon({"--no-health", "--forward", "--endpoint-id", "middle-ep", "--connect", server_endpoint_,
                           "--log-file",
                           dir_.file("middle.log"), middle_endpoint_});
    caller_.RunAsync(2);
    ozn::rpc::RpcConnectionOptions gateway;
    gateway.gateway = ozn::rpc::RpcConnectionOptions::Gateway{true, true};
    std::promise<boost::system::error_code> up;
    caller_.rpc().transport().GetConnection(
        ozn::net::Endpoint(middle_endpoint_), ozn::net::ConnectionOptions(), gateway,
        [&up](const boost::system::error_code& error, const boost::shared_ptr<ozn::rpc::RpcConnection>&) {
          up.set_value(error);
        });
    auto future = up.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    ASSERT_FALSE(future.get());
  }

  // Both daemons end cleanly (under the sanitizers: nothing leaked, no
  // relay left holding its connections).
  void TearDown() override {
    caller_.StopAndWait();
    for (auto* daemon : {&middle_, &server_}) {
      if (!*daemon) continue;
      (*daemon)->Kill(SIGTERM);
      ASSERT_TRUE((*daemon)->Wait(20s));
      EXPECT_EQ((*daemon)->signal(), 0);
      EXPECT_EQ((*daemon)->exit_code(), 0) << (*daemon)->err();
    }
  }

  // Waits until the daemon's log holds `text`.
  bool Logged(const std::string& file, const std::string& text) {
    return ozn::testing::Eventually(
        [&] { return ozn::testing::ReadFile(dir_.file(file)).find(text) != std::string::npos; });
  }

  // Relaying and releasing in the ordinary way log no error.
  void ExpectNoErrors(const std::string& file) {
    const std::string log = ozn::testing::ReadFile(dir_.file(file));
    const size_t at = log.find("errorCode");
    EXPECT_EQ(at, std::string::npos) << log.substr(at < 300 ? 0 : at - 300, 600);
  }

  ozn::testing::TempDir dir_{"daemon-forwarding"};
  const std::string server_endpoint_ = TcpEndpoint();
  const std::string middle_endpoint_ = "unix://" + dir_.file("middle.sock");
  std::unique_ptr<ozn::testing::Subprocess> server_, middle_;
  ozn::AsioOznProvider caller_{NoSignals()};
};

TEST_F(Forwarding, ByServiceNameAndByEndpointId) {
  ozn::rpc::StubFactory stubs(caller_.rpc(), caller_.dispatcher(), caller_.timers());
  {  // By service name: the middle does not serve DaemonHealth, the server answers.
    auto health = CreateStub<DaemonHealth::Stub>(stubs, std::string("service://") + kHealth);
    ASSERT_TRUE(health);
    ExpectHealth(*health, "server");
  }
  {  // By the server's endpoint id, which is not the middle's.
    auto echo = CreateStub<Echo::Stub>(stubs, "ozn://server-ep");
    ASSERT_TRUE(echo);
    Answer<TestEcho> unary;
    echo->Unary(Text("x"), &unary);
    auto got = unary.Wait();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text(), "server:x");
    ExpectExpand(*echo, "f", 200);
  }
  {  // Addressed to the middle's own id for a service it does not serve: relayed
     // by service name, without the middle's id as the destination (the server
     // would refuse a stream for an id that is not its own).
    auto health = CreateStub<DaemonHealth::Stub>(stubs, "ozn://middle-ep");
    ASSERT_TRUE(health);
    ExpectHealth(*health, "server");
  }
  EXPECT_TRUE(Logged("middle.log", "Registering remote endpoint ids 'server-ep'"));
  EXPECT_TRUE(Logged("middle.log", "Binding to RpcConnection"));
  ExpectNoErrors("middle.log");
}

// The serving process tells a relayed call from a direct one: the relay
// names where it got the stream from, whatever way it was addressed.
TEST_F(Forwarding, RelayedCallsAreMarked) {
  ozn::rpc::StubFactory stubs(caller_.rpc(), caller_.dispatcher(), caller_.timers());
  auto who = [](Echo::Stub& echo) {
    Answer<TestEcho> unary;
    echo.Unary(Text("who"), &unary);
    auto got = unary.Wait();
    return got.size() == 1 ? got[0].text() : std::string("<no answer>");
  };
  auto relayed = CreateStub<Echo::Stub>(stubs, "ozn://server-ep");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(who(*relayed).rfind("relayed from ", 0), 0u) << who(*relayed);
  auto by_name = CreateStub<Echo::Stub>(stubs, "service://talvor.ozn.rpctest.Echo");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(who(*by_name).rfind("relayed from ", 0), 0u) << who(*by_name);
  auto direct = CreateStub<Echo::Stub>(stubs, server_endpoint_);
  ASSERT_TRUE(direct);
  EXPECT_EQ(who(*direct), "direct");
  ExpectNoErrors("middle.log");
}

TEST_F(Forwarding, UnknownDestinationsFailTheOpen) {
  ozn::rpc::StubFactory stubs(caller_.rpc(), caller_.dispatcher(), caller_.timers());
  const auto start = std::chrono::steady_clock::now();
  // No peer of the middle announced these; the middle has no default route.
  EXPECT_FALSE(CreateStub<DaemonHealth::Stub>(stubs, "ozn://nobody"));
  // The stream names the stub's service, which neither the middle nor the
  // server serves.
  EXPECT_FALSE(CreateStub<RpcCliService::Stub>(stubs, "service://talvor.ozn.rpc.RpcCliService"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(Logged("middle.log", "Failed to resolve service"));
}

// The caller going away releases what the middle relayed for it: the
// server sees its stream closed.
TEST_F(Forwarding, StreamsEndWhenTheCallerGoes) {
  {
    ozn::rpc::StubFactory stubs(caller_.rpc(), caller_.dispatcher(), caller_.timers());
    auto echo = CreateStub<Echo::Stub>(stubs, "ozn://server-ep");
    ASSERT_TRUE(echo);
    ExpectExpand(*echo, "g", 3);
  }
  caller_.rpc().transport().Shutdown();
  EXPECT_TRUE(Logged("middle.log", "Releasing stream forwarders"));
  EXPECT_TRUE(Logged("server.log", "Received stream close"));
  ExpectNoErrors("middle.log");
}

// The server going away ends what the middle relayed to it: the caller's
// open stream is closed (a call on it fails at once), and the server's names
// are forgotten, so a new stream for them is refused.
TEST_F(Forwarding, StreamsEndWhenTheServerGoes) {
  ozn::rpc::StubFactory stubs(caller_.rpc(), caller_.dispatcher(), caller_.timers());
  auto health = CreateStub<DaemonHealth::Stub>(stubs, std::string("service://") + kHealth);
  ASSERT_TRUE(health);
  ExpectHealth(*health, "server");
  server_->Kill(SIGKILL);
  ASSERT_TRUE(server_->Wait(10s));
  server_.reset();
  EXPECT_TRUE(Logged("middle.log", "Unregistering remote service '" + std::string(kHealth) + "'"));
  const auto start = std::chrono::steady_clock::now();
  Answer<HealthEcho> echo;
  health->Echo(HealthEcho(), &echo);
  const ozn::rpc::Status status = echo.Status();
  EXPECT_NE(status.code, ozn::rpc::Status::SUCCESS);
  EXPECT_TRUE(status.is_set()) << "the call did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(CreateStub<DaemonHealth::Stub>(stubs, std::string("service://") + kHealth));
}

}  // namespace
