#include "mpa/agent/broker_listener.h"

#include <chrono>

#include "mpa/agent/engine.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/rmq_connection.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

RmqListener::RmqListener(std::weak_ptr<RmqInfo> rmqInfo, RmqRoutingKeyDispatcher* dispatcher)
    : rmqInfo_(std::move(rmqInfo)), dispatcher_(dispatcher) {}

RmqListener::~RmqListener() {
  if (!thread_.joinable()) return;
  // A thread that has ended is joined; one that runs cannot be waited for.
  if (IsStopped()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool RmqListener::Start(std::shared_ptr<RmqConnection> connection, FE* engine, bool discovery) {
  if (!connection) throw RmqConnectionException("Invalid Connection");
  // A thread that has ended is joined; one still running (a start that
  // timed out) cannot be waited for here.
  if (thread_.joinable()) {
    if (IsStopped()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    state_ = kNotRunning;
    interrupted_ = false;
  }
  MPA_LOG(OZN_DEBUG).put("Starting RmqListener (%s mode)", discovery ? "discovery" : "normal");
  {
    std::lock_guard<std::mutex> lock(connectionLock_);
    connection_ = std::move(connection);
  }
  thread_ = std::thread([this, engine, discovery] { Run(engine, discovery); });
  return WaitForStart(kListenerStartSeconds);
}

bool RmqListener::WaitForStart(unsigned seconds) {
  std::unique_lock<std::mutex> lock(stateLock_);
  if (state_ == kStopped) return false;
  if (state_ == kListening) return true;
  if (!startCondition_.wait_for(lock, std::chrono::seconds(seconds), [this] { return state_ != kNotRunning; })) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA116").put("Timeout waiting for rmq listener to start");
    return false;
  }
  return state_ == kListening;
}

void RmqListener::NotifyStarted() {
  std::lock_guard<std::mutex> lock(stateLock_);
  state_ = kListening;
  startCondition_.notify_all();
}

bool RmqListener::IsStopped() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return state_ == kStopped;
}

bool RmqListener::Interrupted() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return interrupted_;
}

std::shared_ptr<RmqConnection> RmqListener::GetConnection() {
  std::lock_guard<std::mutex> lock(connectionLock_);
  if (!connection_) throw RmqConnectionException("Invalid connection");
  return connection_;
}

bool RmqListener::KillConnection() {
  try {
    return GetConnection()->ForceShutdown() == 0;
  } catch (const RmqException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("Unable to kill rmq connection. %s", e.what());
    return false;
  }
}

bool RmqListener::IsAcceptable(FE& engine, const std::shared_ptr<RmqMessage>& message) {
  switch (engine.GetState(FE::kStateLockSeconds)) {
    case FE::RDY:
    case FE::BUSY: return true;
    case FE::INIT:
    case FE::P_DISC: return dispatcher_->IsDiscoveryResponse(message);
    default: return false;
  }
}

bool RmqListener::CheckDiscoveryResponse(FE& engine, const std::shared_ptr<RmqMessage>& message) {
  const FE::State state = engine.GetState(FE::kStateLockSeconds);
  if (state != FE::INIT && state != FE::P_DISC) return false;
  if (!dispatcher_->IsDiscoveryResponse(message)) {
    MPA_LOG(OZN_WARNING).put("Got spoofed msg or msg thats not a discovery response in MPA::%s state",
                             FE::StateName(state));
    return false;
  }
  MPA_LOG(OZN_INFO).put("Got a valid discovery response from exchange %s", kDiscoveryResponseExchange);
  return true;
}

bool RmqListener::IsValidSender(const std::string& userId) { return LockOrThrow(rmqInfo_)->IsValidAccount(userId); }

void RmqListener::Consume(bool discovery) {
  if (discovery) {
    MPA_LOG(OZN_DEBUG).put("Not consuming main MPA queue during discovery phase");
    return;
  }
  std::string queue0, queue1, exchange;
  {
    const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
    queue0 = info->clientQueue0;
    queue1 = info->clientQueue1;
    exchange = info->mpExchange;
  }
  if (queue0.empty() || queue1.empty()) {
    MPA_LOG(OZN_TRACE).put("mpa main queue not available yet. Skip basic consume");
    return;
  }
  const std::shared_ptr<RmqConnection> connection = GetConnection();
  for (const std::string* queue : {&queue0, &queue1}) {
    if (connection->DeclareQueue(*queue) != 0) {
      throw RmqConnectionException("Unable to declare queue: " + *queue);
    }
  }
  for (const std::string* queue : {&queue0, &queue1}) {
    if (connection->Consume(*queue, *queue) != 0) {
      throw RmqConnectionException("Unable to consume queue: " + *queue);
    }
  }
  for (const char* topic : {kHeartbeatTopic, kConfigurationUpdateTopic}) {
    if (connection->BindTopic(queue0, exchange, topic) != 0) {
      throw RmqConnectionException(std::string("Unable to bind topic: ") + topic + " to queue: " + queue0);
    }
  }
}

std::shared_ptr<RmqMessage> RmqListener::ReceiveOne() {
  try {
    return GetConnection()->Receive();
  } catch (const RmqRefusedMessageException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Rejecting message from manager. %s", e.what());
    if (GetConnection()->Reject(e.GetDeliveryTag()) != 0) throw RmqConnectionException("BasicReject");
    return nullptr;
  }
}

bool RmqListener::HandleDelivery(FE& engine, const std::shared_ptr<RmqMessage>& message, bool discovery) {
  const std::shared_ptr<RmqHeader> header = message->GetHeader();
  if (ozn::LogEnabled(ozn::OZN_INFO)) {
    MPA_LOG(OZN_INFO).put("[%s] Received message id: %s client: %s type: %s", "Listen", message->GetMsgId().c_str(),
                          header->GetAppId().c_str(), header->GetType().c_str());
  }
  const bool discoveryResponse = CheckDiscoveryResponse(engine, message);
  if (discoveryResponse || IsValidSender(header->GetUserId())) {
    if (!dispatcher_->Dispatch(message->GetRoutingKey(), message)) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA108").put("Dispatch Route error. %s", message->ToString().c_str());
    }
  } else {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA118")
        .put("[%s] Dropping spoofed msg from manager with user_id: [%s]", "Listen", header->GetUserId().c_str());
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107").put("Skipping message as it is invalid");
  }
  if (GetConnection()->Ack(message->GetDeliveryTag()) != 0) throw RmqConnectionException("BasicAck");
  if (!discoveryResponse) return false;
  if (discovery) {
    MPA_LOG(OZN_INFO).put("Dispatching discovery msg. Exiting listener for reconnect");
    return true;
  }
  MPA_LOG(OZN_WARNING).put("Dispatching discovery response when listener in normal. Only init or discovery mode "
                           "should encounter discovery response");
  return false;
}

void RmqListener::Run(FE* engine, bool discovery) {
  {
    std::lock_guard<std::mutex> lock(connectionLock_);
    if (!connection_) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1014").put("Invalid Connection. Listen thread failed to launch");
      return;
    }
  }
  try {
    Consume(discovery);
    NotifyStarted();
    while (!Interrupted()) {
      GetConnection()->ReleaseBuffers();
      const std::shared_ptr<RmqMessage> message = ReceiveOne();
      if (!message) continue;
      if (HandleDelivery(*engine, message, discovery)) break;
    }
    if (Interrupted()) {
      MPA_LOG(OZN_DEBUG).put("Rmq listener stopping due to interruption");
    }
  } catch (const std::exception& e) {
    // Any failure (a handler's or a record gone, too) ends the thread the
    // same way: escaping it would end the process.
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("RmqListener encounters error. %s. Signal Error to FE", e.what());
    engine->PostEvent(FE::ERROR, FE::kPostSeconds);
  }
  Exit();
}

void RmqListener::Exit() {
  std::lock_guard<std::mutex> lock(stateLock_);
  state_ = kStopped;
  stopCondition_.notify_all();
  // A start still waiting learns the thread is gone.
  startCondition_.notify_all();
  MPA_LOG(OZN_DEBUG).put("RmqListener listen thread exit");
}

bool RmqListener::Stop(unsigned seconds) {
  std::unique_lock<std::mutex> lock(stateLock_);
  interrupted_ = true;
  if (state_ == kListening) {
    const auto ended = [this] { return state_ != kListening; };
    if (!stopCondition_.wait_for(lock, std::chrono::seconds(kListenerKillSeconds), ended)) {
      MPA_LOG(OZN_INFO).put("Force kill rmq listener connection");
      lock.unlock();
      KillConnection();
      lock.lock();
      const unsigned rest = seconds > kListenerKillSeconds ? seconds - kListenerKillSeconds : 0;
      if (!stopCondition_.wait_for(lock, std::chrono::seconds(rest), ended)) {
        MPA_LOG(OZN_ERROR).tag("errorCode:MPA116").put("Timeout waiting for rmq listener to end");
        return false;
      }
    }
    MPA_LOG(OZN_DEBUG).put("RmqListener timedstop receive termination signal");
  }
  const bool ended = state_ == kStopped;
  lock.unlock();
  if (!ended) return true;
  // The thread has signalled its end: what remains of it is returning.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> connectionLock(connectionLock_);
  connection_.reset();
  return true;
}

}  // namespace OznMpa
