#include "mpa/agent/broker_endpoint.h"

#include "mpa/agent/app_message.h"
#include "mpa/agent/broker_listener.h"
#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/discovery_handler.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

RmqEndpoint::RmqEndpoint(std::weak_ptr<MpaConfig> configuration, std::weak_ptr<FE> engine)
    : configuration_(std::move(configuration)),
      engine_(std::move(engine)),
      routingRegistry_(std::make_shared<RoutingRegistry>()),
      dispatcher_(std::make_shared<RmqRoutingKeyDispatcher>()),
      connectionFactory_(std::make_shared<RmqConnectionFactory>()),
      blacklist_(std::make_shared<BlacklistTable>()) {
  Init();
}

RmqEndpoint::~RmqEndpoint() = default;

void RmqEndpoint::Init() {
  dispatcher_->SetRegistry(routingRegistry_);
  const std::shared_ptr<MpaConfig> config = LockOrThrow(configuration_);
  rmqInfo_ = std::make_shared<RmqInfo>(config->GetAccountName());
  client_ = std::make_shared<RmqClient>(config, rmqInfo_);
  listener_ = std::make_shared<RmqListener>(rmqInfo_, dispatcher_.get());
}

bool RmqEndpoint::Start(const ConnectionInfo& info, bool discovery) {
  if (!info.inbound || !info.outbound) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1005")
        .put("Fail to start rmq endpoint. Connection to broker not established.");
    return false;
  }
  connectionInfo_ = info;
  bool listenerStarted = false;
  bool clientStarted = false;
  try {
    const std::shared_ptr<FE> engine = LockOrThrow(engine_);
    listenerStarted = listener_->Start(info.inbound, engine.get(), discovery);
    clientStarted = client_->Start(info.outbound, engine_);
  } catch (const RmqException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("RmqException. %s", e.what());
    if (listenerStarted) listener_->Stop(kEndpointUndoSeconds);
    if (clientStarted) client_->Stop();
    return false;
  }
  if (!listenerStarted) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA16").put("RmqEndpoint unable to start listener");
  }
  if (!clientStarted) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA16").put("RmqEndpoint unable to start client");
  }
  return listenerStarted && clientStarted;
}

bool RmqEndpoint::Stop(unsigned seconds) {
  bool listenerStopped = false;
  try {
    listenerStopped = listener_->Stop(seconds);
    if (!listenerStopped) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA17").put("Unable to stop rmq listener");
    }
  } catch (const RmqException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("Unable to stop rmq listener. %s", e.what());
  }
  bool clientStopped = false;
  try {
    clientStopped = client_->Stop();
    if (!clientStopped) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA17").put("Unable to disconnect from client");
    }
  } catch (const RmqException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("Unable to stop rmq client. %s", e.what());
  }
  MPA_LOG(OZN_DEBUG).put("Clear out all known routing key msg handlers. Stopping HB monitor");
  routingRegistry_->Clear();
  return listenerStopped && clientStopped;
}

bool RmqEndpoint::IsStopped() { return listener_->IsStopped() && client_->IsStopped(); }

ConnectionInfo RmqEndpoint::CreateConnections() {
  const std::shared_ptr<MpaConfig> config = LockOrThrow(configuration_);
  return connectionFactory_->Connect(config->GetBrokerCluster(), config->GetAccountName(),
                                     config->GetSharedSecret(), blacklist_);
}

ConnectionInfo RmqEndpoint::CreateMasterConnections() {
  const std::shared_ptr<MpaConfig> config = LockOrThrow(configuration_);
  return connectionFactory_->ConnectMaster(config->GetBrokerCluster(), config->GetAccountName(),
                                           config->GetSharedSecret());
}

std::string RmqEndpoint::CreateDiscoveryQueue(const std::shared_ptr<RmqConnection>& connection) {
  if (!connection) throw RmqConnectionException("Invalid Connection");
  return connection->CreateDiscoveryQueue();
}

bool RmqEndpoint::SendDiscoveryRequest(const std::string& queueName) {
  const std::shared_ptr<FE> engine = LockOrThrow(engine_);
  try {
    auto entry = std::make_shared<RoutingRegistryEntry>();
    entry->handler = std::make_shared<DiscoveryMsgHandler>(queueName, client_.get(), rmqInfo_, configuration_,
                                                           engine.get());
    entry->kind = RoutingRegistryEntry::kTopicRoute;
    entry->queueIndex = 0;
    routingRegistry_->Add(queueName, entry);
    return client_->SendDiscoveryRequest(kDiscoveryRequestExchange, kDiscoveryRequestKey, blacklist_, queueName);
  } catch (const RmqException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101")
        .put("Unable to send discovery request (queue: %s). %s", queueName.c_str(), e.what());
    if (!queueName.empty()) routingRegistry_->Remove(queueName);
    return false;
  }
}

bool RmqEndpoint::CanSend() {
  const std::shared_ptr<FE> engine = LockOrThrow(engine_);
  if (engine->GetState(FE::kStateLockSeconds) != FE::RDY) {
    MPA_LOG(OZN_DEBUG).put("mpa not completed started. Not Sending Registration Request\n");
    return false;
  }
  if (!client_->IsRunning()) {
    MPA_LOG(OZN_DEBUG).put("No connection To broker. Not Sending Registration Request\n");
    return false;
  }
  return true;
}

bool RmqEndpoint::SendAppRegistration(const std::shared_ptr<AppMessage>& message) {
  if (!CanSend()) return false;
  MPA_LOG(OZN_DEBUG).put("App Topic Request Sent for %s", message->GetAppName().c_str());
  return client_->SendAppRegistration(message);
}

bool RmqEndpoint::SendToManager(const std::shared_ptr<AppMessage>& message) {
  if (!CanSend()) return false;
  return client_->SendAppMessage(message);
}

bool RmqEndpoint::SendAppInitConfigAck(const std::string& appName, const std::string& exchange,
                                       const std::string& routingKey, const std::string& correlationId,
                                       const std::string& sessionId, bool success, const std::string& errorText) {
  return client_->SendAppInitConfigAck(appName, exchange, routingKey, correlationId, sessionId, success, errorText);
}

void RmqEndpoint::ClearBlacklist() { blacklist_->Clear(); }

void RmqEndpoint::BlacklistBroker(const std::shared_ptr<RmqBroker>& broker) {
  blacklist_->Add(broker->GetIpAddress(), broker->GetPort());
}

}  // namespace OznMpa
