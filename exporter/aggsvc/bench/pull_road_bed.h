// What a pull travels through, started for the round-trip benchmark: the
// TLS broker, the store, busagentd and hoststat-agent with the test
// vertical, and the managers' side of discovery and registration on a
// rabbitmq-c connection of the bench.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/testing/amqp_broker.h"
#include "common/testing/ports.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/bench/bare_amqp.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::exporter::bench {

inline constexpr const char* kApp = "AggSvc-Test";
// The client queue busagentd takes the managers' messages from.
inline constexpr const char* kClientQueue = "host.q0";

class PullRoadBed {
 public:
  PullRoadBed();
  ~PullRoadBed();
  PullRoadBed(const PullRoadBed&) = delete;
  PullRoadBed& operator=(const PullRoadBed&) = delete;

  // False, with the reason in error(), when a part did not come up.
  bool Start();
  const std::string& error() const { return error_; }
  const ozn::testing::AmqpBroker& broker() const { return broker_; }
  // The vertical reads its counters from this file at every pull.
  void WriteCounters(int targets, int counters);
  // What the daemons wrote last, for failure messages.
  std::string Logs();

 private:
  bool Fail(const std::string& why);
  bool StartManagers();
  bool StartAgent();
  bool AnswerDiscovery();
  bool StartExporter();
  bool AnswerRegistration();

  ozn::testing::TempDir dir_{"ozn-pull-road"};
  ozn::testing::TempDir agentDir_{"ozn-pull-road-agent"};
  const std::string storeEndpoint_ = "tcp://127.0.0.1:" + std::to_string(ozn::testing::FreeTcpPort());
  const uint16_t agentPort_ = ozn::testing::FreeTcpPort();
  ozn::testing::AmqpBroker broker_;
  std::unique_ptr<OznMpa::bench::BareAmqp> managers_;
  std::unique_ptr<ozn::velkdb::test::ServerProcess> store_;
  std::unique_ptr<ozn::testing::Subprocess> agent_;
  std::unique_ptr<ozn::testing::Subprocess> exporter_;
  std::string error_;
};

}  // namespace ozn::exporter::bench
