// The bus side: registration with the agent, the reconnect timer, delivery
// of bus messages to the daemon and sending.
#include <cstdlib>

#include "mpa/channel/mpa_client.h"

namespace ozn {

void MpaClient::OpenCustom() {
  MPACLIENT_LOG(OZN_INFO).put("[%s] Starting MPA client thread...\n", appType_.c_str());
  custom_ = true;
  ConnectMpaStateTrans_Custom();
}

void MpaClient::ConnectMpaStateTrans() {
  std::lock_guard<std::mutex> connect(connectLock_);
  if (isOznRpcEnabled()) {
    MPACLIENT_LOG(OZN_INFO).put("[%s] ozn rpc enabled\n", appType_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(busLock_);
    cookie_ = -1;
    return;
  }
  boost::intrusive_ptr<RmqClientInterface> bus;
  {
    boost::unique_lock<boost::shared_mutex> lock(busLock_);
    reconnectTimer_.reset();
    bus = rmqClient_;
    if (state_ == Connected) {
      if (acknowledged_) {
        MPACLIENT_LOG(OZN_INFO).put("[%s] Already connected to mpa, cookie:[%d]\n", appType_.c_str(), cookie_);
        return;
      }
      if (cookie_ > 0) {
        MPACLIENT_LOG(OZN_DEBUG).put("[%s] Already conncted to [%d] but didn't receive RMQ_CLIENT_REGISTRATION_ACK. \n",
                                     appType_.c_str(), cookie_);
        state_ = Disconnected;
        const int32_t old = cookie_;
        lock.unlock();
        if (bus) bus->rmqClientInterface_CloseClient(old);
        lock.lock();
        cookie_ = -1;
      }
    }
  }
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] Connecting to mpa...\n", appType_.c_str());
  const int32_t cookie = bus ? bus->rmqClientInterface_InitNETClient(appId_.c_str(), appType_.c_str(), clientType_,
                                                                     &MpaClient::MpaClientRxCallbackWrapper)
                             : -1;
  const uint64_t connectInterval = ConnectMpaInterval(appType_);
  const uint64_t reconnectWait = ReconnectWaitTime(appType_);
  boost::unique_lock<boost::shared_mutex> lock(busLock_);
  cookie_ = cookie;
  uint64_t delay;
  if (cookie < 0) {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] connecting to mpa return cookie [%d]\n", appType_.c_str(), cookie);
    delay = connectInterval;
  } else {
    state_ = Connected;
    acknowledged_ = false;
    ++*established_;
    MPACLIENT_LOG(OZN_INFO).put("[%s] Connected to mpa, cookie:[%d]\n", appType_.c_str(), cookie);
    if (!ackRequiredForApp(appType_)) return;
    MPACLIENT_LOG(OZN_INFO).put("[%s] need to retry connection since ACK not received ..", appType_.c_str());
    delay = reconnectWait;
  }
  StartWaitMpaTimer(delay);
}

void MpaClient::ConnectMpaStateTrans_Custom() {
  std::lock_guard<std::mutex> connect(connectLock_);
  MPACLIENT_LOG(OZN_INFO).put("Start internal ConnectMpaStateTrans\n");
  const uint64_t connectInterval = ConnectMpaInterval(appType_);
  boost::unique_lock<boost::shared_mutex> lock(busLock_);
  if (state_ == Connected) {
    if (acknowledged_) {
      MPACLIENT_LOG(OZN_INFO).put("[%s] Already connected to mpa, cookie:[%d], no retry required..\n",
                                  appType_.c_str(), cookie_);
      return;
    }
    if (cookie_ > 0) {
      MPACLIENT_LOG(OZN_DEBUG).put(
          "[%s] Already conncted to [%d] but didn't receive RMQ_CLIENT_REGISTRATION_ACK, closing connection.. \n",
          appType_.c_str(), cookie_);
      state_ = Disconnected;
      if (rmqClient_) rmqClient_->rmqClientInterface_CloseClient(cookie_);
      cookie_ = -1;
    }
  }
  netClientInitSettings_t settings{port_, nullptr};
  const int32_t cookie =
      rmqClient_ ? rmqClient_->rmqClientInterface_InitNETClient_Custom(appId_.c_str(), appType_.c_str(), clientType_,
                                                                       nullptr, &MpaClient::MpaClientRxCallbackWrapper,
                                                                       &settings)
                 : -1;
  cookie_ = cookie;
  if (cookie < 0) {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] connecting to mpa return cookie [%d], retrying connection..\n",
                                 appId_.c_str(), cookie);
    StartWaitMpaTimer(connectInterval);
    return;
  }
  state_ = Connected;
  acknowledged_ = false;
  MPACLIENT_LOG(OZN_INFO).put("[%s] Connected to mpa, cookie:[%d], need to retry connection for ACK\n",
                              appType_.c_str(), cookie);
}

void MpaClient::StartWaitMpaTimer(uint64_t microseconds) {
  CancelTimer(reconnectTimer_);
  if (isOznRpcEnabled()) {
    MPACLIENT_LOG(OZN_DEBUG).put("%s ozn-rpc enabled. mpa client won't re-connect with rmqClient.", appType_.c_str());
    return;
  }
  reconnectTimer_ = Schedule(microseconds, [](MpaClient& client) { client.WaitMpaTimeout(); });
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] ScheduleTimer after %lu microseconds\n", appType_.c_str(),
                               static_cast<unsigned long>(microseconds));
}

void MpaClient::WaitMpaTimeout() {
  MPACLIENT_LOG(OZN_DEBUG).put("%s Mpa reconnect timeout", appType_.c_str());
  // A client opened on its own port retries there, not on the default one.
  if (custom_) {
    ConnectMpaStateTrans_Custom();
  } else {
    ConnectMpaStateTrans();
  }
}

void MpaClient::HandleCloseMessage(rmqClientMessage* message) {
  boost::unique_lock<boost::shared_mutex> lock(busLock_);
  MPACLIENT_LOG(OZN_INFO).put("[%s] Got CLIENT CLOSE Message for cookie:[%d], disconnected from MPA\n",
                              appType_.c_str(), message->cookieId);
  acknowledged_ = false;
  if (state_ == Connected) {
    state_ = Disconnected;
  } else {
    MPACLIENT_LOG(OZN_WARNING).put("[%s] Got CLOSE Message in state %d\n", appType_.c_str(), state_);
  }
  cookie_ = -1;
  StartWaitMpaTimer(kCloseReconnectUs);
}

void MpaClient::MpaClientRxCallback(rmqClientMessage* message) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] Received Message from MPA [%d]\n", appType_.c_str(), message->msgType);
  ++*received_;
  if (message->msgType == kRmqClientClose) {
    int32_t mine;
    {
      boost::shared_lock<boost::shared_mutex> lock(busLock_);
      mine = cookie_;
    }
    if (message->cookieId != mine) {
      MPACLIENT_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_COOKIEID_MISMATCH").put(
          "[%s] Message's cookieId [%d] does not match with [%d], ignored\n", appType_.c_str(), message->cookieId,
          mine);
      free(message->recvBuffer);
      message->recvBuffer = nullptr;
      return;
    }
    HandleCloseMessage(message);
  } else {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] Got Message in app_type:[%s]\n", appType_.c_str(),
                                 message->appType ? message->appType : "");
  }
  if (message->amqpRoutingKey) {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] Message Routing Key %s\n", appType_.c_str(), message->amqpRoutingKey);
  }
  if (message->amqpContentType) {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] Message Content Type %s\n", appType_.c_str(), message->amqpContentType);
  }
  if (message->payload) {
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] Message Payload Len %llu\n", appType_.c_str(),
                                 static_cast<unsigned long long>(message->payloadLen));
    LogHexDump("Payload", message->payload, static_cast<uint64_t>(message->payloadLen));
  }
  if (message->msgType == kRmqRegistrationAck) {
    MPACLIENT_LOG(OZN_INFO).put("Received client registration ACK from MPA, sending/receiving messages is enabled\n");
    boost::unique_lock<boost::shared_mutex> lock(busLock_);
    acknowledged_ = true;
    state_ = Connected;
  }
  DeliverToDaemon(message);
  free(message->recvBuffer);
  message->recvBuffer = nullptr;
}

void MpaClient::DeliverToDaemon(rmqClientMessage* message) {
  switch (message->msgType) {
    case kRmqRegistrationAck:
    case kRmqClientPayload:
    case kRmqClientClose:
    case kRmqMpRpcRequest:
    case kRmqMpRpcResponse:
    case kRmqClientRpcResponse:
    case kRmqMpPublish:
      if (callback_) callback_(message);
      return;
    default:
      MPACLIENT_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_UNSUPPORT_MSG").put(
          "[%s] Unrecognized RMQ messageType [%d] from MPA. Disconnect from mpa due to unrecognized message. "
          "CookieId :%d\n",
          appType_.c_str(), message->msgType, message->cookieId);
  }
}

int32_t MpaClient::SendMsg(rmqClientMessage* message) {
  if (isOznRpcEnabled()) {
    const int32_t result = SendMsgViaTnProxy(message, "");
    if (result == 0) ++*sent_;
    return result;
  }
  auto bus = busClient();
  if (!bus) return -1;
  const int32_t result = bus->rmqClientInterface_SendToTOLVEN(message);
  if (result == 0) {
    ++*sent_;
    MPACLIENT_LOG(OZN_DEBUG).put("%s sent message to MPA", appType_.c_str());
    return 0;
  }
  MPACLIENT_LOG(OZN_ERROR).tag("errorCode:MPAERR_MPA_SENDMSG_FAILED").put("%s failed to send message to MPA",
                                                                          appType_.c_str());
  return result;
}

int32_t MpaClient::SendMsg(rmqClientMessage* message, const std::string& vozId) {
  return CanSendViaTnProxy() ? SendMsgViaTnProxy(message, vozId) : -1;
}

void MpaClient::DisconnectMpa() {
  boost::unique_lock<boost::shared_mutex> lock(busLock_);
  if (cookie_ <= 0) return;
  CancelTimer(reconnectTimer_);
  acknowledged_ = false;
  state_ = Disconnected;
  if (rmqClient_) rmqClient_->rmqClientInterface_CloseClient(cookie_);
  cookie_ = -1;
}

void MpaClient::MarkMpaDisconnected() {
  std::lock_guard<std::mutex> connect(connectLock_);
  MPACLIENT_LOG(OZN_INFO).put("[%s] Starting tear-down of MPA client with rmq ", appType_.c_str());
  DisconnectMpa();
  {
    boost::unique_lock<boost::shared_mutex> lock(busLock_);
    cookie_ = -1;
  }
  MPACLIENT_LOG(OZN_INFO).put("[%s] Tear-down of MPA client with rmq complete", appType_.c_str());
  boost::unique_lock<boost::shared_mutex> lock(proxyLock_);
  rpcMode_ = true;
}

void MpaClient::Close() {
  DisconnectMpa();
  HandleClose();
}

void MpaClient::setstate(State state) {
  boost::unique_lock<boost::shared_mutex> lock(busLock_);
  state_ = state;
}

int32_t MpaClient::cookie() const {
  boost::shared_lock<boost::shared_mutex> lock(busLock_);
  return cookie_;
}

int32_t MpaClient::state() const {
  boost::shared_lock<boost::shared_mutex> lock(busLock_);
  return state_;
}

bool MpaClient::acknowledged() const {
  boost::shared_lock<boost::shared_mutex> lock(busLock_);
  return acknowledged_;
}

}  // namespace ozn
