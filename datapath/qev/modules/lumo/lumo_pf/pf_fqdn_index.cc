#include "pf_fqdn_index.h"

#include "pf_fqdn.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr uint32_t kFirstSlots = 16;

// At most three slots in four are taken: probes stay within a line or two
// and always end at an empty slot, and the array stays small enough to
// stay in cache beside the entries.
bool Crowded(const pf_fqdn_index* index, uint32_t count) {
  return !index->slots || uint64_t(count) * 4 > (uint64_t(index->mask) + 1) * 3;
}

void Place(pf_fqdn_slot* slots, uint32_t mask, uint32_t hash, pf_fqdn_ip* ip) {
  uint32_t at = hash & mask;
  while (slots[at].ip) at = (at + 1) & mask;
  slots[at] = {hash, ip};
}

bool Grow(pf_fqdn_index* index) {
  uint64_t size = index->slots ? (uint64_t(index->mask) + 1) * 2 : kFirstSlots;
  if (size > (uint64_t(1) << 31)) return false;
  auto* slots = static_cast<pf_fqdn_slot*>(malloc(size * sizeof(pf_fqdn_slot), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!slots) return false;
  uint32_t mask = uint32_t(size - 1);
  if (index->slots) {
    for (uint32_t i = 0; i <= index->mask; ++i) {
      if (index->slots[i].ip) Place(slots, mask, index->slots[i].hash, index->slots[i].ip);
    }
    free(index->slots, M_IFMADDR);
  }
  index->slots = slots;
  index->mask = mask;
  return true;
}

}  // namespace

uint32_t pf_fqdn_index_hash(const pf_fqdn_ip* ip) {
  return pf_hash_bytes(&ip->addr, ip->af == PF_AF_INET ? 4 : sizeof ip->addr) ^ ip->af;
}

bool pf_fqdn_index_insert(pf_fqdn_index* index, pf_fqdn_ip* ip) {
  uint32_t count = index->count + 1;
  // A full array with no room to grow still takes entries while a slot
  // stays empty.
  if (Crowded(index, count) && !Grow(index) && (!index->slots || count > index->mask)) return false;
  Place(index->slots, index->mask, pf_fqdn_index_hash(ip), ip);
  index->count = count;
  return true;
}

void pf_fqdn_index_remove(pf_fqdn_index* index, pf_fqdn_ip* ip) {
  if (!index->slots) return;
  uint32_t mask = index->mask;
  uint32_t hole = pf_fqdn_index_hash(ip) & mask;
  while (index->slots[hole].ip && index->slots[hole].ip != ip) hole = (hole + 1) & mask;
  if (!index->slots[hole].ip) return;
  // Later slots of the run move back into the hole unless that would put
  // them before their home slot.
  for (uint32_t at = (hole + 1) & mask; index->slots[at].ip; at = (at + 1) & mask) {
    uint32_t home = index->slots[at].hash & mask;
    bool movable = hole <= at ? (home <= hole || home > at) : (home <= hole && home > at);
    if (movable) {
      index->slots[hole] = index->slots[at];
      hole = at;
    }
  }
  index->slots[hole] = {0, nullptr};
  index->count--;
}

void pf_fqdn_index_destroy(pf_fqdn_index* index) {
  free(index->slots, M_IFMADDR);
  *index = {nullptr, 0, 0};
}

}  // namespace lumo
