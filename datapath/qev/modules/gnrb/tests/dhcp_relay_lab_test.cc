// The relay between real peers (root only): dnsmasq serves 10.0.1.0/24 in
// a server namespace on VLAN 20, dhclient asks for a lease in a client
// namespace on VLAN 10, and the router between them relays both ways.
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnr_dhcp.h"
#include "gnrb_relay_fixture.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessOptions;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

ProcessOptions Merged(std::chrono::milliseconds timeout = 60s) {
  ProcessOptions o;
  o.merge_stderr = true;
  o.timeout = timeout;
  return o;
}

bool Have(const char* program) { return RunProcess({"sh", "-c", std::string("command -v ") + program}).ok(); }

class DhcpRelayLabTest : public GnrRelayTest {
 protected:
  void Configure(hxk::HostConfig& config) override { config.manualClock = false; }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"dnsmasq", "dhclient", "tshark", "ping"})
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    std::string why;
    client_ns_ = NetNamespace::Create("relc", &why);
    if (client_ns_) server_ns_ = NetNamespace::Create("rels", &why);
    if (!server_ns_) GTEST_SKIP() << why;
    mac_[0] = {0x02, 0x64, 0, 0, 0, 1};
    mac_[1] = {0x02, 0x64, 0, 0, 0, 2};
    auto c = hxk::net::TapPort::Open("cli", client_ns_->name(), &why, &mac_[0]);
    ASSERT_TRUE(c) << why;
    auto s = hxk::net::TapPort::Open("srv", server_ns_->name(), &why, &mac_[1]);
    ASSERT_TRUE(s) << why;
    backend_[0] = c;
    backend_[1] = s;
    for (auto [ns, dev] : {std::pair{client_ns_.get(), "cli"}, {server_ns_.get(), "srv"}}) {
      RunProcess(ns->Exec({"sysctl", "-q", "-w", std::string("net.ipv6.conf.") + dev + ".disable_ipv6=1"}));
      ASSERT_TRUE(ns->Ip({"link", "set", dev, "up"}));
      ASSERT_TRUE(ns->Ip({"link", "set", "lo", "up"}));
    }
    ASSERT_TRUE(server_ns_->Ip({"addr", "add", "10.0.2.7/24", "dev", "srv"}));
    ASSERT_TRUE(server_ns_->Ip({"route", "add", "10.0.1.0/24", "via", "10.0.2.1"}));
    GnrRelayTest::SetUp();
    up_ = true;
    if (HasFatalFailure()) return;
    ASSERT_EQ(Relay({"10.0.2.7"}), HXK_OK);
    inst_->tun.dpLogLevel = 3;
  }
  void TearDown() override {
    if (up_) GnrRelayTest::TearDown();
    server_ns_.reset();
    client_ns_.reset();
  }
  // dnsmasq answering relayed requests for the client's subnet only.
  std::unique_ptr<Subprocess> Server() {
    const std::string leases = dir_.file("dnsmasq.leases");
    auto d = std::make_unique<Subprocess>(
        server_ns_->Exec({"dnsmasq", "--no-daemon", "--port=0", "--interface=srv", "--bind-interfaces",
                          "--dhcp-range=10.0.1.100,10.0.1.150,255.255.255.0,1h", "--dhcp-option=3,10.0.1.1",
                          "--dhcp-leasefile=" + leases, "--pid-file=" + dir_.file("dnsmasq.pid"), "--no-resolv",
                          "--no-hosts", "--log-dhcp", "--conf-file=/dev/null"}),
        Merged());
    EXPECT_TRUE(d->WaitForOutput("DHCP, IP range", 10s)) << d->out();
    return d;
  }
  // A capture of relayed requests where the server receives them.
  std::unique_ptr<Subprocess> Capture() {
    auto c = std::make_unique<Subprocess>(
        server_ns_->Exec({"tshark", "-l", "-n", "-i", "srv", "-c", "1", "-f", "udp dst port 67 and src host 10.0.1.1",
                          "-T", "fields", "-E", "separator=;", "-e", "ip.src", "-e", "udp.srcport", "-e",
                          "dhcp.ip.relay", "-e", "dhcp.hops", "-e", "dhcp.hw.mac_addr"}),
        Merged());
    EXPECT_TRUE(c->WaitForOutput("Capture started", 20s)) << c->out();
    return c;
  }

  ozn::testing::TempDir dir_;
  std::unique_ptr<NetNamespace> client_ns_, server_ns_;
  bool up_ = false;
};

TEST_F(DhcpRelayLabTest, DhclientGetsALeaseFromDnsmasqThroughTheRouter) {
  auto server = Server();
  auto capture = Capture();
  // The client's script only records the lease and takes the address, so
  // nothing outside the namespace is touched.
  const std::string script = dir_.file("script.sh");
  {
    std::ofstream f(script);
    f << "#!/bin/sh\ncase \"$reason\" in BOUND|RENEW|REBOOT)\n"
         "  ip addr add \"$new_ip_address/$new_subnet_mask\" dev \"$interface\"\n"
         "  echo \"$new_ip_address $new_routers\" > " << dir_.file("bound") << "\n;; esac\nexit 0\n";
  }
  ::chmod(script.c_str(), 0755);
  Subprocess client(client_ns_->Exec({"dhclient", "-4", "-1", "-d", "-v", "-lf", dir_.file("client.leases"), "-pf",
                                      dir_.file("dhclient.pid"), "-sf", script, "cli"}),
                    Merged());
  ASSERT_TRUE(client.WaitForOutput("bound to", 60s)) << client.out() << "\nserver:\n" << server->out();
  std::ifstream bound(dir_.file("bound"));
  std::string addr, router;
  bound >> addr >> router;
  EXPECT_EQ(addr.rfind("10.0.1.", 0), 0u) << addr;
  EXPECT_EQ(router, "10.0.1.1");
  ASSERT_TRUE(capture->Wait(10s)) << capture->out();
  EXPECT_NE(capture->out().find("10.0.1.1;67;10.0.1.1;0;02:64:00:00:00:01"), std::string::npos) << capture->out();
  EXPECT_GE(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kRequests), 2u);
  EXPECT_GE(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kReplies), 2u);

  // The leased client reaches the router's address on its LIF.
  auto ping = RunProcess(client_ns_->Exec({"ping", "-c", "2", "-W", "2", "10.0.1.1"}), Merged(20s));
  EXPECT_TRUE(ping.ok()) << ping.Describe();
}

}  // namespace
}  // namespace gnrbtest
