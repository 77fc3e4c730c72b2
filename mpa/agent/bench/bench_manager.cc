#include "mpa/agent/bench/bench_manager.h"

#include "common/testing/wait.h"
#include "mpa/agent/bench/bare_amqp.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/amqp_table.h"

namespace OznMpa::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kManagerExchanges[] = {kDiscoveryRequestExchange, kDiscoveryResponseExchange, "mp_exchange",
                                             "client_exchange"};

}  // namespace

BenchManager::BenchManager(const ozn::testing::AmqpBroker& broker, std::vector<std::string> apps)
    : broker_(broker), apps_(std::move(apps)) {
  talvor::ozn::messaging::DiscoveryResponseMsg answer = testing::LabDiscoveryAnswer(broker_);
  for (const std::string& app : apps_) {
    talvor::ozn::messaging::ManagementVerticalQueueMapMsg* entry = answer.add_management_vertical_queue_map();
    entry->set_vertical(app);
    entry->add_queues("mgr." + app);
  }
  answer_ = answer.SerializeAsString();
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

BenchManager::~BenchManager() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool BenchManager::WaitServing(std::chrono::seconds timeout) {
  return ozn::testing::Eventually([this] { return serving_.load(); }, timeout);
}

// One connection after another until asked to stop: a broker restart
// breaks the connection, the next one declares everything again.
void BenchManager::Serve(std::stop_token stop) {
  amqp_table_entry_t typeId = testing::Text("__TypeId__", kDiscoveryResponseTypeId);
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
  properties.content_type = amqp_cstring_bytes("application/x-protobuf");
  properties.correlation_id = amqp_cstring_bytes("bench-discovery");
  properties.headers = amqp_table_t{1, &typeId};
  while (!stop.stop_requested()) {
    BareAmqp connection(broker_);
    for (const char* exchange : kManagerExchanges) connection.DeclareExchange(exchange);
    connection.Consume(connection.DeclareQueue("", kDiscoveryRequestExchange, kDiscoveryRequestKey));
    for (const std::string& app : apps_) connection.Consume(connection.DeclareQueue("mgr." + app));
    serving_ = connection.ok();
    BareDelivery delivery;
    while (connection.ok() && !stop.stop_requested()) {
      if (!connection.Next(delivery, 100ms)) continue;
      if (delivery.routingKey != kDiscoveryRequestKey) {
        registrations_.fetch_add(1);
        continue;
      }
      if (connection.Publish(kDiscoveryResponseExchange, delivery.replyTo, properties, answer_.data(),
                             answer_.size())) {
        answers_.fetch_add(1);
      }
    }
    serving_ = false;
    if (!stop.stop_requested()) std::this_thread::sleep_for(50ms);
  }
}

}  // namespace OznMpa::bench
