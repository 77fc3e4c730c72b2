// The load-balancer app on a large configuration: 1000 virtual servers in
// ten services, each on a pool of ten members (10000 members), as one full
// batch of store rows through the cache to the return of the firewall
// module's ioctl; beside it `nft -f` loading the same services as DNAT maps
// into a namespace of its own (needs root; skipped otherwise).
//
//   LbFullBatchToModule  rows -> cache -> message -> ioctl 43 returned
//   NftDnatMaps          the same virtual servers and members by nft -f
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/lb/lb_app.h"
#include "agents/config/lb/tests/lb_rows.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxkuser/hxku.h"
#include "platform/hxk/host.h"

namespace {

using namespace CfgAgent;
using namespace CfgAgent::testing;

constexpr int kServices = 10, kServersPerService = 100, kMembers = 10;

uint32_t Vip(int server) { return Ip(10, 100, uint32_t(server / 250), uint32_t(server % 250 + 1)); }
uint32_t MemberIp(int server, int member) {
  return Ip(10, 200 + uint32_t(member), uint32_t(server / 250), uint32_t(server % 250 + 1));
}

UpdateList Rows() {
  UpdateList rows;
  for (int s = 0; s < kServices; ++s) {
    v::LbServiceMsg service = Service(UuidKey{1, uint64_t(s)}, "lbs-" + std::to_string(s), {});
    for (int i = 0; i < kServersPerService; ++i) {
      const int n = s * kServersPerService + i;
      const UuidKey vsId{2, uint64_t(n)}, poolId{3, uint64_t(n)};
      v::LbPoolMsg pool = Pool(poolId, "pool-" + std::to_string(n), {});
      for (int m = 0; m < kMembers; ++m) {
        auto* member = pool.add_member();
        member->mutable_ip_address()->set_ipv4(MemberIp(n, m));
        member->set_port("8080");
      }
      v::LbVirtualServerMsg vs = Server(vsId, "vs-" + std::to_string(n), Vip(n), "80");
      SetId(vs.mutable_pool_id(), poolId);
      rows.push_back(Row(v::LB_POOL, pool));
      rows.push_back(Row(v::LB_VIRTUAL_SERVER, vs));
      SetId(service.add_virtual_server_id(), vsId);
    }
    rows.push_back(Row(v::LB_SERVICE, service));
  }
  return rows;
}

std::string Address(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 255) + "." + std::to_string(ip >> 8 & 255) + "." +
         std::to_string(ip & 255);
}

// The module in a host of this process, and the device the app writes to.
struct LocalModule {
  ozn::testing::TempDir root{"lbapp-bench"};
  std::unique_ptr<hxk::Host> host;
  std::unique_ptr<hxk::Host::Scope> scope;

  LocalModule() {
    hxk::HostConfig c;
    c.root = root.path();
    host = std::make_unique<hxk::Host>(c);
    scope = std::make_unique<hxk::Host::Scope>(*host);
    std::string why;
    if (host->load("ozn-lumo", {}, &why) != HXK_OK) {
      std::fprintf(stderr, "load: %s\n", why.c_str());
      std::abort();
    }
  }
  ~LocalModule() {
    std::string why;
    host->unloadAll(&why);
    scope.reset();
    host.reset();
  }
};

void LbFullBatchToModule(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  LocalModule module;
  const UpdateList rows = Rows();
  boost::intrusive_ptr<MsgDispatcher> dispatcher(new MsgDispatcher(std::make_shared<MsgDispatcher::Queue>()));
  int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    boost::intrusive_ptr<LbApp> app(new LbApp(dispatcher.get(), nullptr));
    app->SetIoctl([&](unsigned request, void* argument) { return hxku_ioctl(fd, request, argument); });
    state.ResumeTiming();
    app->Update(rows, true);
    state.PauseTiming();
    failed = failed || app->ResendFull();
    app.reset();
    state.ResumeTiming();
  }
  hxku_close(fd);
  if (failed) state.SkipWithError("the module refused the configuration");
  state.counters["virtual_servers"] = kServices * kServersPerService;
  state.counters["members"] = kServices * kServersPerService * kMembers;
}

// One DNAT rule per virtual server, its members picked in turn from a map.
std::string Ruleset() {
  std::string text = "flush ruleset\ntable ip lb {\n chain pre {\n  type nat hook prerouting priority -100;\n";
  for (int n = 0; n < kServices * kServersPerService; ++n) {
    text += "  ip daddr " + Address(Vip(n)) + " tcp dport 80 dnat to numgen inc mod " + std::to_string(kMembers) +
            " map {";
    for (int m = 0; m < kMembers; ++m) {
      text += (m ? ", " : " ") + std::to_string(m) + " : " + Address(MemberIp(n, m));
    }
    text += " } : 8080\n";
  }
  return text + " }\n}\n";
}

void NftDnatMaps(benchmark::State& state) {
  std::string why;
  auto ns = ozn::testing::NetNamespace::Create("lbapp", &why);
  if (!ns || !ozn::testing::Have("nft")) {
    state.SkipWithError(("no namespace or nft: " + why).c_str());
    return;
  }
  ozn::testing::TempDir dir("lbapp-nft");
  const std::string file = (dir.path() / "lb.nft").string();
  ozn::testing::WriteFile(std::filesystem::path(file), Ruleset());
  for (auto _ : state) {
    ozn::testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    if (!ozn::testing::RunProcess(ns->Exec({"nft", "-f", file}), options).ok()) {
      state.SkipWithError("nft -f failed");
      break;
    }
  }
  state.counters["virtual_servers"] = kServices * kServersPerService;
  state.counters["members"] = kServices * kServersPerService * kMembers;
}

BENCHMARK(LbFullBatchToModule)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(NftDnatMaps)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
