/*
 * Serves requests by moving a pointer through the newest of a chain of heap blocks. When a request
 * does not fit, AddBlock puts a new block in front and the tail of the old one stays unused.
 */
#include "exporter/aggsvc/stores/counter_pool.h"

#include <algorithm>
#include <memory>
#include <new>

namespace ozn::exporter {

namespace {
constexpr size_t kCacheLine = 64;

void PrefetchLines(const std::byte* begin, const std::byte* end) {
  for (const std::byte* line = begin; line < end; line += kCacheLine) __builtin_prefetch(line);
}
}  // namespace

CounterPool::~CounterPool() {
  while (newest != nullptr) {
    Block* block = newest;
    newest = block->older;
    ::operator delete(block);
  }
}

void* CounterPool::do_allocate(size_t bytes, size_t align) {
  void* at = next;
  if (at == nullptr || std::align(align, bytes, at, left) == nullptr) {
    // The extra `align` bytes cover the worst padding, so the second std::align cannot fail: 100
    // bytes aligned to 16 ask for 116.
    AddBlock(bytes + align);
    at = next;
    std::align(align, bytes, at, left);
  }
  next = static_cast<std::byte*>(at) + bytes;
  left -= bytes;
  return at;
}

void CounterPool::AddBlock(size_t at_least) {
  // Blocks run 1024, 1024, 2048, 4096 and on up to 65536 bytes; a larger request still gets a
  // block that fits it.
  const size_t size = std::max(nextBlockSize, sizeof(Block) + at_least);
  if (newest != nullptr) older = {reinterpret_cast<const std::byte*>(newest + 1), next};
  newest = new (::operator new(size)) Block{newest, size};
  next = reinterpret_cast<std::byte*>(newest + 1);
  left = size - sizeof(Block);
  // A second block as large as the first holds a typical target's counters
  // with less left unused; past it, blocks double.
  nextBlockSize = std::min(newest->older == nullptr ? size : size * 2, kLargestBlock);
}

void CounterPool::Prefetch() const {
  if (newest == nullptr) return;
  PrefetchLines(reinterpret_cast<const std::byte*>(newest + 1), next);
  PrefetchLines(older.begin, older.end);
}

}  // namespace ozn::exporter
