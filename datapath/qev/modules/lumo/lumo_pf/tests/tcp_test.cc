// TCP connection tracking: window scaling, the sequence windows and their
// failure reasons, the handshake corner cases, modulation with SACK
// rewriting, options, retransmissions and round-trip measurement.
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class TcpTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1},
                    RuleDesc{.id = 2, .action = PF_DROP}}),
              0);
  }
  uint32_t Out(Tcp t, Bytes* out = nullptr) { return Send(TcpFrame(out_, t), PF_OUT, 0, out).disposition; }
  uint32_t In(Tcp t, Bytes* out = nullptr) {
    t.sport = 80;
    t.dport = 40000;
    return Send(TcpFrame(in_, t), PF_IN, 0, out).disposition;
  }
  pf_state* S() { return kif()->state_list.first; }
  // SYN (client 1000), SYN+ACK (server 5000), ACK, with optional scales.
  void Handshake(int cscale = -1, int sscale = -1, uint16_t cwin = 65535, uint16_t swin = 65535) {
    Bytes copt = cscale >= 0 ? Pad4(WscaleOpt(uint8_t(cscale))) : Bytes{};
    Bytes sopt = sscale >= 0 ? Pad4(WscaleOpt(uint8_t(sscale))) : Bytes{};
    ASSERT_EQ(Out({.seq = 1000, .flags = TH_SYN, .win = cwin, .options = copt}), PF_DISP_PASS);
    ASSERT_EQ(In({.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK, .win = swin, .options = sopt}), PF_DISP_PASS);
    ASSERT_EQ(Out({.seq = 1001, .ack = 5001, .flags = TH_ACK, .win = cwin}), PF_DISP_PASS);
  }
  Ip out_{.src = "10.0.0.1", .dst = "10.0.0.2"};
  Ip in_{.src = "10.0.0.2", .dst = "10.0.0.1"};
};

TEST_F(TcpTest, BothSidesScaleTheirWindows) {
  ASSERT_EQ(Out({.seq = 1000, .flags = TH_SYN, .win = 65535, .options = Pad4(WscaleOpt(7))}), PF_DISP_PASS);
  ASSERT_EQ(In({.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK, .win = 29200, .options = Pad4(WscaleOpt(6))}),
            PF_DISP_PASS);
  pf_state* s = S();
  EXPECT_EQ(s->src.wscale, PF_WSCALE_FLAG | 7);
  EXPECT_EQ(s->dst.wscale, PF_WSCALE_FLAG | 6);
  EXPECT_EQ(s->src.max_win, 512);  // the SYN windows: 65535 / 128 and 29200 / 64, rounded up
  EXPECT_EQ(s->dst.max_win, 457);
  ASSERT_EQ(Out({.seq = 1001, .ack = 5001, .flags = TH_ACK, .win = 65535}), PF_DISP_PASS);
  // Later windows are in scaled units: the client now takes 65535 << 7.
  Bytes data(1000, 'x');
  EXPECT_EQ(In({.seq = 5001 + 8000000, .ack = 1001, .flags = TH_ACK, .win = 457, .payload = data}), PF_DISP_PASS);
  EXPECT_EQ(In({.seq = 5001 + 9000000, .ack = 1001, .flags = TH_ACK, .win = 457, .payload = data}), PF_DISP_DROP);
}

// Only the client offers scaling: nobody scales, and the client's window
// goes back to bytes (capped at 65535 where the rounding overshoots).
TEST_F(TcpTest, ScalingNeedsBothSides) {
  ASSERT_EQ(Out({.seq = 1000, .flags = TH_SYN, .win = 65535, .options = Pad4(WscaleOpt(7))}), PF_DISP_PASS);
  ASSERT_EQ(In({.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK, .win = 29200}), PF_DISP_PASS);
  pf_state* s = S();
  EXPECT_EQ(s->src.wscale, 0);
  EXPECT_EQ(s->dst.wscale, 0);
  EXPECT_EQ(s->src.max_win, 65535);  // 512 << 7 overshoots by one
  ASSERT_EQ(Out({.seq = 1001, .ack = 5001, .flags = TH_ACK, .win = 65535}), PF_DISP_PASS);
  Bytes data(1000, 'x');
  EXPECT_EQ(Out({.seq = 1001 + 20000, .ack = 5001, .flags = TH_ACK, .payload = data}), PF_DISP_PASS);
}

TEST_F(TcpTest, SegmentsOutsideTheWindowDropWithTheirReasons) {
  Handshake();
  struct Row {
    const char* what;
    uint32_t seq;
    uint32_t ack;
    std::vector<int> reasons;
  };
  const Row rows[] = {
      {"far ahead", 1001 + 200000, 5001, {PFRES_SEQ_OUTSIDE, PFRES_SEQ_GT_MAXACK}},
      {"far behind", uint32_t(1001 - 200000), 5001, {PFRES_SEQ_OLD_RETRANS, PFRES_SEQ_LT_MINACK}},
      {"acks unsent data", 1001, 5001 + 70000, {PFRES_SEQ_OLD_ACK}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    uint64_t mismatch = Reason(PFRES_BADSTATE);
    std::vector<uint64_t> before;
    for (int r : row.reasons) before.push_back(Reason(r));
    EXPECT_EQ(Out({.seq = row.seq, .ack = row.ack, .flags = TH_ACK, .payload = Bytes(10, 'y')}), PF_DISP_DROP);
    EXPECT_EQ(Reason(PFRES_BADSTATE), mismatch + 1);
    for (size_t i = 0; i < row.reasons.size(); ++i) EXPECT_EQ(Reason(row.reasons[i]), before[i] + 1) << pf_reasons[row.reasons[i]];
  }
  // Acknowledgement skew at the limit passes; one more fails.
  EXPECT_EQ(Out({.seq = 1001, .ack = 5001 + 67035, .flags = TH_ACK}), PF_DISP_PASS);
  EXPECT_EQ(Out({.seq = 1001, .ack = 5001 + 67036, .flags = TH_ACK}), PF_DISP_DROP);
  // A pure ACK below the window passes: packets without data take seq_lo.
  EXPECT_EQ(Out({.seq = uint32_t(1001 - 100000), .ack = 5001, .flags = TH_ACK}), PF_DISP_PASS);
}

TEST_F(TcpTest, ABadPacketWhileBothSidesOpenIsRejected) {
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .proto = 6, .keep_state = 1}}), 0);
  ASSERT_EQ(Out({.seq = 1000, .flags = TH_SYN}), PF_DISP_PASS);
  ASSERT_EQ(In({.seq = 5000, .flags = TH_SYN}), PF_DISP_PASS);  // simultaneous open
  EXPECT_EQ(S()->src.state, TCPS_SYN_SENT);
  EXPECT_EQ(S()->dst.state, TCPS_SYN_SENT);
  uint64_t before = Reason(PFRES_3WH);
  // Segments without data take seq_lo, so the bad one carries data.
  EXPECT_EQ(In({.seq = 900000, .ack = 1001, .flags = TH_ACK, .payload = Bytes(10, 'z')}), PF_DISP_REJECT);
  EXPECT_EQ(Reason(PFRES_3WH), before + 1);
  // The sender's numbers start over: its next segment sets them afresh.
  EXPECT_EQ(In({.seq = 900000, .ack = 1001, .flags = TH_ACK, .payload = Bytes(10, 'z')}), PF_DISP_PASS);
  EXPECT_EQ(Reason(PFRES_3WH), before + 1);
}

// Before the server answers, a client's FIN beyond the window passes on
// the loose match and still closes the client's side.
TEST_F(TcpTest, ALooseMatchStillFollowsTheFlags) {
  ASSERT_EQ(Out({.seq = 1000, .flags = TH_SYN}), PF_DISP_PASS);
  ASSERT_EQ(Out({.seq = 2001, .ack = 1, .flags = TH_FIN | TH_ACK, .payload = Bytes(10, 'f')}), PF_DISP_PASS);
  EXPECT_EQ(S()->src.state, TCPS_CLOSING);
}

TEST_F(TcpTest, ASynOnAClosedConnectionStartsANewState) {
  Handshake();
  ASSERT_EQ(Out({.seq = 1001, .ack = 5001, .flags = TH_FIN | TH_ACK}), PF_DISP_PASS);
  ASSERT_EQ(In({.seq = 5001, .ack = 1002, .flags = TH_FIN | TH_ACK}), PF_DISP_PASS);
  ASSERT_EQ(Out({.seq = 1002, .ack = 5002, .flags = TH_ACK}), PF_DISP_PASS);
  pf_state* old = S();
  uint64_t before = Reason(PFRES_SRCLIMIT);
  EXPECT_EQ(Out({.seq = 77777, .flags = TH_SYN}), PF_DISP_PASS);
  EXPECT_EQ(Reason(PFRES_SRCLIMIT), before + 1);
  EXPECT_EQ(States(), 2u);
  EXPECT_EQ(old->timeout, uint32_t(PFTM_PURGE));
  Purge();
  EXPECT_EQ(States(), 1u);
  EXPECT_EQ(S()->src.seqlo, 77777u);
}

TEST_F(TcpTest, ASynOnAnEstablishedConnectionGetsOneChallengeAck) {
  Handshake();
  Advance(1);
  Verdict v = Send(TcpFrame(out_, Tcp{.seq = 1001, .flags = TH_SYN}), PF_OUT);
  EXPECT_EQ(v.disposition, PF_DISP_REJECT);
  EXPECT_TRUE(v.result.ack_on_syn);
  EXPECT_EQ(pf_ntohl(v.result.challenge_seq), S()->dst.seqlo);
  v = Send(TcpFrame(out_, Tcp{.seq = 1001, .flags = TH_SYN}), PF_OUT);
  EXPECT_FALSE(v.result.ack_on_syn);  // within 500 ms: not again
}

// A modulating rule moves the client's sequence space; the engine rewrites
// the numbers both ways, SACK edges included, and keeps checksums right.
TEST_F(TcpTest, ModulationRewritesSequenceNumbersAndSackBlocks) {
  ASSERT_EQ(Load({MakeRule({.id = 1, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 2})}, false), 0);
  Bytes wire;
  ASSERT_EQ(Out({.seq = 1000, .flags = TH_SYN, .options = Pad4(SackPermOpt())}, &wire), PF_DISP_PASS);
  uint32_t diff = Be32(wire, 38) - 1000;
  ASSERT_NE(diff, 0u);
  EXPECT_EQ(S()->src.seqdiff, diff);
  EXPECT_TRUE(TransportChecksumOk(wire));
  ASSERT_EQ(In({.seq = 5000, .ack = 1001 + diff, .flags = TH_SYN | TH_ACK}, &wire), PF_DISP_PASS);
  EXPECT_EQ(Be32(wire, 42), 1001u);  // the client sees its own numbers
  EXPECT_TRUE(TransportChecksumOk(wire));
  // The server's side is modulated too: the client sees it moved.
  uint32_t server = Be32(wire, 38);
  EXPECT_EQ(server - 5000, S()->dst.seqdiff);
  ASSERT_EQ(Out({.seq = 1001, .ack = server + 1, .flags = TH_ACK, .payload = Bytes(100, 'a')}, &wire), PF_DISP_PASS);
  EXPECT_EQ(Be32(wire, 38), 1001 + diff);
  EXPECT_EQ(Be32(wire, 42), 5001u);
  Bytes sack = Pad4(SackOpt({{1001 + diff + 50, 1001 + diff + 100}}));
  ASSERT_EQ(In({.seq = 5001, .ack = 1001 + diff, .flags = TH_ACK, .options = sack}, &wire), PF_DISP_PASS);
  EXPECT_EQ(Be32(wire, 42), 1001u);
  EXPECT_EQ(Be32(wire, 54 + 4), 1051u);  // behind two NOPs and the option header
  EXPECT_EQ(Be32(wire, 54 + 8), 1101u);
  EXPECT_TRUE(TransportChecksumOk(wire));
  // Two draws of the generator for one state differ by 4096 to 8191.
  uint32_t a = pf_new_isn(S()), b = pf_new_isn(S());
  EXPECT_GE(b - a, 4096u);
  EXPECT_LE(b - a, 8191u);
}

TEST_F(TcpTest, OptionsAreReadFromTheHeader) {
  Bytes frame = TcpFrame(out_, Tcp{.flags = TH_SYN,
                                    .options = Pad4([] {
                                      Bytes o = MssOpt(1460);
                                      for (uint8_t b : WscaleOpt(20)) o.push_back(b);  // capped at 14
                                      for (uint8_t b : TimestampOpt(0x11223344, 0x55667788)) o.push_back(b);
                                      return o;
                                    }())});
  mbuf* m = pf_copy_mbuf(frame.data() + 14, uint32_t(frame.size() - 14));
  ASSERT_NE(m, nullptr);
  uint16_t doff = uint16_t(frame[14 + 20 + 12] >> 4);
  EXPECT_EQ(pf_get_wscale(m, 20, doff, PF_AF_INET), PF_WSCALE_FLAG | 14);
  uint32_t tsval, tsecr;
  pf_get_timestamps(m, 20, doff, PF_AF_INET, &tsval, &tsecr);
  EXPECT_EQ(tsval, 0x11223344u);
  EXPECT_EQ(tsecr, 0x55667788u);
  pf_free_copy_mbuf(m);
}

TEST_F(TcpTest, RetransmissionsAreCountedAndRoundTripsMeasured) {
  Handshake();
  uint32_t seq = 1001, peer = 5001;
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(Out({.seq = seq, .ack = peer, .flags = TH_ACK, .payload = Bytes(100, 'd')}), PF_DISP_PASS);
    AdvanceMs(10);
    seq += 100;
    ASSERT_EQ(In({.seq = peer, .ack = seq, .flags = TH_ACK}), PF_DISP_PASS);
  }
  uint64_t out_us, in_us;
  uint64_t total = getRTTus(S(), &out_us, &in_us);
  EXPECT_NEAR(double(out_us), 10000.0, 500.0);
  EXPECT_EQ(total, out_us + in_us);
  EXPECT_EQ(S()->retrans[1], 0u);
  ASSERT_EQ(Out({.seq = seq - 100, .ack = peer, .flags = TH_ACK, .payload = Bytes(100, 'd')}), PF_DISP_PASS);
  EXPECT_EQ(S()->retrans[1], 1u);
}

TEST_F(TcpTest, PickedUpConnectionsAreTrackedLoosely) {
  ASSERT_EQ(Out({.seq = 424242, .ack = 99, .flags = TH_ACK}), PF_DISP_PASS);
  EXPECT_TRUE(S()->state_flags2 & PFSTATE2_SLOPPY);
  EXPECT_EQ(In({.seq = 7, .ack = 1, .flags = TH_ACK}), PF_DISP_PASS);  // any numbers
  ASSERT_EQ(Load({RuleDesc{.id = 3, .action = PF_PASS, .dir = PF_OUT, .proto = 6, .keep_state = 1,
                           .rule_flag = PFRULE_STRICT}}),
            0);
  uint64_t before = Reason(PFRES_TCP_STRICT);
  EXPECT_EQ(Out({.sport = 40001, .seq = 1, .ack = 9, .flags = TH_ACK}), PF_DISP_DROP);
  EXPECT_EQ(Reason(PFRES_TCP_STRICT), before + 1);
}

}  // namespace
}  // namespace lumo::testing
