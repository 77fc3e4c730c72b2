// The agent's configuration file for tests: one master broker, the login
// and the client type.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/testing/hex.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/mpa_config.h"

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

}  // namespace OznMpa::testing
