// Header index, 802.1Q tags in the frame, offloads and capture. Checksums
// the port completes are checked by tshark, not by our own code.
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "platform/hxk/host.h"
#include "platform/hxknet/tests/net_test_support.h"
#include "platform/hxktest/frames.h"

namespace hxk::net::testing {
namespace {

using hxk::testing::GeneveFrame;
using hxk::testing::Ip4Header;
using hxk::testing::Ip6Frame;
using hxk::testing::Ip6Header;
using hxk::testing::TcpFrame;
using hxk::testing::UdpFrame;
using Bytes = std::vector<uint8_t>;

const Ip4Header kIp{{0x02, 0, 0, 0, 0, 1}, {0x02, 0, 0, 0, 0, 2}, -1, {10, 0, 0, 1}, {10, 0, 0, 2}};

struct E {
  uint16_t type;
  uint32_t offset, next;
  bool operator==(const E&) const = default;
};

std::vector<E> Index(hxk_Pkt* p) {
  std::vector<E> v;
  hxk_PktHeaderEntry e{};
  for (uint32_t i = 0; hxk_PktHeaderEntryGet(p, i, &e) == HXK_OK; ++i) v.push_back({e.type, e.offset, e.nextOffset});
  return v;
}

Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

class PacketHeadersTest : public PacketTest {
 protected:
  hxk::Host host_;
};

TEST_F(PacketHeadersTest, IndexOfEachKindOfFrame) {
  Ip4Header tagged = kIp;
  tagged.vlan = 12;
  Ip6Header v6{{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {}, 44};
  Bytes frag = {17, 0, 0, 0, 0, 0, 0, 9};  // first fragment, then UDP
  Bytes udp8 = {0, 1, 0, 2, 0, 8, 0, 0};
  frag.insert(frag.end(), udp8.begin(), udp8.end());
  Ip4Header later = kIp;
  Bytes laterFrame = UdpFrame(later, 1, 2, Payload(8));
  laterFrame[14 + 6] = 0x00;
  laterFrame[14 + 7] = 0x10;  // fragment offset 16: no transport header to see
  Bytes inner = TcpFrame(kIp, 1000, 80, 1, 0, Payload(10));
  Bytes opts = {0x01, 0x04, 0x80, 0x01, 0, 0, 5, 0};
  Bytes arp(42, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<E> index;
  } cases[] = {
      {"IPv4 TCP", TcpFrame(kIp, 1, 2, 0, 0, Payload(4)),
       {{HXK_PKT_HDR_ETH, 0, 14}, {HXK_PKT_HDR_IPV4, 14, 34}, {HXK_PKT_HDR_TCP, 34, 54}}},
      {"tagged IPv4 UDP", UdpFrame(tagged, 1, 2, Payload(4)),
       {{HXK_PKT_HDR_ETH_VLAN, 0, 18}, {HXK_PKT_HDR_IPV4, 18, 38}, {HXK_PKT_HDR_UDP, 38, 46}}},
      {"IPv6 fragment", Ip6Frame(v6, frag),
       {{HXK_PKT_HDR_ETH, 0, 14}, {HXK_PKT_HDR_IPV6, 14, 54}, {HXK_PKT_HDR_IPV6_FRAG, 54, 62}, {HXK_PKT_HDR_UDP, 62, 70}}},
      {"later IPv4 fragment", laterFrame, {{HXK_PKT_HDR_ETH, 0, 14}, {HXK_PKT_HDR_IPV4, 14, 34}}},
      {"ARP", arp, {{HXK_PKT_HDR_ETH, 0, 14}, {HXK_PKT_HDR_ARP, 14, 42}}},
      {"Geneve", GeneveFrame(kIp, 5000, 77, opts, inner),
       {{HXK_PKT_HDR_ETH, 0, 14},
        {HXK_PKT_HDR_IPV4, 14, 34},
        {HXK_PKT_HDR_UDP, 34, 42},
        {HXK_PKT_HDR_GENEVE, 42, 58},
        {HXK_PKT_HDR_ETH, 58, 72},
        {HXK_PKT_HDR_IPV4, 72, 92},
        {HXK_PKT_HDR_TCP, 92, 112}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mapped only in part: the parse reads across segments.
    hxk_Pkt* p = PacketFromBytes(c.frame, 20, HXK_PKT_DEFAULT_HEADROOM, 7);
    EXPECT_EQ(Index(p), c.index);
    hxk_PktRelease(p);
  }

  hxk_Pkt* g = PacketFromBytes(cases[5].frame);
  hxk_PktHeaderEntry e{};
  uint32_t at = 0;
  ASSERT_EQ(hxk_PktHeaderFind(g, 0, HXK_PKT_HDR_CLASS_L3, 2, &e, &at), HXK_OK);
  EXPECT_EQ((E{e.type, e.offset, e.nextOffset}), (E{HXK_PKT_HDR_IPV4, 72, 92}));
  EXPECT_EQ(at, 5u);
  ASSERT_EQ(hxk_PktHeaderFind(g, 0, HXK_PKT_HDR_UDP, 1, &e, nullptr), HXK_OK);
  EXPECT_EQ(e.nextProto, 0xc117) << "the destination port 6081 in network order";
  ASSERT_EQ(hxk_PktHeaderEncapL4Find(g, &e, nullptr), HXK_OK);
  EXPECT_EQ(e.offset, 92u);
  EXPECT_EQ(hxk_PktHeaderFind(g, 3, HXK_PKT_HDR_UDP, 1, &e, nullptr), HXK_NOT_FOUND);
  hxk_PktRelease(g);
}

// Encapsulation adds four entries in front and decapsulation takes them off
// again: the inner entries move with the frame start both ways. However
// much of the inner frame was parsed before, the index of the encapsulated
// frame is the one a parse of its bytes gives, and finding an outer header
// then reads no further than the inserted entries.
TEST_F(PacketHeadersTest, EntriesFollowEncapAndDecap) {
  Bytes inner = TcpFrame(kIp, 1, 2, 0, 0, Payload(4));
  const Bytes whole = GeneveFrame(kIp, 51000, 77, Bytes{}, inner);
  hxk_Pkt* parsed = PacketFromBytes(whole);
  const std::vector<E> encapsulated = Index(parsed);
  hxk_PktRelease(parsed);
  ASSERT_EQ(encapsulated.size(), 7u);
  const hxk_PktHeaderEntry outer[4] = {{HXK_PKT_HDR_ETH, 0x0008, 0, 14},
                                       {HXK_PKT_HDR_IPV4, 0x1100, 14, 34},
                                       {HXK_PKT_HDR_UDP, 0xc117, 34, 42},
                                       {HXK_PKT_HDR_GENEVE, 0x5865, 42, 50}};
  // How many inner entries are parsed when the outer headers go in front.
  for (int innerParsed : {3, 0, 2}) {
    SCOPED_TRACE(innerParsed);
    hxk_Pkt* q = PacketFromBytes(inner);
    if (innerParsed != 0) {
      Index(q);
      if (innerParsed < 3) hxk_PktHeaderInvalidateIndex(q, static_cast<uint32_t>(innerParsed));
    }
    ASSERT_EQ(hxk_PktPullHeadroom(q, 50), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(q), whole.data(), 50);
    ASSERT_EQ(hxk_PktHeaderEntryInsert(q, outer, 4, 0), HXK_OK);
    hxk_PktHeaderEntry udp{};
    ASSERT_EQ(hxk_PktHeaderFind(q, 0, HXK_PKT_HDR_UDP, 1, &udp, nullptr), HXK_OK);
    EXPECT_EQ(udp.offset, 34u);
    EXPECT_EQ(Index(q), encapsulated);
    hxk_PktRelease(q);
  }
  hxk_Pkt* p = PacketFromBytes(inner);
  const std::vector<E> before = Index(p);
  ASSERT_EQ(hxk_PktPullHeadroom(p, 50), HXK_OK);
  ASSERT_EQ(hxk_PktHeaderEntryInsert(p, outer, 4, 0), HXK_OK);
  hxk_PktHeaderEntry e{};
  ASSERT_EQ(hxk_PktHeaderEncapL3Find(p, &e, nullptr), HXK_OK);
  EXPECT_EQ(e.offset, 64u);
  ASSERT_EQ(hxk_PktPushHeadroom(p, 50), HXK_OK);
  ASSERT_EQ(hxk_PktHeaderPullForDecap(p, 4, 50), HXK_OK);
  EXPECT_EQ(Index(p), before);
  EXPECT_EQ(hxk_PktHeaderEntryInsert(p, outer, HXK_PKT_HEADER_MAX_ENTRIES, 0), HXK_LIMIT_EXCEEDED);
  hxk_PktHeaderInvalidateIndex(p, 0);
  EXPECT_EQ(Index(p), before) << "parsed again from the bytes";
  hxk_PktRelease(p);
}

// Tunnels nested past the index's room: the parse stops at its limit with
// the packet's other state intact, whether the frame is mapped whole or in
// part, and the packet that takes the record next starts with an empty index.
TEST_F(PacketHeadersTest, DeepTunnelsStopAtTheIndexLimit) {
  Bytes frame = TcpFrame(kIp, 1, 2, 0, 0, Payload(4));
  for (int depth = 0; depth < 5; ++depth) frame = GeneveFrame(kIp, 5000, 77, Bytes{}, frame);
  hxk_PktAttrHandle mark;
  ASSERT_EQ(hxk_PktAttrRegister("test.headers.mark", 1, 8, &mark), HXK_OK);
  for (uint32_t mapped : {0u, 30u}) {
    SCOPED_TRACE(mapped);
    hxk_Pkt* p = mapped == 0 ? PacketFromBytes(frame) : PacketFromBytes(frame, mapped, HXK_PKT_DEFAULT_HEADROOM, 0);
    void* a = nullptr;
    ASSERT_EQ(hxk_PktAttrCreateAndSet(p, mark, &a), HXK_OK);
    std::memset(a, 0x5a, 8);
    const std::vector<E> index = Index(p);
    ASSERT_EQ(index.size(), HXK_PKT_HEADER_MAX_ENTRIES);
    EXPECT_EQ(index.back(), (E{HXK_PKT_HDR_GENEVE, 42u + 50u * 3, 50u * 4}));
    hxk_PktHeaderEntry e{};
    EXPECT_EQ(hxk_PktHeaderEntryGet(p, HXK_PKT_HEADER_MAX_ENTRIES, &e), HXK_NOT_FOUND);
    EXPECT_EQ(hxk_PktHeaderFind(p, 0, HXK_PKT_HDR_TCP, 1, &e, nullptr), HXK_NOT_FOUND);
    ASSERT_EQ(hxk_PktAttrGetAddr(p, mark, &a), HXK_OK);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(a), static_cast<uint8_t*>(a) + 8), Bytes(8, 0x5a));
    hxk_Pkt* copy = nullptr;
    ASSERT_EQ(hxk_PktDup(p, &copy), HXK_OK);
    EXPECT_EQ(Index(copy), index);
    hxk_PktRelease(copy);
    hxk_PktRelease(p);
    hxk_Pkt* next = PacketFromBytes(TcpFrame(kIp, 1, 2, 0, 0, Payload(4)));
    EXPECT_EQ(Index(next).size(), 3u);
    hxk_PktRelease(next);
  }
  EXPECT_EQ(hxk_PktAttrDeregister(mark), HXK_OK);
}

TEST_F(PacketHeadersTest, VlanTagInsertAndRemove) {
  Bytes plain = UdpFrame(kIp, 1, 2, Payload(30));
  hxk_Pkt* p = PacketFromBytes(plain);
  EXPECT_EQ(hxk_PktVlanTagRemove(p), HXK_NOT_FOUND);
  ASSERT_EQ(hxk_PktVlanTagInsert(p, 0x123, 5), HXK_OK);
  Bytes tagged = PacketBytes(p);
  ASSERT_EQ(tagged.size(), plain.size() + 4);
  EXPECT_EQ(Bytes(tagged.begin() + 12, tagged.begin() + 16), (Bytes{0x81, 0x00, 0xa1, 0x23}));
  EXPECT_EQ(Index(p)[0], (E{HXK_PKT_HDR_ETH_VLAN, 0, 18}));
  ASSERT_EQ(hxk_PktVlanTagRemove(p), HXK_OK);
  EXPECT_EQ(PacketBytes(p), plain);
  EXPECT_EQ(Index(p)[0], (E{HXK_PKT_HDR_ETH, 0, 14}));
  // A clone shares the buffer: the tag cannot go into it.
  hxk_Pkt* c = nullptr;
  ASSERT_EQ(hxk_PktClone(p, &c), HXK_OK);
  EXPECT_EQ(hxk_PktVlanTagInsert(c, 1, 0), HXK_READ_ONLY);
  EXPECT_EQ(hxk_PktVlanTagRemove(c), HXK_NOT_FOUND) << "no tag in the clone";
  EXPECT_EQ(hxk_PktVlanTargetMappedLen(c, 1), 14u);
  hxk_PktRelease(c);
  hxk_PktRelease(p);
}

// The word-wise sum against the textbook one, for every length, start
// alignment and a carried-in partial sum.
TEST_F(PacketHeadersTest, ChecksumSumsMatchTheWordByWordSum) {
  const Bytes data = Payload(80);
  const Bytes ff(80, 0xff);
  for (const Bytes* d : {&data, &ff}) {
    for (uint32_t start = 0; start < 4; ++start) {
      for (uint32_t len = 0; start + len <= d->size(); ++len) {
        const uint8_t* p = d->data() + start;
        for (uint32_t partial : {0u, 0x1234u, 0xfffeffffu}) {
          uint64_t want = partial;
          for (uint32_t i = 0; i < len; i += 2) want += uint32_t(p[i]) << 8 | (i + 1 < len ? p[i + 1] : 0);
          while (want >> 16) want = (want & 0xffff) + (want >> 16);
          ASSERT_EQ(hxk_NetCsumFold(hxk_NetCsumDataPartial(p, len, partial)), want)
              << "start " << start << " len " << len << " partial " << partial;
        }
      }
    }
  }
}

// Large TCP packets leave a port as MSS segments with their checksums, the
// encapsulated one with inner and outer ones; tshark checks every checksum.
TEST_F(PacketHeadersTest, PortCompletesSegmentationAndChecksums) {
  auto mem = std::make_shared<MemPort>();
  hxk_Portset* ps = Switch::Get().CreatePortset("ps-offload");
  hxk_PortID port = Switch::Get().ConnectPort(ps, {"uplink0", true, mem});

  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_Pkt* plain = PacketFromBytes(TcpFrame(kIp, 40000, 80, 1000, 0x08, Payload(3000)));
  ASSERT_EQ(hxk_PktSetLargeTcpPacket(plain, 1448), HXK_OK);
  hxk_PktSetMustCsum(plain);
  hxk_PktListAppendPkt(&list, plain);
  Bytes innerFrame = TcpFrame(kIp, 40001, 443, 7, 0, Payload(2000));
  hxk_Pkt* tun = PacketFromBytes(GeneveFrame(kIp, 51000, 77, Bytes{}, innerFrame));
  ASSERT_EQ(hxk_PktSetLargeTcpPacket(tun, 1000), HXK_OK);
  hxk_PktSetInnerOffload(tun);
  hxk_PktSetMustCsum(tun);
  ASSERT_EQ(hxk_PktSetMustOuterCsum(tun), HXK_OK);
  hxk_PktListAppendPkt(&list, tun);
  hxk_Pkt* udp = PacketFromBytes(UdpFrame(kIp, 1, 2, Payload(33)));
  hxk_PktSetMustCsum(udp);
  hxk_PktListAppendPkt(&list, udp);
  // Checksums summed where the bytes lie: segments starting at odd offsets.
  hxk_Pkt* split = PacketFromBytes(UdpFrame(kIp, 3, 4, Payload(33)), 43, HXK_PKT_DEFAULT_HEADROOM, 7);
  hxk_PktSetMustCsum(split);
  hxk_PktListAppendPkt(&list, split);
  hxk_Pkt* outerOnly = PacketFromBytes(GeneveFrame(kIp, 51001, 78, Bytes{}, UdpFrame(kIp, 5, 6, Payload(21))), 51,
                                       HXK_PKT_DEFAULT_HEADROOM, 5);
  ASSERT_EQ(hxk_PktSetMustOuterCsum(outerOnly), HXK_OK);
  hxk_PktListAppendPkt(&list, outerOnly);
  ASSERT_EQ(hxk_PortOutput(port, &list, 1), HXK_OK);
  auto frames = mem->Take();
  ASSERT_EQ(frames.size(), 3u + 2u + 1u + 2u);
  EXPECT_EQ(frames[0].size(), 54u + 1448u);
  EXPECT_EQ(frames[2].size(), 54u + 104u);

  ozn::testing::TempDir dir("hxk-pcap");
  std::string pcap = (dir.path() / "offload.pcap").string();
  ASSERT_TRUE(WritePcap(pcap, frames));
  std::string out = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-o",
       "ip.check_checksum:TRUE", "-T", "fields", "-E", "separator=;", "-e", "ip.checksum.status", "-e",
       "udp.checksum.status", "-e", "tcp.checksum.status", "-e", "tcp.seq_raw", "-e", "tcp.len"});
  // Checksum status 1 is "good", 3 "none" (the inner UDP frame has none);
  // the tunnelled frames carry two IPv4 headers.
  EXPECT_EQ(out,
            "1;;1;1000;1448\n1;;1;2448;1448\n1;;1;3896;104\n"
            "1,1;1;1;7;1000\n1,1;1;1;1007;1000\n"
            "1;1;;;\n1;1;;;\n1,1;1,3;;;\n");
}

TEST_F(PacketHeadersTest, CapturePointsRecordWhileStarted) {
  hxk_Pkt* p = PacketFromBytes(UdpFrame(kIp, 1, 2, Payload(4)));
  hxk_PktCapPkt(p, HXK_PKTCAP_POINT_DROP, "before", 1);
  EXPECT_FALSE(hxk_PktCapIsEnabled());
  StartCapture(2);
  EXPECT_TRUE(hxk_PktCapIsEnabled());
  hxk_PktCapPkt(p, HXK_PKTCAP_POINT_DROP, "drop", 9);
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, p);
  hxk_PktCapPktlist(&l, HXK_PKTCAP_POINT_OUTPUT, "out", 3);
  hxk_PktCapPktlist(&l, HXK_PKTCAP_POINT_OUTPUT, "over the limit", 3);
  StopCapture();
  auto got = TakeCaptured();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].point, HXK_PKTCAP_POINT_DROP);
  EXPECT_EQ(got[0].name, "drop");
  EXPECT_EQ(got[1].value, 3u);
  EXPECT_EQ(got[1].bytes, PacketBytes(p));
  hxk_PktListReleaseAllPkts(&l);
}

}  // namespace
}  // namespace hxk::net::testing
