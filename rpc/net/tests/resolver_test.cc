/*
 * Checks a keyed resolver that merges requests for one key into a single query and hands the
 * answer to the waiting callbacks. The test class starts no real lookup: it records the queried
 * keys, and the test then plays the answering side through Add, Failed, Cancel or AddDefault.
 * Callbacks run inside these calls, so results can be checked on the next line without waiting.
 * Two caching policies are compared: one keeps answers in a table, the other forgets them once
 * delivered.
 */
#include "rpc/net/resolver.h"

#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace ozn {

// Stands outside the unnamed namespace because a specialisation has to be declared in a namespace
// that encloses the primary template.
template <>
struct ResolverTraits<std::string, int> {
  static int32_t level() { return 6; }
  static const char* component() { return "ozn-net"; }
  static std::string key_to_string(const std::string& key) { return key; }
  static std::string value_to_string(int v) { return std::to_string(v); }
};

namespace {

struct Delivery {
  std::string key;
  boost::optional<int> value;
  int error;
};

template <policy::caching::Policy Caching>
class TestResolver
    : public Resolver<std::string, int, std::equal_to<std::string>,
                      ResolverPolicy<policy::threading::Locked, Caching>> {
 public:
  typedef Resolver<std::string, int, std::equal_to<std::string>,
                   ResolverPolicy<policy::threading::Locked, Caching>>
      base;
  TestResolver() : base("TestResolver[0]") {
    this->inactive_error = boost::system::error_code(3, boost::system::generic_category());
  }

  // The callback holds a bare pointer to this resolver, so it must not be run after the resolver
  // is destroyed.
  typename base::callback Record() {
    return [this](const std::string& k, const boost::optional<int>& v,
                  const boost::system::error_code& ec) {
      delivered.push_back({k, v, ec.value()});
    };
  }

  std::vector<std::string> queries;
  std::vector<Delivery> delivered;
  std::vector<bool> delivered_inside_query;

 protected:
  // Leaves the query open on purpose; requests keep waiting until the test supplies an outcome.
  void QueryImpl(const std::string& key) override { queries.push_back(key); }
};

using StoreAll = TestResolver<policy::caching::STORE_ALL>;
using NoStore = TestResolver<policy::caching::DO_NOT_STORE>;

TEST(ResolverTest, ConcurrentRequestsShareOneQuery) {
  StoreAll r;
  r.Resolve("k", r.Record());
  r.Resolve("k", r.Record());
  EXPECT_EQ(r.queries, std::vector<std::string>{"k"});
  EXPECT_TRUE(r.delivered.empty());
  r.Add("k", 7);
  ASSERT_EQ(r.delivered.size(), 2u);
  for (const Delivery& d : r.delivered) {
    EXPECT_EQ(d.key, "k");
    EXPECT_EQ(d.value, 7);
    EXPECT_EQ(d.error, 0);
  }
  // Stored: answered from the table, no new query.
  r.Resolve("k", r.Record());
  EXPECT_EQ(r.queries.size(), 1u);
  EXPECT_EQ(r.delivered.back().value, 7);
}

TEST(ResolverTest, DefaultAnswersKeysWithoutEntry) {
  StoreAll r;
  r.AddDefault(42);
  r.Resolve("x", r.Record());
  EXPECT_TRUE(r.queries.empty());
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(r.delivered[0].value, 42);
  EXPECT_EQ(r.TryGet("x"), 42);

  // A running query is answered by a new default; the default does not
  // apply to a key that has an entry.
  StoreAll s;
  s.Resolve("k", s.Record());
  EXPECT_EQ(s.TryGet("k"), boost::none);
  s.AddDefault(5);
  ASSERT_EQ(s.delivered.size(), 1u);
  EXPECT_EQ(s.delivered[0].value, 5);
  EXPECT_EQ(s.TryGet("k"), 5);
  // The default that answered the running query was stored as the entry for "k". Removing the
  // default therefore leaves "k" at 5, while a key without an entry has no value any more.
  s.RemoveDefault();
  EXPECT_EQ(s.TryGet("k"), 5);
  EXPECT_EQ(s.TryGet("other"), boost::none);

  NoStore n;
  n.Resolve("k", n.Record());
  n.AddDefault(9);
  ASSERT_EQ(n.delivered.size(), 1u);
  EXPECT_EQ(n.delivered[0].value, 9);
  EXPECT_EQ(n.TryGet("k"), 9);  // stays, also without storing
}

// A key can hold several mappings, and the latest counts: after adding 1 and 2 the value is 2, and
// withdrawing 2 brings back 1.
TEST(ResolverTest, MappingsAreWithdrawnOneByOne) {
  StoreAll r;
  r.Add("k", 1);
  r.Add("k", 2);
  EXPECT_EQ(r.TryGet("k"), 2);
  r.RemoveMapping("k", 3);  // never added
  EXPECT_EQ(r.TryGet("k"), 2);
  r.RemoveMapping("k", 2);
  EXPECT_EQ(r.TryGet("k"), 1);
  r.RemoveMapping("k", 1);
  EXPECT_EQ(r.TryGet("k"), boost::none);
  // The entry left the table: a new request queries again.
  r.Resolve("k", r.Record());
  EXPECT_EQ(r.queries, std::vector<std::string>{"k"});
}

TEST(ResolverTest, CancelledAndFailedEntriesAnswerUntilRemoved) {
  StoreAll r;
  r.Resolve("k", r.Record());
  r.Cancel("k");
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(r.delivered[0].error, ECANCELED);
  EXPECT_FALSE(r.delivered[0].value);
  r.Resolve("k", r.Record());
  EXPECT_EQ(r.delivered.back().error, ECANCELED);
  r.Add("k", 1);  // refused
  EXPECT_EQ(r.TryGet("k"), boost::none);
  r.Remove("k");
  r.Resolve("k", r.Record());
  EXPECT_EQ(r.queries.size(), 2u);

  const boost::system::error_code boom(EHOSTDOWN, boost::system::generic_category());
  r.Failed("k", boom);
  EXPECT_EQ(r.delivered.back().error, EHOSTDOWN);
  r.Resolve("k", r.Record());
  EXPECT_EQ(r.delivered.back().error, EHOSTDOWN);
  // The failure is kept like an answer, so the last request got it from the table and the count
  // stays at two.
  EXPECT_EQ(r.queries.size(), 2u);
  // Failing an answered key changes nothing.
  r.Add("j", 3);
  r.Failed("j", boom);
  EXPECT_EQ(r.TryGet("j"), 3);
}

TEST(ResolverTest, DoNotStoreForgetsEveryAnswer) {
  NoStore r;
  r.Add("k", 1);  // nobody asked: dropped
  EXPECT_EQ(r.TryGet("k"), boost::none);
  r.Resolve("k", r.Record());
  r.Add("k", 2);
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(r.delivered[0].value, 2);
  EXPECT_EQ(r.TryGet("k"), boost::none);
  r.Resolve("k", r.Record());
  EXPECT_EQ(r.queries.size(), 2u);
  r.Failed("k", boost::system::error_code(EIO, boost::system::generic_category()));
  r.Resolve("k", r.Record());
  EXPECT_EQ(r.queries.size(), 3u);
  r.Cancel("k");
  EXPECT_EQ(r.delivered.back().error, ECANCELED);
  r.Resolve("a", r.Record());
  r.Resolve("b", r.Record());
  r.CancelAll();
  // Five deliveries: the value 2, the failure, the cancelled "k", and then "a" and "b" from
  // CancelAll. Five queries have run by then, so the next request makes the sixth.
  EXPECT_EQ(r.delivered.size(), 5u);
  r.Resolve("a", r.Record());
  EXPECT_EQ(r.queries.size(), 6u);
}

TEST(ResolverTest, ShutdownFailsWaitingAndLaterRequests) {
  StoreAll r;
  r.Resolve("a", r.Record());
  r.Resolve("b", r.Record());
  r.Add("c", 1);
  r.Shutdown();
  ASSERT_EQ(r.delivered.size(), 2u);
  for (const Delivery& d : r.delivered) {
    // 3 is the inactive_error set in the TestResolver constructor; waiting and later requests both
    // receive it.
    EXPECT_EQ(d.error, 3);
    EXPECT_FALSE(d.value);
  }
  EXPECT_EQ(r.TryGet("c"), boost::none);
  r.Shutdown();  // only logs
  r.Resolve("c", r.Record());
  EXPECT_EQ(r.delivered.back().error, 3);
  EXPECT_EQ(r.queries.size(), 2u);
  r.Add("d", 1);
  r.AddDefault(1);
  EXPECT_EQ(r.TryGet("d"), boost::none);
}

// Callbacks must run without a non-recursive lock held, or the nested calls would deadlock. Adding
// 10 runs the outer callback; its nested request is answered with 10 at once, and the nested Add
// then makes the value 11.
TEST(ResolverTest, CallbackMayCallTheResolverAgain) {
  StoreAll r;
  int inner = 0;
  r.Resolve("k", [&](const std::string&, const boost::optional<int>& v,
                     const boost::system::error_code&) {
    r.Resolve("k", [&](const std::string&, const boost::optional<int>& v2,
                       const boost::system::error_code&) { inner = *v2; });
    r.Add("k", *v + 1);
  });
  r.Add("k", 10);
  EXPECT_EQ(inner, 10);
  EXPECT_EQ(r.TryGet("k"), 11);
}

}  // namespace
}  // namespace ozn
