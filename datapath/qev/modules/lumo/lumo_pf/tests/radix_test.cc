// The radix tree against a brute-force model, and its edge cases.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "engine_fixture.h"

namespace lumo::testing {
namespace {

struct Entry {
  radix_node rn[2];
  uint8_t key[16];
  uint8_t mask[16];
  int len;
};

void V4Key(uint8_t* k, uint32_t addr) {
  memset(k, 0, 16);
  k[0] = 16;
  k[1] = 2;
  k[4] = uint8_t(addr >> 24);
  k[5] = uint8_t(addr >> 16);
  k[6] = uint8_t(addr >> 8);
  k[7] = uint8_t(addr);
}

std::unique_ptr<Entry> Make(uint32_t addr, int len) {
  auto e = std::make_unique<Entry>();
  memset(e->rn, 0, sizeof e->rn);
  uint32_t m = len ? ~0u << (32 - len) : 0;
  V4Key(e->key, addr & m);
  V4Key(e->mask, m);
  e->len = len;
  return e;
}

class RadixTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(rn_inithead(&head_, 32), 1);
  }
  void TearDown() override {
    for (auto& e : entries_) {
      if (e->rn[0].rn_flags & RNF_ACTIVE) rn_delete(e->key, e->mask, head_);
    }
    rn_freehead(&head_);
    EngineFixture::TearDown();
  }
  Entry* Add(uint32_t addr, int len) {
    entries_.push_back(Make(addr, len));
    Entry* e = entries_.back().get();
    if (!rn_addroute(e->key, e->mask, head_, e->rn)) {
      entries_.pop_back();
      return nullptr;
    }
    return e;
  }
  radix_node* Match(uint32_t addr) {
    uint8_t k[16];
    V4Key(k, addr);
    return rn_match(k, head_);
  }
  radix_node_head* head_ = nullptr;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Random prefixes, random lookups: the best match is the longest covering
// prefix; the fast-path collection holds every covering prefix; both stay
// true while entries are deleted.
TEST_F(RadixTest, MatchesTheLongestCoveringPrefixOfARandomTable) {
  std::mt19937 rng(7);
  std::set<std::pair<uint32_t, int>> present;
  // Few distinct high bytes so prefixes nest.
  auto random_addr = [&] { return (uint32_t(10 + rng() % 2) << 24) | (uint32_t(rng() % 4) << 16) | (rng() & 0xffff); };
  while (entries_.size() < 300) {
    int len = int(rng() % 33);
    uint32_t a = random_addr();
    uint32_t m = len ? ~0u << (32 - len) : 0;
    if (!present.insert({a & m, len}).second) continue;
    ASSERT_NE(Add(a, len), nullptr) << std::hex << a << "/" << std::dec << len;
  }
  auto check = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      uint32_t a = random_addr();
      Entry* best = nullptr;
      std::set<Entry*> covering;
      for (auto& e : entries_) {
        if (!(e->rn[0].rn_flags & RNF_ACTIVE)) continue;
        uint32_t m = e->len ? ~0u << (32 - e->len) : 0;
        uint32_t k = uint32_t(e->key[4]) << 24 | uint32_t(e->key[5]) << 16 | uint32_t(e->key[6]) << 8 | e->key[7];
        if ((a & m) != k) continue;
        covering.insert(e.get());
        if (!best || e->len > best->len) best = e.get();
      }
      radix_node* rn = Match(a);
      ASSERT_EQ(reinterpret_cast<Entry*>(rn), best) << std::hex << a;
      uint8_t k[16];
      V4Key(k, a);
      radix_node* all[64];
      int longest;
      int n = rn_match_all(k, head_, all, 64, &longest);
      ASSERT_GE(n, 0);
      std::set<Entry*> got;
      for (int j = 0; j < n; ++j) got.insert(reinterpret_cast<Entry*>(all[j]));
      // A /0 entry's mask is not normal: the collection passes it over (the
      // fast path never indexes one).
      for (Entry* c : covering) {
        if (c->len) {
          EXPECT_TRUE(got.count(c)) << std::hex << a << " misses /" << std::dec << c->len;
        }
      }
      if (best) {
        int best_len = best->len;
        EXPECT_GE(longest, best_len);
      }
    }
  };
  check(2000);
  std::shuffle(entries_.begin(), entries_.end(), rng);
  for (size_t i = 0; i < entries_.size() / 2; ++i) {
    Entry* e = entries_[i].get();
    ASSERT_EQ(reinterpret_cast<Entry*>(rn_delete(e->key, e->mask, head_)), e);
  }
  check(2000);
}

TEST_F(RadixTest, ADefaultRouteMatchesEveryKey) {
  Entry* def = Add(0, 0);
  ASSERT_NE(def, nullptr);
  ASSERT_NE(Add(0x0a000000, 8), nullptr);
  ASSERT_NE(Add(0x0a010000, 16), nullptr);
  EXPECT_EQ(reinterpret_cast<Entry*>(Match(0xc0a80001)), def);
  EXPECT_EQ(reinterpret_cast<Entry*>(Match(0x0b000001)), def);
  EXPECT_NE(reinterpret_cast<Entry*>(Match(0x0a010203)), def);
}

TEST_F(RadixTest, DuplicatesAreRefusedAndMasksChainMostSpecificFirst) {
  Entry* a24 = Add(0x0a010100, 24);
  ASSERT_NE(a24, nullptr);
  auto dup = Make(0x0a010100, 24);
  EXPECT_EQ(rn_addroute(dup->key, dup->mask, head_, dup->rn), nullptr);
  Entry* a16 = Add(0x0a010000, 16);   // same key bytes as 10.1.0.0: a new key
  Entry* a23 = Add(0x0a010100, 23);   // key 10.1.0.0 again, mask /23
  ASSERT_NE(a16, nullptr);
  ASSERT_NE(a23, nullptr);
  // Chain of key 10.1.0.0: /23 before /16.
  radix_node* head = &a16->rn[0];
  while (head->rn_parent && head->rn_parent->rn_bit < 0) head = head->rn_parent;
  std::vector<int> order;
  for (radix_node* x = head; x; x = x->rn_dupedkey) order.push_back(reinterpret_cast<Entry*>(x)->len);
  EXPECT_EQ(order, (std::vector<int>{23, 16}));
  EXPECT_EQ(reinterpret_cast<Entry*>(Match(0x0a010005)), a23);
  EXPECT_EQ(reinterpret_cast<Entry*>(Match(0x0a010105)), a24);
  EXPECT_EQ(reinterpret_cast<Entry*>(Match(0x0a01f005)), a16);
}

TEST_F(RadixTest, DeletingOrLookingUpWhatIsNotThereGivesNull) {
  ASSERT_NE(Add(0x0a000000, 8), nullptr);
  auto absent = Make(0x0b000000, 8);
  EXPECT_EQ(rn_delete(absent->key, absent->mask, head_), nullptr);
  auto other_mask = Make(0x0a000000, 9);
  EXPECT_EQ(rn_delete(other_mask->key, other_mask->mask, head_), nullptr);
  uint8_t marker_key[16];
  V4Key(marker_key, 0);  // equal to the left end marker
  EXPECT_EQ(rn_delete(marker_key, nullptr, head_), nullptr);
  EXPECT_EQ(rn_inithead(&head_, 32), 1);  // a slot with a head is left alone
  EXPECT_NE(Match(0x0a000001), nullptr);
  // A lookup with a mask finds the entry of that key and mask only, not
  // the entry that merely covers the key.
  auto exact = Make(0x0a000000, 8);
  EXPECT_NE(rn_lookup(exact->key, exact->mask, head_), nullptr);
  uint8_t inside[16];
  V4Key(inside, 0x0a050000);
  EXPECT_EQ(rn_lookup(inside, exact->mask, head_), nullptr);
}

TEST_F(RadixTest, AWalkMayDeleteTheEntryItIsGiven) {
  for (uint32_t i = 0; i < 50; ++i) ASSERT_NE(Add(0x0a000000 | (i << 8), 24), nullptr);
  struct Ctx {
    radix_node_head* head;
    int visits;
  } ctx{head_, 0};
  rn_walktree(
      head_,
      [](radix_node* rn, void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        auto* e = reinterpret_cast<Entry*>(rn);
        c->visits++;
        EXPECT_EQ(rn_delete(e->key, e->mask, c->head), rn);
        return 0;
      },
      &ctx);
  EXPECT_EQ(ctx.visits, 50);
  EXPECT_EQ(Match(0x0a000101), nullptr);
}

TEST_F(RadixTest, CollectionFailsPastItsCapacity) {
  ASSERT_NE(Add(0x0a000000, 8), nullptr);
  ASSERT_NE(Add(0x0a010000, 16), nullptr);
  ASSERT_NE(Add(0x0a010100, 24), nullptr);
  uint8_t k[16];
  V4Key(k, 0x0a010101);
  radix_node* out[3];
  int longest;
  EXPECT_EQ(rn_match_all(k, head_, out, 3, &longest), 3);
  EXPECT_EQ(longest, 24);
  EXPECT_EQ(rn_match_all(k, head_, out, 2, &longest), -1);
}

// Collects key k with the node walk of an unpacked tree, then packs it and
// collects again: the same entries in the same order, the same longest
// mask, the same overflow.  Collected side by side with key `other`, each
// key gets what it gets alone.
void ExpectSame(const radix_node* const* a, int na, int la, const radix_node* const* b, int nb, int lb) {
  ASSERT_EQ(nb, na);
  if (na >= 0) {
    ASSERT_EQ(lb, la);
  }
  for (int j = 0; j < na; ++j) ASSERT_EQ(b[j], a[j]) << "position " << j;
}

void ExpectPackedAgrees(const uint8_t* k, const uint8_t* other, radix_node_head* head, int cap) {
  radix_node* walk[64];
  radix_node* packed[64];
  int walk_longest = -1, packed_longest = -1;
  ASSERT_EQ(head->rnh_flat, nullptr);
  int nw = rn_match_all(k, head, walk, cap, &walk_longest);
  radix_node* pair[2][64];
  radix_node** const pair_out[2] = {pair[0], pair[1]};
  const uint8_t* const keys[2] = {k, other};
  int pair_n[2], pair_longest[2];
  // Unpacked, the pair is two walks.
  rn_match_all2(keys, head, pair_out, cap, pair_n, pair_longest);
  ASSERT_NO_FATAL_FAILURE(ExpectSame(walk, nw, walk_longest, pair[0], pair_n[0], pair_longest[0]));
  ASSERT_EQ(rn_flatten(head), 0);
  ASSERT_NE(head->rnh_flat, nullptr);
  int np = rn_match_all(k, head, packed, cap, &packed_longest);
  ASSERT_NO_FATAL_FAILURE(ExpectSame(walk, nw, walk_longest, packed, np, packed_longest));
  radix_node* alone[64];
  int alone_longest = -1;
  int na = rn_match_all(other, head, alone, cap, &alone_longest);
  rn_match_all2(keys, head, pair_out, cap, pair_n, pair_longest);
  ASSERT_NO_FATAL_FAILURE(ExpectSame(walk, nw, walk_longest, pair[0], pair_n[0], pair_longest[0]));
  ASSERT_NO_FATAL_FAILURE(ExpectSame(alone, na, alone_longest, pair[1], pair_n[1], pair_longest[1]));
}

// The packed descent must collect exactly what the node walk collects over
// random trees of nested prefixes, odd masks and keys shared by several
// masks; changes drop the packed copy until it is built again.
TEST_F(RadixTest, PackedDescentCollectsWhatTheNodeWalkCollects) {
  std::mt19937 rng(11);
  auto random_addr = [&] { return (uint32_t(10 + rng() % 2) << 24) | (uint32_t(rng() % 8) << 16) | (rng() & 0xffff); };
  std::set<std::pair<uint32_t, uint32_t>> present;
  auto add_random = [&] {
    uint32_t a = random_addr();
    uint32_t m;
    switch (rng() % 4) {
      case 0:
        m = 0xff00ff00u;  // not contiguous: its annotations are passed over
        break;
      case 1:
        m = ~0u << (32 - (8 + rng() % 17));  // often shares a key with another mask
        a &= 0xffff0000u;
        break;
      default: {
        int len = int(1 + rng() % 31);
        m = ~0u << (32 - len);
      }
    }
    if (!present.insert({a & m, m}).second) return;
    auto e = std::make_unique<Entry>();
    memset(e->rn, 0, sizeof e->rn);
    V4Key(e->key, a & m);
    V4Key(e->mask, m);
    e->len = __builtin_popcount(m);
    if (rn_addroute(e->key, e->mask, head_, e->rn)) entries_.push_back(std::move(e));
  };
  auto compare = [&](int rounds) {
    uint8_t other[16];
    V4Key(other, random_addr());
    for (int i = 0; i < rounds; ++i) {
      uint8_t k[16];
      V4Key(k, random_addr());
      ASSERT_NO_FATAL_FAILURE(ExpectPackedAgrees(k, other, head_, i % 5 ? 64 : int(rng() % 4)));
      memcpy(other, k, sizeof k);
      // Drop it again through a change that finds nothing to delete.
      auto absent = Make(0xc0000000, 8);
      rn_delete(absent->key, absent->mask, head_);
    }
  };
  for (int step = 0; step < 6; ++step) {
    while (entries_.size() < size_t(200 * (step + 1))) add_random();
    compare(300);
  }
  std::shuffle(entries_.begin(), entries_.end(), rng);
  for (size_t i = 0; i < entries_.size() / 2; ++i) {
    Entry* e = entries_[i].get();
    ASSERT_EQ(reinterpret_cast<Entry*>(rn_delete(e->key, e->mask, head_)), e);
  }
  compare(1000);
}

// The same over an IPv6 tree, whose keys start past a longer offset and
// whose long prefixes are decided from their nodes.
TEST_F(RadixTest, PackedDescentOfAnIpv6TreeCollectsWhatTheNodeWalkCollects) {
  struct Entry6 {
    radix_node rn[2];
    uint8_t key[28];
    uint8_t mask[28];
  };
  auto v6 = [](uint8_t* k, const uint8_t* addr) {
    memset(k, 0, 28);
    k[0] = 28;
    k[1] = 28;
    memcpy(k + 8, addr, 16);
  };
  radix_node_head* head = nullptr;
  ASSERT_EQ(rn_inithead(&head, 64), 1);
  std::mt19937 rng(5);
  // Few distinct leading bytes so prefixes nest; the rest random.
  auto random_addr = [&](uint8_t* a) {
    for (int i = 0; i < 16; ++i) a[i] = uint8_t(rng());
    a[0] = 0x20;
    a[1] = uint8_t(rng() % 4);
    a[8] = uint8_t(rng() % 4);
  };
  std::vector<std::unique_ptr<Entry6>> entries;
  while (entries.size() < 600) {
    uint8_t a[16], m[16] = {};
    random_addr(a);
    int len = int(1 + rng() % 128);
    for (int bit = 0; bit < len; ++bit) m[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    for (int i = 0; i < 16; ++i) a[i] &= m[i];
    auto e = std::make_unique<Entry6>();
    memset(e->rn, 0, sizeof e->rn);
    v6(e->key, a);
    v6(e->mask, m);
    if (rn_addroute(e->key, e->mask, head, e->rn)) entries.push_back(std::move(e));
  }
  uint8_t other[28];
  v6(other, entries[0]->key + 8);
  for (int i = 0; i < 2000; ++i) {
    uint8_t a[16], k[28];
    random_addr(a);
    v6(k, a);
    ASSERT_NO_FATAL_FAILURE(ExpectPackedAgrees(k, other, head, 64));
    memcpy(other, k, sizeof k);
    uint8_t absent[28] = {28, 28};
    absent[8] = 0xfe;
    rn_delete(absent, nullptr, head);  // finds nothing, drops the packed copy
  }
  for (auto& e : entries) ASSERT_NE(rn_delete(e->key, e->mask, head), nullptr);
  rn_freehead(&head);
}

TEST_F(RadixTest, MasksAreInternedOnceAndRefinementIsStrict) {
  int before = rn_mask_count();
  uint8_t m24[16], m16[16];
  V4Key(m24, 0xffffff00);
  V4Key(m16, 0xffff0000);
  radix_node* x = rn_addmask(m24, 0, 4);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(rn_addmask(m24, 1, 4), x);
  EXPECT_EQ(rn_mask_count(), before);  // every prefix length was interned at start
  EXPECT_EQ(x->rn_bit, -57);           // 8 x 7 bytes of ones
  EXPECT_TRUE(x->rn_flags & RNF_NORMAL);
  const uint8_t* k24 = x->rn_key;
  const uint8_t* k16 = rn_addmask(m16, 1, 4)->rn_key;
  EXPECT_EQ(rn_refines(k24, k16), 1);
  EXPECT_EQ(rn_refines(k16, k24), 0);
  EXPECT_EQ(rn_refines(k24, k24), 0);
  uint8_t odd[16];
  V4Key(odd, 0xff00ff00);  // not contiguous
  radix_node* y = rn_addmask(odd, 0, 4);
  ASSERT_NE(y, nullptr);
  EXPECT_FALSE(y->rn_flags & RNF_NORMAL);
  EXPECT_EQ(rn_mask_count(), before + 1);
}

}  // namespace
}  // namespace lumo::testing
