// Discovered-bindings records, short ones among them, through IP discovery,
// the config table and the runtime-state writer into a store-server started
// by the test, as a bare monitor of VIF_STATE sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/dispatch/state_cache_observer.h"
#include "agents/config/netsvc/ip_discovery.h"
#include "agents/config/netsvc/vif_binding.h"
#include "agents/config/runtime/global_mutex.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "agents/config/tests/store_host_road.h"
#include "common/testing/wait.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using namespace std::chrono_literals;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr const char* kVif = "vif-7";

struct Owner : IIpDiscoveryOwner {
  void OnIpDiscoveryUpdate(const UpdateList&, bool) override {}
};

std::string Record(uint16_t lengthField, const std::string& body) {
  return std::string{0, 3, char(lengthField >> 8), char(lengthField & 0xff)} + body;
}

std::string Arp(uint8_t lastOctet) {
  DiscBindingEntry e;
  std::memset(&e, 0, sizeof e);
  e.isIpv4 = 1;
  const uint8_t address[4] = {10, 0, 0, lastOctet};
  std::memcpy(e.ipAddr, address, 4);
  e.mac[5] = lastOctet;
  e.discoveryMethod = 2;
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

// The VIF's discovered bindings as the store holds them after each update.
struct Watch {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<uint32_t>> seen;  // the IPv4 addresses of each update
  void See(const v::MonitorUpdateMsg& u) {
    v::VifStateMsg s;
    if (!s.ParseFromString(u.value()) || s.id() != kVif) return;
    std::vector<uint32_t> addresses;
    for (const auto& b : s.discovered_binding()) addresses.push_back(b.vif_ip().ipv4());
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(addresses);
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  std::vector<std::vector<uint32_t>> Since(size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    return {seen.begin() + static_cast<long>(n), seen.end()};
  }
  bool Last(const std::vector<uint32_t>& want) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return !seen.empty() && seen.back() == want; });
  }
};

class IpDiscoveryStoreTest : public testing::road::StoreHostRoad {
 protected:
  IpDiscoveryStoreTest() : StoreHostRoad("ipdisc-store", "") {}
  ~IpDiscoveryStoreTest() override {
    if (discovery_) discovery_->Stop();
    if (observer_) observer_->Unregister();
    if (agent_) agent_->Stop();
    agent_.reset();
  }
  void StartAgent() {
    agent_.reset(new VelkdbClient(queue_, &provider_, endpoint_));
    observer_ = std::make_unique<StateCacheObserver>(agent_, cache_);
    ASSERT_TRUE(observer_->Register());
    agent_->Start();
    discovery_.reset(new IpDiscovery(cache_->GetConfigTable(), &owner_));
    discovery_->Start();
  }
  void WatchStore() {
    monitor_ = std::make_shared<ozn::velkdb::VelkDbClient>("stats-exporter", ozn::net::Endpoint(endpoint_), provider_,
                                                           nullptr, true, true, false);
    monitor_->RegisterMonitorCallback(
        7, [this](const v::MonitorUpdateMsg& u) { if (u.has_value()) watch_.See(u); }, [] {}, 1);
    v::MonitorStatementMsg s;
    s.mutable_object()->set_object_type(v::VIF_STATE);
    monitor_->ConfigureMonitor({s}, {}, 7, 1);
    monitor_->StartAsync();
  }
  void Snooped(const std::string& record) {
    VifDiscBindingsRecord r;
    r.vifId = kVif;
    r.operation = 1;
    r.properties.push_back(record);
    Lock lock(GetGlobalMutex());
    discovery_->ProcessIpDiscList({r}, false);
  }

  boost::intrusive_ptr<StateCache> cache_{new StateCache};
  std::shared_ptr<DispatchQueue> queue_ = std::make_shared<DispatchQueue>();
  boost::intrusive_ptr<VelkdbClient> agent_;
  std::unique_ptr<StateCacheObserver> observer_;
  Owner owner_;
  boost::intrusive_ptr<IpDiscovery> discovery_;
  std::shared_ptr<ozn::velkdb::VelkDbClient> monitor_;
  Watch watch_;
};

TEST_F(IpDiscoveryStoreTest, RecordsBecomeTheVifStateInTheStore) {
  StartStore();
  StartAgent();
  WatchStore();
  {
    // The VIF as the configuration app reports it.
    Lock lock(GetGlobalMutex());
    cache_->GetConfigTable()->UpdateRuntimeState({{VIF_STATE, kVif, OPERATION_UPDATE, INVALID_PROPERTY, ""}}, false);
  }
  struct Case {
    const char* name;
    std::string record;
    bool written;
    std::vector<uint32_t> stored;
  } cases[] = {
      {"two entries", Record(4 + 68, Arp(1) + Arp(2)), true, {0x0A000001, 0x0A000002}},
      {"length field 3", Record(3, Arp(9)), false, {}},
      {"two bytes", std::string("\x00\x03", 2), false, {}},
      {"length past the bytes", Record(4 + 68, Arp(9)), false, {}},
      {"one entry and a tail", Record(4 + 34 + 20, Arp(3) + std::string(20, 'x')), true, {0x0A000003}},
      {"header only", Record(4, ""), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snooped(Record(4 + 34, Arp(200)));
    ASSERT_TRUE(watch_.Last({0x0A0000C8}));
    const size_t before = watch_.Count();
    Snooped(c.record);
    // A marker after it: what the store saw in between is the record's.
    Snooped(Record(4 + 34, Arp(201)));
    ASSERT_TRUE(watch_.Last({0x0A0000C9}));
    const auto seen = watch_.Since(before);
    if (c.written) {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0], c.stored);
    } else {
      EXPECT_EQ(seen.size(), 1u) << "a refused record reaches the store";
    }
  }
}

}  // namespace
}  // namespace CfgAgent
