// The manager's monitor against a store-server started by the test: what a
// controller writes becomes profiles, memberships and collectors, and a
// collector moved in the store is where the profile's next export goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/udp.h"
#include "common/testing/wait.h"
#include "exporter/firewall/ipfix/config/tests/test_objects.h"
#include "ipfix_config/config_manager.h"
#include "ipfix_config/ipfix_standins.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/modify_request.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::exporter::fw {
namespace {

using namespace testobj;
using namespace std::chrono_literals;

// Sends one datagram naming its profile and domain to every collector of
// the profile's collector configuration: where a real export would go.
class DatagramModule : public IpfixExportModule {
 public:
  DatagramModule(CLumoIpfixConfigProfile& profile, CLumoIpfixConfigManager*& manager)
      : profile_(profile), manager_(manager) {}
  void AddRecords(const uint8_t*, uint32_t count, const std::string& vif, uint32_t) override { records_ += count; }
  void ExportProfile(uint32_t domain) override {
    auto config =
        std::dynamic_pointer_cast<KeptCollectorConfig>(manager_->GetCollectorConfig(profile_.collectorConfigUuid()));
    if (!config) return;
    const std::string text = profile_.uuidText() + " domain " + std::to_string(domain) + " records " +
                             std::to_string(records_);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (const auto& collector : config->Collectors()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(collector.ip_address().ipv4());
      to.sin_port = htons(static_cast<uint16_t>(collector.port()));
      ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
  }
  void Dump() override {}

 private:
  CLumoIpfixConfigProfile& profile_;
  CLumoIpfixConfigManager*& manager_;
  uint32_t records_ = 0;
};

class StoreMonitorTest : public ::testing::Test {
 protected:
  StoreMonitorTest()
      : dir_("ipfixcfg-store"), endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())) {
    provider_.RunAsync(2);
    IpfixParts parts = IpfixParts::StandIns();
    parts.makeModule = [this](CLumoIpfixConfigProfile& p) { return std::make_unique<DatagramModule>(p, raw_); };
    manager_ = std::make_unique<CLumoIpfixConfigManager>(std::move(parts));
    raw_ = manager_.get();
  }
  ~StoreMonitorTest() override {
    provider_.StopAndWait();
    manager_.reset();
  }

  void Write(const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    if (!controller_) {
      controller_ = std::make_shared<velkdb::VelkDbClient>("central-controller", net::Endpoint(endpoint_), provider_,
                                                           nullptr, true, true, false);
      controller_->StartAsync();
    }
    const v::ModifyRequestMsg request = velkdb::test::ModifyOf(objects, erase);
    std::atomic<bool> done{false};
    controller_->Modify({request}, [&] { done = true; });
    ASSERT_TRUE(ozn::testing::Eventually([&] { return done.load(); }, 30s));
  }

  ozn::testing::TempDir dir_;
  const std::string endpoint_;
  AsioOznProvider provider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<velkdb::VelkDbClient> controller_;
  std::unique_ptr<CLumoIpfixConfigManager> manager_;
  CLumoIpfixConfigManager* raw_ = nullptr;
};

TEST_F(StoreMonitorTest, CollectorMovedByTheStoreReceivesTheNextExport) {
  velkdb::test::ServerProcess server(dir_.file("db"), {endpoint_});
  ASSERT_TRUE(server.WaitReady()) << server.process().err();
  auto client = std::make_shared<velkdb::VelkDbClient>("stats-exporter", net::Endpoint(endpoint_), provider_, nullptr,
                                                       true, true, false);
  manager_->SetVelkdbClient(client);
  client->StartAsync();

  ozn::testing::UdpReceiver first, second;
  const uint32_t loopback = INADDR_LOOPBACK;
  // The VIF belongs to the profile through its port's group membership.
  v::LogSwitchConfigMsg ls = Switch(1);
  v::LogSwitchPortConfigMsg port = Port(1, 1, "vm-1");
  v::EntityGroupRelationMsg relation = Relation(1, {Id(1, kContainer)});
  v::ContainerMsg container = Container(1);
  v::IpfixCollectorConfigMsg collectors = Collectors(1, loopback, {first.port()});
  v::IpfixDfwConfigMsg profile = Profile(1, 2);
  profile.set_observation_domain_id(31);
  *profile.mutable_collector_config() = Id(1, kCollector);
  *profile.mutable_applied_to()->add_container() = Id(1, kContainer);
  Write({&ls, &port, &relation, &container, &collectors, &profile});
  ASSERT_TRUE(ozn::testing::Eventually([&] { return manager_->GetCfgProfile(Key(1, kProfile)) != nullptr; }, 30s));
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] {
        manager_->UpdateFilters({"vm-1", "vm-2"});
        return manager_->GetVifProfileMap().count("vm-1") == 1;
      },
      30s));
  EXPECT_EQ(manager_->GetVifProfileMap().count("vm-2"), 0u);
  const uint8_t records[2 * 260] = {};
  manager_->AddVifRecords(records, 2, "vm-1");
  manager_->AddVifRecords(records, 2, "vm-2");
  manager_->ExportAll();
  const std::string id = UuidKeyText(Key(1, kProfile));
  EXPECT_EQ(first.Receive(), id + " domain 31 records 2");

  // The store moves the collector: the next export goes to the new one.
  collectors = Collectors(1, loopback, {second.port()});
  Write({&collectors});
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] {
        auto config = std::dynamic_pointer_cast<KeptCollectorConfig>(manager_->GetCollectorConfig(Key(1, kCollector)));
        return config && !config->Collectors().empty() && config->Collectors()[0].port() == second.port();
      },
      30s));
  manager_->ExportAll();
  EXPECT_EQ(second.Receive(), id + " domain 31 records 2");
  EXPECT_TRUE(first.Receive(300).empty());

  // The group loses its port's relation: a VIF coming back finds no profile.
  Write({&relation}, true);
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] {
        EntityGroupRelationTable::Map map;
        manager_->entityGroupRelationTable().Snapshot(map);
        return map.empty();
      },
      30s));
  manager_->UpdateFilters({});
  manager_->UpdateFilters({"vm-1"});
  EXPECT_TRUE(manager_->GetVifProfileMap().empty());

  // Removed from the store, the profile and its collectors go.
  Write({&profile, &collectors}, true);
  EXPECT_TRUE(ozn::testing::Eventually(
      [&] { return manager_->GetCfgProfileIds().empty() && manager_->GetCollectorConfigs().empty(); }, 30s));
}

}  // namespace
}  // namespace ozn::exporter::fw
