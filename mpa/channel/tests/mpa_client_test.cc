// The client core: its bus registration against a stand-in of the agent's
// local port (a real socket peer) and the message bus library's real event
// loop, and its handshake bookkeeping.
#include "mpa/channel/mpa_client.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/framework/work_group.h"
#include "common/testing/ports.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/busclient/rmq_client.h"
#include "mpa/channel/tests/fake_node_proxy.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// The daemon's side: every delivered message type, in order.
struct Delivered {
  std::mutex mutex;
  std::vector<uint32_t> types;
  // Keeps the type number alone, so nothing here refers to the message or its buffers after the
  // callback returns.
  void Add(rmqClientMessage* message) {
    std::lock_guard<std::mutex> lock(mutex);
    types.push_back(message->msgType);
  }
  // Returns a copy, so the caller can compare it without holding the lock while further messages
  // arrive.
  std::vector<uint32_t> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return types;
  }
};

// Counts what the core asks of the bus library, answering with `cookie`.
class CountingBus : public RmqClientInterface {
 public:
  int rmqClientInterface_NETEventLoop(void*) override { return 0; }
  int rmqClientInterface_InitNETClient(const char*, const char*, int, rmqClientCallback) override {
    ++inits;
    // A cookie of zero or more stands for a successful registration, so with the default of 7 each
    // connect succeeds at once.
    return cookie;
  }
  void rmqClientInterface_CloseClient(int closedCookie) override { closed.push_back(closedCookie); }
  int rmqClientInterface_SendToTOLVEN(rmqClientMessage*) override {
    ++sends;
    return 0;
  }
  // Counts into the same `inits` as the plain variant, so the tests need not care which of the two
  // the core picks.
  int rmqClientInterface_InitNETClient_Custom(const char*, const char*, int, void*, rmqClientCallback,
                                              const netClientInitSettings_t*) override {
    ++inits;
    return cookie;
  }
  void rmqClientInterface_StopNETEventLoop() override {}

  // Atomic because the reconnect runs on a timer while the test thread polls the count.
  std::atomic<int> inits{0};
  std::atomic<int> sends{0};
  std::vector<int> closed;
  int cookie = 7;
};

// A client whose forwarding side counts what it is asked to send.
class TestClient : public MpaClient {
 public:
  using MpaClient::MpaClient;
  using MpaClient::SetRmqClient;
  // Records the hub id and reports success. An empty id is how a send without a named hub shows up
  // here.
  int32_t SendMsgViaTnProxy(rmqClientMessage*, const std::string& vozId) override {
    viaProxy.push_back(vozId);
    return 0;
  }
  // Only counts and takes no new sequence number, so the numbers move only when a test asks for
  // one.
  void AppInitHandshake() override { ++handshakes; }
  std::vector<std::string> viaProxy;
  std::atomic<int> handshakes{0};
};

class MpaClientTest : public ::testing::Test {
 protected:
  void SetUp() override { provider_.RunAsync(1); }
  // The registry is reached through static functions and outlives the fixture, so each type is
  // removed before the provider its client uses stops. A type can be listed twice, or be
  // unregistered already by the test, so the same UnRegister may run again.
  void TearDown() override {
    for (const auto& type : registered_) MpaClient::UnRegister(type);
    provider_.StopAndWait(true);
  }
  // Registers the client under its type and notes the type for TearDown. A test that must see a
  // failed connect retried soon passes a shorter `connectInterval`.
  std::shared_ptr<TestClient> Make(const std::string& appType, uint16_t port = 9002,
                                   uint64_t connectInterval = 5000000) {
    auto client = std::make_shared<TestClient>(
        provider_, [this](rmqClientMessage* message) { delivered_.Add(message); }, appType, appType, 1, port);
    MpaClient::RegisterInstance(client, 30000000, connectInterval);
    registered_.push_back(appType);
    return client;
  }
  // A message as the bus library delivers it, with a receive buffer the
  // core must free.
  static rmqClientMessage Incoming(uint32_t type, const char* appType, int32_t cookie) {
    // The returned copy carries the only pointer to the malloc'd buffer, so each message should go
    // through MpaClientRxCallbackWrapper once. The tests see the release by `recvBuffer` turning
    // null.
    rmqClientMessage message{};
    message.msgType = type;
    message.appType = const_cast<char*>(appType);
    message.cookieId = cookie;
    message.recvBuffer = malloc(8);
    return message;
  }

  AsioOznProvider provider_{channel_testing::QuietProvider()};
  Delivered delivered_;
  std::vector<std::string> registered_;
};

TEST_F(MpaClientTest, RegistryReplacesByTypeAndListsInOrder) {
  auto first = Make("b-vertical");
  auto second = Make("b-vertical");
  Make("a-vertical");
  // The second Make with the same type takes the first one's place, so the status list below holds
  // two entries for three calls. "a-vertical" comes first there although it was registered last.
  EXPECT_EQ(MpaClient::GetInstance("b-vertical"), second);
  EXPECT_FALSE(MpaClient::GetInstance("nobody"));
  std::vector<MpaClientStatus> status;
  MpaClient::GetMpaClientStatus(status);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].appType, "a-vertical");
  EXPECT_EQ(status[1].appType, "b-vertical");
  EXPECT_EQ(status[1].state, MpaClient::Disconnected);

  // A message of a type nobody registered is dropped (and its buffer freed).
  auto message = Incoming(kRmqClientPayload, "nobody", 1);
  MpaClient::MpaClientRxCallbackWrapper(&message);
  EXPECT_EQ(message.recvBuffer, nullptr);
  EXPECT_TRUE(delivered_.Get().empty());
}

// Close, acknowledgement and unsupported messages against the cookie and
// state they find.
TEST_F(MpaClientTest, BusMessagesMoveTheRegistration) {
  auto client = Make("ShaVerticalCheck");
  boost::intrusive_ptr<CountingBus> bus(new CountingBus);
  client->SetRmqClient(bus);
  // Takes its cookie from the bus, so the 7 expected below is CountingBus's default. This is also
  // the first of the two `inits` counted at the end.
  client->ConnectMpaStateTrans();
  ASSERT_EQ(client->cookie(), 7);
  ASSERT_EQ(client->state(), MpaClient::Connected);

  struct Case {
    const char* what;
    uint32_t type;
    int32_t cookie;
    int32_t cookieAfter;
    int32_t stateAfter;
    bool delivered;
  };
  // The rows run in order on one client, each starting from the state the row before left. The
  // first three must leave cookie 7 in place; the fourth matches it and resets it to -1, and only
  // then does the last row's -1 count as the client's own cookie.
  const Case cases[] = {
      {"ack with another cookie", kRmqRegistrationAck, 99, 7, MpaClient::Connected, true},
      {"close for another cookie", kRmqClientClose, 8, 7, MpaClient::Connected, false},
      {"unsupported type", kRmqClientRpcRequest, 7, 7, MpaClient::Connected, false},
      {"close for ours", kRmqClientClose, 7, -1, MpaClient::Disconnected, true},
      {"close again, in state 1", kRmqClientClose, -1, -1, MpaClient::Disconnected, true},
  };
  size_t deliveredCount = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = Incoming(c.type, "ShaVerticalCheck", c.cookie);
    MpaClient::MpaClientRxCallbackWrapper(&message);
    EXPECT_EQ(message.recvBuffer, nullptr);
    EXPECT_EQ(client->cookie(), c.cookieAfter);
    EXPECT_EQ(client->state(), c.stateAfter);
    // A running total: rows one, four and five are passed on, so the counts expected are 1, 1, 1,
    // 2 and 3.
    if (c.delivered) ++deliveredCount;
    EXPECT_EQ(delivered_.Get().size(), deliveredCount);
  }
  EXPECT_FALSE(client->acknowledged()) << "a close clears the acknowledgement";
  // The close started the one-second reconnect.
  ASSERT_TRUE(Eventually([&] { return bus->inits == 2; }, 5s));
  EXPECT_EQ(client->cookie(), 7);
}

TEST_F(MpaClientTest, RpcModeEndsTheBusForGood) {
  auto client = Make("ShaVerticalCheck");
  boost::intrusive_ptr<CountingBus> bus(new CountingBus);
  client->SetRmqClient(bus);
  client->ConnectMpaStateTrans();
  // Closes the registration under cookie 7 and switches the client to rpc mode; the rest of the
  // test depends on that mode.
  client->MarkMpaDisconnected();
  EXPECT_EQ(bus->closed, std::vector<int>{7});
  EXPECT_TRUE(client->isOznRpcEnabled());

  client->ConnectMpaStateTrans();
  EXPECT_EQ(bus->inits, 1) << "no bus call in rpc mode";
  EXPECT_EQ(client->cookie(), -1);
  rmqClientMessage message{};
  // Without a hub name the message goes to the forwarding side even though the node proxy is not
  // marked connected yet.
  EXPECT_EQ(client->SendMsg(&message), 0);
  EXPECT_EQ(bus->sends, 0);
  EXPECT_EQ(client->viaProxy, std::vector<std::string>{""}) << "to the master hub";

  // Sending to a named hub needs the node proxy and a finished handshake.
  EXPECT_EQ(client->SendMsg(&message, "hub"), -1);
  client->MarkTnProxyConnected();
  // The connection alone is not enough: the result stays -1 until HandleAppInitSuccess has run.
  EXPECT_EQ(client->SendMsg(&message, "hub"), -1);
  client->HandleAppInitSuccess();
  EXPECT_EQ(client->SendMsg(&message, "hub"), 0);
  // Losing the node proxy also takes back the finished handshake, so a new one is needed before
  // AppInitDone() is true again.
  client->MarkTnProxyAsDisconnected(rpc::CloseReason::NETWORK_ERROR);
  EXPECT_FALSE(client->AppInitDone());
  EXPECT_EQ(client->state(), MpaClient::Disconnected);
}

TEST_F(MpaClientTest, HandshakeNumbersSupersedeEachOther) {
  auto client = Make("ShaVerticalCheck");
  const uint32_t first = client->GetNewAppInitSequenceNumber();
  const uint32_t second = client->GetNewAppInitSequenceNumber();
  EXPECT_EQ(first, 0u);
  // Taking the second number has made the first one stale, so a late reply to the earlier attempt
  // cannot complete the handshake.
  EXPECT_FALSE(client->CompleteAppInitHanshake(first)) << "an older number";
  EXPECT_FALSE(client->AppInitDone());

  // A time-out for a superseded number starts nothing; for the current one
  // it starts a new attempt.
  client->WaitAppInitTimeout(first);
  EXPECT_EQ(client->handshakes, 0);
  // Called directly instead of waiting for the timer. TestClient's handshake takes no new number,
  // so `second` is still current and can be completed below.
  client->WaitAppInitTimeout(second);
  EXPECT_EQ(client->handshakes, 1);

  EXPECT_TRUE(client->CompleteAppInitHanshake(second));
  EXPECT_FALSE(client->CompleteAppInitHanshake(second)) << "a duplicate reply";
  client->WaitAppInitTimeout(second);
  EXPECT_EQ(client->handshakes, 1) << "already completed";

  // The one-second retry runs only while the node proxy is connected.
  client->HandleClose();
  client->RetryAppInitHandshake();
  // Longer than the one-second retry, so a retry that wrongly ran would have raised the count by
  // now.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(client->handshakes, 1);
  client->MarkTnProxyConnected();
  client->RetryAppInitHandshake();
  ASSERT_TRUE(Eventually([&] { return client->handshakes == 2; }, 5s));
}

// An app-init request nobody answers: only the 30-second time-out, on the
// client's own timers, starts the next attempt.
TEST_F(MpaClientTest, UnansweredHandshakeIsTriedAgainAfterThirtySeconds) {
  auto client = Make("ShaVerticalCheck");
  const uint32_t seq = client->GetNewAppInitSequenceNumber();
  // Arms the real timer for this number, in contrast to the test above, which calls the time-out
  // handler itself.
  client->WaitForAppInitHandshakeCompletion(seq);
  // The two waits bracket the time-out: nothing may happen by 29 seconds, and the attempt must
  // come within the 3 seconds after that.
  std::this_thread::sleep_for(29s);
  EXPECT_EQ(client->handshakes, 0);
  ASSERT_TRUE(Eventually([&] { return client->handshakes == 1; }, 3s));
  EXPECT_FALSE(client->AppInitDone());
}

TEST(HexDump, SixteenBytesALineWithAPaddedColumn) {
  // 17 bytes fill one line and leave a single byte for the second. The values run from 'a' to 'a'
  // + 16, which is 'q' or 0x71.
  std::vector<uint8_t> data(17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + i);
  // An unprintable byte, to show that the text column prints a dot in its place.
  data[1] = 0x01;
  const auto lines = HexDumpLines(data.data(), data.size());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first.substr(0, 9), "61 01 63 ");
  EXPECT_EQ(lines[0].second, "a.cdefghijklmnop");
  // Each byte takes three characters, two digits and a space, so a full line has 48. One byte uses
  // 3 and the other 45 are padding, which keeps the text column aligned.
  EXPECT_EQ(lines[1].first, "71 " + std::string(45, ' '));
  EXPECT_EQ(lines[1].second, "q");
}

// The bus side for real: the library's event loop on the global work group
// and a stand-in agent on a loopback port that is not there at first.
TEST_F(MpaClientTest, RegistersOnceTheAgentAppearsAndSends) {
  const std::string python = testing::FindPython3With("bson");
  if (python.empty()) GTEST_SKIP() << "no python3 with the bson module";
  // Comes before Start because the library's event loop runs on the global work group.
  FrameWorkInit(provider_.metrics());
  MpaClient::Start("ShaVerticalCheck", "tcp://127.0.0.1:1", "tcp://127.0.0.1:1");
  // The library is not necessarily there when Start returns, so the test waits for it before
  // opening a client.
  ASSERT_TRUE(Eventually([] { return GetLib() != nullptr; }, 5s));

  // The port is picked now but has no listener until the agent starts below, which makes the first
  // open fail. The short interval lets the retry come well within the waits that follow.
  const uint16_t port = testing::FreeTcpPort();
  auto client = Make("ShaVerticalCheck", port, 300000);
  client->GetRmqClientInstance();
  client->OpenCustom();
  EXPECT_LT(client->cookie(), 0) << "nobody listens yet";

  testing::Subprocess agent({python, OZN_FAKE_AGENT, std::to_string(port)});
  ASSERT_TRUE(agent.WaitForOutput("LISTENING", 10s)) << agent.err();
  // The test does not call OpenCustom again; the client's own retry has to obtain the cookie.
  ASSERT_TRUE(Eventually([&] { return client->cookie() >= 0; }, 10s));
  ASSERT_TRUE(Eventually([&] { return client->acknowledged(); }, 10s));
  ASSERT_TRUE(Eventually([&] { return delivered_.Get().size() >= 2; }, 10s));
  // The order counts too: the acknowledgement must be delivered before the first payload.
  EXPECT_EQ(delivered_.Get(), (std::vector<uint32_t>{kRmqRegistrationAck, kRmqClientPayload}));

  rmqClientMessage message{};
  message.msgType = kRmqClientPublish;
  message.appType = const_cast<char*>("ShaVerticalCheck");
  message.appId = const_cast<char*>("ShaVerticalCheck");
  // Read only after registration, since the cookie was negative before it.
  message.cookieId = client->cookie();
  message.amqpContentType = const_cast<char*>("application/protobuf");
  message.amqpRoutingKey = const_cast<char*>("com.talvor.ozn.sha.report");
  uint8_t payload[] = {1, 2, 3};
  message.payload = payload;
  message.payloadLen = sizeof payload;
  EXPECT_EQ(client->SendMsg(&message), 0);
  // The agent prints what it received, and the 3 is the size of `payload`.
  EXPECT_TRUE(agent.WaitForOutput("\"payload_len\": {\"$int64\": 3}", 10s)) << agent.out();

  // Runs from the client outwards: the registration is closed and removed before the event loop
  // stops, and the work group that ran the loop is cleaned up last. TearDown then unregisters the
  // same type once more.
  client->Close();
  MpaClient::UnRegister("ShaVerticalCheck");
  MpaClient::Stop();
  TnProxyClientCommon::uninit();
  FrameWorkCleanup();
}

}  // namespace
}  // namespace ozn
