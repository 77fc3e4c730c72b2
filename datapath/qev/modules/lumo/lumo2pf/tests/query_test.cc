// Rule-set and address-set queries: what the engine holds, read back in
// the library's layouts, and the refusals that come before any request.
#include <gtest/gtest.h>

#include "conversion_fixture.h"
#include "lumo2pf/lumo2pf_query.h"

namespace lumo::testing {
namespace {

class QueryTest : public ConversionFixture {
 protected:
  // Four filter rules, two environment rules and one intrusion-detection
  // rule in the layer-3 rule set, one layer-2 rule.
  void LoadRuleSets() {
    std::vector<pf_rule> l3;
    for (uint32_t id = 1; id <= 4; ++id) l3.push_back(MakeRule({.id = id}));
    // Action 22 is what makes these environment rules, which the count query reports under kind 5.
    // Action 20 below marks the intrusion-detection rule, reported under kind 4.
    for (uint32_t id = 5; id <= 6; ++id) l3.push_back(MakeRule({.id = id, .action = 22}));
    l3.push_back(MakeRule({.id = 7, .action = 20}));
    pf_rule l2 = MakeRule({.id = 8, .af = PF_AF_LINK});
    ASSERT_EQ(CommitRules(kif(), l3, false, {l2}), 0);
  }
  void LoadSets(int n) {
    for (int i = 1; i <= n; ++i) {
      std::vector<pfr_addr> addrs;
      for (int a = 1; a <= i; ++a) addrs.push_back(AddrRec("10.0." + std::to_string(i) + "." + std::to_string(a)));
      ASSERT_EQ(ReplaceTable(kif(), "set" + std::to_string(i), addrs, "", PFR_TFLAG_PERSIST), 0);
    }
  }
  std::vector<uint8_t> SetIdBody(size_t len, const std::string& id) {
    std::vector<uint8_t> b(len);
    PutText(b, 0, id);
    return b;
  }
};

TEST_F(QueryTest, RuleSetsListedCountedAndTheirRootsFound) {
  LoadRuleSets();
  std::vector<uint8_t> count(4);
  ASSERT_EQ(Cmd(1, count).rc, HXK_OK);
  EXPECT_EQ(At<uint32_t>(count, 0), 2u);

  // Five wanted, two there: a short list is a success.
  std::vector<uint8_t> list(12 + 5 * 64);
  Put<uint32_t>(list, 0, 5);
  // The header is the number wanted at 0, the position to start from at 4 and the number found at
  // 8. Presetting 99 proves that the reply writes the last one.
  Put<uint32_t>(list, 8, 99);
  ASSERT_EQ(Cmd(2, list).rc, HXK_OK);
  ASSERT_EQ(At<uint32_t>(list, 8), 2u);
  EXPECT_EQ(Text(list, 12, 64), kL3Anchor);
  EXPECT_EQ(Text(list, 76, 64), kL2Anchor);
  // From a position past the last rule set nothing is found.
  Put<uint32_t>(list, 4, 2);
  Reply past = Cmd(2, list);
  EXPECT_EQ(past.rc, HXK_FAILURE);
  EXPECT_EQ(past.status, kCmdBadState);
  EXPECT_EQ(At<uint32_t>(list, 8), 0u);
  // The ids the count announces must fit the body.
  std::vector<uint8_t> short_list(12 + 64);
  // Two ids need 12 + 2 * 64 = 140 bytes and the body has 76, so the request is refused whatever
  // the filter holds.
  Put<uint32_t>(short_list, 0, 2);
  EXPECT_EQ(Cmd(2, short_list).status, kCmdBufferTooSmall);

  // The filling makes sure that the names, and the zeros expected in the next test, were written
  // by the reply and not there before.
  std::vector<uint8_t> roots(132, 0xee);
  ASSERT_EQ(Cmd(4, roots).rc, HXK_OK);
  EXPECT_EQ(Text(roots, 0, 64), kL3Anchor);
  EXPECT_EQ(Text(roots, 64, 64), kL2Anchor);
}

TEST_F(QueryTest, RootRuleSetsOfAnEmptyFilterAreEmpty) {
  std::vector<uint8_t> roots(132, 0xee);
  ASSERT_EQ(Cmd(4, roots).rc, HXK_OK);
  EXPECT_EQ(std::vector<uint8_t>(roots.begin(), roots.begin() + 128), std::vector<uint8_t>(128, 0));
  EXPECT_EQ(LogCount("LUMOConversionGetRootRuleSet: no rules found in global anchor"), 1u);
}

// The main rule set's jumps in rule order: A (layer 3), B (layer 2), C
// (layer 3).  The first jump of each layer names its root.
TEST_F(QueryTest, RootRuleSetsAreTheFirstJumpOfEachLayer) {
  // The transaction's single element sits directly behind its header in one struct, and no pointer
  // to it is set, so the two must stay together in this order.
  struct {
    pfioc_trans t;
    pfioc_trans_e e;
  } tx{};
  tx.t.size = 1;
  tx.t.esize = sizeof(pfioc_trans_e);
  tx.e.rs_num = PF_RULESET_FILTER;
  auto ioctl = [&](uint32_t c, void* a) { return pfioctl(kif(), nullptr, c, a, 2, nullptr); };
  // Begin hands out the ticket that every added rule must carry, and the rules take effect only at
  // the commit.
  ASSERT_EQ(ioctl(DIOCXBEGIN, &tx), 0);
  struct Jump {
    const char* to;
    uint8_t af;
  } jumps[] = {{"A", PF_AF_INET}, {"B", PF_AF_LINK}, {"C", PF_AF_INET}};
  uint32_t id = 1;
  for (const Jump& j : jumps) {
    pfioc_rule pr{};
    pr.ticket = tx.e.ticket;
    // The name in anchor_call is what turns a rule into a jump; the last rule added below leaves
    // it empty and so must not count as a root.
    hxk_Strlcpy(pr.anchor_call, j.to, sizeof pr.anchor_call);
    pr.rule = MakeRule({.id = id++, .af = j.af});
    ASSERT_EQ(ioctl(DIOCADDRULE, &pr), 0) << j.to;
  }
  pfioc_rule plain{};
  plain.ticket = tx.e.ticket;
  plain.rule = MakeRule({.id = id});
  ASSERT_EQ(ioctl(DIOCADDRULE, &plain), 0);
  ASSERT_EQ(ioctl(DIOCXCOMMIT, &tx), 0);

  LumoRootRuleSetBody roots;
  memset(&roots, 0xee, sizeof roots);
  ASSERT_EQ(Cmd(4, roots).rc, HXK_OK);
  EXPECT_STREQ(roots.l3, "A");
  EXPECT_STREQ(roots.l2, "B");
}

// With the conversion layer's traces on, every query writes its lines
// without reading past what it was given.
TEST_F(QueryTest, TracesOfEveryQuery) {
  LoadRuleSets();
  LoadSets(2);
  // The levels are raised after loading, so the lines looked for come from the queries and not
  // from the setup.
  memset(kif()->debug_levels, 7, sizeof kif()->debug_levels);
  // The destroy command stands last because it removes set2, which earlier rows ask about.
  struct Case {
    uint32_t cmd, len;
    const char* line;
  } cases[] = {
      {1, 4, "LUMOConversionGetRuleSetCount:  got 2 rulesets"},
      {2, 12 + 64 * 2, "LUMOConversionGetRuleSetList: Find ruleset #0"},
      {4, 132, "LUMOConversionGetRootRuleSet:  layer3 root ruleset is L3"},
      {8, 72, "LUMOConversionGetRuleCountOfRuleSet: rc = 0"},
      {9, 84, "LUMOConversionGetRuleSetInfo: rc = 0"},
      {15, 50, "LUMOConversionGetAddrSetTypeAndSize:  rc = 0"},
      {16, 58, "LUMOConversionGetAddrSetInfo:  rc = 0"},
      {20, 8, "LUMOConversionGetAddrSetCount:  got 2 addrsets"},
      {21, 16 + 38 * 2, "LUMOConversionGetAddrSetList: Find addrset #1 : set2"},
      {46, 194, "LUMOConversionSetAddrSetCfg: kif stats flag is"},
      {14, 42, "LUMOConversionDestroyAddrSet: rc = 0"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(c.len);
    // The bodies start zeroed, and each command gets just the input it needs: an id at offset 0,
    // or the number of entries wanted, which command 2 takes at 0 and command 21 at 4. Command 46
    // gets operation 4 with an empty id.
    if (c.cmd == 8 || c.cmd == 9) PutText(b, 0, kL3Anchor);
    if (c.cmd >= 14 && c.cmd <= 16) PutText(b, 0, "set2");
    if (c.cmd == 2) Put<uint32_t>(b, 0, 2);
    if (c.cmd == 21) Put<uint32_t>(b, 4, 2);
    if (c.cmd == 46) Put<uint32_t>(b, 0, 4);
    Reply r = Cmd(c.cmd, b);
    EXPECT_EQ(r.rc, HXK_OK) << c.cmd << " status " << r.status;
    EXPECT_GE(LogCount(c.line), 1u) << c.cmd << ": " << c.line;
  }
}

TEST_F(QueryTest, RuleCountsByKindAndRuleSetInfo) {
  LoadRuleSets();
  // The seven layer-3 rules split into 4 filter, 1 intrusion-detection and 2 environment rules.
  // Kinds 0, 6 and 0xfe each give just the four filter rules, and a kind with no rules gives a
  // count of zero, not an error.
  struct Case {
    uint8_t kind;
    uint32_t count;
  } cases[] = {{0, 4}, {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 4}, {0xfe, 4}};
  for (const Case& c : cases) {
    LumoRuleCountBody b{};
    strcpy(b.id, kL3Anchor);
    b.kind = c.kind;
    ASSERT_EQ(Cmd(8, b).rc, HXK_OK) << int(c.kind);
    EXPECT_EQ(b.count, c.count) << int(c.kind);
  }
  LumoRuleSetInfoBody info{};
  strcpy(info.id, kL3Anchor);
  ASSERT_EQ(Cmd(9, info).rc, HXK_OK);
  // Environment and intrusion-detection rules are not counted.
  EXPECT_EQ(info.count, 4u);
}

TEST_F(QueryTest, RuleSetIdRefusals) {
  LumoRuleCountBody b{};
  memset(b.id, 'a', sizeof b.id);  // no room for its NUL
  Reply r = Cmd(8, b);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdBadMessage);
  LumoRuleSetInfoBody info{};
  strcpy(info.id, "missing");
  r = Cmd(9, info);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  // An id that is well formed but unknown gets a different status from one that lacks its NUL.
  EXPECT_EQ(r.status, kCmdBadState);
}

TEST_F(QueryTest, AddressSetsCountedSizedAndListedWhole) {
  LoadSets(3);
  std::vector<uint8_t> count(8);
  ASSERT_EQ(Cmd(20, count).rc, HXK_OK);
  EXPECT_EQ(At<uint32_t>(count, 4), 3u);

  LumoAddrSetSizeBody size{};
  strcpy(size.id, "set2");
  ASSERT_EQ(Cmd(15, size).rc, HXK_OK);
  EXPECT_EQ(size.count, 2u);
  LumoAddrSetInfoBody info{};
  strcpy(info.id, "set3");
  ASSERT_EQ(Cmd(16, info).rc, HXK_OK);
  EXPECT_EQ(info.count, 3u);
  strcpy(info.id, "nope");
  // An unknown address set answers kCmdBadMessage, unlike an unknown rule set, which answers
  // kCmdBadState.
  EXPECT_EQ(Cmd(16, info).status, kCmdBadMessage);

  // Fewer slots than sets: nothing copied, the caller asks again.
  std::vector<uint8_t> list(16 + 2 * 38, 0xee);
  Put<uint32_t>(list, 4, 2);
  // The word at offset 8 has to be zero, since listing by position is not supported; left at the
  // 0xee filling, the request would be refused for that reason instead of for its size.
  Put<uint32_t>(list, 8, 0);
  Reply r = Cmd(21, list);
  EXPECT_EQ(r.status, kCmdBufferTooSmall);
  EXPECT_EQ(At<uint32_t>(list, 12), 0u);
  EXPECT_EQ(list[16], 0xee);

  list.assign(16 + 3 * 38, 0);
  Put<uint32_t>(list, 4, 3);
  ASSERT_EQ(Cmd(21, list).rc, HXK_OK);
  ASSERT_EQ(At<uint32_t>(list, 12), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(list, 16 + 38 * i, 38), "set" + std::to_string(i + 1));

  std::vector<uint8_t> stats(16 + 3 * 130, 0xee);
  Put<uint32_t>(stats, 4, 3);
  Put<uint32_t>(stats, 8, 0);
  ASSERT_EQ(Cmd(22, stats).rc, HXK_OK);
  ASSERT_EQ(At<uint32_t>(stats, 12), 3u);
  for (int i = 0; i < 3; ++i) {
    // An entry is 130 bytes: the name in 38, eight 8-byte counters from 38 to 102, and the time
    // since the last clear at 118. The 0xee filling means the zero counters were really written.
    size_t e = 16 + 130 * i;
    EXPECT_EQ(Text(stats, e, 38), "set" + std::to_string(i + 1));
    for (int c = 0; c < 8; ++c) EXPECT_EQ(At<uint64_t>(stats, e + 38 + 8 * c), 0u);
    EXPECT_LT(At<uint64_t>(stats, e + 118), 3600u);  // seconds since the last clear
  }

  LumoAddrSetDestroyBody del{};
  strcpy(del.id, "set1");
  ASSERT_EQ(Cmd(14, del).rc, HXK_OK);
  EXPECT_EQ(del.removed, 1u);
  ASSERT_EQ(Cmd(20, count).rc, HXK_OK);
  EXPECT_EQ(At<uint32_t>(count, 4), 2u);
}

TEST_F(QueryTest, AddressSetListRefusals) {
  struct Case {
    // The field named third is the word at offset 8 of the body. In the last row 0x02000000
    // entries of 130 bytes come to 4362076160, more than 32 bits can hold, and that is reported as
    // its own error rather than as a short buffer.
    uint32_t cmd, len, wanted, third;
    uint32_t status;
  } cases[] = {
      {21, 16 + 38, 1, 1, kCmdKernelUnsupported},  // by position
      {21, 16, 0, 0, kCmdBadMessage},
      {22, 16, 0, 0, kCmdBadMessage},
      {21, 16 + 38, 2, 0, kCmdBufferTooSmall},
      {22, 16 + 130, 0x02000000, 0, kCmdIntegerTooLarge},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(c.len);
    Put<uint32_t>(b, 4, c.wanted);
    Put<uint32_t>(b, 8, c.third);
    Reply r = Cmd(c.cmd, b);
    EXPECT_EQ(r.rc, HXK_FAILURE) << c.cmd << "/" << c.wanted;
    EXPECT_EQ(r.status, c.status) << c.cmd << "/" << c.wanted;
  }
}

TEST_F(QueryTest, AddressSetIdMustFitWithItsNul) {
  LoadSets(1);
  std::vector<uint8_t> fits = SetIdBody(42, std::string(37, 'x'));
  // The id field has 38 bytes, so 37 characters and the NUL just fit. No set of this name was
  // loaded, which also shows that destroying an absent set succeeds.
  EXPECT_EQ(Cmd(14, fits).rc, HXK_OK);
  std::vector<uint8_t> long_id = SetIdBody(42, std::string(38, 'x'));
  Reply r = Cmd(14, long_id);
  EXPECT_EQ(r.rc, HXK_FAILURE);
  EXPECT_EQ(r.status, kCmdBadMessage);
}

TEST_F(QueryTest, SetConfigurationSwitchesStatisticsAndValidity) {
  LoadSets(2);
  auto body = [](uint32_t op, const char* id) {
    LumoAddrSetCfgBody b{};
    b.op = op;
    strcpy(b.id, id);
    return b;
  };
  // Operation 4 reads the settings back: result_a is checked for the interface's switch and
  // result_b for the set's own mode.
  auto mode = [&](const char* id) {
    LumoAddrSetCfgBody b = body(4, id);
    EXPECT_EQ(Cmd(46, b).rc, HXK_OK);
    return std::pair<uint32_t, uint32_t>(uint32_t(b.result_a), uint32_t(b.result_b));
  };
  // Operation 3 comes last so that the 0 it leaves follows a mode of 2 and cannot be mistaken for
  // the starting value.
  for (auto [op, want] : {std::pair<uint32_t, uint32_t>{1, 1}, {2, 2}, {3, 0}}) {
    LumoAddrSetCfgBody b = body(op, "set1");
    ASSERT_EQ(Cmd(46, b).rc, HXK_OK) << op;
    EXPECT_EQ(mode("set1").second, want) << op;
  }
  // An empty id addresses the interface as a whole instead of one set, so the switch shows up in
  // the filter's flags.
  LumoAddrSetCfgBody on = body(1, "");
  ASSERT_EQ(Cmd(46, on).rc, HXK_OK);
  EXPECT_EQ(kif()->flags & PF_KIF_FLAG_ADDRSET_STATS_ENABLE, uint32_t(PF_KIF_FLAG_ADDRSET_STATS_ENABLE));
  EXPECT_EQ(mode("").first, uint32_t(PF_KIF_FLAG_ADDRSET_STATS_ENABLE));
  LumoAddrSetCfgBody follow = body(3, "");
  EXPECT_EQ(Cmd(46, follow).rc, HXK_OK);

  // Validity of one member for load balancing: the engine's health
  // counter before and after, one failure taken off a healthy member.
  LumoAddrSetCfgBody invalid = body(6, "set2");
  invalid.addr.kind = 1;
  const uint8_t member[4] = {10, 0, 2, 2};
  memcpy(invalid.addr.u.raw, member, 4);
  ASSERT_EQ(Cmd(46, invalid).rc, HXK_OK);
  EXPECT_EQ(invalid.result_a, 5u);
  EXPECT_EQ(invalid.result_b, 4u);
  // The copy keeps the set and the address and also the old results 5 and 4, so reading 4 and 5
  // afterwards shows that both were written anew.
  LumoAddrSetCfgBody valid = invalid;
  valid.op = 5;
  ASSERT_EQ(Cmd(46, valid).rc, HXK_OK);
  EXPECT_EQ(valid.result_a, 4u);
  EXPECT_EQ(valid.result_b, 5u);

  struct Case {
    const char* what;
    uint32_t op;
    const char* id;
    uint16_t kind;
    uint8_t last;
    uint32_t status;
  } cases[] = {
      {"address not in the set", 5, "set2", 1, 9, kCmdBadState},
      {"range is no member", 5, "set2", 3, 2, kCmdBadMessage},
      {"validity of the interface", 5, "", 1, 2, kCmdNotSupported},
      {"no-op needs a set", 7, "", 0, 0, kCmdNotSupported},
      {"unknown operation", 8, "set1", 0, 0, kCmdNotSupported},
      {"operation zero", 0, "set1", 0, 0, kCmdNotSupported},
  };
  for (const Case& c : cases) {
    LumoAddrSetCfgBody b = body(c.op, c.id);
    b.addr.kind = c.kind;
    // Each case uses the prefix 10.0.2, so last byte 2 names a real member of set2 and 9 names
    // none.
    const uint8_t a[4] = {10, 0, 2, c.last};
    memcpy(b.addr.u.raw, a, 4);
    Reply r = Cmd(46, b);
    EXPECT_EQ(r.rc, HXK_FAILURE) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

TEST(AddrSetMemberConversion, KindsToEntries) {
  struct Case {
    uint16_t kind;
    uint8_t flags;
    // Where the prefix length sits in the raw bytes, right behind the address: byte 4 for IPv4 and
    // 16 for IPv6. Zero means the kind carries none and the entry's length is the full 32, 128 or
    // 48 bits.
    uint8_t prefix_at, prefix;
    uint32_t rc;
    uint8_t af, net;
  } cases[] = {
      {0, 0, 0, 0, HXK_OK, 0, 0},
      {1, 1, 0, 0, HXK_OK, PF_AF_INET, 32},
      {2, 0, 0, 0, HXK_OK, PF_AF_INET6, 128},
      {5, 0, 4, 24, HXK_OK, PF_AF_INET, 24},
      {6, 1, 16, 64, HXK_OK, PF_AF_INET6, 64},
      {7, 0, 0, 0, HXK_OK, PF_AF_LINK, 48},
      {3, 0, 0, 0, HXK_FAILURE, 0, 0},
      {4, 0, 0, 0, HXK_FAILURE, 0, 0},
      {8, 0, 0, 0, HXK_FAILURE, 0, 0},
  };
  for (const Case& c : cases) {
    LumoAddress a{};
    a.kind = c.kind;
    a.flags = c.flags;
    // Each byte tells its own position, 0xa0 for byte 0 up to 0xaf for byte 15, so a byte copied
    // too far or from the wrong place can be recognized.
    for (int i = 0; i < 16; ++i) a.u.raw[i] = uint8_t(0xa0 + i);
    if (c.prefix_at) a.u.raw[c.prefix_at] = c.prefix;
    pfr_addr e{};
    ASSERT_EQ(LUMOConvertAddrSetAddress(nullptr, &a, &e), c.rc) << c.kind;
    if (c.rc != HXK_OK) continue;
    EXPECT_EQ(e.pfra_af, c.af) << c.kind;
    EXPECT_EQ(e.pfra_net, c.net) << c.kind;
    // The lowest flag bit carries over as the entry's negation.
    EXPECT_EQ(e.pfra_not, c.flags & 1) << c.kind;
    if (c.kind == 1) {
      // Had all sixteen bytes been copied, 0xa4 would stand here.
      EXPECT_EQ(e.pfra_u.raw[4], 0);  // only the four bytes
    }
    if (c.kind == 7) {
      // The sixth and last byte of a MAC address, which shows that the copy does not stop after
      // four.
      EXPECT_EQ(e.pfra_u.raw[5], 0xa5);
    }
  }
}

}  // namespace
}  // namespace lumo::testing
