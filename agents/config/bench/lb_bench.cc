// The load-balancer app on a large configuration: 1000 virtual servers in
// ten services, each on a pool of ten members (10000 members), in one run
// beside `nft -f` loading the same services as DNAT maps into a namespace of
// its own (needs root and nft; the row is skipped otherwise):
//   store to ioctl  one controller transaction of every object to a
//                   store-server the bench started, through the agent's
//                   store client, the dispatcher, the cache and the message
//                   to the return of the firewall module's ioctl 43, the
//                   module loaded in this process (ratio: app / nft -f)
//   batch to ioctl  the same objects as one decoded full batch handed to the
//                   app, to the ioctl's return (the share of the app itself)
// Each round changes every member's port, so every object is new to the
// module.
// Usage: cfgagent_lb_bench [rounds] (default 5).
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/bench/bench_table.h"
#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/lb/lb_app.h"
#include "agents/config/lb/tests/lb_rows.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/lumo/tests/lb/lb_state.h"
#include "hxkuser/hxku.h"
#include "platform/hxk/host.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/modify_request.h"
#include "store/service/tests/store_test_support.h"

namespace {

using namespace CfgAgent;
using namespace CfgAgent::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kServices = 10, kServersPerService = 100, kMembers = 10;

uint32_t Vip(int server) { return Ip(10, 100, uint32_t(server / 250), uint32_t(server % 250 + 1)); }
uint32_t MemberIp(int server, int member) {
  return Ip(10, 200 + uint32_t(member), uint32_t(server / 250), uint32_t(server % 250 + 1));
}
UuidKey ServiceId(int s) { return UuidKey{1, uint64_t(s)}; }

// Every object of the configuration, its members on `port`.
struct Objects {
  std::vector<v::LbServiceMsg> services;
  std::vector<v::LbVirtualServerMsg> servers;
  std::vector<v::LbPoolMsg> pools;
};

Objects Build(int port) {
  Objects o;
  for (int s = 0; s < kServices; ++s) {
    v::LbServiceMsg service = Service(ServiceId(s), "lbs-" + std::to_string(s), {});
    for (int i = 0; i < kServersPerService; ++i) {
      const int n = s * kServersPerService + i;
      const UuidKey vsId{2, uint64_t(n)}, poolId{3, uint64_t(n)};
      v::LbPoolMsg pool = Pool(poolId, "pool-" + std::to_string(n), {});
      for (int m = 0; m < kMembers; ++m) {
        auto* member = pool.add_member();
        member->mutable_ip_address()->set_ipv4(MemberIp(n, m));
        member->set_port(std::to_string(port));
      }
      v::LbVirtualServerMsg vs = Server(vsId, "vs-" + std::to_string(n), Vip(n), "80");
      SetId(vs.mutable_pool_id(), poolId);
      o.pools.push_back(std::move(pool));
      o.servers.push_back(std::move(vs));
      SetId(service.add_virtual_server_id(), vsId);
    }
    o.services.push_back(std::move(service));
  }
  return o;
}

UpdateList Rows(const Objects& o) {
  UpdateList rows;
  for (size_t n = 0; n < o.pools.size(); ++n) {
    rows.push_back(Row(v::LB_POOL, o.pools[n]));
    rows.push_back(Row(v::LB_VIRTUAL_SERVER, o.servers[n]));
  }
  for (const auto& s : o.services) rows.push_back(Row(v::LB_SERVICE, s));
  return rows;
}

std::vector<const google::protobuf::Message*> Pointers(const Objects& o) {
  std::vector<const google::protobuf::Message*> all;
  for (const auto& p : o.pools) all.push_back(&p);
  for (const auto& s : o.servers) all.push_back(&s);
  for (const auto& s : o.services) all.push_back(&s);
  return all;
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

// True when the module holds every service with its virtual servers and
// its members on `port`.
bool ModuleHolds(int fd, int port) {
  const std::string suffix = ":" + std::to_string(port);
  for (int s = 0; s < kServices; ++s) {
    const UuidKey id = ServiceId(s);
    const auto state = lumo::testing::ReadLbService(fd, UuidHalvesToString(id.left, id.right));
    if (!state || state->vs.size() != size_t(kServersPerService) ||
        state->members.size() != size_t(kServersPerService * kMembers))
      return false;
    for (const std::string& m : state->members)
      if (m.size() < suffix.size() || m.compare(m.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  }
  return true;
}

// A store-server and the agent's road from its store client through the
// dispatcher to the app; the app's ioctl notes when it returns.
class StoreRoad {
 public:
  StoreRoad()
      : dir_("cfgagent-lb-bench"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(0, 3),
        provider_(ProviderKeepingSignals()) {
    provider_.RunAsync(2);
    store_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    if (!store_->WaitReady(60s)) return;
    fd_ = hxku_open("/dev/ozn-lumo", O_RDWR);
    queue_ = std::make_shared<DispatchQueue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    app_.reset(new LbApp(dispatcher_.get(), nullptr));
    app_->SetIoctl([this](unsigned request, void* argument) {
      const int result = hxku_ioctl(fd_, request, argument);
      std::lock_guard<std::mutex> lock(mutex_);
      returnedAt_ = Clock::now();
      ++returns_;
      cv_.notify_all();
      return result;
    });
    app_->Start();
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    agent_->Start();
    dispatcher_->Start();
    controller_ = std::make_shared<ozn::velkdb::VelkDbClient>("central-controller", ozn::net::Endpoint(endpoint_),
                                                              provider_, nullptr, true, true, false);
    controller_->StartAsync();
    ok_ = fd_ >= 0;
  }
  ~StoreRoad() {
    if (agent_) agent_->Stop();
    if (dispatcher_) dispatcher_->Stop();
    if (queue_) queue_->Close();
    agent_.reset();
    controller_.reset();
    provider_.StopAndWait();
    if (app_) app_->Stop();
    app_.reset();
    if (fd_ >= 0) hxku_close(fd_);
  }
  bool ok() const { return ok_; }
  bool failed() const { return app_->ResendFull(); }

  // One transaction of every object until the module holds them; the time
  // to the return of the ioctl that completed them, in ms (< 0: not seen).
  double Round(const Objects& objects, int port) {
    const v::ModifyRequestMsg request = ozn::velkdb::test::ModifyOf(Pointers(objects));
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen = returns_;
    }
    const Clock::time_point start = Clock::now();
    controller_->Modify({request}, [] {});
    const Clock::time_point deadline = start + 120s;
    std::unique_lock<std::mutex> lock(mutex_);
    while (cv_.wait_until(lock, deadline, [&] { return returns_ != seen; })) {
      seen = returns_;
      const Clock::time_point at = returnedAt_;
      lock.unlock();
      const bool done = ModuleHolds(fd_, port);
      lock.lock();
      if (done) return std::chrono::duration<double, std::milli>(at - start).count();
    }
    return -1;
  }

 private:
  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  bool ok_ = false;
  int fd_ = -1;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> store_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<LbApp> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point returnedAt_;
  uint64_t returns_ = 0;
};

// The decoded rows as one full batch to a fresh app, until its ioctl
// returns; ms, < 0 when the module refused them.
double BatchRound(const UpdateList& rows) {
  static boost::intrusive_ptr<MsgDispatcher> dispatcher(new MsgDispatcher(std::make_shared<DispatchQueue>()));
  const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
  boost::intrusive_ptr<LbApp> app(new LbApp(dispatcher.get(), nullptr));
  app->SetIoctl([fd](unsigned request, void* argument) { return hxku_ioctl(fd, request, argument); });
  const Clock::time_point start = Clock::now();
  app->Update(rows, true);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const bool failed = app->ResendFull();
  app.reset();
  hxku_close(fd);
  return failed ? -1 : ms;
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

// nft -f of the same services in a namespace of its own.
class NftPeer {
 public:
  bool Open(std::string* why) {
    if (!ozn::testing::Have("nft")) {
      *why = "no nft";
      return false;
    }
    ns_ = ozn::testing::NetNamespace::Create("lbapp", why);
    if (!ns_) return false;
    file_ = (dir_.path() / "lb.nft").string();
    ozn::testing::WriteFile(std::filesystem::path(file_), Ruleset());
    return true;
  }
  // ms, < 0 when nft failed.
  double Load() {
    ozn::testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    const Clock::time_point start = Clock::now();
    if (!ozn::testing::RunProcess(ns_->Exec({"nft", "-f", file_}), options).ok()) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  ozn::testing::TempDir dir_{"lbapp-nft"};
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  std::string file_;
};

int Run(int rounds) {
  using namespace CfgAgent::bench;
  cfgAgentLogLevel = LEVEL_ERROR;
  LocalModule module;
  StoreRoad road;
  if (!road.ok()) {
    std::fprintf(stderr, "the store-server did not start or the module's device did not open\n");
    return 1;
  }
  NftPeer nft;
  std::string why;
  const bool haveNft = nft.Open(&why);
  std::vector<double> store, batch, peer, ratio;
  // Round 0 installs the first configuration, unmeasured.
  for (int r = 0; r <= rounds; ++r) {
    const int port = 8000 + r;
    const Objects objects = Build(port);
    const double a = road.Round(objects, port);
    if (a < 0 || road.failed()) {
      std::fprintf(stderr, "round %d: the module did not get the configuration\n", r);
      return 1;
    }
    const double b = BatchRound(Rows(objects));
    if (b < 0) {
      std::fprintf(stderr, "round %d: the module refused the batch\n", r);
      return 1;
    }
    const double n = haveNft ? nft.Load() : -1;
    if (haveNft && n < 0) {
      std::fprintf(stderr, "round %d: nft -f failed\n", r);
      return 1;
    }
    if (r == 0) continue;
    store.push_back(a);
    batch.push_back(b);
    if (haveNft) {
      peer.push_back(n);
      ratio.push_back(a / n);
    }
  }
  std::printf("load balancer: %d virtual servers, %d members, %d rounds\n", kServices * kServersPerService,
              kServices * kServersPerService * kMembers, rounds);
  Header("ms");
  const bool fast = SpreadOf(store).median < 1000;
  if (haveNft) {
    Line("store to ioctl", store, peer, ratio, "< 1000 ms, ratio <= 1" + Verdict(fast && SpreadOf(ratio).median <= 1));
  } else {
    Line("store to ioctl", store, {}, {}, "< 1000 ms" + Verdict(fast) + "; nft -f skipped: " + why);
  }
  Line("batch to ioctl", batch, {}, {}, "the app's own share");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5); }
