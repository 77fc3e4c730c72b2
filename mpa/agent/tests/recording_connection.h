// An outbound connection that records what is published on it instead of
// sending it, with the publish status chosen by the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mpa/agent/rmq_connection.h"

namespace OznMpa::testing {

// What one publish carried.
struct Published {
  std::string exchange, routingKey, type, typeId, replyTo, correlationId, appId, messageId, contentType,
      sessionId;
  uint32_t flags = 0;
  std::string body;
};

class RecordingConnection : public RmqConnection {
 public:
  RecordingConnection() : RmqConnection("127.0.0.1", 1, "/", std::vector<uint8_t>(32).data(), "u", "p", false) {}
  int BasicPublish(const std::string& exchange, const std::string& routingKey, RmqHeader& header,
                   uint64_t length, const uint8_t* body) override {
    sent.push_back({exchange, routingKey, header.GetType(), header.GetTypeId(), header.GetReplyTo(),
                    header.GetCorrelationId(), header.GetAppId(), header.GetMessageId(), header.GetContentType(),
                    header.GetSessionId(), header.GetFlags(),
                    body ? std::string(reinterpret_cast<const char*>(body), length) : std::string()});
    return status;
  }
  int ForceShutdown() override {
    ++shutdowns;
    return 0;
  }
  void OnPublishFailure() override { ++failures; }
  // Queue operations, as "bind <queue> <exchange> <key>" and the like.
  int BindTopic(const std::string& queue, const std::string& exchange, const std::string& key) override {
    return Queue("bind " + queue + " " + exchange + " " + key);
  }
  int UnbindTopic(const std::string& queue, const std::string& exchange, const std::string& key) override {
    return Queue("unbind " + queue + " " + exchange + " " + key);
  }
  int CancelQueue(const std::string& tag) override { return Queue("cancel " + tag); }
  int DeclareAndConsumeQueue(const std::string& queue) override { return Queue("declare " + queue); }
  int Queue(std::string operation) {
    const bool refused = !refuse.empty() && operation.rfind(refuse, 0) == 0;
    queueOperations.push_back(std::move(operation));
    return refused ? -1 : 0;
  }
  std::vector<std::string> queueOperations;
  // The operation that starts with this text fails.
  std::string refuse;
  std::vector<Published> sent;
  int status = 0;
  int shutdowns = 0;
  int failures = 0;
};

}  // namespace OznMpa::testing
