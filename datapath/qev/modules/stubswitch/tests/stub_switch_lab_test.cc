// The stub switch between real stacks (root only, else skipped): a host
// interface whose other side is a namespace with an address, and an uplink
// whose other side is the peer's namespace; the host pings the peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/testing/netns.h"
#include "common/testing/subprocess.h"
#include "hxk/port_host.h"
#include "hxk/port_services.h"
#include "hxk/portset_class.h"
#include "platform/hxktest/host_fixture.h"

namespace {

using ozn::testing::NetNamespace;

// Builds three network namespaces joined by two veth pairs and runs a real ping across the module.
// The switch's namespace holds one end of each pair, and packet ports opened on those ends become
// the host interface and the uplink of one portset. Set-up makes the links first and starts the
// simulated host only afterwards, so a skipped test leaves the fixture nothing to tear down. An
// echo request thus goes from the host's stack through the hub to the peer, and the reply comes
// back the same way.
class StubSwitchLabTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/ping", "/usr/sbin/ethtool"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    std::string why;
    sw_ = NetNamespace::Create("sts", &why);
    if (!sw_) GTEST_SKIP() << "no network namespaces: " << why;
    host_ = NetNamespace::Create("sth", &why);
    peer_ = NetNamespace::Create("stp", &why);
    ASSERT_TRUE(host_ && peer_) << why;
    // The far end is created straight in the host's namespace, so only hostsw remains on the
    // switch's side to be opened as a packet port.
    ASSERT_TRUE(sw_->Ip({"link", "add", "hostsw", "type", "veth", "peer", "name", "vmk0", "netns", host_->name()}));
    ASSERT_TRUE(sw_->Ip({"link", "add", "upsw", "type", "veth", "peer", "name", "peer0", "netns", peer_->name()}));
    for (const char* l : {"hostsw", "upsw"}) ASSERT_TRUE(sw_->Ip({"link", "set", l, "up"}));
    // Must match the MAC and the unicast filter address given to the port further down, or replies
    // to the host would not pass that filter.
    ASSERT_TRUE(host_->Ip({"link", "set", "vmk0", "address", "02:00:00:00:78:01"}));
    ASSERT_TRUE(host_->Ip({"addr", "add", "10.78.0.1/24", "dev", "vmk0"}));
    ASSERT_TRUE(host_->Ip({"link", "set", "vmk0", "up"}));
    ASSERT_TRUE(peer_->Ip({"addr", "add", "10.78.0.2/24", "dev", "peer0"}));
    ASSERT_TRUE(peer_->Ip({"link", "set", "peer0", "up"}));
    // A packet socket reads frames before the checksum a veth leaves to the
    // NIC is filled in: the stacks fill it themselves.
    for (auto [ns, dev] : {std::pair{host_.get(), "vmk0"}, std::pair{peer_.get(), "peer0"}}) {
      ozn::testing::ProcessResult r = ozn::testing::RunProcess(ns->Exec({"ethtool", "-K", dev, "tx", "off"}));
      ASSERT_TRUE(r.ok()) << r.Describe();
    }
    HostFixture::SetUp();
    // Tells TearDown that the fixture has been started; after a skip or an early failure it
    // returns at once.
    hostUp_ = true;
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    Load("oznt-stubswitch");
    hxk::net::PortsetOptions o;
    o.name = "hub0";
    o.className = "oznt-stubswitch";
    ps_ = hxk::net::Switch::Get().CreatePortset(o);
    ASSERT_NE(ps_, nullptr);
    std::string error;
    auto hostBack = hxk::net::PacketPort::Open("hostsw", sw_->name(), &error);
    ASSERT_TRUE(hostBack) << error;
    auto upBack = hxk::net::PacketPort::Open("upsw", sw_->name(), &error);
    ASSERT_TRUE(upBack) << error;
    hxk::net::PortOptions hp{"vmk0", false, hostBack};
    hp.clientType = HXK_PORT_CLIENT_TCPIP;
    hp.mac = {0x02, 0, 0, 0, 0x78, 0x01};
    hp.hasFrp = true;
    // Broadcast is needed besides unicast so that the peer's ARP requests reach the host.
    hp.frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST;
    std::copy(hp.mac.begin(), hp.mac.end(), hp.frp.unicastAddr);
    ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps_, hp), HXK_PORT_INVALID);
    hxk::net::PortOptions up{"uplink0", true, upBack};
    ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps_, up), HXK_PORT_INVALID);
    host().drainEvents();
  }
  void TearDown() override {
    if (!hostUp_) return;
    if (HasFailure())
      for (const std::string& l : host().logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    // Ports and portsets go while the host's scope is still in force; the scope must end before
    // the fixture takes the host down.
    hxk::net::Switch::Get().Reset();
    scope_.reset();
    HostFixture::TearDown();
  }
  std::unique_ptr<NetNamespace> sw_, host_, peer_;
  bool hostUp_ = false;
  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
};

TEST_F(StubSwitchLabTest, TheHostInterfacePingsThePeerThroughTheUplink) {
  // Ping exits with 0 if at least one of the three requests is answered, so a single lost frame
  // does not fail the test.
  ozn::testing::ProcessResult r =
      ozn::testing::RunProcess(host_->Exec({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.78.0.2"}));
  EXPECT_TRUE(r.ok()) << r.Describe();
}

}  // namespace
