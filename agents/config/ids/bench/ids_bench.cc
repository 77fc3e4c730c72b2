// The IDS application syncing 1k tenants with the stand-in engine, beside a
// bare JSON request loop on the same socket, one table row each with
// min / median / max over its rounds:
//   app sync    1k profiles dispatched as a full sync until the processed
//               barrier is written: files written, the engine's tenants
//               listed, 1k tenants registered with their handlers
//   bare loop   the same 2k register requests sent by a plain client on one
//               connection, each reply read whole (ratio: bare / app)
// Usage: ids_bench [rounds [tenants]] (default 3 rounds, 1000 tenants).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/ids/ids_engine.h"
#include "agents/config/ids/ids_engine_reply.h"
#include "agents/config/ids/ids_main.h"
#include "agents/config/ids/tests/ids_test_support.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/spread.h"
#include "common/testing/wait.h"

namespace CfgAgent::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EngineDouble;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using ozn::testing::Spread;
using ozn::testing::SpreadOf;

// The barrier the app wrote, or 0 for none yet.
uint64_t LastBarrier(VelkdbClient& store) {
  uint64_t last = 0;
  auto& q = *store.GetWriteQueue();
  while (q.size() > 0) {
    std::unique_ptr<ModifyRequestList> list(q.Get());
    for (const auto& request : *list) {
      testing::v::ProcessedBarrierMsg m;
      m.ParseFromString(request.modify(0).put().object().object_body());
      last = m.barrier_num();
    }
  }
  return last;
}

// One full sync of `tenants` profiles until barrier `round` is written; ms.
double AppSync(const ozn::testing::TempDir& dir, EngineDouble& engine, int tenants, uint64_t round) {
  boost::intrusive_ptr<StateCache> cache(new StateCache);
  boost::intrusive_ptr<MsgDispatcher> dispatcher(new MsgDispatcher(std::make_shared<DispatchQueue>()));
  boost::intrusive_ptr<VelkdbClient> store(new VelkdbClient(std::make_shared<DispatchQueue>(), nullptr));
  boost::intrusive_ptr<IDSMain> app(new IDSMain(cache->GetConfigTable(), dispatcher.get(), store.get()));
  app->SetModeSwitch([](bool) { return 0u; });
  boost::property_tree::ptree cfg;
  const std::string sub = "round" + std::to_string(round);
  cfg.put("default.ids_conf_path", dir.file(sub + "/conf"));
  cfg.put("default.ids_rule_path", dir.file(sub + "/rules"));
  cfg.put("default.ids_sig_dump_dir", dir.file(sub + "/dump"));
  cfg.put("default.ids_command_socket_path", engine.socket());
  app->startApp(cfg);
  ozn::testing::Eventually([&] { return app->engine()->connected(); }, 20s);
  UpdateList rows;
  for (int i = 1; i <= tenants; ++i) rows.push_back(testing::ProfileRow(static_cast<uint64_t>(i), "10:1"));
  rows.push_back(testing::BarrierRow(round));
  const auto start = Clock::now();
  dispatcher->Dispatch(Batch{{{IDS, rows}}, true});
  bool done = ozn::testing::Eventually([&] { return LastBarrier(*store) == round; }, 120s);
  const double ms = Ms(Clock::now() - start);
  app->stopApp();
  return done ? ms : -1;
}

// The same registrations by a plain client; ms.
double BareLoop(const EngineDouble& engine, int tenants, uint32_t firstId) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, engine.socket().c_str(), sizeof address.sun_path - 1);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  auto exchange = [&](const std::string& request) {
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    std::string reply;
    char buffer[512];
    while (!ResponseComplete(reply)) {
      const ssize_t n = ::read(sock, buffer, sizeof buffer);
      if (n <= 0) return false;
      reply.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  const auto start = Clock::now();
  bool ok = exchange("{ \"version\": \"0.1\" }");
  for (int i = 0; ok && i < tenants; ++i) {
    const std::string id = std::to_string(firstId + static_cast<uint32_t>(i));
    ok = exchange("{\"command\": \"register-tenant\", \"arguments\": {\"id\": " + id +
                  ", \"filename\": \"/etc/ozn-idps/bare-" + id + ".yaml\"}}") &&
         exchange("{\"arguments\": {\"id\": " + id + ", \"hargs\": " + id +
                  ", \"htype\": \"vlan\"}, \"command\": \"register-tenant-handler\"}");
  }
  const double ms = Ms(Clock::now() - start);
  ::close(sock);
  return ok ? ms : -1;
}

int Run(int rounds, int tenants) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentIdsLogLevel = LEVEL_ERROR;
  testing::ScopedWorkers workers(1, 6);
  ozn::testing::TempDir dir("ids-bench");
  std::vector<double> app, bare;
  for (int r = 1; r <= rounds; ++r) {
    // A fresh engine each round: no tenants left from the last one.
    EngineDouble engine(dir);
    if (!engine.Start()) {
      std::fprintf(stderr, "the stand-in engine did not start\n");
      return 1;
    }
    app.push_back(AppSync(dir, engine, tenants, static_cast<uint64_t>(r)));
    bare.push_back(BareLoop(engine, tenants, 10000));
  }
  const Spread a = SpreadOf(app), b = SpreadOf(bare);
  std::printf("%-10s %8s  %s\n", "", "tenants", "ms min / median / max");
  std::printf("%-10s %8d  %.1f / %.1f / %.1f\n", "app sync", tenants, a.min, a.median, a.max);
  std::printf("%-10s %8d  %.1f / %.1f / %.1f\n", "bare loop", tenants, b.min, b.median, b.max);
  std::printf("ratio bare / app (median): %.2f\n", a.median > 0 ? b.median / a.median : 0.0);
  return a.min < 0 || b.min < 0 ? 1 : 0;
}

}  // namespace
}  // namespace CfgAgent::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int tenants = argc > 2 ? std::atoi(argv[2]) : 1000;
  return CfgAgent::bench::Run(rounds > 0 ? rounds : 3, tenants > 0 ? tenants : 1000);
}
