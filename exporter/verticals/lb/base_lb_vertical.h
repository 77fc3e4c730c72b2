// The base of the load-balancer vertical: the load-balancer status types a
// host offers the managers, one virtual handler each, registered with the
// vertical's client when the vertical is registered.
#pragma once

#include <memory>
#include <vector>

#include "exporter/verticals/logical/base_logical_vertical.h"
#include "talvor/ozn/agg_service/l4l7/agg_svc_lb.pb.h"

namespace ozn::exporter {

namespace lbmsg = talvor::ozn::agg_service;

class BaseLbVertical : public BaseLogicalVertical {
 public:
  static constexpr const char* kName = "AggSvc-Lb";

  BaseLbVertical() : BaseLogicalVertical(kName) {}

  void RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) override;

  virtual void UpdateLbPoolStatus(const PullTargetList& targets,
                                  std::vector<std::shared_ptr<lbmsg::LbPoolStatusMsg>>& out) = 0;
  virtual void UpdateLbVirtualServerStatus(const PullTargetList& targets,
                                           std::vector<std::shared_ptr<lbmsg::LbVirtualServerStatusMsg>>& out) = 0;
  virtual void UpdateLbServiceStatus(const PullTargetList& targets,
                                     std::vector<std::shared_ptr<lbmsg::LbServiceStatusMsg>>& out) = 0;
  virtual void UpdateHostLbServiceStatus(const PullTargetList& targets,
                                         std::vector<std::shared_ptr<lbmsg::HostLbServiceStatusMsg>>& out) = 0;
};

}  // namespace ozn::exporter
