// The fast-path index and its lookup: equal to a plain skip-step walk of
// the same rules for random rulesets and packets, the index's shapes and
// the history ring beside it.
#include <random>

#include "engine_fixture.h"
#include "reference_walk.h"

namespace lumo::testing {
namespace {

class FastPathTest : public EngineFixture {
 protected:
  pf_ruleset* L3() { return pf_find_ruleset(kif(), kL3Anchor); }

  // Both addresses looked up at once find what each finds alone: the same
  // entries in the same order, or the same overflow.
  void ExpectPairAgrees(uint8_t af, const pf_addr& src, const pf_addr& dst, int max) {
    pf_fp_entry* alone[2][64];
    pf_fp_entry* pair[2][64];
    int counts[2], longest;
    int n[2] = {pfp_lookup_addr(kif(), af, &src, alone[0], max, &longest),
                pfp_lookup_addr(kif(), af, &dst, alone[1], max, &longest)};
    pfp_lookup_addrs(kif(), af, &src, &dst, pair[0], pair[1], max, counts);
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(counts[k], n[k]) << (k ? "destination" : "source");
      for (int j = 0; j < n[k]; ++j) ASSERT_EQ(pair[k][j], alone[k][j]) << "position " << j;
    }
  }

  // The FILTER result of the lookup; null when no rule matched.
  pf_rule* Lookup(PacketDesc* p, int dir, int* status = nullptr) {
    pf_policy_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.rs_mask = 1u << PF_RULESET_FILTER;
    ctx.stored = pf_alloc_rlist();
    rw_rlock(&kif()->lock);
    rw_rlock(&pf_task_lock);
    int st = pfp_policy_lookup(kif(), &ctx, L3(), &p->pd, p->sport, p->dport, dir, nullptr, nullptr, nullptr);
    rw_runlock(&pf_task_lock);
    rw_runlock(&kif()->lock);
    pf_free_rlist(ctx.stored);
    if (status) *status = st;
    return ctx.results[PF_RULESET_FILTER].rule;
  }
};

// Random address, port and protocol rules against random packets: the
// index answers the rule a rule-by-rule walk finds first.
TEST_F(FastPathTest, AgreesWithTheSkipStepWalk) {
  std::mt19937 rng(20240611);
  const char* nets[] = {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3/32", "10.2.0.0/15",
                        "192.168.0.0/16", "192.168.7.0/24", "172.16.0.0/12"};
  auto pick_addr = [&]() -> std::string {
    switch (rng() % 5) {
      case 0:
      case 1:
        return "";
      case 2:
        return std::string("!") + nets[rng() % 8];
      default:
        return nets[rng() % 8];
    }
  };
  const uint16_t ports[] = {22, 53, 80, 443, 8080};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<RuleDesc> descs;
    int count = 50 + int(rng() % 200);
    for (int i = 0; i < count; ++i) {
      RuleDesc s{.id = uint32_t(1000 + i), .action = uint8_t(rng() % 2 ? PF_PASS : PF_DROP)};
      s.dir = uint8_t(rng() % 3);
      int protos[] = {-1, 6, 17, 1};
      s.proto = protos[rng() % 4];
      s.src = pick_addr();
      s.dst = pick_addr();
      if (s.proto == 6 || s.proto == 17) {
        switch (rng() % 5) {
          case 0:
            s.dport_op = PF_OP_EQ;
            s.dport[0] = ports[rng() % 5];
            break;
          case 1:
            s.dport_op = PF_OP_RRG;
            s.dport[0] = 50;
            s.dport[1] = 500;
            break;
          case 2:
            s.sport_op = PF_OP_GT;
            s.sport[0] = 1023;
            break;
          case 3:
            s.sport_op = PF_OP_EQ;
            s.sport[0] = ports[rng() % 5];
            break;
          default:
            break;
        }
      }
      if (s.proto == 1 && rng() % 2) s.icmp_type = 9;  // echo request
      descs.push_back(s);
    }
    ASSERT_EQ(Load(descs), 0);
    const char* hosts[] = {"10.1.2.3", "10.1.2.9", "10.1.9.9", "10.3.0.1", "192.168.7.7", "192.168.1.1",
                           "172.20.0.1", "8.8.8.8", "0.0.0.0"};
    for (int i = 0; i < 3000; ++i) {
      PacketDesc p;
      p.src = Addr(hosts[rng() % 9]);
      p.dst = Addr(hosts[rng() % 9]);
      uint8_t protos[] = {6, 17, 1, 47};
      uint8_t proto = protos[rng() % 4];
      p.sport = pf_htons(uint16_t(rng() % 2 ? ports[rng() % 5] : 1024 + rng() % 60000));
      p.dport = pf_htons(uint16_t(rng() % 3 ? ports[rng() % 5] : rng() % 65536));
      if (proto == 1) {
        p.icmp.icmp_type = rng() % 2 ? 8 : 0;
        p.sport = p.dport = 0;
      }
      if (proto == 47) p.sport = p.dport = 0;
      int dir = rng() % 2 ? PF_IN : PF_OUT;
      FillDesc(&p, PF_AF_INET, proto, dir);
      pf_rule* want = ReferenceWalk(kif(), L3(), &p.pd, p.sport, p.dport, dir);
      pf_rule* got = Lookup(&p, dir);
      ASSERT_EQ(got, want) << "packet " << i << ": got " << (got ? got->rule_id : 0) << " want "
                           << (want ? want->rule_id : 0);
      if (i % 8 == 0) {
        ASSERT_NO_FATAL_FAILURE(ExpectPairAgrees(p.pd.af, p.src, p.dst, 64));
      }
    }
  }
}

// Which rules get which entries.
TEST_F(FastPathTest, RulesAreIndexedByTheirMostSelectiveKey) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .proto = 6, .src = "10.0.0.0/8", .dport_op = PF_OP_EQ, .dport = {80}},
                  RuleDesc{.id = 2, .proto = 6, .dport_op = PF_OP_EQ, .dport = {80}},
                  RuleDesc{.id = 3, .proto = 17, .dport_op = PF_OP_EQ, .dport = {80}},
                  RuleDesc{.id = 4},
                  RuleDesc{.id = 5, .src = "!10.0.0.0/8"},
                  RuleDesc{.id = 6, .af = PF_AF_UNSPEC, .src = "10.0.0.0/8"},
                  RuleDesc{.id = 7, .proto = 6, .dport_op = PF_OP_RRG, .dport = {1, 9}}}),
            0);
  pf_ruleset* rs = L3();
  auto rule = [&](uint32_t id) {
    for (pf_rule* r = rs->rules[PF_RULESET_FILTER].active.ptr->first; r; r = pf_rulequeue::next(r)) {
      if (r->rule_id == id) return r;
    }
    return static_cast<pf_rule*>(nullptr);
  };
  EXPECT_TRUE(rule(1)->rule_flag & PFRULE_FP_ADDRS);
  EXPECT_FALSE(rule(1)->rule_flag & PFRULE_FP_PORTS);  // the address is enough
  EXPECT_TRUE(rule(2)->rule_flag & PFRULE_FP_PORTS);
  EXPECT_TRUE(rule(7)->rule_flag & PFRULE_FP_PORTS);
  std::vector<uint32_t> wild;
  for (pf_fp_wc_entry* w = rs->rules[PF_RULESET_FILTER].active_wc.first; w; w = pf_wc_list::next(w)) {
    wild.push_back(w->rule->rule_id);
  }
  EXPECT_EQ(wild, (std::vector<uint32_t>{4, 5, 6}));
  // Rules 2 and 3 share the tree entry of destination port 80.
  pf_fp_port_entry *exact, *ranges;
  pfp_lookup_port(kif(), pf_htons(80), PFFP_DST_PORT, &exact, &ranges);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->rule->rule_id, 2u);
  ASSERT_NE(exact->next, nullptr);
  EXPECT_EQ(exact->next->rule->rule_id, 3u);
  ASSERT_NE(ranges, nullptr);
  EXPECT_EQ(ranges->rule->rule_id, 7u);
  // A rule with a reachable source but another kind of endpoint cannot be
  // indexed: the load fails.
  pf_rule noroute = MakeRule({.id = 9});
  noroute.src.addr.type = PF_ADDR_NOROUTE;
  EXPECT_EQ(Load({noroute}), 22);
}

// Many rules on one exact port, on the ranges and among the wildcards: each
// list holds its rules in rule order, which the lookup's one-pass merge
// relies on, and a rule with two ranges owns one range entry.
TEST_F(FastPathTest, LongChainsKeepRuleOrder) {
  std::vector<RuleDesc> descs;
  std::vector<uint32_t> exact80, ranged, wild;
  for (uint32_t i = 0; i < 600; ++i) {
    RuleDesc d{.id = 100 + i, .proto = 6};
    switch (i % 3) {
      case 0:
        d.dport_op = PF_OP_EQ;
        d.dport[0] = 80;
        exact80.push_back(d.id);
        break;
      case 1:
        d.proto = -1;
        wild.push_back(d.id);
        break;
      default:
        d.sport_op = PF_OP_GT;
        d.sport[0] = 1023;
        d.dport_op = PF_OP_RRG;
        d.dport[0] = 50;
        d.dport[1] = 500;
        ranged.push_back(d.id);
    }
    descs.push_back(d);
  }
  ASSERT_EQ(Load(descs), 0);
  pf_fp_port_entry *exact, *ranges;
  pfp_lookup_port(kif(), pf_htons(80), PFFP_DST_PORT, &exact, &ranges);
  std::vector<uint32_t> got;
  for (pf_fp_port_entry* e = exact; e; e = e->next) got.push_back(e->rule->rule_id);
  EXPECT_EQ(got, exact80);
  got.clear();
  for (pf_fp_port_entry* e = ranges; e; e = pf_fp_ranges::next(e)) {
    got.push_back(e->rule->rule_id);
    EXPECT_EQ(e->flags & (PFFP_SRC_PORT | PFFP_DST_PORT), PFFP_SRC_PORT | PFFP_DST_PORT);
  }
  EXPECT_EQ(got, ranged);
  got.clear();
  for (pf_fp_wc_entry* w = L3()->rules[PF_RULESET_FILTER].active_wc.first; w; w = pf_wc_list::next(w)) {
    got.push_back(w->rule->rule_id);
  }
  EXPECT_EQ(got, wild);
  // The lookup over these lists answers as the rule-by-rule walk does.
  for (auto [sport, dport] : {std::pair<uint16_t, uint16_t>{1000, 80}, {2000, 100}, {2000, 80}, {7, 7}}) {
    PacketDesc p;
    p.src = Addr("10.0.0.1");
    p.dst = Addr("10.0.0.2");
    p.sport = pf_htons(sport);
    p.dport = pf_htons(dport);
    FillDesc(&p, PF_AF_INET, 6, PF_OUT);
    pf_rule* want = ReferenceWalk(kif(), L3(), &p.pd, p.sport, p.dport, PF_OUT);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(Lookup(&p, PF_OUT), want) << sport << " -> " << dport;
  }
}

// An address covered by more indexed prefixes than the lookup holds fails
// the lookup, and the packet is dropped.
TEST_F(FastPathTest, TooManyCoveringPrefixesFailTheLookup) {
  std::vector<RuleDesc> descs;
  // From /3 on: shorter prefixes of 2001:db8:: are all zero, which the
  // index keeps no entry for.
  for (int len = 3; len <= 35; ++len) {
    descs.push_back({.id = uint32_t(len), .af = PF_AF_INET6, .src = "2001:db8::/" + std::to_string(len)});
  }
  ASSERT_EQ(Load(descs), 0);
  PacketDesc p;
  p.src = Addr("2001:db8::1");
  p.dst = Addr("2001:db8::2");
  FillDesc(&p, PF_AF_INET6, 17, PF_OUT);
  int status;
  Lookup(&p, PF_OUT, &status);
  EXPECT_EQ(status, -1);
  EXPECT_GE(LogCount("reached maximum src nodes"), 1u);
  Verdict v = Send(UdpFrame(Ip{.v6 = true, .src = "2001:db8::1", .dst = "2001:db8::2"}, 5000, 53, {}), PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_DROP);
  descs.pop_back();
  ASSERT_EQ(Load(descs), 0);
  Lookup(&p, PF_OUT, &status);
  EXPECT_EQ(status, 0);
  // The same past the destination's capacity, with a source that fits.
  descs.clear();
  for (int len = 3; len <= 35; ++len) {
    descs.push_back({.id = uint32_t(len), .af = PF_AF_INET6, .dst = "2001:db8::/" + std::to_string(len)});
  }
  descs.push_back({.id = 99, .af = PF_AF_INET6, .src = "2001:db9::/32"});
  ASSERT_EQ(Load(descs), 0);
  p.src = Addr("2001:db9::1");
  FillDesc(&p, PF_AF_INET6, 17, PF_OUT);
  Lookup(&p, PF_OUT, &status);
  EXPECT_EQ(status, -1);
  EXPECT_GE(LogCount("reached maximum dst nodes"), 1u);
  ASSERT_NO_FATAL_FAILURE(ExpectPairAgrees(PF_AF_INET6, p.src, p.dst, 32));
}

// A strict PBR rule matches a bare SYN only.
TEST_F(FastPathTest, StrictPbrRulesMatchOnlyABareSyn) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PBR, .proto = 6, .rule_flag = PFRULE_STRICT},
                  RuleDesc{.id = 2, .action = PF_PASS}}),
            0);
  PacketDesc p;
  p.src = Addr("10.0.0.1");
  p.dst = Addr("10.0.0.2");
  FillDesc(&p, PF_AF_INET, 6, PF_OUT);
  EXPECT_EQ(Lookup(&p, PF_OUT)->rule_id, 1u);
  p.tcp.th_flags = TH_SYN | TH_ACK;
  EXPECT_EQ(Lookup(&p, PF_OUT)->rule_id, 2u);
}

// Each commit swaps in the index of the new rules.
TEST_F(FastPathTest, TheIndexFollowsEveryCommit) {
  Ip out{};
  for (int port : {80, 81, 80}) {
    ASSERT_EQ(Load({RuleDesc{.id = uint32_t(port), .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ,
                             .dport = {uint16_t(port)}},
                    RuleDesc{.id = 1, .action = PF_DROP}}),
              0);
    EXPECT_EQ(Send(UdpFrame(out, 5000, uint16_t(port), {}), PF_OUT).disposition, PF_DISP_PASS);
    EXPECT_EQ(Send(UdpFrame(out, 5000, uint16_t(port == 80 ? 81 : 80), {}), PF_OUT).disposition, PF_DISP_DROP);
  }
}

}  // namespace
}  // namespace lumo::testing

namespace lumo::testing {
namespace {

// An endpoint with a zero mask matches any address, whatever its address
// field holds; the index must not key it on that address.
TEST_F(FastPathTest, AZeroMaskMatchesAnyAddress) {
  pf_rule any = MakeRule({.id = 8, .action = PF_PASS});
  any.src.addr.v.a.addr = Addr("10.0.0.5");  // mask stays zero
  ASSERT_EQ(Load({any, MakeRule({.id = 9, .action = PF_DROP})}), 0);
  EXPECT_EQ(Send(UdpFrame(Ip{.src = "192.168.1.1"}, 5000, 53, {}), PF_OUT).rule_id, 8u);
  EXPECT_EQ(Send(UdpFrame(Ip{.src = "10.0.0.5"}, 5000, 53, {}), PF_OUT).rule_id, 8u);
}

// The history ring keeps the newest items: a full ring gives up its oldest.
TEST_F(FastPathTest, HistoryRingDropsItsOldest) {
  static std::vector<intptr_t> destroyed;
  destroyed.clear();
  pfa_ring_buffer ring;
  ASSERT_EQ(pfa_ring_buffer_init(&ring, 10, [](void* p) { destroyed.push_back(reinterpret_cast<intptr_t>(p)); }), 0);
  for (intptr_t i = 1; i <= 11; ++i) pfa_ring_buffer_enqueue(&ring, reinterpret_cast<void*>(i));
  EXPECT_EQ(destroyed, std::vector<intptr_t>{1});
  pfa_ring_buffer_destroy(&ring);
  EXPECT_EQ(destroyed.size(), 11u);
  EXPECT_EQ(pfa_ring_buffer_init(nullptr, 10, nullptr), 22);
}

}  // namespace
}  // namespace lumo::testing
