// Publishing 1 KiB messages with the agent's properties and headers to a
// rabbitmq-server over TLS started by the bench: through RmqConnection,
// against a bare rabbitmq-c publish loop on the same broker and against
// python3-pika's blocking publisher. The messages go to the default
// exchange with a key no queue has, so the broker drops them. Each row ends
// with a round trip to the broker, so what it counts has been read.
#include <amqp.h>
#include <amqp_ssl_socket.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "common/testing/amqp_broker.h"
#include "mpa/agent/bench/bench_broker.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "mpa/agent/rmq_connection.h"
#include "mpa/agent/rmq_header.h"
#include "mpa/agent/tests/amqp_table.h"

namespace {

const std::string kBody(1024, 'p');
constexpr const char* kRoutingKey = "bench.nowhere";
constexpr int kPikaMessages = 20000;

using OznMpa::bench::Broker;

// The header an application's report goes out with.
std::unique_ptr<OznMpa::RmqHeader> ReportHeader() {
  auto header = std::make_unique<OznMpa::RmqHeader>(
      "stats", "com.talvor.ozn.Report", "", "", "", "host-7", "com.talvor.Report", "HOST",
      "application/x-protobuf", "12", nullptr, "", 2, 0, 1700000000,
      OznMpa::kFlagContentType | AMQP_BASIC_APP_ID_FLAG | AMQP_BASIC_TYPE_FLAG | OznMpa::kFlagMessageId |
          AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_TIMESTAMP_FLAG);
  header->SetSessionId("s-3");
  header->SetHeader("application", std::string("stats"));
  header->SetHeader("count", int32_t{5});
  return header;
}

void BM_RmqConnectionPublish(benchmark::State& state) {
  ozn::testing::AmqpBroker* broker = Broker();
  if (broker == nullptr) return state.SkipWithError("no rabbitmq-server");
  OznMpa::RmqConnection connection("127.0.0.1", broker->port(), "/", broker->thumbprint().data(),
                                   broker->user(), broker->password(), true);
  if (connection.Connect() != 0) return state.SkipWithError("connect failed");
  auto header = ReportHeader();
  const auto* body = reinterpret_cast<const uint8_t*>(kBody.data());
  for (auto _ : state) {
    if (connection.BasicPublish("", kRoutingKey, *header, kBody.size(), body) != 0) {
      return state.SkipWithError("publish failed");
    }
  }
  connection.DeclareQueue("");
  state.SetItemsProcessed(state.iterations());
  connection.Disconnect();
}
BENCHMARK(BM_RmqConnectionPublish)->UseRealTime();

using OznMpa::testing::Text;

void BM_BareRabbitmqCPublish(benchmark::State& state) {
  ozn::testing::AmqpBroker* broker = Broker();
  if (broker == nullptr) return state.SkipWithError("no rabbitmq-server");
  amqp_connection_state_t connection = amqp_new_connection();
  amqp_socket_t* socket = amqp_ssl_socket_new(connection);
  amqp_ssl_socket_set_verify_peer(socket, 0);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  if (amqp_socket_open(socket, "127.0.0.1", broker->port()) != AMQP_STATUS_OK ||
      amqp_login(connection, "/", OznMpa::kChannelMax, OznMpa::kFrameMax, OznMpa::kHeartbeatSeconds,
                 AMQP_SASL_METHOD_PLAIN, broker->user().c_str(), broker->password().c_str())
              .reply_type != AMQP_RESPONSE_NORMAL) {
    amqp_destroy_connection(connection);
    return state.SkipWithError("connect failed");
  }
  amqp_channel_open(connection, OznMpa::kChannel);
  amqp_table_entry_t entries[6] = {Text("application", "stats"), Text("client-id", "host-7"),
                                   Text("client-type", "HOST"), Text("__TypeId__", "com.talvor.Report"),
                                   Text("session-id", "s-3"), {}};
  entries[5].key = amqp_cstring_bytes("count");
  entries[5].value.kind = AMQP_FIELD_KIND_I32;
  entries[5].value.value.i32 = 5;
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_APP_ID_FLAG | AMQP_BASIC_TYPE_FLAG |
                      AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG |
                      AMQP_BASIC_TIMESTAMP_FLAG;
  properties.content_type = amqp_cstring_bytes("application/x-protobuf");
  properties.app_id = amqp_cstring_bytes("stats");
  properties.type = amqp_cstring_bytes("com.talvor.ozn.Report");
  properties.message_id = amqp_cstring_bytes("12");
  properties.delivery_mode = 2;
  properties.timestamp = 1700000000;
  properties.headers = amqp_table_t{6, entries};
  const amqp_bytes_t body{kBody.size(), const_cast<char*>(kBody.data())};
  for (auto _ : state) {
    if (amqp_basic_publish(connection, OznMpa::kChannel, amqp_empty_bytes, amqp_cstring_bytes(kRoutingKey),
                           0, 0, &properties, body) != AMQP_STATUS_OK) {
      amqp_destroy_connection(connection);
      return state.SkipWithError("publish failed");
    }
  }
  amqp_queue_declare(connection, OznMpa::kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  state.SetItemsProcessed(state.iterations());
  amqp_channel_close(connection, OznMpa::kChannel, AMQP_REPLY_SUCCESS);
  amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(connection);
}
BENCHMARK(BM_BareRabbitmqCPublish)->UseRealTime();

// The time is the publisher's own clock around its publish loop, without
// the interpreter's start or the login.
void BM_PikaBlockingPublish(benchmark::State& state) {
  ozn::testing::AmqpBroker* broker = Broker();
  if (broker == nullptr) return state.SkipWithError("no rabbitmq-server");
  const std::string python = ozn::testing::FindPython3With("pika");
  if (python.empty()) return state.SkipWithError("no python3-pika");
  double seconds = 0;
  for (auto _ : state) {
    const ozn::testing::ProcessResult run = ozn::testing::RunProcess(
        {python, OZN_PIKA_PEER, std::to_string(broker->port()), broker->user(), broker->password(),
         "publish-many", std::to_string(kPikaMessages)});
    if (!run.ok()) return state.SkipWithError(run.Describe().c_str());
    // An exception here would end the bench without stopping the broker.
    try {
      seconds = std::stod(run.out);
    } catch (const std::exception&) {
      return state.SkipWithError(("publisher printed " + run.out).c_str());
    }
    state.SetIterationTime(seconds);
  }
  state.counters["items_per_second"] = kPikaMessages / seconds;
}
BENCHMARK(BM_PikaBlockingPublish)->UseManualTime()->Iterations(1);

}  // namespace
