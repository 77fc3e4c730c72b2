// The hub information service as local daemons reach it: over RPC on a
// loopback port, asked once or subscribed, while configurations arrive.
#include "proxy/mpa/appl_proxy_info_service.h"

#include <gtest/gtest.h>

#include <future>

#include "common/testing/log_capture.h"
#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "proxy/tests/proxy_test_support.h"
#include "proxy/tests/served_service.h"
#include "rpc/core/provider.h"
#include "rpc/core/server.h"
#include "rpc/core/stub_factory.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::mpa {
namespace {

using namespace std::chrono_literals;
namespace messaging = talvor::ozn::messaging;
using ::ozn::OznProxy::test::NoSignals;
using ::ozn::testing::Eventually;
using Rsp = messaging::ApplProxyInfoRspMsg;
using Stub = messaging::ApplProxyInfoService::Stub;

// The low word of this uuid is 0xee, and the first answer must carry it back in
// host_uuid().right().
constexpr const char* kHost = "00000000-0000-0000-0000-0000000000ee";

// The RPC side writes this observer while the test reads it, so each method takes the mutex before
// it touches the messages or the flag. Messages stay in arrival order.
struct Collector : rpc::CallObserver<Rsp> {
  void Next(const Rsp& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
  }
  // The status itself is dropped: a call that completed and one that was cancelled both count as
  // ended.
  void CallStatus(const rpc::Status& status) override {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    (void)status;
  }
  // The framework calls an observer until CallStatus: a test waits for it
  // before its observer goes.
  bool WaitEnded() {
    // The lock is taken inside the predicate and not around the wait, so CallStatus can get the
    // mutex while the test waits.
    return Eventually([this] {
      std::lock_guard<std::mutex> lock(mutex);
      return ended;
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
  // back() needs a non-empty vector, so callers check count() first. The message is returned as a
  // copy, which stays readable after the lock is released.
  Rsp last() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.back();
  }
  std::mutex mutex;
  std::vector<Rsp> messages;
  bool ended = false;
};

// The new hub belongs to the configuration, and only the low word of its uuid is set.
messaging::ApplProxyCfgMsg* Hub(messaging::ConfigurationMsg& config, uint64_t id) {
  messaging::ApplProxyCfgMsg* hub = config.add_applproxy_info();
  hub->mutable_uuid()->set_right(id);
  return hub;
}

// With std::nullopt the master field stays unset, which in the message is not the same as a field
// set to false.
void Entity(messaging::ApplProxyCfgMsg* hub, messaging::EntityInfoMsg::EntityType type, std::optional<bool> master) {
  messaging::EntityInfoMsg* entity = hub->add_entity();
  entity->set_entity_type(type);
  if (master) entity->set_master(*master);
}

// The hubs of a reply by the low word of their uuid, with their master flags.
std::map<uint64_t, bool> Masters(const Rsp& reply) {
  std::map<uint64_t, bool> masters;
  // Two hubs with the same low word would fall into one entry, the later one winning, so the tests
  // number their hubs differently.
  for (const auto& hub : reply.applproxy_info()) masters[hub.id().right()] = hub.master();
  return masters;
}

// Each test updates service_ directly, as the source of configurations would, and reads the result
// through stub_, as a daemon would. service_ is declared before stub_, which is given its address,
// so it is destroyed after it.
class ApplProxyInfoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { stub_.Start(&service_, "proxy-test"); }
  void TearDown() override { stub_.Stop(); }

  // The collector lives on this stack frame, so the call must have ended before the method
  // returns. Without a message an empty reply is returned, which keeps last() off an empty vector.
  Rsp AskOnce() {
    Collector answer;
    stub_->GetApplProxyInfo(messaging::ApplProxyInfoReqMsg(), &answer);
    EXPECT_TRUE(answer.WaitEnded());
    EXPECT_EQ(answer.count(), 1u);
    return answer.count() ? answer.last() : Rsp();
  }

  // The client id names the subscriber: a second subscription under the same id takes the place of
  // the first. The collector is passed by address and must stay alive until its stream has ended;
  // the returned handle lets the test cancel it.
  boost::intrusive_ptr<rpc::CallHandle<messaging::ApplProxyInfoReqMsg>> Subscribe(const std::string& client,
                                                                                   Collector& into) {
    rpc::ClientContext context;
    context.client_id = client;
    return stub_->Subscribe(context, messaging::ApplProxyInfoReqMsg(), &into);
  }

  ApplProxyInfoService service_{kHost};
  ::ozn::OznProxy::test::ServedService<Stub> stub_;
};

TEST_F(ApplProxyInfoServiceTest, AnswersAndStreamsTheLatestHubs) {
  Rsp first = AskOnce();
  EXPECT_EQ(first.host_uuid().right(), 0xeeu);
  EXPECT_EQ(first.applproxy_info_size(), 0);
  Collector stream;
  auto call = Subscribe("daemon-1", stream);
  // The subscription travels over RPC and may reach the service after Subscribe has returned.
  // Without this wait the update below could come before the subscriber is known.
  ASSERT_TRUE(Eventually([&] { return service_.subscriber_count() == 1; }));
  EXPECT_EQ(stream.count(), 0u) << "nothing to tell before a configuration";

  messaging::ConfigurationMsg config;
  Entity(Hub(config, 1), messaging::EntityInfoMsg::ENTITY_MP, true);
  auto* second = Hub(config, 2);
  // This entity says master, but it is no manager: hub 2 must still come out as false, from its
  // first manager entity.
  Entity(second, messaging::EntityInfoMsg::ENTITY_VUR, true);
  Entity(second, messaging::EntityInfoMsg::ENTITY_MP, std::nullopt);  // master absent: false
  Entity(second, messaging::EntityInfoMsg::ENTITY_MP, true);          // the first one counts
  Entity(Hub(config, 3), messaging::EntityInfoMsg::ENTITY_VUR, true);  // no managers: not listed
  // The configuration says 9 and the settled version 4, so the 4 expected on the stream shows
  // which of the two is sent.
  config.mutable_product_version()->set_major(9);
  talvor::ozn::ProductVersionMsg settled;
  settled.set_major(4);
  service_.UpdateConfiguration(config, settled);

  const std::map<uint64_t, bool> expected = {{1, true}, {2, false}};
  ASSERT_TRUE(Eventually([&] { return stream.count() == 1; }));
  EXPECT_EQ(Masters(stream.last()), expected);
  EXPECT_EQ(stream.last().effective_product_version().major(), 4u);
  Rsp once = AskOnce();
  EXPECT_EQ(Masters(once), expected);
  // The single answer lists the same hubs as the stream but carries no effective version.
  EXPECT_FALSE(once.has_effective_product_version());

  // Without a version the settled one stays; a hub without uuid stops the
  // update before any subscriber hears of it.
  messaging::ConfigurationMsg unversioned;
  Entity(Hub(unversioned, 5), messaging::EntityInfoMsg::ENTITY_MP, true);
  service_.UpdateConfiguration(unversioned, talvor::ozn::ProductVersionMsg());
  ASSERT_TRUE(Eventually([&] { return stream.count() == 2; }));
  EXPECT_EQ(stream.last().effective_product_version().major(), 4u);

  messaging::ConfigurationMsg broken;
  Entity(Hub(broken, 6), messaging::EntityInfoMsg::ENTITY_MP, true);
  // The hub without a uuid stands between 6 and 7: the one before it is taken, the one after it is
  // not reached.
  broken.add_applproxy_info();
  Entity(Hub(broken, 7), messaging::EntityInfoMsg::ENTITY_MP, true);
  ::ozn::testing::LogCapture log;
  service_.UpdateConfiguration(broken, settled);
  EXPECT_EQ(::ozn::testing::CountOf(log.Stop(), "applProxyInfo msg has no uuid field"), 1u);
  EXPECT_EQ(Masters(AskOnce()), (std::map<uint64_t, bool>{{6, true}}));

  // Hubs without managers: the stream keeps what it had, the answer is empty.
  messaging::ConfigurationMsg controllersOnly;
  Entity(Hub(controllersOnly, 8), messaging::EntityInfoMsg::ENTITY_VUR, true);
  service_.UpdateConfiguration(controllersOnly, settled);
  EXPECT_EQ(AskOnce().applproxy_info_size(), 0);
  // Still the two messages of the complete updates: neither the broken configuration nor the one
  // without managers was streamed.
  EXPECT_EQ(stream.count(), 2u);
  call->Cancel();
  EXPECT_TRUE(stream.WaitEnded());
}

TEST_F(ApplProxyInfoServiceTest, ASubscriptionEndsWithItsStreamOrItsSuccessor) {
  messaging::ConfigurationMsg config;
  Entity(Hub(config, 1), messaging::EntityInfoMsg::ENTITY_MP, true);
  // The configuration is in place before anyone subscribes, so each new stream starts with one
  // message.
  service_.UpdateConfiguration(config, talvor::ozn::ProductVersionMsg());

  Collector old, fresh, other;
  auto oldCall = Subscribe("daemon-1", old);
  ASSERT_TRUE(Eventually([&] { return old.count() == 1; })) << "the current hubs at once";
  auto freshCall = Subscribe("daemon-1", fresh);
  auto otherCall = Subscribe("daemon-2", other);
  ASSERT_TRUE(Eventually([&] { return fresh.count() == 1 && other.count() == 1; }));
  // Three subscriptions were made under two client ids, and the second daemon-1 replaced the
  // first, which leaves two.
  EXPECT_EQ(service_.subscriber_count(), 2u);

  otherCall->Cancel();
  ASSERT_TRUE(other.WaitEnded());
  EXPECT_TRUE(Eventually([&] { return service_.subscriber_count() == 1; })) << "an ended stream is dropped";

  service_.UpdateConfiguration(config, talvor::ozn::ProductVersionMsg());
  // An unchanged configuration is sent again, so fresh goes from one message to two. Its arrival
  // also shows that the update went out before the quiet streams are checked.
  ASSERT_TRUE(Eventually([&] { return fresh.count() == 2; }));
  EXPECT_EQ(old.count(), 1u) << "the replaced stream stays quiet";
  EXPECT_EQ(other.count(), 1u);
  // The replaced call is cancelled as well, because all three collectors are locals and each must
  // see its end before the test returns.
  oldCall->Cancel();
  freshCall->Cancel();
  EXPECT_TRUE(old.WaitEnded());
  EXPECT_TRUE(fresh.WaitEnded());
}

}  // namespace
}  // namespace ozn::mpa
