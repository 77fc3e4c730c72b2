// Rule sets built with the rule library, sent through the conversion layer's
// dispatcher to a filter in process, enforced on frames and read back: the
// library's own records against what the module rebuilds from its rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"
#include "lumofw/fw_records.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_cmds.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

// Turns library commands into message bodies, hands them to the dispatcher and compares the rules
// read back with the records sent. Body serializes a command into a zero-filled buffer of the size
// it asks for, Send3 passes that buffer to the filter, and Drops probes the loaded rules with a
// TCP frame. The test sets the root, creates the rule set, probes it and then queries it, keeping
// the sent bytes for the comparison.
std::vector<uint8_t> Body(CLumoFWCmd& cmd) {
  std::vector<uint8_t> b(cmd.getMsgSize(), 0);
  unsigned written = 0;
  EXPECT_TRUE(cmd.writeCmdBody(b.data(), unsigned(b.size()), &written, 0));
  return b;
}

// The id doubles as the position, so rules 1 to 3 take places 1 to 3 in the list.
CLumoFWRule* TcpRule(unsigned id, const char* src, uint16_t port, FWRuleAction_t action, FWRuleDirection_t dir) {
  CLumoFWRuleBuilder b;
  b.setId(id);
  b.setPosition(int(id));
  b.setDirection(dir);
  b.setType(true);
  b.setProtocol(6, false);
  b.setSource(new CLumoFWAddressIPv4(src, false));
  b.setDestPort(port, false);
  b.setTag("lib");
  b.setAction(action, "");
  return b.buildRule();
}

class LibraryRuleSetTest : public EngineFixture {
 protected:
  // Root and create commands both travel as command 3. The body is copied out after the call, so
  // it shows the buffer as the dispatcher left it.
  uint32_t Send3(CLumoFWCmd& cmd, std::vector<uint8_t>* body = nullptr) {
    std::vector<uint8_t> b = Body(cmd);
    uint32_t status = 0;
    uint32_t rc = LUMOToPFIoctl(glue_, 3, b.data(), uint32_t(b.size()), &status);
    EXPECT_EQ(status, 0u);
    if (body) *body = b;
    return rc;
  }
  // The frame is sent inbound, so an outbound rule such as rule 3 does not apply to it.
  bool Drops(const char* src, uint16_t dport) {
    Ip ip{.src = src, .dst = "10.0.1.1"};
    return Send(TcpFrame(ip, Tcp{.dport = dport}), PF_IN, 1).disposition == PF_DISP_DROP;
  }
};

TEST_F(LibraryRuleSetTest, EnforcedAndReadBack) {
  // The root names the same set that the create command fills below.
  CLumoFWCmdSetRootRuleSet root(nullptr, RuleSetName(kL3Anchor), FWRuleSetID_t{});
  ASSERT_EQ(Send3(root), HXK_OK);
  auto* list = new CLumoFWRuleList(false);
  list->addRule(TcpRule(1, "10.0.0.1", 22, FW_ACTION_DROP, FW_DIR_IN));
  list->addRule(TcpRule(2, "10.0.0.2", 80, FW_ACTION_REJECT, FW_DIR_INOUT));
  list->addRule(TcpRule(3, "10.0.0.3", 443, FW_ACTION_ACCEPT, FW_DIR_OUT));
  CLumoFWCmdCreateRuleSet create(nullptr, kL3Anchor, list);
  std::vector<uint8_t> sent;
  ASSERT_EQ(Send3(create, &sent), HXK_OK);

  EXPECT_TRUE(Drops("10.0.0.1", 22));
  // Port 80 misses rule 1 by port and rule 2 by source address, so the frame passes.
  EXPECT_FALSE(Drops("10.0.0.1", 80));
  EXPECT_FALSE(Drops("10.0.0.3", 443));

  // Command 10: header, the ids, then the records.
  constexpr uint32_t kHead = 96, kWanted = 3;
  // The three 4-byte ids take bytes 96 to 107, so the records start at byte 108. The ids stay zero
  // because the query goes by position.
  std::vector<uint8_t> q(kHead + kWanted * (4 + sizeof(FWRule_)), 0);
  strcpy(reinterpret_cast<char*>(q.data()), kL3Anchor);
  memcpy(q.data() + 64, &kWanted, 4);
  q[72] = 1;  // by position
  uint32_t status = 0;
  ASSERT_EQ(LUMOToPFIoctl(glue_, 10, q.data(), uint32_t(q.size()), &status), HXK_OK);
  uint32_t returned;
  memcpy(&returned, q.data() + 76, 4);
  // The loop below reads exactly kWanted records, so a shorter answer must end the test here.
  ASSERT_EQ(returned, kWanted);
  for (uint32_t i = 0; i < kWanted; ++i) {
    SCOPED_TRACE(i);
    FWRule_ want, got;
    memcpy(&want, sent.data() + sizeof(fw_create_ruleset_body_) + i * sizeof want, sizeof want);
    memcpy(&got, q.data() + kHead + 4 * kWanted + i * sizeof got, sizeof got);
    // Positions are places in the list, counted from 1.
    EXPECT_EQ(got.position, int32_t(i + 1));
    // The position has its own check above; copying it over lets the comparisons below cover the
    // rest of the record.
    got.position = want.position;
    CLumoFWRuleBuilder wb(&want), gb(&got);
    std::unique_ptr<CLumoFWRule> w(wb.buildRule()), g(gb.buildRule());
    ASSERT_TRUE(w && g);
    EXPECT_EQ(g->toString(), w->toString());
    // Compares raw bytes, so a difference in a field that toString leaves out would still show.
    EXPECT_EQ(0, memcmp(&got, &want, sizeof want));
  }
}

}  // namespace
}  // namespace lumo::testing
