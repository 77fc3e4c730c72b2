// A lab (root only, else skipped): a VM namespace and a peer namespace whose
// links end in a switch namespace, on two packet ports of one portset that
// forwards between them. dnsmasq serves DHCP and DHCPv6 in the peer,
// dhclient asks in the VM, arping and ndisc6 announce addresses; the VM
// port's database learns all of them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "ozn_swsec.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::swsec::testing {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::NetNamespace;
using ozn::testing::Subprocess;

// Carries traffic from real network tools through the switch and reads back what the VM port
// learnt. SetUp builds the namespaces and veth links first and the host after them, so a skip for
// a missing tool or privilege leaves no host to take down. The switch ends of both links become
// ports, and dispatch passes each list to the opposite one. A test then starts its server and
// client and polls Bindings, since the exchange runs in other processes. TearDown ends those
// processes before it dismantles the switch.
class SwSecLabTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/sbin/dhclient", "/usr/bin/arping", "/usr/sbin/ethtool"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    std::string why;
    // Only this first namespace decides on a skip. Once it exists the machine can run the lab, so
    // later setup errors count as failures.
    sw_ = NetNamespace::Create("sws", &why);
    if (!sw_) GTEST_SKIP() << "no network namespaces: " << why;
    vm_ = NetNamespace::Create("swv", &why);
    peer_ = NetNamespace::Create("swp", &why);
    ASSERT_TRUE(vm_ && peer_) << why;
    // The pair is created in the switch namespace with its far end placed straight into the VM's,
    // so vm0 never has to be moved.
    ASSERT_TRUE(sw_->Ip({"link", "add", "vmsw", "type", "veth", "peer", "name", "vm0", "netns", vm_->name()}));
    ASSERT_TRUE(sw_->Ip({"link", "add", "peersw", "type", "veth", "peer", "name", "peer0", "netns", peer_->name()}));
    for (const char* l : {"vmsw", "peersw"}) ASSERT_TRUE(sw_->Ip({"link", "set", l, "up"}));
    // A fixed MAC, because both tests compare it with the one in the learnt binding. No IPv4
    // address is set, so the VM has to ask for one.
    ASSERT_TRUE(vm_->Ip({"link", "set", "vm0", "address", "02:00:00:00:77:01", "up"}));
    ASSERT_TRUE(peer_->Ip({"addr", "add", "10.77.0.1/24", "dev", "peer0"}));
    ASSERT_TRUE(peer_->Ip({"link", "set", "peer0", "up"}));
    // A packet socket reads frames before the checksum a veth leaves to the
    // NIC is filled in: the stacks fill it themselves.
    for (auto* ns : {vm_.get(), peer_.get()}) {
      ozn::testing::ProcessResult r = ozn::testing::RunProcess(ns->Exec({"ethtool", "-K", ns == vm_.get() ? "vm0" : "peer0", "tx", "off"}));
      ASSERT_TRUE(r.ok()) << r.Describe();
    }

    HostFixture::SetUp();
    // Tells TearDown that the base fixture is up. GoogleTest calls TearDown even after a skip or a
    // fatal failure in SetUp.
    hostUp_ = true;
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-swsec"}) Load(m);
    hxk::net::PortsetOptions o;
    o.name = "vs0";
    o.gnsId = "gns-lab";
    // Whatever does not come from the VM port goes to it. The port members are read at call time
    // through `this`, so they may be filled in after the portset is created.
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID src, hxk_PktList* l) {
      hxk_PortID to = src == vmPort_ ? peerPort_ : vmPort_;
      hxk_PortOutput(to, l, 1);
    });
    hxk_NetEventPortsetEventPost(ps_, "com.talvor.ozn.vswitch.activate.15945993", ps_);
    host().drainEvents();
    std::string error;
    // The link name exists only inside the switch namespace, so the port has to be opened there.
    auto vmBack = hxk::net::PacketPort::Open("vmsw", sw_->name(), &error);
    ASSERT_TRUE(vmBack) << error;
    auto peerBack = hxk::net::PacketPort::Open("peersw", sw_->name(), &error);
    ASSERT_TRUE(peerBack) << error;
    hxk::net::PortOptions vp{"vm1.eth0", false, vmBack};
    vp.gnsPortId = "zv-1";
    vmPort_ = hxk::net::Switch::Get().ConnectPort(ps_, vp);
    hxk::net::PortOptions pp{"peer.eth0", false, peerBack};
    pp.gnsPortId = "zv-2";
    peerPort_ = hxk::net::Switch::Get().ConnectPort(ps_, pp);
    ASSERT_NE(vmPort_, HXK_PORT_INVALID);
    ASSERT_NE(peerPort_, HXK_PORT_INVALID);
    const uint8_t on[] = {'t', 'r', 'u', 'e', 0}, disc[] = {1, 1};  // ARP and DHCP snooping
    // Only the VM port gets these properties; the peer port is left without them. The value
    // includes the terminating zero of the string.
    ASSERT_EQ(hxk_GNSPortDataSet(vmPort_, "com.talvor.vswitch.port.swsec.enabled", on, sizeof on, 0), HXK_OK);
    ASSERT_EQ(hxk_GNSPortDataSet(vmPort_, "com.talvor.vswitch.port.swsec.discovery", disc, sizeof disc, 0), HXK_OK);
  }

  void TearDown() override {
    // Without the host there is nothing to undo here; the namespaces are freed with the fixture's
    // own members.
    if (!hostUp_) return;
    for (auto* p : {&dnsmasq_, &dhclient_}) p->reset();
    // Still null if SetUp stopped before the portset was created.
    if (ps_) {
      hxk_NetEventPortsetEventPost(ps_, "com.talvor.ozn.vswitch.deactivate.15945993", ps_);
      host().drainEvents();
    }
    hxk::net::Switch::Get().Reset();
    scope_.reset();
    HostFixture::TearDown();
  }

  std::vector<SwSec_PortDBEntry> Bindings(uint32_t kind) {
    std::vector<SwSec_PortDBEntry> out(16);
    uint32_t n = 0;
    // A failed query counts as no bindings, so a polling caller simply tries again.
    if (SwSec_PortDBGetEntries(vmPort_, kind, out.data(), 16, &n) != HXK_OK) n = 0;
    out.resize(n);
    return out;
  }

  // These outlive TearDown and, being declared first, are destroyed last, after the processes and
  // the directory that depend on them.
  std::unique_ptr<NetNamespace> sw_, vm_, peer_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  ozn::testing::TempDir dir_{"swsec-lab"};
  std::unique_ptr<Subprocess> dnsmasq_, dhclient_;
  bool hostUp_ = false;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vmPort_ = HXK_PORT_INVALID, peerPort_ = HXK_PORT_INVALID;
};

TEST_F(SwSecLabTest, DhcpAndArpFromRealPeersReachThePortDatabase) {
  // The server stays in the foreground, so the Subprocess is dnsmasq itself. The empty
  // configuration and port 0 keep the machine's own settings and DNS out, and the lease and pid
  // files go to the temporary directory.
  dnsmasq_ = std::make_unique<Subprocess>(peer_->Exec(
      {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=peer0",
       "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.60,1h", "--dhcp-authoritative",
       "--dhcp-leasefile=" + dir_.file("leases"), "--pid-file=" + dir_.file("dnsmasq.pid")}));
  ASSERT_TRUE(dnsmasq_->started()) << dnsmasq_->error();
  // The script that would configure the address is not needed: the
  // exchange itself is what the port sees.
  ozn::testing::WriteFile(dir_.file("script"), "#!/bin/sh\nexit 0\n");
  // dhclient executes this file, so it needs the execute bit.
  ASSERT_EQ(chmod(dir_.file("script").c_str(), 0755), 0);
  // Also kept in the foreground with -d; -1 makes it try for a lease once and then give up.
  dhclient_ = std::make_unique<Subprocess>(vm_->Exec({"/usr/sbin/dhclient", "-4", "-d", "-1", "-v", "-sf",
                                                      dir_.file("script"), "-pf", dir_.file("dhclient.pid"), "-lf",
                                                      dir_.file("dhclient.leases"), "vm0"}));
  ASSERT_TRUE(dhclient_->started()) << dhclient_->error();
  if (!Eventually([&] { return !Bindings(0).empty(); }, 60s)) {
    for (auto* p : {dhclient_.get(), dnsmasq_.get()}) {
      // Both processes are stopped and waited for first, so that the message below carries their
      // output up to the end.
      p->Kill(SIGTERM);
      p->Wait(5s);
    }
    FAIL() << "no DHCP binding\ndhclient: " << dhclient_->err() << dhclient_->out() << "\ndnsmasq: " << dnsmasq_->err()
           << dnsmasq_->out();
  }
  SwSec_PortDBEntry b = Bindings(0)[0];
  // The third pad byte holds the method that learnt the binding.
  EXPECT_EQ(b.pad[2], SWSEC_DISC_DHCP);
  EXPECT_EQ(b.addr[0], 10);
  EXPECT_EQ(b.addr[1], 77);
  // The range given to dnsmasq ends in 50 to 60, so the granted address must too.
  EXPECT_GE(b.addr[3], 50);
  EXPECT_LE(b.addr[3], 60);
  const uint8_t mac[] = {0x02, 0, 0, 0, 0x77, 0x01};
  EXPECT_EQ(std::memcmp(b.mac, mac, 6), 0);

  // 99 lies outside the DHCP range, so this binding cannot be mistaken for the lease. The address
  // is added by hand because the client's script configures nothing.
  ASSERT_TRUE(vm_->Ip({"addr", "add", "10.77.0.99/24", "dev", "vm0"}));
  ozn::testing::ProcessResult arp =
      ozn::testing::RunProcess(vm_->Exec({"/usr/bin/arping", "-c", "2", "-I", "vm0", "-s", "10.77.0.99", "10.77.0.1"}));
  // Only the start is checked, not the exit status: the port learns from the request, whether or
  // not arping is content with the answer.
  EXPECT_TRUE(arp.started) << arp.Describe();
  ASSERT_TRUE(Eventually([&] { return !Bindings(1).empty(); }, 20s));
  SwSec_PortDBEntry a = Bindings(1)[0];
  EXPECT_EQ(a.pad[2], SWSEC_DISC_ARP);
  EXPECT_EQ(a.addr[3], 99);
}

TEST_F(SwSecLabTest, Dhcpv6AndNdFromRealPeersReachThePortDatabase) {
  // Checked here and not in SetUp, so the IPv4 test still runs on a machine without ndisc6.
  if (access("/usr/bin/ndisc6", X_OK) != 0) GTEST_SKIP() << "/usr/bin/ndisc6 is not installed";
  // The timeout is a little-endian 32-bit number from byte 2, so 10, 0, 0, 0 means ten; the
  // remaining bytes are zero.
  const uint8_t v6[14] = {1, 1, 10};  // ND and DHCPv6 snooping, ten minutes
  ASSERT_EQ(hxk_GNSPortDataSet(vmPort_, "com.talvor.vswitch.port.swsec.discovery.ipv6", v6, sizeof v6, 0), HXK_OK);
  for (auto* ns : {vm_.get(), peer_.get()}) {
    const char* dev = ns == vm_.get() ? "vm0" : "peer0";
    // The namespaces start with IPv6 off; on, with no address trial.
    for (const char* knob : {".accept_dad=0", ".disable_ipv6=0"}) {
      // Address detection is turned off before IPv6 is turned on, since the link-local address
      // appears as soon as IPv6 is enabled.
      ozn::testing::ProcessResult r =
          ozn::testing::RunProcess(ns->Exec({"sysctl", "-w", std::string("net.ipv6.conf.") + dev + knob}));
      ASSERT_TRUE(r.ok()) << r.Describe();
    }
    ASSERT_TRUE(Eventually(
        [&] {
          ozn::testing::ProcessResult a = ozn::testing::RunProcess(ns->Exec({"ip", "-6", "addr", "show", "dev", dev}));
          // The client and server talk from link-local addresses, so each side needs one that is
          // present and no longer tentative before they start.
          return a.ok() && a.out.find("fe80") != std::string::npos && a.out.find("tentative") == std::string::npos;
        },
        20s));
  }
  ASSERT_TRUE(peer_->Ip({"-6", "addr", "add", "2001:db8:77::1/64", "dev", "peer0", "nodad"}));
  dnsmasq_ = std::make_unique<Subprocess>(peer_->Exec(
      {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=peer0",
       "--bind-interfaces", "--dhcp-range=2001:db8:77::50,2001:db8:77::60,64,1h", "--dhcp-authoritative",
       "--dhcp-leasefile=" + dir_.file("leases6"), "--pid-file=" + dir_.file("dnsmasq6.pid")}));
  ASSERT_TRUE(dnsmasq_->started()) << dnsmasq_->error();
  ozn::testing::WriteFile(dir_.file("script"), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(dir_.file("script").c_str(), 0755), 0);
  dhclient_ = std::make_unique<Subprocess>(vm_->Exec({"/usr/sbin/dhclient", "-6", "-d", "-1", "-v", "-sf",
                                                      dir_.file("script"), "-pf", dir_.file("dhclient6.pid"), "-lf",
                                                      dir_.file("dhclient6.leases"), "vm0"}));
  ASSERT_TRUE(dhclient_->started()) << dhclient_->error();
  // Kind 2 mixes both families and methods, and the VM's own neighbour traffic may already have
  // added ND entries. Filtering by method keeps those from passing for the lease.
  auto v6Bindings = [&](uint8_t method) {
    std::vector<SwSec_PortDBEntry> out;
    for (auto& e : Bindings(2))
      if (!e.isIPv4 && e.pad[2] == method) out.push_back(e);
    return out;
  };
  if (!Eventually([&] { return !v6Bindings(SWSEC_DISC_DHCPV6).empty(); }, 60s)) {
    for (auto* p : {dhclient_.get(), dnsmasq_.get()}) {
      p->Kill(SIGTERM);
      p->Wait(5s);
    }
    FAIL() << "no DHCPv6 binding\ndhclient: " << dhclient_->err() << dhclient_->out()
           << "\ndnsmasq: " << dnsmasq_->err() << dnsmasq_->out();
  }
  SwSec_PortDBEntry d = v6Bindings(SWSEC_DISC_DHCPV6)[0];
  // The first six bytes of 2001:db8:77::, in network order. The last byte is then checked against
  // the range, which is written in hexadecimal: 0x50 to 0x60.
  const uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x77};
  EXPECT_EQ(std::memcmp(d.addr, prefix, sizeof prefix), 0);
  EXPECT_GE(d.addr[15], 0x50);
  EXPECT_LE(d.addr[15], 0x60);
  const uint8_t mac[] = {0x02, 0, 0, 0, 0x77, 0x01};
  EXPECT_EQ(std::memcmp(d.mac, mac, 6), 0);

  // A solicitation from an address of the VM's own binds that address.
  ASSERT_TRUE(vm_->Ip({"-6", "addr", "add", "2001:db8:77::99/64", "dev", "vm0", "nodad"}));
  // The source is forced with -s, because the binding is made from the solicitation's source
  // address and not from the address being looked up.
  ozn::testing::ProcessResult nd = ozn::testing::RunProcess(
      vm_->Exec({"/usr/bin/ndisc6", "-1", "-r", "2", "-s", "2001:db8:77::99", "2001:db8:77::1", "vm0"}));
  EXPECT_TRUE(nd.started) << nd.Describe();
  ASSERT_TRUE(Eventually(
      [&] {
        // Searches all ND entries, since a link-local one may come first. The last byte 0x99 picks
        // the new address and the first byte 0x20 rules out one that starts with fe80.
        for (auto& e : v6Bindings(SWSEC_DISC_ND))
          if (e.addr[15] == 0x99 && e.addr[0] == 0x20) return true;
        return false;
      },
      20s));
}

}  // namespace
}  // namespace ozn::swsec::testing
