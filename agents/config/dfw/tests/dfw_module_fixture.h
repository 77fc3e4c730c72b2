// The firewall module loaded in the test's process with one vNIC filter of
// the firewall agent, and a rule-library handle of the test's own on it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_lib.h"
#include "agents/config/dfw/dfw_text.h"
#include "hxk/port_host.h"
#include "lumofw/address.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "platform/hxktest/host_fixture.h"

namespace CfgAgent::testing {

using namespace LumoFirewall;

constexpr const char* kVifId = "vif-1";
constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";

class DfwModuleTest : public hxk::testing::HostFixture {
 protected:
  // vm1's vNIC 1 on a switch, filtered by the firewall agent.
  void LoadFirewall() {
    Load("ozn-lumo");
    hxk::Host::Scope scope(host());
    hxk::net::PortsetOptions ps;
    ps.name = "vs0";
    ps.gnsId = "ds-0";
    hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
    ASSERT_NE(set, nullptr);
    hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, kVmUuid, 1};
    o.pktfil.push_back({kDfwAgentName, 0, 0});
    // The VIF id the vNIC connects with, by which filters are also named.
    std::vector<uint8_t> vif(kVifId, kVifId + std::strlen(kVifId) + 1);
    o.gnsData.emplace_back("com.talvor.port.extraConfig.vnic.external.id", std::move(vif));
    ASSERT_NE(hxk::net::Switch::Get().ConnectPort(set, std::move(o)), HXK_PORT_INVALID);
    filter_.filterName = "vm1.eth0.talvor-sfw";
    filter_.agentName = kDfwAgentName;
    MakeFilterPort(filter_, port_);
    // A handle with a device channel of its own: the library's process-wide
    // one would outlive the test's module.
    handle_.reset(CLumoFWLibHandle::GetInstance());
    handle_->setIOChannel(new CLumoFWIOChannelIOCTL(DfwLib::kDeviceName));
  }
  void TearDown() override {
    handle_.reset();
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
  }
  void CreateAddrSet(const char* name) {
    FWAddress_ record{};
    unsigned written = 0;
    ASSERT_TRUE(CLumoFWAddressIPv4("10.0.0.1", false).toMessage(&record, sizeof record, &written));
    ASSERT_EQ(FW_CreateAddrSet(handle_.get(), &port_, nullptr, 1, 1, &record, AddrSetName(name)), FW_STATUS_OK);
  }

  std::unique_ptr<CLumoFWLibHandle> handle_;
  FilterEntry filter_;
  marrow_port_ port_{};
  DfwCache cache_;
};

}  // namespace CfgAgent::testing
