// BFD control packets of tunnel sessions: the inner headers a session
// writes, Geneve and STT around them on the way out, what the receiving
// endpoint hands the BFD module, what it refuses, and tshark's reading.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bfdpkt_standins.h"
#include "ozn_geneve_opts.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/pkt_host.h"
#include "platform/hxktest/host_fixture.h"
#include "sw_standins.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Ip(const char* s) { return inet_addr(s); }
uint16_t Be16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint16_t Sum(const uint8_t* p, size_t n) {
  return static_cast<uint16_t>(~hxk_NetCsumFold(hxk_NetCsumDataPartial(p, static_cast<uint32_t>(n), 0)));
}
Bytes Mac(uint8_t a, uint8_t b) { return {0x02, 0, 0, 0, a, b}; }

// A control packet: version 1, state, multiplier 3, my and your discriminators.
Bytes Control(uint8_t state) {
  return {0x20, state, 3, 24, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 0x0f, 0x42, 0x40, 0, 0x0f, 0x42, 0x40, 0, 0, 0, 0};
}

struct Endpoint {
  std::unique_ptr<GNL2_Instance> in = std::make_unique<GNL2_Instance>();
  std::unique_ptr<GNL2_Hxknic> hx = std::make_unique<GNL2_Hxknic>();
  Endpoint(const char* ip, uint8_t macByte, uint32_t port) {
    in->bfd.encapType = GNL2_ENCAP_GENEVE;
    in->mtu = 1500;
    hx->ip = Ip(ip);
    hx->netmask = Ip("255.255.255.0");
    std::memcpy(hx->mac, Mac(0x0a, macByte).data(), 6);
    hx->label = 0x2345;
    hx->portID = port;
    hx->instance = in.get();
    in->hxknicHead = hx.get();
  }
};

class BfdPacketTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    OZN_GeneveInit();
    fakebfd::received.clear();
    std::memcpy(fake::gatewayMac, Mac(0xee, 1).data(), 6);
    ASSERT_EQ(GNL2_CreateRWLock("s", 16, &s_.lock), HXK_OK);
    s_.localIP = s_.key[0] = local_.hx->ip;
    s_.remoteIP = s_.key[1] = remote_.hx->ip;
    s_.srcPort = 0xc000;
    s_.dstPort = 3784;
    std::memcpy(s_.srcMac, local_.hx->mac, 6);
    std::memcpy(s_.dstMac, remote_.hx->mac, 6);
    s_.portID = local_.hx->portID;
    s_.cfg = &local_.in->bfd;
    s_.instance = local_.in.get();
  }
  void TearDown() override {
    GNL2_DestroyLock(&s_.lock);
    scope_.reset();
    HostFixture::TearDown();
  }

  // What the BFD module hands out for the session, headers written by it.
  hxk_Pkt* Frame(uint8_t state = 0x40, uint32_t headroom = 128) {
    Bytes f(GNL2_BFD_FRAME_LEN, 0);
    Bytes c = Control(state);
    std::copy(c.begin(), c.end(), f.begin() + 42);
    hxk_Pkt* pkt = hxk::net::PacketFromBytes(f, 0, headroom);
    EXPECT_EQ(GNL2_BFDPktPostAllocCB(pkt, reinterpret_cast<uint64_t>(&s_)), local_.hx->portID);
    return pkt;
  }
  // The frame as it leaves: encapsulated in place, checksums completed.
  Bytes Sent(uint8_t state = 0x40) {
    hxk_Pkt* pkt = Frame(state);
    hxk_Pkt* out = nullptr;
    EXPECT_EQ(GNL2_EncapBFDPkt(local_.hx.get(), pkt, &out), HXK_EALREADY);
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, pkt);
    hxk::net::CompleteOffloads(&l);
    Bytes b = hxk::net::PacketBytes(hxk_PktListGetFirstPkt(&l));
    hxk_PktListReleaseAllPkts(&l);
    return b;
  }
  // The receiving endpoint's handling of `wire`; its status, HXK_OK for
  // both successes.
  HXK_ReturnStatus Receive(const Bytes& wire, Endpoint& at) {
    hxk_Pkt* pkt = hxk::net::PacketFromBytes(wire);
    hxk_Pkt* out = nullptr;
    GNL2_BFDRecvResult res{};
    const uint8_t* lat = nullptr;
    HXK_ReturnStatus st = GNL2_DecapBFDPkt(at.in.get(), pkt, &out, &res, &lat);
    if (st == HXK_OK) hxk_PktRelease(out);
    hxk_PktRelease(pkt);
    return st == HXK_EALREADY ? HXK_ReturnStatus{HXK_OK} : st;
  }

  std::unique_ptr<hxk::Host::Scope> scope_;
  Endpoint local_{"10.9.0.1", 1, 7};
  Endpoint remote_{"10.9.0.2", 2, 9};
  GNL2_BFDSession s_{};
};

TEST_F(BfdPacketTest, TheSessionWritesTheInnerHeaders) {
  hxk_Pkt* pkt = Frame();
  Bytes b = hxk::net::PacketBytes(pkt);
  hxk_PktRelease(pkt);
  // dst, src, IPv4 (total 52, TTL 255, UDP), UDP 49152 -> 3784, length 32, no checksum.
  const Bytes head = {0x02, 0, 0, 0, 0x0a, 0x02, 0x02, 0, 0, 0, 0x0a, 0x01, 0x08, 0x00,
                      0x45, 0, 0, 52,   0,    0,    0,    0, 255, 17, 0, 0,    10,   9,
                      0,    1, 10, 9, 0,    2,    0xc0, 0x00, 0x0e, 0xc8, 0, 32, 0,    0};
  Bytes got(b.begin(), b.begin() + 42);
  EXPECT_EQ(Sum(got.data() + 14, 20), 0);
  got[24] = got[25] = 0;
  EXPECT_EQ(got, head);
  EXPECT_EQ(Bytes(b.begin() + 42, b.end()), Control(0x40));
  EXPECT_EQ(GNL2_BFDPktPostAllocCB(pkt, 0), 0u);

  // The latency record: 0, then the session's last received transmit and
  // receive times; all 0 while BFD is off for the switch (no BFD session).
  fakebfd::latencyWords[1] = 0x1111;
  fakebfd::latencyWords[2] = 0x2222;
  uint64_t record[3] = {7, 7, 7};
  std::memcpy(fakebfd::attachedLatency, record, sizeof record);
  hxk_PktRelease(Frame());
  EXPECT_THAT(fakebfd::attachedLatency, ::testing::ElementsAre(0u, 0u, 0u));
  BFD_Session* bfd = reinterpret_cast<BFD_Session*>(&record);  // only handed on, never read here
  s_.handle = bfd;
  hxk_PktRelease(Frame());
  s_.handle = nullptr;
  EXPECT_THAT(fakebfd::attachedLatency, ::testing::ElementsAre(0u, 0x1111u, 0x2222u));
  fakebfd::latencyWords[1] = fakebfd::latencyWords[2] = 0;
}

TEST_F(BfdPacketTest, OnlyIPv4ToPort3784OfBfdLengthIsBfd) {
  hxk_Pkt* good = Frame();
  Bytes base = hxk::net::PacketBytes(good);
  hxk_PktRelease(good);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    bool bfd;
  } cases[] = {
      {"as written", 0, 0x02, true},
      {"IPv4 total length 53", 17, 53, false},
      {"UDP to 3785", 37, 0xc9, false},
      {"TCP", 23, 6, false},
      {"not IPv4", 13, 0xdd, false},
  };
  for (const Case& c : cases) {
    Bytes f = base;
    f[c.at] = c.value;
    hxk_Pkt* p = hxk::net::PacketFromBytes(f);
    EXPECT_EQ(GNL2_IsBFDPkt(p), c.bfd) << c.what;
    hxk_PktRelease(p);
  }
}

TEST_F(BfdPacketTest, GeneveCarriesVni0WithTheOBitAndLatencyOnlyWhenMeasured) {
  Bytes inner = [&] {
    hxk_Pkt* p = Frame();
    Bytes b = hxk::net::PacketBytes(p);
    hxk_PktRelease(p);
    return b;
  }();
  Bytes w = Sent();
  ASSERT_EQ(w.size(), inner.size() + 50);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 14),
            (Bytes{0x02, 0, 0, 0, 0x0a, 0x02, 0x02, 0, 0, 0, 0x0a, 0x01, 0x08, 0x00}));
  EXPECT_EQ(Bytes(w.begin() + 14, w.begin() + 24), (Bytes{0x45, 0, 0, 102, 0, 0, 0x40, 0, 64, 17}));
  EXPECT_EQ(Sum(w.data() + 14, 20), 0);
  EXPECT_EQ(Be16(w, 34) & 0xc000, 0xc000);  // entropy port
  EXPECT_EQ(Be16(w, 36), 6081);
  EXPECT_EQ(Be16(w, 38), 82);
  EXPECT_EQ(Bytes(w.begin() + 42, w.begin() + 50), (Bytes{0, 0x80, 0x65, 0x58, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(w.begin() + 50, w.end()), inner);

  // Measuring: the tunnel latency option (class 0x0104, type 1, 24 bytes)
  // grows every outer length.
  local_.in->bfd.latencyFlags = 1;
  fakebfd::latencyWords[1] = 0x1234;
  Bytes l = Sent();
  ASSERT_EQ(l.size(), inner.size() + 50 + 28);
  EXPECT_EQ(Be16(l, 16), 102 + 28);
  EXPECT_EQ(Be16(l, 38), 82 + 28);
  EXPECT_EQ(Bytes(l.begin() + 42, l.begin() + 54), (Bytes{7, 0x80, 0x65, 0x58, 0, 0, 0, 0, 0x01, 0x04, 0x01, 6}));
  EXPECT_EQ(Bytes(l.begin() + 78, l.end()), inner);
  local_.in->bfd.latencyFlags = 0;

  // Without head room the headers go on a copy; the packet stays as it was.
  hxk_Pkt* bare = Frame(0x40, 0);
  hxk_Pkt* copy = nullptr;
  ASSERT_EQ(GNL2_EncapBFDPkt(local_.hx.get(), bare, &copy), HXK_OK);
  EXPECT_NE(copy, bare);
  EXPECT_EQ(hxk::net::PacketBytes(bare), inner);
  EXPECT_EQ(hxk::net::PacketBytes(copy).size(), inner.size() + 50);
  hxk_PktRelease(copy);
  hxk_PktRelease(bare);
}

TEST_F(BfdPacketTest, AnOffSubnetRemoteIsReachedThroughTheGateway) {
  s_.remoteIP = Ip("10.8.0.2");
  Bytes w = Sent();
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 6), Mac(0xee, 1));
  // Unresolved: refused, a copy made for it let go.
  std::memset(fake::gatewayMac, 0xff, 6);
  for (uint32_t room : {128u, 0u}) {
    hxk_Pkt* pkt = Frame(0x40, room);
    hxk_Pkt* out = nullptr;
    EXPECT_EQ(GNL2_EncapBFDPkt(local_.hx.get(), pkt, &out), HXK_FAILURE);
    hxk_PktRelease(pkt);
  }
}

// Both encapsulations reach the BFD module of the receiving endpoint with
// the tunnel's addresses, the endpoint's MAC and VNI 0.
TEST_F(BfdPacketTest, TheReceivingEndpointHandsTheControlPacketOn) {
  for (uint8_t type : {GNL2_ENCAP_GENEVE, GNL2_ENCAP_STT}) {
    SCOPED_TRACE(int(type));
    local_.in->bfd.encapType = remote_.in->bfd.encapType = type;
    fakebfd::received.clear();
    fakebfd::overlayAttrSet = false;
    Bytes w = Sent(0xc0);
    if (type == GNL2_ENCAP_STT) {
      ASSERT_EQ(w.size(), GNL2_BFD_FRAME_LEN + 72u);
      EXPECT_EQ(w[23], 6);
      EXPECT_EQ(Be16(w, 36), 7471);
      EXPECT_EQ(w[47], 0x18);
      // Context ID: VNI 0, our label 0x2345 in the source label field.
      EXPECT_EQ(Bytes(w.begin() + 62, w.begin() + 70), (Bytes{0, 0, 0, 0, 0x02, 0x34, 0x50, 0}));
    }
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(w));
    hxk_PktListIter it;
    hxk_PktListIterStart(&l, &it);
    GNL2BFDReceive(remote_.in.get(), &it);
    EXPECT_TRUE(hxk_PktListIsEmpty(&l));
    ASSERT_EQ(fakebfd::received.size(), 1u);
    const fakebfd::Received& r = fakebfd::received[0];
    EXPECT_EQ(r.offset, 42u);
    EXPECT_EQ(r.local, remote_.hx->ip);
    EXPECT_EQ(r.remote, local_.hx->ip);
    EXPECT_FALSE(r.latency);
    ASSERT_EQ(r.frame.size(), GNL2_BFD_FRAME_LEN);
    EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + 6), Mac(0x0a, 2));
    EXPECT_EQ(Bytes(r.frame.begin() + 42, r.frame.end()), Control(0xc0));
    ASSERT_TRUE(fakebfd::overlayAttrSet);
    EXPECT_EQ((fakebfd::overlayAttr >> 32) & 0xff, 4u);
    EXPECT_EQ(fakebfd::overlayAttr & (0xfffffull << 2), 0u);
    EXPECT_EQ(remote_.in->stats.bfdFail, 0u);
  }
}

TEST_F(BfdPacketTest, HostileGenevePacketsAreRefused) {
  local_.in->bfd.latencyFlags = 1;
  const Bytes withOpt = Sent();
  local_.in->bfd.latencyFlags = 0;
  const Bytes good = Sent();
  ASSERT_EQ(Receive(good, remote_), HXK_OK);
  ASSERT_EQ(Receive(withOpt, remote_), HXK_OK);
  struct Case {
    const char* what;
    const Bytes* base;
    size_t at;
    uint8_t flip;
    HXK_ReturnStatus st;
  } cases[] = {
      {"C bit without options", &good, 43, 0x40, GNL2_STATUS_BAD_OUTER},
      {"version 1", &good, 42, 0x40, GNL2_STATUS_BAD_OUTER},
      {"IPv4 checksum", &good, 25, 0x01, GNL2_STATUS_BAD_OUTER},
      {"UDP length", &good, 39, 0x01, GNL2_STATUS_BAD_OUTER},
      {"IPv4 length past the frame", &good, 16, 0x01, GNL2_STATUS_BAD_OUTER},
      {"options past the datagram", &good, 42, 0x3f, GNL2_STATUS_BAD_OUTER},
      {"option length past its list", &withOpt, 53, 0x19, GNL2_STATUS_BAD_OUTER},
      {"inner UDP to another port", &good, 50 + 37, 0x01, HXK_FAILURE},
  };
  for (const Case& c : cases) {
    Bytes f = *c.base;
    f[c.at] ^= c.flip;
    EXPECT_EQ(Receive(f, remote_), c.st) << c.what;
  }
  // Nobody here owns the outer destination.
  EXPECT_EQ(Receive(good, local_), GNL2_STATUS_WRONG_DST);
  // A short frame is a bad frame, not a read past its end.
  EXPECT_NE(Receive(Bytes(good.begin(), good.begin() + 60), remote_), HXK_OK);
}

TEST_F(BfdPacketTest, TsharkReadsBfdInsideGeneveAndStt) {
  std::vector<Bytes> frames = {Sent(0x40)};
  local_.in->bfd.latencyFlags = 1;
  frames.push_back(Sent(0xc0));
  local_.in->bfd.latencyFlags = 0;
  local_.in->bfd.encapType = GNL2_ENCAP_STT;
  frames.push_back(Sent(0x80));
  ozn::testing::TempDir dir("gnl2-bfdpkt");
  std::string pcap = (dir.path() / "bfd.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, frames));
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.try_heuristic_first:TRUE", "-o", "ip.check_checksum:TRUE", "-o",
       "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-T", "fields", "-E", "separator=;", "-e",
       "geneve.vni", "-e", "geneve.flags.oam", "-e", "geneve.flags.critical", "-e", "geneve.option.type", "-e",
       "ip.checksum.status", "-e", "udp.checksum.status", "-e", "udp.dstport", "-e",
       "bfd.sta", "-e", "bfd.my_discriminator"});
  // Outer checksums good (the inner UDP has none); BFD states down, up, init.
  EXPECT_EQ(fields,
            "0x000000;1;0;;1,1;1,3;6081,3784;0x01;0x11111111\n"
            "0x000000;1;0;0x01;1,1;1,3;6081,3784;0x03;0x11111111\n"
            ";;;;1,1;3;3784;0x02;0x11111111\n");
  // Read as plain TCP, STT's checksum is good.
  EXPECT_EQ(ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-T", "fields", "-e",
                                        "tcp.checksum.status"}),
            "\n\n1\n");
}

}  // namespace
