// The managers' configuration updates: the cluster rebuilt behind the
// master and persisted, refusals that leave the file as it was, and the
// hand-over on a transport node.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/manager_config_update.h"
#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/tests/agent_config.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

namespace messaging = talvor::ozn::messaging;

// The type parameter goes into the header only, while the message itself is labelled as a
// configuration update in every case. A test can therefore vary the header's type and nothing
// else.
std::shared_ptr<RmqMessage> Update(const messaging::ConfigurationMsg& update, const std::string& type) {
  const std::string bytes = update.SerializeAsString();
  auto body = std::make_shared<RmqBody>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), body->GetData());
  auto header = std::make_shared<RmqHeader>("mgr", type, "", "", "", "", "", "", "", "", nullptr, "", 1, 0, 0, 0);
  return std::make_shared<RmqMessage>("mp_exchange", 1, kConfigurationUpdateType, header, body);
}

messaging::ConfigurationMsg Valid() {
  messaging::ConfigurationMsg update;
  update.set_configuration_hash("hash-2");
  update.set_heartbeat_interval(30000);
  update.mutable_product_version()->set_major(3);
  update.add_manager_accounts("mgr");
  messaging::BrokerMsg* broker = update.add_brokers();
  broker->mutable_host()->add_ip_addresses()->set_ipv4(0x7F000003);
  broker->set_port(5672);
  broker->set_virtual_host("/");
  broker->set_thumbprint(std::string(64, 'B'));
  return update;
}

// handler_ works on the same info_, config_ and engine_ that the tests inspect, so an update shows
// up in all three: the hash and interval in info_, the brokers in config_ and its file, the events
// in engine_.
class ConfigUpdate : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so config_ is loaded and handler_ built before the
  // variable is set. The directories must exist before a message is handled, since the transport
  // test expects a file written below etc/talvor/ozn.
  void SetUp() override {
    ::setenv("OZN_MPA_ROOT", dir_.path().c_str(), 1);
    std::filesystem::create_directories(dir_ / "etc/talvor/ozn");
    std::filesystem::create_directories(dir_ / "etc/talvor/ozn-mpa");
  }
  // The variable belongs to the whole process; left set, it would point later tests at a directory
  // that is gone.
  void TearDown() override { ::unsetenv("OZN_MPA_ROOT"); }
  // Loads the file into a second MpaConfig, so the count is of what was written and not of what
  // config_ holds in memory.
  size_t PersistedBrokers() { return MpaConfig(config_->GetConfigFile()).GetBrokerCluster()->Count(); }

  ozn::testing::TempDir dir_{"ozn-update"};
  std::shared_ptr<MpaConfig> config_ = testing::LoadAgentConfig(dir_);
  std::shared_ptr<RmqInfo> info_ = std::make_shared<RmqInfo>("agent");
  std::shared_ptr<FE> engine_ = std::make_shared<FE>(config_, FE::kQueueCapacity, false, std::chrono::milliseconds(1));
  ConfigUpdateMsgHandler handler_{{}, info_, config_, engine_};
};

TEST_F(ConfigUpdate, BrokersJoinBehindTheMasterAndArePersisted) {
  ASSERT_TRUE(handler_.HandleMessage(Update(Valid(), kConfigurationUpdateType)));
  EXPECT_EQ(info_->configurationHash, "hash-2");
  EXPECT_EQ(info_->heartbeatIntervalMs, 30000u);
  EXPECT_EQ(config_->GetBrokerCluster()->GetMaster()->GetIpAddress(), "127.0.0.1");
  EXPECT_EQ(PersistedBrokers(), 2u);
  // On an ordinary node an accepted update needs no engine event; compare the transport node
  // below, which ends with TERM.
  EXPECT_EQ(engine_->QueuedEvents(), 0u);
  // A later update without brokers leaves only the master.
  messaging::ConfigurationMsg bare = Valid();
  bare.clear_brokers();
  ASSERT_TRUE(handler_.HandleMessage(Update(bare, kConfigurationUpdateType)));
  EXPECT_EQ(PersistedBrokers(), 1u);
}

TEST_F(ConfigUpdate, RefusalsLeaveThePersistedListAlone) {
  messaging::ConfigurationMsg unhashed = Valid();
  unhashed.clear_configuration_hash();
  ozn::testing::LogCapture capture;
  // Each message is wrong in one way: the first has a valid body under a heartbeat's type, the
  // second the right type but no hash.
  EXPECT_FALSE(handler_.HandleMessage(Update(Valid(), "com.talvor.ozn.messaging.heartbeat.Heartbeat")));
  EXPECT_FALSE(handler_.HandleMessage(Update(unhashed, kConfigurationUpdateType)));
  const std::string log = capture.Stop();
  EXPECT_NE(log.find("Config update msg has invalid message type"), std::string::npos);
  EXPECT_NE(log.find("Configuration msg received was invalid"), std::string::npos);
  EXPECT_EQ(PersistedBrokers(), 1u);
}

TEST_F(ConfigUpdate, TransportNodeHandsOverAndEnds) {
  // Makes this a transport node. The handler already exists at this point, so the node type has to
  // be looked up after its construction.
  dir_.Write("etc/ozn_issue", "node-type: ozn-pellum\n");
  messaging::ConfigurationMsg update = Valid();
  // Two managers, mgr-1 and mgr-2, each with its own uuid, for the hand-over to record.
  for (uint64_t id : {1, 2}) {
    messaging::ApplProxyCfgMsg* proxy = update.add_applproxy_info();
    proxy->mutable_uuid()->set_right(id);
    proxy->mutable_addr()->set_fqdn("mgr-" + std::to_string(id));
    proxy->set_port(443);
  }
  ASSERT_TRUE(handler_.HandleMessage(Update(update, kConfigurationUpdateType)));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "etc/talvor/ozn/appliance-info.xml"));
  EXPECT_EQ(engine_->NextEvent(0), FE::TERM);
}

}  // namespace
}  // namespace OznMpa
