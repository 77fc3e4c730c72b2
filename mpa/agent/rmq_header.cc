#include "mpa/agent/rmq_header.h"

#include <cinttypes>
#include <cstdio>

#include "mpa/agent/format.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/busclient/frame.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

std::string TextOf(const amqp_bytes_t& bytes) {
  return bytes.len > 0 ? std::string(static_cast<const char*>(bytes.bytes), bytes.len) : std::string();
}

std::string Received(const amqp_basic_properties_t& p, uint32_t flag, const amqp_bytes_t& bytes) {
  return (p._flags & flag) != 0 ? TextOf(bytes) : std::string();
}

amqp_bytes_t Bytes(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

}  // namespace

RmqHeader::RmqHeader(const amqp_basic_properties_t& received) : flags_(received._flags) {
  appId_ = Received(received, AMQP_BASIC_APP_ID_FLAG, received.app_id);
  type_ = Received(received, AMQP_BASIC_TYPE_FLAG, received.type);
  replyTo_ = Received(received, AMQP_BASIC_REPLY_TO_FLAG, received.reply_to);
  correlationId_ = Received(received, AMQP_BASIC_CORRELATION_ID_FLAG, received.correlation_id);
  userId_ = Received(received, AMQP_BASIC_USER_ID_FLAG, received.user_id);
  contentType_ = Received(received, AMQP_BASIC_CONTENT_TYPE_FLAG, received.content_type);
  contentEncoding_ = Received(received, AMQP_BASIC_CONTENT_ENCODING_FLAG, received.content_encoding);
  messageId_ = Received(received, AMQP_BASIC_MESSAGE_ID_FLAG, received.message_id);
  deliveryMode_ = received.delivery_mode;
  priority_ = received.priority;
  timestamp_ = received.timestamp;
  if ((received._flags & AMQP_BASIC_HEADERS_FLAG) == 0) return;
  for (int i = 0; i < received.headers.num_entries; ++i) {
    const amqp_table_entry_t& entry = received.headers.entries[i];
    const std::string name = TextOf(entry.key);
    switch (entry.value.kind) {
      case AMQP_FIELD_KIND_UTF8: {
        const std::string value = TextOf(entry.value.value.bytes);
        if (name == "client-id") clientId_ = value;
        else if (name == "client-type") clientType_ = value;
        else if (name == "__TypeId__") typeId_ = value;
        else if (name == "session-id") sessionId_ = value;
        SetHeader(name, value);
        break;
      }
      case AMQP_FIELD_KIND_I64:
        SetHeader(name, static_cast<int64_t>(entry.value.value.i64));
        break;
      case AMQP_FIELD_KIND_I32:
        SetHeader(name, static_cast<int32_t>(entry.value.value.i32));
        break;
      default:
        MPA_LOG(OZN_ERROR).tag("errorCode:MPA107")
            .put("We only support a few customer header type (int32, int64 & string)");
        throw RmqException("Unsupported customer header type: " + name);
    }
  }
}

RmqHeader::RmqHeader(std::string appId, std::string type, std::string replyTo,
                     std::string correlationId, std::string userId, std::string clientId,
                     std::string typeId, std::string clientType, std::string contentType,
                     std::string messageId, std::shared_ptr<BSON> headers,
                     std::string contentEncoding, uint8_t deliveryMode, uint8_t priority,
                     uint64_t timestamp, uint32_t flags)
    : appId_(std::move(appId)),
      type_(std::move(type)),
      replyTo_(std::move(replyTo)),
      correlationId_(std::move(correlationId)),
      userId_(std::move(userId)),
      clientId_(std::move(clientId)),
      clientType_(std::move(clientType)),
      typeId_(std::move(typeId)),
      contentType_(std::move(contentType)),
      contentEncoding_(std::move(contentEncoding)),
      deliveryMode_(deliveryMode),
      priority_(priority),
      timestamp_(timestamp),
      flags_(flags),
      messageId_(std::move(messageId)) {
  SetHeader("client-id", clientId_);
  SetHeader("client-type", clientType_);
  SetHeader("__TypeId__", typeId_);
  if (headers) ParseAmqpHeaders(headers->GetData());
}

bool RmqHeader::ParseAmqpHeaders(const uint8_t* document) {
  if (document == nullptr) return true;
  BsonIterator it(document);
  std::string key;
  for (size_t read = 0; read < kTableEntries; ++read) {
    it.GetNext();
    const int type = it.GetTypeByte();
    if (type == BSON_EOO) break;
    key = it.GetKey();
    if (type == BSON_STRING) {
      const char* value = nullptr;
      it.GetKeyValue(key, value);
      const std::string text = value != nullptr ? value : "";
      if (key == "amqp_TTL") SetExpiration(text);
      else if (key == key::kCorrelationId) SetCorrelationId(text);
      else if (key == key::kReplyTo) SetReplyTo(text);
      else if (key == key::kMsgType) SetType(text);
      else if (key == "__TypeId__") SetTypeId(text);
      else if (key == key::kSessionId) SetSessionId(text);
      else SetHeader(key, text);
    } else if (type == BSON_LONG) {
      int64_t value = 0;
      it.GetKeyValue(key, value);
      MPA_LOG(OZN_DEBUG).put("amqp custom long header. key:%s value:%ld", key.c_str(),
                             static_cast<long>(value));
      SetHeader(key, value);
    } else if (type == BSON_INT) {
      int32_t value = 0;
      it.GetKeyValue(key, value);
      MPA_LOG(OZN_DEBUG).put("amqp custom int header. key:%s value:%d", key.c_str(), value);
      SetHeader(key, value);
    } else {
      MPA_LOG(OZN_DEBUG).put("type:%d not supported as part of amqp headers", type);
    }
  }
  return true;
}

void RmqHeader::SetCorrelationId(const std::string& value) {
  correlationId_ = value;
  flags_ |= kFlagCorrelationId;
}
void RmqHeader::SetReplyTo(const std::string& value) {
  replyTo_ = value;
  flags_ |= kFlagReplyTo;
}
void RmqHeader::SetType(const std::string& value) {
  type_ = value;
  flags_ |= kFlagType;
}
void RmqHeader::SetExpiration(const std::string& value) {
  expiration_ = value;
  flags_ |= kFlagExpiration;
}
void RmqHeader::SetMessageId(const std::string& value) {
  messageId_ = value;
  flags_ |= kFlagMessageId;
}
void RmqHeader::ClearCorrelationId() {
  correlationId_.clear();
  flags_ &= ~kFlagCorrelationId;
}
void RmqHeader::ClearReplyTo() {
  replyTo_.clear();
  flags_ &= ~kFlagReplyTo;
}

bool RmqHeader::PrepareProperties() {
  properties_ = amqp_basic_properties_t{};
  properties_._flags = flags_;
  properties_.content_type = Bytes(contentType_);
  properties_.content_encoding = Bytes(contentEncoding_);
  properties_.correlation_id = Bytes(correlationId_);
  properties_.reply_to = Bytes(replyTo_);
  properties_.expiration = Bytes(expiration_);
  properties_.message_id = Bytes(messageId_);
  properties_.type = Bytes(type_);
  properties_.user_id = Bytes(userId_);
  properties_.app_id = Bytes(appId_);
  properties_.delivery_mode = deliveryMode_;
  properties_.priority = priority_;
  properties_.timestamp = timestamp_;
  properties_.headers = amqp_empty_table;
  SetHeader("client-id", clientId_);
  SetHeader("client-type", clientType_);
  SetHeader("__TypeId__", typeId_);
  SetHeader("session-id", sessionId_);
  return true;
}

const amqp_basic_properties_t* RmqHeader::BuildProperties() {
  PrepareProperties();
  headerTable_ = {};
  if (headers_.size() > kTableEntries) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA107")
        .put("%zu headers do not fit the %zu entries of a message; not sent", headers_.size(),
             kTableEntries);
    return nullptr;
  }
  properties_.headers = amqp_table_t{0, headerTable_.data()};
  for (const auto& [name, value] : headers_) {
    amqp_table_entry_t& entry = headerTable_[properties_.headers.num_entries++];
    entry.key = Bytes(name);
    if (const auto* i32 = std::get_if<int32_t>(&value)) {
      MPA_LOG(OZN_TRACE).put("amqp header type:int. key:%s, entry:%d", name.c_str(), *i32);
      entry.value.kind = AMQP_FIELD_KIND_I32;
      entry.value.value.i32 = *i32;
    } else if (const auto* i64 = std::get_if<int64_t>(&value)) {
      MPA_LOG(OZN_TRACE).put("amqp header type:int64_t. key:%s, entry:%ld", name.c_str(),
                             static_cast<long>(*i64));
      entry.value.kind = AMQP_FIELD_KIND_I64;
      entry.value.value.i64 = *i64;
    } else {
      const std::string& text = std::get<std::string>(value);
      MPA_LOG(OZN_TRACE).put("amqp header type:string. key:%s, entry:%s", name.c_str(), text.c_str());
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = Bytes(text);
    }
  }
  return &properties_;
}

std::shared_ptr<BSON> RmqHeader::HeadersToBson() const {
  auto document = std::make_shared<BSON>();
  for (const auto& [name, value] : headers_) {
    if (const auto* i32 = std::get_if<int32_t>(&value)) {
      MPA_LOG(OZN_TRACE).put("appending bson type:int. key:%s, entry:%d", name.c_str(), *i32);
      document->Append(name, *i32);
    } else if (const auto* i64 = std::get_if<int64_t>(&value)) {
      MPA_LOG(OZN_TRACE).put("appending bson type:int64_t. key:%s, entry:%ld", name.c_str(),
                             static_cast<long>(*i64));
      document->Append(name, *i64);
    } else {
      const std::string& text = std::get<std::string>(value);
      MPA_LOG(OZN_TRACE).put("appending bson type:string. key:%s, entry:%s", name.c_str(), text.c_str());
      document->Append(name, text);
    }
  }
  return document;
}

std::string RmqHeader::ToString() const {
  std::string out = "amqp header:";
  out += Format("[flag : %d]", static_cast<int>(flags_)) + "[app_id : " + appId_ + "][type : " + type_ +
         "][content_type : " + contentType_ + "]" + Format("[delivery mode : %d]", deliveryMode_) +
         Format("[priority : %d]", priority_) + "[encoding : " + contentEncoding_ + "][corr-id : " +
         correlationId_ + "][reply_to : " + replyTo_ + "][user_id : " + userId_ + "][session_id : " +
         sessionId_ + "][message_id : " + messageId_ + "]";
  for (const auto& [name, value] : headers_) {
    if (const auto* i32 = std::get_if<int32_t>(&value)) out += Format("[%s:%d]", name.c_str(), *i32);
    else if (const auto* i64 = std::get_if<int64_t>(&value))
      out += Format("[%s:%lld]", name.c_str(), static_cast<long long>(*i64));
    else out += "[" + name + ":" + std::get<std::string>(value) + "]";
  }
  return out;
}

std::string RmqHeader::Dump() const {
  std::string out;
  auto line = [&out](const std::string& text) {
    MPA_LOG(OZN_DEBUG).put("%s", text.c_str());
    out += text;
  };
  auto text = [](const amqp_bytes_t& b) { return TextOf(b); };
  for (int i = 0; i < properties_.headers.num_entries; ++i) {
    const amqp_table_entry_t& e = properties_.headers.entries[i];
    const std::string name = TextOf(e.key);
    const int kind = e.value.kind;
    switch (e.value.kind) {
      case AMQP_FIELD_KIND_UTF8:
        line(Format(" >> amqp header: %s, %d. (%s)", name.c_str(), kind, text(e.value.value.bytes).c_str()));
        break;
      case AMQP_FIELD_KIND_I64:
        line(Format(" >> amqp header: %s, %d. (%lld)", name.c_str(), kind,
                    static_cast<long long>(e.value.value.i64)));
        break;
      case AMQP_FIELD_KIND_U64:
        line(Format(" >> amqp header: %s, %d. (%llu)", name.c_str(), kind,
                    static_cast<unsigned long long>(e.value.value.u64)));
        break;
      case AMQP_FIELD_KIND_I32:
        line(Format(" >> amqp header: %s, %d. (%d)\n", name.c_str(), kind, e.value.value.i32));
        break;
      case AMQP_FIELD_KIND_U32:
        line(Format(" >> amqp header: %s, %d. (%u)", name.c_str(), kind, e.value.value.u32));
        break;
      default:
        line(Format(" >> amqp header: %s, %d, (unknown data type)", name.c_str(), kind));
    }
  }
  const amqp_basic_properties_t& p = properties_;
  line(" >> amqp props:");
  line(Format(" >>  >> flag: %d", static_cast<int>(p._flags)));
  line(" >>  >> app_id: " + text(p.app_id));
  line(" >>  >> type: " + text(p.type));
  line(" >>  >> content_type: " + text(p.content_type));
  line(Format(" >>  >> delivery mode: %d", p.delivery_mode));
  line(Format(" >>  >> priority: %d", p.priority));
  line(" >>  >> encoding: " + text(p.content_encoding));
  line(" >>  >> corr-id: " + text(p.correlation_id));
  line(" >>  >> reply_to: " + text(p.reply_to));
  line(" >>  >> user_id: " + text(p.user_id));
  line(" >>  >> message_id: " + text(p.message_id));
  return out;
}

std::string RmqHeader::GetMsgId() const { return GenerateMsgId(sessionId_, messageId_); }

}  // namespace OznMpa
