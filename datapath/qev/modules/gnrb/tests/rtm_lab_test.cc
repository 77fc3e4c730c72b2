// Live upgrade with real VMs: vm1 and vm2 are namespaces behind taps, VM
// ports of the switch on VLANs 10 and 20, with the LIFs of "blue" (set by
// the control plane's messages, IPv4 and IPv6) as their gateways, each side
// finding the other by ARP and neighbour discovery. A ping and a counted TCP
// stream run from vm1 to vm2 while the router saves its state and a second
// one, loaded for the upgrade, takes it over: the device shows the same
// tables, the stream arrives whole and the ping goes on. A second case has
// a bridge running beside the router and an iperf3 stream. Root only:
// skipped with a notice otherwise.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "gnr_bridge.h"
#include "gnr_flcache.h"
#include "gnr_hxklink.h"
#include "gnr_rtm.h"
#include "gnrb_channel_tables_fixture.h"
#include "gnrb_dev_call.h"
#include "gnrb_request.h"
#include "gnrb_rtm_registrar.h"
#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/netstack_host.h"
#include "hxk/port_host.h"
#include "hxk/portset_class.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

constexpr uint32_t kBlue = 0x1001;
constexpr uint32_t kThisBuild = 15945993;
constexpr uint16_t kVlan[2] = {10, 20};
constexpr uint8_t kVmMac[2][6] = {{0x00, 0x50, 0x56, 0, 0, 1}, {0x00, 0x50, 0x56, 0, 0, 2}};
const char* const kVmAddr[2] = {"10.0.1.5", "10.0.2.7"};
const char* const kGateway[2] = {"10.0.1.1", "10.0.2.1"};
const char* const kLifName[2] = {"lif-a", "lif-b"};
constexpr const char* kStreamPort = "5201";
// Eight seconds of pings 50 ms apart.
constexpr int kPings = 160;
// Columns of a neighbour dump line: its letters, and what traffic and time
// change: the seconds left of a learnt entry (a restored one has them anew)
// and the references the flow cache holds.
constexpr size_t kArpLettersAt = 39, kArpLettersLen = 10, kArpExpiryAt = 50, kArpRefsAt = 72, kArpLiveLen = 10;

// The router port takes frames to the router's common virtual MAC.
constexpr const char* kLifMacHex = "025056564452";

// UPDATE with a LIF UPDATE for 0x1001 adding a VLAN LIF with x.x.x.1/24 on
// the first switch connection (laid out as kLifAddA, whose LIF id is the
// VLAN).
std::string LifAdd(const char* name, uint16_t vlan, const char* addrHex, const char* macHex) {
  char fields[128];
  std::snprintf(fields, sizeof fields, " 01 01 0000 %08x 00000000 00000000 %s 00 00 00000000 0000 02 ffffff00 %s ",
                vlan, macHex, addrHex);
  return "0004 00b3 0004 00af 00001001 01 00 00 00 " + NameHex(name) + std::string(96, '0') + fields +
         "000000000000000000000000";
}
// UPDATE with a LIF IP UPDATE for 0x1001 adding an IPv6 /64 to a LIF (laid
// out as kLifIpAddV6).
std::string LifIpAddV6(const char* name, const char* addrHex) {
  return "0004 0065 000d 0061 00001001 " + NameHex(name) + "0000 0001 18 00000040 " + addrHex;
}
const std::string kLifIpV6[] = {LifIpAddV6("lif-a", "20010db8000100000000000000000001"),
                                LifIpAddV6("lif-b", "20010db8000200000000000000000001"),
                                LifIpAddV6("lif-a", "fe800000000000000000000000000001"),
                                LifIpAddV6("lif-b", "fe800000000000000000000000000001")};
const char* const kVmAddr6[2] = {"2001:db8:1::5", "2001:db8:2::7"};
const char* const kGateway6[2] = {"2001:db8:1::1", "2001:db8:2::1"};
const std::string kLifAdd[2] = {LifAdd(kLifName[0], kVlan[0], "0a000101", kLifMacHex),
                                LifAdd(kLifName[1], kVlan[1], "0a000201", kLifMacHex)};

// vm2 takes one connection and prints the bytes it read and their digest;
// vm1 sends random blocks for eight seconds and prints the same of what it
// sent. A reset or a stall of ten seconds ends either with an error.
const char* const kStreamServer = R"(
import hashlib, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
s.settimeout(30)
print("listening", flush=True)
c, _ = s.accept()
c.settimeout(10)
h, n = hashlib.sha256(), 0
while True:
    b = c.recv(65536)
    if not b:
        break
    n += len(b)
    h.update(b)
print("bytes", n, h.hexdigest(), flush=True)
)";
const char* const kStreamClient = R"(
import hashlib, os, socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
h, n, end = hashlib.sha256(), 0, time.monotonic() + 8
while time.monotonic() < end:
    b = os.urandom(16384)
    c.sendall(b)
    n += len(b)
    h.update(b)
    time.sleep(0.002)
c.shutdown(socket.SHUT_WR)
c.settimeout(10)
c.recv(1)
print("bytes", n, h.hexdigest(), flush=True)
)";

ProcessOptions Within(std::chrono::seconds t) {
  ProcessOptions o;
  o.timeout = t;
  return o;
}

// The reason the lab blocks the router port for while the tables change.
constexpr uint32_t kUpgradeBlock = 0x40;

// Ten single pings, a second each, until one is answered: the first finds
// its way by ARP or neighbour discovery.
bool Reaches(const NetNamespace& from, const std::string& to, bool six = false) {
  std::vector<std::string> argv = {"ping", "-c", "1", "-W", "1", to};
  if (six) argv.insert(argv.begin() + 1, "-6");
  for (int i = 0; i < 10; ++i)
    if (RunProcess(from.Exec(argv), Within(10s)).ok()) return true;
  return false;
}

class RtmLabTest : public GnrChannelTablesTest {
 protected:
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }
  void LoadModules() override {
    GnrChannelTablesTest::LoadModules();
    Load("ozn-vswitch");
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"ping", "python3"})
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    std::string why;
    for (int i = 0; i < 2; ++i) {
      vm_[i] = NetNamespace::Create(i == 0 ? "ulv1" : "ulv2", &why);
      if (vm_[i] == nullptr) GTEST_SKIP() << why;
      std::array<uint8_t, 6> mac;
      std::memcpy(mac.data(), kVmMac[i], 6);
      backend_[i] = hxk::net::TapPort::Open("eth0", vm_[i]->name(), &why, &mac);
      ASSERT_NE(backend_[i], nullptr) << why;
    }
    up_ = true;
    GnrChannelTablesTest::SetUp();
    if (HasFatalFailure()) return;
    // The event as the host running the runtime-state module has it.
    const HXK_ReturnStatus reg = hxk_NetEventRegister(RTM_CLIENT_EVENT);
    ASSERT_TRUE(reg == HXK_OK || reg == HXK_EXISTS);
    ASSERT_EQ(GnrRtmSubscribe(), HXK_OK);
    GnrMcastRegisterCallbacks();
    gnrRtmBarrierWaitUs = 10000;
    gRtmRegistrar = &reg_;
    ASSERT_EQ(GnrFLInit(), HXK_OK);
    // Not mode 1: the router port then takes every group, as for multicast
    // routing, and with them the VMs' solicitations.
    gnrglobalCfg.l3ForwardingMode = 2;
    GnrConnection* conn = ConnectSwitch(0x20, &ps_, &sw_);
    ASSERT_NE(conn, nullptr);
    routerPort_ = conn->portId;
    AttachVms();
    if (HasFatalFailure()) return;
    SendConfig();
    ASSERT_NE(Find(kBlue), nullptr);
    AsVmSegments();
    for (int i = 0; i < 2; ++i) {
      const NetNamespace& ns = *vm_[i];
      for (const char* key : {"net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.eth0.disable_ipv6=0",
                              "net.ipv6.conf.eth0.accept_dad=0"})
        RunProcess(ns.Exec({"sysctl", "-q", "-w", key}));
      ASSERT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
      ASSERT_TRUE(ns.Ip({"link", "set", "eth0", "up"}));
      ASSERT_TRUE(ns.Ip({"addr", "add", std::string(kVmAddr[i]) + "/24", "dev", "eth0"}));
      ASSERT_TRUE(ns.Ip({"route", "add", "default", "via", kGateway[i], "dev", "eth0"}));
      ASSERT_TRUE(ns.Ip({"-6", "addr", "add", std::string(kVmAddr6[i]) + "/64", "dev", "eth0", "nodad"}));
      ASSERT_TRUE(ns.Ip({"-6", "route", "add", "default", "via", kGateway6[i], "dev", "eth0"}));
    }
  }
  void TearDown() override {
    for (Subprocess* p : {ping_.get(), server_.get(), client_.get()})
      if (p != nullptr && p->running()) p->Kill();
    for (GnrLif*& lif : oldLif_)
      if (lif != nullptr) GnrLifUnref(lif);
    if (up_) {
      GnrFLCleanup();
      gnrglobalCfg.l3ForwardingMode = 0;
      GnrConnectionInfoCleanUp(0);
      GnrInstanceCleanUp();
      GnrConnectionInfoCleanUp(1);
      if (ps_ != nullptr) hxk::net::Switch::Get().DestroyPortset(ps_);
      GnrMcastUnregisterCallbacks();
      ResetRtmState();
    }
    if (up_) GnrChannelTablesTest::TearDown();
    for (auto& ns : vm_) ns.reset();
  }
  // Each VM on its own access VLAN; the router port trunks them all.
  void AttachVms() {
    for (int i = 0; i < 2; ++i) {
      hxk::net::PortOptions vm;
      vm.name = i == 0 ? "vm1" : "vm2";
      std::memcpy(vm.mac.data(), kVmMac[i], 6);
      vm.backend = backend_[i];
      vm.vlanOffload = true;
      vm.hasFrp = true;
      vm.frp = hxk::net::GuestReceiveFilter(vm.mac);
      vm.frp.flags |= HXK_ETH_FILTER_ALLMULTI;
      vm.gnsPortId = std::string("zv-") + vm.name;
      const hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps_, vm);
      uint8_t vlan[8] = {};
      std::memcpy(&vlan[2], &kVlan[i], 2);
      ASSERT_EQ(hxk_GNSPortDataSet(port, "com.talvor.vswitch.port.vlan", vlan, sizeof vlan, HXK_GNS_PROP_POLICY),
                HXK_OK);
    }
    uint8_t trunk[12] = {};
    const uint16_t guestTagging = 1, one = 1, last = 4094, ranges = 1;
    std::memcpy(&trunk[0], &guestTagging, 2);
    std::memcpy(&trunk[6], &ranges, 2);
    std::memcpy(&trunk[8], &one, 2);
    std::memcpy(&trunk[10], &last, 2);
    ASSERT_EQ(hxk_GNSPortDataSet(routerPort_, "com.talvor.vswitch.port.vlan", trunk, sizeof trunk,
                                 HXK_GNS_PROP_POLICY),
              HXK_OK);
    host().drainEvents();
  }
  // The agent's configuration, as it sends it in a full sync.
  void SendConfig() {
    for (const std::string& m : {kInstanceAddBlue, kLifAdd[0], kLifAdd[1], kRouteAddTwo}) Send(m);
    for (const std::string& m : kLifIpV6) Send(m);
  }
  void Register() {
    RTMEventOps ev{};
    ev.version = RTM_VERSION_DUALLOAD;
    ev.op = RTM_OP_REGISTER;
    ev.fn = reinterpret_cast<void*>(FakeRtmRegister);
    ev.build = kThisBuild;
    reg_.ops = nullptr;
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
    ASSERT_NE(reg_.ops, nullptr);
  }
  void Unregister() {
    RTMEventOps ev{};
    ev.version = RTM_VERSION_DUALLOAD;
    ev.op = RTM_OP_UNREGISTER;
    ev.fn = reinterpret_cast<void*>(FakeRtmUnregister);
    ev.build = kThisBuild;
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
  }
  GnrLif* Lif(const char* name) {
    GnrInstance* inst = Find(kBlue);
    if (inst == nullptr) return nullptr;
    GnrReadLock(inst->lock);
    GnrLif* lif = GnrGetLifByName(Name(name).text, inst);
    GnrReadUnlock(inst->lock);
    return lif;
  }
  // Connections, LIFs, routes and both neighbour tables of "blue" as the
  // device shows them.
  std::vector<std::string> Dumps() {
    std::vector<std::string> out;
    auto take = [&](uint32_t cmd, const std::vector<uint8_t>& req) {
      DevReply r = Command(cmd, req, 1 << 16);
      EXPECT_EQ(r.status, HXK_OK) << "command " << cmd;
      out.emplace_back(r.out.begin(), r.out.begin() + r.produced);
    };
    take(17, Request());
    take(20, Request("blue"));
    take(35, Request("blue").U32(GNR_REQ_ROUTE_MASK, 0));
    EXPECT_GE(out.back().size(), 4 * sizeof(GnrRouteRecord)) << "two connected routes and two from the agent";
    take(39, Request("blue"));
    take(115, Request("blue"));
    return out;
  }
  // The neighbour dump's lines, their live columns blanked.
  static std::vector<std::string> ArpLines(const std::string& dump) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; at < dump.size(); at = nl + 1) {
      nl = dump.find('\n', at);
      if (nl == std::string::npos) nl = dump.size();
      std::string line = dump.substr(at, nl - at);
      for (size_t col : {kArpExpiryAt, kArpRefsAt}) {
        const size_t n = line.size() > col ? std::min(kArpLiveLen, line.size() - col) : 0;
        line.replace(std::min(col, line.size()), n, n, ' ');
      }
      lines.push_back(line);
    }
    return lines;
  }
  // The route records without what traffic and time change: references,
  // lookups and the next hops' ages.
  static std::string StillRoutes(std::string dump) {
    EXPECT_EQ(dump.size() % sizeof(GnrRouteRecord), 0u);
    for (size_t at = 0; at + sizeof(GnrRouteRecord) <= dump.size(); at += sizeof(GnrRouteRecord)) {
      GnrRouteRecord r;
      std::memcpy(&r, dump.data() + at, sizeof r);
      r.refCount = 0;
      r.lookups = 0;
      for (GnrRouteHopRecord& h : r.hop) h.age = 0;
      std::memcpy(dump.data() + at, &r, sizeof r);
    }
    return dump;
  }
  // Equal but for what traffic and time change (StillRoutes, ArpLines).
  static void ExpectSameDumps(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      if (i == 2)
        EXPECT_EQ(StillRoutes(after[i]), StillRoutes(before[i])) << "routes";
      else if (i == 3 || i == 4)
        EXPECT_EQ(ArpLines(after[i]), ArpLines(before[i])) << "neighbours";
      else
        EXPECT_EQ(after[i], before[i]) << "dump " << i;
    }
  }
  // The ping ended with under 10 % of its echoes lost (a gap under 0.8 s
  // at 50 ms apart) and its last ones answered: traffic resumed.
  static void ExpectPingWentOn(const Subprocess& ping, const char* what) {
    std::smatch counts;
    const std::string& out = ping.out();
    ASSERT_TRUE(std::regex_search(out, counts, std::regex("(\\d+) packets transmitted, (\\d+) received")))
        << what << "\n" << out;
    const int sentPings = std::stoi(counts.str(1)), replies = std::stoi(counts.str(2));
    const double loss = 100.0 * (sentPings - replies) / sentPings;
    std::printf("ping %s across the upgrade: %d sent, %d replies, %.1f %% lost\n", what, sentPings, replies, loss);
    EXPECT_EQ(sentPings, kPings) << what;
    EXPECT_LT(loss, 10.0) << what;
    for (int seq = kPings - 3; seq <= kPings; ++seq)
      EXPECT_NE(out.find("icmp_seq=" + std::to_string(seq) + " "), std::string::npos) << what << " " << seq << "\n"
                                                                                      << out;
  }
  // The upgrade as the runtime-state module runs it: the upgrade full sync
  // fills the buffer, the old router saves, its tables go as unload takes
  // them, and the second router, loaded for the upgrade, restores and takes
  // the router port.
  void Upgrade() {
    uint32_t status = 0, len = 0;
    GnrPerformFullSyncSave(&status, &len);
    ASSERT_EQ(status, 0u);
    for (int pass = 0; pass < 2; ++pass) {
      SendConfig();
      Send("000c 0004");
    }
    GnrGetFullSyncSaveStatus(&status, &len);
    ASSERT_EQ(status, uint32_t(HXK_OK));
    Register();
    if (HasFatalFailure()) return;
    const RTM_ClientOps* ops = reg_.ops;
    EXPECT_EQ(ops->preDualLoad(reg_.handle), HXK_OK);
    void* buf = nullptr;
    uint64_t cookie = 0;
    ASSERT_EQ(ops->globalSave(reg_.handle, &buf, &len, &cookie), HXK_OK);
    const Bytes saved(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    EXPECT_EQ(ops->globalComplete(reg_.handle, 1, &cookie), HXK_OK);
    void* psBuf = nullptr;
    uint32_t psLen = 0;
    ASSERT_EQ(ops->portsetSave(reg_.handle, "dvs1", &psBuf, &psLen, &cookie), HXK_OK);
    // The old router's LIFs are held past its unload, to read their counters.
    for (int i = 0; i < 2; ++i) {
      oldLif_[i] = Lif(kLifName[i]);
      ASSERT_NE(oldLif_[i], nullptr);
      oldLif_[i]->refCount.fetch_add(1);
    }
    // Both builds share this process's tables: the router port is blocked
    // and the frames inside it let finish before the old tables go, as the
    // old build's hooks would have left the port on a host.
    ASSERT_EQ(hxk_PortCustomBlock(routerPort_, kUpgradeBlock, 0), HXK_OK);
    std::this_thread::sleep_for(100ms);
    BeforeUnload();
    GnrRtmUnsubscribe();
    FreeTables();
    isLiveUpgrade = 1;
    isLiveUpgradeFromMod = false;
    MakeTables();
    if (HasFatalFailure()) return;
    ASSERT_EQ(GnrRtmSubscribe(), HXK_OK);
    Register();
    if (HasFatalFailure()) return;
    ops = reg_.ops;
    ASSERT_EQ(ops->globalRestore(reg_.handle, saved.data(), static_cast<uint32_t>(saved.size())), HXK_OK);
    EXPECT_EQ(ops->portsetRestore(reg_.handle, "dvs1", "dvs1", 5), HXK_OK);
    EXPECT_EQ(ops->portsetComplete(reg_.handle, "dvs1", 1, &cookie), HXK_OK);
    AsVmSegments();
    AfterRestore();
    if (HasFatalFailure()) return;
    EXPECT_EQ(hxk_PortCustomUnblock(routerPort_, kUpgradeBlock, 0), HXK_OK);
  }
  // What the old build's unload takes beyond the router's tables, and what
  // the agent gives the second build's device again before the port opens.
  virtual void BeforeUnload() {}
  virtual void AfterRestore() {}
  // The control plane makes every VLAN LIF a router link, whose peers are
  // routers reached through the router port and never solicited; here the
  // VLANs are VM segments, as the device's LIFs are.
  void AsVmSegments() {
    GnrInstance* inst = Find(kBlue);
    ASSERT_NE(inst, nullptr);
    for (const char* name : kLifName) {
      GnrWriteLock(inst->lock);
      GnrLif* lif = GnrGetLifByName(Name(name).text, inst);
      if (lif != nullptr) lif->flags = (lif->flags & ~kLifLink) | kLifLocal;
      GnrWriteUnlock(inst->lock);
      ASSERT_NE(lif, nullptr) << name;
    }
  }
  uint64_t Forwarded(GnrLif* lif) { return lif->counter[kLifIpFwd]; }

  RtmRegistrar reg_;
  std::unique_ptr<NetNamespace> vm_[2];
  std::shared_ptr<hxk::net::Backend> backend_[2];
  bool up_ = false;
  hxk_Portset* ps_ = nullptr;
  std::string sw_;
  hxk_PortID routerPort_ = 0;
  GnrLif* oldLif_[2] = {};
  std::unique_ptr<Subprocess> ping_, server_, client_;
};

TEST_F(RtmLabTest, SecondBuildTakesOverWhilePingAndTcpRun) {
  // The VMs find their gateways by ARP and the router finds each VM by ARP.
  ASSERT_TRUE(Reaches(*vm_[0], kVmAddr[1])) << "vm1 does not reach vm2";
  // And by neighbour discovery over IPv6.
  ASSERT_TRUE(Reaches(*vm_[0], kVmAddr6[1], true)) << "vm1 does not reach vm2 over IPv6";

  server_ = std::make_unique<Subprocess>(vm_[1]->Exec({"python3", "-c", kStreamServer, kVmAddr[1], kStreamPort}),
                                         Within(60s));
  ASSERT_TRUE(server_->WaitForOutput("listening", 20s)) << server_->err();
  ping_ = std::make_unique<Subprocess>(
      vm_[0]->Exec({"ping", "-i", "0.05", "-c", std::to_string(kPings), "-W", "1", kVmAddr[1]}), Within(60s));
  client_ = std::make_unique<Subprocess>(vm_[0]->Exec({"python3", "-c", kStreamClient, kVmAddr[1], kStreamPort}),
                                         Within(60s));
  ASSERT_TRUE(ping_->started() && client_->started());
  std::this_thread::sleep_for(3s);

  const std::vector<std::string> before = Dumps();
  for (int i = 0; i < 2; ++i) {
    bool learnt = false;
    for (const std::string& line : ArpLines(before[3]))
      if (line.rfind(std::string(kVmAddr[i]) + " ", 0) == 0) {
        const std::string letters = line.substr(kArpLettersAt, kArpLettersLen);
        learnt = letters.find('V') != std::string::npos && letters.find('S') == std::string::npos;
      }
    EXPECT_TRUE(learnt) << kVmAddr[i] << " is a learnt neighbour\n" << before[3];
  }
  for (const char* vm : {"2001:0db8:0001:0000:0000:0000:0000:0005", "2001:0db8:0002:0000:0000:0000:0000:0007"})
    EXPECT_NE(before[4].find(vm), std::string::npos) << vm << " is a neighbour\n" << before[4];
  Upgrade();
  if (HasFatalFailure()) return;
  ExpectSameDumps(before, Dumps());

  GnrLif* lif[2] = {Lif(kLifName[0]), Lif(kLifName[1])};
  ASSERT_TRUE(lif[0] != nullptr && lif[1] != nullptr);
  ASSERT_TRUE(lif[0] != oldLif_[0] && lif[1] != oldLif_[1]);
  const uint64_t oldAt[2] = {Forwarded(oldLif_[0]), Forwarded(oldLif_[1])};
  const uint64_t newAt[2] = {Forwarded(lif[0]), Forwarded(lif[1])};

  ASSERT_TRUE(client_->Wait(30s)) << "the stream did not end";
  ASSERT_TRUE(server_->Wait(20s));
  ASSERT_TRUE(ping_->Wait(20s));
  EXPECT_EQ(client_->exit_code(), 0) << client_->err();
  EXPECT_EQ(server_->exit_code(), 0) << server_->err();
  const std::regex bytes("bytes (\\d+) ([0-9a-f]{64})");
  std::smatch sent, got;
  ASSERT_TRUE(std::regex_search(client_->out(), sent, bytes)) << client_->out() << client_->err();
  ASSERT_TRUE(std::regex_search(server_->out(), got, bytes)) << server_->out() << server_->err();
  EXPECT_EQ(got.str(0), sent.str(0)) << "every byte arrived, in order";
  std::printf("TCP stream: %s bytes\n", sent.str(1).c_str());

  ExpectPingWentOn(*ping_, "vm1 to vm2");

  // What came after the upgrade went through the second router only.
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(Forwarded(lif[i]), newAt[i] + 50) << kLifName[i];
    EXPECT_EQ(Forwarded(oldLif_[i]), oldAt[i]) << kLifName[i];
  }
  Unregister();
  EXPECT_EQ(isLiveUpgrade, 0);
}

// The same hand-over with a bridge running beside the router: "br1" joins
// VLANs 30 and 40, with vm3 and vm4 on them in one subnet, and its table
// has learnt both. The agent gives the second build's device the bridge
// again (its objects are no part of the saved state); what the bridge
// learnt is learnt anew from the traffic that goes on.
class RtmBridgeLabTest : public RtmLabTest {
 protected:
  static constexpr uint16_t kBridgedVlan[2] = {30, 40};
  static constexpr uint8_t kBridgedMac[2][6] = {{0x00, 0x50, 0x56, 0, 0, 3}, {0x00, 0x50, 0x56, 0, 0, 4}};
  static constexpr const char* kBridgedAddr[2] = {"10.0.3.3", "10.0.3.4"};
  static constexpr const char* kIperfPort = "5202";
  // Bridge command fields and the FDB record (gnr_dev_bridge.cc).
  static constexpr uint32_t kReqLifSwitchId = 64, kReqLifName = 192, kReqLifType = 352, kReqLifId = 356;
  static constexpr uint32_t kFdbRecLen = 20, kFdbIdleAt = 12;

  void LoadModules() override {
    RtmLabTest::LoadModules();
    for (const char* m : {"oznt-swsec", "oznt-bfd"}) Load(m);
    std::string why;
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
    Load("ozn_gnl2");
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!Have("iperf3")) GTEST_SKIP() << "iperf3 not found";
    std::string why;
    for (int i = 0; i < 2; ++i) {
      bvm_[i] = NetNamespace::Create(i == 0 ? "ulv3" : "ulv4", &why);
      if (bvm_[i] == nullptr) GTEST_SKIP() << why;
      std::array<uint8_t, 6> mac;
      std::memcpy(mac.data(), kBridgedMac[i], 6);
      bBackend_[i] = hxk::net::TapPort::Open("eth0", bvm_[i]->name(), &why, &mac);
      ASSERT_NE(bBackend_[i], nullptr) << why;
    }
    RtmLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      AttachBridgedVm(i);
      if (HasFatalFailure()) return;
    }
    host().drainEvents();
    ASSERT_EQ(BridgeInit(), HXK_OK);
    bridged_ = true;
    MakeBridge();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      const NetNamespace& ns = *bvm_[i];
      ASSERT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
      ASSERT_TRUE(ns.Ip({"link", "set", "eth0", "up"}));
      ASSERT_TRUE(ns.Ip({"addr", "add", std::string(kBridgedAddr[i]) + "/24", "dev", "eth0"}));
    }
  }
  void TearDown() override {
    for (Subprocess* p : {bPing_.get(), iperfServer_.get(), iperfClient_.get()})
      if (p != nullptr && p->running()) p->Kill();
    if (bridged_) BridgeCleanup();
    bridged_ = false;
    RtmLabTest::TearDown();
    for (auto& ns : bvm_) ns.reset();
  }
  void AttachBridgedVm(int i) {
    hxk::net::PortOptions vm;
    vm.name = i == 0 ? "vm3" : "vm4";
    std::memcpy(vm.mac.data(), kBridgedMac[i], 6);
    vm.backend = bBackend_[i];
    vm.vlanOffload = true;
    vm.hasFrp = true;
    vm.frp = hxk::net::GuestReceiveFilter(vm.mac);
    vm.gnsPortId = std::string("zv-") + vm.name;
    const hxk_PortID port = hxk::net::Switch::Get().ConnectPort(ps_, vm);
    uint8_t vlan[8] = {};
    std::memcpy(&vlan[2], &kBridgedVlan[i], 2);
    ASSERT_EQ(hxk_GNSPortDataSet(port, "com.talvor.vswitch.port.vlan", vlan, sizeof vlan, HXK_GNS_PROP_POLICY),
              HXK_OK);
  }
  // The bridge and its two VLAN LIFs, as the agent writes them through the
  // device. No overlay network here: the bridge is let bridge as once its
  // overlay LIF holds one.
  void MakeBridge() {
    ASSERT_EQ(Command(52, Request("br1").U32(64, 7)).status, HXK_OK);
    for (int i = 0; i < 2; ++i) {
      const std::string name = "bl" + std::to_string(kBridgedVlan[i]);
      const Request lif = Request("br1")
                            .Text(kReqLifSwitchId, sw_)
                            .Text(kReqLifName, name)
                            .U32(kReqLifType, kLifTypeVlan)
                            .U32(kReqLifId, kBridgedVlan[i]);
      ASSERT_EQ(Command(56, lif).status, HXK_OK) << name;
    }
    BridgeInstance* inst = BridgeGetInstanceByName("br1", kBridgeByName);
    ASSERT_NE(inst, nullptr);
    inst->flags.fetch_or(kBridgeOverlayReady);
    BridgeUnrefInstance(inst);
  }
  void BeforeUnload() override {
    BridgeCleanup();
    bridged_ = false;
  }
  void AfterRestore() override {
    ASSERT_EQ(BridgeInit(), HXK_OK);
    bridged_ = true;
    MakeBridge();
  }
  // The bridge's LIF records and its FDB records without their idle
  // seconds, sorted: the order follows the table's hash.
  std::string BridgeLifs() {
    const DevReply r = Command(58, Request("br1"), 4 * sizeof(GnrLifRecord));
    EXPECT_EQ(r.status, HXK_OK);
    EXPECT_EQ(r.produced, 2 * sizeof(GnrLifRecord));
    return std::string(r.out.begin(), r.out.begin() + r.produced);
  }
  std::vector<std::string> Fdb() {
    Request all("br1");
    const DevReply r = Command(64, all, 256 * kFdbRecLen);
    EXPECT_EQ(r.status, HXK_OK);
    std::vector<std::string> out;
    for (uint32_t at = 0; at + kFdbRecLen <= r.produced; at += kFdbRecLen) {
      std::string rec(r.out.begin() + at, r.out.begin() + at + kFdbRecLen);
      rec.replace(kFdbIdleAt, 4, 4, '\0');
      out.push_back(rec);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool Holds(const std::vector<std::string>& fdb, const uint8_t* mac) {
    return std::any_of(fdb.begin(), fdb.end(),
                       [&](const std::string& r) { return std::memcmp(r.data(), mac, 6) == 0; });
  }

  std::unique_ptr<NetNamespace> bvm_[2];
  std::shared_ptr<hxk::net::Backend> bBackend_[2];
  bool bridged_ = false;
  std::unique_ptr<Subprocess> bPing_, iperfServer_, iperfClient_;
};

TEST_F(RtmBridgeLabTest, SecondBuildTakesOverTheRouterAndTheBridgeWhileTrafficRuns) {
  // Routed: vm1 and vm2 and the router find each other by ARP; bridged: vm3
  // and vm4 find each other by ARP through the bridge.
  ASSERT_TRUE(Reaches(*vm_[0], kVmAddr[1])) << "vm1 does not reach vm2";
  ASSERT_TRUE(Reaches(*bvm_[0], kBridgedAddr[1])) << "vm3 does not reach vm4 across the bridge";

  iperfServer_ = std::make_unique<Subprocess>(
      vm_[1]->Exec({"iperf3", "-s", "-1", "-B", kVmAddr[1], "-p", kIperfPort}), Within(60s));
  bool listening = false;
  for (int i = 0; i < 50 && !listening; ++i) {
    listening = RunProcess(vm_[1]->Exec({"sh", "-c", std::string("ss -ltn | grep -q ':") + kIperfPort + " '"}))
                    .ok();
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening) << iperfServer_->err();
  ping_ = std::make_unique<Subprocess>(
      vm_[0]->Exec({"ping", "-i", "0.05", "-c", std::to_string(kPings), "-W", "1", kVmAddr[1]}), Within(60s));
  bPing_ = std::make_unique<Subprocess>(
      bvm_[0]->Exec({"ping", "-i", "0.05", "-c", std::to_string(kPings), "-W", "1", kBridgedAddr[1]}), Within(60s));
  iperfClient_ = std::make_unique<Subprocess>(
      vm_[0]->Exec({"iperf3", "-c", kVmAddr[1], "-p", kIperfPort, "-t", "8", "--connect-timeout", "5000"}),
      Within(60s));
  ASSERT_TRUE(ping_->started() && bPing_->started() && iperfClient_->started());
  std::this_thread::sleep_for(3s);

  const std::vector<std::string> before = Dumps();
  const std::string lifsBefore = BridgeLifs();
  const std::vector<std::string> fdbBefore = Fdb();
  for (const auto* mac : kBridgedMac) EXPECT_TRUE(Holds(fdbBefore, mac)) << "the bridge learnt both VMs";
  Upgrade();
  if (HasFatalFailure()) return;
  ExpectSameDumps(before, Dumps());
  EXPECT_EQ(BridgeLifs(), lifsBefore) << "bridge LIFs";
  // Learnt entries go with the old build and come back as the VMs' frames
  // cross again: the same MACs, VLANs, ports and flags.
  std::vector<std::string> fdbAfter;
  for (int i = 0; i < 50 && (fdbAfter = Fdb()) != fdbBefore; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fdbAfter, fdbBefore) << "bridge FDB";

  ASSERT_TRUE(iperfClient_->Wait(30s)) << "the stream did not end";
  ASSERT_TRUE(iperfServer_->Wait(20s));
  ASSERT_TRUE(ping_->Wait(20s) && bPing_->Wait(20s));
  EXPECT_EQ(iperfClient_->exit_code(), 0) << iperfClient_->out() << iperfClient_->err();
  EXPECT_EQ(iperfServer_->exit_code(), 0) << iperfServer_->out() << iperfServer_->err();
  // The client's closing lines: what it sent and what vm2 received.
  const std::string& out = iperfClient_->out();
  const size_t summary = out.rfind("- - -");
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_NE(out.find("receiver", summary), std::string::npos) << out;
  std::printf("iperf3 across the upgrade:\n%s", out.substr(summary).c_str());
  ExpectPingWentOn(*ping_, "vm1 to vm2 (routed)");
  ExpectPingWentOn(*bPing_, "vm3 to vm4 (bridged)");
  Unregister();
}

}  // namespace
}  // namespace gnrbtest
