// Configuration spans as the store delivers them: which count, the VIFs
// they exclude, and the category buckets the object cache files sections
// under.
#include <gtest/gtest.h>

#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/dfw_span_config.h"
#include "agents/config/dfw/tests/dfw_rows.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/log_capture.h"

namespace CfgAgent::testing {
namespace {

namespace fw = talvor::ozn::firewall;

struct Bucket {
  // Null leaves the name unset in the row, for the case of a bucket without one.
  const char* name;
  uint32_t start;
  uint32_t end;
};

// A span row; filter 0: none given.
VelkDBUpdateMsg BucketSpan(int filter, const std::vector<Bucket>& buckets, const std::vector<std::string>& vifs = {}) {
  v::ConfigSpanMsg m;
  *m.mutable_id() = Id(97);
  // An unset filter differs in the message from one set to a value, so the case without a filter
  // needs the setter skipped.
  if (filter != 0) m.set_filter(static_cast<v::ConfigSpanMsg::FilterType>(filter));
  for (const Bucket& b : buckets) {
    auto* bucket = m.add_category_bucket();
    if (b.name != nullptr) bucket->set_bucket(b.name);
    bucket->set_start_range(b.start);
    bucket->set_end_range(b.end);
  }
  for (const auto& vif : vifs) m.mutable_exclude()->add_vif(vif);
  return Row(CONFIG_SPAN, m);
}

// Numbers of the store's filter types, cast in BucketSpan; 0 is kept for no filter at all.
constexpr int kFirewall = 1;
constexpr int kIdentity = 2;
constexpr int kInsertion = 3;

// Order counts: the result is compared as a vector, so a row with the same buckets swapped has to
// leave the cached order alone.
std::vector<CategoryBucket> Cached(std::initializer_list<Bucket> buckets) {
  std::vector<CategoryBucket> out;
  for (const Bucket& b : buckets) out.push_back({b.name, b.start, b.end});
  return out;
}

class DfwSpanTest : public ::testing::Test {
 protected:
  // The reference is taken from app_, so app_ has to stay declared before cache_.
  DfwSpanTest() : app_(new DfwMain(nullptr, nullptr, nullptr, nullptr)), cache_(*app_->GetMsgCache()) {}

  ozn::testing::ScopedLevel level_{cfgAgentDfwLogLevel, LEVEL_TRACE};
  boost::intrusive_ptr<DfwMain> app_;
  DfwMsgCache& cache_;
};

// The cases run in order on one cache, so each row meets the buckets the earlier rows left. After
// the first row, ab stays expected until the last one, whose two buckets are valid and not both
// cached. Moving a case changes what it tests.
TEST_F(DfwSpanTest, OnlyTwoValidBucketsThatAreNotAllCachedReplaceTheCachedOnes) {
  const auto ab = Cached({{"A", 1, 10}, {"B", 11, 20}});
  struct Case {
    const char* name;
    VelkDBUpdateMsg row;
    std::vector<CategoryBucket> cached;
    const char* line;
  };
  // {A, A} has the right count and both are cached, so nothing is replaced even though B is
  // missing. A range needs its end above its start: 6 to 6 is refused. For the nameless 9 to 5 the
  // expected line is about the name, not the range. The last row brings one new bucket, C, and the
  // cache takes both from the row.
  const Case cases[] = {
      {"the first firewall span sets them", BucketSpan(kFirewall, {{"A", 1, 10}, {"B", 11, 20}}), ab,
       "dfw: New bucket msg and cached bucket info are different sizes. Updating."},
      {"the same buckets in the other order", BucketSpan(kFirewall, {{"B", 11, 20}, {"A", 1, 10}}), ab,
       "dfw: No updates found. Keeping cached buckets without updating."},
      {"one cached bucket twice", BucketSpan(kFirewall, {{"A", 1, 10}, {"A", 1, 10}}), ab,
       "dfw: No updates found. Keeping cached buckets without updating."},
      {"one bucket", BucketSpan(kFirewall, {{"C", 1, 5}}), ab, "dfw: Expected 2 category buckets. Got 1"},
      {"three buckets", BucketSpan(kFirewall, {{"C", 1, 5}, {"D", 6, 7}, {"E", 8, 9}}), ab,
       "dfw: Expected 2 category buckets. Got 3"},
      {"a bucket of one id", BucketSpan(kFirewall, {{"C", 1, 5}, {"D", 6, 6}}), ab,
       "dfw: invalid: bucket range start = 6, end = 6"},
      {"a bucket without a name", BucketSpan(kFirewall, {{nullptr, 9, 5}, {"D", 6, 7}}), ab,
       "dfw: invalid: empty bucket name"},
      {"an identity-firewall span", BucketSpan(kIdentity, {{"C", 1, 5}, {"D", 6, 30}}), ab,
       "dfw: skip config_span of non dfw/si type"},
      {"a service-insertion span", BucketSpan(kInsertion, {{"C", 1, 5}, {"D", 6, 30}}), ab,
       "dfw: validating config_span message"},
      {"a span without a filter", BucketSpan(0, {{"C", 1, 5}, {"D", 6, 30}}), ab,
       "dfw:     bad dfw/si config_span: no filter type"},
      {"one bucket changed", BucketSpan(kFirewall, {{"C", 1, 5}, {"B", 11, 20}}), Cached({{"C", 1, 5}, {"B", 11, 20}}),
       "dfw: New bucket msg and cached bucket info are different. Updating."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ozn::testing::LogCapture log;
    cache_.UpdateDesiredState({c.row}, false);
    const std::string text = log.Stop();
    EXPECT_EQ(cache_.categoryBuckets, c.cached);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
  EXPECT_EQ(cache_.takePendingFlags(), 0u) << "spans alone wake nobody";
}

TEST_F(DfwSpanTest, SpansOfTheFirewallAndOfServiceInsertionExcludeTheirVifs) {
  DfwSpanConfig& span = *app_->GetSpanConfig();
  ozn::testing::LogCapture log;
  // One update carries the four rows, so the filter of each row, and not the call it came with,
  // has to decide whether its VIFs count.
  cache_.UpdateDesiredState({BucketSpan(kFirewall, {}, {"vif-1", "vif-2"}), BucketSpan(kInsertion, {}, {"vif-9"}),
                             BucketSpan(kIdentity, {}, {"vif-5"}), BucketSpan(0, {}, {"vif-6"})},
                            false);
  const std::string text = log.Stop();
  // Type 0 holds the firewall's list and type 1 service insertion's; vif-5 and vif-6 are in
  // neither.
  EXPECT_EQ(span.ExcludedVifs(0), (DfwSpanConfig::Vifs{"vif-1", "vif-2"}));
  EXPECT_EQ(span.ExcludedVifs(1), DfwSpanConfig::Vifs{"vif-9"});
  EXPECT_NE(text.find("dfw:   validated message of span container (0:0:2 members)"), std::string::npos) << text;
  EXPECT_NE(text.find("dfw:   spanconfig: new span vif vif-9"), std::string::npos);
  EXPECT_NE(text.find("errorCode=\"LCP01123\""), std::string::npos);
  EXPECT_TRUE(cache_.categoryBuckets.empty());
}

TEST_F(DfwSpanTest, ASectionFallsInTheFirstBucketHoldingItsCategory) {
  // Both ends of a range belong to it, and the order of the list settles overlaps: 10 and 11 also
  // lie in 5 to 30 but fall in A and B, while 25 is found there alone. 0 and 31 lie outside the
  // three ranges.
  const auto buckets = Cached({{"A", 1, 10}, {"B", 11, 20}, {"overlap", 5, 30}});
  struct Case {
    int category;  // -1: no category id; -2: no section
    const char* bucket;
  };
  for (const Case& c : {Case{1, "A"}, Case{10, "A"}, Case{11, "B"}, Case{25, "overlap"}, Case{0, nullptr},
                        Case{31, nullptr}, Case{-1, nullptr}, Case{-2, nullptr}}) {
    SCOPED_TRACE(c.category);
    fw::LcpFirewallMsg message;
    // From -1 up the message has a section, holding just an empty id; from 0 up the section also
    // gets a category.
    if (c.category >= -1) *message.mutable_section()->mutable_id() = talvor::ozn::UuidMsg();
    if (c.category >= 0) message.mutable_section()->set_category_id(static_cast<uint32_t>(c.category));
    const CategoryBucket* found = DfwMsgCache::findCategoryBucket(buckets, message);
    if (c.bucket == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->bucket, c.bucket);
    }
  }
  EXPECT_EQ(DfwMsgCache::findCategoryBucket({}, fw::LcpFirewallMsg()), nullptr);
}

}  // namespace
}  // namespace CfgAgent::testing
