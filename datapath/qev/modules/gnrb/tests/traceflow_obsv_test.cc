// Traced packets through the router while a traceflow session is open: the
// traceflow module's channel, read from the user side as its collector
// reads it, carries the router's observations: received on the in-LIF and
// forwarded from the egress LIF, or dropped with the reason, never answered
// with an ICMP error.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "common/testing/wait.h"
#include "gnrb_forward_fixture.h"
#include "hxk/clock.h"
#include "hxkuser/hxku.h"
#include "ozn_traceflow.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kRound[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr char kInstUuid[] = "11111111-2222-3333-4444-555555555555";
constexpr char kLif1Uuid[] = "aaaaaaaa-0000-1111-2222-333333333333";
constexpr char kLif2Uuid[] = "bbbbbbbb-0000-1111-2222-333333333333";
// The collector's message types and where the fields lie.
constexpr int kMsgLogicalForward = 6, kMsgLogicalReceive = 7, kMsgLogicalDrop = 8;

std::string Hex(const std::string& uuid) {
  std::string h;
  for (char c : uuid)
    if (c != '-') h += c;
  return h;
}

uint64_t Be(const Bytes& m, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | m[at + i];
  return v;
}

class TraceflowObsvTest : public ForwardTest {
 protected:
  void SetUp() override {
    instName_ = kInstUuid;
    lifName_[0] = kLif1Uuid;
    lifName_[1] = kLif2Uuid;
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    // The collector finds the traceflow channel under the host's root.
    ::setenv("HXK_ROOT", host().config().root.string().c_str(), 1);
    fd_ = hxku_socket(27, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    uint8_t addr[110] = {};
    const uint16_t family = 27;
    std::memcpy(addr, &family, 2);
    std::strcpy(reinterpret_cast<char*>(addr + 2), "traceflow_oznt_hxklink");
    ASSERT_EQ(hxku_connect(fd_, reinterpret_cast<sockaddr*>(addr), sizeof addr), 0);
    // A message it refuses: once logged, the module has taken this end.
    const uint8_t probe[4] = {0x00, 0x63, 0x00, 0x04};
    ASSERT_EQ(write(fd_, probe, sizeof probe), 4);
    ASSERT_TRUE(ozn::testing::Eventually([&] { return LogCount("Unsupported message type: 99") != 0; }, 20s, 10ms));
    const uint64_t ms = hxk_TimerMonotonicCounter() * 1000 / hxk_GetMonotonicCounterFrequency();
    traceflow_global_time = ms + 60000;
  }
  void TearDown() override {
    traceflow_global_time = 0;
    if (fd_ >= 0) hxku_close(fd_);
    ForwardTest::TearDown();
  }
  // A traced frame from vm1: its IP datagram ends with the round.
  void ToRouterTraced(Ip4 h) {
    h.payload = 8 + 16;
    Bytes f = Frame(h);
    std::memcpy(&f[f.size() - 16], kRound, 16);
    hxk_Pkt* p = nullptr;
    ASSERT_EQ(hxk_PktAlloc(static_cast<uint32_t>(f.size()), &p), HXK_OK);
    std::memcpy(hxk_PktFrameMappedPointerGet(p), f.data(), f.size());
    ASSERT_EQ(ozn_PktAttrSet(p, kTraceflowAttr, 0), HXK_OK);
    hxk_PktVlanIDSet(p, kVlan1);
    hxk_PktSrcPortIDSet(p, vmPort_[0]);
    hxk_PktList list;
    hxk_PktListInit(&list);
    hxk_PktListAppendPkt(&list, p);
    hxk_PortOutput(conn_->portId, &list, 1);
  }
  bool ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 5000) <= 0) return false;
      const ssize_t got = read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // The next observation; empty when none comes in time.
  Bytes Next() {
    Bytes m(4);
    if (!ReadFull(m.data(), 4)) return {};
    m.resize(Be(m, 2, 2));
    if (m.size() < 30 || !ReadFull(m.data() + 4, m.size() - 4)) return {};
    return m;
  }
  // Type, round, segment or reason, and the UUIDs as the collector sees them.
  std::string Describe(const Bytes& m) {
    if (m.empty()) return "none";
    const int type = static_cast<int>(Be(m, 0, 2));
    std::string s = std::to_string(type) + " " + ozn::testing::ToHex(m.data() + 4, 16);
    if (type == kMsgLogicalForward)
      s += " seg " + std::to_string(Be(m, 30, 4)) + " " + ozn::testing::ToHex(m.data() + 34, 16) + " " +
           ozn::testing::ToHex(m.data() + 66, 16);
    else if (type == kMsgLogicalReceive)
      s += " seg " + std::to_string(Be(m, 30, 4)) + " " + ozn::testing::ToHex(m.data() + 50, 16) + " " +
           ozn::testing::ToHex(m.data() + 66, 16);
    else if (type == kMsgLogicalDrop)
      s += " reason " + std::to_string(Be(m, 30, 2)) + " " + ozn::testing::ToHex(m.data() + 34, 16);
    return s;
  }

  int fd_ = -1;
};

TEST_F(TraceflowObsvTest, ATracedPacketIsReportedWhereTheRouterTakesItAndWhereItLeavesOrStops) {
  StaticNeighbour(l2_, "10.0.2.7", kVm2Mac);
  const std::string round = ozn::testing::ToHex(kRound, 16);
  const std::string received = "7 " + round + " seg 10 " + Hex(kInstUuid) + " " + Hex(kLif1Uuid);
  struct Case {
    const char* name;
    Ip4 h;
    std::vector<std::string> want;
  } cases[] = {
      {"routed", Ip4{}, {received, "6 " + round + " seg 20 " + Hex(kInstUuid) + " " + Hex(kLif2Uuid)}},
      {"TTL 1", With<Ip4>([](Ip4& h) { h.ttl = 1; }), {received, "8 " + round + " reason 3 " + Hex(kInstUuid)}},
      {"no route", With<Ip4>([](Ip4& h) { h.dst = A("192.0.2.1"); }),
       {received, "8 " + round + " reason 1 " + Hex(kInstUuid)}},
  };
  for (const Case& c : cases) {
    ToRouterTraced(c.h);
    for (const std::string& w : c.want) EXPECT_EQ(Describe(Next()), w) << c.name;
  }
  // Neither drop was answered: vm1 got no ICMP error.
  EXPECT_TRUE(FromRouter(0).empty());
  EXPECT_EQ(Await(1, 1).size(), 1u) << "the routed packet reached vm2";
}

}  // namespace
}  // namespace gnrbtest
