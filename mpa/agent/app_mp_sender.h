// Where the local side hands messages to the managers: the broker endpoint
// implements it. The forwarder publishes applications' messages through
// it, the dispatcher acknowledges registration configurations through it.
#pragma once

#include <memory>
#include <string>

namespace OznMpa {

class AppMessage;

class MpSender {
 public:
  virtual ~MpSender() = default;
  // True once published; false when the endpoint cannot send now. Both may
  // raise RmqException.
  virtual bool SendAppRegistration(const std::shared_ptr<AppMessage>& message) = 0;
  virtual bool SendToManager(const std::shared_ptr<AppMessage>& message) = 0;
  // An AppInitConfigAckMsg to `routingKey` on `exchange` (empty: the
  // default exchange). Raises a standard exception when it cannot publish.
  virtual bool SendAppInitConfigAck(const std::string& appName, const std::string& exchange,
                                    const std::string& routingKey,
                                    const std::string& correlationId,
                                    const std::string& sessionId, bool success,
                                    const std::string& errorText) = 0;
};

}  // namespace OznMpa
