/*
 * Drives SubscriptionsManager through its whole cycle: a monitor is bound to a VDb, subscriptions
 * are added as an operation message paired with a value message, and objects are then matched
 * against a set of VDbs. Operations and values are built as protobuf messages from the fixture
 * schema, by reflection or from text, and travel serialized inside a VelkDbObject. AddMonitor has
 * to come before AddSubscription, which otherwise returns false. Matching adds names to a set the
 * caller owns, so a monitor reached in several ways still appears once. Each test starts from a
 * fresh manager, while the steps inside one test build on each other.
 */
#include "store/server/subscriptions.h"

#include <google/protobuf/text_format.h>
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
    // The names must exist in the wrapper message, because the descriptor found here goes straight
    // into MutableMessage.
    const auto* field = op->GetDescriptor()->FindFieldByName(name);
    google::protobuf::Message* sub = op->GetReflection()->MutableMessage(op.get(), field);
    // Reflection takes the raw enum number, so the helper needs no generated class for the
    // wrapper.
    sub->GetReflection()->SetEnumValue(sub, sub->GetDescriptor()->FindFieldByName("op"), 2);
  }
  // With no names given, no field is set and the body serializes to an empty string. The tests use
  // that form to subscribe to the whole type.
  return VelkDbObject(kSwitchOp, "", op->SerializeAsString());
}

// The same body that Match() sends. A predicate wrongly accepted on this value would therefore
// match, which gives the check for an empty result in the refusal test its force.
VelkDbObject Value() { return VelkDbObject(kSwitch, "", test::SwitchBody("sw", "v")); }

class SubscriptionsTest : public ::testing::Test {
 protected:
  // The body stays a switch body whatever `type` says, so a call with kPort varies only the type
  // name the manager looks up.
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
  // Adding the same subscription again succeeds but stores nothing more: below, GetSubscriptions
  // reports one request and a single delete is enough to remove it.
  ASSERT_TRUE(subs_.AddSubscription("m1", kSwitch, Op({}), Value())) << "the same subscription again";
  ASSERT_TRUE(subs_.AddSubscription("m2", kSwitch, Op({}), Value()));
  // The flag is kept per monitor and type. Setting it for m2 must leave m1 at false, although both
  // subscribe to the same type.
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
  // A type without a statement yields an empty string here, not an error.
  EXPECT_EQ(subs_.GetTypeStatement("m1", kSwitch), "");
  EXPECT_EQ(Match({1, 2}), Monitors{"m2"});
}

TEST_F(SubscriptionsTest, RefusedPredicatesChangeNothing) {
  subs_.AddMonitor("m1", 1);
  // Marking two fields in one operation makes the manager refuse it. The checks after it make sure
  // that the refusal happens before anything is stored, so neither field is left half subscribed.
  EXPECT_FALSE(subs_.AddSubscription("m1", kSwitch, Op({"name", "value"}), Value()));
  EXPECT_TRUE(Match({1}).empty());
  EXPECT_FALSE(subs_.HasTypeStatement("m1", kSwitch));
}

TEST_F(SubscriptionsTest, DeleteSubscriptionsOfOneTypeOrAll) {
  subs_.AddMonitor("m1", 1);
  ASSERT_TRUE(subs_.AddSubscription("m1", kSwitch, Op({}), Value()));
  // Default-constructed objects for both operation and value also ask for the whole type, just
  // like a typed wrapper with nothing set.
  ASSERT_TRUE(subs_.AddSubscription("m1", kPort, VelkDbObject(), VelkDbObject()));
  // Naming a type removes that type alone: the switch subscription still matches and m1 stays
  // bound to its VDb.
  subs_.DeleteSubscriptions("m1", kPort);
  EXPECT_EQ(Match({1}), Monitors{"m1"});
  VDbId vdb = 0;
  EXPECT_TRUE(subs_.GetMonitorVDbId("m1", vdb));
  // An empty type name means all types, and it also unbinds the monitor. Afterwards its VDb can't
  // be looked up and VDb 1 lists no monitors, so m1 would need AddMonitor again before
  // subscribing.
  subs_.DeleteSubscriptions("m1", "");
  EXPECT_TRUE(Match({1}).empty());
  EXPECT_FALSE(subs_.GetMonitorVDbId("m1", vdb));
  Monitors of_vdb;
  subs_.GetMonitorsOfVDb(1, of_vdb);
  EXPECT_TRUE(of_vdb.empty());
}

// Attribute predicates over the shape fixture, written as text.
constexpr char kShape[] = "talvor.ozn.storetest.ShapeMsg";
constexpr char kShapeOp[] = "talvor.ozn.storetest.ShapeOpMsg";

// Empty text is valid and gives an empty body. A parse failure is recorded with EXPECT because the
// ASSERT macros can't be used in a function that returns a value.
VelkDbObject Text(const char* type, const std::string& text) {
  auto message = test::FixtureSchema().NewMessage(type);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message.get())) << text;
  return VelkDbObject(type, "", message->SerializeAsString());
}

// Both monitors sit on VDb 1, so differences in what they receive come from their predicates and
// not from the VDb filter.
class PredicateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subs_.AddMonitor("m1", 1);
    subs_.AddMonitor("m2", 1);
  }
  bool Add(const char* monitor, const std::string& op, const std::string& value) {
    return subs_.AddSubscription(monitor, kShape, Text(kShapeOp, op), Text(kShape, value));
  }
  bool Delete(const char* monitor, const std::string& op, const std::string& value) {
    return subs_.DeleteSubscription(monitor, kShape, Text(kShapeOp, op), Text(kShape, value));
  }
  // Collects the matches of several objects in one set. Passing the old and the new version of an
  // object gives the union of the monitors either version reaches.
  Monitors Match(const std::vector<std::string>& objects) {
    Monitors out;
    for (const auto& object : objects) subs_.MatchTypeSubscriptions(Text(kShape, object), {1}, out);
    return out;
  }

  SubscriptionsManager subs_{test::FixtureSchema()};
};

// Pins down the meaning of each operation, one predicate against one object. A manager of its own
// per case keeps an entry left by one case from matching in the next.
TEST_F(PredicateTest, WhichObjectsAPredicateReaches) {
  struct Case {
    const char* op;
    const char* value;
    const char* object;
    bool matches;
  };
  // Some rules the table fixes: IS_PRESENT looks at presence, so weight 0 matches. EQUALS on a
  // list respects order, while CONTAINS_ALL ignores it and allows extras, so [1, 1, 2] is found in
  // [2, 5, 1, 1]. NOT_EQUALS needs the field to be set. `self` compares a whole sub-message, so
  // left 1 right 1 differs from left 1, whereas a predicate on `left` ignores `right`. In six
  // digits 1.0000001 and 1.0000002 both read as 1, hence the match for repeated EQUALS only.
  const Case cases[] = {
      {"name { op: EQUALS }", "name: 'a'", "name: 'a'", true},
      {"name { op: EQUALS }", "name: 'a'", "name: 'b'", false},
      {"colour { op: NOT_EQUALS }", "colour: RED", "colour: GREEN", true},
      {"colour { op: NOT_EQUALS }", "colour: RED", "colour: RED", false},
      {"colour { op: NOT_EQUALS }", "colour: RED", "name: 'x'", false},  // unset field
      {"weight { op: IS_PRESENT }", "", "weight: 0", true},
      {"weight { op: IS_PRESENT }", "", "name: 'x'", false},
      {"sizes { op: EQUALS }", "sizes: [1, 2]", "sizes: [1, 2]", true},
      {"sizes { op: EQUALS }", "sizes: [1, 2]", "sizes: [2, 1]", false},
      {"sizes { op: NOT_EQUALS }", "sizes: [1, 2]", "sizes: [2, 1]", true},
      {"sizes { op: NOT_EQUALS }", "sizes: [1, 2]", "name: 'x'", false},  // empty repeated field
      {"sizes { op: CONTAINS_ONE }", "sizes: [1, 2]", "sizes: [2]", true},
      {"sizes { op: CONTAINS_ONE }", "sizes: [1, 2]", "sizes: [3]", false},
      {"sizes { op: CONTAINS_ALL }", "sizes: [1, 1, 2]", "sizes: [2, 5, 1, 1]", true},
      {"sizes { op: CONTAINS_ALL }", "sizes: [2, 1]", "sizes: [1, 5]", false},
      {"sizes { op: CONTAINS_ALL }", "sizes: [3]", "sizes: [1, 2, 3]", true},
      {"pair { self { op: EQUALS } }", "pair { left: 1 right: 2 }", "pair { left: 1 right: 2 }", true},
      {"pair { self { op: EQUALS } }", "pair { left: 1 right: 2 }", "pair { left: 1 }", false},
      {"pair { self { op: NOT_EQUALS } }", "pair { left: 1 }", "pair { left: 2 }", true},
      {"pair { left { op: EQUALS } }", "pair { left: 1 }", "pair { left: 1 right: 9 }", true},
      {"pair { left { op: EQUALS } }", "pair { left: 1 }", "pair { left: 2 right: 1 }", false},
      {"pairs { self { op: CONTAINS_ONE } }", "pairs { left: 1 }", "pairs { left: 3 } pairs { left: 1 }", true},
      {"pairs { self { op: CONTAINS_ONE } }", "pairs { left: 1 }", "pairs { left: 1 right: 1 }", false},
      // Six significant digits for repeated equality, exact values elsewhere.
      {"ratios { op: EQUALS }", "ratios: 1.0000001", "ratios: 1.0000002", true},
      {"ratios { op: CONTAINS_ONE }", "ratios: 1.0000001", "ratios: 1.0000002", false},
      {"weight { op: EQUALS }", "weight: 1.0000001", "weight: 1.0000002", false},
      {"blob { op: EQUALS }", "blob: '\\000x'", "blob: '\\000x'", true},
  };
  for (const Case& c : cases) {
    SubscriptionsManager subs(test::FixtureSchema());
    subs.AddMonitor("m1", 1);
    ASSERT_TRUE(subs.AddSubscription("m1", kShape, Text(kShapeOp, c.op), Text(kShape, c.value))) << c.op;
    Monitors out;
    subs.MatchTypeSubscriptions(Text(kShape, c.object), {1}, out);
    EXPECT_EQ(out.size(), c.matches ? 1u : 0u) << c.op << " " << c.value << " on " << c.object;
    subs.MatchTypeSubscriptions(Text(kShape, c.object), {2}, out);
    EXPECT_EQ(out.size(), c.matches ? 1u : 0u) << "other VDb: " << c.op;
    ASSERT_TRUE(subs.DeleteSubscription("m1", kShape, Text(kShapeOp, c.op), Text(kShape, c.value))) << c.op;
    // Deleting the only predicate must also drop the type's statement, otherwise the monitor would
    // still count as interested in the type.
    EXPECT_FALSE(subs.HasTypeStatement("m1", kShape)) << c.op;
  }
}

TEST_F(PredicateTest, RefusedPredicatesLeaveNothing) {
  // The refused shapes are two marked fields, at the top or inside a sub-message; SET, which is no
  // comparison, at either level; a field marked without an operation; and a single field inside a
  // repeated message, where the accepted cases above use `self`.
  const std::pair<const char*, const char*> refused[] = {
      {"name { op: EQUALS } colour { op: EQUALS }", "name: 'a' colour: RED"},
      {"pair { left { op: EQUALS } right { op: EQUALS } }", "pair { left: 1 right: 2 }"},
      {"name { op: SET }", "name: 'a'"},
      {"pair { left { op: SET } }", "pair { left: 1 }"},
      {"name { }", "name: 'a'"},
      {"pairs { left { op: EQUALS } }", "pairs { left: 1 }"},
  };
  for (const auto& [op, value] : refused) {
    EXPECT_FALSE(Add("m1", op, value)) << op;
    EXPECT_FALSE(Delete("m1", op, value)) << op;
  }
  EXPECT_FALSE(subs_.HasTypeStatement("m1", kShape));
  // This object carries the values of all the refused predicates at once, so one that had been
  // stored would show up here.
  EXPECT_TRUE(Match({"name: 'a' colour: RED pair { left: 1 right: 2 } pairs { left: 1 }"}).empty());
  // Nothing stayed behind: a whole-type delete finds no entry for the type.
  EXPECT_FALSE(subs_.DeleteSubscription("m1", kShape, VelkDbObject(), VelkDbObject()));
}

// When an object changes from 'a' to 'b', the monitor it leaves and the monitor it enters both
// have to hear of it. In the second check nobody subscribes to 'c', and m1 is reached through the
// old version alone.
TEST_F(PredicateTest, OldAndNewVersionsReachLeavingAndEnteringMonitors) {
  ASSERT_TRUE(Add("m1", "name { op: EQUALS }", "name: 'a'"));
  ASSERT_TRUE(Add("m2", "name { op: EQUALS }", "name: 'b'"));
  EXPECT_EQ(Match({"name: 'a'", "name: 'b'"}), (Monitors{"m1", "m2"}));
  EXPECT_EQ(Match({"name: 'a'", "name: 'c'"}), Monitors{"m1"});
  // Several predicates of one monitor: it is reached once when any matches.
  ASSERT_TRUE(Add("m1", "sizes { op: CONTAINS_ONE }", "sizes: 7"));
  EXPECT_EQ(Match({"name: 'a' sizes: 7"}), Monitors{"m1"});
  EXPECT_EQ(Match({"name: 'z' sizes: 7"}), Monitors{"m1"});
}

TEST_F(PredicateTest, AddingAndRemovingPredicates) {
  // The same predicate twice is one entry: one delete takes it.
  ASSERT_TRUE(Add("m1", "name { op: EQUALS }", "name: 'a'"));
  ASSERT_TRUE(Add("m1", "name { op: EQUALS }", "name: 'a'"));
  ASSERT_TRUE(Delete("m1", "name { op: EQUALS }", "name: 'a'"));
  EXPECT_FALSE(Delete("m1", "name { op: EQUALS }", "name: 'a'"));
  EXPECT_FALSE(subs_.HasTypeStatement("m1", kShape));

  // CONTAINS_ONE: a delete naming an element never subscribed removes nothing.
  ASSERT_TRUE(Add("m1", "sizes { op: CONTAINS_ONE }", "sizes: [1, 2]"));
  // The delete is all or nothing: 1 is subscribed but 3 is not, so it fails and 1 keeps matching.
  EXPECT_FALSE(Delete("m1", "sizes { op: CONTAINS_ONE }", "sizes: [1, 3]"));
  EXPECT_EQ(Match({"sizes: 1"}), Monitors{"m1"});
  // Order and repeats don't matter in the list to delete: [2, 1, 2] takes the elements 1 and 2.
  ASSERT_TRUE(Delete("m1", "sizes { op: CONTAINS_ONE }", "sizes: [2, 1, 2]"));
  EXPECT_TRUE(Match({"sizes: [1, 2]"}).empty());

  // CONTAINS_ALL: [1, 2] and [1] share a path; deleting one keeps the other.
  ASSERT_TRUE(Add("m1", "sizes { op: CONTAINS_ALL }", "sizes: [2, 1]"));
  ASSERT_TRUE(Add("m2", "sizes { op: CONTAINS_ALL }", "sizes: [1]"));
  EXPECT_FALSE(Delete("m2", "sizes { op: CONTAINS_ALL }", "sizes: [1, 2]")) << "m2 is not on [1, 2]";
  // Repeats collapse, so [1, 1] names the same entry as [1]. Removing it leaves m1, which sits
  // further along the same path at [1, 2].
  ASSERT_TRUE(Delete("m2", "sizes { op: CONTAINS_ALL }", "sizes: [1, 1]"));
  EXPECT_EQ(Match({"sizes: [2, 1]"}), Monitors{"m1"});
  ASSERT_TRUE(Delete("m1", "sizes { op: CONTAINS_ALL }", "sizes: [1, 2]"));
  EXPECT_TRUE(Match({"sizes: [2, 1]"}).empty());

  // Nested: the NOT_EQUALS predicate on the whole message outlives the one below it.
  ASSERT_TRUE(Add("m1", "pair { left { op: EQUALS } }", "pair { left: 1 }"));
  ASSERT_TRUE(Add("m2", "pair { self { op: NOT_EQUALS } }", "pair { left: 5 }"));
  EXPECT_EQ(Match({"pair { left: 1 }"}), (Monitors{"m1", "m2"}));
  EXPECT_FALSE(Delete("m1", "pair { right { op: EQUALS } }", "pair { right: 1 }"));
  ASSERT_TRUE(Delete("m1", "pair { left { op: EQUALS } }", "pair { left: 1 }"));
  EXPECT_EQ(Match({"pair { left: 1 }"}), Monitors{"m2"});

  // A whole-type subscription and predicates go together with the monitor.
  ASSERT_TRUE(Add("m1", "weight { op: IS_PRESENT }", ""));
  ASSERT_TRUE(subs_.AddSubscription("m1", kShape, Text(kShapeOp, ""), Text(kShape, "")));
  // The object has no weight and no pair, so m1 is reached by its whole-type subscription only and
  // m2 not at all.
  EXPECT_EQ(Match({"name: 'x'"}), (Monitors{"m1"}));
  std::set<SubscriptionsManager::Request> requests;
  subs_.GetSubscriptions("m1", requests);
  // One request for the whole type and one for the IS_PRESENT predicate.
  EXPECT_EQ(requests.size(), 2u);
  subs_.DeleteSubscriptions("m1", "");
  subs_.DeleteSubscriptions("m2", "");
  EXPECT_TRUE(Match({"name: 'x' weight: 1 pair { left: 2 }"}).empty());
  EXPECT_FALSE(subs_.HasTypeStatement("m1", kShape));
}

// Entries are counted per distinct subscription, and for CONTAINS_ONE per element: [1, 2] counts
// as 2, adding it again leaves 2, and deleting it returns the count to 0.
TEST(SubscriptionMetricsTest, CountsFollowTheEntries) {
  metrics::MetricRegistry registry;
  SubscriptionsManager subs(test::FixtureSchema(), &registry);
  subs.AddMonitor("m1", 3);
  auto add = [&](const char* op, const char* value) {
    return subs.AddSubscription("m1", kShape, Text(kShapeOp, op), Text(kShape, value));
  };
  ASSERT_TRUE(add("", ""));
  ASSERT_TRUE(add("", "")) << "the same whole-type subscription counts once";
  ASSERT_TRUE(add("sizes { op: CONTAINS_ONE }", "sizes: [1, 2]"));
  ASSERT_TRUE(add("sizes { op: CONTAINS_ONE }", "sizes: [1, 2]"));
  // The metric path is built from the VDb id, 3 here, and the type name, not from the monitor's
  // name.
  const std::string path = std::string("/ozn/velkdb/server/monitor/3/") + kShape;
  auto last = [&](const char* name) {
    metrics::Metric<metrics::UnitCounter> counter(registry, path + name);
    return counter->string(true);
  };
  EXPECT_NE(last("/by_type").find("last: 1"), std::string::npos) << last("/by_type");
  EXPECT_NE(last("/by_attribute").find("last: 2"), std::string::npos) << last("/by_attribute");
  ASSERT_TRUE(subs.DeleteSubscription("m1", kShape, Text(kShapeOp, "sizes { op: CONTAINS_ONE }"),
                                      Text(kShape, "sizes: [1, 2]")));
  EXPECT_NE(last("/by_attribute").find("last: 0"), std::string::npos) << last("/by_attribute");
}

}  // namespace
}  // namespace ozn::velkdb
