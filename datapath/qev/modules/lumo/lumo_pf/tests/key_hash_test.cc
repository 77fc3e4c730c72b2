// The host hash against a set: finds after inserts and removes through its
// doublings, where the map of non-empty buckets must follow every chain.
#include <random>
#include <set>
#include <vector>

#include "engine_fixture.h"

namespace lumo::testing {
namespace {

struct Rec {
  uint8_t key[16];
  Rec* next;
};

const uint8_t* KeyOfRec(const Rec* r) { return r->key; }
using Hash = KeyHash<Rec, &Rec::next, KeyOfRec>;

void SetKey(uint8_t* k, uint32_t v) {
  memset(k, 0, 16);
  k[0] = 16;
  k[1] = 2;
  memcpy(k + 4, &v, sizeof v);
}

using KeyHashTest = EngineFixture;

TEST_F(KeyHashTest, FindsWhatIsHeldThroughInsertsRemovesAndDoublings) {
  constexpr uint32_t kValues = 6000;
  std::vector<Rec> recs(kValues);
  for (uint32_t v = 0; v < kValues; ++v) SetKey(recs[v].key, v);
  Hash h{};
  EXPECT_EQ(h.find(recs[0].key), nullptr);
  h.prefetch(recs[0].key, true);  // an empty hash has nothing to load
  std::set<uint32_t> held;
  std::mt19937 rng(7);
  auto expect_model = [&] {
    for (uint32_t v = 0; v < kValues; ++v) {
      h.prefetch(recs[v].key, v % 2);
      ASSERT_EQ(h.find(recs[v].key), held.count(v) ? &recs[v] : nullptr) << v;
    }
    ASSERT_EQ(h.count, held.size());
  };
  // Grows to 8192 buckets, then shrinks to fewer records, their buckets'
  // neighbours mostly emptied.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    int adds = round < 4 ? 1500 : 50;
    int dels = round < 4 ? 300 : 500;
    for (int i = 0; i < adds; ++i) {
      uint32_t v = rng() % kValues;
      Rec* got = h.insert(&recs[v]);
      ASSERT_EQ(got, held.count(v) ? &recs[v] : nullptr);
      held.insert(v);
    }
    for (int i = 0; i < dels && !held.empty(); ++i) {
      auto it = held.lower_bound(rng() % kValues);
      if (it == held.end()) it = held.begin();
      ASSERT_TRUE(h.remove(&recs[*it]));
      ASSERT_FALSE(h.remove(&recs[*it]));
      held.erase(it);
    }
    ASSERT_NO_FATAL_FAILURE(expect_model());
  }
  // A copy of a held key finds the held record, not the copy.
  ASSERT_FALSE(held.empty());
  Rec copy;
  uint32_t v = *held.begin();
  SetKey(copy.key, v);
  EXPECT_EQ(h.find(copy.key), &recs[v]);
  EXPECT_EQ(h.insert(&copy), &recs[v]);
  h.clear();
  EXPECT_EQ(h.find(recs[v].key), nullptr);
}

}  // namespace
}  // namespace lumo::testing
