// Rule evaluation and the verdicts around it: rejects, state limits, flood
// limits, fragments, ICMP errors of known connections, drop reports, the
// lookup-only mode and requests for no state.
#include "engine_fixture.h"

#include "hxk/pkt_host.h"

namespace lumo::testing {
namespace {

class RulesTest : public EngineFixture {
 protected:
  Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  Ip in{.src = "10.0.0.2", .dst = "10.0.0.1"};
};

TEST_F(RulesTest, RejectRulesAnswerWithReject) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_REJECT, .proto = 6, .log = 1}}), 0);
  Verdict v = Send(TcpFrame(out, Tcp{.flags = TH_SYN}), PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_REJECT);
  EXPECT_EQ(v.rule_id, 1u);
  EXPECT_EQ(glue_->drops_reported, 1u);
  EXPECT_EQ(States(), 0u);
}

// A rule at its state limit drops the next new connection; a rule may also
// keep a filter's drops out of the reports.
TEST_F(RulesTest, StateLimitsAndReportSuppression) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = 17, .keep_state = 1, .max_states = 2}}), 0);
  EXPECT_EQ(Send(UdpFrame(out, 1, 53, {}), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_EQ(Send(UdpFrame(out, 2, 53, {}), PF_OUT).disposition, PF_DISP_PASS);
  uint64_t before = Reason(PFRES_MAXSTATES);
  EXPECT_EQ(Send(UdpFrame(out, 3, 53, {}), PF_OUT).disposition, PF_DISP_DROP);
  EXPECT_EQ(Reason(PFRES_MAXSTATES), before + 1);
  EXPECT_EQ(kif()->lcounters[LCNT_STATES], 1u);
  EXPECT_EQ(States(), 2u);
  pf_rule quiet = MakeRule({.id = 2, .action = PF_DROP});
  quiet.report_flags = 1;
  ASSERT_EQ(Load({quiet}), 0);
  uint64_t reported = glue_->drops_reported;
  EXPECT_EQ(Send(UdpFrame(out, 9, 9, {}), PF_OUT).disposition, PF_DISP_DROP);
  EXPECT_EQ(glue_->drops_reported, reported);
}

TEST_F(RulesTest, FloodLimitsDropNewConnections) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .keep_state = 1}}), 0);
  kif()->flood_limit[PF_FLOOD_UDP] = 2;
  kif()->flood_limit[PF_FLOOD_TCP] = 1;
  EXPECT_EQ(Send(UdpFrame(out, 1, 53, {}), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_EQ(Send(UdpFrame(out, 2, 53, {}), PF_OUT).disposition, PF_DISP_PASS);
  Verdict v = Send(UdpFrame(out, 3, 53, {}), PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_DROP);
  EXPECT_EQ(v.reason, PFRES_UDP_FLOOD);
  EXPECT_EQ(kif()->flood_drops[PF_FLOOD_UDP], 1u);
  // Half-open TCP: the second SYN is over the limit; a segment without SYN
  // is evaluated as usual.
  EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = 1, .flags = TH_SYN}), PF_OUT).disposition, PF_DISP_PASS);
  v = Send(TcpFrame(out, Tcp{.sport = 2, .flags = TH_SYN}), PF_OUT);
  EXPECT_EQ(v.reason, PFRES_TCP_FLOOD);
  EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = 3, .flags = TH_ACK}), PF_OUT).disposition, PF_DISP_PASS);
  // A freed state gives its place back.
  Advance(121);
  Purge();
  EXPECT_EQ(kif()->flood_count[PF_FLOOD_UDP], 0u);
  EXPECT_EQ(kif()->flood_count[PF_FLOOD_TCP], 0u);
}

// Fragments a scrub rule leaves whole are decided by a rule walk: rules
// that need ports cannot match them, the last matching rule decides unless
// one is quick.
TEST_F(RulesTest, FragmentsAreDecidedByTheRuleWalk) {
  ASSERT_EQ(CommitScrub(kif(), {MakeRule({.id = 9, .action = PF_NOSCRUB})}), 0);
  Ip frag = out;
  frag.frag = 0x2000;  // more fragments
  Bytes udp_frag = UdpFrame(frag, 5000, 53, Bytes(16, 'f'));
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = 17, .dport_op = PF_OP_EQ, .dport = {53}},
                  RuleDesc{.id = 2, .action = PF_DROP, .proto = 17}}),
            0);
  Verdict v = Send(udp_frag, PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_DROP);  // the port rule is passed over
  EXPECT_EQ(v.rule_id, 2u);
  ASSERT_EQ(Load({RuleDesc{.id = 3, .action = PF_DROP, .proto = 17},
                  RuleDesc{.id = 4, .action = PF_PASS, .proto = 17}}),
            0);
  EXPECT_EQ(Send(udp_frag, PF_OUT).rule_id, 4u);  // the last match
  ASSERT_EQ(Load({RuleDesc{.id = 5, .action = PF_DROP, .proto = 17, .quick = 1},
                  RuleDesc{.id = 6, .action = PF_PASS, .proto = 17}}),
            0);
  EXPECT_EQ(Send(udp_frag, PF_OUT).rule_id, 5u);  // quick decides at once
  EXPECT_EQ(States(), 0u);
}

// An ICMP error quoting a known connection passes with its state; the rule's
// log sees each new type or code once.
TEST_F(RulesTest, IcmpErrorsOfKnownConnectionsPass) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1, .log = 1},
                  RuleDesc{.id = 2, .action = PF_DROP}}),
            0);
  Bytes syn = TcpFrame(out, Tcp{.sport = 40000, .dport = 80, .seq = 1000, .flags = TH_SYN});
  ASSERT_EQ(Send(syn, PF_OUT).disposition, PF_DISP_PASS);
  // The router's error quotes the SYN as it went out.
  Bytes quoted(syn.begin() + 14, syn.begin() + 14 + 28);
  Ip router{.src = "10.9.9.9", .dst = "10.0.0.1"};
  Verdict v = Send(IcmpFrame(router, 3, 4, 0, 1400, quoted), PF_IN);
  EXPECT_EQ(v.disposition, PF_DISP_PASS);
  EXPECT_TRUE(kif()->state_list.first->state_flags & PFSTATE_ICMP_ERR_SEEN);
  EXPECT_EQ(kif()->state_list.first->icmp_code_seen, 4);
  // Quoting a sequence number far outside the window: dropped.
  Bytes bad = quoted;
  bad[20 + 4] ^= 0x80;
  v = Send(IcmpFrame(router, 3, 4, 0, 1400, bad), PF_IN);
  EXPECT_EQ(v.disposition, PF_DISP_DROP);
  EXPECT_EQ(v.reason, PFRES_ICMP_ERROR);
  // Without a state the error meets the rules.
  EXPECT_EQ(Send(IcmpFrame(router, 3, 4, 0, 1400, Bytes(28, 0)), PF_IN).rule_id, 2u);
}

// An error finds the state of the packet it quotes whichever way it
// travels: the guest's port unreachable about an inbound datagram, a
// router's time exceeded about the guest's echo request.  A quote of
// another port or identifier meets the rules.
TEST_F(RulesTest, IcmpErrorsFindTheQuotedPacketsStateEitherWay) {
  auto quote = [](const Bytes& frame) { return Bytes(frame.begin() + 14, frame.begin() + 14 + 28); };
  auto other = [](Bytes q, size_t at) {
    q[at] ^= 0x01;
    return q;
  };
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .dir = PF_IN, .proto = 17, .keep_state = 1},
                  RuleDesc{.id = 2, .action = PF_DROP}}),
            0);
  Bytes dgram = UdpFrame(in, 5353, 53, {});
  ASSERT_EQ(Send(dgram, PF_IN).disposition, PF_DISP_PASS);
  EXPECT_EQ(Send(IcmpFrame(out, 3, 3, 0, 0, quote(dgram)), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_EQ(Send(IcmpFrame(out, 3, 3, 0, 0, other(quote(dgram), 20 + 1)), PF_OUT).rule_id, 2u);  // source port
  EXPECT_EQ(Send(IcmpFrame(out, 3, 3, 0, 0, other(quote(dgram), 20 + 3)), PF_OUT).rule_id, 2u);  // destination

  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .dir = PF_OUT, .proto = 1, .keep_state = 1},
                  RuleDesc{.id = 2, .action = PF_DROP}}),
            0);
  Bytes echo = IcmpFrame(out, 8, 0, 77, 1);
  ASSERT_EQ(Send(echo, PF_OUT).disposition, PF_DISP_PASS);
  Ip router{.src = "10.9.9.9", .dst = "10.0.0.1"};
  EXPECT_EQ(Send(IcmpFrame(router, 11, 0, 0, 0, quote(echo)), PF_IN).disposition, PF_DISP_PASS);
  EXPECT_EQ(Send(IcmpFrame(router, 11, 0, 0, 0, other(quote(echo), 20 + 5)), PF_IN).rule_id, 2u);  // identifier
}

// The lookup-only mode finds a state in either direction and tells which.
TEST_F(RulesTest, LookupOnlyFindsTheStateEitherWay) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = 17, .keep_state = 1}}), 0);
  Send(UdpFrame(out, 5000, 53, {}), PF_OUT);
  auto lookup = [&](const Ip& ip, uint16_t sp, uint16_t dp, int dir, lumo_flow_record* flow) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(UdpFrame(ip, sp, dp, {})));
    lumo_pkt_result res{};
    EXPECT_EQ(PFFilterPacket(glue_, &list, dir, 0, &res, 1, flow), HXK_OK);
    hxk_PktListReleaseAllPkts(&list);
    return res.disposition;
  };
  lumo_flow_record flow{};
  EXPECT_EQ(lookup(out, 5000, 53, PF_OUT, &flow), PF_DISP_PASS);
  EXPECT_EQ(flow.mac[0][5], 0x01);  // the creating frame's source
  lumo_flow_record flow2{};
  EXPECT_EQ(lookup(out, 5000, 53, PF_IN, &flow2), PF_DISP_PASS);  // found for the other direction
  EXPECT_EQ(lookup(out, 5001, 53, PF_OUT, &flow2), PF_DISP_DROP);  // no state, no rules
  EXPECT_EQ(States(), 1u);
  EXPECT_EQ(kif()->state_list.first->packets[0], 1u);  // lookups count nothing
}

TEST_F(RulesTest, PacketsCanAskForNoState) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = 17, .keep_state = 1}}), 0);
  EXPECT_EQ(Send(UdpFrame(out, 1, 53, {}), PF_OUT, 1).disposition, PF_DISP_PASS);
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(Send(UdpFrame(out, 1, 53, {}), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_EQ(States(), 1u);
}

// IPv6 gets the challenge ACK of IPv4: the words are filled, not left 0.
TEST_F(RulesTest, Ipv6AckOnSynGetsTheChallengeWords) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET6, .proto = 6, .keep_state = 1}}), 0);
  Ip o6{.v6 = true, .src = "2001:db8::1", .dst = "2001:db8::2"};
  Ip i6{.v6 = true, .src = "2001:db8::2", .dst = "2001:db8::1"};
  ASSERT_EQ(Send(TcpFrame(o6, Tcp{.seq = 100, .flags = TH_SYN}), PF_OUT).disposition, PF_DISP_PASS);
  ASSERT_EQ(Send(TcpFrame(i6, Tcp{.sport = 80, .dport = 40000, .seq = 900, .ack = 101, .flags = TH_SYN | TH_ACK}), PF_IN)
                .disposition,
            PF_DISP_PASS);
  ASSERT_EQ(Send(TcpFrame(o6, Tcp{.seq = 101, .ack = 901, .flags = TH_ACK}), PF_OUT).disposition, PF_DISP_PASS);
  Advance(1);
  Verdict v = Send(TcpFrame(o6, Tcp{.seq = 101, .flags = TH_SYN}), PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_REJECT);
  EXPECT_TRUE(v.result.ack_on_syn);
  EXPECT_EQ(pf_ntohl(v.result.challenge_seq), 901u);
  EXPECT_NE(v.result.challenge_win, 0);
}

// Counters by family, direction and verdict, and per rule.
TEST_F(RulesTest, CountersFollowEveryPacket) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = 17, .keep_state = 1},
                  RuleDesc{.id = 2, .action = PF_DROP}}),
            0);
  Send(UdpFrame(out, 1, 53, {1, 2}), PF_OUT);
  Send(UdpFrame(in, 53, 1, {1, 2, 3}), PF_IN);
  Send(TcpFrame(out, Tcp{.flags = TH_SYN}), PF_OUT);
  EXPECT_EQ(kif()->pcounters[0][1][PF_PASS], 1u);
  EXPECT_EQ(kif()->pcounters[0][0][PF_PASS], 1u);
  EXPECT_EQ(kif()->pcounters[0][1][PF_DROP], 1u);
  EXPECT_EQ(kif()->bcounters[0][1][PF_PASS], 30u);
  pf_state* s = kif()->state_list.first;
  EXPECT_EQ(s->packets[0], 1u);
  EXPECT_EQ(s->packets[1], 1u);
  EXPECT_EQ(s->rule->packets[1], 1u);  // OUT
  EXPECT_EQ(s->rule->packets[0], 1u);  // IN, through the state
  EXPECT_EQ(s->rule->states_tot, 1u);
}

}  // namespace
}  // namespace lumo::testing
