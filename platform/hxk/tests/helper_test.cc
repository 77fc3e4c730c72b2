/*
 * Checks that a helper runs submitted callbacks at the right time and off the caller's thread. The
 * fixture creates one helper inside a host scope and destroys it before leaving that scope.
 * Delayed requests are driven by stepping the host's clock, while the immediate one is awaited by
 * spinning on an atomic flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

class HelperTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<Host::Scope>(host());
    hxk_HelperCreateProps props{};
    hxk_NameInitialize(&props.name, "vswitchHelper");
    // Three slots are exactly what the delayed test fills, so its fourth submit meets the limit.
    props.maxRequests = 3;
    props.maxWorlds = 1;
    ASSERT_EQ(hxk_HelperCreate(&props, &helper_), HXK_OK);
  }
  void TearDown() override {
    EXPECT_EQ(hxk_HelperDestroy(helper_), HXK_OK);
    scope_.reset();
    HostFixture::TearDown();
  }
  static void Count(void* data) { ++*static_cast<std::atomic<int>*>(data); }
  hxk_Helper helper_ = nullptr;
  std::unique_ptr<Host::Scope> scope_;
};

TEST_F(HelperTest, DelayedRequestsRunWhenTheClockGetsThereAndCancelByKey) {
  std::atomic<int> ran{0};
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  props.requestKey = (uint64_t(2) << 32) | 7;
  ASSERT_EQ(hxk_HelperSubmitDelayedRequest(helper_, Count, &ran, 1000000, &props), HXK_OK);
  ASSERT_EQ(hxk_HelperSubmitDelayedRequest(helper_, Count, &ran, 2000000, &props), HXK_OK);
  props.requestKey = 1;
  ASSERT_EQ(hxk_HelperSubmitDelayedRequest(helper_, Count, &ran, 3000000, &props), HXK_OK);
  // The limit counts pending requests.
  EXPECT_EQ(hxk_HelperSubmitRequest(helper_, Count, &ran, &props), HXK_LIMIT_EXCEEDED);
  // At 1.5 s the 1 s request has run. Cancelling its key then finds just the 2 s one, which leaves
  // the 3 s request under key 1 to run once the clock reaches 3.5 s.
  host().advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(ran, 1);
  hxk_uint32 cancelled = 0, count = 0;
  ASSERT_EQ(hxk_HelperCancelRequest(helper_, (uint64_t(2) << 32) | 7, &cancelled), HXK_OK);
  EXPECT_EQ(cancelled, 1u);
  ASSERT_EQ(hxk_HelperGetRequestCount(helper_, &count), HXK_OK);
  EXPECT_EQ(count, 1u);
  host().advance(std::chrono::seconds(2));
  EXPECT_EQ(ran, 2);
}

TEST_F(HelperTest, ImmediateRequestsRunOnAHelperThread) {
  struct Seen {
    std::atomic<bool> done{false};
    std::thread::id thread;
  } seen;
  ASSERT_EQ(hxk_HelperSubmitRequest(
                helper_,
                [](void* data) {
                  auto* s = static_cast<Seen*>(data);
                  s->thread = std::this_thread::get_id();
                  // Set last: the atomic store publishes the plain thread field to the waiting
                  // test, and after it the callback no longer touches seen, which lives on the
                  // test's stack.
                  s->done = true;
                },
                &seen, nullptr),
            HXK_OK);
  while (!seen.done) std::this_thread::yield();
  EXPECT_NE(seen.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace hxk
