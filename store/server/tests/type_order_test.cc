/*
 * Checks that sorting a mixed list of changes puts parent types before child types for upserts and
 * reverses this for deletions. Each case runs in both directions from the same starting order, and
 * the resulting ids are compared.
 */
#include "store/server/type_order.h"

#include <gtest/gtest.h>

#include "store/server/tests/fixture.h"

namespace ozn::velkdb {
namespace {

using test::kPort;
using test::kStatus;
using test::kSwitch;

// Ports name their switch as parent; statuses are unrelated.
TEST(TypeOrderTest, ParentsFirstForUpsertsChildrenFirstForDeletions) {
  // Objects of one type keep the order they were met in, in both directions: port/1 stays ahead of
  // port/2 whether ports come first or last.
  const struct {
    std::vector<std::string> met;  // "type/id"
    std::vector<std::string> parents_first;
    std::vector<std::string> children_first;
  } cases[] = {
      {{"port/1", "switch/a", "port/2", "switch/b"},
       {"switch/a", "switch/b", "port/1", "port/2"},
       {"port/1", "port/2", "switch/a", "switch/b"}},
      {{"switch/a", "status/x", "port/1"},
       {"status/x", "switch/a", "port/1"},
       {"port/1", "switch/a", "status/x"}},
      {{"status/x", "status/y"}, {"status/x", "status/y"}, {"status/x", "status/y"}},
  };
  auto type_of = [](const std::string& item) {
    std::string t = item.substr(0, item.find('/'));
    return t == "port" ? kPort : t == "switch" ? kSwitch : kStatus;
  };
  for (const auto& c : cases) {
    for (bool deletions : {false, true}) {
      ObjectChanges changes;
      for (const std::string& item : c.met) {
        VelkDbObject object(type_of(item), item, "");
        // A deletion carries only the old object and an upsert only the new one, so the ids are
        // read back from the matching side.
        changes.push_back(deletions ? ObjectChange{{}, object, {1}} : ObjectChange{object, {}, {1}});
      }
      SortUpdatesByDependencies(test::FixtureSchema(), deletions, changes);
      std::vector<std::string> order;
      for (const auto& change : changes) order.push_back(*(deletions ? change.old_object : change.new_object).id());
      EXPECT_EQ(order, deletions ? c.children_first : c.parents_first);
    }
  }
}

}  // namespace
}  // namespace ozn::velkdb
