// A connection through the engine: the rules admit the first packet, the
// state carries the rest, and what no rule admits is dropped.
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

class SmokeTest : public EngineFixture {};

TEST_F(SmokeTest, PassTcpKeepStateBlockTheRest) {
  ASSERT_EQ(Load({RuleDesc{.id = 100, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1},
                  RuleDesc{.id = 200, .action = PF_DROP}}),
            0);
  Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  Ip in{.src = "10.0.0.2", .dst = "10.0.0.1"};
  auto syn = Send(TcpFrame(out, Tcp{.seq = 1000, .flags = TH_SYN}), PF_OUT);
  EXPECT_EQ(syn.disposition, PF_DISP_PASS);
  EXPECT_EQ(syn.rule_id, 100u);
  EXPECT_EQ(States(), 1u);
  auto synack = Send(TcpFrame(in, Tcp{.sport = 80, .dport = 40000, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}),
                     PF_IN);
  EXPECT_EQ(synack.disposition, PF_DISP_PASS) << synack.reason;
  auto ack = Send(TcpFrame(out, Tcp{.seq = 1001, .ack = 5001, .flags = TH_ACK}), PF_OUT);
  EXPECT_EQ(ack.disposition, PF_DISP_PASS) << ack.reason;
  auto udp = Send(UdpFrame(out, 5000, 53, {1, 2, 3}), PF_OUT);
  EXPECT_EQ(udp.disposition, PF_DISP_DROP);
  EXPECT_EQ(udp.rule_id, 200u);
  auto stray = Send(TcpFrame(in, Tcp{.sport = 81, .dport = 40000, .seq = 1, .flags = TH_SYN}), PF_IN);
  EXPECT_EQ(stray.disposition, PF_DISP_DROP);
}

}  // namespace
}  // namespace lumo::testing
