// The base of the bridging vertical: the four status messages of the
// bridging schemas the host offers, each a handler of its own.
#pragma once

#include <memory>
#include <vector>

#include "exporter/verticals/logical/base_logical_vertical.h"
#include "talvor/ozn/agg_service/l2/agg_svc_bridging_msg.pb.h"
#include "talvor/ozn/agg_service/l2/logical_port.pb.h"

namespace ozn::exporter {

namespace bridgemsg = talvor::ozn::agg_service::l2;

// Abstract: a derived class must implement the four handlers, while RegisterStatusHandlers binds
// them by message type. Each handler receives the pull targets and adds its replies to out.
class BaseBridgeVertical : public BaseLogicalVertical {
 public:
  static constexpr const char* kName = "AggSvc-L2-Bridging";

  BaseBridgeVertical() : BaseLogicalVertical(kName) {}

  void RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) override;

  // BridgeExporter adds one message per endpoint and takes an empty target list as a request for
  // all of them.
  virtual void UpdateBridgeEndpointStatus(const PullTargetList& targets,
                                          std::vector<std::shared_ptr<bridgemsg::BridgeEndpointStatusMsg>>& out) = 0;
  // BridgeExporter ignores the targets here and answers with a single message for the node.
  virtual void UpdateBridgeEndpointList(
      const PullTargetList& targets, std::vector<std::shared_ptr<bridgemsg::BridgeEndpointsOnBridgeNodeMsg>>& out) = 0;
  virtual void UpdateBridgeClusterStatus(const PullTargetList& targets,
                                         std::vector<std::shared_ptr<bridgemsg::BridgeClusterStatusMsg>>& out) = 0;
  // BridgeExporter gathers the states of the requested ports in one message.
  virtual void UpdateLogicalPortStatus(const PullTargetList& targets,
                                       std::vector<std::shared_ptr<bridgemsg::HostLogicalPortStatusMsg>>& out) = 0;
};

}  // namespace ozn::exporter
