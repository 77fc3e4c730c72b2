// A burst's state lookahead: it only starts loads, so whatever the frames
// hold, no counter, state, verdict or frame changes, and every bucket lock
// it takes is given back.
#include <netinet/in.h>

#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "hxk/pkt_host.h"

namespace lumo::testing {
namespace {

constexpr size_t kEthTypeAt = 12;
constexpr size_t kIpAt = 14;

class StateAheadTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1}}), 0);
  }
};

Bytes Tagged(Bytes f) {
  f.insert(f.begin() + kEthTypeAt, {0x81, 0x00, 0x00, 0x07});
  return f;
}

TEST_F(StateAheadTest, HostileBurstsChangeNothing) {
  hxk::Host::Scope scope(host());
  const Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"}, in{.src = "10.0.0.2", .dst = "10.0.0.1"};
  ASSERT_EQ(Send(TcpFrame(out, {.flags = TH_SYN}), PF_OUT).disposition, PF_DISP_PASS);
  ASSERT_EQ(Send(TcpFrame(in, {.sport = 80, .dport = 40000, .seq = 5000, .ack = 1001, .flags = TH_SYN | TH_ACK}),
                 PF_IN).disposition, PF_DISP_PASS);
  ASSERT_EQ(Send(UdpFrame(out, 5000, 53, {1, 2}), PF_OUT).disposition, PF_DISP_PASS);
  const Bytes ack = TcpFrame(out, {.seq = 1001, .ack = 5001, .flags = TH_ACK});
  const Bytes reply = TcpFrame(in, {.sport = 80, .dport = 40000, .seq = 5001, .ack = 1001, .flags = TH_ACK});

  std::vector<Bytes> frames = {ack, reply, UdpFrame(out, 5000, 53, {3}), Tagged(ack),
                               TcpFrame({.v6 = true, .src = "fd00::1", .dst = "fd00::2"}, {.flags = TH_SYN}),
                               TcpFrame({.src = "10.0.0.1", .dst = "10.0.0.2", .frag = 0x2000}, {.flags = TH_ACK}),
                               TcpFrame({.src = "10.0.0.1", .dst = "10.0.0.2", .frag = 0x0003}, {.flags = TH_ACK})};
  for (uint8_t verIhl : {0x44, 0x64, 0x4f}) {
    Bytes f = ack;
    f[kIpAt] = verIhl;  // a header shorter than its fields, IPv6's version, options past the frame
    frames.push_back(f);
  }
  for (size_t cut = 1; cut < ack.size(); ++cut) frames.emplace_back(ack.begin(), ack.begin() + cut);
  // Headers split across segments.
  std::vector<uint32_t> mapped(frames.size(), 0);
  for (uint32_t m : {6u, 15u, 34u, 36u}) {
    frames.push_back(ack);
    mapped.push_back(m);
  }
  mapped.resize(frames.size(), 0);

  const uint64_t searches = kif()->fcounters[FCNT_STATE_SEARCH];
  const std::vector<uint64_t> reasons(kif()->counters, kif()->counters + PFRES_MAX);
  const uint32_t states = States();
  for (int dir : {int(PF_OUT), int(PF_IN), 0}) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (size_t i = 0; i < frames.size(); ++i) {
      hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(frames[i], mapped[i]));
    }
    PFPrefetchStates(glue_, &list, dir);
    size_t i = 0;
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&list)) {
      ASSERT_LT(i, frames.size());
      EXPECT_EQ(hxk::net::PacketBytes(p), frames[i]) << "frame " << i << " in its place and untouched";
      hxk_PktRelease(p);
      ++i;
    }
    EXPECT_EQ(i, frames.size());
  }
  EXPECT_EQ(kif()->fcounters[FCNT_STATE_SEARCH], searches) << "a lookahead is no search";
  EXPECT_EQ(std::vector<uint64_t>(kif()->counters, kif()->counters + PFRES_MAX), reasons);
  EXPECT_EQ(States(), states);
  // Both tables' buckets are free again: the connection's packets find
  // their state both ways.
  EXPECT_EQ(Send(ack, PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_EQ(Send(reply, PF_IN).disposition, PF_DISP_PASS);
  EXPECT_EQ(States(), states);
}

// More packets than one round of lookahead holds, in both directions.
TEST_F(StateAheadTest, LongBurstsFindEveryState) {
  hxk::Host::Scope scope(host());
  constexpr uint16_t kConnections = 100;
  const Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  for (uint16_t c = 0; c < kConnections; ++c) {
    ASSERT_EQ(Send(UdpFrame(out, uint16_t(1000 + c), 53, {1}), PF_OUT).disposition, PF_DISP_PASS);
  }
  ASSERT_EQ(States(), kConnections);
  hxk_PktList list;
  hxk_PktListInit(&list);
  for (uint16_t c = 0; c < kConnections; ++c) {
    hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(UdpFrame(out, uint16_t(1000 + c), 53, {2})));
  }
  PFPrefetchStates(glue_, &list, PF_OUT);
  EXPECT_EQ(hxk_PktListGetCount(&list), kConnections);
  hxk_PktListReleaseAllPkts(&list);
  for (uint16_t c = 0; c < kConnections; ++c) {
    EXPECT_EQ(Send(UdpFrame({.src = "10.0.0.2", .dst = "10.0.0.1"}, 53, uint16_t(1000 + c), {3}), PF_IN).disposition,
              PF_DISP_PASS);
  }
  EXPECT_EQ(States(), kConnections) << "each reply found its state";
}

// The lookup of a packet takes the hash its look-ahead computed only for
// the same connection: frames the look-ahead passes over, a connection met
// twice and one without a state yet do not lead a packet to another's state.
TEST_F(StateAheadTest, EachPacketOfABurstCountsOnItsOwnState) {
  hxk::Host::Scope scope(host());
  const Ip out{.src = "10.0.0.1", .dst = "10.0.0.2"};
  auto udp = [&](uint16_t port) { return UdpFrame(out, port, 53, {7}); };
  for (uint16_t port : {1000, 1001, 1002, 1003}) ASSERT_EQ(Send(udp(port), PF_OUT).disposition, PF_DISP_PASS);
  const std::vector<Bytes> burst = {
      TcpFrame({.v6 = true, .src = "fd00::1", .dst = "fd00::2"}, {.flags = TH_SYN}),
      udp(1000), udp(1001), udp(1000), udp(1003),
      TcpFrame({.v6 = true, .src = "fd00::3", .dst = "fd00::4"}, {.flags = TH_SYN}),
      udp(1002), udp(1005)};
  hxk_PktList list;
  hxk_PktListInit(&list);
  for (const Bytes& f : burst) hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(f));
  PFPrefetchStates(glue_, &list, PF_OUT);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&list)) {
    hxk_PktList one;
    hxk_PktListInit(&one);
    hxk_PktListAppendPkt(&one, p);
    lumo_pkt_result result{};
    lumo_flow_record flow{};
    ASSERT_EQ(PFFilterPacket(glue_, &one, PF_OUT, 0, &result, 0, &flow), HXK_OK);
    hxk_PktListReleaseAllPkts(&one);
  }
  // Each state's packets: the one that made it, then the burst's.
  const std::vector<std::pair<uint16_t, uint64_t>> expected = {{1000, 3}, {1001, 2}, {1002, 2}, {1003, 2}, {1005, 1}};
  for (const auto& [port, packets] : expected) {
    pf_state_key key{};
    key.lan.addr.addr32[0] = htonl(0x0a000001);
    key.lan.port = htons(port);
    key.ext.addr.addr32[0] = htonl(0x0a000002);
    key.ext.port = htons(53);
    key.af = PF_AF_INET;
    key.proto = IPPROTO_UDP;
    const pf_state* s = pf_find_state_all(kif(), &key, 0);
    ASSERT_NE(s, nullptr) << "port " << port;
    EXPECT_EQ(s->packets[0] + s->packets[1], packets) << "port " << port;
  }
  EXPECT_EQ(States(), expected.size());
}

}  // namespace
}  // namespace lumo::testing
