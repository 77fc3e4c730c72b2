#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exporter/aggsvc/stores/counter_pool.h"
#include "exporter/aggsvc/stores/target_stats_store.h"

namespace ozn::exporter {
namespace {

// Requests of every shape a container makes, some past the largest block:
// each is aligned as asked and none overlaps another.
TEST(CounterPool, AlignedRequestsKeepTheirBytes) {
  struct Request {
    size_t bytes;
    size_t align;
  };
  const std::vector<Request> requests = {{1, 1},   {56, 8},    {3, 1},    {104, 8},   {24, 16},     {7, 64},
                                         {232, 8}, {900, 256}, {2000, 8}, {1, 128},   {200000, 16}, {56, 8},
                                         {40, 32}, {5000, 8},  {1, 1},    {4096, 4096}};
  CounterPool pool;
  pool.Prefetch();
  std::vector<std::pair<unsigned char*, Request>> given;
  for (int round = 0; round < 4; ++round) {
    for (const Request& r : requests) {
      auto* at = static_cast<unsigned char*>(pool.allocate(r.bytes, r.align));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(at) % r.align, 0u) << r.bytes << " bytes at " << r.align;
      std::memset(at, int(given.size() & 0xff), r.bytes);
      given.emplace_back(at, r);
    }
    pool.Prefetch();
  }
  for (size_t i = 0; i < given.size(); ++i) {
    const auto& [at, r] = given[i];
    for (size_t b = 0; b < r.bytes; ++b) ASSERT_EQ(at[b], i & 0xff) << "request " << i << " byte " << b;
  }
}

// Many counters, short and long names, spread over several blocks; the
// map handed out stays whole after its store is gone.
TEST(CounterPool, StoreKeepsEveryCounterAcrossBlocks) {
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) {
    names.push_back(i % 3 == 0 ? "a_counter_with_a_name_longer_than_a_short_string_" + std::to_string(i)
                               : "c" + std::to_string(i));
  }
  std::shared_ptr<CounterMap> kept;
  {
    TargetStatsMap store;
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(store.AddStat(names[i], int64_t(i), false), STORE_OK);
    for (size_t i = 0; i < names.size(); i += 2) ASSERT_EQ(store.AddStat(names[i], 1000, true), STORE_OK);
    store.PrefetchCounters();
    kept = store.statsMap;
  }
  ASSERT_EQ(kept->size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(kept->at(names[i]), int64_t(i) + (i % 2 == 0 ? 1000 : 0)) << names[i];
  }
}

}  // namespace
}  // namespace ozn::exporter
