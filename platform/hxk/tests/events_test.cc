/*
 * Exercises the host's named network events: registering a name, subscribing to it for portsets or
 * ports, posting, and unsubscribing. The fixture keeps a host scope open around each test body,
 * since the calls are made against that host. Handlers get their context through the callback
 * pointer and append a line to a shared log, so comparing the log with an expected list checks who
 * was called, with what and in which order.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

class EventsTest : public testing::HostFixture {
 protected:
  // The base set-up runs first because the scope is built from host(); TearDown goes the other
  // way, closing the scope before the base class tears down.
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<Host::Scope>(host());
  }
  void TearDown() override {
    scope_.reset();
    HostFixture::TearDown();
  }
  std::unique_ptr<Host::Scope> scope_;
};

// The mutex covers Add only. Tests read and clear seen directly, so they must do so when no
// handler can be running.
struct Log {
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(s);
  }
};

// Passed to subscriptions by address, so it and its log must outlive them.
struct Sub {
  Log* log;
  std::string who;
};

// Reads data as a C string, so every post that reaches it must pass a terminated, non-null one.
void OnPortset(hxk_Portset* ps, void* data, void* cb) {
  auto* s = static_cast<Sub*>(cb);
  s->log->Add(s->who + ":" + static_cast<const char*>(data));
}

// Leaves data unread, which is why port posts may pass null.
void OnPort(hxk_SwitchPortID port, void* data, void* cb) {
  auto* s = static_cast<Sub*>(cb);
  s->log->Add(s->who + ":" + std::to_string(port));
}

TEST_F(EventsTest, PostsReachMatchingSubscribersInOrderBeforeReturning) {
  // Made-up addresses that serve only as distinct identities; nothing here dereferences them.
  auto* a = reinterpret_cast<hxk_Portset*>(0x1000);
  auto* b = reinterpret_cast<hxk_Portset*>(0x2000);
  ASSERT_EQ(hxk_NetEventRegister("com.talvor.ozn.rtm.client"), HXK_OK);
  EXPECT_EQ(hxk_NetEventRegister("com.talvor.ozn.rtm.client"), HXK_EXISTS);
  Log log;
  Sub all{&log, "all"}, onA{&log, "a"}, onB{&log, "b"};
  hxk_NetEventHandle h[3];
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(nullptr, "com.talvor.ozn.rtm.client", OnPortset,
                                              &all, &h[0]),
            HXK_OK);
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(a, "com.talvor.ozn.rtm.client", OnPortset, &onA,
                                              &h[1]),
            HXK_OK);
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(b, "com.talvor.ozn.rtm.client", OnPortset, &onB,
                                              &h[2]),
            HXK_OK);
  char first[] = "1", second[] = "2";
  ASSERT_EQ(hxk_NetEventPortsetEventPost(a, "com.talvor.ozn.rtm.client", first), HXK_OK);
  EXPECT_EQ(log.seen, (std::vector<std::string>{"all:1", "a:1"}));  // delivered already
  // A null portset in a post reaches every subscriber, just as a null one in a subscription
  // matches every post: "2" arrives at all, a and b, in subscription order.
  ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, "com.talvor.ozn.rtm.client", second), HXK_OK);
  EXPECT_EQ(log.seen, (std::vector<std::string>{"all:1", "a:1", "all:2", "a:2", "b:2"}));

  ASSERT_EQ(hxk_NetEventPortsetEventUnsubscribe(h[0]), HXK_OK);
  EXPECT_EQ(hxk_NetEventPortsetEventUnsubscribe(h[0]), HXK_NOT_FOUND);
  log.seen.clear();
  ASSERT_EQ(hxk_NetEventPortsetEventPost(b, "com.talvor.ozn.rtm.client", first), HXK_OK);
  EXPECT_EQ(log.seen, (std::vector<std::string>{"b:1"}));
  hxk_NetEventPortsetEventUnsubscribe(h[1]);
  hxk_NetEventPortsetEventUnsubscribe(h[2]);
  EXPECT_EQ(hxk_NetEventUnregister("com.talvor.ozn.rtm.client"), HXK_OK);
  EXPECT_EQ(hxk_NetEventPortsetEventPost(b, "com.talvor.ozn.rtm.client", first), HXK_NOT_FOUND);
}

TEST_F(EventsTest, PortEventsAndPlatformNames) {
  Log log;
  Sub all{&log, "all"}, seven{&log, "seven"};
  hxk_NetEventHandle h[2];
  // The platform's own events need no registration.
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(0, "port.disconnect.change", OnPort, &all, &h[0]),
            HXK_OK);
  ASSERT_EQ(hxk_NetEventPortEventSubscribe(7, "port.disconnect.change", OnPort, &seven, &h[1]),
            HXK_OK);
  EXPECT_EQ(hxk_NetEventPortEventSubscribe(7, "never.registered", OnPort, &seven, &h[1]),
            HXK_NOT_FOUND);
  // Port 7 matches both the subscription for port 0, which takes any port, and the one for 7; port
  // 8 matches only the first.
  hxk_NetEventPortEventPost(7, "port.disconnect.change", nullptr);
  hxk_NetEventPortEventPost(8, "port.disconnect.change", nullptr);
  EXPECT_EQ(log.seen, (std::vector<std::string>{"all:7", "seven:7", "all:8"}));
  hxk_NetEventPortEventUnsubscribe(h[0]);
  hxk_NetEventPortEventUnsubscribe(h[1]);
}

TEST_F(EventsTest, HandlerMayPostAndUnsubscribeItself) {
  ASSERT_EQ(hxk_NetEventRegister("outer"), HXK_OK);
  ASSERT_EQ(hxk_NetEventRegister("inner"), HXK_OK);
  // Holds the outer handle so that the handler can end its own subscription while it runs.
  struct State {
    Log log;
    hxk_NetEventHandle outer = nullptr;
  } st;
  hxk_NetEventHandle inner;
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(
                nullptr, "outer",
                [](hxk_Portset*, void*, void* cb) {
                  auto* s = static_cast<State*>(cb);
                  s->log.Add("outer");
                  hxk_NetEventPortsetEventPost(nullptr, "inner", nullptr);
                  hxk_NetEventPortsetEventUnsubscribe(s->outer);
                },
                &st, &st.outer),
            HXK_OK);
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(
                nullptr, "inner",
                [](hxk_Portset*, void*, void* cb) { static_cast<State*>(cb)->log.Add("inner"); },
                &st, &inner),
            HXK_OK);
  hxk_NetEventPortsetEventPost(nullptr, "outer", nullptr);
  // Finds no outer subscriber left, so the log still has one "outer" and one "inner".
  hxk_NetEventPortsetEventPost(nullptr, "outer", nullptr);
  host().drainEvents();
  EXPECT_EQ(st.log.seen, (std::vector<std::string>{"outer", "inner"}));
  hxk_NetEventPortsetEventUnsubscribe(inner);
}

}  // namespace
}  // namespace hxk
