// vm1's vNIC 1 on a distributed switch, filtered by the firewall agent, with
// the firewall module loaded in the test's process and the rule library's
// handle on its device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "hxk/port_host.h"
#include "lumofw/address.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {

inline constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
inline constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
inline constexpr const char* kAgent = "talvor-sfw";

inline bool ConnectVnic(hxk::Host& host) {
  hxk::Host::Scope scope(host);
  hxk::net::PortsetOptions ps;
  ps.name = "vs0";
  ps.gnsId = "ds-0";
  hxk_Portset* set = hxk::net::Switch::Get().CreatePortset(ps, [](hxk_PortID, hxk_PktList*) {});
  if (!set) return false;
  hxk::net::PortOptions o{"vm1.eth0", false, nullptr, 0, kVmUuid, 1};
  o.pktfil.push_back({kAgent, 0, 0});
  return hxk::net::Switch::Get().ConnectPort(set, std::move(o)) != HXK_PORT_INVALID;
}

// An address as the library puts it in a message record.
inline FWAddress_ AddressRecord(LumoFirewall::CLumoFWAddress&& a) {
  FWAddress_ r{};
  unsigned written = 0;
  EXPECT_TRUE(a.toMessage(&r, sizeof r, &written));
  return r;
}

class VnicFilterTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("ozn-lumo");
    ASSERT_TRUE(ConnectVnic(host()));
    handle_.reset(LumoFirewall::CLumoFWLibHandle::GetInstance());
    handle_->setIOChannel(new LumoFirewall::CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
    strcpy(port_.identifier, kFilterName);
    strcpy(port_.agent, kAgent);
    marrow_port_set(&port_, MARROW_PORT_FILTER, 0);
  }
  void TearDown() override {
    handle_.reset();
    {
      hxk::Host::Scope scope(host());
      hxk::net::Switch::Get().Reset();
    }
    HostFixture::TearDown();
  }

  std::unique_ptr<LumoFirewall::CLumoFWLibHandle> handle_;
  marrow_port_ port_{};
};

}  // namespace lumo::testing
