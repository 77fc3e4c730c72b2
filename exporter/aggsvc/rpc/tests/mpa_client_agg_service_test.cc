// The aggregation service's application client: the manager-side type
// names against the managers' union, and what the managers' answers to this
// host's requests hand to the application.
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"

#include <set>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/rpc/tests/daemon_fixture.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn {
namespace {

using aggrpc_testing::Daemon;
using talvor::ozn::agg_service::messaging::AggSvcHostUnifiedMsg;
using talvor::ozn::agg_service::messaging::AggSvcMpUnifiedMsg;
using talvor::ozn::messaging::GenericUnifiedMsg;

constexpr const char* kApp = "AggSvc-L2-Switching";

// Every name selects an existing field whose message type has the name's
// simple name; the four fields no name selects stay unselected.
TEST(AggServiceTypeNames, EveryNameSelectsTheFieldOfItsType) {
  const auto types = MpaClientAggService::KnownTypes();
  EXPECT_EQ(types.size(), 101u);
  // Both sets collapse duplicates, so 101 in each, the same as the list, proves that names and
  // fields pair one to one.
  std::set<std::string> names;
  std::set<int> fields;
  for (const auto& [name, number] : types) {
    names.insert(name);
    fields.insert(number);
    const auto* field = AggSvcMpUnifiedMsg::descriptor()->FindFieldByNumber(number);
    ASSERT_NE(field, nullptr) << name;
    ASSERT_NE(field->message_type(), nullptr) << name;
    // The simple name is what follows the last dot:
    // "com.talvor.ozn.management.aggservice.l2.MacTableMsg" gives "MacTableMsg". Without a dot,
    // npos + 1 wraps to 0 and the whole name is compared.
    EXPECT_EQ(name.substr(name.rfind('.') + 1), field->message_type()->name()) << name;
    EXPECT_EQ(MpaClientAggService::FieldOfType(name), number) << name;
  }
  EXPECT_EQ(names.size(), 101u);
  EXPECT_EQ(fields.size(), 101u);
  for (int unselected : {4, 5, 92, 110}) EXPECT_EQ(fields.count(unselected), 0u) << unselected;
}

TEST(AggServiceTypeNames, RequestSlotByName) {
  Daemon daemon(kApp);
  MpaClientAggService client(kApp, daemon.client);
  // The whole name decides, package included: HostLogicalPortStatusMsg selects field 7 under
  // "simple" and 27 under "aggservice.l2". Another package, lower case or a trailing blank selects
  // nothing.
  const struct {
    const char* name;
    int field;  // 0: unknown
  } cases[] = {
      {"com.talvor.ozn.management.aggservice.l2.MacTableMsg", 35},
      {"com.talvor.ozn.management.agg_service.MacTableMsg", 0},
      {"com.talvor.ozn.agg_service.simple.HostLogicalPortStatusMsg", 7},
      {"com.talvor.ozn.management.aggservice.l2.HostLogicalPortStatusMsg", 27},
      {"com.talvor.ozn.management.aggservice.l2.mactablemsg", 0},
      {"com.talvor.ozn.management.aggservice.l2.MacTableMsg ", 0},
      {"com.talvor.ozn.messaging.appinit.AppInitMsg", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a warning from an earlier name cannot satisfy a later
    // check.
    testing::LogCapture capture(OZN_WARNING);
    // The caller owns the union. The slot taken from it below points inside it and must not be
    // deleted separately.
    std::unique_ptr<google::protobuf::Message> unified(client.GetMpUnifiedMsg(c.name));
    auto* mp = dynamic_cast<AggSvcMpUnifiedMsg*>(unified.get());
    ASSERT_NE(mp, nullptr);
    // The union carries the type and application names even when the type turns out to be unknown.
    EXPECT_EQ(mp->objecttype(), c.name);
    EXPECT_EQ(mp->applicationname(), kApp);
    google::protobuf::Message* slot = client.GetRequestMsg(unified.get(), c.name);
    if (c.field == 0) {
      EXPECT_EQ(slot, nullptr) << c.name;
      EXPECT_NE(capture.Text().find("Unknown message type"), std::string::npos) << c.name;
      continue;
    }
    const auto* field = AggSvcMpUnifiedMsg::descriptor()->FindFieldByNumber(c.field);
    ASSERT_NE(slot, nullptr) << c.name;
    // Asking for the slot already marks the field present, before anything is written, so a
    // request with an empty payload still shows which message it is.
    EXPECT_TRUE(mp->GetReflection()->HasField(*mp, field)) << c.name;
    EXPECT_EQ(slot, &mp->GetReflection()->GetMessage(*mp, field)) << c.name;
    // Asking again returns the same slot and does not replace the message.
    EXPECT_EQ(client.GetRequestMsg(unified.get(), c.name), slot) << c.name;
  }
}

// A request this host sent, and the observer that waits for its answer.
class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<MpaClientAggService>(kApp, daemon_.client);
    OznMpa::bson_init(&headers_);
    // The 3 is the length of "c-7"; the id must match the one the deliveries are checked for.
    OznMpa::bson_append_string_n(&headers_, "amqp_correlationId", "c-7", 3);
    OznMpa::bson_finish(&headers_);
    request_.msgType = kRmqClientRpcRequest;
    // The request only points at headers_, which therefore stays alive until TearDown.
    request_.amqpHeaders = &headers_;
  }
  void TearDown() override { OznMpa::bson_destroy(&headers_); }

  // The envelope gets no session id, so the "c-7" seen in a delivery can only come from the
  // request the observer was made for.
  static GenericUnifiedMsg Wrap(const AggSvcHostUnifiedMsg& host) {
    GenericUnifiedMsg unified;
    unified.set_msg(host.SerializeAsString());
    return unified;
  }

  Daemon daemon_{kApp};
  std::shared_ptr<MpaClientAggService> client_;
  OznMpa::bson headers_;
  rmqClientMessage request_{};
};

TEST_F(AnswerTest, WhatAnAnswerHandsOn) {
  AggSvcHostUnifiedMsg both;
  both.set_objecttype("com.talvor.ozn.management.agg.messaging.PullSummationStatsRequestMsg");
  both.mutable_msg1()->set_seq_num(3);
  both.mutable_msg1()->set_last_ack(2);
  // With two payloads present only msg1 is delivered, though msg2 is set as well.
  both.mutable_msg2();
  AggSvcHostUnifiedMsg overwrite;  // an empty payload still travels
  overwrite.set_objecttype("com.talvor.ozn.management.agg.messaging.PullOverwriteStatsRequestMsg");
  // Touching the field makes it present while it stays empty. That is the difference from
  // typeOnly, which names a type but has no payload field and is not delivered.
  overwrite.mutable_msg2();
  AggSvcHostUnifiedMsg typeOnly;
  typeOnly.set_objecttype("com.talvor.ozn.management.agg.messaging.PullSummationStatsRequestMsg");
  AggSvcHostUnifiedMsg headersOnly;
  headersOnly.mutable_ctrlheaders()->set_sessionid("c-7");
  GenericUnifiedMsg garbage;
  garbage.set_msg("\x0a\xff");
  const struct {
    const char* label;
    GenericUnifiedMsg answer;
    bool delivered;
    std::string payload;
    std::string typeId;
  } cases[] = {
      {"msg1 and msg2", Wrap(both), true, both.msg1().SerializeAsString(), both.objecttype()},
      {"empty msg2", Wrap(overwrite), true, "", overwrite.objecttype()},
      {"object type only", Wrap(typeOnly), false, "", ""},
      {"control headers only", Wrap(headersOnly), false, "", ""},
      {"not a union", garbage, false, "", ""},
  };
  // Deliveries so far: the first two cases raise it to 1 and 2, and the other three must leave it
  // at 2.
  size_t expected = 0;
  for (const auto& c : cases) {
    // Each answer gets its own observer, as CallStatus ends the call it stands for.
    auto* observer = client_->GetRpcCallObserver(&request_);
    ASSERT_NE(observer, nullptr) << c.label;
    observer->Next(c.answer);
    observer->CallStatus(rpc::Status(rpc::Status::SUCCESS, ""));
    const auto seen = daemon_.seen();
    if (!c.delivered) {
      EXPECT_EQ(seen.size(), expected) << c.label;
      continue;
    }
    ASSERT_EQ(seen.size(), ++expected) << c.label;
    EXPECT_EQ(seen.back().type, kRmqMpRpcResponse) << c.label;
    EXPECT_EQ(seen.back().correlationId, "c-7") << c.label;
    EXPECT_EQ(seen.back().typeId, c.typeId) << c.label;
    EXPECT_EQ(seen.back().payload, c.payload) << c.label;
  }
  // The recorded status is that of the call, so even an answer that could not be read leaves it at
  // 0.
  EXPECT_EQ(client_->LastStatus().first, 0);
}

// A handshake answer only finishes the handshake, here with a sequence the
// library no longer waits for: no acknowledgement, no request.
TEST_F(AnswerTest, HandshakeAnswerIsNoRequest) {
  AggSvcHostUnifiedMsg answer;
  // msg5 is what makes this a handshake answer; msg1 is set beside it to show that it is not
  // delivered as a request.
  answer.mutable_msg5()->set_application_instance(kApp);
  answer.mutable_msg1()->set_seq_num(1);
  answer.mutable_msg1()->set_last_ack(0);
  testing::LogCapture capture(OZN_WARNING);
  auto* observer = new MpaClientAggService::AggServiceObserver(client_, 41);
  observer->Next(Wrap(answer));
  // The status of a handshake call is recorded like any other, both code and text, as the last
  // check shows.
  observer->CallStatus(rpc::Status(rpc::Status::UNAVAILABLE, "hub gone"));
  EXPECT_TRUE(daemon_.seen().empty());
  EXPECT_NE(capture.Text().find("AppInit Sequence number has moved ahead"), std::string::npos) << capture.Text();
  EXPECT_EQ(client_->LastStatus(), std::make_pair(int32_t(rpc::Status::UNAVAILABLE), std::string("hub gone")));
}

TEST_F(AnswerTest, AnswersAfterTheClientIsGoneChangeNothing) {
  auto* answerObserver = client_->GetRpcCallObserver(&request_);
  auto* voidObserver = client_->GetVoidCallObserver();
  ASSERT_NE(answerObserver, nullptr);
  // Drops the test's reference while both calls are open. The observers must not keep the client
  // alive, or the warnings counted below would not appear.
  client_.reset();
  testing::LogCapture capture(OZN_WARNING);
  AggSvcHostUnifiedMsg host;
  host.mutable_msg2();
  answerObserver->Next(Wrap(host));
  answerObserver->CallStatus(rpc::Status(rpc::Status::SUCCESS, ""));
  voidObserver->Next(talvor::ozn::VoidMsg());
  voidObserver->CallStatus(rpc::Status(rpc::Status::SUCCESS, ""));
  // Two observers with two callbacks each, Next and CallStatus, make 4 warnings.
  EXPECT_EQ(testing::CountOf(capture.Text(), "MpaClient has been destroyed already."), 4u) << capture.Text();
  EXPECT_TRUE(daemon_.seen().empty());
}

TEST_F(AnswerTest, RequestsWithoutCorrelationOrHandshakeWithoutHubGetNoCall) {
  OznMpa::bson bare;
  // A finished document without elements: the header pointer is valid, and only the correlation id
  // is lacking.
  OznMpa::bson_init(&bare);
  OznMpa::bson_finish(&bare);
  // A shallow copy whose header pointer is then replaced, so request_ keeps its own headers for
  // TearDown.
  rmqClientMessage uncorrelated = request_;
  uncorrelated.amqpHeaders = &bare;
  EXPECT_EQ(client_->GetRpcCallObserver(&uncorrelated), nullptr);
  OznMpa::bson_destroy(&bare);
  // No library client with stubs behind this application.
  EXPECT_FALSE(client_->InitHandshake(1));
  // A handshake that could not start stays needed, so a later attempt is still possible.
  EXPECT_TRUE(client_->IsInitHandshakeNeeded());
}

}  // namespace
}  // namespace ozn
