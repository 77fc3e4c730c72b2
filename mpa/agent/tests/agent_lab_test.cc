// The whole broker side of the agent, driven by its own engine and actions,
// against a real broker with pika as the managers: discovery to RDY,
// heartbeats answered, a changed configuration hash sending the engine
// through recovery to a new discovery.
#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "common/testing/hex.h"
#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/broker_listener.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/agent/state_actions.h"
#include "mpa/agent/app_dispatcher.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/amqp_lab.h"
#include "mpa/agent/tests/app_send.h"
#include "mpa/busclient/client.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/rmq_client.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;

// Runs the agent's engine on a thread of the test process, while separate pika processes take the
// managers' part. A test starts its consumer first, then the agent, reads the reply queue out of
// the discovery request and sends its answer there; from RDY on it provokes a heartbeat, a ping or
// a failure. Outcomes are read from three places: what a consumer printed, the engine's state and
// the captured log. The application tests add the client library, whose callback fills a
// process-wide list of deliveries that the tests poll under a mutex.
bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class AgentLab : public testing::AmqpLab {
 protected:
  void SetUp() override {
    AmqpLab::SetUp();
    // GTEST_SKIP in the base only leaves the base's SetUp. Without this check the peer would be
    // run with no interpreter or no broker behind it.
    if (IsSkipped()) return;
    ::setenv("OZN_MPA_ROOT", dir_.path().c_str(), 1);
    config_ = testing::LoadAgentConfig(dir_, testing::LabAgentConfig(broker_));
    // The exchanges belong to the managers' side, so the peer declares them before an agent
    // starts. A restarted broker has to be given them again, as the restart tests do.
    for (const char* exchange : {kDiscoveryResponseExchange, "mp_exchange"}) RunPeer({"exchange", exchange});
  }
  void TearDown() override {
    // The engine's thread has to be gone before the environment changes and before the fixture's
    // members are destroyed. After a skipped SetUp there is no engine, and StopAgent returns at
    // once.
    StopAgent();
    ::unsetenv("OZN_MPA_ROOT");
  }
  // Ends the loop in three steps: TERM is posted, the thread is joined, and only then is the
  // engine released, because the thread reaches it through engine_. A second call finds a null
  // engine and does nothing, so a test may stop the agent itself ahead of TearDown.
  void StopAgent() {
    if (!engine_) return;
    engine_->PostEvent(FE::TERM, 1);
    if (loop_.joinable()) loop_.join();
    engine_.reset();
  }

  // A pika consumer of what the agent sends on `exchange` with `key`.
  std::unique_ptr<ozn::testing::Subprocess> Manager(const std::string& queue, const std::string& exchange = "",
                                                    const std::string& key = "") {
    std::vector<std::string> args = {"consume", queue};
    if (!exchange.empty()) args.insert(args.end(), {exchange, key});
    auto consumer = std::make_unique<ozn::testing::Subprocess>(Peer(args));
    // Returning only after READY lets a test start the agent knowing that the consumer is up.
    // ASSERT macros need a void function, so a timeout is recorded as a failure here and the
    // consumer is still returned.
    EXPECT_TRUE(consumer->WaitForOutput("READY", 30s)) << consumer->err();
    return consumer;
  }
  // Turns the first message a consumer printed into a tree. The search starts at the beginning of
  // the output on each call, so a second call on the same consumer would not move on to a later
  // message; tests start another consumer for the next one.
  static boost::property_tree::ptree Consumed(ozn::testing::Subprocess& consumer) {
    EXPECT_TRUE(consumer.WaitForOutput("MESSAGE", 30s)) << consumer.err();
    // The 8 is the length of "MESSAGE " with its space: if the marker is found at position 6,
    // after "READY" and a newline, the JSON starts at 14.
    std::istringstream json(consumer.out().substr(consumer.out().find("MESSAGE ") + 8));
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    return tree;
  }
  // The body travels to the peer as a command-line argument, which cannot hold the zero bytes a
  // serialized protobuf may contain, hence the hex form.
  std::string Answer() { return ozn::testing::ToHex(testing::LabDiscoveryAnswer(broker_).SerializeAsString()); }
  std::string Heartbeat(const std::string& hash) {
    messaging::HeartbeatMsg heartbeat;
    // A fixed id lets the test recognise its own heartbeat in the response; only the hash differs
    // between calls.
    heartbeat.set_heartbeat_id(12);
    heartbeat.set_session_id("sess-1");
    heartbeat.set_configuration_hash(hash);
    return ozn::testing::ToHex(heartbeat.SerializeAsString());
  }
  // Builds a fresh engine, wires its actions and only then starts the loop, so the first event
  // already finds them. A running agent must be stopped before the next call: assigning to a
  // std::thread that is still joinable ends the process. A null port is passed on as it is and
  // leaves the agent with its broker side alone.
  void StartAgent(const char* localPort = nullptr) {
    // The last argument is 100 ms where ReadyEngine defaults to a full second, which keeps the
    // failure tests short.
    engine_ = std::make_shared<FE>(config_, FE::kQueueCapacity, false, 100ms);
    WireEngine(engine_, localPort);
    loop_ = std::thread([this] { engine_->Start(); });
  }
  // Polls, so it suits states the engine rests in; one it merely passes through can fall between
  // two looks. The result is returned rather than asserted, which leaves each test to decide
  // whether to go on.
  bool Reaches(FE::State state) {
    return ozn::testing::Eventually([&] { return engine_->GetCurrentState() == state; }, 30s);
  }

  ozn::testing::TempDir dir_{"ozn-agent-lab"};
  std::shared_ptr<MpaConfig> config_;
  std::shared_ptr<FE> engine_;
  // Runs a lambda holding this fixture's pointer, so it has to be joined while the fixture still
  // exists.
  std::thread loop_;
};

TEST_F(AgentLab, DiscoveryHeartbeatsAndRecoveryOnAChangedHash) {
  // Both consumers are up before the agent starts, since it sends its discovery request without
  // further prompting.
  auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  auto answers = Manager("mp.q0");
  ozn::testing::LogCapture capture;
  StartAgent();
  // The queue the agent wants its answer on is known only from the request, so the answer cannot
  // be sent before the request has been read.
  const std::string replyTo = Consumed(*discovery).get<std::string>("reply_to");
  RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId, Answer()});
  ASSERT_TRUE(Reaches(FE::RDY)) << FE::StateName(engine_->GetCurrentState());

  RunPeer({"send", "mp_exchange", kHeartbeatTopic, broker_.user(), "com.talvor.ozn.messaging.HeartbeatMsg",
           Heartbeat("hash-1")});
  const auto answer = Consumed(*answers);
  EXPECT_EQ(answer.get<std::string>("type"), "com.talvor.ozn.messaging.heartbeat.HeartbeatResponse");
  messaging::HeartbeatResponseMsg response;
  ASSERT_TRUE(response.ParseFromString(ozn::testing::FromHex(answer.get<std::string>("body_hex"))));
  // The response carries the id of the heartbeat it belongs to: 12 went out in Heartbeat, so 12
  // must come back.
  EXPECT_EQ(response.heartbeat_id(), 12u);

  // The managers' configuration moved on: recovery, then a new discovery.
  auto again = Manager("mgr.discovery.2", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  // The second discovery consumer is already running at this point; the recovery set off by this
  // heartbeat sends its request without waiting for the test.
  RunPeer({"send", "mp_exchange", kHeartbeatTopic, broker_.user(), "com.talvor.ozn.messaging.HeartbeatMsg",
           Heartbeat("hash-2")});
  // The log line names both hashes, which ties the recovery to this heartbeat and not to a
  // timeout.
  EXPECT_TRUE(capture.WaitFor("configuration_hash mismatch new [hash-2] -> old [hash-1]", 1, 30s));
  EXPECT_TRUE(capture.WaitFor("Broker 127.0.0.1 is now blacklisted", 1, 30s));
  // The returned tree is dropped on purpose: the check is the expectation inside Consumed that a
  // message arrived.
  Consumed(*again);
  // Nobody answers the second request, so the engine is expected waiting in discovery and not back
  // in RDY.
  EXPECT_TRUE(Reaches(FE::P_DISC));
}

// With its local side the agent in RDY listens for applications and
// answers the managers' pings on its client queue.
TEST_F(AgentLab, BothSidesRunOnceReady) {
  const std::string port = std::to_string(ozn::testing::FreeTcpPort());
  auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  auto pings = Manager("mgr.reply");
  StartAgent(port.c_str());
  const std::string replyTo = Consumed(*discovery).get<std::string>("reply_to");
  RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId, Answer()});
  ASSERT_TRUE(Reaches(FE::RDY));
  RunPeer({"send", "", "host.q0", broker_.user(), "com.talvor.ozn.messaging.PingRequestMsg", "",
           "com.talvor.ozn.messaging.ping.PingRequest"});
  const auto pong = Consumed(*pings);
  EXPECT_EQ(pong.get<std::string>("type"), "com.talvor.ozn.messaging.ping.PingResponse");
  EXPECT_EQ(pong.get<std::string>("correlation_id"), "mgr-corr");
  // Reaching RDY does not mean that the listener's socket is open yet, so the connection is tried
  // repeatedly for up to 10 seconds.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Accepts(static_cast<uint16_t>(std::stoi(port))); }, 10s));
}

// A broker restart under a running agent: the listener's receive fails,
// the engine recovers and, once the managers are back, discovers again.
TEST_F(AgentLab, BrokerRestartedRecoversIntoANewDiscovery) {
  auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  ozn::testing::LogCapture capture;
  StartAgent();
  const std::string replyTo = Consumed(*discovery).get<std::string>("reply_to");
  RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId, Answer()});
  ASSERT_TRUE(Reaches(FE::RDY));
  // The first consumer is let go before its broker goes down; the second request is read through a
  // new one.
  discovery.reset();
  // The agent's configuration was loaded once in SetUp, so it finds the restarted broker only
  // where the old one was.
  ASSERT_TRUE(broker_.Restart()) << broker_.error();
  EXPECT_TRUE(capture.WaitFor("RmqListener encounters error", 1, 30s));
  // The managers come back with what a fresh broker lacks.
  for (const char* exchange : {kDiscoveryResponseExchange, "mp_exchange"}) RunPeer({"exchange", exchange});
  auto again = Manager("mgr.discovery.2", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  Consumed(*again);
  // No wait is needed: blacklisting is part of the recovery that came before the discovery request
  // just consumed.
  EXPECT_NE(capture.Text().find("Broker 127.0.0.1 is now blacklisted"), std::string::npos);
}

// Each way the managers fail the agent ends in a recovery and a new
// discovery request: no discovery answer, heartbeats that stop.
TEST_F(AgentLab, FailuresRecoverIntoANewDiscovery) {
  // One way to fail the agent: whether discovery is answered, the log line that shows the cause,
  // and the blacklist line expected with it. The two blacklist texts cannot stand in for each
  // other, as one has "Connected broker" in lower case and the other starts with "Broker".
  struct Row {
    const char* name;
    bool answer;
    const char* line;
    const char* blacklisted;
  };
  const Row rows[] = {
      {"discovery unanswered", false, "Timeout waiting for discovery response from manager",
       "Connected broker 127.0.0.1 is now blacklisted"},
      {"heartbeats stopped", true, "No heartbeat detected for", "Broker 127.0.0.1 is now blacklisted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
    ozn::testing::LogCapture capture;
    StartAgent();
    const std::string replyTo = Consumed(*discovery).get<std::string>("reply_to");
    // Started before the failure is provoked, so that the request following the recovery finds its
    // consumer in place.
    auto again = Manager("mgr.discovery.2", kDiscoveryRequestExchange, kDiscoveryRequestKey);
    if (row.answer) {
      messaging::DiscoveryResponseMsg r;
      // The usual answer is decoded, given another heartbeat interval and encoded again. This row
      // then sends no heartbeat at all, and the silence is what the engine has to notice.
      ASSERT_TRUE(r.ParseFromString(ozn::testing::FromHex(Answer())));
      r.mutable_configuration()->set_heartbeat_interval(1000);
      RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId,
               ozn::testing::ToHex(r.SerializeAsString())});
      // Waiting for RDY separates the cases: the timeout that follows can then only concern
      // heartbeats, not discovery.
      ASSERT_TRUE(Reaches(FE::RDY));
    }
    EXPECT_TRUE(capture.WaitFor(row.line, 1, 30s));
    Consumed(*again);
    // The only broker was blacklisted, yet the new request went out: the
    // exhausted list was cleared.
    EXPECT_NE(capture.Text().find(row.blacklisted), std::string::npos);
    // The next row calls StartAgent again, which must not find a running thread in loop_. When an
    // assertion leaves the loop early, TearDown does this instead.
    StopAgent();
  }
}

// What an application on the client library was handed: type, payload and
// the string headers of each delivery.
struct Delivery {
  uint32_t type;
  // The handle that Open returned, by which a test tells one application's deliveries from
  // another's.
  int32_t cookie;
  std::string payload;
  std::map<std::string, std::string> headers;
};
// Guards the list below, which the library's callback extends while the test thread searches it.
std::mutex deliveriesLock;
// Global because the callback is a plain function that gets nothing but the message, with no way
// to reach a fixture. It therefore outlives each test and is cleared in SetUp.
std::vector<Delivery> deliveries;

// Copies the type, cookie, payload and text headers into a Delivery, then frees the receive
// buffer, which is the callback's duty. Nothing in the stored entry points back into the message.
void Deliver(rmqClientMessage* message) {
  Delivery d{message->msgType, message->cookieId, {}, {}};
  if (message->payload) d.payload.assign(reinterpret_cast<const char*>(message->payload), message->payloadLen);
  bson_t headers;
  const auto* raw = static_cast<const uint8_t*>(message->amqpHeaders);
  uint32_t length = 0;
  // A BSON document starts with its own total length in four bytes, and that is the only place the
  // size can be learned from here. The copy avoids reading an integer through a pointer that may
  // not be aligned.
  if (raw) std::memcpy(&length, raw, 4);
  bson_iter_t it;
  // The null check comes first, so a message without headers never touches the uninitialised
  // document. bson_init_static only refers to the bytes and copies nothing, so the reading must be
  // over before the buffer is freed, and there is nothing to destroy.
  if (raw && bson_init_static(&headers, raw, length) && bson_iter_init(&it, &headers)) {
    while (bson_iter_next(&it)) {
      // Headers of other BSON types are left out; if a key occurs twice, the later value stays.
      if (BSON_ITER_HOLDS_UTF8(&it)) d.headers[bson_iter_key(&it)] = bson_iter_utf8(&it, nullptr);
    }
  }
  std::free(message->recvBuffer);
  // Taken only for the append, so the parsing above does not hold up a test that is polling.
  std::lock_guard<std::mutex> hold(deliveriesLock);
  deliveries.push_back(std::move(d));
}

// Two applications on the client library in front of the agent; the
// managers' side is pika on the same broker.
class AppsLab : public AgentLab {
 protected:
  void SetUp() override {
    AgentLab::SetUp();
    if (IsSkipped()) return;
    {
      std::lock_guard<std::mutex> hold(deliveriesLock);
      // Cookies and payloads such as "note" or "after" left from an earlier test could otherwise
      // satisfy this one's conditions.
      deliveries.clear();
    }
    port_ = ozn::testing::FreeTcpPort();
    RunPeer({"exchange", "client_exchange"});
  }
  void TearDown() override {
    // The library's loop is stopped and joined before the agent it talks to. If the test failed
    // before Ready got as far as starting that loop, there is nothing to stop.
    if (libLoop_.joinable()) {
      rmqClient_StopNETEventLoop();
      libLoop_.join();
    }
    AgentLab::TearDown();
  }
  // The agent through discovery to RDY with a vertical queue per application.
  void Ready() {
    auto discovery = Manager("mgr.discovery", kDiscoveryRequestExchange, kDiscoveryRequestKey);
    const std::string port = std::to_string(port_);
    StartAgent(port.c_str());
    Answer(*discovery);
    // Started last, when Answer has already waited for the agent's port to accept connections.
    libLoop_ = std::thread([] { rmqClient_NETEventLoop(); });
  }
  // The managers' discovery answer with a vertical queue per application.
  void Answer(ozn::testing::Subprocess& discovery) {
    // This overload hides the base's Answer without arguments. It takes the reply queue from the
    // given consumer's request, so the same steps serve the first discovery and the one after a
    // restart.
    const std::string replyTo = Consumed(discovery).get<std::string>("reply_to");
    messaging::DiscoveryResponseMsg answer = testing::LabDiscoveryAnswer(broker_);
    for (const char* app : {"stats", "flows"}) {
      messaging::ManagementVerticalQueueMapMsg* entry = answer.add_management_vertical_queue_map();
      entry->set_vertical(app);
      // Gives "stats" the queue "mgr.stats" and "flows" the queue "mgr.flows"; Register and the
      // RPC test consume from queues named by the same rule.
      entry->add_queues(std::string("mgr.") + app);
    }
    RunPeer({"send", kDiscoveryResponseExchange, replyTo, "-", kDiscoveryResponseTypeId,
             ozn::testing::ToHex(answer.SerializeAsString())});
    ASSERT_TRUE(Reaches(FE::RDY));
    ASSERT_TRUE(ozn::testing::Eventually([&] { return Accepts(port_); }, 10s));
  }
  // Tries up to 100 times with 50 ms between attempts, about 5 seconds, since the library's loop
  // has only just been started on another thread. The first cookie of 0 or more ends the loop;
  // after the last attempt the negative error code is returned for the caller to check.
  int Open(const char* name) {
    int cookie = -1;
    for (int attempt = 0; attempt < 100 && cookie < 0; ++attempt) {
      cookie = rmqClient_InitNETClientWithDest("x", name, RMQ_NET_CLIENT, Deliver, nullptr, port_);
      if (cookie < 0) std::this_thread::sleep_for(50ms);
    }
    return cookie;
  }
  // Registration: the managers see the application's request on its
  // vertical queue and answer it; the application gets its ack.
  int Register(const char* name) {
    // Both consumers come before Open, because opening the client is what makes the agent send the
    // registration request.
    auto vertical = Manager(std::string("mgr.") + name);
    auto acks = Manager("mgr.reply");
    const int cookie = Open(name);
    EXPECT_GE(cookie, 0);
    const auto request = Consumed(*vertical);
    EXPECT_EQ(request.get<std::string>("type"), "com.talvor.ozn.messaging.appinit.AppInitMsg");
    EXPECT_EQ(request.get<std::string>("reply_to"), "host.q0");
    EXPECT_EQ(request.get<std::string>("headers.application"), name);
    messaging::appinit::AppInitConfigMsg init;
    // The correlation id is built from the name, "init-stats" for "stats", so the acknowledgement
    // read next can be matched to this very configuration.
    RunPeer({"deliver", "", "host.q0", name, kAppInitConfigType, std::string("init-") + name,
             ozn::testing::ToHex(init.SerializeAsString())});
    const auto ack = Consumed(*acks);
    EXPECT_EQ(ack.get<std::string>("correlation_id"), std::string("init-") + name);
    messaging::appinit::AppInitConfigAckMsg ackBody;
    EXPECT_TRUE(ackBody.ParseFromString(ozn::testing::FromHex(ack.get<std::string>("body_hex"))));
    EXPECT_TRUE(ackBody.succeeded());
    // Cookie and type are both compared: another application's acknowledgement in the shared list
    // must not count for this one.
    EXPECT_TRUE(Delivered([&](const Delivery& d) {
      return d.cookie == cookie && d.type == uint32_t(RMQ_CLIENT_REGISTRATION_ACK);
    }));
    return cookie;
  }
  template <typename Match>
  static bool Delivered(Match match) {
    // Each look searches the whole list, so a delivery that arrived before the call counts too and
    // nothing is removed. The mutex is released between looks to let the callback append. A caller
    // must not hold deliveriesLock itself, since the mutex is not recursive.
    return ozn::testing::Eventually([&] {
      std::lock_guard<std::mutex> hold(deliveriesLock);
      for (const Delivery& d : deliveries) {
        if (match(d)) return true;
      }
      return false;
    }, 30s);
  }
  static int Send(int cookie, uint32_t type, const std::string& key, const std::string& body,
                  const char* correlationId = "") {
    bson headers;
    bson_init(&headers);
    bson_append_string_n(&headers, "amqp_correlationId", correlationId, static_cast<int>(std::strlen(correlationId)));
    // An extra header of the application's own, looked for later on the managers' side. The 3
    // counts the characters of "t-7" without the terminator.
    bson_append_string_n(&headers, "trace", "t-7", 3);
    // The document must be finished before it is handed over, and destroyed only after the send
    // has used it.
    bson_finish(&headers);
    const int result = testing::SendFromApp(cookie, type, key, body, headers);
    bson_destroy(&headers);
    return result;
  }

  uint16_t port_ = 0;
  std::thread libLoop_;
};

TEST_F(AppsLab, ApplicationsRegisterAndTradeMessagesWithTheManagers) {
  Ready();
  const int stats = Register("stats");
  const int flows = Register("flows");

  // A publish from one application, with its headers, on the client exchange.
  auto topic = Manager("mgr.topic", "client_exchange", "topic.stats");
  // The consumer above was bound first: an exchange does not keep a message that no queue is bound
  // for.
  ASSERT_EQ(Send(stats, RMQ_CLIENT_PUBLISH, "topic.stats", "published"), 0);
  const auto published = Consumed(*topic);
  EXPECT_EQ(published.get<std::string>("body"), "published");
  EXPECT_EQ(published.get<std::string>("content_type"), "application/x-protobuf");
  EXPECT_EQ(published.get<std::string>("headers.application"), "stats");
  EXPECT_EQ(published.get<std::string>("headers.trace"), "t-7");
  // The empty default turns an absent header into a failed expectation instead of an exception
  // from the tree.
  EXPECT_FALSE(published.get<std::string>("headers.session-id", "").empty());

  // An RPC request goes to the application's vertical with the agent's
  // queue to answer on; the answer comes back to that application only.
  auto rpc = Manager("mgr.flows");
  // The routing key is left empty; that the request still arrives on "mgr.flows" shows the agent
  // choosing the queue by the application.
  ASSERT_EQ(Send(flows, RMQ_CLIENT_RPC_REQUEST, "", "question", "rpc-1"), 0);
  const auto request = Consumed(*rpc);
  EXPECT_EQ(request.get<std::string>("correlation_id"), "rpc-1");
  EXPECT_EQ(request.get<std::string>("reply_to"), "host.q0");
  EXPECT_EQ(request.get<std::string>("body"), "question");
  RunPeer({"deliver", "", request.get<std::string>("reply_to"), "flows", "com.talvor.ozn.Answer", "rpc-1",
           ozn::testing::ToHex("answer")});
  EXPECT_TRUE(Delivered([&](const Delivery& d) {
    // count comes before at, which would throw for a delivery without that header.
    return d.cookie == flows && d.payload == "answer" && d.headers.count("amqp_correlationId") &&
           d.headers.at("amqp_correlationId") == "rpc-1";
  }));
  // A manager's message for the other application.
  RunPeer({"deliver", "", "host.q1", "stats", "com.talvor.ozn.Note", "n-1", ozn::testing::ToHex("note")});
  EXPECT_TRUE(Delivered([&](const Delivery& d) { return d.cookie == stats && d.payload == "note"; }));
  // Locked only now, after the last Delivered call, which takes the same mutex. Both messages have
  // arrived, so the loop can check that neither went to the wrong application.
  std::lock_guard<std::mutex> hold(deliveriesLock);
  for (const Delivery& d : deliveries) {
    if (d.payload == "answer") {
      EXPECT_EQ(d.cookie, flows);
    }
    if (d.payload == "note") {
      EXPECT_EQ(d.cookie, stats);
    }
  }
}

// The broker restarted while the managers send to an application: the agent
// recovers into a new discovery, the application registers again, and no
// message reached it twice.
TEST_F(AppsLab, BrokerRestartedUnderLoadDeliversNothingTwice) {
  Ready();
  const int stats = Register("stats");
  ozn::testing::LogCapture capture;
  // Started as a process of its own and not through RunPeer, because it has to be still sending
  // when the broker goes down.
  ozn::testing::Subprocess load(Peer({"deliver-many", "host.q0", "stats", "100000"}));
  ASSERT_TRUE(load.WaitForOutput("STARTED", 30s)) << load.err();
  // Proves that the load is flowing to the application before the restart; otherwise the test
  // could pass without having interrupted anything.
  ASSERT_TRUE(Delivered([&](const Delivery& d) { return d.cookie == stats && d.payload == "m-0"; }));
  ASSERT_TRUE(broker_.Restart()) << broker_.error();
  load.Kill();
  EXPECT_TRUE(capture.WaitFor("RmqListener encounters error", 1, 30s));
  EXPECT_TRUE(capture.WaitFor("Broker 127.0.0.1 is now blacklisted", 1, 30s));
  for (const char* exchange : {kDiscoveryResponseExchange, "mp_exchange", "client_exchange"}) {
    RunPeer({"exchange", exchange});
  }
  auto again = Manager("mgr.discovery.2", kDiscoveryRequestExchange, kDiscoveryRequestKey);
  // Reads the reply queue from the new request; the one learned before the restart is not used
  // again.
  Answer(*again);
  // The application opens a new client and gets another cookie to match on; the deliveries under
  // the old one stay in the list for the count below.
  const int restarted = Register("stats");
  RunPeer({"deliver", "", "host.q0", "stats", "com.talvor.ozn.Note", "n-1", ozn::testing::ToHex("after")});
  EXPECT_TRUE(Delivered([&](const Delivery& d) { return d.cookie == restarted && d.payload == "after"; }));

  std::lock_guard<std::mutex> hold(deliveriesLock);
  std::map<std::string, int> seen;
  for (const Delivery& d : deliveries) {
    // Counts by payload across both registrations, so a message handed over once before the
    // restart and again after it shows up as 2. Acknowledgements are left out, because registering
    // twice rightly brings more than one.
    if (d.type != uint32_t(RMQ_CLIENT_REGISTRATION_ACK)) ++seen[d.payload];
  }
  // "m-0" and "after" already make two, so at least one more distinct payload must have come
  // through.
  EXPECT_GT(seen.size(), 2u);
  for (const auto& [payload, times] : seen) EXPECT_EQ(times, 1) << payload;
}

// An application that goes away while it sends costs the agent nothing:
// the other application still reaches the managers.
TEST_F(AppsLab, AnApplicationGoneMidSendLeavesTheOthersServed) {
  Ready();
  const int stats = Register("stats");
  const int flows = Register("flows");
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) {
      // Up to 200 bodies of 1024 bytes, about 200 KiB. A send that fails once the client is closed
      // is an expected end, not an error of the test.
      if (Send(stats, RMQ_CLIENT_PUBLISH, "topic.stats", std::string(1024, 's')) != 0) break;
    }
  });
  std::this_thread::sleep_for(5ms);
  // Called from the test thread while the other may be inside Send; the short sleep before it lets
  // some messages go out first.
  rmqClient_CloseClient(stats);
  // The thread refers to locals of this test, so it must end before they do.
  sender.join();
  auto topic = Manager("mgr.topic", "client_exchange", "topic.flows");
  ASSERT_EQ(Send(flows, RMQ_CLIENT_PUBLISH, "topic.flows", "still-here"), 0);
  EXPECT_EQ(Consumed(*topic).get<std::string>("body"), "still-here");
  // Losing an application must not look like a broker failure: a recovery would have taken the
  // engine out of RDY.
  EXPECT_EQ(engine_->GetCurrentState(), FE::RDY);
}

}  // namespace
}  // namespace OznMpa
