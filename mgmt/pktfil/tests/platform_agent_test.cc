// The library as an agent of the framework's own server in a host: a vNIC's
// frames reach a filter hosted here through the framework's ring device and
// go back on through it.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "common/testing/wait.h"
#include "hxk/pkt_host.h"
#include "hxk/pktfil_host.h"
#include "hxkuser/hxku.h"
#include "hxk/pktfil_agents.h"
#include "hxk/port_host.h"
#include "mgmt/pktfil/channel.h"
#include "mgmt/pktfil/shm_ring.h"
#include "mgmt/pktfil/tests/framework_peer.h"
#include "platform/hxktest/host_fixture.h"

namespace pktfil {
namespace {

using namespace std::chrono_literals;
using hxk::net::Switch;
using ozn::testing::Eventually;

constexpr char kAgent[] = "ring-agent";

class PlatformAgentTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ::setenv("HXK_ROOT", root().c_str(), 1);
    ps_ = Switch::Get().CreatePortset("ps0", [this](hxk_PortID, hxk_PktList* l) {
      switched_ += hxk_PktListGetCount(l);
      hxk_PktListReleaseAllPkts(l);
    });
    testing::Agent() = testing::AgentLog{};
  }
  void TearDown() override {
    if (dev_ != nullptr) Pktfil_Cleanup();
    server_.reset();
    Switch::Get().Reset();
    HostFixture::TearDown();
  }
  void Serve(hxk::pktfil::AgentServerConfig cfg) {
    cfg.gricomPort = 0;
    cfg.tcpAddress = "127.0.0.1";
    cfg.klibDevice.clear();
    std::string error;
    server_ = hxk::pktfil::AgentServer::Start(host(), cfg, &error);
    ASSERT_TRUE(server_) << error;
  }
  // The library registered over TCP with ring device 0.
  void Register() {
    env_ = testing::LibraryEnv(
        {{"PKTFILLIB_IP_ADDR", "127.0.0.1"}, {"PKTFILLIB_PORT", std::to_string(server_->tcpPort())}});
    ASSERT_EQ(Pktfil_Init(kAgent, testing::AgentCallbacks(), 2), PKTFIL_OK);
    Pktfil_g.transport = PKTFIL_TRANSPORT_TCP;
    const Pktfil_DevRequest asked{1, 0};
    ASSERT_EQ(Pktfil_InitDev(&asked, &dev_), PKTFIL_OK);
    ASSERT_TRUE(Eventually([&] { return server_->agents() == std::vector<std::string>{kAgent}; }));
  }
  // A platform call that waits on the library, made while it is driven here.
  template <typename Fn>
  auto WhileServing(Fn fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    EXPECT_TRUE(testing::Pump(dev_, [&] { return done.wait_for(0s) == std::future_status::ready; }, 15s));
    return done.get();
  }
  // A filtered vNIC; the filter's id once the library made it.
  uint32_t FilteredVnic() {
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, "42 1a", 2};
    o.pktfil.push_back({kAgent, 0, 0, {{"mode", "strict"}}});
    // The connect waits for the library's answer, which this thread gives.
    vnic_ = WhileServing([&] { return Switch::Get().ConnectPort(ps_, std::move(o)); });
    EXPECT_EQ(server_->filters().size(), 1u);
    auto f = server_->filters();
    return f.empty() ? 0 : f[0].id;
  }
  // The frames delivered to the filter, each 60 bytes, injected towards the
  // switch; back once the switch had them all.
  void SendBackToSwitch(uint32_t id) {
    PktfilFilter* f = FindFilter(dev_, id);
    ASSERT_NE(f, nullptr);
    const uint32_t want = switched_ + uint32_t(testing::Agent().packets.size());
    for (Pktfil_Pkt* p : testing::Agent().packets) {
      EXPECT_EQ(Pktfil_GetPktLen(p), 60u);
      ASSERT_EQ(Pktfil_SendPkt(f, p, hxk::pktfil::kCodeToSwitch, dev_), PKTFIL_OK);
    }
    testing::Agent().packets.clear();
    ASSERT_TRUE(testing::Pump(dev_, [&] { return switched_ == want; }));
  }
  void FromVnic(uint8_t mark) {
    std::vector<uint8_t> frame(60, 0);
    frame[12] = 0x08;
    frame[14] = mark;
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    hxk_PortInput(vnic_, &l);
  }

  std::unique_ptr<hxk::pktfil::AgentServer> server_;
  std::unique_ptr<testing::ScopedEnv> env_;
  PktfilDevice* dev_ = nullptr;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vnic_ = 0;
  std::atomic<uint32_t> switched_{0};
};

// A device set for 4-byte descriptors refuses the format query, so the
// library takes the fixed layout, fills its cache a page at a time and ties
// the ring to its registration with its token frame. Frames then go both
// ways through the ring and never over the stream.
TEST_F(PlatformAgentTest, FourByteRingCarriesFramesBothWays) {
  hxk::pktfil::AgentServerConfig cfg;
  cfg.shmFormat = hxk::pktfil::AgentServerConfig::ShmFormat::kFourByte;
  Serve(cfg);
  Register();
  KerlanShmRing& ring = dev_->ring;
  EXPECT_EQ(ring.format8, 0u);
  EXPECT_EQ(dev_->connectable, 0u);
  EXPECT_EQ(ring.rxSize, 500);
  EXPECT_EQ(ring.txSize, 500);
  EXPECT_EQ(ring.rxRing, ring.ctlBase);
  EXPECT_EQ(ring.txRing, ring.ctlBase + 2000);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ring.rxUserIdx), ring.ctlBase + 4000);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ring.errorWord), ring.ctlBase + 4040);
  // 100 pages taken, the token frame's back with the framework already.
  EXPECT_EQ(ring.cacheCount, 99u);
  ASSERT_TRUE(Eventually([&] { return server_->HasToken(kAgent); }));

  const uint32_t id = FilteredVnic();
  ASSERT_NE(id, 0u);
  for (uint8_t mark : {'a', 'b', 'c'}) FromVnic(mark);
  ASSERT_TRUE(testing::Pump(dev_, [] { return testing::Agent().packets.size() == 3; }));
  EXPECT_EQ(server_->counters().delivered, 3u);
  // Each a 4-byte descriptor the library read: page, length, end of packet.
  const uint32_t first = reinterpret_cast<const uint32_t*>(ring.rxRing)[0];
  EXPECT_EQ((first >> 16) & 0x1fff, 14 + sizeof(PktfilPktHdr) + 60);
  EXPECT_TRUE(first & (1u << 30));
  EXPECT_FALSE(first & (1u << 29)) << "handed back";
  EXPECT_EQ(*ring.rxUserIdx, 3);

  ASSERT_NO_FATAL_FAILURE(SendBackToSwitch(id));
  EXPECT_EQ(server_->counters().injected, 3u);
  EXPECT_EQ(*ring.txKernelIdx, 4) << "the token and three frames";
  // The pages came back to the framework as it consumed them.
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(ring.txRing)[1] & (1u << 29), 0u);
}

// A device with 8-byte descriptors but no connect answers its format query
// with 1: the library registers without the direct-ring request and binds
// the ring with its token frame, taking its pages by reservation. Frames
// then go both ways through the ring.
TEST_F(PlatformAgentTest, TokenBoundRingCarriesFramesBothWays) {
  hxk::pktfil::AgentServerConfig cfg;
  cfg.shmFormat = hxk::pktfil::AgentServerConfig::ShmFormat::kTokenBound;
  Serve(cfg);
  Register();
  KerlanShmRing& ring = dev_->ring;
  EXPECT_EQ(ring.format8, 1u);
  EXPECT_EQ(dev_->connectable, 0u);
  EXPECT_EQ(dev_->gricomId, -1) << "none asked for";
  EXPECT_EQ(ring.rxSize, 256);
  // One reservation of 100, one page of it gone with the token.
  EXPECT_EQ(ring.cacheCount, 99u);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(ring.ctlBase + 84), 1u) << "the token, posted";
  ASSERT_TRUE(Eventually([&] { return server_->HasToken(kAgent); }));

  const uint32_t id = FilteredVnic();
  ASSERT_NE(id, 0u);
  for (uint8_t mark : {'a', 'b'}) FromVnic(mark);
  ASSERT_TRUE(testing::Pump(dev_, [] { return testing::Agent().packets.size() == 2; }));
  EXPECT_EQ(server_->counters().delivered, 2u);
  EXPECT_EQ(*ring.rxUserIdx, 2) << "through the ring, not the stream";
  ASSERT_NO_FATAL_FAILURE(SendBackToSwitch(id));
  EXPECT_EQ(server_->counters().injected, 2u);
  EXPECT_EQ(*ring.txKernelIdx, 3) << "the token and two frames";
}

// The rx threshold as the library sets it while it drains: with the switch
// on, frames arriving wake the reader only once more than the threshold wait;
// with it off, each one does.
TEST_F(PlatformAgentTest, RxThresholdDampsWakeUps) {
  Serve({});
  Register();
  ASSERT_EQ(dev_->connectable, 1u);
  ASSERT_NE(FilteredVnic(), 0u);
  KerlanShmRing& ring = dev_->ring;
  auto woken = [&](int ms) {
    pollfd p{dev_->shmFd, POLLIN, 0};
    const bool in = ::poll(&p, 1, ms) == 1;
    uint32_t events = 0;
    hxku_poll(dev_->shmFd, &events);  // takes the wake-up
    return in;
  };
  woken(0);

  kerlan_shm_set_rx_threshold(&ring, 2, 1);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(ring.ctlBase + 76), 2u);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(ring.ctlBase + 80), 1u);
  FromVnic('a');
  FromVnic('b');
  EXPECT_EQ(*ring.rxKernelCnt, 2u);
  EXPECT_FALSE(woken(100)) << "two waiting, threshold 2";
  FromVnic('c');
  EXPECT_TRUE(woken(2000)) << "the third passes it";

  // Taken by the reader, the count starts again from what still waits.
  KerlanShmFragList list{};
  ASSERT_EQ(kerlan_shm_recvpkt(&ring, &list), 0);
  kerlan_shm_freepkt(&ring, &list);
  FromVnic('d');
  EXPECT_TRUE(woken(2000)) << "three waiting";
  for (int i = 0; i < 3; ++i) {
    list.count = 0;
    ASSERT_EQ(kerlan_shm_recvpkt(&ring, &list), 0);
    kerlan_shm_freepkt(&ring, &list);
  }
  FromVnic('e');
  EXPECT_FALSE(woken(100)) << "one waiting";

  kerlan_shm_set_rx_threshold(&ring, 0, 0);
  FromVnic('f');
  EXPECT_TRUE(woken(2000));
  EXPECT_EQ(server_->counters().delivered, 6u);
}

// Once a frame came and went, the idle device leaves its caller's select
// asleep: the ring's wake-up is taken with the frame, not left to make the
// descriptor readable for ever. A frame after the quiet second still wakes it.
TEST_F(PlatformAgentTest, IdleRingLetsTheLoopSleep) {
  Serve({});
  Register();
  ASSERT_NE(FilteredVnic(), 0u);
  FromVnic('a');
  ASSERT_TRUE(testing::Pump(dev_, [] { return testing::Agent().packets.size() == 1; }));

  int ringEvents = 0, rounds = 0;
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int maxFd = Pktfil_AddReadyReadFdset(&r, -1, dev_);
    maxFd = Pktfil_AddReadyWriteFdset(&w, maxFd, dev_);
    int wait = 0;
    Pktfil_GetTimeoutMS(100, dev_, &wait);
    timeval tv{0, std::max(wait, 1) * 1000};
    if (::select(maxFd + 1, &r, &w, nullptr, &tv) <= 0) {
      FD_ZERO(&r);
      FD_ZERO(&w);
    }
    ringEvents += FD_ISSET(dev_->shmFd, &r) ? 1 : 0;
    Pktfil_ProcessSelectEvent(&r, &w, 0, 0, dev_);
    ++rounds;
  }
  // The wake-up of the frame may still be there once; an echo or two may
  // pass on the stream; every other round is a 100 ms time-out.
  EXPECT_LE(ringEvents, 1);
  EXPECT_LE(rounds, 20);

  FromVnic('b');
  ASSERT_TRUE(testing::Pump(dev_, [] { return testing::Agent().packets.size() == 2; }, 2s));
  EXPECT_EQ(server_->counters().delivered, 2u);
  for (Pktfil_Pkt* p : testing::Agent().packets) Pktfil_FreePkt(p);
  testing::Agent().packets.clear();
}

// What the platform calls of a filter beyond its packets, through the server
// and the library to the filter hosted here: its configuration changed, and
// its state carried over a migration of its vNIC to another port.
TEST_F(PlatformAgentTest, ConfigurationAndStateReachTheHostedFilter) {
  Serve({});
  Register();
  const uint32_t id = FilteredVnic();
  ASSERT_NE(id, 0u);
  PktfilFilter* f = FindFilter(dev_, id);
  ASSERT_NE(f, nullptr);
  char param[256];
  ASSERT_EQ(Pktfil_GetConfigParameter(f, 0, param, sizeof param), PKTFIL_OK);
  EXPECT_STREQ(param, "strict") << "made with the port's parameters";
  EXPECT_EQ(Pktfil_GetConfigParameter(f, 1, param, sizeof param), 3u) << "none there";

  testing::Agent().events.clear();
  ASSERT_EQ(hxk::net::PktfilReconfigureFilter(kAgent, vnic_, 1, {{"mode", "loose"}, {"log", "on"}}), HXK_OK);
  ASSERT_TRUE(testing::Pump(dev_, [] { return !testing::Agent().events.empty(); }));
  EXPECT_EQ(testing::Joined(testing::Agent().events), "config " + std::to_string(id));
  ASSERT_EQ(Pktfil_GetConfigParameter(f, 0, param, sizeof param), PKTFIL_OK);
  EXPECT_STREQ(param, "loose");
  ASSERT_EQ(Pktfil_GetConfigParameter(f, 1, param, sizeof param), PKTFIL_OK);
  EXPECT_STREQ(param, "on");
  uint32_t policy = 0;
  ASSERT_EQ(Pktfil_GetFailurePolicy(f, &policy), PKTFIL_OK);
  EXPECT_EQ(policy, 1u);
  EXPECT_EQ(hxk::net::PktfilReconfigureFilter("someone-else", vnic_, 0, {}), HXK_NOT_FOUND);

  // The vNIC moves: its filter's state is saved, the old port goes, the new
  // one is filtered afresh and handed the state.
  hxk_Portset* other = Switch::Get().CreatePortset("ps1", [](hxk_PortID, hxk_PktList* l) { hxk_PktListReleaseAllPkts(l); });
  testing::Agent().events.clear();
  testing::Agent().stateLength = 9;
  testing::Agent().state = "conntrack";
  const auto saved = WhileServing([&] { return hxk::net::PktfilSavePortStates(vnic_); });
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].agent, kAgent);
  EXPECT_EQ(std::string(saved[0].state.begin(), saved[0].state.end()), "conntrack");
  WhileServing([&] { Switch::Get().DisconnectPort(vnic_); });
  hxk::net::PktfilExpectRestore("42 1a", 2, true);
  hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, "42 1a", 2};
  o.pktfil.push_back({kAgent, 0, 0});
  const hxk_PortID moved = WhileServing([&] { return Switch::Get().ConnectPort(other, std::move(o)); });
  hxk::net::PktfilExpectRestore("42 1a", 2, false);
  ASSERT_EQ(server_->filters().size(), 1u);
  const uint32_t newId = server_->filters()[0].id;
  EXPECT_EQ(WhileServing([&] { return hxk::net::PktfilRestorePortStates(moved, saved); }), HXK_OK);
  const std::string was = std::to_string(id), now = std::to_string(newId);
  EXPECT_EQ(testing::Joined(testing::Agent().events), "state length " + was + "; save " + was + " room 9; destroy " +
                                                          was + "; create " + now + " vm1.eth0." + kAgent + "; restore " + now +
                                                          " conntrack");
}

}  // namespace
}  // namespace pktfil
