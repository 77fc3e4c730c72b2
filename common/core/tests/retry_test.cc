/*
 * Checks two generators of retry delays against literal sequences. RetryPolicy hands out
 * milliseconds that grow by a factor up to a cap and gives -1 once its attempts are spent;
 * ExponentialDecay splits a fixed budget of seconds into shrinking portions and gives 0 once
 * nothing is left. Both keep their position between calls, so the order of calls within a test
 * matters, and a reset takes them back to the start. For each class one test shares a single
 * object between eight threads and checks that attempts or seconds are handed out exactly once.
 */
#include "common/core/retry.h"

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ozn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes the policy by reference, so the calls made here move the caller's policy on; a refusal
// (-1) is collected like any other result.
std::vector<int64_t> Delays(RetryPolicy& p, size_t count) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(p.NextDelay());
  return out;
}

TEST(RetryPolicy, Sequences) {
  const uint32_t kUnlimited = RetryPolicy::kUnlimitedAttempts;
  struct Case {
    const char* name;
    RetryPolicy policy;
    // The fraction is carried from step to step and cut off just for the result: with factor 1.5
    // the inner value runs 5062.5, 7593.75, 11390.625, whereas multiplying the cut 7593 would give
    // 11389. The cap applies to grown values and not to the first one, hence 5000 before 1000 when
    // the initial delay exceeds it.
    std::vector<int64_t> delays;
  } cases[] = {
      {"defaults", RetryPolicy(),
       {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 60000, 60000, 60000}},
      {"max delay only", RetryPolicy(milliseconds(1000)), {100, 200, 400, 800, 1000, 1000}},
      {"mult 1.5", RetryPolicy(milliseconds(1000), milliseconds(30000), 1.5, kUnlimited),
       {1000, 1500, 2250, 3375, 5062, 7593, 11390, 17085, 25628, 30000, 30000}},
      {"three attempts", RetryPolicy(milliseconds(10), milliseconds(1000), 2.0, 3),
       {10, 20, 40, -1, -1, -1}},
      {"no attempts", RetryPolicy(milliseconds(10), milliseconds(1000), 2.0, 0), {-1, -1}},
      {"initial above max", RetryPolicy(milliseconds(5000), milliseconds(1000), 2.0, kUnlimited),
       {5000, 1000, 1000}},
      {"boost chrono",
       RetryPolicy(boost::chrono::milliseconds(50), boost::chrono::milliseconds(300), 3.0, 5),
       {50, 150, 300, 300, 300, -1}},
      // Left open by the contract: shrinking, overflowing and negative input.
      {"shrinking", RetryPolicy(milliseconds(8), milliseconds(1000), 0.5, kUnlimited),
       {8, 4, 2, 1, 0, 0}},
      {"product beyond 64 bits", RetryPolicy(milliseconds(1), milliseconds(7000), 1e300, kUnlimited),
       {1, 7000, 7000}},
      {"negative initial", RetryPolicy(milliseconds(-1), milliseconds(100), 2.0, kUnlimited),
       {0, 0, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Delays(c.policy, c.delays.size()), c.delays);
  }
}

TEST(RetryPolicy, ToString) {
  EXPECT_EQ(RetryPolicy().ToString(),
            "RetryPolicy(initial_delay=100, max_delay=60000, backoff_mult=2.000000, "
            "max-attempts=unlimited)");
  EXPECT_EQ(RetryPolicy(milliseconds(250), milliseconds(4000), 1.5, 7).ToString(),
            "RetryPolicy(initial_delay=250, max_delay=4000, backoff_mult=1.500000, "
            "max-attempts=7)");
}

TEST(RetryPolicy, ResetRestartsGrowthAndAttempts) {
  RetryPolicy p(milliseconds(100), milliseconds(300), 2.0, 4);
  // Four attempts against five calls: the third delay meets the cap (400 becomes 300) and the
  // fifth call is refused. The second round matches only if Reset restores both the delay and the
  // attempt count.
  EXPECT_EQ(Delays(p, 5), (std::vector<int64_t>{100, 200, 300, 300, -1}));
  p.Reset();
  EXPECT_EQ(Delays(p, 5), (std::vector<int64_t>{100, 200, 300, 300, -1}));
}

TEST(RetryPolicy, CopiesCarryThePosition) {
  RetryPolicy source;
  Delays(source, 3);  // 100, 200, 400
  RetryPolicy copy(source);
  // Both objects answer 800: the copy took over the position, and moving it on left the source
  // alone.
  EXPECT_EQ(copy.NextDelay(), 800);
  EXPECT_EQ(source.NextDelay(), 800);

  RetryPolicy capped(milliseconds(100), milliseconds(150), 2.0, RetryPolicy::kUnlimitedAttempts);
  // Uses up 100 and 150. An assignment that took the settings without the position would start
  // again at 100.
  Delays(capped, 2);
  RetryPolicy assigned;
  assigned = capped;
  EXPECT_EQ(Delays(assigned, 2), (std::vector<int64_t>{150, 150}));

  // Assigning a fresh policy starts over.
  assigned = RetryPolicy();
  EXPECT_EQ(assigned.NextDelay(), 100);
}

TEST(RetryPolicy, ConcurrentCallersShareTheAttempts) {
  const uint32_t kAttempts = 5000;
  // The threads make 8000 calls together, 3000 more than the policy grants. A lost update of the
  // attempt count would let more than 5000 through.
  RetryPolicy p(milliseconds(1), milliseconds(10), 2.0, kAttempts);
  std::atomic<uint32_t> granted{0};
  std::atomic<uint32_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        (p.NextDelay() >= 0 ? granted : refused)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), kAttempts);
  EXPECT_EQ(refused.load(), 8000u - kAttempts);
}

TEST(ExponentialDecay, Sequences) {
  // A full step keeps remaining / base, rounded down, and hands out the rest: 15 with base 2 keeps
  // 7 and gives 8. A half step gives half of that portion, rounded up: 60 gives 15 of 30, then 45
  // gives 12 of 23. Rounding up keeps the result at 1 or more until the budget is gone.
  struct Case {
    int64_t budget;
    int32_t base;
    bool half;
    std::vector<int64_t> delays;
  } cases[] = {
      {60, 2, false, {30, 15, 8, 4, 2, 1, 0, 0}},
      {60, 2, true, {15, 12, 9, 6, 5, 4, 3, 2, 1, 1, 1, 1, 0, 0}},
      {100, 10, false, {90, 9, 1, 0, 0}},
      {1, 2, true, {1, 0, 0}},
      {0, 2, false, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.budget << "/" << c.base << (c.half ? " half" : " full"));
    ExponentialDecay decay(seconds(c.budget), c.base);
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      got.push_back(c.half ? decay.half_next_delay() : decay.next_delay());
    }
    EXPECT_EQ(got, c.delays);
    EXPECT_TRUE(decay.budget_reached());
  }
}

TEST(ExponentialDecay, PortionsAlwaysAddUpToTheBudget) {
  for (int64_t budget : {1, 2, 7, 60, 3600, 86401}) {
    for (int32_t base : {2, 3, 10, 1000}) {
      ExponentialDecay decay(seconds(budget), base);
      int64_t sum = 0;
      // Alternate the two step kinds; both shrink the remainder, so this ends.
      for (int i = 0; !decay.budget_reached(); ++i) {
        const int64_t d = (i % 3 == 0) ? decay.half_next_delay() : decay.next_delay();
        // A zero portion here would leave the remainder as it is and the loop could run on, so the
        // test stops at once.
        ASSERT_GT(d, 0) << budget << "/" << base;
        sum += d;
      }
      EXPECT_EQ(sum, budget) << budget << "/" << base;
      EXPECT_EQ(decay.next_delay(), 0);
    }
  }
}

TEST(ExponentialDecay, ResetAndText) {
  ExponentialDecay decay(seconds(1), 2);
  EXPECT_EQ(decay.to_string(), "ExponentialDecay(budget:total=1,remaining=1,reached=NO base=2)");
  EXPECT_FALSE(decay.budget_reached());
  // With one second left the half step takes all of it, since half of 1 is rounded up.
  EXPECT_EQ(decay.half_next_delay(), 1);
  EXPECT_TRUE(decay.budget_reached());
  EXPECT_EQ(decay.to_string(), "ExponentialDecay(budget:total=1,remaining=0,reached=YES base=2)");
  decay.reset_state();
  EXPECT_FALSE(decay.budget_reached());
  EXPECT_EQ(decay.next_delay(), 1);
}

TEST(ExponentialDecay, RefusesBudgetsThatCannotDecay) {
  // With base 1 the kept part would equal the remainder and the budget would not shrink. A budget
  // of 0, by contrast, is accepted, as in the table above.
  EXPECT_THROW(ExponentialDecay(seconds(10), 1), std::invalid_argument);
  EXPECT_THROW(ExponentialDecay(seconds(10), 0), std::invalid_argument);
  EXPECT_THROW(ExponentialDecay(seconds(10), -3), std::invalid_argument);
  EXPECT_THROW(ExponentialDecay(seconds(-1), 2), std::invalid_argument);
}

TEST(ExponentialDecay, ConcurrentDrainingHandsOutTheBudgetOnce) {
  const int64_t kBudget = 1000000;
  ExponentialDecay decay(seconds(kBudget), 2);
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Another thread may take the last portion between the check and the call; the call then
    // returns 0 and the sum stays right.
    threads.emplace_back([&] {
      while (!decay.budget_reached()) sum += decay.half_next_delay();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), kBudget);
}

}  // namespace
}  // namespace ozn
