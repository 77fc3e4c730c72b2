// Real Linux traffic through a vNIC filter. Two namespaces play vm1 and
// vm2, each behind a tap that is a port of one portset; vm1's port is
// configured for the firewall agent, so the module's filter sits on both
// of its paths. The rules come from the rule tool, another process reaching
// the host's device. Needs root, /dev/net/tun, iperf3, curl, python3, ping,
// ethtool and tshark; skipped otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "common/testing/files.h"
#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "pktfil/lumo_pktfil.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;

constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";

// `server` listening on a TCP port.
void WaitListening(const NetNamespace& server, uint16_t port) {
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] {
        ProcessResult r = RunProcess(server.Exec({"ss", "-Hltn", "sport", "= :" + std::to_string(port)}));
        return r.ok() && r.out.find("LISTEN") != std::string::npos;
      },
      20s, 20ms))
      << "nothing listens on " << port;
}

// An iperf3 run from `client` to a server on `server` at `ip`, port 5201:
// what the server received, in bits per second (0 when the run failed).
double IperfBetween(const NetNamespace& client, const NetNamespace& server, const std::string& ip, int seconds) {
  ozn::testing::Subprocess srv(server.Exec({"iperf3", "-s", "-1", "-B", ip}), {.merge_stderr = true});
  WaitListening(server, 5201);
  ProcessResult cli = RunProcess(client.Exec({"iperf3", "-c", ip, "-t", std::to_string(seconds), "-J"}),
                                 {.timeout = std::chrono::seconds(seconds + 30)});
  EXPECT_TRUE(cli.ok()) << cli.Describe();
  EXPECT_TRUE(srv.Wait(10s));
  static const std::regex kReceived(R"("sum_received":\s*\{[^}]*"bits_per_second":\s*([0-9.e+]+))");
  std::smatch m;
  if (!cli.ok() || !std::regex_search(cli.out, m, kReceived)) return 0;
  return std::stod(m[1].str());
}

class PktfilLabTest : public hxk::testing::HostFixture {
 protected:
  void Configure(hxk::HostConfig& config) override {
    config.manualClock = false;  // real connections, real timeouts
    config.buildType = "DEBUG";
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"iperf3", "curl", "python3", "ping", "ethtool", "tshark", "ss"}) {
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    }
    std::string why;
    vm1_ = NetNamespace::Create("p55a", &why);
    if (vm1_) vm2_ = NetNamespace::Create("p55b", &why);
    if (!vm2_) GTEST_SKIP() << why;
    HostFixture::SetUp();
    host_up_ = true;
    Load("ozn-lumo");
    hxk::Host::Scope scope(host());
    auto& sw = hxk::net::Switch::Get();
    ps_ = sw.CreatePortset("lab", [this](hxk_PortID src, hxk_PktList* list) {
      hxk_PortOutput(src == port1_ ? port2_ : port1_, list, 1);
    });
    const std::array<uint8_t, 6> mac1 = {2, 0x55, 0, 0, 0, 1}, mac2 = {2, 0x55, 0, 0, 0, 2};
    auto t1 = hxk::net::TapPort::Open("vm1", vm1_->name(), &why, &mac1);
    ASSERT_TRUE(t1) << why;
    auto t2 = hxk::net::TapPort::Open("vm2", vm2_->name(), &why, &mac2);
    ASSERT_TRUE(t2) << why;
    for (auto [ns, dev, ip] : {std::tuple{vm1_.get(), "vm1", "10.55.0.1/24"}, {vm2_.get(), "vm2", "10.55.0.2/24"}}) {
      RunProcess(ns->Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}));
      RunProcess(ns->Exec({"sysctl", "-q", "-w", std::string("net.ipv6.conf.") + dev + ".disable_ipv6=1"}));
      ASSERT_TRUE(ns->Ip({"addr", "add", ip, "dev", dev}));
      ASSERT_TRUE(ns->Ip({"link", "set", dev, "up"}));
      ASSERT_TRUE(ns->Ip({"link", "set", "lo", "up"}));
      RunProcess(ns->Exec({"ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
    }
    hxk::net::PortOptions o1{"vm1.eth0", false, t1, 0, "42 1a 00 00 00 00 00 01-00 00 00 00 00 00 00 01", 0};
    o1.pktfil.push_back({kLumoAgentFirewall, 0, 0});
    port1_ = sw.ConnectPort(ps_, std::move(o1));
    port2_ = sw.ConnectPort(ps_, {"vm2.eth0", false, t2});
    ASSERT_NE(port1_, HXK_PORT_INVALID);
    ASSERT_NE(port2_, HXK_PORT_INVALID);
  }

  void TearDown() override {
    if (!host_up_) return;
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
    vm2_.reset();
    vm1_.reset();
  }

  // One of the rule tool's sets on vm1's filter, through the device.
  void LoadRules(const std::string& set) {
    ProcessResult r = RunProcess({LUMO_RULES_TOOL, kFilterName, set}, {.env = {{"HXK_ROOT", root().string()}}});
    ASSERT_TRUE(r.ok()) << r.Describe();
  }

  void WaitListening(uint16_t port) { lumo::testing::WaitListening(*vm2_, port); }
  std::unique_ptr<ozn::testing::Subprocess> WebServer(uint16_t port) {
    auto s = std::make_unique<ozn::testing::Subprocess>(
        vm2_->Exec({"python3", "-m", "http.server", std::to_string(port), "--bind", "10.55.0.2"}),
        ozn::testing::ProcessOptions{.merge_stderr = true});
    WaitListening(port);
    return s;
  }
  // An iperf3 run from vm1 to vm2's port 5201, in bits per second.
  double Iperf(int seconds) { return IperfBetween(*vm1_, *vm2_, "10.55.0.2", seconds); }
  ProcessResult Curl(uint16_t port) {
    return RunProcess(vm1_->Exec({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--connect-timeout", "2",
                                  "http://10.55.0.2:" + std::to_string(port) + "/"}),
                      {.timeout = 20s});
  }

  // vm1's capture of what matches `filter`, `count` frames, as fields.
  std::unique_ptr<ozn::testing::Subprocess> Capture(const std::string& filter, const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"tshark", "-l", "-n", "-i", "vm1", "-c", "1", "-f", filter,
                                     "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE",
                                     "-T", "fields", "-E", "separator=,", "-E", "occurrence=f"};
    for (const auto& f : fields) {
      argv.push_back("-e");
      argv.push_back(f);
    }
    auto c = std::make_unique<ozn::testing::Subprocess>(vm1_->Exec(argv), ozn::testing::ProcessOptions{.merge_stderr = true});
    EXPECT_TRUE(c->WaitForOutput("Capture started", 20s)) << c->out();
    return c;
  }
  // The capture's line of fields (tshark's own lines go to the same pipe).
  static std::string FieldsLine(const std::string& out) {
    size_t at = out.find("\n10.");
    if (at == std::string::npos) return "";
    size_t end = out.find('\n', at + 1);
    return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }

  std::unique_ptr<NetNamespace> vm1_, vm2_;
  bool host_up_ = false;
  hxk_Portset* ps_ = nullptr;
  hxk_PortID port1_ = 0, port2_ = 0;
};

// "pass TCP keep state, block the rest": curl and iperf3 pass both ways of
// their connections; a TCP port the rules do not name times out, and ping
// does not get through.
TEST_F(PktfilLabTest, PassTcpKeepStateBlockTheRest) {
  LoadRules("web-and-iperf");
  auto web = WebServer(80);
  auto other = WebServer(8080);
  ProcessResult page = Curl(80);
  EXPECT_TRUE(page.ok()) << page.Describe();
  EXPECT_EQ(page.out, "200");

  EXPECT_GT(Iperf(2), 0);

  auto start = std::chrono::steady_clock::now();
  ProcessResult blocked = Curl(8080);
  EXPECT_EQ(blocked.exit_code, 28) << "a connect timeout, not a refusal: " << blocked.Describe();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  ProcessResult ping = RunProcess(vm1_->Exec({"ping", "-c", "2", "-W", "1", "10.55.0.2"}), {.timeout = 10s});
  EXPECT_FALSE(ping.ok()) << ping.out;
}

// "block return" on TCP 5201: the client is refused at once by a valid
// reset; UDP to the port gets a valid administratively-prohibited
// unreachable.
TEST_F(PktfilLabTest, BlockReturnRefusesAtOnce) {
  LoadRules("reject-iperf");
  auto rst = Capture("tcp[tcpflags] & tcp-rst != 0", {"ip.src", "tcp.srcport", "tcp.flags", "tcp.checksum.status"});
  auto start = std::chrono::steady_clock::now();
  ProcessResult cli = RunProcess(vm1_->Exec({"iperf3", "-c", "10.55.0.2", "-t", "1"}), {.timeout = 20s});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(cli.ok());
  EXPECT_NE((cli.out + cli.err).find("Connection refused"), std::string::npos) << cli.Describe();
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(rst->Wait(20s)) << rst->out();
  EXPECT_EQ(FieldsLine(rst->out()), "10.55.0.2,5201,0x0014,1") << rst->out();

  auto unreach = Capture("icmp", {"ip.src", "icmp.type", "icmp.code", "icmp.checksum.status", "udp.dstport"});
  RunProcess(vm1_->Exec({"bash", "-c", "echo x > /dev/udp/10.55.0.2/5201"}), {.timeout = 10s});
  ASSERT_TRUE(unreach->Wait(20s)) << unreach->out();
  EXPECT_EQ(FieldsLine(unreach->out()), "10.55.0.2,3,10,1,5201") << unreach->out();
}

// iperf3 through the filter with 10k rules of other addresses before the
// pass rule, and with the pass rule alone.  Printed, not judged: the first
// packet walks the 10k, the rest ride its state.
TEST_F(PktfilLabTest, TenThousandRulesBesideOnePassRule) {
  LoadRules("mixed-10k-and-iperf");
  double many = Iperf(3);
  LoadRules("iperf");
  double one = Iperf(3);
  EXPECT_GT(many, 0);
  EXPECT_GT(one, 0);
  std::printf("[ lab      ] vNIC filter: 10k rules %.0f Mbit/s, one pass rule %.0f Mbit/s (ratio %.2f)\n", many / 1e6,
              one / 1e6, one > 0 ? many / one : 0);
}

// The peer printed beside the test above: the same rule sets in nftables,
// connection tracking on, on a Linux bridge between two namespaces of their
// own, with the same offloads off.
class NftBridgeLab {
 public:
  bool Open(std::string* why) {
    a_ = NetNamespace::Create("p55c", why);
    if (a_) b_ = NetNamespace::Create("p55d", why);
    if (b_) br_ = NetNamespace::Create("p55e", why);
    if (!br_) return false;
    bool ok = br_->Ip({"link", "add", "br0", "type", "bridge"});
    for (auto [ns, dev, port, ip] :
         {std::tuple{a_.get(), "vm1", "p1", "10.57.0.1/24"}, {b_.get(), "vm2", "p2", "10.57.0.2/24"}}) {
      ok = ok && br_->Ip({"link", "add", port, "type", "veth", "peer", "name", dev, "netns", ns->name()}) &&
           br_->Ip({"link", "set", port, "master", "br0", "up"});
      RunProcess(ns->Exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}));
      ok = ok && ns->Ip({"addr", "add", ip, "dev", dev}) && ns->Ip({"link", "set", dev, "up"}) &&
           ns->Ip({"link", "set", "lo", "up"});
      RunProcess(ns->Exec({"ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off"}));
    }
    ok = ok && br_->Ip({"link", "set", "br0", "up"});
    // Bridged IPv4 reaches the ip family's forward hook only with these.
    ProcessResult nf = RunProcess(br_->Exec({"sysctl", "-q", "-w", "net.bridge.bridge-nf-call-iptables=1"}));
    if (!ok || !nf.ok()) *why = "no bridge with netfilter calls: " + nf.Describe();
    return ok && nf.ok();
  }
  // One of the rule tool's sets as the bridge's ruleset.
  bool Load(const std::string& set, std::string* why) {
    ProcessResult text = RunProcess({LUMO_RULES_TOOL, "--nft", set});
    if (!text.ok()) {
      *why = text.Describe();
      return false;
    }
    const auto path = dir_.path() / (set + ".nft");
    ozn::testing::WriteFile(path, text.out);
    ProcessResult r = RunProcess(br_->Exec({"nft", "-f", path.string()}), {.timeout = 120s});
    if (!r.ok()) *why = "nft: " + r.Describe();
    return r.ok();
  }
  double Iperf(int seconds) { return IperfBetween(*a_, *b_, "10.57.0.2", seconds); }
  // Whether a client's connection to a listening server gets through.
  bool Connects() {
    ozn::testing::Subprocess srv(b_->Exec({"iperf3", "-s", "-B", "10.57.0.2"}), {.merge_stderr = true});
    WaitListening(*b_, 5201);
    return RunProcess(a_->Exec({"iperf3", "-c", "10.57.0.2", "-t", "1", "--connect-timeout", "2000"}), {.timeout = 20s})
        .ok();
  }

 private:
  std::unique_ptr<NetNamespace> a_, b_, br_;
  ozn::testing::TempDir dir_{"pktfil-lab-nft"};
};

TEST(PktfilLabNftTest, TenThousandRulesOnALinuxBridgeBeside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (const char* p : {"iperf3", "ethtool", "ss", "nft", "sysctl"}) {
    if (!Have(p)) GTEST_SKIP() << p << " not found";
  }
  NftBridgeLab lab;
  std::string why;
  if (!lab.Open(&why)) GTEST_SKIP() << why;
  // The figures mean something only if the bridge's traffic meets the rules.
  ASSERT_TRUE(lab.Load("reject-iperf", &why)) << why;
  ASSERT_FALSE(lab.Connects()) << "the bridge's traffic bypasses nftables";
  ASSERT_TRUE(lab.Load("mixed-10k-and-iperf", &why)) << why;
  double many = lab.Iperf(3);
  ASSERT_TRUE(lab.Load("iperf", &why)) << why;
  ASSERT_TRUE(lab.Connects());
  double one = lab.Iperf(3);
  EXPECT_GT(many, 0);
  EXPECT_GT(one, 0);
  std::printf("[ lab      ] nftables on a bridge: 10k rules %.0f Mbit/s, one pass rule %.0f Mbit/s (ratio %.2f)\n",
              many / 1e6, one / 1e6, one > 0 ? many / one : 0);
}

}  // namespace
}  // namespace lumo::testing
