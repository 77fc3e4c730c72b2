// Rule counters and load-balancing state read by position within a rule
// kind, checked against what the engine holds.
#include <gtest/gtest.h>

#include "conversion_fixture.h"
#include "lumo2pf/lumo2pf_rulestats.h"

namespace lumo::testing {
namespace {

// Reads per-rule records with commands 11 and 12 and compares the counters with values planted in
// the engine's own rules. Body lays out a request whose buffer also receives the answer: a count,
// the rule ids, then the records. Positions count from 0, so a first equal to the number of rules
// gives an empty answer and one above it is refused. The last test needs no interface: it calls
// LumoFillRuleDlb directly on a rule built by hand.
class RuleStatsTest : public ConversionFixture {
 protected:
  std::vector<uint8_t> Body(const char* id, uint32_t wanted, uint32_t first, uint8_t kind, uint32_t rec_len,
                            uint16_t flags = 1) {
    // An 80-byte head is followed by wanted ids of 4 bytes and wanted records of rec_len. Ten
    // records of 64 bytes make 80 + 10 * 68 = 760 bytes.
    std::vector<uint8_t> b(80 + wanted * (4 + rec_len));
    PutText(b, 0, id);
    Put<uint32_t>(b, 64, wanted);
    Put<uint32_t>(b, 68, first);
    Put<uint16_t>(b, 72, flags);
    b[74] = kind;
    // The answer's count starts at a value no test expects, so a 0 found there was written by the
    // command.
    Put<uint32_t>(b, 76, 0xdead);
    return b;
  }
};

TEST_F(RuleStatsTest, CountersOfARunOfRules) {
  std::vector<pf_rule> rules;
  for (uint32_t id = 1; id <= 4; ++id) rules.push_back(MakeRule({.id = id, .proto = 6}));
  ASSERT_EQ(Load(rules), 0);
  // Counters as the packet path leaves them, different per rule.
  pf_ruleset* rs = pf_find_ruleset(kif(), kL3Anchor);
  ASSERT_NE(rs, nullptr);
  uint64_t n = 0;
  for (pf_rule* r = rs->rules[PF_RULESET_FILTER].active.ptr->first; r; r = pf_rulequeue::next(r)) {
    r->evaluations = 100 + n;
    r->bytes[1] = 1000 + n++;
  }

  // Ten wanted from position 1 of 4: the three that are there.
  std::vector<uint8_t> b = Body(kL3Anchor, 10, 1, 0, 64);
  ASSERT_EQ(Cmd(11, b).rc, HXK_OK);
  ASSERT_EQ(At<uint32_t>(b, 76), 3u);
  // Room for all ten ids comes before the records, so they start at 120 although only three ids
  // are filled in.
  size_t recs = 80 + 10 * 4;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(At<uint32_t>(b, 80 + 4 * i), i + 2);
    EXPECT_EQ(At<uint32_t>(b, recs + 64 * i), i + 2);     // the record's own number
    // Position 1 is rule 2, the second in the queue, so its record shows 100 + 1 evaluations and
    // 1000 + 1 bytes.
    EXPECT_EQ(At<uint64_t>(b, recs + 64 * i + 8), 101u + i);
    EXPECT_EQ(At<uint64_t>(b, recs + 64 * i + 56), 1001u + i);
  }
  // A first position equal to the count is an empty answer.
  std::vector<uint8_t> end = Body(kL3Anchor, 3, 4, 0, 64);
  ASSERT_EQ(Cmd(11, end).rc, HXK_OK);
  EXPECT_EQ(At<uint32_t>(end, 76), 0u);
}

TEST_F(RuleStatsTest, Refusals) {
  ASSERT_EQ(Load({RuleDesc{.id = 1}}), 0);
  // The length is right for one 64-byte record, 80 + 68, so the unterminated id is what gets this
  // request refused.
  std::vector<uint8_t> long_id(80 + 68);
  memset(long_id.data(), 'r', 64);
  Put<uint32_t>(long_id, 64, 1);
  Put<uint16_t>(long_id, 72, 1);
  std::vector<uint8_t> short_body = Body(kL3Anchor, 2, 0, 0, 64);
  short_body.pop_back();
  struct Case {
    const char* what;
    uint32_t cmd;
    std::vector<uint8_t> body;
    uint32_t status;
  } cases[] = {
      {"first past the rules", 11, Body(kL3Anchor, 1, 2, 0, 64), kCmdInvalidArgument},
      {"kind above 5", 11, Body(kL3Anchor, 1, 0, 6, 64), kCmdInvalidArgument},
      {"by id", 11, Body(kL3Anchor, 1, 0, 0, 64, 0), kCmdKernelUnsupported},
      {"unknown rule set", 11, Body("nope", 1, 0, 0, 64), kCmdBadState},
      {"id without its NUL", 11, long_id, kCmdBadMessage},
      {"records past the body", 11, short_body, kCmdBufferTooSmall},
      {"load balancing of filter rules", 12, Body(kL3Anchor, 1, 0, 0, 160), kCmdInvalidArgument},
      {"load balancing, kind 3", 12, Body(kL3Anchor, 1, 0, 3, 160), kCmdInvalidArgument},
      {"load balancing past the body", 12, Body(kL3Anchor, 1, 0, 2, 64), kCmdBufferTooSmall},
  };
  for (Case& c : cases) {
    Reply r = Cmd(c.cmd, c.body);
    EXPECT_EQ(r.rc, HXK_FAILURE) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(At<uint32_t>(c.body, 76), 0u) << c.what;
  }
}

// This engine refuses translation rules, so a rule set holds no
// redirection rules to read: only the empty answers can be shown.
TEST_F(RuleStatsTest, LoadBalancingOfARuleSetWithoutRedirections) {
  ASSERT_EQ(Load({RuleDesc{.id = 1}}), 0);
  // With no rules of this kind the count is 0: first 0 equals it and succeeds, while first 1 below
  // is past it.
  std::vector<uint8_t> none = Body(kL3Anchor, 4, 0, 2, 160);
  ASSERT_EQ(Cmd(12, none).rc, HXK_OK);
  EXPECT_EQ(At<uint32_t>(none, 76), 0u);
  std::vector<uint8_t> past = Body(kL3Anchor, 4, 1, 2, 160);
  EXPECT_EQ(Cmd(12, past).status, kCmdInvalidArgument);
}

TEST(RuleDlbRecord, PersistenceOfOneRule) {
  struct Case {
    const char* addr;
    uint8_t opts;
    uint16_t kind;
    size_t bytes;
  } cases[] = {
      {"10.7.7.7", PF_POOL_COUNTER_VALID, 1, 4},
      {"2001:db8::7", PF_POOL_COUNTER_VALID | PF_POOL_COUNTER_V6, 2, 16},
      {"10.7.7.7", PF_POOL_ROUNDROBIN, 0, 0},  // no address held
  };
  for (const Case& c : cases) {
    pf_rule r = MakeRule({.id = 9});
    r.states = 3;
    r.idle_since = 500;
    r.rpool.hold_minutes = 30;
    r.rpool.opts = c.opts;
    r.rpool.counter = Addr(c.addr);
    LumoRuleDlb d;
    // The fill makes bytes the function leaves unwritten show up below, in the tail of the address
    // as well as in the zero area.
    memset(&d, 0xee, sizeof d);
    LumoFillRuleDlb(r, 777, &d);
    EXPECT_EQ(d.flows, 3u) << c.addr;
    EXPECT_EQ(d.now, 777u);
    EXPECT_EQ(d.persist_start, 500u);
    EXPECT_EQ(d.persist_minutes, 30);
    EXPECT_EQ(d.addr_kind, c.kind) << c.addr;
    // An IPv4 address takes the first 4 bytes and the other 12 must be zero. Without
    // PF_POOL_COUNTER_VALID all 16 are zero, though the rule's counter still holds an address.
    uint8_t want[16] = {};
    memcpy(want, &r.rpool.counter, c.bytes);
    EXPECT_EQ(0, memcmp(d.addr, want, 16)) << c.addr;
    EXPECT_EQ(std::vector<uint8_t>(d.zero, d.zero + sizeof d.zero), std::vector<uint8_t>(sizeof d.zero, 0));
  }
}

}  // namespace
}  // namespace lumo::testing
