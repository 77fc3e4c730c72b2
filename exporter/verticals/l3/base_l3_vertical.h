// The base of the routing vertical: the routing status types a host offers
// the managers, one virtual handler each, registered with the vertical's
// client when the vertical is registered.
#pragma once

#include <memory>
#include <vector>

#include "exporter/verticals/logical/base_logical_vertical.h"
#include "talvor/ozn/agg_service/l3/agg_svc_l3_msg.pb.h"

namespace ozn::exporter {

namespace l3msg = talvor::ozn::agg_service::l3;

// Messages are held by shared pointer, so a handler can fill one through a helper and then move it
// into the list.
template <typename T>
using MsgList = std::vector<std::shared_ptr<T>>;

// Ties each routing message type to one virtual method whose second parameter is a list of that
// type. The methods are pure except UpdateLogicalRoutersPerNode, so a concrete vertical has to
// decide about every other type, if only with an empty body. A type added here also needs its line
// in RegisterStatusHandlers, or it is never registered by this class.
class BaseL3Vertical : public BaseLogicalVertical {
 public:
  // Handed to the base constructor as the name of the vertical.
  static constexpr const char* kName = "AggSvc-Routing";

  BaseL3Vertical() : BaseLogicalVertical(kName) {}

  // Registers the handlers in an order of its own, which differs from the order of the
  // declarations below; moving a declaration does not change it.
  void RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) override;

  // Handlers return nothing, so a result or a failure can be told only through the messages
  // appended to `out`.
  virtual void UpdateLogicalRouterPortArpTable(const PullTargetList& targets,
                                               MsgList<l3msg::LogicalRouterPortArpTableMsg>& out) = 0;
  virtual void UpdateRouteTable(const PullTargetList& targets, MsgList<l3msg::RouteTableMsg>& out) = 0;
  // A host holds no per-node router list unless the concrete vertical says so.
  virtual void UpdateLogicalRoutersPerNode(const PullTargetList& targets,
                                           MsgList<l3msg::LogicalRoutersPerNodeMsg>& out) {}
  // Pure, unlike the method above: a vertical that has nothing to offer for the type must override
  // it with an empty body.
  virtual void UpdateMsrRouteTable(const PullTargetList& targets, MsgList<l3msg::MsrRouteTableMsg>& out) = 0;
  virtual void UpdateBgpNeighbor(const PullTargetList& targets, MsgList<l3msg::BgpNeighborMsg>& out) = 0;
  virtual void UpdateEdgeClusterStatus(const PullTargetList& targets, MsgList<l3msg::EdgeClusterStatusMsg>& out) = 0;
  virtual void UpdateMcastRoute(const PullTargetList& targets, MsgList<l3msg::McastRouteMsg>& out) = 0;
  virtual void UpdateMcastIgmpMembership(const PullTargetList& targets,
                                         MsgList<l3msg::McastIgmpMembershipMsg>& out) = 0;
  virtual void UpdateMcastPimRpMapping(const PullTargetList& targets, MsgList<l3msg::McastPimRpMappingMsg>& out) = 0;
  virtual void UpdateMcastForwardTable(const PullTargetList& targets, MsgList<l3msg::McastForwardTableMsg>& out) = 0;
  virtual void UpdateBgpNeighborAdvertisedRoutes(const PullTargetList& targets,
                                                 MsgList<l3msg::BgpNeighborAdvertisedRoutesMsg>& out) = 0;
  virtual void UpdateBgpNeighborRoutes(const PullTargetList& targets, MsgList<l3msg::BgpNeighborRoutesMsg>& out) = 0;
  // Declared among the other BGP handlers but registered last of all.
  virtual void UpdateBgpNeighborStatusPerNode(const PullTargetList& targets,
                                              MsgList<l3msg::BgpNeighborStatusPerNodeMsg>& out) = 0;
  virtual void UpdateL2ForwarderStatus(const PullTargetList& targets, MsgList<l3msg::L2ForwarderStatusMsg>& out) = 0;
  virtual void UpdateL2ForwarderStatusPerNode(const PullTargetList& targets,
                                              MsgList<l3msg::L2ForwarderStatusPerNodeMsg>& out) = 0;
  virtual void UpdateL2ForwarderStatistics(const PullTargetList& targets,
                                           MsgList<l3msg::L2ForwarderStatisticsMsg>& out) = 0;
  virtual void UpdateNodeInterSiteStatistics(const PullTargetList& targets,
                                             MsgList<l3msg::NodeInterSiteStatisticsMsg>& out) = 0;
  virtual void UpdateL2ForwarderRemoteMacs(const PullTargetList& targets,
                                           MsgList<l3msg::L2ForwarderRemoteMacsMsg>& out) = 0;
};

}  // namespace ozn::exporter
