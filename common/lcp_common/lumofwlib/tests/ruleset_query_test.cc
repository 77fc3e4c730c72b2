// Rule-set queries and their C functions: bodies as the module receives
// them, the bounds of the constructors, and replies decoded, printed and
// copied out no further than the caller's room.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "cmd_bytes.h"
#include "fw_peer.h"
#include "lumofw/exceptions.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_query_cmds.h"

namespace LumoFirewall {
namespace {

using testing::Body;
using testing::FwPeer;
using testing::Printed;
using testing::Put;

// Query commands are checked from both ends: the bytes they put into a request body, and the
// values they take from a reply. The body tests build commands with a null port and compare hex
// text made by Hex and Zeros. The API tests call the C functions against an FwPeer, whose reply
// function writes into the body at the offsets those bodies lay down, or whose script makes the
// module return given statuses. Rules and their records come from TcpRule and Record, so that
// decoded pages can be compared with known data.
std::string Hex(const std::vector<uint8_t>& b, size_t from, size_t n) {
  return ozn::testing::ToHex(b.data() + from, n, " ");
}

// There is no space at either end, so callers add their own when they join pieces.
std::string Zeros(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? " 00" : "00";
  return out;
}

// The position is set to the id, so records of different ids differ in both fields. The caller
// owns the result.
CLumoFWRule* TcpRule(unsigned id, uint16_t port) {
  CLumoFWRuleBuilder b;
  b.setId(id);
  b.setPosition(int(id));
  b.setType(true);
  b.setProtocol(6, false);
  b.setDestPort(port, false);
  b.setAction(FW_ACTION_ACCEPT, "");
  return b.buildRule();
}

// Takes over the rule and deletes it on return, so TcpRule can be passed in directly.
FWRule_ Record(CLumoFWRule* rule) {
  std::unique_ptr<CLumoFWRule> owned(rule);
  FWRule_ r{};
  unsigned written = 0;
  EXPECT_TRUE(owned->toMessage(&r, sizeof r, &written));
  return r;
}

// Bodies of the fixed queries, byte for byte (the name "web" at 0).
TEST(FwRuleSetQueries, FixedBodies) {
  const FWRuleSetID_t web = RuleSetName("web");
  const std::string name = "77 65 62 " + Zeros(61);
  // In each row the type is the command number plus 23. The bodies already reserve room for the
  // reply: the list query for 2 names from 5 has a 12-byte head, with count, start and returned,
  // and then 2 * 64 zero bytes for the names.
  struct Case {
    std::unique_ptr<CLumoFWCmd> cmd;
    int command, type;
    std::string hex;
  } cases[] = {
      {std::make_unique<CLumoFWCmdGetRuleSetCount>(nullptr), 1, 24, Zeros(4)},
      {std::make_unique<CLumoFWCmdGetRuleSetList>(nullptr, 2, 5), 2, 25,
       "02 00 00 00 05 00 00 00 00 00 00 00 " + Zeros(128)},
      {std::make_unique<CLumoFWCmdGetRootRuleSet>(nullptr), 4, 27, Zeros(132)},
      {std::make_unique<CLumoFWCmdGetRuleCountOfRuleSet>(nullptr, web, 5), 8, 31, name + " 05 " + Zeros(7)},
      {std::make_unique<CLumoFWCmdGetRuleSetInfo>(nullptr, web), 9, 32, name + " " + Zeros(20)},
      {std::make_unique<CLumoFWCmdGetRuleSetJump>(nullptr, web), 63, 86, name + " " + Zeros(64)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.cmd->getCommand(), c.command);
    EXPECT_EQ(c.cmd->getType(), c.type);
    const std::vector<uint8_t> b = Body(*c.cmd);
    EXPECT_EQ(Hex(b, 0, b.size()), c.hex);
  }
}

// The paged heads, by range and by ids; the id slots a repeated id leaves
// over stay zero.
TEST(FwRuleSetQueries, PagedBodies) {
  const FWRuleSetID_t web = RuleSetName("web");
  // Two rules from start 7 of type 1.
  CLumoFWCmdGetRuleOfRuleSet range(nullptr, web, 2, 7, 1);
  EXPECT_EQ(range.getType(), 33);
  std::vector<uint8_t> b = Body(range);
  // The head is 96 bytes, and each rule asked for adds 956: a 4-byte id slot and a 952-byte
  // record. The id slots all come before the records.
  ASSERT_EQ(b.size(), 96u + 2 * 956);
  //          count       start       flags type zero returned   realization / generation
  EXPECT_EQ(Hex(b, 64, 40), "02 00 00 00 07 00 00 00 01 00 01 00 00 00 00 00 " + Zeros(16) + " " + Zeros(8));

  // The ids are sorted and repeats dropped, so 9, 3, 9 goes out as 3, 9 and a zero slot, while the
  // count in the head stays 3.
  unsigned ids[] = {9, 3, 9};
  CLumoFWCmdGetStatOfRuleSet byIds(nullptr, web, 3, ids, 2);
  EXPECT_EQ(byIds.getType(), 34);
  b = Body(byIds);
  // A statistics head is 80 bytes, without the realization and generation numbers, and each entry
  // takes 68: 4 for the id and 64 for the data.
  ASSERT_EQ(b.size(), 80u + 3 * 68);
  EXPECT_EQ(Hex(b, 64, 16 + 12), "03 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 03 00 00 00 09 00 00 00 00 00 00 00");

  // An empty id list is accepted and leaves only the head. The command takes over the list.
  CLumoFWCmdGetDlbOfRuleSet empty(nullptr, web, new CLumoFWIDList(), 2);
  EXPECT_EQ(empty.getType(), 35);
  EXPECT_EQ(Body(empty).size(), 80u);
  std::vector<uint8_t> small(range.getMsgSize() - 1);
  // One byte less than getMsgSize reports is refused.
  EXPECT_FALSE(range.writeCmdBody(small.data(), unsigned(small.size()), nullptr, 0));
}

// The largest counts whose slots fit in 32 bits, one past them, and the rule
// type checked before anything else.
TEST(FwRuleSetQueries, ConstructorBounds) {
  const FWRuleSetID_t web = RuleSetName("web");
  // Turns a constructor call into a status, with 0 meaning that nothing was thrown, so accepted
  // and refused counts can be compared alike.
  auto status = [](auto build) -> FWStatus_t {
    try {
      build();
      return 0;
    } catch (const CLumoFWException& e) {
      return e.retcode();
    }
  };
  struct Case {
    const char* what;
    // The builders pass the start as 0u because a plain 0 would suit the overload that takes a
    // pointer to ids just as well.
    std::function<void(unsigned count, unsigned type)> build;
    unsigned limit;
  } cases[] = {
      {"rules", [&](unsigned n, unsigned t) { CLumoFWCmdGetRuleOfRuleSet(nullptr, web, n, 0u, t); }, 4492643},
      {"stats", [&](unsigned n, unsigned t) { CLumoFWCmdGetStatOfRuleSet(nullptr, web, n, 0u, t); }, 63161283},
      {"dlb", [&](unsigned n, unsigned t) { CLumoFWCmdGetDlbOfRuleSet(nullptr, web, n, 0u, t); }, 26188824},
      {"list", [](unsigned n, unsigned) { CLumoFWCmdGetRuleSetList(nullptr, n, 0); }, 67108863},
  };
  // For rules, 4492643 * 956 is 4294966708 and still fits in 32 bits, and one slot more does not.
  // For the list, 67108864 * 64 is exactly 2^32, so its limit is one lower.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status([&] { c.build(c.limit, 5); }), 0u);
    EXPECT_EQ(status([&] { c.build(c.limit + 1, 5); }), 17u);
    if (std::string(c.what) != "list") {
      // Both arguments are wrong here; status 7 instead of 17 shows that the type is looked at
      // first. The list query has no type and is skipped.
      EXPECT_EQ(status([&] { c.build(c.limit + 1, 6); }), 7u);
    }
  }
  EXPECT_EQ(status([&] { CLumoFWCmdGetRuleCountOfRuleSet(nullptr, web, 6); }), 7u);
  EXPECT_EQ(status([&] { CLumoFWCmdGetDlbOfRuleSet(nullptr, web, new CLumoFWIDList(), 6); }), 7u);  // list freed
}

TEST(FwRuleSetQueries, Texts) {
  marrow_port_ port{};
  std::strcpy(port.identifier, "nic-1");
  marrow_port_set(&port, MARROW_PORT_FILTER, 0);
  const FWRuleSetID_t web = RuleSetName("web");
  auto ids = std::make_unique<CLumoFWIDList>();
  // Added as 4 then 2 but printed as {2,4}, since the list keeps its ids in order.
  ids->addID(4);
  ids->addID(2);
  // The port's part of the text is taken from a command instead of being spelled out, so the rows
  // fix only the words around it. A ruleset list leaves out "from" when it starts at 0, while the
  // rule query prints "from 0".
  const std::string of = CLumoFWCmdGetRuleSetCount(&port).marrowportToString("of");
  struct Case {
    std::unique_ptr<CLumoFWCmd> cmd;
    std::string text;
  } cases[] = {
      {std::make_unique<CLumoFWCmdGetRuleSetList>(&port, 4, 0), "describe list of ruleset" + of},
      {std::make_unique<CLumoFWCmdGetRuleSetList>(&port, 4, 8), "describe list of ruleset" + of + " from 8"},
      {std::make_unique<CLumoFWCmdGetRuleCountOfRuleSet>(&port, web, 5),
       "describe pre filter rule count of ruleset web" + of},
      {std::make_unique<CLumoFWCmdGetRuleCountOfRuleSet>(&port, web, 3), "describe rule count of ruleset web" + of},
      {std::make_unique<CLumoFWCmdGetRuleOfRuleSet>(&port, web, 4, 0u, 1),
       "describe snat rule of ruleset web" + of + " from 0"},
      {std::make_unique<CLumoFWCmdGetStatOfRuleSet>(&port, web, ids.release(), 2),
       "describe dnat stat of ruleset web" + of + " with {2,4}"},
      {std::make_unique<CLumoFWCmdGetDlbOfRuleSet>(&port, web, 4, 3u, 2), "describe dlb of ruleset web" + of + " from 3"},
  };
  for (auto& c : cases) EXPECT_EQ(c.cmd->toString(), c.text);
}

// The module claims more entries than there are slots: copies and printing
// stop at the count asked for (the sanitizer watches the arrays).
TEST(FwRuleSetApi, PagesAreBoundedByTheRequest) {
  FwPeer peer;
  const FWRule_ rule = Record(TcpRule(7, 22));
  peer.reply = [&](uint16_t command, uint8_t* body, uint32_t length) {
    // In the paged queries the returned count follows the 64-byte name, the count, the start and
    // the flags, at 64 + 12. It claims 1000 where the calls ask for 2.
    Put<uint32_t>(body + 76, 1000);
    if (command == 10) {
      // Records begin after the 96-byte head and the two id slots, and the loop fills each slot
      // that fits in the body.
      for (uint32_t at = 96 + 4 * 2; at + 952 <= length; at += 952) std::memcpy(body + at, &rule, sizeof rule);
    } else if (command == 11) {
      // The ids count up from 100, so a test can tell which entry it got; the hits lie 16 bytes
      // into an entry.
      for (uint32_t at = 80 + 4 * 2, i = 0; at + 64 <= length; at += 64, ++i) {
        Put<uint32_t>(body + at, 100 + i);
        Put<uint64_t>(body + at + 16, 5);
      }
    } else if (command == 2) {
      // The list query keeps its returned count at 8. The write at 76 above falls on the second
      // name, which the loop then overwrites.
      Put<uint32_t>(body + 8, 1000);
      for (uint32_t at = 12; at + 64 <= length; at += 64) std::memcpy(body + at, "web", 4);
    }
  };
  const FWRuleSetID_t web = RuleSetName("web");
  std::vector<FWRule_> rules(2);
  uint32_t returned = 0;
  ASSERT_EQ(FW_GetRuleOfRuleSet(peer.handle, nullptr, nullptr, web, 0, 2, 0, nullptr, rules.data(), &returned), 0u);
  // The claim of 1000 is lowered to the 2 that were asked for, which is also all that the array
  // holds.
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(std::memcmp(&rules[1], &rule, sizeof rule), 0);
  std::vector<FWRuleStat_> stats(2);
  ASSERT_EQ(FW_GetStatOfRuleSet(peer.handle, nullptr, nullptr, web, 0, 2, 0, nullptr, stats.data(), &returned), 0u);
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(stats[1].id, 101u);
  EXPECT_EQ(stats[1].hits, 5u);
  std::vector<FWRuleSetID_t> names(3);
  ASSERT_EQ(FW_GetRuleSetList(peer.handle, nullptr, nullptr, 3, 0, names.data(), &returned), 0u);
  EXPECT_EQ(returned, 3u);
  EXPECT_STREQ(names[2].name, "web");

  // Has to exist before the command runs, because it collects what is printed meanwhile.
  Printed printed;
  CLumoFWCmdGetStatOfRuleSet cmd(nullptr, web, 2, 0u, 0);
  // The reader does nothing, since only the printed text matters. The positions 1 and 2 in it are
  // counted by the printer; the peer does not send any.
  ASSERT_EQ(ExecuteAndRead(peer.handle, cmd, nullptr, [](const uint8_t*, unsigned) {}), 0u);
  EXPECT_EQ(printed.text,
            "rule   100 at 1, 0 evals, 5 hits, 0 sessions, in 0 out 0 pkts, in 0 out 0 bytes\n"
            "rule   101 at 2, 0 evals, 5 hits, 0 sessions, in 0 out 0 pkts, in 0 out 0 bytes\n");
}

// Scalar replies decoded from where the module writes them.
TEST(FwRuleSetApi, ScalarReplies) {
  FwPeer peer;
  // The offsets are those of the fixed bodies above: command 8 answers after the 64-byte name and
  // the 4-byte type, at 68, and command 9 puts its count at 64, with two 64-bit numbers behind it.
  peer.reply = [](uint16_t command, uint8_t* body, uint32_t) {
    switch (command) {
      case 1: Put<uint32_t>(body, 6); break;
      case 4: std::memcpy(body, "l3", 3); std::memcpy(body + 64, "l2", 3); Put<uint32_t>(body + 128, 9); break;
      case 8: Put<uint32_t>(body + 68, 12); break;
      case 9: Put<uint32_t>(body + 64, 3); Put<uint64_t>(body + 68, 40); Put<uint64_t>(body + 76, 41); break;
      case 63: std::memcpy(body + 64, "next", 5); break;
      case 6: Put<uint32_t>(body + 64, 2); break;
      case 61: Put<uint32_t>(body, 61); break;
    }
  };
  const FWRuleSetID_t web = RuleSetName("web");
  uint32_t n = 0, word = 0;
  ASSERT_EQ(FW_GetRuleSetCount(peer.handle, nullptr, nullptr, &n), 0u);
  EXPECT_EQ(n, 6u);
  FWRuleSetID_t l3{}, l2{}, jump{};
  ASSERT_EQ(FW_GetRootRuleSet(peer.handle, nullptr, nullptr, &l3, &l2, &word), 0u);
  EXPECT_STREQ(l3.name, "l3");
  EXPECT_STREQ(l2.name, "l2");
  EXPECT_EQ(word, 9u);
  ASSERT_EQ(FW_GetRuleCountOfRuleSet(peer.handle, nullptr, nullptr, web, 4, &n), 0u);
  EXPECT_EQ(n, 12u);
  FWRuleSetInfo_t info{};
  ASSERT_EQ(FW_GetRuleSetInfo(peer.handle, nullptr, nullptr, web, &info), 0u);
  EXPECT_EQ(info.count, 3u);
  EXPECT_EQ(info.realization, 40u);
  EXPECT_EQ(info.generation, 41u);
  ASSERT_EQ(FW_GetRuleSetJump(peer.handle, nullptr, nullptr, web, &jump), 0u);
  EXPECT_STREQ(jump.name, "next");
  ASSERT_EQ(FW_ClearRuleSet(peer.handle, nullptr, nullptr, web, &word), 0u);
  EXPECT_EQ(word, 2u);
  ASSERT_EQ(FW_DestroyAllRuleSet(peer.handle, nullptr, nullptr, &word), 0u);
  EXPECT_EQ(word, 61u);

  Printed printed;
  // The peer has no case for this command, so the returned count stays 0 and only the two header
  // lines are printed.
  CLumoFWCmdGetRuleOfRuleSet none(nullptr, web, 2, 0u, 0);
  ASSERT_EQ(ExecuteAndRead(peer.handle, none, nullptr, [](const uint8_t*, unsigned) {}), 0u);
  EXPECT_EQ(printed.text.find("# generation number: 0\n# realization time : "), 0u);
  EXPECT_EQ(printed.text.find("rule "), std::string::npos);  // no rule came back
}

// Arguments refused before any command is sent, and module statuses passed
// through with nothing written.
TEST(FwRuleSetApi, ArgumentsAndModuleStatuses) {
  FwPeer peer;
  const FWRuleSetID_t web = RuleSetName("web");
  FWRule_ rule{};
  FWRuleSetID_t id{};
  // 42 is a value that no reply here produces, so a later check can show that the outputs were
  // left alone.
  uint32_t n = 42, word = 42;
  FWRuleSetInfo_t info{};
  // A null handle gives 2, and a missing output pointer gives 3.
  EXPECT_EQ(FW_GetRuleSetCount(nullptr, nullptr, nullptr, &n), 2u);
  EXPECT_EQ(FW_GetRuleSetCount(peer.handle, nullptr, nullptr, nullptr), 3u);
  EXPECT_EQ(FW_GetRootRuleSet(peer.handle, nullptr, nullptr, &id, nullptr, &word), 3u);
  EXPECT_EQ(FW_GetRuleSetList(peer.handle, nullptr, nullptr, 0, 0, &id, &n), 3u);
  EXPECT_EQ(FW_GetRuleSetList(peer.handle, nullptr, nullptr, 1, 0, &id, nullptr), 3u);
  EXPECT_EQ(FW_GetRuleSetInfo(peer.handle, nullptr, nullptr, web, nullptr), 3u);
  EXPECT_EQ(FW_GetRuleSetJump(peer.handle, nullptr, nullptr, web, nullptr), 3u);
  // The C functions refuse type 3 although the command class accepts it, and answer 3 for type 6
  // where the class throws status 7.
  for (uint32_t type : {3u, 6u}) {
    EXPECT_EQ(FW_GetRuleOfRuleSet(peer.handle, nullptr, nullptr, web, type, 1, 0, nullptr, &rule, &n), 3u);
    EXPECT_EQ(FW_GetRuleCountOfRuleSet(peer.handle, nullptr, nullptr, web, type, &n), 3u);
  }
  EXPECT_EQ(FW_GetStatOfRuleSet(peer.handle, nullptr, nullptr, web, 0, 0, 0, nullptr, &rule, &n), 3u);
  EXPECT_EQ(FW_GetDlbOfRuleSet(peer.handle, nullptr, nullptr, web, 2, 1, 0, nullptr, nullptr, &n), 3u);
  // Count and rule pointer have to agree: neither a pointer with count 0 nor count 3 without a
  // pointer is accepted. Count 0 with null is valid and is sent further down.
  EXPECT_EQ(FW_CreateRuleSet(peer.handle, nullptr, nullptr, web, FWRuleSetID_t{}, 0, &rule), 3u);
  EXPECT_EQ(FW_CreateRuleSet(peer.handle, nullptr, nullptr, web, FWRuleSetID_t{}, 3, nullptr), 3u);
  EXPECT_EQ(FW_SetRootRuleSet(peer.handle, nullptr, nullptr, FWRuleSetID_t{}, FWRuleSetID_t{}), 3u);
  // One past the limit of the constructor, whose exception the C function turns into status 17.
  EXPECT_EQ(FW_GetRuleOfRuleSet(peer.handle, nullptr, nullptr, web, 0, 4492644, 0, nullptr, &rule, &n), 17u);
  EXPECT_TRUE(peer.messages.empty());

  // One status for each command in turn; the fourth command finds the script used up and succeeds.
  peer.script = {22, 3, 21};
  unsigned ids[] = {1};
  EXPECT_EQ(FW_GetRuleOfRuleSet(peer.handle, nullptr, nullptr, web, 0, 1, 0, ids, &rule, &n), 22u);
  // This 3 comes from the module, not from the argument checks; the four commands counted below
  // show that it was sent.
  EXPECT_EQ(FW_GetStatOfRuleSet(peer.handle, nullptr, nullptr, web, 0, 1, 9, nullptr, &rule, &n), 3u);
  EXPECT_EQ(FW_GetRuleSetInfo(peer.handle, nullptr, nullptr, web, &info), 21u);
  EXPECT_EQ(n, 42u);
  EXPECT_EQ(info.count, 0u);
  EXPECT_EQ(FW_CreateRuleSet(peer.handle, nullptr, nullptr, web, FWRuleSetID_t{}, 0, nullptr), 0u);
  ASSERT_EQ(peer.commands().size(), 4u);
  EXPECT_EQ(peer.commands()[3].number, 3);
}

// Texts fill the buffer exactly: n characters need n + 1 bytes.
TEST(FwRuleSetApi, RuleStrings) {
  const FWRule_ rules[2] = {Record(TcpRule(1, 22)), Record(TcpRule(2, 80))};
  std::unique_ptr<CLumoFWRule> one(CLumoFWRuleFactory::newFromMsgBuf(&rules[0]));
  std::unique_ptr<CLumoFWRule> two(CLumoFWRuleFactory::newFromMsgBuf(&rules[1]));
  const std::string both = one->toString() + two->toString();
  // Exactly the length of both texts and the terminator; nothing is put between the two rules.
  std::vector<char> text(both.size() + 1, 'x');
  ASSERT_EQ(FW_GetRuleString(rules, 2, text.data(), unsigned(text.size()), 0), 0u);
  EXPECT_EQ(std::string(text.data()), both);
  // The buffer is one byte short, with no room for the terminator, and that gives 9.
  EXPECT_EQ(FW_GetRuleString(rules, 2, text.data(), unsigned(both.size()), 0), 9u);
  std::vector<char> second(one->toString2().size() + 1);
  // A last argument of 1 selects the toString2 form, and 0 above the one-line form.
  ASSERT_EQ(FW_GetRuleString(rules, 1, second.data(), unsigned(second.size()), 1), 0u);
  EXPECT_EQ(std::string(second.data()), one->toString2());
  EXPECT_EQ(FW_GetRuleString(rules, 0, text.data(), 10, 0), 3u);
  EXPECT_EQ(FW_GetRuleString(nullptr, 1, text.data(), 10, 0), 3u);
  EXPECT_EQ(FW_GetRuleString(rules, 1, nullptr, 10, 0), 3u);
}

}  // namespace
}  // namespace LumoFirewall
