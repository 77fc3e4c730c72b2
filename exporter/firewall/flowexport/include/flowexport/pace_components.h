// What the flow export drives of its neighbours, as small interfaces: the
// flow aggregator that folds the firewall's flows, and the sink that takes
// the batches to the brokers. The owner of the real classes adapts them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace talvor::ozn::velkdb {
class PaceHostConfigMsg;
}
namespace talvor::ozn::pace {
class FlowRecordMsg;
class KifStatsMsg;
}  // namespace talvor::ozn::pace

using FlowRecordBatch = std::shared_ptr<std::vector<std::shared_ptr<talvor::ozn::pace::FlowRecordMsg>>>;
using KifStatsBatch = std::shared_ptr<std::list<std::shared_ptr<talvor::ozn::pace::KifStatsMsg>>>;

// The flow aggregator as the export cycle sees it.
class IPaceFlowAggregator {
 public:
  virtual ~IPaceFlowAggregator() = default;
  virtual int Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) = 0;
  virtual void SetAggregationMask(uint32_t mask) = 0;
  virtual bool BeginExport() = 0;
  virtual bool ExportFlows() = 0;
  virtual bool EndExport() = 0;
  virtual void RefreshL7CopyMode() = 0;
};

// The broker client: its configuration and its two send queues. A queue
// call returns whether the batch was taken.
class IPaceRecordSink {
 public:
  virtual ~IPaceRecordSink() = default;
  virtual void Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) = 0;
  virtual bool QueueFlowRecords(const FlowRecordBatch& batch) = 0;
  virtual bool QueueKifStats(const KifStatsBatch& batch) = 0;
};
