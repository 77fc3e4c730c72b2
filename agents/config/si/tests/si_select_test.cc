// Path selection: the LOCAL and REMOTE orders and their tie groups, the
// chain entry's bytes as the module reads them, and a failed command.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <set>

#include "agents/config/si/tests/si_fixture.h"

namespace CfgAgent::testing {
namespace {

// Three hops each way; the first `local` forward hops are on this host, the
// reverse ones never are.
v::SiServicePathMsg Counted(uint64_t id, uint32_t pathId, uint32_t local, uint32_t cross, uint32_t chainId = 4) {
  v::SiServicePathMsg m;
  SetId(m.mutable_id(), id);
  m.set_service_path_id(pathId);
  m.set_service_chain_id(chainId);
  std::vector<HopSpec> fwd, rev;
  for (uint32_t i = 0; i < 3; ++i) {
    fwd.push_back({0x020000000000ull + pathId * 16 + i, i < local ? "vif-local" : "vif-remote"});
    rev.push_back({0x020000000000ull + pathId * 16 + 8 + i, "vif-remote"});
  }
  SetDirection(m.mutable_forward_path(), 100 + pathId, fwd, cross);
  SetDirection(m.mutable_reverse_path(), 200 + pathId, rev, 0);
  return m;
}

class SiSelectTest : public SiFixture {
 protected:
  SiSelectTest() { LocalVifs({"vif-local"}); }

  // The path whose chain entry the pass installed (0: none).
  uint32_t Chosen() {
    uint32_t chosen = 0;
    for (const SentCommand& c : device_.Take(SI_CMD_ADD_CHAIN_ENTRIES)) {
      const auto entry = c.As<SiChainEntry>();
      if (entry.fwd.spi != kSiNoPath) chosen = entry.fwd.spi - 100;
    }
    return chosen;
  }
  // One store batch of the paths, then a pass.
  uint32_t SelectAmong(const std::vector<v::SiServicePathMsg>& paths) {
    UpdateList rows;
    for (const auto& p : paths) rows.push_back(PathRow(p));
    Apply(rows);
    Pass();
    return Chosen();
  }
};

TEST_F(SiSelectTest, SelectionPolicyDecides) {
  struct Case {
    const char* name;
    v::SiServicePathSelectionPolicy selection;
    std::vector<v::SiServicePathMsg> paths;  // key order: id 1, 2, 3
    std::set<uint32_t> choices;
  };
  const std::vector<Case> cases = {
      {"LOCAL: most local hops, then fewest crossings",
       v::LOCAL,
       {Counted(1, 11, 2, 3), Counted(2, 12, 1, 0), Counted(3, 13, 2, 1)},
       {13}},
      {"LOCAL: a tie chosen at random", v::LOCAL, {Counted(1, 21, 2, 1), Counted(2, 22, 1, 0), Counted(3, 23, 2, 1)},
       {21, 23}},
      {"REMOTE: fewest crossings first", v::REMOTE, {Counted(1, 31, 3, 1), Counted(2, 32, 0, 0)}, {32}},
      {"REMOTE: then most local hops", v::REMOTE, {Counted(1, 41, 1, 2), Counted(2, 42, 2, 2)}, {42}},
      {"ANY keeps key order", v::ANY, {Counted(1, 51, 0, 5), Counted(2, 52, 3, 0)}, {51}},
      {"ROUND_ROBIN keeps key order", v::ROUND_ROBIN, {Counted(1, 61, 0, 5), Counted(2, 62, 3, 0)}, {61}},
  };
  uint64_t chain = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t chainId = static_cast<uint32_t>(chain);
    std::vector<v::SiServicePathMsg> paths = c.paths;
    for (auto& p : paths) {
      p.mutable_id()->set_left(chain);
      p.set_service_chain_id(chainId);
    }
    Apply({ChainRow(Chain(chain, chainId, c.selection)), PolicyRow(Policy(chain + 1000, chain))});
    std::set<uint32_t> seen;
    // Each round the paths change, so the policy's chain entry is withdrawn
    // and chosen again.
    for (int round = 0; round < 24; ++round) seen.insert(SelectAmong(paths));
    EXPECT_EQ(seen, c.choices);
    ++chain;
  }
}

TEST_F(SiSelectTest, OnlyUsablePathsAreCandidates) {
  v::SiServicePathMsg noReverse = Counted(1, 71, 3, 0);
  noReverse.clear_reverse_path();
  v::SiServicePathMsg maintenance = Counted(2, 72, 3, 0);
  maintenance.mutable_reverse_path()->set_in_maintenance_mode(true);
  v::SiServicePathMsg inactive = Counted(3, 73, 3, 0);
  inactive.mutable_forward_path()->set_is_active(false);
  Apply({ChainRow(Chain(9, 4)), PolicyRow(Policy(8, 9))});
  EXPECT_EQ(SelectAmong({noReverse, maintenance, inactive}), 0u);
  {
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    EXPECT_EQ(app_->chainCache().at(IdText(9)).usablePathCount, 0u);
    EXPECT_FALSE(app_->policyCache().at(IdText(8)).chainEntrySent);
  }
  EXPECT_EQ(SelectAmong({Counted(4, 74, 0, 9)}), 74u);
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  EXPECT_EQ(app_->chainCache().at(IdText(9)).usablePathCount, 1u);
  EXPECT_TRUE(CachedPath(4).isSelected);
  EXPECT_FALSE(CachedPath(1).isSelected);
}

TEST_F(SiSelectTest, ChainEntryBytes) {
  for (uint32_t chainId : {5u, 1023u}) {
    SCOPED_TRACE(chainId);
    v::SiServicePathMsg path = Counted(chainId, 80, 1, 2, chainId);
    path.mutable_forward_path()->mutable_hop(0)->set_action(v::COPY);
    path.mutable_forward_path()->mutable_hop(0)->set_can_decrement_si(false);
    path.mutable_forward_path()->mutable_hop(0)->mutable_end_point()->mutable_mac()->set_mac(0x0102030405a6ull);
    Apply({ChainRow(Chain(chainId, chainId)), PolicyRow(Policy(0xabc0 + chainId, chainId, v::ON_FAILURE_ALLOW))});
    device_.Take();
    Apply({PathRow(path)});
    Pass();
    std::vector<SentCommand> entries = device_.Take(SI_CMD_ADD_CHAIN_ENTRIES);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(uint32_t{entries[0].As<SiChainEntry>().fwd.spi}, kSiNoPath) << "the failure-policy entry first";
    const std::string& b = entries[1].entry;
    const std::string id = IdText(0xabc0 + chainId);
    EXPECT_EQ(b.substr(0, 37), id + std::string(1, '\0'));
    auto u32 = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, b.data() + at, 4);
      return v;
    };
    EXPECT_EQ(u32(37), 180u);
    EXPECT_EQ(uint8_t(b[41]), 3);  // start SI: the hop count
    EXPECT_EQ(uint8_t(b[42]), chainId & 0xff);
    EXPECT_EQ(uint8_t(b[43]), chainId >> 8);
    EXPECT_EQ(b.substr(44, 6), std::string("\x01\x02\x03\x04\x05\xa6", 6));
    EXPECT_EQ(std::string(b.data() + 50, 5), std::string("\x01\x01\x00\x01\x00", 5));
    EXPECT_EQ(u32(55), 280u);
    EXPECT_EQ(uint8_t(b[59]), 3);
    EXPECT_EQ(uint8_t(b[60]), chainId & 0xff);
    EXPECT_EQ(std::string(b.data() + 68, 5), std::string("\x01\x01\x01\x01\x01", 5));
    EXPECT_EQ(uint8_t(b[73]), 2);
  }
}

TEST_F(SiSelectTest, FailedChainEntryIsTriedAgainByTheNextPass) {
  Apply({ChainRow(Chain(9, 4)), PolicyRow(Policy(8, 9)), PathRow(Counted(1, 91, 1, 0))});
  Pass();  // the failure-policy entry and a first selection
  device_.Take();
  device_.failing = {SI_CMD_ADD_CHAIN_ENTRIES};
  ozn::testing::LogCapture log;
  Apply({PathRow(Counted(1, 91, 1, 0))});
  Pass();
  const std::string text = log.Stop();
  EXPECT_NE(text.find("SIApp: Failed to set chain entry: Input/output error"), std::string::npos);
  EXPECT_NE(text.find("errorCode=\"LCP01711\""), std::string::npos);
  EXPECT_NE(text.find("SIApp: unable to send chainEntry with UUID " + IdText(8)), std::string::npos);
  {
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    EXPECT_FALSE(app_->policyCache().at(IdText(8)).chainEntrySent);
    EXPECT_TRUE(CachedPath(1).isSelected);
  }
  device_.failing.clear();
  device_.Take();
  Pass();
  EXPECT_EQ(Chosen(), 91u);
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  EXPECT_TRUE(app_->policyCache().at(IdText(8)).chainEntrySent);
}

TEST_F(SiSelectTest, CommandSocketViews) {
  v::SiServicePathMsg maintenance = Counted(1, 81, 3, 0);
  maintenance.mutable_forward_path()->set_in_maintenance_mode(true);
  v::SiServicePathMsg halfActive = Counted(2, 82, 3, 0);
  halfActive.mutable_reverse_path()->set_is_active(false);
  v::SiServicePathMsg inactive = Counted(3, 83, 3, 0);
  inactive.mutable_forward_path()->set_is_active(false);
  inactive.mutable_reverse_path()->set_is_active(false);
  Apply({ChainRow(Chain(9, 4, v::LOCAL)), PolicyRow(Policy(8, 9))});
  EXPECT_EQ(SelectAmong({maintenance, halfActive, inactive, Counted(4, 84, 1, 0), Counted(5, 85, 2, 0)}), 85u);
  auto view = [&](uint32_t mode) {
    std::list<SiServicePath> paths;
    EXPECT_TRUE(app_->GetOrderedServicePaths(paths, 4, mode));
    std::vector<uint32_t> ids;
    for (const SiServicePath& p : paths) ids.push_back(p.pathId);
    return ids;
  };
  EXPECT_EQ(view(0), (std::vector<uint32_t>{85, 84, 81, 82, 83}));
  EXPECT_EQ(view(1), (std::vector<uint32_t>{85, 84, 81, 82}));
  EXPECT_EQ(view(2), (std::vector<uint32_t>{81}));
  EXPECT_EQ(view(7), (std::vector<uint32_t>{85, 84}));
  std::list<SiServicePath> none;
  EXPECT_FALSE(app_->GetOrderedServicePaths(none, 5, 0));

  SiServicePath selected;
  ASSERT_TRUE(app_->GetSelectedServicePath(selected, 4));
  EXPECT_EQ(selected.pathId, 85u);
  EXPECT_TRUE(selected.isSelected);
  // In maintenance, the selected path is no longer shown as selected.
  v::SiServicePathMsg down = Counted(5, 85, 2, 0);
  down.mutable_reverse_path()->set_in_maintenance_mode(true);
  {
    std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
    ASSERT_TRUE(app_->pathCache().at(IdText(5)).isSelected);
  }
  Apply({PathRow(down)});
  EXPECT_FALSE(app_->GetSelectedServicePath(selected, 4)) << "not applied yet, but no longer usable";
}

// Paths with a zero first-hop MAC on one or both directions still sort in a
// strict order, so the sort never reads out of its range.
TEST(SiPathOrder, StrictWithPathsWithoutFirstHops) {
  std::vector<SiServicePath> paths;
  for (int kind = 0; kind < 4; ++kind) {
    for (uint32_t local = 0; local < 3; ++local) {
      for (uint32_t cross = 0; cross < 3; ++cross) {
        SiServicePath p;
        p.ccpPathId = std::to_string(paths.size());
        p.forward.hops[0].mac = (kind & 1) != 0 ? 1 : 0;
        p.reverse.hops[0].mac = (kind & 2) != 0 ? 1 : 0;
        p.forward.hostLocalCount = local;
        p.forward.hostCrossCount = cross;
        p.reverse.hostLocalCount = 2 - local;
        p.reverse.hostCrossCount = cross;
        paths.push_back(p);
      }
    }
  }
  for (auto less : {compare_hostLocalCount, compare_hostCrossCount}) {
    for (const auto& a : paths) {
      EXPECT_FALSE(less(a, a));
      for (const auto& b : paths) {
        EXPECT_FALSE(less(a, b) && less(b, a)) << a.ccpPathId << " " << b.ccpPathId;
        const bool abTie = !less(a, b) && !less(b, a);
        for (const auto& c : paths) {
          EXPECT_TRUE(!(less(a, b) && less(b, c)) || less(a, c));
          // Incomparability is transitive too.
          const bool bcTie = !less(b, c) && !less(c, b);
          EXPECT_TRUE(!(abTie && bcTie) || (!less(a, c) && !less(c, a)));
        }
      }
    }
    std::vector<SiServicePath> sorted = paths;
    std::sort(sorted.begin(), sorted.end(), less);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), less));
  }
}

}  // namespace
}  // namespace CfgAgent::testing
