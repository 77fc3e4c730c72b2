// The managers' answer to the agent's discovery request: a new messaging
// identity, a broker cluster led by the master the managers assigned (also
// written into the configuration file) and, where the host qualifies, the
// hand-over of the managers' appliance proxies. Only a response that passes
// every check replaces the shared record; then the engine hears DISC_OK and
// the discovery queue is no longer consumed.
#pragma once

#include <memory>
#include <string>

#include "mpa/agent/routing_registry.h"

namespace OznMpa {

class FE;
class MpaConfig;
class RmqClient;
class RmqInfo;

class DiscoveryMsgHandler : public MsgHandler {
 public:
  // `client` and `engine` outlive the handler.
  DiscoveryMsgHandler(std::string queueName, RmqClient* client, std::shared_ptr<RmqInfo> rmqInfo,
                      std::weak_ptr<MpaConfig> config, FE* engine);
  bool HandleMessage(std::shared_ptr<RmqMessage> message) override;
  virtual const std::string& GetQueueName() const { return queueName_; }
  // False, the shared record unchanged, for a response that fails a check.
  virtual bool ProcessDiscoveryResponse(const std::shared_ptr<RmqMessage>& message);

 private:
  RmqClient* client_;
  std::shared_ptr<RmqInfo> rmqInfo_;
  std::weak_ptr<MpaConfig> config_;
  FE* engine_;
  std::string queueName_;
};

}  // namespace OznMpa
