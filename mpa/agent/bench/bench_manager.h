// The managers as far as the agent's benchmark rows need them: the
// exchanges, an answer to every discovery request (the bench broker as
// master, a vertical queue per application) and a count of the
// applications' registrations. Runs on a thread of its own and comes back
// by itself after a broker restart.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/amqp_broker.h"

namespace OznMpa::bench {

class BenchManager {
 public:
  BenchManager(const ozn::testing::AmqpBroker& broker, std::vector<std::string> apps);
  ~BenchManager();
  BenchManager(const BenchManager&) = delete;
  BenchManager& operator=(const BenchManager&) = delete;

  // True once it listens for discovery requests on the broker as it is now.
  bool WaitServing(std::chrono::seconds timeout);
  int Registrations() const { return registrations_.load(); }
  int Answers() const { return answers_.load(); }

 private:
  void Serve(std::stop_token stop);

  const ozn::testing::AmqpBroker& broker_;
  std::vector<std::string> apps_;
  std::string answer_;
  std::atomic<bool> serving_{false};
  std::atomic<int> registrations_{0};
  std::atomic<int> answers_{0};
  std::jthread thread_;
};

}  // namespace OznMpa::bench
