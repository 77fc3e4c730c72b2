// A lab (root only, else skipped): a VM namespace and a peer namespace whose
// links end in a switch namespace, on two packet ports of one portset that
// forwards between them. dnsmasq serves DHCP in the peer, dhclient asks in
// the VM, arping announces an address; the VM port's database learns both.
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

class SwSecLabTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/sbin/dhclient", "/usr/bin/arping", "/usr/sbin/ethtool"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    std::string why;
    sw_ = NetNamespace::Create("sws", &why);
    if (!sw_) GTEST_SKIP() << "no network namespaces: " << why;
    vm_ = NetNamespace::Create("swv", &why);
    peer_ = NetNamespace::Create("swp", &why);
    ASSERT_TRUE(vm_ && peer_) << why;
    ASSERT_TRUE(sw_->Ip({"link", "add", "vmsw", "type", "veth", "peer", "name", "vm0", "netns", vm_->name()}));
    ASSERT_TRUE(sw_->Ip({"link", "add", "peersw", "type", "veth", "peer", "name", "peer0", "netns", peer_->name()}));
    for (const char* l : {"vmsw", "peersw"}) ASSERT_TRUE(sw_->Ip({"link", "set", l, "up"}));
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
    hostUp_ = true;
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-swsec"}) Load(m);
    hxk::net::PortsetOptions o;
    o.name = "vs0";
    o.gnsId = "gns-lab";
    ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID src, hxk_PktList* l) {
      hxk_PortID to = src == vmPort_ ? peerPort_ : vmPort_;
      hxk_PortOutput(to, l, 1);
    });
    hxk_NetEventPortsetEventPost(ps_, "com.talvor.ozn.vswitch.activate.15945993", ps_);
    host().drainEvents();
    std::string error;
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
    ASSERT_EQ(hxk_GNSPortDataSet(vmPort_, "com.talvor.vswitch.port.swsec.enabled", on, sizeof on, 0), HXK_OK);
    ASSERT_EQ(hxk_GNSPortDataSet(vmPort_, "com.talvor.vswitch.port.swsec.discovery", disc, sizeof disc, 0), HXK_OK);
  }

  void TearDown() override {
    if (!hostUp_) return;
    for (auto* p : {&dnsmasq_, &dhclient_}) p->reset();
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
    if (SwSec_PortDBGetEntries(vmPort_, kind, out.data(), 16, &n) != HXK_OK) n = 0;
    out.resize(n);
    return out;
  }

  std::unique_ptr<NetNamespace> sw_, vm_, peer_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  ozn::testing::TempDir dir_{"swsec-lab"};
  std::unique_ptr<Subprocess> dnsmasq_, dhclient_;
  bool hostUp_ = false;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vmPort_ = HXK_PORT_INVALID, peerPort_ = HXK_PORT_INVALID;
};

TEST_F(SwSecLabTest, DhcpAndArpFromRealPeersReachThePortDatabase) {
  dnsmasq_ = std::make_unique<Subprocess>(peer_->Exec(
      {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=peer0",
       "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.60,1h", "--dhcp-authoritative",
       "--dhcp-leasefile=" + dir_.file("leases"), "--pid-file=" + dir_.file("dnsmasq.pid")}));
  ASSERT_TRUE(dnsmasq_->started()) << dnsmasq_->error();
  // The script that would configure the address is not needed: the
  // exchange itself is what the port sees.
  ozn::testing::WriteFile(dir_.file("script"), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(dir_.file("script").c_str(), 0755), 0);
  dhclient_ = std::make_unique<Subprocess>(vm_->Exec({"/usr/sbin/dhclient", "-4", "-d", "-1", "-v", "-sf",
                                                      dir_.file("script"), "-pf", dir_.file("dhclient.pid"), "-lf",
                                                      dir_.file("dhclient.leases"), "vm0"}));
  ASSERT_TRUE(dhclient_->started()) << dhclient_->error();
  if (!Eventually([&] { return !Bindings(0).empty(); }, 60s)) {
    for (auto* p : {dhclient_.get(), dnsmasq_.get()}) {
      p->Kill(SIGTERM);
      p->Wait(5s);
    }
    FAIL() << "no DHCP binding\ndhclient: " << dhclient_->err() << dhclient_->out() << "\ndnsmasq: " << dnsmasq_->err()
           << dnsmasq_->out();
  }
  SwSec_PortDBEntry b = Bindings(0)[0];
  EXPECT_EQ(b.pad[2], SWSEC_DISC_DHCP);
  EXPECT_EQ(b.addr[0], 10);
  EXPECT_EQ(b.addr[1], 77);
  EXPECT_GE(b.addr[3], 50);
  EXPECT_LE(b.addr[3], 60);
  const uint8_t mac[] = {0x02, 0, 0, 0, 0x77, 0x01};
  EXPECT_EQ(std::memcmp(b.mac, mac, 6), 0);

  ASSERT_TRUE(vm_->Ip({"addr", "add", "10.77.0.99/24", "dev", "vm0"}));
  ozn::testing::ProcessResult arp =
      ozn::testing::RunProcess(vm_->Exec({"/usr/bin/arping", "-c", "2", "-I", "vm0", "-s", "10.77.0.99", "10.77.0.1"}));
  EXPECT_TRUE(arp.started) << arp.Describe();
  ASSERT_TRUE(Eventually([&] { return !Bindings(1).empty(); }, 20s));
  SwSec_PortDBEntry a = Bindings(1)[0];
  EXPECT_EQ(a.pad[2], SWSEC_DISC_ARP);
  EXPECT_EQ(a.addr[3], 99);
}

}  // namespace
}  // namespace ozn::swsec::testing
