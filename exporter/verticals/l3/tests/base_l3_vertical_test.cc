#include "exporter/verticals/l3/base_l3_vertical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.h"

namespace ozn::exporter {
namespace {

// Only the neighbour table answers; everything else does nothing, and the
// per-node router list keeps the base's empty answer.
class ArpOnlyVertical : public BaseL3Vertical {
 public:
  void UpdateOnDemandStatistics(const TargetContextList&, std::shared_ptr<IStatsStoreFactory>) override {}
  using BaseL3Vertical::UpdateOnDemandStatistics;
  void UpdatePollStatistics(PollStatType, std::shared_ptr<IStatsStoreFactory>) override {}
  void UpdateLogicalRouterPortArpTable(const PullTargetList& targets,
                                       MsgList<l3msg::LogicalRouterPortArpTableMsg>& out) override {
    for (size_t i = 0; i < targets.size(); ++i) out.push_back(std::make_shared<l3msg::LogicalRouterPortArpTableMsg>());
  }
  void UpdateRouteTable(const PullTargetList&, MsgList<l3msg::RouteTableMsg>&) override {}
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
};

const std::vector<std::string> kOrder = {
    "LogicalRouterPortArpTableMsg", "RouteTableMsg", "MsrRouteTableMsg", "BgpNeighborMsg",
    "BgpNeighborAdvertisedRoutesMsg", "BgpNeighborRoutesMsg", "LogicalRoutersPerNodeMsg", "EdgeClusterStatusMsg",
    "McastRouteMsg", "McastIgmpMembershipMsg", "McastPimRpMappingMsg", "McastForwardTableMsg",
    "L2ForwarderStatusMsg", "L2ForwarderStatusPerNodeMsg", "L2ForwarderStatisticsMsg", "L2ForwarderRemoteMacsMsg",
    "NodeInterSiteStatisticsMsg", "BgpNeighborStatusPerNodeMsg"};

TEST(BaseL3Vertical, RegistersEighteenTypesInOrderBetweenItsLinesAndRefusesASecondRun) {
  auto vertical = std::make_shared<ArpOnlyVertical>();
  auto client = std::make_shared<AggServiceClient>(vertical);
  testing::LogCapture capture(OZN_INFO);
  vertical->RegisterStatusHandlers(client);
  std::string text = capture.Stop();
  size_t at = text.find("Begin to register L3 vertical callbacks with MP");
  ASSERT_NE(at, std::string::npos) << text;
  for (const std::string& type : kOrder) {
    const size_t next =
        text.find("App (AggSvc-Routing) registered status handler for msgType: talvor.ozn.agg_service.l3." + type + "\n",
                  at);
    ASSERT_NE(next, std::string::npos) << type << " after " << at << "\n" << text;
    at = next;
  }
  EXPECT_NE(text.find("Successfully registered L3 vertical callbacks with MP", at), std::string::npos);
  EXPECT_EQ(testing::CountOf(text, "registered status handler"), 18u);

  testing::LogCapture again(OZN_INFO);
  vertical->RegisterStatusHandlers(client);
  text = again.Stop();
  EXPECT_EQ(testing::CountOf(text, "errorCode=\"MPA10024\""), 18u) << text;
  EXPECT_EQ(testing::CountOf(text, "registered status handler"), 0u);
  EXPECT_NE(text.find("Successfully registered L3 vertical callbacks with MP"), std::string::npos);
  EXPECT_STREQ(vertical->GetName(), "AggSvc-Routing");
}

TEST(BaseL3Vertical, AtWarningOnlyTheRefusalsAreWritten) {
  auto vertical = std::make_shared<ArpOnlyVertical>();
  auto client = std::make_shared<AggServiceClient>(vertical);
  vertical->RegisterStatusHandlers(client);
  testing::LogCapture capture(OZN_WARNING);
  vertical->RegisterStatusHandlers(client);
  const std::string text = capture.Stop();
  EXPECT_EQ(text.find("L3 vertical callbacks"), std::string::npos) << text;
  EXPECT_EQ(testing::CountOf(text, "errorCode=\"MPA10024\""), 18u);
}

TEST(BaseL3Vertical, TheInheritedPerNodeHandlerAnswersNothingAndOverridesAreReached) {
  ArpOnlyVertical vertical;
  BaseL3Vertical& base = vertical;
  const PullTargetList targets = {std::make_shared<PullTarget>("a"), std::make_shared<PullTarget>("b")};
  MsgList<l3msg::LogicalRoutersPerNodeMsg> perNode;
  base.UpdateLogicalRoutersPerNode(targets, perNode);
  EXPECT_TRUE(perNode.empty());
  MsgList<l3msg::LogicalRouterPortArpTableMsg> arp;
  base.UpdateLogicalRouterPortArpTable(targets, arp);
  EXPECT_EQ(arp.size(), 2u);
}

}  // namespace
}  // namespace ozn::exporter
