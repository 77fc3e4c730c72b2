// Rules limited to times of the week: the profile table's keys against the
// wall clock (UTC), the instance's list of such rules across transactions,
// and the purge that bumps the ruleset generation when one switches.
#include <cstdlib>
#include <ctime>

#include "engine_fixture.h"

namespace lumo::testing {
namespace {

// Monday 2026-12-28 00:00:00 UTC.
constexpr int64_t kMonday = 1798416000;
constexpr int64_t kDay = 86400;
constexpr int64_t H(int h, int m = 0, int s = 0) { return h * 3600 + m * 60 + s; }

// Value records as the attribute tables hold them: key, kind, total length,
// then the fields from byte 10.
struct Value {
  std::vector<uint8_t> bytes;
};
Value Record(uint16_t key, uint16_t kind, uint32_t size) {
  Value v{std::vector<uint8_t>(size, 0)};
  memcpy(v.bytes.data(), &key, 2);
  memcpy(v.bytes.data() + 2, &kind, 2);
  memcpy(v.bytes.data() + 4, &size, 4);
  return v;
}
Value Uint(uint16_t key, uint64_t x) {
  Value v = Record(key, PFA_VALUE_UINT, 18);
  memcpy(v.bytes.data() + 10, &x, 8);
  return v;
}
Value Day(uint64_t d) { return Uint(PFA_KEY_TB_DOW, d); }
Value Start(int64_t t) { return Uint(PFA_KEY_TB_ST, uint64_t(t)); }
Value End(int64_t t) { return Uint(PFA_KEY_TB_ET, uint64_t(t)); }
Value Interval(uint64_t from, uint64_t to, uint32_t day) {
  Value v = Record(PFA_KEY_TB_INTRV, PFA_VALUE_INTERVAL, 30);
  memcpy(v.bytes.data() + 10, &from, 8);
  memcpy(v.bytes.data() + 18, &to, 8);
  memcpy(v.bytes.data() + 26, &day, 4);
  return v;
}

class TimeRuleTest : public EngineFixture {
 protected:
  // Replaces the profile `name` (persistent in the main ruleset, which the
  // anchor's tables read through).
  int SetProfile(const std::string& name, std::vector<Value> values) {
    values_ = std::move(values);
    std::vector<pfr_addr> addrs;
    for (Value& v : values_) {
      pfr_addr a;
      memset(&a, 0, sizeof a);
      a.pfra_af = PF_AF_TLV;
      a.pfra_u.tlv.type = 2;
      a.pfra_u.tlv.len = uint32_t(v.bytes.size());
      a.pfra_u.tlv.value = v.bytes.data();
      addrs.push_back(a);
    }
    return ReplaceTable(kif(), name, addrs, "", PFR_TFLAG_PERSIST);
  }
  static pf_rule TimeRule(uint32_t id, const char* profile, uint8_t action = PF_PASS) {
    pf_rule r = MakeRule({.id = id, .action = action, .proto = 6, .keep_state = 1});
    r.attr_flags = PF_ATTR_TIME_BASED;
    r.profile[2].type = PF_ADDR_TABLE;
    hxk_Strlcpy(r.profile[2].name, profile, sizeof r.profile[2].name);
    return r;
  }
  pf_rule* Loaded(uint32_t id) {
    for (pf_tb_rule_node* n = kif()->tb_active.first; n; n = pf_tb_rule_list::next(n)) {
      if (n->rule_id == id) return n->rule;
    }
    return nullptr;
  }
  int ActiveAt(uint32_t id, int64_t now) { return pf_rule_time_based_lookup(nullptr, Loaded(id), &now); }
  static size_t Count(const pf_tb_rule_list& l) {
    size_t n = 0;
    for (pf_tb_rule_node* e = l.first; e; e = pf_tb_rule_list::next(e)) ++n;
    return n;
  }
  int64_t Now() {
    hxk_TimeVal tv;
    hxk_GetTimeOfDay(&tv);
    return tv.sec;
  }
  Verdict Syn(uint16_t sport) {
    return Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.7"}, Tcp{.sport = sport, .flags = TH_SYN}), PF_OUT);
  }

  // Purge runs, a second apart, until the generation moves (at most 200).
  int PurgeRuns() {
    uint32_t gen = kif()->ruleset_gen;
    for (int n = 1; n <= 200; ++n) {
      Advance(1);
      LumoPurgePFState(kif());
      if (kif()->ruleset_gen != gen) return n;
    }
    return -1;
  }

  std::vector<Value> values_;
};

TEST_F(TimeRuleTest, ProfilesDecideActivity) {
  ASSERT_EQ(Load(std::vector<pf_rule>{TimeRule(2, "tp")}), 0);
  ASSERT_NE(Loaded(2), nullptr);
  EXPECT_EQ(ActiveAt(2, kMonday + H(10)), 0) << "profile table not defined yet";

  const int64_t stamp = kMonday + H(12, 30, 15);
  struct Case {
    const char* what;
    std::vector<Value> profile;
    int64_t now;
    int active;
  };
  const std::vector<Value> office = {Day(1), Day(3), Interval(H(9), H(17), 7)};
  const std::vector<Case> cases = {
      {"no keys", {}, kMonday + H(10), 0},
      {"office: Monday 09:00", office, kMonday + H(9), 1},
      {"office: Monday 08:59:59", office, kMonday + H(8, 59, 59), 0},
      {"office: 17:00:59 still counts as 17:00", office, kMonday + H(17, 0, 59), 1},
      {"office: 17:01", office, kMonday + H(17, 1), 0},
      {"office: Tuesday", office, kMonday + kDay + H(10), 0},
      {"office: Wednesday", office, kMonday + 2 * kDay + H(10), 1},
      {"office: next week's Monday", office, kMonday + 7 * kDay + H(10), 1},
      {"all day: midnight", {Interval(0, 86399, 7)}, kMonday, 1},
      {"all day: last second", {Interval(0, 86399, 7)}, kMonday + H(23, 59, 59), 1},
      // Weekday 6 to 0 across the week's end.
      {"Saturday only: Saturday 23:59:59", {Day(6), Interval(0, 86399, 7)}, kMonday - kDay - 1, 1},
      {"Saturday only: Sunday 00:00", {Day(6), Interval(0, 86399, 7)}, kMonday - kDay, 0},
      {"Saturday only: Monday", {Day(6), Interval(0, 86399, 7)}, kMonday + H(12), 0},
      {"Sunday interval: Sunday 00:00", {Interval(0, H(1), 0)}, kMonday - kDay, 1},
      {"Sunday interval: Saturday 00:00", {Interval(0, H(1), 0)}, kMonday - 2 * kDay, 0},
      {"Sunday interval: Monday 00:00", {Interval(0, H(1), 0)}, kMonday, 0},
      {"intervals of a key are alternatives", {Interval(H(8), H(9), 7), Interval(H(18), H(19), 7)}, kMonday + H(18, 30),
       1},
      {"start: a second before", {Start(stamp)}, stamp - 1, 0},
      {"start: at its stamp", {Start(stamp)}, stamp, 1},
      {"end: at its stamp", {End(stamp)}, stamp, 1},
      {"end: a second after", {End(stamp)}, stamp + 1, 0},
      {"start and end combine", {Start(stamp), End(stamp + 60)}, stamp + 61, 0},
      {"unknown key", {Uint(16, 1)}, kMonday + H(10), 0},
      {"unknown key beside a holding one", {Interval(0, 86399, 7), Uint(16, 1)}, kMonday + H(10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SetProfile("tp", c.profile), 0);
    EXPECT_EQ(ActiveAt(2, c.now), c.active);
  }

  // Profiles are read in UTC, whatever zone the host runs in.
  ASSERT_EQ(SetProfile("tp", office), 0);
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: already Tuesday
  tzset();
  EXPECT_EQ(ActiveAt(2, kMonday + H(16)), 1);
  EXPECT_EQ(ActiveAt(2, kMonday + kDay + H(1)), 0);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The lists follow the transactions of the rulesets they belong to; the
// re-evaluation records one change per run.
TEST_F(TimeRuleTest, ListsFollowTransactionsAndChangesBumpOncePerRun) {
  ASSERT_EQ(SetProfile("morning", {Interval(H(8), H(12), 7)}), 0);
  ASSERT_EQ(SetProfile("evening", {Interval(H(18), H(22), 7)}), 0);
  ASSERT_EQ(Load(std::vector<pf_rule>{TimeRule(2, "morning"), TimeRule(3, "evening"),
                                      MakeRule({.id = 1, .action = PF_DROP})}),
            0);
  EXPECT_EQ(Count(kif()->tb_active), 2u);
  EXPECT_EQ(Count(kif()->tb_inactive), 0u);

  // Both rules switch between 11:00 and 19:00.
  pf_eval_tb_rules(kif(), kMonday + H(10));
  pf_eval_tb_rules(kif(), kMonday + H(10));
  pf_eval_tb_rules(kif(), kMonday + H(10));
  uint32_t gen = kif()->ruleset_gen;
  ASSERT_EQ(kif()->tb_active.first->active, 1);
  ASSERT_EQ(pf_tb_rule_list::next(kif()->tb_active.first)->active, 0);
  pf_eval_tb_rules(kif(), kMonday + H(19));
  EXPECT_EQ(kif()->ruleset_gen, gen + 1);
  EXPECT_EQ(kif()->tb_active.first->active, 0);
  EXPECT_EQ(pf_tb_rule_list::next(kif()->tb_active.first)->active, 0) << "looked at by the next run";
  pf_eval_tb_rules(kif(), kMonday + H(19));
  EXPECT_EQ(kif()->ruleset_gen, gen + 2);
  EXPECT_EQ(pf_tb_rule_list::next(kif()->tb_active.first)->active, 1);
  pf_eval_tb_rules(kif(), kMonday + H(19));
  EXPECT_EQ(kif()->ruleset_gen, gen + 2);

  // A transaction abandoned keeps the committed list.
  struct {
    pfioc_trans t;
    pfioc_trans_e e;
  } tx;
  memset(&tx, 0, sizeof tx);
  tx.t.size = 1;
  tx.t.esize = sizeof(pfioc_trans_e);
  tx.e.rs_num = PF_RULESET_FILTER;
  hxk_Strlcpy(tx.e.anchor, kL3Anchor, sizeof tx.e.anchor);
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCXBEGIN, &tx, 2, nullptr), 0);
  pfioc_rule pr;
  memset(&pr, 0, sizeof pr);
  pr.ticket = tx.e.ticket;
  pr.pool_ticket = kif()->pool_ticket;
  hxk_Strlcpy(pr.anchor, kL3Anchor, sizeof pr.anchor);
  pr.rule = TimeRule(4, "morning");
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCADDRULE, &pr, 2, nullptr), 0);
  EXPECT_EQ(Count(kif()->tb_inactive), 1u);
  ASSERT_EQ(pfioctl(kif(), nullptr, DIOCXROLLBACK, &tx, 2, nullptr), 0);
  EXPECT_EQ(Count(kif()->tb_inactive), 0u);
  EXPECT_EQ(Count(kif()->tb_active), 2u);
  EXPECT_EQ(Loaded(2)->profile[2].tbl->rule_refs, 1) << "the staged rule let go of its profile";

  // A rule with a profile name that is no table yet loads; the profile is
  // created referenced and stays inactive until defined.
  ASSERT_EQ(Load(std::vector<pf_rule>{TimeRule(5, "later")}), 0);
  EXPECT_EQ(Count(kif()->tb_active), 1u);
  EXPECT_EQ(ActiveAt(5, kMonday + H(10)), 0);
  ASSERT_EQ(SetProfile("later", {Interval(0, 86399, 7)}), 0);
  EXPECT_EQ(ActiveAt(5, kMonday + H(10)), 1);
  ASSERT_EQ(Load(std::vector<pf_rule>{}), 0);
  EXPECT_EQ(Count(kif()->tb_active), 0u);
}

// On the packet path against the host's (manual) clock: new connections
// follow the profile; a connection admitted before it closes is dropped by
// its next packet once the profile changed (revalidation), and the purge
// bumps the generation when the rule switches.
TEST_F(TimeRuleTest, PacketsFollowTheClock) {
  const int64_t t0 = Now();
  ASSERT_EQ(SetProfile("window", {Start(t0 + 120), End(t0 + 600)}), 0);
  ASSERT_EQ(Load(std::vector<pf_rule>{TimeRule(2, "window"), MakeRule({.id = 1, .action = PF_DROP})}), 0);
  Verdict v = Syn(1000);
  EXPECT_EQ(v.rule_id, 1u);
  EXPECT_EQ(v.disposition, uint32_t(PF_DISP_DROP));

  Advance(120);
  v = Syn(1001);
  EXPECT_EQ(v.rule_id, 2u);
  EXPECT_EQ(v.disposition, uint32_t(PF_DISP_PASS));
  const Ip out{.src = "10.0.0.1", .dst = "192.0.2.7"}, in{.src = "192.0.2.7", .dst = "10.0.0.1"};
  EXPECT_EQ(Send(TcpFrame(in, Tcp{.sport = 80, .dport = 1001, .seq = 500, .ack = 1001, .flags = TH_SYN | TH_ACK}), PF_IN)
                .disposition,
            uint32_t(PF_DISP_PASS));
  EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = 1001, .seq = 1001, .ack = 501, .flags = TH_ACK}), PF_OUT).disposition,
            uint32_t(PF_DISP_PASS));
  EXPECT_EQ(States(), 1u);
  // The purge (once a second) looks at time rules every
  // "dfw.TBR_revalidation" (120) runs.
  EXPECT_EQ(PurgeRuns(), 120);

  // The profile changes under the state: the window closed.
  ASSERT_EQ(SetProfile("window", {End(t0)}), 0);
  v = Syn(1002);
  EXPECT_EQ(v.rule_id, 1u);
  EXPECT_EQ(v.disposition, uint32_t(PF_DISP_DROP));
  EXPECT_EQ(PurgeRuns(), 120);
  EXPECT_EQ(Send(TcpFrame(in, Tcp{.sport = 80, .dport = 1001, .seq = 501, .ack = 1001, .flags = TH_ACK,
                                  .payload = Bytes(10, 'x')}),
                 PF_IN)
                .disposition,
            uint32_t(PF_DISP_DROP))
      << "the admitted connection no longer passes";
  EXPECT_EQ(States(), 1u);
  EXPECT_TRUE(kif()->state_list.first->invalid);
}

}  // namespace
}  // namespace lumo::testing
