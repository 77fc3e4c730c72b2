// The exact index (see gnr_exact.h): open addressing with linear probing on
// the module heap, at most half full, deletes closing their gap by moving
// later entries of the run back so that no probe ever meets a hole.
#include "gnr_exact.h"

#include <cstring>

#include "ozn_heap.h"

extern hxk_HeapID gnrHeapID;

namespace {

constexpr uint32_t kFirstCapacity = 1024;
constexpr uint32_t kCacheLine = 64;

// The length is kept one up so that no key is 0.
uint64_t KeyOf(uint32_t prefix, uint32_t len) { return (uint64_t{prefix} << 8) | (len + 1); }

uint32_t Home(uint64_t key, uint32_t capacity) {
  // Fibonacci hashing: the prefixes of a table differ mostly in their middle
  // bits, which the multiply carries up to the top.
  return static_cast<uint32_t>((key * 0x9e3779b97f4a7c15ull) >> 32) & (capacity - 1);
}

GnrExactSlot* NewSlots(uint32_t capacity) {
  return static_cast<GnrExactSlot*>(ozn_HeapZalignWithRA(gnrHeapID, uint64_t{capacity} * sizeof(GnrExactSlot),
                                                         kCacheLine, __builtin_return_address(0)));
}

void Place(GnrExactSlot* slots, uint32_t capacity, uint64_t key, radix_node* leaf) {
  uint32_t i = Home(key, capacity);
  while (slots[i].key != 0 && slots[i].key != key) i = (i + 1) & (capacity - 1);
  slots[i] = {key, leaf};
}

bool Grow(GnrExactIndex* x) {
  uint32_t capacity = x->capacity == 0 ? kFirstCapacity : 2 * x->capacity;
  if (capacity == 0) return false;
  GnrExactSlot* slots = NewSlots(capacity);
  if (slots == nullptr) return false;
  for (uint32_t i = 0; i < x->capacity; ++i)
    if (x->slot[i].key != 0) Place(slots, capacity, x->slot[i].key, x->slot[i].leaf);
  ozn_HeapFree(gnrHeapID, x->slot);
  x->slot = slots;
  x->capacity = capacity;
  return true;
}

}  // namespace

radix_node* GnrExactFind(const GnrExactIndex* x, uint32_t prefix, uint32_t len) {
  if (x->count == 0) return nullptr;
  const uint64_t key = KeyOf(prefix, len);
  for (uint32_t i = Home(key, x->capacity);; i = (i + 1) & (x->capacity - 1)) {
    if (x->slot[i].key == key) return x->slot[i].leaf;
    if (x->slot[i].key == 0) return nullptr;
  }
}

bool GnrExactPut(GnrExactIndex* x, uint32_t prefix, uint32_t len, radix_node* leaf) {
  if (2 * (uint64_t{x->count} + 1) > x->capacity && !Grow(x)) return false;
  const uint64_t key = KeyOf(prefix, len);
  uint32_t i = Home(key, x->capacity);
  while (x->slot[i].key != 0 && x->slot[i].key != key) i = (i + 1) & (x->capacity - 1);
  if (x->slot[i].key == 0) x->count++;
  x->slot[i] = {key, leaf};
  return true;
}

void GnrExactErase(GnrExactIndex* x, uint32_t prefix, uint32_t len) {
  if (x->count == 0) return;
  const uint32_t mask = x->capacity - 1;
  const uint64_t key = KeyOf(prefix, len);
  uint32_t hole = Home(key, x->capacity);
  while (x->slot[hole].key != key) {
    if (x->slot[hole].key == 0) return;
    hole = (hole + 1) & mask;
  }
  // An entry after the hole moves into it unless its home lies in the
  // stretch between the hole and itself (it would then be found no more).
  for (uint32_t j = (hole + 1) & mask; x->slot[j].key != 0; j = (j + 1) & mask) {
    const uint32_t home = Home(x->slot[j].key, x->capacity);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      x->slot[hole] = x->slot[j];
      hole = j;
    }
  }
  x->slot[hole] = {0, nullptr};
  x->count--;
}

void GnrExactClear(GnrExactIndex* x) {
  ozn_HeapFree(gnrHeapID, x->slot);
  x->slot = nullptr;
  x->capacity = 0;
  x->count = 0;
}
