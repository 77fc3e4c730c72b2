// Stand-ins for the neighbours the flow export drives: an aggregator and a
// broker sink that record what they were handed, and a profile service
// that keeps its monitor so a test can call it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "flowexport/pace_components.h"
#include "talvor/ozn/pace/pace_flows.pb.h"
#include "talvor/ozn/pace/pace_kifstats.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"
#include "upm/upm_service.h"

namespace flowexp_test {

struct RecordingAggregator : IPaceFlowAggregator {
  int Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) override {
    configs.push_back(config);
    return 0;
  }
  void SetAggregationMask(uint32_t m) override { mask = m; }
  bool BeginExport() override {
    ++begins;
    return true;
  }
  bool ExportFlows() override {
    ++exports;
    return true;
  }
  bool EndExport() override {
    ++ends;
    return true;
  }
  void RefreshL7CopyMode() override { ++refreshes; }

  std::vector<talvor::ozn::velkdb::PaceHostConfigMsg> configs;
  uint32_t mask = 0;
  int begins = 0, exports = 0, ends = 0, refreshes = 0;
};

struct RecordingSink : IPaceRecordSink {
  void Configure(const talvor::ozn::velkdb::PaceHostConfigMsg& config) override { configs.push_back(config); }
  bool QueueFlowRecords(const FlowRecordBatch& batch) override {
    flowBatches.push_back(batch);
    return accept;
  }
  bool QueueKifStats(const KifStatsBatch& batch) override {
    kifBatches.push_back(batch);
    return accept;
  }

  bool accept = true;
  std::vector<talvor::ozn::velkdb::PaceHostConfigMsg> configs;
  std::vector<FlowRecordBatch> flowBatches;
  std::vector<KifStatsBatch> kifBatches;
};

struct FakeProfileService : ozn::upm::IUPMService {
  bool AddProfileMonitor(const ozn::upm::ObserverCallback& cb, ozn::upm::EntityType entity,
                         const std::vector<ozn::upm::ProfileType>& types, uint16_t vdb) override {
    callback = cb;
    entityType = entity;
    profileTypes = types;
    vdbId = vdb;
    ++monitors;
    return true;
  }
  bool Start() override {
    ++starts;
    return true;
  }
  void Stop() override {}

  ozn::upm::ObserverCallback callback;
  ozn::upm::EntityType entityType = ozn::upm::ENTITY_INVALID;
  std::vector<ozn::upm::ProfileType> profileTypes;
  uint16_t vdbId = 0;
  int monitors = 0;
  int starts = 0;
};

}  // namespace flowexp_test
