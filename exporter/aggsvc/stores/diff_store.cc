/*
 * Turns absolute counters into growth since a baseline. Callers fill the current collections,
 * EncodeResponse compares them with the previous ones by type, then target, then counter, and
 * UpdatePrevious makes the current ones the next baseline. The comparison also writes to both
 * sides: types and targets seen for the first time are entered in the previous collections, and
 * gaps in the current ones are filled from the previous. A known counter's baseline stays put
 * until UpdatePrevious, so encoding again before that measures from the same values. The methods
 * here take no lock.
 */
#include "exporter/aggsvc/stores/diff_store.h"

#include <iterator>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/stores/error_store.h"
#include "exporter/aggsvc/stores/response_ids.h"
#include "exporter/aggsvc/stores/store_walk.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {

namespace {
constexpr const char* kErrDiff = "errorCode:MPA10039";
constexpr const char* kErrArgs = "errorCode:MPA10040";
constexpr const char* kErrNoPrev = "errorCode:MPA10037";
constexpr const char* kErrNoCur = "errorCode:MPA10038";

// The entry of `name` found through its bucket, or null: on a map of a
// target's few names the library's find compares with each in turn.
template <typename Map>
typename Map::value_type* FindInBucket(Map& map, const typename Map::key_type& name) {
  const size_t bucket = map.bucket(name);
  for (auto it = map.begin(bucket); it != map.end(bucket); ++it) {
    if (it->first == name) return &*it;
  }
  return nullptr;
}

}  // namespace

DiffStoreFactoryImpl::DiffStoreFactoryImpl(bool baseline_new_targets) : baselineNewTargets(baseline_new_targets) {
  ResetAll();
}

// Sets only the current side; the next UpdatePrevious turns these maps into the baseline.
DiffStoreFactoryImpl::DiffStoreFactoryImpl(std::shared_ptr<StatsCollMap> cur, std::shared_ptr<StatsCollMapNew> cur_new,
                                           bool baseline_new_targets)
    : baselineNewTargets(baseline_new_targets) {
  if (!cur) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10035").put("StatsMap provided for current is NULL, creating a new one");
    cur = std::make_shared<StatsCollMap>();
  }
  if (!cur_new) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10035").put("StatsMapNew provided for current is NULL, creating a new one");
    cur_new = std::make_shared<StatsCollMapNew>();
  }
  // The maps are shared with the caller, not copied, so entries added through the caller's pointer
  // still count in the next diff.
  curStatsMap = std::move(cur);
  curStatsMapNew = std::move(cur_new);
}

// Forgets the baseline as well, so afterwards each target counts as seen for the first time.
void DiffStoreFactoryImpl::ResetAll() {
  retiredStatsMap.reset();
  retiredStatsMapNew.reset();
  prevStatsMap = std::make_shared<StatsCollMap>();
  prevStatsMapNew = std::make_shared<StatsCollMapNew>();
  curStatsMap = std::make_shared<StatsCollMap>();
  curStatsMapNew = std::make_shared<StatsCollMapNew>();
}

void DiffStoreFactoryImpl::ResetCurrent() {
  AGG_LOG(OZN_DEBUG).put("Diff: Resetting current type stats collection");
  // New maps instead of clear(): after UpdatePrevious the old ones are the baseline, and clearing
  // them would empty it.
  curStatsMap = std::make_shared<StatsCollMap>();
  curStatsMapNew = std::make_shared<StatsCollMapNew>();
  // Error marks hold for one round of collection, so they start afresh with the maps.
  errorStore = std::make_shared<ErrorStoreImpl>(this);
}

void DiffStoreFactoryImpl::UpdatePrevious() {
  AGG_LOG(OZN_DEBUG).put("Diff: Update previous with current type sats collection");
  // The old baseline is parked, not destroyed here, and is released at the end of the next
  // EncodeResponse. ResetCurrent has to follow, or both sides would be the same maps and no growth
  // would ever show.
  retiredStatsMap = std::exchange(prevStatsMap, curStatsMap);
  retiredStatsMapNew = std::exchange(prevStatsMapNew, curStatsMapNew);
  ResetCurrent();
}

// Fails only without an output message or when one side has neither of its maps. A type or target
// that cannot be compared is left out of the response and the result is still true.
bool DiffStoreFactoryImpl::EncodeResponse(StatsResponseMsg* out) {
  if (out == nullptr) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10036").put("StatsResponseMsg out ptr is Null");
    return false;
  }
  if (!prevStatsMap && !prevStatsMapNew) {
    AGG_LOG(OZN_ERROR).tag(kErrNoPrev).put("Previous Statistic store is Null");
    return false;
  }
  if (!curStatsMap && !curStatsMapNew) {
    AGG_LOG(OZN_ERROR).tag(kErrNoCur).put("Current Statistic store is Null");
    return false;
  }
  if (curStatsMap && prevStatsMap) {
    DiffCollections<TargetMetaData>(*curStatsMap, *prevStatsMap, out,
                                    [](const TargetMetaData& key, TargetTypeStatsMsg* msg) {
                                      if (!key.parentType.empty()) msg->set_parent_type(key.parentType);
                                      if (!key.parentId.empty()) SetUuidOrStringId(key.parentId, msg->mutable_parent_id());
                                      msg->set_target_type(key.targetType);
                                    });
  }
  if (curStatsMapNew && prevStatsMapNew) {
    DiffCollections<TargetMetaDataNew>(*curStatsMapNew, *prevStatsMapNew, out,
                                       [](const TargetMetaDataNew& key, TargetTypeStatsMsg* msg) {
                                         if (!key.parentId.empty()) SetUuidOrStringId(key.parentId, msg->mutable_parent_id());
                                         msg->set_stat_type(key.statType);
                                       });
  }
  out->set_stats_collected_timestamp(GetCurrentTimeMs());
  LogEncodedResponse(*out);
  retiredStatsMap.reset();
  retiredStatsMapNew.reset();
  return true;
}

// One walk over the current collections of one key kind, then the previous
// collections that did not report: kept when marked for error, else left to
// fall out at the next UpdatePrevious.
template <typename Key, typename Map, typename Fill>
void DiffStoreFactoryImpl::DiffCollections(Map& cur_map, Map& prev_map, StatsResponseMsg* out, Fill fill) {
  // Holds addresses of keys inside prev_map, so that map must keep its keys in place while
  // try_emplace adds to it.
  std::unordered_set<const Key*> visited;
  for (const auto& [key, cur_coll] : cur_map) {
    // A new type is entered with the current collection itself, so both sides share the same
    // values. first_seen tells Growth not to subtract them from themselves.
    auto [prev_it, first_seen] = prev_map.try_emplace(key, cur_coll);
    visited.insert(&prev_it->first);
    std::string text = key.ToString();
    TargetTypeStatsMsg* msg = out->add_target_type_stats();
    AGG_LOG(OZN_DEBUG).put("=== Start diffing for targets of type [%s] ====", text.c_str());
    if (!DiffTargetTypeStats(prev_it->second, cur_coll, msg, first_seen)) {
      AGG_LOG(OZN_ERROR).tag(kErrDiff).put("Diffing for targets of type [%s] failed.", text.c_str());
      // The message was added before its content was known, so a failed or empty one is taken off
      // the end again.
      out->mutable_target_type_stats()->RemoveLast();
    } else if (msg->target_stats_size() == 0) {
      out->mutable_target_type_stats()->RemoveLast();
    } else {
      fill(key, msg);
    }
    AGG_LOG(OZN_DEBUG).put("=== Finish diffing for targets of type [%s] ===", text.c_str());
  }
  // The visited keys are all keys of prev_map, so equal counts mean that none is missing: 3
  // visited of 4 leaves one to look at.
  if (visited.size() == prev_map.size()) {
    AGG_LOG(OZN_DEBUG).put("All targets reported previously were reported in the current callback");
    return;
  }
  for (const auto& [key, prev_coll] : prev_map) {
    if (visited.count(&key) != 0) continue;
    std::string text = key.ToString();
    if (errorStore->IsMarkedForError(key)) {
      AGG_LOG(OZN_DEBUG).put(
          "Target [%s] was not added to current stats but an error was found for it, assuming it is still in the "
          "system. Copying previous stats to current stats",
          text.c_str());
      // Carries the baseline over the next UpdatePrevious; otherwise the target would count as new
      // when it reports again. The loop walks prev_map, so adding to cur_map does not disturb it.
      cur_map.emplace(key, prev_coll);
    } else {
      AGG_LOG(OZN_DEBUG).put("Target [%s] is not reported nor marked for error, assuming it is removed from the system",
                             text.c_str());
    }
  }
}

// For a type seen for the first time, `prev` and `cur` are the same collection. The walk then
// stays in step to the end, and nothing is inserted into the collection being walked.
bool DiffStoreFactoryImpl::DiffTargetTypeStats(const std::shared_ptr<TargetStoreColl>& prev,
                                               const std::shared_ptr<TargetStoreColl>& cur, TargetTypeStatsMsg* out,
                                               bool type_first_seen) {
  if (!prev || !cur || out == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrArgs).put("Input arg(s) Null");
    return false;
  }
  out->mutable_target_stats()->Reserve(int(cur->size()));
  // Both collections were filled in the same order, so they mostly list
  // their targets alike: walked side by side, a target is hashed and looked
  // up only where they part. An addition may rehash, so the walk stops then.
  auto step = prev->begin();
  bool in_step = true;
  for (auto cur_it = cur->begin(); cur_it != cur->end(); ++cur_it) {
    const auto& [target_id, cur_store] = *cur_it;
    TargetStoreColl::iterator prev_it;
    bool target_new = false;
    if (in_step && step != prev->end() && step->first == target_id) {
      prev_it = step++;
    } else {
      // A target already known costs no new node.
      std::tie(prev_it, target_new) = prev->try_emplace(target_id, cur_store);
      if (target_new) {
        in_step = false;
      } else if (in_step) {
        // Resumes behind the match: with A, B, C before and A, C now, the step waits at B, C is
        // looked up, and the step moves past C.
        step = std::next(prev_it);
      }
    }
    if (target_new) {
      AGG_LOG(OZN_DEBUG).put("New target stats added, target:[%s]", target_id.c_str());
      AGG_LOG(OZN_DEBUG).put(
          "New stats of target [%s] added to previous stats store, so we track it in case response is lost and we "
          "dont flip prev with current stats",
          target_id.c_str());
    }
    PrefetchAhead(std::next(cur_it), cur->cend());
    if (in_step) PrefetchAhead(step, prev->cend());
    // In both cases the previous store is the current one, so there is no earlier value to
    // subtract.
    bool first_seen = target_new || type_first_seen;
    TargetStatsMsg* msg = out->add_target_stats();
    AGG_LOG(OZN_DEBUG).put("===== Start diff calculation for targetId [%s]=====", target_id.c_str());
    if (!DiffTargetStats(prev_it->second, cur_store, msg, first_seen)) {
      AGG_LOG(OZN_ERROR).tag(kErrDiff).put("Diffing TargetStore of target [%s] failed.", target_id.c_str());
      out->mutable_target_stats()->RemoveLast();
    } else if (msg->stats_size() == 0 && msg->error_code_size() == 0) {
      // Error codes alone are enough to keep a target's message; it goes only when there is
      // neither growth nor a code.
      out->mutable_target_stats()->RemoveLast();
      AGG_LOG(OZN_DEBUG).put("No new data for target [%s], will not send a protobuf message", target_id.c_str());
    } else {
      SetUuidOrStringId(target_id, msg->mutable_target_id());
      AGG_LOG(OZN_DEBUG).put("Sending delta msg for target [%s].", target_id.c_str());
    }
    AGG_LOG(OZN_DEBUG).put("===== Finish diff calculation for targetId [%s]=====", target_id.c_str());
  }
  // Still true when single targets failed: their messages were removed above, and the other
  // targets of the type are sent.
  return true;
}

bool DiffStoreFactoryImpl::DiffTargetStats(const std::shared_ptr<ITargetStatsStore>& prev_store,
                                           const std::shared_ptr<ITargetStatsStore>& cur_store, TargetStatsMsg* out,
                                           bool first_seen) {
  if (!prev_store || !cur_store || out == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrArgs).put("Input arg(s) Null");
    return false;
  }
  auto* prev = AsStatsMap(prev_store.get());
  if (prev == nullptr) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10041").put("Unable to get child class ptr for prev TargetMap");
    return false;
  }
  auto* cur = AsStatsMap(cur_store.get());
  if (cur == nullptr) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10041").put("Unable to get child class ptr for cur TargetMap");
    return false;
  }
  if (!prev->statsMap->empty() && !cur->statsMap->empty()) DiffNamed(*prev, *cur, out, first_seen);
  // Only this part decides the result, as the named part cannot fail. On false the caller removes
  // the whole message, including named growth already added.
  return DiffIndexed(*prev, *cur, out, first_seen);
}

void DiffStoreFactoryImpl::DiffNamed(TargetStatsMap& prev, TargetStatsMap& cur, TargetStatsMsg* out,
                                     bool first_seen) {
  auto& cur_map = *cur.statsMap;
  if (prev.statsMap->size() != cur_map.size()) {
    AGG_LOG(OZN_WARNING).put("Previous and Current have different stats count");
  }
  out->mutable_stats()->Reserve(int(cur_map.size()));
  // A vertical adds the same names in the same order at every pull, so both
  // maps mostly list them alike: they are walked side by side and a name is
  // looked up only where they part, or once an addition may have rehashed.
  auto step = cur_map.begin();
  bool in_step = true;
  for (const auto& [name, prev_value] : *prev.statsMap) {
    std::pair<const std::string, int64_t>* found = nullptr;
    if (in_step && step != cur_map.end() && step->first == name) {
      found = &*step++;
    } else {
      // The step does not move here; it waits until the previous map reaches its name. With a, b,
      // c before and a, c, b now, only b is looked up.
      found = FindInBucket(cur_map, name);
    }
    if (found == nullptr) {
      AGG_LOG(OZN_DEBUG).put("Stat [%s] is not present in current map, copying from previous map.", name.c_str());
      // Keeps the last known value as the next baseline: 500 before, missing now and 520 at the
      // next pull gives 20 after an UpdatePrevious in between.
      cur_map.try_emplace(name, prev_value);
      in_step = false;
      continue;
    }
    // The index -1 tells Growth to use the name in its log lines. The result can be negative when
    // the counter itself is, hence the test for more than 0.
    int64_t delta = Growth(prev_value, found->second, first_seen, name, -1);
    if (delta > 0) {
      auto* counter = out->add_stats();
      counter->set_counter(name);
      // A double holds whole numbers exactly up to 2^53.
      counter->set_value(double(delta));
    }
  }
  if (cur.GetErrorCount() != 0) {
    for (int32_t code : *cur.errorCodes) out->add_error_code(code);
    AGG_LOG(OZN_DEBUG).put("Added [%zd] errors", ssize_t(cur.GetErrorCount()));
  }
}

bool DiffStoreFactoryImpl::DiffIndexed(TargetStatsMap& prev, TargetStatsMap& cur, TargetStatsMsg* out,
                                       bool first_seen) {
  auto& prev_vec = *prev.statsVector;
  auto& cur_vec = *cur.statsVector;
  // A target without indexed counters on one side is no error; there is just nothing to compare.
  if (prev_vec.empty() || cur_vec.empty()) return true;
  // Counters are paired by position alone, so vectors of different length could match one counter
  // with another.
  if (prev_vec.size() != cur_vec.size()) {
    AGG_LOG(OZN_ERROR).tag(kErrArgs).put("Previous Stats size and Current Stats size are not same");
    return false;
  }
  for (size_t i = 0; i < cur_vec.size(); ++i) {
    int32_t index = int32_t(i);
    // A negative entry means not collected. It takes the old value, so 70 before and -1 now leaves
    // 70, and 75 at a later pull counts as 5.
    if (cur_vec[i] < 0) {
      AGG_LOG(OZN_DEBUG).put("Stat [idx %d] is not present in current map, copying from previous map.", index);
      cur_vec[i] = prev_vec[i];
      continue;
    }
    int64_t delta = Growth(prev_vec[i], cur_vec[i], first_seen, {}, index);
    if (delta > 0) {
      auto* counter = out->add_stats();
      // The position in the vector is the counter's only identity in the message, and the value
      // stays a 64-bit integer here.
      counter->set_counter_index(index);
      counter->set_counter_value(delta);
    }
  }
  return true;
}

int64_t DiffStoreFactoryImpl::Growth(int64_t prev, int64_t cur, bool first_seen, std::string_view name,
                                     int32_t index) const {
  // Named only for a line that is written: most pulls write none.
  auto label = [&] { return index < 0 ? std::string(name) : "idx " + std::to_string(index); };
  // With this setting the first value only sets the starting point: 1000 reports nothing, and 1010
  // at a later pull reports 10. Without it, the 1000 is reported first.
  if (first_seen && baselineNewTargets) {
    AGG_LOG(OZN_DEBUG).put("Skipping delta for stat as it didn't change [%s]", label().c_str());
    return 0;
  }
  // On first sight the whole value counts, since `prev` was read from the same store and
  // subtracting would give 0.
  int64_t delta = first_seen ? cur : cur - prev;
  if (delta < 0) {
    // A counter that went down was reset (a module reload): all it holds
    // now was counted since, so it is reported as growth from 0.
    AGG_LOG(OZN_WARNING)
        .tag("errorCode:MPA10042")
        .put("Stat [%s] went down from %ld to %ld, reporting its value as growth since a reset", label().c_str(),
             long(prev), long(cur));
    // From 900 down to 40 this reports 40, where the plain difference would be -860. Down to 0 it
    // reports nothing, through the check below.
    delta = cur;
  }
  if (delta == 0) {
    AGG_LOG(OZN_DEBUG).put("Skipping delta for stat as it didn't change [%s]", label().c_str());
    return 0;
  }
  AGG_LOG(OZN_DEBUG).put("Reporting delta %ld] for stat [%s]", long(delta), label().c_str());
  return delta;
}

}  // namespace ozn::exporter
