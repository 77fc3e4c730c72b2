// The flow aggregator as the export manager drives it: it owns the real
// aggregator and the export of its tables, and hands each export's batches
// to the record sink the manager holds. A mask change exports the tables
// first, through the same path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flowexport/flow_export.h"
#include "flowexport/pace_components.h"
#include "fwflows/flow_aggregator.h"

namespace fwflows {

// A flow of the aggregator's tables as the export sees it.
class ExportedFlow : public IExportFlow {
 public:
  explicit ExportedFlow(std::shared_ptr<CDFWFlowDescriptor> flow) : flow_(std::move(flow)) {}
  std::shared_ptr<talvor::ozn::pace::FlowRecordMsg> ToFlowRecordMsg(bool l7_attributes) override;
  void ReleaseFlowMsg() override { flow_->flow_msg.reset(); }
  FlowJsonFields JsonFields() const override;

 private:
  std::shared_ptr<CDFWFlowDescriptor> flow_;
};

// Where the aggregator reaches the rest of the exporter; each may be empty.
struct PaceAggregatorLinks {
  // The sink of the export's batches, asked for at each export.
  std::function<std::shared_ptr<IPaceRecordSink>()> sink;
  std::function<void(uint8_t mode)> setFilterCopyMode;
  std::function<void(uint16_t minutes)> exportIntervalChanged;
  // Seconds since 1970 for the flows and for timing an export; the system
  // clock when empty.
  std::function<uint64_t()> now;
};

class PaceFlowAggregator : public IPaceFlowAggregator {
 public:
  explicit PaceFlowAggregator(PaceAggregatorLinks links);
  PaceFlowAggregator(const PaceFlowAggregator&) = delete;
  PaceFlowAggregator& operator=(const PaceFlowAggregator&) = delete;

  int Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) override;
  void SetAggregationMask(uint32_t mask) override { aggregator_.SetAggregationMask(mask); }
  bool BeginExport() override { return aggregator_.BeginExport(); }
  // Both tables to the sink (and an armed dump); they are emptied once
  // their flows are taken.
  bool ExportFlows() override;
  bool EndExport() override { return aggregator_.EndExport(); }
  void RefreshL7CopyMode() override { aggregator_.RefreshL7CopyMode(); }

  // The command socket's dump: written at once from the aggregated table,
  // or armed for the next export. The file is checked first, without the
  // aggregator's lock.
  bool SetFlowDump(bool now, bool json, const std::string& path);
  // Neither the next exports nor an armed dump write the file any more.
  void ClearFlowDump();
  // The flows of the active or the aggregated table, in map order, copied
  // under the aggregator's lock: the poll goes on changing the tables.
  std::vector<FlowJsonFields> CopyFlowFields(bool active);

  CDFWFlowAggregator& aggregator() { return aggregator_; }

 private:
  static FlowAggregatorHooks Hooks(PaceFlowAggregator* self);

  const PaceAggregatorLinks links_;
  // Used under the aggregator's lock only.
  FlowExport export_;
  CDFWFlowAggregator aggregator_;
};

}  // namespace fwflows
