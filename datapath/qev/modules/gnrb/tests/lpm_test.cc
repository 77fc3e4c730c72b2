// The flat IPv4 lookup table against the radix tree it is kept in step
// with: after every change both give the same leaf for the addresses at and
// around each prefix's edges and for random ones, a deleted prefix hands
// its entries to its cover, and its blocks go back when their last prefix
// does.
#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gnr_lpm.h"
#include "hxk/heap_host.h"
#include "gnrb_services_fixture.h"

namespace gnrbtest {
namespace {

struct Key {
  uint8_t len = 8, zero[3] = {0, 0, 0};
  uint32_t addr = 0;  // network order
};

struct Entry {
  radix_node nodes[2];
  Key key, mask;
  uint32_t prefix;  // host order
  uint32_t len;
};

using Route = std::pair<uint32_t, uint32_t>;

uint32_t MaskOf(uint32_t len) { return len == 0 ? 0 : ~0u << (32 - len); }
Key KeyOf(uint32_t hostAddr) {
  Key k;
  k.addr = htonl(hostAddr);
  return k;
}

class LpmTest : public GnrServicesTest {
 protected:
  void SetUp() override {
    GnrServicesTest::SetUp();
    ASSERT_EQ(rn_init(8), 1);
    ASSERT_EQ(rn_inithead(reinterpret_cast<void**>(&head_), 32), 1);
    ASSERT_EQ(GnrLpmAttach(head_), 1);
  }
  void TearDown() override {
    for (auto& [k, e] : entries_)
      EXPECT_NE(GnrLpmDeleteRoute(&e->key, e->len == 32 ? nullptr : &e->mask, head_), nullptr);
    entries_.clear();
    EXPECT_EQ(Table()->root, nullptr) << "an emptied table gives its memory back";
    GnrLpmDetach(head_);
    rn_destroyhead(head_);
    rn_destroy();
    GnrServicesTest::TearDown();
  }
  GnrLpm* Table() { return head_->rnh_lpm; }
  // The entries from the first route on, as a table of many routes has.
  void BuildAtOnce() { Table()->buildAt = 1; }

  bool Add(uint32_t prefix, uint32_t len) {
    auto e = std::make_unique<Entry>();
    e->prefix = prefix & MaskOf(len);
    e->len = len;
    e->key = KeyOf(e->prefix);
    e->mask = KeyOf(MaskOf(len));
    if (GnrLpmAddRoute(&e->key, len == 32 ? nullptr : &e->mask, head_, e->nodes) == nullptr) return false;
    entries_[{e->prefix, len}] = std::move(e);
    return true;
  }
  bool Delete(uint32_t prefix, uint32_t len) {
    auto it = entries_.find({prefix & MaskOf(len), len});
    if (it == entries_.end()) return false;
    Entry* e = it->second.get();
    radix_node* rn = GnrLpmDeleteRoute(&e->key, len == 32 ? nullptr : &e->mask, head_);
    entries_.erase(it);
    return rn != nullptr;
  }
  radix_node* Tree(uint32_t addr) {
    Key k = KeyOf(addr);
    radix_node* rn = rn_match(&k, head_);
    return rn == nullptr || (rn->rn_flags & RNF_ROOT) ? nullptr : rn;
  }
  // The length the table matches for addr; -1 for none.
  int MatchLen(uint32_t addr) {
    radix_node* rn = GnrLpmFind(htonl(addr), head_);
    return rn == nullptr ? -1 : static_cast<int>(reinterpret_cast<Entry*>(rn)->len);
  }
  // Table and tree agree at each prefix's first and last address and one
  // beyond either side, and at random addresses.
  void ExpectSameAsTree(std::mt19937& rng, int randoms) {
    ASSERT_NE(Table()->root, nullptr) << "the lookups are the table's";
    std::vector<uint32_t> probes;
    for (auto& [k, e] : entries_) {
      uint32_t last = e->prefix | ~MaskOf(e->len);
      probes.insert(probes.end(), {e->prefix, e->prefix - 1, last, last + 1, e->prefix | (static_cast<uint32_t>(rng()) & ~MaskOf(e->len))});
    }
    for (int i = 0; i < randoms; ++i) probes.push_back(rng());
    for (uint32_t a : probes)
      ASSERT_EQ(GnrLpmFind(htonl(a), head_), Tree(a)) << std::hex << a << " over " << std::dec << entries_.size();
  }
  // The tree's own exact answer for prefix / len (below 32), as the route
  // table asked it before it had an index.
  radix_node* TreeExact(uint32_t prefix, uint32_t len) {
    Key k = KeyOf(prefix), m = KeyOf(MaskOf(len));
    radix_node* rn = rn_lookup_exact(&k, &m, head_);
    return rn == nullptr || (rn->rn_flags & RNF_ROOT) ? nullptr : rn;
  }
  // The exact index and the tree agree for every prefix held, for the same
  // key one bit shorter and longer, and for its neighbours of either side.
  void ExpectExactSameAsTree() {
    ASSERT_TRUE(GnrExactUsable(&Table()->exact));
    for (auto& [k, e] : entries_) {
      if (e->len < 32) {
        ASSERT_EQ(GnrLpmFindExact(htonl(e->prefix), e->len, head_), e->nodes)
            << std::hex << e->prefix << "/" << std::dec << e->len;
      }
      for (uint32_t l : {e->len - 1, e->len + 1, e->len}) {
        if (l >= 32) continue;
        const uint32_t step = static_cast<uint32_t>(uint64_t{1} << (32 - l));
        for (uint32_t p : {e->prefix & MaskOf(l), (e->prefix & MaskOf(l)) + step, (e->prefix & MaskOf(l)) - step})
          ASSERT_EQ(GnrLpmFindExact(htonl(p), l, head_), TreeExact(p, l)) << std::hex << p << "/" << std::dec << l;
      }
    }
    EXPECT_EQ(Table()->exact.count, entries_.size()) << "host routes are indexed too";
  }
  uint32_t BlocksInUse() { return Table()->segments * kLpmSegmentBlocks - Table()->freeBlocks; }

  radix_node_head* head_ = nullptr;
  std::map<Route, std::unique_ptr<Entry>> entries_;
};

uint32_t Ip(const char* s) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
  return ntohl(a.s_addr);
}

// One step: add (+) or delete (-) a prefix, then the length each address
// matches (-1: none).
struct Step {
  char op;
  const char* prefix;
  uint32_t len;
  std::vector<std::pair<const char*, int>> expect;
};

TEST_F(LpmTest, ChangesAndTheirCovers) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"host and default routes",
       {{'+', "10.0.0.1", 32, {{"10.0.0.1", 32}, {"10.0.0.2", -1}}},
        {'+', "0.0.0.0", 0, {{"10.0.0.1", 32}, {"10.0.0.2", 0}, {"255.255.255.255", 0}, {"0.0.0.0", 0}}},
        {'-', "10.0.0.1", 32, {{"10.0.0.1", 0}}},
        {'-', "0.0.0.0", 0, {{"10.0.0.1", -1}, {"1.2.3.4", -1}}}}},
      {"one key at four lengths, deleted from the middle",
       {{'+', "10.0.0.0", 8, {}},
        {'+', "10.0.0.0", 16, {}},
        {'+', "10.0.0.0", 24, {}},
        {'+', "10.0.0.0", 32, {{"10.0.0.0", 32}, {"10.0.0.9", 24}, {"10.0.9.0", 16}, {"10.9.0.0", 8}}},
        {'-', "10.0.0.0", 16, {{"10.0.0.0", 32}, {"10.0.0.9", 24}, {"10.0.9.0", 8}}},
        {'-', "10.0.0.0", 24, {{"10.0.0.9", 8}, {"10.0.0.0", 32}}},
        {'-', "10.0.0.0", 8, {{"10.0.0.9", -1}, {"10.0.0.0", 32}}},
        {'-', "10.0.0.0", 32, {{"10.0.0.0", -1}}}}},
      {"a short prefix over blocks made before it, then gone again",
       {{'+', "192.168.1.128", 25, {}},
        {'+', "192.168.7.0", 24, {}},
        {'+', "192.0.0.0", 8, {{"192.168.1.129", 25}, {"192.168.1.1", 8}, {"192.168.7.7", 24}, {"192.1.0.0", 8}}},
        {'+', "192.168.0.0", 17, {{"192.168.1.1", 17}, {"192.168.1.200", 25}, {"192.168.200.1", 8}}},
        {'-', "192.0.0.0", 8, {{"192.168.1.1", 17}, {"192.1.0.0", -1}, {"192.168.200.1", -1}}},
        {'-', "192.168.0.0", 17, {{"192.168.1.1", -1}, {"192.168.1.200", 25}, {"192.168.7.1", 24}}},
        {'-', "192.168.1.128", 25, {{"192.168.1.200", -1}, {"192.168.7.1", 24}}},
        {'-', "192.168.7.0", 24, {{"192.168.7.1", -1}}}}},
      {"the last prefix of a block: the entry above gets what it held",
       {{'+', "172.16.0.0", 12, {}},
        {'+', "172.16.5.4", 30, {{"172.16.5.5", 30}, {"172.16.5.8", 12}}},
        {'-', "172.16.5.4", 30, {{"172.16.5.5", 12}, {"172.16.5.8", 12}}},
        {'+', "172.16.5.0", 24, {{"172.16.5.5", 24}}},
        {'-', "172.16.0.0", 12, {{"172.16.5.5", 24}, {"172.16.6.1", -1}}},
        {'-', "172.16.5.0", 24, {{"172.16.5.5", -1}}}}},
      {"a cover inside the block of the deleted prefix",
       {{'+', "10.1.2.0", 24, {}},
        {'+', "10.1.2.0", 26, {}},
        {'+', "10.1.2.0", 28, {{"10.1.2.1", 28}, {"10.1.2.20", 26}, {"10.1.2.200", 24}}},
        {'-', "10.1.2.0", 26, {{"10.1.2.1", 28}, {"10.1.2.20", 24}}},
        {'+', "10.1.2.0", 26, {{"10.1.2.20", 26}}},
        {'-', "10.1.2.0", 28, {{"10.1.2.1", 26}}},
        {'-', "10.1.2.0", 24, {{"10.1.2.1", 26}, {"10.1.2.200", -1}}},
        {'-', "10.1.2.0", 26, {{"10.1.2.1", -1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildAtOnce();
    std::mt19937 rng(1);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(1, s.op) + s.prefix + "/" + std::to_string(s.len));
      ASSERT_TRUE(s.op == '+' ? Add(Ip(s.prefix), s.len) : Delete(Ip(s.prefix), s.len));
      for (auto [addr, len] : s.expect) EXPECT_EQ(MatchLen(Ip(addr)), len) << addr;
      if (!entries_.empty()) ExpectSameAsTree(rng, 64);
      ExpectExactSameAsTree();
    }
    ASSERT_TRUE(entries_.empty()) << "each case ends with every prefix deleted";
    EXPECT_EQ(Table()->root, nullptr);
  }
}

TEST_F(LpmTest, RefusedChangesLeaveTheTable) {
  BuildAtOnce();
  ASSERT_TRUE(Add(Ip("10.0.0.0"), 24));
  ASSERT_TRUE(Add(Ip("10.0.0.0"), 25));
  uint32_t blocks = BlocksInUse();
  auto e = std::make_unique<Entry>();
  e->key = KeyOf(Ip("10.0.0.0"));
  e->mask = KeyOf(MaskOf(24));
  EXPECT_EQ(GnrLpmAddRoute(&e->key, &e->mask, head_, e->nodes), nullptr) << "the same prefix twice";
  Key k = KeyOf(Ip("10.0.0.0")), m = KeyOf(MaskOf(26));
  EXPECT_EQ(GnrLpmDeleteRoute(&k, &m, head_), nullptr) << "a prefix that is not there";
  EXPECT_EQ(Table()->routes, 2u);
  EXPECT_EQ(BlocksInUse(), blocks);
  EXPECT_EQ(MatchLen(Ip("10.0.0.1")), 25);
  EXPECT_EQ(MatchLen(Ip("10.0.0.129")), 24);
}

// Past the size at which the entries are made from the tree, then random
// adds and deletes at a fixed seed, checked as they go; at the end every
// block is free again.
TEST_F(LpmTest, RandomChangesAgreeWithTheTree) {
  std::mt19937 rng(20261230);
  // Clustered prefixes share blocks and nest; lengths of every level.
  auto randomRoute = [&]() -> Route {
    uint32_t len = rng() % 4 == 0 ? rng() % 33 : 14 + rng() % 19;
    uint32_t a = (rng() % 2 ? 0x0a000000 | (rng() & 0x000fffff) : rng()) & MaskOf(len);
    return {a, len};
  };
  while (entries_.size() + 1 < kLpmBuildRoutes) {
    auto [a, l] = randomRoute();
    Add(a, l);
  }
  EXPECT_EQ(Table()->root, nullptr) << "a small table stays on the tree";
  while (entries_.size() < 2000) {
    auto [a, l] = randomRoute();
    Add(a, l);
  }
  ExpectSameAsTree(rng, 20000);
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 400; ++i) {
      if (rng() % 2) {
        auto it = entries_.begin();
        std::advance(it, static_cast<long>(rng() % entries_.size()));
        Route r = it->first;
        ASSERT_TRUE(Delete(r.first, r.second));
      } else {
        auto [a, l] = randomRoute();
        Add(a, l);
      }
    }
    ExpectSameAsTree(rng, 2000);
    ExpectExactSameAsTree();
  }
  // All but one: the blocks left are the last prefix's.
  while (entries_.size() > 1) {
    Route r = entries_.begin()->first;
    ASSERT_TRUE(Delete(r.first, r.second));
  }
  ExpectSameAsTree(rng, 200);
  ExpectExactSameAsTree();
  EXPECT_EQ(Table()->exact.count, 1u);
  uint32_t len = entries_.begin()->first.second;
  EXPECT_EQ(BlocksInUse(), len > 24 ? 2u : len > 16 ? 1u : 0u);
}

// An index that cannot grow is given up, not left half made: the tree
// answers meanwhile, and the emptied table starts a whole index again.
TEST_F(LpmTest, AnExactIndexOutOfMemoryLeavesItToTheTree) {
  std::vector<Route> routes;
  for (uint32_t i = 0; routes.size() < 600; ++i) routes.push_back({0x0a000000u + (i << 10), 24 - i % 3});
  for (size_t i = 0; i < 400; ++i) ASSERT_TRUE(Add(routes[i].first, routes[i].second));
  ExpectExactSameAsTree();
  const uint64_t doubled = 2 * uint64_t{Table()->exact.capacity} * sizeof(GnrExactSlot);
  ASSERT_EQ(hxk::heap::RefuseAllocations(gnrHeapID, doubled, 1), HXK_OK);
  for (size_t i = 400; i < routes.size(); ++i) ASSERT_TRUE(Add(routes[i].first, routes[i].second));
  EXPECT_FALSE(GnrExactUsable(&Table()->exact));
  EXPECT_EQ(Table()->exact.slot, nullptr) << "its memory went back";
  ASSERT_TRUE(Delete(routes[7].first, routes[7].second));
  for (auto [p, l] : routes) {
    EXPECT_EQ(GnrLpmFindExact(htonl(p), l, head_), TreeExact(p, l)) << std::hex << p << "/" << std::dec << l;
    EXPECT_EQ(GnrLpmFindExact(htonl(p), l + 1, head_), TreeExact(p, l + 1));
  }
  while (!entries_.empty()) {
    Route r = entries_.begin()->first;
    ASSERT_TRUE(Delete(r.first, r.second));
  }
  ASSERT_TRUE(Add(routes[0].first, routes[0].second));
  ExpectExactSameAsTree();
}

}  // namespace
}  // namespace gnrbtest
