// The whole agent on the TLS broker, each row beside the bare rabbitmq-c
// loop that moves the same messages on the same broker:
//   AppToConsumer       1 KiB from 1 or 32 applications through the agent
//                       to a consumer / BareToConsumer, a rabbitmq-c
//                       publisher to the same consumer (rate, none lost)
//   ..Paced             both at 10,000 messages a second (p99 latency)
//   ManagerToApp        a manager's messages through the agent to one
//                       application / BareManagerToConsumer, the same
//                       messages to a rabbitmq-c consumer; both publishers
//                       keep at most kWindow messages in flight
//   RecoveryAfterRestart the broker restarted under the agent: from the
//                       agent leaving RDY to RDY again, against the
//                       recovery wait base plus 2 s
// The managers are a rabbitmq-c thread (bench_manager.h). The agent runs in
// this process with its engine's real seconds. Without rabbitmq-server
// every row is skipped with a notice.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/bench/bare_amqp.h"
#include "mpa/agent/bench/bench_broker.h"
#include "mpa/agent/bench/bench_manager.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/state_actions.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/amqp_table.h"
#include "mpa/agent/tests/app_send.h"
#include "mpa/busclient/client.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/rmq_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OznMpa::FE;
using OznMpa::bench::BareAmqp;
using OznMpa::bench::BareDelivery;

constexpr size_t kBodySize = 1024;
constexpr int kMessages = 16384;
constexpr int kPacedMessages = 10000;
constexpr auto kPacedGap = 100us;
constexpr const char* kTopic = "topic.bench";
constexpr const char* kClientExchange = "client_exchange";
constexpr const char* kManagerQueue = "host.q0";
constexpr int kMostApps = 32;
constexpr int64_t kWindow = 256;
constexpr auto kWait = 60s;

std::string AppName(int index) { return "bench-" + std::to_string(index); }

std::vector<std::string> AppNames(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(AppName(i));
  return names;
}

// A 1 KiB body that carries its send time and which message it is.
struct Stamp {
  int64_t sentNs;
  uint32_t sender;
  uint32_t sequence;
};

std::string Body(uint32_t sender, uint32_t sequence) {
  std::string body(kBodySize, 'b');
  const Stamp stamp{Clock::now().time_since_epoch().count(), sender, sequence};
  std::memcpy(body.data(), &stamp, sizeof stamp);
  return body;
}

// What a consumer saw of one round: every message once, and how long each
// took from its sender.
class Tally {
 public:
  void Expect(int senders, int perSender) {
    std::lock_guard<std::mutex> hold(lock_);
    perSender_ = perSender;
    seen_.assign(static_cast<size_t>(senders) * perSender, false);
    latenciesNs_.clear();
    latenciesNs_.reserve(seen_.size());
    unique_ = 0;
    duplicates_ = 0;
  }
  void Record(const std::string& body) {
    if (body.size() < sizeof(Stamp)) return;
    Stamp stamp;
    std::memcpy(&stamp, body.data(), sizeof stamp);
    const int64_t now = Clock::now().time_since_epoch().count();
    std::lock_guard<std::mutex> hold(lock_);
    const size_t slot = static_cast<size_t>(stamp.sender) * perSender_ + stamp.sequence;
    if (slot >= seen_.size()) return;
    if (seen_[slot]) {
      ++duplicates_;
      return;
    }
    seen_[slot] = true;
    latenciesNs_.push_back(now - stamp.sentNs);
    unique_.fetch_add(1);
  }
  bool WaitAll(std::chrono::seconds timeout) {
    const int64_t total = static_cast<int64_t>(seen_.size());
    return ozn::testing::Eventually([&] { return unique_.load() >= total; }, timeout, 1ms);
  }
  int64_t Unique() const { return unique_.load(); }
  int64_t Lost() { return static_cast<int64_t>(seen_.size()) - unique_.load(); }
  int64_t Duplicates() {
    std::lock_guard<std::mutex> hold(lock_);
    return duplicates_;
  }
  double P99Ms() {
    std::lock_guard<std::mutex> hold(lock_);
    if (latenciesNs_.empty()) return 0;
    std::vector<int64_t> sorted = latenciesNs_;
    const size_t at = sorted.size() * 99 / 100;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(at), sorted.end());
    return static_cast<double>(sorted[at]) / 1e6;
  }

 private:
  std::mutex lock_;
  int perSender_ = 0;
  std::vector<bool> seen_;
  std::vector<int64_t> latenciesNs_;
  std::atomic<int64_t> unique_{0};
  int64_t duplicates_ = 0;
};

// A rabbitmq-c consumer on its own thread, feeding a tally.
class Consumer {
 public:
  Consumer(const ozn::testing::AmqpBroker& broker, const std::string& queue, const std::string& exchange,
           const std::string& key, Tally& tally)
      : connection_(broker) {
    queue_ = connection_.DeclareQueue(queue, exchange, key);
    connection_.Consume(queue_);
    thread_ = std::jthread([this, &tally](std::stop_token stop) {
      BareDelivery delivery;
      while (!stop.stop_requested() && connection_.ok()) {
        if (connection_.Next(delivery, 100ms)) tally.Record(delivery.body);
      }
    });
  }
  bool ok() const { return connection_.ok(); }

 private:
  BareAmqp connection_;
  std::string queue_;
  std::jthread thread_;
};

// The agent with its local side, through discovery to RDY.
class Agent {
 public:
  explicit Agent(const ozn::testing::AmqpBroker& broker) {
    ::setenv("OZN_MPA_ROOT", dir_.path().c_str(), 1);
    engine_ = std::make_shared<FE>(OznMpa::testing::LoadAgentConfig(dir_, OznMpa::testing::LabAgentConfig(broker)),
                                   FE::kQueueCapacity, false);
    const std::string port = std::to_string(port_);
    OznMpa::WireEngine(engine_, port.c_str());
    loop_ = std::thread([this] { engine_->Start(); });
  }
  ~Agent() {
    engine_->PostEvent(FE::TERM, 1);
    loop_.join();
    ::unsetenv("OZN_MPA_ROOT");
  }
  bool WaitReady(std::chrono::seconds timeout) {
    return ozn::testing::Eventually([&] { return engine_->GetCurrentState() == FE::RDY; }, timeout, 1ms);
  }
  FE& engine() { return *engine_; }
  uint16_t port() const { return port_; }

 private:
  ozn::testing::TempDir dir_{"ozn-agent-bench"};
  uint16_t port_ = ozn::testing::FreeTcpPort();
  std::shared_ptr<FE> engine_;
  std::thread loop_;
};

// The broker, the managers (with a vertical per application) and the agent
// in RDY on it.
struct Bed {
  Bed(ozn::testing::AmqpBroker& on, int apps) : broker(on), manager(on, AppNames(apps)) {}
  ozn::testing::AmqpBroker& broker;
  OznMpa::bench::BenchManager manager;
  // Started once the managers listen: a discovery request before that is lost.
  std::unique_ptr<Agent> agent;
};

// Null, the row skipped with the reason, when a part did not come up.
std::unique_ptr<Bed> ReadyBed(benchmark::State& state, int apps) {
  ozn::testing::AmqpBroker* broker = OznMpa::bench::Broker();
  if (broker == nullptr) {
    state.SkipWithError("no rabbitmq-server");
    return nullptr;
  }
  auto bed = std::make_unique<Bed>(*broker, apps);
  if (bed->manager.WaitServing(30s)) {
    bed->agent = std::make_unique<Agent>(*broker);
    if (bed->agent->WaitReady(kWait)) return bed;
  }
  state.SkipWithError("the managers or the agent did not come up");
  return nullptr;
}

Tally* appTally = nullptr;

void AppReceives(rmqClientMessage* message) {
  if (message->msgType != uint32_t(OznMpa::RMQ_CLIENT_REGISTRATION_ACK) && message->payload != nullptr && appTally) {
    appTally->Record(std::string(reinterpret_cast<const char*>(message->payload),
                                 static_cast<size_t>(message->payloadLen)));
  }
  std::free(message->recvBuffer);
}

// Applications on the client library, each registered with the managers,
// and the library's event loop.
class Apps {
 public:
  Apps(uint16_t port, int count, const OznMpa::bench::BenchManager& manager) {
    loop_ = std::thread([] { rmqClient_NETEventLoop(); });
    OznMpa::bson_init(&headers_);
    OznMpa::bson_append_string_n(&headers_, "amqp_correlationId", "", 0);
    OznMpa::bson_finish(&headers_);
    const int before = manager.Registrations();
    for (int i = 0; i < count; ++i) {
      int cookie = -1;
      for (int attempt = 0; attempt < 200 && cookie < 0; ++attempt) {
        cookie = rmqClient_InitNETClientWithDest("bench", AppName(i).c_str(), OznMpa::RMQ_NET_CLIENT, AppReceives, nullptr,
                                                 port);
        if (cookie < 0) std::this_thread::sleep_for(10ms);
      }
      cookies_.push_back(cookie);
    }
    registered_ = ozn::testing::Eventually([&] { return manager.Registrations() - before >= count; }, kWait);
  }
  ~Apps() {
    for (int cookie : cookies_) {
      if (cookie >= 0) rmqClient_CloseClient(cookie);
    }
    rmqClient_StopNETEventLoop();
    loop_.join();
    OznMpa::bson_destroy(&headers_);
  }
  bool ok() const {
    return registered_ && std::none_of(cookies_.begin(), cookies_.end(), [](int c) { return c < 0; });
  }
  // Every application sends `perApp` messages on its own thread, each
  // message at `gap` after the one before (none: as fast as it can).
  int SendAll(int perApp, Clock::duration gap) {
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (size_t app = 0; app < cookies_.size(); ++app) {
      senders.emplace_back([&, app] {
        const Clock::time_point start = Clock::now();
        for (int n = 0; n < perApp; ++n) {
          if (gap.count() > 0) std::this_thread::sleep_until(start + gap * n);
          const std::string body = Body(static_cast<uint32_t>(app), static_cast<uint32_t>(n));
          if (OznMpa::testing::SendFromApp(cookies_[app], OznMpa::RMQ_CLIENT_PUBLISH, kTopic, body, headers_) != 0) {
            failures.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& sender : senders) sender.join();
    return failures.load();
  }

 private:
  std::thread loop_;
  std::vector<int> cookies_;
  OznMpa::bson headers_;
  bool registered_ = false;
};

// The round's loss and latency as counters (the rate is items_per_second
// over every round); false (the row skipped) when messages went missing.
bool Report(benchmark::State& state, Tally& tally, double seconds) {
  state.counters["lost"] = static_cast<double>(tally.Lost());
  state.counters["duplicates"] = static_cast<double>(tally.Duplicates());
  state.counters["p99_ms"] = tally.P99Ms();
  state.SetIterationTime(seconds);
  if (tally.Lost() > 0) {
    state.SkipWithError("messages lost");
    return false;
  }
  return true;
}

// Rounds of `senders` x `perSender` messages: `send` sends them all (false
// when one failed), then the tally must see every one.
template <typename Send>
void Rounds(benchmark::State& state, Tally& tally, int senders, int perSender, Send send) {
  for (auto _ : state) {
    tally.Expect(senders, perSender);
    const Clock::time_point start = Clock::now();
    if (!send()) return state.SkipWithError("a send failed");
    tally.WaitAll(kWait);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!Report(state, tally, seconds)) return;
  }
  state.SetItemsProcessed(state.iterations() * senders * perSender);
}

// One round of application messages through the agent to the consumer.
void AgentRound(benchmark::State& state, Clock::duration gap, int total) {
  const int apps = static_cast<int>(state.range(0));
  const std::unique_ptr<Bed> bed = ReadyBed(state, kMostApps);
  if (!bed) return;
  ozn::testing::AmqpBroker* broker = &bed->broker;
  OznMpa::bench::BenchManager& manager = bed->manager;
  Agent& agent = *bed->agent;
  Tally tally;
  Consumer consumer(*broker, "", kClientExchange, kTopic, tally);
  Apps senders(agent.port(), apps, manager);
  if (!consumer.ok() || !senders.ok()) return state.SkipWithError("consumer or applications not ready");
  const int perApp = total / apps;
  Rounds(state, tally, apps, perApp, [&] { return senders.SendAll(perApp, gap) == 0; });
}

// The same round from rabbitmq-c publishers, one per application.
void BareRound(benchmark::State& state, Clock::duration gap, int total) {
  ozn::testing::AmqpBroker* broker = OznMpa::bench::Broker();
  if (broker == nullptr) return state.SkipWithError("no rabbitmq-server");
  const int apps = static_cast<int>(state.range(0));
  Tally tally;
  {
    BareAmqp setup(*broker);
    setup.DeclareExchange(kClientExchange);
  }
  Consumer consumer(*broker, "", kClientExchange, kTopic, tally);
  std::vector<std::unique_ptr<BareAmqp>> publishers;
  for (int i = 0; i < apps; ++i) publishers.push_back(std::make_unique<BareAmqp>(*broker));
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_APP_ID_FLAG;
  properties.content_type = amqp_cstring_bytes("application/x-protobuf");
  properties.app_id = amqp_cstring_bytes("bench");
  const int perApp = total / apps;
  Rounds(state, tally, apps, perApp, [&] {
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int app = 0; app < apps; ++app) {
      senders.emplace_back([&, app] {
        const Clock::time_point begun = Clock::now();
        for (int n = 0; n < perApp; ++n) {
          if (gap.count() > 0) std::this_thread::sleep_until(begun + gap * n);
          const std::string body = Body(static_cast<uint32_t>(app), static_cast<uint32_t>(n));
          if (!publishers[app]->Publish(kClientExchange, kTopic, properties, body.data(), body.size())) {
            failures.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& sender : senders) sender.join();
    return failures.load() == 0;
  });
}

void BM_AppToConsumer(benchmark::State& state) { AgentRound(state, Clock::duration::zero(), kMessages); }
void BM_BareToConsumer(benchmark::State& state) { BareRound(state, Clock::duration::zero(), kMessages); }
void BM_AppToConsumerPaced(benchmark::State& state) { AgentRound(state, kPacedGap, kPacedMessages); }
void BM_BareToConsumerPaced(benchmark::State& state) { BareRound(state, kPacedGap, kPacedMessages); }
BENCHMARK(BM_AppToConsumer)->Arg(1)->Arg(kMostApps)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareToConsumer)->Arg(1)->Arg(kMostApps)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppToConsumerPaced)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareToConsumerPaced)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A manager's note for an application, as the managers publish it to the
// agent's client queue.
struct ManagerPublisher {
  explicit ManagerPublisher(const ozn::testing::AmqpBroker& broker)
      : connection(broker), typeId(OznMpa::testing::Text("__TypeId__", "com.talvor.ozn.Note")) {
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_APP_ID_FLAG | AMQP_BASIC_TYPE_FLAG |
                        AMQP_BASIC_USER_ID_FLAG | AMQP_BASIC_HEADERS_FLAG;
    properties.content_type = amqp_cstring_bytes("application/x-protobuf");
    properties.app_id = amqp_cstring_bytes("bench-0");
    properties.type = amqp_cstring_bytes("com.talvor.ozn.Note");
    user = broker.user();
    properties.user_id = amqp_cstring_bytes(user.c_str());
    properties.headers = amqp_table_t{1, &typeId};
  }
  // Never more than kWindow messages ahead of what `tally` saw: the agent
  // drops an application that leaves its socket full for 10 ms, so an
  // unbounded burst measures how long the application lasts, not the rate.
  bool PublishAll(const std::string& key, int count, Tally& tally) {
    for (int n = 0; n < count; ++n) {
      while (n - tally.Unique() >= kWindow) std::this_thread::sleep_for(20us);
      const std::string body = Body(0, static_cast<uint32_t>(n));
      if (!connection.Publish("", key, properties, body.data(), body.size())) return false;
    }
    return true;
  }
  BareAmqp connection;
  amqp_table_entry_t typeId;
  std::string user;
  amqp_basic_properties_t properties{};
};

void BM_ManagerToApp(benchmark::State& state) {
  const std::unique_ptr<Bed> bed = ReadyBed(state, 1);
  if (!bed) return;
  ozn::testing::AmqpBroker* broker = &bed->broker;
  Agent& agent = *bed->agent;
  Tally tally;
  appTally = &tally;
  {
    Apps app(agent.port(), 1, bed->manager);
    ManagerPublisher publisher(*broker);
    if (!app.ok() || !publisher.connection.ok()) return state.SkipWithError("application or manager not ready");
    Rounds(state, tally, 1, kMessages, [&] { return publisher.PublishAll(kManagerQueue, kMessages, tally); });
  }
  appTally = nullptr;
}
BENCHMARK(BM_ManagerToApp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BareManagerToConsumer(benchmark::State& state) {
  ozn::testing::AmqpBroker* broker = OznMpa::bench::Broker();
  if (broker == nullptr) return state.SkipWithError("no rabbitmq-server");
  Tally tally;
  const std::string queue = "bench.bare";
  Consumer consumer(*broker, queue, "", "", tally);
  ManagerPublisher publisher(*broker);
  if (!consumer.ok() || !publisher.connection.ok()) return state.SkipWithError("consumer or publisher not ready");
  Rounds(state, tally, 1, kMessages, [&] { return publisher.PublishAll(queue, kMessages, tally); });
}
BENCHMARK(BM_BareManagerToConsumer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// From the moment the agent leaves RDY (the broker went away) to RDY again
// on the restarted broker; the managers come back by themselves.
void BM_RecoveryAfterRestart(benchmark::State& state) {
  const std::unique_ptr<Bed> bed = ReadyBed(state, 1);
  if (!bed) return;
  ozn::testing::AmqpBroker* broker = &bed->broker;
  Agent& agent = *bed->agent;
  for (auto _ : state) {
    std::atomic<int64_t> leftNs{0};
    std::jthread watch([&](std::stop_token stop) {
      while (!stop.stop_requested() && agent.engine().GetCurrentState() == FE::RDY) std::this_thread::sleep_for(1ms);
      if (!stop.stop_requested()) leftNs = Clock::now().time_since_epoch().count();
    });
    if (!broker->Restart()) return state.SkipWithError(broker->error().c_str());
    const Clock::time_point back = Clock::now();
    ozn::testing::Eventually([&] { return leftNs.load() != 0; }, kWait);
    watch.request_stop();
    watch.join();
    if (leftNs.load() == 0 || !agent.WaitReady(120s)) return state.SkipWithError("agent did not recover");
    const int64_t readyNs = Clock::now().time_since_epoch().count();
    const double seconds = static_cast<double>(readyNs - leftNs.load()) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["recovery_s"] = seconds;
    state.counters["after_broker_back_s"] =
        static_cast<double>(readyNs - back.time_since_epoch().count()) / 1e9;
    state.counters["limit_s"] = FE::kRecoveryBaseSeconds + 2.0;
    state.counters["ratio_to_limit"] = seconds / (FE::kRecoveryBaseSeconds + 2.0);
  }
}
BENCHMARK(BM_RecoveryAfterRestart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
