// Encapsulated copies over the agent's raw GRE sockets on a "mirror" network
// stack in one namespace, taken by a raw GRE socket in another: the headers
// and frames arrive as built, and tshark reads GRE, ERSPAN II and III.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/netstack.h"
#include "hxk/netstack_host.h"
#include "hxk/pkt_host.h"
#include "platform/hxktest/host_fixture.h"
#include "vs_mirror.h"

namespace ozn::vswitch::mirror {
namespace {

using Bytes = std::vector<uint8_t>;

MirrorIP V4(uint8_t last) {
  MirrorIP ip{};
  const uint8_t a[4] = {192, 0, 2, last};
  std::memcpy(ip.addr, a, 4);
  return ip;
}
MirrorIP V6(uint8_t last) {
  MirrorIP ip{};
  ip.isIPv6 = 1;
  const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  std::memcpy(ip.addr, a, 16);
  return ip;
}
Bytes Frame(size_t len, uint8_t seed) {
  Bytes f(len);
  // Local experimental ethertype: tshark leaves the payload alone.
  const uint8_t hdr[14] = {0, 0x50, 0x56, 0, 0, 2, 0, 0x50, 0x56, 0, 0, seed, 0x88, 0xb5};
  std::memcpy(f.data(), hdr, 14);
  for (size_t i = 14; i < len; ++i) f[i] = static_cast<uint8_t>(i * 7 + seed);
  return f;
}

class MirrorLabTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    std::string why;
    tx_ = ozn::testing::NetNamespace::Create("mtx", &why);
    if (tx_) rx_ = ozn::testing::NetNamespace::Create("mrx", &why);
    if (!rx_) GTEST_SKIP() << "no namespaces: " << why;
    ASSERT_TRUE(tx_->Ip({"link", "add", "vtx", "mtu", "9000", "type", "veth", "peer", "name", "vrx", "mtu", "9000",
                         "netns", rx_->name()}));
    for (auto* ns : {tx_.get(), rx_.get()}) {
      // Namespaces come with IPv6 off; these two carry IPv6 copies.
      for (const char* k : {"net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.default.disable_ipv6=0"})
        ASSERT_TRUE(ozn::testing::RunProcess(ns->Exec({"sysctl", "-qw", k})).ok());
      const std::string dev = ns == tx_.get() ? "vtx" : "vrx";
      const std::string n = ns == tx_.get() ? "1" : "2";
      ASSERT_TRUE(ns->Ip({"addr", "add", "192.0.2." + n + "/24", "dev", dev}));
      ASSERT_TRUE(ns->Ip({"addr", "add", "2001:db8::" + n + "/64", "dev", dev, "nodad"}));
      ASSERT_TRUE(ns->Ip({"link", "set", dev, "up"}));
    }
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "mirror", tx_->name()), HXK_OK);
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "rx", rx_->name()), HXK_OK);
    hxk_TcpipInstance rx = nullptr;
    ASSERT_EQ(hxk_TcpipInstanceLookupByName("rx", &rx), HXK_OK);
    ASSERT_EQ(hxk_SocketCreateOnInstance(HXK_AF_INET, HXK_SOCK_RAW, 47, rx, &rx4_), HXK_OK);
    ASSERT_EQ(hxk_SocketCreateOnInstance(HXK_AF_INET6, HXK_SOCK_RAW, 47, rx, &rx6_), HXK_OK);
    hxk_TcpipInstanceRelease(rx);
  }
  void TearDown() override {
    AgentSocketClose(agent_, 0);
    AgentSocketClose(agent_, 1);
    if (rx4_) hxk_SocketClose(rx4_);
    if (rx6_) hxk_SocketClose(rx6_);
    scope_.reset();
    HostFixture::TearDown();
  }
  // GRE payloads taken by the receiver: IPv4 ones come with their IP
  // header, which is stripped here.
  std::vector<Bytes> Receive(size_t want) {
    std::vector<Bytes> got;
    EXPECT_TRUE(ozn::testing::Eventually([&] {
      for (hxk_Socket s : {rx4_, rx6_}) {
        uint8_t buf[9000];
        uint32_t n = 0;
        uint8_t addr[28];
        while (hxk_SocketRecvFrom(s, 0, addr, buf, sizeof buf, &n) == HXK_OK) {
          size_t skip = s == rx4_ ? (buf[0] & 0xf) * 4u : 0;
          got.emplace_back(buf + skip, buf + n);
        }
      }
      return got.size() >= want;
    }));
    return got;
  }
  std::unique_ptr<ozn::testing::NetNamespace> tx_, rx_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Socket rx4_ = nullptr, rx6_ = nullptr;
  AgentStacks agent_;
};

TEST_F(MirrorLabTest, EncapsulatedCopiesArriveAsBuiltAndDecode) {
  ASSERT_EQ(AgentSocketInit(agent_, true, true, true), HXK_OK);
  struct Send {
    EncapParams p;
    EncapFrame f;
    Bytes frame;
    MirrorIP dst;
  };
  std::vector<Send> sends = {
      {{kEncapGRE, 7, 0, 0, 0}, {}, Frame(100, 1), V4(2)},
      {{kEncapGRE, 0, 0, 0, 0}, {0, 0x123456, 0, 0, false, 0, 0}, Frame(64, 2), V6(2)},
      {{kEncapERSPAN2, 0, 0x2A5, 5, 0}, {1, 0, 0x123, 0, true, 41, 0}, Frame(128, 3), V4(2)},
      // Beyond the module buffer: built on the heap.
      {{kEncapERSPAN3, 0, 0x155, 2, 1}, {1, 0, 0x22, 0, false, 42, 0xC0FFEE}, Frame(1640, 4), V6(2)},
      {{kEncapERSPAN3, 0, 0x3, 0, 0}, {0, 0, 0, 0, false, 43, 12345}, Frame(60, 5), V4(2)},
  };
  uint8_t buf[kMirrorPktBufLen];
  for (Send& s : sends) {
    s.f.frameLen = static_cast<uint32_t>(s.frame.size());
    ASSERT_EQ(AgentSendFrame(agent_, true, s.p, s.f, s.frame.data(), &s.dst, 1, buf), 1u);
  }
  std::vector<Bytes> got = Receive(sends.size());
  ASSERT_EQ(got.size(), sends.size());
  // Both families arrive in their own order; match each by the frame's seed.
  std::vector<Bytes> pcapFrames(sends.size());
  for (const Bytes& g : got) {
    ASSERT_GT(g.size(), 20u);
    const uint32_t h = g[2] == 0x65 ? 8 : g[2] == 0x88 ? 16 : 20;
    const size_t seed = g[h + 11];
    ASSERT_TRUE(seed >= 1 && seed <= sends.size());
    const Send& s = sends[seed - 1];
    Bytes hdr(EncapHeaderLen(s.p.encapType));
    EncapHeaderBuild(hdr.data(), s.p, s.f);
    EXPECT_EQ(Bytes(g.begin(), g.begin() + h), hdr) << "send " << seed;
    EXPECT_EQ(Bytes(g.begin() + h, g.end()), s.frame) << "send " << seed;
    // For tshark: an Ethernet and IP header in front of the GRE payload.
    Bytes f = {0, 0x50, 0x56, 0, 0, 0x10, 0, 0x50, 0x56, 0, 0, 0x11, 0x08, 0x00};
    if (s.dst.isIPv6) {
      f[12] = 0x86, f[13] = 0xdd;
      Bytes ip6 = {0x60, 0, 0, 0, static_cast<uint8_t>(g.size() >> 8), static_cast<uint8_t>(g.size()), 47, 64};
      for (uint8_t last : {1, 2}) {
        MirrorIP a = V6(last);
        ip6.insert(ip6.end(), a.addr, a.addr + 16);
      }
      f.insert(f.end(), ip6.begin(), ip6.end());
    } else {
      const size_t total = g.size() + 20;
      Bytes ip4 = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0, 0, 64, 47, 0, 0,
                   192, 0, 2, 1, 192, 0, 2, 2};
      f.insert(f.end(), ip4.begin(), ip4.end());
    }
    f.insert(f.end(), g.begin(), g.end());
    pcapFrames[seed - 1] = f;
  }
  ozn::testing::TempDir dir("mirror-lab");
  const std::string pcap = (dir.path() / "mirror.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, pcapFrames));
  const std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-T", "fields", "-E", "separator=;", "-e", "gre.proto", "-e", "gre.key", "-e",
       "gre.sequence_number", "-e", "erspan.version", "-e", "erspan.vlan", "-e", "erspan.cos", "-e",
       "erspan.spanid", "-e", "erspan.truncated", "-e", "erspan.bso", "-e", "erspan.direction", "-e", "erspan.gra",
       "-e", "erspan.timestamp", "-e", "eth.src"});
  // The inner frame's source is the last eth.src; tshark lists both.
  EXPECT_EQ(fields,
            "0x6558;0x00000007;;;;;;;;;;;00:50:56:00:00:11,00:50:56:00:00:01\n"
            "0x6558;0x03123456;;;;;;;;;;;00:50:56:00:00:11,00:50:56:00:00:02\n"
            "0x88be;;41;1;291;5;677;1;;;;;00:50:56:00:00:11,00:50:56:00:00:03\n"
            "0x22eb;;42;2;34;2;341;0;2;1;1;12648430;00:50:56:00:00:11,00:50:56:00:00:04\n"
            "0x22eb;;43;2;0;0;3;0;0;0;0;12345;00:50:56:00:00:11,00:50:56:00:00:05\n");
}

TEST_F(MirrorLabTest, MissingStackOrSocketIsReportedNotSent) {
  std::vector<std::string> lines;
  static std::vector<std::string>* sink;
  sink = &lines;
  agent_.log = [](int, const char* l) { sink->push_back(l); };
  ASSERT_EQ(hxk::stack::RemoveNetstack(host(), "mirror"), HXK_OK);
  EXPECT_EQ(AgentSocketInit(agent_, true, true, false), HXK_NOT_FOUND);
  EXPECT_NE(lines.back().find("There is no dedicated mirror stack on host"), std::string::npos);
  ASSERT_EQ(hxk::stack::AddNetstack(host(), "mirror", tx_->name()), HXK_OK);
  ASSERT_EQ(AgentSocketInit(agent_, true, true, false), HXK_OK);
  // Only IPv4 was opened: the IPv6 destination is reported and skipped.
  Bytes f = Frame(80, 1);
  EncapFrame ef{};
  ef.frameLen = 80;
  MirrorIP dsts[2] = {V6(2), V4(2)};
  uint8_t buf[kMirrorPktBufLen];
  EXPECT_EQ(AgentSendFrame(agent_, true, {kEncapGRE, 7, 0, 0, 0}, ef, f.data(), dsts, 2, buf), 1u);
  EXPECT_NE(lines.back().find("failed to send packet to IPv6 2001:db8:0:0:0:0:0:2: uninitialized IPv6 socket"),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(Receive(1).size(), 1u);
}

}  // namespace
}  // namespace ozn::vswitch::mirror

namespace ozn::vswitch::mirror {
namespace {

// Requests through the agent's world: frames leave oldest request first,
// numbered from the request's sequence number, the truncation bit from its
// bitmap and the VLAN from each copy's metadata.
TEST_F(MirrorLabTest, AgentWorldServesQueuedRequests) {
  AgentRequest* early = AgentRequestAlloc(1);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(AgentWorldAppendRequest(early), HXK_NOT_INITIALIZED) << "no world yet";
  AgentFreeRequest(early);

  ASSERT_EQ(AgentWorldInit(0, nullptr), HXK_OK);
  ASSERT_EQ(AgentSocketInit(AgentSockets(), true, true, false), HXK_OK);
  auto request = [](uint32_t seq, std::vector<uint8_t> seeds, uint8_t truncated) {
    AgentRequest* r = AgentRequestAlloc(1);
    r->dst[0] = V4(2);
    r->flags = kAgentMirrorStack | kAgentHaveIPv4;
    r->direction = 1;
    r->p = {kEncapERSPAN2, 0, 0x2A5, 5, 0};
    r->seq = seq;
    r->truncatedBitMap = static_cast<uint8_t*>(std::calloc(1, 1));
    r->truncatedBitMap[0] = truncated;
    for (uint8_t s : seeds) {
      Bytes f = Frame(100, s);
      hxk_Pkt* p = hxk::net::PacketFromBytes(f);
      hxk_PktVlanIDSet(p, static_cast<uint16_t>(0x100 + s));
      EXPECT_EQ(AgentRequestAddFrame(r, p), HXK_OK);
      hxk_PktRelease(p);
    }
    return r;
  };
  ASSERT_EQ(AgentWorldAppendRequest(request(0, {1, 2, 3}, 0x2)), HXK_OK);
  ASSERT_EQ(AgentWorldAppendRequest(request(3, {4, 5}, 0x1)), HXK_OK);
  std::vector<Bytes> got = Receive(5);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& g = got[i];
    ASSERT_EQ(g.size(), 116u);
    EXPECT_EQ(g[16 + 11], i + 1) << "frames in order";
    EXPECT_EQ(g[7], i) << "sequence number";
    EXPECT_EQ(g[9], 0x01 + i) << "VLAN from the copy";
    const bool truncated = i == 1 || i == 3;
    EXPECT_EQ((g[10] & 0x04) != 0, truncated);
  }
  // Requests still queued at the end are freed with the world.
  AgentWorldDestroy();
  AgentRequest* late = request(9, {1}, 0);
  EXPECT_EQ(AgentWorldAppendRequest(late), HXK_NOT_INITIALIZED);
  AgentFreeRequest(late);
}

}  // namespace
}  // namespace ozn::vswitch::mirror

namespace ozn::vswitch::mirror {
namespace {

// The queue holds 2048 requests between two visits of the world. The world
// is held inside its first request (no socket to send on: it says so
// through the log, which waits), so every later request stays queued.
class AgentQueueTest : public hxk::testing::HostFixture {
 protected:
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool held = false, release = false;
  static void Log(int, const char* line) {
    if (std::strstr(line, "uninitialized") == nullptr) return;
    std::unique_lock<std::mutex> g(mu);
    held = true;
    cv.notify_all();
    cv.wait(g, [] { return release; });
  }
};

TEST_F(AgentQueueTest, The2049thRequestBeforeTheWorldTakesTheQueueIsRefused) {
  hxk::Host::Scope scope(host());
  held = release = false;
  ASSERT_EQ(AgentWorldInit(0, Log), HXK_OK);
  auto request = [] {
    AgentRequest* r = AgentRequestAlloc(1);
    r->dst[0] = V4(2);
    r->flags = kAgentMirrorStack | kAgentHaveIPv4;
    r->p = {kEncapGRE, 0, 0, 0, 0};
    hxk_Pkt* p = hxk::net::PacketFromBytes(Frame(64, 1));
    EXPECT_EQ(AgentRequestAddFrame(r, p), HXK_OK);
    hxk_PktRelease(p);
    return r;
  };
  ASSERT_EQ(AgentWorldAppendRequest(request()), HXK_OK);
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [] { return held; })) << "the world never served";
  }
  for (uint32_t i = 0; i < kAgentMaxRequests; ++i) ASSERT_EQ(AgentWorldAppendRequest(request()), HXK_OK) << i;
  AgentRequest* refused = request();
  EXPECT_EQ(AgentWorldAppendRequest(refused), HXK_LIMIT_EXCEEDED);
  AgentFreeRequest(refused);
  // Let go: the world takes the queue and the count starts again. It says
  // so through the log for each request it serves, without waiting now.
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    AgentRequest* r = request();
    if (AgentWorldAppendRequest(r) == HXK_OK) return true;
    AgentFreeRequest(r);
    return false;
  }));
  AgentWorldDestroy();
}

}  // namespace
}  // namespace ozn::vswitch::mirror
