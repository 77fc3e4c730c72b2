// The ring behind the round-robin level queues: first in, first out across
// growth and wrap-around, popped items keep nothing alive, and the room it
// reached stays for the next pushes.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/core/queue.h"
#include "rpc/core/ring_queue.h"

namespace ozn::queue {
namespace {

struct Item {
  int id;
  std::shared_ptr<int> token;
};

// Push `push` items, then pop `pop`, in turn.
struct Step {
  int push;
  int pop;
};

struct OrderCase {
  std::string name;
  std::vector<Step> steps;
  size_t capacity;  // at the end
};

TEST(RingQueue, KeepsOrderAcrossGrowthAndWrapAround) {
  constexpr size_t kFirst = RingQueue<int>::kFirstCapacity;
  const std::vector<OrderCase> cases = {
      {"exactly full, no growth", {{16, 16}}, kFirst},
      {"grows from the start", {{17, 17}}, 2 * kFirst},
      {"wraps without growing", {{10, 8}, {14, 16}}, kFirst},
      {"grows while wrapped", {{10, 8}, {15, 17}}, 2 * kFirst},
      {"grows twice while wrapped", {{12, 11}, {30, 25}, {60, 66}}, 8 * kFirst},
      {"deep once, then shallow turns", {{100, 100}, {1, 1}, {3, 2}, {40, 41}, {1, 1}}, 8 * kFirst},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    RingQueue<Item> ring;
    auto token = std::make_shared<int>(0);
    std::vector<int> popped;
    int next = 0;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.push; ++i) ring.emplace_back(Item{next++, token});
      for (int i = 0; i < step.pop; ++i) {
        ASSERT_FALSE(ring.empty());
        popped.push_back(ring.front().id);
        ring.pop_front();
      }
      EXPECT_EQ(token.use_count(), static_cast<long>(1 + ring.size()));
    }
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.capacity(), c.capacity);
    std::vector<int> expected(next);
    for (int i = 0; i < next; ++i) expected[i] = i;
    EXPECT_EQ(popped, expected);
  }
}

// Levels deeper than the ring's first room still take turns by weight,
// each in its own order.
TEST(RingQueue, LevelsDeeperThanTheFirstRoomKeepTheirTurnsAndOrder) {
  constexpr int kDepth = 40;
  SrrQueue<int, 2> levels;
  levels.set_level(0, 2, 2, nullptr);
  levels.set_level(1, 1, 1, nullptr);
  for (int i = 0; i < kDepth; ++i) {
    levels.push(i, 2);
    levels.push(1000 + i, 1);
  }
  std::vector<int> popped, expected;
  int item = 0;
  while (levels.pop(item) != 0) popped.push_back(item);
  for (int high = 0, low = 0; high < kDepth || low < kDepth;) {
    for (int k = 0; k < 2 && high < kDepth; ++k) expected.push_back(high++);
    if (low < kDepth) expected.push_back(1000 + low++);
  }
  EXPECT_EQ(popped, expected);
  EXPECT_EQ(levels.count(), 0u);
}

struct Dropped : QueueMetrics {
  void enqueue() override {}
  void dequeue(std::chrono::nanoseconds) override {}
  void reset(size_t n) override { dropped += n; }
  size_t dropped = 0;
};

// A reset level lets go of what it held and takes items again after.
TEST(RingQueue, ResetLevelDropsItsItemsAndTakesMore) {
  Dropped metrics;
  SrrQueueScheduler<std::shared_ptr<int>>::LevelQueue level(&metrics);
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 20; ++i) level.push(token);
  std::shared_ptr<int> out;
  ASSERT_TRUE(level.pop(out));
  out.reset();
  level.reset();
  EXPECT_EQ(metrics.dropped, 19u);
  EXPECT_EQ(token.use_count(), 1);
  level.push(token);
  ASSERT_TRUE(level.pop(out));
  EXPECT_EQ(out, token);
  EXPECT_FALSE(level.pop(out));
}

}  // namespace
}  // namespace ozn::queue
