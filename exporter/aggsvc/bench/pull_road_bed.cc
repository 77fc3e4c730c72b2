/*
 * Brings up the processes a pull passes through and plays the managers' part on one AMQP
 * connection. Start works strictly in order: broker, managers' queues, store, counters file,
 * agent, discovery answer, exporter, registration answer. The first failure stops the sequence and
 * leaves its reason in error_, with the daemons' last output. The store endpoint, the agent port
 * and two temporary directories, set when the object is built, tie the processes together.
 */
#include "exporter/aggsvc/bench/pull_road_bed.h"

#include <chrono>
#include <vector>

#include "mpa/agent/app_dispatcher.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/amqp_table.h"

namespace ozn::exporter::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kManagerExchanges[] = {OznMpa::kDiscoveryRequestExchange, OznMpa::kDiscoveryResponseExchange,
                                             "mp_exchange", "client_exchange"};
constexpr const char* kDiscoveryQueue = "mgr.discovery";
constexpr const char* kAcksQueue = "mgr.acks";
constexpr auto kStartWait = 60s;

std::string AppQueue() { return std::string("mgr.") + kApp; }

// The next delivery on the managers' connection that `wanted` accepts.
template <typename Wanted>
bool NextWanted(OznMpa::bench::BareAmqp& connection, OznMpa::bench::BareDelivery& delivery, Wanted wanted) {
  // One deadline covers the whole search, so a stream of unwanted deliveries does not extend it.
  // Those deliveries are consumed and dropped, so a caller must not count on finding them later.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline && connection.ok()) {
    if (connection.Next(delivery, 500ms) && wanted(delivery)) return true;
  }
  return false;
}

}  // namespace

PullRoadBed::PullRoadBed() = default;

PullRoadBed::~PullRoadBed() {
  // The exporter first, so that it does not see its agent go away.
  exporter_.reset();
  // The remaining members go in reverse order of declaration: the store, then the managers'
  // connection, then the broker it was opened on.
  agent_.reset();
}

bool PullRoadBed::Fail(const std::string& why) {
  error_ = why + Logs();
  return false;
}

std::string PullRoadBed::Logs() {
  auto tail = [](ozn::testing::Subprocess* process) {
    if (process == nullptr) return std::string();
    process->WaitForOutput("\x01", 0ms);
    const std::string text = process->out() + process->err();
    // Keeps the last 2000 characters: a text of 2500 starts at 500, one of 1200 stays whole.
    // Standard output comes first, so long error output can push it out.
    return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  };
  return "\nbusagentd: " + tail(agent_.get()) + "\nhoststat-agent: " + tail(exporter_.get());
}

bool PullRoadBed::Start() {
  if (!broker_.Start()) return Fail("broker: " + broker_.error());
  if (!StartManagers()) return Fail("the managers' connection failed");
  store_ = std::make_unique<ozn::velkdb::test::ServerProcess>(dir_.file("db"),
                                                              std::vector<std::string>{storeEndpoint_});
  if (!store_->WaitReady()) return Fail("the store did not come up");
  // Gives the vertical an empty counters file to read before the exporter starts.
  WriteCounters(0, 0);
  if (!StartAgent() || !AnswerDiscovery()) return Fail("busagentd was not discovered");
  if (!StartExporter() || !AnswerRegistration()) return Fail("hoststat-agent did not register");
  return true;
}

// Declared before the agent starts, so that nothing it sends is lost.
bool PullRoadBed::StartManagers() {
  managers_ = std::make_unique<OznMpa::bench::BareAmqp>(broker_);
  for (const char* exchange : kManagerExchanges) managers_->DeclareExchange(exchange);
  managers_->DeclareQueue(kDiscoveryQueue, OznMpa::kDiscoveryRequestExchange, OznMpa::kDiscoveryRequestKey);
  managers_->DeclareQueue(AppQueue());
  managers_->DeclareQueue(kAcksQueue);
  // The acks queue is not consumed, so what arrives there does not mix with the deliveries
  // NextWanted reads.
  managers_->Consume(kDiscoveryQueue);
  managers_->Consume(AppQueue());
  return managers_->ok();
}

bool PullRoadBed::StartAgent() {
  agentDir_.Write("etc/ozn_issue", "version: 3.0.0.0.0.1234\n");
  const std::string config = OznMpa::testing::WriteAgentConfig(agentDir_, OznMpa::testing::LabAgentConfig(broker_));
  ozn::testing::ProcessOptions options;
  // The agent's root is the directory that received etc/ozn_issue above.
  options.env = {{"OZN_MPA_ROOT", agentDir_.path().string()}};
  agent_ = std::make_unique<ozn::testing::Subprocess>(
      std::vector<std::string>{OZN_BUSAGENTD, "-c", config, "-p", std::to_string(agentPort_)}, options);
  return agent_->started();
}

// The bench broker as master, with the managers' queue for the vertical.
bool PullRoadBed::AnswerDiscovery() {
  OznMpa::bench::BareDelivery request;
  if (!NextWanted(*managers_, request, [](const auto& d) { return d.routingKey == OznMpa::kDiscoveryRequestKey; })) {
    return false;
  }
  talvor::ozn::messaging::DiscoveryResponseMsg answer = OznMpa::testing::LabDiscoveryAnswer(broker_);
  talvor::ozn::messaging::ManagementVerticalQueueMapMsg* vertical = answer.add_management_vertical_queue_map();
  vertical->set_vertical(kApp);
  // Names the queue declared in StartManagers, mgr.AggSvc-Test, where AnswerRegistration then
  // waits for the exporter's request.
  vertical->add_queues(AppQueue());
  const std::string body = answer.SerializeAsString();
  amqp_table_entry_t typeId = OznMpa::testing::Text("__TypeId__", OznMpa::kDiscoveryResponseTypeId);
  amqp_basic_properties_t properties{};
  // A property goes on the wire only when its flag bit is set, so flags and fields have to change
  // together.
  properties._flags = AMQP_BASIC_TYPE_FLAG | AMQP_BASIC_HEADERS_FLAG;
  properties.type = amqp_cstring_bytes(OznMpa::kDiscoveryResponseTypeId);
  // The table points at typeId and does not copy it, so the entry has to live until Publish
  // returns.
  properties.headers = amqp_table_t{1, &typeId};
  return managers_->Publish(OznMpa::kDiscoveryResponseExchange, request.replyTo, properties, body.data(),
                            body.size());
}

bool PullRoadBed::StartExporter() {
  ozn::testing::ProcessOptions options;
  // The store endpoint and agent port are the values the other two processes were started with;
  // the counters path is the file WriteCounters writes.
  options.env = {{"OZN_EXPORTER_STORE_ENDPOINT", storeEndpoint_},
                 {"OZN_EXPORTER_AGENT_PORT", std::to_string(agentPort_)},
                 {"OZN_EXPORTER_CONFIG_ROOT", dir_.path().string() + "/"},
                 {"OZN_EXPORTER_TEST_COUNTERS", dir_.file("counters")},
                 {"OZN_EXPORTER_CLI_SOCKET", dir_.file("cli/common-exporter-cli")}};
  exporter_ = std::make_unique<ozn::testing::Subprocess>(std::vector<std::string>{OZN_HOSTSTAT_AGENT}, options);
  return exporter_->started();
}

// An empty configuration: the application asks for no routes of its own.
bool PullRoadBed::AnswerRegistration() {
  OznMpa::bench::BareDelivery request;
  // A delivery without a reply address is passed over, since the answer is routed by it.
  if (!NextWanted(*managers_, request, [](const auto& d) { return d.routingKey == AppQueue() && !d.replyTo.empty(); })) {
    return false;
  }
  // Kept in named locals because amqp_cstring_bytes stores the pointer, not a copy of the text.
  const std::string user = broker_.user();
  const std::string correlation = std::string("init-") + kApp;
  amqp_table_entry_t typeId = OznMpa::testing::Text("__TypeId__", OznMpa::kAppInitConfigType);
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_APP_ID_FLAG | AMQP_BASIC_TYPE_FLAG | AMQP_BASIC_USER_ID_FLAG |
                      AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG |
                      AMQP_BASIC_HEADERS_FLAG;
  properties.app_id = amqp_cstring_bytes(kApp);
  properties.type = amqp_cstring_bytes(OznMpa::kAppInitConfigType);
  properties.user_id = amqp_cstring_bytes(user.c_str());
  properties.correlation_id = amqp_cstring_bytes(correlation.c_str());
  properties.reply_to = amqp_cstring_bytes(kAcksQueue);
  properties.content_type = amqp_cstring_bytes("application/x-protobuf");
  properties.headers = amqp_table_t{1, &typeId};
  // The empty exchange name is the default exchange, which delivers to the queue named by the
  // routing key. The body has zero length.
  return managers_->Publish("", request.replyTo, properties, "", 0);
}

// Values depend on the counter alone: two targets with two counters give port-0 counter_0 1000,
// port-0 counter_1 1001, then port-1 with 1000 and 1001 again. Zero targets or zero counters give
// an empty text.
std::string CountersText(int targets, int counters) {
  std::string text;
  for (int t = 0; t < targets; ++t) {
    for (int c = 0; c < counters; ++c) {
      text += "port-" + std::to_string(t) + " counter_" + std::to_string(c) + " " + std::to_string(1000 + c) + "\n";
    }
  }
  return text;
}

void PullRoadBed::WriteCounters(int targets, int counters) { dir_.Write("counters", CountersText(targets, counters)); }

}  // namespace ozn::exporter::bench
