// Kernel services of the engine: the fixed zone table.
#include "engine_fixture.h"

namespace lumo::testing {
namespace {

class KernTest : public EngineFixture {};

// The engine's zones leave room in the 32-entry table; one past it is
// refused, however often it is asked for, and the zones made stay usable.
TEST_F(KernTest, ZoneTableRefusesZonesPastItsEnd) {
  std::vector<uma_zone_t> made;
  for (int i = 0; i < int(UMA_ZONE_MAX); ++i) {
    uma_zone_t z = uma_zcreate("extra", 64);
    if (!z) break;
    made.push_back(z);
  }
  ASSERT_FALSE(made.empty());
  ASSERT_LT(made.size(), size_t(UMA_ZONE_MAX));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(uma_zcreate("past", 64), nullptr);
  void* item = uma_zalloc(made.back(), M_NOWAIT);
  ASSERT_NE(item, nullptr);
  uma_zfree(made.back(), item);
  item = uma_zalloc(pf_rule_pl, M_NOWAIT);
  EXPECT_NE(item, nullptr);
  uma_zfree(pf_rule_pl, item);
  for (uma_zone_t z : made) uma_zdestroy(z);
}

}  // namespace
}  // namespace lumo::testing
