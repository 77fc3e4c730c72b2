// The node proxy's costs against a real store-server, each beside a peer of
// the same run doing the same store work:
//   - relayed writes: one-object Modify calls of a controller, made on the
//     TLS connection the proxy opened to it and relayed to the store;
//     peers: the same calls on a direct connection to the store, and over
//     TLS ended by socat in front of the store;
//   - sessions: 10k controller-session rewrites and the flush of the
//     desired-state types through the proxy's store writer; peer: the same
//     modify requests sent by a bare store client.
// The proxy is its own classes in this process (its port to the
// controllers is one of the bench's, not the fixed one).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "proxy/config_manager.h"
#include "proxy/handshake_client.h"
#include "proxy/tests/proxy_test_support.h"
#include "proxy/velkdb_session.h"
#include "proxy/vur_connection.h"
#include "rpc/core/stub_factory.h"
#include "rpc/net/net_provider.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace {

namespace msg = talvor::ozn::velkdb;
namespace proxy = ozn::OznProxy;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void WaitUntil(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

msg::VelkDb::Stub StoreStub(ozn::AsioOznProvider& provider, const std::string& endpoint) {
  ozn::rpc::StubFactory stubs(provider.rpc(), provider.dispatcher(), provider.timers());
  std::promise<boost::optional<msg::VelkDb::Stub>> created;
  stubs.create<msg::VelkDb::Stub>("central-controller", endpoint,
                                  [&created](const boost::optional<msg::VelkDb::Stub>& stub,
                                             ozn::rpc::StubCreationStatus) { created.set_value(stub); });
  auto future = created.get_future();
  if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no stub at " + endpoint);
  auto stub = future.get();
  if (!stub) throw std::runtime_error("no stub at " + endpoint);
  return *stub;
}

struct Latencies {
  double perSecond = 0;
  double p50us = 0;
};

// `calls` one-object Modify calls in turn, each answered before the next.
Latencies Writes(msg::VelkDb::Stub& stub, int calls) {
  msg::LogSwitchConfigMsg ls;
  ls.mutable_id()->set_left(7);
  std::vector<double> each;
  each.reserve(calls);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    ls.mutable_id()->set_right(i % 64);
    ls.set_vni(5000 + i);
    const msg::ModifyRequestMsg request = ozn::velkdb::test::ModifyOf({&ls});
    const Clock::time_point at = Clock::now();
    ozn::velkdb::test::Answer<msg::ModifyResponseMsg> answer;
    ozn::rpc::ClientContext context;
    context.client_id = "central-controller";
    auto handle = stub.Modify(context, &answer);
    handle->writer()->Next(request);
    handle->writer()->Done();
    if (!answer.Wait().ok()) throw std::runtime_error("a write failed");
    each.push_back(Seconds(Clock::now() - at) * 1e6);
  }
  Latencies result;
  result.perSecond = calls / Seconds(Clock::now() - start);
  std::nth_element(each.begin(), each.begin() + each.size() / 2, each.end());
  result.p50us = each[each.size() / 2];
  return result;
}

// A store-server, the proxy's classes connected to a controller that is a
// real TLS peer, and socat ending TLS in front of the store.
class Bench {
 public:
  Bench() {
    if (!store_.WaitReady()) throw std::runtime_error("store-server did not start");
    proxyProvider_.rpc().transport().EnableForwarding();
    // One dispatcher thread, as nodeproxyd runs it.
    proxyProvider_.RunAsync(1);
    controller_ = std::make_unique<proxy::test::FakeController>(proxy::test::kA, proxy::test::kA,
                                                                "ssl://127.0.0.1:" + std::to_string(vurPort_),
                                                                vur_, host_, true);
    StartProxy();
    StartSocat();
  }
  ~Bench() {
    if (connection_) connection_->Stop();
    config_->SetVelkdbClient(nullptr);
    proxyProvider_.StopAndWait();
    handshake_.reset();
    connection_.reset();
    session_.reset();
    controller_.reset();
    if (socat_) socat_->Kill(SIGTERM);
  }

  void RelayedWrites(int calls) {
    ozn::AsioOznProvider& side = controller_->provider();
    // The socat peer is dialled with the host's certificate, trusting socat's.
    side.net().security_manager().default_client_context(ozn::velkdb::test::TlsContext(socatCert_, host_));
    msg::VelkDb::Stub relayed = StoreStub(side, "service://talvor.ozn.velkdb.VelkDb");
    msg::VelkDb::Stub direct = StoreStub(side, storeEndpoint_);
    msg::VelkDb::Stub socat = StoreStub(side, "ssl://127.0.0.1:" + std::to_string(socatPort_));
    // Warm each path before it is timed.
    Writes(relayed, 200);
    Writes(direct, 200);
    Writes(socat, 200);
    const Latencies d = Writes(direct, calls), r = Writes(relayed, calls), s = Writes(socat, calls);
    std::printf("relayed writes: %d one-object Modify calls each, answered in turn\n", calls);
    std::printf("  direct store connection (peer): %8.0f calls/s, p50 %7.1f us\n", d.perSecond, d.p50us);
    std::printf("  TLS ended by socat (peer):      %8.0f calls/s, p50 %7.1f us\n", s.perSecond, s.p50us);
    std::printf("  relayed by the proxy over TLS:  %8.0f calls/s, p50 %7.1f us\n", r.perSecond, r.p50us);
    std::printf("  relayed / direct: %.2f, p50 added %.1f us; relayed / socat: %.2f\n", r.perSecond / d.perSecond,
                r.p50us - d.p50us, r.perSecond / s.perSecond);
  }

  void Sessions(int rewrites) {
    const std::vector<proxy::VurConfig> entries = config_->VurConfigs();
    msg::UuidMsg vur;
    vur.set_left(0);
    vur.set_right(0xa);
    auto state = [](int i) { return i % 2 ? msg::VurSessionMsg::DISCONNECTED : msg::VurSessionMsg::CONNECTED; };
    ozn::velkdb::VelkDbClient& writer = session_->store();
    WaitUntil([&] { return writer.IsPendingModificationReqEmpty(); });

    // Peer: the same requests, the session's flush and put each, then the
    // flush of every desired-state type, on a bare store client under the
    // proxy's name (the store takes sessions from the proxy alone).
    auto bare = std::make_shared<ozn::velkdb::VelkDbClient>(
        proxy::VelkdbClient::kClientId, ozn::net::Endpoint(storeEndpoint_), proxyProvider_, nullptr, false, false,
        false);
    bare->Start();
    msg::ModifyRequestMsg flushSessions;
    flushSessions.add_modify()->mutable_flush()->set_object_type(msg::VUR_SESSION);
    const msg::ModifyRequestMsg flushDesired = proxy::DesiredStateFlush();
    msg::VurSessionMsg session;
    *session.mutable_vur_id() = vur;
    session.set_master(true);
    session.mutable_ip()->set_ipv4(0x7f000001);
    session.set_server_port(vurPort_);
    // Its first answer, so that the connection is not timed.
    bare->Modify({flushSessions}, {});
    WaitUntil([&] { return bare->IsPendingModificationReqEmpty(); });
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rewrites; ++i) {
      session.set_state(state(i));
      bare->Modify({flushSessions, ozn::velkdb::test::ModifyOf({&session})}, {});
    }
    bare->Modify({flushDesired}, {});
    WaitUntil([&] { return bare->IsPendingModificationReqEmpty(); });
    const double peer = Seconds(Clock::now() - start);
    bare.reset();

    start = Clock::now();
    for (int i = 0; i < rewrites; ++i) session_->WriteVurSession(vur, state(i), entries);
    session_->FlushDesiredConfigurations();
    WaitUntil([&] { return writer.IsPendingModificationReqEmpty(); });
    const double ours = Seconds(Clock::now() - start);
    std::printf("sessions: %d rewrites and the flush of %d desired-state types\n", rewrites,
                flushDesired.modify_size());
    std::printf("  bare store client (peer): %8.1f ms\n", peer * 1e3);
    std::printf("  the proxy's store writer: %8.1f ms (%.2fx the peer)\n", ours * 1e3, ours / peer);
  }

 private:
  void StartProxy() {
    ozn::testing::WriteFile(dir_.file("proxy.xml"),
                            proxy::test::ProxyConfig("<configFile>" + info_ + "</configFile><hostPrivateKeyFile>" +
                                                     host_.key_path + "</hostPrivateKeyFile><hostCertificateFile>" +
                                                     host_.cert_path + "</hostCertificateFile>"));
    if (!config_->LoadProxyConfig(dir_.file("proxy.xml"))) throw std::runtime_error("proxy configuration refused");
    config_->RegisterProvider(&proxyProvider_);
    session_ = std::make_shared<proxy::VelkdbClient>(proxyProvider_, ozn::net::Endpoint(storeEndpoint_));
    config_->SetVelkdbClient(session_);
    ozn::testing::WriteFile(info_, proxy::test::ControllerInfo(
                                       {{proxy::test::kA, "127.0.0.1", "", true, vur_.cert_pem}}, proxy::test::kNode));
    if (!config_->LoadControllerInfo("") || !config_->BuildClientSecurityContexts())
      throw std::runtime_error("controller information refused");
    connection_ = std::make_shared<proxy::VurConnection>(proxyProvider_.rpc(), config_);
    connection_->Start();
    handshake_ = std::make_shared<proxy::VersionMastershipHandshakeClient>(
        proxyProvider_.rpc(), proxyProvider_.timers(), connection_, config_, proxy::test::kNode, proxy::test::kNode,
        nullptr);
    handshake_->RegisterConnectionCallbacks();
    handshake_->Restart();
  }

  void StartSocat() {
    const std::string pem = dir_.file("socat.pem");
    ozn::testing::WriteFile(pem, socatCert_.key_pem + socatCert_.cert_pem);
    const std::string port = std::to_string(socatPort_);
    socat_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{
        "socat", "OPENSSL-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork,nodelay,verify=0,cert=" + pem,
        "TCP:" + storeEndpoint_.substr(std::string("tcp://").size()) + ",nodelay"});
    if (!socat_->started()) throw std::runtime_error("no socat");
    std::this_thread::sleep_for(500ms);
  }

  ozn::testing::TempDir dir_{"proxy-bench"};
  const std::string info_ = dir_.file("controller-info.xml");
  const std::string storeEndpoint_ = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  ozn::velkdb::test::ServerProcess store_{dir_.file("db"), {storeEndpoint_}};
  const uint16_t vurPort_ = ozn::testing::FreeTcpPort();
  const uint16_t socatPort_ = ozn::testing::FreeTcpPort();
  ozn::net::testing::CertFactory certs_{dir_};
  ozn::net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  ozn::net::testing::TestCert vur_ = certs_.Make("vur-a", nullptr, -60, 3600);
  ozn::net::testing::TestCert socatCert_ = certs_.Make("socat", nullptr, -60, 3600);
  ozn::AsioOznProvider proxyProvider_{proxy::test::NoSignals()};
  std::shared_ptr<proxy::ConfigManager> config_ = std::make_shared<proxy::ConfigManager>(vurPort_);
  std::shared_ptr<proxy::VelkdbClient> session_;
  std::shared_ptr<proxy::VurConnection> connection_;
  std::shared_ptr<proxy::VersionMastershipHandshakeClient> handshake_;
  std::unique_ptr<proxy::test::FakeController> controller_;
  std::unique_ptr<ozn::testing::Subprocess> socat_;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  Bench bench;
  bench.RelayedWrites(5000);
  bench.Sessions(10000);
  return 0;
}
