// Kept blocks made on one thread and let go of on another, as received
// messages are: a block is never handed out twice while in use, and what
// one thread lets go of comes back to the other.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/core/kept_blocks.h"

namespace ozn::rpc {
namespace {

constexpr std::size_t kSize = 200;
typedef KeptBlocks<kSize> Blocks;

// Blocks in use, filled with their owner's mark while they are.
class Live {
 public:
  void Add(void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(blocks_.insert(block).second) << "a block in use was handed out again";
    std::memset(block, 0x5a, kSize);
  }
  void Remove(void* block) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < kSize; ++i) ASSERT_EQ(bytes[i], 0x5a) << "a block in use was written at " << i;
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(blocks_.erase(block), 1u);
  }

 private:
  std::mutex mutex_;
  std::set<void*> blocks_;
};

TEST(KeptBlocks, BlocksMadeOnOneThreadAndLetGoOfOnAnotherAreNeverSharedWhileInUse) {
  Live live;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<void*> handed;
  bool done = false;
  std::thread taker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !handed.empty() || done; });
      if (handed.empty()) return;
      for (void* block : handed) {
        live.Remove(block);
        Blocks::Give(block);
      }
      handed.clear();
      changed.notify_all();
    }
  });
  // In bursts, as reads come, each let go of before the next: more than a
  // thread keeps, so blocks pass through the shared store both ways.
  std::set<void*> made;
  for (int burst = 0; burst < 400; ++burst) {
    std::vector<void*> batch;
    for (int i = 0; i < 1 + burst % 40; ++i) {
      void* block = Blocks::Take();
      live.Add(block);
      made.insert(block);
      batch.push_back(block);
    }
    std::unique_lock<std::mutex> lock(mutex);
    handed = std::move(batch);
    changed.notify_all();
    changed.wait(lock, [&] { return handed.empty(); });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  }
  taker.join();
  // About 8000 blocks were taken, at most 40 of them in use at once.
  if (OZN_RPC_BLOCKS_KEPT) {
    EXPECT_LT(made.size(), 400u);
  }
}

}  // namespace
}  // namespace ozn::rpc
