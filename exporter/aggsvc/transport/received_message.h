// A message of the manager-channel library, copied on its receive thread:
// the library frees its own as soon as the callback returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct rmqClientMessage;

namespace ozn::exporter {

// The header entries a copy keeps (strings and 64-bit integers), and the
// three that route a request.
struct AmqpHeaders {
  std::vector<std::pair<std::string, std::variant<std::string, int64_t>>> entries;
  std::string typeId;
  std::string correlationId;
  std::string replyTo;
};

// Walks a header document's elements (raw bytes as delivered).
AmqpHeaders GetAmqpHeaders(const void* raw_header);

struct ReceivedMessage {
  explicit ReceivedMessage(const rmqClientMessage& message);

  uint32_t msgType;
  int32_t cookieId;
  int32_t mpMajorVersion;
  int32_t mpMinorVersion;
  std::optional<std::string> appType;
  std::optional<std::string> appId;
  std::optional<std::string> routingKey;
  std::optional<std::string> contentType;
  std::optional<AmqpHeaders> headers;
  std::vector<uint8_t> payload;
};

}  // namespace ozn::exporter
