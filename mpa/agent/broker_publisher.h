// The agent's publisher towards the managers' brokers: builds every message
// the agent sends (discovery request, ping and heartbeat responses,
// registrations and their acknowledgments, the applications' own
// messages), chooses exchange and routing key, fills the agent's properties
// and headers and publishes on the outbound connection. No lock of its own
// for sending: each send builds its own header and body, and the
// connection's lock serialises the publishes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mpa/agent/rmq_header.h"

namespace OznMpa {

class AppMessage;
class BlacklistTable;
class FE;
class MpaConfig;
class RmqConnection;
class RmqInfo;

inline constexpr const char* kDefaultClientType = "kyt-hv";
inline constexpr const char* kInternalAppId = "ozn-mpa-internal";
inline constexpr const char* kUnknownMsgId = "unknown-msg-id";
// Content type, encoding, headers, delivery mode, priority, correlation id,
// reply-to, message id, timestamp, type, user id and app id.
inline constexpr uint32_t kPublishFlags = 0xFEF8;

class RmqClient {
 public:
  // Reads the configuration's client type once; a type the managers do not
  // know keeps "kyt-hv".
  RmqClient(const std::shared_ptr<MpaConfig>& configuration, std::weak_ptr<RmqInfo> rmqInfo);
  virtual ~RmqClient() = default;
  RmqClient(const RmqClient&) = delete;
  RmqClient& operator=(const RmqClient&) = delete;

  // RmqConnectionException "null connection" without one; replaces the
  // connection from any state.
  virtual bool Start(std::shared_ptr<RmqConnection> connection, std::weak_ptr<FE> engine);
  // Forces the connection down once; true when there was nothing to stop.
  virtual bool Stop();
  virtual bool IsRunning();
  virtual bool IsStopped();
  virtual std::shared_ptr<RmqConnection> GetConnection();
  virtual bool CancelQueue(const std::string& consumerTag);
  virtual bool DeclareQueue(const std::string& queue);
  // RmqConnectionException when a blacklisted host is no dotted IPv4
  // address or the publish fails; nothing is sent then.
  virtual bool SendDiscoveryRequest(const std::string& exchange, const std::string& routingKey,
                                    const std::shared_ptr<BlacklistTable>& blacklist,
                                    const std::string& replyQueue);
  virtual bool SendPingResponse(const std::string& exchange, const std::string& replyTo,
                                const std::string& correlationId);
  virtual bool SendHeartbeatResponse(const std::string& exchange, const std::string& routingKey,
                                     uint64_t heartbeatId, const std::string& sessionId);
  // False, nothing sent, for an application the managers did not list.
  virtual bool SendAppRegistration(const std::shared_ptr<AppMessage>& message);
  virtual bool SendAppInitConfigAck(const std::string& appName, const std::string& exchange,
                                    const std::string& routingKey, const std::string& correlationId,
                                    const std::string& sessionId, bool succeeded,
                                    const std::string& errorText);
  // False, nothing sent, for a message its type may not send as it is.
  virtual bool SendAppMessage(const std::shared_ptr<AppMessage>& message);
  virtual bool BindTopic(const std::string& queue, const std::string& exchange, const std::string& topic);
  virtual bool UnbindTopic(const std::string& queue, const std::string& exchange, const std::string& topic);

  const std::string& GetClientType() const { return clientType_; }

  // The publish's status; a failure is logged and reported to the connection.
  int SendMessage(const std::string& exchange, const std::string& routingKey, RmqHeader& header,
                  uint64_t length, const uint8_t* body);
  // The destination of an application message by its type; false (with its
  // line) when the type may not go out as the application gave it.
  static bool RouteOutbound(int32_t type, const std::string& appName, const RmqInfo& rmqInfo,
                            std::string& exchange, std::string& routingKey, RmqHeader& header);

 private:
  std::shared_ptr<RmqConnection> ConnectionOrThrow();
  // The header every kind starts from.
  std::unique_ptr<RmqHeader> NewHeader(const RmqInfo& info, const std::string& appId, const std::string& type,
                                       const std::string& typeId, const std::string& replyTo,
                                       const std::string& correlationId, const std::string& messageId,
                                       const std::string& contentType);
  // The application's own header values over the common ones.
  void AddApplicationHeaders(RmqHeader& header, const AppMessage& message);

  uint32_t state_ = 0;
  std::mutex stateLock_;
  std::weak_ptr<RmqInfo> rmqInfo_;
  std::shared_ptr<RmqConnection> connection_;
  std::mutex connectionLock_;
  std::string clientType_ = kDefaultClientType;
};

}  // namespace OznMpa

// Correlation ids of the agent's requests: the four texts joined by "-",
// then "-" and a process-wide counter that starts at 0.
class AmqpUtil {
 public:
  static std::string GetNextCorrId(const std::string& a, const std::string& b, const std::string& c,
                                   const std::string& d);
};
