// The rule library's spoof guard against a vNIC filter of the firewall
// module in the test's process: set, read back, counted and deleted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumofw/lumofw.h"
#include "lumofw/spoofguard_api.h"
#include "lumofw/spoofguard_cmds.h"
#include "vnic_filter.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

using LumoSpoofGuardLibTest = VnicFilterTest;

TEST_F(LumoSpoofGuardLibTest, SetReadBackAndDelete) {
  fwlibhandle_* h = handle_.get();
  const fw_ether_ mac{{0x00, 0x50, 0x56, 0x0a, 0x0b, 0x0c}};
  const FWAddress_ ips[2] = {AddressRecord(CLumoFWAddressIPv4("10.0.0.1", false)),
                             AddressRecord(CLumoFWAddressIPv6("fd00::1", false))};
  // A guard of more than one address needs the filter's list form.
  EXPECT_EQ(FW_CreateSpoofGuard(h, &port_, nullptr, ips, 2, mac), FW_STATUS_IOCTL);
  ASSERT_EQ(FW_ConfigSharedAddrSet(h, &port_, nullptr, 1), FW_STATUS_OK);
  ASSERT_EQ(FW_CreateSpoofGuard(h, &port_, nullptr, ips, 2, mac), FW_STATUS_OK);

  unsigned enabled = 0, count = 1;
  fw_ether_ read{};
  std::vector<FWAddress_> records(2);
  EXPECT_EQ(FW_CheckSpoofGuard(h, &port_, nullptr, &enabled, records.data(), &count, &read), FW_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  count = 2;
  ASSERT_EQ(FW_CheckSpoofGuard(h, &port_, nullptr, &enabled, records.data(), &count, &read), FW_STATUS_OK);
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(std::memcmp(read.octet, mac.octet, 6), 0);
  char text[256];
  ASSERT_EQ(FW_GetAddressString(records.data(), 2, text, sizeof text), FW_STATUS_OK);
  const std::string both = text;
  EXPECT_NE(both.find("10.0.0.1"), std::string::npos) << both;
  EXPECT_NE(both.find("fd00::1"), std::string::npos) << both;

  FWSpoofGuardStat_ stat;
  std::memset(&stat, 0xff, sizeof stat);
  ASSERT_EQ(FW_GetSpoofGuardStat(h, &port_, nullptr, &stat), FW_STATUS_OK);
  EXPECT_EQ(stat.l3Drops, 0u);
  EXPECT_EQ(stat.goodArp, 0u);

  ASSERT_EQ(FW_DeleteSpoofGuard(h, &port_, nullptr, fw_ether_{}), FW_STATUS_OK);
  count = 2;
  ASSERT_EQ(FW_CheckSpoofGuard(h, &port_, nullptr, &enabled, records.data(), &count, &read), FW_STATUS_OK);
  EXPECT_EQ(enabled, 0u);  // the list form switches the guard off and keeps its addresses
}

}  // namespace
}  // namespace lumo::testing
