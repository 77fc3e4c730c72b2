// Loading the module: parameter bounds, what a failed load leaves, and the
// switch brought up and down many times.
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

class ModuleTest : public VSwitchTest {
 protected:
  void SetUp() override {
    loadSwitch_ = false;
    VSwitchTest::SetUp();
  }
};

TEST_F(ModuleTest, ParametersOutsideTheirRangesRefuseTheLoad) {
  struct Case {
    std::string param;
    bool loads;
    const char* line;
  } cases[] = {
      {"perPCPUDispatchDataCount=2", false, "Invalid perPCPUDispatchDataCount (2) needs to be between 3 and 63"},
      {"perPCPUDispatchDataCount=3", true, nullptr},
      {"perPCPUDispatchDataCount=63", true, nullptr},
      {"perPCPUDispatchDataCount=64", false, "Invalid perPCPUDispatchDataCount (64) needs to be between 3 and 63"},
      {"hashExponent=4", true, nullptr},
      {"hashExponent=5", false, "Invalid hashExponent (5) needs to be between 0 and 4"},
      {"heapMax=85", false, "Invalid heapMax (85) needs to be between 86 and 2047"},
      {"heapMax=2047", true, nullptr},
      {"heapMax=2048", false, "Invalid heapMax (2048) needs to be between 86 and 2047"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    std::string error;
    HXK_ReturnStatus st = host().load("ozn-vswitch", {c.param}, &error);
    EXPECT_EQ(st == HXK_OK, c.loads) << error;
    if (c.line) {
      EXPECT_EQ(LogCount(c.line), 1u);
    }
    if (st == HXK_OK) {
      ASSERT_EQ(host().unload("ozn-vswitch", &error), HXK_OK) << error;
    }
    EXPECT_FALSE(host().isLoaded("ozn-vswitch"));
  }
  // A failed load leaves nothing behind: the next one succeeds.
  Load("ozn-vswitch");
}

TEST_F(ModuleTest, SwitchesComeAndGoWithTheModuleLoaded) {
  Load("ozn-vswitch");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    hxk_Portset* ps = MakeSwitch("vs" + std::to_string(round));
    Port a = AddVm(ps, 1), b = AddVm(ps, 2);
    AddUplink(ps, "vmnic0");
    Send(a.id, EthFrame(b.mac, a.mac));
    EXPECT_EQ(Got(b).size(), 1u);
    DestroySwitch(ps);
  }
  EXPECT_TRUE(ozn::testing::Eventually([&] { return UseCount("ozn-vswitch") == 0; }));
  std::string error;
  EXPECT_EQ(host().unload("ozn-vswitch", &error), HXK_OK) << error;
}

}  // namespace
}  // namespace ozn::vswitch::testing
