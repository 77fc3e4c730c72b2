/*
 * Fills one target's store and answers each call with a status; a refused call logs and leaves the
 * stored values as they were. The accumulate flag differs between the two kinds of counter:
 * without it a name already present is refused, while a vector already present is replaced.
 */
#include "exporter/aggsvc/stores/target_stats_store.h"

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

int32_t TargetStatsMap::AddStat(const std::string& key, int64_t value, bool accumulate) {
  if (key.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Stat Key cannot be empty");
    return STORE_EMPTY_KEY;
  }
  // One hash of the name whether it is new or not.
  auto [it, added] = statsMap->try_emplace(key, value);
  // try_emplace leaves a present value alone, so the refusal below needs no undo.
  if (!added) {
    if (!accumulate) {
      AGG_LOG(OZN_ERROR).tag("errorCode:MPA10069").put("Statistic %s already inserted with value %ld", key.c_str(),
                                                       long(it->second));
      return STORE_KEY_PRESENT;
    }
    it->second += value;
    return STORE_OK;
  }
  AGG_LOG(OZN_DEBUG).put("Inserted new valid statkey,value: (%s, %ld)", key.c_str(), long(value));
  return STORE_OK;
}

int32_t TargetStatsMap::AddStats(const std::vector<int64_t>& values, bool accumulate) {
  if (values.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Cannot add empty stats vector");
    return STORE_BAD_VECTOR;
  }
  if (!accumulate || statsVector->empty()) {
    *statsVector = values;
    return STORE_OK;
  }
  // Checked before the loop writes anything, so a mismatch cannot leave a half-added vector.
  if (statsVector->size() != values.size()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("input vector size is not equal to the existing vector size");
    return STORE_BAD_VECTOR;
  }
  // Positions without a value must stay out of the sum: {1, -1, 3} plus {1, 2, -1} gives {2, 2,
  // 3}.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == kNoValue) continue;
    int64_t& stored = (*statsVector)[i];
    stored = stored == kNoValue ? values[i] : stored + values[i];
  }
  return STORE_OK;
}

int32_t TargetStatsMap::AddError(int32_t code) {
  if (!errorCodes->insert(code).second) {
    AGG_LOG(OZN_WARNING).put("Error code %d is already inserted, ignoring it", code);
    return STORE_ERROR_PRESENT;
  }
  return STORE_OK;
}

}  // namespace ozn::exporter
