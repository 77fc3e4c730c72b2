// A pull's answer is tens of thousands of small messages built once and
// dropped together: it lives on an arena of its own, which the returned
// pointer keeps alive, instead of costing an allocation and a free each.
#pragma once

#include <google/protobuf/arena.h>
#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace ozn::exporter {

struct ResponseArena {
  static constexpr size_t kHugePage = size_t(2) << 20;

  // A large answer fills tens of megabytes that are new to the process at
  // every pull: over 4 KiB pages each of them is a fault of its own, so the
  // blocks that hold whole huge pages ask the kernel for those. It is
  // advice: a refusal is no fault.
  static void* AllocateBlock(size_t size) {
    if (size < kHugePage) return ::operator new(size);
    void* block = std::aligned_alloc(kHugePage, size);
    if (block == nullptr) throw std::bad_alloc();
    (void)madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
    return block;
  }
  static void FreeBlock(void* block, size_t size) {
    if (size < kHugePage) {
      ::operator delete(block);
    } else {
      std::free(block);
    }
  }

  // Blocks grow to one huge page: a large answer takes a dozen or so.
  static google::protobuf::ArenaOptions Options() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 4096;
    options.max_block_size = kHugePage;
    options.block_alloc = AllocateBlock;
    options.block_dealloc = FreeBlock;
    return options;
  }
  google::protobuf::Arena arena{Options()};
};

template <typename Msg>
std::shared_ptr<Msg> NewArenaResponse() {
  auto holder = std::make_shared<ResponseArena>();
  Msg* msg = google::protobuf::Arena::CreateMessage<Msg>(&holder->arena);
  return std::shared_ptr<Msg>(std::move(holder), msg);
}

}  // namespace ozn::exporter
