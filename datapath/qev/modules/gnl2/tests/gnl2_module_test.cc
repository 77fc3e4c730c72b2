// The overlay module's load and unload: it needs its netstack, sizes and
// makes its heap, leaves nothing behind, and undoes a failed start.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "hxk/netstack_host.h"
#include "hxk/port_services.h"
#include "platform/hxktest/host_fixture.h"

namespace {

class Gnl2ModuleTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "oznt-bfd", "ozn-vswitch", "oznt-swsec"}) Load(m);
  }

  bool HasHeap(const std::string& name) {
    for (const auto& h : host().liveHeaps())
      if (h.first == name) return true;
    return false;
  }
};

TEST_F(Gnl2ModuleTest, LoadsOnItsNetstackAndUnloadsClean) {
  std::string why;
  ASSERT_EQ(hxk::stack::AddNetstack(host(), "vxlan", "", &why), HXK_OK) << why;
  Load("ozn_gnl2");
  EXPECT_EQ(LogCount("Using netstack 'vxlan'"), 1u);
  EXPECT_EQ(LogCount("GNL2 initialization succeeded"), 1u);
  EXPECT_TRUE(HasHeap("gnl2"));
  {
    hxk::Host::Scope scope(host());
    // Encapsulation goes to the standard port until told otherwise.
    EXPECT_EQ(hxk_VXLANConfiguredPortGetPrimary(), htons(4789));
  }
  ASSERT_EQ(host().unload("ozn_gnl2", &why), HXK_OK) << why;
  EXPECT_EQ(LogCount("Starting cleanup"), 1u);
  EXPECT_FALSE(HasHeap("gnl2"));
  // A second life starts from nothing left by the first.
  Load("ozn_gnl2");
  EXPECT_EQ(LogCount("GNL2 initialization succeeded"), 2u);
}

TEST_F(Gnl2ModuleTest, RefusedWithoutItsNetstackLeavingNothing) {
  std::string why;
  EXPECT_NE(host().load("ozn_gnl2", {"netstackName=nosuch"}, &why), HXK_OK);
  EXPECT_EQ(LogCount("Failed to find netstack 'nosuch'"), 1u);
  EXPECT_FALSE(host().isLoaded("ozn_gnl2"));
  EXPECT_FALSE(HasHeap("gnl2"));
}

}  // namespace
