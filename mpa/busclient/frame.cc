/*
 * Builds the BSON documents a client sends, puts the length prefix before them and decodes the
 * documents it receives. The two builders append their fields in a fixed order and finish the
 * document; the registration builder throws on a failed append, while the application message
 * builder logs it and returns a code. WriteFrame then lays a finished document out behind its
 * prefix. In the other direction DecodeDocument checks the outer length and end, walks the
 * elements and passes each to a helper for its type, which fills the record with pointers rather
 * than copies. The record is therefore good only while the received buffer is.
 */
#include "mpa/busclient/frame.h"

#include <endian.h>

#include <cstring>
#include <string_view>

#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

void AppendOrThrow(int result, const char* text) {
  if (result != BSON_RESULT_OK) throw BsonException(text);
}

// Copied out because the document may start at any alignment. The caller must have made sure that
// four bytes are there.
int32_t StatedLength(const uint8_t* document) {
  uint32_t length = 0;
  std::memcpy(&length, document, sizeof length);
  return static_cast<int32_t>(le32toh(length));
}

// Appends one field of an application message; a failure is logged under
// `tag` with `what`.
bool Appended(int result, const char* prefix, const char* tag, const char* what, int& failure) {
  if (result == BSON_RESULT_OK) return true;
  MPA_LOG(OZN_ERROR).tag(tag).put("%sFailed in appending bson %s", prefix, what);
  // Written on failure only, so in a chain of appends it holds the code of the first one that
  // failed.
  failure = result;
  return false;
}

// `name` is set to a view of the element's key.
void DecodeString(const BsonIterator& it, std::string_view& name, rmqClientMessage& record,
                  const char* prefix) {
  const char* value = nullptr;
  if (it.GetKeyValue(name, value) != BSON_RESULT_OK || value == nullptr) {
    throw BsonException("MpaLibClient: Getting string value from BSON failed.");
  }
  // The record's fields are not const, hence the cast; no copy is made.
  char* text = const_cast<char*>(value);
  if (name == key::kAppType) {
    record.appType = text;
  } else if (name == key::kAppId) {
    record.appId = text;
  } else if (name == key::kContentType) {
    record.amqpContentType = text;
  } else if (name == key::kRoutingKey) {
    record.amqpRoutingKey = text;
  } else if (name != key::kCorrelationId && name != key::kReplyTo) {
    // Correlation id and reply-to are known keys that the record does not take up, so they pass
    // without this warning.
    MPA_LOG(OZN_WARNING).put("%sUnsupported string key:%.*s and value:%s in BSON, ignoring", prefix,
                             static_cast<int>(name.size()), name.data(), value);
  }
}

// True when it was the stated payload length.
bool DecodeLong(const BsonIterator& it, std::string_view& name, rmqClientMessage& record,
                const char* prefix) {
  int64_t value = 0;
  if (it.GetKeyValue(name, value) != BSON_RESULT_OK) {
    throw BsonException("MpaLibClient: Getting long value from BSON failed.");
  }
  // The shift and mask below work on unsigned bits, so a negative value brings no sign bits into
  // the halves.
  const uint64_t bits = static_cast<uint64_t>(value);
  if (name == key::kPayloadLen) {
    // Provisional: DecodeDocument compares it with the real payload once all elements are read,
    // since either may come first.
    record.payloadLen = value;
    return true;
  }
  if (name == key::kMsgType) {
    record.msgType = static_cast<uint32_t>(bits);
  } else if (name == key::kMpVersion) {
    // Both halves travel in one int64: 0x0000000200000005 gives major 2 and minor 5.
    record.mpMajorVersion = static_cast<int32_t>(bits >> 32);
    record.mpMinorVersion = static_cast<int32_t>(bits & 0xffffffffu);
  } else {
    MPA_LOG(OZN_WARNING).put("%sUnsupported long Key %.*s and value %ld in BSON, ignoring.\n", prefix,
                             static_cast<int>(name.size()), name.data(), static_cast<long>(value));
  }
  return false;
}

void DecodeObject(const BsonIterator& it, std::string_view& name, rmqClientMessage& record,
                  const char* prefix) {
  bson view;
  if (it.GetKeyValue(name, &view) != BSON_RESULT_OK) {
    throw BsonException("MpaLibClient: Getting BSON value from BSON failed.");
  }
  if (name == key::kHeaders) {
    // What is kept is the address of the embedded document's bytes, not of the local view, which
    // ends with this function.
    record.amqpHeaders = const_cast<uint8_t*>(bson_data(&view));
  } else {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA108")
        .put("%sUnsupported Key %.*s of type BSON, ignoring.\n", prefix, static_cast<int>(name.size()),
             name.data());
  }
}

// Returns the binary element's length when it is the payload.
void DecodeBinary(const BsonIterator& it, std::string_view& name, rmqClientMessage& record,
                  const char* prefix, int64_t& payloadBytes) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (it.GetKeyValue(name, data, length) != BSON_RESULT_OK) {
    throw BsonException("MpaLibClient: Getting Binary value from BSON failed.");
  }
  if (name == key::kPayload) {
    record.payload = const_cast<uint8_t*>(data);
    // Kept apart from record.payloadLen so that a stated length arriving later cannot overwrite
    // the measured one.
    payloadBytes = length;
  } else {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA108")
        .put("%sUnexpected Key = %.*s of Raw type and len %zu.\n", prefix, static_cast<int>(name.size()),
             name.data(), static_cast<size_t>(length));
  }
}

// The keys of the documents built here, made into strings once so that no
// append makes a temporary copy of one.
struct BuildKeys {
  const std::string msgType{key::kMsgType};
  const std::string appType{key::kAppType};
  const std::string appId{key::kAppId};
  const std::string headers{key::kHeaders};
  const std::string contentType{key::kContentType};
  const std::string routingKey{key::kRoutingKey};
  const std::string payload{key::kPayload};
  const std::string payloadLen{key::kPayloadLen};
  const std::string messageId{key::kMessageId};
  const std::string sessionId{key::kSessionId};
};

const BuildKeys& Keys() {
  // Made on the first call; the language guarantees that threads arriving together still build it
  // once.
  static const BuildKeys keys;
  return keys;
}

}  // namespace

std::string GenerateMsgId(const std::string& sessionId, const std::string& seqId) {
  return (sessionId.empty() ? std::string(kNullSession) : sessionId) + ":" +
         (seqId.empty() ? std::string(kNullSeq) : seqId);
}

// Any failed append leaves by exception, so a returned document is complete. Null headers are
// simply left out.
BSON BuildRegistrationDocument(int32_t msgType, const std::string& appType, const bson* headers,
                               const std::string& seqId, const std::string& sessionId) {
  const BuildKeys& keys = Keys();
  BSON document;
  // Widened because the message type travels as an int64; DecodeLong would not be called for a
  // 32-bit element.
  AppendOrThrow(document.Append(keys.msgType, static_cast<int64_t>(msgType)),
                "BSON exception while appending message type.");
  AppendOrThrow(document.Append(keys.appType, appType), "BSON exception while appending apptype.");
  // A string here, whereas application messages carry the boolean true under the same key.
  AppendOrThrow(document.Append(keys.appId, kOznAppId), "BSON exception while appending app id.");
  if (headers != nullptr) {
    AppendOrThrow(document.Append(keys.headers, headers),
                  "BSON exception while appending custom headers.");
  }
  AppendOrThrow(document.Append(keys.messageId, seqId), "BSON exception while appending seq Id.");
  AppendOrThrow(document.Append(keys.sessionId, sessionId), "BSON exception while appending seq Id.");
  // SendBSON refuses a document that has not been finished.
  document.Done();
  return document;
}

// Every early return leaves `out` unfinished and partly filled, so it must not be sent or built
// into again. Content type and routing key are required; headers and payload are optional.
int BuildAppMessageDocument(const rmqClientMessage& message, const std::string& appType,
                            const std::string& seqId, const std::string& sessionId,
                            const char* prefix, BSON& out) {
  const BuildKeys& keys = Keys();
  int failure = 0;
  const char* generic = "errorCode:MPA1501";
  // The chain stops at the first failure, so no later field is appended after a missing one.
  if (!Appended(out.Append(keys.msgType, static_cast<int64_t>(message.msgType)), prefix, generic,
                "messageType", failure) ||
      !Appended(out.Append(keys.appType, appType), prefix, generic, "appName", failure) ||
      !Appended(out.Append(keys.appId, true), prefix, generic, "appID", failure)) {
    return failure;
  }
  // The field must point to a bson object here. In a received record the same field holds the raw
  // bytes of the document, so it cannot be passed on as it is.
  if (message.amqpHeaders != nullptr &&
      !Appended(out.Append(keys.headers, static_cast<const bson*>(message.amqpHeaders)), prefix,
                generic, "amqpHeaders", failure)) {
    return failure;
  }
  if (message.amqpContentType == nullptr) {
    MPA_LOG(OZN_ERROR).tag(generic).put("%samqpContentType is not specified", prefix);
    return MPAERR_RMQCLIENTLIB_GENERIC;
  }
  if (!Appended(out.Append(keys.contentType, message.amqpContentType), prefix, generic,
                "amqpContentType", failure)) {
    return failure;
  }
  if (message.amqpRoutingKey == nullptr) {
    MPA_LOG(OZN_ERROR).tag(generic).put("%samqpRoutingKey is not specified", prefix);
    return MPAERR_RMQCLIENTLIB_GENERIC;
  }
  if (!Appended(out.Append(keys.routingKey, message.amqpRoutingKey), prefix, "errorCode:MPA108",
                "amqpRoutingKey", failure)) {
    return failure;
  }
  // Payload and length go in together or not at all; a null payload or a length of zero or less
  // leaves both out without an error. The test also keeps a negative length from reaching the cast
  // to size_t.
  if (message.payload != nullptr && message.payloadLen > 0) {
    if (!Appended(out.Append(keys.payload, message.payload, static_cast<size_t>(message.payloadLen)),
                  prefix, generic, "amqpPayload", failure) ||
        !Appended(out.Append(keys.payloadLen, message.payloadLen), prefix, generic,
                  "amqpPayloadLen", failure)) {
      return failure;
    }
  }
  if (!Appended(out.Append(keys.messageId, seqId), prefix, generic, "sequence id", failure) ||
      !Appended(out.Append(keys.sessionId, sessionId), prefix, generic, "session id", failure)) {
    return failure;
  }
  out.Done();
  return 0;
}

// The prefix counts the document alone: a size of 300 is written as 00 00 01 2C, and 304 bytes are
// filled in all.
void WriteFrame(const uint8_t* document, uint32_t size, uint8_t* out) {
  FramePrefix prefix;
  prefix.SetLength(size);
  std::memcpy(out, &prefix, sizeof prefix);
  std::memcpy(out + sizeof prefix, document, size);
}

int DecodeDocument(uint8_t* document, size_t size, rmqClientMessage& record, const char* prefix) {
  // The minimum size comes first because the other two tests read the first four bytes and the
  // last one. The comparison is made in 64 bits, so a negative stated length matches no size. A
  // 20-byte frame whose document states 24 is refused.
  if (size < kMinDocumentSize || StatedLength(document) != static_cast<int64_t>(size) ||
      document[size - 1] != 0) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA131")
        .put("%sDocument of a %zu-byte frame states a length of %d or lacks its end; dropped", prefix, size,
             size >= 4 ? StatedLength(document) : -1);
    return MPAERR_RMQCLIENTLIB_GENERIC;
  }
  BsonIterator it(document, size);
  int64_t payloadBytes = 0;
  bool payloadLenSeen = false;
  std::string_view name;
  // A key that appears twice overwrites what its first appearance stored.
  for (MpaBsonType type = it.GetNext(); type != MPA_BSON_EOO; type = it.GetNext()) {
    switch (type) {
      case MPA_BSON_STRING:
        DecodeString(it, name, record, prefix);
        break;
      case MPA_BSON_LONG:
        // Or-ed in, so a later int64 under another key does not clear the flag.
        payloadLenSeen |= DecodeLong(it, name, record, prefix);
        break;
      case MPA_BSON_OBJECT:
        DecodeObject(it, name, record, prefix);
        break;
      case MPA_BSON_BINARY:
        DecodeBinary(it, name, record, prefix, payloadBytes);
        break;
      default:
        // An element of another type is passed over and the rest of the document still counts.
        MPA_LOG(OZN_WARNING).put("%sNonsupported type %d", prefix, static_cast<int>(type));
        break;
    }
  }
  // The measured length wins over the stated one: 50 stated with 20 bytes present gives 20, and 50
  // stated with no payload gives 0. When neither key came, the record's length is left as it was.
  const int64_t actual = record.payload != nullptr ? payloadBytes : 0;
  if ((payloadLenSeen || record.payload != nullptr) && record.payloadLen != actual) {
    MPA_LOG(OZN_WARNING).put("%spayload_len %lld differs from the %lld bytes of the payload; using %lld",
                             prefix, static_cast<long long>(record.payloadLen),
                             static_cast<long long>(actual), static_cast<long long>(actual));
    record.payloadLen = actual;
  }
  return 0;
}

}  // namespace OznMpa
