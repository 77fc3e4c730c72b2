// Packet entry: the IPv4 and IPv6 header checks as one table of crafted
// frames (entry_frames.inc, made with scapy), each with its verdict and the
// reason counter it raises, plus the trim and the option rules.
#include <cstring>
#include <map>

#include "engine_fixture.h"
#include "hxk/pkt_host.h"

namespace lumo::testing {
namespace {

struct Fixture {
  const char* name;
  const char* hex;
};
const Fixture kFrames[] = {
#include "entry_frames.inc"
};

Bytes Named(const std::string& name) {
  for (const Fixture& f : kFrames) {
    if (name == f.name) return FromHex(f.hex);
  }
  ADD_FAILURE() << "no frame " << name;
  return {};
}

class EntryTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 10, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1},
                    RuleDesc{.id = 11, .action = PF_PASS, .af = PF_AF_INET6, .keep_state = 1}}),
              0);
  }
};

TEST_F(EntryTest, CraftedFramesGetTheirVerdictAndReason) {
  struct Row {
    const char* frame;
    int dir;
    uint32_t disposition;
    int reason;  // counted reason, -1: none expected
    bool matched = false;  // a rule matched before the reason's check
  };
  const Row rows[] = {
      {"ipv4_short_19", PF_OUT, PF_DISP_DROP, PFRES_SHORT},
      {"ipv4_version_6", PF_OUT, PF_DISP_DROP, PFRES_NORM},
      {"ipv4_bad_ihl", PF_OUT, PF_DISP_DROP, PFRES_NORM},  // the scrub step checks first
      {"ipv4_options", PF_OUT, PF_DISP_DROP, PFRES_IPOPTIONS, true},
      {"ipv4_tcp_offset_past_packet", PF_OUT, PF_DISP_DROP, PFRES_NORM},
      {"ipv4_udp_dport_0", PF_OUT, PF_DISP_DROP, PFRES_SHORT},
      {"ipv4_udp_length_past_packet", PF_OUT, PF_DISP_DROP, PFRES_SHORT},
      {"ipv4_udp_length_below_8", PF_OUT, PF_DISP_DROP, PFRES_SHORT},
      {"ipv4_total_length_past_frame", PF_IN, PF_DISP_DROP, PFRES_PROTCKSUM},
      {"ipv4_trailing_bytes", PF_OUT, PF_DISP_PASS, -1},
      {"ipv4_fragment", PF_OUT, PF_DISP_DROP, PFRES_FRAGQ4},  // waits for the rest
      {"ipv4_later_fragment", PF_IN, PF_DISP_DROP, PFRES_FRAGQ4},  // another protocol: its own datagram
      {"ipv4_vlan_tcp", PF_IN, PF_DISP_PASS, PFRES_MATCH},
      {"ipv4_icmp_echo", PF_OUT, PF_DISP_PASS, PFRES_MATCH},
      {"ipv4_gre", PF_OUT, PF_DISP_PASS, PFRES_MATCH},
      {"arp", PF_OUT, PF_DISP_PASS, -1},
      {"ipv6_short_39", PF_OUT, PF_DISP_DROP, PFRES_SHORT},
      {"ipv6_version_4", PF_OUT, PF_DISP_DROP, PFRES_NORM},
      {"ipv6_payload_length_0", PF_OUT, PF_DISP_DROP, PFRES_NORM},
      {"ipv6_rthdr0", PF_OUT, PF_DISP_DROP, PFRES_IPOPTIONS},
      {"ipv6_two_rthdr", PF_OUT, PF_DISP_DROP, PFRES_IPOPTIONS},
      {"ipv6_rthdr2", PF_OUT, PF_DISP_DROP, PFRES_IPOPTIONS, true},
      {"ipv6_hbh_dstopt_tcp", PF_OUT, PF_DISP_PASS, PFRES_MATCH},
      {"ipv6_short_opt", PF_OUT, PF_DISP_DROP, PFRES_SHORT},
      {"ipv6_fragment", PF_OUT, PF_DISP_DROP, PFRES_FRAGQ6},
      {"ipv6_icmp_echo", PF_OUT, PF_DISP_PASS, PFRES_MATCH},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frame);
    uint64_t before[PFRES_MAX];
    memcpy(before, kif()->counters, sizeof before);
    Verdict v = Send(Named(row.frame), row.dir);
    EXPECT_EQ(v.disposition, row.disposition);
    for (int r = 0; r < PFRES_MAX; ++r) {
      uint64_t delta = kif()->counters[r] - before[r];
      if (r == row.reason || (row.matched && r == PFRES_MATCH)) {
        EXPECT_GE(delta, 1u) << pf_reasons[r];
      } else {
        EXPECT_EQ(delta, 0u) << pf_reasons[r];
      }
    }
    if (row.disposition == PF_DISP_DROP) {
      EXPECT_EQ(v.reason, row.reason);
    }
  }
}

// Trailing bytes past the IP length are cut from the packet and counted.
TEST_F(EntryTest, BytesPastTheIpLengthAreTrimmed) {
  Bytes frame = Named("ipv4_trailing_bytes");
  hxk_Pkt* pkt = hxk::net::PacketFromBytes(frame);
  mbuf m;
  pf_mbuf_init_pkt(&m, pkt, 14);
  mbuf* mp = &m;
  pf_flow_action_params res{};
  EXPECT_EQ(pf_test(PF_OUT, &glue_->ifp, &mp, frame.data(), 14, pf_htons(0x0800), 0, nullptr, 0, &res), PF_PASS);
  EXPECT_EQ(m.m_trailer, 4u);
  EXPECT_EQ(m.m_pkthdr_len, 40);
  hxk_PktRelease(pkt);
}

// A packet's bytes read the same from its mapped part as from beyond it,
// wherever the mapped part ends, also once the IP length cut it short;
// nothing past the frame's end.
TEST_F(EntryTest, PacketBytesReadAlikeWhereverTheMappedPartEnds) {
  constexpr uint32_t kL3 = 14;
  Bytes frame(90);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 1);
  const int ip = int(frame.size() - kL3);
  const struct {
    int off, len;
  } ranges[] = {{0, 20}, {4, 4}, {15, 30}, {40, 36}, {0, ip}, {ip - 1, 1}};
  for (uint32_t mapped : {0u, 10u, 14u, 20u, 34u, 60u}) {
    hxk_Pkt* pkt = hxk::net::PacketFromBytes(frame, mapped, HXK_PKT_DEFAULT_HEADROOM, 16);
    mbuf m;
    pf_mbuf_init_pkt(&m, pkt, kL3);
    for (int cut : {0, 1}) {
      if (cut && m.m_len > 20) m.m_len = 20;
      for (auto [off, len] : ranges) {
        uint8_t got[128] = {};
        ASSERT_EQ(m_copydata(&m, off, len, got), 0) << "mapped " << mapped << " at " << off << " cut " << cut;
        EXPECT_EQ(memcmp(got, frame.data() + kL3 + off, size_t(len)), 0)
            << "mapped " << mapped << " at " << off << " cut " << cut;
      }
      uint8_t past[4];
      EXPECT_NE(m_copydata(&m, ip - 2, 3, past), 0) << "mapped " << mapped;
    }
    hxk_PktRelease(pkt);
  }
}

// IP options pass only a rule (or state) that allows them; the default
// rule does.
TEST_F(EntryTest, OptionsNeedARuleThatAllowsThem) {
  ASSERT_EQ(Load({RuleDesc{.id = 12, .action = PF_PASS, .af = PF_AF_INET, .keep_state = 1, .allow_opts = 1},
                  RuleDesc{.id = 13, .action = PF_PASS, .af = PF_AF_INET6, .keep_state = 1, .allow_opts = 1}}),
            0);
  EXPECT_EQ(Send(Named("ipv4_options"), PF_OUT).disposition, PF_DISP_PASS);
  EXPECT_EQ(Send(Named("ipv6_rthdr2"), PF_OUT).disposition, PF_DISP_PASS);
  // Still refused whatever the rule: type-0 and repeated routing headers.
  EXPECT_EQ(Send(Named("ipv6_rthdr0"), PF_OUT).disposition, PF_DISP_DROP);
  EXPECT_EQ(Send(Named("ipv6_two_rthdr"), PF_OUT).disposition, PF_DISP_DROP);
  ASSERT_EQ(Load(std::vector<RuleDesc>{}), 0);
  EXPECT_EQ(Send(Named("ipv4_options"), PF_OUT).disposition, PF_DISP_PASS);  // the default rule
}

// An instance that is not running, or marked to be skipped, passes all.
TEST_F(EntryTest, SkippedInstancesPassEverything) {
  ASSERT_EQ(Load({RuleDesc{.id = 20, .action = PF_DROP, .af = PF_AF_INET}}), 0);
  Bytes syn = Named("ipv4_vlan_tcp");
  EXPECT_EQ(Send(syn, PF_IN).disposition, PF_DISP_DROP);
  kif()->if_flags |= 0x100;
  EXPECT_EQ(Send(syn, PF_IN).disposition, PF_DISP_PASS);
  EXPECT_EQ(pfi_clear_flags("", 0x100), 0);
  EXPECT_EQ(Send(syn, PF_IN).disposition, PF_DISP_DROP);
}

// Frames the glue cannot read are released and reported, not lost.
TEST_F(EntryTest, TheGlueReleasesWhatItCannotTest) {
  hxk_PktList list;
  hxk_PktListInit(&list);
  lumo_pkt_result res{};
  lumo_flow_record flow{};
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(Named("ipv4_vlan_tcp")));
  EXPECT_EQ(PFFilterPacket(glue_, &list, 3, 0, &res, 0, &flow), HXK_FAILURE);
  EXPECT_TRUE(hxk_PktListIsEmpty(&list));
  Bytes runt(10, 0xff);
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(runt));
  EXPECT_EQ(PFFilterPacket(glue_, &list, PF_IN, 0, &res, 0, &flow), HXK_FAILURE);
  EXPECT_TRUE(hxk_PktListIsEmpty(&list));
  EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0);
}

// A frame mapped only in part is tested on a private copy of its headers,
// which a modulating rule then rewrites.
TEST_F(EntryTest, PartlyMappedFramesAreTestedOnACopyOfTheirHeaders) {
  ASSERT_EQ(Load({MakeRule({.id = 30, .action = PF_PASS, .af = PF_AF_INET, .proto = 6, .keep_state = 2})}, false), 0);
  Bytes syn = TcpFrame(Ip{}, Tcp{.seq = 1000, .flags = TH_SYN});
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, hxk::net::PacketFromBytes(syn, 20));
  lumo_pkt_result res{};
  lumo_flow_record flow{};
  ASSERT_EQ(PFFilterPacket(glue_, &list, PF_OUT, 0, &res, 0, &flow), HXK_OK);
  ASSERT_EQ(hxk_PktListGetCount(&list), 1u);
  EXPECT_EQ(res.disposition, PF_DISP_PASS);
  Bytes out = hxk::net::PacketBytes(hxk_PktListGetFirstPkt(&list));
  hxk_PktListReleaseAllPkts(&list);
  uint32_t seq = uint32_t(out[38]) << 24 | uint32_t(out[39]) << 16 | uint32_t(out[40]) << 8 | out[41];
  EXPECT_NE(seq, 1000u);
  EXPECT_TRUE(TransportChecksumOk(out));
}

}  // namespace
}  // namespace lumo::testing
