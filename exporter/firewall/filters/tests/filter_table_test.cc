// The filter table on a channel played by the test: the rule-statistics
// arithmetic across polls, filters coming and going, the flow hand-over and
// its limits, the collection cycle, and exceptions that never leave a pass.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "fwfilters/filter_table.h"
#include "lumofw/exceptions.h"

namespace ozn::exporter {
namespace {

// A record as the channel lists it: zero-filled first, so a name or VIF shorter than its field
// ends in a zero byte, and an empty VIF leaves the field blank.
std::vector<uint8_t> Record(const std::string& name, const std::string& vif) {
  std::vector<uint8_t> r(kFilterRecordSize, 0);
  auto& f = *reinterpret_cast<LumoFilterRecord*>(r.data());
  memcpy(f.name, name.data(), name.size());
  memcpy(f.vifId, vif.data(), vif.size());
  return r;
}

std::string NameOf(const uint8_t* record) { return FilterName(*reinterpret_cast<const LumoFilterRecord*>(record)); }

// Plays the module from the maps below, keyed by filter name, while the buffer handling comes from
// LumoIoctl, so that capacity() shows what the table does with it. Calls for one filter pass
// through Serve; the listing does not.
class FakeChannel : public LumoIoctl, public ILumoFlowIoctl {
 public:
  std::vector<std::vector<uint8_t>> filters;
  uint32_t listRc = 0;
  std::map<std::string, DFWRuleStatsMap> rules;
  std::map<std::string, uint32_t> rulesRc;
  std::map<std::string, uint32_t> flows;
  std::map<std::string, std::function<void()>> raise;
  std::vector<std::string> served;
  uint32_t askedMax = 0;

  uint32_t GetFilterList(uint8_t** out, uint32_t* count) override {
    if (listRc) return listRc;
    // Room for at least one record, so an empty list never asks for a zero-sized buffer.
    CreateBuffer(uint32_t(std::max<size_t>(1, filters.size()) * kFilterRecordSize));
    for (size_t i = 0; i < filters.size(); ++i) memcpy(data() + i * kFilterRecordSize, filters[i].data(), kFilterRecordSize);
    *out = filters.empty() ? nullptr : data();
    *count = uint32_t(filters.size());
    return 0;
  }
  uint32_t GetFlowRecords(const uint8_t* record, uint32_t max, uint8_t** out, uint32_t* count,
                          uint32_t* bytes) override {
    Serve(record);
    askedMax = max;
    // A filter missing from the map counts as having no flows; that is a success which leaves the
    // out parameters as the caller set them.
    uint32_t n = std::min(flows[NameOf(record)], max);
    if (!n) return 0;
    CreateBuffer(n * kFlowRecordSize);
    for (uint32_t i = 0; i < n; ++i) {
      uint16_t size = kFlowRecordSize;
      memcpy(data() + size_t(i) * kFlowRecordSize, &size, 2);
    }
    *out = data();
    *count = n;
    *bytes = n * kFlowRecordSize;
    return 0;
  }
  uint32_t GetRuleStats(const uint8_t* record, DFWRuleStatsMap* into) override {
    Serve(record);
    std::string name = NameOf(record);
    if (rulesRc[name]) return rulesRc[name];
    // Adds to the caller's map rather than replacing it, so rules that share an id are summed.
    for (const auto& [id, c] : rules[name]) (*into)[id] += c;
    return 0;
  }
  uint32_t SetCopyMode(const uint8_t* record, uint8_t) override {
    Serve(record);
    return 0;
  }
  uint32_t GetFilterStats(const uint8_t* record, uint8_t* block) override {
    Serve(record);
    block[0] = 0x77;
    return 0;
  }

 private:
  // The name is noted before anything is thrown, so a filter whose call fails still shows in
  // served.
  void Serve(const uint8_t* record) {
    std::string name = NameOf(record);
    served.push_back(name);
    if (raise.count(name)) raise[name]();
  }
};

class FilterTableTest : public ::testing::Test {
 protected:
  FilterTableTest() : channel_(new FakeChannel), table_(std::unique_ptr<ILumoFlowIoctl>(channel_)), agg_(table_) {
    FilterTableLinks links;
    links.ipfixUpdateFilters = [this](const std::vector<std::string>& v) { vifs_ = v; };
    links.ipfixAddVifRecords = [this](const std::string& vif, const uint8_t*, uint32_t n, uint32_t bytes) {
      ipfix_[vif] += n;
      EXPECT_EQ(bytes, n * kFlowRecordSize);
    };
    links.ipfixExportAll = [this] { ++exports_; };
    links.aggregatorAddFlows = [this](const uint8_t*, uint32_t n, uint32_t, const uint8_t* r) {
      aggregated_[NameOf(r)] += n;
    };
    links.exportCycleOpen = [this] { return cycleOpen_; };
    links.kifTopicName = [this] { return topic_; };
    links.kifAddStats = [this](const uint8_t* r, const uint8_t* block) {
      EXPECT_EQ(block[0], 0x77);
      kif_.insert(NameOf(r));
    };
    table_.SetLinks(std::move(links));
  }
  // Makes this the whole list and refreshes the table from it, so a filter left out has gone.
  void List(std::initializer_list<std::pair<std::string, std::string>> filters) {
    channel_->filters.clear();
    for (const auto& [name, vif] : filters) channel_->filters.push_back(Record(name, vif));
    ASSERT_EQ(table_.UpdateFilters(), 0);
  }
  // One poll of every filter, published through the aggregator, giving back the growth since the
  // first polls; GetRuleStats with true would give the absolute totals.
  DFWRuleStatsMap PollRules() {
    table_.UpdateRuleStats([this](const DFWRuleStatsMap& m) { agg_.PublishRuleStats(m); });
    DFWRuleStatsMap out;
    agg_.GetRuleStats(out, false);
    return out;
  }

  // Declaration order is construction order: channel_ is made first, table_ takes ownership of it
  // and agg_ is built on table_. channel_ stays a plain pointer for steering the fake.
  FakeChannel* channel_;
  CLumoFilterTable table_;
  DFWSystemAggregator agg_;
  std::vector<std::string> vifs_;
  std::map<std::string, uint32_t> ipfix_, aggregated_;
  std::set<std::string> kif_;
  int exports_ = 0;
  bool cycleOpen_ = false;
  std::string topic_;
};

using C = DFWRuleCounters;

// Per rule, the published value is the increase since the filter's first
// poll; a counter that went down restarts from zero, a new rule counts in
// full, a departed one leaves.
TEST_F(FilterTableTest, RuleTotalsAcrossPolls) {
  List({{"a", "vif-a"}, {"b", "vif-b"}});
  auto& a = channel_->rules["a"];
  auto& b = channel_->rules["b"];
  a = {{1, C{100, 1000, 10, 50}}, {2, C{100, 1000, 10, 50}}};
  b = {{1, C{5, 50, 1, 1}}};
  EXPECT_TRUE(PollRules().empty()) << "first polls publish nothing";
  DFWRuleStatsMap total;
  agg_.GetRuleStats(total, true);
  EXPECT_EQ(total[1], (C{105, 1050, 11, 51})) << "only the absolute read has the first poll";

  // For rule 1, a grew by 150 - 100 = 50 packets and b by 6 - 5 = 1, which makes 51. Rule 2's
  // packets fell from 100 to 40, so all four of its counters are taken whole, even those that did
  // not move.
  a = {{1, C{150, 1500, 12, 60}}, {2, C{40, 1000, 10, 50}}, {3, C{7, 70, 1, 1}}};
  b = {{1, C{6, 60, 1, 2}}};
  DFWRuleStatsMap p = PollRules();
  EXPECT_EQ(p[1], (C{51, 510, 2, 11})) << "both filters' increases";
  EXPECT_EQ(p[2], (C{40, 1000, 10, 50})) << "packets went down: the counters restarted";
  EXPECT_EQ(p[3], (C{7, 70, 1, 1})) << "a new rule in full";

  // Growth is measured from the first poll and not from the last one: 160 - 100 for a and 6 - 5
  // for b give 61. The absolute read adds the current counters, 160 + 6 = 166.
  a = {{1, C{160, 1600, 12, 61}}, {3, C{7, 70, 1, 1}}};
  p = PollRules();
  EXPECT_EQ(p.count(2), 0u) << "departed";
  EXPECT_EQ(p[1], (C{61, 610, 2, 12}));
  total.clear();
  agg_.GetRuleStats(total, true);
  EXPECT_EQ(total[1], (C{166, 1660, 13, 63}));
  EXPECT_EQ(total.count(2), 0u);
}

TEST_F(FilterTableTest, AFailedPollLeavesTheFilterOutUntilTheNext) {
  List({{"a", "vif-a"}});
  channel_->rules["a"] = {{1, C{10, 10, 1, 1}}};
  PollRules();
  channel_->rules["a"] = {{1, C{15, 15, 1, 1}}};
  channel_->rulesRc["a"] = 19;
  ozn::testing::LogCapture capture(OZN_ERROR);
  EXPECT_TRUE(PollRules().empty());
  EXPECT_NE(capture.Stop().find("Unable to Updating rule IDs for filter a"), std::string::npos);
  channel_->rulesRc["a"] = 0;
  // The base of 10 outlives the failed poll, so 20 - 10 = 10 is published and the growth during
  // the failure is included.
  channel_->rules["a"] = {{1, C{20, 20, 2, 2}}};
  EXPECT_EQ(PollRules()[1], (C{10, 10, 1, 1})) << "its whole history";
}

TEST_F(FilterTableTest, FiltersComingAndGoing) {
  List({{"a", "vif-a"}, {"novif", ""}});
  std::vector<std::string> names;
  table_.GetFilterNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"a"}) << "a filter without a VIF never enters";
  channel_->rules["a"] = {{1, C{10, 10, 1, 1}}};
  PollRules();
  List({{"a", "vif-changed"}});
  std::vector<std::string> vifs;
  table_.GetVifIds(vifs);
  EXPECT_EQ(vifs, std::vector<std::string>{"vif-a"}) << "a filter listed again keeps its record";
  channel_->rules["a"] = {{1, C{12, 12, 1, 1}}};
  EXPECT_EQ(PollRules()[1].packetCount, 2u) << "and its history";
  // An empty list drops the filter and its base with it, so the 20 read after its return is a new
  // base and publishes nothing.
  List({});
  List({{"a", "vif-a"}});
  channel_->rules["a"] = {{1, C{20, 20, 1, 1}}};
  EXPECT_TRUE(PollRules().empty()) << "one that went and came back starts over";
}

TEST_F(FilterTableTest, FlowsAreReadToTheLimitHandedOnAndTheBigBufferFreed) {
  List({{"a", "vif-a"}, {"b", "vif-b"}});
  // The channel has 120000, is asked for at most 100000 and returns that many, yet the table hands
  // on 50000 of them to each consumer.
  channel_->flows["a"] = 120000;
  channel_->flows["b"] = 3;
  ASSERT_EQ(table_.CollectFlows(), 0);
  EXPECT_EQ(channel_->askedMax, 100000u);
  EXPECT_EQ(ipfix_["vif-a"], 50000u);
  EXPECT_EQ(aggregated_["a"], 50000u);
  EXPECT_EQ(ipfix_["vif-b"], 3u);
  EXPECT_EQ(aggregated_["b"], 3u);
  EXPECT_EQ(channel_->capacity(), 3 * kFlowRecordSize) << "the small read's buffer stays";
  // With nothing to read from b no new buffer is made, so what a's large read leaves behind can be
  // seen.
  channel_->flows["b"] = 0;
  ASSERT_EQ(table_.CollectFlows(), 0);
  EXPECT_EQ(channel_->capacity(), 0u) << "freed after the read of 50000 or more";
}

// Whatever a filter's channel call throws, the pass goes on with the next
// filter and the code is that of the last one that completed.
TEST_F(FilterTableTest, ExceptionsNeverLeaveAPass) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    const char* line;
  } cases[] = {
      {"library", [] { throw LumoFirewall::COutOfMemoryException(12); },
       "ipfix:LUMO error 8: out of memory while trying to alloc 12 bytes memory"},
      {"standard", [] { throw std::runtime_error("boom"); }, "ipfix:Caught std exception boom"},
      {"other", [] { throw 7; }, "ipfix:Caught unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    List({{"a", "vif-a"}, {"b", "vif-b"}, {"c", "vif-c"}});
    // b sits between two good filters, so c shows that the pass goes on after the throw. The two
    // flows of a make sure a buffer exists before b throws.
    channel_->raise = {{"b", c.raise}};
    channel_->flows = {{"a", 2}};
    channel_->served.clear();
    ipfix_.clear();
    ozn::testing::LogCapture capture(OZN_DEBUG);
    EXPECT_EQ(table_.CollectFlows(), 0);
    const uint32_t afterFlows = channel_->capacity();
    EXPECT_EQ(table_.UpdateKifStats(), 0);
    EXPECT_EQ(table_.SetCopyMode(1), 0);
    table_.UpdateRuleStats(nullptr);
    std::string log = capture.Stop();
    // Four passes over three filters make 12 calls, and b throws once in each pass, hence four log
    // lines.
    EXPECT_EQ(channel_->served.size(), 12u) << "every filter, every pass";
    EXPECT_EQ(ipfix_["vif-a"], 2u);
    EXPECT_EQ(ozn::testing::CountOf(log, c.line), 4u) << log;
    if (std::string(c.what) == "standard") {
      EXPECT_EQ(ozn::testing::CountOf(log, "ipfix:Cleaned up active table for filter: b"), 1u);
      EXPECT_EQ(afterFlows, 0u) << "a flow read that threw frees the buffer";
    }
  }
}

TEST_F(FilterTableTest, TheCycleExportsAlwaysAndPollsRulesEverySixth) {
  List({{"a", "vif-a"}});
  channel_->rules["a"] = {{1, C{1, 1, 1, 1}}};
  std::vector<size_t> rulePolls;
  // Cycle 6 is both a rule-poll cycle and the one whose list refresh fails, which shows that the
  // poll does not depend on the refresh.
  for (int i = 1; i <= 12; ++i) {
    size_t before = channel_->served.size();
    channel_->listRc = i == 6 ? 19 : 0;
    EXPECT_EQ(agg_.CollectFlows(), i != 6) << i;
    // Flow reads and rule polls both show as served calls.
    size_t calls = channel_->served.size() - before;
    // A plain cycle makes one call, the flow read, so a second call means a rule poll. In cycle 6
    // the failed refresh skips the flow read and a single call is enough.
    if (calls > (i == 6 ? 0u : 1u)) rulePolls.push_back(size_t(i));
  }
  EXPECT_EQ(exports_, 12) << "a failed refresh still exports";
  EXPECT_EQ(rulePolls, (std::vector<size_t>{6, 12})) << "and still polls the filters known";
  EXPECT_EQ(vifs_, std::vector<std::string>{"vif-a"});
}

TEST_F(FilterTableTest, AnEmptyHostCyclesCleanly) {
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(agg_.CollectFlows());
  // Starts with a leftover rule 9 to show that the read clears the map it is given.
  DFWRuleStatsMap out{{9, C{1, 1, 1, 1}}};
  agg_.GetRuleStats(out, false);
  EXPECT_TRUE(out.empty());
  ozn::testing::LogCapture capture(OZN_INFO);
  agg_.Dump();
  std::string log = capture.Stop();
  EXPECT_NE(log.find("FilterTable::Dump(): FlowEnabled(0), FilterMap size(0)"), std::string::npos) << log;
}

// An open cycle and a topic name are both needed before blocks are handed on; otherwise the call
// still reports success.
TEST_F(FilterTableTest, StatisticsBlocksOnlyWhenACycleIsOpenWithATopic) {
  List({{"a", "vif-a"}});
  struct Case {
    bool open;
    const char* topic;
    bool served;
  } cases[] = {{false, "kif", false}, {true, "", false}, {true, "kif", true}};
  for (const Case& c : cases) {
    kif_.clear();
    cycleOpen_ = c.open;
    topic_ = c.topic;
    EXPECT_TRUE(agg_.UpdateKifStats());
    EXPECT_EQ(kif_.count("a"), c.served ? 1u : 0u) << c.open << c.topic;
  }
}

}  // namespace
}  // namespace ozn::exporter
