// The entries of one key of an attribute table by value: a chained hash
// beside the key's tree, so a match's probe is one bucket instead of a
// descent with a value compare at each level.  Entries chain through their
// host-hash link, which attribute entries do not otherwise use.  It doubles
// when the count reaches half of it; a table that never got a bucket array
// is marked off and its probes descend the tree.
//
// Concurrency: none of its own; it changes where the key's tree changes.
// The all-zero value is an empty hash.
#pragma once

#include <cstdint>

namespace lumo {

struct pfr_kentry;

struct pfa_value_hash {
  pfr_kentry** buckets;
  uint32_t size;  // a power of two (0: none yet)
  uint32_t count;
  uint8_t off;  // an insert found no memory: the tree alone is whole

  // The entry whose value orders equal to `value`, or null.
  pfr_kentry* find(const uint8_t* value) const;
  void insert(pfr_kentry* ke);
  void remove(pfr_kentry* ke);
  // Forgets the entries (they stay where they are) and the buckets.
  void clear();

 private:
  bool Grow();
};

}  // namespace lumo
