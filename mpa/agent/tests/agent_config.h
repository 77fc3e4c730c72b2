// The agent's configuration file for tests (one master broker, the login
// and the client type) and the managers' discovery answer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/testing/amqp_broker.h"
#include "common/testing/hex.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/mpa_config.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa::testing {

struct AgentConfig {
  std::string host = "127.0.0.1";
  unsigned port = 5671;
  std::string thumbprint = std::string(64, 'A');
  std::string account = "agent";
  std::string secret = "s";
  std::string clientType = "kyt-hv";
};

inline std::string WriteAgentConfig(const ozn::testing::TempDir& dir, const AgentConfig& c) {
  return dir.Write("mpaconfig.json", "{\"AccountName\": \"" + c.account + "\", \"SharedSecret\": \"" + c.secret +
                                         "\", \"RmqClientType\": \"" + c.clientType +
                                         "\", \"RmqBrokerCluster\": [{\"BrokerIpAddress\": \"" + c.host +
                                         "\", \"BrokerPort\": \"" + std::to_string(c.port) +
                                         "\", \"BrokerVirtualHost\": \"/\", \"BrokerSslCertThumbprint\": \"" +
                                         c.thumbprint + "\", \"BrokerIsMaster\": \"TRUE\"}]}");
}

inline std::shared_ptr<MpaConfig> LoadAgentConfig(const ozn::testing::TempDir& dir, const AgentConfig& c = {}) {
  return std::make_shared<MpaConfig>(WriteAgentConfig(dir, c));
}

// The lab broker as the only broker, with its login.
inline AgentConfig LabAgentConfig(const ozn::testing::AmqpBroker& broker) {
  AgentConfig config;
  config.port = broker.port();
  config.thumbprint = ozn::testing::ToHex(broker.thumbprint().data(), broker.thumbprint().size());
  config.account = broker.user();
  config.secret = broker.password();
  return config;
}

// The managers' answer: exchanges, two queues a side and the master.
inline talvor::ozn::messaging::DiscoveryResponseMsg DiscoveryAnswer(uint32_t masterIpv4, unsigned port,
                                                                     const std::string& thumbprint) {
  talvor::ozn::messaging::DiscoveryResponseMsg r;
  r.set_client_id("host-9");
  r.set_management_plane_exchange("mp_exchange");
  r.set_client_exchange("client_exchange");
  r.add_management_queues("mp.q0");
  r.add_management_queues("mp.q1");
  r.add_client_queues("host.q0");
  r.add_client_queues("host.q1");
  talvor::ozn::messaging::BrokerMsg* master = r.mutable_master_broker();
  master->mutable_host()->add_ip_addresses()->set_ipv4(masterIpv4);
  master->set_port(port);
  master->set_virtual_host("/");
  master->set_thumbprint(thumbprint);
  return r;
}

// The same answer pointing at the lab broker, with a configuration that
// names the lab login as the managers' account.
inline talvor::ozn::messaging::DiscoveryResponseMsg LabDiscoveryAnswer(const ozn::testing::AmqpBroker& broker) {
  talvor::ozn::messaging::DiscoveryResponseMsg r =
      DiscoveryAnswer(0x7F000001, broker.port(), LabAgentConfig(broker).thumbprint);
  talvor::ozn::messaging::ConfigurationMsg* configuration = r.mutable_configuration();
  configuration->set_configuration_hash("hash-1");
  configuration->mutable_product_version()->set_major(3);
  configuration->add_manager_accounts(broker.user());
  return r;
}

}  // namespace OznMpa::testing
