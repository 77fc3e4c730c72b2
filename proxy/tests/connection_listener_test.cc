// Listener mode: controllers and hubs dial in to one TLS endpoint. The
// admission is checked with openssl s_client presenting each certificate;
// the sorting of connections with peers of our RPC framework that dial in
// as a controller (offering the handshake service) or as a hub.
#include "proxy/connection_listener.h"

#include <mutex>

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "proxy/config_manager.h"
#include "proxy/handshake_client.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/connection_manager.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/core/transport.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/net/net_provider.h"
#include "rpc/net/tests/tls_test_util.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/handshake/version_mastership_handshake.rpc.pb.h"

namespace ozn::OznProxy::test {
namespace {

namespace hs = talvor::ozn::handshake;
using ::ozn::testing::Eventually;
using ::ozn::testing::WriteFile;
using namespace std::chrono_literals;

constexpr const char* kHub1 = "00000000-0000-0000-0000-000000000101";
constexpr const char* kHub2 = "00000000-0000-0000-0000-000000000102";

// A controller's handshake naming `master` on every mastership stream.
class NamingHandshake : public hs::VersionMastershipHandshake::Service {
 public:
  explicit NamingHandshake(const std::string& master) : master_(master) {}
  // Drops the kept handles under the same lock that GetMaster takes to add them, since calls
  // arrive on the provider's threads.
  ~NamingHandshake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
  }
  // Offers major version 3 as the only one and ends the call with that single answer.
  void ExchangeVersion(rpc::CallContext*, const hs::VersionExchangeRequestMsg&,
                       const boost::intrusive_ptr<rpc::CallHandle<hs::VersionExchangeResponseMsg>>& handle) override {
    hs::VersionExchangeResponseMsg response;
    response.add_supported_version()->set_major(3);
    handle->writer()->Last(response);
  }
  // Sends the master with Next, not Last, and keeps the handle in streams_, so the mastership
  // stream stays open after the method returns. Ending it here would look to the client like a
  // controller that gave up its stream.
  void GetMaster(rpc::CallContext*, const hs::MastershipRequestMsg&,
                 const boost::intrusive_ptr<rpc::CallHandle<hs::MastershipResponseMsg>>& handle) override {
    hs::MastershipResponseMsg response;
    *response.mutable_master_node() = UuidMsgOf(master_);
    handle->writer()->Next(response);
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(handle);
  }

 private:
  const std::string master_;
  std::mutex mutex_;
  std::vector<boost::intrusive_ptr<rpc::CallHandle<hs::MastershipResponseMsg>>> streams_;
};

// A peer that dials the listener once, announcing `uuid` as its endpoint id
// and presenting `own`; as a controller it offers the handshake service.
class DialingPeer {
 public:
  DialingPeer(const std::string& uuid, bool controller, const std::string& endpoint,
              const net::testing::TestCert& own, const net::testing::TestCert& host)
      : handshake_(uuid) {
    auto context = velkdb::test::TlsContext(host, own);
    // The context is stored under the name "peer", and sctx_id below must carry the same name for
    // the dial to present this certificate. It has to be in place before RequestConnection.
    provider_.net().security_manager().reset_client_context("peer", context);
    rpc::ServerBuilder builder = provider_.rpc().NewServerBuilder();
    builder.AddLocalEndpointId(uuid);
    if (controller) builder.RegisterService(&handshake_, 0);
    server_.reset(builder.BuildStarted());
    // The server is built and the provider running before the dial, so a controller can already
    // answer the handshake when the listener looks at the new connection.
    provider_.RunAsync(1);
    rpc::ConnectionParams params;
    // Without a reconnect a refused peer stays closed. Otherwise it would dial again and add
    // further "Closing unknown" lines, which one test counts exactly.
    params.reconnect_policy = rpc::ReconnectPolicy(rpc::ReconnectPolicy::NoReconnect, RetryPolicy());
    params.net_options.sctx_id = "peer";
    params.connect_cb = [this](const rpc::ConnectionInfo&) { ++ups_; };
    params.close_cb = [this](const net::Endpoint&, rpc::CloseReason) { ++downs_; };
    manager_ = std::make_unique<rpc::ConnectionManager>(provider_.rpc());
    manager_->RequestConnection(net::Endpoint(endpoint), params);
  }
  ~DialingPeer() {
    // Dropping the manager first closes the connection, which is what the tests see as a
    // controller or hub going away. The provider is stopped next, so no callback that captured
    // this runs while the members are torn down.
    manager_.reset();
    provider_.StopAndWait();
    manager_.reset();
    server_.reset();
  }
  bool WasUp() {
    return Eventually([&] { return ups_ > 0; }, 20s);
  }
  bool WentDown() {
    return Eventually([&] { return downs_ > 0; }, 20s);
  }
  void Hangup() { manager_.reset(); }

 private:
  AsioOznProvider provider_{NoSignals()};
  // Declared before server_, because the server is given a plain pointer to it and so must be
  // destroyed first.
  NamingHandshake handshake_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<rpc::ConnectionManager> manager_;
  // Counted on the provider's thread and polled from the test thread, hence atomic.
  std::atomic<int> ups_{0}, downs_{0};
};

class ConnectionListenerTest : public ::testing::Test {
 protected:
  // Brings up the listener with controllers kA and kB known and no hubs. The configuration is
  // loaded before the listener is created, and the callbacks are registered before Listen, so that
  // no early connection goes unrecorded.
  void SetUp() override {
    provider_.RunAsync(2);
    WriteFile(dir_.file("proxy.xml"), ProxyConfig(HostKeys(info_, host_)));
    ASSERT_TRUE(config_->LoadProxyConfig(dir_.file("proxy.xml")));
    config_->RegisterProvider(&provider_);
    config_->SetListeningMode(true);
    WriteFile(info_, ControllerInfo({{kA, "10.0.0.1", "", true, vurA_.cert_pem},
                                     {kB, "10.0.0.2", "", true, vurB_.cert_pem}},
                                    kNode));
    ASSERT_TRUE(config_->LoadControllerInfo(""));
    listener_ = std::make_shared<ConnectionListener>(provider_, config_);
    // Builds a callback that appends the peer's uuid to one of the four event vectors. As into is
    // itself a reference, the inner lambda refers to the fixture's vector and stays valid after
    // record returns.
    auto record = [this](std::vector<std::string>& into) {
      return [this, &into](const std::string& uuid, const net::Endpoint&, unsigned) {
        std::lock_guard<std::mutex> lock(mutex_);
        into.push_back(uuid);
      };
    };
    // The module decides which connections a callback hears of: PROXY_MODULE gets the controllers,
    // MPA_MODULE the hubs. Separate vectors let a test prove that a peer was not reported on the
    // wrong side.
    listener_->RegisterConnectionUpCallback(record(vurUps_), mpa::PROXY_MODULE);
    listener_->RegisterConnectionDownCallback(record(vurDowns_), mpa::PROXY_MODULE);
    listener_->RegisterConnectionUpCallback(record(hubUps_), mpa::MPA_MODULE);
    listener_->RegisterConnectionDownCallback(record(hubDowns_), mpa::MPA_MODULE);
    listener_->Start();
    listener_->Listen(net::Endpoint(endpoint_));
  }

  void TearDown() override {
    // The listener is stopped while the provider still runs, and released only once the provider's
    // threads have ended, so none of them can still be recording into the vectors.
    listener_->Stop();
    provider_.StopAndWait();
    listener_.reset();
  }

  // Each hub gets the same address, so entries differ only by uuid and certificate, the two things
  // these tests vary.
  mpa::VozInfo Hub(const std::string& uuid, const net::testing::TestCert& cert) {
    return mpa::VozInfo(net::Endpoint("ssl://10.0.1.1:443"), "10.0.1.1", "", {}, uuid, true, cert.cert_pem);
  }

  // Whether a TLS 1.2 handshake presenting `cert` (none when null) completes.
  bool Admits(const net::testing::TestCert* cert) {
    // TLS 1.2 is forced because there the server checks the client certificate before the
    // handshake ends, so a refusal makes openssl fail. Under TLS 1.3 the client can consider the
    // handshake complete before the refusal reaches it.
    std::vector<std::string> argv{"openssl", "s_client", "-tls1_2", "-connect",
                                  "127.0.0.1:" + std::to_string(port_)};
    if (cert != nullptr) argv.insert(argv.end(), {"-cert", cert->cert_path, "-key", cert->key_path});
    ::ozn::testing::ProcessOptions options;
    options.timeout = 20s;
    return ::ozn::testing::RunProcess(argv, options).ok();
  }

  // Returns a copy taken under mutex_, so the caller can compare it while callbacks go on
  // appending. The argument must be one of the fixture's own vectors, as those are what the mutex
  // guards.
  std::vector<std::string> Events(const std::vector<std::string>& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    return events;
  }
  // Waits for at least n events. Tests that need an exact list compare Events afterwards, which
  // also catches a surplus one.
  bool Has(const std::vector<std::string>& events, size_t n) {
    return Eventually([&] { return Events(events).size() >= n; }, 20s);
  }

  ::ozn::testing::TempDir dir_{"proxy-listener"};
  // The initializers below build on each other: info_ and certs_ need dir_, endpoint_ and config_
  // need port_, and each certificate needs certs_. Keep the declaration order.
  const std::string info_ = dir_.file("controller-info.xml");
  const uint16_t port_ = ::ozn::testing::FreeTcpPort();
  const std::string endpoint_ = "ssl://127.0.0.1:" + std::to_string(port_);
  net::testing::CertFactory certs_{dir_};
  // The last two arguments bound the validity relative to now: -60 starts it shortly in the past
  // and 3600 ends it in the future.
  net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  net::testing::TestCert vurA_ = certs_.Make("vur-a", nullptr, -60, 3600);
  net::testing::TestCert vurB_ = certs_.Make("vur-b", nullptr, -60, 3600);
  net::testing::TestCert hub_ = certs_.Make("hub", nullptr, -60, 3600);
  net::testing::TestCert renewed_ = certs_.Make("hub-renewed", nullptr, -60, 3600);
  net::testing::TestCert stranger_ = certs_.Make("stranger", nullptr, -60, 3600);
  AsioOznProvider provider_{NoSignals()};
  std::shared_ptr<ConfigManager> config_ = std::make_shared<ConfigManager>(port_);
  std::shared_ptr<ConnectionListener> listener_;
  std::mutex mutex_;
  std::vector<std::string> vurUps_, vurDowns_, hubUps_, hubDowns_;
};

TEST_F(ConnectionListenerTest, OnlyKnownCertificatesCompleteTheHandshake) {
  EXPECT_TRUE(Admits(&vurA_));
  EXPECT_TRUE(Admits(&vurB_));
  EXPECT_FALSE(Admits(&stranger_));
  EXPECT_FALSE(Admits(nullptr));
  // Refused at this point, which shows that the admission further down comes from the reload and
  // not from the start configuration.
  EXPECT_FALSE(Admits(&hub_));

  // Two hubs with one certificate: it stays admitted while either is known.
  listener_->VOZInfoReload({Hub(kHub1, hub_), Hub(kHub2, hub_)}, {});
  EXPECT_TRUE(Admits(&hub_));
  listener_->VOZInfoReload({}, {Hub(kHub1, hub_)});
  EXPECT_TRUE(Admits(&hub_));

  // A renewed certificate replaces the old one.
  listener_->VOZInfoReload({Hub(kHub2, renewed_)}, {});
  EXPECT_TRUE(Admits(&renewed_));
  // No hub refers to hub_ any more: kHub1 was removed in the step before and kHub2 has just moved
  // to renewed_.
  EXPECT_FALSE(Admits(&hub_));
  listener_->VOZInfoReload({}, {Hub(kHub2, renewed_)});
  EXPECT_FALSE(Admits(&renewed_));
}

TEST_F(ConnectionListenerTest, AnExpiredKnownCertificatePassesWithAWarning) {
  // Both bounds lie in the past, so the certificate has run out before it is first presented.
  auto expired = certs_.Make("expired", nullptr, -7200, -3600);
  ::ozn::testing::LogCapture log(OZN_INFO);
  listener_->VOZInfoReload({Hub(kHub1, expired)}, {});
  EXPECT_TRUE(Admits(&expired));
  EXPECT_TRUE(log.WaitFor("Certificate validation failed, overriding with policy"));
}

TEST_F(ConnectionListenerTest, ControllersAndHubsAreSortedAndUnknownOnesClosed) {
  ::ozn::testing::LogCapture log;
  {
    DialingPeer a(kA, true, endpoint_, vurA_, host_);
    // The up event is awaited before the second controller dials. Otherwise kB could arrive first
    // and take the place meant for kA.
    ASSERT_TRUE(Has(vurUps_, 1));
    EXPECT_EQ(Events(vurUps_), std::vector<std::string>{kA});
    EXPECT_TRUE(listener_->IsConnectedToVur());
    EXPECT_EQ(listener_->GetVersionMastershipClientMasterVURUuid(), kA);

    // A second controller while one is connected, and a controller whose
    // certificate is known but whose id is not, are closed.
    DialingPeer b(kB, true, endpoint_, vurB_, host_);
    // Both the id and the certificate of kB are in the controller list, so the only ground for
    // closing it is that kA is already connected.
    EXPECT_TRUE(b.WentDown());
    DialingPeer unknown(kC, true, endpoint_, vurB_, host_);
    EXPECT_TRUE(unknown.WentDown());
    // One line for kB and one for kC. The two checks after it show that a refused controller
    // causes neither an up nor a down event.
    EXPECT_EQ(::ozn::testing::CountOf(log.Text(), "Closing unknown VUR connection from"), 2u);
    EXPECT_EQ(Events(vurUps_).size(), 1u);
    EXPECT_TRUE(Events(vurDowns_).empty());
  }
  // Leaving the block destroyed peer a, and that hangup is the one down event expected here.
  ASSERT_TRUE(Has(vurDowns_, 1));
  EXPECT_EQ(Events(vurDowns_), std::vector<std::string>{kA});
  EXPECT_TRUE(Eventually([&] { return !listener_->IsConnectedToVur(); }, 20s));

  // A hub dialling in with a known certificate but another id is closed.
  listener_->VOZInfoReload({Hub(kHub1, hub_)}, {});
  // The certificate belongs to kHub1, so TLS lets the peer in and it is the id check after it that
  // closes the connection.
  DialingPeer stray(kHub2, false, endpoint_, hub_, host_);
  EXPECT_TRUE(stray.WentDown());
  EXPECT_TRUE(log.WaitFor("Closing unknown VOZ connection from"));

  DialingPeer hub(kHub1, false, endpoint_, hub_, host_);
  ASSERT_TRUE(Has(hubUps_, 1));
  // An exact comparison, so it also shows that the stray hub was never reported as up.
  EXPECT_EQ(Events(hubUps_), std::vector<std::string>{kHub1});
  // Removing the hub closes its connection.
  listener_->VOZInfoReload({}, {Hub(kHub1, hub_)});
  EXPECT_TRUE(hub.WentDown());
  ASSERT_TRUE(Has(hubDowns_, 1));
  EXPECT_EQ(Events(hubDowns_), std::vector<std::string>{kHub1});
  EXPECT_EQ(Events(vurUps_).size(), 1u);
}

TEST_F(ConnectionListenerTest, AControllerDroppedFromTheListIsClosed) {
  DialingPeer a(kA, true, endpoint_, vurA_, host_);
  ASSERT_TRUE(Has(vurUps_, 1));
  WriteFile(info_, ControllerInfo({{kB, "10.0.0.2", "", true, vurB_.cert_pem}}, kNode));
  // The shortened list must be in the configuration before ControllerInfoReload, which has the
  // listener drop kA because only kB is left in it.
  ASSERT_TRUE(config_->LoadControllerInfo(""));
  listener_->ControllerInfoReload();
  EXPECT_TRUE(a.WentDown());
  ASSERT_TRUE(Has(vurDowns_, 1));
}

TEST_F(ConnectionListenerTest, AnUnreadableHostCertificateKeepsTheListenerRunning) {
  ::ozn::testing::LogCapture log;
  WriteFile(host_.cert_path, "not a certificate");
  // The message is looked for right after the call without waiting, so the rebuild and its error
  // handling have to finish before the callback returns.
  listener_->UpdateVurCertificatesCB();
  EXPECT_NE(log.Text().find("Caught exception while building proxy SSL context"), std::string::npos);
  // The context built before stays in force.
  EXPECT_TRUE(Admits(&vurA_));
  listener_->Connect(kA);
  EXPECT_NE(log.Text().find("ConnectionListener: Connect not implemented."), std::string::npos);
}

TEST_F(ConnectionListenerTest, TheHandshakeRunsOnAControllerThatDialledIn) {
  auto handshake = std::make_shared<VersionMastershipHandshakeClient>(provider_.rpc(), provider_.timers(), listener_,
                                                                      config_, kNode, kNode, nullptr);
  std::mutex mutex;
  std::vector<std::string> masters;
  // The update comes from another thread, so the list has its own mutex, which the waiting
  // predicate below takes as well.
  handshake->AddMastershipUpdateCallback([&](const std::string& master) {
    std::lock_guard<std::mutex> lock(mutex);
    masters.push_back(master);
  });
  // Registered before any peer dials, so the handshake client learns of kA through the listener's
  // up callback.
  handshake->RegisterConnectionCallbacks();
  handshake->Restart();
  {
    DialingPeer a(kA, true, endpoint_, vurA_, host_);
    // The peer's handshake service names the peer's own uuid as master, so one update holding kA
    // is expected. A repeated update would make the lists differ.
    ASSERT_TRUE(Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return masters == std::vector<std::string>{kA};
        },
        20s));
    // A second controller meanwhile is turned away without holding anything up.
    DialingPeer b(kB, true, endpoint_, vurB_, host_);
    EXPECT_TRUE(b.WentDown());
  }
  ASSERT_TRUE(Has(vurDowns_, 1));
  EXPECT_TRUE(Eventually([&] { return !listener_->IsConnectedToVur(); }, 20s));
}

}  // namespace
}  // namespace ozn::OznProxy::test
