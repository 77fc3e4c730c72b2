// Configuration: the rule-transaction commands and what they refuse,
// rulesets and anchors by path, anchor calls, and the matching primitives
// (ports, addresses, skip steps, hash tables).
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

// Drives the engine through its command entry point and its own lookup and anchor functions, then
// checks return codes, rule counts and packet verdicts. Begin opens a transaction and hands back
// the record with its ticket, Add stages one rule under that ticket, and a commit or rollback of
// the same record closes it. Staged rules stay out of the active list until the commit. Tests that
// just need rules in force call Load from the base fixture instead.
class ConfigTest : public EngineFixture {
 protected:
  // A transaction on one kind of the layer-3 anchor.
  struct Tx {
    // The element must follow the header directly: a command gets one pointer to the whole record,
    // and size and esize tell it how many elements come after and how large each is.
    pfioc_trans t;
    pfioc_trans_e e[1];
  };
  // The begin command writes the ticket into e[0].ticket of the returned record, so callers pass
  // this same record on to commit or rollback.
  Tx Begin(int kind = PF_RULESET_FILTER, int expect = 0) {
    Tx tx;
    memset(&tx, 0, sizeof tx);
    tx.t.size = 1;
    tx.t.esize = sizeof(pfioc_trans_e);
    tx.e[0].rs_num = kind;
    hxk_Strlcpy(tx.e[0].anchor, kL3Anchor, sizeof tx.e[0].anchor);
    EXPECT_EQ(Ioctl(DIOCXBEGIN, &tx), expect);
    return tx;
  }
  // Hands back the engine's code unchecked, because the tests look for refusals as well: 0 for
  // staged, 16 for a stale ticket, 22 for a rule that is not served.
  int Add(const pf_rule& r, uint32_t ticket, const char* anchor = kL3Anchor) {
    pfioc_rule pr;
    memset(&pr, 0, sizeof pr);
    pr.ticket = ticket;
    hxk_Strlcpy(pr.anchor, anchor, sizeof pr.anchor);
    pr.rule = r;
    return Ioctl(DIOCADDRULE, &pr);
  }
  // The default flags of 2 grant write access; a caller that passes 0 gets 13 from a commit.
  int Ioctl(uint32_t cmd, void* rec, int flags = 2) { return pfioctl(kif(), nullptr, cmd, rec, flags, nullptr); }
  // Counts committed rules only. A missing anchor and an empty one both give 0, so this cannot
  // tell them apart.
  uint32_t Active(const char* anchor = kL3Anchor) {
    pf_ruleset* rs = pf_find_ruleset(kif(), anchor);
    return rs ? rs->rules[PF_RULESET_FILTER].active.rcount : 0;
  }
};

TEST_F(ConfigTest, CommandsCheckAccessRecordSizesAndTickets) {
  Tx tx = Begin();
  EXPECT_EQ(Ioctl(DIOCXCOMMIT, &tx, 0), 13);  // no write access
  EXPECT_EQ(Ioctl(0xC04C4417, &tx), 19);      // not a command of this engine
  // The copy keeps the valid ticket and anchor, so the refusals below can only come from the wrong
  // element size.
  Tx bad = tx;
  bad.t.esize = 64;
  EXPECT_EQ(Ioctl(DIOCXBEGIN, &bad), 19);
  ASSERT_EQ(Add(MakeRule({.id = 1}), tx.e[0].ticket), 0);
  // A commit refused for its record size leaves the transaction open, which is why the correct
  // record still commits two lines further on.
  EXPECT_EQ(Ioctl(DIOCXCOMMIT, &bad), 19);
  EXPECT_EQ(Active(), 0u);  // nothing committed
  EXPECT_EQ(Ioctl(DIOCXCOMMIT, &tx), 0);
  EXPECT_EQ(Active(), 1u);
  // A ticket from before the last begin is stale.
  Tx first = Begin();
  // This begin takes over the ruleset with a new ticket. Anything that still carries the first
  // ticket gets 16, and the one active rule stays as it was.
  Tx second = Begin();
  EXPECT_EQ(Add(MakeRule({.id = 2}), first.e[0].ticket), 16);
  EXPECT_EQ(Ioctl(DIOCXCOMMIT, &first), 16);
  EXPECT_EQ(Active(), 1u);
  EXPECT_EQ(Ioctl(DIOCXROLLBACK, &second), 0);
  EXPECT_EQ(Ioctl(DIOCXROLLBACK, &second), 0);  // not open any more: nothing to do
  // With size left at 0 there are no elements behind the header, and committing nothing succeeds.
  pfioc_trans empty{};
  empty.esize = sizeof(pfioc_trans_e);
  EXPECT_EQ(Ioctl(DIOCXCOMMIT, &empty), 0);
  EXPECT_EQ(Ioctl(DIOCSTART, nullptr), 0);
}

// What the engine cannot enforce yet is refused with 22, not ignored.
TEST_F(ConfigTest, RulesThePacketPathCannotServeAreRefused) {
  struct Row {
    const char* what;
    pf_rule rule;
    const char* anchor = kL3Anchor;
  };
  // Starts from a plain stateful TCP pass rule and changes only what the row is about, so the
  // refusal can be traced to that change.
  auto with = [](auto&& change) {
    pf_rule r = MakeRule({.id = 9, .action = PF_PASS, .proto = 6, .keep_state = 1});
    change(r);
    return r;
  };
  std::vector<Row> rows = {
      {"SYN proxy", with([](pf_rule& r) { r.keep_state = 3; })},
      {"route option", with([](pf_rule& r) {
         r.rt = 2;
         r.direction = PF_OUT;
       })},
      {"route option without direction", with([](pf_rule& r) { r.rt = 2; })},
      {"translation", with([](pf_rule& r) { r.action = PF_NAT; })},
      {"redirection", with([](pf_rule& r) { r.action = PF_RDR; })},
      {"scrub rule in an anchor", with([](pf_rule& r) { r.action = PF_SCRUB; })},
      {"SYNPROXY_DROP action", with([](pf_rule& r) { r.action = PF_SYNPROXY_DROP; })},
      {"address table without a name", with([](pf_rule& r) { r.dst.addr.type = PF_ADDR_TABLE; })},
      {"interface address", with([](pf_rule& r) { r.src.addr.type = PF_ADDR_DYNIFTL; })},
      {"layer-7 profile", with([](pf_rule& r) { r.attr_flags = PF_ATTR_L7; })},
      {"time profile without a name", with([](pf_rule& r) { r.attr_flags = PF_ATTR_TIME_BASED; })},
      {"identity profile without a table", with([](pf_rule& r) { r.attr_flags = PF_ATTR_IDENTITY; })},
      {"source limit without tracking", with([](pf_rule& r) { r.max_src_states = 1; })},
      {"return ICMP type past 40", with([](pf_rule& r) { r.return_icmp = 41 << 8; })},
      {"return ICMP", with([](pf_rule& r) { r.return_icmp = 3 << 8; })},
      {"return flags", with([](pf_rule& r) { r.rule_flag |= 0x1; })},
      {"routing table", with([](pf_rule& r) { r.rtable_id = 1; })},
      {"bad port list", with([](pf_rule& r) {
         // port[0] is the number of entries, here 2, and bit 1 of the mask says that the second
         // entry opens a range. Its end would have to be a third entry, which the count does not
         // include.
         r.dst.port_op = PF_OP_RANGELIST;
         r.dst.port[0] = 2;
         r.dst.port_range_mask = 0b10;
       })},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tx tx;
    memset(&tx, 0, sizeof tx);
    tx.t.size = 1;
    tx.t.esize = sizeof(pfioc_trans_e);
    // An action without a ruleset of its own gives PF_RULESET_MAX, which is no valid index. Such
    // rows open a filter transaction instead, so that the begin succeeds and the refusal comes
    // from Add.
    int kind = pf_get_ruleset_number(row.rule.action);
    tx.e[0].rs_num = kind < PF_RULESET_MAX ? kind : PF_RULESET_FILTER;
    hxk_Strlcpy(tx.e[0].anchor, row.anchor, sizeof tx.e[0].anchor);
    ASSERT_EQ(Ioctl(DIOCXBEGIN, &tx), 0);
    // The routing table row is the one exception to 22; it fails with 16, the same code as a stale
    // ticket.
    int expected = strcmp(row.what, "routing table") == 0 ? 16 : 22;
    EXPECT_EQ(Add(row.rule, tx.e[0].ticket, row.anchor), expected);
    EXPECT_EQ(Ioctl(DIOCXROLLBACK, &tx), 0);
  }
  EXPECT_EQ(uma_check_empty(), 0);  // no refused rule left behind
}

// A second begin frees what the first staged; the index must forget those
// rules too (else the lookup would reach freed rules).
TEST_F(ConfigTest, ASecondBeginDropsTheFirstStagedIndex) {
  std::vector<pf_rule> none;
  ASSERT_EQ(Load(none), 0);
  Tx first = Begin();
  ASSERT_EQ(Add(MakeRule({.id = 80, .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ, .dport = {80}}),
                first.e[0].ticket),
            0);
  Tx second = Begin();
  ASSERT_EQ(Add(MakeRule({.id = 81, .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ, .dport = {81}}),
                second.e[0].ticket),
            0);
  ASSERT_EQ(Add(MakeRule({.id = 1, .action = PF_DROP}), second.e[0].ticket), 0);
  ASSERT_EQ(Ioctl(DIOCXCOMMIT, &second), 0);
  // Rule 1 names no protocol or port, so it catches whatever the others miss. Port 80 landing on
  // it shows that rule 80 went with the first transaction, while port 81 still finds rule 81.
  EXPECT_EQ(Send(UdpFrame(Ip{}, 5, 80, {}), PF_OUT).rule_id, 1u);
  EXPECT_EQ(Send(UdpFrame(Ip{}, 5, 81, {}), PF_OUT).rule_id, 81u);
}

// States keep their rules alive after a commit replaced them, until their
// next packet moves them to the new rules.
TEST_F(ConfigTest, RulesWithStatesOutliveTheirCommit) {
  ASSERT_EQ(Load({RuleDesc{.id = 5, .action = PF_PASS, .proto = 17, .keep_state = 1}}), 0);
  Send(UdpFrame(Ip{}, 5, 6, {}), PF_OUT);
  // This raw pointer is read again after the next Load, which works only because the state keeps
  // the replaced rule allocated.
  pf_rule* r = kif()->state_list.first->rule;
  ASSERT_EQ(Load({RuleDesc{.id = 6, .action = PF_DROP}}), 0);
  EXPECT_EQ(r->rule_id, 5u);  // still readable: the state holds it
  // The same flow again: the packet finds its state, the state is checked against the new rules,
  // and rule 6 now drops it. The state stays in the list, tied to rule 6, until it times out as
  // invalid.
  EXPECT_EQ(Send(UdpFrame(Ip{}, 5, 6, {}), PF_OUT).disposition, PF_DISP_DROP);
  EXPECT_EQ(kif()->state_list.first->rule->rule_id, 6u);
  // One second past the timeout, so that the purge finds the state expired and not just on the
  // limit.
  Advance(int(kif()->default_rule.timeout[PFTM_INVALID_STATE]) + 1);  // invalid now
  Purge();
  EXPECT_EQ(States(), 0u);
}

TEST_F(ConfigTest, WithoutALayer3JumpRuleEverythingPasses) {
  pf_rule none;
  (void)none;
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_DROP}}), 0);
  // Empty the main ruleset: no jump rule any more.
  Tx tx;
  memset(&tx, 0, sizeof tx);
  tx.t.size = 1;
  tx.t.esize = sizeof(pfioc_trans_e);
  tx.e[0].rs_num = PF_RULESET_FILTER;
  // Nothing is staged between begin and commit, so the commit swaps in an empty list. The drop
  // rule is still in the layer-3 anchor, but no rule leads there any more, hence the pass below.
  ASSERT_EQ(Ioctl(DIOCXBEGIN, &tx), 0);
  ASSERT_EQ(Ioctl(DIOCXCOMMIT, &tx), 0);
  EXPECT_EQ(Send(UdpFrame(Ip{}, 5, 6, {}), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_GE(LogCount("failed to find anchor rule (vif: 0)"), 1u);
}

TEST_F(ConfigTest, AnchorsByPath) {
  pfi_kif* k = kif();
  // The calls below look up, create and remove anchors directly, without a command around them, so
  // the test holds the engine's write lock itself from here to the end.
  rw_wlock(&k->lock);
  EXPECT_EQ(pf_find_ruleset(k, ""), &k->main_ruleset);
  EXPECT_EQ(pf_find_ruleset(k, "/"), &k->main_ruleset);
  pf_ruleset* a = pf_find_or_create_ruleset(k, "a");
  ASSERT_NE(a, nullptr);
  // Creates the missing a/b on the way and reuses the existing a, as the parent checks below show.
  pf_ruleset* abc = pf_find_or_create_ruleset(k, "a/b/c");
  ASSERT_NE(abc, nullptr);
  EXPECT_STREQ(abc->anchor->path, "a/b/c");
  EXPECT_STREQ(abc->anchor->parent->path, "a/b");
  EXPECT_EQ(abc->anchor->parent->parent, a->anchor);
  // Leading slashes are skipped in a path, but an empty name in the middle, as in a//x, is
  // refused.
  EXPECT_EQ(pf_find_ruleset(k, "//a/b"), &abc->anchor->parent->ruleset);
  EXPECT_EQ(pf_find_or_create_ruleset(k, "a//x"), nullptr);
  EXPECT_EQ(pf_find_or_create_ruleset(k, std::string(64, 'y').c_str()), nullptr);
  EXPECT_EQ(pf_get_ruleset_number(23), PF_RULESET_MAX);

  // One anchor call as seen from a ruleset. relative is 0 for an absolute call, 1 for a relative
  // one, and one more for each leading "..".
  struct Call {
    const pf_ruleset* from;
    const char* call;
    int result;
    const char* path;  // resolved anchor
    const char* out;   // exported call text
    uint8_t relative;
  };
  // From a, "../z" climbs one level to the root and resolves to z with relative 2. The same text
  // from the main ruleset has no parent to climb to and fails, as does a bare "/".
  const Call calls[] = {
      {&k->main_ruleset, "/x/*", 0, "x", "/x/*", 0},
      {&k->main_ruleset, "x/*", 0, "x", "x/*", 1},
      {a, "y", 0, "a/y", "y", 1},
      {a, "../z", 0, "z", "../z", 2},
      {&k->main_ruleset, "../z", 1, nullptr, nullptr, 0},
      {&k->main_ruleset, "/", 1, nullptr, nullptr, 0},
  };
  std::vector<pf_rule> rules(std::size(calls));
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i].call);
    pf_rule& r = rules[i];
    memset(&r, 0, sizeof r);
    EXPECT_EQ(pf_anchor_setup(k, &r, calls[i].from, calls[i].call), calls[i].result);
    if (calls[i].result) continue;
    ASSERT_NE(r.anchor, nullptr);
    EXPECT_STREQ(r.anchor->path, calls[i].path);
    EXPECT_EQ(r.anchor_relative, calls[i].relative);
    char out[64];
    // The export must give back the text the rule was set up with, not the resolved path: a/y
    // called from a comes out as y again, and the wildcard is kept.
    EXPECT_EQ(pf_anchor_copyout(calls[i].from, &r, out), 0);
    EXPECT_STREQ(out, calls[i].out);
  }
  EXPECT_GE(LogCount("pf_anchor_setup: .. beyond root"), 1u);
  EXPECT_GE(LogCount("pf_anchor_setup: ruleset"), 1u);
  // Dropping the last references removes the empty anchors, and their empty
  // ancestors, but never the main ruleset.
  for (pf_rule& r : rules) pf_anchor_remove(k, &r);
  // The loop above has already taken away a/y, so c is now the last thing below a. Removing it
  // empties a/b and then a, and all three go.
  pf_remove_if_empty_ruleset(k, abc);
  pf_remove_if_empty_ruleset(k, &k->main_ruleset);
  EXPECT_EQ(pf_find_anchor(k, "x"), nullptr);
  EXPECT_EQ(pf_find_anchor(k, "a/b/c"), nullptr);
  EXPECT_EQ(pf_find_anchor(k, "a"), nullptr);
  EXPECT_EQ(pf_find_ruleset(k, ""), &k->main_ruleset);
  rw_wunlock(&k->lock);
}

TEST(MatchTest, PortOperators) {
  // Ports for the plain operators: values in network byte order from index 0, with no count in
  // front.
  auto p = [](std::initializer_list<uint16_t> host) {
    std::array<uint16_t, 16> a{};
    size_t i = 0;
    for (uint16_t v : host) a[i++] = pf_htons(v);
    return a;
  };
  struct Row {
    uint8_t op;
    std::array<uint16_t, 16> ports;
    uint16_t range;
    uint16_t port;
    int match;
  };
  // Lists carry their length in element 0, in host byte order, and the ports follow from index 1
  // in network byte order.
  auto list = [](std::initializer_list<uint16_t> entries) {
    std::array<uint16_t, 16> a{};
    a[0] = uint16_t(entries.size());
    size_t i = 1;
    for (uint16_t v : entries) a[i++] = pf_htons(v);
    return a;
  };
  // In the range lists, mask 0b10 marks entry 1, counted from 0, as the start of a range. 80,
  // 1000, 2000 therefore means port 80 alone plus 1000 to 2000 with both ends included: 1500
  // matches, 81 and 2001 do not. An empty list matches no port, so its negated form matches.
  // Unknown operators such as 14 and 0 never match.
  const Row rows[] = {
      {PF_OP_IRG, p({10, 20}), 0, 10, 0},       {PF_OP_IRG, p({10, 20}), 0, 11, 1},
      {PF_OP_IRG, p({10, 20}), 0, 20, 0},       {PF_OP_RRG, p({10, 20}), 0, 10, 1},
      {PF_OP_RRG, p({10, 20}), 0, 20, 1},       {PF_OP_XRG, p({10, 20}), 0, 9, 1},
      {PF_OP_XRG, p({10, 20}), 0, 15, 0},       {PF_OP_XRG, p({10, 20}), 0, 21, 1},
      {PF_OP_EQ, p({80}), 0, 80, 1},            {PF_OP_NE, p({80}), 0, 80, 0},
      {PF_OP_LT, p({80}), 0, 79, 1},            {PF_OP_LE, p({80}), 0, 80, 1},
      {PF_OP_GT, p({80}), 0, 80, 0},            {PF_OP_GE, p({80}), 0, 80, 1},
      {PF_OP_LIST, list({}), 0, 80, 0},         {PF_OP_NOTLIST, list({}), 0, 80, 1},
      {PF_OP_RANGELIST, list({}), 0, 80, 0},    {PF_OP_NOTRANGELIST, list({}), 0, 80, 1},
      {PF_OP_LIST, list({22, 80}), 0, 80, 1},   {PF_OP_NOTLIST, list({22, 80}), 0, 80, 0},
      {PF_OP_RANGELIST, list({80, 1000, 2000}), 0b10, 80, 1},
      {PF_OP_RANGELIST, list({80, 1000, 2000}), 0b10, 1000, 1},
      {PF_OP_RANGELIST, list({80, 1000, 2000}), 0b10, 1500, 1},
      {PF_OP_RANGELIST, list({80, 1000, 2000}), 0b10, 2000, 1},
      {PF_OP_RANGELIST, list({80, 1000, 2000}), 0b10, 81, 0},
      {PF_OP_RANGELIST, list({80, 1000, 2000}), 0b10, 2001, 0},
      {PF_OP_NOTRANGELIST, list({80, 1000, 2000}), 0b10, 1500, 0},
      {14, p({80}), 0, 80, 0},                  {0, p({80}), 0, 80, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(pf_match_port(r.op, r.ports.data(), r.range, pf_htons(r.port)), r.match)
        << "op " << int(r.op) << " port " << r.port;
  }
}

TEST(MatchTest, AddressesCompareByFamily) {
  pf_addr a = Addr("10.1.2.3"), b = Addr("10.9.9.9"), zero{};
  pf_addr m8 = Addr("255.0.0.0");
  EXPECT_TRUE(pf_match_addr(0, &a, &m8, &b, PF_AF_INET));
  EXPECT_TRUE(pf_match_addr(0, &a, &zero, &b, PF_AF_INET));  // a zero mask matches everything
  EXPECT_FALSE(pf_match_addr(1, &a, &m8, &b, PF_AF_INET));
  pf_addr mac1{}, mac2{}, ones{};
  memset(ones.addr8, 0xff, 6);
  memcpy(mac1.addr8, "\x02\0\0\0\0\x01", 6);
  memcpy(mac2.addr8, "\x02\0\0\0\0\x01", 6);
  mac2.addr8[7] = 9;  // past the 6 bytes: not compared
  EXPECT_TRUE(pf_match_addr(0, &mac1, &ones, &mac2, PF_AF_LINK));
  mac2.addr8[5] = 2;
  EXPECT_FALSE(pf_match_addr(0, &mac1, &ones, &mac2, PF_AF_LINK));
  EXPECT_FALSE(pf_match_addr(0, &a, &m8, &a, 7));  // unknown family: no match
  // The unknown family counts as a mismatch even for identical addresses, and negation turns that
  // into a match.
  EXPECT_TRUE(pf_match_addr(1, &a, &m8, &a, 7));
  pf_addr v4 = Addr("10.0.0.1"), v4b = Addr("10.0.0.1");
  // Byte 8 lies past the 4 bytes of an IPv4 address but inside the 16 of an IPv6 one, so the same
  // pair differs only when compared as IPv6.
  v4b.addr8[8] = 1;  // ignored for IPv4
  EXPECT_EQ(pf_addr_compare(&v4, &v4b, PF_AF_INET), 0);
  EXPECT_NE(pf_addr_compare(&v4, &v4b, PF_AF_INET6), 0);
}

TEST_F(ConfigTest, SkipStepsPointPastRunsOfEqualFields) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .dir = PF_IN, .proto = 6}, RuleDesc{.id = 2, .dir = PF_IN, .proto = 6},
                  RuleDesc{.id = 3, .dir = PF_IN, .proto = 17}, RuleDesc{.id = 4, .dir = PF_OUT, .proto = 17}}),
            0);
  // A skip pointer leads to the first later rule whose field differs, or is null when the run
  // reaches the end of the list. Rules 1 to 3 share the inbound direction, so rules 1 and 2 both
  // point to rule 4. The protocols run 6, 6, 17, 17, so rule 1 points to rule 3 and rule 3 to
  // null. The source address is the same throughout, hence null from rule 1 on.
  pf_rule* r1 = pf_find_ruleset(kif(), kL3Anchor)->rules[PF_RULESET_FILTER].active.ptr->first;
  pf_rule* r2 = pf_rulequeue::next(r1);
  pf_rule* r3 = pf_rulequeue::next(r2);
  pf_rule* r4 = pf_rulequeue::next(r3);
  EXPECT_EQ(r1->skip[PF_SKIP_DIR], r4);
  EXPECT_EQ(r2->skip[PF_SKIP_DIR], r4);
  EXPECT_EQ(r1->skip[PF_SKIP_PROTO], r3);
  EXPECT_EQ(r3->skip[PF_SKIP_PROTO], nullptr);
  EXPECT_EQ(r4->skip[PF_SKIP_DIR], nullptr);
  EXPECT_EQ(r1->skip[PF_SKIP_SRC_ADDR], nullptr);
}

TEST_F(ConfigTest, HashTablesRefuseBadSizes) {
  struct Row {
    pf_hash_params p;
    bool ok;
  } rows[] = {
      {{3, 4, 88}, false}, {{2, 4, 88}, false}, {{1024, 4, 0}, false}, {{1u << 27, 4, 88}, false},
      {{1024, 3, 88}, false}, {{131072, 4, 88}, true},
  };
  for (auto& row : rows) {
    pf_hash_table* t = pf_hash_create(&row.p, 5);
    EXPECT_EQ(t != nullptr, row.ok) << row.p.entries << "/" << row.p.per_bucket;
    if (t) {
      // 131072 entries at 4 per bucket make 32768 buckets. The mask is one less, which selects a
      // bucket from a hash only while the bucket count is a power of two.
      EXPECT_EQ(t->buckets, 32768u);
      EXPECT_EQ(t->mask, 32767u);
      pf_hash_free(t, 5);
    }
  }
  EXPECT_EQ(PfLockType2Rank("state bucket lock"), 43);
  // An unknown lock name gets the rank 0xffff instead of an error.
  EXPECT_EQ(PfLockType2Rank("nothing"), 0xffff);
}

}  // namespace
}  // namespace lumo::testing
