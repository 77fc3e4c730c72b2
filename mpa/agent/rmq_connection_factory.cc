#include "mpa/agent/rmq_connection_factory.h"

#include "mpa/agent/rmq_exceptions.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

std::string RmqConnectionFactory::MakeBrokerId(const RmqBroker& broker) {
  return broker.GetIpAddress() + ":" + std::to_string(broker.GetPort());
}

std::shared_ptr<RmqConnection> RmqConnectionFactory::NewConnection(const RmqBroker& broker,
                                                                   const std::string& account,
                                                                   const std::string& secret,
                                                                   bool heartbeat) {
  return std::make_shared<RmqConnection>(broker.GetIpAddress(), broker.GetPort(), broker.GetVirtualHost(),
                                         broker.GetThumbprint(), account, secret, heartbeat);
}

bool RmqConnectionFactory::ConnectPair(const RmqBroker& broker, const std::string& account,
                                       const std::string& secret, bool outboundHeartbeat,
                                       ConnectionInfo& info) {
  auto inbound = NewConnection(broker, account, secret, true);
  auto outbound = NewConnection(broker, account, secret, outboundHeartbeat);
  const char* address = broker.GetIpAddress().c_str();
  const int in = inbound->Connect();
  if (in != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1009")
        .put("Unable to make 1st connection to broker %s:%u. Inbound Connection returned %d.", address,
             broker.GetPort(), in);
    return false;
  }
  const int out = outbound->Connect();
  if (out != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1009")
        .put("Unable to make 2nd connection to broker %s:%u. Outbound Connection returned %d.", address,
             broker.GetPort(), out);
    inbound->Disconnect();
    return false;
  }
  info = ConnectionInfo{inbound, outbound, MakeBrokerId(broker)};
  return true;
}

ConnectionInfo RmqConnectionFactory::Connect(const std::shared_ptr<RmqBrokerCluster>& cluster,
                                             const std::string& account, const std::string& secret,
                                             const std::shared_ptr<BlacklistTable>& blacklist) {
  if (!blacklist) throw RmqConnectionException("invalid blacklist");
  if (!cluster) throw RmqConnectionException("invalid cluster");
  uint32_t cursor = cluster->FirstIndex();
  std::shared_ptr<RmqBroker> broker = cluster->Next(cursor);
  if (cluster->Count() == blacklist->Count()) {
    MPA_LOG(OZN_DEBUG).put("All brokers have been blacklisted. Clearing blacklist");
    blacklist->Clear();
  }
  for (; broker; broker = cluster->Next(cursor)) {
    const char* address = broker->GetIpAddress().c_str();
    if (blacklist->Find(broker->GetIpAddress(), broker->GetPort())) {
      MPA_LOG(OZN_WARNING).put("Broker %s:%u is blacklisted. Selecting next avaliable broker", address,
                               broker->GetPort());
      continue;
    }
    MPA_LOG(OZN_INFO).put("Trying to connect to broker %s:%u", address, broker->GetPort());
    ConnectionInfo info;
    if (ConnectPair(*broker, account, secret, true, info)) return info;
    blacklist->Add(broker->GetIpAddress(), broker->GetPort());
  }
  MPA_LOG(OZN_WARNING).put("No available broker. Clearing existing blacklist and retry all brokers");
  blacklist->Clear();
  throw RmqConnectionException("Unable connect to any broker");
}

ConnectionInfo RmqConnectionFactory::ConnectMaster(const std::shared_ptr<RmqBrokerCluster>& cluster,
                                                   const std::string& account, const std::string& secret) {
  if (!cluster) throw RmqConnectionException("invalid cluster");
  std::shared_ptr<RmqBroker> master = cluster->GetMaster();
  ConnectionInfo info;
  if (master) {
    MPA_LOG(OZN_INFO).put("Connecting to *master* broker %s:%u", master->GetIpAddress().c_str(),
                          master->GetPort());
    if (ConnectPair(*master, account, secret, false, info)) return info;
  }
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA1009").put("Unable to connect to master broker assigned by manager");
  throw RmqConnectionException("Unable to connect to master broker");
}

}  // namespace OznMpa
