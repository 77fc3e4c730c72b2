// The router's control-plane channel with the module loaded: a peer opens
// "ozn_gnrb_hxklink" as the configuration agent does and sends golden
// messages; the device shows what they made, its pollers hear of LIF
// changes, and commands 7 and 8 switch the channel and set an instance's
// control-plane address.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "gnl2_fixture.h"
#include "gnrb_channel_peer.h"
#include "gnrb_request.h"
#include "hxk/chardev.h"
#include "hxk/gns.h"
#include "hxk/hxklink.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ioctl_call.h"
#include "ozn_gnrb.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
using Reply = ozn::testing::IoctlReply;
constexpr auto Call = ozn::testing::IoctlCall;

std::vector<uint8_t> Le32(uint32_t v) {
  std::vector<uint8_t> r(4);
  std::memcpy(r.data(), &v, 4);
  return r;
}

class GnrbChannelTest : public gnl2test::Gnl2Test {
 protected:
  void SetUp() override {
    Gnl2Test::SetUp();
    if (HasFatalFailure()) return;
    Load("ozn_gnrb");
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    fd_ = hxku_open("/dev/" GNR_DEVICE_NAME, 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) hxku_close(fd_);
    scope_.reset();
    Gnl2Test::TearDown();
  }
  Reply Do(uint32_t cmd, const std::vector<uint8_t>& in, uint32_t outLen = 0) { return Call(fd_, cmd, in, outLen); }
  // Instance "blue" as the device shows it, or a record of zeros.
  GnrInstanceRecord Blue() {
    Reply r = Do(1, Request("blue"), sizeof(GnrInstanceRecord));
    GnrInstanceRecord rec{};
    if (r.status == 0) std::memcpy(&rec, r.out.data(), sizeof rec);
    return rec;
  }
  bool Polled() {
    uint32_t ev = 0;
    return hxku_poll(fd_, &ev) == 0 && (ev & HXK_POLL_IN);
  }
  std::unique_ptr<hxk::Host::Scope> scope_;
  int fd_ = -1;
};

TEST_F(GnrbChannelTest, AgentMessagesBuildTheRouter) {
  // The router's port on a switch, for the LIF.
  const std::string sw = "50 12 34 56 78 9a bc de-f0 12 34 56 78 9a bc de";
  hxk::net::PortsetOptions o;
  o.name = "dvs1";
  o.gnsId = sw;
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
  ASSERT_NE(ps, nullptr);
  ASSERT_EQ(hxk_GNSAddZVPort(sw.c_str(), "rtr-port-1"), HXK_OK);
  ASSERT_EQ(Do(15, Request().Text(GNR_REQ_CONN_SWITCH_ID, sw).Text(GNR_REQ_CONN_PORT_ID, "rtr-port-1")).status, 0u);

  Peer agent;
  ASSERT_TRUE(agent.Connect());
  Polled();  // what start-up left
  ASSERT_TRUE(agent.Send(kInstanceAddBlue));
  ASSERT_TRUE(ozn::testing::Eventually([&] { return Blue().id == 0x1001; }, 10s, 10ms));
  ASSERT_TRUE(agent.Send(kLifAddA));
  ASSERT_TRUE(agent.Send(kRouteAddTwo));
  ASSERT_TRUE(ozn::testing::Eventually([&] { return Blue().routes == 3; }, 10s, 10ms))
      << "the LIF's connected route and the two sent";
  EXPECT_EQ(Blue().lifs, 1u);
  EXPECT_TRUE(Polled()) << "the LIF change woke the device's pollers";

  // Command 8 sets the address the channel's link-up sets.
  const uint32_t cp = inet_addr("192.168.0.33");
  EXPECT_EQ(Do(8, Request("blue").U32(GNR_REQ_CP_ADDR, cp)).status, 0u);
  EXPECT_EQ(Blue().cpIp, cp);
  EXPECT_EQ(Do(8, Request("nobody").U32(GNR_REQ_CP_ADDR, cp)).status, uint32_t(HXK_NOT_FOUND));

  // Command 7 takes the channel down and up again.
  ASSERT_EQ(Do(7, Le32(0)).status, 0u);
  Peer late;
  EXPECT_FALSE(late.Connect());
  EXPECT_EQ(Do(7, Le32(0)).status, 0u) << "already down";
  ASSERT_EQ(Do(7, Le32(1)).status, 0u);
  ASSERT_TRUE(late.Connect());
  ASSERT_TRUE(late.Send(kInstanceDelBlue));
  EXPECT_TRUE(
      ozn::testing::Eventually([&] { return Do(1, Request("blue"), 4096).status == HXK_NOT_FOUND; }, 10s, 10ms));

  EXPECT_EQ(Do(16, Request().Text(GNR_REQ_CONN_SWITCH_ID, sw)).status, 0u);
  hxk::net::Switch::Get().DestroyPortset(ps);
}

// A route's entry length byte keeps only the low 8 bits past 255: the
// module counts the next hops instead, so all eight gateways are taken
// and four removed at once; a next-hop change of an IPv4 route carries a
// 4-byte destination.
TEST_F(GnrbChannelTest, ARouteOfEightGatewaysAndAChangeOfItsNextHops) {
  // The gateways' subnet on a LIF, as in AgentMessagesBuildTheRouter.
  const std::string sw = "50 12 34 56 78 9a bc de-f0 12 34 56 78 9a bc de";
  hxk::net::PortsetOptions o;
  o.name = "dvs1";
  o.gnsId = sw;
  hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
  ASSERT_NE(ps, nullptr);
  ASSERT_EQ(hxk_GNSAddZVPort(sw.c_str(), "rtr-port-1"), HXK_OK);
  ASSERT_EQ(Do(15, Request().Text(GNR_REQ_CONN_SWITCH_ID, sw).Text(GNR_REQ_CONN_PORT_ID, "rtr-port-1")).status, 0u);
  Peer agent;
  ASSERT_TRUE(agent.Connect());
  ASSERT_TRUE(agent.Send(kInstanceAddBlue));
  ASSERT_TRUE(ozn::testing::Eventually([&] { return Blue().id == 0x1001; }, 10s, 10ms));
  ASSERT_TRUE(agent.Send(kLifAddA));
  auto gateways = [&] {
    std::vector<uint32_t> out;
    Reply r = Do(35, Request("blue").U32(GNR_REQ_ROUTE_DEST, inet_addr("10.2.0.0")).U32(GNR_REQ_ROUTE_MASK, 16),
                 sizeof(GnrRouteRecord));
    if (r.status != 0 || r.out.size() < sizeof(GnrRouteRecord)) return out;
    GnrRouteRecord route;
    std::memcpy(&route, r.out.data(), sizeof route);
    for (uint32_t i = 0; i < route.hopCount && i < GNR_ROUTE_HOPS; ++i) out.push_back(ntohl(route.hop[i].gateway));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto upTo = [](uint32_t last) {
    std::vector<uint32_t> out;
    for (uint32_t n = 1; n <= last; ++n) out.push_back(0x0a00010au + n);
    return out;
  };
  ASSERT_TRUE(agent.Send(kRouteAddEightGateways));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return gateways() == upTo(8); }, 10s, 10ms));
  ASSERT_TRUE(agent.Send(kRouteNhDelTwo));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return gateways() == upTo(6); }, 10s, 10ms));
  ASSERT_TRUE(agent.Send(kRouteNhDelFour));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return gateways() == upTo(2); }, 10s, 10ms));
  ASSERT_TRUE(agent.Send(kInstanceDelBlue));
  EXPECT_TRUE(
      ozn::testing::Eventually([&] { return Do(1, Request("blue"), 4096).status == HXK_NOT_FOUND; }, 10s, 10ms));
  EXPECT_EQ(Do(16, Request().Text(GNR_REQ_CONN_SWITCH_ID, sw)).status, 0u);
  hxk::net::Switch::Get().DestroyPortset(ps);
}

}  // namespace
}  // namespace gnrbtest
