/*
 * Checks how the shared base of the logical verticals wires a vertical to its client.
 * RegisterCallbacks must register status handlers first, then the on-demand and poll handlers,
 * which the test reads from the order of the log lines. A serialized status request is then fed to
 * the client, to show that a handler bound to a base class operation ends in the most derived
 * override.
 */
#include "exporter/verticals/logical/base_logical_vertical.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/agg_service/simple/simple_l2.pb.h"

namespace ozn::exporter {
namespace {

namespace simple = talvor::ozn::agg_service::simple;
namespace messaging = talvor::ozn::agg_service::messaging;

class PortVertical : public BaseLogicalVertical {
 public:
  PortVertical() : BaseLogicalVertical("AggSvc-Ports") {}
  // The same message type is registered twice on purpose; the test expects exactly one refusal in
  // the log.
  void RegisterStatusHandlers(std::shared_ptr<AggServiceClient> client) override {
    RegisterStatus<simple::HostLogicalPortStatusMsg>(*client, &PortVertical::UpdatePortStatus);
    RegisterStatus<simple::HostLogicalPortStatusMsg>(*client, &PortVertical::UpdatePortStatus);  // refused
  }
  virtual void UpdatePortStatus(const PullTargetList& targets,
                                std::vector<std::shared_ptr<simple::HostLogicalPortStatusMsg>>& out) {
    ++status_calls;
  }
  // Overriding one overload hides the other by name, so the using-declaration below brings it back
  // into view.
  void UpdateOnDemandStatistics(const TargetContextList&, std::shared_ptr<IStatsStoreFactory>) override {}
  using BaseLogicalVertical::UpdateOnDemandStatistics;
  void UpdatePollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory>) override { last_poll = type; }
  int status_calls = 0;
  int last_poll = -1;
};

// The concrete vertical's override is what the bound handler reaches.
class OverridingVertical : public PortVertical {
 public:
  void UpdatePortStatus(const PullTargetList& targets,
                        std::vector<std::shared_ptr<simple::HostLogicalPortStatusMsg>>& out) override {
    out.push_back(std::make_shared<simple::HostLogicalPortStatusMsg>());
    // Adds the targets of the request, not the calls, so one call with one id gives 1.
    overridden += int(targets.size());
  }
  int overridden = 0;
};

TEST(BaseLogicalVertical, RegistersStatusThenOnDemandThenPollHandlers) {
  testing::LogCapture capture(OZN_INFO);
  auto vertical = std::make_shared<OverridingVertical>();
  auto client = std::make_shared<AggServiceClient>(vertical);
  vertical->RegisterCallbacks(client);
  std::string text = capture.Stop();
  const size_t status = text.find("registered status handler for msgType: talvor.ozn.agg_service.simple.");
  const size_t on_demand = text.find("registered v1 on-demand stats handler");
  const size_t summation = text.find("registered summation stats handler");
  const size_t overwrite = text.find("registered overwrite stats handler");
  // npos is the largest size_t, so a missing on-demand or summation line fails the comparison that
  // follows it.
  ASSERT_NE(status, std::string::npos) << text;
  EXPECT_LT(status, on_demand);
  EXPECT_LT(on_demand, summation);
  EXPECT_LT(summation, overwrite);
  EXPECT_EQ(testing::CountOf(text, "Vertical already has pullHandler registered"), 1u) << text;
  EXPECT_STREQ(vertical->GetName(), "AggSvc-Ports");
  EXPECT_TRUE(vertical->baselineNewTargets);

  // A status request reaches the override through the bound handler.
  messaging::ClientDataRequestMsg request;
  auto* entry = request.add_data_request();
  entry->set_target_type("com.talvor.ozn.agg_service.simple.HostLogicalPortStatusMsg");
  entry->add_target_id("lp-1");
  std::string bytes = request.SerializeAsString();
  // No dispatcher: the answer is refused, the handler ran.
  EXPECT_EQ(client->ProcessReceivedMessage(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()),
                                           MsgMetadata(kClientDataRequestType, "c", "r")),
            AGG_NO_DISPATCHER);
  // The handler was registered as &PortVertical::UpdatePortStatus, but a pointer to a virtual
  // member dispatches on the object: the override sees the single id "lp-1" and the base's counter
  // stays 0.
  EXPECT_EQ(vertical->overridden, 1);
  EXPECT_EQ(vertical->status_calls, 0);
}

}  // namespace
}  // namespace ozn::exporter
