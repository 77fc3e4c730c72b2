// Revalidation of live connections after their filter's rules changed:
// the next packet of a state has its connection evaluated again against
// the new rules, which keep it, move it to a new rule or mark it invalid.
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

constexpr uint32_t kPass = PF_DISP_PASS, kDrop = PF_DISP_DROP;

class ValidateTest : public EngineFixture {
 protected:
  pf_state* First() { return kif()->state_list.first; }

  // An outbound TCP connection from 10.0.0.1:port to 192.0.2.7:80, up to
  // its last handshake packet; the verdicts.
  std::vector<uint32_t> Open(uint16_t port) {
    std::vector<uint32_t> v;
    v.push_back(Send(TcpFrame(out_, Tcp{.sport = port, .dport = 80, .seq = 100, .flags = TH_SYN}), PF_OUT).disposition);
    v.push_back(Send(TcpFrame(in_, Tcp{.sport = 80, .dport = port, .seq = 500, .ack = 101, .flags = TH_SYN | TH_ACK}),
                     PF_IN)
                    .disposition);
    v.push_back(Data(port));
    return v;
  }
  uint32_t Data(uint16_t port) {
    return Send(TcpFrame(out_, Tcp{.sport = port, .dport = 80, .seq = 101, .ack = 501, .flags = TH_ACK}), PF_OUT)
        .disposition;
  }
  Ip out_{.src = "10.0.0.1", .dst = "192.0.2.7"};
  Ip in_{.src = "192.0.2.7", .dst = "10.0.0.1"};
};

// A generation change with the same rules in place only records the
// generation; a commit of equal rules moves the state to the new records,
// and the old ones go with their last reference (ASan sees a stale one).
TEST_F(ValidateTest, UnchangedRulesKeepTheState) {
  ASSERT_EQ(Load({{.id = 7, .action = PF_PASS, .proto = 6, .keep_state = 1}}), 0);
  ASSERT_EQ(Open(3000), (std::vector<uint32_t>{kPass, kPass, kPass}));
  pf_state* s = First();
  pf_rule* before = s->rule;
  pfi_kif_inc_ruleset_gen(kif());
  EXPECT_NE(s->ruleset_gen, kif()->ruleset_gen);
  EXPECT_EQ(Data(3000), kPass);
  EXPECT_EQ(s->rule, before);
  EXPECT_EQ(s->ruleset_gen, kif()->ruleset_gen);
  EXPECT_EQ(atomic_load(&before->states), 1u);

  ASSERT_EQ(Load({{.id = 7, .action = PF_PASS, .proto = 6, .keep_state = 1}}), 0);
  EXPECT_EQ(Data(3000), kPass);
  ASSERT_EQ(First(), s);
  EXPECT_NE(s->rule, before);
  EXPECT_EQ(s->rule->rule_id, 7u);
  EXPECT_EQ(atomic_load(&s->rule->states), 1u);
  EXPECT_EQ(s->ruleset_gen, kif()->ruleset_gen);
  EXPECT_FALSE(s->invalid);
}

// A commit that drops the connection invalidates its state: its packets
// are dropped, a later commit that passes it again brings it back, and one
// left invalid expires by the invalid-state timeout.
TEST_F(ValidateTest, DroppingRuleInvalidatesUntilPassedAgain) {
  const RuleDesc pass{.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1};
  const RuleDesc drop{.id = 2, .action = PF_DROP, .proto = 6, .dport_op = PF_OP_EQ, .dport = {80, 0}};
  ASSERT_EQ(Load({pass}), 0);
  ASSERT_EQ(Open(3100), (std::vector<uint32_t>{kPass, kPass, kPass}));
  pf_state* s = First();

  ASSERT_EQ(Load({drop, pass}), 0);
  EXPECT_EQ(Data(3100), kDrop);
  EXPECT_TRUE(s->invalid);
  EXPECT_EQ(s->rule->rule_id, 2u);
  EXPECT_EQ(Send(TcpFrame(in_, Tcp{.sport = 80, .dport = 3100, .seq = 501, .ack = 101, .flags = TH_ACK}), PF_IN)
                .disposition,
            kDrop)
      << "both directions";

  ASSERT_EQ(Load({pass}), 0);
  EXPECT_EQ(Data(3100), kPass) << "moved back to active";
  EXPECT_FALSE(s->invalid);
  EXPECT_EQ(States(), 1u);

  ASSERT_EQ(Load({drop, pass}), 0);
  EXPECT_EQ(Data(3100), kDrop);
  uint32_t invalid_timeout = kif()->default_rule.timeout[PFTM_INVALID_STATE];
  ASSERT_LT(invalid_timeout, kif()->default_rule.timeout[PFTM_TCP_ESTABLISHED]);
  Advance(int(invalid_timeout) + 1);
  Purge();
  EXPECT_EQ(States(), 0u) << "expired by the invalid-state timeout, not the established one";
}

// The validator packet is the connection's first packet as the rules saw
// it: the right ends and ports for either direction, the opening type of
// an ICMP query, the UDP ports.  Each row commits new rules under live
// states of all kinds and says which still pass.
TEST_F(ValidateTest, ValidatorPacketCarriesTheOpeningPacket) {
  auto icmp_rule = [](uint32_t id, uint8_t type) {
    return RuleDesc{.id = id, .action = PF_PASS, .proto = 1, .keep_state = 1, .icmp_type = uint8_t(type + 1)};
  };
  const RuleDesc tcp_in{.id = 10, .action = PF_PASS, .dir = PF_IN, .proto = 6, .dst = "10.0.0.1/32",
                        .dport_op = PF_OP_EQ, .dport = {22, 0}, .keep_state = 1};
  const RuleDesc tcp_out{.id = 11, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .dst = "192.0.2.7/32",
                         .dport_op = PF_OP_EQ, .dport = {80, 0}, .keep_state = 1};
  const RuleDesc udp_out{.id = 12, .action = PF_PASS, .dir = PF_OUT, .proto = 17, .sport_op = PF_OP_EQ,
                         .sport = {5353, 0}, .keep_state = 1};
  const RuleDesc block{.id = 99, .action = PF_DROP};
  struct Row {
    const char* what;
    std::vector<RuleDesc> rules;
    bool tcp_in, tcp_out, udp, echo;
  };
  const Row rows[] = {
      {"all kept", {tcp_in, tcp_out, udp_out, icmp_rule(13, 8), block}, true, true, true, true},
      {"echo rule for another type", {tcp_in, tcp_out, udp_out, icmp_rule(13, 13), block}, true, true, true, false},
      {"inbound rule for another port",
       {RuleDesc{.id = 10, .action = PF_PASS, .dir = PF_IN, .proto = 6, .dport_op = PF_OP_EQ,
                 .dport = {23, 0}, .keep_state = 1},
        tcp_out, udp_out, icmp_rule(13, 8), block},
       false, true, true, true},
      {"outbound rule for another server",
       {tcp_in,
        RuleDesc{.id = 11, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .dst = "192.0.2.8/32", .keep_state = 1},
        udp_out, icmp_rule(13, 8), block},
       true, false, true, true},
      {"udp rule for the destination port",
       {tcp_in, tcp_out,
        RuleDesc{.id = 12, .action = PF_PASS, .dir = PF_OUT, .proto = 17, .dport_op = PF_OP_EQ,
                 .dport = {5353, 0}, .keep_state = 1},
        icmp_rule(13, 8), block},
       true, true, false, true},
  };
  Ip remote{.src = "198.51.100.9", .dst = "10.0.0.1"};
  Ip local{.src = "10.0.0.1", .dst = "198.51.100.9"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Load({tcp_in, tcp_out, udp_out, icmp_rule(13, 8), block}), 0);
    ASSERT_EQ(Send(TcpFrame(remote, Tcp{.sport = 4000, .dport = 22, .flags = TH_SYN}), PF_IN).disposition, kPass);
    ASSERT_EQ(Open(3200), (std::vector<uint32_t>{kPass, kPass, kPass}));
    ASSERT_EQ(Send(UdpFrame(local, 5353, 7000, {1, 2}), PF_OUT).disposition, kPass);
    ASSERT_EQ(Send(IcmpFrame(local, 8, 0, 77, 1), PF_OUT).disposition, kPass);
    ASSERT_EQ(States(), 4u);

    ASSERT_EQ(Load(row.rules), 0);
    auto want = [](bool pass) { return pass ? kPass : kDrop; };
    EXPECT_EQ(Send(TcpFrame(local, Tcp{.sport = 22, .dport = 4000, .seq = 1, .ack = 1001,
                                       .flags = TH_SYN | TH_ACK}),
                   PF_OUT)
                  .disposition,
              want(row.tcp_in))
        << "inbound connection";
    EXPECT_EQ(Data(3200), want(row.tcp_out)) << "outbound connection";
    EXPECT_EQ(Send(UdpFrame(remote, 7000, 5353, {3}), PF_IN).disposition, want(row.udp)) << "udp";
    EXPECT_EQ(Send(IcmpFrame(remote, 0, 0, 77, 1), PF_IN).disposition, want(row.echo)) << "echo reply";

    Advance(3 * 86400);
    Purge();
    ASSERT_EQ(States(), 0u);
  }
}

// Validation builds the same packet the connection opened with.
TEST_F(ValidateTest, ValidatorPacketBytes) {
  ASSERT_EQ(Load({{.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1}}), 0);
  ASSERT_EQ(Open(3300), (std::vector<uint32_t>{kPass, kPass, kPass}));
  pf_validator_pkt v;
  const uint8_t eh[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00};
  ASSERT_EQ(pf_init_validator_mbuf(kif(), eh, First(), &v), 0);
  ASSERT_EQ(v.m->m_pkthdr_len, 48);
  Bytes got(v.m->m_data, v.m->m_data + 48);
  EXPECT_TRUE(v.m->m_flags & M_VALIDATOR);
  pf_free_copy_mbuf(v.m);
  Bytes want = FromHex(
      "45000030000000008006" "0000" "0a000001" "c0000207"     // IPv4, TTL 128, length 48
      "0ce40050" "78563412" "00000000" "5002a014" "00000000"  // 3300 -> 80, SYN, window bytes a0 14
      "0000000000000000");
  EXPECT_EQ(got, want);
  EXPECT_EQ(Bytes(v.frame, v.frame + 14), Bytes(eh, eh + 14));
}

}  // namespace
}  // namespace lumo::testing
