// What a pull travels through, started for the round-trip benchmark: the
// TLS broker, the store, busagentd and hoststat-agent with the test
// vertical, and the managers' side of discovery and registration on a
// rabbitmq-c connection of the bench.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/amqp_broker.h"
#include "common/testing/ports.h"
#include "common/testing/spread.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/bench/bare_amqp.h"
#include "mpa/agent/tests/amqp_table.h"
#include "store/service/tests/store_test_support.h"

namespace ozn::exporter::bench {

inline constexpr const char* kApp = "AggSvc-Test";
// The client queue busagentd takes the managers' messages from.
inline constexpr const char* kClientQueue = "host.q0";

// The properties a manager's message carries (as the managers send a pull,
// and as an answer comes back); the strings they point at live here.
class Properties {
 public:
  Properties(const std::string& type, const std::string& user, const std::string& reply_to)
      : type_(type), user_(user), replyTo_(reply_to), typeId_(OznMpa::testing::Text("__TypeId__", type_.c_str())) {
    value_._flags = AMQP_BASIC_APP_ID_FLAG | AMQP_BASIC_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                    AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_HEADERS_FLAG;
    value_.app_id = amqp_cstring_bytes(kApp);
    value_.type = amqp_cstring_bytes(type_.c_str());
    value_.correlation_id = amqp_cstring_bytes("pull-bench");
    value_.content_type = amqp_cstring_bytes("application/x-protobuf");
    value_.headers = amqp_table_t{1, &typeId_};
    if (!user_.empty()) {
      value_._flags |= AMQP_BASIC_USER_ID_FLAG;
      value_.user_id = amqp_cstring_bytes(user_.c_str());
    }
    if (!replyTo_.empty()) {
      value_._flags |= AMQP_BASIC_REPLY_TO_FLAG;
      value_.reply_to = amqp_cstring_bytes(replyTo_.c_str());
    }
  }
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;
  const amqp_basic_properties_t& value() const { return value_; }

 private:
  const std::string type_;
  const std::string user_;
  const std::string replyTo_;
  amqp_table_entry_t typeId_;
  amqp_basic_properties_t value_{};
};

using ozn::testing::Spread;
using ozn::testing::SpreadOf;

// The mean round trip in microseconds over `count` of them; negative when
// one went unanswered.
inline double MeanRoundTripUs(const std::function<bool()>& round_trip, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!round_trip()) return -1;
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

// The counters file the test vertical reads: `counters` counters of each of
// `targets` ports.
std::string CountersText(int targets, int counters);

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
