// The IPFIX road with real peers: a store-server started by the test holds
// what a controller writes, the manager follows it and assigns the VIF, and
// the flow records handed to the controller leave through the real export
// module and collectors for nfcapd; the host firewall's refresh is the
// host-tool stand-in. A collector moved in the store gets the next export,
// which tshark decodes.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/udp.h"
#include "common/testing/wait.h"
#include "exporter/firewall/ipfix/config/tests/test_objects.h"
#include "exporter/firewall/ipfix/tests/ipfix_test_support.h"
#include "fw_ipfix/ipfix_wire.h"
#include "ipfix_config/config_manager.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "store/client/velkdb_client.h"
#include "store/service/tests/modify_request.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::exporter::fw {
namespace {

using namespace testobj;
using namespace std::chrono_literals;
using ozn::testing::CountOf;
using Tuple = std::tuple<std::string, std::string, std::string, std::string, std::string>;

constexpr const char* kVif = "00112233-4455-6677-8899-aabbccddeeff";
// A minute's poll: every export carries the events, and templates go out
// every fifth export of a domain unless the collectors changed.
constexpr uint8_t kPollSeconds = 60;
constexpr uint32_t kDomain = 31;

// `count` IPv4 TCP flows from 10.9.<net>.1.. to 10.9.100.1:443.
std::vector<uint8_t> Flows(int net, int count, std::set<Tuple>* tuples) {
  std::vector<KernelFlowRecord> flows;
  for (int i = 0; i < count; ++i) {
    testing::Flow f;
    f.id = uint64_t(net) * 1000 + uint64_t(i);
    f.src = "10.9." + std::to_string(net) + "." + std::to_string(1 + i);
    f.dst = "10.9.100.1";
    f.sport = uint16_t(30000 + i);
    f.dport = 443;
    flows.push_back(testing::MakeFlow(f));
    if (tuples != nullptr) tuples->insert({f.src, f.dst, std::to_string(f.sport), "443", "TCP"});
  }
  return testing::Records(flows);
}

// The ruleset files of the directory: their text by name.
std::map<std::string, std::string> Rulesets(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] = ozn::testing::ReadFile(entry.path().string());
  return files;
}

bool OpensPort(const std::map<std::string, std::string>& rulesets, uint16_t port) {
  const std::string wanted = "<port>" + std::to_string(port) + "</port>";
  for (const auto& [name, text] : rulesets)
    if (text.find(wanted) != std::string::npos) return true;
  return false;
}

int SetIdAfterHeader(const std::string& d) {
  const size_t at = sizeof(IpfixMessageHeader);
  if (d.size() < at + 2) return -1;
  return uint8_t(d[at]) << 8 | uint8_t(d[at + 1]);
}

class StoreRoadTest : public ::testing::Test {
 protected:
  StoreRoadTest()
      : dir_("ipfixwire-road"),
        host_(dir_.file("host")),
        endpoint_("tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort())) {
    // Before any thread runs: the refresh command resolves under the host root.
    const char* saved = std::getenv("HXK_ROOT");
    if (saved != nullptr) savedRoot_ = saved;
    ::setenv("HXK_ROOT", host_.root.c_str(), 1);
    provider_.RunAsync(2);
    auto firewall = std::make_shared<IpfixHostFirewall>();
    firewall->rulesetDir = host_.root + "/firewall";
    manager_ = std::make_unique<CLumoIpfixConfigManager>(IpfixParts::Defaults(firewall));
    controller_ = std::make_unique<CLumoIpfixController>(*manager_);
    controller_->setPollInterval(kPollSeconds);
  }
  ~StoreRoadTest() override {
    provider_.StopAndWait();
    controller_.reset();
    manager_.reset();
    if (savedRoot_) {
      ::setenv("HXK_ROOT", savedRoot_->c_str(), 1);
    } else {
      ::unsetenv("HXK_ROOT");
    }
  }

  void Write(const std::vector<const google::protobuf::Message*>& objects, bool erase = false) {
    if (!writer_) {
      writer_ = std::make_shared<velkdb::VelkDbClient>("central-controller", net::Endpoint(endpoint_), provider_,
                                                       nullptr, true, true, false);
      writer_->StartAsync();
    }
    const v::ModifyRequestMsg request = velkdb::test::ModifyOf(objects, erase);
    std::atomic<bool> done{false};
    writer_->Modify({request}, [&] { done = true; });
    ASSERT_TRUE(ozn::testing::Eventually([&] { return done.load(); }, 30s));
  }

  bool CollectorPortIs(uint16_t port) {
    auto config = manager_->GetCollectorConfig(Key(1, kCollector));
    if (!config) return false;
    const IpfixCollectorConfigView view = config->Snapshot();
    return view.collectors.size() == 1 && view.collectors[0].port == port;
  }

  ozn::testing::TempDir dir_;
  testing::HostRoot host_;
  const std::string endpoint_;
  std::optional<std::string> savedRoot_;
  AsioOznProvider provider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<velkdb::VelkDbClient> writer_;
  std::unique_ptr<CLumoIpfixConfigManager> manager_;
  std::unique_ptr<CLumoIpfixController> controller_;
};

TEST_F(StoreRoadTest, FlowsOfTheStoresProfileReachTheCollectorsItNames) {
  for (const char* tool : {"nfcapd", "nfdump", "tshark"})
    if (!ozn::testing::Have(tool)) GTEST_SKIP() << tool << " is not installed";
  velkdb::test::ServerProcess server(dir_.file("db"), {endpoint_});
  ASSERT_TRUE(server.WaitReady()) << server.process().err();
  auto client = std::make_shared<velkdb::VelkDbClient>("stats-exporter", net::Endpoint(endpoint_), provider_, nullptr,
                                                       true, true, false);
  manager_->SetVelkdbClient(client);
  client->StartAsync();

  const uint16_t nfPort = ozn::testing::FreeUdpPort();
  testing::Nfcapd nfcapd(dir_.file("nf"), nfPort);
  ASSERT_EQ(nfcapd.Ready(), "");
  ozn::testing::UdpReceiver moved;

  // The VIF belongs to the profile through its port's group membership.
  v::LogSwitchConfigMsg ls = Switch(1);
  v::LogSwitchPortConfigMsg port = Port(1, 1, kVif);
  v::EntityGroupRelationMsg relation = Relation(1, {Id(1, kContainer)});
  v::ContainerMsg container = Container(1);
  v::IpfixCollectorConfigMsg collectors = Collectors(1, INADDR_LOOPBACK, {nfPort});
  v::IpfixDfwConfigMsg profile = Profile(1, 2);
  profile.set_observation_domain_id(kDomain);
  *profile.mutable_collector_config() = Id(1, kCollector);
  *profile.mutable_applied_to()->add_container() = Id(1, kContainer);
  Write({&ls, &port, &relation, &container, &collectors, &profile});
  ASSERT_TRUE(ozn::testing::Eventually([&] { return manager_->GetCfgProfile(Key(1, kProfile)) != nullptr; }, 30s));
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] {
        controller_->UpdateFilters({kVif, "vm-elsewhere"});
        return manager_->GetVifProfileMap().count(kVif) == 1;
      },
      30s));
  EXPECT_EQ(manager_->GetVifProfileMap().count("vm-elsewhere"), 0u);

  std::set<Tuple> stored;
  const std::vector<uint8_t> first = Flows(1, 5, &stored);
  controller_->AddVifRecords(first.data(), 5, kVif);
  const std::vector<uint8_t> uncovered = Flows(3, 2, nullptr);
  controller_->AddVifRecords(uncovered.data(), 2, "vm-elsewhere");
  controller_->ExportAll();
  const std::string rulesetDir = host_.root + "/firewall";
  EXPECT_TRUE(OpensPort(Rulesets(rulesetDir), nfPort));
  EXPECT_EQ(CountOf(host_.RefreshLog(), "network firewall refresh -> 0"), 1u) << host_.RefreshLog();

  // The store moves the collector: the next exports go to the new one.
  collectors = Collectors(1, INADDR_LOOPBACK, {moved.port()});
  Write({&collectors});
  ASSERT_TRUE(ozn::testing::Eventually([&] { return CollectorPortIs(moved.port()); }, 30s));
  EXPECT_FALSE(OpensPort(Rulesets(rulesetDir), nfPort));
  const std::vector<uint8_t> second = Flows(2, 5, nullptr);
  controller_->AddVifRecords(second.data(), 5, kVif);
  testing::Capture capture(dir_.file("moved.pcap"), moved.port());
  size_t templates = 0;
  constexpr int kExports = 5;
  for (int i = 0; i < kExports; ++i) {
    controller_->ExportAll();
    for (std::string d = moved.Receive(500); !d.empty(); d = moved.Receive(100)) {
      EXPECT_LE(d.size(), kIpfixMessageMax);
      capture.Add(d);
      // A template message carries only its template set, first.
      if (SetIdAfterHeader(d) == kIpfixTemplateSetId) ++templates;
    }
  }
  // On the change, then on the fifth count of the minute's cadence: the
  // poll interval reached the collector configuration.
  EXPECT_EQ(templates, 2u);
  EXPECT_TRUE(OpensPort(Rulesets(rulesetDir), moved.port()));
  EXPECT_GE(CountOf(host_.RefreshLog(), "network firewall refresh -> 0"), 3u) << host_.RefreshLog();

  const std::string listed = nfcapd.Stop("%sa %da %sp %dp %pr");
  std::set<Tuple> seen;
  std::istringstream in(listed);
  for (std::string sa, da, sp, dp, pr; in >> sa >> da >> sp >> dp >> pr;) seen.insert({sa, da, sp, dp, pr});
  for (const Tuple& t : stored) EXPECT_EQ(seen.count(t), 1u) << std::get<0>(t) << "\n" << listed;
  EXPECT_EQ(CountOf(listed, "10.9.2."), 0u) << listed;
  EXPECT_EQ(CountOf(listed, "10.9.3."), 0u) << listed;

  const std::string decoded = ozn::testing::OutputOrFail(
      {"tshark", "-r", dir_.file("moved.pcap"), "-d", "udp.port==" + std::to_string(moved.port()) + ",cflow", "-V"});
  EXPECT_EQ(CountOf(decoded, "Version: 10"), size_t(capture.packets())) << decoded.substr(0, 4000);
  EXPECT_EQ(CountOf(decoded, "Observation Domain Id: 31"), size_t(capture.packets()));
  EXPECT_GE(CountOf(decoded, "Template Id: 288"), 2u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(CountOf(decoded, "SrcAddr: 10.9.2." + std::to_string(i) + "\n"), 2u);
  EXPECT_EQ(CountOf(decoded, "SrcAddr: 10.9.1."), 0u);
  EXPECT_EQ(CountOf(decoded, "Malformed"), 0u) << decoded.substr(0, 6000);

  // Removed from the store, the profile and its collectors go, and with
  // them the collector's ruleset file.
  Write({&profile, &collectors}, true);
  EXPECT_TRUE(ozn::testing::Eventually(
      [&] { return manager_->GetCfgProfileIds().empty() && manager_->GetCollectorConfigs().empty(); }, 30s));
  EXPECT_TRUE(Rulesets(rulesetDir).empty());
}

}  // namespace
}  // namespace ozn::exporter::fw
