#include "mpa/agent/routing_registry.h"

#include "mpa/agent/exceptions.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

constexpr const char* kDuplicateKeyTag = "errorCode:MPAERR_MPA_RMQ_DUPLICATE_KEY";

}  // namespace

bool RoutingRegistry::Add(const std::string& key, std::shared_ptr<RoutingRegistryEntry> entry) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (Find(key)) {
    MPA_LOG(OZN_ERROR).tag(kDuplicateKeyTag).put("Adding duplicated routing key. %s", key.c_str());
    return false;
  }
  routes_.emplace(key, std::move(entry));
  return true;
}

bool RoutingRegistry::Remove(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!Find(key)) {
    MPA_LOG(OZN_ERROR).tag(kDuplicateKeyTag).put("Removing non-existence routing key. %s", key.c_str());
    return false;
  }
  routes_.erase(key);
  return true;
}

std::shared_ptr<RoutingRegistryEntry> RoutingRegistry::Find(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : it->second;
}

void RoutingRegistry::Clear() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  routes_.clear();
}

void RmqRoutingKeyDispatcher::SetRegistry(const std::shared_ptr<RoutingRegistry>& registry) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  registry_ = registry;
}

bool RmqRoutingKeyDispatcher::IsDiscoveryResponse(const std::shared_ptr<RmqMessage>& message) {
  if (!message) throw RmqException("Bad Message");
  if (message->GetExchange() != kDiscoveryResponseExchange) {
    MPA_LOG(OZN_WARNING).put("Expected discovery response from exchange: %s, got exchange: %s",
                             kDiscoveryResponseExchange, message->GetExchange().c_str());
    return false;
  }
  MPA_LOG(OZN_INFO).put("Got message from exchange: %s", kDiscoveryResponseExchange);
  const std::shared_ptr<RmqHeader> header = message->GetHeader();
  if (!header) return false;
  MPA_LOG(OZN_INFO).put("Message has payloadType: %s", header->GetTypeId().c_str());
  return header->GetTypeId() == kDiscoveryResponseTypeId;
}

bool RmqRoutingKeyDispatcher::Dispatch(const std::string& routingKey, const std::shared_ptr<RmqMessage>& message) {
  std::weak_ptr<RoutingRegistry> reference;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    reference = registry_;
  }
  const std::shared_ptr<RoutingRegistry> registry = LockOrThrow(reference);
  const std::shared_ptr<RoutingRegistryEntry> entry = registry->Find(routingKey);
  if (!entry) {
    MPA_LOG(OZN_WARNING).put("Unknown routing key: %s", routingKey.c_str());
    return false;
  }
  if (!entry->handler) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA108").put("null handler for routing key: %s", routingKey.c_str());
    return false;
  }
  return entry->handler->HandleMessage(message);
}

}  // namespace OznMpa
