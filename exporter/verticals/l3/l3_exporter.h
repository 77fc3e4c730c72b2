// The routing vertical: router port counters, neighbour tables and route
// tables, read from the router module at every request.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "exporter/verticals/l3/base_l3_vertical.h"

// Declared at global scope, so that it names the module's own type and this header can do without
// the module's header; a reference needs no more than the declaration.
struct GnrhxkStats;

namespace ozn::exporter {

namespace l3 {
// The six counters of a router port, in vector order.
struct PortCounters {
  // PortCountersOf fills these by position and the vector form sends them in this order, so a
  // reordering has to be made in all three places.
  uint64_t rxBytes, rxDropped, rxPackets, txBytes, txDropped, txPackets;
};
// From the router module's LIF counter record.
PortCounters PortCountersOf(const GnrhxkStats& record);
}  // namespace l3

// LIF name -> router instance name.
using LifRouterMap = std::unordered_map<std::string, std::string>;

// Answers statistics requests in l3_exporter.cc and table requests in l3_tables.cc. It keeps no
// copy of module data between calls: each request lists the instances and LIFs it needs afresh,
// and only the managers' version, held outside this class, changes the form of the answers.
// UpdateLogicalRoutersPerNode is not overridden, so the base's empty body stands.
class L3Exporter : public BaseL3Vertical {
 public:
  // The longest id accepted, in bytes and without a terminating NUL.
  static constexpr size_t kMaxTargetLen = 47;
  // The target type given to the factory when polling for managers that take named counters.
  static constexpr const char* kPortTargetType = "LogicalRouterPort";

  // The two on-demand forms differ in the target type and in how the store is requested; the walk
  // over the targets is the same.
  void UpdateOnDemandStatistics(const TargetContextList& targets,
                                std::shared_ptr<IStatsStoreFactory> factory) override;
  void UpdateOnDemandStatistics(const TargetContextNewList& targets,
                                std::shared_ptr<IStatsStoreFactory> factory) override;
  // Covers every LIF that can be listed, and only for POLL_STAT_SUMMATION.
  void UpdatePollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) override;

  // Adds one message for each target, in the order of the targets, also for those that are not
  // found.
  void UpdateLogicalRouterPortArpTable(const PullTargetList& targets,
                                       MsgList<l3msg::LogicalRouterPortArpTableMsg>& out) override;
  // A target may name a router alone or a router with one network, which then limits the routes
  // returned.
  void UpdateRouteTable(const PullTargetList& targets, MsgList<l3msg::RouteTableMsg>& out) override;
  // What a host does not serve answers with no message.
  void UpdateMsrRouteTable(const PullTargetList&, MsgList<l3msg::MsrRouteTableMsg>&) override {}
  void UpdateBgpNeighbor(const PullTargetList&, MsgList<l3msg::BgpNeighborMsg>&) override {}
  void UpdateEdgeClusterStatus(const PullTargetList&, MsgList<l3msg::EdgeClusterStatusMsg>&) override {}
  void UpdateMcastRoute(const PullTargetList&, MsgList<l3msg::McastRouteMsg>&) override {}
  void UpdateMcastIgmpMembership(const PullTargetList&, MsgList<l3msg::McastIgmpMembershipMsg>&) override {}
  void UpdateMcastPimRpMapping(const PullTargetList&, MsgList<l3msg::McastPimRpMappingMsg>&) override {}
  void UpdateMcastForwardTable(const PullTargetList&, MsgList<l3msg::McastForwardTableMsg>&) override {}
  void UpdateBgpNeighborAdvertisedRoutes(const PullTargetList&,
                                         MsgList<l3msg::BgpNeighborAdvertisedRoutesMsg>&) override {}
  void UpdateBgpNeighborRoutes(const PullTargetList&, MsgList<l3msg::BgpNeighborRoutesMsg>&) override {}
  void UpdateBgpNeighborStatusPerNode(const PullTargetList&, MsgList<l3msg::BgpNeighborStatusPerNodeMsg>&) override {}
  void UpdateL2ForwarderStatus(const PullTargetList&, MsgList<l3msg::L2ForwarderStatusMsg>&) override {}
  void UpdateL2ForwarderStatusPerNode(const PullTargetList&, MsgList<l3msg::L2ForwarderStatusPerNodeMsg>&) override {}
  void UpdateL2ForwarderStatistics(const PullTargetList&, MsgList<l3msg::L2ForwarderStatisticsMsg>&) override {}
  void UpdateNodeInterSiteStatistics(const PullTargetList&, MsgList<l3msg::NodeInterSiteStatisticsMsg>&) override {}
  void UpdateL2ForwarderRemoteMacs(const PullTargetList&, MsgList<l3msg::L2ForwarderRemoteMacsMsg>&) override {}

  // Every LIF of every router instance; false when the instances cannot be
  // listed.
  virtual bool GetAllLifIds(std::vector<std::string>& lifs);

  static bool IsValidTarget(const std::string& id);
  // Both list calls append to the vector and return 0 on success; on failure the vector is
  // unchanged.
  static int32_t FetchGnrInstanceList(std::vector<std::string>& names);
  static int32_t FetchGnrLifList(const std::string& instance, std::vector<std::string>& lifs);
  // Adds to the map and reports no failure other than in the log.
  static void GetLifIdToGnrIdMap(LifRouterMap& map);
  // Also decides whether route tables carry uuids or text ids.
  bool SupportsStatsVector() const;
  // `store` must not be null.
  int32_t SetGnrLifStats(const std::string& instance, const std::string& lif,
                         const std::shared_ptr<ITargetStatsStore>& store) const;

  // Fills a message the caller has created; on failure it stays without entries and without a
  // timestamp.
  void PopulateArpMsgs(const std::string& instance, const std::string& lif,
                       const std::shared_ptr<l3msg::LogicalRouterPortArpTableMsg>& msg) const;
  // An empty `network` means all routes of the router.
  void PopulateRouteMsgs(const std::string& router, const std::string& network,
                         const std::shared_ptr<l3msg::RouteTableMsg>& msg) const;
  // Both route calls add to the same message, and each sets its error when its own listing fails.
  void GetIpv4RouteInfo(const std::string& router, const std::string& network,
                        const std::shared_ptr<l3msg::RouteTableMsg>& msg) const;
  void GetIpv6RouteInfo(const std::string& router, const std::string& network,
                        const std::shared_ptr<l3msg::RouteTableMsg>& msg) const;

 private:
  // Defined in l3_exporter.cc, so it can be instantiated only there.
  template <typename List, typename StoreOf>
  void CollectTargets(const char* op, const List& targets, const StoreOf& store_of);
  // Sets the port of `route` in the form the managers' version asks for.
  void SetRoutePort(const char* op, const char* lif, l3msg::RouteEntryMsg* route) const;
};

}  // namespace ozn::exporter
