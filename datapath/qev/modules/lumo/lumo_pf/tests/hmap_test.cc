// The engine's hash map while it grows under readers that take no lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "lumo_pf/pf_hmap.h"
#include "lumo_pf/pf_kern.h"

namespace lumo::testing {
namespace {

// The engine loaded for its heaps.
class HmapTest : public EngineFixture {};

// The map links the node inside the element, so an element must stay at its address while a map
// holds it.
struct Elem {
  uint32_t key;
  hmap_node node;
};

size_t KeyHash(uint32_t key) { return pf_hash_bytes(&key, sizeof key); }

// Old bucket arrays are kept until the readers have stopped, as the
// balancer's deferred release keeps them.
std::mutex retired_lock;
std::vector<void*> retired;
void KeepOld(void* buckets) {
  std::lock_guard<std::mutex> g(retired_lock);
  retired.push_back(buckets);
}

bool Present(const hmap* map, uint32_t key) {
  // The hash only narrows the search; comparing the key keeps elements with equal hashes apart.
  return HMAP_FIND(map, KeyHash(key), Elem, node, [key](const Elem* e) { return e->key == key; }) != nullptr;
}

TEST_F(HmapTest, PresentKeysStayVisibleWhileTheMapGrows) {
  constexpr uint32_t kPresent = 64;
  constexpr uint32_t kGrowTo = 1 << 15;  // a dozen doublings per round
  constexpr int kRounds = 6;
  // Each round its own elements: readers may still be on the last round's.
  std::vector<std::vector<Elem>> rounds(kRounds, std::vector<Elem>(kPresent + kGrowTo));
  // Every vector already has its full size of 64 + 32768 = 32832 elements, so no node moves once
  // it is linked.
  for (auto& elems : rounds) {
    for (uint32_t i = 0; i < elems.size(); ++i) elems[i].key = i;
  }

  std::atomic<hmap*> live{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> lookups{0}, misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_acquire)) {
        // Loaded once per pass, so all 64 lookups use one map even if the writer publishes the
        // next meanwhile.
        hmap* map = live.load(std::memory_order_acquire);
        if (!map) continue;
        for (uint32_t k = 0; k < kPresent; ++k) {
          if (!Present(map, k)) misses.fetch_add(1, std::memory_order_relaxed);
          lookups.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::vector<hmap> maps(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    hmap* map = &maps[r];
    std::vector<Elem>& elems = rounds[r];
    hmap_init(map);
    // Set before the first insert, so that arrays replaced during growth go to KeepOld while a
    // reader may still be walking them.
    map->retire = KeepOld;
    for (uint32_t k = 0; k < kPresent; ++k) hmap_insert(map, &elems[k].node, KeyHash(k));
    // The release store pairs with the readers' acquire load: whoever sees the map also sees the
    // 64 keys inserted before it, so a miss can only come from the growth that follows.
    live.store(map, std::memory_order_release);
    for (uint32_t k = kPresent; k < elems.size(); ++k) hmap_insert(map, &elems[k].node, KeyHash(k));
    EXPECT_EQ(hmap_count(map), elems.size());
    size_t lost = 0;
    for (uint32_t k = 0; k < elems.size(); ++k) lost += !Present(map, k);
    EXPECT_EQ(lost, 0u) << "round " << r;
  }
  stop.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  // Without any lookups, zero misses would prove nothing.
  EXPECT_GT(lookups.load(), 0u);
  EXPECT_EQ(misses.load(), 0u) << "of " << lookups.load() << " lookups of present keys";
  // Only after the joins, since a reader may hold any round's map or an array it has outgrown.
  for (auto& m : maps) hmap_destroy(&m);
  for (void* b : retired) free(b, M_TEMP);
  // The list is global: left filled, a repeated run would free the same arrays again.
  retired.clear();
}

TEST_F(HmapTest, LookupsFindEveryKeyAndNoOtherAcrossSizes) {
  for (uint32_t count : {0u, 1u, 2u, 3u, 5u, 100u, 4096u}) {
    std::vector<Elem> elems(count);
    hmap map;
    hmap_init(&map);
    for (uint32_t i = 0; i < count; ++i) {
      // Keys are multiples of 7, so the key one above is never present: for i = 2, 14 is found and
      // 15 is not.
      elems[i].key = i * 7;
      hmap_insert(&map, &elems[i].node, KeyHash(i * 7));
    }
    EXPECT_EQ(hmap_count(&map), count);
    size_t walked = 0;
    for (hmap_node* n = hmap_first(&map); n; n = hmap_next(&map, n)) ++walked;
    EXPECT_EQ(walked, count);
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_TRUE(Present(&map, i * 7)) << count << " " << i;
      EXPECT_FALSE(Present(&map, i * 7 + 1)) << count << " " << i;
    }
    // Even indexes go and odd ones stay: of 5 elements, keys 7 and 21 remain.
    for (uint32_t i = 0; i < count; i += 2) hmap_remove(&map, &elems[i].node);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(Present(&map, i * 7), i % 2 == 1) << count << " " << i;
    hmap_destroy(&map);
  }
}

}  // namespace
}  // namespace lumo::testing
