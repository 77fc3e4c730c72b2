// The relay between real peers (root only): dnsmasq serves 10.0.1.0/24 (and
// 2001:db8:1::/64 through the IPv6 relay) in a server namespace on VLAN 20,
// dhclient asks for a lease in a client namespace on VLAN 10, and the
// router between them relays both ways.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnr_dhcp.h"
#include "gnr_hxklink.h"
#include "gnrb_relay_fixture.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Have;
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

template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(50ms);
  return done();
}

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
      const std::string conf = std::string("net.ipv6.conf.") + dev;
      RunProcess(ns->Exec({"sysctl", "-q", "-w", conf + (v6_ ? ".disable_ipv6=0" : ".disable_ipv6=1")}));
      RunProcess(ns->Exec({"sysctl", "-q", "-w", conf + ".accept_dad=0"}));
      ASSERT_TRUE(ns->Ip({"link", "set", dev, "up"}));
      ASSERT_TRUE(ns->Ip({"link", "set", "lo", "up"}));
    }
    if (v6_) {
      ASSERT_TRUE(server_ns_->Ip({"-6", "addr", "add", "2001:db8:2::7/64", "dev", "srv", "nodad"}));
      ASSERT_TRUE(server_ns_->Ip({"-6", "route", "add", "2001:db8:1::/64", "via", "2001:db8:2::1"}));
    } else {
      ASSERT_TRUE(server_ns_->Ip({"addr", "add", "10.0.2.7/24", "dev", "srv"}));
      ASSERT_TRUE(server_ns_->Ip({"route", "add", "10.0.1.0/24", "via", "10.0.2.1"}));
    }
    allMulti_ = v6_;
    GnrRelayTest::SetUp();
    up_ = true;
    if (HasFatalFailure()) return;
    ASSERT_EQ(Relay({v6_ ? "2001:db8:2::7" : "10.0.2.7"}), HXK_OK);
    inst_->tun.dpLogLevel = 3;
    if (v6_) RouteIpv6();
  }
  // Each LIF with its addresses as the control plane gives them, and the
  // router port taking every group, the DHCPv6 ones among them.
  void RouteIpv6() {
    gnrglobalCfg.l3ForwardingMode = 2;
    ASSERT_EQ(GnrInitializeMcastFRP(conn_), HXK_OK);
    for (auto [lif, addr] : {std::pair{"l1", "2001:db8:1::1"}, {"l1", "fe80::1"}, {"l2", "2001:db8:2::1"},
                             {"l2", "fe80::1"}}) {
      uint8_t a[16];
      inet_pton(AF_INET6, addr, a);
      ASSERT_EQ(GnrLifIpSetv6(Name(lif).text, kInstId, kLifIpAdd, a, 64), HXK_OK);
    }
  }
  void TearDown() override {
    if (up_) GnrRelayTest::TearDown();
    server_ns_.reset();
    client_ns_.reset();
  }
  // A script for dhclient that only records the lease and takes the
  // address, so nothing outside the namespace is touched.
  std::string Script() {
    const std::string script = dir_.file("script.sh");
    std::ofstream f(script);
    f << "#!/bin/sh\ncase \"$reason\" in BOUND|RENEW|REBOOT)\n"
         "  ip addr add \"$new_ip_address/$new_subnet_mask\" dev \"$interface\"\n"
         "  echo \"$new_ip_address $new_routers\" > " << dir_.file("bound") << "\n;;\n"
         "BOUND6|RENEW6|REBIND6)\n"
         "  ip -6 addr add \"$new_ip6_address/$new_ip6_prefixlen\" dev \"$interface\" nodad\n"
         "  echo \"$new_ip6_address\" > " << dir_.file("bound") << "\n;; esac\nexit 0\n";
    f.close();
    ::chmod(script.c_str(), 0755);
    return script;
  }

  // dnsmasq answering relayed requests for the client's subnet only.
  std::unique_ptr<Subprocess> Server() {
    const std::string leases = dir_.file("dnsmasq.leases");
    std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--port=0", "--interface=srv", "--bind-interfaces",
                                     "--dhcp-leasefile=" + leases, "--pid-file=" + dir_.file("dnsmasq.pid"),
                                     "--no-resolv", "--no-hosts", "--log-dhcp", "--conf-file=/dev/null"};
    if (v6_) {
      argv.push_back("--dhcp-range=2001:db8:1::100,2001:db8:1::150,64,1h");
    } else {
      argv.push_back("--dhcp-range=10.0.1.100,10.0.1.150,255.255.255.0,1h");
      argv.push_back("--dhcp-option=3,10.0.1.1");
    }
    auto d = std::make_unique<Subprocess>(server_ns_->Exec(argv), Merged());
    EXPECT_TRUE(d->WaitForOutput(v6_ ? "DHCPv6, IP range" : "DHCP, IP range", 10s)) << d->out();
    return d;
  }
  // A capture of relayed requests where the server receives them.
  std::unique_ptr<Subprocess> Capture() {
    std::vector<std::string> argv = {"tshark", "-l", "-n", "-i", "srv", "-c", "1", "-f"};
    const std::vector<std::string> fields =
        v6_ ? std::vector<std::string>{"ipv6.src", "udp.srcport", "dhcpv6.msgtype", "dhcpv6.hopcount",
                                       "dhcpv6.linkaddr", "dhcpv6.interface_id"}
            : std::vector<std::string>{"ip.src", "udp.srcport", "dhcp.ip.relay", "dhcp.hops", "dhcp.hw.mac_addr"};
    argv.push_back(v6_ ? "udp dst port 547 and src host 2001:db8:1::1" : "udp dst port 67 and src host 10.0.1.1");
    for (const char* a : {"-T", "fields", "-E", "separator=;"}) argv.push_back(a);
    for (const std::string& f : fields) {
      argv.push_back("-e");
      argv.push_back(f);
    }
    auto c = std::make_unique<Subprocess>(server_ns_->Exec(argv), Merged());
    EXPECT_TRUE(c->WaitForOutput("Capture started", 20s)) << c->out();
    return c;
  }

  // dhclient's lease through the relay: the words its script recorded; what
  // the capture saw of the relayed request goes to captured_.
  std::vector<std::string> Lease() {
    auto server = Server();
    auto capture = Capture();
    const std::string script = Script();
    Subprocess client(client_ns_->Exec({"dhclient", v6_ ? "-6" : "-4", "-1", "-d", "-v", "-lf",
                                        dir_.file("client.leases"), "-pf", dir_.file("dhclient.pid"), "-sf", script,
                                        "cli"}),
                      Merged());
    std::vector<std::string> words;
    EXPECT_TRUE(client.WaitForOutput(v6_ ? "Bound to lease" : "bound to", 60s))
        << client.out() << "\nserver:\n" << server->out();
    if (!Eventually([&] { return std::ifstream(dir_.file("bound")).good(); })) return words;
    std::ifstream bound(dir_.file("bound"));
    for (std::string w; bound >> w;) words.push_back(w);
    EXPECT_TRUE(capture->Wait(10s)) << capture->out();
    captured_ = capture->out();
    return words;
  }

  ozn::testing::TempDir dir_;
  std::string captured_;
  std::unique_ptr<NetNamespace> client_ns_, server_ns_;
  bool up_ = false;
  bool v6_ = false;  // the IPv6 relay's lab: set in the constructor
};

class Dhcpv6RelayLabTest : public DhcpRelayLabTest {
 protected:
  Dhcpv6RelayLabTest() { v6_ = true; }
};

TEST_F(DhcpRelayLabTest, DhclientGetsALeaseFromDnsmasqThroughTheRouter) {
  const std::vector<std::string> lease = Lease();
  ASSERT_EQ(lease.size(), 2u);
  EXPECT_EQ(lease[0].rfind("10.0.1.", 0), 0u) << lease[0];
  EXPECT_EQ(lease[1], "10.0.1.1");
  EXPECT_NE(captured_.find("10.0.1.1;67;10.0.1.1;0;02:64:00:00:00:01"), std::string::npos) << captured_;
  EXPECT_GE(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kRequests), 2u);
  EXPECT_GE(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kReplies), 2u);

  // The leased client reaches the router's address on its LIF.
  auto ping = RunProcess(client_ns_->Exec({"ping", "-c", "2", "-W", "2", "10.0.1.1"}), Merged(20s));
  EXPECT_TRUE(ping.ok()) << ping.Describe();
}

// The same through the IPv6 relay: dhclient -6 solicits on the client's
// link, the router wraps each message in a Relay-forward to dnsmasq, and
// unwraps the Relay-replies back to the client's MAC.
TEST_F(Dhcpv6RelayLabTest, DhclientGetsAnIpv6LeaseFromDnsmasqThroughTheRouter) {
  const std::vector<std::string> lease = Lease();
  ASSERT_EQ(lease.size(), 1u);
  EXPECT_EQ(lease[0].rfind("2001:db8:1::1", 0), 0u) << lease[0];
  // A Relay-forward from the LIF's address around a Solicit, first hop, the
  // client's MAC as Interface-Id.
  EXPECT_NE(captured_.find("2001:db8:1::1;547;12,1;0;2001:db8:1::1;026400000001"), std::string::npos) << captured_;
  EXPECT_GE(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kRequests), 2u);
  EXPECT_GE(GnrRelayCountGet(client_->dhcpRelay, GnrRelayCount::kReplies), 2u);

  // From its leased address the client reaches the server through the
  // router's link-local address.
  ASSERT_TRUE(client_ns_->Ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", "cli"}));
  auto ping = RunProcess(client_ns_->Exec({"ping", "-6", "-c", "2", "-W", "2", "-I", lease[0], "2001:db8:2::7"}),
                         Merged(20s));
  EXPECT_TRUE(ping.ok()) << ping.Describe();
}

}  // namespace
}  // namespace gnrbtest
