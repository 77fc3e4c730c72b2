// The router app between a store-server and the router module, each row
// beside its peer in the same run:
//   StoreToModule   100k routes of one router written in one store
//                   transaction, until the router module in a running
//                   hxkhost answers command 35's single-route lookup for the
//                   last prefix written and then for 1k random ones (the
//                   app need not send them in the order written),
//                   against zebra and staticd loading the same routes into a
//                   network namespace, until `ip route show` lists them all
//                   (given up after kPeerLimit, with what it listed by then;
//                   --no_frr skips it)
//   StoreToChannel  the same transaction, until the app's last message of
//                   it reaches a socket peer of its link, against a bare
//                   store monitor seeing the transaction
// Each gives both times, and the ratio the issue bounds. Root for the
// namespace row's peer; the rest runs anywhere.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/router/gnr_msg.h"
#include "agents/config/router/l3_app.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/gnl2_peer.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "gnrbmgmt/gnrhxk.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using testing::Gnl2Peer;

constexpr size_t kRoutes = 100000;
constexpr size_t kSampled = 1000;
constexpr uint32_t kGnrId = 7001;
constexpr auto kPeerLimit = 120s;
// Look-ups take the instance lock that route updates take: the module is
// asked at this pace, one prefix until the last one written answers, so the
// wait does not slow what it times. Times are late by up to this much.
constexpr auto kPollInterval = 10ms;
// Skips the FRR row: staticd loads a configuration of 100k routes at a few
// dozen a second, so the row spends its whole limit every run.
constexpr char kNoFrrFlag[] = "--no_frr";
bool noFrr = false;
// Command 35's request: the router's name, then a prefix (big-endian) and
// its length; a length of 0 would list the whole table.
constexpr int kGetRoutes = 35;
constexpr size_t kReqName = 0, kReqDest = 64, kReqLength = 68;
// A ROUTE UPDATE record's counts of removed and added routes, after its
// type, length and router id.
constexpr uint16_t kRouteRecord = 5;
constexpr size_t kRouteRemovedAt = 8, kRouteAddedAt = 10;

struct Prefix {
  uint32_t addr;  // host order
  uint32_t len;
};

// Distinct unicast prefixes of 16 to 32 bits, the same every run.
std::vector<Prefix> RandomPrefixes() {
  std::mt19937 rng(11);
  std::set<std::pair<uint32_t, uint32_t>> seen;
  std::vector<Prefix> out;
  while (out.size() < kRoutes) {
    const uint32_t len = 16 + rng() % 17;
    const uint32_t addr = (rng() | 0x01000000u) & (~0u << (32 - len));
    if ((addr >> 24) >= 224 || (addr >> 24) == 127 || (addr >> 24) == 0) continue;
    if (seen.insert({addr, len}).second) out.push_back({addr, len});
  }
  return out;
}

std::string Text(const Prefix& p) {
  char b[24];
  snprintf(b, sizeof b, "%u.%u.%u.%u/%u", p.addr >> 24, (p.addr >> 16) & 255, (p.addr >> 8) & 255, p.addr & 255,
           p.len);
  return b;
}

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

v::UuidMsg Id(uint64_t hi, uint64_t n) {
  v::UuidMsg id;
  id.set_left(hi);
  id.set_right(n);
  return id;
}
const v::UuidMsg kRouter = Id(3, 1);

// The routes as fibs of the router, each with a blackhole next hop.
std::vector<v::FibMsg> Fibs(const std::vector<Prefix>& prefixes) {
  std::vector<v::FibMsg> out(prefixes.size());
  for (size_t i = 0; i < prefixes.size(); ++i) {
    v::FibMsg& f = out[i];
    *f.mutable_id() = Id(4, i + 1);
    *f.mutable_router_id() = kRouter;
    f.mutable_prefix()->set_ipv4(prefixes[i].addr);
    f.mutable_prefix()->set_prefix_length(prefixes[i].len);
    auto* nh = f.add_nh();
    nh->set_blackhole(true);
    nh->set_route_type(v::STATIC);
    nh->set_admin_distance(1);
  }
  return out;
}

// Routes removed and added in one of the app's messages.
struct RouteCounts {
  size_t removed = 0, added = 0;
};
RouteCounts CountRoutes(const Bytes& m) {
  RouteCounts c;
  if (m.size() < GNR_HEADER_LEN || Gnl2Peer::Get16(m.data()) != GNR_MSG_UPDATE) return c;
  for (size_t at = GNR_HEADER_LEN; at + GNR_HEADER_LEN <= m.size();) {
    const uint16_t type = Gnl2Peer::Get16(m.data() + at), len = Gnl2Peer::Get16(m.data() + at + 2);
    if (len < GNR_HEADER_LEN || at + len > m.size()) break;
    if (type == kRouteRecord && len >= kRouteAddedAt + 2) {
      c.removed += Gnl2Peer::Get16(m.data() + at + kRouteRemovedAt);
      c.added += Gnl2Peer::Get16(m.data() + at + kRouteAddedAt);
    }
    at += len;
  }
  return c;
}

// The agent's pipeline from its store client through the L3 table to the
// router app, on a store-server of its own, with a controller and a bare
// monitor beside it. The app's link goes to `linkPath` under HXK_ROOT.
// The io workers, the link's loop and the store client's writer each hold
// a work thread for good: with too few left the dispatcher never runs.
constexpr int32_t kWorkThreads = 16;
class L3Road {
 public:
  L3Road()
      : dir_("cfgagent-l3-bench"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(2, kWorkThreads),
        provider_(ProviderConfig()) {
    provider_.RunAsync(4);
    server_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ok_ = server_->WaitReady(60s);
    if (ok_) {
      controller_ = Client("central-controller");
      controller_->StartAsync();
    }
  }
  ~L3Road() {
    if (app_) app_->Stop();
    if (agent_) agent_->Stop();
    if (observer_) observer_->Unregister();
    if (dispatcher_) dispatcher_->Stop();
    agent_.reset();
    clients_.clear();
    provider_.StopAndWait();
  }
  bool ok() const { return ok_; }
  const ozn::testing::TempDir& dir() const { return dir_; }

  void StartAgent(const std::string& linkPath) {
    cache_.reset(new StateCache);
    queue_ = std::make_shared<DispatchQueue>();
    dispatcher_.reset(new MsgDispatcher(queue_));
    dispatcher_->RegisterComponent(CONFIGCACHE, ComponentPtr(cache_->GetConfigTable()));
    dispatcher_->RegisterComponent(L3CACHE, ComponentPtr(cache_->GetL3Table()));
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    observer_ = std::make_unique<StateCacheObserver>(agent_, cache_);
    observer_->Register();
    boost::property_tree::ptree cfg;
    cfg.put("hxklink.path", linkPath);
    app_.reset(new L3App(cfg, cache_.get(), agent_.get()));
    app_->Start();
    agent_->Start();
    dispatcher_->Start();
  }

  // One transaction; false if it was not answered.
  bool Write(const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    const v::ModifyRequestMsg request = ozn::velkdb::test::ModifyOf(objects, erase, false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    controller_->Modify({request}, [done] { *done = true; });
    return ozn::testing::Eventually([&] { return done->load(); }, 120s, 1ms);
  }
  bool Write(const std::vector<v::FibMsg>& fibs, bool erase = false) {
    std::vector<const google::protobuf::Message*> objects;
    for (const v::FibMsg& f : fibs) objects.push_back(&f);
    return Write(objects, erase);
  }
  bool WriteRouter() {
    v::LogRouterConfigMsg router;
    *router.mutable_id() = kRouter;
    router.set_gnr_id(kGnrId);
    router.set_name("bench");
    return Write({&router});
  }
  // A bare monitor of fibs: `ended` at every transaction end that brought
  // fibs, on the client's thread.
  void Monitor(std::function<void(size_t fibs)> ended) {
    monitor_ = Client("stats-exporter");
    auto seen = std::make_shared<size_t>(0);
    monitor_->RegisterMonitorCallback(
        7, [seen](const v::MonitorUpdateMsg& u) { if (u.has_value()) ++*seen; },
        [seen, ended] {
          if (*seen) ended(*seen);
          *seen = 0;
        },
        1);
    v::MonitorStatementMsg s;
    s.mutable_object()->set_object_type(v::FIB);
    monitor_->ConfigureMonitor({s}, {}, 7, 1);
    monitor_->StartAsync();
  }

 private:
  static boost::property_tree::ptree ProviderConfig() {
    boost::property_tree::ptree config;
    config.put("provider.stop_on_signals", "false");
    return config;
  }
  std::shared_ptr<ozn::velkdb::VelkDbClient> Client(const std::string& id) {
    auto c = std::make_shared<ozn::velkdb::VelkDbClient>(id, ozn::net::Endpoint(endpoint_), provider_, nullptr, true,
                                                         true, false);
    clients_.push_back(c);
    return c;
  }

  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  testing::ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  bool ok_ = false;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> server_;
  boost::intrusive_ptr<StateCache> cache_;
  std::shared_ptr<DispatchQueue> queue_;
  boost::intrusive_ptr<MsgDispatcher> dispatcher_;
  boost::intrusive_ptr<L3App> app_;
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::unique_ptr<StateCacheObserver> observer_;
  std::vector<std::shared_ptr<ozn::velkdb::VelkDbClient>> clients_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> controller_, monitor_;
};

// hxkhost with the router module over the modules it stands on, logging
// to a file: a pipe nobody reads would stall the module's log lines.
std::unique_ptr<ozn::testing::Subprocess> StartHost(const ozn::testing::TempDir& dir) {
  const std::string root = dir.file("hxk"), log = dir.file("hxkhost.log");
  ozn::testing::WriteFile(dir.file("host.yaml"),
                          "name: host-1\nroot: " + root +
                              "\npcpus: 2\nmachineMemory: 8G\nmodulePath: [" HXK_MODULE_DIR "]\n"
                              "netstacks: [vxlan]\n"
                              "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, "
                              "ozn_gnl2, ozn_gnrb]\n");
  auto host = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{
      "sh", "-c", "exec \"$0\" --config \"$1\" >\"$2\" 2>&1", HXKHOST_PATH, dir.file("host.yaml"), log});
  if (!ozn::testing::Eventually(
          [&] { return ozn::testing::ReadFileIfAny(log).find("hxkhost ready") != std::string::npos; }, 60s, 10ms))
    return nullptr;
  setenv("HXK_ROOT", root.c_str(), 1);
  return host;
}

// Whether the module holds exactly this route, by command 35's lookup.
bool Holds(const std::string& router, const Prefix& p) {
  Bytes req(GNRHXK_REQUEST_LEN, 0);
  std::memcpy(req.data() + kReqName, router.data(), std::min<size_t>(router.size(), GNRHXK_NAME_LEN - 1));
  const uint32_t dest = htonl(p.addr);
  std::memcpy(req.data() + kReqDest, &dest, sizeof dest);
  std::memcpy(req.data() + kReqLength, &p.len, sizeof p.len);
  GnrhxkRoute route{};
  GnrIoctlData d{GNRHXK_REQUEST_LEN, reinterpret_cast<uint64_t>(req.data()), sizeof route,
                 reinterpret_cast<uint64_t>(&route)};
  if (GNRHXKIoctl(kGetRoutes, &d) != 0) return false;
  return route.dest == dest && route.mask == htonl(~0u << (32 - p.len));
}

// zebra and staticd in a namespace, staticd's configuration holding the
// routes; seconds from staticd's start until the namespace lists them all,
// or the limit with *listed short of them.
double FrrLoad(const ozn::testing::NetNamespace& ns, const std::string& dir, const std::vector<Prefix>& prefixes,
               size_t* listed) {
  // The daemons drop to their own user, which must reach its sockets.
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(std::filesystem::path(dir).parent_path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  ozn::testing::RunProcess({"chown", "frr:frr", dir});
  ozn::testing::WriteFile(dir + "/zebra.conf", "");
  std::string config;
  for (const Prefix& p : prefixes) config += "ip route " + Text(p) + " blackhole\n";
  ozn::testing::WriteFile(dir + "/staticd.conf", config);
  auto daemon = [&](const char* name) {
    return std::make_unique<ozn::testing::Subprocess>(ns.Exec(
        {std::string("/usr/lib/frr/") + name, "-u", "frr", "-g", "frr", "-z", dir + "/zserv.api", "--vty_socket", dir,
         "-i", dir + "/" + name + ".pid", "-f", dir + "/" + name + ".conf", "-P", "0"}));
  };
  auto zebra = daemon("zebra");
  if (!ozn::testing::Eventually([&] { return std::filesystem::exists(dir + "/zserv.api"); }, 30s, 10ms)) return -1;
  const Clock::time_point start = Clock::now();
  auto staticd = daemon("staticd");
  *listed = 0;
  while (Clock::now() - start < kPeerLimit) {
    const std::string out = ozn::testing::RunProcess({"ip", "-n", ns.name(), "route", "show"}).out;
    *listed = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    if (*listed >= prefixes.size()) break;
    std::this_thread::sleep_for(50ms);
  }
  const double s = Seconds(start, Clock::now());
  // staticd busy with its configuration may not take SIGTERM in time.
  for (auto* d : {staticd.get(), zebra.get()}) {
    d->Kill(SIGTERM);
    if (!d->Wait(10s)) d->Kill(SIGKILL);
  }
  ozn::testing::RunProcess({"ip", "-n", ns.name(), "route", "flush", "table", "main"});
  return s;
}

void StoreToModule(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  L3Road road;
  if (!road.ok()) {
    state.SkipWithError("store-server did not start");
    return;
  }
  auto host = StartHost(road.dir());
  if (!host) {
    state.SkipWithError("hxkhost did not start");
    return;
  }
  road.StartAgent("ozn_gnrb_hxklink");
  const std::string name = UuidMsgToString(kRouter);
  if (!road.WriteRouter() || !ozn::testing::Eventually(
                                 [&] {
                                   GnrhxkInstance* i = nullptr;
                                   if (GNRHXK_GetInstance(name.c_str(), &i) != 0) return false;
                                   GNRHXK_ReleaseInstance(i);
                                   return true;
                                 },
                                 60s, 10ms)) {
    state.SkipWithError("the router did not reach the module");
    return;
  }
  const std::vector<Prefix> prefixes = RandomPrefixes();
  const std::vector<v::FibMsg> fibs = Fibs(prefixes);
  // The last prefix written need not be the last the app sends: a sample
  // of 1k more tells when the whole table is in.
  std::mt19937 rng(5);
  std::vector<Prefix> sample(kSampled);
  for (Prefix& p : sample) p = prefixes[rng() % prefixes.size()];
  std::vector<double> last, all, acked;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!road.Write(fibs)) {
      state.SkipWithError("the write was not answered");
      return;
    }
    acked.push_back(Seconds(start, Clock::now()));
    if (!ozn::testing::Eventually([&] { return Holds(name, prefixes.back()); }, 60s, kPollInterval)) {
      GnrhxkInstance* i = nullptr;
      const std::string held =
          GNRHXK_GetInstance(name.c_str(), &i) == 0 ? std::to_string(i->numRoutes) + " routes" : "no router";
      GNRHXK_ReleaseInstance(i);
      state.SkipWithError(("the last prefix never reached the module, which holds " + held + "\n" +
                           ozn::testing::ReadFileIfAny(road.dir().file("hxkhost.log")).substr(0, 4000))
                              .c_str());
      return;
    }
    last.push_back(Seconds(start, Clock::now()));
    // The sample is asked once, then only what did not answer after each
    // pause.
    std::vector<Prefix> waiting = sample;
    if (!ozn::testing::Eventually(
            [&] {
              std::erase_if(waiting, [&](const Prefix& p) { return Holds(name, p); });
              return waiting.empty();
            },
            60s, kPollInterval)) {
      state.SkipWithError(("sampled prefixes never reached the module, such as " + Text(waiting.front())).c_str());
      return;
    }
    all.push_back(Seconds(start, Clock::now()));
    state.PauseTiming();
    // Emptied again for the next round.
    const bool emptied = road.Write(fibs, true) &&
                         ozn::testing::Eventually([&] { return !Holds(name, prefixes.back()); }, 60s, 10ms);
    state.ResumeTiming();
    if (!emptied) {
      state.SkipWithError("the routes were not removed");
      return;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours = median(all);
  state.counters["write_acked_s"] = median(acked);
  state.counters["last_prefix_s"] = median(last);
  state.counters["ours_s"] = ours;
  if (noFrr) {
    state.SetLabel("FRR row skipped");
    return;
  }
  std::string why;
  auto ns = access("/usr/lib/frr/staticd", X_OK) == 0 ? ozn::testing::NetNamespace::Create("rpfrr", &why) : nullptr;
  if (!ns) {
    state.SetLabel("no FRR peer: " + (why.empty() ? std::string("staticd not installed") : why));
    return;
  }
  size_t listed = 0;
  const double theirs = FrrLoad(*ns, road.dir().file("frr"), prefixes, &listed);
  state.counters["frr_s"] = theirs;
  state.counters["frr_listed"] = static_cast<double>(listed);
  if (theirs > 0) state.counters["frr_over_ours"] = theirs / ours;
  if (listed < prefixes.size()) state.SetLabel("FRR gave up at the limit");
}

void StoreToChannel(benchmark::State& state) {
  cfgAgentLogLevel = LEVEL_ERROR;
  L3Road road;
  if (!road.ok()) {
    state.SkipWithError("store-server did not start");
    return;
  }
  setenv("HXK_ROOT", road.dir().file("root").c_str(), 1);
  constexpr char kLink[] = "l3-bench-link";
  Gnl2Peer peer(kLink);
  peer.SetAuto(false);
  std::mutex mutex;
  std::condition_variable cv;
  size_t added = 0, removed = 0, seen = 0;
  Clock::time_point channelAt, monitorAt;
  peer.SetObserver(
      [&](const Bytes& m) {
        const RouteCounts n = CountRoutes(m);
        if (n.added == 0 && n.removed == 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        added += n.added;
        removed += n.removed;
        if (n.added) channelAt = Clock::now();
        cv.notify_all();
      },
      false);
  road.Monitor([&](size_t fibs) {
    std::lock_guard<std::mutex> lock(mutex);
    seen = fibs;
    monitorAt = Clock::now();
    cv.notify_all();
  });
  road.StartAgent(kLink);
  if (!road.WriteRouter()) {
    state.SkipWithError("the router was not written");
    return;
  }
  const std::vector<v::FibMsg> fibs = Fibs(RandomPrefixes());
  std::vector<double> agent, bare, acked;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      added = removed = seen = 0;
    }
    const Clock::time_point start = Clock::now();
    if (!road.Write(fibs)) {
      state.SkipWithError("the write was not answered");
      return;
    }
    acked.push_back(Seconds(start, Clock::now()));
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, 120s, [&] { return added >= kRoutes && seen >= kRoutes; })) {
      state.SkipWithError("the routes did not all arrive");
      return;
    }
    agent.push_back(Seconds(start, channelAt));
    bare.push_back(Seconds(start, monitorAt));
    lock.unlock();
    state.PauseTiming();
    road.Write(fibs, true);
    lock.lock();
    cv.wait_for(lock, 120s, [&] { return removed >= kRoutes; });
    lock.unlock();
    state.ResumeTiming();
  }
  std::sort(agent.begin(), agent.end());
  std::sort(bare.begin(), bare.end());
  const double a = agent[agent.size() / 2], b = bare[bare.size() / 2];
  std::sort(acked.begin(), acked.end());
  state.counters["write_acked_s"] = acked[acked.size() / 2];
  state.counters["agent_s"] = a;
  state.counters["bare_s"] = b;
  state.counters["agent_over_bare"] = a / std::max(1e-6, b);
}

BENCHMARK(StoreToModule)->Name("StoreToModule")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StoreToChannel)->Name("StoreToChannel")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace CfgAgent

int main(int argc, char** argv) {
  // Taken out before the benchmark library sees the arguments.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], CfgAgent::kNoFrrFlag) == 0) {
      CfgAgent::noFrr = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
