// Packed copy of a radix tree's internal nodes for the fast-path descent.
//
// Nodes are grouped in blocks of one cache line, each holding a subtree of
// up to three levels (slot j's children in slots 2j+1, 2j+2), so a descent
// reads one line per three levels instead of one scattered node per level.
#pragma once

#include <cstdint>

#include "radix.h"

namespace lumo {

// Bit picture of the two words of a node:
//   word[0]: 31..24 key bit tested | 23 | 22 has annotations | 21..0 left
//   word[1]: 31..24 zero           | 23 | 22 zero            | 21..0 right
// The key bit is counted from the tree's offset, most significant first:
// the descent tests it in the key's window held in registers instead of
// loading the key's byte at each level.  Bit 23 of a word marks its
// reference (21..0) as a leaf index rather than a node index.
struct radix_flat_node {
  uint32_t word[2];
};
static_assert(sizeof(radix_flat_node) == 8);

constexpr int kFlatBlockLevels = 3;
constexpr int kFlatBlockSlots = 1 << kFlatBlockLevels;  // the last one unused
constexpr uint32_t kFlatIndexMask = 0x3fffff;
constexpr uint32_t kFlatLeaf = 0x800000;
constexpr uint32_t kFlatHasMk = 0x400000;
// Bits a packed tree may test past its offset: a tree testing further
// is not packed.
constexpr int kFlatWindowBits = 128;

// A leaf as the descent ends on it.  A lone entry with a normal mask, the
// common case, is decided from here without reading its record's nodes.
constexpr int kFlatKeyBytes = 8;
struct radix_flat_leaf {
  radix_node* leaf;
  const uint8_t* key;  // the entry's own, prefetched for its user once stored
  int32_t bit;  // the leaf's bit_index, or kFlatChained: read the nodes
  uint8_t len;  // mask[0]
  uint8_t pad;
  uint16_t mask_bits;  // the mask's length, as a match reports it
  uint8_t bytes[kFlatKeyBytes];  // the key's bytes from the tree's offset to len
};
// Half a cache line, and the array starts on a line: a leaf is one read.
static_assert(sizeof(radix_flat_leaf) == 32);
constexpr int32_t kFlatChained = INT32_MIN;

struct radix_flat {
  radix_flat_node* node;  // cache-line aligned blocks
  radix_node** inner;     // tree node of each slot (its annotations)
  radix_flat_leaf* leaf;
  int window;  // key bytes from the offset the nodes test, at most 16
};

void rn_flat_free(radix_node_head* head);

}  // namespace lumo
