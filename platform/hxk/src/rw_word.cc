// Reader slots are handed to threads from one mask and handed back when a
// thread ends, so threads that come and go keep finding free ones.
#include "platform/hxk/src/rw_word.h"

#include "platform/hxk/src/internal.h"

namespace hxk {

namespace {

static_assert(kReaderSlots % 16 == 0 && kReaderSlots <= 64);
static_assert(HXK_RW_READER_MAX == UINT8_MAX);
constexpr uint64_t kAllSlots = kReaderSlots == 64 ? ~0ull : (1ull << kReaderSlots) - 1;
std::atomic<uint64_t> gSlotsTaken{0};

// What the thread's field holds for a thread without a slot.
constexpr uint32_t kNoSlotField = kNoReaderSlot + 1;

struct ReaderSlotLease {
  uint32_t slot = kNoReaderSlot;
  ReaderSlotLease() {
    uint64_t taken = gSlotsTaken.load(std::memory_order_relaxed);
    while (uint64_t free = ~taken & kAllSlots) {
      uint32_t s = uint32_t(__builtin_ctzll(free));
      if (gSlotsTaken.compare_exchange_weak(taken, taken | (1ull << s), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        slot = s;
        break;
      }
    }
  }
  // A thread ends holding no lock; what it takes after this, in later
  // destructors, is counted in the shared word.
  ~ReaderSlotLease() {
    hxk_tHeldSpinlocks.readerSlot = kNoSlotField;
    if (slot != kNoReaderSlot) gSlotsTaken.fetch_and(~(1ull << slot), std::memory_order_release);
  }
};

// The thread's slot as the inline takes read it, without giving one.
uint32_t HeldReaderSlot() { return hxk_tHeldSpinlocks.readerSlot - 1; }

}  // namespace

uint32_t ThreadReaderSlot() {
  uint32_t field = hxk_tHeldSpinlocks.readerSlot;
  if (field != 0) return field - 1 < kReaderSlots ? field - 1 : kNoReaderSlot;
  static thread_local ReaderSlotLease lease;
  hxk_tHeldSpinlocks.readerSlot = lease.slot + 1;
  return lease.slot;
}

bool RwWord::readers_marked() const {
  return hxk_RwReadersMarked(readers_.words);
}

// The claim is ordered before the look at the marks, as a reader's mark is
// before its look at the bit: one of the two sees the other.
bool RwWord::try_claim() {
  uint32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, kWriter, std::memory_order_seq_cst,
                                      std::memory_order_relaxed))
    return false;
  if (!readers_marked()) return true;
  state_.store(0, std::memory_order_relaxed);  // the reader goes first
  return false;
}

void RwWord::lock() {
  unsigned round = 0;
  while (state_.load(std::memory_order_relaxed) != 0 || readers_marked() || !try_claim())
    LockBackoff(round);
}

// The mark stays while the reader waits, so the writer bit it saw goes
// away: a writer inside finishes, and one that claimed before the mark
// sees it and gives way.
[[gnu::noinline]] void RwWord::mark_and_wait(uint8_t* mine) {
  __atomic_store_n(mine, uint8_t(1), __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  unsigned round = 0;
  while (state_.load(std::memory_order_acquire) & kWriter) LockBackoff(round);
}

// Readers without a slot, and a slot's holds past its byte, count in the
// shared word, which a writer claims only at zero.
[[gnu::noinline]] void RwWord::count_in() {
  unsigned round = 0;
  uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      continue;
    }
    LockBackoff(round);
    s = state_.load(std::memory_order_relaxed);
  }
}

void RwWord::lock_shared() {
  uint32_t slot = ThreadReaderSlot();
  if (slot != kNoReaderSlot) {
    uint8_t* mine = holds(slot);
    uint8_t n = __atomic_load_n(mine, __ATOMIC_RELAXED);
    if (n == 0) {
      mark_and_wait(mine);
      return;
    }
    if (n < HXK_RW_READER_MAX) {
      __atomic_store_n(mine, uint8_t(n + 1), __ATOMIC_RELAXED);
      return;
    }
  }
  count_in();
}

void RwWord::unlock_shared() {
  uint32_t slot = HeldReaderSlot();
  uint8_t n = slot < kReaderSlots ? __atomic_load_n(holds(slot), __ATOMIC_RELAXED) : 0;
  if (n != 0) {
    __atomic_store_n(holds(slot), uint8_t(n - 1), __ATOMIC_RELEASE);
  } else {
    count_out();
  }
}

// With no holds in its slot the caller is the writer or a counted reader,
// which never hold the word at once.
void RwWord::unlock_any() {
  uint32_t slot = HeldReaderSlot();
  bool slotHolds = slot < kReaderSlots && __atomic_load_n(holds(slot), __ATOMIC_RELAXED) != 0;
  if (!slotHolds && (state_.load(std::memory_order_relaxed) & kWriter)) {
    unlock();
  } else {
    unlock_shared();
  }
}

bool RwWord::held() const { return state_.load(std::memory_order_relaxed) != 0 || readers_marked(); }

}  // namespace hxk
