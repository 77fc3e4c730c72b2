// The peer of the hand-off: a plain single-producer single-consumer ring in
// a System V segment, slots of the library's smallest class, descriptors out
// on one ring and back on another, and nothing else. The same segment
// carries the word that tells the consumer which path a round runs.
//
// Segment: | control (mode, posted head, posted tail, returned head,
//          | returned tail, each on its own cache line) | posted ring |
//          | returned ring | slots
#pragma once

#include <cstddef>
#include <cstdint>

namespace pktfiluser::bench {

constexpr uint32_t kRingEntries = 4096;  // as the library's rings
constexpr uint32_t kSlotSize = 2000;     // the library's class of small frames
constexpr uint32_t kSlots = 3072;
// Frames out and not yet back: below the slots either path has, so neither
// refuses one.
constexpr uint32_t kWindow = 2048;

// What the consumer serves: nothing yet, the library's rings, the bare one,
// its end, or the bare ring with the library's wake-up: a 4-byte integer
// written on a Unix stream socket after each descriptor returned.
enum Mode : uint32_t { kIdle = 0, kLibrary = 1, kBare = 2, kQuit = 3, kBareWake = 4 };

// The bare ring's wake-up socket, in the run's directory.
constexpr char kWakeSocket[] = "bare-wake";

struct BareDesc {
  uint32_t slot;
  uint32_t length;
};

struct alignas(64) Index {
  uint32_t value;
};

struct BareControl {
  Index mode;
  Index postedHead, postedTail, returnedHead, returnedTail;
};

struct BareSegment {
  BareControl control;
  BareDesc posted[kRingEntries];
  BareDesc returned[kRingEntries];
  alignas(64) uint8_t slots[kSlots][kSlotSize];
};

inline uint32_t Load(const Index& i) { return __atomic_load_n(&i.value, __ATOMIC_ACQUIRE); }
inline void Store(Index& i, uint32_t v) { __atomic_store_n(&i.value, v, __ATOMIC_RELEASE); }
inline uint32_t Next(uint32_t i) { return (i + 1) % kRingEntries; }

// The consumer's end of a run, in the child process.
int RunConsumer(const char* dir, int bareId);

}  // namespace pktfiluser::bench
