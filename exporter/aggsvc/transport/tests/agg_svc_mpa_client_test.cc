// The message client between the manager-channel library and a receiver:
// messages enter through the library's own receive path.
#include "exporter/aggsvc/transport/agg_svc_mpa_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/wait.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/channel/mpa_client.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::exporter {
namespace {

using namespace std::chrono_literals;

class GatedReceiver : public AggSvcReceiver {
 public:
  void SetMPVersion(uint32_t major, uint32_t minor) override { version = major * 100 + minor; }
  int32_t ProcessReceivedMessage(const uint8_t* data, int32_t length, const MsgMetadata& metadata) override {
    entered = true;
    while (!open) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(metadata.GetCorrelationId() + "|" + metadata.GetMsgType() + "|" +
                  std::string(reinterpret_cast<const char*>(data), size_t(length)));
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }

  std::atomic<bool> open{true};
  std::atomic<bool> entered{false};
  std::chrono::milliseconds delay{0};
  std::atomic<uint32_t> version{0};
  std::mutex mutex;
  std::vector<std::string> got;
};

class AggSvcMpaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_.RunAsync(1);
    client_ = AggSvcMpaClient::Create(kApp, provider_);
    ASSERT_NE(client_, nullptr);
    client_->RegisterAggServiceClient(receiver_);
  }
  void TearDown() override {
    if (client_) client_->Close();
    provider_.StopAndWait(true);
  }

  // Through the library's receive path, as the bus delivers it.
  void Deliver(uint32_t type, const std::string& correlation_id = "", const std::string& body = "") {
    auto channel = MpaClient::GetInstance(kApp);
    ASSERT_NE(channel, nullptr);
    OznMpa::bson header;
    OznMpa::bson_init(&header);
    OznMpa::bson_append_string_n(&header, "__TypeId__", "T", 1);
    OznMpa::bson_append_string_n(&header, "amqp_correlationId", correlation_id.c_str(), int(correlation_id.size()));
    OznMpa::bson_append_double(&header, "weight", 1.5);
    OznMpa::bson_finish(&header);
    const int size = OznMpa::bson_size(&header);
    auto* buffer = static_cast<uint8_t*>(malloc(size_t(size) + body.size() + 1));
    memcpy(buffer, OznMpa::bson_data(&header), size_t(size));
    memcpy(buffer + size, body.data(), body.size());
    OznMpa::bson_destroy(&header);
    rmqClientMessage message{};
    message.msgType = type;
    message.appType = const_cast<char*>(kApp);
    message.cookieId = channel->cookie();
    message.mpMajorVersion = 4;
    message.mpMinorVersion = 2;
    message.amqpHeaders = buffer;
    message.payload = body.empty() ? nullptr : buffer + size;
    message.payloadLen = int64_t(body.size());
    message.recvBuffer = buffer;  // the library frees it
    channel->MpaClientRxCallback(&message);
  }

  static constexpr const char* kApp = "AggSvc-Queue";
  AsioOznProvider provider_{AsioOznProvider::Options{false, nullptr}};
  std::shared_ptr<GatedReceiver> receiver_ = std::make_shared<GatedReceiver>();
  std::shared_ptr<AggSvcMpaClient> client_;
};

TEST_F(AggSvcMpaClientTest, FullQueueCountsDropsAndRateLimitsItsLine) {
  testing::LogCapture capture(OZN_ERROR);
  Deliver(kRmqRegistrationAck);
  ASSERT_TRUE(testing::Eventually([&] { return receiver_->version == 402; }));
  receiver_->open = false;
  Deliver(kRmqClientPayload, "held", "x");
  ASSERT_TRUE(testing::Eventually([&] { return receiver_->entered.load(); }));
  for (int i = 0; i < 1024 + 5; ++i) Deliver(kRmqMpRpcRequest, "c" + std::to_string(i), "b");
  EXPECT_EQ(client_->Dropped(), 5u);
  receiver_->open = true;
  ASSERT_TRUE(testing::Eventually([&] { return receiver_->Count() == 1025; }));
  {
    std::lock_guard<std::mutex> lock(receiver_->mutex);
    EXPECT_EQ(receiver_->got.front(), "held|T|x");
    EXPECT_EQ(receiver_->got[1], "c0|T|b");
    EXPECT_EQ(receiver_->got.back(), "c1023|T|b");
  }
  std::string text = capture.Stop();
  EXPECT_EQ(testing::CountOf(text, "Unable to enqueue msg, dropping it"), 1u) << text;
}

TEST_F(AggSvcMpaClientTest, CloseDuringAPullWaitsForIt) {
  Deliver(kRmqRegistrationAck);
  receiver_->delay = 300ms;
  Deliver(kRmqClientPayload, "slow", "");
  ASSERT_TRUE(testing::Eventually([&] { return receiver_->entered.load(); }));
  client_->Close();
  EXPECT_EQ(receiver_->Count(), 1u) << "the pull in hand finished before the close returned";
  client_.reset();
  EXPECT_EQ(MpaClient::GetInstance(kApp), nullptr);
}

TEST_F(AggSvcMpaClientTest, MessagesWithoutAReceiverOrAnApplicationAreDropped) {
  testing::LogCapture capture(OZN_WARNING);
  Deliver(kRmqClientPayload, "early");  // before the acknowledgement
  EXPECT_TRUE(capture.WaitFor("Waiting for REGISTRATION_ACK"));
  rmqClientMessage stray{};
  stray.msgType = kRmqClientPayload;
  stray.appType = const_cast<char*>("AggSvc-Nobody");
  AggSvcMpaClient::AggSvcMpaClientRxCallbackWrapper(&stray);
  EXPECT_FALSE(client_->SendMsg(reinterpret_cast<const uint8_t*>("p"), 1, "T", "c", "r"));
  receiver_.reset();
  Deliver(kRmqRegistrationAck);
  EXPECT_TRUE(capture.WaitFor("Unable to acquire weak pointer"));
  std::string text = capture.Stop();
  EXPECT_NE(text.find("Waiting for REGISTRATION_ACK"), std::string::npos) << text;
  EXPECT_NE(text.find("No callback function available for app: AggSvc-Nobody"), std::string::npos) << text;
  EXPECT_NE(text.find("MPA is not connected, do nothing"), std::string::npos) << text;
}

}  // namespace
}  // namespace ozn::exporter
