// The bridging vertical: bridge endpoints and clusters of this host as the
// router module reports them, and the endpoints' traffic counters. Every
// handler asks the module afresh; the reply buffers live as long as the
// vertical so that no request allocates them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exporter/aggsvc/stores/target_stats_store.h"
#include "exporter/verticals/bridge/base_bridge_vertical.h"
#include "exporter/verticals/bridge/bridge_records.h"

namespace ozn::exporter {

class BridgeExporter : public BaseBridgeVertical {
 public:
  BridgeExporter();

  void UpdateOnDemandStatistics(const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) override;
  using BaseLogicalVertical::UpdateOnDemandStatistics;
  void UpdatePollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) override;

  void UpdateBridgeEndpointStatus(const PullTargetList& targets,
                                  std::vector<std::shared_ptr<bridgemsg::BridgeEndpointStatusMsg>>& out) override;
  void UpdateBridgeEndpointList(const PullTargetList& targets,
                                std::vector<std::shared_ptr<bridgemsg::BridgeEndpointsOnBridgeNodeMsg>>& out) override;
  void UpdateBridgeClusterStatus(const PullTargetList& targets,
                                 std::vector<std::shared_ptr<bridgemsg::BridgeClusterStatusMsg>>& out) override;
  void UpdateLogicalPortStatus(const PullTargetList& targets,
                               std::vector<std::shared_ptr<bridgemsg::HostLogicalPortStatusMsg>>& out) override;

  static bool IsValidTarget(const std::string& id);
  int GetBeStatus(const std::string& port, bridgemsg::BridgeEndpointStatusMsg& msg);
  int GetBeStatus(const std::string& port, bridgemsg::LogicalPortState& state);
  int GetBridgeClusterStatus(const std::string& cluster, bridgemsg::BridgeClusterStatusMsg& msg);
  int GetBeStats(const std::string& port, ITargetStatsStore& store);

 private:
  int FetchBeStats(const std::string& port, bridge::BeStatsRecord& reply);
  int FetchBeStatus(const std::string& port, bridge::BeStatusRecord& reply);
  int FetchBeList();
  // The port names of the last endpoint list.
  std::vector<std::string> BeListNames() const;
  // An empty id asks for every cluster.
  int FetchBridgeClusters(const std::string& cluster);

  std::vector<bridge::BeListEntry> beBuffer;
  int32_t beCount = 0;
  std::vector<bridge::BridgeClusterEntry> clusterBuffer;
  int32_t clusterCount = 0;
};

}  // namespace ozn::exporter
