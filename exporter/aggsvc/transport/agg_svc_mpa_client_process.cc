#include <cctype>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/transport/agg_svc_mpa_client.h"
#include "mpa/channel/mpa_client.h"

namespace ozn::exporter {

namespace {
constexpr const char* kProcess = "ProcessRxCallbackMsg";
constexpr auto kReconnectPause = std::chrono::seconds(1);
// A request of length 0 still gets a valid pointer.
constexpr uint8_t kNoPayload[1] = {0};
}  // namespace

void AggSvcMpaClient::DequeueRxCallbackMsg() {
  static constexpr const char* kOp = "DequeueRxCallbackMsg";
  AGG_LOG(OZN_INFO).put("[%s][%s] Started DequeueRxCallbackMsg thread", kOp, application_.c_str());
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    threadState_ = STARTED;
    started_.notify_all();
  }
  AGG_LOG(OZN_DEBUG).put("[%s] Signaled RxThread start completion", "SignalStartCompletion");
  while (running_) {
    std::optional<Copy> copy = queue_.Pop();
    if (!copy) break;
    AGG_LOG(OZN_DEBUG).put("[%s][%s] Dequeued msg from _msgFromMpaQ. Total msgs in queue: %zd", kOp,
                           application_.c_str(), ssize_t(queue_.Size()));
    if (!ProcessRxCallbackMsg(*copy)) {
      AGG_LOG(OZN_WARNING).put("[%s] ProcessRxCallbackMsg failed for app [%s]", kOp, application_.c_str());
    }
  }
  if (!running_) {
    AGG_LOG(OZN_WARNING).put("[%s][%s] DequeueRxCallbackMsg thread interrupted", kOp, application_.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    threadState_ = TERMINATED;
    terminated_.notify_all();
  }
  AGG_LOG(OZN_DEBUG).put("[%s] Signaled RxThread termination", "SignalRxThreadTermination");
  AGG_LOG(OZN_INFO).put("[%s][%s] DequeueRxCallbackMsg thread exiting", kOp, application_.c_str());
}

bool AggSvcMpaClient::ProcessRxCallbackMsg(const Copy& copy) {
  if (!copy) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10055").put("[%s] Received NULL message from MPA\n", kProcess);
    return false;
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s] Invoked process msg cb\n", kProcess, application_.c_str());
  std::shared_ptr<AggSvcReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(receiverMutex_);
    receiver = receiver_.lock();
  }
  if (!receiver) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10060").put("[%s][%s] No AggServiceClient registered: %s\n", kProcess,
                                                     application_.c_str(), "Unable to acquire weak pointer");
    return false;
  }
  LogMessage(*copy);
  bool result = true;
  switch (copy->msgType) {
    case kRmqClientClose:
      AGG_LOG(OZN_INFO).put("[%s][%s] Got RMQ_CLIENT_CLOSE msg for cookieId %d\n", kProcess, application_.c_str(),
                            copy->cookieId);
      HandleCloseMsg(copy->cookieId);
      AGG_LOG(OZN_DEBUG).put("[%s] Completed handling close msg", kProcess);
      break;
    case kRmqRegistrationAck:
      ProcessRegistrationAck(copy, *receiver);
      break;
    case kRmqClientPayload:
    case kRmqMpRpcRequest:
    case kRmqMpRpcResponse:
    case kRmqClientRpcResponse:
    case kRmqMpPublish:
      return ProcessRequest(copy, *receiver);
    default:
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA10006").put("Unrecognized messageType [%d] from MPA\n", int(copy->msgType));
      result = false;
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s] End of ProcessRxCallbackMsg\n", kProcess, application_.c_str());
  return result;
}

void AggSvcMpaClient::ProcessRegistrationAck(const Copy& copy, AggSvcReceiver& receiver) {
  std::shared_ptr<MpaClient> channel;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    channel = channel_;
  }
  const int32_t current = channel ? channel->cookie() : -1;
  if (copy->cookieId != current) {
    AGG_LOG(OZN_WARNING).put("[%s] Received REGISTRATION_ACK with cookieId %d while current cookieId is %d, ignoring\n",
                             application_.c_str(), copy->cookieId, current);
    return;
  }
  AGG_LOG(OZN_INFO).put(
      "[%s] Received REGISTRATION_ACK for cookieId %d, MP major version %d, MP minor version %d, can start sending "
      "messages\n",
      application_.c_str(), copy->cookieId, copy->mpMajorVersion, copy->mpMinorVersion);
  // The library marks the registration acknowledged before it hands the
  // message over.
  receiver.SetMPVersion(uint32_t(copy->mpMajorVersion), uint32_t(copy->mpMinorVersion));
}

bool AggSvcMpaClient::ProcessRequest(const Copy& copy, AggSvcReceiver& receiver) {
  std::shared_ptr<MpaClient> channel;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    channel = channel_;
  }
  if (!channel || !channel->acknowledged()) {
    AGG_LOG(OZN_WARNING).put("[%s] Waiting for REGISTRATION_ACK for cookieId %d, ignoring received message of type: %d\n",
                             application_.c_str(), copy->cookieId, int(copy->msgType));
    return false;
  }
  const AmqpHeaders none;
  const AmqpHeaders& headers = copy->headers ? *copy->headers : none;
  AGG_LOG(OZN_DEBUG).put("In %s typeId: %s, CorrelationId:%s, replyTo:%s", kProcess, headers.typeId.c_str(),
                         headers.correlationId.c_str(), headers.replyTo.c_str());
  MsgMetadata metadata(headers.typeId, headers.correlationId, headers.replyTo);
  const uint8_t* data = copy->payload.empty() ? kNoPayload : copy->payload.data();
  bool result = true;
  try {
    int32_t rc = receiver.ProcessReceivedMessage(data, int32_t(copy->payload.size()), metadata);
    if (rc < 0) {
      AGG_LOG(OZN_DEBUG).put("[%s][%s] Process message failed with error: %d\n", kProcess, application_.c_str(), rc);
      result = false;
    }
  } catch (...) {
    // A vertical or a store that throws loses this request only.
    result = false;
  }
  AGG_LOG(OZN_DEBUG).put("[%s][%s] End of ProcessRxCallbackMsg\n", kProcess, application_.c_str());
  return result;
}

void AggSvcMpaClient::HandleCloseMsg(int32_t cookie) {
  std::shared_ptr<MpaClient> channel;
  {
    std::lock_guard<std::mutex> lock(channelMutex_);
    channel = channel_;
  }
  if (!channel) return;
  const int32_t current = channel->cookie();
  if (cookie != current) {
    AGG_LOG(OZN_WARNING).put("[%s] Message's cookieId %d is not match for client's cookieId %d, ignored",
                             application_.c_str(), cookie, current);
    return;
  }
  AGG_LOG(OZN_DEBUG).put("[%s] Closing client with cookieId %d\n", application_.c_str(), current);
  if (channel->state() == MpaClient::Connected) {
    AGG_LOG(OZN_DEBUG).put("Changed connection state to STATE_INIT\n");
  } else {
    AGG_LOG(OZN_WARNING).put("Got CLOSE Message in state %d\n", channel->state());
  }
  // Drops the connection, the acknowledgement and the cookie together.
  channel->DisconnectMpa();
  if (PauseUnlessStopped(kReconnectPause)) Connect(*channel);
}

void AggSvcMpaClient::LogMessage(const ReceivedMessage& copy) const {
  if (!LogEnabled(OZN_DEBUG)) return;
  AGG_LOG(OZN_DEBUG).put("Received message of type [%d] from MPA for cookieId %d\n", int(copy.msgType),
                         copy.cookieId);
  if (copy.appType) {
    AGG_LOG(OZN_DEBUG).put("Got Message for App Name %s\n", application_.c_str());
  }
  if (copy.routingKey) {
    AGG_LOG(OZN_DEBUG).put("Routing Key %s\n", copy.routingKey->c_str());
  }
  if (copy.contentType) {
    AGG_LOG(OZN_DEBUG).put("Content Type %s\n", copy.contentType->c_str());
  }
  if (!copy.payload.empty()) {
    AGG_LOG(OZN_DEBUG).put("Payload Len %ld\n", long(copy.payload.size()));
    LogHexDump("Payload", copy.payload.data(), copy.payload.size());
  }
}

}  // namespace ozn::exporter
