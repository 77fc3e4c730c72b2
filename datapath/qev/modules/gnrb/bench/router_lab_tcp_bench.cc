// VM-to-VM TCP (iperf3, one stream, bounded) between the same two VM
// namespaces, three ways, in turn over the repeats:
//   router        vm1 and vm2 on taps, VM ports of the switch on their own
//                 VLANs, with the router's LIFs 10.0.1.1/24 and 10.0.2.1/24
//                 (in this process) as their gateways
//   linux router  the router torn down and the VMs' eth0 a veth to a Linux
//                 router namespace holding the same gateway addresses,
//                 forwarding between them
//   linux, frames the same with segmentation and receive offloads off on
//                 the veths, so that it forwards the MTU-sized frames a tap
//                 carries instead of 64 KB super-frames
// Every way the VMs resolve their gateway by ARP, with MTU 1500. Prints
// each row's min/median/max Gbit/s, the medians' ratios (to the plain Linux
// router 0.9 or more wanted) and the load average before and after. Root
// only: without root or its tools it says why and exits 0.
//
//   ozn_gnrb_lab_tcp_bench [--seconds N] [--repeats N]
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/iperf.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "gnrb_forward_fixture.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
using ozn::testing::IperfReceivedGbps;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

const char* const kVmAddr[2] = {"10.0.1.5", "10.0.2.7"};
const char* const kGateway[2] = {"10.0.1.1", "10.0.2.1"};
constexpr const char* kVmIf = "eth0";
constexpr const char* kMtu = "1500";

// The two VMs outlive both ways of joining them.
std::unique_ptr<NetNamespace> gVm[2];
int gSeconds = 5;
std::vector<double> gRouter, gLinux, gLinuxFrames;

ProcessOptions Within(std::chrono::seconds t) {
  ProcessOptions o;
  o.merge_stderr = true;
  o.timeout = t;
  return o;
}

// One run from vm1 to vm2; negative when it failed.
double Iperf() {
  Subprocess server(gVm[1]->Exec({"iperf3", "-s", "-1", "--forceflush", "-B", kVmAddr[1]}), Within(10s));
  if (!server.WaitForOutput("Server listening", 30s)) return -1;
  const auto r = RunProcess(gVm[0]->Exec({"timeout", std::to_string(gSeconds + 30), "iperf3", "-c", kVmAddr[1],
                                          "-t", std::to_string(gSeconds), "-J", "--connect-timeout", "10000"}),
                            Within(std::chrono::seconds(gSeconds + 60)));
  server.Wait(30s);
  if (!r.ok()) std::printf("iperf3: %s\n", r.Describe().c_str());
  return r.ok() ? IperfReceivedGbps(r.out) : -1;
}

// Whether the VM's link is there; a deleted one goes at its own pace.
bool HasLink(int vm) {
  return RunProcess(gVm[vm]->Exec({"ip", "link", "show", "dev", kVmIf}), Within(10s)).ok();
}
bool Gone(int vm) {
  for (int i = 0; i < 100 && HasLink(vm); ++i) std::this_thread::sleep_for(50ms);
  return !HasLink(vm);
}

// The VM's eth0 up with its address and its gateway as the default route;
// the gateway is left for ARP to find.
void AddressVm(int vm) {
  const NetNamespace& ns = *gVm[vm];
  RunProcess(ns.Exec({"sysctl", "-q", "-w", std::string("net.ipv6.conf.") + kVmIf + ".disable_ipv6=1"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.Ip({"link", "set", kVmIf, "mtu", kMtu, "up"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", std::string(kVmAddr[vm]) + "/24", "dev", kVmIf}));
  ASSERT_TRUE(ns.Ip({"route", "add", "default", "via", kGateway[vm], "dev", kVmIf}));
}

// vm1 reaches vm2 (ARP on both sides done) before the timed run.
void ExpectReach() {
  bool ok = false;
  for (int i = 0; i < 10 && !ok; ++i)
    ok = RunProcess(gVm[0]->Exec({"ping", "-c", "1", "-W", "1", kVmAddr[1]}), Within(10s)).ok();
  ASSERT_TRUE(ok) << "vm1 does not reach vm2";
}

class RouterLab : public ForwardTest {
 protected:
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }
  void SetUp() override {
    for (int vm = 0; vm < 2; ++vm) {
      ASSERT_TRUE(Gone(vm)) << "vm" << vm + 1 << "'s last link is still there";
      std::array<uint8_t, 6> mac;
      std::memcpy(mac.data(), vm == 0 ? kVm1Mac : kVm2Mac, 6);
      std::string why;
      backend_[vm] = hxk::net::TapPort::Open(kVmIf, gVm[vm]->name(), &why, &mac);
      ASSERT_NE(backend_[vm], nullptr) << why;
    }
    up_ = true;
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    for (int vm = 0; vm < 2; ++vm) AddressVm(vm);
  }
  void TearDown() override {
    if (up_) ForwardTest::TearDown();
  }
  bool up_ = false;
};

TEST_F(RouterLab, Vm1ToVm2) {
  ExpectReach();
  const double gbps = Iperf();
  EXPECT_GT(gbps, 0);
  gRouter.push_back(gbps);
  EXPECT_GE(l1_->counter[kLifIpFwd], 1u) << "the frames went through the router";
}

// The same VMs through a Linux router namespace: a veth from it to each VM.
class LinuxRouterLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    router_ = NetNamespace::Create("lr", &why);
    ASSERT_NE(router_, nullptr) << why;
    ASSERT_TRUE(router_->Ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(RunProcess(router_->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})).ok());
    for (int vm = 0; vm < 2; ++vm) {
      ASSERT_TRUE(Gone(vm)) << "vm" << vm + 1 << "'s last link is still there";
      const std::string side = "r" + std::to_string(vm + 1);
      ASSERT_TRUE(router_->Ip({"link", "add", side, "mtu", kMtu, "type", "veth", "peer", "name", kVmIf, "mtu", kMtu,
                               "netns", gVm[vm]->name()}));
      ASSERT_TRUE(router_->Ip({"addr", "add", std::string(kGateway[vm]) + "/24", "dev", side}));
      ASSERT_TRUE(router_->Ip({"link", "set", side, "up"}));
      AddressVm(vm);
      if (!offloads_) {
        ASSERT_TRUE(NoOffloads(*router_, side));
        ASSERT_TRUE(NoOffloads(*gVm[vm], kVmIf));
      }
    }
  }
  void TearDown() override {
    // Deleting one end takes both; the VMs' side goes now, not when the
    // namespace's clean-up gets to it.
    for (int vm = 0; vm < 2; ++vm)
      if (HasLink(vm)) RunProcess(gVm[vm]->Exec({"ip", "link", "del", "dev", kVmIf}));
    router_.reset();
  }
  static bool NoOffloads(const NetNamespace& ns, const std::string& dev) {
    const auto r = RunProcess(ns.Exec({"ethtool", "-K", dev, "tso", "off", "gso", "off", "gro", "off"}), Within(10s));
    if (!r.ok()) ADD_FAILURE() << r.Describe();
    return r.ok();
  }
  bool offloads_ = true;
  std::unique_ptr<NetNamespace> router_;
};

class LinuxRouterFramesLab : public LinuxRouterLab {
 protected:
  void SetUp() override {
    offloads_ = false;
    LinuxRouterLab::SetUp();
  }
};

TEST_F(LinuxRouterLab, Vm1ToVm2) {
  ExpectReach();
  const double gbps = Iperf();
  EXPECT_GT(gbps, 0);
  gLinux.push_back(gbps);
}

TEST_F(LinuxRouterFramesLab, Vm1ToVm2) {
  ExpectReach();
  const double gbps = Iperf();
  EXPECT_GT(gbps, 0);
  gLinuxFrames.push_back(gbps);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void PrintRow(const char* name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("  %-13s min %6.2f  median %6.2f  max %6.2f Gbit/s\n", name, v.front(), Median(v), v.back());
}

int Main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int repeats = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) gSeconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(1, std::atoi(argv[i + 1]));
  }
  if (::geteuid() != 0) {
    std::printf("router lab TCP bench: needs root for network namespaces; not run\n");
    return 0;
  }
  for (const char* p : {"iperf3", "ping", "timeout", "ethtool"})
    if (!ozn::testing::Have(p)) {
      std::printf("router lab TCP bench: %s not found; not run\n", p);
      return 0;
    }
  std::string why;
  for (int vm = 0; vm < 2; ++vm) {
    gVm[vm] = NetNamespace::Create(vm == 0 ? "vm1" : "vm2", &why);
    if (gVm[vm] == nullptr) {
      std::printf("router lab TCP bench: %s; not run\n", why.c_str());
      return 0;
    }
  }
  const std::string loadBefore = LoadAverage();
  GTEST_FLAG_SET(repeat, repeats);
  const int rc = RUN_ALL_TESTS();
  std::printf("vm1 to vm2 TCP, iperf3 %d s per run, %d repeats in turn; load %s before, %s after\n", gSeconds,
              repeats, loadBefore.c_str(), LoadAverage().c_str());
  PrintRow("router", gRouter);
  PrintRow("linux router", gLinux);
  PrintRow("linux, frames", gLinuxFrames);
  const double rm = Median(gRouter), lm = Median(gLinux), fm = Median(gLinuxFrames);
  if (lm > 0) std::printf("  router / linux router  %.2f (0.9 or more wanted)\n", rm / lm);
  if (fm > 0) std::printf("  router / linux, frames %.2f\n", rm / fm);
  for (auto& vm : gVm) vm.reset();
  return rc;
}

}  // namespace
}  // namespace gnrbtest

int main(int argc, char** argv) { return gnrbtest::Main(argc, argv); }
