// The service-insertion lab: vm1, vm2 and the service VMs sit in network
// namespaces of their own behind taps on one switch "vs1" that forwards by
// destination MAC. The host runs the switch's modules, the service path
// module and the firewall module as hxkhost loads them. vm1's vNIC has a
// "talvor-si" filter and is a guest of the service path; each service VM's
// port is a service-VM port of both, and its namespace runs the scapy NSH
// bouncer (nsh_bouncer.py). The chain and NSH records go to the module's
// service-insertion device; vm1's rules to its filter through the rule
// library. Needs root, /dev/net/tun, nc, ss, ethtool, tshark and a python3
// with scapy; skipped otherwise.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/config/si/si_wire.h"
#include "common/testing/netns.h"
#include "common/testing/python.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/rule_builder.h"
#include "lumofw/ruleset_api.h"
#include "lumofw/ruleset_cmds.h"
#include "platform/hxktest/host_fixture.h"

namespace silab {

using namespace std::chrono_literals;
using Mac = std::array<uint8_t, 6>;
using ozn::testing::Eventually;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

inline constexpr const char* kGnsId = "51 1a 00 00 00 00 00 00-00 00 00 00 00 00 00 01";
inline constexpr const char* kSpfZvPort = "spfPort511a000000000000";  // named after the switch id
inline constexpr const char* kSiAgent = "talvor-si";
inline constexpr const char* kFilter = "vm1.eth0.talvor-si";
inline constexpr const char* kRuleSet = "si-lab";
inline constexpr const char* kVifKey = "com.talvor.port.extraConfig.vnic.external.id";
inline constexpr const char* kGvmKey = "com.talvor.port.extraConfig.serviceInsertion.gvm";
inline constexpr const char* kSvmKey = "com.talvor.port.extraConfig.serviceInsertion.svm";
inline constexpr const char* kVm1 = "10.62.0.1";
inline constexpr const char* kVm2 = "10.62.0.2";
inline constexpr uint16_t kTcpPort = 5062;
inline const Mac kVm1Mac = {0x02, 0x62, 0, 0, 0, 0x01};
inline const Mac kVm2Mac = {0x02, 0x62, 0, 0, 0, 0x02};
inline const Mac kSpfMac = {0x02, 0x53, 0x50, 0x46, 0x00, 0x01};
inline Mac SvmMac(int n) { return {0x02, 0x62, 0, 0, 0x5e, uint8_t(n)}; }

std::string MacText(const Mac& m);

// One hop of a chain's direction, as the device takes it.
inline CfgAgent::SiChainHalf Half(uint32_t spi, uint8_t startSi, uint16_t chainId, const Mac& firstHop) {
  CfgAgent::SiChainHalf h{};
  h.spi = spi;
  h.startSi = startSi;
  h.chainId = chainId;
  std::memcpy(h.mac, firstHop.data(), 6);
  h.present = 1;
  h.svmMode = 1;
  h.canDecrementSi = 1;  // the bouncer lowers the index
  h.livenessSupport = 1;
  h.svmAction = 1;  // redirect
  return h;
}
inline CfgAgent::SiNshEntry Hop(uint32_t spi, uint8_t si, const Mac& mac) {
  CfgAgent::SiNshEntry e{};
  e.spi = spi;
  e.si = si;
  std::memcpy(e.mac, mac.data(), 6);
  e.present = 1;
  e.svmMode = 1;
  e.canDecrementSi = 1;
  e.livenessSupport = 1;
  e.svmAction = 1;
  return e;
}

class SiLab : public hxk::testing::HostFixture {
 public:
  // What tshark read on a service VM's interface while `traffic` ran: its
  // -V view of the Geneve frames, and of each NSH frame (the option put
  // behind the NSH EtherType) "SPI;SI;TCP source port;TCP destination port".
  struct Seen {
    std::string geneve;
    std::multiset<std::string> nsh;
    // How many NSH frames of TCP traffic start with `prefix` ("SPI;SI;").
    size_t Tcp(const std::string& prefix) const;
  };
 protected:
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }  // real probes each second
  void SetUp() override;
  void TearDown() override;

  // A service VM: its namespace, tap and port, marked for both modules.
  // The NSH records naming its MAC must be in before, so that its proxy
  // finds its configuration.
  void AddServiceVm(int n);
  // The bouncer in service VM n's namespace, running once this returns;
  // `spoil` names what it spoils in the frames it returns (nsh_bouncer.py).
  void StartBouncer(int n, const std::string& spoil = "");
  void StopBouncer(int n);
  Subprocess& Bouncer(int n) { return *bouncers_.at(n); }

  // vm1's rules: TCP to vm2's port redirected onto the policy `policy`
  // (UUID text), the rest passes.
  void RedirectTcp(const std::string& policy);

  // The device's commands, as the configuration agent sends them.
  uint32_t SetChain(const CfgAgent::SiChainEntry& e);
  uint32_t SetHops(const std::vector<CfgAgent::SiNshEntry>& hops);
  uint32_t FailSpi(uint32_t spi, bool fail);
  // The proxy's counters on service VM n's port, as the device lists them.
  std::vector<uint64_t> ProxyCounters(int n);
  uint32_t Device(uint32_t cmd, const void* header, uint32_t headerLen);

  // A line over TCP from vm1 to vm2's port, nc on both ends; true when
  // vm2's listener printed it.
  bool NcTcp(const std::string& line, int waitSeconds = 3);
  std::map<int, Seen> Captured(const std::vector<int>& svms, const std::function<void()>& traffic);
  Seen Captured(int n, const std::function<void()>& traffic) { return Captured(std::vector<int>{n}, traffic)[n]; }

  std::string HostLog();

  std::unique_ptr<NetNamespace> vm1_, vm2_;
  std::map<int, std::unique_ptr<NetNamespace>> svms_;
  std::map<int, std::unique_ptr<Subprocess>> bouncers_;
  std::string python_;
  bool hostUp_ = false;
  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID vm1Port_ = 0, vm2Port_ = 0;
  std::unique_ptr<LumoFirewall::CLumoFWLibHandle> handle_;
  marrow_port_ port_{};

 private:
  void Forward(hxk_PortID src, hxk_PktList* list);
  void Deliver(hxk_PortID to, hxk_Pkt* p);
  void Flood(hxk_PortID src, hxk_Pkt* p);
  hxk_PortID Tap(NetNamespace& ns, const std::string& dev, const Mac& mac, const std::string& ip,
                 hxk::net::PortOptions options);

  std::mutex mu_;
  std::map<Mac, hxk_PortID> macs_;
  std::set<hxk_PortID> svmPorts_;
  std::map<int, hxk_PortID> svmPortOf_;
  hxk_PortID spfPort_ = 0;
};

}  // namespace silab
