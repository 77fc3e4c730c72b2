// The node proxy client against a fake information service and a plain
// forwarding peer, each on a loopback port of its own.
#include "mpa/channel/tn_proxy_client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/ports.h"
#include "common/testing/wait.h"
#include "mpa/channel/tests/fake_node_proxy.h"

namespace ozn {
namespace {

using namespace std::chrono_literals;
using namespace channel_testing;
using testing::Eventually;

TEST(UuidMsgText, WritesLeftThenRightMostSignificantByteFirst) {
  // The sixteen bytes are all different, so swapped halves or reversed bytes would give another
  // text: left 0x0011223344556677 supplies the first three groups and right 0x8899aabbccddeeff the
  // last two.
  EXPECT_EQ(UuidMsgText(channel_testing::Uuid(0x0011223344556677ull, 0x8899aabbccddeeffull)),
            "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(UuidMsgText(talvor::ozn::UuidMsg()), "00000000-0000-0000-0000-000000000000");
}

class TnProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.Start({&service_});
    forwarding_.Start({});
    // A leftover instance would turn the init below into a no-op, and the client would keep an
    // earlier test's endpoints.
    EXPECT_FALSE(TnProxyClientCommon::getInstance());
    TnProxyClientCommon::init("ShaVerticalCheck", info_.endpoint(), forwarding_.endpoint());
    TnProxyClientCommon::init("other", "tcp://127.0.0.1:1", "tcp://127.0.0.1:1");
    client_ = TnProxyClientCommon::getInstance();
    ASSERT_TRUE(client_);
    client_->SetTnProxyConnectionUp("a", [this] { ++ups_; });
    client_->SetUpdateStubs("a", [this] { ++updates_; });
    client_->SetTnProxyConnectionDown("a", [this](rpc::CloseReason reason) {
      std::lock_guard<std::mutex> lock(mutex_);
      downs_.push_back(reason);
    });
  }
  // The callbacks capture the fixture, so the client must be gone before the members are: dropping
  // client_ and then the static reference runs the destructor, which stops both providers. client_
  // is already null when a test released it itself.
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
    TnProxyClientCommon::uninit();
    EXPECT_FALSE(TnProxyClientCommon::getInstance());
  }
  // Starts the client and waits for both connections and the subscription.
  void StartConnected() {
    client_->Start();
    ASSERT_TRUE(Eventually([this] { return client_->isConnectedForForwarding() && service_.subscribed() > 0; }));
    // The connected flag is set before the callbacks run, so seeing it true does not yet mean that
    // ups_ has moved. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(Eventually([this] { return ups_ >= 1; }));
  }
  // Publishes, then waits until the transport node's UUID says it arrived.
  void PublishAndWait(talvor::ozn::messaging::ApplProxyInfoRspMsg rsp, uint64_t marker) {
    *rsp.mutable_host_uuid() = channel_testing::Uuid(0, marker);
    // The marker must differ from the UUID the client already holds, or the wait ends at once on
    // the old value.
    service_.Publish(rsp);
    ASSERT_TRUE(Eventually([&] { return client_->getTnUuidStr() == HubText(marker); }));
  }

  FakeInfoService service_;
  Peer info_{Loopback(testing::FreeTcpPort())};
  Peer forwarding_{Loopback(testing::FreeTcpPort())};
  boost::shared_ptr<TnProxyClientCommon> client_;
  std::atomic<int> ups_{0};
  std::atomic<int> updates_{0};
  std::mutex mutex_;
  std::vector<rpc::CloseReason> downs_;
};

TEST_F(TnProxyClientTest, FirstListTellsTheClientsAndKeepsIdentity) {
  EXPECT_EQ(client_->forwardingEndpoint(), forwarding_.endpoint()) << "a second init changes nothing";
  StartConnected();
  // Connection-up passes on stubCreationEnabled_, still false here, so only the up callback ran.
  EXPECT_EQ(updates_, 0) << "no list yet";
  EXPECT_FALSE(client_->stubCreationEnabled());

  auto rsp = Hubs({{0x2, false}, {0x1, true}}, 0x99);
  rsp.mutable_effective_product_version()->set_major(4);
  rsp.mutable_effective_product_version()->set_minor(1);
  service_.Publish(rsp);
  ASSERT_TRUE(Eventually([this] { return updates_ == 1; }));
  EXPECT_TRUE(client_->stubCreationEnabled());
  EXPECT_EQ(client_->getTnUuidStr(), HubText(0x99));
  EXPECT_EQ(client_->GetProductVersion().major(), 4u);
  EXPECT_EQ(client_->GetProductVersion().minor(), 1u);
  EXPECT_EQ(client_->getVozUuidMasterMap(), (TnProxyClientCommon::VozMap{{HubText(1), true}, {HubText(2), false}}));
  EXPECT_EQ(client_->getMasterVozUuid(), HubText(1));
  EXPECT_EQ(ups_, 1);
}

// Responses that change less than a whole list, each followed by one that
// only moves the node UUID, which says the earlier one was handled.
TEST_F(TnProxyClientTest, IncompleteListsChangeOnlyWhatTheyReach) {
  StartConnected();
  PublishAndWait(Hubs({{0x5, true}}), 0x10);
  ASSERT_EQ(updates_, 1);

  // The cases share one client and run in order, so map, master and updates describe the state
  // after every case up to that one; updates starts from the 1 reached above.
  struct Case {
    const char* what;
    talvor::ozn::messaging::ApplProxyInfoRspMsg rsp;
    TnProxyClientCommon::VozMap map;
    std::string master;
    int updates;
  };
  auto lacking = Hubs({{0x1, false}, {0x2, true}, {0x3, false}});
  lacking.mutable_applproxy_info(2)->clear_master();
  auto noId = Hubs({{0x4, true}, {0x6, false}});
  noId.mutable_applproxy_info(1)->clear_id();
  // An incomplete list still replaces the map with the entries that were whole, but raises no
  // update: the counter stays 1 while the map goes from {5} to {1, 2} to {4}. The last two lists
  // are complete and take it to 2 and 3.
  std::vector<Case> cases = {
      {"empty list: only the identity", Hubs({}), {{HubText(5), true}}, HubText(5), 1},
      {"third entry without master", lacking, {{HubText(1), false}, {HubText(2), true}}, HubText(2), 1},
      {"second entry without id", noId, {{HubText(4), true}}, HubText(4), 1},
      {"same id twice: the later flag", Hubs({{0x8, true}, {0x8, false}}), {{HubText(8), false}}, "", 2},
      {"two masters: the lower text", Hubs({{0x9, true}, {0x3, true}}), {{HubText(3), true}, {HubText(9), true}},
       HubText(3), 3},
  };
  uint64_t marker = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.Publish(c.rsp);
    // The empty list moves only the UUID, so what is checked next is still the work of c.rsp. The
    // markers run from 0x21 to 0x25, each unlike the one before.
    PublishAndWait(Hubs({}), ++marker);
    EXPECT_EQ(client_->getVozUuidMasterMap(), c.map);
    EXPECT_EQ(client_->getMasterVozUuid(), c.master);
    EXPECT_EQ(updates_, c.updates);
  }
}

TEST_F(TnProxyClientTest, ListBeforeForwardingWaitsForIt) {
  // With the peer stopped before Start, the first forwarding attempt cannot succeed;
  // StartConnected would wait for that connection in vain.
  forwarding_.Stop();
  client_->Start();
  ASSERT_TRUE(Eventually([this] { return service_.subscribed() > 0; }));
  PublishAndWait(Hubs({{0x1, true}}), 0x30);
  EXPECT_TRUE(client_->stubCreationEnabled());
  EXPECT_EQ(updates_, 0) << "nobody is told while the forwarding connection is down";
  EXPECT_EQ(ups_, 0);

  // The list came first and left the stub flag true, so this one connection-up event calls the up
  // callbacks and then the update callbacks. The longer limit leaves time for the client to
  // connect by itself.
  forwarding_.Start({});
  ASSERT_TRUE(Eventually([this] { return ups_ == 1 && updates_ == 1; }, 15s));
}

TEST_F(TnProxyClientTest, ForwardingLossIsToldAndItsReturnRebuildsStubs) {
  StartConnected();
  PublishAndWait(Hubs({{0x1, true}}), 0x40);
  ASSERT_EQ(updates_, 1);

  forwarding_.Stop();
  ASSERT_TRUE(Eventually([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return !downs_.empty();
  }));
  // No wait is needed: the flag is cleared under the same exclusive lock, before the down
  // callbacks run.
  EXPECT_FALSE(client_->isConnectedForForwarding());
  forwarding_.Start({});
  // No second list is sent; the stub flag outlived the forwarding loss, which makes the new
  // connection report both events.
  ASSERT_TRUE(Eventually([this] { return ups_ == 2 && updates_ == 2; }, 15s));
  EXPECT_TRUE(client_->isConnectedForForwarding());
}

TEST_F(TnProxyClientTest, InformationServiceRestartSubscribesAgain) {
  StartConnected();
  PublishAndWait(Hubs({{0x1, true}}), 0x50);
  service_.Forget();
  info_.Stop();
  ASSERT_TRUE(Eventually([this] { return !client_->stubCreationEnabled(); }));
  EXPECT_EQ(client_->getVozUuidMasterMap().size(), 1u) << "the list stays until the next one";

  info_.Start({&service_});
  ASSERT_TRUE(Eventually([this] { return service_.subscribed() == 2; }, 15s));
  PublishAndWait(Hubs({{0x2, true}}), 0x51);
  ASSERT_TRUE(Eventually([this] { return updates_ == 2; }));
  EXPECT_EQ(client_->getMasterVozUuid(), HubText(2));
}

TEST_F(TnProxyClientTest, RemovedCallbacksAreNotCalled) {
  client_->removeClientCallbacks("a");
  client_->removeClientCallbacks("never-registered");
  // StartConnected cannot serve here, since it waits for ups_ and the callback that raises it is
  // gone.
  client_->Start();
  ASSERT_TRUE(Eventually([this] { return client_->isConnectedForForwarding() && service_.subscribed() > 0; }));
  PublishAndWait(Hubs({{0x1, true}}), 0x60);
  EXPECT_TRUE(client_->stubCreationEnabled());
  EXPECT_EQ(ups_, 0);
  EXPECT_EQ(updates_, 0);
}

// A callback on the forwarding connection's thread that outlives every
// other holder lets go of the client last; its destruction must not try to
// join the thread it runs on (that ends the process).
TEST_F(TnProxyClientTest, LastReleaseInsideItsOwnCallbackEndsCleanly) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
  // The lambda refers to locals of this test, so it has to return before they go; wait gives up
  // the mutex while blocked, which lets the test thread set released.
  client_->SetTnProxyConnectionDown("last", [&](rpc::CloseReason) {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  StartConnected();
  forwarding_.Stop();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside; }));
  }
  boost::weak_ptr<TnProxyClientCommon> weak = client_;
  client_.reset();
  TnProxyClientCommon::uninit();
  EXPECT_FALSE(weak.expired()) << "the callback still holds the client";
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));
  // Expiry comes when the count reaches zero, before the destructor has finished on the other
  // thread, so the closing of the service's connections is waited for separately. This test never
  // calls Stop, which leaves that to the destructor.
  EXPECT_TRUE(Eventually([this] { return service_.allClosed(); })) << "the client was destroyed in full";
}

}  // namespace
}  // namespace ozn
