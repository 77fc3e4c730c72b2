// The agent's local side with real applications: the message-bus client
// library (and raw sockets for the hostile ones) against the listener,
// client, forwarder and dispatcher over loopback. The broker side is a
// test peer behind the forwarder's output and the dispatcher's input.
#include <bson/bson.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "mpa/agent/app_endpoint.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/mpa_config.h"
#include "mpa/agent/tests/app_engine.h"
#include "mpa/agent/tests/app_send.h"
#include "mpa/busclient/client.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/rmq_client.h"
#include "mpa/busclient/tests/received.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"

namespace OznMpa {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;

testing::ReceivedLog received;
void Collect(rmqClientMessage* message) { received.Add(message); }

// What the broker endpoint was handed: the message and which call.
struct Sent {
  // True when the message came through SendAppRegistration, false for SendToManager.
  bool registration;
  std::shared_ptr<AppMessage> message;
};
struct Ack {
  std::string app, routingKey, correlationId;
  bool success;
  std::string error;
};

// Records what the agent hands to the broker side, from the agent's threads, for the test thread
// to read. Two switches let a test misbehave on purpose: Hold blocks the calling thread inside
// Take, and accept set to false makes the call report failure although the message is still
// recorded.
class BrokerPeer : public MpSender {
 public:
  bool SendAppRegistration(const std::shared_ptr<AppMessage>& message) override {
    return Take({true, message});
  }
  bool SendToManager(const std::shared_ptr<AppMessage>& message) override {
    return Take({false, message});
  }
  bool SendAppInitConfigAck(const std::string& app, const std::string&, const std::string& key,
                            const std::string& correlationId, const std::string&, bool success,
                            const std::string& error) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Acknowledgements do not pass through Take, so neither Hold nor accept affects them and they
    // report success each time.
    acks.push_back({app, key, correlationId, success, error});
    return true;
  }
  std::vector<Sent> Messages() {
    std::lock_guard<std::mutex> hold(lock_);
    // Returns a copy made under the lock, so the test can look through it while the agent goes on
    // appending.
    return sent;
  }
  std::vector<Ack> Acks() {
    std::lock_guard<std::mutex> hold(lock_);
    return acks;
  }
  // Hold(true) lets the next Take wait; Hold(false) wakes the waiting ones. A test that leaves it
  // on is covered by TearDown.
  void Hold(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = on;
    wake_.notify_all();
  }
  std::atomic<bool> accept{true};

 private:
  bool Take(Sent item) {
    std::unique_lock<std::mutex> hold(lock_);
    // Waiting gives up the mutex, so Messages, Acks and Hold stay usable while a sender is
    // blocked. The message is recorded only after the release, which is why a held one does not
    // show up in Messages.
    wake_.wait(hold, [this] { return !held_; });
    sent.push_back(std::move(item));
    return accept.load();
  }
  std::mutex lock_;
  std::condition_variable wake_;
  bool held_ = false;
  std::vector<Sent> sent;
  std::vector<Ack> acks;
};

// The engine in RDY, the local side started on a free port, and the
// library's event loop.
class LocalSide : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is a member built in RDY before SetUp runs; this catches a change in its states
    // before the sockets are involved.
    ASSERT_EQ(engine_->GetCurrentState(), FE::RDY);
    port_ = ozn::testing::FreeTcpPort();
    endpoint_ = std::make_unique<AppEndpoint>(config_, engine_, broker_, std::to_string(port_), 1);
    ASSERT_TRUE(endpoint_->Start());
    loop_ = std::thread([] { rmqClient_NETEventLoop(); });
    // The library's instance appears only after its loop thread has begun, and a client opened
    // earlier is refused as not initialised.
    ASSERT_TRUE(Eventually([] { return GetLib() != nullptr; }, 5s));
    received.Take();
  }
  void TearDown() override {
    // Must come first: a forwarder thread still blocked in Take could not finish, and stopping the
    // endpoint would fail.
    broker_->Hold(false);
    if (loop_.joinable()) {
      rmqClient_StopNETEventLoop();
      loop_.join();
    }
    // Null if SetUp failed before creating the endpoint. The library's loop is already down here,
    // so its clients no longer talk to the endpoint being stopped.
    if (endpoint_) {
      EXPECT_TRUE(endpoint_->Stop(10));
    }
  }

  int Open(const char* name) {
    int cookie = -1;
    for (int attempt = 0; attempt < 50 && cookie < 0; ++attempt) {
      cookie = rmqClient_InitNETClientWithDest("x", name, RMQ_NET_CLIENT, Collect, nullptr, port_);
      // Only the not-initialised answer is worth waiting for, 50 times 20 ms or about one second.
      // Other errors are retried without a pause, and the last one is returned.
      if (cookie == MPAERR_RMQCLIENTLIB_NOT_INITIALIZED) std::this_thread::sleep_for(20ms);
    }
    return cookie;
  }
  bool Registered(const std::string& name) {
    // A cookie only says that the library has opened its client. The agent reads the registration
    // on its own thread, so the registry has to be polled for the name.
    return Eventually([&] { return registry()->FindByName(name) != nullptr; }, 10s);
  }
  // Asked of the endpoint on each call and not kept, so the tests follow whatever registry the
  // endpoint has after a restart.
  std::shared_ptr<AppRegistry> registry() { return endpoint_->GetDispatcher()->GetAppRegistry(); }

  // Sends one message of `type` with a header document carrying the RPC
  // fields.
  int Send(int cookie, uint32_t type, const std::string& key, const std::string& body,
           const char* correlationId = "") {
    bson headers;
    bson_init(&headers);
    // The reply queue goes with the correlation id: "corr-7" brings "reply.q", no id brings an
    // empty one. Both headers are written in either case.
    const char* replyTo = *correlationId ? "reply.q" : "";
    bson_append_string_n(&headers, "amqp_correlationId", correlationId,
                         static_cast<int>(std::strlen(correlationId)));
    bson_append_string_n(&headers, "amqp_replyTo", replyTo, static_cast<int>(std::strlen(replyTo)));
    bson_finish(&headers);
    const int result = testing::SendFromApp(cookie, type, key, body, headers);
    bson_destroy(&headers);
    return result;
  }

  // A message of a manager for `app`.
  static std::shared_ptr<RmqMessage> FromManager(const std::string& app, const std::string& type,
                                                 const std::string& key, const std::string& body,
                                                 const std::string& replyTo = "",
                                                 const std::string& correlationId = "") {
    auto headers = std::make_shared<BSON>();
    // The application's name is the first value of the header, and the dispatcher picks the
    // receiver by it. The reply queue and correlation id are what an acknowledgement is later
    // addressed with.
    auto header = std::make_shared<RmqHeader>(app, type, replyTo, correlationId, "", "mp-1", "",
                                              "mp", "application/x-protobuf", "m-1", headers, "",
                                              2, 0, 0, 0);
    auto data = std::make_shared<RmqBody>(body.size());
    // Copies by length, so a body may hold arbitrary bytes and needs no terminator.
    std::memcpy(data->GetData(), body.data(), body.size());
    return std::make_shared<RmqMessage>("ex", 1, key, header, data);
  }

  // Members are initialised in the order they are declared: the configuration is written into this
  // directory, and the engine is built from the configuration. Moving one of them up would use a
  // member that does not exist yet.
  ozn::testing::TempDir dir_;
  std::shared_ptr<MpaConfig> config_ = std::make_shared<MpaConfig>(dir_.Write(
      "mpaconfig.json",
      R"({"AccountName": "agent", "SharedSecret": "s", "RmqClientType": "HOST",
          "RmqBrokerCluster": [{"BrokerIpAddress": "10.0.0.5", "BrokerPort": "5671",
          "BrokerVirtualHost": "/", "BrokerIsMaster": "TRUE", "BrokerSslCertThumbprint":
          "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"}]})"));
  // The engine's second is shortened to 1 ms.
  std::shared_ptr<FE> engine_ = testing::ReadyEngine(config_, 1ms);
  std::shared_ptr<BrokerPeer> broker_ = std::make_shared<BrokerPeer>();
  std::unique_ptr<AppEndpoint> endpoint_;
  uint16_t port_ = 0;
  std::thread loop_;
};

TEST_F(LocalSide, ApplicationsRegisterAndTheirMessagesReachTheBrokerInOrder) {
  const int stats = Open("stats");
  ASSERT_GE(stats, 0);
  ASSERT_TRUE(Registered("stats"));
  struct Case {
    uint32_t type;
    const char* key;
    const char* body;
    const char* correlationId;
  } cases[] = {
      {RMQ_CLIENT_PAYLOAD, "to.mp", "payload", ""},
      {RMQ_CLIENT_PUBLISH, "topic.stats", "published", ""},
      {RMQ_CLIENT_RPC_REQUEST, "rpc.q", "request", "corr-7"},
      {RMQ_CLIENT_RPC_RESPONSE, "reply.q", "response", "corr-8"},
  };
  for (const Case& c : cases) ASSERT_EQ(Send(stats, c.type, c.key, c.body, c.correlationId), 0);
  // The registration is itself a message to the broker, so four sends make five entries.
  ASSERT_TRUE(Eventually([&] { return broker_->Messages().size() == 1 + std::size(cases); }, 10s));
  const auto sent = broker_->Messages();
  EXPECT_TRUE(sent[0].registration);
  EXPECT_EQ(sent[0].message->GetAppName(), "stats");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].key);
    // Entry 0 is the registration, so case 0 is found at entry 1 and case 3 at entry 4. Comparing
    // by position is what checks the order.
    const auto& m = *sent[i + 1].message;
    EXPECT_FALSE(sent[i + 1].registration);
    EXPECT_EQ(m.GetType(), static_cast<int32_t>(cases[i].type));
    EXPECT_EQ(m.GetAppName(), "stats");
    EXPECT_EQ(m.GetRoutingKey(), cases[i].key);
    EXPECT_EQ(m.GetContentType(), "application/x-protobuf");
    EXPECT_EQ(m.GetCorrelationId(), cases[i].correlationId);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.GetPayload()), m.GetPayloadLen()),
              cases[i].body);
    EXPECT_NE(m.GetSessionId(), "");
  }
}

TEST_F(LocalSide, ManagerMessagesReachTheApplicationTheyName) {
  const int stats = Open("stats");
  const int flows = Open("flows");
  ASSERT_TRUE(Registered("stats") && Registered("flows"));
  AppDispatcher& dispatcher = *endpoint_->GetDispatcher();
  // Makes "topic.flows" one of the topics of flows. The same kind of message is then delivered as
  // RMQ_MP_PUBLISH, while one with the key "direct" arrives as RMQ_CLIENT_PAYLOAD.
  AppRegistry::AsApp(registry()->FindByName("flows"))->AddValue("topic.flows");

  talvor::ozn::messaging::appinit::AppInitConfigMsg init;
  init.add_queue_list("q.flows");
  std::string initBody;
  ASSERT_TRUE(init.SerializeToString(&initBody));
  // Queued before the worker can take them: delivered in order, one pass.
  dispatcher.Dispatch(FromManager("flows", kAppInitConfigType, "q", initBody, "mp.reply", "c-1"));
  dispatcher.Dispatch(FromManager("flows", "Msg", "topic.flows", "to-flows"));
  dispatcher.Dispatch(FromManager("stats", "Msg", "direct", "to-stats"));
  // No application has this name: it must produce neither a delivery nor an acknowledgement, and
  // must not stop the message after it.
  dispatcher.Dispatch(FromManager("nobody", "Msg", "direct", "lost"));
  // These two bytes are no valid protobuf message, so the configuration is refused: the manager
  // gets a failed acknowledgement and the application hears nothing.
  dispatcher.Dispatch(FromManager("stats", kAppInitConfigType, "q", "\xff\xff", "mp.reply", "c-2"));

  // Of the five messages three reach an application: the acknowledgement and "to-flows" for flows,
  // "to-stats" for stats. The two configurations, good and bad, give the two acknowledgements
  // awaited next.
  ASSERT_TRUE(Eventually([] { return received.Count() >= 3; }, 10s));
  ASSERT_TRUE(Eventually([&] { return broker_->Acks().size() == 2; }, 10s));
  // The sizes checked below are exact, so a delivery too many gets a moment to arrive.
  std::this_thread::sleep_for(100ms);
  // Each application's own deliveries keep the dispatcher's order.
  std::vector<testing::Received> toFlows, toStats;
  // Whatever is not for flows lands in the second list, even under an unknown cookie, so the
  // cookie there is checked separately.
  for (auto& r : received.Take()) (r.cookieId == flows ? toFlows : toStats).push_back(r);
  ASSERT_EQ(toFlows.size(), 2u);
  ASSERT_EQ(toStats.size(), 1u);
  EXPECT_EQ(toFlows[0].msgType, uint32_t(RMQ_CLIENT_REGISTRATION_ACK));
  EXPECT_EQ(toFlows[1].msgType, uint32_t(RMQ_MP_PUBLISH));  // one of its topics
  EXPECT_EQ(toFlows[1].payload, "to-flows");
  EXPECT_EQ(toStats[0].cookieId, stats);
  EXPECT_EQ(toStats[0].msgType, uint32_t(RMQ_CLIENT_PAYLOAD));
  EXPECT_EQ(toStats[0].payload, "to-stats");
  const auto acks = broker_->Acks();
  EXPECT_EQ(acks[0].app, "flows");
  // The acknowledgement is routed by the reply queue of the manager's message, not by that
  // message's own routing key "q".
  EXPECT_EQ(acks[0].routingKey, "mp.reply");
  EXPECT_EQ(acks[0].correlationId, "c-1");
  EXPECT_TRUE(acks[0].success);
  EXPECT_EQ(acks[1].app, "stats");
  EXPECT_FALSE(acks[1].success);
  EXPECT_EQ(acks[1].error, "Bad AppInitConfig");
}

TEST_F(LocalSide, AMessageTheBrokerRefusesCostsItsApplicationTheConnection) {
  ozn::testing::LogCapture log;
  const int stats = Open("stats");
  ASSERT_TRUE(Registered("stats"));
  // Switched only once the application is in the registry, so that the refusal concerns its
  // payload.
  broker_->accept = false;
  ASSERT_EQ(Send(stats, RMQ_CLIENT_PAYLOAD, "to.mp", "x"), 0);
  EXPECT_TRUE(log.WaitFor("Unable to forward message to rmq"));
  EXPECT_TRUE(Eventually([&] { return registry()->FindByName("stats") == nullptr; }, 10s));
  // The library saw its connection end.
  EXPECT_TRUE(Eventually([] {
    // Take empties the log, so each poll looks only at what came since the last one; the first
    // batch holding the close notice ends the wait.
    for (const auto& r : received.Take()) {
      if (r.msgType == uint32_t(RMQ_CLIENT_CLOSE)) return true;
    }
    return false;
  }, 10s));
}

TEST_F(LocalSide, AFullQueueDropsTheSenderAfterABoundedWaitAndServesTheOthers) {
  ozn::testing::LogCapture log;
  const int stats = Open("stats");
  ASSERT_TRUE(Registered("stats"));
  // The registration must be through the forwarder before it is held, or it would take the place
  // of the first payload and shift the numbers below by one.
  ASSERT_TRUE(Eventually([&] { return broker_->Messages().size() == 1; }, 10s));
  broker_->Hold(true);
  // One taken by the held forwarder, 256 queued, the next waits and fails.
  const std::string body(64, 'p');
  // Payload 1 sits in the held forwarder, 2 to 257 fill the queue and 258 waits in vain, so 300 is
  // more than enough. Once the agent drops the connection a send may fail, which ends the loop
  // early.
  for (int i = 0; i < 300; ++i) {
    if (Send(stats, RMQ_CLIENT_PAYLOAD, "to.mp", body) != 0) break;
  }
  ASSERT_TRUE(log.WaitFor("Forwarder queue full"));
  // Exactly one: the message that waited is dropped and its sender disconnected, so the rest of
  // the payloads are not tried one by one.
  EXPECT_EQ(endpoint_->GetForwarder()->DroppedOnFull(), 1u);
  EXPECT_TRUE(Eventually([&] { return registry()->FindByName("stats") == nullptr; }, 10s));
  broker_->Hold(false);
  // The listener still serves everyone else.
  ASSERT_GE(Open("flows"), 0);
  EXPECT_TRUE(Registered("flows"));
}

// A raw peer on the agent's port.
int Connect(uint16_t port) { return ::ozn::testing::DialLoopbackTcp(port); }

// True once the agent closed the connection.
bool ClosedByAgent(int fd) {
  // Bounds the read at 5 seconds. On a connection left open recv then returns -1 and not 0, so the
  // answer is false instead of a test that hangs.
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

std::string Framed(const std::string& document) {
  // The prefix is in network byte order and does not count its own four bytes: a document of 11
  // bytes is sent as 00 00 00 0b followed by those 11.
  const uint32_t length = htonl(static_cast<uint32_t>(document.size()));
  return std::string(reinterpret_cast<const char*>(&length), 4) + document;
}

std::string Registration(const char* name) {
  bson_t* d = bson_new();
  BSON_APPEND_INT64(d, "msg_type", RMQ_CLIENT_REGISTRATION_REQUEST);
  BSON_APPEND_UTF8(d, "app_type", name);
  // Copied out before bson_destroy releases the document's memory.
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(d)), d->len);
  bson_destroy(d);
  return bytes;
}

// A payload whose payload_len says `stated` for 4 bytes.
std::string PayloadClaiming(int64_t stated) {
  bson_t* d = bson_new();
  BSON_APPEND_INT64(d, "msg_type", RMQ_CLIENT_PAYLOAD);
  BSON_APPEND_UTF8(d, "app_type", "raw");
  bson_t headers;
  // An empty header document. It has to be closed before the next field can be appended to its
  // parent.
  BSON_APPEND_DOCUMENT_BEGIN(d, "amqp_headers", &headers);
  bson_append_document_end(d, &headers);
  BSON_APPEND_UTF8(d, "content_type", "text/plain");
  BSON_APPEND_UTF8(d, "amqp_routing_key", "k");
  BSON_APPEND_BINARY(d, "amqp_payload", BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>("abcd"), 4);
  // The binary element above holds 4 bytes, so any other number here contradicts it.
  BSON_APPEND_INT64(d, "payload_len", stated);
  std::string bytes(reinterpret_cast<const char*>(bson_get_data(d)), d->len);
  bson_destroy(d);
  return bytes;
}

TEST_F(LocalSide, HostilePeersAreRefusedAndTheAgentGoesOn) {
  ozn::testing::LogCapture log;
  std::string longer = Registration("raw");
  // The first byte is the low byte of the BSON length. Framed then puts the true size in its
  // prefix, so the document states 8 bytes more than its frame has.
  longer[0] = static_cast<char>(longer[0] + 8);  // the document claims more than the frame
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;
    // After a refused length the start of the next frame is unknown, so that connection has to
    // end. In the other rows the prefix is right and the stream stays in step, even though the
    // document inside is bad.
    bool dropped;  // the connection is closed; else the next frame is read
  } cases[] = {
      {"oversized prefix", std::string("\x7f\xff\xff\xff", 4), "over the limit", true},
      {"document length not the frame's", Framed(longer), "is not the frame's", false},
      {"payload length past the binary element", Framed(PayloadClaiming(4096)),
       "payload_len 4096 differs", false},
      {"garbage bson", Framed(std::string("\x0b\x00\x00\x00\x02zz\x00\xff\xff\xff", 11)),
       "Unable to create AppMessage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting first makes the wait below insist on a new line, not one that an earlier row left
    // in the log.
    const size_t before = ozn::testing::CountOf(log.Text(), c.line);
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    // With MSG_NOSIGNAL a connection the agent has already closed gives an error here instead of a
    // SIGPIPE that would kill the test.
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(log.WaitFor(c.line, before + 1));
    if (c.dropped) {
      EXPECT_TRUE(ClosedByAgent(fd));
    } else {
      // A proper registration on the same connection shows that exactly the bad frame was
      // consumed. The row's name serves as the application's, which keeps the rows apart in the
      // registry.
      const std::string good = Framed(Registration(c.name));
      ASSERT_EQ(::send(fd, good.data(), good.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(good.size()));
      EXPECT_TRUE(Registered(c.name));
    }
    ::close(fd);
  }
  // The malformed documents carry "raw" as their application, so an entry with that name would
  // mean one of them was forwarded.
  for (const auto& sent : broker_->Messages()) EXPECT_NE(sent.message->GetAppName(), "raw");
  ASSERT_GE(Open("stats"), 0);
  EXPECT_TRUE(Registered("stats"));
}

TEST_F(LocalSide, ConnectionsPastTheSelectSetAreClosedAtOnce) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // Both ends of each connection live in this process, so 1100 connections need 2200 descriptors;
  // the 2400 asked for below leaves room for the rest. An unprivileged process may raise its soft
  // limit no further than the hard one.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  if (limit.rlim_cur < 2400) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ozn::testing::LogCapture log;
  std::vector<int> peers;
  // The descriptor numbers are shared by both ends, so the agent's side passes 1024, the size of
  // glibc's fd_set, after roughly half of these. Connecting still succeeds then, as the kernel
  // completes it before the agent accepts.
  for (int i = 0; i < 1100; ++i) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0) << i;
    peers.push_back(fd);
  }
  EXPECT_TRUE(log.WaitFor("descriptors the listener can watch"));
  EXPECT_TRUE(ClosedByAgent(peers.back()));
  EXPECT_TRUE(Eventually([&] { return registry()->Count() < 1024; }, 10s));
  // Only the test's ends are closed here; the agent has to notice each one and remove its entry
  // for the count to reach 0.
  for (int fd : peers) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return registry()->Count() == 0; }, 20s));
  ASSERT_GE(Open("stats"), 0);
  EXPECT_TRUE(Registered("stats"));
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(LocalSide, TheEndpointRestartsOnAFreshSocketAndReportsAPartThatDidNotStart) {
  ASSERT_TRUE(endpoint_->Stop(10));
  EXPECT_TRUE(endpoint_->IsStopped());
  // Connect gives -1 when nobody listens on the port.
  EXPECT_EQ(Connect(port_), -1);  // the listening socket went with the listener
  {
    // Someone else holds the port: the listener alone fails, the others run.
    ozn::testing::LogCapture log;
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = ::ozn::testing::LoopbackAddress(port_);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter, 1), 0);
    // Start reports false as soon as one part fails but leaves the others running, which the next
    // checks confirm.
    EXPECT_FALSE(endpoint_->Start());
    EXPECT_NE(log.Text().find("AppEndpoint unable to start client"), std::string::npos);
    EXPECT_FALSE(endpoint_->GetDispatcher()->IsStopped());
    EXPECT_FALSE(endpoint_->GetForwarder()->IsStopped());
    ::close(squatter);
    // Ends the parts that did start, so that the following Start begins from a stopped endpoint.
    ASSERT_TRUE(endpoint_->Stop(10));
  }
  ASSERT_TRUE(endpoint_->Start());
  ASSERT_GE(Open("stats"), 0);
  EXPECT_TRUE(Registered("stats"));
}

// A stop wakes the listener: it never waits for its select to time out.
TEST_F(LocalSide, AStopWakesTheListenerAtOnce) {
  // The last argument is 60 where the fixture uses 1, and the stop below is given only 2: a
  // listener that sat out its wait would miss that. The endpoint has a port of its own, as the
  // fixture's is still running.
  AppEndpoint slow(config_, engine_, broker_, std::to_string(ozn::testing::FreeTcpPort()), 60);
  ASSERT_TRUE(slow.Start());
  EXPECT_TRUE(slow.Stop(2));
}

TEST(AppListener, CloseNoticesFromTheForwarder) {
  // Never started and given no registry of applications to work on; only the reading of a notice
  // from a pipe is exercised.
  AppListener listener({}, {}, "0", 1);
  struct Case {
    const char* name;
    // A full notice is 8 bytes, and its first four are the client's descriptor in the machine's
    // byte order: 07 00 00 00 gives 7 on a little-endian one. A descriptor of 0 is refused.
    std::string bytes;
    int result;
    int client;
  } cases[] = {
      {"a client to drop", std::string("\x07\x00\x00\x00\xc0\xf9\xff\xff", 8), 0, 7},
      {"no valid descriptor", std::string("\x00\x00\x00\x00\xc0\xf9\xff\xff", 8), -1505, -1},
      {"a short notice", std::string("\x07\x00\x00", 3), -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // Written in full before the read, so the call cannot block on an empty pipe; the short notice
    // is simply the 3 bytes available.
    ASSERT_EQ(::write(pipe[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Neither 7 nor -1, so the comparison shows that the call itself has set the value, on failure
    // as well.
    int client = 99;
    EXPECT_EQ(listener.ReadCloseMessage(pipe[0], client), c.result);
    EXPECT_EQ(client, c.client);
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
  int client = 99;
  EXPECT_EQ(listener.ReadCloseMessage(-1, client), -1504);  // the pipe is gone
}

TEST(AppRegistry, KeysStayUniqueAndRenamesRollBack) {
  int pair[2];
  int other[2];
  // Each entry needs a socket with a real descriptor but no partner, so one end of each pair is
  // closed at once. The other passes to a Socket.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  ::close(pair[1]);
  ::close(other[1]);
  AppRegistry registry;
  auto alpha = std::make_shared<AppRegistryEntry>("alpha", std::make_shared<Socket>(pair[0]),
                                                  std::weak_ptr<AsyncAppMsgForwarder>());
  auto beta = std::make_shared<AppRegistryEntry>("beta", std::make_shared<Socket>(other[0]),
                                                 std::weak_ptr<AsyncAppMsgForwarder>());
  EXPECT_EQ(registry.Add(alpha), 0);
  EXPECT_EQ(registry.Add(beta), 0);
  EXPECT_EQ(registry.Add(alpha), -1);
  EXPECT_EQ(registry.Rename("beta", "alpha"), APP_REGISTRY_NAME_TAKEN);
  // The refused rename must leave the old name in place: beta is still found under it, and as the
  // same object.
  EXPECT_EQ(registry.FindByName("beta"), beta);
  EXPECT_EQ(registry.Rename("gamma", "delta"), APP_REGISTRY_NO_SUCH_NAME);
  const std::string a = "[alpha:" + std::to_string(pair[0]) + "]";
  const std::string b = "[beta:" + std::to_string(other[0]) + "]";
  const std::string described = registry.Describe();
  // The order of the entries is not fixed, so either sequence is accepted, such as
  // "[alpha:5][beta:7]" or the reverse.
  EXPECT_TRUE(described == a + b || described == b + a) << described;

  beta->AddValue("k");
  beta->AddValue("j");
  beta->AddValue("k");
  beta->RemoveValue("k");
  // "k" was added twice and removed once, and only "j" is left: one removal clears a value however
  // often it was added.
  EXPECT_EQ(beta->GetValues(), std::vector<std::string>{"j"});
  // An entry still held survives the clear with its socket open.
  registry.Clear();
  EXPECT_EQ(registry.Count(), 0u);
  // fcntl would fail with -1 on a closed descriptor. The test's own shared pointer keeps the
  // entry, and with it the socket, alive past the clear.
  EXPECT_NE(::fcntl(beta->GetSocketHandle(), F_GETFD), -1);
}

}  // namespace
}  // namespace OznMpa
