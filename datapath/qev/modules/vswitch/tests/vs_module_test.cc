// Loading the module: parameter bounds, what a failed load leaves, and the
// switch brought up and down many times.
#include <cstdlib>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxk/module.h"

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
    AddUplink(ps, "uplink0");
    Send(a.id, EthFrame(b.mac, a.mac));
    EXPECT_EQ(Got(b).size(), 1u);
    DestroySwitch(ps);
  }
  EXPECT_TRUE(ozn::testing::Eventually([&] { return UseCount("ozn-vswitch") == 0; }));
  std::string error;
  EXPECT_EQ(host().unload("ozn-vswitch", &error), HXK_OK) << error;
}

// A host going down while something still holds the module cannot unload
// it and ends the module's worlds itself; none of them may keep it from
// going. Run in a child of its own: the held module is never cleaned up.
constexpr char kHeldChild[] = "VS_HELD_MODULE_CHILD";

TEST(HeldModule, HostGoesDownAroundIt) {
  if (std::getenv(kHeldChild)) GTEST_SKIP() << "the child's part";
  ozn::testing::ProcessOptions o;
  o.env = {{kHeldChild, "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  o.timeout = std::chrono::seconds(30);
  const ozn::testing::ProcessResult r =
      ozn::testing::RunProcess({"/proc/self/exe", "--gtest_filter=HeldModuleChild.*"}, o);
  EXPECT_TRUE(r.ok()) << r.Describe();
}

TEST(HeldModuleChild, Run) {
  if (!std::getenv(kHeldChild)) GTEST_SKIP() << "run by HeldModule.HostGoesDownAroundIt";
  ozn::testing::TempDir root("vs-held");
  {
    hxk::HostConfig c;
    c.name = "vs-held";
    c.root = root.path();
    hxk::Host host(c);
    hxk::Host::Scope scope(host);
    for (const char* m : {"oznt-core", "oznt-traceflow", "oznt-fc", "ozn-vswitch"}) ASSERT_EQ(host.load(m, {}), HXK_OK);
    for (const hxk::ModuleState& m : host.modules()) {
      if (m.name == "ozn-vswitch") {
        ASSERT_EQ(hxk_ModuleIncUseCount(m.id), HXK_OK);
      }
    }
  }
  std::_Exit(0);  // the held module's state stays behind: nothing more to check
}

}  // namespace
}  // namespace ozn::vswitch::testing
