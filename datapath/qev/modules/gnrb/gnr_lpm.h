// The flat IPv4 lookup table kept beside a route table's radix tree, so that
// forwarding finds the longest prefix in at most three loads:
//
//   address bits  31 ........ 16 | 15 .... 8 | 7 ..... 0
//                 root (65,536)  | block 256 | block 256
//
// Each entry holds the leaf of the longest prefix covering it, with that
// prefix's length, or the index of the 256-entry block of the next 8 bits
// (made for prefixes longer than 16 or 24 bits, given back when its last
// such prefix goes). The tree stays the table of record: every insert and
// delete goes through GnrLpmAddRoute and GnrLpmDeleteRoute under the radix
// update lock and the owner's write lock, and lookups run under the owner's
// read lock, as the tree's do. A table of few routes has no entries at all
// and its lookups stay on the tree; so does one whose entries could not be
// made (memory), until it has grown to twice that size.
#pragma once

#include <cstdint>

#include "gnr_exact.h"
#include "gnr_radix.h"

constexpr int kLpmRootBits = 16;
constexpr int kLpmBlockBits = 8;
constexpr uint32_t kLpmBlockEntries = 1u << kLpmBlockBits;
constexpr int kLpmSegmentShift = 9;  // blocks per segment, as a power of two
constexpr uint32_t kLpmSegmentBlocks = 1u << kLpmSegmentShift;
constexpr uint32_t kLpmMaxSegments = 4096;
// Below this many routes the tree alone answers.
constexpr uint32_t kLpmBuildRoutes = 128;

// Entry: 0 none; bit 0 set: (block index << 1) | 1; else the leaf's
// address with the prefix length in the top byte.
constexpr uint64_t kLpmBlockFlag = 1;
constexpr int kLpmLenShift = 56;
constexpr uint64_t kLpmLeafMask = (uint64_t{1} << kLpmLenShift) - 1;

struct GnrLpmSegment {
  uint64_t entry[kLpmSegmentBlocks][kLpmBlockEntries];
  uint64_t inherit[kLpmSegmentBlocks];  // what the entry above held: prefixes no longer than it
  uint32_t refs[kLpmSegmentBlocks];     // prefixes that end in the block or below it
};

struct GnrLpm {
  uint64_t* root;              // null while the tree alone answers
  GnrLpmSegment** segment;     // kLpmMaxSegments slots
  uint32_t segments;
  uint32_t freeBlock;          // free list through entry[0]; kLpmNoBlock at its end
  uint32_t freeBlocks;
  uint32_t routes;             // the tree's, counted whether the entries exist or not
  uint32_t buildAt;            // route count at which the entries are made
  uint32_t perLen[33];         // routes of each prefix length
  GnrExactIndex exact;         // kept whether the entries exist or not
};

inline uint64_t* GnrLpmBlock(const GnrLpm* t, uint64_t e) {
  uint32_t b = static_cast<uint32_t>(e >> 1);
  return t->segment[b >> kLpmSegmentShift]->entry[b & (kLpmSegmentBlocks - 1)];
}

// The leaf of the longest prefix covering the address (host order), or
// null. Only for a table whose entries exist.
inline radix_node* GnrLpmMatch(const GnrLpm* t, uint32_t addr) {
  uint64_t e = t->root[addr >> kLpmRootBits];
  if (e & kLpmBlockFlag) {
    e = GnrLpmBlock(t, e)[(addr >> kLpmBlockBits) & (kLpmBlockEntries - 1)];
    if (e & kLpmBlockFlag) e = GnrLpmBlock(t, e)[addr & (kLpmBlockEntries - 1)];
  }
  return reinterpret_cast<radix_node*>(e & kLpmLeafMask);
}

// Gives an IPv4 head (offset 32) a table; 0 when memory runs out.
int GnrLpmAttach(radix_node_head* head);
// The head's table and all its blocks; a head without one is left alone.
void GnrLpmDetach(radix_node_head* head);
// rn_addroute and rn_delete with {8, 0, 0, 0, address} records, the head's
// table (if any) kept in step.
radix_node* GnrLpmAddRoute(const void* key, const void* mask, radix_node_head* head, radix_node nodes[2]);
radix_node* GnrLpmDeleteRoute(const void* key, const void* mask, radix_node_head* head);
// The longest-prefix match of the address (network order), by the table
// when its entries exist, else by the tree; never a radix end node.
radix_node* GnrLpmFind(uint32_t addrNet, radix_node_head* head);
// rn_lookup_exact of {prefix, mask of len} (network order, host bits clear,
// len below 32), by the exact index where the head has a usable one; never
// a radix end node.
radix_node* GnrLpmFindExact(uint32_t prefixNet, uint32_t len, radix_node_head* head);

// The table itself, for the functions above and the tests.
GnrLpm* GnrLpmCreate();
void GnrLpmFree(GnrLpm* t);
// Makes the empty root; false when memory runs out.
bool GnrLpmBuild(GnrLpm* t);
// Back to no entries: the tree alone answers.
void GnrLpmDrop(GnrLpm* t);
// prefix (host order, host bits clear) / len now leads to leaf; false,
// the table unchanged, when a block cannot be made.
bool GnrLpmAdd(GnrLpm* t, uint32_t prefix, uint32_t len, radix_node* leaf);
// prefix / len (which led to leaf) is gone: its entries go to cover, the
// longest remaining prefix shorter than len that covers it (null: none).
void GnrLpmRemove(GnrLpm* t, uint32_t prefix, uint32_t len, radix_node* leaf, radix_node* cover, uint32_t coverLen);
