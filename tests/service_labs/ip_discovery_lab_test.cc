// IP discovery on the two-host road: the controller turns on ARP and DHCP
// snooping on vm1's port; the switch-security module snoops what vm1 sends
// and is sent, the port-control module reports the bindings and realizerd
// writes them as vm1's VIF_STATE into hostA's store. scapy in vm1 sends an
// ARP request from an address of its own and a DHCP request, which scapy
// in hostB's VM answers with an ACK across the tunnel; vm1's release takes
// the lease's binding away. Root only, else skipped.
#include <string>

#include "common/testing/python.h"
#include "tests/l2_road/l2_road.h"

namespace l2road {
namespace {

constexpr char kArpIp[] = "192.168.50.51", kLeasedIp[] = "192.168.50.100";
constexpr uint32_t kXid = 0x51d15c00;

bool Has(const v::VifStateMsg& s, v::AddressBindingType type, const std::string& ip, const std::string& mac) {
  for (const auto& b : s.discovered_binding())
    if (b.address_binding_type() == type && b.vif_ip().ipv4() == Ipv4(ip) && b.vif_mac().mac() == Mac(mac) &&
        b.discovered_time() > 0)
      return true;
  return false;
}

class IpDiscoveryLabTest : public L2RoadTest {
 protected:
  IpDiscoveryLabTest() : L2RoadTest(false, true, "slid") {}
  void SetUp() override {
    python_ = ozn::testing::FindPython3With("scapy.all");
    if (python_.empty()) GTEST_SKIP() << "python3 with scapy is not installed";
    L2RoadTest::SetUp();
  }
  // scapy's frames out of the VM's eth0.
  void Send(const RoadHost& vm, const std::string& frames) {
    const ozn::testing::ProcessResult r = RunProcess(vm.vm->Exec(
        {python_, "-c", "from scapy.all import *\nconf.verb = 0\nsendp(" + frames + ", iface='eth0')\n"}));
    ASSERT_TRUE(r.ok()) << r.Describe();
  }
  std::string python_;
};

TEST_F(IpDiscoveryLabTest, ArpAndDhcpFromVm1BecomeItsVifStateBindings) {
  RoadUp();
  if (HasFatalFailure()) return;
  RoadHost& a = hosts_[0];
  RoadHost& b = hosts_[1];
  v::LogSwitchPortConfigMsg port = *Port(a);
  port.mutable_ip_discovery()->set_arp_snooping_enabled(true);
  port.mutable_ip_discovery()->set_dhcp_snooping_enabled(true);
  ASSERT_TRUE(Write(a, {&port}));

  v::VifStateMsg key, state;
  key.set_id(a.VifId());
  const std::string mac = "'" + a.VmMac() + "'";
  // ARP: the sender's address is bound to its MAC. Sent until the module
  // has the port's new settings.
  EXPECT_TRUE(Eventually([&] {
    Send(a, "Ether(src=" + mac + ", dst='ff:ff:ff:ff:ff:ff')/ARP(op=1, hwsrc=" + mac + ", psrc='" + kArpIp +
                "', pdst='" + b.VmIp() + "')");
    state.Clear();
    return ReadObject(a, v::VIF_STATE, key, &state) && Has(state, v::SOURCE_ARP_SNOOPING, kArpIp, a.VmMac());
  }, 60s, 500ms)) << state.DebugString() << Tail(a.Log());

  // DHCP: vm1's request, then the server's ACK for it from hostB's VM.
  const std::string xid = std::to_string(kXid);
  Send(a, "Ether(src=" + mac + ", dst='ff:ff:ff:ff:ff:ff')/IP(src='0.0.0.0', dst='255.255.255.255')/"
          "UDP(sport=68, dport=67)/BOOTP(op=1, xid=" + xid + ", chaddr=mac2str(" + mac + "))/"
          "DHCP(options=[('message-type', 'request'), ('requested_addr', '" + kLeasedIp + "'), 'end'])");
  Send(b, "Ether(src='" + b.VmMac() + "', dst=" + mac + ")/IP(src='" + b.VmIp() + "', dst='" + kLeasedIp + "')/"
          "UDP(sport=67, dport=68)/BOOTP(op=2, xid=" + xid + ", yiaddr='" + kLeasedIp + "', siaddr='" + b.VmIp() +
          "', chaddr=mac2str(" + mac + "))/DHCP(options=[('message-type', 'ack'), ('server_id', '" + b.VmIp() +
          "'), ('lease_time', 3600), ('subnet_mask', '255.255.255.0'), 'end'])");
  EXPECT_TRUE(Eventually([&] {
    state.Clear();
    return ReadObject(a, v::VIF_STATE, key, &state) && Has(state, v::SOURCE_DHCP_SNOOPING, kLeasedIp, a.VmMac()) &&
           Has(state, v::SOURCE_ARP_SNOOPING, kArpIp, a.VmMac());
  }, 60s, 200ms)) << state.DebugString() << Tail(a.Log());

  // vm1 lets its lease go: the DHCP binding leaves, the ARP one stays.
  Send(a, "Ether(src=" + mac + ", dst='" + b.VmMac() + "')/IP(src='" + kLeasedIp + "', dst='" + b.VmIp() + "')/"
          "UDP(sport=68, dport=67)/BOOTP(op=1, xid=" + std::to_string(kXid + 1) + ", ciaddr='" + kLeasedIp +
          "', chaddr=mac2str(" + mac + "))/DHCP(options=[('message-type', 'release'), ('server_id', '" + b.VmIp() +
          "'), 'end'])");
  EXPECT_TRUE(Eventually([&] {
    state.Clear();
    return ReadObject(a, v::VIF_STATE, key, &state) && !Has(state, v::SOURCE_DHCP_SNOOPING, kLeasedIp, a.VmMac()) &&
           Has(state, v::SOURCE_ARP_SNOOPING, kArpIp, a.VmMac());
  }, 60s, 200ms)) << state.DebugString() << Tail(a.Log());
}

}  // namespace
}  // namespace l2road
