// The library's exported functions against a fake agent written with
// python3-bson: registration, delivery on the loop thread, sends, and the
// close record of a connection the agent closed or stopped reading.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "common/testing/ports.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "mpa/busclient/client.h"
#include "mpa/busclient/message_types.h"
#include "mpa/busclient/registry.h"
#include "mpa/busclient/rmq_client.h"
#include "mpa/busclient/tests/received.h"

namespace OznMpa {
namespace {

using ozn::testing::Eventually;
using namespace std::chrono_literals;

// Runs the exported client calls first with no event loop, then against a scripted agent in a
// child process. The fixture starts the agent, runs the loop on its own thread and waits for the
// library to appear before a test opens a client. Deliveries pass through one callback into a
// file-wide log, which tests drain with Take() so that later counts start from zero. The callback
// also notes its thread, because records can arrive on the loop's thread or inside a failing send.
testing::ReceivedLog received;
std::thread::id deliveredOn;
void Collect(rmqClientMessage* message) {
  // Noted before the record is added, so a test that has seen the record counted finds the thread
  // that delivered it.
  deliveredOn = std::this_thread::get_id();
  received.Add(message);
}

size_t CountOfType(const std::vector<testing::Received>& records, uint32_t type) {
  size_t n = 0;
  for (const auto& r : records) n += r.msgType == type;
  return n;
}

// Each id comes from a freshly seeded generator: version 4, the RFC 4122
// variant, never the same twice.
TEST(BusLibraryWithoutLoop, SessionIdsAreFreshRandomUuids) {
  // The fixed 4 is the version digit; 8, 9, a and b are the hex digits whose top two bits are 10,
  // which marks the variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  MpaLibClient client;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = client.GenerateSessionId();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(BusLibraryWithoutLoop, CallsFailWithCodes) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rmqClient_InitNETClient("x", "stats", RMQ_NET_CLIENT, nullptr),
            MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT);
  // A null callback is refused at once, before any wait for the loop; the next call passes that
  // check and spends about a second waiting before it gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(rmqClient_InitNETClient("x", "stats", RMQ_NET_CLIENT, Collect),
            MPAERR_RMQCLIENTLIB_NO_EVENT_LOOP);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  rmqClientMessage message{};
  EXPECT_EQ(rmqClient_SendToMp(&message, nullptr), MPAERR_RMQCLIENTLIB_NO_EVENT_LOOP);
  EXPECT_EQ(rmqClient_SendToHost(1, &message), MPAERR_RMQCLIENTLIB_NOT_SUPPORTED);
  EXPECT_EQ(GetLib(), nullptr);
  // With no library running, both calls must simply return; cookie 3 belongs to no client.
  rmqClient_StopNETEventLoop();
  rmqClient_CloseClient(3);
}

TEST(BusLibraryWithoutLoop, ReadySignalWakesAWaiter) {
  const auto start = std::chrono::steady_clock::now();
  // This wait has to time out, so the ready signal must not already be set when the test starts.
  EXPECT_FALSE(WaitForBCLibReady(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  std::thread signaller([] {
    // The delay gives the main thread time to enter its wait, so the signal wakes a real waiter
    // instead of being found already set.
    std::this_thread::sleep_for(50ms);
    SignalBCLibReady();
  });
  EXPECT_TRUE(WaitForBCLibReady(5));
  signaller.join();
  // A zero timeout still succeeds because the signal stays set after a waiter has seen it.
  EXPECT_TRUE(WaitForBCLibReady(0));
}

class BusLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = ozn::testing::FindPython3With("bson");
    // The skip returns from SetUp before the loop thread exists, yet TearDown still runs, which is
    // one reason it checks joinable().
    if (python_.empty()) GTEST_SKIP() << "no python3 with the bson module";
    port_ = ozn::testing::FreeTcpPort();
    agent_ = std::make_unique<ozn::testing::Subprocess>(
        std::vector<std::string>{python_, OZN_FAKE_AGENT, std::to_string(port_)});
    // The loop and the clients start only once the agent listens; otherwise an early connect could
    // be refused.
    ASSERT_TRUE(agent_->WaitForOutput("LISTENING", 10s)) << agent_->err();
    loop_ = std::thread([this] {
      loopResult_ = rmqClient_NETEventLoop();
      loopEnded_ = true;
    });
    ASSERT_TRUE(Eventually([] { return GetLib() != nullptr; }, 5s));
    // The log outlives each test, so records left by the previous one are dropped here.
    received.Take();
  }
  void TearDown() override {
    if (loop_.joinable()) {
      // The stop must come before the join, which would otherwise wait for a loop that never ends.
      // A test that has joined the thread itself skips both.
      rmqClient_StopNETEventLoop();
      loop_.join();
    }
    // Undoes the low limit set by the stall test, so that later tests do not inherit it.
    SetStalledSendLimit(kDefaultStalledSendLimit);
  }

  // Opens a client and waits for the agent's ack and payload.
  int Open() {
    int cookie = -1;
    // Makes up to 50 attempts, sleeping 20 ms only after the not-initialized code, so a slow loop
    // gets about a second. It returns the first cookie, or the last error code; callers that need
    // the ack and the payload wait on the received count themselves.
    for (int attempt = 0; attempt < 50 && cookie < 0; ++attempt) {
      cookie = rmqClient_InitNETClientWithDest("x", "stats", RMQ_NET_CLIENT, Collect, nullptr, port_);
      // Refused while the loop has not yet reported that it runs.
      if (cookie == MPAERR_RMQCLIENTLIB_NOT_INITIALIZED) std::this_thread::sleep_for(20ms);
    }
    return cookie;
  }

  // The record borrows the storage of body, so the string must outlive the record and stay
  // unchanged; tests therefore pass a named string, not a temporary.
  rmqClientMessage Payload(int cookie, const std::string& body) {
    rmqClientMessage message{};
    message.msgType = RMQ_CLIENT_PAYLOAD;
    message.cookieId = cookie;
    message.amqpContentType = const_cast<char*>("application/octet-stream");
    message.amqpRoutingKey = const_cast<char*>("to.mp");
    message.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(body.data()));
    message.payloadLen = static_cast<int64_t>(body.size());
    return message;
  }

  std::string python_;
  uint16_t port_ = 0;
  std::unique_ptr<ozn::testing::Subprocess> agent_;
  std::thread loop_;
  // Written on the loop thread, so read it only after joining; -1 means the loop has not returned.
  int loopResult_ = -1;
  std::atomic<bool> loopEnded_{false};
};

TEST_F(BusLibrary, RegistersReceivesAndSends) {
  const int cookie = Open();
  ASSERT_GE(cookie, 0);
  // Registration: int64 type 1, app id "ozn", no session yet.
  ASSERT_TRUE(agent_->WaitForOutput("DOC 0 ", 10s));
  const std::string registration = agent_->out();
  EXPECT_NE(registration.find("\"msg_type\": {\"$int64\": 1}"), std::string::npos) << registration;
  EXPECT_NE(registration.find("\"app_type\": \"stats\""), std::string::npos);
  EXPECT_NE(registration.find("\"app_id\": \"ozn\""), std::string::npos);
  EXPECT_NE(registration.find("\"session-id\": \"no-session\""), std::string::npos);

  // The ack and the payload arrive on the loop's thread, cut in 3-byte chunks.
  ASSERT_TRUE(Eventually([] { return received.Count() >= 2; }, 10s));
  EXPECT_EQ(deliveredOn, loop_.get_id());
  auto records = received.Take();
  EXPECT_EQ(records[0].msgType, uint32_t(RMQ_CLIENT_REGISTRATION_ACK));
  EXPECT_EQ(records[1].msgType, uint32_t(RMQ_CLIENT_PAYLOAD));
  EXPECT_EQ(records[1].payload, "hello");
  EXPECT_EQ(records[1].routingKey, "to.app");
  EXPECT_EQ(records[1].cookieId, cookie);

  std::string body = "payload";
  rmqClientMessage message = Payload(cookie, body);
  char messageId[64];
  // Filling the buffer with 'z' exposes a missing terminator: strnlen would then run to 64 and the
  // length check below would fail.
  std::memset(messageId, 'z', sizeof messageId);
  ASSERT_EQ(rmqClient_SendToMp(&message, messageId), 0);
  const std::string id(messageId, strnlen(messageId, sizeof messageId));
  ASSERT_LT(id.size(), sizeof messageId);
  // A UUID has 36 characters, so the colon sits at index 36 and the sequence id compared below
  // starts at index 37.
  EXPECT_EQ(id.find(':'), 36u) << id;  // "<uuid>:<seq>"
  ASSERT_TRUE(agent_->WaitForOutput("DOC 1 ", 10s));
  // The agent's output accumulates, so it is cut at the second document; otherwise a field of the
  // registration could satisfy the checks.
  const std::string sent = agent_->out().substr(agent_->out().find("DOC 1 "));
  EXPECT_NE(sent.find("\"msg_type\": {\"$int64\": 3}"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"amqp_payload\": {\"$bytes\": 7}"), std::string::npos);
  EXPECT_NE(sent.find("\"payload_len\": {\"$int64\": 7}"), std::string::npos);
  // The document carries the sequence id; the application gets it with the
  // session in front.
  EXPECT_NE(sent.find("\"amqp-message-id\": \"" + id.substr(37) + "\""), std::string::npos)
      << sent;
  EXPECT_NE(sent.find("\"app_id\": true"), std::string::npos);

  rmqClient_StopNETEventLoop();
  // Joining makes loopResult_ ready to read and leaves TearDown nothing to stop.
  loop_.join();
  EXPECT_EQ(loopResult_, 0);
  // A stop closes clients without close records.
  EXPECT_EQ(CountOfType(received.Take(), RMQ_CLIENT_CLOSE), 0u);
}

TEST_F(BusLibrary, AgentCloseGivesOneCloseRecord) {
  const int cookie = Open();
  ASSERT_GE(cookie, 0);
  ASSERT_TRUE(Eventually([] { return received.Count() >= 2; }, 10s));
  // Drops the ack and the payload, so that the next count concerns the close record alone.
  received.Take();
  agent_->Write("close\n");
  ASSERT_TRUE(Eventually([] { return received.Count() >= 1; }, 10s));
  // Leaves time for a wrongly repeated close record to arrive; without the pause the size check
  // could pass too early.
  std::this_thread::sleep_for(100ms);
  const auto records = received.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msgType, uint32_t(RMQ_CLIENT_CLOSE));
  EXPECT_EQ(records[0].cookieId, cookie);
  EXPECT_EQ(records[0].appType, "stats");
  std::string body = "late";
  rmqClientMessage message = Payload(cookie, body);
  // The cookie of a closed client gets the same code as one that was never handed out.
  EXPECT_EQ(rmqClient_SendToMp(&message, nullptr), MPAERR_RMQCLIENTLIB_NOT_CONNECTED);
}

TEST_F(BusLibrary, StalledAgentClosesTheClientNotTheProcess) {
  SetStalledSendLimit(30);
  const int cookie = Open();
  ASSERT_GE(cookie, 0);
  ASSERT_TRUE(Eventually([] { return received.Count() >= 2; }, 10s));
  received.Take();
  agent_->Write("stall\n");
  ASSERT_TRUE(agent_->WaitForOutput("STALLED", 10s));
  std::string body(64 * 1024, 'b');
  int result = 0;
  // Sends succeed until the buffers towards the stalled agent are full. The cap of 1000 sends of
  // 64 KiB, 62.5 MiB in all, ends the loop even if no send ever fails.
  for (int i = 0; i < 1000 && result == 0; ++i) {
    rmqClientMessage message = Payload(cookie, body);
    result = rmqClient_SendToMp(&message, nullptr);
  }
  EXPECT_EQ(result, MPAERR_RMQCLIENTLIB_SEND_FAILED);
  // The close record came on this thread, inside the failing call.
  const auto records = received.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msgType, uint32_t(RMQ_CLIENT_CLOSE));
  // An application's callback can thus run inside its own send call, so it must not take a
  // non-recursive lock that the sending code already holds.
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}

TEST_F(BusLibrary, BadArgumentsAndRecordsAreRefused) {
  struct PortCase {
    uint16_t port;
    int result;
  } ports[] = {{0, MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT},
               {1, MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT},
               {65535, MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT}};
  for (const PortCase& c : ports) {
    EXPECT_EQ(rmqClient_InitNETClientWithDest("x", "stats", RMQ_NET_CLIENT, Collect, nullptr, c.port),
              c.result)
        << c.port;
  }
  EXPECT_EQ(rmqClient_InitNETClient("x", "stats", RMQ_GRICOM_CLIENT, Collect),
            MPAERR_RMQCLIENTLIB_NOT_SUPPORTED);
  const int cookie = Open();
  ASSERT_GE(cookie, 0);
  ASSERT_TRUE(Eventually([] { return received.Count() >= 2; }, 10s));
  received.Take();

  std::string body = "b";
  // Each record below is valid except for one field, so the returned code shows which check
  // refused it.
  rmqClientMessage negativeCookie = Payload(-1, body);
  rmqClientMessage unknownCookie = Payload(cookie + 100, body);
  rmqClientMessage negativeLength = Payload(cookie, body);
  negativeLength.payloadLen = -1;
  bson open;
  // Initialised but never finished, which is what the headers check must notice. It is destroyed
  // only after the last send that points to it.
  bson_init(&open);
  rmqClientMessage unfinishedHeaders = Payload(cookie, body);
  unfinishedHeaders.amqpHeaders = &open;
  struct RecordCase {
    const char* name;
    rmqClientMessage* message;
    int result;
  } records[] = {
      {"null", nullptr, MPAERR_RMQCLIENTLIB_NULL_DATA},
      {"negative cookie", &negativeCookie, MPAERR_RMQCLIENTLIB_INVALID_COOKIE_ID},
      {"unknown cookie", &unknownCookie, MPAERR_RMQCLIENTLIB_NOT_CONNECTED},
      {"negative length", &negativeLength, MPAERR_RMQCLIENTLIB_INVALID_PAYLOAD},
      {"unfinished headers", &unfinishedHeaders, MPAERR_RMQCLIENTLIB_INVALID_BSON},
  };
  for (const RecordCase& c : records) {
    EXPECT_EQ(rmqClient_SendToMp(c.message, nullptr), c.result) << c.name;
  }
  bson_destroy(&open);
  // None of those touched the connection.
  EXPECT_EQ(received.Count(), 0u);

  // A record the document cannot be built from closes the client.
  rmqClientMessage noRoutingKey = Payload(cookie, body);
  noRoutingKey.amqpRoutingKey = nullptr;
  // Only the sign of the result is pinned. The close record is taken without waiting, so it must
  // have been delivered before the call returned.
  EXPECT_LT(rmqClient_SendToMp(&noRoutingKey, nullptr), 0);
  const auto closed = received.Take();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].msgType, uint32_t(RMQ_CLIENT_CLOSE));
}

// A select set ends at descriptor 1023; the loop must serve any number.
TEST_F(BusLibrary, HighDescriptorIsServed) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  // Saved before the soft limit is raised, so the end of the test can put the old value back.
  const rlimit saved = limit;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> fillers;
  // open returns the lowest free number, so holding those below 1100 pushes the client's socket
  // past 1023.
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100; fd = ::open("/dev/null", O_RDONLY)) {
    fillers.push_back(fd);
  }
  const int cookie = Open();
  // The fillers can go once the client is open, since its socket keeps the number it was given.
  for (int fd : fillers) ::close(fd);
  ASSERT_GE(cookie, 1024);
  ASSERT_TRUE(Eventually([] { return received.Count() >= 2; }, 10s));
  EXPECT_EQ(received.Take()[1].payload, "hello");
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(BusLibrary, ThirtyThirdClientIsRefused) {
  std::vector<int> cookies;
  for (size_t i = 0; i < kMaxClients; ++i) {
    const int cookie = Open();
    ASSERT_GE(cookie, 0) << i;
    cookies.push_back(cookie);
  }
  // Open() repeats a failed call and returns the last code, so the refusal has to hold over all 50
  // attempts.
  EXPECT_EQ(Open(), MPAERR_RMQCLIENTLIB_NUM_CLIENTS_EXCEEDED);
  // Closing one client must free its place at once, because the next Open() needs it.
  rmqClient_CloseClient(cookies[0]);
  EXPECT_GE(Open(), 0);
}

}  // namespace
}  // namespace OznMpa
