// Real frames through hxkhost's virtual switch: VMs in namespaces on taps,
// an uplink into an underlay namespace (root only, else skipped). Peers are
// the Linux stack, ping, iperf3, scapy and tshark.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <thread>

#include "common/testing/python.h"
#include "common/testing/wait.h"
#include "tests/vswitch_lab/lab.h"

namespace ozn::lab {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::Subprocess;

class VSwitchLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lab_ = VSwitchLab::Create({}, &why);
    if (!lab_) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (lab_) {
      EXPECT_TRUE(lab_->HostAlive()) << lab_->HostOutput();
      if (HasFailure()) std::cerr << "dump: " << lab_->Ask("dump") << "\nhost:\n" << lab_->HostOutput() << "\n";
    }
    lab_.reset();
  }
  bool Ping(int fromVm, const std::string& to) {
    return RunProcess(lab_->vm(fromVm).Exec({"ping", "-c", "1", "-W", "1", to})).ok();
  }
  // tshark on an interface of a namespace, one line of the given fields per
  // packet the display filter takes.
  std::unique_ptr<Subprocess> Capture(const testing::NetNamespace& ns, const std::string& dev,
                                      const std::string& filter, const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"tshark", "-n", "-l", "-i", dev, "-Y", filter, "-T", "fields", "-E",
                                     "separator=,"};
    for (const std::string& f : fields) {
      argv.push_back("-e");
      argv.push_back(f);
    }
    ProcessOptions o;
    o.merge_stderr = true;
    o.env = {{"HOME", lab_->dir().string()}};
    auto p = std::make_unique<Subprocess>(ns.Exec(argv), o);
    EXPECT_TRUE(p->WaitForOutput("Capturing on", 20s)) << p->out();
    return p;
  }
  std::unique_ptr<VSwitchLab> lab_;
};

TEST_F(VSwitchLabTest, PingAndTcpBetweenVmsAndToTheUnderlay) {
  EXPECT_TRUE(Eventually([&] { return Ping(1, VSwitchLab::VmIp(2)); }, 30s)) << "vm1 to vm2";
  EXPECT_TRUE(Eventually([&] { return Ping(2, VSwitchLab::UnderlayIp()); }, 30s)) << "vm2 to the underlay";
  ProcessOptions o;
  o.merge_stderr = true;
  Subprocess server(lab_->vm(2).Exec({"iperf3", "-s", "-1", "-p", "5201", "--forceflush"}), o);
  ASSERT_TRUE(server.WaitForOutput("Server listening", 20s)) << server.out();
  ProcessOptions c;
  c.timeout = 60s;
  testing::ProcessResult r =
      RunProcess(lab_->vm(1).Exec({"iperf3", "-c", VSwitchLab::VmIp(2), "-p", "5201", "-t", "2", "-J"}), c);
  ASSERT_TRUE(r.ok()) << r.Describe();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"("sum_received":\s*\{[^}]*"bits_per_second":\s*([0-9.e+]+))")))
      << r.out;
  EXPECT_GT(std::stod(m[1]), 1e6) << "TCP through the switch";
  EXPECT_GT(lab_->Counter("vm1.eth0", "in"), 100u);
}

TEST_F(VSwitchLabTest, AccessVlanFramesReachTheUplinkTaggedWithTheirVid) {
  auto cap = Capture(lab_->underlay(), "ul0", "vlan && eth.src==" + VSwitchLab::VmMac(1), {"vlan.id", "vlan.etype"});
  // VLAN 10 on vm1's port: flags 0, VLAN 10, no ranges.
  ASSERT_EQ(lab_->SetPortProperty(1, "com.talvor.vswitch.port.vlan", "0x00000a0000000000"), "ok");
  // The underlay has no VLAN 10: vm1's ARP requests go out unanswered, tagged.
  EXPECT_TRUE(Eventually([&] {
    Ping(1, VSwitchLab::UnderlayIp());
    return cap->WaitForOutput("10,0x0806", 1s);
  }, 30s)) << cap->out();
  EXPECT_EQ(cap->out().find("\n0,"), std::string::npos) << "no other VID: " << cap->out();
  // vm2, untagged, still reaches the underlay.
  EXPECT_TRUE(Eventually([&] { return Ping(2, VSwitchLab::UnderlayIp()); }, 30s));
}

TEST_F(VSwitchLabTest, MalformedFramesFromAVmAreDroppedOrSwitchedNeverOverread) {
  std::string python = testing::FindPython3With("scapy.all");
  if (python.empty()) GTEST_SKIP() << "no python3 with scapy";
  ASSERT_TRUE(Eventually([&] { return Ping(1, VSwitchLab::VmIp(2)); }, 30s));
  auto cap = Capture(lab_->vm(2), "eth0", "eth.src==" + VSwitchLab::VmMac(1) + " && !arp && !ip && !ipv6",
                     {"eth.type", "frame.len"});
  const uint64_t droppedBefore = lab_->Counter("vm1.eth0", "switchDropped");
  // A Linux socket refuses frames under the 14-byte header, so the shortest
  // a VM can send is a bare header; the others end inside a tag, or carry
  // types nobody defined.
  const std::string script = R"(
import sys
from scapy.all import sendp, Raw
dst = bytes.fromhex(sys.argv[1].replace(':', ''))
src = bytes.fromhex(sys.argv[2].replace(':', ''))
frames = [
    dst + src + b'\x08\x00',                        # bare header, IPv4 without a header
    dst + src + b'\x81\x00\x00\x05',                # a tag and nothing after it
    dst + src + b'\x81\x00\x00\x05\x08',            # a tag and half a type
    dst + src + b'\x81\x00\x00\x00\x81\x00',        # a tag, then half a second tag
    dst + src + b'\x88\xb5' + b'\x5a' * 46,         # local experimental type
    dst + src + b'\xff\xff' + b'\x5a' * 46,
    dst + src + b'\x00\x01' + b'\x5a' * 46,         # a length field, not a type
]
for f in frames:
    sendp(Raw(f), iface='eth0', verbose=False)
)";
  ProcessOptions so;
  so.stdin_data = script;
  testing::ProcessResult r =
      RunProcess(lab_->vm(1).Exec({python, "-", VSwitchLab::VmMac(2), VSwitchLab::VmMac(1)}), so);
  ASSERT_TRUE(r.ok()) << r.Describe();
  // Frames of a type arrive whole; those the switch cannot take are counted.
  EXPECT_TRUE(cap->WaitForOutput("0x88b5,60", 20s)) << cap->out();
  EXPECT_TRUE(cap->WaitForOutput("0xffff,60", 20s)) << cap->out();
  EXPECT_TRUE(Eventually([&] { return lab_->Counter("vm1.eth0", "switchDropped") >= droppedBefore + 2; }, 20s))
      << lab_->Ask("dump");
  EXPECT_TRUE(lab_->HostAlive()) << lab_->HostOutput();
  EXPECT_TRUE(Eventually([&] { return Ping(1, VSwitchLab::VmIp(2)); }, 30s)) << "the switch still works";
}

TEST_F(VSwitchLabTest, AMovedPortAnnouncesItsVmWithARarp) {
  ASSERT_TRUE(Eventually([&] { return Ping(1, VSwitchLab::UnderlayIp()); }, 30s));
  auto cap = Capture(lab_->underlay(), "ul0", "eth.type==0x8035", {"arp.src.hw_mac", "arp.opcode"});
  const std::string before = lab_->PortOf(1);
  std::string reply = lab_->AskOk("vnic migrate vm1.eth0 vs0");
  EXPECT_NE(reply, "ok " + before) << "a new port";
  EXPECT_TRUE(cap->WaitForOutput(VSwitchLab::VmMac(1) + ",3", 30s)) << cap->out();
  EXPECT_TRUE(Eventually([&] { return Ping(1, VSwitchLab::UnderlayIp()); }, 30s)) << "the moved VM still talks";
}

// Group traffic from the underlay reaches only the VMs whose reports (sent
// by scapy, IGMPv3 and MLDv2 with their source filters) take it: vm1 joins
// each group from any source, vm3 only from a source that does not send,
// vm2 joins nothing. The switch's own general queries, put in through its
// management port, reach the VMs as a router's would.
TEST_F(VSwitchLabTest, GroupsReachTheirMembersOnlyAndTheSwitchsQueriesReachTheVms) {
  std::string python = testing::FindPython3With("scapy.all");
  if (python.empty()) GTEST_SKIP() << "no python3 with scapy";
  ASSERT_TRUE(Eventually([&] { return Ping(1, VSwitchLab::VmIp(2)); }, 30s));
  auto queries = Capture(lab_->vm(2), "eth0", "igmp.type==0x11 || icmpv6.type==130", {"igmp.type", "icmpv6.type"});
  // Snooping started again sends its queries at once.
  ASSERT_EQ(lab_->Ask("property set vs0 com.talvor.vswitch.multicastFilter legacyFiltering"), "ok");
  ASSERT_EQ(lab_->Ask("property set vs0 com.talvor.vswitch.multicastFilter snooping"), "ok");
  EXPECT_TRUE(queries->WaitForOutput("0x11", 20s)) << queries->out();
  EXPECT_TRUE(queries->WaitForOutput("130", 20s)) << queries->out();

  const std::string reports = R"(
import sys
from scapy.all import *
from scapy.contrib.igmpv3 import IGMPv3, IGMPv3mr, IGMPv3gr
member = sys.argv[1] == 'member'
# CHANGE_TO_EXCLUDE {}: any source; MODE_IS_INCLUDE {a source that never sends}.
t, s4, s6 = (4, [], []) if member else (1, ['10.210.0.99'], ['fd00::99'])
sendp(Ether(dst='01:00:5e:00:00:16')/IP(dst='224.0.0.22', ttl=1, options=[IPOption_Router_Alert()])/
      IGMPv3(type=0x22)/IGMPv3mr(records=[IGMPv3gr(rtype=t, maddr='239.1.1.1', srcaddrs=s4)]), iface='eth0', verbose=False)
sendp(Ether(dst='33:33:00:00:00:16')/IPv6(dst='ff02::16', hlim=1)/IPv6ExtHdrHopByHop(options=[RouterAlert()])/
      ICMPv6MLReport2(records=[ICMPv6MLDMultAddrRec(rtype=t, dst='ff0e::1:1', sources=s6)]), iface='eth0', verbose=False)
)";
  const std::string data = R"(
from scapy.all import *
for i in range(3):
    sendp(Ether(dst='01:00:5e:01:01:01')/IP(src='10.210.0.254', dst='239.1.1.1')/UDP(dport=5000)/Raw(b'g4'), iface='ul0', verbose=False)
    sendp(Ether(dst='33:33:00:01:00:01')/IPv6(src='fd00::fe', dst='ff0e::1:1')/UDP(dport=5000)/Raw(b'g6'), iface='ul0', verbose=False)
)";
  std::vector<std::unique_ptr<Subprocess>> got;
  for (int vm = 1; vm <= 3; ++vm)
    got.push_back(Capture(lab_->vm(vm), "eth0", "udp.dstport==5000", {"ip.dst", "ipv6.dst"}));
  for (auto [vm, role] : {std::pair{1, "member"}, std::pair{3, "other-source"}}) {
    ProcessOptions o;
    o.stdin_data = reports;
    testing::ProcessResult r = RunProcess(lab_->vm(vm).Exec({python, "-", role}), o);
    ASSERT_TRUE(r.ok()) << r.Describe();
  }
  // The reports are taken by the snooping world; the data follows once vm1
  // gets it.
  ASSERT_TRUE(Eventually([&] {
    ProcessOptions o;
    o.stdin_data = data;
    RunProcess(lab_->underlay().Exec({python, "-"}), o);
    return got[0]->WaitForOutput("239.1.1.1", 1s) && got[0]->WaitForOutput("ff0e::1:1", 1s);
  }, 30s)) << got[0]->out();
  std::this_thread::sleep_for(2s);  // what else was on its way
  for (int vm : {2, 3}) {
    EXPECT_EQ(got[vm - 1]->out().find("239.1.1.1"), std::string::npos) << "vm" << vm << ": " << got[vm - 1]->out();
    EXPECT_EQ(got[vm - 1]->out().find("ff0e::1:1"), std::string::npos) << "vm" << vm << ": " << got[vm - 1]->out();
  }
}

}  // namespace
}  // namespace ozn::lab
