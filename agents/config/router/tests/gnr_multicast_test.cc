// Multicast changes and full synchronisations: which form each sends, what
// the app keeps for the next full synchronisation, and what is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agents/config/router/gnr_global_msg.h"
#include "agents/config/router/gnr_multicast.h"
#include "agents/config/router/tests/l3_app_sync_fixture.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/tests/test_support.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// An absent `enabled` is not the same as false: on a change the first sends the enable form with a
// zero byte, the second the disable form. Leaving out the timers or the range keeps the change
// from being sent at all.
struct McastOptions {
  std::optional<bool> enabled;
  bool igmp = true;
  bool range = true;
};

// `id` is the configuration's own id and `router` the logical router it belongs to; the tests give
// them different numbers so that a mix-up shows.
v3::MulticastConfigMsg Multicast(uint64_t id, uint64_t router, McastOptions o) {
  v3::MulticastConfigMsg m;
  *m.mutable_id() = Uuid(id);
  *m.mutable_lr_uuid() = Uuid(router);
  if (o.enabled) m.set_enabled(*o.enabled);
  if (o.igmp) m.mutable_igmp_config()->set_query_interval(125);
  if (o.range) {
    auto* group = m.mutable_replication_range_msg()->mutable_outer_mcast_grp_addr();
    group->add_ipv4(0xe1010000);
    group->set_prefix_length(16);
  }
  return m;
}

// Routers 1 and 2 have kernel ids 11 and 12; router 3 has none.
class GnrMulticastTest : public ::testing::Test, public GnrMulticastHost {
 protected:
  // The fixture is itself the host, so the records that multicast_ produces come back to
  // AppendRecord below. mcast_ stands in for the app's memory and is shared with the tests, which
  // read and clear it.
  GnrMulticastTest() : workers_(1, 2), cache_(new StateCache), multicast_("l3", *cache_->GetL3Table(), mcast_, *this) {
    Table({Row(LOG_ROUTER_CONFIG, 1, OPERATION_UPDATE, Router(1, 11)),
           Row(LOG_ROUTER_CONFIG, 2, OPERATION_UPDATE, Router(2, 12)),
           Row(LOG_ROUTER_CONFIG, 3, OPERATION_UPDATE, Router(3, std::nullopt))});
  }
  void Table(const UpdateList& rows) { cache_->GetL3Table()->UpdateDesiredState(rows, false); }
  // "gnr:enable|disable/enabled byte", the disable form being the one
  // without timers or range.
  void AppendRecord(RecordBatch&, uint8_t* record) override {
    const auto* r = reinterpret_cast<const GnrMulticastRecord*>(record);
    // Kernel ids are the router number plus 10, so 11 must come with the text of router 1. A new
    // router in these tests has to keep to that rule.
    EXPECT_EQ(std::string(r->router), UuidMsgToString(Uuid(ntohl(r->gnrId) - 10)));
    // Only compared with zero, so the byte order of these fields does not matter here.
    const bool enableForm = r->groupPrefixLength != 0 || r->querierInterval != 0;
    sent_.push_back(std::to_string(ntohl(r->gnrId)) + ":" + (enableForm ? "enable/" : "disable/") +
                    std::to_string(r->enabled));
    // The record is handed over to the host. It is not put in the batch, so it has to be freed
    // here.
    std::free(record);
  }
  Strings Change(const MulticastChanges& changes) {
    RecordBatch batch;
    sent_.clear();
    multicast_.ProcessMutlicastConfigUpdate(changes, batch);
    return sent_;
  }
  Strings FullSync(uint64_t router, uint32_t gnrId) {
    RecordBatch batch;
    sent_.clear();
    multicast_.FullSyncMulticastConfig(Uuid(router), gnrId, batch);
    return sent_;
  }

  ScopedWorkers workers_;
  boost::intrusive_ptr<StateCache> cache_;
  MulticastConfigCache mcast_;
  GnrMulticast multicast_;
  Strings sent_;
};

TEST_F(GnrMulticastTest, EachChangeSendsItsFormAndIsKept) {
  const struct {
    const char* name;
    McastOptions options;
    bool add;
    Strings sent;
  } cases[] = {
      {"enabled add", {true}, true, {"11:enable/1"}},
      {"add without enabled", {}, true, {"11:enable/0"}},
      {"add switched off", {false}, true, {"11:disable/0"}},
      {"delete", {true}, false, {"11:disable/0"}},
      {"add without IGMP timers", {true, false, true}, true, {}},
      {"add without range", {true, true, false}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses router 1 and thus key 11; without the clear an entry left by the case before
    // would satisfy the count below.
    mcast_.clear();
    EXPECT_EQ(Change({{Multicast(20, 1, c.options), c.add}}), c.sent);
    // The change is kept under the kernel id even when nothing was sent, as in the last two cases;
    // `second` tells an add from a delete.
    ASSERT_EQ(mcast_.count(11), 1u);
    EXPECT_EQ(mcast_[11].second, c.add);
  }
}

TEST_F(GnrMulticastTest, ARouterWithoutKernelIdIsNeitherKeptNorSent) {
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  // Both changes go in one call: the refusal of router 3 does not hold up the one for router 2.
  // The id looked for in the log is 20, the configuration's.
  EXPECT_EQ(Change({{Multicast(20, 3, {true}), true}, {Multicast(21, 2, {true}), true}}), Strings{"12:enable/1"});
  const std::string lines = log.Stop();
  EXPECT_NE(lines.find("multicast config update, GNR ID not found for LR " + UuidMsgToString(Uuid(20))),
            std::string::npos);
  EXPECT_NE(lines.find("errorCode=\"LCP00029\""), std::string::npos);
  EXPECT_EQ(mcast_.size(), 1u);
}

// The last change decides; without one the store's configuration goes as a
// removal; with neither nothing goes.
TEST_F(GnrMulticastTest, AFullSyncSendsTheLastChangeElseTheStoresAsARemoval) {
  Change({{Multicast(20, 1, {false}), true}});
  // A switched-off add goes as the enable form with a zero byte in a full synchronisation, whereas
  // the change itself was sent as the disable form.
  EXPECT_EQ(FullSync(1, 11), Strings{"11:enable/0"});
  Change({{Multicast(20, 1, {true}), false}});
  EXPECT_EQ(FullSync(1, 11), Strings{"11:disable/0"});
  Change({{Multicast(20, 1, {true, false, true}), true}});
  // A last change that lacks the timers sends nothing here either.
  EXPECT_EQ(FullSync(1, 11), Strings{});

  // Written to the store alone, without a change through the app, so mcast_ has no entry for 12.
  // It goes as a removal although the stored configuration is enabled.
  Table({Row(MULTICAST_CONFIG, 21, OPERATION_UPDATE, Multicast(21, 2, {true}))});
  EXPECT_EQ(FullSync(2, 12), Strings{"12:disable/0"});
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  // The kernel id comes from the caller here, so the 13 is used although the store has none for
  // router 3. With no configuration in either place only the log line is left.
  EXPECT_EQ(FullSync(3, 13), Strings{});
  EXPECT_NE(log.Stop().find("l3: Didn't find the MulticastConfig in both local cache & in L3 State Cache, for gnr 13"),
            std::string::npos);
}

}  // namespace
}  // namespace CfgAgent
