#include "store/server/subscriptions.h"

#include <gtest/gtest.h>

#include "store/server/schema.h"
#include "store/server/tests/fixture.h"

namespace ozn::velkdb {
namespace {

using test::kPort;
using test::kSwitch;
using Monitors = std::unordered_set<std::string>;

constexpr char kSwitchOp[] = "talvor.ozn.storetest.SwitchOpMsg";

// An operation wrapper with the named fields' OpMsg set to EQUALS.
VelkDbObject Op(std::vector<std::string> fields) {
  auto op = test::FixtureSchema().NewMessage(kSwitchOp);
  for (const std::string& name : fields) {
    const auto* field = op->GetDescriptor()->FindFieldByName(name);
    google::protobuf::Message* sub = op->GetReflection()->MutableMessage(op.get(), field);
    sub->GetReflection()->SetEnumValue(sub, sub->GetDescriptor()->FindFieldByName("op"), 2);
  }
  return VelkDbObject(kSwitchOp, "", op->SerializeAsString());
}

VelkDbObject Value() { return VelkDbObject(kSwitch, "", test::SwitchBody("sw", "v")); }

class SubscriptionsTest : public ::testing::Test {
 protected:
  Monitors Match(const VDbSet& vdbs, const char* type = kSwitch) {
    Monitors out;
    subs_.MatchTypeSubscriptions(VelkDbObject(type, "sw", test::SwitchBody("sw", "v")), vdbs, out);
    return out;
  }

  SubscriptionsManager subs_{test::FixtureSchema()};
};

TEST_F(SubscriptionsTest, WholeTypeSubscriptionsPerVDb) {
  EXPECT_FALSE(subs_.AddSubscription("stranger", kSwitch, Op({}), Value())) << "no VDb bound";
  subs_.AddMonitor("m1", 1);
  subs_.AddMonitor("m2", 2);
  ASSERT_TRUE(subs_.AddSubscription("m1", kSwitch, Op({}), Value()));
  ASSERT_TRUE(subs_.AddSubscription("m1", kSwitch, Op({}), Value())) << "the same subscription again";
  ASSERT_TRUE(subs_.AddSubscription("m2", kSwitch, Op({}), Value()));
  subs_.SetIncludeOldValues("m2", kSwitch, true);

  EXPECT_EQ(Match({1}), Monitors{"m1"});
  EXPECT_EQ(Match({2}), Monitors{"m2"});
  EXPECT_EQ(Match({1, 2}), (Monitors{"m1", "m2"}));
  EXPECT_TRUE(Match({3}).empty());
  EXPECT_TRUE(Match({1, 2}, kPort).empty());
  EXPECT_TRUE(subs_.IncludeOldValues("m2", kSwitch));
  EXPECT_FALSE(subs_.IncludeOldValues("m1", kSwitch));

  std::set<SubscriptionsManager::Request> requests;
  subs_.GetSubscriptions("m1", requests);
  EXPECT_EQ(requests.size(), 1u);
  ASSERT_TRUE(subs_.DeleteSubscription("m1", kSwitch, Op({}), Value()));
  EXPECT_FALSE(subs_.DeleteSubscription("m1", kSwitch, Op({}), Value())) << "already gone";
  EXPECT_FALSE(subs_.HasTypeStatement("m1", kSwitch));
  EXPECT_EQ(subs_.GetTypeStatement("m1", kSwitch), "");
  EXPECT_EQ(Match({1, 2}), Monitors{"m2"});
}

TEST_F(SubscriptionsTest, RefusedPredicatesChangeNothing) {
  subs_.AddMonitor("m1", 1);
  EXPECT_FALSE(subs_.AddSubscription("m1", kSwitch, Op({"name", "value"}), Value()));
  EXPECT_FALSE(subs_.AddSubscription("m1", kSwitch, Op({"name"}), Value())) << "attribute index not built";
  EXPECT_TRUE(Match({1}).empty());
  EXPECT_FALSE(subs_.HasTypeStatement("m1", kSwitch));
}

TEST_F(SubscriptionsTest, DeleteSubscriptionsOfOneTypeOrAll) {
  subs_.AddMonitor("m1", 1);
  ASSERT_TRUE(subs_.AddSubscription("m1", kSwitch, Op({}), Value()));
  ASSERT_TRUE(subs_.AddSubscription("m1", kPort, VelkDbObject(), VelkDbObject()));
  subs_.DeleteSubscriptions("m1", kPort);
  EXPECT_EQ(Match({1}), Monitors{"m1"});
  VDbId vdb = 0;
  EXPECT_TRUE(subs_.GetMonitorVDbId("m1", vdb));
  subs_.DeleteSubscriptions("m1", "");
  EXPECT_TRUE(Match({1}).empty());
  EXPECT_FALSE(subs_.GetMonitorVDbId("m1", vdb));
  Monitors of_vdb;
  subs_.GetMonitorsOfVDb(1, of_vdb);
  EXPECT_TRUE(of_vdb.empty());
}

}  // namespace
}  // namespace ozn::velkdb
