// The store side and the port-control channel, each beside the peer it is
// measured against in the same run:
//   Decode/Agent        logical-port monitor updates through the decoder
//   Decode/BareParse    the same updates parsed as protobuf (update, value)
//   Change/Agent        a logical-port change committed to a store-server,
//                       until its property reaches the port-control peer
//                       (store client, decoder, batch, dispatcher, config
//                       table, configuration app, converter, kernel link)
//   Change/BareMonitor  the same commit, until a bare store-client monitor
//                       sees it
//   FullSync/Agent/N    N ports in the store and on the module: from the
//                       store client's start to the module's last resent port
//   FullSync/BareMonitor/N  a bare monitor's initial dump of the same ports
// Latencies are reported as p50 and p99 counters (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/kcp/kcp_msg.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/store/decoder.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/switching/config_app.h"
#include "agents/config/tests/config_app_stack.h"
#include "agents/config/tests/kcp_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_ops_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

v::UuidMsg Id(uint64_t hi, uint64_t n) {
  v::UuidMsg id;
  id.set_left(hi);
  id.set_right(n);
  return id;
}

v::LogSwitchPortConfigMsg Port(uint64_t n, const std::string& tag = "") {
  v::LogSwitchPortConfigMsg p;
  *p.mutable_id() = Id(2, n);
  *p.mutable_log_switch_id() = Id(1, 1);
  p.mutable_attachment()->mutable_vif_attachment()->set_vif_id("vif-" + std::to_string(n));
  p.set_admin_state_up(true);
  auto* binding = p.add_address_binding();
  binding->mutable_ip_address()->set_ipv4(0x0a000000u + static_cast<uint32_t>(n));
  binding->mutable_mac_address()->set_mac(0x005056000000ull + n);
  auto* kv = p.add_extra_config();
  kv->set_key("com.talvor.port.extraConfig.global.id");
  kv->set_value(tag.empty() ? "g" + std::to_string(n) : tag);
  p.mutable_switch_security()->mutable_config_spoof_guard()->set_enable(true);
  return p;
}

v::MonitorUpdateMsg Update(const v::LogSwitchPortConfigMsg& p) {
  v::MonitorUpdateMsg u;
  u.set_object_type(v::LOG_SWITCH_PORT_CONFIG);
  u.set_value(p.SerializeAsString());
  v::LogSwitchPortConfigOpMsg op;
  op.mutable_self()->set_op(v::OpMsg::SET);
  u.set_op_msg(op.SerializeAsString());
  return u;
}

// ---- decoding ------------------------------------------------------------------

std::vector<std::string> Updates() {
  std::vector<std::string> out;
  for (uint64_t n = 0; n < 10000; ++n) out.push_back(Update(Port(n)).SerializeAsString());
  return out;
}

void DecodeAgent(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  const std::vector<std::string> updates = Updates();
  for (auto _ : state) {
    size_t rows = 0;
    for (const std::string& bytes : updates) {
      v::MonitorUpdateMsg u;
      u.ParseFromString(bytes);
      UpdateList list;
      Decoder::DecodeLogSwitchPortConfig(u, list);
      rows += list.size();
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(updates.size()));
}

void DecodeBareParse(benchmark::State& state) {
  const std::vector<std::string> updates = Updates();
  for (auto _ : state) {
    size_t fields = 0;
    for (const std::string& bytes : updates) {
      v::MonitorUpdateMsg u;
      u.ParseFromString(bytes);
      v::LogSwitchPortConfigMsg p;
      p.ParseFromString(u.value());
      fields += static_cast<size_t>(p.extra_config_size());
    }
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(updates.size()));
}

// ---- the whole road ------------------------------------------------------------

boost::property_tree::ptree NoSignals() {
  boost::property_tree::ptree config;
  config.put("provider.stop_on_signals", "false");
  return config;
}

// A store-server, the agent's pipeline from its store client to the
// configuration app, a test peer of the port-control channel, a controller
// client and a bare monitor.
class Road {
 public:
  explicit Road(size_t ports)
      : dir_("cfgagent-bench"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(2, 6),
        provider_(NoSignals()),
        ports_(ports) {
    ::setenv("HXK_ROOT", dir_.file("root").c_str(), 1);
    provider_.RunAsync(4);
    server_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ok_ = server_->WaitReady(60s);
    peer_ = std::make_unique<testing::KcpPeer>("kcp_hxklink");
    // The module reports every port's VIF in its full sync.
    std::vector<testing::Bytes> vifs;
    for (size_t n = 0; n < ports; ++n) {
      vifs.push_back(testing::KcpVifUpdate(1, "vif-" + std::to_string(n), UuidMsgToString(Id(2, n)), "hs0", 1, 1,
                                           {{0, 0x50, 0x56, 0, 0, 1}}, 0));
    }
    peer_->SetFullSync(std::move(vifs));
  }
  ~Road() {
    if (stack_.app) stack_.app->Stop();
    if (agent_) agent_->Stop();
    if (stack_.dispatcher) stack_.dispatcher->Stop();
    agent_.reset();
    controller_.reset();
    bare_.reset();
    provider_.StopAndWait();
  }
  bool ok() const { return ok_; }

  void Write(const std::vector<const google::protobuf::Message*>& objects) {
    if (!controller_) {
      controller_ = std::make_shared<ozn::velkdb::VelkDbClient>("central-controller", ozn::net::Endpoint(endpoint_),
                                                                provider_, nullptr, true, true, false);
      controller_->StartAsync();
    }
    v::ModifyRequestMsg request;
    for (const auto* o : objects) {
      auto* p = request.add_modify()->mutable_put()->mutable_object();
      p->set_object_type(static_cast<v::ObjectType>(ozn::velkdb::test::TypeIdOf(*o)));
      p->set_object_body(o->SerializeAsString());
    }
    std::atomic<bool> done{false};
    controller_->Modify({request}, [&] { done = true; });
    ozn::testing::Eventually([&] { return done.load(); }, 120s, 1ms);
  }
  // The switch, its transport node and every port.
  void Populate() {
    v::TransportNodeConfigMsg tn;
    *tn.mutable_id() = Id(9, 1);
    auto* sw = tn.add_transport_switch();
    sw->set_transport_switch_name("hs0");
    *sw->add_transport_zone_id() = Id(8, 1);
    v::LogSwitchConfigMsg ls;
    *ls.mutable_id() = Id(1, 1);
    ls.set_vni(5001);
    ls.set_admin_state_up(true);
    *ls.mutable_transportzone_id() = Id(8, 1);
    ls.set_type(v::LogSwitchConfigMsg::DEFAULT);
    Write({&tn, &ls});
    for (size_t n = 0; n < ports_;) {
      std::vector<v::LogSwitchPortConfigMsg> chunk;
      for (; n < ports_ && chunk.size() < 1000; ++n) chunk.push_back(Port(n));
      std::vector<const google::protobuf::Message*> objects;
      for (const auto& p : chunk) objects.push_back(&p);
      Write(objects);
    }
  }
  // The configuration app and its session with the module (all ports
  // listed), without a store connection yet.
  bool StartApp() {
    stack_.Start();
    return ozn::testing::Eventually([&] { return stack_.app->SessionState() == 3; }, 120s, 1ms);
  }
  void StartAgent() {
    agent_.reset(new VelkdbClient(stack_.queue, &provider_, endpoint_));
    agent_->Start();
  }
  // A bare store-client monitor of the logical ports; `seen` runs under the
  // client's mutex for every update with a value, `ended` at transaction ends.
  void StartBare(std::function<void(const v::MonitorUpdateMsg&)> seen, std::function<void()> ended) {
    bare_ = std::make_shared<ozn::velkdb::VelkDbClient>("stats-exporter", ozn::net::Endpoint(endpoint_), provider_,
                                                        nullptr, true, true, false);
    bare_->RegisterMonitorCallback(
        7, [seen](const v::MonitorUpdateMsg& u) { if (u.has_value()) seen(u); }, ended, 1);
    v::MonitorStatementMsg s;
    s.mutable_object()->set_object_type(v::LOG_SWITCH_PORT_CONFIG);
    bare_->ConfigureMonitor({s}, {}, 7, 1);
    bare_->StartAsync();
  }
  void StopBare() { bare_.reset(); }

  testing::KcpPeer& peer() { return *peer_; }
  ConfigApp& app() { return *stack_.app; }

 private:
  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  testing::ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  size_t ports_;
  bool ok_ = false;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> server_;
  std::unique_ptr<testing::KcpPeer> peer_;
  testing::ConfigAppStack stack_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> bare_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool Contains(const testing::Bytes& m, const std::string& token) {
  return std::search(m.begin(), m.end(), token.begin(), token.end()) != m.end();
}

// One change, seen by the agent's channel and by a bare monitor, in the
// same commits; the two latencies are counted apart.
void Change(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  Road road(1);
  if (!road.ok()) {
    state.SkipWithError("store-server did not start");
    return;
  }
  road.Populate();
  if (!road.StartApp()) {
    state.SkipWithError("no session with the peer");
    return;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::string token;
  Clock::time_point channelAt, monitorAt;
  bool channel = false, monitor = false;
  road.peer().SetObserver(
      [&](const testing::Bytes& m) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!token.empty() && !channel && Contains(m, token)) {
          channelAt = Clock::now();
          channel = true;
          cv.notify_all();
        }
      },
      false);
  road.StartBare(
      [&](const v::MonitorUpdateMsg& u) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!token.empty() && !monitor && u.value().find(token) != std::string::npos) {
          monitorAt = Clock::now();
          monitor = true;
          cv.notify_all();
        }
      },
      [] {});
  road.StartAgent();
  // Warm up: the full sync and a first change.
  std::vector<double> agent, bare;
  int i = 0;
  auto once = [&](bool record) {
    const std::string next = "change-" + std::to_string(i++);
    {
      std::lock_guard<std::mutex> lock(mutex);
      token = next;
      channel = monitor = false;
    }
    const v::LogSwitchPortConfigMsg port = Port(0, next);
    const Clock::time_point start = Clock::now();
    road.Write({&port});
    std::unique_lock<std::mutex> lock(mutex);
    const bool both = cv.wait_for(lock, 30s, [&] { return channel && monitor; });
    if (!both) return false;
    if (record) {
      agent.push_back(std::chrono::duration<double, std::micro>(channelAt - start).count());
      bare.push_back(std::chrono::duration<double, std::micro>(monitorAt - start).count());
    }
    return true;
  };
  for (int w = 0; w < 5; ++w) {
    if (!once(false)) {
      state.SkipWithError("the change did not arrive");
      return;
    }
  }
  for (auto _ : state) {
    if (!once(true)) {
      state.SkipWithError("the change did not arrive");
      return;
    }
  }
  state.counters["agent_p50_us"] = Percentile(agent, 0.5);
  state.counters["agent_p99_us"] = Percentile(agent, 0.99);
  state.counters["bare_p50_us"] = Percentile(bare, 0.5);
  state.counters["bare_p99_us"] = Percentile(bare, 0.99);
  state.counters["p50_ratio"] = Percentile(agent, 0.5) / std::max(1.0, Percentile(bare, 0.5));
  state.counters["p99_ratio"] = Percentile(agent, 0.99) / std::max(1.0, Percentile(bare, 0.99));
}

// The agent's full sync of N ports against a bare monitor's initial dump,
// each from its client's start. Timed by hand: one pass per iteration.
void FullSync(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  const size_t ports = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Road road(ports);
    if (!road.ok()) {
      state.SkipWithError("store-server did not start");
      return;
    }
    road.Populate();
    if (!road.StartApp()) {
      state.SkipWithError("no session with the peer");
      return;
    }
    // The last port-control message of the full sync: every port resent
    // whole (full-sync records).
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> resent;
    Clock::time_point lastAt;
    road.peer().SetObserver(
        [&](const testing::Bytes& m) {
          if (m.size() < 10 || KcpGet16(m.data()) != KCP_MSG_UPDATE || KcpGet16(m.data() + 5) != KCP_UPDATE_PORT_PROP ||
              m[9] != KCP_OP_FULL_SYNC) {
            return;
          }
          std::lock_guard<std::mutex> lock(mutex);
          const KcpMsgView view(m.data(), m.size());
          const uint8_t* e = KcpFirstUpdateElement(view);
          for (const uint8_t* r = e ? KcpFirstRecord(e, 1, 50, 48) : nullptr; r; r = KcpNextRecord(e, r, 50, 48)) {
            resent.insert(KcpText(r, 48));
          }
          if (resent.size() == ports) {
            lastAt = Clock::now();
            cv.notify_all();
          }
        },
        false);
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    road.StartAgent();
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!cv.wait_for(lock, 120s, [&] { return resent.size() == ports; })) {
        state.SkipWithError("the full sync did not reach every port");
        return;
      }
    }
    const double agentMs = std::chrono::duration<double, std::milli>(lastAt - start).count();
    state.PauseTiming();
    // The bare monitor's initial dump of the same ports.
    std::atomic<size_t> seen{0};
    std::atomic<bool> ended{false};
    Clock::time_point endAt;
    const Clock::time_point bareStart = Clock::now();
    road.StartBare([&](const v::MonitorUpdateMsg&) { ++seen; },
                   [&] {
                     if (seen >= ports && !ended) {
                       endAt = Clock::now();
                       ended = true;
                     }
                   });
    ozn::testing::Eventually([&] { return ended.load(); }, 120s, 1ms);
    const double bareMs = std::chrono::duration<double, std::milli>(endAt - bareStart).count();
    road.StopBare();
    state.counters["agent_ms"] = agentMs;
    state.counters["bare_ms"] = bareMs;
    state.counters["agent_us_per_port"] = agentMs * 1000.0 / static_cast<double>(ports);
    state.counters["rate_ratio"] = bareMs / std::max(0.001, agentMs);
    state.ResumeTiming();
  }
}

BENCHMARK(DecodeAgent)->Name("Decode/Agent")->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeBareParse)->Name("Decode/BareParse")->Unit(benchmark::kMillisecond);
BENCHMARK(Change)->Name("Change")->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(FullSync)->Name("FullSync")->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace CfgAgent

BENCHMARK_MAIN();
