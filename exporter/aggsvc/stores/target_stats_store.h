// The statistics of one target, as a vertical fills them during a pull:
// named counters, counters by position (-1 marks a position without a
// value) and error codes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "exporter/aggsvc/base/request_keys.h"
#include "exporter/aggsvc/stores/counter_pool.h"

namespace ozn::exporter {

enum StoreStatus : int32_t {
  STORE_OK = 0,
  STORE_ERROR_PRESENT = 5001,
  STORE_EMPTY_KEY = -3000,
  STORE_KEY_PRESENT = -3001,
  STORE_BAD_RANGE = -3007,
  STORE_BAD_VECTOR = -3008,
  STORE_NO_TARGET = -1006,
};

inline constexpr int64_t kNoValue = -1;

class ITargetStatsStore {
 public:
  virtual int32_t AddStat(const std::string& key, int64_t value, bool accumulate) = 0;
  virtual int32_t AddStats(const std::vector<int64_t>& values, bool accumulate) = 0;
  virtual int32_t AddError(int32_t code) = 0;
  virtual void ClearErrors() {}
  virtual size_t GetErrorCount() const { return 0; }
  virtual ~ITargetStatsStore() = default;
};

// A target's named counters, on the store's own pool.
using CounterMap = std::pmr::unordered_map<std::string, int64_t>;

class TargetStatsMap : public ITargetStatsStore {
  // Everything a store holds, in one allocation; the members below alias it.
  struct Parts {
    CounterPool pool;
    CounterMap map{&pool};
    std::vector<int64_t> vector;
    std::set<int32_t> errors;
    // Dropping the map walks its nodes: all of them are asked for at once.
    ~Parts() { pool.Prefetch(); }
  };
  const std::shared_ptr<Parts> parts = std::make_shared<Parts>();

 public:
  int32_t AddStat(const std::string& key, int64_t value, bool accumulate) override;
  int32_t AddStats(const std::vector<int64_t>& values, bool accumulate) override;
  int32_t AddError(int32_t code) override;
  void ClearErrors() override { errorCodes->clear(); }
  size_t GetErrorCount() const override { return errorCodes->size(); }
  // Ask the caches for what a walk over the named counters reads first: the
  // parts, then (once they have arrived) the counters.
  void PrefetchParts() const { __builtin_prefetch(parts.get()); }
  void PrefetchCounters() const { parts->pool.Prefetch(); }

  // Read directly by the response encoders.
  const std::shared_ptr<CounterMap> statsMap{parts, &parts->map};
  const std::shared_ptr<std::vector<int64_t>> statsVector{parts, &parts->vector};
  const std::shared_ptr<std::set<int32_t>> errorCodes{parts, &parts->errors};
};

// The targets of one collection, by target id.
using TargetStoreColl = std::unordered_map<std::string, std::shared_ptr<ITargetStatsStore>>;
using StatsCollMap =
    std::unordered_map<TargetMetaData, std::shared_ptr<TargetStoreColl>, TargetMetaDataHash, TargetMetaDataEq>;
using StatsCollMapNew = std::unordered_map<TargetMetaDataNew, std::shared_ptr<TargetStoreColl>,
                                           TargetMetaDataHashNew, TargetMetaDataEqNew>;

}  // namespace ozn::exporter
