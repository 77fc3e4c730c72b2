// The node proxy's MPA part under load, against peers of the same run:
//   - unified messages: one-way health reports to the master hub's
//     system-health service, one at a time, relayed by nodeproxyd from its
//     forwarding endpoint over the connection it opened to the hub; peer:
//     the same calls on a TLS connection of their own straight to the hub.
//     Counter p50_us: the median call time.
//   - failover: the managers move the master to the other hub and send a
//     reassign hint; the time from the hint until nodeproxyd is ready
//     towards the new master, in heartbeat intervals (counter intervals).
// nodeproxyd and the hubs run in a network namespace of the bench's own
// (root only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "mpa/agent/node_identity.h"
#include "proxy/tests/fake_hub.h"
#include "proxy/tests/proxy_test_support.h"
#include "rpc/core/stub_factory.h"
#include "rpc/core/transport.h"
#include "rpc/net/net_provider.h"
#include "store/service/tests/store_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;
namespace sha = talvor::ozn::sha;
namespace proxytest = ozn::OznProxy::test;
using Clock = std::chrono::steady_clock;

constexpr const char* kHub1 = "00000000-0000-0000-0000-0000000000a1";
constexpr const char* kHub2 = "00000000-0000-0000-0000-0000000000a2";
constexpr const char* kReady = "MPA connection fully established";
constexpr uint64_t kIntervalMs = 1000;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class CallDone : public ozn::rpc::CallObserver<talvor::ozn::VoidMsg> {
 public:
  void Next(const talvor::ozn::VoidMsg&) override {}
  void CallStatus(const ozn::rpc::Status& status) override { done_.set_value(status.ok()); }
  bool Wait() { return done_.get_future().get(); }

 private:
  std::promise<bool> done_;
};

// The namespace, two hubs, nodeproxyd ready towards hub 1, and one client
// provider inside the namespace.
class Lab {
 public:
  static Lab& Get() {
    static Lab lab;
    return lab;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Made inside the namespace: the sockets are opened by the caller's thread.
  sha::ShaMpService::Stub Stub(bool through_proxy) {
    boost::optional<sha::ShaMpService::Stub> stub;
    std::string why;
    ns_->RunInside([&] { stub = MakeStub(through_proxy); }, &why);
    if (!stub) throw std::runtime_error("no stub towards the hub " + why);
    return *stub;
  }

  // Moves the master to the other hub; the seconds from the hint until
  // nodeproxyd is ready again.
  double Failover() {
    proxytest::FakeHub& old = *master_;
    const size_t before = Count(proxy_->out(), kReady);
    {
      // No heartbeat may name the new hash before the node has it.
      std::lock_guard<std::mutex> lock(beat_mutex_);
      master_ = master_ == &hub1_ ? &hub2_ : &hub1_;
      SetMaster(master_);
      old.PushConfiguration(managers_.Get());
    }
    const auto start = Clock::now();
    old.ReassignHint();
    if (!WaitReady(before + 1, 30s)) throw std::runtime_error("no ready after the hint:\n" + Tail());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string& out = proxy_->out();
    const size_t last = out.rfind("ActionConnected() connected to master");
    if (last == std::string::npos || out.find(master_->uuid(), last) != out.find('\n', last) - 36) {
      throw std::runtime_error("ready towards another hub than the new master:\n" + Tail());
    }
    return seconds;
  }

 private:
  Lab() {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("mpab", &why);
    if (!ns_) {
      error_ = "needs network namespaces: " + why;
      return;
    }
    hub1_.Serve(&health_);
    SetMaster(&hub1_);
    ns_->RunInside(
        [&] {
          hub1_.Start();
          hub2_.Start();
          client_ = std::make_unique<ozn::AsioOznProvider>(proxytest::NoSignals());
          client_->net().security_manager().reset_client_context(kHub1,
                                                                 ozn::velkdb::test::TlsContext(hub1_cert_, host_));
          client_->RunAsync(2);
        },
        &why);
    proxy_ = proxytest::StartGatewayProxy(*ns_, dir_, host_, hub_file_, OZN_NODEPROXYD);
    if (!proxy_->WaitForOutput("MPA: Check for VOZ config in the config file.", 30s)) {
      error_ = "nodeproxyd did not start:\n" + Tail();
      return;
    }
    OznMpa::MpaMigrateHandler agent(hub_file_, dir_.file(".appliance-info-tmp.xml"), dir_.file("decom-state"));
    uint32_t count = 0;
    agent.WriteApplianceInfo(managers_.Get(), count);
    if (!WaitReady(1, 60s)) error_ = "nodeproxyd never got ready:\n" + Tail();
    beats_ = std::thread([this] { Beat(); });
  }

  // The managers' heartbeats, from the master hub, three per interval.
  void Beat() {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(beat_mutex_);
        master_->Heartbeat(managers_.Get().configuration_hash());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs / 3));
    }
  }

  ~Lab() {
    stop_ = true;
    if (beats_.joinable()) beats_.join();
    if (client_) client_->StopAndWait();
    if (proxy_) {
      proxy_->Kill(SIGTERM);
      proxy_->Wait(30s);
    }
  }

  void SetMaster(proxytest::FakeHub* master) {
    messaging::ConfigurationMsg config;
    hub1_.Describe(*config.add_applproxy_info(), master == &hub1_);
    hub2_.Describe(*config.add_applproxy_info(), master == &hub2_);
    config.set_heartbeat_interval(kIntervalMs);
    config.set_configuration_hash(master == &hub1_ ? "h1" : "h2");
    config.mutable_product_version()->set_major(3);
    managers_.Set(config);
  }

  boost::optional<sha::ShaMpService::Stub> MakeStub(bool through_proxy) {
    ozn::rpc::RpcConnectionOptions options;
    if (through_proxy) options.gateway = ozn::rpc::RpcConnectionOptions::Gateway{true, true};
    const std::string at = through_proxy ? "tcp://127.0.0.1:4096" : "ssl://127.0.0.1:" + std::to_string(hub1_.port());
    ozn::net::ConnectionOptions net;
    if (!through_proxy) net.sctx_id = kHub1;
    std::promise<boost::system::error_code> up;
    client_->rpc().transport().GetConnection(
        ozn::net::Endpoint(at), net, options,
        [&up](const boost::system::error_code& error, const boost::shared_ptr<ozn::rpc::RpcConnection>&) {
          up.set_value(error);
        });
    if (up.get_future().get()) return boost::none;
    // Direct calls take the hub's own connection: its id is announced there.
    ozn::rpc::StubFactory stubs(client_->rpc(), client_->dispatcher(), client_->timers());
    std::promise<boost::optional<sha::ShaMpService::Stub>> created;
    stubs.create<sha::ShaMpService::Stub>(proxytest::kNode, std::string("ozn://") + kHub1,
                                          [&created](const boost::optional<sha::ShaMpService::Stub>& stub,
                                                     ozn::rpc::StubCreationStatus) { created.set_value(stub); });
    return created.get_future().get();
  }

  bool WaitReady(size_t count, std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    while (Count(proxy_->out(), kReady) < count) {
      if (Clock::now() > end || !proxy_->running()) return false;
      proxy_->WaitForOutput("\x01", 1ms);
    }
    return true;
  }

  std::string Tail() const {
    const std::string& out = proxy_->out();
    return out.substr(out.size() > 4000 ? out.size() - 4000 : 0) + proxy_->err();
  }

  std::string error_;
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  ozn::testing::TempDir dir_{"mpa-bench"};
  ozn::net::testing::CertFactory certs_{dir_};
  ozn::net::testing::TestCert host_ = certs_.Make("host", nullptr, -60, 3600);
  ozn::net::testing::TestCert hub1_cert_ = certs_.Make("hub1", nullptr, -60, 3600);
  ozn::net::testing::TestCert hub2_cert_ = certs_.Make("hub2", nullptr, -60, 3600);
  proxytest::Managers managers_;
  proxytest::HealthReports health_;
  proxytest::FakeHub hub1_{kHub1, hub1_cert_, host_, managers_};
  proxytest::FakeHub hub2_{kHub2, hub2_cert_, host_, managers_};
  proxytest::FakeHub* master_ = &hub1_;
  const std::string hub_file_ = dir_.file("appliance-info.xml");
  std::unique_ptr<ozn::testing::Subprocess> proxy_;
  std::unique_ptr<ozn::AsioOznProvider> client_;
  std::mutex beat_mutex_;
  std::atomic<bool> stop_{false};
  std::thread beats_;
};

void UnifiedReports(benchmark::State& state, bool through_proxy) {
  Lab& lab = Lab::Get();
  if (!lab.ok()) {
    state.SkipWithError(lab.error().c_str());
    return;
  }
  sha::ShaMpService::Stub stub = lab.Stub(through_proxy);
  sha::ShaReportMpUnifiedMsg report;
  report.set_objecttype("ShaReportMsg");
  report.mutable_msg1()->mutable_oid()->set_right(1);
  messaging::GenericUnifiedMsg message;
  message.set_msg(report.SerializeAsString());
  ozn::rpc::ClientContext context;
  context.client_id = proxytest::kNode;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    CallDone done;
    stub.MsgHandler(context, message, &done);
    if (!done.Wait()) {
      state.SkipWithError("a report was refused");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
}

void BM_UnifiedDirect(benchmark::State& state) { UnifiedReports(state, false); }
void BM_UnifiedThroughNodeProxy(benchmark::State& state) { UnifiedReports(state, true); }
BENCHMARK(BM_UnifiedDirect)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_UnifiedThroughNodeProxy)->MinTime(3.0)->UseRealTime();

void BM_Failover(benchmark::State& state) {
  Lab& lab = Lab::Get();
  if (!lab.ok()) {
    state.SkipWithError(lab.error().c_str());
    return;
  }
  double worst = 0;
  for (auto _ : state) {
    const double seconds = lab.Failover();
    state.SetIterationTime(seconds);
    worst = std::max(worst, seconds);
  }
  state.counters["worst_intervals"] = worst * 1000.0 / kIntervalMs;
}
BENCHMARK(BM_Failover)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
