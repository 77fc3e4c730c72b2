// Virtual-function ports in the switch: their MAC entries follow enable and
// disable, and a switch destroyed with entries left frees them.
#include "vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

using SriovTest = VSwitchTest;

TEST_F(SriovTest, VirtualFunctionPortsComeAndGoWithoutLeaks) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    hxk_Portset* ps = MakeSwitch("vs" + std::to_string(round));
    hxk::net::PortOptions vf;
    vf.flags = HXK_PORT_FLAG_SRIOV_VF;
    Port a = AddVm(ps, 1, vf), b = AddVm(ps, 2, vf);
    AddVm(ps, 3);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(a.id, false), HXK_OK);
      ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(a.id, true), HXK_OK);
    }
    ASSERT_EQ(hxk::net::Switch::Get().SetPortEnabled(b.id, false), HXK_OK);
    host().drainEvents();
    EXPECT_EQ(LogCount("SRIOV MAC table"), 0u);
    DestroySwitch(ps);  // a's entry is still in the tables
  }
  EXPECT_TRUE(ozn::testing::Eventually([&] { return UseCount("ozn-vswitch") == 0; }));
  std::string error;
  EXPECT_EQ(host().unload("ozn-vswitch", &error), HXK_OK) << error;
}

}  // namespace
}  // namespace ozn::vswitch::testing
