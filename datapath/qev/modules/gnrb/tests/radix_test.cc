// The route and policy tables' prefix tree against a plain scan of the same
// prefixes: longest-prefix match, exact lookup, walks and deletion, and the
// shared mask tree given back at the end.
#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "gnr_radix.h"
#include "gnrb_services_fixture.h"

namespace gnrbtest {
namespace {

// An 8-byte key or mask record: length 8, three zero bytes, the address.
struct Key {
  uint8_t len = 8, zero[3] = {0, 0, 0};
  uint32_t addr = 0;  // network order
};
static_assert(sizeof(Key) == 8);

using Route = std::pair<uint32_t, int>;
using Routes = std::set<Route>;

struct Entry {
  radix_node nodes[2];
  Key key, mask;
  uint32_t prefix;  // host order
  int len;
};

uint32_t MaskOf(int len) { return len == 0 ? 0 : ~0u << (32 - len); }
Key KeyOf(uint32_t hostAddr) {
  Key k;
  k.addr = htonl(hostAddr);
  return k;
}

class RadixTest : public GnrServicesTest {
 protected:
  void SetUp() override {
    GnrServicesTest::SetUp();
    ASSERT_EQ(rn_init(8), 1);
    ASSERT_EQ(rn_inithead(reinterpret_cast<void**>(&head_), 32), 1);
  }
  void TearDown() override {
    for (auto& [k, e] : entries_) EXPECT_NE(rn_delete(&e->key, e->len == 32 ? nullptr : &e->mask, head_), nullptr);
    entries_.clear();
    rn_destroyhead(head_);
    rn_destroy();
    GnrServicesTest::TearDown();
  }
  // Adds prefix/len; false for one that is there already.
  bool Add(uint32_t prefix, int len) {
    auto e = std::make_unique<Entry>();
    e->prefix = prefix & MaskOf(len);
    e->len = len;
    e->key = KeyOf(e->prefix);
    e->mask = KeyOf(MaskOf(len));
    // A host route has no mask.
    radix_node* rn = rn_addroute(&e->key, len == 32 ? nullptr : &e->mask, head_, e->nodes);
    if (rn == nullptr) return false;
    EXPECT_EQ(rn, e->nodes);
    entries_[{e->prefix, len}] = std::move(e);
    return true;
  }
  bool Delete(uint32_t prefix, int len) {
    auto it = entries_.find({prefix, len});
    if (it == entries_.end()) return false;
    radix_node* rn = rn_delete(&it->second->key, len == 32 ? nullptr : &it->second->mask, head_);
    EXPECT_EQ(rn, it->second->nodes);
    entries_.erase(it);
    return rn != nullptr;
  }
  // The entry the tree matches for addr, or null.
  const Entry* Match(uint32_t addr) {
    Key k = KeyOf(addr);
    radix_node* rn = rn_match(&k, head_);
    if (rn == nullptr || (rn->rn_flags & RNF_ROOT)) return nullptr;
    return reinterpret_cast<const Entry*>(rn);
  }
  // The length of the prefix matched for addr; -1 for none.
  int MatchLen(uint32_t addr) {
    const Entry* e = Match(addr);
    return e ? e->len : -1;
  }
  // The longest prefix covering addr by a scan, or null.
  const Entry* Scan(uint32_t addr) {
    const Entry* best = nullptr;
    for (auto& [k, e] : entries_)
      if ((addr & MaskOf(e->len)) == e->prefix && (best == nullptr || e->len > best->len)) best = e.get();
    return best;
  }

  // n prefixes of shared bits under 10/4, of lengths up to maxLen, so that
  // the tree branches and backtracks.
  void AddNested(std::mt19937& rng, int n, int maxLen) {
    for (int i = 0; i < n; ++i) {
      uint32_t base = (rng() & 0x0fff0000) | 0x0a000000;
      Add(base | (rng() & 0xffff), static_cast<int>(rng() % uint32_t(maxLen + 1)));
    }
  }
  // Deletes a random half of the entries.
  void DeleteHalf(std::mt19937& rng) {
    std::vector<Route> keys;
    for (auto& [k, e] : entries_) keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size() / 2; ++i) ASSERT_TRUE(Delete(keys[i].first, keys[i].second));
  }

  radix_node_head* head_ = nullptr;
  std::map<Route, std::unique_ptr<Entry>> entries_;
};

TEST_F(RadixTest, HostAndDefaultRoutes) {
  EXPECT_EQ(Match(0x0a000001), nullptr) << "an empty table matches nothing";
  ASSERT_TRUE(Add(0x0a000001, 32));
  ASSERT_TRUE(Add(0, 0));
  EXPECT_FALSE(Add(0x0a000001, 32)) << "the same prefix twice";
  EXPECT_EQ(MatchLen(0x0a000001), 32);
  EXPECT_EQ(MatchLen(0x0a000002), 0) << "the default route matches the rest";
  // The two keys the tree's end nodes carry.
  EXPECT_EQ(MatchLen(0xffffffff), 0);
  EXPECT_EQ(MatchLen(0), 0);
  ASSERT_TRUE(Add(0xffffff00, 24));
  EXPECT_EQ(MatchLen(0xffffffff), 24);
  ASSERT_TRUE(Delete(0xffffff00, 24));
  ASSERT_TRUE(Add(0x0a000000, 24));
  EXPECT_EQ(MatchLen(0x0a000002), 24);
  Key k = KeyOf(0x0a000000), m = KeyOf(MaskOf(24)), m16 = KeyOf(MaskOf(16));
  EXPECT_EQ(reinterpret_cast<Entry*>(rn_lookup(&k, &m, head_))->len, 24) << "exact lookup";
  EXPECT_EQ(rn_lookup(&k, &m16, head_), nullptr) << "no /16 is there";
  ASSERT_TRUE(Delete(0, 0));
  EXPECT_EQ(Match(0x0b000000), nullptr);
}

TEST_F(RadixTest, LongestPrefixAgainstScan) {
  std::mt19937 rng(7);
  AddNested(rng, 3000, 32);
  auto check = [&] {
    for (int i = 0; i < 20000; ++i) {
      uint32_t a = (i & 1) ? rng() : ((rng() & 0x0fffffff) | 0x0a000000);
      const Entry* want = Scan(a);
      const Entry* got = Match(a);
      ASSERT_EQ(got, want) << std::hex << a;
    }
  };
  check();
  // Half of them go; what stays is still found, what went is not.
  ASSERT_NO_FATAL_FAILURE(DeleteHalf(rng));
  check();
}

TEST_F(RadixTest, WalksInKeyOrder) {
  const Route routes[] = {
      {0x0a000000, 8}, {0x0a010000, 16}, {0x0a010100, 24}, {0x0b000000, 8}, {0x0a010101, 32}, {0, 0}};
  for (auto [p, l] : routes) ASSERT_TRUE(Add(p, l));
  std::vector<Route> seen;
  auto collect = [](radix_node* rn, void* w) {
    auto* e = reinterpret_cast<Entry*>(rn);
    static_cast<std::vector<Route>*>(w)->push_back({e->prefix, e->len});
    return 0;
  };
  ASSERT_EQ(rn_walktree(head_, collect, &seen), 0);
  Routes all(std::begin(routes), std::end(routes));
  EXPECT_EQ(Routes(seen.begin(), seen.end()), all);
  EXPECT_EQ(seen.size(), all.size());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first) << "key order";
  // From 10.1.0.0/16: the prefixes inside it only.
  seen.clear();
  Key k = KeyOf(0x0a010000), m = KeyOf(MaskOf(16));
  ASSERT_EQ(rn_walktree_from(head_, &k, &m, collect, &seen), 0);
  Routes inside{{0x0a010000, 16}, {0x0a010100, 24}, {0x0a010101, 32}};
  EXPECT_EQ(Routes(seen.begin(), seen.end()), inside);
}

// The exact lookup of a masked key answers as rn_lookup does, for keys that
// are there, keys that are not, keys sharing a prefix with another length,
// and the keys of the tree's end nodes.
TEST_F(RadixTest, ExactLookupOfAMaskedKeyAgreesWithRnLookup) {
  std::mt19937 rng(11);
  AddNested(rng, 3000, 31);
  for (auto [p, l] : {Route{0, 0}, Route{0, 1}, Route{0, 8}, Route{0xfffffffe, 31}, Route{0xffffff00, 24},
                      Route{0x0a000000, 8}, Route{0x0a000000, 16}})
    Add(p, l);
  auto agree = [&](uint32_t prefix, int len) {
    Key k = KeyOf(prefix & MaskOf(len)), m = KeyOf(MaskOf(len));
    radix_node* want = rn_lookup(&k, &m, head_);
    radix_node* got = rn_lookup_exact(&k, &m, head_);
    ASSERT_EQ(got, want) << std::hex << prefix << "/" << std::dec << len;
  };
  auto check = [&] {
    for (auto& [r, e] : entries_) {
      if (r.second == 32) continue;
      agree(r.first, r.second);
      // The same key under every other mask, present or not.
      for (int len = 0; len < 32; ++len) agree(r.first, len);
    }
    for (int i = 0; i < 20000; ++i) {
      uint32_t a = (i & 1) ? rng() : ((rng() & 0x0fffffff) | 0x0a000000);
      agree(a, static_cast<int>(rng() % 32));
    }
    for (int len = 0; len < 32; ++len) {
      agree(0, len);
      agree(0xffffffff, len);
    }
  };
  check();
  ASSERT_NO_FATAL_FAILURE(DeleteHalf(rng));
  check();
}

}  // namespace
}  // namespace gnrbtest
