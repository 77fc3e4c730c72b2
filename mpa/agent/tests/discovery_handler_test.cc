// The managers' discovery response read into the agent's identity: what a
// valid one installs and persists, and the table of answers refused with
// the shared record and the configuration left as they were.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/discovery_handler.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/tests/agent_config.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

namespace messaging = talvor::ozn::messaging;

const std::string kMasterThumbprint = std::string(62, '1') + "ab";

messaging::DiscoveryResponseMsg Response() {
  messaging::DiscoveryResponseMsg r = testing::DiscoveryAnswer(0x7F000002, 5671, kMasterThumbprint);
  auto* stats = r.add_management_vertical_queue_map();
  stats->set_vertical("stats");
  stats->add_queues("mp.stats");
  stats->add_queues("mp.stats.2");
  auto* again = r.add_management_vertical_queue_map();
  again->set_vertical("stats");
  again->add_queues("mp.other");
  r.add_management_vertical_queue_map()->set_vertical("empty");
  return r;
}

std::shared_ptr<RmqMessage> MessageOf(const messaging::DiscoveryResponseMsg& response) {
  const std::string bytes = response.SerializeAsString();
  auto body = std::make_shared<RmqBody>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), body->GetData());
  auto header = std::make_shared<RmqHeader>("mgr", "", "", "", "", "", kDiscoveryResponseTypeId, "", "", "", nullptr,
                                            "", 1, 0, 0, 0);
  return std::make_shared<RmqMessage>(kDiscoveryResponseExchange, 1, "disc.q", header, body);
}

class Discovery : public ::testing::Test {
 protected:
  // The host's own system files are never read or written here.
  void SetUp() override { ::setenv("OZN_MPA_ROOT", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("OZN_MPA_ROOT"); }
  ozn::testing::TempDir dir_{"ozn-discovery"};
  std::shared_ptr<MpaConfig> config_ = testing::LoadAgentConfig(dir_);
  std::shared_ptr<RmqInfo> info_ = std::make_shared<RmqInfo>("agent");
  FE engine_{config_, FE::kQueueCapacity, false, std::chrono::milliseconds(1)};
  DiscoveryMsgHandler handler_{"disc.q", nullptr, info_, config_, &engine_};
};

TEST_F(Discovery, ValidResponseInstallsIdentityAndPersistsTheMaster) {
  ASSERT_TRUE(handler_.ProcessDiscoveryResponse(MessageOf(Response())));
  EXPECT_EQ(info_->clientId, "host-9");
  EXPECT_EQ(info_->mpExchange, "mp_exchange");
  EXPECT_EQ(info_->clientQueue1, "host.q1");
  EXPECT_EQ(info_->accountName, "agent");
  // The first entry for a vertical wins; an entry without queues is skipped.
  EXPECT_EQ(info_->verticals.size(), 1u);
  EXPECT_EQ(info_->GetVerticalQueue("stats", 1), "mp.stats.2");
  const std::shared_ptr<RmqBroker> master = config_->GetBrokerCluster()->GetMaster();
  EXPECT_EQ(master->GetIpAddress(), "127.0.0.2");
  EXPECT_EQ(config_->GetBrokerCluster()->Count(), 1u);
  // Written back: a fresh load sees the new master.
  MpaConfig reloaded(config_->GetConfigFile());
  EXPECT_EQ(reloaded.GetBrokerCluster()->GetMaster()->GetIpAddress(), "127.0.0.2");
}

TEST_F(Discovery, RefusedResponsesChangeNothing) {
  using Change = std::function<void(messaging::DiscoveryResponseMsg&)>;
  const std::vector<std::pair<Change, std::string>> cases = {
      {[](auto& r) { r.add_management_queues("mp.q2"); }, "management_queues having 2 queues but got 3"},
      {[](auto& r) { r.clear_client_queues(); }, "client_queues having 2 queues but got 0"},
      {[](auto& r) { r.clear_master_broker(); }, "Does not have master broker details"},
      {[](auto& r) { r.mutable_master_broker()->clear_virtual_host(); }, "Invalid master broker entry"},
      {[](auto& r) { r.mutable_master_broker()->set_thumbprint("12zz"); }, "Bad thumbprint in config file"},
      {[](auto& r) { r.mutable_configuration()->add_manager_accounts("mgr"); }, "Invalid configuration message"},
  };
  const std::shared_ptr<RmqBrokerCluster> before = config_->GetBrokerCluster();
  for (const auto& [change, line] : cases) {
    SCOPED_TRACE(line);
    messaging::DiscoveryResponseMsg response = Response();
    change(response);
    ozn::testing::LogCapture capture;
    EXPECT_FALSE(handler_.ProcessDiscoveryResponse(MessageOf(response)));
    EXPECT_NE(capture.Stop().find(line), std::string::npos);
    EXPECT_TRUE(info_->clientId.empty());
    EXPECT_EQ(config_->GetBrokerCluster(), before);
  }
  // Not a response at all: the handler reports it and tells the engine
  // nothing.
  auto garbage = std::make_shared<RmqBody>(3);
  std::fill_n(garbage->GetData(), 3, 0xFF);
  auto header = std::make_shared<RmqHeader>("mgr", "", "", "", "", "", "", "", "", "", nullptr, "", 1, 0, 0, 0);
  EXPECT_FALSE(handler_.HandleMessage(std::make_shared<RmqMessage>("x", 1, "disc.q", header, garbage)));
  EXPECT_EQ(engine_.QueuedEvents(), 0u);
}

TEST_F(Discovery, UnwritableConfigurationKeepsTheClusterItHad) {
  const std::shared_ptr<RmqBrokerCluster> before = config_->GetBrokerCluster();
  std::filesystem::remove(config_->GetConfigFile());
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(handler_.ProcessDiscoveryResponse(MessageOf(Response())));
  EXPECT_NE(capture.Stop().find("Failed to write updated broker list to mpaconfig"), std::string::npos);
  EXPECT_EQ(config_->GetBrokerCluster(), before);
  EXPECT_TRUE(info_->clientId.empty());
}

// On a transport node the appliance proxies in the answer are handed over
// to the node proxy and the engine is told to end.
TEST_F(Discovery, TransportNodeHandsTheApplianceProxiesOver) {
  ozn::testing::TempDir root("ozn-root");
  root.Write("etc/ozn_issue", "version: 3.0.0.0.0.1\nnode-type: ozn-qev\n");
  std::filesystem::create_directories(root / "etc/talvor/ozn");
  std::filesystem::create_directories(root / "etc/talvor/ozn-mpa");
  ::setenv("OZN_MPA_ROOT", root.path().c_str(), 1);
  messaging::DiscoveryResponseMsg response = Response();
  messaging::ConfigurationMsg* configuration = response.mutable_configuration();
  configuration->set_configuration_hash("h");
  configuration->mutable_product_version()->set_major(3);
  configuration->add_manager_accounts("mgr");
  messaging::ApplProxyCfgMsg* proxy = configuration->add_applproxy_info();
  proxy->mutable_uuid()->set_right(1);
  proxy->mutable_addr()->set_fqdn("mgr-1");
  proxy->set_port(443);
  ASSERT_TRUE(handler_.ProcessDiscoveryResponse(MessageOf(response)));
  EXPECT_TRUE(std::filesystem::exists(root / "etc/talvor/ozn/appliance-info.xml"));
  EXPECT_TRUE(std::filesystem::exists(root / "etc/talvor/ozn-mpa/.decom_state"));
  EXPECT_EQ(engine_.NextEvent(0), FE::TERM);
  EXPECT_EQ(info_->configurationHash, "h");
}

}  // namespace
}  // namespace OznMpa
