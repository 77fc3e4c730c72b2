// The base of the logical-switching vertical: the four status messages of
// the switching schemas the host offers, each a handler of its own, and the
// answer of a host that keeps no logical-port MAC tables.
#pragma once

#include <memory>
#include <vector>

#include "exporter/verticals/logical/base_logical_vertical.h"
#include "talvor/ozn/agg_service/l2/agg_svc_logical_switch_msg.pb.h"
#include "talvor/ozn/agg_service/l2/logical_port.pb.h"

namespace ozn::exporter {

namespace l2msg = talvor::ozn::agg_service::l2;

class BaseL2Vertical : public BaseLogicalVertical {
 public:
  static constexpr const char* kName = "AggSvc-L2-Switching";

  BaseL2Vertical() : BaseLogicalVertical(kName) {}

  void RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) override;

  virtual void UpdateLogicalPortStatus(const PullTargetList& targets,
                                       std::vector<std::shared_ptr<l2msg::HostLogicalPortStatusMsg>>& out) = 0;
  virtual void UpdateLogicalPortMacTable(const PullTargetList& targets,
                                         std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>>& out);
  virtual void UpdateMacTable(const PullTargetList& targets, std::vector<std::shared_ptr<l2msg::MacTableMsg>>& out) = 0;
  virtual void UpdateVtepTable(const PullTargetList& targets,
                               std::vector<std::shared_ptr<l2msg::VtepTableMsg>>& out) = 0;
};

}  // namespace ozn::exporter
