// Tunnel endpoints: hxknics on interfaces of the overlay's netstack, their
// IDs, keys, addresses and events, and the underlay groups they join.
#include "tunnel_lab.h"

namespace gnl2test {
namespace {

class Gnl2TunnelTest : public TunnelLab {
 protected:
  void SetUp() override { Build(Lab()); }
};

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

}  // namespace
}  // namespace gnl2test
