#include "mpa/agent/broker_publisher.h"

#include <arpa/inet.h>

#include <atomic>
#include <ctime>
#include <vector>

#include "mpa/agent/app_message.h"
#include "mpa/agent/exceptions.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/rmq_broker.h"
#include "mpa/agent/rmq_connection.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/startup.h"
#include "mpa/busclient/client.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/mpa_log.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {

namespace {

namespace messaging = talvor::ozn::messaging;

constexpr const char* kProtobufContent = "application/protobuf";
constexpr const char* kBsonContent = "application/bson";
constexpr const char* kContentEncoding = "UTF-8";
constexpr uint8_t kDeliveryMode = 1;
constexpr uint8_t kPriority = 0;

constexpr const char* kDiscoveryType = "com.talvor.ozn.messaging.discovery.Request";
constexpr const char* kDiscoveryTypeId = "com.talvor.ozn.messaging.DiscoveryRequestMsg";
constexpr const char* kPingType = "com.talvor.ozn.messaging.ping.PingResponse";
constexpr const char* kPingTypeId = "com.talvor.ozn.messaging.PingResponseMsg";
constexpr const char* kHeartbeatTypeId = "com.talvor.ozn.messaging.HeartbeatResponseMsg";
constexpr const char* kAppInitType = "com.talvor.ozn.messaging.appinit.AppInitMsg";
constexpr const char* kAppInitAckType = "com.talvor.ozn.messaging.appinit.AppInitConfigAckMsg";
constexpr const char* kAppInstance = "ozn";

const char* const kKnownClientTypes[] = {"kyt-hv", "kyt-edge", "kyt-vur", "kyt-vur-mpa", "kyt-mp", "kyt-mp-mpa"};

// A zero-filled buffer of exactly the message's serialised size.
std::vector<uint8_t> Serialise(const google::protobuf::MessageLite& message) {
  std::vector<uint8_t> bytes(message.ByteSizeLong(), 0);
  if (!bytes.empty()) message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

bool Refuse(const char* tag, const std::string& text) {
  MPA_LOG(OZN_ERROR).tag(tag).put("%s", text.c_str());
  return false;
}

// The tag the unknown-vertical lines carry: the sentinel in quotes.
const std::string kUnknownVerticalTag = std::string("errorCode:MPA\"") + kInvalidRoutingKey + "\"";

}  // namespace

RmqClient::RmqClient(const std::shared_ptr<MpaConfig>& configuration, std::weak_ptr<RmqInfo> rmqInfo)
    : rmqInfo_(std::move(rmqInfo)) {
  const std::shared_ptr<MpaConfig> config = LockOrThrow(std::weak_ptr<MpaConfig>(configuration));
  const std::string configured = config->GetClientType();
  for (const char* known : kKnownClientTypes) {
    if (configured == known) clientType_ = configured;
  }
}

bool RmqClient::Start(std::shared_ptr<RmqConnection> connection, std::weak_ptr<FE>) {
  if (!connection) throw RmqConnectionException("null connection");
  std::lock_guard<std::mutex> lock(stateLock_);
  state_ = 1;
  std::lock_guard<std::mutex> connectionLock(connectionLock_);
  connection_ = std::move(connection);
  return true;
}

bool RmqClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (state_ != 1) return true;
    state_ = 2;
  }
  const std::shared_ptr<RmqConnection> connection = GetConnection();
  if (!connection) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA113").put("Invalid connection during KillConnection");
    return false;
  }
  try {
    MPA_LOG(OZN_INFO).put("Force kill rm client connection.");
    return connection->ForceShutdown() == 0;
  } catch (const RmqException& e) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA101").put("Unable to kill RmqClient connection. %s", e.what());
    return false;
  }
}

bool RmqClient::IsRunning() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return state_ == 1;
}

bool RmqClient::IsStopped() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return state_ == 2;
}

std::shared_ptr<RmqConnection> RmqClient::GetConnection() {
  std::lock_guard<std::mutex> lock(connectionLock_);
  return connection_;
}

std::shared_ptr<RmqConnection> RmqClient::ConnectionOrThrow() {
  std::shared_ptr<RmqConnection> connection = GetConnection();
  if (!connection) throw RmqConnectionException("Invalid Connection");
  return connection;
}

bool RmqClient::CancelQueue(const std::string& consumerTag) {
  return ConnectionOrThrow()->CancelQueue(consumerTag) == 0;
}

bool RmqClient::DeclareQueue(const std::string& queue) {
  return ConnectionOrThrow()->DeclareAndConsumeQueue(queue) == 0;
}

bool RmqClient::BindTopic(const std::string& queue, const std::string& exchange, const std::string& topic) {
  return ConnectionOrThrow()->BindTopic(queue, exchange, topic) == 0;
}

bool RmqClient::UnbindTopic(const std::string& queue, const std::string& exchange, const std::string& topic) {
  return ConnectionOrThrow()->UnbindTopic(queue, exchange, topic) == 0;
}

std::unique_ptr<RmqHeader> RmqClient::NewHeader(const RmqInfo& info, const std::string& appId,
                                                const std::string& type, const std::string& typeId,
                                                const std::string& replyTo, const std::string& correlationId,
                                                const std::string& messageId, const std::string& contentType) {
  return std::make_unique<RmqHeader>(appId, type, replyTo, correlationId, info.accountName, info.clientId, typeId,
                                     clientType_, contentType, messageId, nullptr, kContentEncoding, kDeliveryMode,
                                     kPriority, static_cast<uint64_t>(std::time(nullptr)), kPublishFlags);
}

void RmqClient::AddApplicationHeaders(RmqHeader& header, const AppMessage& message) {
  header.SetHeader("application", message.GetAppName());
  header.ParseAmqpHeaders(message.GetHeaders());
  header.SetSessionId(message.GetSessionId());
}

int RmqClient::SendMessage(const std::string& exchange, const std::string& routingKey, RmqHeader& header,
                           uint64_t length, const uint8_t* body) {
  const std::shared_ptr<RmqConnection> connection = ConnectionOrThrow();
  const int status = connection->BasicPublish(exchange, routingKey, header, length, body);
  if (status != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA122")
        .put("[%s] Failed to publish message to broker, err: %d", "SendMessage", status);
    connection->OnPublishFailure();
  }
  return status;
}

bool RmqClient::SendDiscoveryRequest(const std::string& exchange, const std::string& routingKey,
                                     const std::shared_ptr<BlacklistTable>& blacklist,
                                     const std::string& replyQueue) {
  ConnectionOrThrow();
  const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
  const std::string correlationId = AmqpUtil::GetNextCorrId(kInternalAppId, kAppInstance, info->clientId, "mpa");
  std::unique_ptr<RmqHeader> header = NewHeader(*info, kInternalAppId, kDiscoveryType, kDiscoveryTypeId, replyQueue,
                                                correlationId, kUnknownMsgId, kProtobufContent);
  if (header->BuildProperties() != nullptr && ozn::LogEnabled(ozn::OZN_DEBUG)) header->Dump();

  messaging::DiscoveryRequestMsg request;
  talvor::ozn::ProductVersionMsg* version = request.mutable_product_version();
  version->set_major(kMpaMajor);
  version->set_minor(kMpaMinor);
  version->set_maintenance(kMpaRelease);
  version->set_patch(kMpaPatch);
  version->set_suffix(kMpaQualifier);
  version->set_build_number(static_cast<uint32_t>(gOznBuildNumber));
  if (blacklist) {
    uint32_t cursor = blacklist->FirstIndex();
    while (const std::shared_ptr<BlacklistEntry> entry = blacklist->Next(cursor)) {
      in_addr address{};
      const int parsed = ::inet_pton(AF_INET, entry->GetHost().c_str(), &address);
      if (parsed != 1) {
        MPA_LOG(OZN_ERROR).tag("errorCode:MPA113")
            .put("Error while converting broker IP from string to integer. Err code: %d; IP Address: %s ", parsed,
                 entry->GetHost().c_str());
        throw RmqConnectionException("Unable to add blacklist to discovery message");
      }
      request.add_excluded_brokers()->add_ip_addresses()->set_ipv4(ntohl(address.s_addr));
      MPA_LOG(OZN_INFO).put("Added blacklisted broker %s to discovery message", entry->GetHost().c_str());
    }
  }
  const std::vector<uint8_t> body = Serialise(request);
  MPA_LOG(OZN_DEBUG).put("publishing discovery message with routing key:%s at exchange: %s", routingKey.c_str(),
                         exchange.c_str());
  if (SendMessage(exchange, routingKey, *header, body.size(), body.data()) != 0) {
    throw RmqConnectionException("Unable to Publish Discovery request");
  }
  return true;
}

bool RmqClient::SendPingResponse(const std::string& exchange, const std::string& replyTo,
                                 const std::string& correlationId) {
  MPA_LOG(OZN_DEBUG).put("Got ping message. replyToQ: %s corrId: %s", replyTo.c_str(), correlationId.c_str());
  MPA_LOG(OZN_DEBUG).put("Send ping reply");
  const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
  std::unique_ptr<RmqHeader> header =
      NewHeader(*info, kInternalAppId, kPingType, kPingTypeId, "", correlationId, kUnknownMsgId, kProtobufContent);
  if (SendMessage(exchange, replyTo, *header, 0, nullptr) != 0) {
    throw RmqConnectionException("Unable to SendPingReply");
  }
  return true;
}

bool RmqClient::SendHeartbeatResponse(const std::string& exchange, const std::string& routingKey,
                                      uint64_t heartbeatId, const std::string& sessionId) {
  const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
  std::unique_ptr<RmqHeader> header = NewHeader(*info, kInternalAppId, kHeartbeatResponseType, kHeartbeatTypeId,
                                                "", "", kUnknownMsgId, kProtobufContent);
  header->ClearCorrelationId();
  header->ClearReplyTo();
  messaging::HeartbeatResponseMsg response;
  MPA_LOG(OZN_TRACE).put("Setting heartbeat id %lu", static_cast<unsigned long>(heartbeatId));
  response.set_heartbeat_id(heartbeatId);
  MPA_LOG(OZN_TRACE).put("Setting session id %s", sessionId.c_str());
  response.set_session_id(sessionId);
  const std::vector<uint8_t> body = Serialise(response);
  if (SendMessage(exchange, routingKey, *header, body.size(), body.data()) != 0) {
    throw RmqConnectionException("Unable to send heartbeat request");
  }
  return true;
}

bool RmqClient::SendAppRegistration(const std::shared_ptr<AppMessage>& message) {
  const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
  const std::string& name = message->GetAppName();
  const std::string routingKey = info->GetVerticalQueue(name, 0);
  if (routingKey == kInvalidRoutingKey) {
    MPA_LOG(OZN_WARNING).put("App (%s) is not registered by management plane. skip registration", name.c_str());
    return false;
  }
  const std::string correlationId = AmqpUtil::GetNextCorrId(name, kAppInstance, info->clientId, "mpa");
  std::unique_ptr<RmqHeader> header = NewHeader(*info, name, kAppInitType, kAppInitType, info->clientQueue0,
                                                correlationId, message->GetSeqId(), kProtobufContent);
  AddApplicationHeaders(*header, *message);
  messaging::appinit::AppInitMsg registration;
  registration.set_application_instance(kAppInstance);
  const std::vector<uint8_t> body = Serialise(registration);
  if (SendMessage("", routingKey, *header, body.size(), body.data()) != 0) {
    throw RmqConnectionException("Unable to send registration request");
  }
  return true;
}

bool RmqClient::SendAppInitConfigAck(const std::string& appName, const std::string& exchange,
                                     const std::string& routingKey, const std::string& correlationId,
                                     const std::string& sessionId, bool succeeded, const std::string& errorText) {
  const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
  std::unique_ptr<RmqHeader> header = NewHeader(*info, appName, kAppInitAckType, kAppInitAckType, "", correlationId,
                                                GenerateSeqId(), kProtobufContent);
  header->SetSessionId(sessionId);
  messaging::appinit::AppInitConfigAckMsg ack;
  ack.set_succeeded(succeeded);
  ack.set_error_string(errorText);
  const std::vector<uint8_t> body = Serialise(ack);
  if (SendMessage(exchange, routingKey, *header, body.size(), body.data()) != 0) {
    throw RmqConnectionException("Unable to send AppInitConfigAck");
  }
  return true;
}

bool RmqClient::SendAppMessage(const std::shared_ptr<AppMessage>& message) {
  const std::shared_ptr<RmqInfo> info = LockOrThrow(rmqInfo_);
  std::string exchange;
  std::string routingKey = message->GetRoutingKey();
  const std::string contentType = message->GetContentType().empty() ? kBsonContent : message->GetContentType();
  std::unique_ptr<RmqHeader> header = NewHeader(*info, message->GetAppName(), "", "", "", "", message->GetSeqId(),
                                                contentType);
  AddApplicationHeaders(*header, *message);
  if (!RouteOutbound(message->GetType(), message->GetAppName(), *info, exchange, routingKey, *header)) return false;
  MPA_LOG(OZN_DEBUG).put("Sending message:%s to mp at routing key: %s (ex: %s)",
                         RmqClientMessageTypeName(message->GetType()), routingKey.c_str(),
                         exchange.empty() ? "default" : exchange.c_str());
  if (SendMessage(exchange, routingKey, *header, static_cast<uint64_t>(message->GetPayloadLen()),
                  message->GetPayload()) != 0) {
    throw RmqConnectionException("Unable to send app data to broker");
  }
  MPA_LOG(OZN_INFO).put("[%s] Sent message id: %s client: %s type: %s", "SendAppMessage",
                        message->GetMsgId().c_str(), message->GetAppName().c_str(), header->GetType().c_str());
  MPA_LOG(OZN_DEBUG).put("Successfully sent app data to broker");
  return true;
}

bool RmqClient::RouteOutbound(int32_t type, const std::string& appName, const RmqInfo& rmqInfo,
                              std::string& exchange, std::string& routingKey, RmqHeader& header) {
  switch (type) {
    case RMQ_TOLVEN_PAYLOAD:
      routingKey = rmqInfo.GetVerticalQueue(appName, 0);
      if (routingKey == kInvalidRoutingKey) {
        return Refuse(kUnknownVerticalTag.c_str(),
                      "For RMQ_TOLVEN_PAYLOAD: fail to queue for app (" + appName + "). Fail to publish message");
      }
      return true;
    case RMQ_CLIENT_RPC_REQUEST:
      if (header.GetCorrelationId().empty()) {
        return Refuse("errorCode:MPA113", "Response for MP RPC must contain correlation id");
      }
      header.SetReplyTo(rmqInfo.clientQueue0);
      if (!routingKey.empty()) {
        MPA_LOG(OZN_WARNING).put("MessageType %s with specific routing key %s is not supported",
                                 "RMQ_CLIENT_RPC_REQUEST", routingKey.c_str());
        return true;
      }
      routingKey = rmqInfo.GetVerticalQueue(appName, 0);
      if (routingKey == kInvalidRoutingKey) {
        return Refuse(kUnknownVerticalTag.c_str(), "Unable to find rk for app (" + appName + ")");
      }
      return true;
    case RMQ_CLIENT_RPC_RESPONSE:
      if (header.GetCorrelationId().empty()) {
        return Refuse("errorCode:MPA113", "Response for MP RPC must contain correlation id");
      }
      if (!header.GetReplyTo().empty()) {
        return Refuse("errorCode:MPA113", "Response for MP RPC cannot contain reply to queue");
      }
      return true;
    case RMQ_CLIENT_PUBLISH:
      exchange = rmqInfo.clientExchange;
      return true;
    default:
      return Refuse("errorCode:MPA113",
                    std::string("Unsupported outbound message type: ") + RmqClientMessageTypeName(type));
  }
}

}  // namespace OznMpa

std::string AmqpUtil::GetNextCorrId(const std::string& a, const std::string& b, const std::string& c,
                                    const std::string& d) {
  static std::atomic<uint32_t> counter{0};
  return a + "-" + b + "-" + c + "-" + d + "-" + std::to_string(counter.fetch_add(1));
}
