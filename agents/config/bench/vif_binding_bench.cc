// IP discovery's bindings of 1000 VIFs, in one run beside a bare store client:
//   agent  one discovered-bindings record per VIF (two ARP bindings) from the
//          port-control module's VIF update, through IP discovery, the
//          config table and the runtime-state writer's store client into a
//          store-server the bench started, until a bare monitor has seen the
//          new bindings of every VIF
//   bare   the same rows (the modify requests the writer builds for them)
//          written by a bare client of the store, until the monitor has
//          seen them all
// Each round's ratio is agent / bare.
// Usage: cfgagent_vif_binding_bench [rounds [vifs]] (default 7 rounds, 1000).
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "agents/config/bench/bench_table.h"
#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/netsvc/ip_discovery.h"
#include "agents/config/netsvc/vif_binding.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/store_test_support.h"

namespace CfgAgent::bench {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lock = std::lock_guard<std::recursive_mutex>;

struct Owner : IIpDiscoveryOwner {
  void OnIpDiscoveryUpdate(const UpdateList&, bool) override {}
};

std::string VifId(int n) { return "vif-" + std::to_string(n); }

// The first binding's address carries the mark of its round and road.
uint32_t Address(uint32_t mark, int vif) { return 0x0A000000u | (mark & 0xff) << 16 | static_cast<uint32_t>(vif); }

std::string Arp(uint32_t address, uint8_t last) {
  DiscBindingEntry e;
  std::memset(&e, 0, sizeof e);
  e.isIpv4 = 1;
  const uint32_t wire = htonl(address);
  std::memcpy(e.ipAddr, &wire, 4);
  e.mac[0] = 2;
  e.mac[5] = last;
  e.discoveryMethod = 2;
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

std::string Record(uint32_t mark, int vif) {
  const std::string body = Arp(Address(mark, vif), 1) + Arp(Address(mark, vif) + 0x01000000u, 2);
  const uint16_t length = static_cast<uint16_t>(4 + body.size());
  return std::string{0, 3, char(length >> 8), char(length & 0xff)} + body;
}

// How many VIFs the monitor has seen with the bindings of a mark.
class Watch {
 public:
  void Arm(uint32_t mark, int vifs) {
    std::lock_guard<std::mutex> lock(mutex_);
    mark_ = mark;
    want_ = vifs;
    seen_.assign(static_cast<size_t>(vifs), false);
    count_ = 0;
  }
  void See(const v::MonitorUpdateMsg& u) {
    v::VifStateMsg s;
    if (!s.ParseFromString(u.value()) || s.discovered_binding_size() != 2) return;
    const uint32_t address = s.discovered_binding(0).vif_ip().ipv4();
    std::lock_guard<std::mutex> lock(mutex_);
    const int vif = static_cast<int>(address & 0xffff);
    if ((address >> 16 & 0xff) != (mark_ & 0xff) || vif >= want_ || seen_[static_cast<size_t>(vif)]) return;
    seen_[static_cast<size_t>(vif)] = true;
    if (++count_ == want_) {
      at_ = Clock::now();
      cv_.notify_all();
    }
  }
  bool Wait(Clock::time_point* when) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, 120s, [&] { return count_ == want_; })) return false;
    *when = at_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t mark_ = 0;
  int want_ = 0, count_ = 0;
  std::vector<bool> seen_;
  Clock::time_point at_;
};

// A store-server, the agent's store client with its runtime-state writer
// and IP discovery, a bare writer and a bare monitor of VIF_STATE.
class Road {
 public:
  explicit Road(int vifs)
      : vifs_(vifs),
        dir_("cfgagent-vif-bench"),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())),
        workers_(2, 6),
        provider_(testing::ProviderKeepingSignals()) {
    provider_.RunAsync(4);
    store_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"), std::vector<std::string>{endpoint_});
    ok_ = store_->WaitReady(60s);
  }
  ~Road() {
    if (discovery_) discovery_->Stop();
    if (observer_) observer_->Unregister();
    if (agent_) agent_->Stop();
    agent_.reset();
    writer_.reset();
    monitor_.reset();
    provider_.StopAndWait();
  }

  // The agent and the bare clients up, every VIF known to the config table
  // and in the store.
  bool Start() {
    if (!ok_) return false;
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    observer_ = std::make_unique<StateCacheObserver>(agent_, cache_);
    if (!observer_->Register()) return false;
    agent_->Start();
    discovery_.reset(new IpDiscovery(cache_->GetConfigTable(), &owner_));
    discovery_->Start();
    monitor_ = Client("stats-exporter");
    monitor_->RegisterMonitorCallback(
        7, [this](const v::MonitorUpdateMsg& u) { if (u.has_value()) watch_.See(u); }, [] {}, 1);
    v::MonitorStatementMsg s;
    s.mutable_object()->set_object_type(v::VIF_STATE);
    monitor_->ConfigureMonitor({s}, {}, 7, 1);
    monitor_->StartAsync();
    writer_ = Client(VelkdbClient::CLIENT_ID);
    writer_->StartAsync();
    // The VIFs as the configuration app reports them, with a first set of
    // bindings each, so every round replaces what is there.
    UpdateList vifs;
    for (int n = 0; n < vifs_; ++n) vifs.push_back({VIF_STATE, VifId(n), OPERATION_UPDATE, INVALID_PROPERTY, ""});
    {
      Lock lock(GetGlobalMutex());
      cache_->GetConfigTable()->UpdateRuntimeState(vifs, false);
    }
    Clock::time_point end;
    return AgentRound(255, &end);
  }

  // The module's records through IP discovery; false if they were not all seen.
  bool AgentRound(uint32_t mark, Clock::time_point* end) {
    std::list<VifDiscBindingsRecord> records;
    for (int n = 0; n < vifs_; ++n) {
      VifDiscBindingsRecord r;
      r.vifId = VifId(n);
      r.operation = 1;
      r.properties.push_back(Record(mark, n));
      records.push_back(std::move(r));
    }
    watch_.Arm(mark, vifs_);
    start_ = Clock::now();
    {
      Lock lock(GetGlobalMutex());
      discovery_->ProcessIpDiscList(records, false);
    }
    return watch_.Wait(end);
  }

  // The same rows as the writer builds them, written by the bare client.
  bool BareRound(uint32_t mark, Clock::time_point* end) {
    UpdateList rows;
    for (int n = 0; n < vifs_; ++n) {
      v::VifStateMsg s;
      s.set_id(VifId(n));
      const std::string record = Record(mark, n);
      DecodeDiscBindings(reinterpret_cast<const uint8_t*>(record.data()), record.size(), s);
      rows.push_back({VIF_STATE, VifId(n), OPERATION_UPDATE, VIF_IP_DISCOVEREDBINDING, s.SerializeAsString()});
    }
    const ModifyRequestList requests = StateCacheObserver::BuildVifStateRequests(rows, false);
    const std::vector<v::ModifyRequestMsg> list(requests.begin(), requests.end());
    watch_.Arm(mark, vifs_);
    start_ = Clock::now();
    writer_->Modify(list, [] {});
    return watch_.Wait(end);
  }
  Clock::time_point started() const { return start_; }

 private:
  std::shared_ptr<ozn::velkdb::VelkDbClient> Client(const std::string& id) {
    return std::make_shared<ozn::velkdb::VelkDbClient>(id, ozn::net::Endpoint(endpoint_), provider_, nullptr, true,
                                                       true, false);
  }

  const int vifs_;
  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  testing::ScopedWorkers workers_;
  ozn::AsioOznProvider provider_;
  bool ok_ = false;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> store_;
  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  std::shared_ptr<DispatchQueue> queue_ = std::make_shared<DispatchQueue>();
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::unique_ptr<StateCacheObserver> observer_;
  Owner owner_;
  boost::intrusive_ptr<IpDiscovery> discovery_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> writer_, monitor_;
  Watch watch_;
  Clock::time_point start_;
};

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

int Run(int rounds, int vifs) {
  cfgAgentLogLevel = LEVEL_ERROR;
  Road road(vifs);
  if (!road.Start()) {
    std::fprintf(stderr, "the store-server or the agent did not start\n");
    return 1;
  }
  std::vector<double> agent, bare, ratio;
  // Round 0 warms both roads up, unmeasured; marks alternate between them.
  for (int r = 0; r <= rounds; ++r) {
    Clock::time_point end;
    if (!road.AgentRound(static_cast<uint32_t>(2 * r), &end)) {
      std::fprintf(stderr, "round %d: the agent's bindings were not all seen\n", r);
      return 1;
    }
    const double a = Ms(road.started(), end);
    if (!road.BareRound(static_cast<uint32_t>(2 * r + 1), &end)) {
      std::fprintf(stderr, "round %d: the bare rows were not all seen\n", r);
      return 1;
    }
    const double b = Ms(road.started(), end);
    if (r == 0) continue;
    agent.push_back(a);
    bare.push_back(b);
    ratio.push_back(a / b);
  }
  std::printf("VIF bindings: %d VIFs, two bindings each, %d rounds\n", vifs, rounds);
  Header("ms");
  Line("vif bindings", agent, bare, ratio,
       "< 1000 ms, ratio <= 1.5" + Verdict(SpreadOf(agent).median < 1000 && SpreadOf(ratio).median <= 1.5));
  return 0;
}

}  // namespace
}  // namespace CfgAgent::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int vifs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 65535) : 1000;
  return CfgAgent::bench::Run(rounds, vifs);
}
