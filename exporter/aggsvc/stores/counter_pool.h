// Hands out the nodes and buckets of one store's named counters from a few
// blocks the store owns, and frees them only with the store: a pull builds
// and drops tens of thousands of stores, and a block or two each costs far
// less to allocate, walk and free than a node each.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace ozn::exporter {

class CounterPool final : public std::pmr::memory_resource {
 public:
  CounterPool() = default;
  CounterPool(const CounterPool&) = delete;
  CounterPool& operator=(const CounterPool&) = delete;
  ~CounterPool() override;

  // Asks the caches for the newest blocks ahead of a walk over the counters.
  void Prefetch() const;

 private:
  struct Block {
    Block* older;
    size_t size;
  };
  struct Range {
    const std::byte* begin = nullptr;
    const std::byte* end = nullptr;
  };
  // Room for the nodes and buckets of about a dozen counters.
  static constexpr size_t kFirstBlock = 1024;
  static constexpr size_t kLargestBlock = size_t(64) << 10;

  void* do_allocate(size_t bytes, size_t align) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  void AddBlock(size_t at_least);

  Block* newest = nullptr;
  std::byte* next = nullptr;
  size_t left = 0;
  size_t nextBlockSize = kFirstBlock;
  // The block before the newest, already full.
  Range older;
};

}  // namespace ozn::exporter
