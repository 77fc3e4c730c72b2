// Tunnel packets from the underlay told apart by the platform's header
// index: which are VXLAN, Geneve or STT, with their VNI and outer
// addresses, and which are not; the outer-header check; the VXLAN flags.
// Frames are made by scapy.
#include <arpa/inet.h>

#include <map>

#include "common/testing/python.h"
#include "gnl2_recognize.h"
#include "hxk/pkt_host.h"
#include "hxk/port_services.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Prints one line per frame, its name and its bytes in hex. The STT frames carry their announced
// length in the upper 16 bits of the TCP sequence number: the 18-byte header and the 62-byte inner
// frame make 80, so sttWhole announces 80 and sttSegment 180, which leaves 100 bytes still to
// come. Bytes 8 to 10 of sttHdr are the VNI, 0x001234. stt85 ends one byte before the inner
// Ethernet header does (14+20+20+18+14 = 86).
constexpr const char* kScript = R"PY(
import warnings
warnings.filterwarnings('ignore')
from scapy.all import *
from scapy.contrib.geneve import GENEVE
E = Ether(src='02:00:00:00:00:01', dst='02:00:00:00:00:02')
O = IP(src='172.16.0.1', dst='172.16.0.2')
inner = Ether(src='02:00:00:00:00:0a', dst='02:00:00:00:00:0b')/IP(src='192.168.1.1', dst='192.168.1.2')/ICMP()/Raw(b'p'*20)
sttHdr = bytes([0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0])
sttFrame = sttHdr + bytes(inner)
def stt(seq, payload):
    return E/O/TCP(sport=1000, dport=7471, seq=seq)/Raw(payload)
frames = {
 'vxlan': E/O/UDP(sport=49152, dport=4789)/VXLAN(vni=5001)/inner,
 'vxlan8472': E/O/UDP(sport=49152, dport=8472)/VXLAN(vni=5001)/inner,
 'geneve': E/O/UDP(sport=49153, dport=6081)/GENEVE(vni=0xabcdef, proto=0x6558)/inner,
 'vxlanTagged': E/Dot1Q(vlan=7)/O/UDP(sport=49152, dport=4789)/VXLAN(vni=5001)/inner,
 'vxlanIpOptions': E/IP(src='172.16.0.1', dst='172.16.0.2', options=[IPOption_NOP()]*4)/UDP(dport=4789)/VXLAN(vni=5001)/inner,
 'vxlanOver6': E/IPv6(src='2001:db8::1', dst='2001:db8::2')/UDP(dport=4789)/VXLAN(vni=5001)/inner,
 'vxlanShort': E/O/UDP(sport=49152, dport=4789)/VXLAN(vni=5001)/Raw(b'x'*4),
 'udpOther': E/O/UDP(sport=49152, dport=4790)/Raw(b'x'*40),
 'sttWhole': stt(len(sttFrame) << 16, sttFrame),
 'sttSegment': stt((len(sttFrame) + 100) << 16, sttFrame),
 'stt85': Raw(bytes(stt(len(sttFrame) << 16, sttFrame))[:85]),
 'tcpOther': E/O/TCP(sport=1000, dport=7472)/Raw(b'y'*40),
 'gre': E/O/GRE()/Raw(b'g'*40),
}
for name, f in frames.items():
    print(name, bytes(f).hex())
)PY";

// The function-local static runs scapy once, on first use, for all tests in the process. The map
// is never deleted, so no destructor runs at exit. It is empty when scapy is missing, which SetUp
// turns into a skip.
const std::map<std::string, Bytes>& Frames() {
  static const auto* frames = new std::map<std::string, Bytes>(ozn::testing::ScapyFrames(kScript));
  return *frames;
}

class Gnl2RecognizeTest : public hxk::testing::HostFixture {
 protected:
  // The skip returns before the scope is made, so scope_ may still be null in TearDown, where
  // reset() accepts that.
  void SetUp() override {
    HostFixture::SetUp();
    if (Frames().empty()) GTEST_SKIP() << "scapy is not installed";
    scope_ = std::make_unique<hxk::Host::Scope>(host());
  }
  // The scope was made from host(), so it has to go before the base class tears the host down.
  void TearDown() override {
    scope_.reset();
    HostFixture::TearDown();
  }

  struct Seen {
    bool tunnel = false;
    uint32_t vni = 0, type = 0;
    bool segment = false;
    std::string src, dst;
  };
  // `mapped`: how much of the frame is contiguous (0 all of it).
  Seen Recognize(const std::string& name, uint32_t mapped = 0) {
    const Bytes& f = Frames().at(name);
    hxk_Pkt* p = hxk::net::PacketFromBytes(f, mapped, HXK_PKT_DEFAULT_HEADROOM, 16);
    Seen s;
    // Both stay zero if the call does not write them, so inet_ntop below has defined input. It
    // reads them as network-order bytes.
    uint32_t src = 0, dst = 0;
    s.tunnel = GNL2_PktIsGNL2Encaped(p, &s.vni, &src, &dst, &s.type, &s.segment);
    hxk_PktRelease(p);
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    s.src = inet_ntop(AF_INET, &src, a, sizeof a);
    s.dst = inet_ntop(AF_INET, &dst, b, sizeof b);
    return s;
  }
  std::unique_ptr<hxk::Host::Scope> scope_;
};

TEST_F(Gnl2RecognizeTest, TunnelPacketsAndTheirFields) {
  struct Case {
    const char* frame;
    uint32_t mapped;
    bool tunnel;
    uint32_t type, vni;
    bool segment;
  };
  // For a frame that is no tunnel the last three columns are only filler. A mapped length of 20
  // ends the contiguous part six bytes into the outer IPv4 header.
  const Case cases[] = {
      {"vxlan", 0, true, 0, 5001, false},
      {"vxlan", 20, true, 0, 5001, false},  // headers copied out of segments
      {"geneve", 0, true, 2, 0xabcdef, false},
      {"sttWhole", 0, true, 1, 0x001234, false},
      {"sttSegment", 0, true, 1, 0, true},
      {"vxlan8472", 0, false, 0, 0, false},  // not the configured port
      {"vxlanTagged", 0, false, 0, 0, false},
      {"vxlanIpOptions", 0, false, 0, 0, false},
      {"vxlanOver6", 0, false, 0, 0, false},
      {"vxlanShort", 0, false, 0, 0, false},  // under 64 bytes
      {"udpOther", 0, false, 0, 0, false},
      {"stt85", 0, false, 0, 0, false},
      {"tcpOther", 0, false, 0, 0, false},
      {"gre", 0, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frame) + " mapped " + std::to_string(c.mapped));
    Seen s = Recognize(c.frame, c.mapped);
    // Fatal, because the other fields mean nothing once the verdict is wrong.
    ASSERT_EQ(s.tunnel, c.tunnel);
    if (!c.tunnel) continue;
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.segment, c.segment);
    // The VNI is compared for whole frames only; the 0 in the sttSegment row is not an
    // expectation.
    if (!c.segment) {
      EXPECT_EQ(s.vni, c.vni);
    }
    EXPECT_EQ(s.src, "172.16.0.1");
    EXPECT_EQ(s.dst, "172.16.0.2");
  }
}

TEST_F(Gnl2RecognizeTest, VxlanFollowsTheConfiguredPort) {
  // The port is passed in network byte order. Setting it replaces the old one, so 4789 is no
  // longer recognized afterwards.
  ASSERT_EQ(hxk_VXLANConfiguredPortSetPrimary(htons(8472)), HXK_OK);
  EXPECT_TRUE(Recognize("vxlan8472").tunnel);
  EXPECT_FALSE(Recognize("vxlan").tunnel);
  EXPECT_TRUE(Recognize("geneve").tunnel);  // Geneve keeps its own port
  EXPECT_EQ(hxk_VXLANConfiguredPortSetPrimary(0), HXK_BAD_PARAM);
}

TEST_F(Gnl2RecognizeTest, OuterHeaderCheck) {
  Bytes f = Frames().at("vxlan");
  uint32_t len = static_cast<uint32_t>(f.size());
  EXPECT_TRUE(GNL2_OuterUDPValid(f.data(), len));
  struct Case {
    const char* name;
    size_t at;
    uint8_t xorWith;
    uint32_t frameLen;
  };
  // Offsets count from the outer Ethernet header: IPv4 starts at 14, UDP at 34. Byte 39 is the low
  // byte of the UDP length, so 78 becomes 79 while the IPv4 payload stays 98 - 20 = 78. The second
  // row changes no byte and only passes 111 for a frame of 14 + 98 = 112.
  const Case cases[] = {
      {"IPv4 total length past the frame", 17, 0x40, len},
      {"frame shorter than the IPv4 total length", 0, 0, len - 1},
      {"UDP length not the IPv4 payload", 39, 0x01, len},
      {"IPv4 header checksum wrong", 25, 0x01, len},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps one row's damage out of the next.
    Bytes g = f;
    g[c.at] ^= c.xorWith;
    EXPECT_FALSE(GNL2_OuterUDPValid(g.data(), c.frameLen)) << c.name;
  }
  // The VNI flag must be set and the reserved high bits clear.
  for (uint8_t flags : {0x08, 0x09, 0x0c}) EXPECT_TRUE(GNL2_VXLANFlagsValid(flags)) << int(flags);
  // 0x00 lacks the VNI flag 0x08; the others have it but also set bits in the upper half. Extra
  // low bits, as in 0x09 and 0x0c, are accepted.
  for (uint8_t flags : {0x00, 0x18, 0x88, 0xff}) EXPECT_FALSE(GNL2_VXLANFlagsValid(flags)) << int(flags);
}

}  // namespace
