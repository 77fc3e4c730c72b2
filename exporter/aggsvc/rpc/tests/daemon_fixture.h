// What the road's unit tests stand in for the aggregation-service client: a
// manager-channel client whose callback keeps every message the library
// delivers, as the bus would hand it over.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mpa/busclient/legacy_bson.h"
#include "mpa/channel/mpa_client.h"
#include "mpa/channel/tests/fake_node_proxy.h"

namespace ozn::aggrpc_testing {

struct Delivered {
  uint32_t type = 0;
  std::string typeId, correlationId, replyTo, payload;
  bool hasTypeId = false;
};

// The first string element `key` of a delivered header's bytes.
inline bool HeaderString(const void* bytes, const char* key, std::string& out) {
  if (!bytes) return false;
  OznMpa::bson_iterator it;
  OznMpa::bson_iterator_from_buffer(&it, static_cast<const uint8_t*>(bytes));
  while (OznMpa::bson_iterator_next(&it) != OznMpa::BSON_EOO) {
    if (std::strcmp(OznMpa::bson_iterator_key(&it), key) == 0) {
      out = OznMpa::bson_iterator_string(&it);
      return true;
    }
  }
  return false;
}

class Daemon {
 public:
  explicit Daemon(const std::string& app)
      : client(std::make_shared<MpaClient>(
            provider, [this](rmqClientMessage* message) { Keep(message); }, app, "ozn", 1, 9002)) {
    provider.RunAsync(2);
  }
  ~Daemon() { provider.StopAndWait(true); }

  std::vector<Delivered> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }
  // Runs on each delivery, after it is kept.
  std::function<void(const Delivered&)> onDelivery;

  AsioOznProvider provider{channel_testing::QuietProvider()};
  std::shared_ptr<MpaClient> client;

 private:
  void Keep(rmqClientMessage* message) {
    Delivered copy;
    copy.type = message->msgType;
    copy.hasTypeId = HeaderString(message->amqpHeaders, "__TypeId__", copy.typeId);
    HeaderString(message->amqpHeaders, "amqp_correlationId", copy.correlationId);
    HeaderString(message->amqpHeaders, "amqp_replyTo", copy.replyTo);
    if (message->payload) {
      copy.payload.assign(reinterpret_cast<const char*>(message->payload), static_cast<size_t>(message->payloadLen));
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      delivered.push_back(copy);
    }
    if (onDelivery) onDelivery(copy);
  }

  std::mutex mutex;
  std::vector<Delivered> delivered;
};

}  // namespace ozn::aggrpc_testing
