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

}  // namespace
}  // namespace ozn::lab
