// Which handler a message from the managers' brokers goes to: routes by
// routing key (a queue's name or a topic), and the dispatcher the broker
// listener hands every delivery to. The registry's lock is held per
// operation, never across a handler, so a handler may add and remove
// routes; the entry it runs under lives until it returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace OznMpa {

class RmqMessage;

inline constexpr const char* kDiscoveryResponseExchange = "discovery_response_exchange";
inline constexpr const char* kDiscoveryResponseTypeId = "com.talvor.ozn.messaging.DiscoveryResponseMsg";

// Every handler of messages the agent receives from the managers.
class MsgHandler {
 public:
  virtual ~MsgHandler() = default;
  // True when the message was handled.
  virtual bool HandleMessage(std::shared_ptr<RmqMessage> message) = 0;
};

struct RoutingRegistryEntry {
  enum Kind : uint32_t { kQueueRoute = 1, kTopicRoute = 2 };

  std::shared_ptr<MsgHandler> handler;
  uint32_t kind = kTopicRoute;
  // The client queue a topic route is bound on: 0 or 1.
  uint32_t queueIndex = 0;
};

class RoutingRegistry {
 public:
  virtual ~RoutingRegistry() = default;
  // False (the first route kept) when the key has a route.
  virtual bool Add(const std::string& key, std::shared_ptr<RoutingRegistryEntry> entry);
  virtual bool Remove(const std::string& key);
  virtual std::shared_ptr<RoutingRegistryEntry> Find(const std::string& key);
  virtual void Clear();

 private:
  std::recursive_mutex lock_;
  std::map<std::string, std::shared_ptr<RoutingRegistryEntry>> routes_;
};

class RmqRoutingKeyDispatcher {
 public:
  virtual ~RmqRoutingKeyDispatcher() = default;
  virtual void SetRegistry(const std::shared_ptr<RoutingRegistry>& registry);
  // From the discovery response exchange with the response's type id;
  // RmqException "Bad Message" for no message.
  virtual bool IsDiscoveryResponse(const std::shared_ptr<RmqMessage>& message);
  // The route's handler's result; false without a route or handler;
  // MpaScopeException when the registry is gone.
  virtual bool Dispatch(const std::string& routingKey, const std::shared_ptr<RmqMessage>& message);

 private:
  std::mutex registryMutex_;
  std::weak_ptr<RoutingRegistry> registry_;
};

}  // namespace OznMpa
