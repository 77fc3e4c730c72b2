// The bridging vertical against the router module in a running hxkhost:
// bridge endpoints are made in the module through libgnrb, and the pulls
// of the managers reach the vertical through its client, in the forms of
// the managers before and from 2.4.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/stores/proto_store.h"
#include "exporter/aggsvc/tests/keeping_client.h"
#include "exporter/verticals/bridge/bridge_exporter.h"
#include "gnrbmgmt/gnrhxk.h"
#include "mgmt/gnrb/tests/router_host_suite.h"

namespace ozn::exporter {
namespace {

using namespace bridge;
using pulltest::Asked;
using pulltest::KeepingClient;
using ClusterStatus = bridgemsg::BridgeClusterStatusMsg;
using PortState = bridgemsg::LogicalPortState;

constexpr char kBridge[] = "br-ex";
constexpr uint32_t kVni = 5001;
constexpr char kCluster[] = "cl-ex";
constexpr char kTypes[] = "com.talvor.ozn.management.aggservice.l2.";

struct Endpoint {
  const char *port, *name;
  uint16_t vlan;
};
constexpr Endpoint kEndpoints[] = {{"lp-a", "be-a", 10}, {"lp-b", "be-b", 11}};

class BridgeExporterModuleTest : public gnrbtest::RouterPortHostSuite<BridgeExporterModuleTest> {
 public:
  static constexpr char kHostName[] = "exbr-module";
  static constexpr char kHostSwitch[] = "3e 21 22 33 44 55 66 77-88 99 aa bb cc dd ee f4";
  static constexpr char kRouterPort[] = "exbr-rtr";

 protected:
  // Two endpoints of one bridge, HA on, in one cluster.
  void SetUp() override {
    RouterPortHostSuite::SetUp();
    for (const Endpoint& e : kEndpoints) {
      ASSERT_EQ(GNRHXK_AddBridgeEndpoint(e.port, kHostSwitch, kBridge, 2, kVni, e.name, e.vlan, 0, kCluster, 1), 0)
          << e.port << " " << errno;
    }
    client_->SetMPVersion(2, 3);
    vertical_->RegisterCallbacks(client_);
  }
  void TearDown() override {
    for (const Endpoint& e : kEndpoints) EXPECT_EQ(GNRHXK_DelBridgeEndpoint(e.port, kBridge), 0) << e.port << errno;
    RouterPortHostSuite::TearDown();
  }

  // The answers of a status pull of one message type, parsed.
  template <typename Msg>
  std::vector<Msg> Pull(const char* type, const std::vector<std::string>& ids) {
    client_->sent.clear();
    pulltest::StatusPull(*client_, std::string(kTypes) + type, ids);
    std::vector<Msg> out;
    for (const auto& [sentType, payload] : client_->sent) {
      EXPECT_EQ(sentType, std::string(kTypes) + type);
      EXPECT_TRUE(out.emplace_back().ParseFromString(payload));
    }
    return out;
  }

  std::shared_ptr<BridgeExporter> vertical_ = std::make_shared<BridgeExporter>();
  std::shared_ptr<KeepingClient> client_ = std::make_shared<KeepingClient>(vertical_);
};

// The module's own record of an endpoint's counters, by name as the
// vertical reports them.
std::map<std::string, int64_t> ModuleCounters(const char* port) {
  BeStatsRecord r{};
  EXPECT_EQ(GNRHXK_GetBeStats(port, &r), 0) << port << " " << errno;
  return {{"rx_bytes_total", int64_t(r.bytesIn)},      {"rx_packets_total", int64_t(r.packetsIn)},
          {"tx_bytes_total", int64_t(r.bytesOut)},     {"tx_packets_total", int64_t(r.packetsOut)},
          {"rx_packets_dropped", int64_t(r.droppedIn)}, {"tx_packets_dropped", int64_t(r.droppedOut)}};
}

std::map<std::string, int64_t> Named(const pulltest::messaging::TargetStatsMsg& t) {
  std::map<std::string, int64_t> out;
  for (const auto& c : t.stats()) {
    EXPECT_FALSE(c.has_counter_index()) << "no vector entries";
    out[c.counter()] = int64_t(c.value());
  }
  return out;
}

// Endpoint counters go by name whatever the managers' version: an on-demand
// pull of the older form gets those of the endpoints it names, one of the
// newer form nothing.
TEST_F(BridgeExporterModuleTest, CountersByNameInEveryVersion) {
  struct Version {
    uint32_t major, minor;
  };
  const std::string tooLong(48, 'x');
  for (Version v : {Version{2, 3}, Version{2, 4}, Version{3, 0}}) {
    SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
    client_->SetMPVersion(v.major, v.minor);
    client_->sent.clear();
    ozn::testing::LogCapture capture(OZN_ERROR);
    ASSERT_EQ(pulltest::OnDemandPull(*client_, {{"LogicalPort", "lp-a"},
                                                {"LogicalPort", "lp-gone"},
                                                {"LogicalPort", ""},
                                                {"LogicalPort", tooLong},
                                                {"LogicalRouterPort", "lp-b"}}),
              AGG_OK);
    const std::string text = capture.Stop();
    auto answer = pulltest::LastOnDemandAnswer(*client_);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->target_type_stats_size(), 1) << answer->DebugString();
    const auto& byType = answer->target_type_stats(0);
    EXPECT_EQ(byType.target_type(), "LogicalPort");
    // The endpoint the module does not know keeps the store it was given,
    // without counters.
    std::map<std::string, std::map<std::string, int64_t>> byTarget;
    for (const auto& t : byType.target_stats()) byTarget[t.target_id().sid()] = Named(t);
    EXPECT_EQ(byTarget, (std::map<std::string, std::map<std::string, int64_t>>{
                            {"lp-a", ModuleCounters("lp-a")}, {"lp-gone", {}}}));
    EXPECT_NE(text.find("Failed to get lsp port stats: portId lp-gone status -1"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad target of length 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad target of length 48"), std::string::npos) << text;
    for (int k : {2, 3, 4}) {
      EXPECT_NE(text.find("Bad PullTarget in targetIdList[" + std::to_string(k) + "]"), std::string::npos) << k;
    }

    client_->sent.clear();
    ASSERT_EQ(pulltest::OnDemandPull(*client_, {Asked(1, "lp-a", "")}), AGG_OK);
    answer = pulltest::LastOnDemandAnswer(*client_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->target_type_stats_size(), 0) << answer->DebugString();
  }
}

// Endpoint status and the endpoint lists come from the module in each
// version: the endpoints named (an unknown one as not found), or all of them
// when none is named; HA is on but no session is up, so none is active. A
// poll walks the endpoint list.
TEST_F(BridgeExporterModuleTest, StatusPullsAnswerFromTheModulesEndpoints) {
  const std::vector<std::pair<std::string, std::string>> all = {{"lp-a", "be-a"}, {"lp-b", "be-b"}};
  auto sorted = [](std::vector<std::pair<std::string, std::string>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (auto [major, minor] : {std::pair{2u, 3u}, std::pair{2u, 4u}}) {
    SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
    client_->SetMPVersion(major, minor);
    ozn::testing::LogCapture capture(OZN_ERROR);
    auto endpoints = Pull<bridgemsg::BridgeEndpointStatusMsg>("BridgeEndpointStatusMsg", {"lp-a", "", "lp-gone"});
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].lport_id(), "lp-a");
    EXPECT_EQ(endpoints[0].endpoint_id(), "be-a");
    EXPECT_EQ(endpoints[1].lport_id(), "lp-gone");
    EXPECT_EQ(endpoints[1].endpoint_id(), "");
    for (const auto& e : endpoints) {
      EXPECT_FALSE(e.is_active()) << e.lport_id();
      EXPECT_GT(e.timestamp(), 0u);
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : Pull<bridgemsg::BridgeEndpointStatusMsg>("BridgeEndpointStatusMsg", {}))
      got.emplace_back(e.lport_id(), e.endpoint_id());
    EXPECT_EQ(sorted(got), all) << "the bridge's own overlay LIF is no endpoint";

    auto lists = Pull<bridgemsg::BridgeEndpointsOnBridgeNodeMsg>("BridgeEndpointsOnBridgeNodeMsg", {});
    ASSERT_EQ(lists.size(), 1u);
    got.clear();
    for (const auto& e : lists[0].endpoint_status()) got.emplace_back(e.lport_id(), e.endpoint_id());
    EXPECT_EQ(sorted(got), all);
    EXPECT_GT(lists[0].timestamp(), 0u);

    auto ports = Pull<bridgemsg::HostLogicalPortStatusMsg>("HostLogicalPortStatusMsg", {"lp-a", "lp-gone"});
    ASSERT_EQ(ports.size(), 1u);
    ASSERT_EQ(ports[0].port_status_size(), 2);
    EXPECT_EQ(ports[0].port_status(0).logical_port_id(), "lp-a");
    EXPECT_EQ(ports[0].port_status(0).state(), PortState::UP);
    EXPECT_EQ(ports[0].port_status(1).logical_port_id(), "lp-gone");
    EXPECT_EQ(ports[0].port_status(1).state(), PortState::NOTFOUND);
    ports = Pull<bridgemsg::HostLogicalPortStatusMsg>("HostLogicalPortStatusMsg", {});
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port_status_size(), 2);

    auto poll = std::make_shared<ProtoStoreFactoryImpl>();
    vertical_->UpdatePollStatistics(POLL_STAT_SUMMATION, poll);
    EXPECT_FALSE(poll->CurStatsMap()->empty());
    const std::string text = capture.Stop();
    EXPECT_EQ(ozn::testing::CountOf(text, "Bad target of length 0"), 1u) << text;
    EXPECT_NE(text.find("Failed to get lsp port stats: portId lp-gone status -1"), std::string::npos) << text;
  }
}

// A cluster status pull answers from the module's clusters: the one the
// endpoints joined is found (without sessions it is Init until its hold
// time ends, Down after), one it does not know is reported missing, and a
// pull without targets lists the module's cluster.
TEST_F(BridgeExporterModuleTest, ClusterStatusFromTheModulesClusters) {
  auto withoutSessions = [](int s) { return s == ClusterStatus::UNKNOWN || s == ClusterStatus::DOWN; };
  for (auto [major, minor] : {std::pair{2u, 3u}, std::pair{2u, 4u}}) {
    SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
    client_->SetMPVersion(major, minor);
    ozn::testing::LogCapture capture(OZN_ERROR);
    auto clusters = Pull<ClusterStatus>("BridgeClusterStatusMsg", {kCluster, "cl-unknown", ""});
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].cluster_id(), kCluster);
    EXPECT_EQ(clusters[1].cluster_id(), "cl-unknown");
    EXPECT_TRUE(withoutSessions(clusters[0].status())) << clusters[0].status();
    EXPECT_EQ(clusters[1].status(), ClusterStatus::UNKNOWN);
    for (const auto& c : clusters) EXPECT_GT(c.timestamp(), 0u) << c.cluster_id();
    auto all = Pull<ClusterStatus>("BridgeClusterStatusMsg", {});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].cluster_id(), kCluster);
    EXPECT_TRUE(withoutSessions(all[0].status())) << all[0].status();
    const std::string text = capture.Stop();
    EXPECT_EQ(text.find("Failed to get bridge cluster stats"), std::string::npos) << text;
    EXPECT_EQ(ozn::testing::CountOf(text, "Bridge cluster cl-unknown not found on this host"), 1u) << text;
    EXPECT_EQ(text.find("Bridge cluster " + std::string(kCluster) + " not found"), std::string::npos) << text;
    EXPECT_EQ(ozn::testing::CountOf(text, "Bad target of length 0"), 1u) << text;
  }
  EXPECT_NE(GNRHXK_BridgeClusterSet(kCluster, 0), 0) << "deleted while its endpoints are in it";
}

}  // namespace
}  // namespace ozn::exporter
