// What the tests' callbacks saw: each delivered record copied out of its
// buffer (which is freed at once, as an application would).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "mpa/busclient/bus_message.h"

namespace OznMpa::testing {

// Gathers bus messages as plain owned values, so that a test can inspect them after the message
// memory is gone. Callbacks add records while the test polls the count and takes the batch; one
// mutex guards the shared list.
struct Received {
  uint32_t msgType = 0;
  int32_t cookieId = -1;
  std::string appType;
  std::string appId;
  std::string routingKey;
  std::string contentType;
  std::string payload;
  int64_t payloadLen = 0;
  bool hasHeaders = false;
};

class ReceivedLog {
 public:
  void Add(rmqClientMessage* message) {
    Received r;
    r.msgType = message->msgType;
    r.cookieId = message->cookieId;
    if (message->appType) r.appType = message->appType;
    if (message->appId) r.appId = message->appId;
    if (message->amqpRoutingKey) r.routingKey = message->amqpRoutingKey;
    if (message->amqpContentType) r.contentType = message->amqpContentType;
    if (message->payload) {
      // Copied by length, so zero bytes inside a payload survive; payloadLen must not be negative.
      r.payload.assign(reinterpret_cast<const char*>(message->payload),
                       static_cast<size_t>(message->payloadLen));
    }
    r.payloadLen = message->payloadLen;
    r.hasHeaders = message->amqpHeaders != nullptr;
    std::free(message->recvBuffer);
    // Taken only for the append, so the copying above never holds up Take or Count.
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(r);
  }
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    // Swapping empties the log, so each record is handed out once.
    out.swap(records_);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Received> records_;
};

}  // namespace OznMpa::testing
