// The host's poll worlds, and the tap back end against the Linux stack of a
// namespace the test makes (root only, else skipped).
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "common/testing/netns.h"
#include "common/testing/wait.h"
#include "hxk/pcpu.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"
#include "platform/hxktest/frames.h"

namespace hxk::net::testing {
namespace {

using namespace std::chrono_literals;
using hxk::testing::Ip4Header;
using hxk::testing::Mac;

// Eight eventfds are registered with the poll worlds and written to in rounds. Each callback notes
// the PCPU it ran on, which shows that a descriptor stays on one PCPU, that the eight are spread
// evenly, and that callbacks stop after Remove.
TEST(PollWorldsTest, DescriptorsSpreadOverThePcpusAndStopWhenRemoved) {
  hxk::Host host;
  hxk::Host::Scope scope(host);
  PollWorlds& pw = PollWorlds::Of(host);
  std::mutex mu;
  std::map<int, std::set<unsigned>> pcpus;  // fd -> the PCPUs its callback ran on
  std::map<int, int> calls;
  std::vector<int> fds;
  std::vector<uint64_t> tokens;
  for (int i = 0; i < 8; ++i) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // The descriptor is captured by value because the loop variable is gone when the callback
    // runs. The maps are shared by callbacks on several PCPUs, hence the lock.
    tokens.push_back(pw.Add(fd, [&, fd] {
      uint64_t v;
      // A read returns the whole count and resets it to zero; the next one fails because the
      // descriptor is non-blocking, which ends the loop.
      while (::read(fd, &v, sizeof v) > 0) {
      }
      std::lock_guard<std::mutex> g(mu);
      pcpus[fd].insert(hxk_PCPUGet());
      ++calls[fd];
    }));
    // Zero is never a valid token.
    ASSERT_NE(tokens.back(), 0u);
  }
  auto kick = [&] {
    uint64_t one = 1;
    for (int fd : fds) ASSERT_EQ(::write(fd, &one, sizeof one), 8);
  };
  // Each round waits for every callback before writing again. An eventfd adds up its writes, so
  // two kicks in a row could be read as a single value of 2 and cause one call instead of two.
  for (int round = 1; round <= 3; ++round) {
    kick();
    ASSERT_TRUE(ozn::testing::Eventually([&] {
      std::lock_guard<std::mutex> g(mu);
      for (int fd : fds)
        if (calls[fd] < round) return false;
      return true;
    }));
  }
  std::map<unsigned, int> perPcpu;
  for (int i = 0; i < 8; ++i) {
    // At least three calls went into this set, so a size of 1 means the descriptor never moved.
    ASSERT_EQ(pcpus[fds[i]].size(), 1u) << "one descriptor, one PCPU";
    unsigned p = *pcpus[fds[i]].begin();
    EXPECT_EQ(p, pw.PcpuOf(tokens[i]));
    ++perPcpu[p];
  }
  // Eight descriptors over PCPUs 0 to 3 make two on each.
  EXPECT_EQ(perPcpu, (std::map<unsigned, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));

  for (uint64_t t : tokens) pw.Remove(t);
  int before;
  {
    std::lock_guard<std::mutex> g(mu);
    before = calls[fds[0]];
  }
  // The descriptors are still open and become readable again, so a registration left behind would
  // be noticed.
  kick();
  std::this_thread::sleep_for(50ms);  // a callback that still ran would show by now
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(calls[fds[0]], before);
  }
  // The test opened the descriptors and closes them itself, after their removal from the poll
  // worlds.
  for (int fd : fds) ::close(fd);
}

// Must match the permanent neighbour entry made in SetUp, since the stack addresses its replies to
// it.
const Mac kOurMac{0x02, 0, 0, 0, 0x77, 0x01};

// An ICMP echo request from 10.205.x.1 to 10.205.x.2, tagged when vlan >= 0.
std::vector<uint8_t> Echo(const Mac& dst, uint8_t net, int vlan, uint16_t seq) {
  // Type 8 and code 0 make an echo request. The checksum bytes must be zero while the sum is
  // computed, and the sequence number goes high byte first: 2 becomes 0, 2.
  std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x12, 0x34, uint8_t(seq >> 8), uint8_t(seq)};
  for (int i = 0; i < 32; ++i) icmp.push_back(uint8_t(i));
  uint16_t sum = hxk::testing::InetChecksum(icmp);
  icmp[2] = uint8_t(sum >> 8);
  icmp[3] = uint8_t(sum);
  Ip4Header h{kOurMac, dst, vlan, {10, 205, net, 1}, {10, 205, net, 2}, 1};
  return hxk::testing::Ip4Frame(h, icmp);
}

// Send pushes a frame out of the port into the tap, where the namespace's own network stack
// receives it. What the stack sends back is read from the tap and enters the portset, whose
// handler files it under mu_ and wakes AwaitReply.
class TapPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("tap", &why);
    if (!ns_) GTEST_SKIP() << why;
    tap_ = TapPort::Open("tp0", ns_->name(), &why);
    ASSERT_NE(tap_, nullptr) << why;
    ASSERT_TRUE(ns_->Ip({"link", "set", "tp0", "address", "02:00:00:00:77:02", "up"}));
    ASSERT_TRUE(ns_->Ip({"addr", "add", "10.205.0.2/24", "dev", "tp0"}));
    ASSERT_TRUE(ns_->Ip({"neigh", "add", "10.205.0.1", "lladdr", "02:00:00:00:77:01", "dev", "tp0", "nud",
                         "permanent"}));
    scope_ = std::make_unique<hxk::Host::Scope>(host_);
    // Frames are kept by source port, and those from the tap's port also go to input_. The handler
    // owns the packets it pops and has to release them. It runs under mu_, so a test that holds
    // that lock stalls delivery.
    ps_ = Switch::Get().CreatePortset("tap", [this](hxk_PortID src, hxk_PktList* list) {
      std::lock_guard<std::mutex> g(mu_);
      while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
        if (src == port_) input_.push_back(PacketBytes(p));
        bySource_[src].push_back(PacketBytes(p));
        hxk_PktRelease(p);
      }
      cv_.notify_all();
    });
    PortOptions o{"vm1.eth0", false, tap_};
    port_ = Switch::Get().ConnectPort(ps_, o);
    ASSERT_NE(port_, HXK_PORT_INVALID);
  }
  // The switch is reset while the host scope is still in force, then the tap and the scope go. The
  // live packet count comes last, so that a packet still held by either shows up as a leak.
  void TearDown() override {
    Switch::Get().Reset();
    tap_.reset();
    scope_.reset();
    EXPECT_EQ(Stats().live_packets.load(), 0);
  }
  // Nothing is released after the output, so the call has to take the packet over; one left behind
  // would show in TearDown's count.
  void Send(const std::vector<uint8_t>& frame) {
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, PacketFromBytes(frame));
    ASSERT_EQ(hxk_PortOutput(port_, &list, 1), HXK_OK);
  }
  // An echo reply from 10.205.net.2 with this sequence number, within 5 s.
  std::vector<uint8_t> AwaitReply(uint8_t net, uint16_t seq) {
    std::unique_lock<std::mutex> lk(mu_);
    std::vector<uint8_t> found;
    // Every wake-up rescans input_ from the start, so a reply that came before the call is found
    // too. On timeout the result is empty.
    cv_.wait_for(lk, 5s, [&] {
      for (auto& f : input_) {
        size_t ip = hxk::testing::Ip4Offset(f);
        // Offset 0 means no IPv4 header was found. The 28 bytes are a 20-byte IP header plus 8 of
        // ICMP; byte 9 is the protocol, 1 for ICMP, and byte 14 the third octet of the source
        // address.
        if (ip == 0 || f.size() < ip + 28 || f[ip + 9] != 1 || f[ip + 14] != net) continue;
        const uint8_t* icmp = &f[ip + 20];
        // Type 0 is an echo reply; bytes 6 and 7 hold the sequence number, high byte first.
        if (icmp[0] == 0 && icmp[6] == uint8_t(seq >> 8) && icmp[7] == uint8_t(seq)) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  hxk::Host host_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  std::shared_ptr<TapPort> tap_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> input_;
  std::map<hxk_PortID, std::vector<std::vector<uint8_t>>> bySource_;
};

// What the VM sends while the tap's reader is late for it (its switch
// holds it) waits in the tap's ring: every frame arrives once it goes on.
TEST_F(TapPortTest, ABurstTheReaderIsLateForIsKept) {
  constexpr int kFrames = 4000;
  Ip4Header h{{0x02, 0, 0, 0, 0x77, 0x02}, kOurMac, -1, {10, 205, 0, 2}, {10, 205, 0, 1}, 17, 64};
  const std::vector<uint8_t> frame = hxk::testing::UdpFrame(h, 5000, 7000, std::vector<uint8_t>(1000, 0x5a));
  std::string why;
  int sent = 0;
  {
    // The portset's handler needs this lock, so the reader is stuck at its first delivery while
    // the burst is sent.
    std::unique_lock<std::mutex> held(mu_);
    // Runs inside the namespace because tp0 and its index exist there. If the socket can't be
    // opened or bound, sent stays 0 and the check after the block fails.
    ASSERT_TRUE(ns_->RunInside(
        [&] {
          int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
          sockaddr_ll sll{};
          sll.sll_family = AF_PACKET;
          sll.sll_ifindex = static_cast<int>(::if_nametoindex("tp0"));
          if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return;
          for (int i = 0; i < kFrames; ++i) sent += ::send(s, frame.data(), frame.size(), 0) == ssize_t(frame.size());
          ::close(s);
        },
        &why))
        << why;
  }
  // Tells frames the socket never accepted apart from frames lost in the tap.
  ASSERT_EQ(sent, kFrames);
  // Compares whole frames, since the stack may send traffic of its own through the tap. Call it
  // with mu_ held.
  auto arrived = [&] { return size_t(std::count(input_.begin(), input_.end(), frame)); };
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, 10s, [&] { return arrived() == kFrames; });
  EXPECT_EQ(arrived(), size_t(kFrames));
}

TEST_F(TapPortTest, TheVmAnswersThroughTheTapAndTagsStayInTheFrame) {
  const Mac vm{0x02, 0, 0, 0, 0x77, 0x02};
  EXPECT_GE(tap_->pcpu(), 0);
  Send(Echo(vm, 0, -1, 1));
  std::vector<uint8_t> r = AwaitReply(0, 1);
  ASSERT_FALSE(r.empty()) << "no echo reply";
  // Two MAC addresses and the type make 6 + 6 + 2 = 14 bytes; a VLAN tag would move the IP header
  // to 18.
  EXPECT_EQ(hxk::testing::Ip4Offset(r), 14u) << "untagged";

  // The VM's side watched with a packet socket: a tagged frame crosses the
  // tap with its tag as bytes, both ways.
  std::string why;
  auto probe = PacketPort::Open("tp0", ns_->name(), &why);
  ASSERT_NE(probe, nullptr) << why;
  hxk_PortID probePort = Switch::Get().ConnectPort(ps_, PortOptions{"probe", false, probe});
  std::vector<uint8_t> tagged = Echo(vm, 7, 7, 2);
  // Whole frames are compared, so a tag that was stripped or changed on the way means no match.
  auto seen = [&](hxk_PortID src, const std::vector<uint8_t>& f) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& x : bySource_[src])
      if (x == f) return true;
    return false;
  };
  // Each try sends another copy and looks at once; one that arrives late is found on a later try,
  // and duplicates do no harm.
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    Send(tagged);
    return seen(probePort, tagged);
  }));
  std::vector<uint8_t> back = Echo(kOurMac, 7, 7, 3);
  // The opposite direction: sent out through the probe, the frame leaves tp0 and must come in on
  // the tap's port.
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, PacketFromBytes(back));
    hxk_PortOutput(probePort, &list, 1);
    return seen(port_, back);
  }));
  // At least the echo reply and the tagged frame; other traffic of the stack may add to it.
  EXPECT_GE(tap_->counters().rx, 2u);
  EXPECT_EQ(tap_->counters().txErrors, 0u);
}

TEST(TapPortOpenTest, BadNamesAndNamespacesAreRefused) {
  std::string why;
  EXPECT_EQ(TapPort::Open("", "", &why), nullptr);
  // At 19 characters the name is over the limit of 15, which the message must state.
  EXPECT_EQ(TapPort::Open("a-name-far-too-long", "", &why), nullptr);
  EXPECT_NE(why.find("1 to 15"), std::string::npos) << why;
  EXPECT_EQ(TapPort::Open("tq0", "ozt-no-such-namespace", &why), nullptr);
  EXPECT_NE(why.find("ozt-no-such-namespace"), std::string::npos) << why;
}

}  // namespace
}  // namespace hxk::net::testing
