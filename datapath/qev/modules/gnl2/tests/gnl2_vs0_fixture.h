// A host whose netstack "vxlan" lives in a namespace the test makes, with
// the overlay loaded, the switch vs0 made, memory ports on it and the
// agent's session open: what the tunnel and BFD tests start from.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "gnl2_agent.h"
#include "gnl2_fixture.h"
#include "platform/hxktest/frames.h"
#include "hxk/pkt_host.h"

namespace gnl2test {

class Gnl2Vs0Test : public Gnl2Test {
 protected:
  explicit Gnl2Vs0Test(const char* nsName) : Gnl2Test(false), nsName_(nsName) {}

  // Skips without namespaces; callers go on only when neither skipped nor failed.
  void SetUp() override {
    std::string why;
    ns_ = ozn::testing::NetNamespace::Create(nsName_, &why);
    if (ns_ == nullptr) GTEST_SKIP() << "needs network namespaces: " << why;
    netstackNetns_ = ns_->name();
    Gnl2Test::SetUp();
    Load("ozn_gnl2", {"GNL2_LOG_LEVEL=5"});
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    ps_ = MakeVs0();
    ASSERT_NE(ps_, nullptr);
    ASSERT_TRUE(agent_.Connect(&why)) << why;
    ASSERT_TRUE(agent_.Send(SessionCtrl(GNL2_SESSION_OPEN, 1)));
    agent_.NextOf(GNL2_MSG_SESSION_CTRL);
  }
  bool Started() const { return !IsSkipped() && !HasFatalFailure(); }

  // The last step of a fixture's TearDown, after its own clean-up.
  void LeaveHost() {
    std::vector<hxk_PortID> ports;
    for (auto& [p, mem] : mems_) ports.push_back(p);
    EXPECT_EQ(LeaveVs0(ports, ps_), HXK_OK);
    scope_.reset();
    Gnl2Test::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
  }

  hxk_PortID Connect(const std::string& name, const std::array<uint8_t, 6>& mac, bool uplink = false, bool kernelNic = false) {
    std::shared_ptr<hxk::net::MemPort> mem;
    hxk_PortID p = ConnectMemPort(ps_, name, mac, uplink, kernelNic, &mem);
    mems_[p] = mem;
    return p;
  }

  // The switch's teaming sends on the uplinks it is told of: a count, then
  // names of 81 bytes.
  void TellUplinks(const std::vector<std::string>& uplinks) {
    std::string names(4 + 81 * uplinks.size(), '\0');
    names[0] = static_cast<char>(uplinks.size());
    for (size_t i = 0; i < uplinks.size(); ++i) names.replace(4 + 81 * i, uplinks[i].size(), uplinks[i]);
    ASSERT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.common.uplinkPorts", names.data(), uint32_t(names.size())), HXK_OK);
  }
  void TellUplink(const std::string& name) { TellUplinks({name}); }
  void Input(hxk_PortID port, const Bytes& frame) {
    hxk_PktList l;
    hxk_PktListInit(&l);
    hxk_PktListAppendPkt(&l, hxk::net::PacketFromBytes(frame));
    ASSERT_EQ(hxk_PortInput(port, &l), HXK_OK);
    hxk::net::Switch::Get().DrainDeferredInput();
  }
  // What a port's back end got, without the switch's general queries.
  std::vector<Bytes> Take(hxk_PortID port) {
    std::vector<Bytes> got = mems_[port]->Take();
    std::erase_if(got, [](const Bytes& f) { return hxk::testing::IsSwitchGeneralQuery(f); });
    return got;
  }

  std::unique_ptr<ozn::testing::NetNamespace> ns_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  std::map<hxk_PortID, std::shared_ptr<hxk::net::MemPort>> mems_;
  Agent agent_;

 private:
  const char* nsName_;
};

}  // namespace gnl2test
