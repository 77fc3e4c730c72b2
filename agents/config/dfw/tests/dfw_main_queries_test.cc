// The firewall application's command-socket queries: its counters after
// store batches, the object cache's getters behind the application's lock,
// and the status text of its process loop.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/tests/dfw_rows.h"

namespace CfgAgent::testing {
namespace {

using Counters = std::vector<std::pair<std::string, uint64_t>>;

// Keeps the counters in the order the application reports them, so comparing two lists checks
// names and order as well as values.
Counters Read(DfwMain& app) {
  Counters out;
  EXPECT_TRUE(app.GetCounters([&](const std::string& name, uint64_t value) { out.emplace_back(name, value); }));
  return out;
}

TEST(DfwMainQueriesTest, CountersInTheirOrderFollowTheStoreBatches) {
  boost::intrusive_ptr<DfwMain> app(new DfwMain(nullptr, nullptr, nullptr, nullptr));
  Counters fresh = {{"last update process time (ms)", 0}, {"maximum update process time (ms)", 0},
                    {"dfw update counter", 0},            {"barrier update counter", 0},
                    {"global address update counter", 0}, {"fastpath update counter", 0},
                    {"idfw update counter", 0},           {"ids update counter", 0}};
  EXPECT_EQ(Read(*app), fresh);

  // Both switches start on; a batch that repeats a value counts nothing.
  app->GetMsgCache()->UpdateDesiredState({Barrier(5), Global(2, 4, 0, 0)}, false);
  // The barrier counts once, as 5 is repeated. The global address switch goes from on to off to
  // on, which is two changes; the fast path goes off and stays off, which is one.
  app->GetMsgCache()->UpdateDesiredState({Barrier(5), Global(2, 4, 1, 0)}, false);
  Counters after = fresh;
  after[3].second = 1;
  after[4].second = 2;
  after[5].second = 1;
  EXPECT_EQ(Read(*app), after);
}

// The callbacks count their own calls, so the zero at the end shows that the getters returned
// false without reporting an empty list first.
TEST(DfwMainQueriesTest, GettersOfAVifWithoutAFilterGiveFalse) {
  boost::intrusive_ptr<DfwMain> app(new DfwMain(nullptr, nullptr, nullptr, nullptr));
  int reports = 0;
  EXPECT_FALSE(app->GetRules("vif-1", [&](const DfwCollection::RuleList&, const std::string&) { return ++reports; }));
  EXPECT_FALSE(app->GetAddrsets("vif-1", [&](const auto&, const std::string&) { return ++reports; }));
  EXPECT_FALSE(app->GetProfiles("vif-1", [&](const auto&, const std::string&) { return ++reports; }));
  EXPECT_EQ(reports, 0);
}

// The fields are the global address switch, the fast path switch, then the major and minor
// version. The second case flips both switches, so a mix-up of the two would show, and has a
// two-digit major and a zero minor.
TEST(DfwMainQueriesTest, StatusTextOfTheSwitchesAndTheVersion) {
  EXPECT_EQ(getStatusText({true, false, 2, 4}), "MP version: 2.4, globalAddr: 1, fastPath: 0");
  EXPECT_EQ(getStatusText({false, true, 10, 0}), "MP version: 10.0, globalAddr: 0, fastPath: 1");
}

}  // namespace
}  // namespace CfgAgent::testing
