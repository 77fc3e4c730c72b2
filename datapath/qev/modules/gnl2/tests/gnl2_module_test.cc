// The overlay module's load and unload: it needs its netstack, sizes and
// makes its heap, leaves nothing behind, and undoes a failed start.
#include <arpa/inet.h>

#include "gnl2_fixture.h"
#include "hxk/port_services.h"

namespace gnl2test {
namespace {

class Gnl2ModuleTest : public Gnl2Test {
 protected:
  Gnl2ModuleTest() : Gnl2Test(false) {}
};

TEST_F(Gnl2ModuleTest, LoadsOnItsNetstackAndUnloadsClean) {
  Load("ozn_gnl2");
  EXPECT_EQ(LogCount("Using netstack 'vxlan'"), 1u);
  EXPECT_EQ(LogCount("GNL2 control plane is activated"), 1u);
  EXPECT_EQ(LogCount("GNL2 initialization succeeded"), 1u);
  EXPECT_TRUE(HasHeap("gnl2"));
  {
    hxk::Host::Scope scope(host());
    // Encapsulation goes to the standard port until told otherwise.
    EXPECT_EQ(hxk_VXLANConfiguredPortGetPrimary(), htons(4789));
  }
  std::string why;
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
}  // namespace gnl2test
