// Transactions over a filter's layer-3 rule set (which its root jumps to),
// judged by the frames the filter lets through afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf_trans.h"
#include "lumo_pf/pf_ioctl.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo::testing {
namespace {

// Opens, fills, commits and rolls back rule sets, then finds the active rules by sending frames.
// Begin fills a LumoTransaction with tickets, Add stamps them on a rule, and commit or rollback
// presents them again, which is how a step from an outdated transaction is recognised. Dropped
// turns the active rules into a set of host numbers. The tests cover interleaved transactions, the
// ticket query, counters kept over a reload and the flag of the host filter.
class TransactionTest : public EngineFixture {
 protected:
  // A rule dropping frames from 10.0.0.<host>; host 0 stands for a rule the
  // engine refuses (route options).
  int Add(const LumoTransaction& t, int host, const char* ruleset = kL3Anchor) {
    pfioc_rule pr{};
    hxk_Strlcpy(pr.anchor, ruleset, sizeof pr.anchor);
    // Both tickets come from the transaction, so a rule added through a handle that another begin
    // has overtaken is refused.
    pr.ticket = t.ticket[kLumoListFilter];
    pr.pool_ticket = t.poolTicket;
    // The id follows from the host, so adding the same host in a later transaction gives the same
    // rule again; host 9 is always rule 109.
    RuleDesc d{.id = uint32_t(host + 100), .action = PF_DROP, .src = "10.0.0." + std::to_string(host) + "/32"};
    if (host == 0) d.rt = 1;
    pr.rule = MakeRule(d);
    return pfioctl_buf(kif(), DIOCADDRULE, &pr, sizeof pr, 2);
  }
  // Sends one inbound TCP frame from each of the hosts 1 to 9 and collects those dropped. The
  // frames are real traffic to the engine: every call also adds one match to an active rule for
  // one of these hosts.
  std::set<int> Dropped() {
    std::set<int> out;
    for (int host = 1; host <= 9; ++host) {
      Ip ip{.src = "10.0.0." + std::to_string(host), .dst = "10.0.1.1"};
      if (Send(TcpFrame(ip, Tcp{}), PF_IN, 1).disposition == PF_DISP_DROP) out.insert(host);
    }
    return out;
  }
};

TEST_F(TransactionTest, StepsTable) {
  enum Op { kBegin, kAdd, kCommit, kRollback };
  struct Step {
    Op op;
    int handle;
    int host;  // kAdd
    bool ok;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::set<int> dropped;
  } cases[] = {
      {"commit replaces the active rules",
       {{kBegin, 0, 0, true}, {kAdd, 0, 1, true}, {kAdd, 0, 2, true}, {kCommit, 0, 0, true}},
       {1, 2}},
      {"a refused rule mid-set, then rollback",
       {{kBegin, 0, 0, true}, {kAdd, 0, 1, true}, {kAdd, 0, 0, false}, {kRollback, 0, 0, true}},
       {9}},
      {"abort after partial adds",
       {{kBegin, 0, 0, true}, {kAdd, 0, 1, true}, {kAdd, 0, 2, true}, {kRollback, 0, 0, true}},
       {9}},
      {"second handle takes over: the first is refused, nothing mixed",
       {{kBegin, 0, 0, true},
        {kAdd, 0, 1, true},
        {kBegin, 1, 0, true},
        {kAdd, 0, 2, false},
        {kAdd, 1, 3, true},
        {kCommit, 0, 0, false},
        {kCommit, 1, 0, true}},
       {3}},
      // A stale rollback finds nothing of its own to drop.
      {"tickets of a committed transaction are stale",
       {{kBegin, 0, 0, true}, {kCommit, 0, 0, true}, {kCommit, 0, 0, false}, {kRollback, 0, 0, true}},
       {}},
  };
  // Starts without rules of its own, so the drops seen below come from the transactions.
  ASSERT_EQ(Load(std::vector<pf_rule>{}), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a committed rule for host 9. A result of {9} therefore means the
    // active rules were left alone, while an empty set means that an empty transaction was
    // committed over them.
    LumoTransaction before{};
    ASSERT_EQ(LUMOBeginTransaction(kif(), kL3Anchor, &before), HXK_OK);
    ASSERT_EQ(Add(before, 9), 0);
    ASSERT_EQ(LUMOCommitTransaction(kif(), kL3Anchor, &before), HXK_OK);
    ASSERT_EQ(Dropped(), std::set<int>{9});
    // Two handles let a case hold an older and a newer transaction on the same rule set at once.
    LumoTransaction t[2]{};
    for (const Step& s : c.steps) {
      // Traces the index of the step, found from its address within the vector.
      SCOPED_TRACE(int(&s - c.steps.data()));
      switch (s.op) {
        case kBegin:
          EXPECT_EQ(LUMOBeginTransaction(kif(), kL3Anchor, &t[s.handle]) == HXK_OK, s.ok);
          break;
        case kAdd:
          EXPECT_EQ(Add(t[s.handle], s.host) == 0, s.ok);
          break;
        case kCommit:
          EXPECT_EQ(LUMOCommitTransaction(kif(), kL3Anchor, &t[s.handle]) == HXK_OK, s.ok);
          break;
        case kRollback:
          // A rollback is expected to succeed even when its tickets are stale, unlike a commit.
          EXPECT_EQ(LUMORollbackTransaction(kif(), kL3Anchor, &t[s.handle]) == HXK_OK, s.ok);
          break;
      }
    }
    EXPECT_EQ(Dropped(), c.dropped);
  }
  // The two refused commits are the overtaken first handle and the second commit of one
  // transaction; 16 is EBUSY.
  EXPECT_EQ(LogCount("LUMOCommitTransaction: failed to commit transaction: 16"), 2u);
}

TEST_F(TransactionTest, TicketsAndCountsReadBack) {
  LumoTransaction t{};
  ASSERT_EQ(LUMOBeginTransaction(kif(), kL3Anchor, &t), HXK_OK);
  ASSERT_EQ(Add(t, 1), 0);
  ASSERT_EQ(Add(t, 2), 0);
  // Set between begin and commit, since the commit is what stores it for the query below.
  t.gen = 77;
  ASSERT_EQ(LUMOCommitTransaction(kif(), kL3Anchor, &t), HXK_OK);
  LumoTicketRecord r;
  // The fill keeps a list that the query skipped from passing as a count of zero.
  memset(&r, 0xee, sizeof r);
  ASSERT_EQ(LUMOGetTicket(kif(), kL3Anchor, &r), HXK_OK);
  EXPECT_EQ(r.ticket[kLumoListFilter], t.ticket[kLumoListFilter]);
  EXPECT_EQ(r.ticket[kLumoListEnv], t.ticket[kLumoListEnv]);
  EXPECT_EQ(r.ticket[kLumoListIdp], t.ticket[kLumoListIdp]);
  EXPECT_EQ(r.count[kLumoListFilter], 2u);
  for (int l : {kLumoListNat, kLumoListRdr, kLumoListEnv, kLumoListIdp}) EXPECT_EQ(r.count[l], 0u) << l;
  EXPECT_EQ(r.gen, 77u);
  EXPECT_EQ(r.unused[0], 0);

  // A rule set that does not exist stops the query at its first list.
  EXPECT_EQ(LUMOGetTicket(kif(), "no-such-set", &r), HXK_FAILURE);
  // 22 is EINVAL. One line in the log shows that the remaining lists were not tried.
  EXPECT_EQ(LogCount("LUMOGetTicket: failed to get filter ticket: 22"), 1u);
}

// The engine carries counters over from the first element of a commit only,
// which must be the filter list.
TEST_F(TransactionTest, ReloadOfTheSameRuleKeepsItsCounters) {
  ASSERT_EQ(Load(std::vector<pf_rule>{}), 0);
  // Looks the rule set up anew on every call, because a commit replaces the active list and an old
  // rule pointer must not be kept. A missing rule set or rule gives the largest value, which
  // cannot be mistaken for an expected 0 or 3.
  auto matches = [&] {
    pf_ruleset* rs = pf_find_ruleset(kif(), kL3Anchor);
    pf_rule* r = rs ? rs->rules[PF_RULESET_FILTER].active.ptr->first : nullptr;
    return r ? r->matches : ~0ull;
  };
  for (int round = 0; round < 2; ++round) {
    LumoTransaction t{};
    ASSERT_EQ(LUMOBeginTransaction(kif(), kL3Anchor, &t), HXK_OK);
    ASSERT_EQ(Add(t, 9), 0);
    ASSERT_EQ(LUMOCommitTransaction(kif(), kL3Anchor, &t), HXK_OK);
    // Round 0 commits a fresh rule with 0 matches, and the three sweeps after it hit that rule
    // once each. Round 1 commits the same rule again and must find 3, not 0.
    EXPECT_EQ(matches(), 3u * round);
    for (int i = 0; i < 3; ++i) Dropped();
  }
}

// The root's filter list decides whether the host filter looks at packets;
// other rule sets leave that alone.
TEST_F(TransactionTest, RootCommitTellsTheHostFilter) {
  LumoPktfilFilter host{};
  strcpy(host.name, "nic-1");
  // Points the glue at a local object, so it has to be cleared before the test returns.
  glue_->host = &host;
  struct Case {
    const char* ruleset;
    int rules;
    uint8_t configured;
  } cases[] = {{"", 1, 1}, {"", 0, 0}, {"", 2, 1}, {"L3", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    LumoTransaction t{};
    ASSERT_EQ(LUMOBeginTransaction(kif(), c.ruleset, &t), HXK_OK);
    for (int i = 1; i <= c.rules; ++i) ASSERT_EQ(Add(t, i, c.ruleset), 0);
    ASSERT_EQ(LUMOCommitTransaction(kif(), c.ruleset, &t), HXK_OK);
    EXPECT_EQ(host.rulesConfigured, c.configured);
  }
  glue_->host = nullptr;
}

}  // namespace
}  // namespace lumo::testing
