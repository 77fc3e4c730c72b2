#include "mpa/agent/rmq_message.h"

#include <algorithm>

#include "mpa/busclient/frame.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

RmqMessage::RmqMessage(std::string exchange, uint64_t deliveryTag, std::string routingKey,
                       std::shared_ptr<RmqHeader> header, std::shared_ptr<RmqBody> body)
    : exchange_(std::move(exchange)),
      deliveryTag_(deliveryTag),
      routingKey_(std::move(routingKey)),
      header_(std::move(header)),
      body_(std::move(body)) {}

int32_t RmqMessage::GetMessageType(const std::vector<std::string>& topics) const {
  const bool hasReplyTo = !GetReplyTo().empty();
  if (!GetCorrelationId().empty()) return hasReplyTo ? RMQ_MP_RPC_REQUEST : RMQ_MP_RPC_RESPONSE;
  const bool isTopic = std::find(topics.begin(), topics.end(), routingKey_) != topics.end();
  return isTopic ? RMQ_MP_PUBLISH : RMQ_CLIENT_PAYLOAD;
}

std::shared_ptr<BSON> RmqMessage::ToAppBson(const std::vector<std::string>& topics) const {
  auto document = std::make_shared<BSON>();
  document->Append(key::kMsgType, static_cast<int64_t>(GetMessageType(topics)));
  document->Append(key::kAppType, header_->GetAppId());
  document->Append(key::kAppId, kOznAppId);
  document->Append(key::kCorrelationId, GetCorrelationId());
  document->Append(key::kReplyTo, GetReplyTo());
  std::shared_ptr<BSON> headers = header_->HeadersToBson();
  headers->Append("client-id", header_->GetClientId());
  headers->Append("client-type", header_->GetClientType());
  headers->Append("__TypeId__", header_->GetTypeId());
  headers->Append(key::kCorrelationId, GetCorrelationId());
  headers->Append(key::kReplyTo, GetReplyTo());
  headers->Append(key::kMessageId, header_->GetMessageId());
  headers->Done();
  document->Append(key::kHeaders, *headers);
  document->Append(key::kRoutingKey, routingKey_);
  document->Append(key::kContentType, GetContentType());
  const uint64_t size = GetBodySize();
  document->Append(key::kPayloadLen, static_cast<int64_t>(size));
  document->Append(key::kPayload, body_ ? body_->GetData() : nullptr, static_cast<size_t>(size));
  document->Done();
  return document;
}

std::shared_ptr<BSON> RmqMessage::ToRegistrationAckBson(uint64_t managerVersion) const {
  auto document = std::make_shared<BSON>();
  document->Append(key::kMsgType, static_cast<int64_t>(RMQ_CLIENT_REGISTRATION_ACK));
  document->Append(key::kAppType, header_->GetAppId());
  document->Append(key::kAppId, kOznAppId);
  std::shared_ptr<BSON> headers = header_->HeadersToBson();
  headers->Append(key::kMessageId, header_->GetMessageId());
  headers->Done();
  document->Append(key::kHeaders, *headers);
  document->Append(key::kMpVersion, static_cast<int64_t>(managerVersion));
  document->Done();
  return document;
}

std::string RmqMessage::ToString() const {
  return (header_ ? header_->ToString() : std::string("null header")) + " (size: " +
         std::to_string(GetBodySize()) + ")";
}

std::string RmqMessage::Dump() const {
  const std::string text = (header_ ? header_->Dump() : std::string("null header")) + " (size: " +
                           std::to_string(GetBodySize()) + ")";
  MPA_LOG(OZN_DEBUG).put("%s", text.c_str());
  return text;
}

std::string RmqMessage::GetMsgId() const {
  return header_ ? header_->GetMsgId() : GenerateMsgId("", "");
}

}  // namespace OznMpa
