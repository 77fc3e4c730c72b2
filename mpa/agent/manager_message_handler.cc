#include "mpa/agent/manager_message_handler.h"

#include <cstdlib>

#include "mpa/agent/action.h"
#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/format.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/busclient/mpa_log.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"

namespace OznMpa {

namespace {

constexpr int32_t kUnparsable = -1021;
constexpr const char* kInitTag = "errorCode:MPA15";

}  // namespace

MpaMsgHandler::MpaMsgHandler(std::weak_ptr<RoutingRegistry> routingRegistry,
                             std::weak_ptr<AppRouteRegistry> appRegistry, std::weak_ptr<AppMessageDispatch> dispatcher,
                             std::weak_ptr<RmqClient> client, std::weak_ptr<RmqInfo> rmqInfo,
                             std::weak_ptr<EndpointController> controller)
    : routingRegistry_(std::move(routingRegistry)),
      appRegistry_(std::move(appRegistry)),
      dispatcher_(std::move(dispatcher)),
      client_(std::move(client)),
      rmqInfo_(std::move(rmqInfo)),
      controller_(std::move(controller)) {}

bool MpaMsgHandler::HandleMessage(std::shared_ptr<RmqMessage> message) {
  if (!message) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA106").put("null rmq message in mpa message handler");
    return false;
  }
  try {
    const std::string& type = message->GetType();
    MPA_LOG(OZN_DEBUG).put("Msg Received in client queue for %s. message type: %s\n", message->GetAppId().c_str(),
                           type.c_str());
    const std::shared_ptr<AppMessageDispatch> dispatcher = LockOrThrow(dispatcher_);
    if (type == kPingRequestType) return HandlePing(message);
    if (type == kReassignHintType) return HandleReassignHint(message);
    if (type == kAppInitConfigType) return HandleAppInitConfig(message) && dispatcher->Dispatch(message);
    MPA_LOG(OZN_TRACE).put("Default dispatch for incoming rmq message %s", message->ToString().c_str());
    return dispatcher->Dispatch(message);
  } catch (const RmqMessageException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA106").put("Bad RmqMessage. %s", e.what());
    return false;
  }
}

bool MpaMsgHandler::HandlePing(const std::shared_ptr<RmqMessage>& message) {
  return LockOrThrow(client_)->SendPingResponse("", message->GetReplyTo(), message->GetCorrelationId());
}

bool MpaMsgHandler::HandleReassignHint(const std::shared_ptr<RmqMessage>&) {
  LockOrThrow(LockOrThrow(controller_)->GetEngine())->PostEvent(FE::RESTART, FE::kPostSeconds);
  return true;
}

int32_t MpaMsgHandler::ParseAppInitConfig(const std::shared_ptr<RmqMessage>& message, AppInitConfigMsg& out) {
  const std::shared_ptr<RmqBody> body = message->GetBody();
  if (body && out.ParseFromArray(body->GetData(), static_cast<int>(body->GetSize()))) return 0;
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA1021").put("Unable to parse AppInitConfig from body");
  return kUnparsable;
}

bool MpaMsgHandler::HandleAppInitConfig(const std::shared_ptr<RmqMessage>& message) {
  const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
  const std::shared_ptr<RmqClient> client = LockOrThrow(client_);
  const std::shared_ptr<RoutingRegistry> routes = LockOrThrow(routingRegistry_);
  const std::shared_ptr<AppRouteRegistry> apps = LockOrThrow(appRegistry_);
  if (!message) throw RmqMessageException("null rmq message");
  const std::string appName = message->GetAppId();
  const std::string queue0 = info->clientQueue0;
  const std::string queue1 = info->clientQueue1;
  const std::string exchange = info->mpClientExchange;
  AppInitConfigMsg config;
  if (ParseAppInitConfig(message, config) != 0) {
    MPA_LOG(OZN_ERROR).tag(kInitTag).put("Bad parse for AppInit msg");
    return false;
  }
  if (!UnbindAppTopics(appName, apps, routes, client, queue0, queue1, exchange)) {
    MPA_LOG(OZN_ERROR).tag(kInitTag).put("unable to unbind topics in AppInitConfig from app (%s)", appName.c_str());
    return false;
  }
  try {
    BindAppInitConfig(appName, config, apps, routes, client, queue0, queue1, exchange);
  } catch (...) {
    if (!UnbindAppTopics(appName, apps, routes, client, queue0, queue1, exchange)) {
      MPA_LOG(OZN_ERROR).tag(kInitTag).put("unable to unbind topics for app during cleanup (%s)", appName.c_str());
    }
    throw;
  }
  return true;
}

void MpaMsgHandler::BindAppInitConfig(const std::string& appName, const AppInitConfigMsg& config,
                                      const std::shared_ptr<AppRouteRegistry>& appRegistry,
                                      const std::shared_ptr<RoutingRegistry>& routingRegistry,
                                      const std::shared_ptr<RmqClient>& client, const std::string& clientQueue0,
                                      const std::string& clientQueue1, const std::string& clientExchange) {
  for (const AppInitConfigMsg::TopicInfo& entry : config.topic_list()) {
    const bool urgent = entry.priority() != 0;
    const std::string& queue = urgent ? clientQueue1 : clientQueue0;
    const char* name = appName.c_str();
    const char* topic = entry.topic().c_str();
    MPA_LOG(OZN_DEBUG).put("AppInitConfig for (TOPIC). appName:%s, topic:%s (%u), (queue:%s, ex:%s)", name, topic,
                           entry.priority(), queue.c_str(), clientExchange.c_str());
    if (!client->BindTopic(queue, clientExchange, entry.topic())) {
      throw RmqMessageException(Format("Bind fail on app: %s for topic: %s to queue %s", name, topic, queue.c_str()));
    }
    if (!RegisterTopic(appRegistry, routingRegistry, appName, entry.topic(), queue, urgent ? 1 : 0)) {
      throw RmqMessageException(
          Format("Register Topic fail on app: %s for topic %s to queue %s", name, topic, queue.c_str()));
    }
  }
  for (const std::string& queue : config.queue_list()) {
    MPA_LOG(OZN_DEBUG).put("AppInitConfig for (QUEUE). appName:%s, topic:%s, (queue:%s, ex:%s)", appName.c_str(),
                           queue.c_str(), clientQueue0.c_str(), clientExchange.c_str());
    if (!client->DeclareQueue(queue)) {
      throw RmqMessageException(Format("Declare queue fail on app: %s for queue: %s", appName.c_str(), queue.c_str()));
    }
    if (!RegisterQueue(appRegistry, routingRegistry, appName, queue, clientQueue0)) {
      throw RmqMessageException(Format("Register queue fail on app: %s for queue: %s", appName.c_str(), queue.c_str()));
    }
  }
}

bool MpaMsgHandler::Register(const std::shared_ptr<AppRouteRegistry>& appRegistry,
                             const std::shared_ptr<RoutingRegistry>& routingRegistry, const std::string& appName,
                             const std::string& key, const std::string& queue, uint32_t kind, uint32_t queueIndex) {
  if (!appRegistry->HasApp(appName)) {
    throw RmqMessageException(Format("Unable to located app: %s for app init", appName.c_str()));
  }
  const std::shared_ptr<RoutingRegistryEntry> queueRoute = routingRegistry->Find(queue);
  if (!queueRoute) throw RmqException(Format("Missing client queue handler for %s", queue.c_str()));
  auto entry = std::make_shared<RoutingRegistryEntry>();
  entry->handler = queueRoute->handler;
  entry->kind = kind;
  entry->queueIndex = queueIndex;
  // A key that has a route (one of the agent's own queues and topics, or
  // another application's) stays with its owner: in this application's
  // list, its next configuration would unbind and remove it.
  if (!routingRegistry->Add(key, entry)) {
    MPA_LOG(OZN_WARNING).put("Routing key %s for app %s is routed already; left to its owner", key.c_str(),
                             appName.c_str());
    return true;
  }
  appRegistry->AddRoute(appName, key);
  return true;
}

bool MpaMsgHandler::RegisterTopic(const std::shared_ptr<AppRouteRegistry>& appRegistry,
                                  const std::shared_ptr<RoutingRegistry>& routingRegistry, const std::string& appName,
                                  const std::string& topic, const std::string& queue, uint32_t queueIndex) {
  return Register(appRegistry, routingRegistry, appName, topic, queue, RoutingRegistryEntry::kTopicRoute, queueIndex);
}

bool MpaMsgHandler::RegisterQueue(const std::shared_ptr<AppRouteRegistry>& appRegistry,
                                  const std::shared_ptr<RoutingRegistry>& routingRegistry, const std::string& appName,
                                  const std::string& queue, const std::string& handlerQueue) {
  return Register(appRegistry, routingRegistry, appName, queue, handlerQueue, RoutingRegistryEntry::kQueueRoute, 0);
}

bool MpaMsgHandler::UnbindAppTopics(const std::string& appName, const std::shared_ptr<AppRouteRegistry>& appRegistry,
                                    const std::shared_ptr<RoutingRegistry>& routingRegistry,
                                    const std::shared_ptr<RmqClient>& client, const std::string& clientQueue0,
                                    const std::string& clientQueue1, const std::string& clientExchange) {
  if (!appRegistry->HasApp(appName)) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA106").put("Non register app %s", appName.c_str());
    return false;
  }
  try {
    for (const std::string& key : appRegistry->TakeRoutes(appName)) {
      const std::shared_ptr<RoutingRegistryEntry> route = routingRegistry->Find(key);
      if (!route) continue;
      if (route->kind == RoutingRegistryEntry::kTopicRoute) {
        const std::string& queue = route->queueIndex == 0 ? clientQueue0 : clientQueue1;
        if (!client->UnbindTopic(queue, clientExchange, key)) {
          // A binding left behind would deliver to an application that no
          // longer asked for it: start over from nothing.
          MPA_LOG(OZN_INFO).put("Restarting the MPA due to unbind error:: ");
          MPA_LOG(OZN_INFO).put("Unable to unbind topic (%s) from client queue (%s)", key.c_str(), queue.c_str());
          std::exit(0);
        }
      } else if (!client->CancelQueue(key)) {
        throw RmqConnectionException(Format("Unable to cancel queue %s", key.c_str()));
      }
      if (!routingRegistry->Remove(key)) {
        throw RmqException(Format("Unable to remove topic (%s) from registry", key.c_str()));
      }
    }
  } catch (const RmqException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("Error Unbinding topics: %s", e.what());
    return false;
  }
  return true;
}

}  // namespace OznMpa
