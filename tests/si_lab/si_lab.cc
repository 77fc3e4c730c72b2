/*
 * Runs two guests and numbered service VMs in network namespaces, joins their taps through a
 * software switch, and offers tests calls to program the service path, send TCP and read what
 * passed. SetUp creates the portset, whose callback is Forward; it picks a port for each frame and
 * hands the frame to Deliver or Flood. Tap and AddServiceVm fill the port tables that Forward
 * reads, all under mu_. AddServiceVm(n) has to come before StartBouncer, ProxyCounters or Captured
 * for that n, because these look it up with at(), which throws for an unknown number.
 */
#include "tests/si_lab/si_lab.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "lumo_si_device.h"
#include "ozn_core.h"

namespace silab {

namespace {

constexpr const char* kSpfEnabledKey = "com.talvor.ozn.spf.enabled";

// Compares the first three bytes only, so every address beginning 02:53:50 counts as the service
// path's, whatever its last three bytes are.
bool IsServicePathMac(const Mac& m) { return m[0] == kSpfMac[0] && m[1] == kSpfMac[1] && m[2] == kSpfMac[2]; }

}  // namespace

std::string MacText(const Mac& m) {
  // Six pairs of hex digits and five colons make 17 characters, and the terminating NUL makes 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

void SiLab::SetUp() {
  // GTEST_SKIP returns from SetUp at once, so hostUp_ stays false and TearDown touches neither the
  // host nor the switch.
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and taps";
  for (const char* p : {"nc", "ss", "ethtool", "tshark"}) {
    if (!Have(p)) GTEST_SKIP() << p << " not found";
  }
  python_ = ozn::testing::FindPython3With("scapy.contrib.nsh");
  if (python_.empty()) GTEST_SKIP() << "no python3 with scapy (Debian package python3-scapy)";
  std::string why;
  vm1_ = NetNamespace::Create("si62a", &why);
  // vm2 is tried only once vm1 exists, so the one test of vm2_ below covers both failures, with
  // the reason in why.
  if (vm1_) vm2_ = NetNamespace::Create("si62b", &why);
  if (!vm2_) GTEST_SKIP() << why;
  HostFixture::SetUp();
  hostUp_ = true;
  setenv("HXK_ROOT", root().c_str(), 1);
  for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch", "oznt-swsec"}) Load(m);
  ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
  Load("ozn_gnl2");
  scope_ = std::make_unique<hxk::Host::Scope>(host());
  hxk::net::PortsetOptions o;
  o.name = "vs1";
  o.className = "silab";
  o.gnsClassName = "vswitch";
  o.gnsId = kGnsId;
  ps_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID src, hxk_PktList* l) { Forward(src, l); });
  ASSERT_NE(ps_, nullptr);
  ASSERT_EQ(hxk_GNSAddZVPort(kGnsId, kSpfZvPort), HXK_OK);
  Load("oznt-spf");
  Load("ozn-lumo");
  // Passed with its length of 4, without the terminating NUL; the port marks further down are
  // given as 5 bytes, NUL included.
  const std::string on = "true";
  ASSERT_EQ(hxk_GNSHostPropSet("vs1", kSpfEnabledKey, on.data(), uint32_t(on.size())), HXK_OK);

  hxk::net::PortOptions g{"vm1.eth0", false, nullptr, 0, "42 1a 00 00 00 00 00 62-00 00 00 00 00 00 00 01", 1};
  g.gnsPortId = "lsp-si-vm1";
  const std::string vif = "vif-si-vm1";
  g.gnsData.push_back({kVifKey, std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
  g.pktfil.push_back({kSiAgent, 0, 0});
  vm1Port_ = Tap(*vm1_, "vm1", kVm1Mac, std::string(kVm1) + "/24", std::move(g));
  ASSERT_NE(vm1Port_, HXK_PORT_INVALID);
  vm2Port_ = Tap(*vm2_, "vm2", kVm2Mac, std::string(kVm2) + "/24", {"vm2.eth0", false, nullptr});
  ASSERT_NE(vm2Port_, HXK_PORT_INVALID);
  // The module marks the port for the service path itself, its own MAC as
  // the guest's key.
  ASSERT_EQ(hxk_GNSPortDataSet(vm1Port_, kGvmKey, "true", 5, HXK_GNS_PROP_OPAQUE), HXK_OK);
  hxk_PortID spf = 0;
  ASSERT_EQ(hxk_PortFindByGNSPortID(kGnsId, kSpfZvPort, &spf), HXK_OK) << "the service path's port";
  {
    // Forward reads spfPort_ under the same lock. Until it is set here it is 0, and Deliver
    // releases frames meant for the service path.
    std::lock_guard<std::mutex> lock(mu_);
    spfPort_ = spf;
  }

  handle_.reset(LumoFirewall::CLumoFWLibHandle::GetInstance());
  handle_->setIOChannel(new LumoFirewall::CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
  // The filter's name is vm1's port name, a dot and the agent: vm1.eth0 and talvor-si give
  // vm1.eth0.talvor-si. A change to either has to be made in kFilter too.
  std::strcpy(port_.identifier, kFilter);
  std::strcpy(port_.agent, kSiAgent);
  marrow_port_set(&port_, MARROW_PORT_FILTER, 0);
}

void SiLab::TearDown() {
  if (!hostUp_) return;
  // Printed before anything is taken down, since the bouncers' output lives in the Subprocess
  // objects that the clear below destroys.
  if (HasFailure() || std::getenv("SI_LAB_LOG")) {
    std::fprintf(stderr, "%s", HostLog().c_str());
    for (auto& [n, b] : bouncers_) std::fprintf(stderr, "svm%d: %s%s\n", n, b->out().c_str(), b->err().c_str());
  }
  bouncers_.clear();
  handle_.reset();
  // scope_ is still null when SetUp failed before creating it; there is then no portset or port to
  // undo.
  if (scope_) {
    std::vector<hxk_PortID> ports;
    {
      // The ports are copied out so that the clearing calls run without mu_. It is not recursive,
      // so a call that led back into Forward on this thread would otherwise block for good.
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [mac, port] : macs_) ports.push_back(port);
    }
    for (hxk_PortID p : ports) {
      // Each port gets all four clears, whichever role it had; vm2 carries neither mark, and the
      // results are not looked at.
      for (const char* key : {kGvmKey, kSvmKey, "com.talvor.ozn.spf.gvm", "com.talvor.ozn.spf.svm"}) {
        hxk_GNSPortDataClear(p, key);
      }
    }
    hxk_GNSHostPropClear("vs1", kSpfEnabledKey);
    // Guest records go after a grace period.
    OZN_RCUDomainBarrier();
    host().drainEvents();
    if (ps_) hxk::net::Switch::Get().DestroyPortset(ps_);
    host().drainEvents();
    hxk::net::Switch::Get().Reset();
    scope_.reset();
  }
  HostFixture::TearDown();
  svms_.clear();
  vm2_.reset();
  vm1_.reset();
}

// Returns HXK_PORT_INVALID on failure instead of asserting, because gtest's fatal assertions work
// only in functions returning void; the callers assert on the port.
hxk_PortID SiLab::Tap(NetNamespace& ns, const std::string& dev, const Mac& mac, const std::string& ip,
                      hxk::net::PortOptions options) {
  std::string why;
  auto tap = hxk::net::TapPort::Open(dev, ns.name(), &why, &mac);
  EXPECT_TRUE(tap) << why;
  if (!tap) return HXK_PORT_INVALID;
  // IPv6 goes off before the link comes up, or the namespace's stack would send neighbour and
  // router discovery frames of its own into the switch.
  RunProcess(ns.Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}));
  RunProcess(ns.Exec({"sysctl", "-q", "-w", "net.ipv6.conf." + dev + ".disable_ipv6=1"}));
  if (!ip.empty()) {
    EXPECT_TRUE(ns.Ip({"addr", "add", ip, "dev", dev}));
  }
  EXPECT_TRUE(ns.Ip({"link", "set", dev, "up"}));
  EXPECT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
  // Whole frames with their checksums, as a vNIC hands them over.
  RunProcess(ns.Exec({"ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
  options.backend = tap;
  options.mac = mac;
  hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps_, std::move(options));
  // Only a connected port enters the table. Until then Forward finds no owner for this MAC; a
  // second port with the same MAC would take over the entry.
  if (port != HXK_PORT_INVALID) {
    std::lock_guard<std::mutex> lock(mu_);
    macs_[mac] = port;
  }
  return port;
}

// The number ends up in the MAC's last byte, so n = 1 gives 02:62:00:00:5e:01, and numbers 256
// apart would share an address. svms_ is filled last: after a failed assertion the namespace is
// dropped and n stays unknown to the other methods.
void SiLab::AddServiceVm(int n) {
  std::string why;
  auto ns = NetNamespace::Create("si62s" + std::to_string(n), &why);
  ASSERT_TRUE(ns) << why;
  const std::string name = "svm" + std::to_string(n);
  hxk::net::PortOptions o{name + ".eth0", false, nullptr};
  o.gnsPortId = "lsp-si-" + name;
  const std::string vif = "vif-si-" + name;
  o.gnsData.push_back({kVifKey, std::vector<uint8_t>(vif.begin(), vif.end() + 1)});
  // No address: the bouncer alone answers, the stack stays quiet.
  hxk_PortID port = Tap(*ns, name, SvmMac(n), "", std::move(o));
  ASSERT_NE(port, HXK_PORT_INVALID);
  {
    // From here on Forward turns this port's frames for guests to the service path, and Flood
    // leaves the port out.
    std::lock_guard<std::mutex> lock(mu_);
    svmPorts_.insert(port);
    svmPortOf_[n] = port;
  }
  ASSERT_EQ(hxk_GNSPortDataSet(port, kSvmKey, "true", 5, HXK_GNS_PROP_OPAQUE), HXK_OK);
  svms_[n] = std::move(ns);
}

// The new process replaces the map's entry only after it has reported that it is running. Call
// StopBouncer first when one is already there, or both answer on the interface for a while.
void SiLab::StartBouncer(int n, const std::string& spoil) {
  std::vector<std::string> argv = {python_, NSH_BOUNCER, "svm" + std::to_string(n)};
  if (!spoil.empty()) argv.push_back(spoil);
  auto b = std::make_unique<Subprocess>(svms_.at(n)->Exec(argv), ozn::testing::ProcessOptions{});
  ASSERT_TRUE(b->started()) << b->error();
  ASSERT_TRUE(b->WaitForOutput("bouncing on", 30s)) << b->err();
  bouncers_[n] = std::move(b);
}

void SiLab::StopBouncer(int n) { bouncers_.erase(n); }

void SiLab::RedirectTcp(const std::string& policy) {
  using namespace LumoFirewall;
  // Builds one wire record. The position equals the id, which puts the redirect (1) ahead of the
  // accept for everything else (2). A rule that cannot be built or written fails the expectation,
  // but the record is still returned.
  auto record = [](unsigned id, bool redirect, const std::string& policyId) {
    CLumoFWRuleBuilder b;
    b.setId(id);
    b.setPosition(int(id));
    b.setType(true);
    if (redirect) {
      b.setDirection(FW_DIR_OUT);
      b.setProtocol(6, false);
      b.setDestPort(kTcpPort, false);
      b.setAction(FW_ACTION_PBR, policyId.c_str());
    } else {
      b.setAction(FW_ACTION_ACCEPT, "");
    }
    std::unique_ptr<CLumoFWRule> rule(b.buildRule());
    FWRule_ r{};
    unsigned written = 0;
    EXPECT_TRUE(rule && rule->toMessage(&r, sizeof r, &written));
    return r;
  };
  fwlibhandle_* h = handle_.get();
  ASSERT_EQ(FW_SetRootRuleSet(h, &port_, nullptr, RuleSetName(kRuleSet), FWRuleSetID_t{}), FW_STATUS_OK);
  const std::vector<FWRule_> rules = {record(1, true, policy), record(2, false, "")};
  ASSERT_EQ(FW_CreateRuleSet(h, &port_, nullptr, RuleSetName(kRuleSet), FWRuleSetID_t{}, uint32_t(rules.size()),
                             rules.data()),
            FW_STATUS_OK);
}

// The command travels twice, as the ioctl request and inside the argument. Headers and entries are
// passed as plain addresses, so the caller must keep them alive until this returns. The status is
// fetched before the close, and only when the ioctl failed.
uint32_t SiLab::Device(uint32_t cmd, const void* header, uint32_t headerLen) {
  CfgAgent::SiCommandArg arg{};
  arg.command = cmd;
  arg.headerLength = headerLen;
  arg.header = reinterpret_cast<uintptr_t>(header);
  int fd = hxku_open("/dev/ozn-lumo-pelix", 0);
  EXPECT_GE(fd, 0);
  if (fd < 0) return HXK_FAILURE;
  uint32_t st = HXK_OK;
  if (hxku_ioctl(fd, cmd, &arg) < 0) st = hxku_last_status();
  hxku_close(fd);
  return st;
}

uint32_t SiLab::SetChain(const CfgAgent::SiChainEntry& e) {
  CfgAgent::SiEntryHeader h{1, sizeof e, reinterpret_cast<uintptr_t>(&e)};
  return Device(CfgAgent::SI_CMD_ADD_CHAIN_ENTRIES, &h, sizeof h);
}

// The header carries count, size of one entry and address: two hops give a count of 2 over one
// contiguous array.
uint32_t SiLab::SetHops(const std::vector<CfgAgent::SiNshEntry>& hops) {
  CfgAgent::SiEntryHeader h{uint32_t(hops.size()), sizeof(CfgAgent::SiNshEntry), reinterpret_cast<uintptr_t>(hops.data())};
  return Device(CfgAgent::SI_CMD_ADD_NSH_ENTRIES, &h, sizeof h);
}

uint32_t SiLab::FailSpi(uint32_t spi, bool fail) {
  CfgAgent::SiFailUnfailEntry e{spi, uint8_t(fail ? 1 : 0), CfgAgent::kSiFailUnfailTail};
  CfgAgent::SiEntryHeader h{1, sizeof e, reinterpret_cast<uintptr_t>(&e)};
  return Device(CfgAgent::SI_CMD_FAIL_UNFAIL_SPI, &h, sizeof h);
}

// Goes past Device because this command has its own header, with an input (the port id) and an
// output buffer. The buffer's length in bytes is divided by 8 to size the vector, which starts as
// zeros.
std::vector<uint64_t> SiLab::ProxyCounters(int n) {
  uint32_t port = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    port = svmPortOf_.at(n);
  }
  std::vector<uint64_t> counters(lumo::kSiPortStatsLen / sizeof(uint64_t));
  lumo::SIIoctlHeader h{lumo::LUMO_SI_IOCTL_PORT_STATS, 0, sizeof port, lumo::kSiPortStatsLen,
                        reinterpret_cast<uintptr_t>(&port), reinterpret_cast<uintptr_t>(counters.data())};
  int fd = hxku_open("/dev/ozn-lumo-pelix", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(hxku_ioctl(fd, lumo::LUMO_SI_IOCTL_PORT_STATS, &h), 0) << std::hex << hxku_last_status();
  hxku_close(fd);
  return counters;
}

bool SiLab::NcTcp(const std::string& line, int waitSeconds) {
  Subprocess server(vm2_->Exec({"nc", "-l", kVm2, std::to_string(kTcpPort)}));
  // The client must not start before the listener exists, or its connection would be refused. With
  // -H, ss prints no heading, so its output stays empty until a socket listens on the port.
  const bool listening = Eventually(
      [&] {
        ProcessResult r = RunProcess(vm2_->Exec({"ss", "-Hltn", "sport", "= :" + std::to_string(kTcpPort)}));
        return r.ok() && !r.out.empty();
      },
      20s, 20ms);
  EXPECT_TRUE(listening) << server.err();
  ProcessResult client = RunProcess(vm1_->Exec({"nc", "-N", "-w", std::to_string(waitSeconds), kVm2, std::to_string(kTcpPort)}),
                                    {.stdin_data = line + "\n", .timeout = 20s});
  // A client that succeeded gives the listener 10 s to print the line; after a failed one 1 s is
  // enough, which keeps the tests that expect no connection short.
  return server.WaitForOutput(line, client.ok() ? 10s : 1s);
}

// A TCP frame reads like "6201;1;40000;5062", a probe "6201;1;;", and the prefix "6201;1;" counts
// only the first. Keep the closing semicolon in the prefix, or "6201;1" would also match an index
// of 10.
size_t SiLab::Seen::Tcp(const std::string& prefix) const {
  size_t n = 0;
  for (const std::string& line : nsh) {
    const bool tcp = line.size() > 2 && line.compare(line.size() - 2, 2, ";;") != 0;  // the probes have no ports
    if (tcp && line.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

std::map<int, SiLab::Seen> SiLab::Captured(const std::vector<int>& svms, const std::function<void()>& traffic) {
  ozn::testing::TempDir dir("si-lab-capture");
  std::map<int, std::unique_ptr<Subprocess>> sharks;
  for (int n : svms) {
    // -w saves the frames for the later reads while -P still prints them, and -l flushes each
    // line, so the wait below sees a probe as soon as it is captured.
    sharks[n] = std::make_unique<Subprocess>(
        svms_.at(n)->Exec({"tshark", "-l", "-n", "-i", "svm" + std::to_string(n), "-f", "udp port 6081", "-P", "-w",
                           dir.file("svm" + std::to_string(n) + ".pcapng")}),
        ozn::testing::ProcessOptions{.merge_stderr = true});
  }
  // Once a probe is seen the capture is running.
  for (auto& [n, shark] : sharks) EXPECT_TRUE(shark->WaitForOutput("ARP", 20s)) << shark->out();
  traffic();
  std::this_thread::sleep_for(1s);  // the last frames reach the capture
  std::map<int, Seen> all;
  for (auto& [n, shark] : sharks) {
    // SIGINT makes tshark stop as on Ctrl-C and finish its file; the file is read only after the
    // process has ended.
    shark->Kill(SIGINT);
    EXPECT_TRUE(shark->Wait(20s)) << shark->out();
    const std::string pcap = dir.file("svm" + std::to_string(n) + ".pcapng");
    const std::string nshPcap = dir.file("nsh" + std::to_string(n) + ".pcap");
    Seen& seen = all[n];
    ProcessResult geneve = RunProcess({"tshark", "-n", "-V", "-r", pcap}, {.timeout = 30s});
    EXPECT_TRUE(geneve.ok()) << geneve.Describe() << shark->out();
    seen.geneve = geneve.out;
    ProcessResult view = RunProcess({python_, NSH_VIEW, pcap, nshPcap}, {.timeout = 30s});
    EXPECT_TRUE(view.ok()) << view.Describe();
    std::istringstream lines(RunProcess({"tshark", "-n", "-r", nshPcap, "-T", "fields", "-E", "separator=;", "-e",
                                         "nsh.spi", "-e", "nsh.si", "-e", "tcp.srcport", "-e", "tcp.dstport"},
                                        {.timeout = 30s})
                                 .out);
    // Equal lines are kept, as the set is a multiset, so several frames with the same path, index
    // and ports each count.
    for (std::string line; std::getline(lines, line);) seen.nsh.insert(line);
  }
  return all;
}

// Returns the whole log so far, so a test that waits for a new event has to compare counts from
// before and after.
std::string SiLab::HostLog() {
  std::string all;
  for (const std::string& l : host().logLines()) all += "log: " + l + "\n";
  return all;
}

// The switch: a frame goes to the port that owns its destination MAC. What
// a service VM's port sends to a guest's address is on its way back along
// the service path, so it goes to the service path's port; broadcasts go to
// every VM port.
void SiLab::Forward(hxk_PortID src, hxk_PktList* list) {
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    Mac dst{};
    hxk_PktCopyBytesOut(dst.data(), 6, 0, p);
    // The lowest bit of the first byte marks a group address, so multicast is flooded along with
    // broadcast: 33 and ff have it set, 02 does not.
    if (dst[0] & 1) {
      Flood(src, p);
      continue;
    }
    hxk_PortID to = 0;
    {
      // The later lines override the earlier ones. A frame from svm1 to vm1 first finds vm1's
      // port, then is turned to spfPort_; one from svm1 to another service VM keeps its port. An
      // unknown destination leaves 0, except from a service VM, where it too goes to spfPort_. The
      // lock ends before Deliver.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = macs_.find(dst);
      if (it != macs_.end()) to = it->second;
      if (IsServicePathMac(dst)) to = spfPort_;
      if (svmPorts_.count(src) && !svmPorts_.count(to)) to = spfPort_;
    }
    // A frame is not sent back out of the port it came from; it becomes port 0, which Deliver
    // releases.
    Deliver(to == src ? 0 : to, p);
  }
}

// Takes over the frame in either case: port 0 means no destination and releases it, any other port
// receives it as a list of one.
void SiLab::Deliver(hxk_PortID to, hxk_Pkt* p) {
  if (to == 0) {
    hxk_PktRelease(p);
    return;
  }
  hxk_PktList one;
  hxk_PktListInit(&one);
  hxk_PktListAppendPkt(&one, p);
  hxk_PortOutput(to, &one, 1);
}

// Copies go to the guests' ports other than src. Service VMs are left out, and the service path's
// port gets none because it is not in macs_. The ports are gathered first, so that mu_ is free
// during output.
void SiLab::Flood(hxk_PortID src, hxk_Pkt* p) {
  std::vector<hxk_PortID> to;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [mac, port] : macs_) {
      if (port != src && !svmPorts_.count(port)) to.push_back(port);
    }
  }
  for (hxk_PortID port : to) {
    hxk_Pkt* copy = nullptr;
    // A failed copy skips that port alone. The original is never sent, so it is released once at
    // the end.
    if (hxk_PktDup(p, &copy) == HXK_OK) Deliver(port, copy);
  }
  hxk_PktRelease(p);
}

}  // namespace silab
