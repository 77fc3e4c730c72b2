// Answers overwrite and on-demand pulls, and the full resynchronisation of
// summation pulls, with the absolute values a vertical collected.
#pragma once

#include "exporter/aggsvc/stores/stats_store_factory.h"

namespace talvor::ozn::agg_service::messaging {
class TargetTypeStatsMsg;
class TargetStatsMsg;
}  // namespace talvor::ozn::agg_service::messaging

namespace ozn::exporter {

using TargetTypeStatsMsg = talvor::ozn::agg_service::messaging::TargetTypeStatsMsg;
using TargetStatsMsg = talvor::ozn::agg_service::messaging::TargetStatsMsg;

class ProtoStoreFactoryImpl : public StatsStoreFactoryImpl {
 public:
  bool EncodeResponse(StatsResponseMsg* out) override;

  static bool EncodeTargetTypeStats(const std::shared_ptr<TargetStoreColl>& coll, TargetTypeStatsMsg* out);
  static bool EncodeTargetStats(const std::shared_ptr<ITargetStatsStore>& store, TargetStatsMsg* out);
};

// Logs the response's text form at DEBUG; both encoders end with it.
void LogEncodedResponse(const StatsResponseMsg& out);

}  // namespace ozn::exporter
