// An engine already in RDY, for the local side's tests and benchmarks: its
// actions do nothing and succeed, so the local side sees the state it runs
// in without a broker.
#pragma once

#include <chrono>
#include <memory>

#include "mpa/agent/engine.h"

namespace OznMpa::testing {

class NoAction : public Action {
 public:
  bool Invoke() override { return true; }
};
class NoController : public EndpointController {
 public:
  bool Stop(unsigned) override { return true; }
};

inline std::shared_ptr<FE> ReadyEngine(std::shared_ptr<MpaConfig> config,
                                       std::chrono::milliseconds second = std::chrono::seconds(1)) {
  auto engine = std::make_shared<FE>(std::move(config), FE::kQueueCapacity, false, second);
  auto none = std::make_shared<NoAction>();
  engine->SetStartAction(none);
  engine->SetDiscoveryOKAction(none);
  engine->SetDiscoveryErrorAction(none);
  engine->SetReadyErrorAction(none);
  engine->SetController(std::make_shared<NoController>());
  engine->HandleEvent(FE::START);
  engine->HandleEvent(FE::DISC_OK);
  return engine;
}

}  // namespace OznMpa::testing
