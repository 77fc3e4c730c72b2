// The rule library's address-set queries and the shared-address-set
// setting against a vNIC filter of the firewall module, in the test's
// process: what the library asks, the conversion layer answers and the
// library decodes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumofw/lumofw.h"
#include "vnic_filter.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

FWAddrSetID_t SetName(const char* text) {
  FWAddrSetID_t id{};
  strncpy(id.name, text, sizeof id.name - 1);
  return id;
}

using LumoConversionLibTest = VnicFilterTest;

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
