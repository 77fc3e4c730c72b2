// Geneve options of class 0x0104: the exact bytes the encoder writes, what
// the decoder accepts and refuses, flag rewriting on packets, and frames
// read back by independent decoders (tshark, scapy).
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/pkt_host.h"
#include "ozn_core.h"
#include "ozn_geneve_opts.h"
#include "platform/hxktest/frames.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using hxk::testing::Ip4Header;

// Checks the Geneve option encoder and decoder against bytes written out by hand, then against
// tshark and scapy as independent readers. Encode and Header build an options area and a header
// around it, which the decoder tests take apart again. Other tests rewrite label flags inside a
// whole packet and split a large TCP packet in two. Each test runs with the oznt-core module
// loaded and host time under the test's control, because the tunnel latency option carries the
// current time.
const Ip4Header kOuter{{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, -1, {192, 168, 7, 1}, {192, 168, 7, 2}};

class GeneveTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    Load("oznt-core");
    EXPECT_EQ(OZN_GeneveInit(), 9u);
  }
  void TearDown() override {
    // Released before the fixture's own teardown, since it was made from that fixture's host().
    scope_.reset();
    HostFixture::TearDown();
  }
  static Bytes Encode(std::vector<uint32_t> types, const OZN_GeneveEncapData& d) {
    // The length query includes the 4-byte option headers: types 0x80 and 0x01 need 8 + 28 = 36
    // bytes. The encoder gets no buffer size, so the buffer has to be sized from the same list of
    // types.
    Bytes out(OZN_GeneveGetTlrOptionsLength(types.data(), static_cast<uint32_t>(types.size())), 0);
    EXPECT_EQ(OZN_GeneveEncapOptionsCont(out.data(), static_cast<uint32_t>(types.size()), types.data(), &d), HXK_OK);
    return out;
  }
  // A Geneve header (version 0) with the options.
  static Bytes Header(const Bytes& opts, bool critical) {
    // The first byte counts 4-byte words, so 36 bytes of options give 9. The top two bits stay 0,
    // which is version 0, as long as the options take at most 252 bytes. The VNI is 7.
    Bytes h = {static_cast<uint8_t>(opts.size() / 4), static_cast<uint8_t>(critical ? 0x40 : 0), 0x65, 0x58, 0, 0, 7, 0};
    h.reserve(h.size() + opts.size());
    h.insert(h.end(), opts.begin(), opts.end());
    return h;
  }
  std::unique_ptr<hxk::Host::Scope> scope_;
};

TEST_F(GeneveTest, EncoderWritesTheWireForm) {
  // A time whose bytes all differ, so the tunnel latency case shows both the value and its
  // big-endian order.
  host().advance(std::chrono::nanoseconds(0x0102030405ull));
  OZN_GeneveEncapData d{};
  d.presence = OZN_GENEVE_HAS_VTEP_LABEL | OZN_GENEVE_HAS_TF_FLAG | OZN_GENEVE_HAS_GW_FLAG;
  // On the wire the label's top nibble shares a byte with the flags: 5 with GW's 0x08 gives 0x0d,
  // then 0xab 0xcd. The TF presence bit is set as well, but the label has no TF bit, so none goes
  // out.
  d.label = 0x5abcd | OZN_GENEVE_LABEL_GW;
  // The mirror fields go out low byte first, unlike the latency words: 11 22 33 44, then 55 66,
  // then two zero bytes to fill the second data word.
  d.mirrorU32 = 0x44332211;
  d.mirrorU16 = 0x6655;
  const uint64_t local = 0x8000000000000102ull;  // the top bit does not go out
  d.localVnicLatency = reinterpret_cast<const uint8_t*>(&local);
  // The three fields take 8 + 4 + 16 = 28 bytes, the 7 data words of the option. The two integers
  // go out big-endian, the vif bytes in the order they are stored.
  struct __attribute__((packed)) {
    uint64_t w;
    uint32_t t;
    uint8_t vif[16];
  } remote{0x0102030405060708ull, 0x0a0b0c0d, {0xee}};
  d.remoteVnicLatency = reinterpret_cast<const uint8_t*>(&remote);
  struct Case {
    const char* name;
    std::vector<uint32_t> types;
    Bytes bytes;
  } cases[] = {
      {"label and tunnel latency",
       {0x80, 0x01},
       {0x01, 0x04, 0x80, 0x01, 0x0d, 0xab, 0xcd, 0x00,                       //
        0x01, 0x04, 0x01, 0x06, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05,       // cycles now
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"mirror", {0x82}, {0x01, 0x04, 0x82, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}},
      {"local vNIC latency", {0x06}, {0x01, 0x04, 0x06, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x02}},
      {"remote vNIC latency",
       {0x07},
       {0x01, 0x04, 0x07, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0x0a, 0x0b, 0x0c, 0x0d, 0xee, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.types, d), c.bytes) << c.name;
  EXPECT_EQ(OZN_GeneveGetTlrAllOptionsLength(), 156u);
  EXPECT_EQ(OZN_GeneveGetTlrOptionByType(0x85), nullptr);
  // Type 0x85 has no table entry, so the encoder must fail instead of writing an option it cannot
  // describe.
  const uint32_t unknown = 0x85;
  uint8_t buf[8] = {};
  EXPECT_EQ(OZN_GeneveEncapOptionsCont(buf, 1, &unknown, &d), HXK_BAD_PARAM);
  EXPECT_EQ(OZN_GeneveEncapOptions(nullptr, 1, &unknown, &d), HXK_BAD_PARAM);
}

TEST_F(GeneveTest, DecoderAcceptsAndRefuses) {
  // 0x3d splits into 0x20 (TF), 0x10 (MTEP), 0x08 (GW) and 5, the label's top nibble.
  const Bytes label = {0x01, 0x04, 0x80, 0x01, 0x3d, 0x12, 0x34, 0x00};  // TF, MTEP, GW; label 0x51234
  const Bytes mirror = {0x01, 0x04, 0x82, 0x02, 1, 2, 3, 4, 5, 6, 0, 0};
  Bytes tunnel = {0x01, 0x04, 0x01, 0x06};
  // 4 bytes of header and 24 of data, matching the 6 words in the length byte; the decoder does
  // not judge the 0x77 filler.
  tunnel.resize(28, 0x77);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // The header's C bit is checked one way only: C without a critical option is refused, while a
  // critical label without C passes. An unknown option is skipped if its type is below 0x80 and
  // refused otherwise. In the case that runs past the area, the option claims 4 + 8 = 12 bytes of
  // an 8-byte area. The filtered case starts with a critical option that the filter does not name,
  // and that is no error.
  struct Case {
    const char* name;
    Bytes hdr;
    std::vector<uint32_t> filter;
    HXK_ReturnStatus st;
  } cases[] = {
      {"no options", Header({}, false), {}, HXK_OK},
      {"C bit without options", Header({}, true), {}, HXK_BAD_PARAM},
      {"C bit with a critical option", Header(label, true), {}, HXK_OK},
      {"C bit with only non-critical options", Header(tunnel, true), {}, HXK_BAD_PARAM},
      {"unknown non-critical option", Header(cat({{0x01, 0x04, 0x05, 0x01, 9, 9, 9, 9}, label}), false), {}, HXK_OK},
      {"unknown critical option", Header({0x01, 0x04, 0x85, 0x00}, false), {}, HXK_NOT_SUPPORTED},
      {"label of the wrong length", Header({0x01, 0x04, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, false), {},
       HXK_NOT_SUPPORTED},
      {"label with bit 7", Header({0x01, 0x04, 0x80, 0x01, 0x80, 0, 0, 0}, false), {}, HXK_VERSION_MISMATCH_MINOR},
      {"another class", Header({0x01, 0x05, 0x80, 0x01, 0, 0, 0, 0}, false), {}, HXK_NOT_SUPPORTED},
      {"MAC flush with a bad nibble", Header({0x01, 0x04, 0x81, 0x01, 0x10, 0, 0, 0}, false), {},
       HXK_VERSION_MISMATCH_MINOR},
      {"option past the area", Header({0x01, 0x04, 0x82, 0x02, 1, 2, 3, 4}, false), {}, HXK_BAD_PARAM},
      {"filtered", Header(cat({mirror, tunnel}), false), {0x01}, HXK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OZN_GeneveEncapData d{};
    // A count of 0 with a null list means no filter, so every option is decoded.
    EXPECT_EQ(OZN_GeneveDecapOptionsWithFilter(c.hdr.data(), &d, static_cast<uint32_t>(c.filter.size()),
                                               c.filter.empty() ? nullptr : c.filter.data()),
              c.st);
  }
  // What a decode leaves: the label's bits and flags, pointers into the header.
  Bytes h = Header(cat({label, mirror, tunnel}), true);
  OZN_GeneveEncapData d{};
  ASSERT_EQ(OZN_GeneveDecapOptions(h.data(), &d), HXK_OK);
  EXPECT_EQ(d.presence, 0x17);
  EXPECT_EQ(d.label, 0x51234u | OZN_GENEVE_LABEL_TF | OZN_GENEVE_LABEL_MTEP | OZN_GENEVE_LABEL_GW);
  // Data bytes 5 and 6 read low byte first, the same order the encoder writes.
  EXPECT_EQ(d.mirrorU16, 0x0605);
  // Geneve header, label option, mirror option and the latency option's own header: the data
  // starts at byte 32. The pointer is into h, so h has to outlive d.
  EXPECT_EQ(d.tunnelLatency, h.data() + 8 + 8 + 12 + 4);
  // A filter decodes only what it names.
  Bytes f = Header(cat({mirror, tunnel}), false);
  OZN_GeneveEncapData only{};
  const uint32_t tun = 0x01;
  ASSERT_EQ(OZN_GeneveDecapOptionsWithFilter(f.data(), &only, 1, &tun), HXK_OK);
  EXPECT_EQ(only.mirrorU32, 0u);
  // Byte 24: the mirror option left out by the filter is still stepped over by its full 12 bytes.
  EXPECT_EQ(only.tunnelLatency, f.data() + 8 + 12 + 4);
}

TEST_F(GeneveTest, FlagsRewrittenOnThePacketAndTheMtepTest) {
  Bytes opts = {0x01, 0x04, 0x80, 0x01, 0x40, 0x00, 0x09, 0x00};  // flag B set
  Bytes inner = hxk::testing::UdpFrame(kOuter, 1, 2, Bytes(30, 1));
  hxk_Pkt* p = hxk::net::PacketFromBytes(hxk::testing::GeneveFrame(kOuter, 5000, 77, opts, inner));
  EXPECT_FALSE(OZN_PktIsMTEP(p));
  ASSERT_EQ(OZN_GeneveHandleMtepOptions(p, HXK_TRUE, HXK_TRUE), HXK_OK);
  // Byte 54 is the label's first data byte: 14 Ethernet, 20 IPv4, 8 UDP, 8 Geneve and 4 of option
  // header come before it.
  EXPECT_EQ(hxk::net::PacketBytes(p)[54], 0x10) << "MTEP set, flag B cleared";
  ASSERT_EQ(OZN_GeneveHandleGatewayVgOptions(p, HXK_TRUE), HXK_OK);
  // The gateway flag 0x08 joins the MTEP flag 0x10; the second rewrite must keep what the first
  // one set.
  EXPECT_EQ(hxk::net::PacketBytes(p)[54], 0x18);
  hxk_PktHeaderInvalidateIndex(p, 0);
  EXPECT_TRUE(OZN_PktIsMTEP(p));
  hxk_PktRelease(p);
  // 6081 is Geneve's port over UDP only, so a TCP frame that carries it must not be taken for a
  // tunnel.
  hxk_Pkt* tcp = hxk::net::PacketFromBytes(hxk::testing::TcpFrame(kOuter, 1, 6081, 1, 0, Bytes(30, 0)));
  EXPECT_FALSE(OZN_PktIsMTEP(tcp));
  hxk_PktRelease(tcp);
}

TEST_F(GeneveTest, LargeTcpSplitsInTwo) {
  // The Ethernet, IPv4 and TCP headers take 14 + 20 + 20 = 54 bytes, so the whole frame is 65000
  // bytes long with 64946 of payload.
  Bytes frame = hxk::testing::TcpFrame(kOuter, 1, 2, 100, 0, Bytes(65000 - 54, 3));
  hxk_Pkt* p = hxk::net::PacketFromBytes(frame);
  EXPECT_EQ(OZN_EncapSplitLargePkt(2, 1500, p, nullptr), HXK_BAD_PARAM);
  hxk_PktList out;
  hxk_PktListInit(&out);
  EXPECT_EQ(OZN_EncapSplitLargePkt(2, 1500, p, &out), HXK_BAD_PARAM) << "not a large TCP packet";
  ASSERT_EQ(hxk_PktSetLargeTcpPacket(p, 1448), HXK_OK);
  ASSERT_EQ(OZN_EncapSplitLargePkt(2, 1500, p, &out), HXK_OK);
  ASSERT_EQ(hxk_PktListGetCount(&out), 2u);
  // Half the frame plus one MSS is 33948, which holds 23 whole segments, or 33304 bytes of
  // payload; the other 31642 go to the second packet. Cutting at a multiple of the MSS keeps a
  // short segment out of the middle of the stream.
  hxk_Pkt* first = hxk_PktListGetFirstPkt(&out);
  // (1448 + 32500) rounded down to a multiple of 1448.
  EXPECT_EQ(hxk_PktFrameLenGet(first), 54u + 33304u);
  EXPECT_EQ(hxk_PktGetLargeTcpPacketMss(first), 1448u) << "each half still goes out in MSS-sized segments";
  EXPECT_EQ(hxk_PktGetLargeTcpPacketMss(p), 1448u);
  hxk_PktListReleaseAllPkts(&out);
  // Packet and list are the ones that worked before, so it is the first argument that is refused.
  // The split does not consume p, which is why the test releases it itself.
  EXPECT_EQ(OZN_EncapSplitLargePkt(7, 1500, p, &out), HXK_BAD_PARAM);
  hxk_PktRelease(p);
}

// Encoded options inside a real frame, read by tshark and by scapy.
TEST_F(GeneveTest, IndependentDecodersReadTheOptions) {
  OZN_GeneveEncapData d{};
  d.presence = OZN_GENEVE_HAS_VTEP_LABEL;
  d.label = 0x12345;
  // Goes out low byte first, so scapy reports 04030201 and then the zero bytes.
  d.mirrorU32 = 0x01020304;
  const std::vector<uint32_t> types = {0x80, 0x82, 0x01};
  Bytes opts = Encode(types, d);
  Bytes inner = hxk::testing::UdpFrame(kOuter, 7, 8, Bytes(20, 9));
  Bytes frame = hxk::testing::GeneveFrame(kOuter, 50000, 0x123456, opts, inner, true);
  ozn::testing::TempDir dir("geneve");
  std::string pcap = (dir.path() / "geneve.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {frame}));
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-T", "fields", "-E", "separator=;", "-e", "geneve.vni", "-e", "geneve.flags.critical",
       "-e", "geneve.option.class", "-e", "geneve.option.type", "-e", "geneve.option.length"});
  // The lengths: the options area, then each option with its header.
  EXPECT_EQ(fields, "0x123456;1;0x0104,0x0104,0x0104;0x80,0x82,0x01;48,8,12,28\n");
  std::string verbose = ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-V"});
  EXPECT_NE(verbose.find("Generic Network Virtualization Encapsulation"), std::string::npos) << verbose;

  std::string python = ozn::testing::FindPython3With("scapy.all");
  // The tshark checks have already run at this point, so a missing scapy skips only the second
  // reader.
  if (python.empty()) GTEST_SKIP() << "no python3 with scapy";
  // Steps over the 8-byte Geneve header, cuts out the options area, and moves on by 4 + length * 4
  // bytes per option. Lengths here are data words, so the options show 1, 2 and 6 where tshark
  // printed 8, 12 and 28 bytes.
  std::string script =
      "import sys\n"
      "from scapy.all import rdpcap, UDP\n"
      "from scapy.contrib.geneve import GENEVE, GeneveOptions\n"
      "p = rdpcap(sys.argv[1])[0]\n"
      "g = GENEVE(bytes(p[UDP].payload))\n"
      "raw = bytes(p[UDP].payload)[8:8 + g.optionlen * 4]\n"
      "opts = []\n"
      "while raw:\n"
      "    o = GeneveOptions(raw)\n"
      "    opts.append((o.classid, o.type, o.length, bytes(o.data).hex()))\n"
      "    raw = raw[4 + o.length * 4:]\n"
      "print(g.vni, g.critical, opts)\n";
  std::string out = ozn::testing::OutputOrFail({python, "-c", script, pcap});
  // 1193046 is VNI 0x123456 and 260 is class 0x0104. The latency data is all zero because this
  // test never advances the host time.
  EXPECT_EQ(out,
            "1193046 1 [(260, 128, 1, '01234500'), (260, 130, 2, '0403020100000000'), (260, 1, 6, '"
            "000000000000000000000000000000000000000000000000')]\n");
}

}  // namespace
