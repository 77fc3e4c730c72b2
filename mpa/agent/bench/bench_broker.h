// The one TLS broker every row of the agent's benchmarks runs on, started
// on first use and kept until the program ends.
#pragma once

#include <cstdio>
#include <memory>

#include "common/testing/amqp_broker.h"

namespace OznMpa::bench {

// Null (after a notice) when rabbitmq-server could not be started.
inline ozn::testing::AmqpBroker* Broker() {
  static std::unique_ptr<ozn::testing::AmqpBroker> broker = [] {
    auto started = std::make_unique<ozn::testing::AmqpBroker>();
    if (!ozn::testing::AmqpBroker::Available() || !started->Start()) {
      std::fprintf(stderr, "no broker: %s\n", started->error().c_str());
      return std::unique_ptr<ozn::testing::AmqpBroker>();
    }
    return started;
  }();
  return broker.get();
}

}  // namespace OznMpa::bench
