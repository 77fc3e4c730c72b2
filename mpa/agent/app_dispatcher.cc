/*
 * Delivers messages from the broker side to local applications on one worker thread. Dispatch
 * appends to inbound_ under queueLock_; the worker moves the whole batch to work_, finds each
 * application in the registry by the message's app id and sends through its AppClient. A
 * registration message is also answered to the queue named in its reply-to, with success or the
 * error text. Bad content and socket errors are handled per message, while other standard
 * exceptions end the loop and post ERROR to the engine.
 */
#include "mpa/agent/app_dispatcher.h"

#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/busclient/mpa_log.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"

namespace OznMpa {

AppDispatcher::AppDispatcher(std::weak_ptr<MpSender> endpoint, std::weak_ptr<MpaConfig> config)
    : endpoint_(std::move(endpoint)), config_(std::move(config)) {}

// The worker's function captures this, so the thread has to end before the members it uses are
// destroyed.
AppDispatcher::~AppDispatcher() { worker_.Stop(FE::kStopSeconds); }

// The result is true in every case, as the queue has no limit. A null message is accepted too and
// is logged and skipped later, in DeliverOne.
bool AppDispatcher::Dispatch(std::shared_ptr<RmqMessage> message) {
  std::lock_guard<std::mutex> hold(queueLock_);
  inbound_.push_back(std::move(message));
  messageReady_.notify_one();
  return true;
}

bool AppDispatcher::Start(const std::weak_ptr<FE>& engine) {
  return worker_.Start(engine, [this](std::stop_token stop, FE& fe) { Run(stop, fe); });
}

void AppDispatcher::Run(std::stop_token stop, FE& engine) {
  worker_.NotifyStarted();
  try {
    // The work happens in the condition; false means a stop was requested and inbound_ was empty.
    while (DispatchAndSend(stop)) {
    }
    MPA_LOG(OZN_DEBUG).put("App dispatcher stopping due to interruption");
  } catch (const std::exception& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA15").put("App dispatcher encounter errors. Exiting. %s",
                                                  e.what());
    engine.PostEvent(FE::ERROR, FE::kPostSeconds);
  }
  // Reached after an interruption and after a caught failure alike, and in the second case only
  // once the ERROR event has been posted.
  worker_.NotifyStopped();
  MPA_LOG(OZN_INFO).put("App Dispatcher thread exits");
}

bool AppDispatcher::Stop(unsigned seconds) {
  // Read before worker_.Stop, which may change it. The clients are dropped only if the state was 1
  // on entry and the worker has stopped, so that the registry is not cleared under a delivery in
  // progress.
  const uint32_t state = worker_.State();
  if (state != 1) return worker_.Stop(seconds);
  if (!worker_.Stop(seconds)) return false;
  MPA_LOG(OZN_DEBUG).put("Dropping all connected clients");
  registry_->Clear();
  return IsStopped();
}

bool AppDispatcher::DispatchAndSend(std::stop_token stop) {
  {
    std::unique_lock<std::mutex> hold(queueLock_);
    // With a stop token, wait returns the predicate's value. A stop request while messages are
    // queued therefore still gives true and the batch is delivered; the loop ends once the queue
    // is found empty.
    if (!messageReady_.wait(hold, stop, [this] { return !inbound_.empty(); })) return false;
    // Emptying the queue in one go lets the lock be released before sending, which may pause for a
    // slow application. Dispatch would otherwise block for that time.
    while (!inbound_.empty()) {
      work_.push_back(std::move(inbound_.front()));
      inbound_.pop_front();
    }
  }
  while (!work_.empty()) {
    std::shared_ptr<RmqMessage> message = std::move(work_.front());
    // Removed before delivery, so a message whose delivery throws is not tried again.
    work_.pop_front();
    DeliverOne(message);
  }
  return true;
}

void AppDispatcher::DeliverOne(const std::shared_ptr<RmqMessage>& message) {
  if (!message) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA15").put("null app message");
    return;
  }
  const std::string& name = message->GetAppId();
  // The shared pointer keeps the entry alive during the send, even if the registry drops it
  // meanwhile.
  std::shared_ptr<AppRegistryEntry> entry = AppRegistry::AsApp(registry_->FindByName(name));
  if (!entry) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA15")
        .put("Unknown app %s. Skipping message dispatch. %s", name.c_str(),
             message->ToString().c_str());
    return;
  }
  const bool isAppInit = message->GetType() == kAppInitConfigType;
  // Bad content costs only this message, and only a registration gets a failure reply. A socket
  // error also costs the connection, since part of a frame may already be out. Other exceptions
  // pass on to Run.
  try {
    SendToApp(message, *entry);
  } catch (const RmqMessageException& e) {
    if (!isAppInit) return;
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA15").put("Bad AppInitConfig message from app: %s",
                                                  name.c_str());
    ReplySyncResponse(message, false, e.what());
  } catch (const SocketException& e) {
    if (isAppInit) ReplySyncResponse(message, false, e.what());
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA15").put("Unable to send data for app %s. %s",
                                                  name.c_str(), e.what());
    entry->GetAppClient().Shutdown();
  }
}

void AppDispatcher::SendToApp(const std::shared_ptr<RmqMessage>& message, AppRegistryEntry& entry) {
  const std::string& name = message->GetAppId();
  const bool isAppInit = message->GetType() == kAppInitConfigType;
  std::shared_ptr<BSON> document;
  if (isAppInit) {
    // Only checked: the routes it asks for are bound on the broker side.
    talvor::ozn::messaging::appinit::AppInitConfigMsg config;
    std::shared_ptr<RmqBody> body = message->GetBody();
    if (!body || !config.ParseFromArray(body->GetData(), static_cast<int>(message->GetBodySize()))) {
      throw RmqMessageException("Bad AppInitConfig");
    }
    std::shared_ptr<MpaConfig> settings = LockOrThrow(config_);
    // The major version takes the upper 32 bits and the minor the lower: 3 and 2 give 3 *
    // 4294967296 + 2 = 12884901890. The cast comes before the shift because a 32-bit value cannot
    // be shifted by 32.
    const uint64_t version = (static_cast<uint64_t>(settings->GetMpMajorVersion()) << 32) |
                             settings->GetMpMinorVersion();
    document = message->ToRegistrationAckBson(version);
  } else {
    document = message->ToAppBson(entry.GetValues());
  }
  // Throws unless the whole frame was taken, so the lines below run only after a complete send.
  const uint64_t sent = entry.GetAppClient().Send(document);
  MPA_LOG(OZN_DEBUG).put("AppDispatcher sending %zu bytes to app (%s)", static_cast<size_t>(sent),
                         name.c_str());
  // The success reply waits until the application has its own acknowledgement. Failure replies
  // come from the handlers in DeliverOne.
  if (isAppInit) ReplySyncResponse(message, true, "");
  const std::string& correlationId = message->GetCorrelationId();
  const char* with = correlationId.empty() ? "" : " with corrId:";
  if (isAppInit) {
    MPA_LOG(OZN_INFO).put("[%s] Dispatched registration ack message id: %s for client %s %s %s",
                          "DispatchAndSend", message->GetMsgId().c_str(), name.c_str(), with,
                          correlationId.c_str());
  } else {
    MPA_LOG(OZN_DEBUG).put("[%s] Dispatched message id: %s for client %s %s %s", "DispatchAndSend",
                           message->GetMsgId().c_str(), name.c_str(), with, correlationId.c_str());
  }
}

bool AppDispatcher::ReplySyncResponse(const std::shared_ptr<RmqMessage>& message, bool success,
                                      const std::string& errorText) {
  const std::string& name = message->GetAppId();
  const std::string& replyTo = message->GetReplyTo();
  const std::string& correlationId = message->GetCorrelationId();
  // Both values are needed, one to address the reply and one to match it to its request. Lacking
  // either, no reply is wanted, which counts as success.
  if (replyTo.empty() || correlationId.empty()) {
    MPA_LOG(OZN_DEBUG).put("No AppInitConfigAck requested. skipping ack");
    return true;
  }
  // Locked outside the try block, so a missing endpoint raises to the caller instead of returning
  // false.
  std::shared_ptr<MpSender> endpoint = LockOrThrow(endpoint_);
  MPA_LOG(OZN_DEBUG).put("[%s] Replying message id: %s for client %s", "ReplySyncResponse",
                         message->GetMsgId().c_str(), name.c_str());
  try {
    return endpoint->SendAppInitConfigAck(name, "", replyTo, correlationId,
                                          message->GetSessionId(), success, errorText);
  } catch (const std::exception& e) {
    // Swallowed because DeliverOne also calls this from its handlers: after a socket error it must
    // still go on to shut the client down.
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA15")
        .put("Exception when sending %s AppInitConfigAck for app: %s, on queue: %s,  with "
             "correlation id: %s(%s). %s",
             success ? "success" : "failed", name.c_str(), replyTo.c_str(), correlationId.c_str(),
             errorText.c_str(), e.what());
    return false;
  }
}

}  // namespace OznMpa
