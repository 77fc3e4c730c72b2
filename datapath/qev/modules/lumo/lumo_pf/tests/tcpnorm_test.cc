// TCP normalization of connections a scrub rule asks it for: each side's
// timestamps leave with an offset of their own and come back without it,
// no side lowers its TTL, and once both sides have echoed timestamps
// (PAWS) old or missing ones are dropped.
#include <cstring>

#include "engine_fixture.h"

namespace lumo::testing {
namespace {

struct Ts {
  uint32_t val, ecr;
};

// The timestamp option of a TCP frame, or none.
bool FindTs(const Bytes& f, Ts* ts) {
  size_t ip = 14, tcp = ip + (f[ip] & 0x0f) * 4;
  size_t end = tcp + (f[tcp + 12] >> 4) * 4;
  for (size_t i = tcp + 20; i + 10 <= end;) {
    if (f[i] <= 1) {
      ++i;
      continue;
    }
    if (f[i] == 8) {
      ts->val = uint32_t(f[i + 2]) << 24 | uint32_t(f[i + 3]) << 16 | uint32_t(f[i + 4]) << 8 | f[i + 5];
      ts->ecr = uint32_t(f[i + 6]) << 24 | uint32_t(f[i + 7]) << 16 | uint32_t(f[i + 8]) << 8 | f[i + 9];
      return true;
    }
    i += f[i + 1] < 2 ? 2 : f[i + 1];
  }
  return false;
}

bool IpSumOk(const Bytes& f) {
  uint32_t sum = 0;
  size_t hl = (f[14] & 0x0f) * 4;
  for (size_t i = 14; i < 14 + hl; i += 2) sum += uint32_t(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

class TcpNormTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    pf_rule norm = MakeRule({.id = 10, .action = PF_SCRUB, .proto = 6});
    norm.rule_flag |= PFRULE_REASSEMBLE_TCP;
    ASSERT_EQ(CommitScrub(kif(), {norm}), 0);
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .dir = PF_IN, .proto = 6, .keep_state = 1}}), 0);
  }
  // Client 198.51.100.1:40000 to the server 10.0.0.2:80 behind the filter.
  Verdict Client(Tcp t, Bytes* out, uint8_t ttl = 64, bool ts = true, Ts v = {}) {
    t.sport = 40000;
    t.dport = 80;
    if (ts) t.options = Pad4(TimestampOpt(v.val, v.ecr));
    return Send(TcpFrame(Ip{.src = "198.51.100.1", .dst = "10.0.0.2", .ttl = ttl}, t), PF_IN, 0, out);
  }
  Verdict Server(Tcp t, Bytes* out, Ts v) {
    t.sport = 80;
    t.dport = 40000;
    t.options = Pad4(TimestampOpt(v.val, v.ecr));
    return Send(TcpFrame(Ip{.src = "10.0.0.2", .dst = "198.51.100.1"}, t), PF_OUT, 0, out);
  }
  // The handshake with timestamps; answers what each side's timestamps
  // look like on the wire.
  void Handshake(uint32_t* cmod, uint32_t* smod) {
    Bytes out;
    Ts ts;
    ASSERT_EQ(Client({.seq = 1000, .flags = TH_SYN}, &out, 64, true, {100, 0}).disposition, PF_DISP_PASS);
    ASSERT_TRUE(FindTs(out, &ts));
    *cmod = ts.val - 100;
    EXPECT_NE(*cmod, 0u) << "a random offset (zero once in 2^32)";
    EXPECT_TRUE(TransportChecksumOk(out));
    ASSERT_EQ(Server({.seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}, &out, {9000, 100 + *cmod}).disposition,
              PF_DISP_PASS);
    ASSERT_TRUE(FindTs(out, &ts));
    *smod = ts.val - 9000;
    EXPECT_EQ(ts.ecr, 100u) << "the echo goes back without the client's offset";
    EXPECT_TRUE(TransportChecksumOk(out));
    ASSERT_EQ(Client({.seq = 1001, .ack = 5001, .flags = TH_ACK}, &out, 64, true, {101, 9000 + *smod}).disposition,
              PF_DISP_PASS);
    ASSERT_TRUE(FindTs(out, &ts));
    EXPECT_EQ(ts.val, 101 + *cmod);
    EXPECT_EQ(ts.ecr, 9000u);
    EXPECT_TRUE(TransportChecksumOk(out));
  }
  uint32_t cmod_ = 0, smod_ = 0;
};

TEST_F(TcpNormTest, TimestampsAreOffsetPerSideAndTtlsNeverDrop) {
  Handshake(&cmod_, &smod_);
  Bytes out;
  Bytes data(100, 'x');
  // A lower TTL leaves with the highest the side has sent.
  ASSERT_EQ(Client({.seq = 1001, .ack = 5001, .flags = TH_ACK | TH_PUSH, .payload = data}, &out, 20, true,
                   {102, 9000 + smod_})
                .disposition,
            PF_DISP_PASS);
  EXPECT_EQ(out[14 + 8], 64);
  EXPECT_TRUE(IpSumOk(out));
  EXPECT_TRUE(TransportChecksumOk(out));
  // A higher one is kept.
  ASSERT_EQ(Client({.seq = 1101, .ack = 5001, .flags = TH_ACK | TH_PUSH, .payload = data}, &out, 100, true,
                   {103, 9000 + smod_})
                .disposition,
            PF_DISP_PASS);
  EXPECT_EQ(out[14 + 8], 100);
  EXPECT_TRUE(IpSumOk(out));
  ASSERT_EQ(Client({.seq = 1201, .ack = 5001, .flags = TH_ACK}, &out, 64, true, {104, 9000 + smod_}).disposition,
            PF_DISP_PASS);
  EXPECT_EQ(out[14 + 8], 100);
}

// Once both sides echoed, a timestamp older than what the peer echoed, one
// far ahead of the clock, and data without one after data with one, are
// dropped as bad timestamps; the connection goes on after them.
TEST_F(TcpNormTest, PawsDropsOldAndMissingTimestamps) {
  Handshake(&cmod_, &smod_);
  Bytes out;
  Bytes data(10, 'y');
  ASSERT_EQ(Server({.seq = 5001, .ack = 1001, .flags = TH_ACK | TH_PUSH, .payload = data}, &out, {9001, 101 + cmod_})
                .disposition,
            PF_DISP_PASS);
  ASSERT_EQ(Client({.seq = 1001, .ack = 5011, .flags = TH_ACK | TH_PUSH, .payload = data}, &out, 64, true,
                   {102, 9001 + smod_})
                .disposition,
            PF_DISP_PASS);
  struct Case {
    const char* what;
    Ts ts;
    bool with_ts;
  };
  const Case bad[] = {
      {"older than the server echoed", {50, 9001}, true},
      {"far ahead of the time passed", {102 + 100000, 9001}, true},
      {"echoing one before the server's first", {102, 8999}, true},
      {"no timestamp on data", {}, false},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    uint64_t before = Reason(PFRES_TS);
    Ts on_wire{c.ts.val, c.ts.ecr ? c.ts.ecr + smod_ : 0};
    Verdict v = Client({.seq = 1011, .ack = 5011, .flags = TH_ACK | TH_PUSH, .payload = data}, &out, 64, c.with_ts,
                       on_wire);
    EXPECT_EQ(v.disposition, PF_DISP_DROP);
    EXPECT_EQ(Reason(PFRES_TS), before + 1);
  }
  EXPECT_EQ(Client({.seq = 1011, .ack = 5011, .flags = TH_ACK | TH_PUSH, .payload = data}, &out, 64, true,
                   {103, 9001 + smod_})
                .disposition,
            PF_DISP_PASS);
  // Two timestamp options in one segment.
  Tcp twice{.sport = 40000, .dport = 80, .seq = 1021, .ack = 5011, .flags = TH_ACK};
  Bytes o = TimestampOpt(104, 9001 + smod_);
  Bytes o2 = o;
  o.insert(o.end(), o2.begin(), o2.end());
  twice.options = Pad4(o);
  uint64_t before = Reason(PFRES_TS);
  EXPECT_EQ(Send(TcpFrame(Ip{.src = "198.51.100.1", .dst = "10.0.0.2"}, twice), PF_IN).disposition, PF_DISP_DROP);
  EXPECT_EQ(Reason(PFRES_TS), before + 1);
}

// A connection without timestamps is normalized too (TTL), and its states'
// records go when the states do.
TEST_F(TcpNormTest, ConnectionsWithoutTimestampsKeepTheirTtl) {
  Bytes out;
  ASSERT_EQ(Client({.seq = 1000, .flags = TH_SYN}, &out, 64, false).disposition, PF_DISP_PASS);
  ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.2", .dst = "198.51.100.1"},
                          Tcp{.sport = 80, .dport = 40000, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}),
                 PF_OUT)
                .disposition,
            PF_DISP_PASS);
  ASSERT_EQ(Client({.seq = 1001, .ack = 5001, .flags = TH_ACK, .payload = Bytes(5, 'z')}, &out, 10, false)
                .disposition,
            PF_DISP_PASS);
  EXPECT_EQ(out[14 + 8], 64);
  EXPECT_TRUE(IpSumOk(out));
  pf_state* s = kif()->state_list.first;
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->src.scrub, nullptr);
  EXPECT_NE(s->dst.scrub, nullptr);
  // The fixture's tear-down checks that every zone, the records' too, is
  // empty again.
}

}  // namespace
}  // namespace lumo::testing
