// The rule library's address-set queries and the shared-address-set
// setting against a vNIC filter of the firewall module, in the test's
// process: what the library asks, the conversion layer answers and the
// library decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hxk/port_host.h"
#include "lumofw/io_channel.h"
#include "lumofw/lib_handle.h"
#include "lumofw/lumofw.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

constexpr const char* kVmUuid = "42 1a 0b 9c 11 22 33 44-55 66 77 88 99 aa bb cc";
constexpr const char* kFilterName = "vm1.eth0.talvor-sfw";
constexpr const char* kAgent = "talvor-sfw";

// vm1's vNIC 1 on a distributed switch, filtered by the firewall agent.
bool ConnectVnic(hxk::Host& host) {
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

FWAddrSetID_t SetName(const char* text) {
  FWAddrSetID_t id{};
  strncpy(id.name, text, sizeof id.name - 1);
  return id;
}

class LumoConversionLibTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Load("ozn-lumo");
    ASSERT_TRUE(ConnectVnic(host()));
    handle_.reset(CLumoFWLibHandle::GetInstance());
    handle_->setIOChannel(new CLumoFWIOChannelIOCTL("/dev/ozn-lumo"));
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

  std::unique_ptr<CLumoFWLibHandle> handle_;
  marrow_port_ port_{};
};

TEST_F(LumoConversionLibTest, SharedAddressSetsSetAndReadBack) {
  uint32_t on = 7;
  ASSERT_EQ(FW_GetSharedAddrSet(handle_.get(), &port_, nullptr, &on), FW_STATUS_OK);
  EXPECT_EQ(on, 0u);
  ASSERT_EQ(FW_ConfigSharedAddrSet(handle_.get(), &port_, nullptr, 1), FW_STATUS_OK);
  ASSERT_EQ(FW_GetSharedAddrSet(handle_.get(), &port_, nullptr, &on), FW_STATUS_OK);
  EXPECT_EQ(on, 1u);
  ASSERT_EQ(FW_ConfigSharedAddrSet(handle_.get(), &port_, nullptr, 0), FW_STATUS_OK);
  ASSERT_EQ(FW_GetSharedAddrSet(handle_.get(), &port_, nullptr, &on), FW_STATUS_OK);
  EXPECT_EQ(on, 0u);
}

TEST_F(LumoConversionLibTest, AddressSetStatisticsSwitchOfTheFilter) {
  FWAddrSetCfg_ cfg{};
  cfg.operation = 1;  // statistics on for the filter itself
  ASSERT_EQ(FW_SetAddrSetCfg(handle_.get(), &port_, nullptr, &cfg), FW_STATUS_OK);
  FWAddrSetCfg_ read{};
  read.operation = 4;
  ASSERT_EQ(FW_SetAddrSetCfg(handle_.get(), &port_, nullptr, &read), FW_STATUS_OK);
  EXPECT_EQ(read.result1, 0x40u);
  // Member validity is a set's, never the filter's.
  FWAddrSetCfg_ valid{};
  valid.operation = 5;
  EXPECT_NE(FW_SetAddrSetCfg(handle_.get(), &port_, nullptr, &valid), FW_STATUS_OK);
}

TEST_F(LumoConversionLibTest, QueriesOfAFilterWithoutAddressSets) {
  uint32_t count = 99;
  ASSERT_EQ(FW_GetAddrSetCount(handle_.get(), &port_, nullptr, 0, &count), FW_STATUS_OK);
  EXPECT_EQ(count, 0u);
  std::vector<FWAddrSetID_t> names(4);
  uint32_t returned = 99;
  ASSERT_EQ(FW_GetAddrSetList(handle_.get(), &port_, nullptr, 0, 4, 0, names.data(), &returned), FW_STATUS_OK);
  EXPECT_EQ(returned, 0u);
  uint32_t removed = 99;
  ASSERT_EQ(FW_DestroyAddrSet(handle_.get(), &port_, nullptr, &removed, SetName("absent")), FW_STATUS_OK);
  EXPECT_EQ(removed, 0u);
  uint32_t type = 0, size = 0;
  EXPECT_NE(FW_GetAddrSetTypeAndSize(handle_.get(), &port_, nullptr, &type, &count, &size, SetName("absent")),
            FW_STATUS_OK);
}

}  // namespace
}  // namespace lumo::testing
