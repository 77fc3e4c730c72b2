// The rule-statistics pull in each form the managers' versions read.
#include "exporter/firewall/dfw_vertical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "exporter/aggsvc/stores/stats_store_factory.h"

namespace ozn::exporter::firewall {
namespace {

// Drives the rule-statistics vertical between a fake collector and a fake store factory, so the
// pull runs without a firewall module or real stores. A test fills the collector's table, sets the
// manager version on the vertical and pulls. The vertical reads the table and asks the factory for
// stores, and these append to one list that the factory owns. The tests compare that list in order
// and search the captured log text for the messages of the pull.
struct PublishedStats : FilterCollector {
  bool ConfigFlow() override { return true; }
  bool CollectFlows() override { return true; }
  bool UpdateKifStats() override { return true; }
  bool GetRuleStats(DFWRuleStatsMap& out, bool absolute) override {
    askedAbsolute = absolute;
    out = stats;
    return true;
  }
  void GetFilterNames(std::vector<std::string>&) override {}
  void GetVifIds(std::vector<std::string>&) override {}
  DFWRuleStatsMap stats;
  bool askedAbsolute = true;
};

// Every store request and value as one line.
struct RecordingFactory : IStatsStoreFactory {
  struct Store : ITargetStatsStore {
    // Holds a reference to the factory's list, so a store must not outlive its factory. Sharing
    // the list keeps requests and values in call order.
    explicit Store(std::vector<std::string>& log) : log(log) {}
    int32_t AddStat(const std::string& key, int64_t value, bool accumulate) override {
      // The trailing plus marks an accumulating call. No expected line has one, so a pull that
      // accumulates fails the comparison.
      log.push_back(key + "=" + std::to_string(value) + (accumulate ? "+" : ""));
      return 0;
    }
    int32_t AddStats(const std::vector<int64_t>& values, bool accumulate) override {
      std::string line = "vector";
      for (const int64_t v : values) line += " " + std::to_string(v);
      log.push_back(line + (accumulate ? "+" : ""));
      return 0;
    }
    int32_t AddError(int32_t) override { return 0; }
    std::vector<std::string>& log;
  };
  std::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string& id, const std::string& type,
                                                         const std::string& parent,
                                                         const std::string& parentType) override {
    log.push_back("store " + id + " " + type + " " + parent + " " + parentType);
    return std::make_shared<Store>(log);
  }
  std::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int32_t kind, const std::string& id,
                                                         const std::string& parent) override {
    log.push_back("store " + std::to_string(kind) + " " + id + " " + parent);
    return std::make_shared<Store>(log);
  }
  std::shared_ptr<IErrorStore> GetErrorStore() override { return nullptr; }
  std::vector<std::string> log;
};

TEST(RuleStatsVertical, StoresTheFormOfTheManagersVersion) {
  struct Case {
    uint32_t major, minor;
    std::vector<std::string> stored;
  };
  // Below 2.2 nothing is stored, 2.2 takes long names, 2.3 short ones and 2.4 one vector. 3.0
  // shows that the minor version counts only within its major: its 0 is below 4, yet it gets the
  // vector.
  const Case cases[] = {
      {0, 0, {}},
      {1, 9, {}},
      {2, 2, {"store 1005 FirewallRule DFW Layer3", "packetCount=10", "byteCount=2000", "sessionCount=3"}},
      {2, 3, {"store 1005 FR D L3", "p=10", "b=2000", "s=3"}},
      {2, 4, {"store 0 1005 D", "vector 10 2000 7 3"}},
      {3, 0, {"store 0 1005 D", "vector 10 2000 7 3"}},
  };
  auto published = std::make_shared<PublishedStats>();
  // The order is packets, bytes, sessions, hits. The vector form swaps the last two, giving 10
  // 2000 7 3, and the named forms leave out the 7 hits.
  published->stats = {{1005, {10, 2000, 3, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    DFWVerticalImpl vertical(kRuleStatsVertical, published);
    vertical.mpMajorVersion = c.major;
    vertical.mpMinorVersion = c.minor;
    auto factory = std::make_shared<RecordingFactory>();
    testing::LogCapture capture(OZN_DEBUG);
    vertical.GetPollStatistics(POLL_STAT_SUMMATION, factory);
    const std::string text = capture.Stop();
    EXPECT_EQ(factory->log, c.stored);
    // The flag starts true, so the first case fails here if the collector is not asked. Later
    // cases share the collector and find it already false.
    EXPECT_FALSE(published->askedAbsolute);
    // Expected for 0.0 and 1.9 too: these versions read and log the rule although they store
    // nothing.
    EXPECT_NE(text.find("DFWStats:[ruleID-1005]: pktCount=10, byteCount=2000, sesCount=3, hitCount=7"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DFWStats: Processed 1 rules"), std::string::npos) << text;
  }
}

TEST(RuleStatsVertical, OverwritePullsAndEmptyTablesStoreNothing) {
  auto published = std::make_shared<PublishedStats>();
  DFWVerticalImpl vertical(kRuleStatsVertical, published);
  // 2.4 is a version that does store, so an empty list below comes from the empty table or the
  // pull type.
  vertical.mpMajorVersion = 2;
  vertical.mpMinorVersion = 4;
  auto factory = std::make_shared<RecordingFactory>();
  testing::LogCapture capture(OZN_INFO);
  vertical.GetPollStatistics(POLL_STAT_SUMMATION, factory);
  published->stats = {{7, {1, 1, 1, 1}}};
  vertical.GetPollStatistics(POLL_STAT_OVERWRITE, factory);
  const std::string text = capture.Stop();
  EXPECT_TRUE(factory->log.empty());
  EXPECT_EQ(text.find("Processed"), std::string::npos) << text;
  EXPECT_NE(text.find("[GetPollStatistics] Got pull request for unknown/unsupported PollStatType: 0"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::string(vertical.GetName()), "DFWRuleStats");
}

}  // namespace
}  // namespace ozn::exporter::firewall
