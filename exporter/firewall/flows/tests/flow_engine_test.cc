// Flow records that the firewall module's engine itself writes, for
// connections made by frames through an in-process filter, taken by the
// aggregator and converted.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fwflows/flow_aggregator.h"
#include "engine_flows.h"

namespace lumo::testing {
namespace {

TEST_F(EngineFlowsTest, ActiveConnectionsOfTheEngineBecomeFlows) {
  ASSERT_EQ(Load({RuleDesc{.id = 1001, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1},
                  RuleDesc{.id = 1002, .action = PF_PASS, .af = PF_AF_INET6, .keep_state = 1}}),
            0);
  Send(UdpFrame(Ip{.src = "10.0.0.1", .dst = "8.8.8.8"}, 10000, 53, {1, 2, 3}), PF_OUT);
  Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.9"}, Tcp{.sport = 40001, .dport = 22}), PF_OUT);
  Send(UdpFrame(Ip{.v6 = true, .src = "2001:db8::5", .dst = "fd00::1"}, 5000, 5001, {}), PF_IN);
  uint32_t count = 0;
  const std::vector<uint8_t> records = Listing(&count);
  ASSERT_EQ(count, 3u);

  uint64_t latest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    fwflows::KernelFlowRecord r;
    std::memcpy(&r, records.data() + i * sizeof r, sizeof r);
    latest = std::max<uint64_t>(latest, r.startTime);
  }
  fwflows::FlowAggregatorHooks hooks;
  hooks.now = [&] { return latest + 3600; };
  CDFWFlowAggregator aggregator(hooks);
  talvor::ozn::velkdb::PaceHostConfigMsg config = PrivateRangesConfig();
  aggregator.Configure(config);
  aggregator.BeginExport();
  aggregator.AddRecords(records.data(), records.size(), count,
                        fwflows::FilterFlowSource{"42 17 c6 b0 57 a3 2a 3c-9a 63 5f 1d 5a 0b 1c 2e", 0, "vif-1", ""});

  std::map<uint32_t, std::string> seen;  // destination port to what the message says
  aggregator.WithExportState([&](fwflows::FlowExportState& s) {
    for (auto& [id, flow] : s.activeFlows) {
      EXPECT_TRUE(flow->ToFlowRecordMsg(true));
      const auto& m = *flow->flow_msg;
      auto text = [](const talvor::ozn::IpAddressMsg& a) {
        return a.has_ipv4() ? std::to_string(a.ipv4()) : a.ipv6();
      };
      seen[m.dest_port()] = text(m.source_ip_address()) + " " + text(m.dest_ip_address()) + " " +
                            std::to_string(m.source_port()) + " " + std::to_string(m.protocol()) + " " +
                            std::to_string(m.direction()) + " " + std::to_string(m.rule_id());
    }
    return 0;
  });
  // 10.0.0.1 is 167772161; a public destination of the vNIC's own flow is
  // masked, as is the public source of a flow towards it.
  EXPECT_EQ(seen[53], "167772161 4294967295 10000 2 1 1001");
  EXPECT_EQ(seen[22], "167772161 167772169 40001 1 1 1001");
  EXPECT_EQ(seen[5001], "ff00:: fd00::1 5000 2 2 1002");
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace lumo::testing
