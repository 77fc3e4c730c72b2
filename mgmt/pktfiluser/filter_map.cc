// The filter map and its C entry points.
#include "pktfiluser/filter_map.h"

#include <cstddef>

// These pin the layout the daemon reads. For example, state at 24 plus 17 bytes puts name at 41,
// 100 more put vmUuid at 141, and its end at 269 is padded to 272 for endpointType.
static_assert(offsetof(PktfilUserFilter, filter) == 8 && offsetof(PktfilUserFilter, device) == 16);
static_assert(offsetof(PktfilUserFilter, state) == 24 && offsetof(PktfilUserFilter, name) == 41);
static_assert(offsetof(PktfilUserFilter, vmUuid) == 141 && offsetof(PktfilUserFilter, endpointType) == 272);
static_assert(offsetof(PktfilUserFilter, vnicIndex) == 276 && offsetof(PktfilUserFilter, sequence) == 280);
static_assert(sizeof(PktfilUserFilter) == 288);

// Stores the pointer without owning it, so the context must be removed before it is freed.
void FilterMap::insertFilter(uint64_t key, PktfilUserFilter* context) {
  std::lock_guard lock(mutex_);
  filters_[key] = context;
}

void FilterMap::removeFilter(uint64_t key) {
  std::lock_guard lock(mutex_);
  filters_.erase(key);
}

// The lock covers the lookup only. The caller relies on the context staying alive while it uses
// the result.
PktfilUserFilter* FilterMap::getFilter(uint64_t key) {
  std::lock_guard lock(mutex_);
  auto it = filters_.find(key);
  return it == filters_.end() ? nullptr : it->second;
}

extern "C" {

// The caller owns the map and gives it back through destroy_filtermap.
FilterMap* get_filtermap(void) { return new FilterMap; }
void destroy_filtermap(FilterMap* map) { delete map; }
// The length is ignored because the key is already a number, not a run of bytes to hash.
void insert_filter(FilterMap* map, uint64_t key, size_t, PktfilUserFilter* context) {
  map->insertFilter(key, context);
}
void remove_filter(FilterMap* map, uint64_t key, size_t) { map->removeFilter(key); }
PktfilUserFilter* get_filter(FilterMap* map, uint64_t key) { return map->getFilter(key); }
// The address serves as its own hash, which matches KeyOf, so keys made either way agree.
uint64_t get_filter_hash(uint64_t address) { return address; }

}  // extern "C"
