// Opens the agent's two connections (inbound for the listener, outbound for
// the publisher) on one broker: walking the cluster from its master past
// blacklisted brokers, or on the master alone. No state, no lock; no retry
// of its own (the engine calls again after its back-off).
#pragma once

#include <memory>
#include <string>

#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_connection.h"

namespace OznMpa {

struct ConnectionInfo {
  std::shared_ptr<RmqConnection> inbound;
  std::shared_ptr<RmqConnection> outbound;
  std::string brokerId;
};

class RmqConnectionFactory {
 public:
  virtual ~RmqConnectionFactory() = default;
  // RmqConnectionException when no broker could be connected.
  virtual ConnectionInfo Connect(const std::shared_ptr<RmqBrokerCluster>& cluster,
                                 const std::string& account, const std::string& secret,
                                 const std::shared_ptr<BlacklistTable>& blacklist);
  virtual ConnectionInfo ConnectMaster(const std::shared_ptr<RmqBrokerCluster>& cluster,
                                       const std::string& account, const std::string& secret);

  // "<address>:<port>".
  static std::string MakeBrokerId(const RmqBroker& broker);

 protected:
  virtual std::shared_ptr<RmqConnection> NewConnection(const RmqBroker& broker, const std::string& account,
                                                       const std::string& secret, bool heartbeat);

 private:
  // Both connections on one broker; false (both released) when either
  // failed.
  bool ConnectPair(const RmqBroker& broker, const std::string& account, const std::string& secret,
                   bool outboundHeartbeat, ConnectionInfo& info);
};

}  // namespace OznMpa
