// What the stores' walks over a collection of targets share: the store as
// the map it almost always is, and the fetches that keep a walk from
// waiting on memory. A pull's collections are far larger than the caches,
// and a walk reads each target through a chain of pointers.
#pragma once

#include <typeinfo>

#include "exporter/aggsvc/stores/target_stats_store.h"

namespace ozn::exporter {

// The exact-type test is a pointer compare where a dynamic_cast walks the
// class graph.
inline TargetStatsMap* AsStatsMap(ITargetStatsStore* store) {
  if (typeid(*store) == typeid(TargetStatsMap)) return static_cast<TargetStatsMap*>(store);
  return dynamic_cast<TargetStatsMap*>(store);
}

// A target is read through its collection node, its store, the store's
// parts and its counters, each reached through the one before: this fetches
// each of them a target earlier than the next, from `at` (the target after
// the one being worked on) on, so none is waited for.
template <typename Iterator, typename End>
void PrefetchAhead(Iterator at, End end) {
  if (at == end) return;
  if (auto* map = at->second ? AsStatsMap(at->second.get()) : nullptr) map->PrefetchCounters();
  if (++at == end) return;
  if (auto* map = at->second ? AsStatsMap(at->second.get()) : nullptr) map->PrefetchParts();
  if (++at == end) return;
  __builtin_prefetch(at->second.get());
  if (++at == end) return;
  __builtin_prefetch(&*at);
}

}  // namespace ozn::exporter
