// The overlay between hosts: hostA and hostB each run hxkhost with the
// overlay module, their uplinks veths on br-underlay, their tunnel
// endpoints taps in their own namespace (Linux answers the underlay's ARP
// for them), a VM on a tap of each. peerC is a Linux VXLAN device on the
// same underlay, bridged to vmC1. The test is each host's agent: it sends
// the VTEPs of VNI 5001 and the remote VMs' ARP entries. The VMs resolve
// each other by ARP, whose broadcasts go to the network's group: ours in
// Geneve (a flood's encapsulation when no VTEP is known for it), which
// Linux's VXLAN device does not read, so vmC1 speaks first and our VMs
// learn it from its request.
// Root only, else skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <cstring>
#include <map>
#include <memory>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "gnl2_agent.h"
#include "lab.h"
#include "hxkuser/hxku.h"
#include "tests/overlay_lab/overlay_lab.h"
#include "ozn_gnl2_dev.h"

namespace {

using namespace std::chrono_literals;
using ozn::testing::Eventually;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Sh;
using ozn::testing::Subprocess;

constexpr const char* kGroupText = "239.1.1.1";
constexpr const char* kVmCMac = "02:00:00:50:00:03";

using Host = ozn::lab::OverlayHost;

class OverlayLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "the lab needs root and taps";
    if (!Make(&why)) {
      if (made_) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  void TearDown() override {
    for (Host& h : hosts_) {
      if (!h.hxkhost) continue;
      if (HasFailure()) std::cerr << h.name << " dump: " << h.Ask("dump") << "\n" << h.Log() << "\n";
      h.Stop();
    }
  }

  bool Make(std::string* why) {
    if (!lab_.Make(&made_, why)) return false;
    if (!(peer_ = NetNamespace::Create("ovc", why)) || !(vmC_ = NetNamespace::Create("ovvc", why))) return false;
    // peerC: Linux VXLAN on the same VNI and group, bridged to vmC1.
    const std::string c = peer_->name();
    if (!underlay_->Plug(*peer_, "eth0", "ul3", why) ||
        !Sh({"ip", "-n", c, "link", "set", "eth0", "address", "02:00:00:09:00:03"}, why) ||
        !Sh({"ip", "-n", c, "addr", "add", "10.9.0.3/24", "dev", "eth0"}, why) ||
        !Sh({"ip", "-n", c, "link", "add", "vx0", "type", "vxlan", "id", "5001", "dstport", "4789", "group",
              kGroupText, "dev", "eth0", "ttl", "8"},
             why) ||
        !Sh({"ip", "-n", c, "link", "add", "br0", "type", "bridge"}, why) ||
        !Sh({"ip", "-n", c, "link", "set", "vx0", "master", "br0", "up"}, why) ||
        !Sh({"ip", "-n", c, "link", "add", "vc1", "type", "veth", "peer", "name", "eth0", "netns", vmC_->name()},
             why) ||
        !Sh({"ip", "-n", c, "link", "set", "vc1", "master", "br0", "up"}, why) ||
        !Sh({"ip", "-n", c, "link", "set", "br0", "up"}, why) ||
        !Sh({"ip", "-n", vmC_->name(), "addr", "add", "192.168.50.3/24", "dev", "eth0"}, why) ||
        !Sh({"ip", "-n", vmC_->name(), "link", "set", "eth0", "address", kVmCMac, "mtu", "1400", "up"}, why))
      return false;
    std::vector<ozn::lab::OverlayPeer> peers = lab_.Peers();
    peers.push_back({3, "02:00:00:09:00:03", kVmCMac});
    for (Host& h : hosts_)
      if (!lab_.Tables(h, peers, why)) return false;
    return true;
  }

  bool Ping(Host& from, const std::string& to) { return from.PingFromVm(to); }
  bool PingFromC(const std::string& to) { return RunProcess(vmC_->Exec({"ping", "-c", "1", "-W", "1", to})).ok(); }
  ozn::lab::OverlayHosts lab_{"ov"};
  std::unique_ptr<ozn::testing::TempDir>& files_ = lab_.files;
  std::unique_ptr<ozn::testing::Underlay>& underlay_ = lab_.underlay;
  std::vector<Host>& hosts_ = lab_.hosts;
  std::unique_ptr<NetNamespace> peer_, vmC_;
  bool made_ = false;  // namespaces exist: what fails after is a failure
};

// vmC1 answers only frames Linux's VXLAN took on port 4789 and VNI 5001, so
// its replies show our encapsulation and decapsulation speak the wire form.
TEST_F(OverlayLabTest, PingBetweenOurHostsAndLinuxAcrossTheTunnels) {
  Host& a = hosts_[0];
  Host& b = hosts_[1];
  EXPECT_TRUE(Eventually([&] { return Ping(a, b.VmIp()); }, 60s)) << "hostA's VM to hostB's";
  EXPECT_TRUE(Eventually([&] { return Ping(b, a.VmIp()); }, 30s)) << "and back";
  EXPECT_TRUE(Eventually([&] { return PingFromC(a.VmIp()); }, 60s)) << "vmC1 to hostA's VM";
  EXPECT_TRUE(Eventually([&] { return Ping(a, "192.168.50.3"); }, 30s)) << "hostA's VM to vmC1 behind Linux";
  EXPECT_TRUE(Eventually([&] { return PingFromC(b.VmIp()); }, 30s)) << "vmC1 to hostB's VM";
  for (Host& h : hosts_) EXPECT_EQ(h.Ask("modules").rfind("ok", 0), 0u) << h.name << " still runs";
}

}  // namespace

namespace {

// TCP both ways between the VMs of our two hosts, and from a VM of ours to
// vmC1 behind Linux: iperf3's control connection and a short data run of
// full-size segments.
TEST_F(OverlayLabTest, TcpBetweenTheVms) {
  Host& a = hosts_[0];
  Host& b = hosts_[1];
  ASSERT_TRUE(Eventually([&] { return Ping(a, b.VmIp()); }, 60s)) << "no path yet";
  ASSERT_TRUE(Eventually([&] { return PingFromC(a.VmIp()) && Ping(a, "192.168.50.3"); }, 60s))
      << "no path to vmC1 yet";
  struct Case {
    const char* what;
    const NetNamespace* server;
    const NetNamespace* client;
    std::string to;
  };
  const Case cases[] = {{"hostA's VM to hostB's", b.vm.get(), a.vm.get(), b.VmIp()},
                        {"hostB's VM to hostA's", a.vm.get(), b.vm.get(), a.VmIp()},
                        {"hostA's VM to vmC1", vmC_.get(), a.vm.get(), "192.168.50.3"},
                        {"vmC1 to hostB's VM", b.vm.get(), vmC_.get(), b.VmIp()}};
  for (const Case& c : cases) {
    ProcessOptions po;
    po.merge_stderr = true;
    Subprocess server(c.server->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", c.to}), po);
    ASSERT_TRUE(server.WaitForOutput("Server listening", 30s)) << c.what << ": " << server.out();
    ozn::testing::ProcessResult r = RunProcess(
        c.client->Exec({"timeout", "60", "iperf3", "-c", c.to, "-t", "2", "--connect-timeout", "10000"}));
    EXPECT_TRUE(r.ok()) << c.what << ": " << r.Describe() << "\n" << server.out();
    EXPECT_TRUE(server.Wait(30s)) << c.what << ": the server saw no end of the run";
  }
}

// What crosses the underlay, as a decoder reads it: VXLAN on 4789 with VNI
// 5001 between our endpoints' addresses, the VMs' frames inside.
TEST_F(OverlayLabTest, TheUnderlayCarriesVxlanAsADecoderReadsIt) {
  Host& a = hosts_[0];
  Host& b = hosts_[1];
  ASSERT_TRUE(Eventually([&] { return Ping(a, b.VmIp()); }, 60s)) << "no path yet";
  const std::string pcap = files_->file("underlay.pcap");
  ProcessOptions po;
  po.merge_stderr = true;
  // dumpcap says "Capturing on" a little before it captures: it is kept
  // fed until it has its packets, and ends by itself with the file whole.
  Subprocess cap(underlay_->ns().Exec({"dumpcap", "-q", "-i", "br-underlay", "-f", "udp port 4789", "-c", "4", "-w", pcap}),
                 po);
  ASSERT_TRUE(cap.WaitForOutput("Capturing on", 30s)) << cap.out();
  EXPECT_TRUE(Eventually([&] { return Ping(a, b.VmIp()) && Ping(b, a.VmIp()) && cap.Wait(100ms); }, 60s))
      << cap.out();
  ozn::testing::ProcessResult r = RunProcess({"tshark", "-r", pcap, "-V", "-Y", "vxlan && icmp"});
  ASSERT_TRUE(r.ok()) << r.Describe();
  for (const char* want : {"Src: 10.9.0.1, Dst: 10.9.0.2", "Src: 10.9.0.2, Dst: 10.9.0.1", "Dst Port: 4789",
                           "VXLAN Network Identifier (VNI): 5001", "Src: 192.168.50.1, Dst: 192.168.50.2",
                           "Src: 192.168.50.2, Dst: 192.168.50.1"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << cap.out() << "\n" << r.Describe().substr(0, 6000);
}

}  // namespace

namespace {

// The instance ID the host's overlay announced to its agent ("" if none).
std::string InstanceOf(const Host& h) {
  for (const gnl2test::Bytes& m : h.agent.skipped())
    if (m.size() == 9 && gnl2wire::Be16(m.data()) == GNL2_MSG_INSTANCE_CHANGE)
      return gnl2test::ToHex(gnl2test::Bytes(m.begin() + 4, m.begin() + 8));
  return "";
}

// Tunnel BFD between our two hosts over the underlay: up once both ask for
// the session, down on hostA when hostB's uplink leaves the underlay, up
// again when it comes back.
TEST_F(OverlayLabTest, TunnelBfdFollowsThePeersUplink) {
  constexpr int kDown = ozn::lab::kBfdDown, kUp = ozn::lab::kBfdUp;
  const std::string noDomain(32, '0');
  for (Host& h : hosts_) {
    const std::string inst = InstanceOf(h);
    ASSERT_FALSE(inst.empty()) << h.name << " announced no instance";
    const int other = 3 - h.n;
    char e[64];
    std::snprintf(e, sizeof e, " 0000 0a09000%d 0a09000%d 00001389 ", h.n, other);
    ASSERT_TRUE(h.agent.Send(gnl2test::Msg(GNL2_MSG_UPDATE,
                                           gnl2test::Tlv(GNL2_TLV_BFD_SESSIONS, gnl2test::Hex(inst + e + noDomain)))));
    ASSERT_EQ(h.agent.AskOutOfSync(), 0) << h.name;
  }
  Host& a = hosts_[0];
  Host& b = hosts_[1];
  auto state = [](const Host& h, const std::string& remote) {
    auto t = ozn::lab::BfdStates(h.root);
    return t.count(remote) ? t[remote] : -1;
  };
  EXPECT_TRUE(Eventually([&] { return state(a, b.VtepIp()) == kUp && state(b, a.VtepIp()) == kUp; }, 30s))
      << "up: hostA " << state(a, b.VtepIp()) << ", hostB " << state(b, a.VtepIp());
  std::string why;
  ASSERT_TRUE(Sh({"ip", "-n", underlay_->ns().name(), "link", "set", "ul2", "down"}, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return state(a, b.VtepIp()) == kDown; }, 30s)) << "down: " << state(a, b.VtepIp());
  ASSERT_TRUE(Sh({"ip", "-n", underlay_->ns().name(), "link", "set", "ul2", "up"}, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return state(a, b.VtepIp()) == kUp && state(b, a.VtepIp()) == kUp; }, 30s))
      << "up again: hostA " << state(a, b.VtepIp()) << ", hostB " << state(b, a.VtepIp());
}

}  // namespace
