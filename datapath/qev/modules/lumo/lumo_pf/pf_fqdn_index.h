// A machine's index of its resolved addresses for the packet path: open
// addressing over slots of a hash and an entry, probed linearly, so that a
// look-up reads one line of slots and then the one entry it finds.
//
// Concurrency: none inside.  Changes are made under the task lock held for
// writing, which keeps every reader out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo {

struct pf_fqdn_ip;

struct pf_fqdn_slot {
  uint32_t hash;
  pf_fqdn_ip* ip;  // none: an empty slot
};

struct pf_fqdn_index {
  pf_fqdn_slot* slots;  // none until the first entry
  uint32_t mask;
  uint32_t count;
};

uint32_t pf_fqdn_index_hash(const pf_fqdn_ip* ip);
// false when the entry could not be given a slot (no memory); the index is
// then as it was.
bool pf_fqdn_index_insert(pf_fqdn_index* index, pf_fqdn_ip* ip);
void pf_fqdn_index_remove(pf_fqdn_index* index, pf_fqdn_ip* ip);
void pf_fqdn_index_destroy(pf_fqdn_index* index);

// The entry `same` accepts among those of the hash, or none.
template <class Same>
inline pf_fqdn_ip* pf_fqdn_index_find(const pf_fqdn_index* index, uint32_t hash, Same same) {
  if (!index->slots) return nullptr;
  for (uint32_t at = hash & index->mask;; at = (at + 1) & index->mask) {
    const pf_fqdn_slot& s = index->slots[at];
    if (!s.ip) return nullptr;
    if (s.hash == hash && same(s.ip)) return s.ip;
  }
}

}  // namespace lumo
