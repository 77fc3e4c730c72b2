// The word of a reader-writer lock, readers preferred, as the inline takes
// of hxk/lock.h see it: the writer bit and the readers without a slot in
// one word, then a byte of read holds per reader slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hxk/lock.h"

namespace hxk {

constexpr uint32_t kReaderSlots = HXK_RW_READER_SLOTS;
constexpr uint32_t kNoReaderSlot = kReaderSlots;

// The calling thread's reader slot, given on its first call and kept until
// the thread ends; kNoReaderSlot while every slot is another thread's.
uint32_t ThreadReaderSlot();

// A reader waits only for a writer inside, or for one that claimed the
// writer bit before the reader's mark and gives way on seeing it; a writer
// gives way to every reader it finds and claims again only when none is
// left.  A thread that holds a read lock takes it again without waiting.
class RwWord {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock() { state_.store(0, std::memory_order_release); }
  // Releases what the calling thread holds, a read hold or the write.
  void unlock_any();
  // Whether any thread holds it (a writer's passing claim counts).
  bool held() const;

  static constexpr size_t state_offset() { return offsetof(RwWord, state_); }
  static constexpr size_t readers_offset() { return offsetof(RwWord, readers_); }

 private:
  static constexpr uint32_t kWriter = HXK_RW_WRITER;
  uint8_t* holds(uint32_t slot) { return &readers_.holds[slot]; }
  bool readers_marked() const;
  bool try_claim();
  void mark_and_wait(uint8_t* mine);
  void count_in();
  void count_out() { state_.fetch_sub(1, std::memory_order_release); }

  std::atomic<uint32_t> state_{0};
  // Written by the slot's own thread only; a writer reads them as words.
  union Readers {
    uint8_t holds[kReaderSlots];
    uint64_t words[kReaderSlots / 8];
  };
  Readers readers_{};
};

}  // namespace hxk
