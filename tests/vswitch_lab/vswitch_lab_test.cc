// Real frames through hxkhost's virtual switch: VMs in namespaces on taps,
// an uplink into an underlay namespace (root only, else skipped). Peers are
// the Linux stack, ping, iperf3, scapy and tshark.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>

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
  virtual VSwitchLab::Options LabOptions() { return {}; }
  void SetUp() override {
    std::string why;
    lab_ = VSwitchLab::Create(LabOptions(), &why);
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
    // It says so a little before it captures; tshark tells when it does.
    p->WaitForOutput("Capture started", 5s);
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

// Four VMs for multicast: vm1 takes each group from any source, vm3 only
// from a source of its own, vm2 takes none, and vm4's driver asks for every
// group.
class VSwitchSnoopingLabTest : public VSwitchLabTest {
 protected:
  VSwitchLab::Options LabOptions() override {
    VSwitchLab::Options o;
    o.vms = 4;
    o.rxfilter[4] = "allmulti";
    return o;
  }
  void SetUp() override {
    VSwitchLabTest::SetUp();
    if (!lab_) return;
    python_ = testing::FindPython3With("scapy.all");
    if (python_.empty()) GTEST_SKIP() << "no python3 with scapy";
    ASSERT_TRUE(Eventually([&] { return Ping(1, VSwitchLab::VmIp(2)); }, 30s));
  }
  // Snooping started anew, as its property turns it on.
  void StartSnooping() {
    ASSERT_EQ(lab_->Ask("property set vs0 com.talvor.vswitch.multicastFilter legacyFiltering"), "ok");
    ASSERT_EQ(lab_->Ask("property set vs0 com.talvor.vswitch.multicastFilter snooping"), "ok");
  }
  testing::ProcessResult RunPython(const testing::NetNamespace& ns, const std::string& script,
                                   const std::vector<std::string>& args) {
    ProcessOptions o;
    o.stdin_data = script;
    std::vector<std::string> argv = {python_, "-"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(ns.Exec(argv), o);
  }
  std::string python_;
};

// The switch asks its VMs for their groups as a router would: IGMPv3 and
// MLDv2 general queries from its router addresses, put in through its
// management port, reach a VM that joined nothing.
TEST_F(VSwitchSnoopingLabTest, TheSwitchsGeneralQueriesReachTheVms) {
  auto queries = Capture(lab_->vm(2), "eth0", "igmp.type==0x11 || icmpv6.type==130",
                         {"eth.dst", "ip.src", "ipv6.src", "igmp.version", "frame.len"});
  ASSERT_NO_FATAL_FAILURE(StartSnooping());
  EXPECT_TRUE(queries->WaitForOutput("01:00:5e:00:00:01,0.0.0.0,,3,60", 20s)) << queries->out();
  EXPECT_TRUE(queries->WaitForOutput("33:33:00:00:00:01,,fe80::ffff:ffff:ffff:ffff,,90", 20s)) << queries->out();
}

// Group traffic from the underlay reaches only the VMs whose reports (sent
// by scapy: IGMPv3 and MLDv2, with their source filters) take it from its
// source, and a VM whose receive filter takes every group.
TEST_F(VSwitchSnoopingLabTest, GroupsReachTheirMembersOnlyFromTheSourcesTheyAskFor) {
  ASSERT_NO_FATAL_FAILURE(StartSnooping());
  const std::string reports = R"(
import sys
from scapy.all import *
from scapy.contrib.igmpv3 import IGMPv3, IGMPv3mr, IGMPv3gr
ip, member = sys.argv[1], sys.argv[2] == 'member'
mac = get_if_hwaddr('eth0')
# CHANGE_TO_EXCLUDE {}: any source; MODE_IS_INCLUDE {its own source}.
t, s4, s6 = (4, [], []) if member else (1, ['10.210.0.99'], ['fd00::99'])
sendp(Ether(src=mac, dst='01:00:5e:00:00:16')/IP(src=ip, dst='224.0.0.22', ttl=1, options=[IPOption_Router_Alert()])/
      IGMPv3(type=0x22)/IGMPv3mr(records=[IGMPv3gr(rtype=t, maddr='239.1.1.1', srcaddrs=s4)]), iface='eth0', verbose=False)
sendp(Ether(src=mac, dst='33:33:00:00:00:16')/IPv6(dst='ff02::16', hlim=1)/IPv6ExtHdrHopByHop(options=[RouterAlert()])/
      ICMPv6MLReport2(records=[ICMPv6MLDMultAddrRec(rtype=t, dst='ff0e::1:1', sources=s6)]), iface='eth0', verbose=False)
)";
  // Each group from each source, twice.
  const std::string data = R"(
from scapy.all import *
mac = get_if_hwaddr('ul0')
for i in range(2):
    for s4, s6 in (('10.210.0.254', 'fd00::fe'), ('10.210.0.99', 'fd00::99')):
        sendp(Ether(src=mac, dst='01:00:5e:01:01:01')/IP(src=s4, dst='239.1.1.1')/UDP(dport=5000)/Raw(b'g4'), iface='ul0', verbose=False)
        sendp(Ether(src=mac, dst='33:33:00:01:00:01')/IPv6(src=s6, dst='ff0e::1:1')/UDP(dport=5000)/Raw(b'g6'), iface='ul0', verbose=False)
)";
  std::vector<std::unique_ptr<Subprocess>> got;
  for (int vm = 1; vm <= 4; ++vm)
    got.push_back(Capture(lab_->vm(vm), "eth0", "udp.dstport==5000", {"ip.src", "ipv6.src"}));
  // The snooping world starts and takes the reports in its own time: they
  // are sent again, as a host answers the queries, until vm1 and vm3 get
  // their groups.
  auto seen = [&](int vm, const std::string& line, std::chrono::milliseconds wait = 100ms) {
    return got[vm - 1]->WaitForOutput(line, wait);
  };
  ASSERT_TRUE(Eventually([&] {
    for (auto [vm, role] : {std::pair{1, "member"}, std::pair{3, "one-source"}}) {
      testing::ProcessResult r = RunPython(lab_->vm(vm), reports, {VSwitchLab::VmIp(vm), role});
      EXPECT_TRUE(r.ok()) << r.Describe();
    }
    RunPython(lab_->underlay(), data, {});
    return seen(1, ",fd00::fe", 1s) && seen(1, "10.210.0.254,") && seen(3, "10.210.0.99,") && seen(3, ",fd00::99");
  }, 30s)) << "vm1: " << got[0]->out() << "\nvm3: " << got[2]->out();
  // What must come may still be on its way through a loaded capture.
  EXPECT_TRUE(seen(1, "10.210.0.99,", 10s) && seen(1, ",fd00::99", 10s)) << got[0]->out();
  for (const char* line : {"10.210.0.254,", ",fd00::fe", "10.210.0.99,", ",fd00::99"})
    EXPECT_TRUE(seen(4, line, 10s)) << "vm4 takes every group: " << got[3]->out();
  // Nor does what else was on its way reach the others.
  EXPECT_FALSE(seen(3, "10.210.0.254,", 2s) || seen(3, ",fd00::fe")) << "vm3: " << got[2]->out();
  EXPECT_FALSE(seen(2, "10.210.0.") || seen(2, "fd00::")) << "vm2: " << got[1]->out();
}

}  // namespace
}  // namespace ozn::lab
