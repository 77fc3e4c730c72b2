// The exact (prefix, length) index kept beside an IPv4 route table's radix
// tree: the leaf the tree holds for a prefix under exactly that length,
// found in one or two probes instead of a descent of the tree. It holds
// what the tree holds, changed with every insert and delete that goes
// through GnrLpmAddRoute and GnrLpmDeleteRoute; when memory for it runs out
// it is given up and the tree answers until the table is empty again.
#pragma once

#include <cstdint>

#include "gnr_radix.h"

struct GnrExactSlot {
  uint64_t key;  // 0: free
  radix_node* leaf;
};

struct GnrExactIndex {
  GnrExactSlot* slot;  // null while empty
  uint32_t capacity;   // a power of two, or 0
  uint32_t count;
  bool off;            // given up: the tree alone answers
};

// Whether the index answers for its table.
inline bool GnrExactUsable(const GnrExactIndex* x) { return !x->off; }
// The leaf of prefix (host order, host bits clear) / len, or null.
radix_node* GnrExactFind(const GnrExactIndex* x, uint32_t prefix, uint32_t len);
// prefix / len now leads to leaf; false, the index unchanged, when it
// cannot grow.
bool GnrExactPut(GnrExactIndex* x, uint32_t prefix, uint32_t len, radix_node* leaf);
// prefix / len is gone; one that is not there is ignored.
void GnrExactErase(GnrExactIndex* x, uint32_t prefix, uint32_t len);
// Back to empty, its memory given back; `off` is left as it is.
void GnrExactClear(GnrExactIndex* x);
