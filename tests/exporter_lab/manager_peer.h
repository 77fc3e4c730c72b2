// The managers' side of the exporter labs on a test broker: agg_manager.py
// for one or more applications, the discovery answer it gives busagentd,
// and busagentd itself. Shared by the bus lab and the switching lab.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/amqp_broker.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn::exporter::lab {

using namespace std::chrono_literals;

// The pulls and answers as the managers name them.
inline constexpr const char* kSummationType = "com.talvor.ozn.management.agg.messaging.PullSummationStatsRequestMsg";
inline constexpr const char* kOverwriteType = "com.talvor.ozn.management.agg.messaging.PullOverwriteStatsRequestMsg";
inline constexpr const char* kOnDemandType = "com.talvor.ozn.management.agg.messaging.OnDemandStatsRequestMsg";
inline constexpr const char* kClientDataType = "com.talvor.ozn.management.agg.messaging.ClientDataRequestMsg";
inline constexpr const char* kSummationAnswer = "com.talvor.ozn.management.agg.messaging.SummationStatsResponseMsg";
inline constexpr const char* kOverwriteAnswer = "com.talvor.ozn.management.agg.messaging.OverwriteStatsResponseMsg";
inline constexpr const char* kOnDemandAnswer = "com.talvor.ozn.management.agg.messaging.OnDemandStatsResponseMsg";

std::string StatusRequest(const std::string& type, const std::vector<std::string>& ids);
std::string SummationRequest(uint64_t seq, uint64_t ack);

// "target/counter" -> value.
using Counters = std::map<std::string, int64_t>;
Counters Flatten(const talvor::ozn::agg_service::messaging::StatsResponseMsg& stats);
std::string Describe(const Counters& counters);

struct Answer {
  std::string type;
  std::string correlationId;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const char* name) const;
};

class ManagerPeer {
 public:
  // `apps[0]` is the application a command without one is for.
  ManagerPeer(const ozn::testing::AmqpBroker& broker, std::string python, std::vector<std::string> apps);
  ~ManagerPeer();

  bool Start(std::string* why);
  // One command and its reply ("" and a failure when none came).
  std::string Command(const std::string& line, std::chrono::milliseconds wait = 90s);
  // A pull for `app` (the first when empty), answered within `wait`
  // seconds or not at all.
  std::optional<Answer> Pull(const std::string& type, const std::string& body, const char* wait,
                             const std::string& app = "");
  // The correlation id the last pull went with.
  std::string LastCorrelation() const { return "pull-" + std::to_string(pulls_); }
  // The answer to the agent's discovery: the lab broker, the managers'
  // version `major`.`minor` and a queue of the managers for each
  // application.
  talvor::ozn::messaging::DiscoveryResponseMsg DiscoveryAnswer(unsigned major, unsigned minor) const;

  // busagentd on loopback `port`, found through the managers' discovery.
  bool StartAgent(uint16_t port, unsigned major, unsigned minor, std::string* why);
  bool StopAgent(std::string* why);
  std::string Logs() const;

 private:
  const ozn::testing::AmqpBroker& broker_;
  std::string python_;
  std::vector<std::string> apps_;
  ozn::testing::TempDir agentDir_{"ozn-exporter-lab-agent"};
  std::unique_ptr<ozn::testing::Subprocess> manager_, agent_;
  int commands_ = 0;
  // The manager numbers its pulls' correlation ids the same way.
  int pulls_ = 0;
};

}  // namespace ozn::exporter::lab
