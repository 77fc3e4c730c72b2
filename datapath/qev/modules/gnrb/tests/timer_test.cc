// The one-second timer list: firing order, refresh and removal, and what a
// callback may do to its own entry and to others.
#include <string>
#include <vector>

#include "gnrb_services_fixture.h"

namespace gnrbtest {
namespace {

std::vector<std::string> fired;
GnrTimerEntry* other = nullptr;
HXK_ReturnStatus ownRemove = HXK_OK, ownRefresh = HXK_OK, otherRemove = HXK_FAILURE;

void Record(uint64_t a, uint64_t b, uint64_t c) {
  fired.push_back(std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c));
}
// Its own entry is freed by the tick once it returns; others it may cancel.
void TouchSelfAndOther(uint64_t self, uint64_t, uint64_t) {
  auto* e = reinterpret_cast<GnrTimerEntry*>(self);
  ownRemove = GnrTimerRemove(e);
  ownRefresh = GnrTimerRefresh(e, 5);
  otherRemove = GnrTimerRemove(other);
  fired.push_back("self");
}

class TimerTest : public GnrServicesTest {
 protected:
  void SetUp() override {
    GnrServicesTest::SetUp();
    fired.clear();
  }
};

TEST_F(TimerTest, FiresInExpiryOrderThenArmingOrder) {
  ASSERT_NE(GnrTimerCreate(Record, 3, 3, 0, 0), nullptr);
  ASSERT_NE(GnrTimerCreate(Record, 1, 1, 10, 100), nullptr);
  ASSERT_NE(GnrTimerCreate(Record, 3, 4, 0, 0), nullptr);
  ASSERT_NE(GnrTimerCreate(Record, 2, 2, 0, 0), nullptr);
  Seconds(1);
  EXPECT_EQ(fired, (std::vector<std::string>{"1/10/100"}));
  Seconds(2);
  EXPECT_EQ(fired, (std::vector<std::string>{"1/10/100", "2/0/0", "3/0/0", "4/0/0"}));
  Seconds(5);
  EXPECT_EQ(fired.size(), 4u) << "one-shot";
}

TEST_F(TimerTest, RefreshMovesBehindEqualExpiriesAndRemoveCancels) {
  GnrTimerEntry* a = GnrTimerCreate(Record, 1, 1, 0, 0);
  ASSERT_NE(GnrTimerCreate(Record, 2, 2, 0, 0), nullptr);
  GnrTimerEntry* c = GnrTimerCreate(Record, 1, 3, 0, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  // a moves from the first second to the second, behind 2 armed there.
  EXPECT_EQ(GnrTimerRefresh(a, 2), HXK_OK);
  EXPECT_EQ(GnrTimerRemove(c), HXK_OK);
  Seconds(2);
  EXPECT_EQ(fired, (std::vector<std::string>{"2/0/0", "1/0/0"}));
  // Entries gone, by firing or removal, are unknown and left untouched.
  EXPECT_EQ(GnrTimerRemove(a), HXK_NOT_FOUND);
  EXPECT_EQ(GnrTimerRefresh(c, 1), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("SYS:GnrTimerRemove: tried to remove a timer that doesn't exist."), 1u);
  EXPECT_EQ(LogCount("SYS:GnrTimerRefresh: tried to extend a timer that doesn't exist."), 1u);
}

TEST_F(TimerTest, CallbackCannotTouchItsOwnEntryButMayCancelOthers) {
  // The entry's address is known once armed; the callback finds it here.
  uint64_t slot = 0;
  GnrTimerEntry* e = GnrTimerCreate([](uint64_t p, uint64_t, uint64_t) {
    TouchSelfAndOther(*reinterpret_cast<uint64_t*>(p), 0, 0);
  }, 1, reinterpret_cast<uint64_t>(&slot), 0, 0);
  ASSERT_NE(e, nullptr);
  slot = reinterpret_cast<uint64_t>(e);
  other = GnrTimerCreate(Record, 2, 9, 0, 0);
  ASSERT_NE(other, nullptr);
  Seconds(3);
  EXPECT_EQ(fired, (std::vector<std::string>{"self"}));
  EXPECT_EQ(ownRemove, HXK_EALREADY);
  EXPECT_EQ(ownRefresh, HXK_EALREADY);
  EXPECT_EQ(otherRemove, HXK_OK);
  EXPECT_EQ(LogCount("SYS:GnrTimerRemove: Deleting timer that has already fired"), 1u);
  EXPECT_EQ(LogCount("SYS:GnrTimerRefresh: Timer has already fired"), 1u);
}

TEST_F(TimerTest, ListDestroyFreesArmedEntries) {
  for (int i = 0; i < 50; ++i) ASSERT_NE(GnrTimerCreate(Record, 10 + i, i, 0, 0), nullptr);
  // TearDown destroys the list and then the heap, which must be empty.
}

}  // namespace
}  // namespace gnrbtest
