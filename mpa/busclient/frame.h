// The local message bus between an application and the agent: each
// direction is a plain run of frames, one BSON document each.
//
//    0       1       2       3       4
//   +-------+-------+-------+-------+-------------------------------+
//   | N, big-endian (the document's | BSON document of N bytes: its |
//   | bytes, not these four)        | own int32 LE length (= N),    |
//   +-------+-------+-------+-------+ elements, 0x00                |
//                                   +-------------------------------+
//
// The registration document (client to agent, first on a connection):
//   msg_type int64 (1, or 6 for host clients), app_type, app_id "ozn",
//   [amqp_headers document], amqp-message-id, session-id "no-session".
// An application message (client to agent):
//   msg_type int64, app_type, app_id true, [amqp_headers], content_type,
//   amqp_routing_key, [amqp_payload binary, payload_len int64],
//   amqp-message-id, session-id.
// Documents from the agent carry any of the keys below in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mpa/busclient/bson_document.h"
#include "mpa/busclient/bus_message.h"

namespace OznMpa {

struct __attribute__((packed)) FramePrefix {
  uint32_t length_be;

  uint32_t Length() const { return __builtin_bswap32(length_be); }
  void SetLength(uint32_t length) { length_be = __builtin_bswap32(length); }
};
static_assert(sizeof(FramePrefix) == 4);

inline constexpr size_t kFramePrefixSize = sizeof(FramePrefix);
// A document longer than this closes the connection that announced it.
inline constexpr uint32_t kMaxFrameLength = 16u << 20;
inline constexpr size_t kMinDocumentSize = 5;

namespace key {
inline constexpr const char* kMsgType = "msg_type";
inline constexpr const char* kAppType = "app_type";
inline constexpr const char* kAppId = "app_id";
inline constexpr const char* kHeaders = "amqp_headers";
inline constexpr const char* kContentType = "content_type";
inline constexpr const char* kRoutingKey = "amqp_routing_key";
inline constexpr const char* kPayload = "amqp_payload";
inline constexpr const char* kPayloadLen = "payload_len";
inline constexpr const char* kMessageId = "amqp-message-id";
inline constexpr const char* kSessionId = "session-id";
inline constexpr const char* kMpVersion = "mp-version";
inline constexpr const char* kCorrelationId = "amqp_correlationId";
inline constexpr const char* kReplyTo = "amqp_replyTo";
}  // namespace key

inline constexpr const char* kNullSession = "no-session";
inline constexpr const char* kNullSeq = "no-seq";
inline constexpr const char* kOznAppId = "ozn";

// "<session>:<seq>", with "no-session" and "no-seq" for empty parts.
std::string GenerateMsgId(const std::string& sessionId, const std::string& seqId);

// The registration document, finished; BsonException names the key that
// could not be appended.
BSON BuildRegistrationDocument(int32_t msgType, const std::string& appType, const bson* headers,
                               const std::string& seqId, const std::string& sessionId);

// An application message, finished into `out`: 0, or the failing append's
// negative result (-1 without content type or routing key) after its log
// line.
int BuildAppMessageDocument(const rmqClientMessage& message, const std::string& appType,
                            const std::string& seqId, const std::string& sessionId,
                            const char* prefix, BSON& out);

// The frame of a finished document: prefix and bytes, into `out` of
// size + 4 bytes.
void WriteFrame(const uint8_t* document, uint32_t size, uint8_t* out);

// Fills `record` from the `size` bytes of one received document; its
// pointers point into them. A document whose own length is not `size` is
// refused (-1) and no byte past `size` is read. A payload_len that differs
// from the payload's own length gives way to it.
int DecodeDocument(uint8_t* document, size_t size, rmqClientMessage& record, const char* prefix);

}  // namespace OznMpa
