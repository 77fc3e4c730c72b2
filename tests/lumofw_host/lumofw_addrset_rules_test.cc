// A rule on an address set built with the rule library, sent through the
// conversion layer's dispatcher to a filter in process: members of the set
// pass, others are dropped, and a member added later passes without
// touching the rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/fw_records.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_cmds.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

// These tests turn library command objects into message bytes and hand them to the conversion
// layer, then judge the result by the fate of real TCP frames. An address set must be defined
// first, then the root rule set, then the rules that name the set. The fixture's filter holds all
// of that state between calls, so a later set command changes what the installed rules match.
constexpr const char* kSet = "ssh-clients";

// The id doubles as the position, so rule 1 stands ahead of rule 2. A null `fromSet` leaves the
// source unset, which makes the rule cover every sender.
CLumoFWRule* Ssh(unsigned id, const char* fromSet, FWRuleAction_t action) {
  CLumoFWRuleBuilder b;
  b.setId(id);
  b.setPosition(int(id));
  b.setDirection(FW_DIR_IN);
  b.setType(true);
  b.setProtocol(6, false);
  if (fromSet) b.setSource(fromSet);
  b.setDestPort(22, false);
  b.setAction(action, "");
  return b.buildRule();
}

class LibraryAddrSetRuleTest : public EngineFixture {
 protected:
  // Two results come back: the module's status is checked here, while the dispatcher's return code
  // goes to the caller. This overload hides the fixture's frame-sending `Send`, hence the
  // qualified call in `Passes`.
  uint32_t Send(uint32_t command, CLumoFWCmd& cmd, std::vector<uint8_t>* reply = nullptr) {
    std::vector<uint8_t> b(cmd.getMsgSize(), 0);
    unsigned written = 0;
    EXPECT_TRUE(cmd.writeCmdBody(b.data(), unsigned(b.size()), &written, 0));
    uint32_t status = 0;
    uint32_t rc = LUMOToPFIoctl(glue_, command, b.data(), uint32_t(b.size()), &status);
    EXPECT_EQ(status, 0u) << cmd.toString();
    if (reply) *reply = b;
    return rc;
  }
  uint32_t DefineSet(const std::vector<const char*>& members) {
    CLumoFWCmdCreateAddrSet create(nullptr, kSet, 1);
    std::vector<FWAddress_> records;
    for (const char* m : members) {
      FWAddress_ r{};
      unsigned written = 0;
      EXPECT_TRUE(CLumoFWAddressIPv4(m, false).toMessage(&r, sizeof r, &written));
      records.push_back(r);
    }
    EXPECT_TRUE(create.addAddress(records.data(), unsigned(records.size())));
    return Send(13, create);
  }
  bool Passes(const char* src) {
    Ip ip{.src = src, .dst = "10.0.1.1"};
    return EngineFixture::Send(TcpFrame(ip, Tcp{.dport = 22}), PF_IN, 1).disposition != PF_DISP_DROP;
  }
};

TEST_F(LibraryAddrSetRuleTest, MembersPassAndAMemberAddedLaterToo) {
  ASSERT_EQ(DefineSet({"10.0.0.1"}), HXK_OK);
  CLumoFWCmdSetRootRuleSet root(nullptr, RuleSetName(kL3Anchor), FWRuleSetID_t{});
  ASSERT_EQ(Send(3, root), HXK_OK);
  auto* list = new CLumoFWRuleList(false);
  list->addRule(Ssh(1, kSet, FW_ACTION_ACCEPT));
  list->addRule(Ssh(2, nullptr, FW_ACTION_DROP));
  CLumoFWCmdCreateRuleSet rules(nullptr, kL3Anchor, list);
  ASSERT_EQ(Send(3, rules), HXK_OK);

  EXPECT_TRUE(Passes("10.0.0.1"));
  EXPECT_FALSE(Passes("10.0.0.2"));
  ASSERT_EQ(DefineSet({"10.0.0.1", "10.0.0.2"}), HXK_OK);
  EXPECT_TRUE(Passes("10.0.0.2"));
  EXPECT_TRUE(Passes("10.0.0.1"));
  EXPECT_FALSE(Passes("10.0.0.3"));
}

}  // namespace
}  // namespace lumo::testing
