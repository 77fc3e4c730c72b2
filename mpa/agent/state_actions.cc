#include "mpa/agent/state_actions.h"

#include <exception>

#include "mpa/agent/app_endpoint.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/broker_listener.h"
#include "mpa/agent/endpoint_wiring.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/heartbeat_handler.h"
#include "mpa/agent/manager_config_update.h"
#include "mpa/agent/manager_message_handler.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

constexpr unsigned kStopSeconds = FE::kStopSeconds;

void Route(RoutingRegistry& registry, const std::string& key, std::shared_ptr<MsgHandler> handler) {
  auto entry = std::make_shared<RoutingRegistryEntry>();
  entry->handler = std::move(handler);
  entry->kind = RoutingRegistryEntry::kTopicRoute;
  entry->queueIndex = 0;
  registry.Add(key, entry);
}

}  // namespace

bool StartAction::Invoke() {
  MPA_LOG(OZN_DEBUG).put("Start action invoke");
  try {
    const std::shared_ptr<EndpointController> controller = LockOrThrow(controller_);
    const std::shared_ptr<MpaConfig> config = LockOrThrow(config_);
    const std::shared_ptr<RmqEndpoint> endpoint = controller->GetRmqEndpoint();
    if (!controller->Stop(kStopSeconds)) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Restarting mpa due to incomplete cleanup");
      return false;
    }
    if (!config->ReloadConfig()) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Unable to load mpa configuration");
      return false;
    }
    const ConnectionInfo info = endpoint->CreateConnections();
    const std::string queue = endpoint->CreateDiscoveryQueue(info.inbound);
    if (!endpoint->Start(info, true)) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA11").put("Unable to start rmq endpoint to handle discovery phase");
      return false;
    }
    if (!endpoint->SendDiscoveryRequest(queue)) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA11").put("Unable to send discovery request");
      return false;
    }
    MPA_LOG(OZN_INFO).put("Pending onboarding...");
    return true;
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("StartAction failure. %s", e.what());
    return false;
  }
}

bool DiscoveryOKAction::Invoke() {
  MPA_LOG(OZN_DEBUG).put("Discovery response action invoke");
  const std::shared_ptr<EndpointController> controller = LockOrThrow(controller_);
  const std::shared_ptr<MpaConfig> config = LockOrThrow(config_);
  const std::shared_ptr<RmqEndpoint> endpoint = controller->GetRmqEndpoint();
  const std::shared_ptr<RmqBrokerCluster> cluster = config->GetBrokerCluster();
  try {
    if (!config->ReloadConfig()) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Unable to load mpa configuration");
      return false;
    }
    if (!controller->Stop(kStopSeconds)) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Unable to stop controller");
      return false;
    }
    const ConnectionInfo info = endpoint->CreateMasterConnections();
    if (!RegisterHandlers()) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Unable to prepare for rmq endpoint");
      return false;
    }
    if (!controller->Start(info)) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA10").put("Unable to start controller");
      return false;
    }
    endpoint->ClearBlacklist();
    return true;
  } catch (const std::exception& e) {
    const std::shared_ptr<RmqBroker> master = cluster ? cluster->GetMaster() : nullptr;
    if (master) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA13").put("Broker %s is now blacklisted", master->GetIpAddress().c_str());
      endpoint->BlacklistBroker(master);
    } else {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA13").put("Unable to find master broker %s:%u for blacklist", "none", 0u);
    }
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA12").put("Discovery action failure. %s", e.what());
    return false;
  }
}

bool DiscoveryOKAction::RegisterHandlers() {
  const std::shared_ptr<EndpointController> controller = LockOrThrow(controller_);
  const std::shared_ptr<MpaConfig> config = LockOrThrow(config_);
  const std::shared_ptr<RmqEndpoint> endpoint = controller->GetRmqEndpoint();
  const std::shared_ptr<AppEndpointInterface> app = controller->GetAppEndpoint();
  const std::shared_ptr<RoutingRegistry> registry = endpoint->GetRoutingRegistry();
  const std::shared_ptr<RmqClient> client = endpoint->GetClient();
  const std::shared_ptr<RmqInfo> info = endpoint->GetRmqInfo();
  const std::shared_ptr<AppMessageDispatch> dispatch = app ? app->GetMessageDispatch() : nullptr;
  const std::shared_ptr<AppRouteRegistry> apps = app ? app->GetRouteRegistry() : nullptr;
  MPA_LOG(OZN_DEBUG).put("Registering main mpa queue. %s %s", info->clientQueue0.c_str(), info->clientQueue1.c_str());
  for (const std::string* queue : {&info->clientQueue0, &info->clientQueue1}) {
    Route(*registry, *queue, std::make_shared<MpaMsgHandler>(registry, apps, dispatch, client, info, controller));
  }
  MPA_LOG(OZN_DEBUG).put("Registering HB & ConfigUpdate");
  Route(*registry, kHeartbeatTopic, std::make_shared<HeartbeatMsgHandler>(controller));
  Route(*registry, kConfigurationUpdateTopic,
        std::make_shared<ConfigUpdateMsgHandler>(client, info, config, controller->GetEngine()));
  return true;
}

bool BlacklistAction::Invoke() {
  MPA_LOG(OZN_DEBUG).put("%s", name_);
  const std::shared_ptr<EndpointController> controller = LockOrThrow(controller_);
  const std::shared_ptr<MpaConfig> config = LockOrThrow(config_);
  const std::shared_ptr<RmqEndpoint> endpoint = controller->GetRmqEndpoint();
  const std::string id = endpoint->GetBrokerId();
  const std::shared_ptr<RmqBroker> broker = config->GetBrokerCluster()->FindById(id);
  if (!broker) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA13").put("Unable to find connected broker %s for blacklist", id.c_str());
    return true;
  }
  MPA_LOG(OZN_WARNING).put(warning_, broker->GetIpAddress().c_str());
  endpoint->BlacklistBroker(broker);
  return true;
}

std::shared_ptr<EndpointController> WireEngine(const std::shared_ptr<FE>& engine, const char* localPort) {
  const std::shared_ptr<MpaConfig> config = engine->GetConfig();
  auto endpoint = std::make_shared<RmqEndpoint>(config, engine);
  std::shared_ptr<AppEndpointInterface> local;
  if (localPort != nullptr) local = LocalSide(std::make_shared<AppEndpoint>(config, engine, endpoint, localPort));
  auto controller = std::make_shared<EndpointController>(engine, endpoint, local);
  engine->SetController(controller);
  engine->SetStartAction(std::make_shared<StartAction>(controller, config));
  engine->SetDiscoveryOKAction(std::make_shared<DiscoveryOKAction>(controller, config));
  engine->SetDiscoveryErrorAction(std::make_shared<DiscoveryErrorAction>(controller, config));
  engine->SetReadyErrorAction(std::make_shared<ReadyErrorAction>(controller, config));
  return controller;
}

}  // namespace OznMpa
