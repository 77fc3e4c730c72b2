// The agent's broker side in one object: the routing registry and its
// dispatcher, the connection factory and the broker blacklist, the current
// connection pair, the listener on the inbound connection, the publisher on
// the outbound one and the agent's messaging identity. The engine's actions,
// the endpoint controller and the forwarder reach the managers through it.
// No lock of its own: its parts change only on the engine's thread while the
// listener and forwarder are stopped; the parts guard themselves.
#pragma once

#include <memory>
#include <string>

#include "mpa/agent/app_mp_sender.h"
#include "mpa/agent/rmq_connection_factory.h"

namespace OznMpa {

class AppMessage;
class BlacklistTable;
class FE;
class MpaConfig;
class RmqBroker;
class RmqClient;
class RmqInfo;
class RmqListener;
class RmqRoutingKeyDispatcher;
class RoutingRegistry;

inline constexpr const char* kDiscoveryRequestExchange = "discovery_exchange";
inline constexpr const char* kDiscoveryRequestKey = "com.talvor.ozn.messaging.discovery.request";
inline constexpr unsigned kEndpointUndoSeconds = 60;

class RmqEndpoint : public MpSender {
 public:
  RmqEndpoint(std::weak_ptr<MpaConfig> configuration, std::weak_ptr<FE> engine);
  ~RmqEndpoint() override;
  RmqEndpoint(const RmqEndpoint&) = delete;
  RmqEndpoint& operator=(const RmqEndpoint&) = delete;

  // Listener on the inbound, publisher on the outbound connection; false
  // (what did start stays running, unless an RmqException undid it) when a
  // side did not start or the pair is incomplete.
  virtual bool Start(const ConnectionInfo& info, bool discovery);
  // Stops both sides and empties the routing registry whatever they say.
  virtual bool Stop(unsigned seconds);
  virtual bool IsStopped();
  virtual std::shared_ptr<RmqListener> GetListener() { return listener_; }
  virtual std::shared_ptr<RmqClient> GetClient() { return client_; }
  virtual std::shared_ptr<RmqInfo> GetRmqInfo() { return rmqInfo_; }
  virtual ConnectionInfo GetConnectionInfo() { return connectionInfo_; }
  virtual RmqConnectionFactory* GetConnectionFactory() { return connectionFactory_.get(); }
  virtual RmqRoutingKeyDispatcher* GetDispatcher() { return dispatcher_.get(); }
  virtual std::shared_ptr<RoutingRegistry> GetRoutingRegistry() { return routingRegistry_; }
  virtual std::shared_ptr<BlacklistTable> GetBlacklist() { return blacklist_; }
  // The factory's RmqConnectionException when no broker answers.
  virtual ConnectionInfo CreateConnections();
  virtual ConnectionInfo CreateMasterConnections();
  virtual std::string CreateDiscoveryQueue(const std::shared_ptr<RmqConnection>& connection);
  // Registers the queue's discovery handler and publishes the request;
  // false (the handler removed) when the publish failed.
  virtual bool SendDiscoveryRequest(const std::string& queueName);
  bool SendAppRegistration(const std::shared_ptr<AppMessage>& message) override;
  bool SendToManager(const std::shared_ptr<AppMessage>& message) override;
  // The acknowledgment of an application's registration configuration.
  bool SendAppInitConfigAck(const std::string& appName, const std::string& exchange, const std::string& routingKey,
                            const std::string& correlationId, const std::string& sessionId, bool success,
                            const std::string& errorText) override;
  virtual std::string GetBrokerId() { return connectionInfo_.brokerId; }
  virtual void ClearBlacklist();
  virtual void BlacklistBroker(const std::shared_ptr<RmqBroker>& broker);
  // True in RDY with the publisher running.
  virtual bool CanSend();
  virtual void Init();

  // Tests give a factory of their own.
  void SetConnectionFactory(std::shared_ptr<RmqConnectionFactory> factory) {
    connectionFactory_ = std::move(factory);
  }

 private:
  std::weak_ptr<MpaConfig> configuration_;
  std::weak_ptr<FE> engine_;
  std::shared_ptr<RoutingRegistry> routingRegistry_;
  std::shared_ptr<RmqInfo> rmqInfo_;
  std::shared_ptr<RmqRoutingKeyDispatcher> dispatcher_;
  std::shared_ptr<RmqListener> listener_;
  std::shared_ptr<RmqClient> client_;
  std::shared_ptr<RmqConnectionFactory> connectionFactory_;
  ConnectionInfo connectionInfo_;
  std::shared_ptr<BlacklistTable> blacklist_;
};

}  // namespace OznMpa
