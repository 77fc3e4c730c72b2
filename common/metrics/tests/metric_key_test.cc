/*
 * Exercises the key tree first (path lookup, reference counts, sweeping) and then the typed
 * handles that sit on it: shared values, type clashes, tagged instances, serialization and value
 * replacement. A reference on a key also holds its ancestors, and a key whose count falls to 0
 * stays in the tree until a sweep, so several tests depend on exactly when handles are dropped and
 * when the sweep is called. The last test runs both from several threads at once.
 */
#include "common/metrics/metric_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"

namespace ozn::metrics {
namespace {

// The root is made without a registry, so no sweep happens except those a test calls itself.
MetricKey::Ptr NewRoot() { return MetricKey::Ptr(new MetricKey("/")); }

TEST(MetricKeyTest, PathWalkIgnoresEmptyComponents) {
  MetricKey::Ptr root = NewRoot();
  MetricKey::Ptr ab = root->key("a/b");
  EXPECT_EQ(root->key("/a//b/"), ab);
  EXPECT_EQ(ab->name(), "b");
  EXPECT_EQ(ab->type(), MetricKey::type_key);
  EXPECT_EQ(ab->parent()->name(), "a");

  // An empty path returns the key itself, and the returned handle counts as one more reference.
  uint32_t before = root->refcount();
  MetricKey::Ptr self = root->key("");
  EXPECT_EQ(self, root);
  EXPECT_EQ(root->refcount(), before + 1);
  EXPECT_EQ(root->key("/"), root);
}

TEST(MetricKeyTest, InstancesAreSingleComponents) {
  MetricKey::Ptr root = NewRoot();
  MetricKey::Ptr count = root->key("count");
  MetricKey::Ptr inst = count->instance("x/y");
  // The slash is replaced by a backslash, because a slash left in the name would read as a path
  // separator.
  EXPECT_EQ(inst->name(), "x\\y");
  EXPECT_TRUE(inst->is_instance());
  EXPECT_EQ(inst->parent(), count.get());
  EXPECT_EQ(count->instance(""), count);

  // An existing key keeps its own type whatever is asked.
  MetricKey::Ptr plain = count->key("n");
  EXPECT_EQ(count->instance("n"), plain);
  EXPECT_EQ(plain->type(), MetricKey::type_key);
}

TEST(MetricKeyTest, ReferencesAreHierarchical) {
  MetricKey::Ptr root = NewRoot();
  MetricKey::Ptr c = root->key("a/b/c");
  // The temporary handle is gone after this statement; the raw pointer stays usable because c
  // holds the chain above it.
  MetricKey* a = root->key("a").get();
  MetricKey* b = c->parent();
  EXPECT_EQ(c->refcount(), 1u);
  EXPECT_EQ(b->refcount(), 1u);  // one for its referenced child
  EXPECT_EQ(a->refcount(), 1u);

  MetricKey::Ptr c2 = c;
  EXPECT_EQ(c->name_for_log(), "MKey[c 2]");
  // Brings c back to a single handle, so that the later c.reset() drops the last one.
  c2.reset();

  root->sweep_released_subkeys();
  MetricKey::SubkeyMap kids;
  root->subkeys(&kids);
  ASSERT_EQ(kids.size(), 1u);
  // Emptied so that the map cannot keep a reference when the count of a is expected to be 0.
  kids.clear();

  // Dropping the last handle on c releases b and then a. The keys themselves remain until the next
  // sweep, which is why a can still be read.
  c.reset();
  EXPECT_EQ(a->refcount(), 0u);
  a->release();  // already 0: nothing happens
  EXPECT_EQ(a->refcount(), 0u);
  // After this sweep a and b must not be used any more.
  root->sweep_released_subkeys();
  root->subkeys(&kids);
  EXPECT_TRUE(kids.empty());
}

TEST(MetricKeyTest, ReleasedKeyIsReusedBeforeTheSweep) {
  MetricKey::Ptr root = NewRoot();
  MetricKey* raw = root->key("a/b").get();  // released at once
  EXPECT_EQ(raw->refcount(), 0u);
  MetricKey::Ptr again = root->key("a/b");
  // The lookup revives the same object, and its parent goes from 0 back to 1.
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(raw->parent()->refcount(), 1u);
}

TEST(MetricKeyTest, RootOutlivesRegistryReferenceWhileKeysAreHeld) {
  MetricKey::Ptr root = NewRoot();
  Metric<UnitCounter> m(root->key("a/b"));
  root.reset();  // the tree stays alive through the held key
  m->update(3);
  EXPECT_EQ(m.key()->parent()->name(), "a");
  // Dropping the handle releases the chain and deletes the whole tree.
}

TEST(MetricHandleTest, HandlesOnOnePathShareTheValue) {
  MetricKey::Ptr root = NewRoot();
  Metric<UnitCounter> one(root->key("ozn/requests"));
  Metric<UnitCounter> two(*root, "/ozn/requests");
  one->update(4);
  ++*two;
  // The 4 from one handle and the increment from the other add up in a single counter.
  EXPECT_EQ(one->current_data().last, 5u);
  EXPECT_EQ(one.get(), two.get());
}

TEST(MetricHandleTest, TypeClashThrowsAndLeavesTheValue) {
  MetricKey::Ptr root = NewRoot();
  Metric<UnitCounter> unit(root->key("p"));
  // FAIL returns from the test, and the destructor of the capture then gives stdout back.
  testing::LogCapture capture;
  try {
    Metric<LatencyCounter> latency(root->key("p"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Metric: wrong value type (6442450944 != 57982058496)");
  }
  std::string log = capture.Stop();
  EXPECT_NE(log.find("errorCode=\"MXLIB200\""), std::string::npos) << log;
  // The key still holds the counter it got first; the failed handle did not replace it.
  EXPECT_EQ(root->key("p")->value(), unit.value());
}

TEST(MetricHandleTest, TagsNameAnInstance) {
  tags t{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(t.to_string(), "a=1,b=2");
  EXPECT_EQ(tags().to_string(), "");

  MetricKey::Ptr root = NewRoot();
  Metric<UnitCounter> m(root->key("conn"), t);
  EXPECT_EQ(m.key()->name(), "a=1,b=2");
  EXPECT_TRUE(m.key()->is_instance());
  EXPECT_EQ(m.key()->parent()->name(), "conn");
  // The base key got a value of the same type too.
  ASSERT_TRUE(root->key("conn")->value());
  EXPECT_NE(root->key("conn")->value(), m.value());
}

TEST(MetricKeyTest, SerializeNamesInstancesByTags) {
  MetricKey::Ptr root = NewRoot();
  Metric<SimpleUnitCounter> m(root->key("x"), tags{{"k", "v"}});
  m->update(2);
  BasicSerializer s;
  m.key()->serialize(s, true);
  // The key's real name is k=v; for an instance that text goes into the tags, and the name becomes
  // a fixed word.
  EXPECT_EQ(s.data().name, "instance");
  EXPECT_EQ(s.data().tags, "k=v");
  EXPECT_EQ(s.data().str, "v~last: 2");
  EXPECT_EQ(m.key()->value_string(true), "v~last: 2");
  // The lookup creates y without a value, which yields an empty string.
  EXPECT_EQ(root->key("y")->value_string(true), "");
}

TEST(MetricKeyTest, ResetValueWarnsOnTypeChange) {
  MetricKey::Ptr root = NewRoot();
  MetricKey::Ptr k = root->key("v");
  k->reset_value(MetricValuePtr(new UnitCounter()));
  testing::LogCapture capture;
  k->reset_value(MetricValuePtr(new MetricString("s")));
  k->reset_value(MetricValuePtr());
  std::string log = capture.Stop();
  // One warning from three calls: setting the first value and clearing it are silent, and just the
  // switch from counter to string is logged.
  EXPECT_EQ(testing::CountOf(log, "MKey[v 1]: changing value type!"), 1u) << log;
  EXPECT_FALSE(k->value());
}

// Handles come and go on many threads while the tree is swept: the sweep
// must never free a key whose release is still running.
TEST(MetricKeyTest, ConcurrentReleaseAndSweep) {
  MetricKey::Ptr root = NewRoot();
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop.load()) root->sweep_released_subkeys();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Six threads share 21 paths, w0 to w2 times k0 to k6, so keys are constantly released by
        // one thread and looked up by another. Threads t and t + 3 even walk the same sequence.
        // For example t=1, i=4 gives w2/k4, without tags as i is even.
        std::string path = "w" + std::to_string((t + i) % 3) + "/k" + std::to_string(i % 7);
        Metric<UnitCounter> m(root->key(path), i % 2 ? tags{{"i", std::to_string(i % 5)}} : tags());
        ++*m;
      }
    });
  }
  // The order matters: the workers finish while the sweeper still runs, then the sweeper is
  // joined, so the final sweep runs alone with no handle left and has to empty the tree.
  for (auto& w : workers) w.join();
  stop = true;
  sweeper.join();
  root->sweep_released_subkeys();
  MetricKey::SubkeyMap kids;
  root->subkeys(&kids);
  EXPECT_TRUE(kids.empty());
}

}  // namespace
}  // namespace ozn::metrics
