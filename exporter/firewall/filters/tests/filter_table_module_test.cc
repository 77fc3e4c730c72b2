// The filter table and its channel against the firewall module in the
// test's process: vm1's vNIC filtered by the module, rules made by the rule
// library, traffic from the VM, and the module's own 11-second move of its
// flow records on the host's manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "fwfilters/filter_table.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "lumo_flow.h"
#include "lumo_pf/tests/engine_support.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_cmds.h"
#include "platform/hxktest/host_fixture.h"
#include "exporter/firewall/filters/tests/module_rules.h"

namespace ozn::exporter {
namespace {

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
constexpr const char* kVif = "fwchan-vif-1";

using testing::UdpRule;

class FilterTableModuleTest : public hxk::testing::HostFixture {
 protected:
  // The module is loaded before the port connects, since the port's filter is the module's; the
  // library then reaches that filter through the name and agent in libPort_. A port that fails to
  // connect stops the set-up, and the test body does not run.
  void SetUp() override {
    HostFixture::SetUp();
    Load("ozn-lumo");
    port_ = testing::ConnectFilteredVm(host(), kVmUuid, kVif);
    ASSERT_NE(port_, HXK_PORT_INVALID);
    lib_.reset(LumoFirewall::CLumoFWLibHandle::GetInstance());
    lib_->setIOChannel(new LumoFirewall::CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    strcpy(libPort_.identifier, kFilterName);
    strcpy(libPort_.agent, kFilterAgent);
    marrow_port_set(&libPort_, MARROW_PORT_FILTER, 0);
    table_ = std::make_unique<CLumoFilterTable>(std::make_unique<CLumoFlowIoctlQEV>());
    agg_ = std::make_unique<DFWSystemAggregator>(*table_);
    FilterTableLinks links;
    // Walks the records by the length each one carries in its first two bytes, not by a fixed
    // size, and keeps the rule id found 138 bytes into each. memcpy is used because a record need
    // not start at an aligned address.
    links.ipfixAddVifRecords = [this](const std::string& vif, const uint8_t* at, uint32_t n, uint32_t bytes) {
      for (uint32_t i = 0, off = 0; i < n; ++i) {
        uint16_t len;
        memcpy(&len, at + off, 2);
        uint32_t rule;
        memcpy(&rule, at + off + 138, 4);
        flowRules_[vif].push_back(rule);
        off += len;
      }
    };
    table_->SetLinks(std::move(links));
  }
  // agg_ was built over *table_, so it goes first. The switch is emptied inside the host's scope
  // and before the fixture's own TearDown runs.
  void TearDown() override {
    agg_.reset();
    table_.reset();
    lib_.reset();
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
  }
  // Sends one rule set to the module through the library. The ASSERT ends only this helper, so a
  // test goes on after a failure here, with the failure recorded.
  void Rules(const char* set, const std::vector<FWRule_>& rules) {
    ASSERT_EQ(FW_CreateRuleSet(lib_.get(), &libPort_, nullptr, LumoFirewall::RuleSetName(set), FWRuleSetID_t{},
                               unsigned(rules.size()), const_cast<FWRule_*>(rules.data())),
              FW_STATUS_OK);
  }
  void FromVm(uint16_t dport, uint16_t sport = 40000) { testing::UdpFromVm(host(), port_, dport, sport); }
  void MoveFlows() { testing::MoveModuleFlows(host()); }

  hxk_PortID port_ = HXK_PORT_INVALID;
  std::unique_ptr<LumoFirewall::CLumoFWLibHandle> lib_;
  marrow_port_ libPort_{};
  std::unique_ptr<CLumoFilterTable> table_;
  std::unique_ptr<DFWSystemAggregator> agg_;
  std::map<std::string, std::vector<uint32_t>> flowRules_;
};

TEST_F(FilterTableModuleTest, TheModulesFilterWithItsVif) {
  ASSERT_EQ(table_->UpdateFilters(), 0);
  std::vector<std::string> names, vifs;
  table_->GetFilterNames(names);
  table_->GetVifIds(vifs);
  EXPECT_EQ(names, std::vector<std::string>{kFilterName});
  EXPECT_EQ(vifs, std::vector<std::string>{kVif});
}

// 2,500 rules of one rule set come back, each with its own entry.
TEST_F(FilterTableModuleTest, TwoThousandFiveHundredRulesOfOneRuleSet) {
  std::vector<FWRule_> rules;
  for (uint32_t i = 0; i < 2500; ++i) rules.push_back(UdpRule(5000 + i, int(i + 1), uint16_t(1000 + i), LumoFirewall::FW_ACTION_ACCEPT));
  Rules("fwchan-big", rules);
  CLumoFlowIoctlQEV channel;
  uint8_t* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(channel.GetFilterList(&records, &count), 0u);
  ASSERT_EQ(count, 1u);
  DFWRuleStatsMap stats;
  ASSERT_EQ(channel.GetRuleStats(records, &stats), 0u);
  uint32_t ours = 0;
  // The map may hold rules of other sets as well, so only the ids made above, 5000 to 7499, are
  // counted.
  for (const auto& [id, c] : stats) ours += id >= 5000 && id < 7500;
  EXPECT_EQ(ours, 2500u);
}

// Traffic the rules pass and drop: the drop's flow record reaches IPFIX
// with its rule, and the rule totals grow by what the traffic made since
// the first rule poll.
TEST_F(FilterTableModuleTest, TrafficGrowsTheTotalsAndItsFlowsAreHandedOn) {
  Rules("fwchan", {UdpRule(20, 1, 9, LumoFirewall::FW_ACTION_DROP), UdpRule(10, 2, 5201, LumoFirewall::FW_ACTION_ACCEPT)});
  ASSERT_EQ(FW_SetRootRuleSet(lib_.get(), &libPort_, nullptr, LumoFirewall::RuleSetName("fwchan"),
                              LumoFirewall::RuleSetName("fwchan_L2")),
            FW_STATUS_OK);
  FromVm(9);
  // The aggregator polls rules on every sixth cycle, so six calls give exactly one poll, and it
  // finds the one packet already sent.
  for (int i = 0; i < 6; ++i) agg_->CollectFlows();
  DFWRuleStatsMap before;
  agg_->GetRuleStats(before, true);
  ASSERT_EQ(before[20].packetCount, 1u) << "the first poll holds what came before it";
  FromVm(9, 40001);
  FromVm(9, 40002);
  FromVm(5201);
  // Records have to be in the filter's table before a collection can read them, hence the move
  // ahead of the next six cycles, the last of which polls the rules again.
  MoveFlows();
  for (int i = 0; i < 6; ++i) agg_->CollectFlows();
  DFWRuleStatsMap grown;
  agg_->GetRuleStats(grown, false);
  // Rule 20 saw three packets in all; the first was there at the first poll and is its base, so 3
  // - 1 = 2 is published.
  EXPECT_EQ(grown[20].packetCount, 2u);
  EXPECT_EQ(grown[20].hitCount, 2u);
  EXPECT_GE(grown[10].packetCount, 1u);
  // 20 bytes of IPv4 header, 8 of UDP and 3 of payload make 31 for each of the two packets.
  EXPECT_EQ(grown[20].byteCount, 2u * 31) << "IPv4, UDP and three bytes";
  ASSERT_FALSE(flowRules_[kVif].empty());
  // Three, not two: flow records have no base to subtract, so the flow from port 40000 counts
  // beside those from 40001 and 40002.
  EXPECT_EQ(std::count(flowRules_[kVif].begin(), flowRules_[kVif].end(), 20u), 3) << "every dropped flow, as a record";
}

}  // namespace
}  // namespace ozn::exporter
