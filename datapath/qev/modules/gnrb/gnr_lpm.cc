// The flat IPv4 lookup table (see gnr_lpm.h): its root and blocks on the
// module heap, and a prefix's entries set on add and handed to its cover on
// delete. A prefix writes the entries of its range at the level where it
// ends and, through any block in that range, the block's entries that no
// longer prefix holds.
#include <cstring>

#include "gnr_lpm.h"
#include "ozn_heap.h"

extern hxk_HeapID gnrHeapID;

namespace {

constexpr uint32_t kRootEntries = 1u << kLpmRootBits;
constexpr uint32_t kNoBlock = ~0u;
constexpr uint32_t kCacheLine = 64;
constexpr uint32_t kBlockLevelLen = 32 - kLpmBlockBits;  // prefixes longer end in a second block
constexpr uint32_t kRootLevelLen = kLpmRootBits;         // prefixes longer end in a first block

void* Zalloc(uint64_t n) { return ozn_HeapZalignWithRA(gnrHeapID, n, kCacheLine, __builtin_return_address(0)); }
void Free(void* p) { ozn_HeapFree(gnrHeapID, p); }

uint64_t LeafEntry(radix_node* leaf, uint32_t len) {
  return leaf == nullptr ? 0 : reinterpret_cast<uintptr_t>(leaf) | (static_cast<uint64_t>(len) << kLpmLenShift);
}
int LenOf(uint64_t e) { return e == 0 ? -1 : static_cast<int>(e >> kLpmLenShift); }
uint32_t IndexOf(uint64_t e) { return static_cast<uint32_t>(e >> 1); }
uint64_t BlockEntry(uint32_t b) { return (static_cast<uint64_t>(b) << 1) | kLpmBlockFlag; }

GnrLpmSegment* SegmentOf(GnrLpm* t, uint32_t b) { return t->segment[b >> kLpmSegmentShift]; }
uint32_t SlotOf(uint32_t b) { return b & (kLpmSegmentBlocks - 1); }
uint64_t& Inherit(GnrLpm* t, uint32_t b) { return SegmentOf(t, b)->inherit[SlotOf(b)]; }
uint32_t& Refs(GnrLpm* t, uint32_t b) { return SegmentOf(t, b)->refs[SlotOf(b)]; }
uint64_t* Entries(GnrLpm* t, uint32_t b) { return SegmentOf(t, b)->entry[SlotOf(b)]; }

// At least n free blocks, so that an add never stops half made.
bool Reserve(GnrLpm* t, uint32_t n) {
  while (t->freeBlocks < n) {
    if (t->segments == kLpmMaxSegments) return false;
    auto* s = static_cast<GnrLpmSegment*>(Zalloc(sizeof(GnrLpmSegment)));
    if (s == nullptr) return false;
    uint32_t first = t->segments << kLpmSegmentShift;
    t->segment[t->segments++] = s;
    for (uint32_t i = kLpmSegmentBlocks; i-- > 0;) {
      s->entry[i][0] = t->freeBlock;
      t->freeBlock = first + i;
    }
    t->freeBlocks += kLpmSegmentBlocks;
  }
  return true;
}

// The block under *e, made from what *e held when it is a leaf (or none).
uint32_t BlockUnder(GnrLpm* t, uint64_t* e) {
  if (*e & kLpmBlockFlag) return IndexOf(*e);
  uint32_t b = t->freeBlock;
  uint64_t* entries = Entries(t, b);
  t->freeBlock = static_cast<uint32_t>(entries[0]);
  t->freeBlocks--;
  for (uint32_t i = 0; i < kLpmBlockEntries; ++i) entries[i] = *e;
  Inherit(t, b) = *e;
  Refs(t, b) = 0;
  *e = BlockEntry(b);
  return b;
}

void GiveBack(GnrLpm* t, uint64_t* e) {
  uint32_t b = IndexOf(*e);
  *e = Inherit(t, b);
  Entries(t, b)[0] = t->freeBlock;
  t->freeBlock = b;
  t->freeBlocks++;
}

// One entry in the range of a prefix of length len being added (v) or
// removed (old, replaced by v).
void Cover(GnrLpm* t, uint64_t* e, uint64_t v, int len) {
  if (!(*e & kLpmBlockFlag)) {
    if (LenOf(*e) <= len) *e = v;
    return;
  }
  uint32_t b = IndexOf(*e);
  if (LenOf(Inherit(t, b)) <= len) Inherit(t, b) = v;
  uint64_t* entries = Entries(t, b);
  for (uint32_t i = 0; i < kLpmBlockEntries; ++i) Cover(t, &entries[i], v, len);
}

void Uncover(GnrLpm* t, uint64_t* e, uint64_t old, uint64_t v) {
  if (!(*e & kLpmBlockFlag)) {
    if (*e == old) *e = v;
    return;
  }
  uint32_t b = IndexOf(*e);
  if (Inherit(t, b) == old) Inherit(t, b) = v;
  uint64_t* entries = Entries(t, b);
  for (uint32_t i = 0; i < kLpmBlockEntries; ++i) Uncover(t, &entries[i], old, v);
}

// Where a prefix ends: the first entry of its range and their count, and
// the entries above it that lead to its blocks (null where it needs none).
struct Place {
  uint64_t* first;
  uint32_t count;
  uint64_t* upper[2];
};

uint64_t* EntryOf(GnrLpm* t, uint64_t* above, uint32_t index) {
  return &Entries(t, IndexOf(*above))[index & (kLpmBlockEntries - 1)];
}

// For an add the blocks on the way are made and counted.
Place Locate(GnrLpm* t, uint32_t prefix, uint32_t len, bool adding) {
  Place p{&t->root[prefix >> kLpmRootBits], 1u << (kRootLevelLen - (len < kRootLevelLen ? len : kRootLevelLen)),
          {nullptr, nullptr}};
  if (len <= kRootLevelLen) return p;
  p.upper[0] = p.first;
  if (adding) Refs(t, BlockUnder(t, p.first))++;
  p.first = EntryOf(t, p.first, prefix >> kLpmBlockBits);
  if (len <= kBlockLevelLen) {
    p.count = 1u << (kBlockLevelLen - len);
    return p;
  }
  p.upper[1] = p.first;
  if (adding) Refs(t, BlockUnder(t, p.first))++;
  p.first = EntryOf(t, p.first, prefix);
  p.count = 1u << (32 - len);
  return p;
}

}  // namespace

GnrLpm* GnrLpmCreate() {
  auto* t = static_cast<GnrLpm*>(Zalloc(sizeof(GnrLpm)));
  if (t != nullptr) {
    t->freeBlock = kNoBlock;
    t->buildAt = kLpmBuildRoutes;
  }
  return t;
}

void GnrLpmFree(GnrLpm* t) {
  if (t == nullptr) return;
  GnrLpmDrop(t);
  GnrExactClear(&t->exact);
  Free(t);
}

bool GnrLpmBuild(GnrLpm* t) {
  if (t->root != nullptr) return true;
  t->segment = static_cast<GnrLpmSegment**>(Zalloc(kLpmMaxSegments * sizeof(GnrLpmSegment*)));
  t->root = static_cast<uint64_t*>(Zalloc(kRootEntries * sizeof(uint64_t)));
  if (t->segment == nullptr || t->root == nullptr) {
    GnrLpmDrop(t);
    return false;
  }
  return true;
}

void GnrLpmDrop(GnrLpm* t) {
  for (uint32_t i = 0; i < t->segments; ++i) Free(t->segment[i]);
  Free(t->segment);
  Free(t->root);
  t->segment = nullptr;
  t->root = nullptr;
  t->segments = 0;
  t->freeBlock = kNoBlock;
  t->freeBlocks = 0;
}

bool GnrLpmAdd(GnrLpm* t, uint32_t prefix, uint32_t len, radix_node* leaf) {
  // The leaf's address shares its entry with the length.
  if ((reinterpret_cast<uintptr_t>(leaf) & ~kLpmLeafMask) != 0 || (reinterpret_cast<uintptr_t>(leaf) & 1) != 0)
    return false;
  if (!Reserve(t, 2)) return false;
  Place p = Locate(t, prefix, len, true);
  uint64_t v = LeafEntry(leaf, len);
  for (uint32_t i = 0; i < p.count; ++i) Cover(t, &p.first[i], v, static_cast<int>(len));
  return true;
}

void GnrLpmRemove(GnrLpm* t, uint32_t prefix, uint32_t len, radix_node* leaf, radix_node* cover, uint32_t coverLen) {
  Place p = Locate(t, prefix, len, false);
  uint64_t old = LeafEntry(leaf, len), v = LeafEntry(cover, coverLen);
  for (uint32_t i = 0; i < p.count; ++i) Uncover(t, &p.first[i], old, v);
  // Deepest first: a block goes when no prefix ends in it or below it.
  for (int level = 1; level >= 0; --level) {
    uint64_t* above = p.upper[level];
    if (above != nullptr && --Refs(t, IndexOf(*above)) == 0) GiveBack(t, above);
  }
}
