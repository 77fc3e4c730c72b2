// The chunked queue behind a channel's operations: first in, first out
// across chunk boundaries, a backlog that grows then drains, items that
// throw as they are made, and the channel's locked queue over it.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/core/chunk_queue.h"
#include "rpc/core/operation.h"
#include "rpc/core/queue.h"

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

TEST(ChunkQueue, KeepsOrderAcrossChunksAsItGrowsAndDrains) {
  constexpr int kSlots = static_cast<int>(ChunkQueue<Item>::kChunkSlots);
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"one chunk exactly", {{kSlots, kSlots}}},
      {"one past a chunk", {{kSlots + 1, kSlots + 1}}},
      {"empties mid-chunk, starts over", {{5, 5}, {kSlots, kSlots}}},
      {"front crosses while the back fills", {{kSlots - 2, kSlots - 4}, {10, 6}, {kSlots, kSlots + 6}}},
      {"deep backlog, then shallow turns", {{10 * kSlots + 3, 10 * kSlots}, {1, 2}, {kSlots, 1}, {0, kSlots + 1}}},
      {"one in, one out, for many chunks", std::vector<Step>(5 * kSlots, Step{1, 1})},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    ChunkQueue<Item> queue;
    auto token = std::make_shared<int>(0);
    std::vector<int> popped;
    int next = 0;
    for (const Step& step : steps) {
      for (int i = 0; i < step.push; ++i) queue.emplace_back(Item{next++, token});
      for (int i = 0; i < step.pop; ++i) {
        ASSERT_FALSE(queue.empty());
        popped.push_back(queue.front().id);
        queue.pop_front();
      }
      // A popped item keeps nothing alive.
      ASSERT_EQ(token.use_count(), static_cast<long>(1 + queue.size()));
    }
    EXPECT_TRUE(queue.empty());
    std::vector<int> expected(next);
    for (int i = 0; i < next; ++i) expected[i] = i;
    EXPECT_EQ(popped, expected);
  }
}

// An item that throws as it is made leaves the queue as it was, at a chunk
// boundary too.
TEST(ChunkQueue, ItemThatThrowsLeavesTheQueueWhole) {
  struct Picky {
    explicit Picky(int v) : value(v) {
      if (v < 0) throw std::runtime_error("refused");
    }
    int value;
  };
  constexpr int kSlots = static_cast<int>(ChunkQueue<Picky>::kChunkSlots);
  for (int before : {0, 3, kSlots}) {
    SCOPED_TRACE(before);
    ChunkQueue<Picky> queue;
    for (int i = 0; i < before; ++i) queue.emplace_back(i);
    EXPECT_THROW(queue.emplace_back(-1), std::runtime_error);
    EXPECT_EQ(queue.size(), static_cast<size_t>(before));
    queue.emplace_back(before);
    for (int i = 0; i <= before; ++i) {
      ASSERT_FALSE(queue.empty());
      EXPECT_EQ(queue.front().value, i);
      queue.pop_front();
    }
    EXPECT_TRUE(queue.empty());
  }
}

// The channel's queue: operations run in order after a burst deeper than
// many chunks, and a reset lets go of what is left.
TEST(ChunkQueue, ChannelOperationsRunInOrderAndResetDropsTheRest) {
  using rpc::Operation;
  SynchronizedQueue<Operation, ChunkQueue> operations;
  constexpr int kBurst = 5 * static_cast<int>(ChunkQueue<int>::kChunkSlots) + 7;
  auto token = std::make_shared<int>(0);
  std::vector<int> ran;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kBurst; ++i) operations.push(Operation([&ran, i, token] { ran.push_back(i); }));
    Operation op;
    while (operations.pop(op)) {
      Operation run;
      run.swap(op);
      run();
    }
    EXPECT_EQ(operations.settle(), 0u);
  }
  ASSERT_EQ(ran.size(), static_cast<size_t>(2 * kBurst));
  for (int i = 0; i < 2 * kBurst; ++i) ASSERT_EQ(ran[i], i % kBurst);
  for (int i = 0; i < kBurst; ++i) operations.push(Operation([token] {}));
  EXPECT_EQ(token.use_count(), 1 + kBurst);
  operations.reset();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(operations.empty());
}

}  // namespace
}  // namespace ozn::queue
