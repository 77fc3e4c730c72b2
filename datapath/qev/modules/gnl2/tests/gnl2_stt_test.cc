// STT through the uplink: its fields, marked packets, offloads and the
// reassembly of segments.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

class Gnl2SttTest : public TunnelLab {
 protected:
  void SetUp() override { Build(Lab().Uplink().GeneveVtep().SttVtep()); }
};

TEST_F(Gnl2SttTest, SttBothWaysAndTsharkReadsOurs) {
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Bytes stt = SttFrame(inner, 9);
  InputVerified(SttSegment(stt, 0, uint32_t(stt.size()), 77));
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], inner);
  // A frame the NIC did not verify is refused.
  size_t before = LogCount("Outer header checksum invalid");
  Input(uplink_, SttSegment(stt, 0, uint32_t(stt.size()), 78));
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_EQ(LogCount("Outer header checksum invalid"), before + 1);

  // Answers go back in STT to the VTEP behind label 9.
  Bytes reply = InnerFrame(kRemoteVmMac, kVm1Mac, 100);
  Input(vm1_, reply);
  Input(vm1_, reply);
  std::vector<Bytes> out = SttPackets();
  ASSERT_EQ(out.size(), 2u);
  const Bytes& a = out[0];
  ASSERT_EQ(a.size(), reply.size() + 72);
  EXPECT_EQ(Bytes(a.begin() + 72, a.end()), reply);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), Bytes(kSttVtepMac.begin(), kSttVtepMac.end()));
  const uint32_t F = uint32_t(reply.size());
  EXPECT_EQ(Bytes(a.begin() + 38, a.begin() + 42), (Bytes{uint8_t((F + 18) >> 8), uint8_t(F + 18), 0, 0}));
  EXPECT_EQ(Bytes(a.begin() + 46, a.begin() + 50), (Bytes{0x50, 0x18, 0xff, 0xff}));
  auto ack = [](const Bytes& f) { return uint32_t(f[42]) << 24 | uint32_t(f[43]) << 16 | uint32_t(f[44]) << 8 | f[45]; };
  EXPECT_EQ(ack(out[1]), ack(a) + 1) << "one packet identifier each";
  // Flags: inner IPv4 (UDP, so not TCP); L4 offset 34; context: VNI 5001, label 1.
  EXPECT_EQ(Bytes(a.begin() + 54, a.begin() + 72),
            (Bytes{0, 0x04, 34, 0, 0, 0, 0, 0, 0x00, 0x13, 0x89, 0, 0x00, 0x00, 0x10, 0, 0, 0}));

  ozn::testing::TempDir dir("gnl2-stt");
  std::string pcap = (dir.path() / "stt.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {a}));
  // STT is one of IP's heuristic dissectors, tried before TCP only when asked.
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.try_heuristic_first:TRUE", "-o", "ip.check_checksum:TRUE", "-T", "fields", "-E",
       "separator=;", "-e", "stt.dport", "-e", "stt.pkt_len", "-e", "stt.seg_off", "-e", "stt.flags.ipv4", "-e",
       "stt.l4offset", "-e", "stt.context_id", "-e", "ip.checksum.status", "-e", "udp.dstport"});
  EXPECT_EQ(fields, "7471;" + std::to_string(F + 18) + ";0;1;34;0x0013890000001000;1,1;7001\n");
  // This tshark's STT checksum check refuses good sums; TCP's reads the NIC's.
  EXPECT_EQ(ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-T", "fields", "-e",
                                        "tcp.checksum.status"}),
            "1\n");
}

TEST_F(Gnl2SttTest, InnerOffloadsBecomeSttFields) {
  const Bytes hello = SttFrame(InnerFrame(kVm1Mac, kRemoteVmMac), 9);
  InputVerified(SttSegment(hello, 0, uint32_t(hello.size()), 1));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  // A TSO TCP packet (MSS 1448): checksum partial, inner IPv4 and TCP, its L4
  // offset and MSS; small enough to need no segmentation of its own.
  Ip4Header ih{kVm1Mac, kRemoteVmMac, -1, {10, 0, 0, 1}, {10, 0, 0, 2}};
  ih.protocol = 6;
  Bytes tcp = hxk::testing::TcpFrame(ih, 40000, 80, 1, 0x18, Bytes(200, 7));
  InputWith(vm1_, tcp, [](hxk_Pkt* pkt) { ASSERT_EQ(hxk_PktSetLargeTcpPacket(pkt, 1448), HXK_OK); });
  std::vector<Bytes> out = SttPackets();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin() + 54, out[0].begin() + 60), (Bytes{0, 0x0e, 34, 0, 0x05, 0xa8}));
  // The inner IPv4 header checksum is whole again.
  EXPECT_EQ(hxk::testing::InetChecksum(std::span<const uint8_t>(out[0].data() + 72 + 14, 20)), 0);
  // Segmentation asked of a UDP packet cannot travel in STT.
  size_t before = LogCount("Dropping non-TCP TSO pkt");
  InputWith(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac, 200),
            [](hxk_Pkt* pkt) { ASSERT_EQ(hxk_PktSetLargeTcpPacket(pkt, 1448), HXK_OK); });
  EXPECT_TRUE(SttPackets().empty());
  EXPECT_EQ(LogCount("Dropping non-TCP TSO pkt"), before + 1);
}

// An offloaded packet whose first part ends with its IPv4 header is copied
// with its TCP or UDP header too, which the offload fields are read from.
TEST_F(Gnl2SttTest, AnOffloadedPacketIsCopiedWithItsTransportHeader) {
  const Bytes hello = SttFrame(InnerFrame(kVm1Mac, kRemoteVmMac), 9);
  InputVerified(SttSegment(hello, 0, uint32_t(hello.size()), 1));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  Ip4Header ih{kVm1Mac, kRemoteVmMac, -1, {10, 0, 0, 1}, {10, 0, 0, 2}};
  const Bytes tcp = hxk::testing::TcpFrame(ih, 40000, 80, 1, 0x18, Bytes(200, 7));
  const Bytes udp = hxk::testing::UdpFrame(ih, 4000, 53, Bytes(200, 7));
  const struct {
    const Bytes& frame;
    void (*offload)(hxk_Pkt*);
    Bytes flags;  // STT flags, L4 offset, reserved, MSS
  } cases[] = {
      {tcp, [](hxk_Pkt* p) { hxk_PktSetLargeTcpPacket(p, 1448); }, {0, 0x0e, 34, 0, 0x05, 0xa8}},
      {udp, [](hxk_Pkt* p) { hxk_PktSetMustCsum(p); }, {0, 0x06, 34, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    InputWith(vm1_, c.frame, c.offload, 34);
    std::vector<Bytes> out = SttPackets();
    ASSERT_EQ(out.size(), 1u) << "flags " << int(c.flags[1]);
    EXPECT_EQ(Bytes(out[0].begin() + 54, out[0].begin() + 60), c.flags);
    EXPECT_EQ(Bytes(out[0].begin() + 72, out[0].begin() + 72 + 34 + 4), Bytes(c.frame.begin(), c.frame.begin() + 38));
    EXPECT_EQ(out[0].size(), c.frame.size() + 72);
  }
}

TEST_F(Gnl2SttTest, SegmentsJoinInOrderAndBadOnesAreRefused) {
  // A frame of 1,518 bytes of STT data in three segments.
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac, 1458);
  Bytes stt = SttFrame(inner, 9);
  const uint32_t n = uint32_t(stt.size());
  ASSERT_EQ(n, 1518u);
  auto seg = [&](uint32_t off, uint32_t len, uint32_t ack, hxk::testing::Ip4 from = {10, 9, 0, 4}) {
    return SttSegment(stt, off, len, ack, from);
  };
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    size_t delivered;
    const char* log;  // said of a refused segment
  } cases[] = {
      {"in order", {seg(0, 600, 1), seg(600, 600, 1), seg(1200, 318, 1)}, 1, nullptr},
      {"duplicate, then the rest", {seg(0, 600, 2), seg(0, 600, 2), seg(600, 918, 2)}, 1, "Dropping duplicate pkt."},
      {"out of order", {seg(600, 918, 3), seg(0, 600, 3)}, 0, "Dropping overlapping pkt. offset: 0"},
      {"overlapping", {seg(0, 600, 4), seg(500, 1018, 4)}, 0, "Dropping overlapping pkt. offset: 500"},
      {"past the frame's end", {seg(0, 600, 5), SttSegment(Cat({stt, Bytes(50, 0)}), 600, 968, 5)}, 0,
       "Dropping oversized or malformed pkt."},
      {"same identifier, other sources", {seg(0, 600, 6), seg(600, 918, 6, {10, 9, 0, 5})}, 0, nullptr},
      {"TCP options", {SttSegment(stt, 0, 600, 7, {10, 9, 0, 4}, 6)}, 0, nullptr},
      // An Ethernet trailer behind the IPv4 packet is no part of the frame.
      {"trailers behind the segments", {Cat({seg(0, 600, 8), Bytes(6, 0xee)}), Cat({seg(600, 918, 8), Bytes(6, 0xee)})},
       1, nullptr},
      {"a trailer behind a whole frame", {Cat({seg(0, n, 9), Bytes(6, 0xee)})}, 1, nullptr},
  };
  for (const Case& c : cases) {
    size_t before = c.log ? LogCount(c.log) : 0;
    for (const Bytes& f : c.frames) InputVerified(f);
    std::vector<Bytes> got = Take(vm1_);
    ASSERT_EQ(got.size(), c.delivered) << c.what;
    if (c.delivered) {
      EXPECT_EQ(got[0], inner) << c.what;
    }
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1) << c.what;
    }
  }
  // The lone halves of "same identifier" complete with their own other half.
  InputVerified(seg(600, 918, 6));
  EXPECT_EQ(Take(vm1_).size(), 1u);

  // Segments too short to carry anything, or a frame naming a length below
  // an STT header and an inner Ethernet header, are refused.
  Bytes headerOnly = SttSegment(stt, 0, 0, 8);
  Bytes tiny = SttSegment(Bytes(20, 0), 0, 10, 9);
  for (const Bytes& f : {headerOnly, tiny}) {
    InputVerified(f);
    EXPECT_TRUE(Take(vm1_).empty());
  }
  EXPECT_EQ(headerOnly.size(), 54u);

  // A frame whose first segment came 3 s before the rest is gone by then:
  // the rest never completes it.
  InputVerified(seg(0, 600, 10));
  Tick(4);
  InputVerified(seg(600, 918, 10));
  EXPECT_TRUE(Take(vm1_).empty());
  // One that is not late still completes.
  InputVerified(seg(0, 600, 11));
  Tick(1);
  InputVerified(seg(600, 918, 11));
  EXPECT_EQ(Take(vm1_).size(), 1u);
}

// A segment whose bytes another packet shares (a clone) is kept as a copy
// of its own: the table pins no buffer of the sender while it waits, nor
// does the frame a later segment's bytes are chained into.
TEST_F(Gnl2SttTest, AKeptSegmentHoldsNoBytesOfAnotherPacket) {
  const Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac, 1458);
  const Bytes stt = SttFrame(inner, 9);
  for (bool later : {false, true}) {
    const uint32_t ack = later ? 13 : 12;
    const Bytes first = SttSegment(stt, 0, 600, ack, {10, 9, 0, 4});
    const Bytes rest = SttSegment(stt, 600, 918, ack, {10, 9, 0, 4});
    if (later) InputVerified(first);
    hxk_Pkt* original = hxk::net::PacketFromBytes(later ? rest : first);
    hxk_Pkt* clone = nullptr;
    ASSERT_EQ(hxk_PktClone(original, &clone), HXK_OK);
    hxk_PktSetCsumVfd(clone);
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, clone);
    ASSERT_EQ(hxk_PortInput(uplink_, &l), HXK_OK);
    hxk::net::Switch::Get().DrainDeferredInput();
    EXPECT_TRUE(hxk_PktIsBufDescWritable(original)) << "the kept segment still shares the sender's buffer, later "
                                                    << later;
    hxk_PktRelease(original);
    if (!later) {
      EXPECT_TRUE(Take(vm1_).empty());
      InputVerified(rest);
    }
    std::vector<Bytes> got = Take(vm1_);
    ASSERT_EQ(got.size(), 1u) << later;
    EXPECT_EQ(got[0], inner) << later;
  }
}

TEST_F(Gnl2SttTest, AFrameLargerThanTheMtuLeavesForSegmentationAndJoinsAgain) {
  // What leaves is cut by the NIC at MTU - 40 = 1460 bytes of segment data.
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), LabelOption(9)));
  Take(vm1_);
  Bytes big = InnerFrame(kRemoteVmMac, kVm1Mac, 1458);
  ASSERT_EQ(big.size(), 1500u);
  Input(vm1_, big);
  std::vector<Bytes> segs = SttPackets();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].size(), 54u + 1460);
  EXPECT_EQ(segs[1].size(), 54u + 1518 - 1460);
  // The same segments, as the VTEP 10.9.0.4 would send them to us, give the
  // frame back whole.
  for (Bytes f : segs) {
    std::copy(kSttVtepMac.begin(), kSttVtepMac.end(), f.begin() + 6);
    std::copy(kVmkMac.begin(), kVmkMac.end(), f.begin());
    const Bytes from = {10, 9, 0, 4}, to = {10, 9, 0, 1};
    std::copy(from.begin(), from.end(), f.begin() + 26);
    std::copy(to.begin(), to.end(), f.begin() + 30);
    f[24] = f[25] = 0;
    uint16_t sum = hxk::testing::InetChecksum(std::span<const uint8_t>(f.data() + 14, 20));
    f[24] = uint8_t(sum >> 8);
    f[25] = uint8_t(sum);
    // Swap the inner addresses so the frame is for our VM.
    std::swap_ranges(f.begin() + 72, f.begin() + 78, f.begin() + 78);
    InputVerified(f);
  }
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), big.size());
  EXPECT_EQ(Bytes(got[0].begin() + 12, got[0].end()), Bytes(big.begin() + 12, big.end()));
}

}  // namespace
}  // namespace gnl2test
