// Tunnel endpoints and the uplink paths: hxknics on interfaces of the
// overlay's netstack (veths in a namespace the test makes), their IDs,
// addresses and events, and VXLAN between a VM port and the uplink, with
// tshark reading what leaves and hostile tunnel packets arriving.
#include <arpa/inet.h>

#include <map>
#include <memory>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnl2_agent.h"
#include "gnl2_fixture.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "platform/hxktest/frames.h"

namespace gnl2test {
namespace {

using hxk::testing::Ip4Header;
using Mac = std::array<uint8_t, 6>;

constexpr const char* kHxknicKey = "com.talvor.ozn.vxlan.hxknic";
constexpr Mac kVmkMac = {0x02, 0, 0, 0, 0x0a, 0x01};
constexpr Mac kRemoteVtepMac = {0x02, 0, 0, 0, 0x0b, 0x01};
constexpr Mac kVm1Mac = {0x02, 0, 0, 0, 0x10, 0x01};
constexpr Mac kRemoteVmMac = {0x02, 0, 0, 0, 0x20, 0x01};

class Gnl2TunnelTest : public Gnl2Test {
 protected:
  Gnl2TunnelTest() : Gnl2Test(false) {}

  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create("gnl2", &why);
    if (ns_ == nullptr) GTEST_SKIP() << "needs network namespaces: " << why;
    netstackNetns_ = ns_->name();
    Gnl2Test::SetUp();
    Load("ozn_gnl2", {"GNL2_LOG_LEVEL=5"});
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    hxk::net::PortsetOptions o;
    o.name = "vs0";
    o.className = "vswitch";
    o.gnsId = "gns-vs0";
    ps_ = hxk::net::Switch::Get().CreatePortset(o);
    ASSERT_NE(ps_, nullptr);
    host().drainEvents();
    ASSERT_TRUE(agent_.Connect(&why)) << why;
    ASSERT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, 1)));
    agent_.NextOf(GNL2_MSG_SESSION_CTRL);
    if (enableAtStart_) EnableOverlay();
  }
  // Ports connected before this get the overlay's elements.
  void EnableOverlay() {
    ASSERT_EQ(SwitchProp("com.talvor.ozn.gnl2.enabled", "true"), HXK_OK);
    hxk::gns::TakeEvents();
  }

  void TearDown() override {
    if (ns_ == nullptr) return;
    agent_.Close();
    for (hxk_PortID p : hxknics_) hxk_GNSPortDataClear(p, kHxknicKey);
    for (auto& [p, mem] : mems_) hxk::net::Switch::Get().DisconnectPort(p);
    host().drainEvents();
    EXPECT_EQ(hxk_GNSHostPropClear("vs0", "com.talvor.ozn.gnl2.enabled"), HXK_OK);
    host().drainEvents();
    if (ps_) hxk::net::Switch::Get().DestroyPortset(ps_);
    host().drainEvents();
    for (int i = 0; i < 3; ++i) host().advance(std::chrono::seconds(1));
    hxk::net::Switch::Get().Reset();
    scope_.reset();
    Gnl2Test::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
  }

  HXK_ReturnStatus SwitchProp(const std::string& key, const std::string& text) {
    HXK_ReturnStatus st = hxk_GNSHostPropSet("vs0", key.c_str(), text.c_str(), static_cast<uint32_t>(text.size()));
    host().drainEvents();
    return st;
  }
  HXK_ReturnStatus PortProp(hxk_PortID port, const char* key, uint32_t value, uint32_t len = 4) {
    uint32_t be = htonl(value);
    HXK_ReturnStatus st = hxk_GNSPortDataSet(port, key, &be, len, HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  }
  hxk_PortID Connect(const std::string& name, const Mac& mac, bool uplink = false, bool kernelNic = false) {
    hxk::net::PortOptions o;
    o.name = name;
    o.uplink = uplink;
    auto mem = std::make_shared<hxk::net::MemPort>();
    o.backend = mem;
    o.gnsPortId = "zv-" + name;
    o.mac = mac;
    if (kernelNic) o.clientType = HXK_PORT_CLIENT_TCPIP;
    hxk_GNSAddZVPort("gns-vs0", o.gnsPortId.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps_, o);
    EXPECT_NE(p, HXK_PORT_INVALID);
    mems_[p] = mem;
    host().drainEvents();
    return p;
  }
  // An interface of the netstack (a veth end), with an address when one is given.
  void Interface(const std::string& name, const std::string& cidr = "") {
    ASSERT_TRUE(ns_->Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}));
    if (!cidr.empty()) {
      ASSERT_TRUE(ns_->Ip({"addr", "add", cidr, "dev", name}));
    }
    ASSERT_TRUE(ns_->Ip({"link", "set", name, "up"}));
  }
  // An hxknic port on VLAN 0 whose interface the netstack has.
  hxk_PortID Hxknic(const std::string& name, uint32_t label, int n) {
    Mac mac = kVmkMac;
    mac[5] = static_cast<uint8_t>(n);
    hxk_PortID p = Connect(name, mac, false, true);
    // VLAN 0 on the switch's side: flags, VLAN, no ranges.
    const uint8_t vlan[8] = {};
    EXPECT_EQ(hxk_GNSPortDataSet(p, "com.talvor.vswitch.port.vlan", vlan, 8, HXK_GNS_PROP_POLICY), HXK_OK);
    EXPECT_EQ(PortProp(p, kHxknicKey, label), HXK_OK) << name;
    hxknics_.push_back(p);
    return p;
  }
  void Tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) host().advance(std::chrono::seconds(1));
  }
  void Input(hxk_PortID port, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
    hxk::net::Switch::Get().DrainDeferredInput();
  }
  std::vector<Bytes> Take(hxk_PortID port) { return mems_[port]->Take(); }
  // VXLAN packets among what a port was sent.
  std::vector<Bytes> TunnelPackets(hxk_PortID port) {
    std::vector<Bytes> got;
    for (Bytes& f : Take(port))
      if (f.size() >= 50 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 && f[36] == 0x12 && f[37] == 0xb5)
        got.push_back(std::move(f));
    return got;
  }

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  std::map<hxk_PortID, std::shared_ptr<hxk::net::MemPort>> mems_;
  std::vector<hxk_PortID> hxknics_;
  Agent agent_;
  bool enableAtStart_ = true;
};

Bytes InnerFrame(const Mac& dst, const Mac& src, size_t payload = 40) {
  Ip4Header h{src, dst, -1, {10, 0, 0, 2}, {10, 0, 0, 1}};
  return hxk::testing::UdpFrame(h, 7000, 7001, Bytes(payload, 0x33));
}

// The outer headers a remote VTEP 10.9.0.2 puts around `inner`.
Bytes Vxlan(const Bytes& inner, uint32_t vni, hxk::testing::Ip4 from = {10, 9, 0, 2},
            hxk::testing::Ip4 to = {10, 9, 0, 1}, uint8_t flags = 0x08) {
  Ip4Header outer{kRemoteVtepMac, kVmkMac, -1, from, to};
  Bytes body = {flags, 0, 0, 0, uint8_t(vni >> 16), uint8_t(vni >> 8), uint8_t(vni), 0};
  body.insert(body.end(), inner.begin(), inner.end());
  return hxk::testing::UdpFrame(outer, 50000, 4789, body);
}

TEST_F(Gnl2TunnelTest, EndpointIDsAreTheSmallestFreeAndTheKeyIsChecked) {
  for (const char* n : {"vmk0", "vmk1", "vmk2", "vmk3"}) Interface(n);
  hxk_PortID k0 = Hxknic("vmk0", 1, 1), k1 = Hxknic("vmk1", 2, 2), k2 = Hxknic("vmk2", 3, 3);
  // Taking out ID 1 frees it for the next endpoint, between 0 and 2.
  ASSERT_EQ(hxk_GNSPortDataClear(k1, kHxknicKey), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(LogCount("[hxknic:vmk1 ID:1 switch:vs0] Detach Hxknic from instance"), 1u);
  hxknics_.erase(std::find(hxknics_.begin(), hxknics_.end(), k1));
  hxk_PortID k3 = Hxknic("vmk3", 4, 4);
  // Setting the key again is a new label: the endpoint is made again.
  EXPECT_EQ(PortProp(k2, kHxknicKey, 524288), HXK_OK);
  EXPECT_EQ(LogCount("Port already configured as GNL2 IP interface, consider it as label update."), 1u);
  for (hxk_PortID p : {k3, k0, k2}) ASSERT_EQ(hxk_GNSPortDataClear(p, kHxknicKey), HXK_OK);
  host().drainEvents();
  hxknics_.clear();
  EXPECT_EQ(LogCount("[hxknic:vmk3 ID:1 switch:vs0] Detach Hxknic"), 1u);
  EXPECT_EQ(LogCount("[hxknic:vmk0 ID:0 switch:vs0] Detach Hxknic"), 1u);
  // vmk2 was made again while 0 and 1 were taken.
  EXPECT_EQ(LogCount("[hxknic:vmk2 ID:2 switch:vs0] Detach Hxknic"), 2u);

  // What the key refuses.
  hxk_PortID vm = Connect("vm1", kVm1Mac);
  hxk_PortID nic = Connect("vmk9", kVmkMac, false, true);
  struct Case {
    const char* what;
    hxk_PortID port;
    uint32_t label, len;
    HXK_ReturnStatus st;
  } cases[] = {
      {"a VM's port", vm, 1, 4, HXK_INVALID_HANDLE},
      {"a label past the range", nic, 0xfff30000u, 4, HXK_BAD_PARAM},
      {"two bytes", nic, 1, 2, HXK_BAD_PARAM},
      {"no such interface", nic, 1, 4, static_cast<HXK_ReturnStatus>(0xbad000e)},
  };
  for (const Case& c : cases) EXPECT_EQ(PortProp(c.port, kHxknicKey, c.label, c.len), c.st) << c.what;
  EXPECT_EQ(LogCount("Failed to query hxknic if index"), 1u);
  bool initfail = false;
  for (const auto& e : hxk::gns::TakeEvents())
    initfail |= e.port == nic && std::string(e.event.name) == "com.talvor.vxlan.hxknic.initfail";
  EXPECT_TRUE(initfail);
  // A port bound to a network is not a tunnel endpoint.
  ASSERT_EQ(PortProp(nic, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  EXPECT_EQ(PortProp(nic, kHxknicKey, 1), HXK_EXISTS);
  ASSERT_EQ(PortProp(nic, "com.talvor.net.vxlan.id", 0), HXK_OK);
}

TEST_F(Gnl2TunnelTest, AddressesAreFollowedAndEventsPosted) {
  Interface("vmk0");
  Hxknic("vmk0", 1, 1);
  auto events = [] {
    std::vector<std::string> got;
    for (const auto& e : hxk::gns::TakeEvents()) {
      std::string s = e.event.name;
      for (uint32_t i = 0; i < e.event.numArgs; ++i)
        s += std::string(" ") + e.event.args[i].name + "=" + e.event.args[i].value;
      got.push_back(s);
    }
    return got;
  };
  const std::string kStatus = "com.talvor.common.opaqueMarrow.status.component.gnl2";
  // No address for 90 checks: one event, not repeated; the overlay is down.
  Tick(89);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(HostProp("vs0", kStatus), "down");
  Tick(1);
  EXPECT_EQ(events(), std::vector<std::string>{"com.talvor.vxlan.hxknic.noip hxknic=vmk0 vlanID=0"});
  Tick(5);
  EXPECT_TRUE(events().empty());
  // Unusable addresses are never taken.
  ASSERT_TRUE(ns_->Ip({"addr", "add", "169.254.10.1/16", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(LogCount("NETMASK["), 0u);
  EXPECT_EQ(HostProp("vs0", kStatus), "down");
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.0.1/24", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(LogCount("NETMASK[ffffff00] of VXLAN hxknic[vmk0] on GNS[vs0] updated"), 1u);
  EXPECT_TRUE(events().empty()) << "a first address is no change";
  host().advance(std::chrono::milliseconds(200));
  EXPECT_EQ(HostProp("vs0", kStatus), "up");
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.0.5/24", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(LogCount("VXLAN IP[10.9.0.5] of hxknic[vmk0] on GNS[vs0] updated"), 1u);
  EXPECT_EQ(events(), std::vector<std::string>{"com.talvor.vxlan.hxknic.ipchange hxknic=vmk0 vlanID=0"});
}

class Gnl2UplinkTest : public Gnl2TunnelTest {
 protected:
  void SetUp() override {
    enableAtStart_ = false;
    Gnl2TunnelTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    uplink_ = Connect("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, true);
    vm1_ = Connect("vm1", kVm1Mac);
    // The switch's teaming sends on the uplinks it is told of: a count, then names.
    std::string names(4 + 81, '\0');
    names[0] = 1;
    names.replace(4, 7, "uplink0");
    ASSERT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.common.uplinkPorts", names.data(), uint32_t(names.size())), HXK_OK);
    EnableOverlay();
    Interface("vmk0", "10.9.0.1/24");
    vmk_ = Hxknic("vmk0", 1, 1);
    ASSERT_TRUE(WaitLog("NETMASK[ffffff00] of VXLAN hxknic[vmk0] on GNS[vs0] updated"));
    ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 5001), HXK_OK);
    // The controller's VTEP 10.9.0.2 of VNI 5001 speaks VXLAN (encapsulation 0).
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a090002 00000007 0a090000 020000000b01 00")));
    ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.2 added"));
    Take(uplink_);
    Take(vm1_);
  }
  void TearDown() override {
    if (vm1_) PortProp(vm1_, "com.talvor.net.vxlan.id", 0);
    Gnl2TunnelTest::TearDown();
  }
  hxk_PortID uplink_ = 0, vmk_ = 0, vm1_ = 0;
};

TEST_F(Gnl2UplinkTest, VxlanBothWaysThroughTheUplink) {
  // A remote VM's frame arrives in a tunnel: the VM gets the inner frame.
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Input(uplink_, Vxlan(inner, 5001));
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], inner);
  // The answer goes back in a tunnel to where the sender was learnt.
  Bytes reply = InnerFrame(kRemoteVmMac, kVm1Mac, 100);
  Input(vm1_, reply);
  std::vector<Bytes> out = TunnelPackets(uplink_);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), reply.size() + 50);
  EXPECT_EQ(Bytes(out[0].begin() + 50, out[0].end()), reply);
  ozn::testing::TempDir dir("gnl2-uplink");
  std::string pcap = (dir.path() / "out.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, out));
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-T", "fields", "-E", "separator=;", "-e", "eth.src",
       "-e", "eth.dst", "-e", "vxlan.vni", "-e", "ip.src", "-e", "ip.dst", "-e", "ip.checksum.status", "-e",
       "udp.dstport"});
  EXPECT_EQ(fields,
            "02:00:00:00:0a:01,02:00:00:00:10:01;02:00:00:00:0b:01,02:00:00:00:20:01;5001;10.9.0.1,10.0.0.2;"
            "10.9.0.2,10.0.0.1;1,1;4789,7001\n");

  // The controller's tables: an ARP entry makes a MAC known without
  // learning; a VM MAC delete forgets one (a frame to it is then flooded,
  // and floods to endpoints of unknown encapsulation are not sent).
  const Mac other = {0x02, 0, 0, 0, 0x20, 0x02};
  ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389"
                              " c0a83202 0a090002 020000002002 020000000b01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  Input(vm1_, InnerFrame(other, kVm1Mac));
  out = TunnelPackets(uplink_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), Bytes(kRemoteVtepMac.begin(), kRemoteVtepMac.end()));
  ASSERT_TRUE(agent_.Send(Hex("0005 0026 0004 0022 ffffffff 00001389 0001"
                              " 020000002002 020000000b01 0a090002 00000000")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  Input(vm1_, InnerFrame(other, kVm1Mac));
  EXPECT_TRUE(TunnelPackets(uplink_).empty());

  // A tunnel packet to the network's group is taken once the network has it.
  EXPECT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0xef010101u), HXK_OK);
  EXPECT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0x0a000001u), HXK_BAD_PARAM);
  Input(uplink_, Vxlan(InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kRemoteVmMac), 5001, {10, 9, 0, 2},
                       {239, 1, 1, 1}));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  ASSERT_EQ(hxk_GNSPortDataClear(vm1_, "com.talvor.net.vxlan.mcastip"), HXK_OK);

  // Without an address the endpoint sends nothing.
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  Tick();
  Input(vm1_, reply);
  EXPECT_TRUE(TunnelPackets(uplink_).empty());
}

TEST_F(Gnl2UplinkTest, HostileTunnelPacketsAreDroppedAndNothingIsLearnt) {
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Bytes good = Vxlan(inner, 5001);
  Bytes badSum = good;
  badSum[24] ^= 0xff;
  Bytes lengthPast = good;
  lengthPast[17] = static_cast<uint8_t>(lengthPast[17] + 40);
  Bytes fragment = good;
  fragment[20] = 0x20;  // more fragments
  Bytes truncated(good.begin(), good.begin() + 56);
  truncated[16] = 0;
  truncated[17] = 42;
  truncated[38] = 0;
  truncated[39] = 22;
  struct Case {
    const char* what;
    Bytes frame;
    const char* log;  // what the module says of it; null: not a tunnel packet here
  } cases[] = {
      {"13 bytes", Bytes(good.begin(), good.begin() + 13), "Drop frame mapped len too short:13"},
      {"a VNI not here", Vxlan(inner, 5009), "VNI 5009 not applicable on this instance"},
      {"from our own endpoint", Vxlan(inner, 5001, {10, 9, 0, 1}), nullptr},
      {"to another address", Vxlan(inner, 5001, {10, 9, 0, 2}, {10, 9, 0, 7}), "No VTEP with IP address[10.9.0.7]"},
      {"to a group not the network's", Vxlan(inner, 5001, {10, 9, 0, 2}, {239, 1, 1, 1}),
       "Wrong multicast IP address[239.1.1.1]"},
      {"bad outer checksum", badSum, "Outer headers failed validation"},
      {"lengths past the frame", lengthPast, nullptr},
      {"flags without the VNI bit", Vxlan(inner, 5001, {10, 9, 0, 2}, {10, 9, 0, 1}, 0x00), nullptr},
      {"an outer fragment", fragment, nullptr},
      {"outer headers and no inner frame", truncated, nullptr},
  };
  for (const Case& c : cases) {
    size_t before = c.log ? LogCount(c.log) : 0;
    Input(uplink_, c.frame);
    EXPECT_TRUE(Take(vm1_).empty()) << c.what;
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1) << c.what;
    }
  }
  // Nothing was learnt from them: a frame to the remote VM is flooded, and
  // the network has no group to flood to.
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  EXPECT_TRUE(TunnelPackets(uplink_).empty());
  // The good packet still goes through.
  Input(uplink_, good);
  EXPECT_EQ(Take(vm1_).size(), 1u);
}

}  // namespace
}  // namespace gnl2test
