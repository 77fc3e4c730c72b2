// A host with the core, traceflow, flow-cache, switch security and
// port-control modules, the "corvane" netstack, and one "vswitch" portset of
// a distributed switch with VM ports and an uplink on memory back ends. The
// test talks to the module as its agent through the channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxk/netstack.h"
#include "hxk/netstack_host.h"
#include "kcp_agent.h"
#include "platform/hxktest/host_fixture.h"

namespace ozn::kcp::testing {

inline const char* kEnableProp = "com.talvor.ozn.kcp.enable";
inline const char* kVifIdProp = "com.talvor.port.extraConfig.vnic.external.id";

class KcpTest : public hxk::testing::HostFixture {
 protected:
  struct Port {
    hxk_PortID id = HXK_PORT_INVALID;
    std::string zv;
    std::string vif;
    Mac mac{};
    std::shared_ptr<hxk::net::MemPort> mem;
  };

  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    setenv("HXK_ROOT", root().c_str(), 1);
    hxk::net::SetDebugMode(true);
    ASSERT_EQ(hxk::stack::AddNetstack(host(), "corvane", ""), HXK_OK);
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-swsec"}) Load(m);
    if (loadKcp_) Load("oznt-kcp", kcpParams_);
  }

  void TearDown() override {
    if (HasFailure() || getenv("KCP_TEST_LOG"))
      for (const std::string& l : host().logLines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    agent_.reset();
    sha_.reset();
    host().drainEvents();
    for (hxk_Portset* ps : switches_)
      EXPECT_EQ(hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.deactivate.15945993", ps), HXK_OK);
    switches_.clear();
    host().drainEvents();
    hxk::net::Switch::Get().Reset();
    host().drainEvents();
    scope_.reset();
    HostFixture::TearDown();
    EXPECT_EQ(hxk::net::Stats().live_packets.load(), 0) << "packets left alive";
  }

  // A "vswitch" portset of a distributed switch; its activation reaches the
  // module through the event the switch module posts.
  hxk_Portset* MakeSwitch(const std::string& name = "vs0", const std::string& gnsId = "gns-0") {
    hxk::net::PortsetOptions o;
    o.name = name;
    o.gnsId = gnsId;
    hxk_Portset* ps = hxk::net::Switch::Get().CreatePortset(o);
    EXPECT_NE(ps, nullptr);
    EXPECT_EQ(hxk_NetEventPortsetEventPost(ps, "com.talvor.ozn.vswitch.activate.15945993", ps), HXK_OK);
    host().drainEvents();
    switches_.push_back(ps);
    return ps;
  }

  // A VM's vNIC port "zv-N" with VIF id "vif-N" and MAC 02:..:N.
  Port AddVm(hxk_Portset* ps, int n, bool withVif = true) {
    Port p;
    p.zv = "zv-" + std::to_string(n);
    p.vif = "vif-" + std::to_string(n);
    p.mac = {0x02, 0, 0, 0, 0x20, static_cast<uint8_t>(n)};
    p.mem = std::make_shared<hxk::net::MemPort>();
    hxk::net::PortOptions o;
    o.name = "vm" + std::to_string(n) + ".eth0";
    o.backend = p.mem;
    o.gnsPortId = p.zv;
    o.vmUUID = "uuid-" + std::to_string(n);
    std::copy(p.mac.begin(), p.mac.end(), o.mac.begin());
    if (withVif) o.gnsData.push_back({kVifIdProp, Text0(p.vif)});
    p.id = hxk::net::Switch::Get().ConnectPort(ps, o);
    EXPECT_NE(p.id, HXK_PORT_INVALID);
    host().drainEvents();
    return p;
  }

  Port AddUplink(hxk_Portset* ps, const std::string& name) {
    Port p;
    p.zv = "zv-" + name;
    p.mem = std::make_shared<hxk::net::MemPort>();
    hxk::net::PortOptions o;
    o.name = name;
    o.uplink = true;
    o.backend = p.mem;
    o.gnsPortId = p.zv;
    p.id = hxk::net::Switch::Get().ConnectPort(ps, o);
    EXPECT_NE(p.id, HXK_PORT_INVALID);
    host().drainEvents();
    return p;
  }

  // Port-state tracking on the switch (the module then collects its ports).
  void Track(hxk_Portset* ps) {
    ASSERT_EQ(hxk_GNSHostPropSet(hxk_PortsetName(ps), kEnableProp, "true", 5), HXK_OK);
    host().drainEvents();
  }

  Channel& Agent() {
    if (!agent_) agent_ = std::make_unique<Channel>(KCP_CHANNEL_NAME);
    EXPECT_TRUE(agent_->connected());
    return *agent_;
  }
  Channel& Sha() {
    if (!sha_) sha_ = std::make_unique<Channel>(KCP_SHA_CHANNEL_NAME);
    EXPECT_TRUE(sha_->connected());
    return *sha_;
  }

  // A port property's value, or none.
  std::optional<Bytes> PortProp(hxk_PortID port, const std::string& key) {
    const void* v = nullptr;
    uint32_t len = 0;
    if (hxk_GNSPortDataGet(port, key.c_str(), &v, &len) != HXK_OK) return std::nullopt;
    const auto* b = static_cast<const uint8_t*>(v);
    return Bytes(b, b + len);
  }
  std::optional<Bytes> SwitchProp(hxk_Portset* ps, const std::string& key) {
    const void* v = nullptr;
    uint32_t len = 0;
    if (hxk_GNSPortsetDataGet(ps, key.c_str(), &v, &len, 0) != HXK_OK) return std::nullopt;
    const auto* b = static_cast<const uint8_t*>(v);
    return Bytes(b, b + len);
  }

  // Sends an update and waits until the module processed it (its answer
  // to a status query that follows comes after).
  int Apply(const Bytes& update) {
    EXPECT_TRUE(Agent().Send(update));
    return Agent().DpStatus();
  }

  bool loadKcp_ = true;
  std::vector<std::string> kcpParams_;
  std::unique_ptr<hxk::Host::Scope> scope_;
  std::unique_ptr<Channel> agent_;
  std::unique_ptr<Channel> sha_;
  std::vector<hxk_Portset*> switches_;
};

}  // namespace ozn::kcp::testing
