// What a vertical wrote into a statistics store factory, by target id:
// named counters, counter vectors and error codes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "exporter/aggsvc/stores/stats_store_factory.h"
#include "exporter/aggsvc/stores/target_stats_store.h"

namespace ozn::exporter::testing {

// Empty counter sets, vectors and error sets leave no entry, so a test may read `named.empty()` as
// no named counter at all.
struct Collected {
  std::map<std::string, std::map<std::string, int64_t>> named;  // target -> counter -> value
  std::map<std::string, std::string> types;                     // target -> target type
  std::map<std::string, std::vector<int64_t>> vectors;
  std::map<std::string, std::set<int32_t>> errors;
};

// Reads both of the factory's maps, named counters from the first and vectors from the second, and
// joins the error codes of both under the target id. The target type is not part of the key, so
// one id under two types shares an entry.
inline Collected Collect(const StatsStoreFactoryImpl& factory) {
  Collected out;
  for (const auto& [key, coll] : *factory.CurStatsMap()) {
    for (const auto& [id, store] : *coll) {
      // Stores of another kind give null here and are passed over.
      const auto* map = dynamic_cast<const TargetStatsMap*>(store.get());
      if (map == nullptr) continue;
      out.types[id] = key.targetType;
      if (!map->statsMap->empty()) out.named[id].insert(map->statsMap->begin(), map->statsMap->end());
      if (!map->errorCodes->empty()) out.errors[id].insert(map->errorCodes->begin(), map->errorCodes->end());
    }
  }
  for (const auto& [key, coll] : *factory.CurStatsMapNew()) {
    for (const auto& [id, store] : *coll) {
      const auto* map = dynamic_cast<const TargetStatsMap*>(store.get());
      if (map == nullptr) continue;
      if (!map->statsVector->empty()) out.vectors[id] = *map->statsVector;
      if (!map->errorCodes->empty()) out.errors[id].insert(map->errorCodes->begin(), map->errorCodes->end());
    }
  }
  return out;
}

}  // namespace ozn::exporter::testing
