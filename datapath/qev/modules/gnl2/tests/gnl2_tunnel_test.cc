// Tunnel endpoints and the uplink paths: hxknics on interfaces of the
// overlay's netstack (veths in a namespace the test makes), their IDs,
// addresses and events, and VXLAN between a VM port and the uplink, with
// tshark reading what leaves and hostile tunnel packets arriving.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnl2_agent.h"
#include "gnl2_fixture.h"
#include "gnl2_vs0_fixture.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/heap.h"
#include "hxk/heap_host.h"
#include "hxk/module.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "hxk/portset_class.h"
#include "hxkuser/hxku.h"
#include "ozn_gnl2_dev.h"
#include "platform/hxktest/frames.h"
#include "common/testing/python.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxk/team.h"
#include "ozn_core.h"

namespace gnl2test {
namespace {

using hxk::testing::Ip4Header;
using Mac = std::array<uint8_t, 6>;

constexpr const char* kHxknicKey = "com.talvor.ozn.vxlan.hxknic";
constexpr Mac kVmkMac = {0x02, 0, 0, 0, 0x0a, 0x01};
constexpr Mac kRemoteVtepMac = {0x02, 0, 0, 0, 0x0b, 0x01};
constexpr Mac kVm1Mac = {0x02, 0, 0, 0, 0x10, 0x01};
constexpr Mac kRemoteVmMac = {0x02, 0, 0, 0, 0x20, 0x01};

class Gnl2TunnelTest : public Gnl2Vs0Test {
 protected:
  Gnl2TunnelTest() : Gnl2Vs0Test("gnl2") {}

  void SetUp() override {
    Gnl2Vs0Test::SetUp();
    if (Started() && enableAtStart_) EnableOverlay();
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
    LeaveHost();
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
  // VXLAN packets among what a port was sent.
  std::vector<Bytes> TunnelPackets(hxk_PortID port) {
    std::vector<Bytes> got;
    for (Bytes& f : Take(port))
      if (f.size() >= 50 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 && f[36] == 0x12 && f[37] == 0xb5)
        got.push_back(std::move(f));
    return got;
  }

  std::vector<hxk_PortID> hxknics_;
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

// A kernel NIC the switch has not told of as enabled has no switch record
// yet: the endpoint's port key is its first write. A record that cannot be
// made refuses the endpoint whole; with room again it is made.
TEST_F(Gnl2TunnelTest, AnEndpointWhosePortKeyCannotBeWrittenIsNotMade) {
  Interface("vmk0");
  hxk_ModuleID module = 0;
  ASSERT_EQ(hxk_ModuleFindByName("ozn_gnl2", &module), HXK_OK);
  const hxk_HeapID heap = hxk_ModuleGetHeapID(module);
  auto props = [&] {
    hxk_HeapProps p{};
    EXPECT_EQ(hxk_HeapGetProperties(heap, &p), HXK_OK);
    return p;
  };
  // The size of a switch record: what a VM port's enabling adds.
  std::shared_ptr<hxk::net::MemPort> mem;
  const hxk_PortID vm = ConnectZvPort(ps_, "gns-vs0", "vm1", kVm1Mac, false, false, &mem);
  mems_[vm] = mem;
  host().drainEvents();
  const hxk_HeapProps before = props();
  ASSERT_EQ(hxk_NetEventPortEventPost(vm, HXK_PORT_EVENT_ENABLE, nullptr), HXK_OK);
  host().drainEvents();
  const hxk_HeapProps after = props();
  ASSERT_EQ(after.blocks, before.blocks + 1) << "enabling makes the one record";
  const uint64_t recordSize = after.used - before.used;

  const hxk_PortID nic = ConnectZvPort(ps_, "gns-vs0", "vmk0", kVmkMac, false, true, &mem, false);
  mems_[nic] = mem;
  host().drainEvents();
  const uint8_t vlan[8] = {};
  ASSERT_EQ(hxk_GNSPortDataSet(nic, "com.talvor.vswitch.port.vlan", vlan, 8, HXK_GNS_PROP_POLICY), HXK_OK);
  ASSERT_EQ(hxk::heap::RefuseAllocations(heap, recordSize), HXK_OK);
  EXPECT_EQ(PortProp(nic, kHxknicKey, 1), HXK_NO_MEMORY);
  ASSERT_EQ(hxk::heap::RefuseAllocations(heap, 0, 0), HXK_OK);
  EXPECT_EQ(LogCount("Failed to set the port key of port"), 1u);
  EXPECT_EQ(LogCount("Attach hxknic to instance"), 0u);

  EXPECT_EQ(PortProp(nic, kHxknicKey, 1), HXK_OK);
  hxknics_.push_back(nic);
  EXPECT_EQ(LogCount("Attach hxknic to instance"), 1u);
}

// The switch events posted since the last call, each with its arguments.
std::vector<std::string> TakeEventLines() {
  std::vector<std::string> got;
  for (const auto& e : hxk::gns::TakeEvents()) {
    std::string s = e.event.name;
    for (uint32_t i = 0; i < e.event.numArgs; ++i)
      s += std::string(" ") + e.event.args[i].name + "=" + e.event.args[i].value;
    got.push_back(s);
  }
  return got;
}

TEST_F(Gnl2TunnelTest, AddressesAreFollowedAndEventsPosted) {
  Interface("vmk0");
  Hxknic("vmk0", 1, 1);
  auto events = TakeEventLines;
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

// A VM port that also keeps, per frame delivered, whether it carried the
// traceflow attribute.
class TracedPort : public hxk::net::MemPort {
 public:
  void Write(hxk_PortID port, hxk_PktList* list) override {
    hxk_PktList seen;
    hxk_PktListInit(&seen);
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      uint64_t attr = 0;
      const bool traced = ozn_PktAttrGet(p, OZN_PKT_ATTR_SLOT_BASE + 7, &attr) == HXK_OK;
      {
        std::lock_guard<std::mutex> g(mu_);
        traced_.push_back(traced);
      }
      hxk_PktListAppendPkt(&seen, p);
    }
    MemPort::Write(port, &seen);
  }
  std::vector<bool> TakeTraced() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(traced_);
  }

 private:
  std::mutex mu_;
  std::vector<bool> traced_;
};

class Gnl2UplinkTest : public Gnl2TunnelTest {
 protected:
  void SetUp() override {
    enableAtStart_ = false;
    Gnl2TunnelTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    uplink_ = Connect("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, true);
    vm1_ = ConnectTraced("vm1", kVm1Mac);
    ConnectBeforeOverlay();
    ASSERT_NO_FATAL_FAILURE(TellUplink("uplink0"));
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
  // Further ports of a fixture, which get the overlay's elements with the others.
  virtual void ConnectBeforeOverlay() {}
  void InputWith(hxk_PortID port, const Bytes& frame, const std::function<void(hxk_Pkt*)>& decorate) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_Pkt* pkt = hxk::net::PacketFromBytes(frame);
    decorate(pkt);
    hxk_PktListAppendPkt(&l, pkt);
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
    hxk::net::Switch::Get().DrainDeferredInput();
  }
  hxk_PortID ConnectTraced(const std::string& name, const Mac& mac) {
    hxk::net::PortOptions o;
    o.name = name;
    vm1Traced_ = std::make_shared<TracedPort>();
    o.backend = vm1Traced_;
    o.gnsPortId = GnsPortId(name);
    o.mac = mac;
    hxk_GNSAddZVPort(vs0GnsId_.c_str(), o.gnsPortId.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps_, o);
    EXPECT_NE(p, HXK_PORT_INVALID);
    mems_[p] = vm1Traced_;
    host().drainEvents();
    return p;
  }
  hxk_PortID uplink_ = 0, vmk_ = 0, vm1_ = 0;
  std::shared_ptr<TracedPort> vm1Traced_;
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

// The module's messages to the agent, as hex: at least `atLeast` (each
// waited for), then any others already on their way.
std::vector<std::string> Drain(Agent& agent, size_t atLeast = 0) {
  std::vector<std::string> got;
  for (Bytes m; got.size() < atLeast && !(m = agent.Next()).empty();) got.push_back(ToHex(m));
  for (Bytes m = agent.Next(std::chrono::milliseconds(300)); !m.empty(); m = agent.Next(std::chrono::milliseconds(300)))
    got.push_back(ToHex(m));
  return got;
}
std::string Instance(const std::vector<std::string>& msgs) {
  for (const std::string& m : msgs)
    if (m.rfind("0003000d", 0) == 0) return m.substr(8, 8);
  return "";
}

TEST_F(Gnl2UplinkTest, LocalVtepAndVmMacAreReportedAndLeaveWithThePort) {
  // vm1's binding in SetUp: the VNI join, then the hxknic as the network's
  // VTEP and vm1's MAC behind it.
  std::vector<std::string> msgs;
  for (const std::string& m : Drain(agent_, 5))
    if (m.rfind("0003", 0) == 0 || m.rfind("0005", 0) == 0) msgs.push_back(m);
  const std::string in = Instance(msgs);
  ASSERT_EQ(in.size(), 8u) << ::testing::PrintToString(msgs);
  const std::string seg = "0a090000";  // the hxknic's subnet
  const std::string vtepJoin = "00050025" "00050021" + in + "00001389" "0000" "0a090001" "00000001" + seg +
                               "020000000a01" "00";
  const std::string macAdd = "00050026" "00040022" + in + "00001389" "0000" "020000001001" "020000000a01"
                             "0a090001" "00000000";
  EXPECT_EQ(msgs, (std::vector<std::string>{"0003000d" + in + "0000138901", vtepJoin, macAdd}));

  // A second VM on the same hxknic and network: its MAC only.
  const Mac vm2Mac = {0x02, 0, 0, 0, 0x10, 0x02};
  hxk_PortID vm2 = Connect("vm2", vm2Mac);
  EnableOverlay();  // hooks the new port, as the hypervisor's enable would
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  msgs = Drain(agent_, 1);
  EXPECT_EQ(msgs, (std::vector<std::string>{"00050026" "00040022" + in + "00001389" "0000" "020000001002"
                                            "020000000a01" "0a090001" "00000000"}));
  // vm1 leaves: its MAC goes; the VTEP stays while vm2 uses it.
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 0), HXK_OK);
  msgs = Drain(agent_, 1);
  EXPECT_EQ(msgs, (std::vector<std::string>{"00050026" "00040022" + in + "00001389" "0001" "020000001001"
                                            "020000000a01" "0a090001" "00000000"}));
  vm1_ = 0;
  // The last port leaves: its MAC is forgotten first, then the VTEP leaves
  // with the port and the VNI with the network.
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 0), HXK_OK);
  msgs = Drain(agent_, 3);
  std::string vtepLeave = vtepJoin;
  vtepLeave.replace(32, 4, "0001");
  EXPECT_EQ(msgs, (std::vector<std::string>{"00050026" "00040022" + in + "00001389" "0001" "020000001002"
                                            "020000000a01" "0a090001" "00000000",
                                            vtepLeave, "0003000d" + in + "0000138900"}));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
}

// The guest's MAC changes: the old one is withdrawn behind the hxknic and
// the new one reported, whether the switch's address-change message tells of
// it or the port's network ID is set again.
TEST_F(Gnl2UplinkTest, AMacChangeWithdrawsTheOldMacAndReportsTheNew) {
  const std::vector<std::string> joined = Drain(agent_, 5);
  std::vector<std::string> macs;
  for (const std::string& m : joined)
    if (m.rfind("00050026" "00040022", 0) == 0) macs.push_back(m);
  ASSERT_EQ(macs.size(), 1u) << ::testing::PrintToString(joined);
  const std::string in = macs[0].substr(16, 8);
  auto macMsg = [&](const char* op, const std::string& mac) {
    return "00050026" "00040022" + in + "00001389" + op + mac + "020000000a01" "0a090001" "00000000";
  };
  struct Case {
    const char* what;
    std::string mac;
    std::function<HXK_ReturnStatus()> tell;
  };
  const Case cases[] = {
      {"address-change message", "020000002001", [&] { return hxk_PortsetPostMessage(ps_, vm1_, 16, nullptr); }},
      {"network ID set again", "020000002002", [&] { return PortProp(vm1_, "com.talvor.net.vxlan.id", 5001); }},
  };
  std::string old = "020000001001";
  for (const Case& c : cases) {
    hxk_EthFRP frp{};
    frp.flags = HXK_ETH_FILTER_UNICAST;
    const Bytes mac = Hex(c.mac);
    std::memcpy(frp.unicastAddr, mac.data(), 6);
    ASSERT_EQ(hxk::net::Switch::Get().SetPortFRP(vm1_, frp), HXK_OK) << c.what;
    ASSERT_EQ(c.tell(), HXK_OK) << c.what;
    EXPECT_EQ(Drain(agent_, 2), (std::vector<std::string>{macMsg("0001", old), macMsg("0000", c.mac)})) << c.what;
    old = c.mac;
  }
  // Told again without a change: nothing goes.
  ASSERT_EQ(hxk_PortsetPostMessage(ps_, vm1_, 16, nullptr), HXK_OK);
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_TRUE(Drain(agent_).empty());
}

TEST_F(Gnl2UplinkTest, ANewSessionResyncsTheVtepAndTheMacs) {
  const Mac vm2Mac = {0x02, 0, 0, 0, 0x10, 0x02};
  hxk_PortID vm2 = Connect("vm2", vm2Mac);
  EnableOverlay();
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  const std::string in = Instance(Drain(agent_, 6));
  ASSERT_EQ(in.size(), 8u);
  const std::string vtep = "0a090001" "00000001" "0a090000" "020000000a01" "00";
  const std::string mac1 = "020000001001" "020000000a01" "0a090001" "00000000";
  const std::string mac2 = "020000001002" "020000000a01" "0a090001" "00000000";
  auto session = [&](uint32_t id, size_t count) {
    EXPECT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, id)));
    std::vector<std::string> got = Drain(agent_, count);
    // The MACs' order is the network's port order; compare as a set.
    std::sort(got.begin(), got.end());
    return got;
  };
  // One VTEP for both ports, also in the controller-disconnected global
  // domain (all-zero ID); both MACs in one message.
  std::vector<std::string> got = session(2, 7);
  std::vector<std::string> want = {
      "000d000d0001000902" "00000002", "000d000d0001000903" "00000002", "000f0009" + in + "01",
      "0003000d" + in + "0000138901", "00050025" "00050021" + in + "00001389" "0000" + vtep,
      "00050032" "0009002e" + std::string(32, '0') + in + "01" "0000" + vtep};
  std::vector<std::string> bothOrders = {"0005003a" "00040036" + in + "00001389" "0000" + mac1 + mac2,
                                         "0005003a" "00040036" + in + "00001389" "0000" + mac2 + mac1};
  ASSERT_EQ(got.size(), want.size() + 1) << ::testing::PrintToString(got);
  bool macsFound = false;
  for (const std::string& m : got) {
    if (m == bothOrders[0] || m == bothOrders[1]) macsFound = true;
    else EXPECT_NE(std::find(want.begin(), want.end(), m), want.end()) << m;
  }
  EXPECT_TRUE(macsFound) << ::testing::PrintToString(got);
  // Messages no longer than the agent's limit: one MAC each.
  ASSERT_TRUE(agent_.Send(Hex("0002 000a 0001 0006 0026")));
  got = session(3, 8);
  EXPECT_NE(std::find(got.begin(), got.end(), "00050026" "00040022" + in + "00001389" "0000" + mac1), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "00050026" "00040022" + in + "00001389" "0000" + mac2), got.end());
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 0), HXK_OK);
}

// The hxknic's address moves: vm1's MAC and the network's VTEP leave under
// the old address and join under the new one; a move of the segment alone
// moves the VTEP only.
TEST_F(Gnl2UplinkTest, AnAddressChangeMovesTheVtepAndTheMacs) {
  const std::string in = Instance(Drain(agent_, 5));
  ASSERT_EQ(in.size(), 8u);
  auto mac = [&](const char* numDel, const char* ip) {
    return "00050026" "00040022" + in + "00001389" + numDel + "020000001001" "020000000a01" + ip + "00000000";
  };
  auto vtep = [&](const char* numDel, const char* ip, const char* seg) {
    return "00050025" "00050021" + in + "00001389" + numDel + ip + "00000001" + seg + "020000000a01" "00";
  };
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.1.1/24", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(Drain(agent_, 4), (std::vector<std::string>{mac("0001", "0a090001"), mac("0000", "0a090101"),
                                                        vtep("0001", "0a090001", "0a090000"),
                                                        vtep("0000", "0a090101", "0a090100")}));
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.1.1/16", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(Drain(agent_, 2), (std::vector<std::string>{vtep("0001", "0a090101", "0a090100"),
                                                        vtep("0000", "0a090101", "0a090000")}));
  EXPECT_EQ(agent_.AskOutOfSync(), 0);
}

// The distributed router's port stands for the routing domain's VTEP: a
// new session reports the hxknic in it again, the routing domain's ID all
// zero.
TEST_F(Gnl2UplinkTest, ANewSessionReportsTheRoutersVtep) {
  const std::string in = Instance(Drain(agent_, 5));
  ASSERT_EQ(in.size(), 8u);
  auto enable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, int32_t)>("OZNL2_PortEnableTrunking");
  auto disable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t)>("OZNL2_PortDisableTrunking");
  ASSERT_NE(enable, nullptr);
  hxk_PortID dr = Connect("dr0", {0x02, 0, 0, 0, 0x30, 0x01});
  const std::string rdVtep = "00050032" "0009002e" + std::string(32, '0') + in + "00" "0000"
                             "0a090001" "00000001" "0a090000" "020000000a01" "00";
  // Its joining the hxknic already said so.
  ASSERT_EQ(enable(ps_, dr, 1), HXK_OK);
  EXPECT_EQ(Drain(agent_, 1), std::vector<std::string>{rdVtep});
  ASSERT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, 9)));
  std::vector<std::string> got = Drain(agent_, 7);
  EXPECT_EQ(std::count(got.begin(), got.end(), rdVtep), 1) << ::testing::PrintToString(got);
  EXPECT_EQ(got.back(), "000d000d000100090300000009");
  ASSERT_EQ(disable(ps_, dr), HXK_OK);
}

TEST_F(Gnl2UplinkTest, UnknownDestinationsAreQueriedWithinThePortsLimit) {
  Drain(agent_, 5);
  // At most 2 queries a second per port (the limit is 3), 8 in ten seconds.
  ASSERT_TRUE(agent_.Send(Hex("0002 000a 0004 0006 0003")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  auto toUnknown = [&](uint8_t last) {
    Input(vm1_, InnerFrame({0x02, 0, 0, 0, 0x30, last}, kVm1Mac));
    Take(uplink_);
  };
  auto queries = [&](size_t expected) {
    std::vector<std::string> got;
    for (const std::string& m : Drain(agent_, expected))
      if (m.rfind("0006", 0) == 0) got.push_back(m);
    return got;
  };
  for (uint8_t i = 1; i <= 5; ++i) toUnknown(i);
  std::vector<std::string> got = queries(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 16), "0006" "0016" "0004" "0012");
  EXPECT_EQ(got[0].substr(24), "00001389" "020000003001");
  EXPECT_EQ(got[1].substr(24), "00001389" "020000003002");
  // A MAC already queried waits for its answer: no second query.
  host().advance(std::chrono::milliseconds(1100));
  toUnknown(1);
  EXPECT_TRUE(queries(0).empty());
  // A new second: two more, then the ten-second window (9 asks) holds.
  for (uint8_t i = 6; i <= 9; ++i) toUnknown(i);
  got = queries(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(24), "00001389" "020000003006");
  host().advance(std::chrono::milliseconds(1100));
  for (uint8_t i = 10; i <= 12; ++i) toUnknown(i);
  EXPECT_EQ(queries(0), std::vector<std::string>{}) << "the ten-second window is full";
  // Out of sync: no query at all.
  host().advance(std::chrono::seconds(11));
  ASSERT_TRUE(agent_.Send(Hex("0005 000c 0005 0040 ffffffff")));  // a TLV past its message
  ASSERT_EQ(agent_.AskOutOfSync(), 1);
  toUnknown(13);
  EXPECT_TRUE(queries(0).empty());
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


// A VTEP off the endpoint's subnet is reached through the netstack's
// default gateway: a router namespace on vmk0's link answers ARP, and its
// MAC is the tunnel packet's outer destination while the route stands.
TEST_F(Gnl2UplinkTest, AVtepOffTheSubnetIsReachedThroughTheGatewaysMac) {
  std::string why;
  auto router = ozn::testing::NetNamespace::Create("gnl2gw", &why);
  ASSERT_TRUE(router) << why;
  ASSERT_TRUE(ns_->Ip({"link", "set", "vmk0p", "netns", router->name()}));
  ASSERT_TRUE(router->Ip({"link", "set", "vmk0p", "address", "02:00:00:00:0c:01", "up"}));
  ASSERT_TRUE(router->Ip({"addr", "add", "10.9.0.254/24", "dev", "vmk0p"}));
  // VTEP 10.20.0.2 on a segment of its own, and a remote VM behind it.
  ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                              " 0a140002 00000008 0a140000 020000000b02 00")));
  ASSERT_TRUE(WaitLog("Global VTEP 10.20.0.2 added"));
  const Mac behind = {0x02, 0, 0, 0, 0x20, 0x03};
  ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389"
                              " c0a83203 0a140002 020000002003 020000000b02")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  // No gateway yet: nothing leaves for it.
  Input(vm1_, InnerFrame(behind, kVm1Mac));
  EXPECT_TRUE(TunnelPackets(uplink_).empty());

  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.9.0.254"}));
  ASSERT_TRUE(WaitLog("Gateway MAC changed [02:00:00:00:0c:01]"));
  Input(vm1_, InnerFrame(behind, kVm1Mac));
  std::vector<Bytes> out = TunnelPackets(uplink_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), (Bytes{0x02, 0, 0, 0, 0x0c, 0x01}));
  EXPECT_EQ(Bytes(out[0].begin() + 30, out[0].begin() + 34), (Bytes{10, 20, 0, 2}));

  // The route goes: the gateway is forgotten and nothing is sent to it.
  ASSERT_TRUE(ns_->Ip({"route", "del", "default"}));
  ASSERT_TRUE(WaitLog("WARNING: No gateway configured"));
  Input(vm1_, InnerFrame(behind, kVm1Mac));
  EXPECT_TRUE(TunnelPackets(uplink_).empty());
  // The instance's timer asks the netstack for its default route once a minute.
  const size_t asked = LogCount("Received default gateway address update [ip: 0.0.0.0]");
  Tick(60);
  EXPECT_TRUE(WaitLog("Received default gateway address update [ip: 0.0.0.0]", asked + 1));
}

// ---- Geneve ----
constexpr Mac kGeneveVtepMac = {0x02, 0, 0, 0, 0x0b, 0x02};

// A label option of class 0x0104: flags and label bits 16-18, then 8-15, 0-7.
Bytes LabelOption(uint32_t label, uint8_t flags = 0) {
  return {0x01, 0x04, 0x80, 0x01, uint8_t(flags | ((label >> 16) & 7)), uint8_t(label >> 8), uint8_t(label), 0};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
  return all;
}
// What the Geneve VTEP 10.9.0.3 sends.
Bytes Geneve(const Bytes& inner, const Bytes& options, bool critical = true, uint32_t vni = 5001) {
  Ip4Header outer{kGeneveVtepMac, kVmkMac, -1, {10, 9, 0, 3}, {10, 9, 0, 1}};
  return hxk::testing::GeneveFrame(outer, 50001, vni, options, inner, critical);
}

class Gnl2GeneveTest : public Gnl2UplinkTest {
 protected:
  // A frame to vm1 whose IP packet ends with a trace round's identifier
  // (0xa0..0xaf).
  static Bytes TracedFrame() {
    Bytes payload(24, 0x33);
    for (uint8_t i = 0; i < 16; ++i) payload.push_back(uint8_t(0xa0 + i));
    Ip4Header h{kRemoteVmMac, kVm1Mac, -1, {10, 0, 0, 2}, {10, 0, 0, 1}};
    return hxk::testing::UdpFrame(h, 7000, 7001, payload);
  }

  void SetUp() override {
    Gnl2UplinkTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    // VTEP 10.9.0.3, label 8, speaks Geneve (encapsulation 2).
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a090003 00000008 0a090000 020000000b02 02")));
    ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.3 added"));
  }
  std::vector<Bytes> GenevePackets() {
    std::vector<Bytes> got;
    for (Bytes& f : Take(uplink_))
      if (f.size() >= 50 && f[23] == 17 && f[36] == 0x17 && f[37] == 0xc1) got.push_back(std::move(f));
    return got;
  }
  // A VM frame with packet attributes set by `decorate` before it enters.
  // scapy's reading of the packets: VNI, C bit, options length, the options
  // as class/type/length and the inner MACs, one line each.
  std::string Scapy(const std::string& pcap) {
    std::string py = ozn::testing::FindPython3With("scapy.all");
    if (py.empty()) return "no scapy";
    static const char* kScript = R"(
import sys
from scapy.all import rdpcap, Ether
from scapy.contrib.geneve import GENEVE
for p in rdpcap(sys.argv[1]):
    g = p[GENEVE]
    # Walk the option area by hand: this scapy lets the first option
    # swallow the ones after it.
    area, opts = bytes(g)[8:8 + 4 * g.optionlen], []
    while area:
        n = 4 + 4 * (area[3] & 0x1f)
        opts.append('%04x/%02x/%d' % (area[0] << 8 | area[1], area[2], area[3] & 0x1f))
        area = area[n:]
    opts = ','.join(opts)
    inner = Ether(bytes(g.payload))
    print('%d;%d;%d;%s;%s;%s' % (g.vni, g.critical, g.optionlen, opts, inner.dst, inner.src))
)";
    return ozn::testing::OutputOrFail({py, "-c", kScript, pcap});
  }
};

TEST_F(Gnl2GeneveTest, GeneveBothWaysWithOptionsAsTsharkAndScapyReadThem) {
  // A remote VM behind the Geneve VTEP: its frame is delivered and its MAC
  // learnt behind the VTEP the label names.
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Input(uplink_, Geneve(inner, LabelOption(8)));
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], inner);

  // The answer leaves as Geneve with our label (1) as its only option.
  Bytes reply = InnerFrame(kRemoteVmMac, kVm1Mac, 100);
  Input(vm1_, reply);
  std::vector<Bytes> out = GenevePackets();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), reply.size() + 58);
  EXPECT_EQ(Bytes(out[0].begin() + 42, out[0].begin() + 58),
            (Bytes{0x02, 0x40, 0x65, 0x58, 0x00, 0x13, 0x89, 0x00, 0x01, 0x04, 0x80, 0x01, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(Bytes(out[0].begin() + 58, out[0].end()), reply);

  // A service-path packet with both latency flags: label, service path,
  // remote vNIC latency, in that order (the remote one only).
  Bytes spfReply = InnerFrame(kRemoteVmMac, kVm1Mac, 60);
  InputWith(vm1_, spfReply, [](hxk_Pkt* pkt) {
    uint8_t* spf = nullptr;
    ASSERT_EQ(ozn_PktSetSpfData(pkt, &spf), HXK_OK);
    std::memset(spf, 0x5a, 36);
    spf[20] = 0xc0;  // not ours to relabel
    spf[36] = 1;
    ASSERT_EQ(ozn_PktSetLatLocalVnicData(pkt, 1234), HXK_OK);
    const uint8_t remote[28] = {1, 2, 3};
    ASSERT_EQ(ozn_PktSetLatRemoteVnicData(pkt, remote), HXK_OK);
  });
  std::vector<Bytes> spf = GenevePackets();
  ASSERT_EQ(spf.size(), 1u);
  EXPECT_EQ(spf[0].size(), spfReply.size() + 50 + 8 + 40 + 32);

  ozn::testing::TempDir dir("gnl2-geneve");
  std::string pcap = (dir.path() / "geneve.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {out[0], spf[0]}));
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T", "fields", "-E",
       "separator=;", "-e", "geneve.vni", "-e", "geneve.flags.critical", "-e", "geneve.option.class", "-e",
       "geneve.option.type", "-e", "geneve.option.length", "-e", "ip.checksum.status", "-e", "udp.dstport", "-e",
       "udp.checksum.status", "-e", "eth.dst"});
  // Options length, then each option's; the outer UDP checksum good (the
  // NIC's), the inner one absent.
  EXPECT_EQ(fields,
            "0x001389;1;0x0104;0x80;8,8;1,1;6081,7001;1,3;02:00:00:00:0b:02,02:00:00:00:20:01\n"
            "0x001389;1;0x0104,0x0104,0x0104;0x80,0x83,0x07;80,8,40,32;1,1;6081,7001;1,3;02:00:00:00:0b:02,"
            "02:00:00:00:20:01\n");
  std::string verbose = ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-V", "-c", "1"});
  EXPECT_NE(verbose.find("Generic Network Virtualization Encapsulation, VNI: 0x001389"), std::string::npos) << verbose;
  std::string sc = Scapy(pcap);
  if (sc != "no scapy") {
    EXPECT_EQ(sc,
              "5001;1;2;0104/80/1;02:00:00:00:20:01;02:00:00:00:10:01\n"
              "5001;1;20;0104/80/1,0104/83/9,0104/07/7;02:00:00:00:20:01;02:00:00:00:10:01\n");
  }
}

TEST_F(Gnl2GeneveTest, AMirrorCopyGoesToTheVTEPBehindTheMirrorMac) {
  // The mirror destination is known behind the Geneve VTEP; the inner
  // destination is not known at all.
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), LabelOption(8)));
  Take(vm1_);
  const Mac unknown = {0x02, 0, 0, 0, 0x30, 0x01};
  InputWith(vm1_, InnerFrame(unknown, kVm1Mac), [](hxk_Pkt* pkt) {
    uint8_t v[8] = {0x82};
    std::memcpy(v + 1, kRemoteVmMac.data(), 6);
    uint64_t value;
    std::memcpy(&value, v, 8);
    ASSERT_EQ(ozn_PktSetGeneveHeaderData(pkt, value), HXK_OK);
  });
  std::vector<Bytes> out = GenevePackets();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), Bytes(kGeneveVtepMac.begin(), kGeneveVtepMac.end()));
  EXPECT_EQ(Bytes(out[0].begin() + 30, out[0].begin() + 34), (Bytes{10, 9, 0, 3}));
  // Label first, mirror last, its data the mirror MAC.
  ASSERT_GE(out[0].size(), 70u);
  EXPECT_EQ(out[0][42], 5) << "options of 20 bytes";
  EXPECT_EQ(Bytes(out[0].begin() + 58, out[0].begin() + 70),
            (Bytes{0x01, 0x04, 0x82, 0x02, 0x02, 0, 0, 0, 0x20, 0x01, 0, 0}));
}

// The label option's traceflow flag (0x20) makes the inner frame a traced
// one: the round's window opens, the receipt is observed, and at the VM's
// port the traceflow module finds the round and reports its delivery in
// place of the frame. An unmarked frame reaches the VM untraced.
// A service-path packet names its service's MAC, which is learnt behind the
// VTEP of the packet's label, even when its inner source was learnt by an
// earlier packet of the same burst.
TEST_F(Gnl2GeneveTest, AServicePathPacketTeachesItsServiceMacBehindTheLabelsVtep) {
  const Mac kServiceMac = {0x02, 0, 0, 0, 0x5c, 0x01};
  Bytes spf = {0x01, 0x04, 0x83, 36 / 4};
  spf.resize(4 + 36, 0);
  std::copy(kServiceMac.begin(), kServiceMac.end(), spf.begin() + 4 + 24);
  const Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  hxk_PktList l;
  hxk_PktListInit(&l);
  hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(Geneve(inner, LabelOption(8))));
  hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(Geneve(inner, Cat({LabelOption(8), spf}))));
  ASSERT_EQ(hxk_PortInput(uplink_, &l), HXK_OK);
  hxk::net::Switch::Get().DrainDeferredInput();
  EXPECT_EQ(Take(vm1_).size(), 2u);
  Drain(agent_);

  // The VM's frame to the service goes to that VTEP without asking the
  // controller where the MAC is.
  Input(vm1_, InnerFrame(kServiceMac, kVm1Mac));
  std::vector<Bytes> out = GenevePackets();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin() + 30, out[0].begin() + 34), (Bytes{10, 9, 0, 3}));
  for (const std::string& m : Drain(agent_))
    EXPECT_FALSE(m.rfind("0006", 0) == 0 && m.find("02000000" "5c01") != std::string::npos) << m;
}

TEST_F(Gnl2GeneveTest, AMarkedPacketReachesTheVmTraced) {
  auto* window = Export<uint64_t*>("traceflow_global_time", "oznt-traceflow.so");
  ASSERT_NE(window, nullptr);
  const uint64_t before = *window;
  const Bytes inner = TracedFrame();

  Input(uplink_, Geneve(inner, LabelOption(8)));
  EXPECT_EQ(Take(vm1_), std::vector<Bytes>{inner});
  EXPECT_EQ(vm1Traced_->TakeTraced(), std::vector<bool>{false});
  EXPECT_EQ(*window, before) << "an unmarked packet opens no window";
  EXPECT_EQ(LogCount("Uplink input Port recv TF pkt"), 0u);

  Input(uplink_, Geneve(inner, LabelOption(8, 0x20)));
  EXPECT_GT(*window, before);
  EXPECT_EQ(LogCount("Uplink input Port recv TF pkt"), 1u);
  EXPECT_TRUE(WaitLog("TF obsv deliver"));
  EXPECT_TRUE(Take(vm1_).empty());
}

TEST_F(Gnl2GeneveTest, HostileOrControlOnlyGenevePacketsDeliverNothing) {
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Bytes lengthPast = Geneve(inner, LabelOption(8));
  lengthPast[42] = 0x3f;  // options running past the frame
  Bytes version1 = Geneve(inner, LabelOption(8));
  version1[42] |= 0x40;
  const Bytes unknownCritical = {0x01, 0x04, 0x8f, 0x01, 0, 0, 0, 0};
  const Bytes otherClassCritical = {0x01, 0x05, 0x80, 0x01, 0, 0, 8, 0};
  const Bytes optionPastArea = {0x01, 0x04, 0x80, 0x02, 0, 0, 8, 0};
  struct Case {
    const char* what;
    Bytes frame;
    const char* log;
  } cases[] = {
      {"no options", Geneve(inner, {}, false), "Geneve Options does not have all the data."},
      {"critical bit and no options", Geneve(inner, {}, true), "Outer headers failed validation"},
      {"options past the frame", lengthPast, "Outer headers failed validation"},
      {"version 1 (not recognised as Geneve)", version1, nullptr},
      {"label type 2", Geneve(inner, LabelOption(8 | 0x40000)), "Unsupported label type 2"},
      {"unknown critical option", Geneve(inner, Cat({LabelOption(8), unknownCritical})),
       "Geneve Options failed validation"},
      {"critical option of another class", Geneve(inner, otherClassCritical), "Geneve Options failed validation"},
      {"option longer than the area", Geneve(inner, optionPastArea), "Geneve Options failed validation"},
      {"active-member notice only", Geneve(inner, Cat({LabelOption(8), {0x01, 0x04, 0x84, 0x01, 0, 0, 0, 5}})),
       nullptr},
  };
  for (const Case& c : cases) {
    size_t before = c.log ? LogCount(c.log) : 0;
    Input(uplink_, c.frame);
    EXPECT_TRUE(Take(vm1_).empty()) << c.what;
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1) << c.what;
    }
  }
  // Nothing was learnt from them: the reply is flooded, and the network has
  // no group to flood to.
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  EXPECT_TRUE(GenevePackets().empty());

  // An unknown source label delivers but teaches nothing.
  Input(uplink_, Geneve(inner, LabelOption(99)));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  EXPECT_TRUE(GenevePackets().empty());

  // Learnt behind label 8, then a MAC flush naming label 8 makes the host
  // forget it; the flush packet itself is not delivered.
  Input(uplink_, Geneve(inner, LabelOption(8)));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  ASSERT_EQ(GenevePackets().size(), 1u);
  Input(uplink_, Geneve(inner, Cat({LabelOption(8), {0x01, 0x04, 0x81, 0x01, 0, 0, 0, 8}})));
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_TRUE(WaitLog("Flush label: 8, source label: 8, VNI: 5001"));
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    host().drainEvents();
    Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
    return GenevePackets().empty();
  }));
}


// ---- STT ----
constexpr Mac kSttVtepMac = {0x02, 0, 0, 0, 0x0b, 0x03};

// The STT frame header and the inner frame: what the TCP-like segments carry.
Bytes SttFrame(const Bytes& inner, uint32_t label, uint8_t flags = 0x01, uint32_t vni = 5001) {
  const uint8_t head[] = {0, flags, 0, 0, 0, 0, 0, 0, uint8_t(vni >> 16), uint8_t(vni >> 8), uint8_t(vni), 0,
                          uint8_t(label >> 12), uint8_t(label >> 4), uint8_t((label & 0xf) << 4), 0, 0, 0};
  Bytes f(sizeof head + inner.size());
  std::copy(std::begin(head), std::end(head), f.begin());
  std::copy(inner.begin(), inner.end(), f.begin() + sizeof head);
  return f;
}
// One segment of `stt` (bytes [offset, offset + len)) as VTEP `from` sends it.
Bytes SttSegment(const Bytes& stt, uint32_t offset, uint32_t len, uint32_t ack,
                 hxk::testing::Ip4 from = {10, 9, 0, 4}, uint8_t dataOffset = 5) {
  Ip4Header outer{kSttVtepMac, kVmkMac, -1, from, {10, 9, 0, 1}};
  outer.protocol = 6;
  const uint32_t seq = uint32_t(stt.size()) << 16 | offset;
  Bytes tcp = {0xc3, 0x50, 0x1d, 0x2f, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
               uint8_t(ack >> 24), uint8_t(ack >> 16), uint8_t(ack >> 8), uint8_t(ack), uint8_t(dataOffset << 4),
               0x18, 0xff, 0xff, 0, 0, 0, 0};
  tcp.resize(dataOffset * 4u, 0);
  tcp.insert(tcp.end(), stt.begin() + offset, stt.begin() + offset + len);
  return hxk::testing::Ip4Frame(outer, tcp);
}

class Gnl2SttTest : public Gnl2GeneveTest {
 protected:
  void SetUp() override {
    Gnl2GeneveTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    // VTEP 10.9.0.4, label 9, speaks STT (encapsulation 1).
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a090004 00000009 0a090000 020000000b03 01")));
    ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.4 added"));
  }
  // As a NIC that checked the outer checksums hands them up.
  void InputVerified(const Bytes& frame) {
    InputWith(uplink_, frame, [](hxk_Pkt* pkt) { hxk_PktSetCsumVfd(pkt); });
  }
  std::vector<Bytes> SttPackets() {
    std::vector<Bytes> got;
    for (Bytes& f : Take(uplink_))
      if (f.size() >= 54 && f[23] == 6 && f[36] == 0x1d && f[37] == 0x2f) got.push_back(std::move(f));
    return got;
  }
};

TEST_F(Gnl2SttTest, SttBothWaysAndTsharkReadsOurs) {
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Bytes stt = SttFrame(inner, 9);
  InputVerified(SttSegment(stt, 0, uint32_t(stt.size()), 77));
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], inner);
  // A frame the NIC did not verify is refused.
  size_t before = LogCount("Outer header checksum invalid");
  Input(uplink_, SttSegment(stt, 0, uint32_t(stt.size()), 78));
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_EQ(LogCount("Outer header checksum invalid"), before + 1);

  // Answers go back in STT to the VTEP behind label 9.
  Bytes reply = InnerFrame(kRemoteVmMac, kVm1Mac, 100);
  Input(vm1_, reply);
  Input(vm1_, reply);
  std::vector<Bytes> out = SttPackets();
  ASSERT_EQ(out.size(), 2u);
  const Bytes& a = out[0];
  ASSERT_EQ(a.size(), reply.size() + 72);
  EXPECT_EQ(Bytes(a.begin() + 72, a.end()), reply);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), Bytes(kSttVtepMac.begin(), kSttVtepMac.end()));
  const uint32_t F = uint32_t(reply.size());
  EXPECT_EQ(Bytes(a.begin() + 38, a.begin() + 42), (Bytes{uint8_t((F + 18) >> 8), uint8_t(F + 18), 0, 0}));
  EXPECT_EQ(Bytes(a.begin() + 46, a.begin() + 50), (Bytes{0x50, 0x18, 0xff, 0xff}));
  auto ack = [](const Bytes& f) { return uint32_t(f[42]) << 24 | uint32_t(f[43]) << 16 | uint32_t(f[44]) << 8 | f[45]; };
  EXPECT_EQ(ack(out[1]), ack(a) + 1) << "one packet identifier each";
  // Flags: inner IPv4 (UDP, so not TCP); L4 offset 34; context: VNI 5001, label 1.
  EXPECT_EQ(Bytes(a.begin() + 54, a.begin() + 72),
            (Bytes{0, 0x04, 34, 0, 0, 0, 0, 0, 0x00, 0x13, 0x89, 0, 0x00, 0x00, 0x10, 0, 0, 0}));

  ozn::testing::TempDir dir("gnl2-stt");
  std::string pcap = (dir.path() / "stt.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, {a}));
  // STT is one of IP's heuristic dissectors, tried before TCP only when asked.
  std::string fields = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-o", "ip.try_heuristic_first:TRUE", "-o", "ip.check_checksum:TRUE", "-T", "fields", "-E",
       "separator=;", "-e", "stt.dport", "-e", "stt.pkt_len", "-e", "stt.seg_off", "-e", "stt.flags.ipv4", "-e",
       "stt.l4offset", "-e", "stt.context_id", "-e", "ip.checksum.status", "-e", "udp.dstport"});
  EXPECT_EQ(fields, "7471;" + std::to_string(F + 18) + ";0;1;34;0x0013890000001000;1,1;7001\n");
  // This tshark's STT checksum check refuses good sums; TCP's reads the NIC's.
  EXPECT_EQ(ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-T", "fields", "-e",
                                        "tcp.checksum.status"}),
            "1\n");
}

// STT carries the mark in its context's fourth byte (0x02).
TEST_F(Gnl2SttTest, AMarkedPacketReachesTheVmTraced) {
  const Bytes inner = TracedFrame();
  Bytes stt = SttFrame(inner, 9);
  InputVerified(SttSegment(stt, 0, uint32_t(stt.size()), 80));
  EXPECT_EQ(Take(vm1_), std::vector<Bytes>{inner});
  EXPECT_EQ(vm1Traced_->TakeTraced(), std::vector<bool>{false});
  stt[11] |= 0x02;
  InputVerified(SttSegment(stt, 0, uint32_t(stt.size()), 81));
  EXPECT_EQ(LogCount("Uplink input Port recv TF pkt"), 1u);
  EXPECT_TRUE(WaitLog("TF obsv deliver"));
  EXPECT_TRUE(Take(vm1_).empty());
}

TEST_F(Gnl2SttTest, InnerOffloadsBecomeSttFields) {
  const Bytes hello = SttFrame(InnerFrame(kVm1Mac, kRemoteVmMac), 9);
  InputVerified(SttSegment(hello, 0, uint32_t(hello.size()), 1));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  // A TSO TCP packet (MSS 1448): checksum partial, inner IPv4 and TCP, its L4
  // offset and MSS; small enough to need no segmentation of its own.
  Ip4Header ih{kVm1Mac, kRemoteVmMac, -1, {10, 0, 0, 1}, {10, 0, 0, 2}};
  ih.protocol = 6;
  Bytes tcp = hxk::testing::TcpFrame(ih, 40000, 80, 1, 0x18, Bytes(200, 7));
  InputWith(vm1_, tcp, [](hxk_Pkt* pkt) { ASSERT_EQ(hxk_PktSetLargeTcpPacket(pkt, 1448), HXK_OK); });
  std::vector<Bytes> out = SttPackets();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin() + 54, out[0].begin() + 60), (Bytes{0, 0x0e, 34, 0, 0x05, 0xa8}));
  // The inner IPv4 header checksum is whole again.
  EXPECT_EQ(hxk::testing::InetChecksum(std::span<const uint8_t>(out[0].data() + 72 + 14, 20)), 0);
  // Segmentation asked of a UDP packet cannot travel in STT.
  size_t before = LogCount("Dropping non-TCP TSO pkt");
  InputWith(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac, 200),
            [](hxk_Pkt* pkt) { ASSERT_EQ(hxk_PktSetLargeTcpPacket(pkt, 1448), HXK_OK); });
  EXPECT_TRUE(SttPackets().empty());
  EXPECT_EQ(LogCount("Dropping non-TCP TSO pkt"), before + 1);
}

TEST_F(Gnl2SttTest, SegmentsJoinInOrderAndBadOnesAreRefused) {
  // A frame of 1,518 bytes of STT data in three segments.
  Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac, 1458);
  Bytes stt = SttFrame(inner, 9);
  const uint32_t n = uint32_t(stt.size());
  ASSERT_EQ(n, 1518u);
  auto seg = [&](uint32_t off, uint32_t len, uint32_t ack, hxk::testing::Ip4 from = {10, 9, 0, 4}) {
    return SttSegment(stt, off, len, ack, from);
  };
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    size_t delivered;
    const char* log;  // said of a refused segment
  } cases[] = {
      {"in order", {seg(0, 600, 1), seg(600, 600, 1), seg(1200, 318, 1)}, 1, nullptr},
      {"duplicate, then the rest", {seg(0, 600, 2), seg(0, 600, 2), seg(600, 918, 2)}, 1, "Dropping duplicate pkt."},
      {"out of order", {seg(600, 918, 3), seg(0, 600, 3)}, 0, "Dropping overlapping pkt. offset: 0"},
      {"overlapping", {seg(0, 600, 4), seg(500, 1018, 4)}, 0, "Dropping overlapping pkt. offset: 500"},
      {"past the frame's end", {seg(0, 600, 5), SttSegment(Cat({stt, Bytes(50, 0)}), 600, 968, 5)}, 0,
       "Dropping oversized or malformed pkt."},
      {"same identifier, other sources", {seg(0, 600, 6), seg(600, 918, 6, {10, 9, 0, 5})}, 0, nullptr},
      {"TCP options", {SttSegment(stt, 0, 600, 7, {10, 9, 0, 4}, 6)}, 0, nullptr},
      // An Ethernet trailer behind the IPv4 packet is no part of the frame.
      {"trailers behind the segments", {Cat({seg(0, 600, 8), Bytes(6, 0xee)}), Cat({seg(600, 918, 8), Bytes(6, 0xee)})},
       1, nullptr},
      {"a trailer behind a whole frame", {Cat({seg(0, n, 9), Bytes(6, 0xee)})}, 1, nullptr},
  };
  for (const Case& c : cases) {
    size_t before = c.log ? LogCount(c.log) : 0;
    for (const Bytes& f : c.frames) InputVerified(f);
    std::vector<Bytes> got = Take(vm1_);
    ASSERT_EQ(got.size(), c.delivered) << c.what;
    if (c.delivered) {
      EXPECT_EQ(got[0], inner) << c.what;
    }
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1) << c.what;
    }
  }
  // The lone halves of "same identifier" complete with their own other half.
  InputVerified(seg(600, 918, 6));
  EXPECT_EQ(Take(vm1_).size(), 1u);

  // Segments too short to carry anything, or a frame naming a length below
  // an STT header and an inner Ethernet header, are refused.
  Bytes headerOnly = SttSegment(stt, 0, 0, 8);
  Bytes tiny = SttSegment(Bytes(20, 0), 0, 10, 9);
  for (const Bytes& f : {headerOnly, tiny}) {
    InputVerified(f);
    EXPECT_TRUE(Take(vm1_).empty());
  }
  EXPECT_EQ(headerOnly.size(), 54u);

  // A frame whose first segment came 3 s before the rest is gone by then:
  // the rest never completes it.
  InputVerified(seg(0, 600, 10));
  Tick(4);
  InputVerified(seg(600, 918, 10));
  EXPECT_TRUE(Take(vm1_).empty());
  // One that is not late still completes.
  InputVerified(seg(0, 600, 11));
  Tick(1);
  InputVerified(seg(600, 918, 11));
  EXPECT_EQ(Take(vm1_).size(), 1u);
}

// A segment whose bytes another packet shares (a clone) is kept as a copy
// of its own: the table pins no buffer of the sender while it waits, nor
// does the frame a later segment's bytes are chained into.
TEST_F(Gnl2SttTest, AKeptSegmentHoldsNoBytesOfAnotherPacket) {
  const Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac, 1458);
  const Bytes stt = SttFrame(inner, 9);
  for (bool later : {false, true}) {
    const uint32_t ack = later ? 13 : 12;
    const Bytes first = SttSegment(stt, 0, 600, ack, {10, 9, 0, 4});
    const Bytes rest = SttSegment(stt, 600, 918, ack, {10, 9, 0, 4});
    if (later) InputVerified(first);
    hxk_Pkt* original = hxk::net::PacketFromBytes(later ? rest : first);
    hxk_Pkt* clone = nullptr;
    ASSERT_EQ(hxk_PktClone(original, &clone), HXK_OK);
    hxk_PktSetCsumVfd(clone);
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, clone);
    ASSERT_EQ(hxk_PortInput(uplink_, &l), HXK_OK);
    hxk::net::Switch::Get().DrainDeferredInput();
    EXPECT_TRUE(hxk_PktIsBufDescWritable(original)) << "the kept segment still shares the sender's buffer, later "
                                                    << later;
    hxk_PktRelease(original);
    if (!later) {
      EXPECT_TRUE(Take(vm1_).empty());
      InputVerified(rest);
    }
    std::vector<Bytes> got = Take(vm1_);
    ASSERT_EQ(got.size(), 1u) << later;
    EXPECT_EQ(got[0], inner) << later;
  }
}

TEST_F(Gnl2SttTest, AFrameLargerThanTheMtuLeavesForSegmentationAndJoinsAgain) {
  // What leaves is cut by the NIC at MTU - 40 = 1460 bytes of segment data.
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), LabelOption(9)));
  Take(vm1_);
  Bytes big = InnerFrame(kRemoteVmMac, kVm1Mac, 1458);
  ASSERT_EQ(big.size(), 1500u);
  Input(vm1_, big);
  std::vector<Bytes> segs = SttPackets();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].size(), 54u + 1460);
  EXPECT_EQ(segs[1].size(), 54u + 1518 - 1460);
  // The same segments, as the VTEP 10.9.0.4 would send them to us, give the
  // frame back whole.
  for (Bytes f : segs) {
    std::copy(kSttVtepMac.begin(), kSttVtepMac.end(), f.begin() + 6);
    std::copy(kVmkMac.begin(), kVmkMac.end(), f.begin());
    const Bytes from = {10, 9, 0, 4}, to = {10, 9, 0, 1};
    std::copy(from.begin(), from.end(), f.begin() + 26);
    std::copy(to.begin(), to.end(), f.begin() + 30);
    f[24] = f[25] = 0;
    uint16_t sum = hxk::testing::InetChecksum(std::span<const uint8_t>(f.data() + 14, 20));
    f[24] = uint8_t(sum >> 8);
    f[25] = uint8_t(sum);
    // Swap the inner addresses so the frame is for our VM.
    std::swap_ranges(f.begin() + 72, f.begin() + 78, f.begin() + 78);
    InputVerified(f);
  }
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), big.size());
  EXPECT_EQ(Bytes(got[0].begin() + 12, got[0].end()), Bytes(big.begin() + 12, big.end()));
}

// The agent's end of the traceflow module's channel, with a round's window
// open: the observations the modules send, one message each.
class TraceflowPeer {
 public:
  // The traceflow module's line once it has taken us as its peer.
  static constexpr const char* kTaken = "Unsupported message type: 99";

  ~TraceflowPeer() { Close(); }
  // Opens the window, connects and sends a message the module refuses.
  void Open() {
    window_ = Export<uint64_t*>("traceflow_global_time", "oznt-traceflow.so");
    ASSERT_NE(window_, nullptr);
    *window_ = UINT64_MAX;
    fd_ = hxku_socket(27, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    uint8_t addr[110] = {};
    const uint16_t family = 27;
    std::memcpy(addr, &family, 2);
    std::strcpy(reinterpret_cast<char*>(addr + 2), "traceflow_oznt_hxklink");
    ASSERT_EQ(hxku_connect(fd_, reinterpret_cast<sockaddr*>(addr), sizeof addr), 0) << strerror(errno);
    const uint8_t probe[4] = {0x00, 0x63, 0x00, 0x04};
    ASSERT_EQ(write(fd_, probe, 4), 4);
  }
  // Before the traceflow module goes.
  void Close() {
    if (window_ != nullptr) *window_ = 0;
    window_ = nullptr;
    if (fd_ >= 0) hxku_close(fd_);
    fd_ = -1;
  }
  // The observations sent until the channel stays quiet for `quiet`.
  std::vector<Bytes> Observations(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<Bytes> got;
    for (;;) {
      Bytes m(4);
      if (!Read(m.data(), 4, quiet)) return got;
      m.resize(size_t(m[2]) << 8 | m[3]);
      if (m.size() < 30 || !Read(m.data() + 4, m.size() - 4, std::chrono::seconds(5))) {
        ADD_FAILURE() << "short observation";
        return got;
      }
      got.push_back(std::move(m));
    }
  }
  static uint64_t Be(const Bytes& m, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | m[at + i];
    return v;
  }

 private:
  bool Read(uint8_t* p, size_t n, std::chrono::milliseconds timeout) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
      const ssize_t got = read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  uint64_t* window_ = nullptr;
  int fd_ = -1;
};

// ---- ARP and ND suppression ----

using Ip6 = std::array<uint8_t, 16>;
constexpr Mac kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Bytes ArpFrame(const Mac& dst, const Mac& src, uint16_t op, const Mac& senderMac, hxk::testing::Ip4 sender,
               hxk::testing::Ip4 target) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  Bytes body = {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, uint8_t(op)};
  f.insert(f.end(), body.begin(), body.end());
  f.insert(f.end(), senderMac.begin(), senderMac.end());
  f.insert(f.end(), sender.begin(), sender.end());
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), target.begin(), target.end());
  f.resize(60, 0);
  return f;
}
Bytes ArpRequest(const Mac& src, hxk::testing::Ip4 sender, hxk::testing::Ip4 target) {
  return ArpFrame(kBroadcastMac, src, 1, src, sender, target);
}

// The host's answer to `to`: the target MAC is the requester's.
Bytes ArpReply(const Mac& to, const Mac& from, hxk::testing::Ip4 fromIP, hxk::testing::Ip4 toIP) {
  Bytes f = ArpFrame(to, from, 2, from, fromIP, toIP);
  std::copy(to.begin(), to.end(), f.begin() + 32);
  return f;
}

Ip6 V6(uint16_t last, uint16_t first = 0x2001) {
  Ip6 a{};
  a[0] = uint8_t(first >> 8);
  a[1] = uint8_t(first);
  if (first == 0x2001) a[2] = 0x0d, a[3] = 0xb8;
  a[14] = uint8_t(last >> 8);
  a[15] = uint8_t(last);
  return a;
}

// An ICMPv6 neighbour message with one link-layer option of `optLen` units,
// then `trailer`, and a good checksum.
Bytes NdFrame(const Mac& dst, const Mac& src, const Ip6& from, const Ip6& to, uint8_t type, uint8_t flags,
              const Ip6& target, uint8_t optType, const Mac& optMac, uint8_t optLen = 1, const Bytes& trailer = {}) {
  Bytes icmp = {type, 0, 0, 0, flags, 0, 0, 0};
  icmp.insert(icmp.end(), target.begin(), target.end());
  icmp.push_back(optType);
  icmp.push_back(optLen);
  icmp.insert(icmp.end(), optMac.begin(), optMac.end());
  icmp.resize(24 + 8 * size_t(optLen), 0);
  icmp.insert(icmp.end(), trailer.begin(), trailer.end());
  uint32_t sum = 58 + uint32_t(icmp.size());
  auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  };
  add(from.data(), 16);
  add(to.data(), 16);
  add(icmp.data(), icmp.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  icmp[2] = uint8_t(~sum >> 8);
  icmp[3] = uint8_t(~sum);
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  Bytes ip = {0x86, 0xdd, 0x60, 0, 0, 0, 0, uint8_t(icmp.size()), 58, 255};
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), from.begin(), from.end());
  f.insert(f.end(), to.begin(), to.end());
  f.insert(f.end(), icmp.begin(), icmp.end());
  return f;
}
Bytes Solicit(const Mac& src, const Ip6& from, const Ip6& target, uint8_t optLen = 1, const Mac* ethSrc = nullptr,
              const Bytes& trailer = {}) {
  Mac dst = {0x33, 0x33, 0xff, target[13], target[14], target[15]};
  Ip6 group = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, target[13], target[14], target[15]};
  return NdFrame(dst, ethSrc ? *ethSrc : src, from, group, 135, 0, target, 1, src, optLen, trailer);
}

// VM 1's network answers ARP and ND from its tables; the network's group
// carries what is flooded.
class Gnl2SuppressTest : public Gnl2UplinkTest {
 protected:
  void SetUp() override {
    Gnl2UplinkTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0xef010101u), HXK_OK);
    ASSERT_TRUE(agent_.Send(Hex("0002 0011 0102 000d ffffffff 00001389 01")));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
    Take(uplink_);
    Take(vm1_);
  }
  void TearDown() override {
    if (vm1_) hxk_GNSPortDataClear(vm1_, "com.talvor.net.vxlan.mcastip");
    Gnl2UplinkTest::TearDown();
  }
  // A frame of a remote VM arriving over the overlay (VM 1 gets the
  // broadcast ones; they are dropped here).
  void FromOverlay(const Bytes& inner) {
    Input(uplink_, Vxlan(inner, 5001));
    Take(vm1_);
  }
  // What VM 1's request brings: the answers it got and the packets that
  // left on the uplink.
  std::pair<std::vector<Bytes>, size_t> Ask(const Bytes& request) {
    Input(vm1_, request);
    std::vector<Bytes> answers = Take(vm1_);
    return {answers, Take(uplink_).size()};
  }
  // The module asks the controller for `addr` (hex) of VNI 5001.
  void ExpectQuery(const std::string& tlv, const std::string& addr) {
    Bytes q = agent_.NextOf(GNL2_MSG_QUERY);
    ASSERT_GE(q.size(), 16u);
    std::string hex = ToHex(q);
    EXPECT_EQ(hex.substr(8, 8), tlv) << hex;
    EXPECT_EQ(hex.substr(24), "00001389" + addr) << hex;
  }
  // The controller's answer: `ip` is `mac`'s, behind VTEP 10.9.0.2.
  void ArpAnswer(const std::string& ip, const std::string& mac) {
    ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389 " + ip + " 0a090002 " + mac +
                                " 020000000b01")));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  }
  void NdAnswer(const std::string& ip, const std::string& mac) {
    ASSERT_TRUE(agent_.Send(Hex("0005 0030 0007 002c ffffffff 00001389 " + ip + " 0a090002 " + mac +
                                " 020000000b01")));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  }
  // VM 2 on the network, owning 10.0.0.31 and 2001:db8::31 in the port IP
  // tables: its own ARP and advertisement teach switch security.
  static constexpr Mac kVm2Mac = {0x02, 0, 0, 0, 0x10, 0x02};
  hxk_PortID LocalVm2() {
    const Mac allNodes = {0x33, 0x33, 0, 0, 0, 1};
    const Ip6 ip6 = V6(0x31);
    const hxk_PortID vm2 = Connect("vm2", kVm2Mac);
    Snoop(vm2);
    host().drainEvents();
    for (const Bytes& f : {ArpRequest(kVm2Mac, {10, 0, 0, 31}, {10, 0, 0, 254}),
                           NdFrame(allNodes, kVm2Mac, ip6, V6(1, 0xff02), 136, 0x20, ip6, 2, kVm2Mac)}) {
      hxk_PktList l;
      hxk_PktListInit(&l);
      hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(f));
      EXPECT_EQ(hxk_PortInput(vm2, &l), HXK_OK);
      hxk::net::Switch::Get().DrainDeferredInput();
    }
    EnableOverlay();  // hooks the new port, as the hypervisor's enable would
    EXPECT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 5001), HXK_OK);
    Take(vm1_);
    Take(vm2);
    Take(uplink_);
    return vm2;
  }
  std::string Tshark(const std::vector<Bytes>& frames, const std::vector<std::string>& fields) {
    ozn::testing::TempDir dir("gnl2-suppress");
    std::string pcap = (dir.path() / "a.pcap").string();
    EXPECT_TRUE(hxk::net::WritePcap(pcap, frames));
    std::vector<std::string> cmd = {"tshark", "-r", pcap, "-T", "fields", "-E", "separator=;"};
    for (const std::string& f : fields) cmd.insert(cmd.end(), {"-e", f});
    return ozn::testing::OutputOrFail(cmd);
  }
};

TEST_F(Gnl2SuppressTest, ArpRequestsAreHeldAskedAndAnsweredByTheHost) {
  // Not known: the request is held and the controller asked; nothing
  // leaves on the uplink.
  Bytes request = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9});
  auto [none, sent] = Ask(request);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(sent, 0u);
  ExpectQuery("00060010", "0a000009");
  // The answer releases it as a reply from the remote VM.
  ArpAnswer("0a000009", "020000002001");
  const Bytes reply = ArpReply(kVm1Mac, kRemoteVmMac, {10, 0, 0, 9}, {10, 0, 0, 2});
  std::vector<Bytes> answers = Take(vm1_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], reply);
  EXPECT_TRUE(Take(uplink_).empty());
  // Known now: answered at once, and again nothing on the uplink.
  auto [again, sentAgain] = Ask(request);
  EXPECT_EQ(sentAgain, 0u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], reply);
  EXPECT_EQ(Tshark(again, {"arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.hw_mac",
                           "arp.dst.proto_ipv4"}),
            "2;02:00:00:00:20:01;10.0.0.9;02:00:00:00:10:01;10.0.0.2\n");
  // The answered MAC is switched as known: a unicast frame to it goes to its VTEP.
  Input(vm1_, InnerFrame(kRemoteVmMac, kVm1Mac));
  std::vector<Bytes> unicast = TunnelPackets(uplink_);
  ASSERT_EQ(unicast.size(), 1u);
  EXPECT_EQ(Bytes(unicast[0].begin(), unicast[0].begin() + 6), Bytes(kRemoteVtepMac.begin(), kRemoteVtepMac.end()));

  // Requests the host must not answer go on as they came (flooded).
  const Mac other = {0x02, 0, 0, 0, 0x10, 0x99};
  const Mac group = {0x03, 0, 0, 0, 0x10, 0x01};
  Bytes shortReq = request;
  shortReq.resize(41);
  struct Row {
    const char* what;
    Bytes frame;
  } rows[] = {
      {"source MAC not the port's", ArpFrame(kBroadcastMac, other, 1, other, {10, 0, 0, 2}, {10, 0, 0, 9})},
      {"ARP sender MAC not the frame's", ArpFrame(kBroadcastMac, kVm1Mac, 1, other, {10, 0, 0, 2}, {10, 0, 0, 9})},
      {"group source MAC", ArpFrame(kBroadcastMac, group, 1, group, {10, 0, 0, 2}, {10, 0, 0, 9})},
      {"unicast destination", ArpFrame(kRemoteVmMac, kVm1Mac, 1, kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9})},
      {"gratuitous", ArpRequest(kVm1Mac, {10, 0, 0, 9}, {10, 0, 0, 9})},
      {"link-local target", ArpRequest(kVm1Mac, {10, 0, 0, 2}, {169, 254, 1, 1})},
      {"multicast target", ArpRequest(kVm1Mac, {10, 0, 0, 2}, {224, 0, 0, 9})},
      {"sender 0.0.0.0", ArpRequest(kVm1Mac, {0, 0, 0, 0}, {10, 0, 0, 9})},
      {"sender 255.x", ArpRequest(kVm1Mac, {255, 0, 0, 2}, {10, 0, 0, 9})},
      {"a reply", ArpFrame(kBroadcastMac, kVm1Mac, 2, kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9})},
      {"41 bytes", shortReq},
      {"Ethernet header only", Bytes(shortReq.begin(), shortReq.begin() + 14)},
  };
  for (const Row& r : rows) {
    auto [got, out] = Ask(r.frame);
    EXPECT_TRUE(got.empty()) << r.what;
    // The switch itself drops a frame whose source is not the port's.
    const bool forged = std::string(r.what) == "source MAC not the port's" || std::string(r.what) == "group source MAC";
    EXPECT_EQ(out, forged ? 0u : 1u) << r.what << " (flooded)";
  }
  // ARP proxy off for the network: flooded.
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0102 000d ffffffff 00001389 00")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  auto [off, flooded] = Ask(request);
  EXPECT_TRUE(off.empty());
  EXPECT_EQ(flooded, 1u);
}

TEST_F(Gnl2SuppressTest, ArpOverTheOverlayRefreshesOnlyWhatItShould) {
  Bytes request = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9});
  Ask(request);
  ExpectQuery("00060010", "0a000009");
  ArpAnswer("0a000009", "020000002001");
  Take(vm1_);
  // Frames of a remote endpoint that must not move 10.0.0.9 to `moved`.
  const Mac moved = {0x02, 0, 0, 0, 0x20, 0x07};
  const Mac group = {0x03, 0, 0, 0, 0x20, 0x07};
  // Short frames arrive padded to 60 bytes: cut before the operation.
  Bytes cut = ArpRequest(moved, {10, 0, 0, 9}, {10, 0, 0, 9});
  cut.resize(20);
  struct Row {
    const char* what;
    Bytes frame;
  } rows[] = {
      {"not broadcast", ArpFrame(kVm1Mac, moved, 1, moved, {10, 0, 0, 9}, {10, 0, 0, 9})},
      {"group sender MAC", ArpFrame(kBroadcastMac, group, 1, group, {10, 0, 0, 9}, {10, 0, 0, 9})},
      {"invalid target", ArpRequest(moved, {10, 0, 0, 9}, {169, 254, 0, 13})},
      {"a reply to someone", ArpFrame(kBroadcastMac, moved, 2, moved, {10, 0, 0, 9}, {10, 0, 0, 2})},
      {"operation 3", ArpFrame(kBroadcastMac, moved, 3, moved, {10, 0, 0, 9}, {10, 0, 0, 9})},
      {"cut after the protocol type", cut},
  };
  for (const Row& r : rows) {
    FromOverlay(r.frame);
    auto [got, out] = Ask(request);
    ASSERT_EQ(got.size(), 1u) << r.what;
    EXPECT_EQ(Bytes(got[0].begin() + 6, got[0].begin() + 12), Bytes(kRemoteVmMac.begin(), kRemoteVmMac.end()))
        << r.what;
  }
  EXPECT_TRUE(WaitLog("Non-broadcast ARP request for [10.0.0.9]"));
  EXPECT_TRUE(WaitLog("Non-unicast source MAC of ARP request for [10.0.0.9]"));
  EXPECT_TRUE(WaitLog("ARP request for invalid IP[169.254.0.13]"));
  // A gratuitous reply (and a request) from the VM's new place moves it.
  FromOverlay(ArpFrame(kBroadcastMac, moved, 2, moved, {10, 0, 0, 9}, {10, 0, 0, 9}));
  auto [answers, sent] = Ask(request);
  EXPECT_EQ(sent, 0u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], ArpReply(kVm1Mac, moved, {10, 0, 0, 9}, {10, 0, 0, 2}));
  FromOverlay(ArpRequest(kRemoteVmMac, {10, 0, 0, 9}, {10, 0, 0, 3}));
  auto [back, sentBack] = Ask(request);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Bytes(back[0].begin() + 6, back[0].begin() + 12), Bytes(kRemoteVmMac.begin(), kRemoteVmMac.end()));
}

TEST_F(Gnl2SuppressTest, SolicitationsAreHeldAskedAndAnsweredByTheHost) {
  const Ip6 mine = V6(2), theirs = V6(9);
  auto [none, sent] = Ask(Solicit(kVm1Mac, mine, theirs));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(sent, 0u);
  ExpectQuery("0007001c", "20010db8000000000000000000000009");
  NdAnswer("20010db8000000000000000000000009", "020000002001");
  const Bytes na = NdFrame(kVm1Mac, kRemoteVmMac, theirs, mine, 136, 0x60, theirs, 2, kRemoteVmMac);
  std::vector<Bytes> answers = Take(vm1_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], na);
  EXPECT_TRUE(Take(uplink_).empty());
  auto [again, sentAgain] = Ask(Solicit(kVm1Mac, mine, theirs));
  EXPECT_EQ(sentAgain, 0u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], na);
  EXPECT_EQ(Tshark(again, {"icmpv6.type", "icmpv6.checksum.status", "icmpv6.nd.na.flag.s", "icmpv6.nd.na.flag.o",
                           "icmpv6.nd.na.target_address", "icmpv6.opt.linkaddr", "ipv6.dst", "ipv6.hlim"}),
            "136;1;1;1;2001:db8::9;02:00:00:00:20:01;2001:db8::2;255\n");
  // A longer source link-layer option: its first 6 bytes are the MAC.
  auto [longer, sentLonger] = Ask(Solicit(kVm1Mac, mine, theirs, 2));
  EXPECT_EQ(sentLonger, 0u);
  ASSERT_EQ(longer.size(), 1u);
  EXPECT_EQ(longer[0], na);

  const Mac other = {0x02, 0, 0, 0, 0x10, 0x99};
  Bytes noOption = Solicit(kVm1Mac, mine, theirs);
  noOption[78] = 3;
  Bytes zeroLen = Solicit(kVm1Mac, mine, theirs);
  zeroLen[79] = 0;
  Bytes cut = Solicit(kVm1Mac, mine, theirs);
  cut.resize(85);
  Bytes unicast = Solicit(kVm1Mac, mine, theirs);
  std::copy(kRemoteVmMac.begin(), kRemoteVmMac.end(), unicast.begin());
  struct Row {
    const char* what;
    Bytes frame;
  } rows[] = {
      {"source MAC not the port's", Solicit(kVm1Mac, mine, theirs, 1, &other)},
      {"multicast target", Solicit(kVm1Mac, mine, V6(9, 0xff02))},
      {"first option not the source's", noOption},
      {"option of length 0", zeroLen},
      {"85 bytes", cut},
      {"unicast destination", unicast},
  };
  for (const Row& r : rows) {
    auto [got, out] = Ask(r.frame);
    EXPECT_TRUE(got.empty()) << r.what;
    // The switch itself drops a frame whose source is not the port's.
    const bool forged = std::string(r.what) == "source MAC not the port's" || std::string(r.what) == "group source MAC";
    EXPECT_EQ(out, forged ? 0u : 1u) << r.what << " (flooded)";
  }
}

TEST_F(Gnl2SuppressTest, NdOverTheOverlayRefreshesOnlyWhatItShould) {
  const Ip6 mine = V6(2), theirs = V6(9), all = V6(1, 0xff02);
  const Bytes ns = Solicit(kVm1Mac, mine, theirs);
  Ask(ns);
  ExpectQuery("0007001c", "20010db8000000000000000000000009");
  NdAnswer("20010db8000000000000000000000009", "020000002001");
  Take(vm1_);
  const Mac moved = {0x02, 0, 0, 0, 0x20, 0x07};
  const Mac allNodes = {0x33, 0x33, 0, 0, 0, 1};
  Bytes cut = NdFrame(allNodes, moved, theirs, all, 136, 0x20, theirs, 2, moved);
  cut.resize(85);
  Bytes empty = NdFrame(allNodes, moved, theirs, all, 136, 0x20, theirs, 2, moved);
  empty[79] = 0;
  struct Row {
    const char* what;
    Bytes frame;
  } rows[] = {
      {"solicited", NdFrame(kVm1Mac, moved, theirs, mine, 136, 0x60, theirs, 2, moved)},
      {"source option on an NA", NdFrame(allNodes, moved, theirs, all, 136, 0x20, theirs, 1, moved)},
      {"zero target", NdFrame(allNodes, moved, theirs, all, 136, 0x20, Ip6{}, 2, moved)},
      {"target option on an NS", NdFrame({0x33, 0x33, 0xff, 0, 0, 2}, moved, theirs, V6(2), 135, 0, mine, 2, moved)},
      {"85 bytes", cut},
      {"option of length 0", empty},
  };
  for (const Row& r : rows) {
    FromOverlay(r.frame);
    auto [got, out] = Ask(ns);
    ASSERT_EQ(got.size(), 1u) << r.what;
    EXPECT_EQ(Bytes(got[0].begin() + 6, got[0].begin() + 12), Bytes(kRemoteVmMac.begin(), kRemoteVmMac.end()))
        << r.what;
  }
  EXPECT_TRUE(WaitLog("Ignoring solicited NA pkt- 2001:db8:0:0:0:0:0:9"));
  EXPECT_TRUE(WaitLog("Multicast or Zero target Addr 0:0:0:0:0:0:0:0"));
  // An unsolicited advertisement moves it; a solicitation from the VM teaches too.
  FromOverlay(NdFrame(allNodes, moved, theirs, all, 136, 0x20, theirs, 2, moved));
  auto [answers, sent] = Ask(ns);
  EXPECT_EQ(sent, 0u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], NdFrame(kVm1Mac, moved, theirs, mine, 136, 0x60, theirs, 2, moved));
  FromOverlay(Solicit(kRemoteVmMac, theirs, mine));
  auto [back, sentBack] = Ask(ns);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Bytes(back[0].begin() + 6, back[0].begin() + 12), Bytes(kRemoteVmMac.begin(), kRemoteVmMac.end()));
}

// An address a local VM owns is answered from the port IP tables at once,
// as that VM: the network's tables do not know it and the controller is not
// asked.
TEST_F(Gnl2SuppressTest, AddressesOfLocalPortsAreAnsweredFromThePortIPTables) {
  const Mac vm2Mac = kVm2Mac;
  const Ip6 mine = V6(2), vm2Ip6 = V6(0x31);
  const hxk_PortID vm2 = LocalVm2();
  ASSERT_FALSE(HasFailure());

  auto [arp, arpSent] = Ask(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 31}));
  EXPECT_EQ(arpSent, 0u);
  ASSERT_EQ(arp.size(), 1u);
  EXPECT_EQ(arp[0], ArpReply(kVm1Mac, vm2Mac, {10, 0, 0, 31}, {10, 0, 0, 2}));
  auto [nd, ndSent] = Ask(Solicit(kVm1Mac, mine, vm2Ip6));
  EXPECT_EQ(ndSent, 0u);
  ASSERT_EQ(nd.size(), 1u);
  EXPECT_EQ(nd[0], NdFrame(kVm1Mac, vm2Mac, vm2Ip6, mine, 136, 0x60, vm2Ip6, 2, vm2Mac));
  // Neither request reached VM 2 itself.
  EXPECT_TRUE(Take(vm2).empty());

  // Gone from the port: the request is held and the controller asked.
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 0), HXK_OK);
  auto [held, heldSent] = Ask(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 31}));
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(heldSent, 0u);
  ExpectQuery("00060010", "0a00001f");
}

TEST_F(Gnl2SuppressTest, WithoutABindingTheHeldRequestsGoOnAsSent) {
  // Two requesters (two addresses of VM 1) wait for one answer; the
  // controller's entry is refused (a group MAC), so both requests are sent
  // on as they were sent, and only once.
  const Bytes first = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 8});
  const Bytes second = ArpRequest(kVm1Mac, {10, 0, 0, 3}, {10, 0, 0, 8});
  EXPECT_EQ(Ask(first).second, 0u);
  ExpectQuery("00060010", "0a000008");
  EXPECT_EQ(Ask(second).second, 0u);
  ArpAnswer("0a000008", "030000002001");
  hxk::net::Switch::Get().DrainDeferredInput();
  // Flooded to the network's group, each ending with its request.
  std::vector<Bytes> resent = Take(uplink_);
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(Bytes(resent[0].end() - 60, resent[0].end()), first);
  EXPECT_EQ(Bytes(resent[1].end() - 60, resent[1].end()), second);
  EXPECT_TRUE(Take(vm1_).empty());
  // Later requests for it are flooded, not held.
  auto [got, flooded] = Ask(first);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(flooded, 1u);
}

// The controller's VM IPv4 bindings answer a held request too; a binding no
// VM can own is refused and leaves the request held; a deleted binding is
// asked for again.
TEST_F(Gnl2SuppressTest, VmIpBindingsFromTheControllerAnswerHeldRequests) {
  const Bytes request = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9});
  EXPECT_EQ(Ask(request).second, 0u);
  ExpectQuery("00060010", "0a000009");
  // A group MAC for it, then addresses 0, 255.x and link-local.
  ASSERT_TRUE(agent_.Send(Hex("0005 003a 0002 0036 ffffffff 00001389 0000 0a000009 030000002001"
                              " 00000000 020000002001 ff000009 020000002001 a9fe0009 020000002001")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(LogCount("Failed to learn VM IP mapping from controller."), 4u);
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_TRUE(Take(uplink_).empty());
  ASSERT_TRUE(agent_.Send(Hex("0005 001c 0002 0018 ffffffff 00001389 0000 0a000009 020000002001")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(LogCount("Succeeded to learn VM IP mapping from controller."), 1u);
  std::vector<Bytes> answers = Take(vm1_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], ArpReply(kVm1Mac, kRemoteVmMac, {10, 0, 0, 9}, {10, 0, 0, 2}));
  // Withdrawn: the next request waits for the controller again.
  ASSERT_TRUE(agent_.Send(Hex("0005 001c 0002 0018 ffffffff 00001389 0001 0a000009 020000002001")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(LogCount("Delete ARP entry[10.0.0.9]"), 1u);
  auto [none, sent] = Ask(request);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(sent, 0u);
  ExpectQuery("00060010", "0a000009");
}

// Traced requests of VM 1: what the host would answer is reported to the
// agent's end of the traceflow channel instead. Traceflow names the switch
// and its ports by UUIDs.
constexpr const char* kVs0Uuid = "5e0a0b0c-0d0e-4f00-8000-0000000000f0";
constexpr const char* kVm1Uuid = "5e0a0b0c-0d0e-4f00-8000-0000000000a1";
constexpr const char* kVm2Uuid = "5e0a0b0c-0d0e-4f00-8000-0000000000a2";

class Gnl2TracedSuppressTest : public Gnl2SuppressTest {
 protected:
  Gnl2TracedSuppressTest() {
    vs0GnsId_ = kVs0Uuid;
    gnsPortIds_ = {{"vm1", kVm1Uuid}, {"vm2", kVm2Uuid}};
    for (uint8_t i = 0; i < 16; ++i) round_.push_back(uint8_t(0xa0 + i));
  }
  void SetUp() override {
    Gnl2SuppressTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(peer_.Open());
    ASSERT_TRUE(WaitLog(TraceflowPeer::kTaken));
  }
  void TearDown() override {
    peer_.Close();
    Gnl2SuppressTest::TearDown();
  }
  // `frame` sent by VM 1 as traced, its receipt already reported, the
  // round's identifier in its last 16 bytes.
  void AskTraced(Bytes frame) {
    std::copy(round_.begin(), round_.end(), frame.end() - 16);
    InputWith(vm1_, frame, [](hxk_Pkt* pkt) { ASSERT_EQ(ozn_PktAttrSet(pkt, OZN_PKT_ATTR_SLOT_BASE + 7, 1), HXK_OK); });
  }
  // A solicitation with the identifier after its option.
  Bytes TracedSolicit(const Ip6& from, const Ip6& target) { return Solicit(kVm1Mac, from, target, 1, nullptr, round_); }
  static std::string Uuid(const char* text) {
    std::string s(text);
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    return s;
  }
  static std::string HexAt(const Bytes& m, size_t at, size_t n) {
    return ToHex(Bytes(m.begin() + long(at), m.begin() + long(at + n)));
  }
  // The deliveries, resends, logical drops (and forwards) observed, one
  // line each; every observation is checked to name our round.
  std::vector<std::string> Observed(bool forwards = false) {
    std::vector<std::string> out;
    auto be = TraceflowPeer::Be;
    for (const Bytes& m : peer_.Observations()) {
      const uint64_t type = be(m, 0, 2);
      EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 20), round_) << "type " << type;
      if (type == 2 && forwards) out.push_back("forward");
      if (type != 5 && type != 6 && type != 8) continue;
      char line[256];
      if (type == 5) {
        std::snprintf(line, sizeof line, "deliver to %llu port %s mac %s kind %llu", (unsigned long long)be(m, 30, 2),
                      HexAt(m, 32, 16).c_str(), HexAt(m, 54, 6).c_str(), (unsigned long long)be(m, 52, 2));
      } else if (type == 6) {
        std::snprintf(line, sizeof line, "resend component %llu vni %llu kind %llu port %s",
                      (unsigned long long)be(m, 28, 2), (unsigned long long)be(m, 30, 4),
                      (unsigned long long)be(m, 104, 2), HexAt(m, 66, 16).c_str());
      } else {
        std::snprintf(line, sizeof line, "drop component %llu reason %llu arp %llu switch %s port %s",
                      (unsigned long long)be(m, 28, 2), (unsigned long long)be(m, 30, 2),
                      (unsigned long long)be(m, 32, 2), HexAt(m, 34, 16).c_str(), HexAt(m, 54, 16).c_str());
      }
      out.push_back(line);
    }
    return out;
  }
  // Delivered to ARP (3) or ND (4) suppression for VM 1, answered with `mac`.
  static std::string Suppressed(int to, const Mac& mac, int kind) {
    return "deliver to " + std::to_string(to) + " port " + Uuid(kVm1Uuid) + " mac " +
           ToHex(Bytes(mac.begin(), mac.end())) + " kind " + std::to_string(kind);
  }
  static std::string Dropped(int why) {
    return "drop component 1 reason 4 arp " + std::to_string(why) + " switch " + Uuid(kVs0Uuid) + " port " +
           Uuid(kVm1Uuid);
  }

  Bytes round_;
  TraceflowPeer peer_;
};

// A traced request the host could answer, from a local port's address or
// from the switch tables, gets no reply: its answer is observed instead.
// Untraced, the same request is answered while the round is open.
TEST_F(Gnl2TracedSuppressTest, ARequestTheHostCouldAnswerIsObservedNotAnswered) {
  const hxk_PortID vm2 = LocalVm2();
  ASSERT_FALSE(HasFailure());
  const Ip6 mine = V6(2), theirs = V6(9), vm2Ip6 = V6(0x31);
  Ask(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}));
  ArpAnswer("0a000009", "020000002001");
  ASSERT_EQ(Take(vm1_).size(), 1u);
  Ask(Solicit(kVm1Mac, mine, theirs));
  NdAnswer("20010db8000000000000000000000009", "020000002001");
  ASSERT_EQ(Take(vm1_).size(), 1u);
  struct Case {
    const char* what;
    Bytes frame;
    std::string seen;
  } cases[] = {
      {"ARP, a local port's", ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 31}), Suppressed(3, kVm2Mac, 1)},
      {"ARP, the switch table's", ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}), Suppressed(3, kRemoteVmMac, 2)},
      {"ND, a local port's", TracedSolicit(mine, vm2Ip6), Suppressed(4, kVm2Mac, 1)},
      {"ND, the switch table's", TracedSolicit(mine, theirs), Suppressed(4, kRemoteVmMac, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AskTraced(c.frame);
    EXPECT_TRUE(Take(vm1_).empty()) << "no reply";
    EXPECT_TRUE(Take(vm2).empty());
    EXPECT_TRUE(Take(uplink_).empty());
    EXPECT_EQ(Observed(), std::vector<std::string>{c.seen});
  }
  EXPECT_TRUE(WaitLog("ARP suppression type 2,Dest IP: 10.0.0.9, Dest MAC: 02:00:00:00:20:01,"));
  EXPECT_TRUE(WaitLog("ND suppression type 1,Dest IP: 2001:db8:0:0:0:0:0:31, Dest MAC: 02:00:00:00:10:02,"));
  auto [answers, sent] = Ask(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 31}));
  EXPECT_EQ(answers, std::vector<Bytes>{ArpReply(kVm1Mac, kVm2Mac, {10, 0, 0, 31}, {10, 0, 0, 2})});
  EXPECT_TRUE(Observed().empty());
}

// A held traced request is observed when its binding comes, not answered;
// without a binding it goes on traced, its round's identifier where VM 1
// put it: replicated head-end, it leaves for the Geneve VTEP observed (the
// VXLAN one cannot carry the mark).
TEST_F(Gnl2TracedSuppressTest, AHeldRequestIsObservedWhenItsBindingComesOrGoesOnTraced) {
  const Ip6 mine = V6(2), theirs = V6(9);
  AskTraced(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}));
  ExpectQuery("00060010", "0a000009");
  AskTraced(TracedSolicit(mine, theirs));
  ExpectQuery("0007001c", "20010db8000000000000000000000009");
  EXPECT_TRUE(Observed().empty()) << "held";
  ArpAnswer("0a000009", "020000002001");
  NdAnswer("20010db8000000000000000000000009", "020000002001");
  EXPECT_TRUE(Take(vm1_).empty()) << "no reply";
  EXPECT_EQ(Observed(), (std::vector<std::string>{Suppressed(3, kRemoteVmMac, 3), Suppressed(4, kRemoteVmMac, 3)}));

  // No binding (the controller's is a group MAC): sent on as VM 1's.
  ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                              " 0a090003 00000008 0a090000 020000000b02 02")));
  ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.3 added"));
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0101 000d ffffffff 00001389 01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 2), HXK_OK);
  Take(uplink_);
  // The tunnel packets that left for Geneve (UDP 6081) and VXLAN (4789)
  // whose inner frame ends with `frame`.
  auto sentOn = [&](const Bytes& frame) {
    std::vector<std::string> got;
    for (const Bytes& f : Take(uplink_)) {
      if (f.size() < 50 + frame.size() || f[23] != 17 || !std::equal(frame.begin(), frame.end(), f.end() - long(frame.size())))
        continue;
      got.push_back(f[36] == 0x17 && f[37] == 0xc1 ? "geneve" : f[36] == 0x12 && f[37] == 0xb5 ? "vxlan" : "other");
    }
    std::sort(got.begin(), got.end());
    return got;
  };
  Bytes traced = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 8});
  AskTraced(traced);
  ExpectQuery("00060010", "0a000008");
  EXPECT_TRUE(Take(uplink_).empty()) << "held";
  ArpAnswer("0a000008", "030000002001");
  hxk::net::Switch::Get().DrainDeferredInput();
  std::copy(round_.begin(), round_.end(), traced.end() - 16);
  EXPECT_EQ(sentOn(traced), std::vector<std::string>{"geneve"});
  std::vector<std::string> seen = Observed(true);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "resend component 1 vni 5001 kind 2 port " + Uuid(kVm1Uuid)), 1)
      << ::testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "forward"), 1) << "observed leaving for 10.9.0.3";
  // A solicitation the same way, its identifier after the option.
  const Bytes ns = TracedSolicit(mine, V6(8));
  AskTraced(ns);
  ExpectQuery("0007001c", "20010db8000000000000000000000008");
  NdAnswer("20010db8000000000000000000000008", "030000002001");
  hxk::net::Switch::Get().DrainDeferredInput();
  EXPECT_EQ(sentOn(ns), std::vector<std::string>{"geneve"});
  seen = Observed(true);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "resend component 1 vni 5001 kind 3 port " + Uuid(kVm1Uuid)), 1)
      << ::testing::PrintToString(seen);
  // Untraced, the same goes on to both, plain.
  const Bytes plain = ArpRequest(kVm1Mac, {10, 0, 0, 3}, {10, 0, 0, 7});
  Ask(plain);
  ExpectQuery("00060010", "0a000007");
  ArpAnswer("0a000007", "030000002001");
  hxk::net::Switch::Get().DrainDeferredInput();
  EXPECT_EQ(sentOn(plain), (std::vector<std::string>{"geneve", "vxlan"}));
  EXPECT_TRUE(Observed().empty());
}

// A held traced request that ends unanswered is observed as a logical drop
// with its reason: asked again after its query timed out, or its port gone.
TEST_F(Gnl2TracedSuppressTest, AHeldRequestEndingUnansweredIsObservedAsDropped) {
  const Bytes request = ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 9});
  AskTraced(request);
  ExpectQuery("00060010", "0a000009");
  host().advance(std::chrono::milliseconds(1001));
  AskTraced(request);  // and, timed out, it is flooded
  EXPECT_EQ(Observed(), std::vector<std::string>{Dropped(1)});

  AskTraced(ArpRequest(kVm1Mac, {10, 0, 0, 2}, {10, 0, 0, 8}));
  ExpectQuery("00060010", "0a000008");
  EXPECT_TRUE(Observed().empty());
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 0), HXK_OK);
  EXPECT_EQ(Observed(), std::vector<std::string>{Dropped(4)});
}

// The tunnel endpoint as the device describes it: the hxknic record found
// by each selector, its counters, its segment set by hand, and the VTEP the
// controller gave.
TEST_F(Gnl2UplinkTest, TheDeviceDescribesTheTunnelEndpoint) {
  int fd = hxku_open("/dev/" GNL2_DEV_NAME, 0);
  ASSERT_GE(fd, 0);
  auto call = [fd](uint32_t cmd, const Bytes& in, uint32_t outLen, uint32_t* status) {
    Bytes out(outLen);
    GnrIoctlData d{uint32_t(in.size()), uint64_t(in.data()), outLen, outLen ? uint64_t(out.data()) : 0};
    *status = hxku_ioctl(fd, cmd, &d) < 0 ? hxku_last_status() : 0;
    out.resize(*status ? 0 : d.dataOutLen);
    return out;
  };
  auto u32 = [](const Bytes& b, size_t off) {
    uint32_t v = 0;
    if (b.size() >= off + 4) std::memcpy(&v, b.data() + off, 4);
    return v;
  };
  uint32_t st = 0;
  Bytes all = call(GNL2_IOC_GET_SWITCHES, Bytes(GNL2_IOCTL_IN_MAX), 4096, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_GE(all.size(), size_t(GNL2_SWITCH_REC_LEN + GNL2_HXKNIC_REC_LEN));
  const std::string sw(reinterpret_cast<const char*>(all.data() + 64));
  EXPECT_EQ(u32(all, 165), 1u);  // hxknics
  EXPECT_EQ(u32(all, GNL2_SWITCH_REC_LEN), vmk_);
  auto query = [&sw](size_t off, const Bytes& v) {
    Bytes q(GNL2_IOCTL_IN_MAX);
    std::memcpy(q.data(), sw.data(), sw.size());
    q[GNL2_Q_ENDPOINT_ID] = 127;
    if (!v.empty()) std::memcpy(q.data() + off, v.data(), v.size());
    return q;
  };
  const uint32_t ip = inet_addr("10.9.0.1");
  Bytes byName = query(GNL2_Q_HXKNIC_NAME, {'v', 'm', 'k', '0'});
  Bytes rec = call(GNL2_IOC_GET_HXKNIC, byName, 4096, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(rec.size(), size_t(GNL2_HXKNIC_REC_LEN));  // no groups
  EXPECT_EQ(u32(rec, 0), vmk_);
  const uint16_t endpoint = uint16_t(u32(rec, 4));
  EXPECT_NE(endpoint, 127);
  EXPECT_EQ(u32(rec, 12), ip);
  EXPECT_EQ(u32(rec, 16), inet_addr("255.255.255.0"));
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 48), "vmk0");
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 64), "zv-vmk0");
  // The teaming's uplink, as found now and as recorded, neither a LAG.
  EXPECT_EQ(u32(rec, 32), uplink_);
  EXPECT_EQ(u32(rec, 36), uplink_);
  EXPECT_EQ(u32(rec, 40), 1u);
  EXPECT_EQ(u32(rec, 44), 1u);
  EXPECT_EQ(call(GNL2_IOC_GET_HXKNIC, query(GNL2_Q_HXKNIC_IP, Bytes((const uint8_t*)&ip, (const uint8_t*)&ip + 4)),
                 4096, &st),
            rec);
  EXPECT_EQ(call(GNL2_IOC_GET_HXKNIC, query(GNL2_Q_ENDPOINT_ID, {uint8_t(endpoint), 0}), 4096, &st), rec);
  call(GNL2_IOC_GET_HXKNIC, byName, GNL2_HXKNIC_REC_LEN - 1, &st);
  EXPECT_EQ(st, uint32_t(HXK_LIMIT_EXCEEDED));

  Bytes stats = call(GNL2_IOC_GET_HXKNIC_STATS, byName, 56, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(u32(stats, 0), 3u);
  EXPECT_EQ(u32(stats, 4), 6u);
  call(GNL2_IOC_RESET_HXKNIC_STATS, byName, 0, &st);
  EXPECT_EQ(st, 0u);

  // A segment set by hand reaches the hxknic and the switch.
  Bytes seg = byName;
  const uint32_t segment = inet_addr("10.9.0.0");
  std::memcpy(seg.data() + GNL2_Q_SEGMENT_ID, &segment, 4);
  call(GNL2_IOC_SET_HXKNIC_SEG_ID, seg, 0, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(u32(call(GNL2_IOC_GET_HXKNIC, byName, 4096, &st), 20), segment);
  EXPECT_EQ(u32(call(GNL2_IOC_GET_SWITCH, query(0, {}), 4096, &st), 159), segment);

  Bytes vteps = call(GNL2_IOC_GET_VTEP_TABLE, query(GNL2_Q_NETWORK_ID, {0x89, 0x13, 0, 0}), 79876, &st);
  ASSERT_EQ(st, 0u);
  ASSERT_EQ(u32(vteps, 0), 1u);
  EXPECT_EQ(u32(vteps, 4), 7u);
  EXPECT_EQ(u32(vteps, 8), inet_addr("10.9.0.2"));
  hxku_close(fd);
}

// ---- replication ----
// The network of VM 1 replicates what it floods itself (multicast proxy on)
// to the VTEPs of SetUp: VXLAN 10.9.0.2, Geneve 10.9.0.3, STT 10.9.0.4, all
// in the hxknic's segment 10.9.0.0.
class Gnl2ReplicateTest : public Gnl2SttTest {
 protected:
  void SetUp() override {
    Gnl2SttTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    ASSERT_TRUE(agent_.Send(Hex("0002 0011 0101 000d ffffffff 00001389 01")));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  }
  void TearDown() override {
    if (vm1_) hxk_GNSPortDataClear(vm1_, "com.talvor.net.vxlan.mcastip");
    Gnl2SttTest::TearDown();
  }
  void Mode(uint32_t group) { ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", group), HXK_OK); }
  // Each packet as tshark reads it: destination, then its protocols past IP.
  std::vector<std::string> Decode(const std::vector<Bytes>& frames) {
    ozn::testing::TempDir dir("gnl2-repl");
    std::string pcap = (dir.path() / "r.pcap").string();
    EXPECT_TRUE(hxk::net::WritePcap(pcap, frames));
    std::string out = ozn::testing::OutputOrFail(
        {"tshark", "-r", pcap, "-o", "ip.try_heuristic_first:TRUE", "-o", "ip.check_checksum:TRUE", "-T", "fields",
         "-E", "separator=;", "-e", "ip.dst", "-e", "ip.checksum.status", "-e", "frame.protocols"});
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string l = out.substr(at, nl - at);
      // Only the outer destination and the tunnel's name.
      std::string dst = l.substr(0, l.find(','));
      std::string tunnel = l.find("vxlan") != std::string::npos    ? "vxlan"
                           : l.find("geneve") != std::string::npos ? "geneve"
                           : l.find("stt") != std::string::npos    ? "stt"
                                                                   : "?";
      bool sumOK = l.find(";1") != std::string::npos;
      lines.push_back(dst + " " + tunnel + (sumOK ? "" : " bad-sum"));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(Gnl2ReplicateTest, AFloodReachesEveryVtepOnceInItsEncapsulation) {
  const Bytes bcast = InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kVm1Mac);
  for (uint32_t mode : {2u, 1u}) {
    Mode(mode);
    Input(vm1_, bcast);
    std::vector<Bytes> out = Take(uplink_);
    ASSERT_EQ(out.size(), 3u) << "mode " << mode;
    EXPECT_EQ(Decode(out), (std::vector<std::string>{"10.9.0.2 vxlan", "10.9.0.3 geneve", "10.9.0.4 stt"}))
        << "mode " << mode;
    for (const Bytes& f : out) {
      const size_t at = f[23] == 6 ? 72 : f[36] == 0x12 ? 50 : 50 + 4u * (f[42] & 0x3f);
      EXPECT_EQ(Bytes(f.begin() + at, f.end()), bcast) << "the inner frame as sent";
    }
  }
  // A VTEP in another subnet is reached by the gateway, whose MAC is not
  // known here: the flood is dropped whole.
  ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                              " 0a080005 0000000a 0a080000 020000000b05 02")));
  ASSERT_TRUE(WaitLog("Global VTEP 10.8.0.5 added"));
  Mode(2);
  Input(vm1_, bcast);
  EXPECT_TRUE(Take(uplink_).empty());
  EXPECT_EQ(LogCount("Gateway MAC not resolved"), 1u);
}

// Two router ports, rtr1 and rtr2, that can become the overlay's trunks.
class Gnl2TrunkTest : public Gnl2ReplicateTest {
 protected:
  static constexpr Mac kRtr1Mac = {0x02, 0, 0, 0, 0x30, 0x01}, kRtr2Mac = {0x02, 0, 0, 0, 0x30, 0x02};

  void ConnectBeforeOverlay() override {
    rtr1_ = Connect("rtr1", kRtr1Mac);
    rtr2_ = Connect("rtr2", kRtr2Mac);
  }
  // Both become trunks; rtr1 carries VNI 5001, rtr2 no network.
  void Trunks() {
    auto enable = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, int32_t)>("OZNL2_PortEnableTrunking");
    auto ref = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint32_t, uint32_t)>("OZNL2_PortRefNetwork");
    ASSERT_TRUE(enable && ref);
    ASSERT_EQ(enable(ps_, rtr1_, 1), HXK_OK);
    ASSERT_EQ(enable(ps_, rtr2_, 1), HXK_OK);
    ASSERT_EQ(ref(ps_, rtr1_, 5001, 0), HXK_OK);
    host().drainEvents();
  }

  hxk_PortID rtr1_ = 0, rtr2_ = 0;
};

// Traced frames on the leaf and uplink paths, with the agent's end of the
// traceflow module's channel reading the observations the overlay sends.
class Gnl2TraceflowTest : public Gnl2TrunkTest {
 protected:
  void SetUp() override {
    Gnl2TrunkTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(peer_.Open());
    ASSERT_TRUE(WaitLog(TraceflowPeer::kTaken));
  }
  void TearDown() override {
    peer_.Close();
    Gnl2TrunkTest::TearDown();
  }
  std::vector<Bytes> Observations() { return peer_.Observations(); }
  // Forward observations as "local remote label context uplink".
  static std::vector<std::string> Forwards(const std::vector<Bytes>& obs) {
    std::vector<std::string> out;
    for (const Bytes& m : obs) {
      if (Be(m, 0, 2) != 2) continue;
      char line[160];
      std::snprintf(line, sizeof line, "%u.%u.%u.%u %u.%u.%u.%u %llu %016llx %s", m[30], m[31], m[32], m[33], m[34],
                    m[35], m[36], m[37], static_cast<unsigned long long>(Be(m, 38, 4)),
                    static_cast<unsigned long long>(Be(m, 42, 8)), reinterpret_cast<const char*>(m.data() + 50));
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static uint64_t Be(const Bytes& m, size_t at, size_t n) { return TraceflowPeer::Be(m, at, n); }
  // A frame whose IP packet ends with the round's identifier (0xa0..0xaf).
  static Bytes RoundFrame(const Mac& dst, const Mac& src) {
    Bytes payload(24, 0x33);
    for (uint8_t i = 0; i < 16; ++i) payload.push_back(uint8_t(0xa0 + i));
    Ip4Header h{src, dst, -1, {10, 0, 0, 1}, {10, 0, 0, 2}};
    return hxk::testing::UdpFrame(h, 7000, 7001, payload);
  }
  // The frame sent from `port` as traced (its receipt already reported by
  // traceflow's own hook, or not), with a VNI and VLAN when given.
  void SendTraced(hxk_PortID port, const Bytes& frame, uint64_t attr = 1, uint32_t vni = 0, uint16_t vlan = 0) {
    InputWith(port, frame, [&](hxk_Pkt* pkt) {
      ASSERT_EQ(ozn_PktAttrSet(pkt, OZN_PKT_ATTR_SLOT_BASE + 7, attr), HXK_OK);
      if (vni) hxk_PktVNISet(pkt, vni);
      if (vlan) hxk_PktVlanIDSet(pkt, vlan);
    });
  }

  TraceflowPeer peer_;
};

// A traced frame leaves the uplink observed with its tunnel's outer
// addresses, our label and, for STT, its context; VXLAN cannot carry the
// mark on, so the frame is not observed and goes no further.
TEST_F(Gnl2TraceflowTest, ATracedFrameLeavesObservedInGeneveAndSttButNotVxlan) {
  const Bytes round = RoundFrame(kRemoteVmMac, kVm1Mac);
  const Bytes inner = InnerFrame(kVm1Mac, kRemoteVmMac);
  Input(uplink_, Geneve(inner, LabelOption(8)));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  SendTraced(vm1_, round);
  std::vector<Bytes> out = GenevePackets();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].end() - long(round.size()), out[0].end()), round);
  EXPECT_EQ(out[0][54] & 0x20, 0x20) << "the label option's traceflow flag";
  EXPECT_EQ(Forwards(Observations()), std::vector<std::string>{"10.9.0.1 10.9.0.3 1 0000000000000000 zv-uplink0"});

  const Bytes stt = SttFrame(inner, 9);
  InputVerified(SttSegment(stt, 0, uint32_t(stt.size()), 90));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  SendTraced(vm1_, round);
  out = SttPackets();
  ASSERT_EQ(out.size(), 1u);
  // The context: VNI 5001, the traceflow flag, label 1.
  EXPECT_EQ(Forwards(Observations()), std::vector<std::string>{"10.9.0.1 10.9.0.4 1 0013890200001000 zv-uplink0"});

  Input(uplink_, Vxlan(inner, 5001));
  ASSERT_EQ(Take(vm1_).size(), 1u);
  const size_t refused = LogCount("Uplink output get TF not VXSTT|GENEVE");
  SendTraced(vm1_, round);
  EXPECT_TRUE(Take(uplink_).empty());
  EXPECT_EQ(LogCount("Uplink output get TF not VXSTT|GENEVE"), refused + 1);
  EXPECT_TRUE(Forwards(Observations()).empty());
  // Untraced, the same frame leaves.
  Input(vm1_, round);
  EXPECT_EQ(TunnelPackets(uplink_).size(), 1u);
}

// A flooded traced frame: every replica that leaves is observed; the VXLAN
// copy, which cannot be, stays behind while the others go.
TEST_F(Gnl2TraceflowTest, EachReplicaOfATracedFloodIsObserved) {
  Mode(2);
  SendTraced(vm1_, RoundFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kVm1Mac));
  EXPECT_EQ(Decode(Take(uplink_)), (std::vector<std::string>{"10.9.0.3 geneve", "10.9.0.4 stt"}));
  EXPECT_EQ(Forwards(Observations()),
            (std::vector<std::string>{"10.9.0.1 10.9.0.3 1 0000000000000000 zv-uplink0",
                                      "10.9.0.1 10.9.0.4 1 0013890200001000 zv-uplink0"}));
}

// On a trunk a traced frame with a network is observed entering it and
// kept; one without is delivered to its VLAN there and goes no further. A
// VM port's traced frame is kept without an observation of the overlay's.
// The logical-switch observations carry no UUIDs the overlay could give, so
// the traceflow module refuses them: its lines show each one.
TEST_F(Gnl2TraceflowTest, TrunksObserveTracedFramesAndEndThoseWithoutANetwork) {
  ASSERT_NO_FATAL_FAILURE(Trunks());
  const char* kIn = "TF obsv logical rcv get gnr UUID fail";
  const char* kOut = "TF obsv logical fwd get gnr UUID fail";
  const Bytes toRtr2 = RoundFrame(kRtr2Mac, kRtr1Mac);
  struct Case {
    const char* what;
    hxk_PortID from;
    uint64_t attr;
    uint32_t vni;
    uint16_t vlan;
    size_t arrived, inObsv;
  } cases[] = {
      {"trunk, network, receipt not yet reported", rtr1_, 0, 5001, 0, 1, 2},
      {"trunk, network, receipt reported", rtr1_, 1, 5001, 0, 1, 1},
      {"trunk, no network", rtr1_, 0, 0, 7, 0, 0},
      {"VM port", vm1_, 1, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t in = LogCount(kIn), out = LogCount(kOut);
    SendTraced(c.from, c.from == vm1_ ? RoundFrame(kRtr2Mac, kVm1Mac) : toRtr2, c.attr, c.vni, c.vlan);
    EXPECT_EQ(Take(rtr2_).size(), c.arrived);
    EXPECT_TRUE(WaitLog(kIn, in + c.inObsv));
    EXPECT_TRUE(WaitLog(kOut, out + c.arrived)) << "leaving by the trunk rtr2";
    std::vector<Bytes> obs = Observations();
    if (c.arrived == 0) {
      ASSERT_EQ(obs.size(), 1u);
      EXPECT_EQ(Be(obs[0], 0, 2), 5u) << "deliver";
      EXPECT_EQ(Be(obs[0], 30, 2), 2u) << "to a VLAN";
      EXPECT_EQ(Be(obs[0], 48, 4), 7u);
    } else {
      EXPECT_TRUE(obs.empty());
    }
    EXPECT_EQ(LogCount(kIn), in + c.inObsv);
  }
  Take(uplink_);
}

// A trunk's frame of a network it carries goes through that network's
// reference port: an ARP request there is held and asked of the controller
// as a VM port's is, and its answer comes back to the trunk. A frame of a
// network the trunk does not carry is dropped; one of no network, or of a
// network not here, goes on untouched.
TEST_F(Gnl2TrunkTest, ATrunksFramesGoThroughTheReferencePortOfTheirNetwork) {
  ASSERT_NO_FATAL_FAILURE(Trunks());
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0102 000d ffffffff 00001389 01")));  // ARP proxy on for 5001
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  // The controller's next query, for `addr` (hex) of VNI 5001; queries leave
  // in the order they are made, so one made in between would come first.
  auto expectQuery = [&](const std::string& addr) {
    const Bytes q = agent_.NextOf(GNL2_MSG_QUERY);
    ASSERT_GE(q.size(), 16u);
    EXPECT_EQ(ToHex(q).substr(24), "00001389" + addr) << ToHex(q);
  };
  auto send = [&](hxk_PortID from, const Bytes& frame, uint32_t vni) {
    InputWith(from, frame, [&](hxk_Pkt* pkt) { hxk_PktVNISet(pkt, vni); });
  };
  struct Case {
    const char* what;
    hxk_PortID from, to;
    uint32_t vni;
    bool delivered;
  } cases[] = {
      {"its network", rtr1_, rtr2_, 5001, true},
      {"a network it does not carry", rtr2_, rtr1_, 5001, false},
      {"no network", rtr1_, rtr2_, 0, true},
      {"a network not here", rtr1_, rtr2_, 5099, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes frame = InnerFrame(c.to == rtr2_ ? kRtr2Mac : kRtr1Mac, c.from == rtr1_ ? kRtr1Mac : kRtr2Mac);
    send(c.from, frame, c.vni);
    std::vector<Bytes> got = Take(c.to);
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(got[0], frame);
    }
    EXPECT_TRUE(Take(uplink_).empty());
  }

  // Only a network the trunk carries asks the controller.
  send(rtr1_, ArpRequest(kRtr1Mac, {10, 0, 0, 2}, {10, 0, 0, 9}), 5001);
  EXPECT_TRUE(Take(rtr2_).empty()) << "held";
  EXPECT_TRUE(Take(uplink_).empty());
  EXPECT_TRUE(Take(vm1_).empty());
  ASSERT_NO_FATAL_FAILURE(expectQuery("0a000009"));
  send(rtr2_, ArpRequest(kRtr2Mac, {10, 0, 0, 3}, {10, 0, 0, 6}), 5001);
  EXPECT_TRUE(Take(rtr1_).empty()) << "dropped";
  EXPECT_TRUE(Take(vm1_).empty());
  for (uint32_t vni : {0u, 5099u}) send(rtr1_, ArpRequest(kRtr1Mac, {10, 0, 0, 2}, {10, 0, 0, 8}), vni);
  Take(rtr2_);
  send(rtr1_, ArpRequest(kRtr1Mac, {10, 0, 0, 2}, {10, 0, 0, 7}), 5001);
  ASSERT_NO_FATAL_FAILURE(expectQuery("0a000007")) << "none of the others asked";
  ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389 0a000009 0a090002 020000002001"
                              " 020000000b01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  std::vector<Bytes> answers = Take(rtr1_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], ArpReply(kRtr1Mac, kRemoteVmMac, {10, 0, 0, 9}, {10, 0, 0, 2}));
  Take(rtr2_);
  Take(uplink_);
}

TEST_F(Gnl2ReplicateTest, AnMtepSendsAReplicateRequestOnIntoItsSegment) {
  Mode(1);
  const Bytes bcast = InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kRemoteVmMac);
  // Without the request only the VM gets the frame.
  Input(uplink_, Vxlan(bcast, 5001));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  EXPECT_TRUE(Take(uplink_).empty());
  // With it each VTEP of our segment gets a copy back out of the uplink, the
  // request cleared, and the VM still gets the frame.
  Input(uplink_, Vxlan(bcast, 5001, {10, 8, 0, 5}, {10, 9, 0, 1}, 0x0a));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  std::vector<Bytes> out = Take(uplink_);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Decode(out), (std::vector<std::string>{"10.9.0.2 vxlan", "10.9.0.3 vxlan", "10.9.0.4 vxlan"}));
  for (const Bytes& f : out) {
    EXPECT_EQ(f[42], 0x08) << "request cleared";
    EXPECT_EQ(f[40] | f[41], 0) << "UDP checksum 0";
    EXPECT_EQ(f[22], 64);
    EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 30), (Bytes{10, 9, 0, 1}));
    EXPECT_EQ(Bytes(f.begin() + 50, f.end()), bcast);
  }
  // Hybrid: one copy to the group, staying in the segment.
  Mode(0xef010101u);
  Input(uplink_, Vxlan(bcast, 5001, {10, 8, 0, 5}, {10, 9, 0, 1}, 0x0a));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  out = Take(uplink_);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 6), (Bytes{0x01, 0x00, 0x5e, 0x01, 0x01, 0x01}));
  EXPECT_EQ(Bytes(out[0].begin() + 30, out[0].begin() + 34), (Bytes{239, 1, 1, 1}));
  EXPECT_EQ(out[0][22], 1);
}

// Without a controller an MTEP sends what hosts need to find each other on
// to the local segment of the global routing domain, which knows every
// transport node, instead of the network's.
TEST_F(Gnl2ReplicateTest, WithoutAControllerAnMtepCopiesToTheGlobalDomainsSegment) {
  Mode(1);
  // 10.9.0.7 is known to the global routing domain only.
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_UPDATE, Tlv(GNL2_TLV_RD_VTEP_MEMBERS,
                                                   Hex(std::string(32, '0') + " ffffffff 01 0000"
                                                       " 0a090007 0000000b 0a090000 020000000b07 02")))));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  // A broadcast ARP request of a remote VM, with the replicate request.
  Bytes arp = Hex("ffffffffffff 020000002001 0806 0001 0800 06 04 0001 020000002001 0a000002 000000000000 0a000001");
  arp.resize(60, 0);
  const Bytes in = Vxlan(arp, 5001, {10, 8, 0, 5}, {10, 9, 0, 1}, 0x0a);
  auto copies = [&] {
    Input(uplink_, in);
    EXPECT_EQ(Take(vm1_).size(), 1u);
    std::vector<std::string> to;
    for (const Bytes& f : Take(uplink_)) {
      char t[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, f.data() + 30, t, sizeof t);
      to.push_back(t);
    }
    std::sort(to.begin(), to.end());
    return to;
  };
  EXPECT_EQ(copies(), (std::vector<std::string>{"10.9.0.2", "10.9.0.3", "10.9.0.4"}));
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_GLOBAL_REPLICATION, Hex("ffffffff 01"))));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(copies(), (std::vector<std::string>{"10.9.0.7"}));
  EXPECT_EQ(LogCount("Successfully getting global routingdomain for matched rx pkt "
                     "00000000-0000-0000-0000-000000000000"),
            1u);
  // What it does not let through takes the network's road.
  Bytes unicast = arp;
  std::fill(unicast.begin(), unicast.begin() + 6, 0x02);
  Input(uplink_, Vxlan(unicast, 5001, {10, 8, 0, 5}, {10, 9, 0, 1}, 0x0a));
  Take(vm1_);
  EXPECT_EQ(Take(uplink_).size(), 3u);
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_GLOBAL_REPLICATION, Hex("ffffffff 00"))));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  EXPECT_EQ(copies(), (std::vector<std::string>{"10.9.0.2", "10.9.0.3", "10.9.0.4"}));
}

// ---- underlay multicast groups ----
// The groups the netstack's interface `dev` has joined, as `ip maddr` lists them.
std::string Joined(const ozn::testing::NetNamespace& ns, const std::string& dev) {
  std::string out = ozn::testing::OutputOrFail({"ip", "-n", ns.name(), "-4", "maddr", "show", "dev", dev});
  std::string groups;
  for (size_t at = 0; (at = out.find("inet ", at)) != std::string::npos;) {
    at = out.find_first_not_of(' ', at + 5);
    std::string g = out.substr(at, out.find_first_of(" \n", at) - at);
    if (g != "224.0.0.1") groups += (groups.empty() ? "" : ",") + g;
  }
  return groups;
}

TEST_F(Gnl2UplinkTest, UnderlayGroupsAreSharedByAnHxknicsPortsAndLeftWithTheLast) {
  hxk_PortID vm2 = Connect("vm2", {0x02, 0, 0, 0, 0x10, 0x02});
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0xef010101u), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "239.1.1.1");
  EXPECT_EQ(LogCount("Joined mcast group[239.1.1.1]"), 1u) << "one join for both ports";
  // Another group: the old one is left once both ports moved off it.
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 0xef010102u), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "239.1.1.2");
  EXPECT_EQ(LogCount("Left mcast group[239.1.1.1]"), 1u);
  EXPECT_EQ(LogCount("Joined mcast group[239.1.1.2]"), 1u);
  // One port going keeps the group; the last one leaves it.
  ASSERT_EQ(PortProp(vm2, "com.talvor.net.vxlan.id", 0), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "239.1.1.2");
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 0), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "");
  EXPECT_EQ(LogCount("Left mcast group[239.1.1.2]"), 1u);
  // Replication markers are no groups to join.
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 2), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "");
  EXPECT_TRUE(TakeEventLines().empty());
}

TEST_F(Gnl2TunnelTest, AGroupIsJoinedOnceTheHxknicHasAnAddressAndARefusalReportedOnce) {
  // The VM reaches the endpoint by the teaming's one uplink.
  Connect("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, true);
  ASSERT_NO_FATAL_FAILURE(TellUplink("uplink0"));
  Interface("vmk0");
  Hxknic("vmk0", 1, 1);
  hxk_PortID vm = Connect("vm1", kVm1Mac);
  ASSERT_EQ(PortProp(vm, "com.talvor.net.vxlan.id", 5001), HXK_OK);
  ASSERT_EQ(PortProp(vm, "com.talvor.net.vxlan.mcastip", 0xef010101u), HXK_OK);
  // Without an address the group waits, and nothing is reported.
  EXPECT_EQ(LogCount("GNL2 IP not allocated"), 1u);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "");
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.0.1/24", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(Joined(*ns_, "vmk0"), "239.1.1.1");
  EXPECT_EQ(LogCount("Joined mcast group[ef010101]"), 1u);
  EXPECT_TRUE(TakeEventLines().empty());

  // The netstack refusing a join: one event per refusal, the group in
  // dotted text; the next address change joins it.
  ASSERT_EQ(ozn::testing::RunProcess(ns_->Exec({"sysctl", "-qw", "net.ipv4.igmp_max_memberships=0"})).ok(), true);
  ASSERT_EQ(PortProp(vm, "com.talvor.net.vxlan.mcastip", 0xef010102u), HXK_OK);
  EXPECT_EQ(LogCount("Failed to join mcast group[239.1.1.2] in VLAN[0] on GNS[vs0]"), 1u);
  Tick(3);
  EXPECT_EQ(TakeEventLines(),
            std::vector<std::string>{"com.talvor.vxlan.mcastgroup.joinfail hxknic=vmk0 vlanID=0 mcastIP=239.1.1.2"});
  ASSERT_EQ(ozn::testing::RunProcess(ns_->Exec({"sysctl", "-qw", "net.ipv4.igmp_max_memberships=20"})).ok(), true);
  ASSERT_TRUE(ns_->Ip({"addr", "flush", "dev", "vmk0"}));
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.9.0.5/24", "dev", "vmk0"}));
  Tick();
  EXPECT_EQ(Joined(*ns_, "vmk0"), "239.1.1.2");
  ASSERT_EQ(PortProp(vm, "com.talvor.net.vxlan.id", 0), HXK_OK);
  EXPECT_EQ(Joined(*ns_, "vmk0"), "");
}

// ---- traffic marking ----
TEST_F(Gnl2UplinkTest, TrafficMarkingSetsTheDscpOfWhatAVmSends) {
  constexpr const char* kMark = "com.talvor.net.vxlan.traffic.marking";
  auto mark = [&](hxk_PortID port, const Bytes& v) {
    HXK_ReturnStatus st = hxk_GNSPortDataSet(port, kMark, v.data(), uint32_t(v.size()), HXK_GNS_PROP_POLICY);
    host().drainEvents();
    return st;
  };
  // The remote VM is learnt behind 10.9.0.2: what vm1 sends it leaves in VXLAN.
  Input(uplink_, Vxlan(InnerFrame(kVm1Mac, kRemoteVmMac), 5001));
  Take(vm1_);
  // An IPv4 frame with ECN bits 01, and an IPv6 one with traffic class 0x03.
  Bytes v4 = InnerFrame(kRemoteVmMac, kVm1Mac);
  v4[15] = 0x01;
  v4[24] = v4[25] = 0;
  const uint16_t sum = hxk::testing::InetChecksum(std::span<const uint8_t>(v4.data() + 14, 20));
  v4[24] = uint8_t(sum >> 8);
  v4[25] = uint8_t(sum);
  hxk::testing::Ip6Header h6{kVm1Mac, kRemoteVmMac, {0x20, 0x01, 0x0d, 0xb8}, {0x20, 0x01, 0x0d, 0xb8, 1}};
  Bytes v6 = hxk::testing::Ip6Frame(h6, Bytes(8 + 20, 0));
  v6[14] = 0x60;
  v6[15] = 0x30;
  auto sent = [&](const Bytes& frame) {
    Input(vm1_, frame);
    std::vector<Bytes> out = TunnelPackets(uplink_);
    return out.size() == 1 ? Bytes(out[0].begin() + 50, out[0].end()) : Bytes{};
  };

  ASSERT_EQ(mark(vm1_, {0, 46, 5, 0}), HXK_OK);
  Bytes got = sent(v4);
  ASSERT_EQ(got.size(), v4.size());
  EXPECT_EQ(got[15], 0xb9) << "DSCP 46 and the old ECN bits";
  EXPECT_EQ(hxk::testing::InetChecksum(std::span<const uint8_t>(got.data() + 14, 20)), 0) << "header checksum";
  ASSERT_TRUE(mark(vm1_, {0, 10, 255, 0}) == HXK_OK);
  got = sent(v6);
  ASSERT_EQ(got.size(), v6.size());
  EXPECT_EQ(Bytes(got.begin() + 14, got.begin() + 16), (Bytes{0x62, 0xb0})) << "traffic class 0x2b";

  // Refused values leave the marking as it was.
  hxk_PortID vm2 = Connect("vm2", {0x02, 0, 0, 0, 0x10, 0x02});
  struct Case {
    const char* what;
    hxk_PortID port;
    Bytes value;
    HXK_ReturnStatus st;
  } cases[] = {
      {"a priority of 8", vm1_, {0, 10, 8, 0}, static_cast<HXK_ReturnStatus>(0xbad0007)},
      {"a priority of 254", vm1_, {0, 10, 254, 0}, static_cast<HXK_ReturnStatus>(0xbad0007)},
      {"a DSCP of 64", vm1_, {0, 64, 1, 0}, static_cast<HXK_ReturnStatus>(0xbad0007)},
      {"three bytes", vm1_, {0, 10, 1}, static_cast<HXK_ReturnStatus>(0xbad0007)},
      {"an uplink", uplink_, {0, 10, 1, 0}, static_cast<HXK_ReturnStatus>(0xbad0020)},
      {"a DSCP unchecked while marking is off", vm2, {1, 200, 3, 0}, HXK_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(mark(c.port, c.value), c.st) << c.what;
  EXPECT_EQ(sent(v6)[15], 0xb0);
  // Nothing to mark: the element goes and frames pass as sent.
  ASSERT_EQ(mark(vm1_, {1, 0, 255, 0}), HXK_OK);
  EXPECT_EQ(sent(v4), v4);
  ASSERT_EQ(mark(vm1_, {0, 46, 255, 0}), HXK_OK);
  ASSERT_EQ(hxk_GNSPortDataClear(vm1_, kMark), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(sent(v4), v4);
  EXPECT_EQ(LogCount("Remove VXLAN Traffic Marking IOChain for port"), 3u);
}

// ---- multicast routing and IGMP ----
template <class Fn>
Fn CoreExport(const char* name) {
  return Export<Fn>(name, "oznt-core.so");
}

// An IGMP message of the given type and group, its checksum filled.
Bytes Igmp(uint8_t type, hxk::testing::Ip4 group, uint8_t maxResp = 0) {
  Bytes m = {type, maxResp, 0, 0, group[0], group[1], group[2], group[3]};
  uint32_t sum = 0;
  for (size_t i = 0; i < m.size(); i += 2) sum += uint32_t(m[i] << 8 | m[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  m[2] = uint8_t(~sum >> 8);
  m[3] = uint8_t(~sum);
  return m;
}
// `igmp` in a frame from `src` (10.0.0.2) to `to`.
Bytes IgmpFrame(const Mac& src, hxk::testing::Ip4 to, const Bytes& igmp) {
  const Mac dst = {0x01, 0x00, 0x5e, uint8_t(to[1] & 0x7f), to[2], to[3]};
  Ip4Header h{src, dst, -1, {10, 0, 0, 2}, to, 2, 1};
  return hxk::testing::Ip4Frame(h, igmp);
}

class Gnl2McastRoutingTest : public Gnl2GeneveTest {
 protected:
  void SetUp() override {
    Gnl2GeneveTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    auto create = CoreExport<HXK_ReturnStatus (*)(const OZN_MRoutingDomainCreateRecord*, OZN_MRoutingDomain**)>(
        "OZN_CreateMRoutingDomain");
    setRouting_ = Export<HXK_ReturnStatus (*)(hxk_Portset*, uint32_t, uint8_t*)>("OZNL2_SetNetworkMcastRouting");
    findRemote_ = CoreExport<OZNL2_VTEPInfo* (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_MRoutingDomainFindRemoteRcvrs");
    ASSERT_NE(create, nullptr);
    ASSERT_NE(setRouting_, nullptr);
    ASSERT_NE(findRemote_, nullptr);
    OZN_MRoutingDomainCreateRecord r{};
    std::memset(r.uuid, 0x5d, 16);
    std::memcpy(id_, r.uuid, 16);
    ASSERT_EQ(create(&r, &domain_), HXK_OK);
    CoreExport<void (*)(OZN_MRoutingDomain*, uint64_t)>("OZN_MRoutingDomainSetRcvrExpireTimeMS")(domain_, 5000);
    CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_SetMRoutingDomainQuerierVni")(domain_, 5001);
  }
  void TearDown() override {
    if (domain_ != nullptr) {
      // The domain's creator holds no reference of its own.
      Routing(false);
      CoreExport<HXK_ReturnStatus (*)(const uint8_t*)>("OZN_DestroyMRoutingDomain")(id_);
      host().advance(std::chrono::milliseconds(250));
    }
    Gnl2GeneveTest::TearDown();
  }
  // Attaches network 5001 to the domain (or another ID); the status and
  // the network-has-VMs byte.
  std::pair<HXK_ReturnStatus, uint8_t> Routing(bool on, uint8_t idByte = 0x5d) {
    uint8_t config[18] = {};
    std::memset(config, idByte, 16);
    config[16] = on;
    config[17] = 0xee;
    HXK_ReturnStatus st = setRouting_(ps_, 5001, config);
    return {st, config[17]};
  }
  bool HasReceivers(hxk::testing::Ip4 group) {
    uint32_t g;
    std::memcpy(&g, group.data(), 4);
    OZNL2_VTEPInfo* set = findRemote_(domain_, g);
    return set != nullptr && set->second != nullptr;
  }

  HXK_ReturnStatus (*setRouting_)(hxk_Portset*, uint32_t, uint8_t*) = nullptr;
  OZNL2_VTEPInfo* (*findRemote_)(OZN_MRoutingDomain*, uint32_t) = nullptr;
  OZN_MRoutingDomain* domain_ = nullptr;
  uint8_t id_[16];
};

TEST_F(Gnl2McastRoutingTest, AnIgmpv3ReportOfAVmIsAnsweredWithOneV2GeneralQuery) {
  const Bytes v3 = IgmpFrame(kVm1Mac, {224, 0, 0, 22}, Igmp(0x22, {0, 0, 0, 1}));
  // Without multicast routing nothing answers.
  Input(vm1_, v3);
  EXPECT_TRUE(Take(vm1_).empty());
  // An unknown domain leaves the network without one.
  EXPECT_EQ(Routing(true, 0x77).first, HXK_NOT_FOUND);
  Input(vm1_, v3);
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_EQ(Routing(true), (std::pair<HXK_ReturnStatus, uint8_t>{HXK_OK, 1}));
  EXPECT_EQ(LogCount("[network:5001 switch:vs0] Enabled multicast routing on VNI[5001], Domain "
                     "[5d5d5d5d-5d5d-5d5d-5d5d-5d5d5d5d5d5d], networkHasVMs"),
            1u);
  Input(vm1_, v3);
  std::vector<Bytes> got = Take(vm1_);
  ASSERT_EQ(got.size(), 1u);
  const Bytes query = Hex(
      "01005e000001 020000000a01 0800"
      " 46 00 0020 0000 0000 01 02 44d7 00000000 e0000001 94040000"
      " 11 0a eef5 00000000 0000000000000000000000000000");
  EXPECT_EQ(ToHex(got[0]), ToHex(query));
  // tshark agrees on the checksums and reads a v2 general query.
  ozn::testing::TempDir dir("gnl2-igmp");
  std::string pcap = (dir.path() / "q.pcap").string();
  ASSERT_TRUE(hxk::net::WritePcap(pcap, got));
  EXPECT_EQ(ozn::testing::OutputOrFail({"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-T", "fields",
                                        "-E", "separator=;", "-e", "ip.ttl", "-e", "ip.checksum.status", "-e",
                                        "igmp.version", "-e", "igmp.type", "-e", "igmp.max_resp", "-e",
                                        "igmp.checksum.status"}),
            "1;1;2;0x11;10;1\n");
  // A v2 report gets none.
  Input(vm1_, IgmpFrame(kVm1Mac, {239, 1, 1, 1}, Igmp(0x16, {239, 1, 1, 1})));
  EXPECT_TRUE(Take(vm1_).empty());
  // Switched off again, and cleared for the whole switch.
  EXPECT_EQ(Routing(false).first, HXK_OK);
  Input(vm1_, v3);
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_EQ(Routing(true).first, HXK_OK);
  const size_t cleared = LogCount("[network:5001 switch:vs0] Disabled multicast routing on VNI[5001]");
  ASSERT_EQ(Export<HXK_ReturnStatus (*)(hxk_Portset*)>("OZNL2_ClearMcastRoutingNetworks")(ps_), HXK_OK);
  EXPECT_EQ(LogCount("[network:5001 switch:vs0] Disabled multicast routing on VNI[5001]"), cleared + 1);
  Input(vm1_, v3);
  EXPECT_TRUE(Take(vm1_).empty());
}

TEST_F(Gnl2McastRoutingTest, RemoteIgmpMakesTheSendingVtepAReceiver) {
  ASSERT_EQ(Routing(true).first, HXK_OK);
  const hxk::testing::Ip4 group = {239, 1, 1, 1};
  auto report = [&](uint32_t label, const Bytes& igmp, uint8_t flags = 0) {
    Input(uplink_, Geneve(IgmpFrame(kRemoteVmMac, group, igmp), LabelOption(label, flags)));
    Take(vm1_);
  };
  const std::string added = "[switch:vs0] VTEP[IP:10.9.0.3, MAC: 02:00:00:00:0b:02] added to mcast group[239.1.1.1]";
  Bytes badSum = Igmp(0x16, group);
  badSum[3] ^= 1;
  // What does not register.
  struct Case {
    const char* what;
    uint32_t label;
    Bytes igmp;
    std::string log;
  } refused[] = {
      {"an unknown label", 9, Igmp(0x16, group), "with label 0x9 not adding to mRoutingDomain remote table"},
      {"a bad IGMP checksum", 8, badSum, "errorCode=\"QEV58\""},
  };
  for (const Case& c : refused) {
    const size_t before = LogCount(c.log);
    report(c.label, c.igmp);
    EXPECT_EQ(LogCount(c.log), before + 1) << c.what;
    EXPECT_FALSE(HasReceivers(group)) << c.what;
  }
  // Hostile lengths in the inner IPv4 header: a total length past the
  // frame, a header length past it, one shorter than a header.
  struct Hostile {
    const char* what;
    size_t offset;
    uint8_t value;
  } hostile[] = {{"total length 0xff..", 16, 0xff}, {"header length 60", 14, 0x4f}, {"header length 8", 14, 0x42}};
  for (const Hostile& h : hostile) {
    Bytes f = IgmpFrame(kRemoteVmMac, group, Igmp(0x16, group));
    f[h.offset] = h.value;
    Input(uplink_, Geneve(f, LabelOption(8)));
    Take(vm1_);
    EXPECT_FALSE(HasReceivers(group)) << h.what;
  }
  // A v2 report: VTEP 10.9.0.3 receives 239.1.1.1; again: refreshed.
  report(8, Igmp(0x16, group));
  EXPECT_EQ(LogCount(added + "'s VTEP List "), 1u);
  EXPECT_TRUE(HasReceivers(group));
  report(8, Igmp(0x16, group));
  EXPECT_EQ(LogCount("[switch:vs0] VTEP[IP:10.9.0.3, MAC: 02:00:00:00:0b:02] updated in mcast group[239.1.1.1]"), 1u);
  // A query with the edge-offload request: a receiver of every group.
  report(8, Igmp(0x11, {0, 0, 0, 0}, 100), 0x40);
  EXPECT_EQ(LogCount("Edge requesting Mcast offload"), 1u);
  EXPECT_EQ(LogCount("added to mcast group[0.0.0.0]'s VTEP List with edge offload"), 1u);
  EXPECT_TRUE(HasReceivers({0, 0, 0, 0}));

  // The core deletes one receiver, then finds it gone.
  auto del = CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t, void*)>(
      "OZN_MRoutingDomainDeleteRemoteRcvrs");
  uint32_t g, vtep = htonl(0x0a090003), other = htonl(0x0a090009);
  std::memcpy(&g, group.data(), 4);
  EXPECT_EQ(del(domain_, g, &other), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("VTEP[10.9.0.9] not found in mcast group[239.1.1.1]'s VTEP List"), 1u);
  EXPECT_EQ(del(domain_, g, &vtep), HXK_OK);
  EXPECT_FALSE(HasReceivers(group));

  // Receivers with no report for the hold time (5 s) go at the next ageing
  // pass (30 s).
  report(8, Igmp(0x16, group));
  EXPECT_TRUE(HasReceivers(group));
  for (int i = 0; i < 31 * 4; ++i) host().advance(std::chrono::milliseconds(250));
  EXPECT_FALSE(HasReceivers(group));
  EXPECT_FALSE(HasReceivers({0, 0, 0, 0}));
  EXPECT_EQ(LogCount("All remote mcast receivers for 239.1.1.1 deleted"), 1u);

  // A network that is not the domain's querier ignores remote IGMP.
  CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_SetMRoutingDomainQuerierVni")(domain_, 5002);
  report(8, Igmp(0x16, group));
  EXPECT_FALSE(HasReceivers(group));
}

// VTEPs that leave a routing domain leave the receivers of the multicast
// routing domain of the same ID, later, in the helper world.
TEST_F(Gnl2McastRoutingTest, AVtepLeavingTheRoutingDomainLeavesEveryGroup) {
  // The instance's global routing domain has the all-zero ID.
  auto create = CoreExport<HXK_ReturnStatus (*)(const OZN_MRoutingDomainCreateRecord*, OZN_MRoutingDomain**)>(
      "OZN_CreateMRoutingDomain");
  OZN_MRoutingDomainCreateRecord r{};
  OZN_MRoutingDomain* zero = nullptr;
  ASSERT_EQ(create(&r, &zero), HXK_OK);
  CoreExport<void (*)(OZN_MRoutingDomain*, uint64_t)>("OZN_MRoutingDomainSetRcvrExpireTimeMS")(zero, 60000);
  CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_SetMRoutingDomainQuerierVni")(zero, 5001);
  ASSERT_EQ(Routing(true, 0).first, HXK_OK);
  for (hxk::testing::Ip4 g : {hxk::testing::Ip4{239, 1, 1, 1}, hxk::testing::Ip4{239, 1, 1, 2}})
    Input(uplink_, Geneve(IgmpFrame(kRemoteVmMac, g, Igmp(0x16, g)), LabelOption(8)));
  Take(vm1_);
  auto remote = CoreExport<OZNL2_VTEPInfo* (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_MRoutingDomainFindRemoteRcvrs");
  ASSERT_NE(remote(zero, htonl(0xef010101)), nullptr);
  ASSERT_NE(remote(zero, htonl(0xef010102)), nullptr);
  // The agent's delete of 10.9.0.3 from the global routing domain.
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_UPDATE, Tlv(GNL2_TLV_RD_VTEP_MEMBERS,
                                                   Hex(std::string(32, '0') + " ffffffff 01 0001"
                                                       " 0a090003 00000008 0a090000 020000000b02 02")))));
  EXPECT_TRUE(WaitLog("VTEP[10.9.0.3] deleted from mcast group [239.1.1.1]'s VTEP List"));
  EXPECT_TRUE(WaitLog("VTEP[10.9.0.3] deleted from mcast group [239.1.1.2]'s VTEP List"));
  EXPECT_TRUE(ozn::testing::Eventually([&] { return remote(zero, htonl(0xef010101)) == nullptr; }));
  EXPECT_EQ(remote(zero, htonl(0xef010102)), nullptr);
  Routing(false);
  CoreExport<HXK_ReturnStatus (*)(const uint8_t*)>("OZN_DestroyMRoutingDomain")(r.uuid);
  host().advance(std::chrono::milliseconds(250));
}

// ---- routed multicast on receive ----
// A second domain with an outer group range, network 5001 attached to it in
// unicast mode; VTEP 10.9.0.3 (our segment) and 10.8.0.5 (segment 10.8.0.0)
// receive 239.1.1.1.
class Gnl2RoutedReceiveTest : public Gnl2McastRoutingTest {
 protected:
  void SetUp() override {
    Gnl2McastRoutingTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    OZN_MRoutingDomainCreateRecord r{};
    std::memset(r.uuid, 0x6e, 16);
    std::memcpy(ranged_, r.uuid, 16);
    r.outerBase = inet_addr("239.100.0.0");
    r.outerMask = inet_addr("255.255.0.0");
    ASSERT_EQ(CoreExport<HXK_ReturnStatus (*)(const OZN_MRoutingDomainCreateRecord*, OZN_MRoutingDomain**)>(
                  "OZN_CreateMRoutingDomain")(&r, &rangedDomain_),
              HXK_OK);
    CoreExport<void (*)(OZN_MRoutingDomain*, uint64_t)>("OZN_MRoutingDomainSetRcvrExpireTimeMS")(rangedDomain_,
                                                                                                60000);
    CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_SetMRoutingDomainQuerierVni")(rangedDomain_,
                                                                                                      5001);
    ASSERT_EQ(Routing(true, 0x6e).first, HXK_OK);
    ASSERT_EQ(PortProp(vm1_, "com.talvor.net.vxlan.mcastip", 1), HXK_OK);
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a080005 0000000a 0a080000 020000000b05 02")));
    ASSERT_TRUE(WaitLog("Global VTEP 10.8.0.5 added"));
    for (uint32_t label : {8u, 10u})
      Input(uplink_, Geneve(IgmpFrame(kRemoteVmMac, kGroup, Igmp(0x16, kGroup)), LabelOption(label)));
    Take(vm1_);
    Take(uplink_);
  }
  void TearDown() override {
    if (rangedDomain_ != nullptr) {
      Routing(false);
      if (vm1_) hxk_GNSPortDataClear(vm1_, "com.talvor.net.vxlan.mcastip");
      CoreExport<HXK_ReturnStatus (*)(const uint8_t*)>("OZN_DestroyMRoutingDomain")(ranged_);
      host().advance(std::chrono::milliseconds(250));
    }
    Gnl2McastRoutingTest::TearDown();
  }
  // A VM's UDP frame to `group`, from 10.0.0.2.
  static Bytes ToGroup(hxk::testing::Ip4 group) {
    const Mac dst = {0x01, 0x00, 0x5e, uint8_t(group[1] & 0x7f), group[2], group[3]};
    Ip4Header h{kRemoteVmMac, dst, -1, {10, 0, 0, 2}, group};
    return hxk::testing::UdpFrame(h, 7000, 7001, Bytes(40, 0x33));
  }
  uint32_t Outer(hxk::testing::Ip4 group) {
    uint32_t g;
    std::memcpy(&g, group.data(), 4);
    return CoreExport<uint32_t (*)(OZN_MRoutingDomain*, uint32_t)>("OZN_GetMRoutingDomainOuterMcastGroup")(
        rangedDomain_, g);
  }

  static constexpr hxk::testing::Ip4 kGroup = {239, 1, 1, 1};
  OZN_MRoutingDomain* rangedDomain_ = nullptr;
  uint8_t ranged_[16];
};

TEST_F(Gnl2RoutedReceiveTest, AnEdgesRoutedGroupGoesOverItsOuterGroupIntoOurSegment) {
  const Bytes frame = ToGroup(kGroup);
  // Neither the replicate nor the edge-offload request: only delivered.
  Input(uplink_, Geneve(frame, LabelOption(8)));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  EXPECT_TRUE(Take(uplink_).empty());
  // The edge asks us to replicate for it: one copy into our segment over
  // the outer group the domain maps the group to, the requests cleared.
  const uint32_t outer = Outer(kGroup);
  const uint8_t* o = reinterpret_cast<const uint8_t*>(&outer);
  ASSERT_EQ(o[0], 239);
  ASSERT_EQ(o[1], 100);
  Input(uplink_, Geneve(frame, LabelOption(8, 0x40)));
  EXPECT_EQ(Take(vm1_).size(), 1u) << "still delivered here";
  std::vector<Bytes> out = Take(uplink_);
  ASSERT_EQ(out.size(), 1u);
  const Bytes c = out[0];
  ASSERT_EQ(c.size(), frame.size() + 58);
  EXPECT_EQ(ToHex(Bytes(c.begin(), c.begin() + 12)),
            ToHex(Bytes{0x01, 0x00, 0x5e, uint8_t(o[1] & 0x7f), o[2], o[3], 0x02, 0, 0, 0, 0x0a, 0x01}));
  EXPECT_EQ(c[22], 1) << "TTL";
  EXPECT_EQ(Bytes(c.begin() + 26, c.begin() + 30), (Bytes{10, 9, 0, 1}));
  EXPECT_EQ(Bytes(c.begin() + 30, c.begin() + 34), Bytes(o, o + 4));
  EXPECT_EQ(hxk::testing::InetChecksum(std::span<const uint8_t>(c.data() + 14, 20)), 0) << "outer IPv4 checksum";
  EXPECT_EQ(c[54] & 0x50, 0) << "replicate and edge-offload requests cleared";
  EXPECT_EQ(Bytes(c.begin() + 58, c.end()), frame);
  // The remote segment's MTEP is reached by the gateway, whose MAC is not
  // known here: that copy fails alone.
  EXPECT_EQ(LogCount("Edge offload replication requested"), 1u);
  EXPECT_EQ(LogCount("Failed to do edge offload replication to pkt"), 1u);
  // With the gateway known the MTEP 10.8.0.5 gets its copy too, made from
  // the segment's copy, asking it to replicate into its own segment.
  ASSERT_TRUE(ns_->Ip({"neigh", "replace", "10.9.0.254", "lladdr", "02:00:00:00:0f:fe", "dev", "vmk0", "nud",
                       "permanent"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.9.0.254", "dev", "vmk0"}));
  ASSERT_TRUE(WaitLog("Gateway MAC changed [02:00:00:00:0f:fe]"));
  Input(uplink_, Geneve(frame, LabelOption(8, 0x40)));
  Take(vm1_);
  out = Take(uplink_);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], c) << "the segment's copy as before";
  const Bytes& m = out[1];
  EXPECT_EQ(ToHex(Bytes(m.begin(), m.begin() + 6)), "020000000ffe") << "to the gateway";
  EXPECT_EQ(m[22], 64);
  EXPECT_EQ(Bytes(m.begin() + 26, m.begin() + 34), (Bytes{10, 9, 0, 1, 10, 8, 0, 5}));
  EXPECT_EQ(hxk::testing::InetChecksum(std::span<const uint8_t>(m.data() + 14, 20)), 0);
  EXPECT_EQ(m[54] & 0x50, 0x10) << "replicate request set, edge request cleared";
  EXPECT_EQ(Bytes(m.begin() + 58, m.end()), frame);
  EXPECT_EQ(LogCount("Failed to do edge offload replication to pkt"), 1u);
  // A group nobody receives: no copy.
  Input(uplink_, Geneve(ToGroup({239, 1, 1, 9}), LabelOption(8, 0x40)));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  EXPECT_TRUE(Take(uplink_).empty());
  // IGMP and the link-local block are not routed: without the replicate
  // request nothing is copied.
  Input(uplink_, Geneve(ToGroup({224, 0, 0, 9}), LabelOption(8, 0x40)));
  EXPECT_TRUE(Take(uplink_).empty());
}

TEST_F(Gnl2RoutedReceiveTest, ADomainWithoutOuterGroupsAllocatesNone) {
  // The fixture's first domain maps no outer groups.
  ASSERT_EQ(Routing(true).first, HXK_OK);
  Input(uplink_, Geneve(ToGroup(kGroup), LabelOption(8, 0x50)));
  EXPECT_EQ(Take(vm1_).size(), 1u);
  EXPECT_TRUE(Take(uplink_).empty());
  EXPECT_EQ(LogCount("Multicast group not allocated"), 1u);
}

// The core reads a group's remote receivers as the device's VTEP records.
TEST_F(Gnl2RoutedReceiveTest, TheCoreReadsAGroupsReceiversAsVtepRecords) {
  auto get = CoreExport<HXK_ReturnStatus (*)(OZN_MRoutingDomain*, uint32_t, void*)>("OZN_MRoutingDomainGetRemoteRcvrs");
  struct Query {
    uint32_t reserved;
    int32_t status;
    uint8_t* out;
    uint32_t size;
    uint32_t produced;
  };
  uint32_t g;
  std::memcpy(&g, kGroup.data(), 4);
  Bytes buf(79876, 0xee);
  Query q{0, 0, buf.data(), uint32_t(buf.size()), 0};
  ASSERT_EQ(get(rangedDomain_, g, &q), HXK_OK);
  ASSERT_EQ(q.produced, 4u + 2 * 39);
  // label, IPv4, segment, MTEP flag, MAC, BFD up count (our one endpoint,
  // without BFD); then the seconds to expiry (of 60) and since the
  // refresh, read apart.
  struct Row {
    const char* vtep;
    std::string head;
  } rows[] = {
      {"10.9.0.3", "08000000 0a090003 0a090000 00 020000000b02 01000000"},
      {"10.8.0.5", "0a000000 0a080005 0a080000 01 020000000b05 01000000"},
  };
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    const uint8_t* r = buf.data() + 4 + 39 * i;
    got.push_back(ToHex(Bytes(r, r + 23)));
    uint64_t expire, since;
    std::memcpy(&expire, r + 23, 8);
    std::memcpy(&since, r + 31, 8);
    EXPECT_TRUE(expire >= 59 && expire <= 60) << expire;
    EXPECT_EQ(since, 0u);
  }
  uint32_t count;
  std::memcpy(&count, buf.data(), 4);
  EXPECT_EQ(count, 2u);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const Row& r : rows) want.push_back(ToHex(Hex(r.head)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // A buffer short of 2048 records is refused; the status is the caller's.
  q = {0, 0, buf.data(), 79875, 0};
  EXPECT_EQ(get(rangedDomain_, g, &q), HXK_LIMIT_EXCEEDED);
  EXPECT_EQ(q.status, int32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(LogCount("dataOut length [79875] too small"), 1u);
  q = {0, 7, buf.data(), uint32_t(buf.size()), 0};
  EXPECT_EQ(uint32_t(get(rangedDomain_, g, &q)), 7u);
}

// ---- VTEP group activeness ----
TEST_F(Gnl2GeneveTest, AnActiveMemberNoticeMakesTheSenderItsGroupsActiveMember) {
  // Group 0x30 (data-plane updates on) of VTEPs 10.9.0.2 (label 7, active)
  // and 10.9.0.3 (label 8), referred to by network 5001.
  auto update = [&](uint16_t tlv, const std::string& hex) {
    ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_UPDATE, Tlv(tlv, Hex(hex)))));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
  };
  update(GNL2_TLV_VTEP_GROUPS, "ffffffff 0000 0001 00000030 01 01 00 02"
                               " 00000007 0a090002 020000000b01 00 01 00000008 0a090003 020000000b02 00 02");
  update(GNL2_TLV_VTEP_GROUP_REFS, "ffffffff 00001389 0000 00000030");
  int fd = hxku_open("/dev/" GNL2_DEV_NAME, 0);
  ASSERT_GE(fd, 0);
  auto active = [&] {
    Bytes q(GNL2_IOCTL_IN_MAX), out(3287044);
    std::memcpy(q.data(), "vs0", 3);
    const uint32_t network = 5001;
    std::memcpy(q.data() + GNL2_Q_NETWORK_ID, &network, 4);
    GnrIoctlData d{uint32_t(q.size()), uint64_t(q.data()), uint32_t(out.size()), uint64_t(out.data())};
    EXPECT_EQ(hxku_ioctl(fd, GNL2_IOC_GET_VTEP_GROUP_TABLE, &d), 0);
    EXPECT_EQ(d.dataOutLen, 4u + GNL2_VTEP_GROUP_REC_LEN);
    return std::make_pair(out[4 + 8], out[4 + 17 + 19 + 18]);  // active index, state of member 2
  };
  ASSERT_EQ(active(), std::make_pair(uint8_t(0), uint8_t(2)));
  const Bytes notice = {0x01, 0x04, 0x84, 0x01, 0x00, 0x00, 0x00, 0x30};
  // The notice of 10.9.0.3 (label 8) is taken, not delivered.
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), Cat({LabelOption(8), notice})));
  EXPECT_TRUE(Take(vm1_).empty());
  EXPECT_EQ(active(), std::make_pair(uint8_t(1), uint8_t(1)));
  EXPECT_EQ(LogCount("Received VTEP Group (48) mbr(8) activeness notification: 0"), 1u);
  // Again: nothing changes; a sender that is no member leaves none active.
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), Cat({LabelOption(8), notice})));
  EXPECT_EQ(LogCount("Received VTEP Group (48) mbr(8) activeness notification: " +
                     std::to_string(uint32_t(HXK_EXISTS))),
            1u);
  Input(uplink_, Geneve(InnerFrame(kVm1Mac, kRemoteVmMac), Cat({LabelOption(9), notice})));
  EXPECT_EQ(active(), std::make_pair(uint8_t(16), uint8_t(2)));
  EXPECT_EQ(LogCount("VTEP Group state update, no mbr found (48/9)"), 1u);
  hxku_close(fd);
}

// ---- tunnel uplinks and teaming ----
// Two uplinks, both active in the switch's source-port teaming, two tunnel
// endpoints in one segment and four VMs; the controller knows a remote VM
// behind 10.9.0.2. The tunnel group puts endpoint 0 on uplink0 and
// endpoint 1 on uplink1, and each VM goes by the endpoint its port ID picks.
class Gnl2TeamTest : public Gnl2TunnelTest {
 protected:
  static constexpr Mac kOther = {0x02, 0, 0, 0, 0x20, 0x02};

  void SetUp() override {
    enableAtStart_ = false;
    Gnl2TunnelTest::SetUp();
    if (ns_ == nullptr || HasFatalFailure()) return;
    up_[0] = Connect("uplink0", {0x02, 0, 0, 0, 0x0f, 0x01}, true);
    up_[1] = Connect("uplink1", {0x02, 0, 0, 0, 0x0f, 0x02}, true);
    for (uint8_t i = 0; i < 4; ++i) {
      Mac m = kVm1Mac;
      m[5] = static_cast<uint8_t>(i + 1);
      vms_.push_back(Connect("vm" + std::to_string(i + 1), m));
      macs_.push_back(m);
    }
    ASSERT_NO_FATAL_FAILURE(TellUplinks({"uplink0", "uplink1"}));
    const Bytes team = ozn::vswitch::testing::TeamPolicy(3, {"uplink0", "uplink1"}, {});
    ASSERT_EQ(SwitchProp("com.talvor.vswitch.teaming", std::string(team.begin(), team.end())), HXK_OK);
    host().drainEvents();
    EnableOverlay();
    Interface("vmk0", "10.9.0.1/24");
    Interface("vmk1", "10.9.0.11/24");
    vmk_[0] = Hxknic("vmk0", 1, 1);
    vmk_[1] = Hxknic("vmk1", 2, 2);
    for (const char* n : {"vmk0", "vmk1"})
      ASSERT_TRUE(WaitLog(std::string("NETMASK[ffffff00] of VXLAN hxknic[") + n + "] on GNS[vs0] updated"));
    for (hxk_PortID vm : vms_) ASSERT_EQ(PortProp(vm, "com.talvor.net.vxlan.id", 5001), HXK_OK);
    ASSERT_TRUE(agent_.Send(Hex("0005 0025 0005 0021 ffffffff 00001389 0000"
                                " 0a090002 00000007 0a090000 020000000b01 00")));
    ASSERT_TRUE(WaitLog("Global VTEP 10.9.0.2 added"));
    ASSERT_TRUE(agent_.Send(Hex("0005 0024 0006 0020 ffffffff 00001389"
                                " c0a83202 0a090002 020000002002 020000000b01")));
    ASSERT_EQ(agent_.AskOutOfSync(), 0);
    for (hxk_PortID p : up_) Take(p);
  }
  void TearDown() override {
    for (hxk_PortID vm : vms_) PortProp(vm, "com.talvor.net.vxlan.id", 0);
    Gnl2TunnelTest::TearDown();
  }

  // The endpoint the source-port teaming picks for a port.
  static int EndpointOf(hxk_PortID vm) { return static_cast<int>((vm >> 1) & 0xff) % 2; }
  // Where a frame of each VM to the remote VM left: "uplinkU vmkE", E by the
  // tunnel's outer source (address and MAC), "none" when nothing left.
  std::vector<std::string> Ways() {
    std::vector<std::string> got;
    for (size_t i = 0; i < vms_.size(); ++i) {
      Input(vms_[i], InnerFrame(kOther, macs_[i]));
      std::string way;
      for (int u = 0; u < 2; ++u)
        for (const Bytes& f : TunnelPackets(up_[u])) {
          const Bytes src(f.begin() + 26, f.begin() + 30);
          const int e = src == Bytes{10, 9, 0, 1} ? 0 : src == Bytes{10, 9, 0, 11} ? 1 : -1;
          const bool macOk = e >= 0 && f[6] == kVmkMac[0] && f[11] == e + 1;
          way += (way.empty() ? "" : "+") + ("uplink" + std::to_string(u)) + " vmk" + std::to_string(e) +
                 (macOk ? "" : " bad-mac");
        }
      got.push_back(way.empty() ? "none" : way);
    }
    return got;
  }
  // Each VM by its own endpoint, through `uplinkOf` that endpoint's uplink.
  std::vector<std::string> Expected(const std::array<int, 2>& uplinkOf) {
    std::vector<std::string> want;
    for (hxk_PortID vm : vms_)
      want.push_back("uplink" + std::to_string(uplinkOf[EndpointOf(vm)]) + " vmk" + std::to_string(EndpointOf(vm)));
    return want;
  }
  void Link(int u, bool up) {
    hxk::net::Switch::Get().SetUplinkLink(up_[u], up);
    host().drainEvents();
  }
  // The switch takes LACP events in order on a world of its own, after the
  // post returns: one it refuses marks where everything before it is done,
  // the overlay's teaming callbacks included.
  void LacpSettled() {
    const std::string refused = "Expecting only LACP net events, got:0";
    const size_t before = LogCount(refused);
    ASSERT_EQ(hxk::net::Switch::Get().PostLacpEvent(ps_, hxk_LACPLagEvent{}), HXK_OK);
    ASSERT_TRUE(WaitLog(refused, before + 1));
  }

  std::array<hxk_PortID, 2> up_{}, vmk_{};
  std::vector<hxk_PortID> vms_;
  std::vector<Mac> macs_;
};

TEST_F(Gnl2TeamTest, EachVmLeavesByItsEndpointsUplinkAndFollowsItWhenAnUplinkFails) {
  int onOne = 0;
  for (hxk_PortID vm : vms_) onOne += EndpointOf(vm);
  ASSERT_TRUE(onOne > 0 && onOne < 4) << "the VMs use both endpoints";
  EXPECT_EQ(LogCount("initialized with 2 endpoints"), 1u);
  EXPECT_EQ(Ways(), Expected({0, 1}));
  // The hxknic records its uplink; the platform's teaming agrees.
  for (int e = 0; e < 2; ++e) {
    uint32_t n = 0, type = 0;
    hxk_PortID active[HXK_TEAM_MAX_ACTIVE_UPLINKS];
    ASSERT_EQ(hxk_TeamActiveUplinksGet(vmk_[e], active, &n), HXK_OK);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(hxk_TeamPolicyTypeGet(vmk_[e], &type), HXK_OK);
    EXPECT_EQ(type, 2u) << "source port";
  }

  // uplink1 fails: endpoint 1 moves to uplink0, and its VMs keep it.
  Link(1, false);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Ways() == Expected({0, 0}); }));
  EXPECT_EQ(Ways(), Expected({0, 0}));
  // Back up (after the teaming's up delay): endpoint 1 returns to uplink1,
  // endpoint 0 stays.
  Link(1, true);
  EXPECT_TRUE(ozn::testing::Eventually([&] {
    host().advance(std::chrono::milliseconds(200));
    host().drainEvents();
    return Ways() == Expected({0, 1});
  }));
  EXPECT_EQ(Ways(), Expected({0, 1}));
  // Both down: no VM's frame leaves.
  Link(0, false);
  Link(1, false);
  EXPECT_TRUE(ozn::testing::Eventually([&] { return Ways() == std::vector<std::string>(4, "none"); }));
}

TEST_F(Gnl2TeamTest, AnExplicitPinOfHigherPriorityMovesTheVmToThatUplinksEndpoint) {
  const hxk_PortID vm = vms_[0];
  const int mine = EndpointOf(vm), other = 1 - mine;
  // Our own pins (priority 5) come back as changes and are left alone.
  EXPECT_GE(LogCount("Output Uplink change event with priority :5 was ignored"), 1u);
  const size_t changes = LogCount("endpoint changed");
  // The switch pins the VM to the other uplink with priority 7: the VM now
  // goes by the other uplink and from the endpoint that uplink carries.
  ASSERT_EQ(hxk_TeamOutputUplinkSet(vm, up_[other], 7), HXK_OK);
  host().drainEvents();
  std::vector<std::string> want = Expected({0, 1});
  want[0] = "uplink" + std::to_string(other) + " vmk" + std::to_string(other);
  EXPECT_EQ(Ways(), want);
  EXPECT_EQ(LogCount("endpoint changed"), changes + 1);
  EXPECT_EQ(LogCount("Tunnel client " + std::to_string(vm) + " endpoint changed (" + std::to_string(mine) + " -> " +
                     std::to_string(other) + ")"),
            1u);
}

TEST_F(Gnl2TeamTest, AReplicateRequestIsTakenOnlyFromTheEndpointsUplink) {
  // Unicast replication with the multicast proxy: an MTEP's request to one
  // of our endpoints is copied to the VTEPs of our segment back out of the
  // uplink it came in on, the one that carries that endpoint.
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0101 000d ffffffff 00001389 01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_EQ(PortProp(vms_[0], "com.talvor.net.vxlan.mcastip", 1), HXK_OK);
  const Bytes bcast = InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kRemoteVmMac);
  struct Case {
    int endpoint, uplink;
    bool copied;
  } cases[] = {{0, 0, true}, {0, 1, false}, {1, 1, true}, {1, 0, false}};
  for (const Case& c : cases) {
    const hxk::testing::Ip4 to = c.endpoint == 0 ? hxk::testing::Ip4{10, 9, 0, 1} : hxk::testing::Ip4{10, 9, 0, 11};
    const size_t wrong = LogCount("Packet on wrong Uplink");
    Input(up_[c.uplink], Vxlan(bcast, 5001, {10, 8, 0, 5}, to, 0x0a));
    const std::string what = "to vmk" + std::to_string(c.endpoint) + " by uplink" + std::to_string(c.uplink);
    std::vector<Bytes> copies = TunnelPackets(up_[c.uplink]);
    EXPECT_TRUE(TunnelPackets(up_[1 - c.uplink]).empty()) << what;
    if (c.copied) {
      ASSERT_EQ(copies.size(), 1u) << what;
      EXPECT_EQ(Bytes(copies[0].begin() + 30, copies[0].begin() + 34), (Bytes{10, 9, 0, 2})) << what;
      EXPECT_EQ(LogCount("Packet on wrong Uplink"), wrong) << what;
    } else {
      EXPECT_TRUE(copies.empty()) << what;
      EXPECT_EQ(LogCount("Packet on wrong Uplink: " + std::to_string(up_[c.uplink]) + " for HXKNIC: " +
                         std::to_string(vmk_[c.endpoint])),
                1u)
          << what;
    }
    for (hxk_PortID vm : vms_) Take(vm);
  }
  ASSERT_EQ(hxk_GNSPortDataClear(vms_[0], "com.talvor.net.vxlan.mcastip"), HXK_OK);
}

TEST_F(Gnl2TeamTest, TheGroupHasThirtyTwoEndpointSlots) {
  // Endpoints 2 to 32 join the two of SetUp; the one of ID 32 has no slot.
  std::vector<hxk_PortID> more;
  for (int id = 2; id <= 32; ++id) {
    const std::string name = "vmk" + std::to_string(id);
    Interface(name);
    more.push_back(Hxknic(name, uint32_t(id + 1), id + 1));
  }
  auto endpointFlag = [](hxk_PortID p) {
    uint32_t f = 0;
    EXPECT_EQ(hxk_PortFlagsGet(p, &f), HXK_OK);
    return (f & HXK_PORT_FLAG_TUNNEL_ENDPOINT) != 0;
  };
  EXPECT_TRUE(endpointFlag(more[29])) << "ID 31";
  EXPECT_FALSE(endpointFlag(more[30])) << "ID 32";
  EXPECT_EQ(LogCount("Added endpoint(31)"), 1u);
  EXPECT_EQ(LogCount("Added endpoint(32)"), 0u);
  // The VMs keep their endpoints; ID 32 leaves without touching the group.
  EXPECT_EQ(Ways(), Expected({0, 1}));
  const size_t notMembers = LogCount("is not initialized");
  ASSERT_EQ(hxk_GNSPortDataClear(more[30], kHxknicKey), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(LogCount("is not initialized"), notMembers);
  hxknics_.erase(std::find(hxknics_.begin(), hxknics_.end(), more[30]));
  EXPECT_EQ(Ways(), Expected({0, 1}));
}

TEST_F(Gnl2TeamTest, TheUplinksOfOneLagCountOnceAndEitherMayBringRequests) {
  auto& sw = hxk::net::Switch::Get();
  const hxk_PortID lag = sw.CreateLag(ps_, "lag0", 7);
  ASSERT_NE(lag, HXK_PORT_INVALID);
  for (hxk_PortID u : up_) {
    ASSERT_EQ(sw.LagAddMember(lag, u), HXK_OK);
    ASSERT_EQ(sw.LagMemberLink(u, true), HXK_OK);
  }
  // The members are the switch's before the policy names their LAG.
  ASSERT_NO_FATAL_FAILURE(LacpSettled());
  const Bytes team = ozn::vswitch::testing::TeamPolicy(4, {"lag0"}, {});
  ASSERT_EQ(SwitchProp("com.talvor.vswitch.teaming", std::string(team.begin(), team.end())), HXK_OK);
  host().drainEvents();
  // Both members are one uplink of the group, the LAG port.
  ASSERT_TRUE(WaitLog("Found lag port:" + std::to_string(lag) + " with lag Id:7, lag Name:lag0."));
  EXPECT_TRUE(WaitLog("Endpoint 1 uses ravnic:" + std::to_string(lag)));
  // Each VM leaves by a member, from its own endpoint.
  for (const std::string& way : Ways()) EXPECT_TRUE(way == "uplink0 vmk0" || way == "uplink1 vmk0" ||
                                                    way == "uplink0 vmk1" || way == "uplink1 vmk1")
      << way;
  // A request may come by either member.
  ASSERT_TRUE(agent_.Send(Hex("0002 0011 0101 000d ffffffff 00001389 01")));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  ASSERT_EQ(PortProp(vms_[0], "com.talvor.net.vxlan.mcastip", 1), HXK_OK);
  const Bytes bcast = InnerFrame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kRemoteVmMac);
  for (int u = 0; u < 2; ++u) {
    Input(up_[u], Vxlan(bcast, 5001, {10, 8, 0, 5}, {10, 9, 0, 11}, 0x0a));
    EXPECT_EQ(TunnelPackets(up_[u]).size(), 1u) << "by uplink" << u;
  }
  EXPECT_EQ(LogCount("Packet on wrong Uplink"), 0u);
  ASSERT_EQ(hxk_GNSPortDataClear(vms_[0], "com.talvor.net.vxlan.mcastip"), HXK_OK);
  for (hxk_PortID u : up_) ASSERT_EQ(sw.LagRemoveMember(u), HXK_OK);
  ASSERT_NO_FATAL_FAILURE(LacpSettled());
}

// A port leaves its network while a teaming event is delivered: the leaving
// holds the instance lock, and the event's handler, moving another VM to a
// new endpoint, wants it. The leaving posts its events only once the lock is
// down, so both end.
TEST_F(Gnl2TeamTest, APortLeavingWhileATeamingEventMovesAnotherVmEndsBoth) {
  const hxk_PortID leaving = vms_[0], moved = vms_[1];
  const int other = 1 - EndpointOf(moved);
  const size_t changes = LogCount("endpoint changed");
  // The event world is held at a gate of ours until the leaving is under the
  // instance lock; then, still on the event world, the switch pins the other
  // VM, whose teaming event is delivered there at once.
  std::function<void()> atGate = [&] {
    ozn::testing::Eventually([&] { return LogCount("Client " + std::to_string(leaving) + " left tunnel group") > 0; },
                             std::chrono::seconds(10));
    hxk_TeamOutputUplinkSet(moved, up_[other], 7);
  };
  ASSERT_EQ(hxk_NetEventRegister("test.gate"), HXK_OK);
  hxk_NetEventHandle gate = nullptr;
  ASSERT_EQ(hxk_NetEventPortsetEventSubscribe(
                nullptr, "test.gate", [](hxk_Portset*, void*, void* f) { (*static_cast<std::function<void()>*>(f))(); },
                &atGate, &gate),
            HXK_OK);
  auto onHost = [this](std::function<void()> f) {
    return std::async(std::launch::async, [this, f] {
      hxk::Host::Scope scope(host());
      f();
    });
  };
  auto gated = onHost([] { hxk_NetEventPortsetEventPost(nullptr, "test.gate", nullptr); });
  auto left = onHost([&] { PortProp(leaving, "com.talvor.net.vxlan.id", 0); });
  // A deadlock cannot be undone: the watchdog ends the run.
  for (auto* f : {&gated, &left})
    if (f->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: the leaving port and the teaming event deadlocked\n");
      std::_Exit(1);
    }
  host().drainEvents();
  EXPECT_EQ(LogCount("endpoint changed"), changes + 1);
  std::vector<std::string> want = Expected({0, 1});
  want[0] = "none";
  want[1] = "uplink" + std::to_string(other) + " vmk" + std::to_string(other);
  EXPECT_EQ(Ways(), want);
  EXPECT_EQ(hxk_NetEventPortsetEventUnsubscribe(gate), HXK_OK);
  EXPECT_EQ(hxk_NetEventUnregister("test.gate"), HXK_OK);
}

}  // namespace
}  // namespace gnl2test
