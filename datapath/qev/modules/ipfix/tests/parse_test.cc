// Frames built by scapy, read by the module's parser: plain IPv4 and IPv6
// with their L4 facts, fragments through the fragment cache, the three
// tunnels with their inner packet, and what is refused with which error.
// Each frame is read fully mapped and again mapped only in its first bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "ipfix_parse.h"

namespace ozn::ipfix {
namespace {

using Bytes = std::vector<uint8_t>;

// name -> scapy expression of the frame. STT frames are made by hand: a TCP
// segment to 7471 whose sequence carries {frame length, offset}, then the
// 18-byte STT header and the inner frame.
const char* kScript = R"PY(
from scapy.all import *
from scapy.contrib.geneve import GENEVE
E = Ether(src='02:00:00:00:00:01', dst='02:00:00:00:00:02')
inner = Ether(src='02:00:00:00:00:0a', dst='02:00:00:00:00:0b')/IP(src='192.168.1.1', dst='192.168.1.2')/TCP(sport=5555, dport=22)/Raw(b'x'*10)
def stt(seq, payload, ack=77):
    return E/IP(src='10.1.1.1', dst='10.1.1.2')/TCP(sport=1000, dport=7471, seq=seq, ack=ack)/Raw(payload)
sttHdr = bytes([0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0])
sttFrame = sttHdr + bytes(inner)
frames = {
 'tcp4': E/IP(src='10.0.0.1', dst='10.0.0.2', tos=0x10, ttl=64)/TCP(sport=1234, dport=80, flags='PA')/Raw(b'a'*20),
 'udp4vlan': E/Dot1Q(vlan=10)/IP(src='10.0.0.1', dst='10.0.0.3')/UDP(sport=53, dport=5353)/Raw(b'b'*5),
 'icmp4': E/IP(src='10.0.0.1', dst='10.0.0.4')/ICMP(),
 'tcp6': E/IPv6(src='2001:db8::1', dst='2001:db8::2', tc=0x28, hlim=33)/TCP(sport=4000, dport=443, flags='S'),
 'icmp6': E/IPv6(src='2001:db8::1', dst='2001:db8::2')/ICMPv6EchoRequest(),
 'frag6first': E/IPv6(src='2001:db8::1', dst='2001:db8::2')/IPv6ExtHdrFragment(id=0x1234, offset=0, m=1, nh=17)/UDP(sport=7000, dport=7001)/Raw(b'c'*8),
 'frag6later': E/IPv6(src='2001:db8::1', dst='2001:db8::2')/IPv6ExtHdrFragment(id=0x1234, offset=2, m=0, nh=17)/Raw(b'd'*8),
 'frag6other': E/IPv6(src='2001:db8::1', dst='2001:db8::2')/IPv6ExtHdrFragment(id=0x9999, offset=2, m=0, nh=17)/Raw(b'd'*8),
 'frag4first': E/IP(src='10.0.0.1', dst='10.0.0.5', id=0x4321, flags='MF', proto=17)/UDP(sport=8000, dport=8001)/Raw(b'e'*8),
 'frag4later': E/IP(src='10.0.0.1', dst='10.0.0.5', id=0x4321, frag=2, proto=17)/Raw(b'f'*8),
 'frag4other': E/IP(src='10.0.0.1', dst='10.0.0.5', id=0x1111, frag=2, proto=17)/Raw(b'f'*8),
 'arp': E/ARP(),
 'gre4': E/IP(src='10.0.0.1', dst='10.0.0.2')/GRE()/Raw(b'g'*8),
 'hopbyhop6': E/IPv6(src='2001:db8::1', dst='2001:db8::2')/IPv6ExtHdrHopByHop()/UDP(),
 'short4': Raw(bytes(E/IP(src='10.0.0.1', dst='10.0.0.2'))[:14+12]),
 'runt': Raw(b'\x02'*10),
 'vxlan': E/IP(src='172.16.0.1', dst='172.16.0.2', ttl=9)/UDP(sport=49152, dport=4789)/VXLAN(vni=5000)/inner,
 'geneve': E/IP(src='172.16.0.1', dst='172.16.0.2')/UDP(sport=49153, dport=6081)/GENEVE(vni=0xabcdef, proto=0x6558, optionlen=2, options=b'\x01\x04\x80\x01\x00\x00\x00\x00')/inner,
 'vxlanbfd': E/IP(src='172.16.0.1', dst='172.16.0.2')/UDP(sport=49152, dport=4789)/VXLAN(vni=0)/Ether()/IP(src='169.254.0.1', dst='169.254.0.2')/UDP(sport=49152, dport=3784),
 'sttwhole': stt(len(sttFrame) << 16, sttFrame),
 'sttfirst': stt((len(sttFrame) + 100) << 16, sttFrame),
 'sttlater': stt(((len(sttFrame) + 100) << 16) | len(sttFrame), b'z'*100),
 'sttlost': stt(((len(sttFrame) + 100) << 16) | len(sttFrame), b'z'*100, ack=78),
}
for name, f in frames.items():
    print(name, bytes(f).hex())
)PY";

// The script runs once, at the first call, and each test in the process shares its result. The map
// is never freed, so views into its frames stay valid to the end. Without a Python that has scapy
// the map is empty, which SetUp turns into a skip.
std::map<std::string, Bytes>* Frames() {
  static std::map<std::string, Bytes>* frames = [] {
    auto* out = new std::map<std::string, Bytes>;
    std::string py = ozn::testing::FindPython3With("scapy.all");
    if (py.empty()) return out;
    std::string text = ozn::testing::OutputOrFail({py, "-c", kScript});
    std::istringstream in(text);
    // The script prints one name and one hex string for each frame, neither with blanks, so
    // reading word pairs until the input ends gets them all.
    for (std::string name, hex; in >> name >> hex;) {
      std::string b = ozn::testing::FromHex(hex);
      (*out)[name] = Bytes(b.begin(), b.end());
    }
    return out;
  }();
  return frames;
}

// The parser's way to bytes that are not mapped. The context is the whole frame set by View; a
// range that runs past its end is refused and nothing is copied.
bool CopyOut(const void* ctx, uint32_t offset, uint32_t len, uint8_t* out) {
  const auto* b = static_cast<const Bytes*>(ctx);
  if (offset + len > b->size()) return false;
  std::memcpy(out, b->data() + offset, len);
  return true;
}

// Borrows the bytes, so the frame must outlive the view. The length is always the real one, and
// only the mapped part is limited: for the 74 bytes of "tcp4" a limit of 20 maps 20 bytes and a
// limit of 100000 maps all 74.
FrameView View(const Bytes& b, uint32_t mapped) {
  FrameView v;
  v.mapped = b.data();
  v.mappedLen = std::min<uint32_t>(mapped, static_cast<uint32_t>(b.size()));
  v.frameLen = static_cast<uint32_t>(b.size());
  v.copy = CopyOut;
  v.ctx = &b;
  return v;
}

uint32_t Ip4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The parameter is the number of bytes mapped. GoogleTest makes a new object for every test, so
// each begins with empty caches, while the reads within one test share them.
class ParseTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (Frames()->empty()) GTEST_SKIP() << "python3 with scapy is not installed";
  }
  // Clears the result but not the caches: no fact can be left over from the frame read before, yet
  // a later fragment still finds what its first one stored.
  ParseError Read(const std::string& name, bool tunnels, Parsed* out) {
    auto it = Frames()->find(name);
    // ASSERT macros work only in functions returning void, so an unknown name is recorded as a
    // failure here and the function then returns by hand.
    EXPECT_NE(it, Frames()->end()) << name;
    if (it == Frames()->end()) return ParseError::kEther;
    *out = Parsed{};
    return ParseFrame(View(it->second, GetParam()), tunnels, false, &caches_, out);
  }
  ParseCaches caches_{};
};

TEST_P(ParseTest, PlainPacketsGiveTheirFlowFacts) {
  Parsed p;
  ASSERT_EQ(Read("tcp4", false, &p), ParseError::kOk);
  EXPECT_FALSE(p.outer.v6);
  EXPECT_EQ(p.outer.src4, Ip4("10.0.0.1"));
  EXPECT_EQ(p.outer.dst4, Ip4("10.0.0.2"));
  EXPECT_EQ(p.outer.srcPort, 1234);
  EXPECT_EQ(p.outer.dstPort, 80);
  EXPECT_EQ(p.outer.protocol, 6);
  // PSH (0x08) and ACK (0x10).
  EXPECT_EQ(p.outer.tcpFlags, 0x18);
  EXPECT_EQ(p.outer.tos, 0x10);
  EXPECT_EQ(p.outer.ttl, 64);
  // Counted from the IP header on: 20 IP + 20 TCP + 20 data, without the 14 bytes of Ethernet.
  EXPECT_EQ(p.outer.octets, 60u);
  EXPECT_EQ(p.outer.flowType, 0u);

  ASSERT_EQ(Read("udp4vlan", false, &p), ParseError::kOk);
  EXPECT_EQ(p.outer.dstPort, 5353);
  // 20 IP + 8 UDP + 5 data; the VLAN tag is left out like the Ethernet header.
  EXPECT_EQ(p.outer.octets, 33u);

  ASSERT_EQ(Read("icmp4", false, &p), ParseError::kOk);
  // Taken with the checks below, the type is 0 for TCP over IPv4, with 2 added for ICMP and 4 for
  // IPv6, so ICMPv6 gives 6.
  EXPECT_EQ(p.outer.flowType, 2u);
  EXPECT_EQ(p.outer.srcPort, 0);

  ASSERT_EQ(Read("tcp6", false, &p), ParseError::kOk);
  EXPECT_TRUE(p.outer.v6);
  EXPECT_EQ(ozn::testing::ToHex(p.outer.dst6, 16), "20010db8000000000000000000000002");
  EXPECT_EQ(p.outer.trafficClass, 0x28);
  EXPECT_EQ(p.outer.ttl, 33);
  EXPECT_EQ(p.outer.tcpFlags, 0x02);
  // The IPv6 header counts too: 40 + 20 TCP.
  EXPECT_EQ(p.outer.octets, 60u);
  EXPECT_EQ(p.outer.flowType, 4u);

  ASSERT_EQ(Read("icmp6", false, &p), ParseError::kOk);
  EXPECT_EQ(p.outer.flowType, 6u);

  // Without the tunnel switch a VXLAN packet is only its outer UDP flow.
  ASSERT_EQ(Read("vxlan", false, &p), ParseError::kOk);
  EXPECT_EQ(p.encap, kEncapNone);
  EXPECT_EQ(p.outer.dstPort, 4789);
}

TEST_P(ParseTest, LaterFragmentsTakeThePortsOfTheirFirst) {
  Parsed p;
  EXPECT_EQ(Read("frag4later", false, &p), ParseError::kV4MissingFrag) << "before its first fragment";
  ASSERT_EQ(Read("frag4first", false, &p), ParseError::kOk);
  // This fragment starts at offset 2, in units of 8 bytes, so right after the first one's 8 bytes
  // of UDP header and 8 of data. It has no ports of its own; 8000 and 8001 can only come from the
  // cache.
  ASSERT_EQ(Read("frag4later", false, &p), ParseError::kOk);
  EXPECT_EQ(p.outer.srcPort, 8000);
  EXPECT_EQ(p.outer.dstPort, 8001);
  // Same addresses and protocol but another IP id, so the cached ports must not be used.
  EXPECT_EQ(Read("frag4other", false, &p), ParseError::kV4MissingFrag);

  // IPv6 needs a first fragment of its own; the IPv4 one stored above does not help.
  EXPECT_EQ(Read("frag6later", false, &p), ParseError::kV6MissingFrag);
  ASSERT_EQ(Read("frag6first", false, &p), ParseError::kOk);
  EXPECT_EQ(p.outer.dstPort, 7001);
  ASSERT_EQ(Read("frag6later", false, &p), ParseError::kOk);
  EXPECT_EQ(p.outer.srcPort, 7000);
  EXPECT_EQ(p.outer.flowType, 4u);
  EXPECT_EQ(Read("frag6other", false, &p), ParseError::kV6MissingFrag);
}

TEST_P(ParseTest, RefusalsNameTheirCounter) {
  const struct {
    const char* name;
    ParseError error;
  } cases[] = {{"arp", ParseError::kUnsupported}, {"gre4", ParseError::kV4Proto},
               {"hopbyhop6", ParseError::kV6Proto}, {"short4", ParseError::kV4Header},
               {"runt", ParseError::kEther},        {"vxlanbfd", ParseError::kUnsupported},
               {"sttlost", ParseError::kSttMissingFrag}};
  // Read with tunnels on, which "vxlanbfd" and "sttlost" need to get past their outer headers.
  // "short4" ends 12 bytes into its IP header and "runt" is shorter than an Ethernet header.
  // "sttlost" is a later segment, and no case here reads a first one that could have filled the
  // cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    EXPECT_EQ(Read(c.name, true, &p), c.error);
  }
}

TEST_P(ParseTest, TunnelsGiveTheirSegmentAndInnerPacket) {
  // All three carry the same inner packet, so one set of checks serves them.
  for (const char* name : {"vxlan", "geneve", "sttwhole"}) {
    SCOPED_TRACE(name);
    Parsed p;
    ASSERT_EQ(Read(name, true, &p), ParseError::kOk);
    EXPECT_EQ(p.inner.src4, Ip4("192.168.1.1"));
    EXPECT_EQ(p.inner.dst4, Ip4("192.168.1.2"));
    EXPECT_EQ(p.inner.srcPort, 5555);
    EXPECT_EQ(p.inner.dstPort, 22);
    EXPECT_EQ(p.inner.protocol, 6);
    EXPECT_EQ(p.inner.flowType, 0u);
  }
  Parsed p;
  ASSERT_EQ(Read("vxlan", true, &p), ParseError::kOk);
  EXPECT_EQ(p.encap, kEncapVxlan);
  EXPECT_EQ(p.vni, 5000u);
  EXPECT_EQ(p.outer.src4, Ip4("172.16.0.1"));
  // The outer header's own TTL, set to 9 so that it cannot be taken for the inner packet's.
  EXPECT_EQ(p.outer.ttl, 9);
  ASSERT_EQ(Read("geneve", true, &p), ParseError::kOk);
  EXPECT_EQ(p.encap, kEncapGeneve);
  // This frame has 8 bytes of Geneve options, so the inner checks above pass only if the parser
  // steps over them to find the inner Ethernet header.
  EXPECT_EQ(p.vni, 0xabcdefu);
  ASSERT_EQ(Read("sttwhole", true, &p), ParseError::kOk);
  EXPECT_EQ(p.encap, kEncapStt);
  // The hand-made STT header holds 00 12 34 at its bytes 8 to 10.
  EXPECT_EQ(p.vni, 0x1234u);

  // A later STT segment takes the inner facts its first segment left.
  ASSERT_EQ(Read("sttfirst", true, &p), ParseError::kOk);
  // The STT frame is 82 bytes, an 18-byte header and 64 bytes of inner packet. The first segment
  // announces 182 at offset 0; this one has the same total and acknowledgement number at offset
  // 82, and carries only filler, so every inner fact and the segment number must come from the
  // cache.
  ASSERT_EQ(Read("sttlater", true, &p), ParseError::kOk);
  EXPECT_EQ(p.encap, kEncapStt);
  EXPECT_EQ(p.vni, 0x1234u);
  EXPECT_EQ(p.inner.dst4, Ip4("192.168.1.2"));
  EXPECT_EQ(p.inner.dstPort, 22);
}

// Fully mapped, and mapped only in the first 20 bytes (headers copied).
INSTANTIATE_TEST_SUITE_P(Mapping, ParseTest, ::testing::Values(100000u, 20u));

}  // namespace
}  // namespace ozn::ipfix
