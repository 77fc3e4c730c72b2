// The load-balancer vertical: on-demand counters of a load-balancer
// service, its virtual servers and its pools with their members.
#pragma once

#include <memory>

#include "exporter/verticals/lb/base_lb_vertical.h"
#include "exporter/verticals/lb/dlb_agent.h"

namespace ozn::exporter {

class DlbExporter : public BaseLbVertical {
 public:
  // The managers' stat types of an on-demand target.
  enum StatType : int32_t {
    kLbsStats = 1,
    kHaStats = 2,
    kServiceStats = 3,
    kVServerStats = 4,
    kVServersStats = 5,
    kPoolStats = 6,
    kPoolsStats = 7,
  };

  DlbExporter() : agent_(std::make_shared<dlb::DlbIoCtlAgent>()) {}
  explicit DlbExporter(std::shared_ptr<dlb::DlbAgentIf> agent) : agent_(std::move(agent)) {}

  void UpdateOnDemandStatistics(const TargetContextList&, std::shared_ptr<IStatsStoreFactory>) override {}
  void UpdateOnDemandStatistics(const TargetContextNewList& targets,
                                std::shared_ptr<IStatsStoreFactory> factory) override;
  void UpdatePollStatistics(PollStatType, std::shared_ptr<IStatsStoreFactory>) override {}

  // Status is the load balancer's own to report: a host answers none.
  void UpdateLbPoolStatus(const PullTargetList&, std::vector<std::shared_ptr<lbmsg::LbPoolStatusMsg>>&) override {}
  void UpdateLbVirtualServerStatus(const PullTargetList&,
                                   std::vector<std::shared_ptr<lbmsg::LbVirtualServerStatusMsg>>&) override {}
  void UpdateLbServiceStatus(const PullTargetList&, std::vector<std::shared_ptr<lbmsg::LbServiceStatusMsg>>&) override {
  }
  void UpdateHostLbServiceStatus(const PullTargetList&,
                                 std::vector<std::shared_ptr<lbmsg::HostLbServiceStatusMsg>>&) override {}

  static void FillDlbStatsStore(const dlb::DlbStats& stats, IStatsStoreFactory& factory);

 private:
  std::shared_ptr<dlb::DlbStats> Collect(const TargetContextNew& target);

  std::shared_ptr<dlb::DlbAgentIf> agent_;
};

}  // namespace ozn::exporter
