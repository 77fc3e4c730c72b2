// Transmit offloads of Geneve-encapsulated TCP: the split of a segmentation
// request into whole segments plus a remainder, byte for byte over a chain
// of three segments; the outer UDP checksum checked by completing the inner
// TCP checksum as the NIC would; refusals; no buffer left behind.
#include "quillan_host.h"
#include "quillan_offload.h"

namespace {

using namespace quillan_test;
using namespace ozn::quillan;

constexpr uint32_t kH = 104;  // 14 + 20 + 16 (UDP, Geneve) + 14 + 20 + 20
constexpr uint64_t kTso = 1ull << 55, kOuterCsum = 1ull << 57, kInnerTcpCsum = 1ull << 60, kInnerV4 = 1ull << 62;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) { return (uint32_t(Be16(p)) << 16) | Be16(p + 2); }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += Be16(p + i);
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  return s;
}
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

struct Frame {
  Bytes headers;
  Bytes payload;
};

Frame GeneveTcp(uint32_t payloadLen, uint8_t tcpFlags = 0x18) {
  Frame f;
  Bytes& h = f.headers;
  h.assign(kH, 0);
  h[12] = 0x08;  // outer Ethernet
  uint8_t* ip = &h[14];
  ip[0] = 0x45;
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t osrc[4] = {192, 168, 1, 1}, odst[4] = {192, 168, 1, 2};
  std::memcpy(ip + 12, osrc, 4);
  std::memcpy(ip + 16, odst, 4);
  uint8_t* udp = &h[34];
  Put16(udp, 0x1234);
  Put16(udp + 2, 6081);
  // what the encapsulation leaves: the outer pseudo-header without length
  Put16(udp + 6, Fold(Sum(ip + 12, 8) + 17));
  uint8_t* gnv = &h[42];
  Put16(gnv + 2, 0x6558);
  gnv[6] = 5;  // VNI
  h[50 + 12] = 0x08;  // inner Ethernet
  uint8_t* iip = &h[64];
  iip[0] = 0x45;
  Put16(iip + 2, 40 + payloadLen);
  Put16(iip + 4, 0x100);
  iip[8] = 64;
  iip[9] = 6;
  const uint8_t isrc[4] = {10, 0, 0, 1}, idst[4] = {10, 0, 0, 2};
  std::memcpy(iip + 12, isrc, 4);
  std::memcpy(iip + 16, idst, 4);
  Put16(iip + 10, uint16_t(~Fold(Sum(iip, 20))));
  uint8_t* tcp = &h[84];
  Put16(tcp, 40000);
  Put16(tcp + 2, 80);
  Put16(tcp + 4, 0);
  Put16(tcp + 6, 1000);
  tcp[12] = 5 << 4;
  tcp[13] = tcpFlags;
  Put16(tcp + 14, 0xFFFF);
  f.payload.resize(payloadLen);
  for (uint32_t i = 0; i < payloadLen; ++i) f.payload[i] = uint8_t(i * 7 + i / 251);
  return f;
}

uint64_t TunnelTx(uint32_t mss, uint32_t oUdp = 16) {
  return 14ull | (uint64_t(oUdp) << 7) | (20ull << 16) | (uint64_t(mss) << 24) | (14ull << 40) | (20ull << 47) |
         (20ull << 56);
}

// The frame as a chain: headers and the first part of the payload in one
// buffer, the rest in buffers of at most `seg` bytes.
hxk_QuillanMbuf* Chain(const Frame& f, uint32_t first, uint32_t seg, uint64_t ol, uint32_t mss) {
  Bytes all = f.headers;
  all.insert(all.end(), f.payload.begin(), f.payload.end());
  uint32_t head = std::min<uint32_t>(uint32_t(all.size()), kH + first);
  hxk_QuillanMbuf* m = hxk_QuillanMbufAlloc(0, head);
  std::memcpy(hxk_QuillanMbufData(m), all.data(), head);
  m->pktLen = uint32_t(all.size());
  m->olFlags = ol;
  m->txOffload = TunnelTx(mss);
  m->packetType = 0x5211;
  m->vlanTci = 7;
  m->srcPortID = 99;
  hxk_QuillanMbuf* tail = m;
  for (uint32_t off = head; off < all.size(); off += seg) {
    uint32_t n = std::min<uint32_t>(seg, uint32_t(all.size()) - off);
    hxk_QuillanMbuf* s = hxk_QuillanMbufAlloc(0, n);
    std::memcpy(hxk_QuillanMbufData(s), all.data() + off, n);
    tail->next = s;
    tail = s;
    ++m->nbSegs;
  }
  return m;
}

Bytes Flatten(hxk_QuillanMbuf* m) {
  Bytes b;
  for (hxk_QuillanMbuf* s = m; s; s = s->next) b.insert(b.end(), hxk_QuillanMbufData(s), hxk_QuillanMbufData(s) + s->dataLen);
  return b;
}

bool Ip4Valid(const uint8_t* ip) { return Fold(Sum(ip, 20)) == 0xFFFF; }

// Completes the inner TCP checksum as the NIC would, then checks the outer
// UDP datagram against its checksum.
bool OuterUdpValidOnceTheNicIsDone(Bytes f) {
  uint8_t* iip = &f[64];
  uint8_t* tcp = &f[84];
  uint32_t tcpLen = uint32_t(f.size()) - 84;
  Put16(tcp + 16, 0);
  Put16(tcp + 16, uint16_t(~Fold(Sum(tcp, tcpLen, Sum(iip + 12, 8) + 6 + tcpLen))));
  uint8_t* oip = &f[14];
  uint32_t udpLen = Be16(&f[38]);
  if (udpLen != f.size() - 34) return false;
  return Fold(Sum(&f[34], udpLen, Sum(oip + 12, 8) + 17 + udpLen)) == 0xFFFF;
}

class Offloads : public QuillanHost {
 protected:
  void SetUp() override {
    QuillanHost::SetUp();
    ps_ = MakePortset("ps1");
    sw_ = Activate("ps1");  // the buffer pool comes with the first switch
    ASSERT_NE(sw_, nullptr);
    base_ = hxk_QuillanMbufInUse();
  }
  void TearDown() override {
    EXPECT_EQ(hxk_QuillanMbufInUse(), base_) << "every chunk and clone returned";
    ASSERT_EQ(Ops()->deactivateSW(sw_), HXK_OK);
    hxk_NetEventPortsetEventPost(ps_, kDeactivate, ps_);
    QuillanHost::TearDown();
  }
  hxk_Portset* ps_ = nullptr;
  QuillanSwitch* sw_ = nullptr;
  uint32_t base_ = 0;
};

TEST_F(Offloads, GeneveAssistSplitsIntoWholeSegmentsAndARemainder) {
  Frame f = GeneveTcp(4000);
  hxk_QuillanMbuf* m = Chain(f, 1400, 1400, kTso | kOuterCsum | kInnerTcpCsum | kInnerV4, 1400);
  hxk_QuillanMbuf* res[2];
  uint32_t count = 2;
  ASSERT_EQ(Quillan_OffloadGeneveAssist(nullptr, m, res, &count), HXK_OK);
  ASSERT_EQ(count, 2u);
  struct Want {
    uint32_t payload, payloadAt;
    uint16_t id;
    uint32_t seq;
    uint8_t flags;
    bool tso;
  } want[2] = {{2800, 0, 0x100, 1000, 0x10, true}, {1200, 2800, 0x102, 3800, 0x18, false}};
  for (uint32_t i = 0; i < 2; ++i) {
    const Want& w = want[i];
    hxk_QuillanMbuf* p = res[i];
    Bytes b = Flatten(p);
    ASSERT_EQ(b.size(), kH + w.payload) << i;
    EXPECT_EQ(p->pktLen, kH + w.payload) << i;
    EXPECT_EQ(p->dataLen, kH) << "headers alone in the first buffer";
    EXPECT_GE(p->nbSegs, 2u);
    EXPECT_EQ(p->vlanTci, 7u);
    EXPECT_EQ(p->srcPortID, 99u);
    EXPECT_TRUE(std::equal(b.begin() + kH, b.end(), f.payload.begin() + w.payloadAt)) << "payload of chunk " << i;
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 14, f.headers.begin())) << i;
    // outer IPv4 and UDP
    EXPECT_EQ(Be16(&b[16]), 20 + 16 + 14 + 20 + 20 + w.payload) << i;
    EXPECT_TRUE(Ip4Valid(&b[14])) << i;
    EXPECT_EQ(Be16(&b[38]), 16 + 14 + 20 + 20 + w.payload) << i;
    // inner IPv4 and TCP
    EXPECT_EQ(Be16(&b[66]), 40 + w.payload) << i;
    EXPECT_EQ(Be16(&b[68]), w.id) << i;
    EXPECT_TRUE(Ip4Valid(&b[64])) << i;
    EXPECT_EQ(Be32(&b[88]), w.seq) << i;
    EXPECT_EQ(b[97], w.flags) << i;
    EXPECT_EQ(Be16(&b[100]), Fold(Sum(&b[76], 8) + 6 + 20 + w.payload)) << "pseudo-header sum for the NIC";
    EXPECT_EQ((p->olFlags & kTso) != 0, w.tso) << i;
    EXPECT_EQ((p->txOffload >> 24) & 0xFFFF, w.tso ? 1400u : 0u) << i;
    EXPECT_FALSE(p->olFlags & kOuterCsum) << "computed in software";
  }
  EXPECT_TRUE(res[1]->olFlags & kInnerTcpCsum);
  EXPECT_TRUE(OuterUdpValidOnceTheNicIsDone(Flatten(res[1])));
  hxk_QuillanMbufFreeBulk(res, count);
}

TEST_F(Offloads, OneSegmentAndNoSegmentation) {
  hxk_QuillanMbuf* res[2];
  uint32_t count = 2;
  // an exact multiple of the segment size: the packet itself, lengths fixed
  Frame f = GeneveTcp(2800);
  hxk_QuillanMbuf* m = Chain(f, 1400, 1400, kTso | kOuterCsum | kInnerV4, 1400);
  ASSERT_EQ(Quillan_OffloadGeneveAssist(nullptr, m, res, &count), HXK_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(res[0], m);
  Bytes b = Flatten(m);
  EXPECT_EQ(Be16(&b[16]), 90u + 2800);
  EXPECT_TRUE(m->olFlags & kTso);
  hxk_QuillanMbufFree(m, 0);

  // without segmentation: fixed in place, outer checksum in software
  Frame s = GeneveTcp(100);
  m = Chain(s, 100, 100, kOuterCsum | kInnerTcpCsum | kInnerV4, 0);
  Bytes before = Flatten(m);
  Put16(&before[38], 16 + 54 + 100);  // lengths as the encapsulation wrote them
  Put16(&before[16], 20 + 16 + 54 + 100);
  std::memcpy(hxk_QuillanMbufData(m), before.data(), kH);
  count = 2;
  ASSERT_EQ(Quillan_OffloadOBOAssist(nullptr, m, res, &count), HXK_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(m->olFlags & kOuterCsum);
  EXPECT_TRUE(OuterUdpValidOnceTheNicIsDone(Flatten(m)));
  hxk_QuillanMbufFree(m, 0);

  // the other assist keeps the outer lengths of one segment on the first chunk
  Frame o = GeneveTcp(4000);
  m = Chain(o, 1400, 1400, kTso | kInnerV4, 1400);
  count = 2;
  ASSERT_EQ(Quillan_OffloadOBOAssist(nullptr, m, res, &count), HXK_OK);
  ASSERT_EQ(count, 2u);
  Bytes first = Flatten(res[0]);
  EXPECT_EQ(Be16(&first[16]), 90u + 1400);
  EXPECT_EQ(Be16(&first[38]), 70u + 1400);
  EXPECT_EQ(Be16(&first[40]), 0u) << "no outer checksum asked: field cleared";
  EXPECT_EQ(Be16(&first[66]), 40u + 2800) << "the inner packet still carries two segments";
  hxk_QuillanMbufFreeBulk(res, count);
}

TEST_F(Offloads, RefusedPacketsStayWithTheCaller) {
  struct Case {
    const char* name;
    uint8_t tcpFlags;
    uint32_t oUdp;
    uint16_t headLen;  // bytes of the first buffer
    bool obo;
    HXK_ReturnStatus want;
  } cases[] = {
      {"URG with segmentation", 0x38, 16, 0, false, HXK_NOT_SUPPORTED},
      {"127 bytes before the inner IP header", 0x18, 79, 0, true, HXK_LIMIT_EXCEEDED},
      {"headers beyond the first buffer", 0x18, 16, 60, false, HXK_BAD_PARAM},
      {"outer UDP shorter than its header", 0x18, 4, 0, false, HXK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    Frame f = GeneveTcp(4000, c.tcpFlags);
    hxk_QuillanMbuf* m = Chain(f, 1400, 1400, kTso | kOuterCsum | kInnerV4, 1400);
    m->txOffload = TunnelTx(1400, c.oUdp);
    if (c.headLen) m->dataLen = c.headLen;  // a short first buffer: nothing read past it
    Bytes before = Flatten(m);
    hxk_QuillanMbuf* res[2] = {nullptr, nullptr};
    uint32_t count = 2;
    HXK_ReturnStatus st = c.obo ? Quillan_OffloadOBOAssist(nullptr, m, res, &count)
                                : Quillan_OffloadGeneveAssist(nullptr, m, res, &count);
    EXPECT_EQ(st, c.want) << c.name;
    EXPECT_EQ(Flatten(m), before) << c.name << ": untouched";
    hxk_QuillanMbufFree(m, 0);
  }
}


// The Geneve assist keeps to what the uplink's NIC said it takes (its
// capability data, in the writer at the port): the whole header length,
// and the options length when the NIC limits it.
TEST_F(Offloads, GeneveAssistKeepsToTheNicsLimits) {
  struct Case {
    const char* name;
    hxk_QuillanGeneveOffload limits;
    uint8_t optionWords;  // in the Geneve header's first byte
    HXK_ReturnStatus want;
  } cases[] = {
      {"no limits", {0, 0, 0}, 0, HXK_OK},
      {"headers exactly at the limit", {kH, 0, 0}, 0, HXK_OK},
      {"headers one byte over", {kH - 1, 0, 0}, 0, HXK_LIMIT_EXCEEDED},
      {"options within the limit", {0, HXK_QUILLAN_GENEVE_OPTLEN_LIMIT, 8}, 2, HXK_OK},
      {"options over the limit", {0, HXK_QUILLAN_GENEVE_OPTLEN_LIMIT, 4}, 2, HXK_LIMIT_EXCEEDED},
      {"an option limit without its flag", {0, 0, 4}, 2, HXK_OK},
  };
  for (const Case& c : cases) {
    QuillanUplinkCapData caps{};
    caps.geneve = c.limits;
    QuillanPort port{};
    port.writer = &caps;
    Frame f = GeneveTcp(600);
    f.headers[42] = c.optionWords;
    hxk_QuillanMbuf* m = Chain(f, 600, 600, kInnerV4, 1400);
    Bytes before = Flatten(m);
    hxk_QuillanMbuf* res[2] = {nullptr, nullptr};
    uint32_t count = 2;
    EXPECT_EQ(Quillan_OffloadGeneveAssist(&port, m, res, &count), c.want) << c.name;
    if (c.want == HXK_OK) {
      EXPECT_EQ(count, 0u) << c.name << ": nothing to segment, sent as it is";
    }
    EXPECT_EQ(Flatten(m), before) << c.name;
    hxk_QuillanMbufFree(m, 0);
  }
}

}  // namespace
