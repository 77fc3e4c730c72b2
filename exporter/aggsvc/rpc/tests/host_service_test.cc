// The host service on a real RPC server, called through the generated stub
// as the managers call it: a pull reaches the registered application as the
// bus would deliver it, its answer goes back as the managers' union, and a
// call for an application without a client ends at once.
#include "exporter/aggsvc/rpc/agg_svc_host_service.h"

#include <future>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"
#include "exporter/aggsvc/rpc/tests/daemon_fixture.h"
#include "rpc/core/stub_factory.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using aggrpc_testing::Daemon;
using aggrpc_testing::Delivered;
using talvor::ozn::agg_service::messaging::AggSvcHostUnifiedMsg;
using talvor::ozn::agg_service::messaging::AggSvcMpUnifiedMsg;
using talvor::ozn::agg_service::messaging::SummationStatsResponseMsg;
using talvor::ozn::messaging::GenericUnifiedMsg;
typedef talvor::ozn::agg_service::messaging::AggSvcHostService::Stub HostStub;

// One name serves as the daemon's application, the key in the host service and the application
// named in the requests, so a call built with it finds the layer SetUp registered.
constexpr const char* kApp = "SimpleL2Vertical";
constexpr const char* kSummationRequest = "com.talvor.ozn.management.agg.messaging.PullSummationStatsRequestMsg";
constexpr const char* kSummationResponse = "com.talvor.ozn.management.agg.messaging.SummationStatsResponseMsg";

// Serves one call only: the promise takes a single status, and a second set_value would throw. A
// test reads `got` once the future is ready, which orders that read after whatever was written
// before set_value.
template <class M>
struct Answer : rpc::CallObserver<M> {
  void Next(const M& message) override { got = message; }
  void CallStatus(const rpc::Status& status) override { done.set_value(status); }
  M got;
  std::promise<rpc::Status> done;
};

// Puts the serialized host union inside the generic envelope. A null session leaves the control
// headers unset altogether, instead of setting an empty session id.
GenericUnifiedMsg Call(const AggSvcHostUnifiedMsg& host, const char* session) {
  GenericUnifiedMsg unified;
  unified.set_msg(host.SerializeAsString());
  if (session) unified.mutable_ctrlheaders()->set_sessionid(session);
  return unified;
}

// The acknowledgement trails the sequence by one, so 9 gives 8. `seq` must be at least 1, as 0
// would wrap around in uint64_t.
AggSvcHostUnifiedMsg SummationPull(const std::string& app, uint64_t seq) {
  AggSvcHostUnifiedMsg host;
  host.mutable_msg1()->set_seq_num(seq);
  host.mutable_msg1()->set_last_ack(seq - 1);
  host.set_objecttype(kSummationRequest);
  host.set_applicationname(app);
  return host;
}

class AggHostServiceTest : public ::testing::Test {
 protected:
  // The instance is shared by the whole process, so it is made once for the suite. The result is
  // ignored because false only says that one already exists.
  static void SetUpTestSuite() { AggSvcHostService::CreateInstance(); }

  void SetUp() override {
    layer_ = std::make_shared<MpaClientAggService>(kApp, daemon_.client);
    // Registered before the server starts, so no call can arrive while the name is still unknown.
    AggSvcHostService::Register(layer_, kApp);
    server_.Start({AggSvcHostService::GetInstance().get()});
    // The stub comes through a callback that holds `made` by reference. Blocking on the future
    // below keeps the promise in scope until the callback has set it.
    std::promise<boost::optional<HostStub>> made;
    daemon_.provider.rpc().stub_factory().create<HostStub>(
        "managers-hub", server_.endpoint(),
        [&made](const boost::optional<HostStub>& stub, rpc::StubCreationStatus) { made.set_value(stub); });
    stub_ = made.get_future().get();
    ASSERT_TRUE(stub_);
  }
  // The registration under kApp is not undone here; the next SetUp registers its own layer over
  // it.
  void TearDown() override {
    stub_.reset();
    server_.Stop();
  }
  // The application answers a summation pull with the sequence it got.
  void AnswerPulls() {
    // Must be set before the first call, since the daemon reads it without its lock. It runs after
    // the pull has been kept, so a test that has its answer also finds the pull in seen().
    daemon_.onDelivery = [this](const Delivered& pull) {
      talvor::ozn::agg_service::messaging::PullSummationStatsRequestMsg request;
      // A failed ASSERT leaves only this lambda: no reply is sent, and the test then fails at its
      // timed wait.
      ASSERT_TRUE(request.ParseFromString(pull.payload));
      SummationStatsResponseMsg response;
      response.set_seq_num(request.seq_num());
      const std::string bytes = response.SerializeAsString();
      OznMpa::bson headers;
      OznMpa::bson_init(&headers);
      OznMpa::bson_append_string_n(&headers, "__TypeId__", kSummationResponse, int(strlen(kSummationResponse)));
      // The id copied from the pull ties the reply to the call that is still open under it.
      OznMpa::bson_append_string_n(&headers, "amqp_correlationId", pull.correlationId.c_str(),
                                   int(pull.correlationId.size()));
      OznMpa::bson_finish(&headers);
      // The reply only points at `headers` and `bytes`, so both have to outlive RespondMsg.
      rmqClientMessage reply{};
      reply.msgType = kRmqClientRpcResponse;
      reply.amqpHeaders = &headers;
      reply.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
      reply.payloadLen = int64_t(bytes.size());
      EXPECT_EQ(layer_->RespondMsg(&reply), 0);
      OznMpa::bson_destroy(&headers);
    };
  }

  // Observers of calls that may still be open. Declared first and so destroyed last, after the
  // stub, the server and the daemon with its provider threads are gone.
  std::vector<std::shared_ptr<void>> kept_;
  Daemon daemon_{kApp};
  std::shared_ptr<MpaClientAggService> layer_;
  channel_testing::Peer server_{channel_testing::Loopback(testing::FreeTcpPort())};
  boost::optional<HostStub> stub_;
};

TEST_F(AggHostServiceTest, PullReachesTheApplicationAndItsAnswerTheManagers) {
  AnswerPulls();
  AggSvcHostUnifiedMsg host = SummationPull(kApp, 9);
  // A second payload: only the first in order counts.
  host.mutable_msg3()->add_target_request()->set_target_type("ignored");
  Answer<GenericUnifiedMsg> answer;
  rpc::ClientContext context;
  // The caller's client id comes out as the reply-to of the delivered message, checked below.
  context.client_id = "managers-hub";
  stub_->RpcMsgHandler(context, Call(host, "corr-9"), &answer);
  // Taking the future after the call has started loses nothing, because the promise stores a
  // status that was set earlier.
  auto done = answer.done.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());

  const auto seen = daemon_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, kRmqMpRpcRequest);
  EXPECT_EQ(seen[0].typeId, kSummationRequest);
  EXPECT_EQ(seen[0].correlationId, "corr-9");
  EXPECT_EQ(seen[0].replyTo, "managers-hub");
  // The application gets the bare bytes of msg1, without the union around them.
  EXPECT_EQ(seen[0].payload, host.msg1().SerializeAsString());

  EXPECT_EQ(answer.got.ctrlheaders().sessionid(), "corr-9");
  AggSvcMpUnifiedMsg reply;
  // The answer travels in the managers' union: its type name selects msg1, and the 9 has come back
  // through the application.
  ASSERT_TRUE(reply.ParseFromString(answer.got.msg()));
  EXPECT_EQ(reply.objecttype(), kSummationResponse);
  EXPECT_EQ(reply.applicationname(), kApp);
  ASSERT_TRUE(reply.has_msg1());
  EXPECT_EQ(reply.msg1().seq_num(), 9u);
  // An answered call must leave the map, or its id would stay behind.
  EXPECT_FALSE(layer_->IsCorelationIdInCallHandleMap("corr-9"));
}

TEST_F(AggHostServiceTest, CallForAnApplicationWithoutClientEndsWithAnError) {
  Answer<GenericUnifiedMsg> answer;
  stub_->RpcMsgHandler(Call(SummationPull("AggSvc-Nowhere", 2), "corr-2"), &answer);
  auto done = answer.done.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().code, rpc::Status::NOT_FOUND);
  // The pull must not fall to the application that is registered under another name.
  EXPECT_TRUE(daemon_.seen().empty());
  EXPECT_FALSE(layer_->IsCorelationIdInCallHandleMap("corr-2"));
}

// Calls the service hands on to no one; a one-way call is still answered.
TEST_F(AggHostServiceTest, WhatIsNotHandedOn) {
  AggSvcHostUnifiedMsg appInitOnly;
  appInitOnly.mutable_msg5()->set_application_instance(kApp);
  appInitOnly.set_applicationname(kApp);
  GenericUnifiedMsg garbage;
  garbage.set_msg("\xff\xff\xff");
  const std::vector<GenericUnifiedMsg> calls = {garbage, Call(appInitOnly, nullptr)};
  for (const auto& call : calls) {
    // No status is awaited for this call, so its observer cannot live on the stack. The
    // shared_ptr<void> made from the typed pointer still deletes it as an Answer.
    auto* kept = new Answer<GenericUnifiedMsg>;
    kept_.emplace_back(kept);
    stub_->RpcMsgHandler(call, kept);
    Answer<talvor::ozn::VoidMsg> oneWay;
    stub_->MsgHandler(call, &oneWay);
    auto done = oneWay.done.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
  }
  // An absence cannot be waited for; the pause gives a wrong delivery time to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(daemon_.seen().empty());
}

TEST_F(AggHostServiceTest, OneWayWithoutObjectTypeIsDeliveredWithAnEmptyType) {
  AggSvcHostUnifiedMsg host = SummationPull(kApp, 4);
  host.clear_objecttype();
  Answer<talvor::ozn::VoidMsg> oneWay;
  stub_->MsgHandler(Call(host, "ignored"), &oneWay);
  auto done = oneWay.done.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Read with no further wait, so the delivery has to happen before the one-way call reports its
  // status.
  const auto seen = daemon_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, kRmqMpPublish);
  // An absent header would also leave typeId empty; only this flag shows that the header was sent
  // with an empty value.
  EXPECT_TRUE(seen[0].hasTypeId);
  EXPECT_EQ(seen[0].typeId, "");
  // A one-way call expects no answer, so its session id does not become a correlation id.
  EXPECT_EQ(seen[0].correlationId, "");
}

TEST_F(AggHostServiceTest, OneInstanceAndOneClientPerName) {
  const auto first = AggSvcHostService::GetInstance();
  EXPECT_FALSE(AggSvcHostService::CreateInstance());
  EXPECT_EQ(AggSvcHostService::GetInstance(), first);
  auto other = std::make_shared<MpaClientAggService>(kApp, daemon_.client);
  AggSvcHostService::Register(other, kApp);
  // A second registration under a name replaces the first instead of being refused.
  EXPECT_EQ(first->GetApp(kApp), other);
  EXPECT_EQ(first->GetApp(""), nullptr);
  AggSvcHostService::Register(layer_, kApp);
}

}  // namespace
}  // namespace ozn
