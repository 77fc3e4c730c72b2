// The lab's fixture. vm1 and a peer namespace sit behind taps that are
// ports of one switch; vm1's port is filtered by the firewall agent, the
// module is loaded as hxkhost loads it and the library reaches it through
// its device. SetUp loads "pass TCP 22 and UDP 514 from set S, drop the
// rest" with the rule builder; the peer holds 10.57.0.2 (in S) and
// 10.57.0.3 (not in S until a test adds it).
// Needs root, /dev/net/tun, nc, sshd, ssh, ssh-keygen, iperf3, hping3,
// ethtool and ss (Debian packages netcat-openbsd, openssh-server,
// openssh-client, iperf3, hping3, ethtool, iproute2); skipped otherwise.
#ifndef TESTS_LUMOFW_LAB_LAB_FIXTURE_H
#define TESTS_LUMOFW_LAB_LAB_FIXTURE_H

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/port_host.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumofw/address.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/connection_api.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_cmds.h"
#include "lumofw/timeout_cmds.h"
#include "platform/hxktest/host_fixture.h"

namespace lumofw_lab {

using namespace std::chrono_literals;
using namespace LumoFirewall;
using ozn::testing::Eventually;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

constexpr const char* kAgent = "talvor-sfw";
constexpr const char* kFilter = "vm1.eth0.talvor-sfw";
constexpr const char* kSet = "S";
constexpr const char* kRuleSet = "lab";
constexpr const char* kVm1 = "10.57.0.1";
constexpr const char* kMember = "10.57.0.2";
constexpr const char* kOther = "10.57.0.3";
// A member of S that no interface holds: vm1's answers to it go nowhere,
// so the connections it opens stay half-open.
constexpr const char* kSilentMember = "10.57.0.9";
constexpr uint16_t kUdpPort = 514;

inline FWAddress_ Ipv4Record(const char* text) {
  FWAddress_ r{};
  unsigned written = 0;
  EXPECT_TRUE(CLumoFWAddressIPv4(text, false).toMessage(&r, sizeof r, &written));
  return r;
}

inline FWRule_ Record(unsigned id, int proto, uint16_t port, FWRuleAction_t action) {
  CLumoFWRuleBuilder b;
  b.setId(id);
  b.setPosition(int(id));
  b.setType(true);
  if (proto >= 0) {
    b.setDirection(FW_DIR_IN);
    b.setProtocol(uint16_t(proto), false);
    b.setSource(kSet);
    b.setDestPort(port, false);
  }
  b.setAction(action, "");
  std::unique_ptr<CLumoFWRule> rule(b.buildRule());
  FWRule_ r{};
  unsigned written = 0;
  EXPECT_TRUE(rule && rule->toMessage(&r, sizeof r, &written));
  return r;
}

// How many IP datagrams a namespace's stack received (-1 when unreadable).
inline long IpInReceives(const NetNamespace& ns) {
  std::istringstream snmp(RunProcess(ns.Exec({"cat", "/proc/net/snmp"})).out);
  std::string names, values;
  while (std::getline(snmp, names) && names.rfind("Ip: ", 0) != 0) {
  }
  std::getline(snmp, values);
  std::istringstream n(names), v(values);
  for (std::string name, value; n >> name && v >> value;) {
    if (name == "InReceives") return std::strtol(value.c_str(), nullptr, 10);
  }
  return -1;
}

class LumoFwLabTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override {
    config.manualClock = false;  // real connections, real timeouts
  }

  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and taps";
    for (const char* p : {"nc", "/usr/sbin/sshd", "ssh", "ssh-keygen", "iperf3", "hping3", "ethtool", "ss"}) {
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    }
    std::string why;
    vm1_ = NetNamespace::Create("l57a", &why);
    if (vm1_) peer_ = NetNamespace::Create("l57b", &why);
    if (!peer_) GTEST_SKIP() << why;
    HostFixture::SetUp();
    host_up_ = true;
    Load("ozn-lumo");
    ASSERT_NO_FATAL_FAILURE(Wire());
    handle_.reset(CLumoFWLibHandle::GetInstance());
    handle_->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    std::strcpy(port_.identifier, kFilter);
    std::strcpy(port_.agent, kAgent);
    marrow_port_set(&port_, MARROW_PORT_FILTER, 0);
    ASSERT_NO_FATAL_FAILURE(LoadRules());
  }

  void TearDown() override {
    if (!host_up_) return;
    handle_.reset();
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
    peer_.reset();
    vm1_.reset();
  }

  // vm1 and the peer on taps of one distributed switch; only vm1's port
  // has the firewall's filter.
  void Wire() {
    std::string why;
    hxk::Host::Scope scope(host());
    auto& sw = hxk::net::Switch::Get();
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    sw_ = sw.CreatePortset(ps, [this](hxk_PortID src, hxk_PktList* list) {
      hxk_PortOutput(src == vm1Port_ ? peerPort_ : vm1Port_, list, 1);
    });
    ASSERT_NE(sw_, nullptr);
    const std::array<uint8_t, 6> mac1 = {2, 0x57, 0, 0, 0, 1}, mac2 = {2, 0x57, 0, 0, 0, 2};
    auto t1 = hxk::net::TapPort::Open("vm1", vm1_->name(), &why, &mac1);
    ASSERT_TRUE(t1) << why;
    auto t2 = hxk::net::TapPort::Open("peer", peer_->name(), &why, &mac2);
    ASSERT_TRUE(t2) << why;
    struct End {
      NetNamespace* ns;
      const char* dev;
      std::vector<const char*> ips;
    } ends[] = {{vm1_.get(), "vm1", {"10.57.0.1/24"}}, {peer_.get(), "peer", {"10.57.0.2/24", "10.57.0.3/24"}}};
    for (const End& e : ends) {
      RunProcess(e.ns->Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}));
      RunProcess(e.ns->Exec({"sysctl", "-q", "-w", std::string("net.ipv6.conf.") + e.dev + ".disable_ipv6=1"}));
      for (const char* ip : e.ips) ASSERT_TRUE(e.ns->Ip({"addr", "add", ip, "dev", e.dev}));
      ASSERT_TRUE(e.ns->Ip({"link", "set", e.dev, "up"}));
      ASSERT_TRUE(e.ns->Ip({"link", "set", "lo", "up"}));
      // Whole frames with their checksums, as a vNIC hands them over.
      RunProcess(e.ns->Exec({"ethtool", "-K", e.dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
    }
    hxk::net::PortOptions o1{"vm1.eth0", false, t1, 0, "42 1a 00 00 00 00 00 57-00 00 00 00 00 00 00 01", 1};
    o1.pktfil.push_back({kAgent, 0, 0});
    vm1Port_ = sw.ConnectPort(sw_, std::move(o1));
    peerPort_ = sw.ConnectPort(sw_, {"peer.eth0", false, t2});
    ASSERT_NE(vm1Port_, HXK_PORT_INVALID);
    ASSERT_NE(peerPort_, HXK_PORT_INVALID);
  }

  // Set S, then the rules naming it as the root's layer-3 rule set.
  void LoadRules() {
    ASSERT_EQ(DefineSet({kMember, kSilentMember}), FW_STATUS_OK);
    ASSERT_EQ(FW_SetRootRuleSet(h(), &port_, nullptr, RuleSetName(kRuleSet), FWRuleSetID_t{}), FW_STATUS_OK);
    const std::vector<FWRule_> rules = {Record(1, 6, 22, FW_ACTION_ACCEPT), Record(2, 17, kUdpPort, FW_ACTION_ACCEPT),
                                        Record(3, -1, 0, FW_ACTION_DROP)};
    ASSERT_EQ(FW_CreateRuleSet(h(), &port_, nullptr, RuleSetName(kRuleSet), FWRuleSetID_t{}, uint32_t(rules.size()),
                               rules.data()),
              FW_STATUS_OK);
  }
  FWStatus_t DefineSet(const std::vector<const char*>& members) {
    std::vector<FWAddress_> records;
    for (const char* m : members) records.push_back(Ipv4Record(m));
    return FW_CreateAddrSet(h(), &port_, nullptr, 1, unsigned(records.size()), records.data(), AddrSetName(kSet));
  }
  FWRuleSetInfo_t RuleSetInfo() {
    FWRuleSetInfo_t info{};
    EXPECT_EQ(FW_GetRuleSetInfo(h(), &port_, nullptr, RuleSetName(kRuleSet), &info), FW_STATUS_OK);
    return info;
  }

  // A line over TCP to vm1's port 22 from `src`, nc on both ends; true when
  // vm1's listener printed it.
  bool NcTcp(const char* src, const std::string& line) {
    Subprocess server(vm1_->Exec({"nc", "-l", kVm1, "22"}));
    EXPECT_TRUE(Listening("-Hltn", 22)) << server.err();
    ProcessResult client = RunProcess(peer_->Exec({"nc", "-N", "-w", "3", "-s", src, kVm1, "22"}),
                                      {.stdin_data = line + "\n", .timeout = 20s});
    bool arrived = server.WaitForOutput(line, client.ok() ? 10s : 1s);
    EXPECT_EQ(client.ok(), arrived) << "the two ends disagree: " << client.Describe() << "\nvm1: " << server.out();
    return arrived;
  }
  // Datagrams to vm1's UDP port, one per source in order; what vm1's
  // listener printed.
  std::string NcUdp(const std::vector<std::pair<const char*, std::string>>& sends) {
    Subprocess server(vm1_->Exec({"nc", "-u", "-l", kVm1, std::to_string(kUdpPort)}));
    EXPECT_TRUE(Listening("-Hlun", kUdpPort)) << server.err();
    for (const auto& [src, line] : sends) {
      RunProcess(peer_->Exec({"nc", "-u", "-w", "1", "-s", src, kVm1, std::to_string(kUdpPort)}),
                 {.stdin_data = line + "\n", .timeout = 10s});
    }
    server.WaitForOutput(sends.back().second, 3s);
    return server.out();
  }
  bool Listening(const char* flags, uint16_t port) {
    return Eventually(
        [&] {
          ProcessResult r = RunProcess(vm1_->Exec({"ss", flags, "sport", "= :" + std::to_string(port)}));
          return r.ok() && !r.out.empty();
        },
        20s, 20ms);
  }

  // The filter's connections as the library lists them.
  std::vector<lumo::LumoFlowRecord> Listed() {
    constexpr unsigned kRoom = 16;
    std::vector<lumo::LumoFlowRecord> records(kRoom);
    unsigned returned = 0;
    EXPECT_EQ(FW_GetConnectionStat(h(), &port_, nullptr, kRoom, 0, records.data(), &returned), FW_STATUS_OK);
    records.resize(returned);
    return records;
  }

  fwlibhandle_* h() { return handle_.get(); }

  std::unique_ptr<NetNamespace> vm1_, peer_;
  bool host_up_ = false;
  hxk_Portset* sw_ = nullptr;
  hxk_PortID vm1Port_ = 0, peerPort_ = 0;
  std::unique_ptr<CLumoFWLibHandle> handle_;
  marrow_port_ port_{};
};

}  // namespace lumofw_lab

#endif
