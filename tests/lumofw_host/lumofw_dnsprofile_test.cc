// The rule library's layer-7 copy mode against a vNIC filter of the
// firewall module in the test's process.  (The DNS profile against the
// engine is in lumofw_fqdn_test.cc, with the addresses it times.)
#include <gtest/gtest.h>

#include "lumofw/dnsprofile_cmds.h"
#include "lumofw/lumofw.h"
#include "vnic_filter.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

using LumoDnsProfileLibTest = VnicFilterTest;

TEST_F(LumoDnsProfileLibTest, CopyModeTaken) {
  EXPECT_EQ(FW_SetL7CopyMode(handle_.get(), &port_, 1), FW_STATUS_OK);
  EXPECT_EQ(FW_SetL7CopyMode(handle_.get(), &port_, 0), FW_STATUS_OK);
}

}  // namespace
}  // namespace lumo::testing
