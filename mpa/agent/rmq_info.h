// What the managers told the agent about its place on the bus: exchanges,
// queues, client id, verticals, accepted manager accounts, heartbeat
// interval and configuration hash. Shared by the broker endpoint; holders
// keep weak references. Plain fields, filled by the discovery and
// configuration handling.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "mpa/agent/amqp_tls.h"

namespace OznMpa {

inline constexpr const char* kInvalidRoutingKey = "Invalid-RoutingKey";
inline constexpr uint64_t kDefaultHeartbeatIntervalMs = 60000;

class RmqInfo {
 public:
  explicit RmqInfo(std::string accountName) : accountName(std::move(accountName)) {}
  RmqInfo(const RmqInfo&) = default;
  RmqInfo& operator=(const RmqInfo&) = default;
  virtual ~RmqInfo() = default;

  // True when the managers named this account as theirs.
  virtual bool IsValidAccount(const std::string& account) const;
  void LogValidAccounts() const;
  // The vertical's queue at `index`, or "Invalid-RoutingKey".
  std::string GetVerticalQueue(const std::string& vertical, size_t index) const;

  std::string clientExchange;
  std::string mpExchange;
  std::string mpClientExchange;
  std::string messagingServerHost;
  std::string messagingServerPort;
  std::string messagingServerVirtualHost;
  std::string clientId;
  std::string mpQueue0;
  std::string mpQueue1;
  std::string clientQueue0;
  std::string clientQueue1;
  std::map<std::string, std::vector<std::string>> verticals;
  std::list<std::string> validMpAccounts;
  std::string queuePrefix;
  std::string accountName;
  std::array<uint8_t, kThumbprintSize> certFingerprint{};
  uint64_t heartbeatIntervalMs = kDefaultHeartbeatIntervalMs;
  std::string configurationHash;
};

}  // namespace OznMpa
