// Source tracking: states per source, established connections per source
// and their rate, each over real handshakes through the filter entry; the
// nodes go with their last state after the node timeout.
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

class SrcTest : public EngineFixture {
 protected:
  // A rule passing TCP with state and shared source tracking.
  int LoadTracked(uint32_t max_states, uint32_t max_conn, uint32_t rate = 0, uint32_t seconds = 0) {
    pf_rule r = MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1});
    r.rule_flag |= PFRULE_SRCTRACK;
    r.max_src_states = max_states;
    r.max_src_conn = max_conn;
    r.max_src_conn_rate.limit = rate;
    r.max_src_conn_rate.seconds = seconds;
    return Load(std::vector<pf_rule>{r});
  }
  // The three packets of a handshake from host:port; the verdict of each.
  std::vector<uint32_t> Handshake(const std::string& host, uint16_t port) {
    Ip out{.src = host, .dst = "192.0.2.7"}, in{.src = "192.0.2.7", .dst = host};
    std::vector<uint32_t> v;
    v.push_back(Send(TcpFrame(out, Tcp{.sport = port, .dport = 80, .seq = 100, .flags = TH_SYN}), PF_OUT).disposition);
    v.push_back(Send(TcpFrame(in, Tcp{.sport = 80, .dport = port, .seq = 500, .ack = 101, .flags = TH_SYN | TH_ACK}),
                     PF_IN)
                    .disposition);
    v.push_back(
        Send(TcpFrame(out, Tcp{.sport = port, .dport = 80, .seq = 101, .ack = 501, .flags = TH_ACK}), PF_OUT).disposition);
    return v;
  }
  static constexpr uint32_t kPass = PF_DISP_PASS, kDrop = PF_DISP_DROP;
};

TEST_F(SrcTest, StatesPerSource) {
  ASSERT_EQ(LoadTracked(2, 0), 0);
  EXPECT_EQ(Handshake("10.0.0.1", 1000)[0], kPass);
  EXPECT_EQ(Handshake("10.0.0.1", 1001)[0], kPass);
  uint64_t limited = Reason(PFRES_SRCLIMIT);
  EXPECT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.7"}, Tcp{.sport = 1002, .dport = 80, .flags = TH_SYN}),
                 PF_OUT)
                .disposition,
            kDrop);
  EXPECT_EQ(Reason(PFRES_SRCLIMIT), limited + 1);
  EXPECT_EQ(kif()->lcounters[LCNT_SRCSTATES], 1u);
  EXPECT_EQ(Handshake("10.0.0.2", 1000)[0], kPass) << "another source has its own count";
  EXPECT_EQ(States(), 3u);
  EXPECT_EQ(kif()->src_nodes, 2u);

  // The states go, then their nodes on the purge.
  Advance(3 * 86400);
  Purge();
  EXPECT_EQ(States(), 0u);
  EXPECT_EQ(pf_purge_expired_src_nodes(kif(), 0), 1);
  EXPECT_EQ(kif()->src_nodes, 0u);
  EXPECT_EQ(Handshake("10.0.0.1", 1003)[0], kPass);
}

// The connection that goes over the limit is killed when it becomes
// established; its state no longer passes packets.
TEST_F(SrcTest, EstablishedConnectionsAndRate) {
  struct Case {
    const char* name;
    uint32_t max_conn, rate, seconds;
    int counter;
  };
  const Case cases[] = {{"connections", 2, 0, 0, LCNT_SRCCONN}, {"rate", 0, 2, 10, LCNT_SRCCONNRATE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(LoadTracked(0, c.max_conn, c.rate, c.seconds), 0);
    EXPECT_EQ(Handshake("10.0.0.1", 2000), (std::vector<uint32_t>{kPass, kPass, kPass}));
    EXPECT_EQ(Handshake("10.0.0.1", 2001), (std::vector<uint32_t>{kPass, kPass, kPass}));
    uint64_t before = kif()->lcounters[c.counter];
    EXPECT_EQ(Handshake("10.0.0.1", 2002), (std::vector<uint32_t>{kPass, kPass, kDrop}));
    EXPECT_EQ(kif()->lcounters[c.counter], before + 1);
    Ip out{.src = "10.0.0.1", .dst = "192.0.2.7"};
    EXPECT_EQ(Send(TcpFrame(out, Tcp{.sport = 2002, .dport = 80, .seq = 101, .ack = 501, .flags = TH_ACK}), PF_OUT)
                  .disposition,
              kDrop);
    EXPECT_EQ(Handshake("10.0.0.2", 2000), (std::vector<uint32_t>{kPass, kPass, kPass}));
    Advance(3 * 86400);
    Purge();
    pf_purge_expired_src_nodes(kif(), 1);
    EXPECT_EQ(kif()->src_nodes, 0u);
  }
}

// Per-rule nodes and overload tables are not kept: such rules are refused
// rather than loaded without their limits.
TEST_F(SrcTest, UnkeptOptionsAreRefused) {
  pf_rule per_rule = MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1});
  per_rule.rule_flag |= PFRULE_SRCTRACK | PFRULE_RULESRCTRACK;
  EXPECT_NE(Load(std::vector<pf_rule>{per_rule}), 0);
  pf_rule overload = MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1});
  overload.rule_flag |= PFRULE_SRCTRACK;
  overload.max_src_conn = 1;
  strcpy(overload.overload_tblname, "bad");
  EXPECT_NE(Load(std::vector<pf_rule>{overload}), 0);
  pf_rule untracked = MakeRule({.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1});
  untracked.max_src_states = 1;
  EXPECT_NE(Load(std::vector<pf_rule>{untracked}), 0);
}

}  // namespace
}  // namespace lumo::testing
