// The AF_PACKET back end against the Linux stack on the other end of a veth,
// inside a network namespace the test makes (root only, else skipped).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/testing/netns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"

namespace hxk::net::testing {
namespace {

using namespace std::chrono_literals;
using hxk::testing::Ip4Header;

const hxk::testing::Mac kOurMac = {0x02, 0, 0, 0, 0, 0x01};
const hxk::testing::Mac kPeerMac = {0x02, 0, 0, 0, 0, 0x02};

class PacketPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("pp", &why);
    if (!ns_) GTEST_SKIP() << why;
    // pa is the port's; pb is the stack's, with our address resolved
    // statically.
    ASSERT_TRUE(ns_->Ip({"link", "add", "pa", "address", "02:00:00:00:00:01", "type", "veth", "peer", "name", "pb",
                         "address", "02:00:00:00:00:02"}));
    for (const char* dev : {"pa", "pb"}) ASSERT_TRUE(ns_->Ip({"link", "set", dev, "up"}));
    ASSERT_TRUE(ns_->Ip({"addr", "add", "10.203.0.2/24", "dev", "pb"}));
    ASSERT_TRUE(ns_->Ip({"neigh", "add", "10.203.0.1", "lladdr", "02:00:00:00:00:01", "dev", "pb", "nud", "permanent"}));

    ps_ = Switch::Get().CreatePortset("pp", [this](hxk_PortID src, hxk_PktList* list) {
      std::lock_guard<std::mutex> g(mu_);
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
        input_.push_back({src, PacketBytes(p)});
        hxk_PktRelease(p);
      }
      cv_.notify_all();
    });
  }
  void TearDown() override {
    Switch::Get().Reset();
    EXPECT_EQ(Stats().live_packets.load(), 0);
  }

  void Send(hxk_PortID port, const std::vector<uint8_t>& frame) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, PacketFromBytes(frame));
    ASSERT_EQ(hxk_PortOutput(port, &list, 1), HXK_OK);
  }

  // The first frame input from `port` that `match` accepts, within two
  // seconds.
  template <class Match>
  std::vector<uint8_t> Await(hxk_PortID port, Match match) {
    std::unique_lock<std::mutex> lk(mu_);
    std::vector<uint8_t> found;
    cv_.wait_for(lk, 2s, [&] {
      for (auto& [src, f] : input_)
        if (src == port && match(f)) {
          found = f;
          return true;
        }
      return false;
    });
    return found;
  }

  hxk::Host host_;
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<hxk_PortID, std::vector<uint8_t>>> input_;
};

std::vector<uint8_t> EchoRequest(uint16_t id) {
  std::vector<uint8_t> icmp = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1};
  for (int i = 0; i < 32; ++i) icmp.push_back(static_cast<uint8_t>(i));
  uint16_t sum = hxk::testing::InetChecksum(icmp);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  return icmp;
}

// The stack answers an echo request sent from the port, and the answer is the
// port's input; the port never reads its own frames back.
TEST_F(PacketPortTest, TheStackAnswersThroughThePort) {
  std::string error;
  auto backend = PacketPort::Open("pa", ns_->name(), &error);
  ASSERT_TRUE(backend) << error;
  port_ = Switch::Get().ConnectPort(ps_, {"uplink0", true, backend});

  Ip4Header h{kOurMac, kPeerMac, -1, {10, 203, 0, 1}, {10, 203, 0, 2}, 1, 64};
  std::vector<uint8_t> request = hxk::testing::Ip4Frame(h, EchoRequest(0x4101));
  Send(port_, request);
  std::vector<uint8_t> reply = Await(port_, [&](const std::vector<uint8_t>& f) {
    size_t ip = hxk::testing::Ip4Offset(f);
    return ip == 14 && f.size() >= ip + 28 && f[ip + 9] == 1 && f[ip + 20] == 0 && f[ip + 24] == 0x41 &&
           f[ip + 25] == 0x01;
  });
  ASSERT_FALSE(reply.empty()) << "no echo reply";
  EXPECT_TRUE(std::equal(kOurMac.begin(), kOurMac.end(), reply.begin()));
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [src, f] : input_) EXPECT_NE(f, request) << "own frame read back";
  }
  EXPECT_EQ(backend->counters().tx, 1u);
  EXPECT_EQ(backend->counters().txErrors, 0u);

  // Disconnected, the port's reader stops: a reply that arrives later is
  // not input to anything.
  Switch::Get().DisconnectPort(port_);
  uint64_t rx = backend->counters().rx;
  hxk_PktList list;
  hxk_PktListInit(&list);
  hxk_PktListAppendPkt(&list, PacketFromBytes(hxk::testing::Ip4Frame(h, EchoRequest(0x4102))));
  backend->Write(port_, &list);
  // Not a wait: nothing may arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(backend->counters().rx, rx);
}

// Tagged frames keep their tag end to end, although the receiving kernel
// hands a packet socket the frame without it; untagged ones stay untagged.
TEST_F(PacketPortTest, VlanTagsSurviveTheWire) {
  std::string error;
  auto a = PacketPort::Open("pa", ns_->name(), &error);
  ASSERT_TRUE(a) << error;
  auto b = PacketPort::Open("pb", ns_->name(), &error);
  ASSERT_TRUE(b) << error;
  port_ = Switch::Get().ConnectPort(ps_, {"pa", true, a});
  hxk_PortID other = Switch::Get().ConnectPort(ps_, {"pb", true, b});
  for (int vlan : {7, 4094, -1}) {
    SCOPED_TRACE(vlan);
    Ip4Header h{kOurMac, kPeerMac, vlan, {10, 9, 0, 1}, {10, 9, 0, 2}, 17, 64};
    std::vector<uint8_t> sent = hxk::testing::UdpFrame(h, 5000, static_cast<uint16_t>(6000 + vlan), {});
    Send(port_, sent);
    std::vector<uint8_t> got = Await(other, [&](const std::vector<uint8_t>& f) {
      size_t ip = hxk::testing::Ip4Offset(f);
      return ip != 0 && f.size() >= ip + 24 && f[ip + 9] == 17 &&
             ((f[ip + 22] << 8) | f[ip + 23]) == 6000 + vlan;
    });
    EXPECT_EQ(got, sent);
  }
}

// A burst the receiving port's reader is late for (its switch holds it)
// waits in the socket: every frame arrives once the reader goes on.
TEST_F(PacketPortTest, ABurstTheReaderIsLateForIsKept) {
  std::string error;
  auto a = PacketPort::Open("pa", ns_->name(), &error);
  ASSERT_TRUE(a) << error;
  auto b = PacketPort::Open("pb", ns_->name(), &error);
  ASSERT_TRUE(b) << error;
  port_ = Switch::Get().ConnectPort(ps_, {"pa", true, a});
  hxk_PortID other = Switch::Get().ConnectPort(ps_, {"pb", true, b});
  constexpr int kFrames = 2000;
  Ip4Header h{kOurMac, kPeerMac, -1, {10, 9, 0, 1}, {10, 9, 0, 2}, 17, 64};
  const std::vector<uint8_t> frame = hxk::testing::UdpFrame(h, 5000, 7000, std::vector<uint8_t>(1400, 0x5a));
  {
    std::unique_lock<std::mutex> held(mu_);
    hxk_PktList list;
    hxk_PktListInit(&list);
    for (int i = 0; i < kFrames; ++i) hxk_PktListAppendPkt(&list, PacketFromBytes(frame));
    a->Write(port_, &list);
  }
  auto arrived = [&] {
    size_t n = 0;
    for (auto& [src, f] : input_) n += src == other && f == frame;
    return n;
  };
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, 10s, [&] { return arrived() == kFrames; });
  EXPECT_EQ(arrived(), size_t(kFrames));
  EXPECT_EQ(a->counters().txErrors, 0u);
}

TEST_F(PacketPortTest, OpenNamesWhatIsMissing) {
  struct Case {
    const char* ifname;
    std::string netns;
    const char* error;
  } cases[] = {{"nosuch0", ns_->name(), "interface nosuch0"},
               {"pa", "ozt-no-such-namespace", "network namespace ozt-no-such-namespace"}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(PacketPort::Open(c.ifname, c.netns, &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace hxk::net::testing
