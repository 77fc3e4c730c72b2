// A configuration text loaded by the rule library and its commands run
// through the conversion layer's dispatcher into a filter in process: the
// frames it passes and drops are those of the same rules made by the builder.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/config_api.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_cmds.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

// One inbound TCP frame is described by its source and destination port, and a fixed table of them
// serves as the measure of a rule set. The test loads the rules from text, runs the resulting
// commands in list order and records the disposition of each probe. It then rebuilds the filter,
// installs the same rules by hand and expects an identical list. Results are matched to probes by
// index, so the table's order matters to the checks.
struct Probe {
  const char* src;
  uint16_t port;
};
const Probe kProbes[] = {{"10.0.0.1", 22}, {"10.0.0.1", 80}, {"10.0.0.2", 80}, {"10.0.0.3", 443},
                         {"10.0.0.9", 25}, {"10.0.0.11", 25}, {"10.0.0.12", 25}};

CLumoFWRule* TcpRule(unsigned id, CLumoFWAddress* src, uint16_t port, FWRuleAction_t action, FWRuleDirection_t dir) {
  CLumoFWRuleBuilder b;
  b.setId(id);
  b.setDirection(dir);
  b.setType(true);
  b.setProtocol(6, false);
  b.setSource(src);
  b.setDestPort(port, false);
  b.setAction(action, "");
  return b.buildRule();
}

class LibraryConfigTextTest : public EngineFixture {
 protected:
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void Run(CLumoFWCmd& cmd) {
    std::vector<uint8_t> b(cmd.getMsgSize(), 0);
    unsigned written = 0;
    ASSERT_TRUE(cmd.writeCmdBody(b.data(), unsigned(b.size()), &written, 0));
    uint32_t status = 0;
    ASSERT_EQ(LUMOToPFIoctl(glue_, uint32_t(cmd.getCommand()), b.data(), uint32_t(b.size()), &status), HXK_OK)
        << cmd.toString();
    EXPECT_EQ(status, 0u) << cmd.toString();
  }
  std::vector<int> Dispositions() {
    std::vector<int> out;
    for (const Probe& p : kProbes) {
      Ip ip{.src = p.src, .dst = "10.0.1.1"};
      out.push_back(int(Send(TcpFrame(ip, Tcp{.dport = p.port}), PF_IN, 1).disposition));
    }
    return out;
  }
};

TEST_F(LibraryConfigTextTest, EnforcedAsTheBuildersRules) {
  const std::string anchor = kL3Anchor;
  const std::string text = "set root ruleset " + anchor + " and '';\n"
                           "create ruleset " + anchor + " {\n"
                           "  rule 1 in protocol tcp from 10.0.0.1 to any port 22 drop;\n"
                           "  rule 2 inout protocol tcp from 10.0.0.2 to any port 80 reject;\n"
                           "  rule 3 out protocol tcp from 10.0.0.3 to any port 443 pass;\n"
                           "  rule 4 in protocol tcp from 10.0.0.8-10.0.0.11 to any port 25 drop;\n"
                           "};\n";
  fwlibhandle_* handle = nullptr;
  void* config = nullptr;
  ASSERT_EQ(FW_LoadConfigString(text.c_str(), &handle, &config), FW_STATUS_OK);
  // The configuration comes back as an untyped pointer, and from here on the test owns the list
  // and deletes it.
  std::unique_ptr<CLumoFWCmdList> loaded(static_cast<CLumoFWCmdList*>(config));
  ASSERT_EQ(loaded->size(), 3u);  // the range's set comes first
  for (size_t i = 0; i < loaded->size(); ++i) Run(*loaded->at(i));
  const std::vector<int> fromText = Dispositions();
  // Index 3 matches rule 3 in address and port, but that rule is outbound and the probes are
  // inbound, so it passes. Index 2 is the reject case and is compared separately below.
  const std::vector<size_t> dropped = {0, 4, 5}, passed = {1, 3, 6};
  for (size_t i : dropped) EXPECT_EQ(fromText[i], int(PF_DISP_DROP)) << kProbes[i].src;
  for (size_t i : passed) EXPECT_NE(fromText[i], int(PF_DISP_DROP)) << kProbes[i].src;
  EXPECT_NE(fromText[2], fromText[1]);  // rejected, not passed

  // The builder's way on a fresh filter: the same set and rules.
  TearDown();
  // Without this restart the rules loaded from text would still be in force, and the comparison
  // could succeed without the builder's rules doing anything. The framework's own final TearDown
  // then pairs with this SetUp.
  SetUp();
  auto* members = new CLumoFWAddressList(false);
  members->addAddress(new CLumoFWAddressIPv4CIDR("10.0.0.8/31", false));
  members->addAddress(new CLumoFWAddressIPv4CIDR("10.0.0.10/31", false));
  CLumoFWCmdCreateAddrSet set(nullptr, (anchor + ".src4").c_str(), FW_ADDRSET_IP, members);
  CLumoFWCmdSetRootRuleSet root(nullptr, RuleSetName(kL3Anchor), FWRuleSetID_t{});
  auto* rules = new CLumoFWRuleList(false);
  rules->addRule(TcpRule(1, new CLumoFWAddressIPv4("10.0.0.1", false), 22, FW_ACTION_DROP, FW_DIR_IN));
  rules->addRule(TcpRule(2, new CLumoFWAddressIPv4("10.0.0.2", false), 80, FW_ACTION_REJECT, FW_DIR_INOUT));
  rules->addRule(TcpRule(3, new CLumoFWAddressIPv4("10.0.0.3", false), 443, FW_ACTION_ACCEPT, FW_DIR_OUT));
  // The set is referred to by name only, so this string must equal the one given to `set` above.
  rules->addRule(TcpRule(4, new CLumoFWAddrSetID((anchor + ".src4").c_str(), false), 25, FW_ACTION_DROP, FW_DIR_IN));
  CLumoFWCmdCreateRuleSet create(nullptr, kL3Anchor, rules);
  // The set goes in before the rule set that names it, as in the loaded list.
  Run(set);
  Run(root);
  Run(create);
  EXPECT_EQ(Dispositions(), fromText);
}

}  // namespace
}  // namespace lumo::testing
