// The managers' broker and configuration messages turned into brokers,
// accounts and versions.
#include <gtest/gtest.h>

#include <string>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/rmq_info.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

using talvor::ozn::messaging::BrokerMsg;
using talvor::ozn::messaging::ConfigurationMsg;

// 64 hex digits for 32 bytes. The sixteen values repeat once, so byte 1 is 0x11 and byte 31 is
// 0xff, which the first test checks after conversion.
const std::string kDigits = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

class ManagerMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.Write(
        "mpaconfig.json",
        "{\"AccountName\": \"agent\", \"SharedSecret\": \"s\", \"RmqClientType\": \"HOST\", "
        "\"RmqBrokerCluster\": [{\"BrokerIpAddress\": \"10.0.0.5\", \"BrokerPort\": \"5671\", "
        "\"BrokerVirtualHost\": \"/\", \"BrokerSslCertThumbprint\": \"" + kDigits +
            "\", \"BrokerIsMaster\": \"TRUE\"}]}");
    config_ = std::make_unique<MpaConfig>(path);
  }
  // The address is a number with the first octet in the high byte, so 0x0a000006 is 10.0.0.6. A
  // shortened or empty argument yields a broker that is wrong in that field alone.
  static BrokerMsg Broker(uint32_t ipv4, uint32_t port, const std::string& vhost, const std::string& thumbprint) {
    BrokerMsg broker;
    broker.mutable_host()->add_ip_addresses()->set_ipv4(ipv4);
    broker.set_port(port);
    broker.set_virtual_host(vhost);
    broker.set_thumbprint(thumbprint);
    return broker;
  }
  // Leaves out brokers and the heartbeat interval on purpose: both are optional, and the tests
  // rely on seeing what happens without them.
  static ConfigurationMsg Configuration(uint32_t major) {
    ConfigurationMsg message;
    message.set_configuration_hash("hash-1");
    message.mutable_product_version()->set_major(major);
    message.mutable_product_version()->set_minor(7);
    message.add_manager_accounts("mgr-a");
    message.add_manager_accounts("mgr-b");
    return message;
  }

  ozn::testing::TempDir dir_;
  std::unique_ptr<MpaConfig> config_;
  std::shared_ptr<RmqInfo> info_ = std::make_shared<RmqInfo>("agent");
};

TEST_F(ManagerMessages, BrokerMessageIntoTextsAndRecord) {
  EXPECT_EQ(config_->Ipv4ToString(0x0a000105), "10.0.1.5");
  std::string fqdn, ip, port, vhost, thumbprint;
  BrokerMsg named = Broker(0x01020304, 5671, "vh", kDigits);
  named.mutable_host()->set_fqdn("localhost");
  ASSERT_TRUE(config_->ParseBrokerMsg(named, info_, fqdn, ip, port, vhost, thumbprint));
  EXPECT_EQ(ip, "127.0.0.1");  // the name wins over the address
  EXPECT_EQ(fqdn, "localhost");
  EXPECT_EQ(info_->messagingServerHost, "127.0.0.1");
  EXPECT_EQ(info_->messagingServerPort, "5671");
  EXPECT_EQ(info_->messagingServerVirtualHost, "vh");
  // The digest the 64 digits stand for, not their first 32 characters.
  EXPECT_EQ(info_->certFingerprint[1], 0x11);
  EXPECT_EQ(info_->certFingerprint[31], 0xff);

  // Exactly one IPv4 address is needed when there is no name: this one has a host without
  // addresses, the next has two, then comes an IPv6 address, and last a message with no host at
  // all.
  BrokerMsg none;
  none.mutable_host();
  BrokerMsg two = Broker(1, 1, "v", kDigits);
  two.mutable_host()->add_ip_addresses()->set_ipv4(2);
  BrokerMsg ipv6;
  ipv6.mutable_host()->add_ip_addresses()->set_ipv6(std::string(16, '\1'));
  BrokerMsg noHost;
  for (const BrokerMsg* refused : {&none, &two, &ipv6, &noHost}) {
    EXPECT_FALSE(config_->ParseBrokerMsg(*refused, info_, fqdn, ip, port, vhost, thumbprint));
  }
}

TEST_F(ManagerMessages, ManagerVersionsServed) {
  // Majors 2 to 4 are served, with 1 and 5 as the nearest refusals on either side. With present
  // false the version is removed from the message, which is refused as well.
  struct Case {
    bool present;
    uint32_t major;
    bool accepted;
  } cases[] = {{false, 0, false}, {true, 1, false}, {true, 2, true},
               {true, 3, true},   {true, 4, true},  {true, 5, false}};
  for (const Case& c : cases) {
    ConfigurationMsg message = Configuration(c.major);
    if (!c.present) message.clear_product_version();
    auto cluster = std::make_shared<RmqBrokerCluster>();
    EXPECT_EQ(config_->ProcessConfigurationMsg(message, info_, cluster), c.accepted) << c.major;
    if (c.accepted) {
      // Looked at only after acceptance; the test makes no statement about the stored version
      // after a refusal.
      EXPECT_EQ(config_->GetMpMajorVersion(), c.major);
    }
  }
  EXPECT_EQ(config_->GetMpMinorVersion(), 7u);
  talvor::ozn::ProductVersionMsg manager, effective;
  manager.set_major(2);
  manager.set_minor(5);
  // A manager at 2.5 is older than the agent's limit, so its version is taken whole.
  ASSERT_TRUE(config_->NegotiateVersion(manager, effective));
  EXPECT_EQ(effective.major(), 2u);
  EXPECT_EQ(effective.minor(), 5u);
  manager.set_major(4);
  // The manager now says 4.5, as the minor is still set from before. The result is 3.0: the major
  // is capped at 3, and the minor 5 is not carried over to a major it does not belong to.
  ASSERT_TRUE(config_->NegotiateVersion(manager, effective));
  EXPECT_EQ(effective.major(), 3u);
  EXPECT_EQ(effective.minor(), 0u);
}

TEST_F(ManagerMessages, ConfigurationBrokersAccountsAndRefusals) {
  ConfigurationMsg message = Configuration(3);
  *message.add_brokers() = Broker(0x0a000005, 5671, "/", kDigits);  // the master again
  *message.add_brokers() = Broker(0x0a000006, 5671, "/", kDigits.substr(1));
  *message.add_brokers() = Broker(0x0a000007, 5672, "/", kDigits);
  // Already holds the master, so of the three brokers in the message the first is a duplicate and
  // adds nothing. The second has 63 digits and is still accepted. One plus two gives the three
  // entries expected below.
  auto cluster = config_->GetBrokerCluster();
  ASSERT_TRUE(config_->ProcessConfigurationMsg(message, info_, cluster));
  std::vector<std::string> ids;
  // Next advances the cursor itself and returns null after the last broker, which ends the loop.
  uint32_t cursor = 0;
  while (auto broker = cluster->Next(cursor)) ids.push_back(broker->GetIpAddress() + ":" + std::to_string(broker->GetPort()));
  EXPECT_EQ(ids, (std::vector<std::string>{"10.0.0.5:5671", "10.0.0.6:5671", "10.0.0.7:5672"}));
  // The message has no interval, so the default is stored.
  EXPECT_EQ(info_->heartbeatIntervalMs, kDefaultHeartbeatIntervalMs);
  EXPECT_EQ(info_->configurationHash, "hash-1");
  EXPECT_TRUE(info_->IsValidAccount("mgr-b"));
  // Valid accounts are those the managers listed; the agent's own name is not among them.
  EXPECT_FALSE(info_->IsValidAccount("agent"));

  struct Case {
    const char* name;
    ConfigurationMsg message;
  } refused[] = {{"no hash", Configuration(3)}, {"no accounts", Configuration(3)},
                 {"empty vhost", Configuration(3)}, {"62 digits", Configuration(3)}};
  // Each case spoils one thing in an otherwise good message. The last has 62 digits, one short of
  // the 63 that are still accepted above.
  refused[0].message.clear_configuration_hash();
  refused[1].message.clear_manager_accounts();
  *refused[2].message.add_brokers() = Broker(0x0a000009, 1, "", kDigits);
  *refused[3].message.add_brokers() = Broker(0x0a000009, 1, "/", kDigits.substr(2));
  for (const Case& c : refused) {
    EXPECT_FALSE(config_->ProcessConfigurationMsg(c.message, info_, std::make_shared<RmqBrokerCluster>())) << c.name;
  }
  // Brokers are optional in the message, unlike in the configuration file: the call succeeds and
  // leaves the cluster it was given empty.
  ConfigurationMsg empty = Configuration(3);
  empty.set_heartbeat_interval(15000);
  auto untouched = std::make_shared<RmqBrokerCluster>();
  EXPECT_TRUE(config_->ProcessConfigurationMsg(empty, info_, untouched));
  EXPECT_EQ(untouched->Count(), 0u);
  EXPECT_EQ(info_->heartbeatIntervalMs, 15000u);
}

TEST(RmqInfo, AccountsAndVerticalQueues) {
  RmqInfo info("agent");
  EXPECT_FALSE(info.IsValidAccount("mgr"));
  info.verticals["inventory"] = {"q.inv.0", "q.inv.1"};
  EXPECT_EQ(info.GetVerticalQueue("inventory", 0), "q.inv.0");
  ozn::testing::LogCapture capture;
  // Valid indexes are 0 and 1. An index past the end and an unknown vertical both return the
  // invalid key instead of throwing, so callers have to compare against it.
  EXPECT_EQ(info.GetVerticalQueue("inventory", 5), kInvalidRoutingKey);
  EXPECT_EQ(info.GetVerticalQueue("health", 0), kInvalidRoutingKey);
  EXPECT_NE(capture.Stop().find("Vertical inventory has 2 queues, no queue 5"), std::string::npos);
  RmqInfo copy("other");
  // Assignment replaces the account name given at construction along with the queues.
  copy = info;
  EXPECT_EQ(copy.accountName, "agent");
  EXPECT_EQ(copy.verticals.size(), 1u);
}

}  // namespace
}  // namespace OznMpa
