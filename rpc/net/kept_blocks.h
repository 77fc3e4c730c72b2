// Blocks of one size, or objects of one kind, kept for reuse instead of going
// back to the allocator. The network layer keeps its read and write
// completions in them; the RPC layer above its calls, frames and messages.
// What is received is made on the io thread and let go of on the main one:
// each thread keeps a few blocks, and the one that lets go of more than it
// keeps passes them to a store the threads share, a batch at a time, where
// the one that makes them takes them back. The threads then meet on that
// store's lock once a batch, not on the allocator's once a block.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define OZN_RPC_BLOCKS_KEPT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OZN_RPC_BLOCKS_KEPT 0
#endif
#endif
#ifndef OZN_RPC_BLOCKS_KEPT
// Under the address sanitizer every block is the allocator's, so a use after
// its end shows.
#define OZN_RPC_BLOCKS_KEPT 1
#endif

namespace ozn::net {

// What a store keeps is made by Kind::Make and ended by Kind::Drop; the
// store never looks inside.
template <typename Kind>
class KeptStore {
 public:
  static void* Take() {
    if (Local* local = Here()) {
      if (local->count == 0) local->TakeShared();
      if (local->count > 0) return local->blocks[--local->count];
    }
    return Kind::Make();
  }

  static void Give(void* block) {
    if (Local* local = Here()) {
      if (local->count == kKept) local->PassShared();
      if (local->count < kKept) {
        local->blocks[local->count++] = block;
        return;
      }
    }
    Kind::Drop(block);
  }

 private:
  static constexpr std::size_t kKept = 16;
  // What a thread passes or takes at a time.
  static constexpr std::size_t kPassed = kKept / 2;
  // What the shared store holds at most: what a connection reads before it
  // waits for its backlog to shrink, so a burst that a busy main thread
  // leaves queued comes back whole.
  static constexpr std::size_t kShared = 2048;

  struct Shared {
    std::mutex lock;
    std::vector<void*> blocks;
  };

  // Never destroyed: threads let go of blocks until the process ends.
  static Shared& shared() {
    static Shared* const store = [] {
      auto* made = new Shared();
      made->blocks.reserve(kShared);
      return made;
    }();
    return *store;
  }

  struct Local {
    void* blocks[kKept] = {};
    std::size_t count = 0;

    ~Local() {
      gone() = true;
      for (std::size_t i = 0; i < count; ++i) Kind::Drop(blocks[i]);
    }
    // Waits for the store when it is busy: it is held for a batch's copy
    // only, where a thread that went to the allocator instead would make a
    // block and, as the other side then gives one back, free another.
    void TakeShared() {
      Shared& store = shared();
      std::lock_guard<std::mutex> lock(store.lock);
      while (count < kPassed && !store.blocks.empty()) {
        blocks[count++] = store.blocks.back();
        store.blocks.pop_back();
      }
    }
    void PassShared() {
      Shared& store = shared();
      std::lock_guard<std::mutex> lock(store.lock);
      if (store.blocks.size() + kPassed > kShared) return;
      for (std::size_t i = 0; i < kPassed; ++i) store.blocks.push_back(blocks[--count]);
    }
  };

  // Set when the thread's store is gone: blocks let go of later, as the
  // thread ends, go back to the allocator.
  static bool& gone() {
    thread_local bool ended = false;
    return ended;
  }

  static Local* Here() {
    if (!OZN_RPC_BLOCKS_KEPT || gone()) return nullptr;
    thread_local Local local;
    return &local;
  }
};

template <std::size_t Size>
struct RawBlock {
  static void* Make() { return ::operator new(Size); }
  static void Drop(void* block) { ::operator delete(block); }
};

template <std::size_t Size>
using KeptBlocks = KeptStore<RawBlock<Size>>;

// A base for a class of objects made with every call: they come from kept
// blocks. Objects of a derived class of another size go to the allocator.
template <typename T>
struct KeptObject {
  static void* operator new(std::size_t size) {
    if (size == sizeof(T)) return KeptBlocks<sizeof(T)>::Take();
    return ::operator new(size);
  }
  static void operator delete(void* block, std::size_t size) {
    if (size == sizeof(T)) {
      KeptBlocks<sizeof(T)>::Give(block);
      return;
    }
    ::operator delete(block);
  }
};

// Single objects from kept blocks, for allocate_shared; arrays go to the
// allocator.
template <typename T>
struct KeptAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t), "kept blocks have the allocator's alignment");
  typedef T value_type;

  KeptAllocator() = default;
  template <typename U>
  KeptAllocator(const KeptAllocator<U>&) {}  // NOLINT: rebinding converts

  T* allocate(std::size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(KeptBlocks<sizeof(T)>::Take());
  }
  void deallocate(T* block, std::size_t n) {
    if (n != 1) {
      ::operator delete(block);
      return;
    }
    KeptBlocks<sizeof(T)>::Give(block);
  }

  template <typename U>
  bool operator==(const KeptAllocator<U>&) const {
    return true;
  }
};

}  // namespace ozn::net
