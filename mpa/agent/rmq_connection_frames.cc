// Frame waits, assembly of a delivery, acknowledgements and publishes.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mpa/agent/rmq_connection.h"
#include "mpa/agent/rmq_exceptions.h"
#include "mpa/busclient/mpa_log.h"

namespace OznMpa {

namespace {

std::string Hex(const char* format, unsigned value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string TextOf(const amqp_bytes_t& bytes) {
  return bytes.len > 0 ? std::string(static_cast<const char*>(bytes.bytes), bytes.len) : std::string();
}

}  // namespace

amqp_frame_t& RmqConnection::WaitForDelivery(amqp_frame_t& frame) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  amqp_connection_state_t state = HandleOrThrow();
  const int status = amqp_simple_wait_frame(state, &frame);
  if (status != AMQP_STATUS_OK) {
    throw RmqConnectionException(Hex("amqp_simple_wait_frame (delivery). %x", static_cast<unsigned>(status)));
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) {
    throw RmqIgnoreFrameException(Hex("Ignoring frame: %x", frame.frame_type));
  }
  if (frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) return frame;
  if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    MPA_LOG(OZN_WARNING).put("Received AMQP_CONNECTION_CLOSE_METHOD, server closed the connection");
  }
  throw RmqIgnoreFrameException(Hex("Ignoring frame method id: %x", frame.payload.method.id));
}

amqp_frame_t& RmqConnection::WaitForHeader(amqp_frame_t& frame) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  amqp_connection_state_t state = HandleOrThrow();
  if (amqp_simple_wait_frame(state, &frame) != AMQP_STATUS_OK || frame.frame_type != AMQP_FRAME_HEADER) {
    throw RmqConnectionException("amqp_simple_wait_frame (header)");
  }
  return frame;
}

amqp_frame_t& RmqConnection::WaitForBodyFrame(amqp_frame_t& frame) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  amqp_connection_state_t state = HandleOrThrow();
  if (amqp_simple_wait_frame(state, &frame) != AMQP_STATUS_OK || frame.frame_type != AMQP_FRAME_BODY) {
    throw RmqConnectionException("amqp_simple_wait_frame (body)");
  }
  return frame;
}

std::shared_ptr<RmqBody> RmqConnection::WaitForBodyFragmentFrame(uint64_t total) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  auto body = std::make_shared<RmqBody>(total);
  uint64_t received = 0;
  while (received < total) {
    amqp_frame_t frame;
    WaitForBodyFrame(frame);
    const uint64_t n = frame.payload.body_fragment.len;
    if (received + n > total) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA1015")
          .put("Total Payload  (%zu) < Received Payload (%zu) !", static_cast<size_t>(total),
               static_cast<size_t>(received + n));
      throw RmqBadFrameException("WaitForBodyFragmentFrame");
    }
    std::memcpy(body->GetData() + received, frame.payload.body_fragment.bytes, n);
    received += n;
  }
  return body;
}

std::shared_ptr<RmqMessage> RmqConnection::Receive() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  amqp_frame_t delivery;
  WaitForDelivery(delivery);
  const auto* deliver = static_cast<const amqp_basic_deliver_t*>(delivery.payload.method.decoded);
  // The decoded frames live in the library's pool until its buffers are
  // released: copy what is kept first.
  std::string exchange = TextOf(deliver->exchange);
  std::string routingKey = TextOf(deliver->routing_key);
  const uint64_t tag = deliver->delivery_tag;
  amqp_frame_t header;
  WaitForHeader(header);
  const auto* properties = static_cast<const amqp_basic_properties_t*>(header.payload.properties.decoded);
  // The whole delivery is read before its header is judged, so a refused
  // message leaves no frame of its own behind.
  std::shared_ptr<RmqBody> body = WaitForBodyFragmentFrame(header.payload.properties.body_size);
  std::shared_ptr<RmqHeader> rmqHeader;
  try {
    rmqHeader = std::make_shared<RmqHeader>(*properties);
  } catch (const RmqException& e) {
    throw RmqRefusedMessageException(e.what(), tag);
  }
  return std::make_shared<RmqMessage>(std::move(exchange), tag, std::move(routingKey),
                                      std::move(rmqHeader), std::move(body));
}

int RmqConnection::Ack(uint64_t deliveryTag) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  return amqp_basic_ack(handle_, kChannel, deliveryTag, 0);
}

int RmqConnection::Reject(uint64_t deliveryTag) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) return RMQ_NOT_CONNECTED;
  return amqp_basic_reject(handle_, kChannel, deliveryTag, 0);
}

int RmqConnection::BasicPublish(const std::string& exchange, const std::string& routingKey,
                                RmqHeader& header, uint64_t length, const uint8_t* body) {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  if (handle_ == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA1005")
        .put("[%s] Connection not available to publish msg to broker", "BasicPublish");
    return RMQ_NOT_CONNECTED;
  }
  const amqp_basic_properties_t* properties = header.BuildProperties();
  if (properties == nullptr) return -1;
  // The dump's lines are DEBUG; formatted for nothing they cost a publish
  // more than its frames.
  if (ozn::LogEnabled(ozn::OZN_DEBUG) && header.GetType() != kHeartbeatResponseType) header.Dump();
  const amqp_bytes_t bytes{static_cast<size_t>(length), const_cast<uint8_t*>(body)};
  return amqp_basic_publish(handle_, kChannel, amqp_cstring_bytes(exchange.c_str()),
                            amqp_cstring_bytes(routingKey.c_str()), 0, 0, properties, bytes);
}

void RmqConnection::ReleaseBuffers() {
  std::lock_guard<std::recursive_mutex> lock(connectionLock_);
  amqp_maybe_release_buffers(HandleOrThrow());
}

}  // namespace OznMpa
