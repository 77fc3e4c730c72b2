// The properties and headers of one AMQP message: read from a delivered
// message, or chosen by the agent for one it publishes and turned into the
// library's properties record. The record points into this object, so it
// stays valid only while the header lives unchanged.
#pragma once

#include <amqp.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "mpa/busclient/bson_document.h"

namespace OznMpa {

using HeaderValue = std::variant<int32_t, int64_t, std::string>;

// Property-flag bits as AMQP 0-9-1 numbers them.
inline constexpr uint32_t kFlagContentType = AMQP_BASIC_CONTENT_TYPE_FLAG;
inline constexpr uint32_t kFlagCorrelationId = AMQP_BASIC_CORRELATION_ID_FLAG;
inline constexpr uint32_t kFlagReplyTo = AMQP_BASIC_REPLY_TO_FLAG;
inline constexpr uint32_t kFlagExpiration = AMQP_BASIC_EXPIRATION_FLAG;
inline constexpr uint32_t kFlagMessageId = AMQP_BASIC_MESSAGE_ID_FLAG;
inline constexpr uint32_t kFlagType = AMQP_BASIC_TYPE_FLAG;

class RmqHeader {
 public:
  static constexpr size_t kTableEntries = 24;

  // From a delivered message; RmqException on a header of a kind other than
  // text, int32 or int64.
  explicit RmqHeader(const amqp_basic_properties_t& received);
  RmqHeader(std::string appId, std::string type, std::string replyTo, std::string correlationId,
            std::string userId, std::string clientId, std::string typeId, std::string clientType,
            std::string contentType, std::string messageId, std::shared_ptr<BSON> headers,
            std::string contentEncoding, uint8_t deliveryMode, uint8_t priority, uint64_t timestamp,
            uint32_t flags);
  virtual ~RmqHeader() = default;
  RmqHeader(const RmqHeader&) = delete;
  RmqHeader& operator=(const RmqHeader&) = delete;

  // An application's "amqp_headers" document; at most 24 elements are read.
  bool ParseAmqpHeaders(const uint8_t* document);
  void SetCorrelationId(const std::string& value);
  void SetReplyTo(const std::string& value);
  void SetType(const std::string& value);
  void SetExpiration(const std::string& value);
  void SetTypeId(const std::string& value) { typeId_ = value; }
  void SetMessageId(const std::string& value);
  void SetSessionId(const std::string& value) { sessionId_ = value; }
  void ClearCorrelationId();
  void ClearReplyTo();
  void SetHeader(const std::string& name, const HeaderValue& value) { headers_[name] = value; }

  bool PrepareProperties();
  // The record to publish; null (after an ERROR line) when the headers do
  // not fit the 24-entry table.
  const amqp_basic_properties_t* BuildProperties();
  // The custom headers, not finished.
  std::shared_ptr<BSON> HeadersToBson() const;
  std::string ToString() const;
  std::string Dump() const;
  std::string GetMsgId() const;

  const std::string& GetAppId() const { return appId_; }
  const std::string& GetType() const { return type_; }
  const std::string& GetReplyTo() const { return replyTo_; }
  const std::string& GetCorrelationId() const { return correlationId_; }
  const std::string& GetUserId() const { return userId_; }
  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetClientType() const { return clientType_; }
  const std::string& GetTypeId() const { return typeId_; }
  const std::string& GetContentType() const { return contentType_; }
  const std::string& GetContentEncoding() const { return contentEncoding_; }
  const std::string& GetExpiration() const { return expiration_; }
  const std::string& GetMessageId() const { return messageId_; }
  const std::string& GetSessionId() const { return sessionId_; }
  uint8_t GetDeliveryMode() const { return deliveryMode_; }
  uint8_t GetPriority() const { return priority_; }
  uint64_t GetTimestamp() const { return timestamp_; }
  uint32_t GetFlags() const { return flags_; }
  const std::map<std::string, HeaderValue>& GetHeaders() const { return headers_; }

 private:
  amqp_basic_properties_t properties_{};
  std::array<amqp_table_entry_t, kTableEntries> headerTable_{};
  std::string appId_;
  std::string type_;
  std::string replyTo_;
  std::string correlationId_;
  std::string userId_;
  std::string clientId_;
  std::string clientType_;
  std::string typeId_;
  std::string contentType_;
  std::string contentEncoding_;
  uint8_t deliveryMode_ = 0;
  uint8_t priority_ = 0;
  uint64_t timestamp_ = 0;
  uint32_t flags_ = 0;
  std::string expiration_;
  std::string messageId_;
  std::string sessionId_;
  std::map<std::string, HeaderValue> headers_;
};

}  // namespace OznMpa
