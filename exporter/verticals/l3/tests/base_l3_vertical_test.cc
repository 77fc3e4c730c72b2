#include "exporter/verticals/l3/base_l3_vertical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/verticals/l3/l3_exporter.h"

namespace ozn::exporter {
namespace {

// The routing vertical with a neighbour table of its own: it keeps the
// base's empty per-node router list.
class ArpOnlyVertical : public L3Exporter {
 public:
  void UpdateLogicalRouterPortArpTable(const PullTargetList& targets,
                                       MsgList<l3msg::LogicalRouterPortArpTableMsg>& out) override {
    for (size_t i = 0; i < targets.size(); ++i) out.push_back(std::make_shared<l3msg::LogicalRouterPortArpTableMsg>());
  }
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
