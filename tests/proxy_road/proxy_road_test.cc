// The two-host road with each host's controller behind a real nodeproxyd:
// in each host's namespace a controller listens on 1235 with TLS, the
// host's proxy dials it (pinned to its certificate), does the handshake,
// writes the controller's session into the host's store, and relays the
// controller's store calls over the connection it opened. The port comes up
// and the VMs reach each other as on the road without a proxy; a call that
// only the host itself may make is refused when the proxy relays it.
// Root only, else skipped.
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "common/testing/files.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/stub_factory.h"
#include "store/service/tests/store_test_support.h"
#include "tests/l2_road/l2_road.h"

namespace {

using namespace l2road;
namespace msg = talvor::ozn::velkdb;
namespace proxytest = ozn::OznProxy::test;

// Each host's controller, by host: told apart by the low word of its uuid.
const char* const kControllers[] = {proxytest::kA, proxytest::kB};

// Whether the store behind `endpoint` reloaded its schema for a call made
// from `caller` (a refusal is an answer too).
bool SchemaLoaded(ozn::AsioOznProvider& caller, const std::string& endpoint, std::string* why) {
  ozn::rpc::StubFactory stubs(caller.rpc(), caller.dispatcher(), caller.timers());
  auto created = std::make_shared<std::promise<boost::optional<msg::VelkDbOps::Stub>>>();
  stubs.create<msg::VelkDbOps::Stub>("central-controller", endpoint,
                                     [created](const boost::optional<msg::VelkDbOps::Stub>& stub,
                                               ozn::rpc::StubCreationStatus) { created->set_value(stub); });
  auto future = created->get_future();
  boost::optional<msg::VelkDbOps::Stub> ops;
  if (future.wait_for(20s) == std::future_status::ready) ops = future.get();
  if (!ops) {
    *why = "no store stub at " + endpoint;
    return false;
  }
  ozn::velkdb::test::Answer<msg::LoadSchemaResponseMsg> answer;
  ozn::rpc::ClientContext context;
  context.client_id = "central-controller";
  msg::LoadSchemaRequestMsg request;
  request.set_schema_file(OZN_VELKDB_SCHEMA_SET);
  ops->LoadSchema(context, request, &answer);
  const ozn::rpc::Status status = answer.Wait();
  if (!status.ok()) *why = endpoint + ": " + status.ToString();
  return status.ok() && !answer.messages.empty() && answer.messages.back().success();
}

class ProxyRoadTest : public L2RoadTest {
 protected:
  ProxyRoadTest() { road_.SessionsFromProxy(); }

  void SetUp() override {
    local_.RunAsync(1);
    ASSERT_NO_FATAL_FAILURE(L2RoadTest::SetUp());
    if (IsSkipped()) return;
    for (RoadHost& h : hosts_) ASSERT_NO_FATAL_FAILURE(StartProxy(h));
    // The road's controller now talks to each store through its proxy.
    for (RoadHost& h : hosts_) {
      h.controller = std::make_shared<ozn::velkdb::VelkDbClient>(
          "central-controller", ozn::net::Endpoint("service://talvor.ozn.velkdb.VelkDb"), Controller(h).provider(),
          nullptr, true, true, false);
      h.controller->StartAsync();
    }
  }

  void TearDown() override {
    if (HasFailure())
      for (RoadHost& h : hosts_)
        if (h.ns) std::cerr << "==== " << h.name << " nodeproxyd\n" << Tail(ProxyLog(h)) << "\n";
    for (RoadHost& h : hosts_) h.controller.reset();
    for (auto& proxy : proxies_) {
      if (!proxy || !proxy->running()) continue;
      proxy->Kill(SIGTERM);
      EXPECT_TRUE(proxy->Wait(30s)) << "a node proxy did not stop on SIGTERM";
    }
    local_.StopAndWait();
    L2RoadTest::TearDown();
    for (auto& controller : controllers_) controller.reset();
  }

  proxytest::FakeController& Controller(const RoadHost& h) { return *controllers_[h.n - 1]; }
  std::string ProxyLog(const RoadHost& h) { return ozn::testing::ReadFileIfAny(h.dir + "/nodeproxyd.log"); }

  // The host's controller inside the host, then its proxy beside the
  // store, until the proxy has written the controller's session as master
  // and connected.
  void StartProxy(RoadHost& h) {
    const std::string uuid = kControllers[h.n - 1];
    ozn::net::testing::TestCert own = certs_.Make("controller-" + h.name, nullptr, -60, 3600);
    ozn::net::testing::TestCert host = certs_.Make(h.name, nullptr, -60, 3600);
    std::string why;
    ASSERT_TRUE(h.ns->RunInside(
        [&] {
          controllers_[h.n - 1] =
              std::make_unique<proxytest::FakeController>(uuid, uuid, "ssl://127.0.0.1:1235", own, host, true);
        },
        &why))
        << why;
    const std::string info = h.dir + "/controller-info.xml";
    ozn::testing::WriteFile(info, proxytest::ControllerInfo({{uuid, "127.0.0.1", "", true, own.cert_pem}},
                                                           proxytest::kNode));
    const std::string config = h.dir + "/nodeproxyd.xml";
    const std::string keys = "<configFile>" + info + "</configFile><hostPrivateKeyFile>" + host.key_path +
                             "</hostPrivateKeyFile><hostCertificateFile>" + host.cert_path + "</hostCertificateFile>";
    ozn::testing::WriteFile(config, proxytest::ProxyConfig(keys, "", "<level>4</level>"));
    // Its command socket goes under a /run of its own.
    const std::string run = h.dir + "/proxy-run";
    std::filesystem::create_directories(run);
    proxies_[h.n - 1] = std::make_unique<Subprocess>(h.ns->Exec(
        {"unshare", "--mount", "sh", "-c", "mount --bind \"$1\" /run && exec \"$2\" -c \"$3\" -m \"$4\" >\"$5\" 2>&1",
         "sh", run, OZN_NODEPROXYD, config, h.dir + "/absent-appliance.xml", h.dir + "/nodeproxyd.log"}));
    msg::VurSessionMsg key, session;
    key.mutable_vur_id()->set_left(0);
    key.mutable_vur_id()->set_right(h.n == 1 ? 0xa : 0xb);
    ASSERT_TRUE(Eventually(
        [&] {
          return ReadObject(h, msg::VUR_SESSION, key, &session) && session.state() == msg::VurSessionMsg::CONNECTED &&
                 session.master();
        },
        60s, 200ms))
        << h.name << "'s proxy wrote no connected master session: " << session.DebugString() << "\n"
        << Tail(ProxyLog(h));
  }

  ozn::testing::TempDir certDir_{"proxy-road-certs"};
  ozn::net::testing::CertFactory certs_{certDir_};
  std::unique_ptr<proxytest::FakeController> controllers_[2];
  std::unique_ptr<Subprocess> proxies_[2];
  // The host's own side of a store, for the calls no relay may make.
  ozn::AsioOznProvider local_{proxytest::NoSignals()};
};

TEST_F(ProxyRoadTest, TheRoadRunsThroughEachHostsProxyWhichRefusesLocalOnlyCalls) {
  ASSERT_NO_FATAL_FAILURE(RoadUp());
  ResolvedByArp();
  Iperf(hosts_[1], hosts_[0], "hostA's VM to hostB's");

  for (RoadHost& h : hosts_) {
    std::string why;
    EXPECT_FALSE(SchemaLoaded(Controller(h).provider(), "service://talvor.ozn.velkdb.VelkDbOps", &why))
        << h.name << ": a controller reloaded the schema through the proxy";
    EXPECT_TRUE(why.empty()) << h.name << ": the relayed call got no answer: " << why;
    EXPECT_TRUE(SchemaLoaded(local_, "unix://" + h.storeSocket, &why)) << h.name << ": " << why;
  }
}

}  // namespace
