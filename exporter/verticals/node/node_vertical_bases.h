// Three small vertical bases on the root class, each registering its own
// mix of handlers: the host's software installation status (fabric), the
// host node's status properties with its interface statistics, and the
// firewall rule statistics through a poll handler only. The concrete
// verticals derive from them and fill the handlers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exporter/aggsvc/agg_service_client.h"
#include "exporter/verticals/vertical.h"

namespace talvor::ozn::agg_service {
class SoftwareStatusMsg;
namespace node {
class NodeStatusPropertiesMsg;
}
}  // namespace talvor::ozn::agg_service

namespace ozn::exporter {

using SoftwareStatusMsg = talvor::ozn::agg_service::SoftwareStatusMsg;
using NodeStatusPropertiesMsg = talvor::ozn::agg_service::node::NodeStatusPropertiesMsg;

class FabricVertical : public Vertical {
 public:
  explicit FabricVertical(std::string name) : Vertical(std::move(name), true) {}
  const char* GetName() const override { return name.c_str(); }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override;
  virtual void GetSoftwareStatus(const PullTargetList& targets,
                                 std::vector<std::shared_ptr<SoftwareStatusMsg>>& out) = 0;
};

class HostNodeStatusVertical : public Vertical {
 public:
  explicit HostNodeStatusVertical(std::string name) : Vertical(std::move(name), true) {}
  const char* GetName() const override { return "HostNode"; }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override;
  virtual void GetNodeStatusProperties(const PullTargetList& targets,
                                       std::vector<std::shared_ptr<NodeStatusPropertiesMsg>>& out) = 0;
  virtual void GetHostNodeInterfaceStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) = 0;
  virtual void GetOnDemandHostNodeInterfaceStatistics(const TargetContextList& targets,
                                                      std::shared_ptr<IStatsStoreFactory> factory) = 0;
  virtual void GetOnDemandHostNodeInterfaceStatistics(const TargetContextNewList& targets,
                                                      std::shared_ptr<IStatsStoreFactory> factory) = 0;
};

// Its client keeps no baseline for new rules: a rule's first summation pull
// reports its counters as they stand.
class DFWVertical : public Vertical {
 public:
  explicit DFWVertical(std::string name) : Vertical(std::move(name), false) {}
  const char* GetName() const override { return name.c_str(); }
  void RegisterCallbacks(std::shared_ptr<AggServiceClient> client) override;
  virtual void GetPollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) = 0;
};

}  // namespace ozn::exporter
