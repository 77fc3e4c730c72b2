// Answers summation pulls with the growth of every counter since the
// previous pull. Previous and current maps may share collections and stores:
// what a silent counter, target or marked target type held survives as the
// baseline by sharing, not by copying.
#pragma once

#include <string_view>

#include "exporter/aggsvc/stores/proto_store.h"

namespace ozn::exporter {

class TargetStatsMap;

class DiffStoreFactoryImpl : public StatsStoreFactoryImpl {
 public:
  explicit DiffStoreFactoryImpl(bool baseline_new_targets);
  // Starts from values already sent (a full answer's current maps); the
  // previous maps stay absent until the first UpdatePrevious.
  DiffStoreFactoryImpl(std::shared_ptr<StatsCollMap> cur, std::shared_ptr<StatsCollMapNew> cur_new,
                       bool baseline_new_targets);

  void ResetAll();
  void ResetCurrent();
  void UpdatePrevious();
  bool EncodeResponse(StatsResponseMsg* out) override;

  bool DiffTargetTypeStats(const std::shared_ptr<TargetStoreColl>& prev, const std::shared_ptr<TargetStoreColl>& cur,
                           TargetTypeStatsMsg* out, bool first_seen);
  bool DiffTargetStats(const std::shared_ptr<ITargetStatsStore>& prev, const std::shared_ptr<ITargetStatsStore>& cur,
                       TargetStatsMsg* out, bool first_seen);

 private:
  template <typename Key, typename Map, typename Fill>
  void DiffCollections(Map& cur_map, Map& prev_map, StatsResponseMsg* out, Fill fill);
  void DiffNamed(TargetStatsMap& prev, TargetStatsMap& cur, TargetStatsMsg* out, bool first_seen);
  bool DiffIndexed(TargetStatsMap& prev, TargetStatsMap& cur, TargetStatsMsg* out, bool first_seen);
  // The growth to report for one counter (named, or by its index when
  // `index` is not negative), or 0 for none.
  int64_t Growth(int64_t prev, int64_t cur, bool first_seen, std::string_view name, int32_t index) const;

  std::shared_ptr<StatsCollMap> prevStatsMap;
  std::shared_ptr<StatsCollMapNew> prevStatsMapNew;
  // What UpdatePrevious let go of, freed once the new round is answered:
  // freed before the vertical fills the new round, much of it went back to
  // the system and came back page by page.
  std::shared_ptr<StatsCollMap> retiredStatsMap;
  std::shared_ptr<StatsCollMapNew> retiredStatsMapNew;
  bool baselineNewTargets;
};

}  // namespace ozn::exporter
