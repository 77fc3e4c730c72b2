/*
 * Plays the managers for the exporter labs by driving two child processes, the manager script and
 * busagentd. Start has to succeed before Command, Pull or StartAgent, since each of these talks to
 * the script over its stdin and stdout. StartAgent launches busagentd and then has the script send
 * it the discovery answer; Pull turns a request into a command line and the JSON reply into an
 * Answer. The command and pull counts kept here have to stay in step with the script's own
 * numbering.
 */
#include "tests/exporter_lab/manager_peer.h"

#include <signal.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "mpa/agent/tests/agent_config.h"

namespace ozn::exporter::lab {

namespace agg = talvor::ozn::agg_service::messaging;
namespace messaging = talvor::ozn::messaging;

// The target type is not part of the key, so a target and counter name that occur under two types
// leave the later value.
Counters Flatten(const agg::StatsResponseMsg& stats) {
  Counters out;
  for (const auto& byType : stats.target_type_stats()) {
    for (const auto& target : byType.target_stats()) {
      for (const auto& counter : target.stats()) {
        // A counter without counter_value falls back to the value field, cast to a signed integer.
        const int64_t value = counter.has_counter_value() ? counter.counter_value() : int64_t(counter.value());
        out[target.target_id().sid() + "/" + counter.counter()] = value;
      }
    }
  }
  return out;
}

std::string Describe(const Counters& counters) {
  std::string out;
  for (const auto& [key, value] : counters) out += key + "=" + std::to_string(value) + " ";
  return out;
}

// All ids go into one data request entry of the given type; an empty list asks with the type
// alone.
std::string StatusRequest(const std::string& type, const std::vector<std::string>& ids) {
  agg::ClientDataRequestMsg request;
  auto* entry = request.add_data_request();
  entry->set_target_type(type);
  for (const auto& id : ids) entry->add_target_id(id);
  return request.SerializeAsString();
}

std::string SummationRequest(uint64_t seq, uint64_t ack) {
  agg::PullSummationStatsRequestMsg request;
  request.set_seq_num(seq);
  request.set_last_ack(ack);
  return request.SerializeAsString();
}

std::string Answer::Header(const char* name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string("(none)") : found->second;
}

// The broker is kept by reference and has to outlive this object.
ManagerPeer::ManagerPeer(const ozn::testing::AmqpBroker& broker, std::string python, std::vector<std::string> apps)
    : broker_(broker), python_(std::move(python)), apps_(std::move(apps)) {
  // busagentd reports the host's version from here.
  agentDir_.Write("etc/ozn_issue", "version: 3.0.0.0.0.1234\n");
}

ManagerPeer::~ManagerPeer() {
  std::string why;
  // StopAgent dereferences agent_, hence the check; the script is still running while busagentd
  // stops.
  if (agent_) StopAgent(&why);
  if (manager_ && manager_->running()) {
    // Closed stdin is the script's cue to end; it is killed only after ten seconds without an
    // exit.
    manager_->CloseStdin();
    if (!manager_->Wait(10s)) manager_->Kill();
  }
}

bool ManagerPeer::Start(std::string* why) {
  std::vector<std::string> argv = {python_, OZN_AGG_MANAGER, std::to_string(broker_.port()), broker_.user(),
                                   broker_.password()};
  argv.insert(argv.end(), apps_.begin(), apps_.end());
  manager_ = std::make_unique<ozn::testing::Subprocess>(argv);
  if (manager_->WaitForOutput("READY", 30s)) return true;
  *why = "the manager did not start: " + manager_->err();
  return false;
}

std::string ManagerPeer::Command(const std::string& line, std::chrono::milliseconds wait) {
  // The number goes up even if no reply comes, so a late reply cannot pass for the next command's.
  const std::string n = std::to_string(++commands_);
  EXPECT_TRUE(manager_->Write(line + "\n"));
  // The third command's reply is the text between "#3 " and " #3."; the space and the dot after
  // the number keep command 1 from matching 12.
  const std::string start = "#" + n + " ";
  const std::string end = " #" + n + ".";
  if (!manager_->WaitForOutput(end, wait)) {
    ADD_FAILURE() << "no reply to " << line.substr(0, 40) << ": " << manager_->err();
    return "";
  }
  const std::string& out = manager_->out();
  const size_t from = out.find(start) + start.size();
  return out.substr(from, out.find(end, from) - from);
}

std::optional<Answer> ManagerPeer::Pull(const std::string& type, const std::string& body, const char* wait,
                                        const std::string& app) {
  // Counted before sending and also when unanswered, so LastCorrelation names this pull either
  // way.
  ++pulls_;
  // Fields are separated by spaces, so the body travels as hex and an empty one as "-" to hold its
  // place.
  const std::string reply = Command("pull " + type + " " + (body.empty() ? "-" : ozn::testing::ToHex(body)) + " " +
                                    wait + (app.empty() ? "" : " " + app));
  if (reply.rfind("ANSWER ", 0) != 0) return std::nullopt;
  // Skips the seven characters of "ANSWER "; the rest is JSON, where a missing body_hex or headers
  // throws while type and correlation_id default to empty.
  std::istringstream json(reply.substr(7));
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(json, tree);
  Answer answer{tree.get<std::string>("type", ""), tree.get<std::string>("correlation_id", ""), {},
                ozn::testing::FromHex(tree.get<std::string>("body_hex"))};
  for (const auto& [key, value] : tree.get_child("headers")) answer.headers[key] = value.data();
  return answer;
}

messaging::DiscoveryResponseMsg ManagerPeer::DiscoveryAnswer(unsigned major, unsigned minor) const {
  messaging::DiscoveryResponseMsg r = OznMpa::testing::LabDiscoveryAnswer(broker_);
  r.mutable_configuration()->mutable_product_version()->set_major(major);
  r.mutable_configuration()->mutable_product_version()->set_minor(minor);
  for (const std::string& app : apps_) {
    messaging::ManagementVerticalQueueMapMsg* vertical = r.add_management_vertical_queue_map();
    vertical->set_vertical(app);
    vertical->add_queues("mgr." + app);
  }
  return r;
}

bool ManagerPeer::StartAgent(uint16_t port, unsigned major, unsigned minor, std::string* why) {
  const std::string config =
      OznMpa::testing::WriteAgentConfig(agentDir_, OznMpa::testing::LabAgentConfig(broker_));
  ozn::testing::ProcessOptions options;
  options.env = {{"OZN_MPA_ROOT", agentDir_.path().string()}};
  agent_ = std::make_unique<ozn::testing::Subprocess>(
      std::vector<std::string>{OZN_BUSAGENTD, "-c", config, "-p", std::to_string(port)}, options);
  // This shows only that the process was launched; the discovery reply below decides success.
  if (!agent_->started()) {
    *why = "busagentd: " + agent_->error();
    return false;
  }
  const std::string reply =
      Command("discover " + ozn::testing::ToHex(DiscoveryAnswer(major, minor).SerializeAsString()));
  if (reply == "DISCOVERED") return true;
  *why = "discovery: " + reply + Logs();
  return false;
}

bool ManagerPeer::StopAgent(std::string* why) {
  agent_->Kill(SIGTERM);
  const bool stopped = agent_->Wait(30s);
  // The logs are read before the reset, because Logs shows nothing of busagentd once agent_ is
  // null.
  if (!stopped) *why = "busagentd did not stop on SIGTERM" + Logs();
  agent_.reset();
  return stopped;
}

std::string ManagerPeer::Logs() const {
  // Keeps the last 3000 characters: a text of 5000 is cut from position 2000, a shorter one is
  // kept whole.
  auto tail = [](const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); };
  return "\nbusagentd: " + (agent_ ? tail(agent_->out() + agent_->err()) : "");
}

}  // namespace ozn::exporter::lab
