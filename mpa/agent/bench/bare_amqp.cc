#include "mpa/agent/bench/bare_amqp.h"

#include <amqp_ssl_socket.h>
#include <sys/time.h>

#include "mpa/agent/rmq_connection.h"

namespace OznMpa::bench {

namespace {

amqp_bytes_t Bytes(const std::string& text) { return amqp_bytes_t{text.size(), const_cast<char*>(text.data())}; }

std::string Text(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

}  // namespace

BareAmqp::BareAmqp(const ozn::testing::AmqpBroker& broker) : connection_(amqp_new_connection()) {
  amqp_socket_t* socket = amqp_ssl_socket_new(connection_);
  amqp_ssl_socket_set_verify_peer(socket, 0);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  ok_ = amqp_socket_open(socket, "127.0.0.1", broker.port()) == AMQP_STATUS_OK &&
        amqp_login(connection_, "/", kChannelMax, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                   broker.user().c_str(), broker.password().c_str())
                .reply_type == AMQP_RESPONSE_NORMAL &&
        amqp_channel_open(connection_, kChannel) != nullptr;
}

BareAmqp::~BareAmqp() {
  if (ok_) {
    amqp_channel_close(connection_, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(connection_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(connection_);
}

bool BareAmqp::DeclareExchange(const std::string& name) {
  ok_ = ok_ && amqp_exchange_declare(connection_, kChannel, Bytes(name), amqp_cstring_bytes("direct"), 0, 0, 0, 0,
                                     amqp_empty_table) != nullptr;
  return ok_;
}

std::string BareAmqp::DeclareQueue(const std::string& name, const std::string& exchange, const std::string& key) {
  if (!ok_) return "";
  const bool named = !name.empty();
  amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(connection_, kChannel, Bytes(name), 0, 0, named ? 0 : 1, 1, amqp_empty_table);
  if (declared == nullptr) return ok_ = false, "";
  const std::string queue = Text(declared->queue);
  if (!exchange.empty() &&
      amqp_queue_bind(connection_, kChannel, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table) == nullptr) {
    return ok_ = false, "";
  }
  return queue;
}

bool BareAmqp::Consume(const std::string& queue) {
  ok_ = ok_ && amqp_basic_consume(connection_, kChannel, Bytes(queue), amqp_empty_bytes, 0, 0, 0,
                                  amqp_empty_table) != nullptr;
  return ok_;
}

bool BareAmqp::Publish(const std::string& exchange, const std::string& key, const amqp_basic_properties_t& properties,
                       const void* body, size_t size) {
  const amqp_bytes_t content{size, const_cast<void*>(body)};
  ok_ = ok_ && amqp_basic_publish(connection_, kChannel, Bytes(exchange), Bytes(key), 0, 0, &properties, content) ==
                   AMQP_STATUS_OK;
  return ok_;
}

bool BareAmqp::Next(BareDelivery& delivery, std::chrono::milliseconds timeout) {
  if (!ok_) return false;
  amqp_maybe_release_buffers(connection_);
  timeval wait{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  amqp_envelope_t envelope;
  const amqp_rpc_reply_t reply = amqp_consume_message(connection_, &envelope, &wait, 0);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    const bool timedOut =
        reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT;
    if (!timedOut) ok_ = false;
    return false;
  }
  delivery.body = Text(envelope.message.body);
  delivery.routingKey = Text(envelope.routing_key);
  const amqp_basic_properties_t& properties = envelope.message.properties;
  delivery.replyTo = (properties._flags & AMQP_BASIC_REPLY_TO_FLAG) != 0 ? Text(properties.reply_to) : "";
  delivery.appId = (properties._flags & AMQP_BASIC_APP_ID_FLAG) != 0 ? Text(properties.app_id) : "";
  ok_ = amqp_basic_ack(connection_, kChannel, envelope.delivery_tag, 0) == AMQP_STATUS_OK;
  amqp_destroy_envelope(&envelope);
  return true;
}

bool BareAmqp::Sync() {
  ok_ = ok_ && amqp_queue_declare(connection_, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table) != nullptr;
  return ok_;
}

}  // namespace OznMpa::bench
