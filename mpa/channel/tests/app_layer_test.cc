// The application layer's own bookkeeping: the parked requests by
// correlation id, the unified messages it builds and where replies go.
#include "mpa/channel/mpa_client_app_layer.h"

#include <cstring>

#include <gtest/gtest.h>

#include "mpa/channel/mpa_client.h"
#include "mpa/channel/tests/fake_node_proxy.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn {
namespace {

using talvor::ozn::messaging::RawPayloadMsg;

// Records what the layer asks the client to send.
class RecordingClient : public MpaClient {
 public:
  typedef talvor::ozn::messaging::GenericUnifiedMsg Unified;
  using MpaClient::MpaClient;
  // The observer is neither called nor freed, so a test sees what was sent but never a reply. Both
  // handlers report success.
  int32_t MsgHandler(Unified& unified, const std::string& vozId, rpc::CallObserver<talvor::ozn::VoidMsg>*) override {
    sent.emplace_back("publish", vozId, unified);
    return 0;
  }
  int32_t RpcMsgHandler(Unified& unified, const std::string& vozId, rpc::CallObserver<Unified>*) override {
    sent.emplace_back("request", vozId, unified);
    return 0;
  }
  // In order of sending: the kind of call, the hub id and a copy of the message.
  std::vector<std::tuple<std::string, std::string, Unified>> sent;
};

// The raw application, naming its hub by the routing key.
class RawLayer : public channel_testing::RawLayer {
 public:
  using channel_testing::RawLayer::RawLayer;
  bool IsMsgWithVozId(rmqClientMessage*) override { return true; }
};

// A sent record's header document.
struct Headers {
  // Builds a finished document, ready to be searched. The optional integer is appended before the
  // strings, so that it comes first when both use the same key.
  Headers(std::initializer_list<std::pair<const char*, const char*>> strings, bool withIntId) {
    OznMpa::bson_init(&doc);
    if (withIntId) OznMpa::bson_append_int(&doc, "amqp_correlationId", 5);
    for (const auto& [key, value] : strings) {
      OznMpa::bson_append_string_n(&doc, key, value, static_cast<int>(strlen(value)));
    }
    OznMpa::bson_finish(&doc);
  }
  // Record stores only a pointer to doc, so a Headers object must outlive the messages made from
  // it.
  ~Headers() { OznMpa::bson_destroy(&doc); }
  OznMpa::bson doc;
};

class AppSpecificTest : public ::testing::Test {
 protected:
  // The message owns nothing: headers, routing key and payload are borrowed from the test and the
  // fixture. Fields not set here are zero.
  rmqClientMessage Record(uint32_t type, Headers& headers, const char* routingKey = nullptr) {
    rmqClientMessage message{};
    message.msgType = type;
    message.amqpHeaders = &headers.doc;
    message.amqpRoutingKey = const_cast<char*>(routingKey);
    message.payload = payload_;
    message.payloadLen = sizeof payload_;
    return message;
  }

  // The order of these members matters: the client is built from the provider and the layer from
  // the client, and they are destroyed in reverse.
  AsioOznProvider provider_{channel_testing::QuietProvider()};
  std::shared_ptr<RecordingClient> client_ =
      std::make_shared<RecordingClient>(provider_, nullptr, "ShaVerticalCheck", "ShaVerticalCheck", 1, 9002);
  RawLayer layer_{"ShaVerticalCheck", client_};
  uint8_t payload_[3] = {'a', 'b', 'c'};
};

// The document holds amqp_correlationId twice, first as the integer 5 and then as the string
// "c-1". The lookup has to step over the integer. A missing key and a null document both give
// none.
TEST_F(AppSpecificTest, StringLookupTakesOnlyStringElements) {
  Headers headers({{"amqp_correlationId", "c-1"}}, true);
  EXPECT_EQ(layer_.GetStringObjectFromBson(&headers.doc, "amqp_correlationId"), "c-1");
  EXPECT_FALSE(layer_.GetStringObjectFromBson(&headers.doc, "absent"));
  EXPECT_FALSE(layer_.GetStringObjectFromBson(nullptr, "amqp_correlationId"));
}

// The publish names no hub in the call, so its routing key decides; the request names one
// directly. The message type selects between the one-way and the request call.
TEST_F(AppSpecificTest, SendsByTypeToTheNamedOrRoutedHub) {
  Headers headers({{"__TypeId__", "Raw"}}, false);
  auto publish = Record(kRmqClientPublish, headers, "hub-by-key");
  auto request = Record(kRmqClientRpcRequest, headers);
  EXPECT_EQ(layer_.SendMsg(&publish, ""), 0);
  EXPECT_EQ(layer_.SendMsg(&request, "hub-named"), 0);
  ASSERT_EQ(client_->sent.size(), 2u);
  EXPECT_EQ(std::get<0>(client_->sent[0]), "publish");
  EXPECT_EQ(std::get<1>(client_->sent[0]), "hub-by-key") << "the routing key names the hub";
  RawPayloadMsg raw;
  ASSERT_TRUE(raw.ParseFromString(std::get<2>(client_->sent[0]).msg()));
  EXPECT_EQ(raw.msg(), "abc");
  EXPECT_FALSE(std::get<2>(client_->sent[0]).has_ctrlheaders());
  EXPECT_EQ(std::get<0>(client_->sent[1]), "request");
  EXPECT_EQ(std::get<1>(client_->sent[1]), "hub-named");

  // A type the layer does not know and a missing type are both refused with -1, and the count at
  // the end shows that neither reached the client.
  Headers unknown({{"__TypeId__", "Other"}}, false);
  auto other = Record(kRmqClientPublish, unknown);
  EXPECT_EQ(layer_.SendMsg(&other, ""), -1);
  Headers none({}, false);
  auto untyped = Record(kRmqClientPublish, none);
  EXPECT_EQ(layer_.SendMsg(&untyped, ""), -1);
  EXPECT_EQ(client_->sent.size(), 2u);
}

// The start time is taken before the entry is added, so at start + 300 s the entry is at most 300
// s old and stays. One second later it is over the limit, provided that adding it took less than
// that second.
TEST_F(AppSpecificTest, ParkedRequestsKeepTheFirstAndAgeOut) {
  const auto start = MpaClientAppSpecific::Clock::now();
  // A null handle will do, since only the presence of the id is tested. Adding the same id again
  // must do no harm.
  layer_.AddToCallHandleMap("c-1", nullptr);
  layer_.AddToCallHandleMap("c-1", nullptr);
  EXPECT_TRUE(layer_.IsCorelationIdInCallHandleMap("c-1"));
  layer_.PurgeStaleCallHandles(start + MpaClientAppSpecific::kStaleAfter);
  EXPECT_TRUE(layer_.IsCorelationIdInCallHandleMap("c-1")) << "300 s is not yet stale";
  layer_.PurgeStaleCallHandles(start + MpaClientAppSpecific::kStaleAfter + std::chrono::seconds(1));
  EXPECT_FALSE(layer_.IsCorelationIdInCallHandleMap("c-1"));
}

// A reply whose request is no longer parked goes as a request to the hub
// its routing key names, with its correlation id; without a key it fails.
TEST_F(AppSpecificTest, RepliesWithoutAParkedRequest) {
  // Parking and then purging leaves the id unknown again, so the reply below has no waiting call
  // to answer.
  layer_.AddToCallHandleMap("c-2", nullptr);
  layer_.PurgeCallHandleMap();
  Headers headers({{"__TypeId__", "Raw"}, {"amqp_correlationId", "c-2"}}, false);
  auto routed = Record(kRmqClientRpcResponse, headers, "hub-1");
  EXPECT_EQ(layer_.RespondMsg(&routed), 0);
  ASSERT_EQ(client_->sent.size(), 1u);
  // "publish" is this client's mark for MsgHandler: the late reply travels as a one-way call of
  // its own, with the correlation id as its session id.
  EXPECT_EQ(std::get<0>(client_->sent[0]), "publish");
  EXPECT_EQ(std::get<1>(client_->sent[0]), "hub-1");
  EXPECT_EQ(std::get<2>(client_->sent[0]).ctrlheaders().sessionid(), "c-2");

  // The same headers without a routing key: there is neither a parked call nor a hub to send to.
  auto unrouted = Record(kRmqClientRpcResponse, headers);
  EXPECT_EQ(layer_.RespondMsg(&unrouted), -1);
  // A parked request without a handle gives -1 and stays.
  layer_.AddToCallHandleMap("c-2", nullptr);
  EXPECT_EQ(layer_.RespondMsg(&unrouted), -1);
}

// An RPC request gets a record of type kRmqMpRpcResponse, a publish gets one of its own type, and
// a response gets none. The cookie and the correlation id are carried over from the request.
TEST_F(AppSpecificTest, ObserverRecordsFollowTheRequest) {
  Headers headers({{"amqp_correlationId", "c-3"}}, false);
  struct Case {
    uint32_t request;
    bool ok;
    uint32_t reply;
  };
  for (const Case& c : {Case{kRmqClientRpcRequest, true, kRmqMpRpcResponse},
                        Case{kRmqClientPublish, true, kRmqClientPublish},
                        Case{kRmqClientRpcResponse, false, 0}}) {
    SCOPED_TRACE(c.request);
    auto request = Record(c.request, headers);
    request.cookieId = 4;
    rmqClientMessage out{};
    ASSERT_EQ(layer_.PopulateObserverRmqMsg(&out, &request), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.msgType, c.reply);
    EXPECT_EQ(out.cookieId, 4);
    EXPECT_STREQ(out.appId, "unused");
    auto* doc = static_cast<OznMpa::bson*>(out.amqpHeaders);
    ASSERT_NE(doc, nullptr);
    // The record's document comes back still open for further elements, so it has to be finished
    // before it can be searched.
    OznMpa::bson_finish(doc);
    EXPECT_EQ(layer_.GetStringObjectFromBson(doc, "amqp_correlationId"), "c-3");
    // A filled record must be given back to the layer; the refused case above skips this.
    layer_.FreeObserverRmgMsg(&out);
  }
  Headers withoutId({{"__TypeId__", "Raw"}}, false);
  auto request = Record(kRmqClientRpcRequest, withoutId);
  rmqClientMessage out{};
  // Without a correlation id the record is refused, and the null appType shows that it was left
  // unfilled, with nothing to free.
  EXPECT_FALSE(layer_.PopulateObserverRmqMsg(&out, &request));
  EXPECT_EQ(out.appType, nullptr);
}

}  // namespace
}  // namespace ozn
