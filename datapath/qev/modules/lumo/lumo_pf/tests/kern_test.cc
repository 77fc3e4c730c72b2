// Kernel services of the engine: the fixed zone table and the mutexes, on
// hosts with and without lock checks.
#include <thread>
#include <vector>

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

// Without lock checks a mutex is its own word: it still excludes, and a
// release of a free mutex or the destruction of a held one is reported.
class UncheckedKernTest : public EngineFixture {
 protected:
  void Configure(hxk::HostConfig& config) override {
    EngineFixture::Configure(config);
    config.lockChecks = false;
  }
};

TEST_F(UncheckedKernTest, MutexExcludesAcrossThreads) {
  mtx m{};
  ASSERT_EQ(mtx_init(&m, "state id", nullptr, 0), 0);
  constexpr int kThreads = 4, kRounds = 50000;
  uint64_t count = 0;  // plain on purpose: only the mutex orders it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      hxk::Host::Scope scope(host());
      for (int i = 0; i < kRounds; ++i) {
        mtx_lock(&m);
        uint64_t seen = count;
        if ((i & 255) == 0) std::this_thread::yield();  // a holder off its processor
        count = seen + 1;
        mtx_unlock(&m);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, uint64_t(kThreads) * kRounds);
  mtx_destroy(&m);
  EXPECT_EQ(m.word, 0u);
  mtx_destroy(&m);  // a cleared mutex is skipped
}

TEST_F(UncheckedKernTest, MutexMisuseIsReported) {
  mtx m{};
  ASSERT_EQ(mtx_init(&m, "state bucket lock", nullptr, 0), 0);
  mtx_unlock(&m);
  ExpectPanic("released while not held");
  mtx_lock(&m);
  mtx_destroy(&m);
  ExpectPanic("destroyed while held");
}

// With lock checks the mutex is the platform's checked lock: its rank
// order and its holder are checked.
TEST_F(KernTest, MutexKeepsTheChecksOfACheckingHost) {
  mtx bucket{}, id{};
  ASSERT_EQ(mtx_init(&bucket, "state bucket lock", nullptr, 0), 0);
  ASSERT_EQ(mtx_init(&id, "state id", nullptr, 0), 0);
  mtx_lock(&bucket);
  mtx_lock(&id);  // rank 14 under rank 43
  ExpectPanic("lock rank violation");
  mtx_unlock(&bucket);  // out of order
  mtx_unlock(&id);
  mtx_unlock(&id);
  ExpectPanic("released by a thread that does not hold it");
  mtx_destroy(&id);
  mtx_destroy(&bucket);
}

}  // namespace
}  // namespace lumo::testing
