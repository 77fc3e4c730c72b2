#include "exporter/verticals/node/node_vertical_bases.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/base/manager_types.h"
#include "talvor/ozn/agg_service/fabric_install_status.pb.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"
#include "talvor/ozn/agg_service/node/host_node_status.pb.h"

namespace ozn::exporter {
namespace {

namespace messaging = talvor::ozn::agg_service::messaging;

class Fabric : public FabricVertical {
 public:
  Fabric() : FabricVertical("FabricStats") {}
  void GetSoftwareStatus(const PullTargetList&, std::vector<std::shared_ptr<SoftwareStatusMsg>>& out) override {
    ++calls;
    out.push_back(std::make_shared<SoftwareStatusMsg>());
  }
  int calls = 0;
};

class HostNode : public HostNodeStatusVertical {
 public:
  HostNode() : HostNodeStatusVertical("HostNodeStatusVertical") {}
  void GetNodeStatusProperties(const PullTargetList&,
                               std::vector<std::shared_ptr<NodeStatusPropertiesMsg>>& out) override {
    ++calls;
    out.push_back(std::make_shared<NodeStatusPropertiesMsg>());
  }
  void GetHostNodeInterfaceStatistics(PollStatType, std::shared_ptr<IStatsStoreFactory>) override {}
  void GetOnDemandHostNodeInterfaceStatistics(const TargetContextList&, std::shared_ptr<IStatsStoreFactory>) override {}
  void GetOnDemandHostNodeInterfaceStatistics(const TargetContextNewList&,
                                              std::shared_ptr<IStatsStoreFactory>) override {}
  int calls = 0;
};

class Dfw : public DFWVertical {
 public:
  Dfw() : DFWVertical("DFWRuleStats") {}
  void GetPollStatistics(PollStatType, std::shared_ptr<IStatsStoreFactory>) override {}
  int calls = 0;
};

std::string StatusRequest(const std::string& type) {
  messaging::ClientDataRequestMsg request;
  auto* entry = request.add_data_request();
  entry->set_target_type(type);
  entry->add_target_id("node-1");
  return request.SerializeAsString();
}

// What each base registers, in order, read from its client's lines; and
// that a status request reaches the concrete vertical's override.
TEST(NodeVerticalBases, RegisterTheirHandlersInOrder) {
  struct Case {
    std::shared_ptr<Vertical> vertical;
    const char* shortName;
    bool baseline;
    std::vector<const char*> registered;
    const char* statusType;  // manager-side type of its status message, or null
    std::function<int()> calls;
  };
  auto fabric = std::make_shared<Fabric>();
  auto node = std::make_shared<HostNode>();
  auto dfw = std::make_shared<Dfw>();
  const Case cases[] = {
      {fabric, "FabricStats", true,
       {"App (FabricStats) registered status handler for msgType: talvor.ozn.agg_service.SoftwareStatusMsg"},
       "com.talvor.ozn.management.agg_service.fabric_install_status.SoftwareStatusMsg", [&] { return fabric->calls; }},
      {node, "HostNode", true,
       {"App (HostNodeStatusVertical) registered status handler for msgType: "
        "talvor.ozn.agg_service.node.NodeStatusPropertiesMsg",
        "registered summation stats handler", "registered overwrite stats handler",
        "registered v1 on-demand stats handler", "Successfully registered callbacks"},
       "com.talvor.ozn.management.agg_service.node.NodeStatusPropertiesMsg", [&] { return node->calls; }},
      {dfw, "DFWRuleStats", false, {"registered summation stats handler", "registered overwrite stats handler"},
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortName);
    testing::LogCapture capture(OZN_INFO);
    auto client = std::make_shared<AggServiceClient>(c.vertical);
    c.vertical->RegisterCallbacks(client);
    const std::string text = capture.Stop();
    size_t at = 0;
    for (const char* line : c.registered) {
      const size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << text;
      at = found;
    }
    EXPECT_EQ(testing::CountOf(text, "registered"), c.registered.size()) << text;
    EXPECT_EQ(testing::CountOf(text, "on-demand"), c.vertical == node ? 1u : 0u) << text;
    EXPECT_STREQ(c.vertical->GetName(), c.shortName);
    EXPECT_EQ(c.vertical->baselineNewTargets, c.baseline);
    if (c.statusType == nullptr) continue;
    const std::string bytes = StatusRequest(c.statusType);
    // No dispatcher: the answer is refused once the handler has run.
    EXPECT_EQ(client->ProcessReceivedMessage(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()),
                                             MsgMetadata(kClientDataRequestType, "c", "r")),
              AGG_NO_DISPATCHER);
    EXPECT_EQ(c.calls(), 1);
  }
}

}  // namespace
}  // namespace ozn::exporter
