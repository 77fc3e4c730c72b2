// Rule-set commands: bodies, texts, the root's jump rules, and whole
// messages as the firewall module receives them (golden files, which the
// module's side reads too).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_bytes.h"
#include "fw_peer.h"
#include "golden.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/exceptions.h"
#include "lumofw/io_channel.h"
#include "lumofw/ruleset_cmds.h"

namespace LumoFirewall {
namespace {

using testing::Body;
using testing::FwPeer;
using testing::FilterPort;
using testing::Golden;
using testing::MessageHex;

// These are the offsets the tests below index by number: the name at 64, the rule count at 136,
// the flags at 140, and the first rule record right after the 176-byte header. If the struct
// shifts, the build stops here instead of the byte checks reading the wrong field.
static_assert(sizeof(fw_create_ruleset_body_) == 176 && offsetof(fw_create_ruleset_body_, name) == 64 &&
              offsetof(fw_create_ruleset_body_, count) == 136 && offsetof(fw_create_ruleset_body_, txnFlags) == 140 &&
              offsetof(fw_create_ruleset_body_, tickets) == 144 && offsetof(fw_create_ruleset_body_, ruleCount) == 168);

// The id serves as the position too, so rules made with 1, 2 and so on sit in id order. The result
// is a raw pointer that callers hand straight to a rule list; they don't delete it themselves.
CLumoFWRule* TcpRule(unsigned id, const char* dst, uint16_t port) {
  CLumoFWRuleBuilder b;
  b.setId(id);
  b.setPosition(int(id));
  b.setType(true);
  b.setProtocol(6, false);
  b.setDest(new CLumoFWAddressIPv4CIDR(dst, false));
  b.setDestPort(port, false);
  b.setAction(FW_ACTION_ACCEPT, "");
  return b.buildRule();
}

// Holds the create body at its edges: a 63-character name plus terminator fills 64 bytes, and one
// more character is refused in the constructor, before there is a body to write.
TEST(FwRuleSetCmds, CreateBodies) {
  CLumoFWCmdCreateRuleSet empty(nullptr, std::string(63, 'r').c_str());
  std::vector<uint8_t> b = Body(empty);
  ASSERT_EQ(b.size(), 176u);
  // This reads just the low byte of the little-endian flags word.
  EXPECT_EQ(b[140], 3);
  EXPECT_EQ(b[136], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 64)), std::string(63, 'r'));
  EXPECT_EQ(empty.getType(), 26);
  try {
    CLumoFWCmdCreateRuleSet tooLong(nullptr, std::string(64, 'r').c_str());
    // Reached when the constructor does not throw; without it a missing refusal would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const CLumoFWException& e) {
    EXPECT_EQ(e.retcode(), 32u);
  }

  auto* list = new CLumoFWRuleList(false);
  list->addRule(TcpRule(1, "10.0.0.0/8", 80));
  list->addRule(TcpRule(2, "10.0.0.0/8", 443));
  CLumoFWCmdCreateRuleSet two(nullptr, "web", list);
  b = Body(two);
  // Rule records are 952 bytes each, so two make 176 + 1904 = 2080 bytes. The second starts at
  // 1128 and begins with its id, which is what the second memcpy reads.
  ASSERT_EQ(b.size(), 176u + 2 * 952);
  uint32_t count, id;
  std::memcpy(&count, b.data() + 136, 4);
  std::memcpy(&id, b.data() + 176 + 952, 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(id, 2u);
  // One byte short, 2079 instead of 2080: the write must report failure rather than send a
  // truncated rule.
  std::vector<uint8_t> small(b.size() - 1);
  unsigned written = 0;
  EXPECT_FALSE(two.writeCmdBody(small.data(), unsigned(small.size()), &written, 0));
  // A find from the end limited to position 0 is a "starts with" test, so the rest of the rule
  // text is left open.
  EXPECT_EQ(two.toString().rfind("create ruleset web with {\nrule 1 at 1 inout protocol tcp", 0), 0u);
}

// The command builds its own rules, one jump per non-empty target. An empty first target leaves no
// gap: the L2 jump alone becomes rule 1 at position 1. With both targets empty there is nothing to
// jump to, and the constructor throws.
TEST(FwRuleSetCmds, RootJumpRules) {
  EXPECT_THROW(CLumoFWCmdSetRootRuleSet(nullptr, FWRuleSetID_t{}, FWRuleSetID_t{}), CUnsupportedException);
  CLumoFWCmdSetRootRuleSet l2only(nullptr, FWRuleSetID_t{}, RuleSetName("web_L2"));
  ASSERT_EQ(l2only.rules().getRuleCount(), 1u);
  EXPECT_EQ(l2only.rules().at(0)->toString(),
            "rule 1 at 1 inout ethertype any stateless from any to any jumpto web_L2;");
  marrow_port_ port{};
  std::strcpy(port.identifier, "sw-1");
  marrow_port_set(&port, MARROW_PORT_SWITCH_PORT, 4);
  // The second name is the first plus an L2 suffix in another case. The command's text then names
  // just the first set, while the jump rule keeps the spelling it was given. An unrelated second
  // name such as web2 is printed in full.
  CLumoFWCmdSetRootRuleSet both(&port, RuleSetName("web"), RuleSetName("WEB_l2"));
  ASSERT_EQ(both.rules().getRuleCount(), 2u);
  EXPECT_EQ(both.rules().at(1)->toString(), "rule 2 at 2 inout ethertype any stateless from any to any jumpto WEB_l2;");
  EXPECT_EQ(both.toString(), "set root ruleset web for marrowport \"sw-1:4\"");
  EXPECT_EQ(CLumoFWCmdSetRootRuleSet(&port, RuleSetName("web"), RuleSetName("web2")).toString(),
            "set root ruleset web and web2 for marrowport \"sw-1:4\"");
  EXPECT_EQ(CLumoFWCmdSetRootRuleSet(&port, FWRuleSetID_t{}, RuleSetName("x")).toString(),
            "set root ruleset \"\" and x for marrowport \"sw-1:4\"");
  std::vector<uint8_t> b = Body(both);
  EXPECT_EQ(b.size(), 176u + 2 * 952);
  EXPECT_EQ(b[64], 0);  // the root has no name
  // Command number and type are separate numberings: here they are 25 apart, in the table of the
  // next test 23, so one cannot be computed from the other by a fixed offset.
  EXPECT_EQ(both.getCommand(), 3);
  EXPECT_EQ(both.getType(), 28);
}

TEST(FwRuleSetCmds, FixedBodies) {
  FWRuleSetID_t name{}, target{};
  // Ten letters in a zeroed array leave a terminator at index 10, so the byte set at index 40 is
  // invisible to string functions but still part of the 64-byte field.
  std::memset(name.name, 'n', 10);
  name.name[40] = 'x';  // past the terminator: copied whole
  std::strcpy(target.name, "next");
  CLumoFWCmdSetRuleSetJump jump(nullptr, name, target);
  std::vector<uint8_t> b = Body(jump);
  ASSERT_EQ(b.size(), 128u);
  // Comparing all 64 bytes is what catches a string copy, which would stop at index 10 and lose
  // the byte at 40.
  EXPECT_EQ(std::memcmp(b.data(), &name, 64), 0);
  EXPECT_EQ(std::memcmp(b.data() + 64, &target, 64), 0);
  EXPECT_EQ(jump.toString(), "set jumpto of ruleset nnnnnnnnnn as next ");
  struct Case {
    std::unique_ptr<CLumoFWCmd> cmd;
    int number, type;
    unsigned size;
  } cases[4];
  // The columns are command number, type and body size. Commands that name no rule set have a
  // 4-byte body; destroy sends the 64-byte name alone, and clear sends 72 bytes.
  cases[0] = {std::make_unique<CLumoFWCmdClearRootRuleSet>(nullptr), 36, 59, 4};
  cases[1] = {std::make_unique<CLumoFWCmdDestroyRuleSet>(nullptr, name), 7, 30, 64};
  cases[2] = {std::make_unique<CLumoFWCmdDestroyAllRuleSet>(nullptr), 61, 84, 4};
  cases[3] = {std::make_unique<CLumoFWCmdClearRuleSet>(nullptr, name), 6, 29, 72};
  for (auto& c : cases) {
    EXPECT_EQ(c.cmd->getCommand(), c.number);
    EXPECT_EQ(c.cmd->getType(), c.type);
    EXPECT_EQ(Body(*c.cmd).size(), c.size);
  }
  EXPECT_EQ(CLumoFWCmdClearRuleSetJump(nullptr, target).getType(), 87);
}

TEST(FwGoldenMessages, RuleSetAndAddressSet) {
  // The commands are built with a null port; the port is given once, to the whole message.
  marrow_port_ port = FilterPort("nic-1-filter");
  CLumoFWCmdList list;
  auto* rules = new CLumoFWRuleList(false);
  rules->addRule(TcpRule(10, "192.168.1.0/24", 22));
  list.addCmd(new CLumoFWCmdCreateRuleSet(nullptr, "ssh", rules));
  list.addCmd(new CLumoFWCmdSetRootRuleSet(nullptr, RuleSetName("ssh"), RuleSetName("ssh_L2")));
  auto* addresses = new CLumoFWAddressList(false);
  addresses->addAddress(new CLumoFWAddressIPv4("10.0.0.1", false));
  addresses->addAddress(new CLumoFWAddressIPv6CIDR("2001:db8::/32", false));
  list.addCmd(new CLumoFWCmdCreateAddrSet(nullptr, "admins", 1, addresses));
  // The order of the addCmd calls, the rule's fields and the addresses are all part of the bytes
  // compared, so a change to one of them needs a new golden file.
  EXPECT_EQ(MessageHex(list, &port), Golden("ruleset_root_addrset.hex"));
}

}  // namespace
}  // namespace LumoFirewall
