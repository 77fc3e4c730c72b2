// vm1's vNIC moved live from hostA to hostB: two host programs, each with
// the switch and the firewall module, their uplinks on one bridge in "wire",
// which also holds vm2's address. vm1's filter passes TCP 5201 from vm2 and
// drops the rest; an iperf3 flow from vm2 runs across the move, and a
// filter's export on the host it moved to is the export it left with. With
// the gateway lab's rules, an FTP session asks for its data port before the
// move and opens it after; a persistent balanced client keeps its member.
// Needs root, /dev/net/tun, iperf3, tshark, ethtool, ss, curl and (for FTP)
// python3's pyftpdlib; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxkuser/hxku.h"
#include "lumo_device.h"
#include "lumofw/lumofw.h"
#include "platform/hxktest/admin_client.h"
#include "tests/lumofw_alg_lab/alg_lab_support.h"
#include "tests/lumofw_lab/lab_fixture.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/engine_support.h"
#include "datapath/qev/modules/lumo/lumo_pf/tests/lb_support.h"
#include "datapath/qev/modules/lumo/tests/lumo_engine_client.h"

namespace {

using namespace std::chrono_literals;
using namespace LumoFirewall;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessOptions;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

constexpr char kVm1[] = "10.212.0.1", kVm2[] = "10.212.0.2";
constexpr char kVm1Mac[] = "02:00:00:12:00:01";
constexpr char kVmUuid[] = "42 1f 3a 01 02 03 04 05-06 07 08 09 0a 0b 0c 12";
constexpr char kVmWord[] = "421f3a0102030405060708090a0b0c12";  // the same, one word
constexpr char kIperfPort[] = "5201";
constexpr size_t kValtryHeader = 108;
constexpr uint32_t kValtryLength = 5, kValtrySave = 6;
constexpr unsigned long kTcpSyn = 0x002, kTcpRst = 0x004;

// An FTP client that asks for a passive data port, says which, and opens
// it and fetches the file only once told to go on.
constexpr char kFtpClient[] = R"(
import ftplib, socket, sys
f = ftplib.FTP()
f.connect(sys.argv[1], 21, timeout=10)
f.login()
f.voidcmd('TYPE I')
host, port = ftplib.parse227(f.sendcmd('PASV'))
print('pasv', port, flush=True)
sys.stdin.readline()
d = socket.create_connection((host, port), timeout=10)
f.putcmd('RETR hello.txt')
print('reply', f.getresp(), flush=True)
data = b''
while True:
    chunk = d.recv(4096)
    if not chunk:
        break
    data += chunk
d.close()
print('got', data.decode(), flush=True)
print('done', f.getresp(), flush=True)
)";
constexpr char kFileText[] = "across the move";
// A port of vm2's that no gateway announced, with a listener behind it.
constexpr char kUnannounced[] = "5999";
constexpr char kListen[] = "import socket, sys\ns = socket.create_server((sys.argv[1], int(sys.argv[2])))\n"
                           "print('listening', flush=True)\nwhile True: s.accept()[0].close()\n";
constexpr char kProbe[] = "import socket, sys\ntry:\n socket.create_connection((sys.argv[1], int(sys.argv[2])), "
                          "timeout=2)\n print('open')\nexcept socket.timeout:\n print('dropped')\n"
                          "except OSError as e:\n print('refused', e)\n";

// HXK_ROOT names the host the library's devices are reached on.
class AtHost {
 public:
  explicit AtHost(const std::string& root) { ::setenv("HXK_ROOT", root.c_str(), 1); }
  ~AtHost() { ::unsetenv("HXK_ROOT"); }
};

struct LabHost {
  std::string name, root;
  std::unique_ptr<NetNamespace> ns;
  std::unique_ptr<Subprocess> process;
  std::string Ask(const std::string& request) {
    hxk::test::AdminClient c(root + "/host.sock");
    if (!c.connected()) return "not connected";
    c.SetTimeout(60s);
    return c.Ask(request);
  }
};

// The first bytes where two exports differ, "offset: a/b" each.
std::string Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::string out;
  int shown = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()) && shown < 24; ++i) {
    if (a[i] == b[i]) continue;
    char text[32];
    std::snprintf(text, sizeof text, " %zu: %02x/%02x", i, a[i], b[i]);
    out += text;
    ++shown;
  }
  return out;
}

// Waits for the next wall-clock second to begin; that second.
// The hosts read the wall clock as CLOCK_REALTIME; std::time may read a
// coarse clock that lags it by several milliseconds past a second's turn.
time_t WallSecond() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

time_t WallSecondBegun() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000L - now.tv_nsec) + 5ms);
  return WallSecond();
}

bool Sh(const std::vector<std::string>& argv, std::string* why) {
  ProcessResult r = RunProcess(argv);
  if (!r.ok()) *why = argv[0] + ": " + r.Describe();
  return r.ok();
}

class DfwMigrationLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and taps";
    for (const char* p : {"iperf3", "tshark", "ethtool"})
      if (!ozn::testing::Have(p)) GTEST_SKIP() << p << " not found";
    std::string why;
    if (!(wire_ = NetNamespace::Create("mgw", &why)) || !(vm1_ = NetNamespace::Create("mgv", &why)))
      GTEST_SKIP() << why;
    ASSERT_TRUE(Sh({"ip", "-n", wire_->name(), "link", "add", "br0", "type", "bridge"}, &why)) << why;
    ASSERT_TRUE(wire_->Ip({"link", "set", "br0", "up"}));
    ASSERT_TRUE(wire_->Ip({"addr", "add", std::string(kVm2) + "/24", "dev", "br0"}));
    // vm1's eth0 outlives the host program that has it open, as a VM's
    // interface outlives its host's port.
    ASSERT_TRUE(vm1_->Ip({"tuntap", "add", "dev", "eth0", "mode", "tap"}));
    ASSERT_TRUE(vm1_->Ip({"link", "set", "eth0", "address", kVm1Mac, "up"}));
    ASSERT_TRUE(vm1_->Ip({"addr", "add", std::string(kVm1) + "/24", "dev", "eth0"}));
    for (const NetNamespace* ns : {wire_.get(), vm1_.get()})
      RunProcess(ns->Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}));
    RunProcess(vm1_->Exec({"ethtool", "-K", "eth0", "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
    hosts_[0].name = "hostA";
    hosts_[1].name = "hostB";
    for (LabHost& h : hosts_) h.root = dir_.file(h.name);
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartHost(hosts_[i], hosts_[1 - i]));
  }

  void TearDown() override {
    for (LabHost& h : hosts_) {
      if (!h.process || !h.process->running()) continue;
      h.process->Kill(SIGTERM);
      EXPECT_TRUE(h.process->Wait(60s)) << h.name << " did not stop";
      EXPECT_EQ(h.process->exit_code(), 0) << h.name << ":\n" << h.process->out();
    }
  }

  // The host in its own namespace, its uplink a veth into the bridge, the
  // other host its migration peer, and vm1's vNIC in its firewall's
  // include table.
  void StartHost(LabHost& h, const LabHost& peer) {
    std::string why;
    ASSERT_TRUE(h.ns = NetNamespace::Create(h.name == "hostA" ? "mga" : "mgb", &why)) << why;
    const std::string ul = "ul" + h.name.substr(4);
    ASSERT_TRUE(Sh({"ip", "-n", wire_->name(), "link", "add", ul, "type", "veth", "peer", "name", "uplink0", "netns",
                    h.ns->name()},
                   &why))
        << why;
    ASSERT_TRUE(wire_->Ip({"link", "set", ul, "master", "br0", "up"}));
    ASSERT_TRUE(h.ns->Ip({"link", "set", "uplink0", "up"}));
    for (auto [ns, dev] : {std::pair{h.ns.get(), "uplink0"}, std::pair{wire_.get(), ul.c_str()}})
      RunProcess(ns->Exec({"ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
    const std::string yaml = dir_.file(h.name + ".yaml");
    ozn::testing::WriteFile(
        yaml, "name: " + h.name + "\nroot: " + h.root + "\npcpus: 4\nmodulePath: [" + HXK_MODULE_DIR +
                  "]\nmodules: [oznt-core, oznt-traceflow, oznt-fc, ozn-vswitch, ozn-lumo]\n"
                  "migrationPeers:\n  - {name: " + peer.name + ", socket: " + peer.root + "/host.sock}\n"
                  "portsets:\n  - name: vs0\n    gnsId: gns-mig\n    ports:\n"
                  "      - {name: uplink0, uplink: true, backend: packet, zvPort: zv-up, vlanOffload: true}\n");
    ProcessOptions po;
    po.merge_stderr = true;
    h.process = std::make_unique<Subprocess>(h.ns->Exec({HXKHOST_PATH, "--config", yaml}), po);
    ASSERT_TRUE(h.process->WaitForOutput("hxkhost ready", 60s)) << h.process->out();
    // The switch's team policies use the uplink it is told of.
    std::string names(4 + 81, '\0');
    names[0] = 1;
    names.replace(4, 7, "uplink0");
    std::string hex = "0x";
    for (unsigned char c : names) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    ASSERT_EQ(h.Ask("property set vs0 com.talvor.common.uplinkPorts " + hex).rfind("ok", 0), 0u);
    std::vector<uint8_t> agent(48, 0);
    std::memcpy(agent.data(), lumofw_lab::kAgent, std::strlen(lumofw_lab::kAgent));
    AtHost at(h.root);
    ASSERT_EQ(FW_AddRemoveFilter(agent.data(), 0, 0, (std::string(kVmUuid) + ".000").c_str(), 1), 0u) << h.name;
  }

  // The rule library on the host's firewall device, and vm1's filter.
  struct Library {
    explicit Library(const LabHost& h) : at(h.root), handle(CLumoFWLibHandle::GetInstance()) {
      handle->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
      std::strcpy(port.identifier, lumofw_lab::kFilter);
      std::strcpy(port.agent, lumofw_lab::kAgent);
      marrow_port_set(&port, MARROW_PORT_FILTER, 0);
    }
    fwlibhandle_* h() { return handle.get(); }
    AtHost at;
    std::unique_ptr<CLumoFWLibHandle> handle;
    marrow_port_ port{};
  };

  // S holds vm2; TCP 5201 from S passes into vm1, the rest is dropped.
  void LoadRules(const LabHost& h) {
    Library lib(h);
    FWAddress_ member = lumofw_lab::Ipv4Record(kVm2);
    ASSERT_EQ(FW_CreateAddrSet(lib.h(), &lib.port, nullptr, 1, 1, &member, AddrSetName(lumofw_lab::kSet)),
              FW_STATUS_OK);
    ASSERT_EQ(FW_SetRootRuleSet(lib.h(), &lib.port, nullptr, RuleSetName(lumofw_lab::kRuleSet), FWRuleSetID_t{}),
              FW_STATUS_OK);
    const std::vector<FWRule_> rules = {lumofw_lab::Record(1, 6, uint16_t(std::atoi(kIperfPort)), FW_ACTION_ACCEPT),
                                        lumofw_lab::Record(2, -1, 0, FW_ACTION_DROP)};
    ASSERT_EQ(FW_CreateRuleSet(lib.h(), &lib.port, nullptr, RuleSetName(lumofw_lab::kRuleSet), FWRuleSetID_t{},
                               uint32_t(rules.size()), rules.data()),
              FW_STATUS_OK);
  }
  // The gateway lab's rules through the engine's commands: vm1's
  // connections to FTP's control port and the data connections its gateway
  // announced are kept, the rest dropped.
  static void LoadGatewayRules(const LabHost& h) {
    AtHost at(h.root);
    const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd, 0);
    const int st = lumo::testing::CommitRulesVia(
        [fd](uint32_t cmd, void* addr) { return int(lumo::testing::LumoEngineCommand(fd, lumofw_lab::kFilter, cmd, addr)); },
        nullptr, lumo::testing::AlgLabRules());
    hxku_close(fd);
    ASSERT_EQ(st, 0);
  }

  // The rules of vm1's filter on the host (-1 when it has no such set).
  static long RuleCount(const LabHost& h) {
    Library lib(h);
    FWRuleSetInfo_t info{};
    if (FW_GetRuleSetInfo(lib.h(), &lib.port, nullptr, RuleSetName(lumofw_lab::kRuleSet), &info) != FW_STATUS_OK)
      return -1;
    return long(info.count);
  }
  // The most bytes into vm1 that one of the filter's TCP 5201 connections
  // counted so far.
  static uint64_t FlowBytes(const LabHost& h) {
    Library lib(h);
    constexpr unsigned kRoom = 16;
    std::vector<lumo::LumoFlowRecord> records(kRoom);
    unsigned returned = 0;
    if (FW_GetConnectionStat(lib.h(), &lib.port, nullptr, kRoom, 0, records.data(), &returned) != FW_STATUS_OK)
      return 0;
    uint64_t most = 0;
    for (unsigned i = 0; i < returned && i < kRoom; ++i) {
      const lumo::LumoFlowRecord& r = records[i];
      if (r.af == lumo::PF_AF_INET && r.proto == 6 && ntohs(r.u.v4.p.dport) == std::atoi(kIperfPort))
        most = std::max(most, r.bytes[0]);
    }
    return most;
  }

  // vm1's filter's saved state as its host's firewall device hands it out
  // (empty when it cannot).
  static std::vector<uint8_t> Export(const LabHost& h) {
    AtHost at(h.root);
    const int fd = hxku_open("/dev/ozn-lumo", 0);
    if (fd < 0) return {};
    auto ask = [&](uint32_t sub, std::vector<uint8_t>* req) {
      std::memcpy(req->data(), lumofw_lab::kFilter, std::strlen(lumofw_lab::kFilter));
      std::memcpy(req->data() + 100, &sub, 4);
      const uint32_t room = uint32_t(req->size() - kValtryHeader);
      std::memcpy(req->data() + 104, &room, 4);
      lumo::LumoIoctlRecord rec{lumo::LUMO_IOCTL_VALTRY, 0xffffffffu, uint32_t(req->size()),
                                reinterpret_cast<uintptr_t>(req->data())};
      return hxku_ioctl(fd, lumo::LUMO_IOCTL_VALTRY, &rec) == 0;
    };
    std::vector<uint8_t> req(kValtryHeader, 0), out;
    uint32_t length = 0;
    if (ask(kValtryLength, &req)) std::memcpy(&length, req.data() + 104, 4);
    if (length != 0) {
      req.assign(kValtryHeader + length, 0);
      if (ask(kValtrySave, &req)) {
        std::memcpy(&length, req.data() + 104, 4);
        out.assign(req.begin() + kValtryHeader, req.begin() + kValtryHeader + length);
      }
    }
    hxku_close(fd);
    return out;
  }

  std::string ConnectVm1(LabHost& h, const std::string& zvPort = "zv-1") {
    return h.Ask("vnic connect vs0 vm1.eth0 backend=tap ifname=eth0 netns=" + vm1_->name() + " mac=" + kVm1Mac +
                 " vm=" + kVmWord + " index=0 zvPort=" + zvPort + " vifId=vif-vm1 vlanOffload=true");
  }
  bool On(LabHost& h) { return h.Ask("dump").find("port=vm1.eth0 ") != std::string::npos; }

  ozn::testing::TempDir dir_{"dfw-migration-lab"};
  std::unique_ptr<NetNamespace> wire_, vm1_;
  LabHost hosts_[2];
};

TEST_F(DfwMigrationLabTest, StatefulIperfFlowGoesOnAcrossTheMoveAndTheExportArrivesUnchanged) {
  LabHost& a = hosts_[0];
  LabHost& b = hosts_[1];
  ASSERT_EQ(ConnectVm1(a).rfind("ok 0x", 0), 0u);
  ASSERT_NO_FATAL_FAILURE(LoadRules(a));
  // The rules hold: what they do not pass stays out.
  ProcessResult ping = RunProcess(wire_->Exec({"ping", "-c", "2", "-W", "1", "-i", "0.2", kVm1}));
  EXPECT_FALSE(ping.ok()) << "the filter let an echo request in: " << ping.Describe();

  ProcessOptions po;
  po.merge_stderr = true;
  // Every SYN and RST of the flow's two connections, by their TCP flags.
  Subprocess capture(wire_->Exec({"tshark", "-n", "-l", "-i", "br0", "-a", "duration:60", "-f",
                                  std::string("tcp port ") + kIperfPort, "-Y",
                                  "tcp.flags.syn == 1 || tcp.flags.reset == 1", "-T", "fields", "-e", "tcp.flags"}),
                     po);
  ASSERT_TRUE(capture.WaitForOutput("Capture started", 30s)) << capture.out();
  Subprocess server(vm1_->Exec({"iperf3", "-s", "-1", "-p", kIperfPort, "-B", kVm1}), po);
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] { return !RunProcess(vm1_->Exec({"ss", "-Hltn", "sport", "= :5201"})).out.empty(); }, 20s, 20ms));
  Subprocess client(wire_->Exec({"iperf3", "-c", kVm1, "-p", kIperfPort, "-B", kVm2, "-t", "12", "-i", "1", "-b",
                                 "20M", "--connect-timeout", "5000", "--forceflush"}),
                    po);
  // A few seconds of the flow through hostA first.
  ASSERT_TRUE(client.WaitForOutput("3.00-4.00", 20s)) << client.out();

  const uint64_t before = FlowBytes(a);
  EXPECT_GT(before, 1u << 20) << "the flow is not one of hostA's connections";
  const std::string moved = a.Ask("vnic migrate vm1.eth0 hostB vs0");
  ASSERT_EQ(moved.rfind("ok 0x", 0), 0u) << moved << "\nhostA:\n" << a.process->out() << "\nhostB:\n"
                                         << b.process->out();
  EXPECT_FALSE(On(a));
  EXPECT_TRUE(On(b));
  // The rules came along, and the connection with its count of bytes.
  EXPECT_EQ(RuleCount(b), 2);
  EXPECT_GE(FlowBytes(b), before);
  ping = RunProcess(wire_->Exec({"ping", "-c", "2", "-W", "1", "-i", "0.2", kVm1}));
  EXPECT_FALSE(ping.ok()) << "hostB's filter let an echo request in: " << ping.Describe();

  ASSERT_TRUE(client.Wait(60s)) << client.out();
  EXPECT_EQ(client.exit_code(), 0) << client.out();
  EXPECT_EQ(client.out().find("error"), std::string::npos) << client.out();
  EXPECT_NE(client.out().find("iperf Done"), std::string::npos) << client.out();
  // Its last seconds ran through hostB.
  EXPECT_NE(client.out().find("11.00-12.00"), std::string::npos) << client.out();
  EXPECT_EQ(client.out().find("11.00-12.00 sec  0.00 Bytes"), std::string::npos) << client.out();
  ASSERT_TRUE(server.Wait(30s)) << server.out();
  capture.Kill(SIGINT);
  ASSERT_TRUE(capture.Wait(30s));
  int syns = 0, resets = 0;
  std::istringstream lines(capture.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0x", 0) != 0) continue;
    const unsigned long flags = std::stoul(line, nullptr, 16);
    syns += (flags & kTcpSyn) != 0;
    resets += (flags & kTcpRst) != 0;
  }
  EXPECT_GE(syns, 2) << "the capture missed the flow:\n" << capture.out();
  EXPECT_EQ(resets, 0) << capture.out();

  // Quiet now: the state hostA hands over is what hostB then hands out.
  // Exports carry whole wall-clock seconds (an expiry no later than the
  // export), so the two are compared when they fall in one second. Each
  // host keeps its states in seconds of its own timer, which turn at
  // another moment than the wall clock's, so a pair can still straddle one
  // of them and differ by a second: such a pair is taken again, while a
  // change the move makes shows in every pair.
  const std::string back = b.Ask("vnic migrate vm1.eth0 hostA vs0");
  ASSERT_EQ(back.rfind("ok 0x", 0), 0u) << back;
  std::vector<uint8_t> first, second;
  bool oneSecond = false;
  for (int attempt = 0; attempt < 4 && !(oneSecond && second == first); ++attempt) {
    if (attempt) {
      ASSERT_EQ(b.Ask("vnic migrate vm1.eth0 hostA vs0").rfind("ok 0x", 0), 0u);
    }
    const time_t start = WallSecondBegun();
    first = Export(a);
    ASSERT_FALSE(first.empty()) << a.process->out();
    ASSERT_EQ(a.Ask("vnic migrate vm1.eth0 hostB vs0").rfind("ok 0x", 0), 0u);
    second = Export(b);
    oneSecond = WallSecond() == start;
  }
  ASSERT_TRUE(oneSecond) << "no export and move within one second";
  EXPECT_EQ(second.size(), first.size());
  EXPECT_TRUE(second == first) << "the export changed on the way: " << Differences(first, second);
}

// vm1 asks wire's FTP server for a passive data port on hostA and opens
// it on hostB: the gateway's announcement moved with the control
// connection, which goes on to its transfer's end.
TEST_F(DfwMigrationLabTest, FtpDataPortAnnouncedBeforeTheMoveOpensAfterIt) {
  if (!RunProcess({"/usr/bin/python3", "-c", "import pyftpdlib"}).ok()) GTEST_SKIP() << "pyftpdlib not found";
  LabHost& a = hosts_[0];
  LabHost& b = hosts_[1];
  ASSERT_EQ(ConnectVm1(a).rfind("ok 0x", 0), 0u);
  ASSERT_NO_FATAL_FAILURE(LoadGatewayRules(a));
  ozn::testing::TempDir files("dfw-migration-ftp");
  ozn::testing::WriteFile(files.file("hello.txt"), kFileText);
  ProcessOptions po;
  po.merge_stderr = true;
  Subprocess server(wire_->Exec({"/usr/bin/python3", "-m", "pyftpdlib", "-i", kVm2, "-p", "21", "-d", files.path(),
                                 "-r", "50000-50050"}),
                    po);
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] { return !RunProcess(wire_->Exec({"ss", "-Hltn", "sport", "= :21"})).out.empty(); }, 20s, 20ms));
  Subprocess client(vm1_->Exec({"/usr/bin/python3", "-c", kFtpClient, kVm2}), po);
  ASSERT_TRUE(client.WaitForOutput("pasv ", 30s)) << client.out() << server.out();

  const std::string moved = a.Ask("vnic migrate vm1.eth0 hostB vs0");
  ASSERT_EQ(moved.rfind("ok 0x", 0), 0u) << moved;
  ASSERT_TRUE(On(b));
  client.Write("go\n");
  ASSERT_TRUE(client.Wait(60s)) << client.out();
  EXPECT_EQ(client.exit_code(), 0) << client.out() << server.out();
  EXPECT_NE(client.out().find(std::string("got ") + kFileText), std::string::npos) << client.out();
  EXPECT_NE(client.out().find("done 226"), std::string::npos) << client.out();
  // hostB holds the rules too: what no gateway announced stays out.
  Subprocess other(wire_->Exec({"/usr/bin/python3", "-c", kListen, kVm2, kUnannounced}), po);
  ASSERT_TRUE(other.WaitForOutput("listening", 20s)) << other.out();
  const std::string probe = RunProcess(vm1_->Exec({"/usr/bin/python3", "-c", kProbe, kVm2, kUnannounced})).out;
  EXPECT_EQ(probe, "dropped\n");
  other.Kill(SIGTERM);
  server.Kill(SIGTERM);
  server.Wait(10s);
}

// The balancer's source-IP persistence moves with vm1: a persistent
// virtual server over vm2 and vm3 (an HTTP server each, answering with its
// name) on vm1's logical port on both hosts, their pools in opposite
// orders: hostB, picking afresh, would give vm3 first, not the vm2 that
// vm1's vNIC is held to.
// vm1 reaches the virtual address through wire's gateway address.
TEST_F(DfwMigrationLabTest, PersistedBalancerClientKeepsItsMemberOnTheOtherHost) {
  for (const char* p : {"curl", "ss"})
    if (!ozn::testing::Have(p)) GTEST_SKIP() << p << " not found";
  using lumo::testing::LbUuid;
  const lumo::l4lb_uuid lbs = LbUuid(1, 1), vs = LbUuid(2, 1), pool = LbUuid(3, 1), lsp = LbUuid(9, 1);
  constexpr char kVip[] = "10.212.100.2", kGateway[] = "10.212.0.254", kMemberPort[] = "8080";
  std::string why;
  std::unique_ptr<NetNamespace> vm3 = NetNamespace::Create("mg3", &why);
  ASSERT_TRUE(vm3) << why;
  ASSERT_TRUE(wire_->Ip({"link", "add", "v3", "type", "veth", "peer", "name", "eth0", "netns", vm3->name()}));
  ASSERT_TRUE(wire_->Ip({"link", "set", "v3", "master", "br0", "up"}));
  ASSERT_TRUE(vm3->Ip({"addr", "add", "10.212.0.3/24", "dev", "eth0"}));
  ASSERT_TRUE(vm3->Ip({"link", "set", "eth0", "up"}));
  for (auto [ns, dev] : {std::pair{wire_.get(), "v3"}, std::pair{vm3.get(), "eth0"}})
    RunProcess(ns->Exec({"ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
  ASSERT_TRUE(wire_->Ip({"addr", "add", std::string(kGateway) + "/24", "dev", "br0"}));
  for (const char* key : {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.send_redirects=0",
                          "net.ipv4.conf.default.send_redirects=0", "net.ipv4.conf.br0.send_redirects=0"})
    RunProcess(wire_->Exec({"sysctl", "-q", "-w", key}));
  ASSERT_TRUE(vm1_->Ip({"route", "add", "10.212.100.0/24", "via", kGateway}));

  struct Member {
    const char* name;
    const char* addr;
    const NetNamespace* ns;
  } members[] = {{"vm2", kVm2, wire_.get()}, {"vm3", "10.212.0.3", vm3.get()}};
  std::vector<std::unique_ptr<Subprocess>> servers;
  for (const Member& m : members) {
    const std::string dir = dir_.file(m.name);
    std::filesystem::create_directories(dir);
    ozn::testing::WriteFile(dir + "/who", m.name);
    servers.push_back(std::make_unique<Subprocess>(
        m.ns->Exec({"/usr/bin/python3", "-m", "http.server", kMemberPort, "--bind", m.addr, "--directory", dir})));
    ASSERT_TRUE(ozn::testing::Eventually(
        [&] { return !RunProcess(m.ns->Exec({"ss", "-Hltn", "src", std::string(m.addr) + ":" + kMemberPort})).out.empty(); },
        20s, 20ms));
  }
  // The service on both hosts before vm1's port comes, hostB's pool the
  // other way round.
  for (int i = 0; i < 2; ++i) {
    std::vector<lumo::testing::LbMember> pms{{members[i].addr, 8080}, {members[1 - i].addr, 8080}};
    lumo::testing::LbMsg msg;
    msg.Lbs(lbs, 1, {lsp}).Pool(pool, {lbs}, pms).Vs({.uuid = vs, .lbs = lbs, .pool = pool, .addr = kVip, .port = 80,
                                                     .persist = 300});
    AtHost at(hosts_[i].root);
    const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t>& b = msg.bytes();
    lumo::LumoIoctlRecord rec{lumo::LUMO_IOCTL_LB_CONFIG_UPDATE, 0xffffffffu, uint32_t(b.size()),
                              reinterpret_cast<uintptr_t>(b.data())};
    EXPECT_EQ(hxku_ioctl(fd, lumo::LUMO_IOCTL_LB_CONFIG_UPDATE, &rec), 0) << hosts_[i].name;
    hxku_close(fd);
  }
  LabHost& a = hosts_[0];
  ASSERT_EQ(ConnectVm1(a, lumo::testing::LbUuidText(lsp)).rfind("ok 0x", 0), 0u);
  {
    AtHost at(a.root);
    const int fd = hxku_open("/dev/ozn-lumo", O_RDWR);
    ASSERT_GE(fd, 0);
    const int st = lumo::testing::CommitRulesVia(
        [fd](uint32_t cmd, void* addr) { return int(lumo::testing::LumoEngineCommand(fd, lumofw_lab::kFilter, cmd, addr)); },
        nullptr, {lumo::testing::MakeRule({.id = 1, .keep_state = 1})});
    hxku_close(fd);
    ASSERT_EQ(st, 0);
  }
  auto who = [&] {
    ProcessResult r = RunProcess(vm1_->Exec({"curl", "-sS", "--max-time", "5", std::string("http://") + kVip + "/who"}),
                                 {.timeout = 20s});
    return r.ok() ? r.out : "curl: " + r.Describe();
  };
  // Every connection of vm1's vNIC to the persistent address goes to
  // hostA's first pick.
  const std::string held = who();
  ASSERT_EQ(held, "vm2") << "hostA's first pick";
  EXPECT_EQ(who(), held);

  const std::string moved = a.Ask("vnic migrate vm1.eth0 hostB vs0");
  ASSERT_EQ(moved.rfind("ok 0x", 0), 0u) << moved;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(who(), held) << "connection " << i << " on hostB";
}

}  // namespace
