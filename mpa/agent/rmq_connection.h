// One TLS connection to a manager's broker with one channel: connect with
// the broker's certificate pinned by its thumbprint, log in, declare, bind
// and consume queues, wait for and assemble deliveries, acknowledge and
// publish. One recursive lock serialises every use of the library state;
// the frame waits block holding it, so ForceShutdown wakes them by shutting
// the socket down first. Its concerns sit in files of their own:
//   rmq_connection.cc         connect, close, forced shutdown
//   rmq_connection_frames.cc  frame waits, receive, ack, publish
//   rmq_connection_queues.cc  queue declare, bind, consume, cancel
#pragma once

#include <amqp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mpa/agent/amqp_tls.h"
#include "mpa/agent/rmq_message.h"

namespace OznMpa {

enum RmqConnectionResult : int {
  RMQ_NOT_CONNECTED = -1005,
  RMQ_NO_CONNECTION_OBJECT = -1009,
  RMQ_TLS_CONTEXT_FAILED = -1010,
  RMQ_TLS_CONNECT_FAILED = -1011,
  RMQ_LOGIN_FAILED = -1012,
  RMQ_CHANNEL_FAILED = -1013,
  RMQ_CLOSE_WITHOUT_CONNECTION = -1014,
};

inline constexpr amqp_channel_t kChannel = 1;
inline constexpr int kChannelMax = 100;
inline constexpr int kFrameMax = 131072;
inline constexpr int kHeartbeatSeconds = 75;
inline constexpr const char* kDiscoveryExchange = "discovery_response_exchange";
inline constexpr const char* kHeartbeatResponseType = "com.talvor.ozn.messaging.heartbeat.HeartbeatResponse";

class RmqConnection {
 public:
  // ConfigException "Bad Thumbprint" without a thumbprint. Connects nothing.
  RmqConnection(std::string host, uint32_t port, std::string vhost, const uint8_t* thumbprint,
                std::string userName, std::string password, bool heartbeatEnabled);
  virtual ~RmqConnection();
  RmqConnection(const RmqConnection&) = delete;
  RmqConnection& operator=(const RmqConnection&) = delete;

  virtual int Connect();
  virtual int Disconnect();
  virtual int ForceShutdown();
  virtual void OnPublishFailure() {}
  virtual amqp_frame_t& WaitForDelivery(amqp_frame_t& frame);
  virtual amqp_frame_t& WaitForHeader(amqp_frame_t& frame);
  virtual amqp_frame_t& WaitForBodyFrame(amqp_frame_t& frame);
  virtual std::shared_ptr<RmqBody> WaitForBodyFragmentFrame(uint64_t total);
  virtual std::shared_ptr<RmqMessage> Receive();
  virtual int Ack(uint64_t deliveryTag);
  // Settles a delivery without requeueing it.
  virtual int Reject(uint64_t deliveryTag);
  virtual int BasicPublish(const std::string& exchange, const std::string& routingKey,
                           RmqHeader& header, uint64_t length, const uint8_t* body);
  virtual void ReleaseBuffers();
  virtual int BindAndConsume(const std::string& queue, const std::string& exchange,
                             const std::string& routingKey);
  virtual int DeclareAndConsumeQueue(const std::string& queue);
  virtual std::string CreateDiscoveryQueue();
  virtual int DeclareBindConsume(std::string& queueName, const std::string& exchange);
  virtual int Consume(const std::string& queue, const std::string& consumerTag);
  virtual int CancelQueue(const std::string& consumerTag);
  virtual int BindTopicAndConsume(const std::string& queue, const std::string& exchange,
                                  const std::string& routingKey);
  virtual int UnbindTopic(const std::string& queue, const std::string& exchange,
                          const std::string& routingKey);
  virtual int DeclareQueue(const std::string& queue);
  virtual int BindTopic(const std::string& queue, const std::string& exchange,
                        const std::string& routingKey);
  virtual int Close(amqp_connection_state_t state);

  bool IsConnected();

 private:
  // The steps of Connect after the state exists; a failure releases it.
  int OpenTls(amqp_connection_state_t state);
  int Login(amqp_connection_state_t state);
  // Destroys a state whose connect failed; `tag` and `text` for the log.
  void Discard(amqp_connection_state_t state, const char* tag, const char* text);
  int Bind(const std::string& queue, const std::string& exchange, const std::string& routingKey,
           bool quietFailure);
  int BindThenConsume(const std::string& queue, const std::string& exchange, const std::string& routingKey,
                      bool quietBindFailure);
  // Declares `queue` (empty: the server names it) into `declared`.
  int Declare(const std::string& queue, std::string& declared, const char* failureFormat);
  void ForgetDescriptor();
  int ConsumeChecked(const std::string& queue, const std::string& consumerTag, std::string& error);
  amqp_connection_state_t HandleOrThrow();

  std::recursive_mutex connectionLock_;
  std::string host_;
  uint32_t port_;
  std::string vhost_;
  std::array<uint8_t, kThumbprintSize> thumbprint_{};
  std::string userName_;
  std::string password_;
  amqp_connection_state_t handle_ = nullptr;
  bool heartbeatEnabled_;
  AmqpTls tls_;
  // Kept from connect, so a forced shutdown never reads the state unlocked;
  // cleared under its own mutex before the state (and its socket) goes.
  std::mutex descriptorMutex_;
  int socketDescriptor_ = -1;
};

}  // namespace OznMpa
