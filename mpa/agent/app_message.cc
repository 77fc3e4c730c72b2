/*
 * Turns one received frame, a BSON document, into the fields by which the agent routes a message.
 * The constructor runs ParseFields over the document and then, except for a registration request,
 * ParseHeaders over the embedded headers. Text is copied out, but headers_ and payload_ point into
 * the frame, which frame_ keeps alive for them. A frame that fails to parse throws, so no
 * half-read object comes into being; IsValid is a further check that the constructor does not
 * make.
 */
#include "mpa/agent/app_message.h"

#include <endian.h>

#include <cstring>

#include "mpa/agent/exceptions.h"
#include "mpa/busclient/bson_document.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

// Building a std::string from a null pointer is undefined, so an absent element becomes an empty
// string here.
std::string Text(const char* value) { return value != nullptr ? value : ""; }

// Length, then the closing zero byte.
constexpr size_t kEmptyDocumentSize = 5;

}  // namespace

AppMessage::AppMessage(std::shared_ptr<LVBuffer> frame) : frame_(std::move(frame)) {
  rmqClientMessage record{};
  // An incomplete frame is treated like a missing one: document stays null, ParseFields returns
  // false and the constructor throws.
  const uint8_t* document = frame_ && frame_->IsFillComplete() ? frame_->GetVBuffer() : nullptr;
  const size_t size = document != nullptr ? frame_->MaxLength() : 0;
  if (!ParseFields(record, sessionId_, seqId_, document, size)) {
    throw AppMessageException("Unable to parse buffer into valid bson");
  }
  appName_ = Text(record.appType);
  type_ = static_cast<int32_t>(record.msgType);
  headers_ = static_cast<const uint8_t*>(record.amqpHeaders);
  // A registration ends here, so its routing key, content type, header texts and payload keep
  // their initial values even if the frame carried them.
  if (type_ == RMQ_CLIENT_REGISTRATION_REQUEST) return;
  routingKey_ = Text(record.amqpRoutingKey);
  contentType_ = Text(record.amqpContentType);
  if (!ParseHeaders(headers_, correlationId_, replyTo_, typeId_)) {
    throw AppMessageException("Unable to parse header bson buffer");
  }
  payloadLen_ = record.payloadLen;
  payload_ = record.payload;
}

bool AppMessage::ParseFields(rmqClientMessage& record, std::string& sessionId, std::string& seqId,
                             const uint8_t* document, size_t size) {
  if (document == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA102").put("Null bson buffer");
    return false;
  }
  // The document must fill the frame exactly: a length of its own that
  // says otherwise is a peer out of step, not a short document.
  int32_t stated = 0;
  // Copied because the buffer need not be aligned for an int32_t. With fewer than 4 bytes stated
  // stays 0, and the size test below refuses the frame. BSON lengths are little-endian: the bytes
  // 2A 00 00 00 state 42, so the frame must hold exactly 42 bytes.
  if (size >= sizeof stated) std::memcpy(&stated, document, sizeof stated);
  if (size < kEmptyDocumentSize || static_cast<uint32_t>(le32toh(stated)) != size) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA102")
        .put("Document length %d is not the frame's %zu bytes", le32toh(stated), size);
    return false;
  }
  BsonIterator it(document, size);
  std::string key;
  int64_t declaredLen = 0;
  uint32_t payloadBytes = 0;
  for (MpaBsonType type = it.GetNext(); type != MPA_BSON_EOO; type = it.GetNext()) {
    // Key and type must both match. A message type sent as a string, for example, is passed over
    // and leaves msgType at 0.
    if (type == MPA_BSON_STRING) {
      const char* value = nullptr;
      it.GetKeyValue(key, value);
      // The cast only fits the record's non-const fields; the text still belongs to the frame and
      // is not written to.
      char* text = const_cast<char*>(value);
      if (key == key::kAppType) record.appType = text;
      else if (key == key::kContentType) record.amqpContentType = text;
      else if (key == key::kRoutingKey) record.amqpRoutingKey = text;
      else if (key == key::kSessionId) sessionId = Text(value);
      else if (key == key::kMessageId) seqId = Text(value);
    } else if (type == MPA_BSON_LONG) {
      int64_t value = 0;
      it.GetKeyValue(key, value);
      if (key == key::kPayloadLen) declaredLen = value;
      else if (key == key::kMsgType) record.msgType = static_cast<uint32_t>(value);
    } else if (type == MPA_BSON_OBJECT && it.GetKey() == key::kHeaders) {
      bson view;
      it.GetKeyValue(key, &view);
      record.amqpHeaders = const_cast<uint8_t*>(bson_data(&view));
    } else if (type == MPA_BSON_BINARY && it.GetKey() == key::kPayload) {
      const uint8_t* data = nullptr;
      it.GetKeyValue(key, data, payloadBytes);
      record.payload = const_cast<uint8_t*>(data);
    }
  }
  // The element's own length is what can be read.
  record.payloadLen = record.payload != nullptr ? payloadBytes : 0;
  // A length other than the payload's own would send the publisher past it
  // or cut it short.
  if (record.payload != nullptr && declaredLen != record.payloadLen) {
    // A 120-byte payload declared as 100 is refused, and so is one with no declared length, which
    // counts as 0. Without a payload element the declared length is ignored.
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA102")
        .put("payload_len %lld differs from the %lld bytes of the payload",
             static_cast<long long>(declaredLen), static_cast<long long>(record.payloadLen));
    return false;
  }
  return true;
}

bool AppMessage::ParseHeaders(const uint8_t* headers, std::string& correlationId,
                              std::string& replyTo, std::string& typeId) {
  // Every message other than a registration therefore needs a headers document, though an empty
  // one will do: the three texts then stay empty.
  if (headers == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA102").put("Null bson header buffer");
    return false;
  }
  // An embedded document found by the walk lies inside the frame already.
  BsonIterator it(headers);
  std::string key;
  for (MpaBsonType type = it.GetNext(); type != MPA_BSON_EOO; type = it.GetNext()) {
    // Headers of other types are legal and skipped without an error.
    if (type != MPA_BSON_STRING) continue;
    const char* value = nullptr;
    it.GetKeyValue(key, value);
    if (key == key::kCorrelationId) correlationId = Text(value);
    else if (key == key::kReplyTo) replyTo = Text(value);
    else if (key == "__TypeId__") typeId = Text(value);
  }
  return true;
}

std::string AppMessage::ToString() const {
  // The payload appears only by its length, so its content stays out of the text.
  return "[app name : " + appName_ + "][type : " + std::to_string(type_) + "][content_type : " +
         contentType_ + "][routing key : " + routingKey_ + "][corr-id : " + correlationId_ +
         "][reply_to : " + replyTo_ + "][payloadLen : " + std::to_string(payloadLen_) +
         "][sessionId: " + sessionId_ + "][seqId: " + seqId_ + "]";
}

bool AppMessage::IsValid() const {
  if (appName_.empty()) return false;
  // Registrations are exempt because the constructor returns before it reads their content type.
  if (type_ != RMQ_CLIENT_REGISTRATION_REQUEST && contentType_.empty()) return false;
  return payload_ == nullptr || payloadLen_ >= 0;
}

}  // namespace OznMpa
