/*
 * Registers a load-balancer vertical's status handlers with a client twice and reads the captured
 * log: the first run must log four message types in order, the second must be refused.
 */
#include "exporter/verticals/lb/base_lb_vertical.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "exporter/verticals/lb/dlb_exporter.h"

namespace ozn::exporter {
namespace {

TEST(BaseLbVertical, RegistersFourTypesInOrderAndRefusesASecondRun) {
  auto vertical = std::make_shared<DlbExporter>();
  auto client = std::make_shared<AggServiceClient>(vertical);
  testing::LogCapture capture(OZN_DEBUG);
  vertical->RegisterStatusHandlers(client);
  std::string text = capture.Stop();
  size_t at = 0;
  for (const char* type : {"LbPoolStatusMsg", "LbVirtualServerStatusMsg", "LbServiceStatusMsg",
                           "HostLbServiceStatusMsg"}) {
    // Starting from the previous match enforces the order, and the closing newline keeps a longer
    // type name from matching.
    at = text.find(std::string("App (AggSvc-Lb) registered status handler for msgType: talvor.ozn.agg_service.") +
                       type + "\n",
                   at);
    ASSERT_NE(at, std::string::npos) << type << "\n" << text;
  }
  EXPECT_EQ(testing::CountOf(text, "\n"), 4u) << "no line of the vertical's own:\n" << text;
  EXPECT_EQ(text.find("LbPoolMemberStatusMsg"), std::string::npos);

  // A refused registration logs one error, so four types give four.
  testing::LogCapture again(OZN_INFO);
  vertical->RegisterStatusHandlers(client);
  text = again.Stop();
  EXPECT_EQ(testing::CountOf(text, "errorCode=\"MPA10024\""), 4u) << text;
  EXPECT_STREQ(vertical->GetName(), "AggSvc-Lb");
}

}  // namespace
}  // namespace ozn::exporter
