// What arrives on the agent's two client queues: pings answered, reassign
// hints turned into a restart, the routes an application asks for in its
// registration configuration bound and recorded, and everything meant for
// a local application handed to the application dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpa/agent/app_dispatcher.h"
#include "mpa/agent/routing_registry.h"

namespace talvor::ozn::messaging::appinit {
class AppInitConfigMsg;
}  // namespace talvor::ozn::messaging::appinit

namespace OznMpa {

class EndpointController;
class RmqClient;
class RmqInfo;

inline constexpr const char* kPingRequestType = "com.talvor.ozn.messaging.ping.PingRequest";
inline constexpr const char* kReassignHintType = "com.talvor.ozn.messaging.discovery.ReassignHint";

// The route keys each registered application holds: the application
// registry implements it over its entries' value lists.
class AppRouteRegistry {
 public:
  virtual ~AppRouteRegistry() = default;
  virtual bool HasApp(const std::string& appName) = 0;
  // The application's keys, in order; its list is emptied.
  virtual std::vector<std::string> TakeRoutes(const std::string& appName) = 0;
  virtual void AddRoute(const std::string& appName, const std::string& key) = 0;
};

// Hands one manager message to the local side (the application dispatcher,
// which queues it for the application it names); false when not taken.
class AppMessageDispatch {
 public:
  virtual ~AppMessageDispatch() = default;
  virtual bool Dispatch(std::shared_ptr<RmqMessage> message) = 0;
};

class MpaMsgHandler : public MsgHandler {
 public:
  using AppInitConfigMsg = talvor::ozn::messaging::appinit::AppInitConfigMsg;

  MpaMsgHandler(std::weak_ptr<RoutingRegistry> routingRegistry, std::weak_ptr<AppRouteRegistry> appRegistry,
                std::weak_ptr<AppMessageDispatch> dispatcher, std::weak_ptr<RmqClient> client,
                std::weak_ptr<RmqInfo> rmqInfo, std::weak_ptr<EndpointController> controller);
  bool HandleMessage(std::shared_ptr<RmqMessage> message) override;
  // Binds and records every topic and queue of `config`; an exception on
  // the first that fails.
  virtual void BindAppInitConfig(const std::string& appName, const AppInitConfigMsg& config,
                                 const std::shared_ptr<AppRouteRegistry>& appRegistry,
                                 const std::shared_ptr<RoutingRegistry>& routingRegistry,
                                 const std::shared_ptr<RmqClient>& client, const std::string& clientQueue0,
                                 const std::string& clientQueue1, const std::string& clientExchange);
  virtual bool UnbindAppTopics(const std::string& appName, const std::shared_ptr<AppRouteRegistry>& appRegistry,
                               const std::shared_ptr<RoutingRegistry>& routingRegistry,
                               const std::shared_ptr<RmqClient>& client, const std::string& clientQueue0,
                               const std::string& clientQueue1, const std::string& clientExchange);
  virtual bool HandleAppInitConfig(const std::shared_ptr<RmqMessage>& message);
  virtual bool RegisterTopic(const std::shared_ptr<AppRouteRegistry>& appRegistry,
                             const std::shared_ptr<RoutingRegistry>& routingRegistry, const std::string& appName,
                             const std::string& topic, const std::string& queue, uint32_t queueIndex);
  virtual bool RegisterQueue(const std::shared_ptr<AppRouteRegistry>& appRegistry,
                             const std::shared_ptr<RoutingRegistry>& routingRegistry, const std::string& appName,
                             const std::string& queue, const std::string& handlerQueue);
  // 0, or -1021 when the body does not parse.
  virtual int32_t ParseAppInitConfig(const std::shared_ptr<RmqMessage>& message, AppInitConfigMsg& out);
  virtual bool HandlePing(const std::shared_ptr<RmqMessage>& message);
  virtual bool HandleReassignHint(const std::shared_ptr<RmqMessage>& message);

 private:
  // The route under the client queue `queue` reused for `key`.
  bool Register(const std::shared_ptr<AppRouteRegistry>& appRegistry,
                const std::shared_ptr<RoutingRegistry>& routingRegistry, const std::string& appName,
                const std::string& key, const std::string& queue, uint32_t kind, uint32_t queueIndex);

  std::weak_ptr<RoutingRegistry> routingRegistry_;
  std::weak_ptr<AppRouteRegistry> appRegistry_;
  std::weak_ptr<AppMessageDispatch> dispatcher_;
  std::weak_ptr<RmqClient> client_;
  std::weak_ptr<RmqInfo> rmqInfo_;
  std::weak_ptr<EndpointController> controller_;
};

}  // namespace OznMpa
