// The managers' heartbeats: each one whose configuration hash is the
// agent's is answered and keeps the monitor quiet; a different hash, or
// heartbeats that stop, tell the engine ERROR.
#pragma once

#include <memory>

#include "mpa/agent/routing_registry.h"

namespace OznMpa {

class EndpointController;
class HeartBeatMonitor;

inline constexpr unsigned kHeartbeatStopSeconds = 30;
inline constexpr unsigned kHeartbeatMisses = 3;

class HeartbeatMsgHandler : public MsgHandler {
 public:
  // Starts the monitor with the interval the managers configured.
  explicit HeartbeatMsgHandler(std::weak_ptr<EndpointController> controller);
  ~HeartbeatMsgHandler() override;
  bool HandleMessage(std::shared_ptr<RmqMessage> message) override;
  // ERROR to the engine; always true.
  virtual bool OnHeartbeatFailure();

 private:
  std::weak_ptr<EndpointController> controller_;
  std::shared_ptr<HeartBeatMonitor> monitor_;
};

}  // namespace OznMpa
