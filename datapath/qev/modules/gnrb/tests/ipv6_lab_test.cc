// Real IPv6 hosts on both sides of the router: two namespaces play vm1 and
// vm2, each behind a tap that is a VM port of the switch on its own VLAN,
// with the router's LIFs 2001:db8:1::1/64 and 2001:db8:2::1/64 as their
// gateways. Their kernels solicit the router and answer its solicitations;
// ping -6 and ndisc6 are the peers. Root only: skipped with a notice
// otherwise.
#include <unistd.h>

#include <string>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "gnr_hxklink.h"
#include "gnr_ipv6_pkt.h"
#include "gnr_ipv6_ra.h"
#include "gnrb_forward_fixture.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
using ozn::testing::Have;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;
using ozn::testing::Subprocess;

ozn::testing::ProcessOptions Within(std::chrono::seconds t) {
  ozn::testing::ProcessOptions o;
  o.timeout = t;
  return o;
}

class Ipv6LabTest : public ForwardTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"ping", "ndisc6", "rdisc6"})
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    std::string why;
    for (int i = 0; i < 2; ++i) {
      ns_[i] = NetNamespace::Create(i == 0 ? "r6a" : "r6b", &why);
      if (ns_[i] == nullptr) GTEST_SKIP() << why;
      std::array<uint8_t, 6> mac;
      std::memcpy(mac.data(), i == 0 ? kVm1Mac : kVm2Mac, 6);
      backend_[i] = hxk::net::TapPort::Open("eth0", ns_[i]->name(), &why, &mac);
      ASSERT_NE(backend_[i], nullptr) << why;
    }
    fixtureUp_ = true;
    ForwardTest::SetUp();
    if (HasFatalFailure()) return;
    gnrglobalCfg.l3ForwardingMode = 2;
    // The switch delivers no group of a port's exact multicast list (the
    // router port's solicited-node groups, a VM's either): the router port
    // takes every group, as it does for multicast routing.
    ASSERT_EQ(GnrInitializeMcastFRP(conn_), HXK_OK);
    uint8_t a[16];
    // Each LIF with its link-local address, as the control plane gives it.
    for (auto [lif, addr] : {std::pair{"l1", "2001:db8:1::1"}, {"l1", "fe80::1"}, {"l2", "2001:db8:2::1"},
                             {"l2", "fe80::1"}}) {
      inet_pton(AF_INET6, addr, a);
      ASSERT_EQ(GnrLifIpSetv6(Name(lif).text, 1, kLifIpAdd, a, 64), HXK_OK);
    }
    const char* addr[2] = {"2001:db8:1::5/64", "2001:db8:2::2/64"};
    const char* gw[2] = {"2001:db8:1::1", "2001:db8:2::1"};
    for (int i = 0; i < 2; ++i) {
      const NetNamespace& ns = *ns_[i];
      for (const char* key : {"net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.eth0.disable_ipv6=0",
                              "net.ipv6.conf.eth0.accept_dad=0"})
        RunProcess(ns.Exec({"sysctl", "-q", "-w", key}));
      ASSERT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
      ASSERT_TRUE(ns.Ip({"link", "set", "eth0", "up"}));
      ASSERT_TRUE(ns.Ip({"-6", "addr", "add", addr[i], "dev", "eth0", "nodad"}));
      ASSERT_TRUE(ns.Ip({"-6", "route", "add", "default", "via", gw[i], "dev", "eth0"}));
    }
  }
  void TearDown() override {
    if (fixtureUp_) ForwardTest::TearDown();
    for (auto& ns : ns_) ns.reset();
  }

  std::unique_ptr<NetNamespace> ns_[2];
  bool fixtureUp_ = false;
};

TEST_F(Ipv6LabTest, VmsPingEachOtherThroughTheRouter) {
  ProcessResult r =
      RunProcess(ns_[0]->Exec({"ping", "-6", "-c", "3", "-i", "0.2", "-W", "2", "2001:db8:2::2"}), Within(20s));
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(r.out.find("3 received"), std::string::npos) << r.out;
  // vm2's replies left it with 64 and crossed one router.
  EXPECT_NE(r.out.find("ttl=63"), std::string::npos) << r.out;
  EXPECT_GE(l2_->counter[kLifIpv6Fwd], 3u);
  EXPECT_GE(l1_->counter[kLifIpv6Fwd], 3u);
  // The router found vm2 by solicitation, and vm1 found the router.
  EXPECT_GE(l2_->counter[kLifIpv6NsTx], 1u);
  EXPECT_GE(l1_->counter[kLifIpv6NaTx], 1u);
}

TEST_F(Ipv6LabTest, NeighbourDiscoveryFindsTheLifMac) {
  ProcessResult r = RunProcess(ns_[0]->Exec({"ndisc6", "-1", "-r", "3", "2001:db8:1::1", "eth0"}), Within(20s));
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  EXPECT_NE(r.out.find("Target link-layer address: 02:50:56:56:44:52"), std::string::npos) << r.out;
  // Nothing answers for an address the LIF does not have.
  r = RunProcess(ns_[0]->Exec({"ndisc6", "-1", "-r", "1", "-w", "500", "2001:db8:1::77", "eth0"}), Within(20s));
  EXPECT_FALSE(r.ok()) << r.out;
}

// vm1 solicits with rdisc6 and reads the LIF's profile from the answer:
// the prefix, the lifetimes, the timers, the MTU and the DNS options.
TEST_F(Ipv6LabTest, RdiscSeesTheLifsAdvertisementProfile) {
  gnrglobalCfg.secondMode = 1500;
  Bytes profile(sizeof(GnrRaProfileHdr) + sizeof(GnrRaProfileDomain) + sizeof(GnrRaProfileServer));
  auto* h = reinterpret_cast<GnrRaProfileHdr*>(profile.data());
  *h = GnrRaProfileHdr{kRaModeSlaacDns, {}, {}, {}, {}, {}, {}, {}, 1, 1};
  h->preferred.Set(3600);
  h->valid.Set(7200);
  h->maxInterval.Set(600);
  h->routerLifetime.Set(1800);
  h->reachable.Set(30000);
  h->retrans.Set(1000);
  auto* d = reinterpret_cast<GnrRaProfileDomain*>(h + 1);
  std::strcpy(d->name, "lab.example");
  d->lifetime.Set(600);
  auto* srv = reinterpret_cast<GnrRaProfileServer*>(d + 1);
  inet_pton(AF_INET6, "2001:db8:1::53", srv->addr);
  srv->lifetime.Set(900);
  // The LIF's addresses as they are: only the profile is new.
  Bytes entries;
  for (const char* addr : {"2001:db8:1::1", "fe80::1"}) {
    entries.insert(entries.end(), {24, 0, 0, 0, 64});
    uint8_t a[16];
    inet_pton(AF_INET6, addr, a);
    entries.insert(entries.end(), a, a + 16);
  }
  GnrUpdateLifv6(Name("l1").text, 1, entries.data(), 2, profile.data());
  ASSERT_NE(l1_->ra, nullptr);
  // Long enough after the schedule began that a solicitation is answered
  // at once.
  Seconds(10);
  Subprocess rdisc(ns_[0]->Exec({"rdisc6", "-1", "-r", "5", "-w", "2000", "eth0"}));
  ASSERT_TRUE(rdisc.started()) << rdisc.error();
  for (int i = 0; i < 100 && rdisc.running() && !rdisc.Wait(100ms); ++i) Seconds(1);
  ASSERT_TRUE(rdisc.Wait(5s));
  const std::string& out = rdisc.out();
  EXPECT_EQ(rdisc.exit_code(), 0) << out << rdisc.err();
  EXPECT_GE(l1_->counter[kLifIpv6RsRx], 1u);
  for (const char* want : {"Hop limit                 :          255", "Router lifetime           :         1800",
                           "Reachable time            :        30000", "Retransmit time           :         1000",
                           "MTU                      :         1500 bytes (valid)",
                           "Prefix                   : 2001:db8:1::1/64", "Valid time              :         7200",
                           "Pref. time              :         3600", "DNS search list          : lab.example",
                           "Recursive DNS server     : 2001:db8:1::53", "from fe80::1"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

}  // namespace
}  // namespace gnrbtest
