// What the engine runs on the transitions that change the agent's
// connection to the managers: connect and ask for discovery, move to the
// assigned master with every handler registered, and blacklist the broker
// a failed phase was connected to. All run on the engine's thread.
#pragma once

#include <memory>

#include "mpa/agent/action.h"

namespace OznMpa {

class FE;
class MpaConfig;

class StateAction : public Action {
 public:
  StateAction(std::weak_ptr<EndpointController> controller, std::weak_ptr<MpaConfig> config)
      : controller_(std::move(controller)), config_(std::move(config)) {}

 protected:
  std::weak_ptr<EndpointController> controller_;
  std::weak_ptr<MpaConfig> config_;
};

class StartAction : public StateAction {
 public:
  using StateAction::StateAction;
  bool Invoke() override;
};

class DiscoveryOKAction : public StateAction {
 public:
  using StateAction::StateAction;
  bool Invoke() override;
  // The two client queues, the heartbeat and the configuration-update
  // routes, into the registry the controller's stop emptied.
  virtual bool RegisterHandlers();
};

// Blacklists the broker the agent is connected to; stops nothing.
class BlacklistAction : public StateAction {
 public:
  BlacklistAction(std::weak_ptr<EndpointController> controller, std::weak_ptr<MpaConfig> config,
                  const char* name, const char* warning)
      : StateAction(std::move(controller), std::move(config)), name_(name), warning_(warning) {}
  bool Invoke() override;

 private:
  const char* name_;
  const char* warning_;
};

class DiscoveryErrorAction : public BlacklistAction {
 public:
  DiscoveryErrorAction(std::weak_ptr<EndpointController> controller, std::weak_ptr<MpaConfig> config)
      : BlacklistAction(std::move(controller), std::move(config), "Discovery error action",
                        "Connected broker %s is now blacklisted") {}
};

class ReadyErrorAction : public BlacklistAction {
 public:
  ReadyErrorAction(std::weak_ptr<EndpointController> controller, std::weak_ptr<MpaConfig> config)
      : BlacklistAction(std::move(controller), std::move(config), "Ready error action", "Broker %s is now blacklisted") {}
};

// The agent's parts around `engine`: its broker endpoint and the local side
// listening on `localPort` (none: the broker side alone) under one
// controller, and the four actions.
std::shared_ptr<EndpointController> WireEngine(const std::shared_ptr<FE>& engine, const char* localPort);

}  // namespace OznMpa
