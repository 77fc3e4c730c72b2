// The host-service adapter served on a real RPC server and called through a
// generated stub, as the managers would: requests reach the daemon's
// callback and its reply answers the parked call.
#include "mpa/channel/mpa_client_host_service.h"

#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "mpa/channel/mpa_client.h"
#include "mpa/channel/tests/fake_node_proxy.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/messaging/messaging.pb.h"
#include "talvor/ozn/sha/sha.rpc.pb.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using talvor::ozn::messaging::GenericUnifiedMsg;
using talvor::ozn::messaging::RawPayloadMsg;
using channel_testing::RawLayer;
using testing::Eventually;

// Both generated handlers hand over to the adapter base, and the two conversion overrides below
// tell that base how to unpack an envelope. The test thus reaches the adapter through a real
// service registration.
class RawHostService : public talvor::ozn::sha::ShaHostService::Service, public MpaClientHostService {
 public:
  using MpaClientHostService::MpaClientHostService;
  void RpcMsgHandler(rpc::CallContext* context, const GenericUnifiedMsg& request,
                     const boost::intrusive_ptr<rpc::CallHandle<GenericUnifiedMsg>>& handle) override {
    MpaRpcMsgHandler(context, request, handle);
  }
  void MsgHandler(rpc::CallContext* context, const GenericUnifiedMsg& request,
                  const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::VoidMsg>>& handle) override {
    MpaMsgHandler(context, request, handle);
  }
  // Parses the envelope's bytes as a RawPayloadMsg and sets `type` only on success. Bytes that do
  // not parse, or a payload without `msg`, give null after the allocation is freed here. A
  // non-null result is a fresh object that nothing in this class deletes.
  google::protobuf::Message* GetHostUnifiedMsg(const Unified& unified, std::string& type) override {
    auto* raw = new RawPayloadMsg;
    if (!raw->ParseFromString(unified.msg()) || !raw->has_msg()) {
      delete raw;
      return nullptr;
    }
    type = "Raw";
    return raw;
  }
  // Returns the very pointer it was given, so the host message and the request are one object and
  // must be freed only once.
  google::protobuf::Message* GetRequestMsg(google::protobuf::Message* host) override { return host; }
};

// One call's answer.
template <class M>
struct Answer : rpc::CallObserver<M> {
  void Next(const M& message) override { got = message; }
  // A promise can be fulfilled only once, so each call needs an Answer of its own. `got` has no
  // lock, so a test should read it only after `done` is ready.
  void CallStatus(const rpc::Status& status) override { done.set_value(status.ok()); }
  M got;
  std::promise<bool> done;
};

// Walks the top-level elements of a raw BSON buffer and returns the first match. A missing key
// gives "", which a caller cannot tell from an empty value.
std::string HeaderString(const void* bytes, const char* key) {
  OznMpa::bson_iterator it;
  OznMpa::bson_iterator_from_buffer(&it, static_cast<const uint8_t*>(bytes));
  while (OznMpa::bson_iterator_next(&it) != OznMpa::BSON_EOO) {
    if (std::strcmp(OznMpa::bson_iterator_key(&it), key) == 0) return OznMpa::bson_iterator_string(&it);
  }
  return "";
}

// Wraps the body twice: a RawPayloadMsg is serialized into the envelope's `msg`. With a null
// session the control headers are never touched, which is how a test sends a request without an
// id.
GenericUnifiedMsg Request(const std::string& body, const char* session = nullptr) {
  RawPayloadMsg raw;
  raw.set_msg(body);
  GenericUnifiedMsg unified;
  unified.set_msg(raw.SerializeAsString());
  if (session) unified.mutable_ctrlheaders()->set_sessionid(session);
  return unified;
}

class HostServiceTest : public ::testing::Test {
 protected:
  // The provider has to run before anything uses it, and the server has to listen before the stub
  // is made against its endpoint. The server receives a bare pointer to the service, so `service_`
  // must outlive the serving.
  void SetUp() override {
    provider_.RunAsync(2);
    client_ = std::make_shared<MpaClient>(
        provider_, [this](rmqClientMessage* message) { Deliver(message); }, "ShaVerticalCheck", "ShaVerticalCheck", 1,
        9002);
    layer_ = std::make_shared<RawLayer>("ShaVerticalCheck", client_);
    service_ = std::make_unique<RawHostService>(layer_, "ShaVerticalCheck");
    server_.Start({service_.get()});
    stub_ = Stub();
  }
  // Goes backwards through SetUp: the stub is dropped first, then the server stops while the
  // service object still exists, and the provider ends last. Calls still parked end here, so their
  // observers must still be alive.
  void TearDown() override {
    stub_.reset();
    server_.Stop();
    provider_.StopAndWait(true);
  }
  // The daemon: records each request, answers those whose body is "ping".
  void Deliver(rmqClientMessage* message) {
    // The payload is a counted buffer, so the length is passed instead of relying on a terminating
    // zero.
    const std::string body(reinterpret_cast<const char*>(message->payload), static_cast<size_t>(message->payloadLen));
    const std::string id = HeaderString(message->amqpHeaders, "amqp_correlationId");
    {
      // The request is recorded before any reply is sent, so a test that has its answer also finds
      // the entry in Seen(). The lock ends with this block and is not held during RespondMsg.
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.emplace_back(message->msgType, id);
    }
    if (body != "ping") return;
    OznMpa::bson headers;
    OznMpa::bson_init(&headers);
    // This name has to be the one RawLayer::GetMpUnifiedMsg accepts; for any other it returns null
    // and there would be no message to parse "pong" into. The 3 is the length of "Raw".
    OznMpa::bson_append_string_n(&headers, "__TypeId__", "Raw", 3);
    // Echoing the request's id is what ties the reply to the parked call.
    OznMpa::bson_append_string_n(&headers, "amqp_correlationId", id.c_str(), static_cast<int>(id.size()));
    OznMpa::bson_finish(&headers);
    uint8_t pong[] = {'p', 'o', 'n', 'g'};
    rmqClientMessage reply{};
    reply.msgType = kRmqClientRpcResponse;
    reply.amqpHeaders = &headers;
    reply.payload = pong;
    reply.payloadLen = sizeof pong;
    // The reply only points at `headers` and `pong`, which live in this frame, so the headers are
    // destroyed only after this call has returned.
    EXPECT_EQ(layer_->RespondMsg(&reply), 0);
    OznMpa::bson_destroy(&headers);
  }
  // Turns the asynchronous creation into a blocking one. The callback may refer to the local
  // promise because the function does not return before the promise is set. An empty optional
  // means there is no stub, hence the ASSERT_TRUE(stub_) that opens each test.
  boost::optional<talvor::ozn::sha::ShaHostService::Stub> Stub() {
    std::promise<boost::optional<talvor::ozn::sha::ShaHostService::Stub>> made;
    provider_.rpc().stub_factory().create<talvor::ozn::sha::ShaHostService::Stub>(
        "hub-uuid", server_.endpoint(),
        [&made](const boost::optional<talvor::ozn::sha::ShaHostService::Stub>& stub, rpc::StubCreationStatus) {
          made.set_value(stub);
        });
    return made.get_future().get();
  }
  // Takes ownership and hands the pointer back. A shared_ptr<void> built from a T* remembers how
  // to delete a T, so observers of different types fit in one vector.
  template <class T>
  T* Keep(T* observer) {
    kept_.emplace_back(observer);
    return observer;
  }
  std::vector<std::pair<uint32_t, std::string>> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // Declared first and therefore destroyed last, after the provider and the server that could
  // still report to these observers.
  std::vector<std::shared_ptr<void>> kept_;
  AsioOznProvider provider_{channel_testing::QuietProvider()};
  std::shared_ptr<MpaClient> client_;
  std::shared_ptr<RawLayer> layer_;
  std::unique_ptr<RawHostService> service_;
  channel_testing::Peer server_{"tcp://127.0.0.1:" + std::to_string(testing::FreeTcpPort())};
  boost::optional<talvor::ozn::sha::ShaHostService::Stub> stub_;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::string>> seen_;
};

TEST_F(HostServiceTest, RequestWithoutHeaderGetsAFreshIdAndTheDaemonsReply) {
  ASSERT_TRUE(stub_);
  Answer<GenericUnifiedMsg> answer;
  stub_->RpcMsgHandler(Request("ping"), &answer);
  auto done = answer.done.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, kRmqMpRpcRequest);
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(seen[0].second.size(), 36u) << seen[0].second;
  RawPayloadMsg reply;
  ASSERT_TRUE(reply.ParseFromString(answer.got.msg()));
  EXPECT_EQ(reply.msg(), "pong");
  EXPECT_EQ(answer.got.ctrlheaders().sessionid(), seen[0].second);
  // Answering must also remove the id from the map of parked calls.
  EXPECT_FALSE(layer_->IsCorelationIdInCallHandleMap(seen[0].second));
}

TEST_F(HostServiceTest, DuplicateSessionReachesTheDaemonOnce) {
  ASSERT_TRUE(stub_);
  // Never answered: they end with the connection, after the test body.
  auto* first = Keep(new Answer<GenericUnifiedMsg>);
  auto* second = Keep(new Answer<GenericUnifiedMsg>);
  stub_->RpcMsgHandler(Request("wait", "s-1"), first);
  stub_->RpcMsgHandler(Request("wait", "s-1"), second);
  ASSERT_TRUE(Eventually([&] { return layer_->IsCorelationIdInCallHandleMap("s-1"); }));
  // Leaves time for a second delivery to show up; without the pause the check could pass before
  // the duplicate had been handled.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Seen(), (std::vector<std::pair<uint32_t, std::string>>{{kRmqMpRpcRequest, "s-1"}}));
}

TEST_F(HostServiceTest, OneWayIsAnsweredEvenWhenItCannotBeConverted) {
  ASSERT_TRUE(stub_);
  GenericUnifiedMsg broken;
  // Both bytes have the continuation bit set, so they form an unfinished number that protobuf
  // cannot parse, and GetHostUnifiedMsg returns null.
  broken.set_msg("\xff\xff");
  Answer<talvor::ozn::VoidMsg> bad, good;
  stub_->MsgHandler(broken, &bad);
  stub_->MsgHandler(Request("note"), &good);
  auto badDone = bad.done.get_future();
  auto goodDone = good.done.get_future();
  ASSERT_EQ(badDone.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(goodDone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(badDone.get());
  EXPECT_TRUE(goodDone.get());
  // Only "note" reaches the daemon. Its id is empty because HeaderString found no correlation id
  // on the one-way message.
  EXPECT_EQ(Seen(), (std::vector<std::pair<uint32_t, std::string>>{{kRmqMpPublish, ""}}));
}

}  // namespace
}  // namespace ozn
