// A bare rabbitmq-c connection over TLS to the bench's broker: the peer the
// agent's figures are measured against, and the managers' side of the rows
// that run the agent.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/testing/amqp_broker.h"

namespace OznMpa::bench {

// One message taken off a queue.
struct BareDelivery {
  std::string body;
  std::string routingKey;
  std::string replyTo;
  std::string appId;
};

class BareAmqp {
 public:
  // Logged in with one channel open; ok() tells whether that worked.
  explicit BareAmqp(const ozn::testing::AmqpBroker& broker);
  ~BareAmqp();
  BareAmqp(const BareAmqp&) = delete;
  BareAmqp& operator=(const BareAmqp&) = delete;

  bool ok() const { return ok_; }
  bool DeclareExchange(const std::string& name);
  // The queue (server-named when `name` is empty, removed with the
  // connection), bound to `exchange` with `key` when an exchange is given;
  // empty on failure.
  std::string DeclareQueue(const std::string& name, const std::string& exchange = "", const std::string& key = "");
  // Deliveries are acknowledged one by one, as the agent does.
  bool Consume(const std::string& queue);
  bool Publish(const std::string& exchange, const std::string& key, const amqp_basic_properties_t& properties,
               const void* body, size_t size);
  // The next delivery within `timeout`; false on a timeout or a broken
  // connection (then ok() turns false).
  bool Next(BareDelivery& delivery, std::chrono::milliseconds timeout);
  // A round trip: everything published before it has been read.
  bool Sync();

 private:
  amqp_connection_state_t connection_;
  bool ok_ = false;
};

}  // namespace OznMpa::bench
