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
#include "gnrb_forward_fixture.h"

namespace gnrbtest {
namespace {

using namespace std::chrono_literals;
using ozn::testing::NetNamespace;
using ozn::testing::ProcessResult;
using ozn::testing::RunProcess;

ozn::testing::ProcessOptions Within(std::chrono::seconds t) {
  ozn::testing::ProcessOptions o;
  o.timeout = t;
  return o;
}

bool Have(const std::string& program) { return RunProcess({"sh", "-c", "command -v " + program}).ok(); }

class Ipv6LabTest : public ForwardTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"ping", "ndisc6"})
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

}  // namespace
}  // namespace gnrbtest
