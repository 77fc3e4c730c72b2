// The lab of the distributed load balancer on real connections, shared by
// the module's lab and the agent app's. vm1 sits behind a tap
// whose switch port is filtered by the firewall and carries the logical
// switch port the service names; the other port's tap leads into "lan", a
// bridge to vm2 and vm3 that also routes the virtual addresses' subnet, so
// vm1 reaches a virtual address through lan's gateway address, its filter
// rewrites the destination to a member and the member answers vm1 directly.
// Everyone finds everyone by ARP. The module is loaded as hxkhost loads
// it; rules and the balancer's configuration arrive through its device.
// Needs root, /dev/net/tun, curl, python3, ethtool and ss; skipped otherwise.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "platform/hxktest/host_fixture.h"
#include "platform/hxktest/logchannel_reader.h"
#include "platform/hxktest/tap_switch.h"

namespace lblab {

using namespace std::chrono_literals;
using lumo::testing::LbMember;
using lumo::testing::LbMsg;
using lumo::testing::LbUuid;
using lumo::testing::LbUuidText;
using ozn::testing::Eventually;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

constexpr const char* kAgent = "talvor-sfw";
constexpr const char* kFilter = "vm1.eth0.talvor-sfw";
constexpr const char* kVm1 = "10.59.0.1";
constexpr const char* kGateway = "10.59.0.254";
constexpr const char* kBalanced = "10.59.100.1";    // round robin, access log on
constexpr const char* kPersistent = "10.59.100.2";  // source-IP persistence
constexpr uint16_t kMemberPort = 8080;

const lumo::l4lb_uuid kLbs = LbUuid(1, 1), kVs = LbUuid(2, 1), kVs2 = LbUuid(2, 2), kPool = LbUuid(3, 1),
                kPool2 = LbUuid(3, 2), kPort = LbUuid(9, 1);

struct Member {
  const char* name;
  const char* addr;
};
const Member kMembers[] = {{"vm2", "10.59.0.2"}, {"vm3", "10.59.0.3"}};

// A connection from vm1 to a virtual address held open until its stdin
// says "send": one byte then goes out on it.
constexpr const char* kHeldClient = R"(import socket, sys
s = socket.create_connection((sys.argv[1], 80), timeout=30)
print('port', s.getsockname()[1], flush=True)
sys.stdin.readline()
s.sendall(b'G')
print('sent', flush=True)
sys.stdin.readline()
)";

class LbLabTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }
  // The service arrives before vm1's port and filter exist, and is applied
  // when the filter comes up; otherwise it names a filter already there.
  virtual bool ServiceBeforePort() const { return false; }
  // The start of the lab's namespace names.
  virtual std::string Tag() const { return "lbl"; }

  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and taps";
    for (const char* p : {"curl", "/usr/bin/python3", "ethtool", "ss"}) {
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    }
    std::string why;
    std::unique_ptr<NetNamespace>* all[] = {&vm1_, &lan_, &vm2_, &vm3_};
    for (int i = 0; i < 4; ++i) {
      *all[i] = NetNamespace::Create(Tag() + std::to_string(i), &why);
      if (!*all[i]) GTEST_SKIP() << why;
    }
    HostFixture::SetUp();
    host_up_ = true;
    Load("ozn-lumo");
    fd_ = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd_, 0);
    if (ServiceBeforePort()) {
      ASSERT_EQ(Update(Service(Both())), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(Wire());
    ASSERT_EQ(lumo::testing::CommitRulesVia(
                  [this](uint32_t c, void* a) { return int(lumo::testing::LumoEngineCommand(fd_, kFilter, c, a)); },
                  nullptr, {lumo::testing::MakeRule({.id = 1, .keep_state = 1})}),
              0);
    access_ = std::make_unique<hxk::testing::LogChannelReader>(root(), "dlbAccessLogChannel_ozn");
    ASSERT_TRUE(access_->connected());
    ASSERT_NO_FATAL_FAILURE(Serve(kMembers[0], *vm2_));
    ASSERT_NO_FATAL_FAILURE(Serve(kMembers[1], *vm3_));
  }

  void TearDown() override {
    if (!host_up_) return;
    access_.reset();
    servers_.clear();
    if (fd_ >= 0) hxku_close(fd_);
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
    vm3_.reset();
    vm2_.reset();
    lan_.reset();
    vm1_.reset();
  }

  void Wire() {
    std::string why;
    {
      hxk::Host::Scope scope(host());
      hxk::testing::TapEnd vm1{vm1_.get(), "vm1", {2, 0x59, 0, 0, 0, 1}, {"10.59.0.1/24"}, LbUuidText(kPort)};
      hxk::testing::TapEnd lan{lan_.get(), "lan", {2, 0x59, 0, 0, 0, 0xfe}, {}};
      ASSERT_TRUE(hxk::testing::WireTapSwitch(vm1, lan, "42 1a 00 00 00 00 00 59-00 00 00 00 00 00 00 01", 1, kAgent,
                                              &taps_, &why))
          << why;
    }
    ASSERT_TRUE(vm1_->Ip({"route", "add", "10.59.100.0/24", "via", kGateway}));
    ASSERT_TRUE(lan_->Ip({"link", "add", "br0", "type", "bridge"}));
    ASSERT_TRUE(lan_->Ip({"link", "set", "lan", "master", "br0"}));
    NoIpv6(*lan_);
    for (const char* key : {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.send_redirects=0",
                            "net.ipv4.conf.default.send_redirects=0"}) {
      RunProcess(lan_->Exec({"sysctl", "-q", "-w", key}));
    }
    NetNamespace* members[] = {vm2_.get(), vm3_.get()};
    for (int i = 0; i < 2; ++i) {
      const std::string leg = std::string("v") + kMembers[i].name;
      NoIpv6(*members[i]);
      ASSERT_TRUE(lan_->Ip({"link", "add", leg, "type", "veth", "peer", "name", "eth0", "netns", members[i]->name()}));
      ASSERT_TRUE(lan_->Ip({"link", "set", leg, "master", "br0"}));
      ASSERT_TRUE(lan_->Ip({"link", "set", leg, "up"}));
      Whole(*lan_, leg);
      ASSERT_TRUE(members[i]->Ip({"addr", "add", std::string(kMembers[i].addr) + "/24", "dev", "eth0"}));
      ASSERT_TRUE(members[i]->Ip({"link", "set", "eth0", "up"}));
      ASSERT_TRUE(members[i]->Ip({"link", "set", "lo", "up"}));
      Whole(*members[i], "eth0");
    }
    ASSERT_TRUE(lan_->Ip({"addr", "add", std::string(kGateway) + "/24", "dev", "br0"}));
    ASSERT_TRUE(lan_->Ip({"link", "set", "br0", "up"}));
  }
  static void NoIpv6(const NetNamespace& ns) {
    for (const char* conf : {"all", "default"}) {
      RunProcess(ns.Exec({"sysctl", "-q", "-w", std::string("net.ipv6.conf.") + conf + ".disable_ipv6=1"}));
    }
  }
  // Whole frames with their checksums on every leg to the tap.
  static void Whole(const NetNamespace& ns, const std::string& dev) {
    RunProcess(ns.Exec({"ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
  }

  // An HTTP server on the member's port answering "who" with its name.
  void Serve(const Member& m, const NetNamespace& ns) {
    const std::filesystem::path dir = dir_.path() / m.name;
    std::filesystem::create_directories(dir);
    ozn::testing::WriteFile(dir / "who", m.name);
    servers_.push_back(std::make_unique<Subprocess>(
        ns.Exec({"/usr/bin/python3", "-m", "http.server", std::to_string(kMemberPort), "--bind", m.addr, "--directory",
                 dir.string()}),
        ozn::testing::ProcessOptions{.merge_stderr = true}));
    ASSERT_TRUE(Eventually(
        [&] {
          ProcessResult r = RunProcess(ns.Exec({"ss", "-Hltn", "sport", "= :" + std::to_string(kMemberPort)}));
          return r.ok() && !r.out.empty();
        },
        20s, 20ms))
        << servers_.back()->out();
  }

  // A configuration-update message through the device.
  uint32_t Update(LbMsg msg) {
    std::vector<uint8_t>& b = msg.bytes();
    lumo::LumoIoctlRecord rec{lumo::LUMO_IOCTL_LB_CONFIG_UPDATE, 0xffffffffu, uint32_t(b.size()), reinterpret_cast<uintptr_t>(b.data())};
    return hxku_ioctl(fd_, lumo::LUMO_IOCTL_LB_CONFIG_UPDATE, &rec) == 0 ? 0 : hxku_last_status();
  }
  // The service on vm1's port: the balanced virtual server over `members`,
  // and the persistent one over both.
  static std::vector<LbMember> Both() { return {{kMembers[0].addr, kMemberPort}, {kMembers[1].addr, kMemberPort}}; }
  LbMsg Service(const std::vector<LbMember>& members, bool fullSync = false) {
    LbMsg m(fullSync);
    m.Lbs(kLbs, 1, {kPort}).Pool(kPool, {kLbs}, members).Pool(kPool2, {kLbs}, Both());
    m.Vs({.uuid = kVs, .lbs = kLbs, .pool = kPool, .addr = kBalanced, .port = 80, .access_log = true});
    m.Vs({.uuid = kVs2, .lbs = kLbs, .pool = kPool2, .addr = kPersistent, .port = 80, .persist = 300});
    return m;
  }

  struct Answer {
    std::string member;  // the name the member answered with; "" when none did
    std::string clientPort;
  };
  Answer Curl(const char* vip) {
    ProcessResult r = RunProcess(vm1_->Exec({"curl", "-sS", "--max-time", "5", "-w", " %{local_port}",
                                             std::string("http://") + vip + "/who"}),
                                 {.timeout = 20s});
    const size_t sp = r.out.find(' ');
    if (!r.ok() || sp == std::string::npos) {
      ADD_FAILURE() << "curl to " << vip << ": " << r.Describe();
      return {};
    }
    return {r.out.substr(0, sp), r.out.substr(sp + 1)};
  }

  // The access-log line of a balanced flow of vm1 without its time stamp.
  static std::string Line(const Member& m, const std::string& clientPort, const char* state) {
    return "   Operation.Category: 'LbAccessLog'  Operation.Type: 'TCP', Lb.UUID: '" + LbUuidText(kLbs) +
           "' Vs.UUID: '" + LbUuidText(kVs) + "' Vs.IP: '" + kBalanced + "' Vs.Port: '80' Pool.UUID: '" +
           LbUuidText(kPool) + "' PoolMember.IP: '" + m.addr + "' PoolMemeber.Port: '" + std::to_string(kMemberPort) +
           "' Client.Ip: '" + kVm1 + "' Client.Port: '" + clientPort + "' Session.state: '" + state +
           "' Error.Reason: '-' ";
  }
  // The lines of one session state so far, time stamps checked and cut.
  std::vector<std::string> Logged(const char* state) {
    std::vector<std::string> out;
    for (const std::string& l : access_->lines()) {
      if (l.find(std::string("Session.state: '") + state + "'") == std::string::npos) continue;
      EXPECT_TRUE(l.size() > 24 && l[4] == '-' && l[10] == 'T' && l[23] == 'Z') << l;
      out.push_back(l.substr(24));
    }
    return out;
  }
  static const Member& Named(const std::string& name) {
    return name == std::string(kMembers[0].name) ? kMembers[0] : kMembers[1];
  }

  std::unique_ptr<NetNamespace> vm1_, lan_, vm2_, vm3_;
  bool host_up_ = false;
  hxk::testing::TapSwitch taps_;
  int fd_ = -1;
  std::unique_ptr<hxk::testing::LogChannelReader> access_;
  std::vector<std::unique_ptr<Subprocess>> servers_;
  ozn::testing::TempDir dir_{"lumofw-lb-lab"};
};

class LbLabPortLaterTest : public LbLabTest {
  bool ServiceBeforePort() const override { return true; }
};

}  // namespace lblab
