// The routing socket, the default gateway and the interface helpers, with
// the rest of the module stood in for: the parser against a table of
// messages (hostile lengths among them), then the real netstack of a
// namespace the test makes, whose default route leads to a router
// namespace that answers ARP.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/wait.h"
#include "hxk/netstack_host.h"
#include "platform/hxktest/host_fixture.h"
#include "rtsock_standins.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Ip(const char* text) { return inet_addr(text); }

std::string Mac(const uint8_t* m) {
  char s[18];
  std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}
std::string GatewayMac() {
  uint8_t m[6];
  GNL2_LoadDefaultGWMAC(m);
  return Mac(m);
}

// A message: `header` bytes (length, version 5, type), then addresses.
struct Msg {
  Bytes b;
  Msg(size_t header, uint8_t type) : b(header, 0) {
    b[2] = 5;
    b[3] = type;
  }
  Msg& U32(size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
    return *this;
  }
  Msg& U16(size_t at, uint16_t v) {
    std::memcpy(&b[at], &v, 2);
    return *this;
  }
  Msg& Byte(size_t at, uint8_t v) {
    b[at] = v;
    return *this;
  }
  // {len 16, family, port 0, addr}
  Msg& Inet(uint32_t addr, uint8_t family = 2) {
    Bytes sa(16, 0);
    sa[0] = 16;
    sa[1] = family;
    std::memcpy(&sa[4], &addr, 4);
    b.insert(b.end(), sa.begin(), sa.end());
    return *this;
  }
  // A link-layer address: a name (24 bytes) or a MAC of alen bytes (16).
  Msg& Link(uint16_t index, const char* name, const Bytes& mac = {}, uint8_t family = 18) {
    Bytes sa(name ? 24 : 16, 0);
    sa[0] = static_cast<uint8_t>(sa.size());
    sa[1] = family;
    std::memcpy(&sa[2], &index, 2);
    if (name) {
      sa[5] = static_cast<uint8_t>(std::strlen(name));
      std::memcpy(&sa[8], name, std::strlen(name));
    } else {
      sa[6] = static_cast<uint8_t>(mac.size());
      std::memcpy(&sa[8], mac.data(), mac.size());
    }
    b.insert(b.end(), sa.begin(), sa.end());
    return *this;
  }
  // The length field as it stands: the whole, or what the case claims.
  Bytes Done(int claimed = -1) {
    U16(0, static_cast<uint16_t>(claimed < 0 ? b.size() : claimed));
    return b;
  }
};

const Bytes kRouterMac = {0x02, 0, 0, 0x77, 0, 0x01};

Bytes Route(uint8_t type, uint32_t dst, uint32_t gw, uint8_t gwFamily = 2, uint8_t dstFamily = 2) {
  return Msg(152, type).U32(12, 3).Inet(dst, dstFamily).Inet(gw, gwFamily).Done();
}
Bytes AddrAdded(uint8_t ifpFamily = 18) {
  return Msg(20, 12).U32(4, 0x4 | 0x10 | 0x20).Inet(Ip("255.255.255.0")).Link(7, "vmk0", {}, ifpFamily)
      .Inet(Ip("10.1.1.5")).Done();
}
Bytes LinkChange(uint32_t ip, const Bytes& mac, uint32_t mask = 3, uint8_t sub = 1) {
  return Msg(24, 19).U16(4, 3).U32(12, mask).Byte(20, sub).Inet(ip).Link(3, nullptr, mac).Done();
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RouteMessageTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    fake::MakeModuleLock();
    Clear();
  }
  void Clear() {
    fake::Reset();
    gnl2GatewayIP = 0;
    GNL2_GatewayCleanup();
    fake::timerPending = false;
  }
  void TearDown() override {
    GNL2_GatewayCleanup();
    fake::DropModuleLock();
    HostFixture::TearDown();
  }
};

struct Case {
  const char* name;
  Bytes buffer;
  const char* gatewayBefore;
  const char* gatewayAfter;
  std::vector<uint32_t> ifUpdates;
  const char* mac;  // the gateway MAC afterwards
  const char* log;  // a line expected, "" for a silent message
};

TEST_F(RouteMessageTest, MessagesFromATable) {
  const char* kGw = "10.9.9.9";
  const char* kBcast = "ff:ff:ff:ff:ff:ff";
  const char* kRouter = "02:00:00:77:00:01";
  const Case cases[] = {
      {"route added", Route(1, 0, Ip("10.1.1.1")), "0.0.0.0", "10.1.1.1", {}, kBcast,
       "New gateway configured [ip: 10.1.1.1]"},
      {"route reply", Route(4, 0, Ip("10.1.1.1")), kGw, "10.1.1.1", {}, kBcast,
       "Received default gateway address update [ip: 10.1.1.1]"},
      {"not the default route", Route(1, Ip("10.0.0.0"), Ip("10.1.1.1")), kGw, kGw, {}, kBcast, ""},
      {"gateway of family 0", Route(4, 0, 0, 0), kGw, "0.0.0.0", {}, kBcast, "WARNING: No gateway configured"},
      {"destination not IPv4", Route(1, 0, Ip("10.1.1.1"), 2, 28), kGw, kGw, {}, kBcast, "Not IP address [family:28]"},
      {"gateway link layer", Route(1, 0, Ip("10.1.1.1"), 18), kGw, kGw, {}, kBcast,
       "Unable to parse rt route message: invalid gw"},
      {"route too short", Msg(100, 1).U32(12, 3).Done(), kGw, kGw, {}, kBcast, "Invalid rt message length[100]"},
      {"no gateway bit", Msg(152, 1).U32(12, 1).Inet(0).Done(), kGw, kGw, {}, kBcast, ""},
      {"address added", AddrAdded(), kGw, kGw, {7}, kBcast,
       "Received address update[vmk0, index:7, ip:10.1.1.5, netmask:255.255.255.0]"},
      {"address with an IPv4 interface", AddrAdded(2), kGw, kGw, {}, kBcast, "Not HXK_SOCKET_AF_LINK message[2]"},
      {"address message too short", Msg(20, 12).Done(), kGw, kGw, {}, kBcast, "Invalid ifa message length[20]"},
      {"address removed", Msg(20, 13).Done(), kGw, kGw, {}, kBcast, "Failed to enable ARP refresh for IP 10.9.9.9"},
      {"gateway MAC", LinkChange(Ip(kGw), kRouterMac), kGw, kGw, {}, kRouter,
       "Received address update[index:3, ip:10.9.9.9, new: 02:00:00:77:00:01, prev: ff:ff:ff:ff:ff:ff]"},
      {"another neighbour's MAC", LinkChange(Ip("10.9.9.8"), kRouterMac), kGw, kGw, {}, kBcast,
       "Received address update[index:3, ip:10.9.9.8"},
      {"not the stack's own", LinkChange(Ip(kGw), kRouterMac, 3, 0), kGw, kGw, {}, kBcast, ""},
      {"no new MAC", LinkChange(Ip(kGw), kRouterMac, 1), kGw, kGw, {}, kBcast,
       "Invalid hxk message: no curr mac address provided"},
      {"short MAC", LinkChange(Ip(kGw), {2, 0, 0, 1}), kGw, kGw, {}, kBcast,
       "Unable to parse hxk route message: invalid newMAC"},
      {"link message too short", Msg(24, 19).Byte(20, 1).Done(23), kGw, kGw, {}, kBcast,
       "Invalid hxk message length[23]"},
      {"two messages", Cat(Msg(20, 13).Done(), Route(1, 0, Ip("10.1.1.1"))), kGw, "10.1.1.1", {}, kBcast,
       "New gateway configured [ip: 10.1.1.1]"},
      {"one byte", Bytes{1}, kGw, kGw, {}, kBcast, "Recevied incomplete route message"},
      {"longer than the buffer", Msg(152, 1).U32(12, 3).Inet(0).Done(400), kGw, kGw, {}, kBcast,
       "Recevied incomplete route message"},
      {"trailing bytes", Cat(Route(1, 0, Ip("10.1.1.1")), Bytes{9, 0, 5}), kGw, "10.1.1.1", {}, kBcast,
       "Recevied incomplete route message"},
      {"length 0", Cat(Bytes{0, 0, 5, 1}, Route(1, 0, Ip("10.1.1.1"))), kGw, kGw, {}, kBcast,
       "Recevied incomplete route message"},
      {"other type", Msg(152, 2).U32(12, 3).Inet(0).Inet(Ip("10.1.1.1")).Done(), kGw, kGw, {}, kBcast, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    gnl2GatewayIP = Ip(c.gatewayBefore);
    Bytes buf = c.buffer;
    GNL2_RouteMessageDispatch(buf.data(), static_cast<uint32_t>(buf.size()));
    in_addr a{gnl2GatewayIP};
    EXPECT_STREQ(inet_ntoa(a), c.gatewayAfter);
    EXPECT_EQ(fake::ifUpdates, c.ifUpdates);
    EXPECT_EQ(GatewayMac(), c.mac);
    if (*c.log) {
      EXPECT_GE(fake::LogCount(c.log), 1u) << "log: " << ::testing::PrintToString(fake::log);
    } else {
      EXPECT_TRUE(fake::log.empty()) << ::testing::PrintToString(fake::log);
    }
  }
}

// An address running past its message ends the walk before the gateway is
// read: the message says nothing of the gateway and changes nothing.
TEST_F(RouteMessageTest, AnAddressRunningPastItsMessageChangesNothing) {
  gnl2GatewayIP = Ip("10.9.9.9");
  Bytes m = Msg(152, 1).U32(12, 3).Inet(0).Inet(Ip("10.1.1.1")).Done();
  m[152 + 16] = 64;  // the gateway claims 64 bytes, 16 remain
  GNL2_RouteMessageDispatch(m.data(), static_cast<uint32_t>(m.size()));
  EXPECT_EQ(gnl2GatewayIP, Ip("10.9.9.9"));
  EXPECT_EQ(fake::LogCount("rt message exceeds rtmMsglen[184]"), 1u);

  Bytes l = LinkChange(Ip("10.9.9.9"), kRouterMac);
  l[24 + 16] = 200;  // the new MAC runs past
  GNL2_RouteMessageDispatch(l.data(), static_cast<uint32_t>(l.size()));
  EXPECT_EQ(GatewayMac(), "ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(fake::LogCount("hxk message exceeds hxkmMsglen[56]"), 1u);
}

// Without a netstack every refresh fails outright: the retry timer is armed
// once for 10 s, and a known gateway keeps its MAC through the failures.
TEST_F(RouteMessageTest, AFailedRefreshIsRetriedEveryTenSecondsAndKeepsAKnownMac) {
  const uint32_t gw = Ip("10.9.9.9");
  GNL2_IFMDefaultGWIPUpdateCB(gw);
  EXPECT_EQ(fake::timersArmed, (std::vector<hxk_int64>{10000000}));
  EXPECT_EQ(fake::LogCount("Failed to refresh gateway MAC"), 1u);
  GNL2_IFMDefaultGWMACUpdateCB(gw, kRouterMac.data());
  EXPECT_EQ(GatewayMac(), "02:00:00:77:00:01");
  // Reported again while the timer is pending: no second timer, MAC kept.
  GNL2_IFMDefaultGWIPUpdateCB(gw);
  EXPECT_EQ(fake::timersArmed.size(), 1u);
  EXPECT_EQ(GatewayMac(), "02:00:00:77:00:01");
  // The timer ran out: the retry of a known gateway keeps its MAC too.
  fake::timerPending = false;
  GNL2IFMDefaultGatewayMACResolveCB(1);
  EXPECT_EQ(fake::timersArmed.size(), 2u);
  EXPECT_EQ(GatewayMac(), "02:00:00:77:00:01");
  // A new gateway starts from the broadcast MAC; another IP's MAC is not it.
  fake::timerPending = false;
  GNL2_IFMDefaultGWIPUpdateCB(Ip("10.9.9.10"));
  EXPECT_EQ(GatewayMac(), "ff:ff:ff:ff:ff:ff");
  GNL2_IFMDefaultGWMACUpdateCB(gw, kRouterMac.data());
  EXPECT_EQ(GatewayMac(), "ff:ff:ff:ff:ff:ff");
  GNL2_IFMDefaultGWIPUpdateCB(0);
  EXPECT_EQ(gnl2GatewayIP, 0u);
  EXPECT_EQ(fake::LogCount("WARNING: No gateway configured"), 1u);
}

TEST_F(RouteMessageTest, TheRequestAsksForTheDefaultRoute) {
  // Without a socket it reports so and sends nothing.
  EXPECT_EQ(GNL2_RouteRequestDefaultGateway(), HXK_NOT_READY);
}

// ---- against a real netstack ----

class RouteSocketLab : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    fake::Reset();
    std::string why;
    stack_ = ozn::testing::NetNamespace::Create("gwstack", &why);
    if (!stack_) GTEST_SKIP() << why;
    router_ = ozn::testing::NetNamespace::Create("gwrouter", &why);
    ASSERT_TRUE(router_) << why;
    // The stack's uplink to the router, and a second router behind a second
    // link for a changed route.
    ASSERT_TRUE(stack_->Ip({"link", "add", "up1", "type", "veth", "peer", "name", "r1", "netns", router_->name()}));
    ASSERT_TRUE(stack_->Ip({"link", "add", "up2", "type", "veth", "peer", "name", "r2", "netns", router_->name()}));
    ASSERT_TRUE(router_->Ip({"link", "set", "r1", "address", "02:00:00:77:00:01", "up"}));
    ASSERT_TRUE(router_->Ip({"link", "set", "r2", "address", "02:00:00:78:00:01", "up"}));
    ASSERT_TRUE(router_->Ip({"addr", "add", "10.77.0.1/24", "dev", "r1"}));
    ASSERT_TRUE(router_->Ip({"addr", "add", "10.78.0.1/24", "dev", "r2"}));
    ASSERT_TRUE(stack_->Ip({"link", "set", "up1", "up"}));
    ASSERT_TRUE(stack_->Ip({"link", "set", "up2", "up"}));
    ASSERT_TRUE(stack_->Ip({"addr", "add", "10.77.0.2/24", "dev", "up1"}));
    ASSERT_TRUE(stack_->Ip({"addr", "add", "10.78.0.2/24", "dev", "up2"}));

    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", stack_->name(), &why), HXK_OK) << why;
    ASSERT_EQ(hxk_TcpipInstanceLookupByName("vxlan", &gnl2Netstack), HXK_OK);
    fake::MakeModuleLock();
    gnl2GatewayIP = 0;
    GNL2_GatewayCleanup();
  }
  void TearDown() override {
    GNL2_IFMgmtDeactivate();
    fake::RunTasks();  // a read queued before the close finds no socket
    fake::DropModuleLock();
    hxk_TcpipInstanceRelease(gnl2Netstack);
    gnl2Netstack = nullptr;
    HostFixture::TearDown();
  }

  // Runs the read tasks until `ready` holds.
  bool Until(const std::function<bool()>& ready) {
    return ozn::testing::Eventually([&] {
      fake::RunTasks();
      return ready();
    }, std::chrono::seconds(15));
  }

  std::unique_ptr<ozn::testing::NetNamespace> stack_, router_;
};

TEST_F(RouteSocketLab, TheDefaultRouteResolvesToTheRoutersMacAndFollowsItsChanges) {
  // No default route yet: the request's answer names no gateway.
  ASSERT_EQ(GNL2_IFMgmtActivate(), HXK_OK);
  ASSERT_NE(gnl2RouteSocket, nullptr);
  ASSERT_NE(gnl2MgmtSocket, nullptr);
  ASSERT_TRUE(Until([] { return fake::LogCount("Received default gateway address update [ip: 0.0.0.0]") > 0; }));
  EXPECT_EQ(gnl2GatewayIP, 0u);

  ASSERT_TRUE(stack_->Ip({"route", "add", "default", "via", "10.77.0.1"}));
  ASSERT_TRUE(Until([] { return GatewayMac() == "02:00:00:77:00:01"; })) << ::testing::PrintToString(fake::log);
  EXPECT_EQ(gnl2GatewayIP, Ip("10.77.0.1"));
  EXPECT_TRUE(fake::timersArmed.empty()) << "an unanswered lookup waits for the neighbour's message";

  // Asked again, the same gateway is resolved again and keeps its MAC.
  const size_t changes = fake::LogCount("Gateway MAC changed");
  ASSERT_EQ(GNL2_RouteRequestDefaultGateway(), HXK_OK);
  ASSERT_TRUE(Until([] { return fake::LogCount("Received default gateway address update [ip: 10.77.0.1]") > 1; }));
  EXPECT_EQ(GatewayMac(), "02:00:00:77:00:01");
  EXPECT_EQ(fake::LogCount("Gateway MAC changed"), changes);

  // A new route: the old gateway's entry goes, the new one is resolved.
  ASSERT_TRUE(stack_->Ip({"route", "replace", "default", "via", "10.78.0.1"}));
  ASSERT_TRUE(Until([] { return GatewayMac() == "02:00:00:78:00:01"; })) << ::testing::PrintToString(fake::log);
  EXPECT_EQ(gnl2GatewayIP, Ip("10.78.0.1"));
  auto neigh = ozn::testing::RunProcess(stack_->Exec({"ip", "neigh", "show", "10.77.0.1"}));
  EXPECT_EQ(neigh.out.find("lladdr"), std::string::npos) << neigh.out;

  // Removed: no gateway, the broadcast MAC.
  ASSERT_TRUE(stack_->Ip({"route", "del", "default"}));
  ASSERT_TRUE(Until([] { return gnl2GatewayIP == 0; }));
  EXPECT_EQ(GatewayMac(), "ff:ff:ff:ff:ff:ff");
  EXPECT_GE(fake::LogCount("WARNING: No gateway configured"), 1u);
}

TEST_F(RouteSocketLab, ANeighbourStillResolvingIsPendingWithoutALogLine) {
  ASSERT_EQ(GNL2_IFMgmtActivate(), HXK_OK);
  fake::log.clear();
  uint8_t mac[6];
  // No one answers for .99: the stack is still asking.
  EXPECT_EQ(GNL2_ARPRefreshEntry(Ip("10.77.0.99"), mac), HXK_STATUS_PENDING);
  EXPECT_TRUE(fake::log.empty()) << ::testing::PrintToString(fake::log);
  // The router answers: the entry is there on a later look.
  EXPECT_TRUE(ozn::testing::Eventually(
      [&] { return GNL2_ARPRefreshEntry(Ip("10.77.0.1"), mac) == HXK_OK; }, std::chrono::seconds(10)));
  EXPECT_EQ(Mac(mac), "02:00:00:77:00:01");
  EXPECT_EQ(GNL2_ARPDeleteEntry(Ip("10.77.0.1")), HXK_OK);
}

TEST_F(RouteSocketLab, ABurstOfMessagesQueuesOneReadThatDrainsTheSocket) {
  ASSERT_EQ(GNL2_IFMgmtActivate(), HXK_OK);
  ASSERT_TRUE(Until([] { return fake::LogCount("Received default gateway address update") > 0; }));
  ASSERT_EQ(fake::Posted(), 0u);
  fake::ifUpdates.clear();
  for (const char* a : {"10.77.0.11/24", "10.77.0.12/24", "10.77.0.13/24"})
    ASSERT_TRUE(stack_->Ip({"addr", "add", a, "dev", "up1"}));
  ASSERT_TRUE(ozn::testing::Eventually([] { return fake::Posted() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rest of the burst arrives
  EXPECT_EQ(fake::Posted(), 1u);
  EXPECT_EQ(fake::RunTasks(), 1u);
  uint32_t index = 0;
  ASSERT_EQ(GNL2_IFGetIndex("up1", &index), HXK_OK);
  EXPECT_EQ(fake::ifUpdates, (std::vector<uint32_t>{index, index, index}));
  uint32_t n = 0;
  EXPECT_EQ(hxk_SocketRecvFrom(gnl2RouteSocket, 0, nullptr, gnl2RouteMsgBuf, sizeof gnl2RouteMsgBuf, &n),
            HXK_WOULD_BLOCK);

  // A read that cannot be queued is logged and the next data tries again.
  fake::postResult = HXK_NO_RESOURCES;
  ASSERT_TRUE(stack_->Ip({"addr", "add", "10.77.0.14/24", "dev", "up1"}));
  ASSERT_TRUE(ozn::testing::Eventually([] { return fake::LogCount("Failed to post route message read task") > 0; }));
  EXPECT_FALSE(gnl2RouteSocketRequestQueued);
}

TEST_F(RouteSocketLab, InterfaceRequestsFlagsAndGroupsOnARealInterface) {
  ASSERT_EQ(GNL2_IFMgmtActivate(), HXK_OK);
  uint32_t index = 0, ip = 0, mask = 0;
  ASSERT_EQ(GNL2_IFGetIndex("up1", &index), HXK_OK);
  EXPECT_NE(index, 0u);
  ASSERT_EQ(GNL2_IFGetIP("up1", &ip), HXK_OK);
  EXPECT_EQ(ip, Ip("10.77.0.2"));
  ASSERT_EQ(GNL2_IFGetNetmask("up1", &mask), HXK_OK);
  EXPECT_EQ(mask, Ip("255.255.255.0"));
  EXPECT_NE(GNL2_IFGetIndex("nosuch0", &index), HXK_OK);

  auto flags = [] {
    uint8_t req[HXK_IFREQ_LEN] = {};
    std::memcpy(req, "up1", 3);
    EXPECT_EQ(hxk_SocketIoctl(gnl2MgmtSocket, HXK_SIOCGIFFLAGS, req), HXK_OK);
    uint16_t low, high;
    std::memcpy(&low, req + 16, 2);
    std::memcpy(&high, req + 18, 2);
    return uint32_t(high) << 16 | low;
  };
  EXPECT_EQ(GNL2_IFReflectICMPEcho("up1", true), HXK_OK);
  EXPECT_EQ(GNL2_IFIGMPRejoin("up1", true), HXK_OK);
  EXPECT_EQ(flags() & 0x2200000u, 0x2200000u);
  EXPECT_EQ(GNL2_IFReflectICMPEcho("up1", true), HXK_OK);  // already set
  EXPECT_EQ(GNL2_IFReflectICMPEcho("up1", false), HXK_OK);
  EXPECT_EQ(flags() & 0x2200000u, 0x2000000u);
  EXPECT_EQ(flags() & 1u, 1u) << "the system's own flags are left as they were";
  EXPECT_EQ(GNL2_IFReflectICMPEcho("up1", false), HXK_OK);  // already clear

  ASSERT_EQ(GNL2_IFJoinMcastGroup(index, Ip("239.1.2.3")), HXK_OK);
  auto groups = [&] { return ozn::testing::RunProcess(stack_->Exec({"ip", "maddr", "show", "dev", "up1"})).out; };
  EXPECT_NE(groups().find("239.1.2.3"), std::string::npos) << groups();
  ASSERT_EQ(GNL2_IFLeaveMcastGroup(index, Ip("239.1.2.3")), HXK_OK);
  EXPECT_EQ(groups().find("239.1.2.3"), std::string::npos) << groups();

  GNL2_CloseIFMSockets();
  EXPECT_EQ(gnl2RouteSocket, nullptr);
  EXPECT_EQ(gnl2MgmtSocket, nullptr);
  EXPECT_EQ(GNL2_IFGetIndex("up1", &index), HXK_NOT_READY);
}

}  // namespace
