// The message cache's reading of configuration spans: which ones count,
// the VIFs they exclude, and the category buckets that group the sections.
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_msg_cache.h"

namespace CfgAgent {

namespace {

namespace fw = talvor::ozn::firewall;

constexpr int kBucketsPerSpan = 2;

// Incoming messages are compared and stored in this one form, so a field added to the bucket has
// to be filled here too.
CategoryBucket BucketOf(const fw::CategoryBucketMsg& message) {
  return {message.bucket(), message.start_range(), message.end_range()};
}

}  // namespace

// False covers two cases: a span without a filter type, logged as an error, and a span of another
// type, which is merely skipped. The exclude list is counted for the log and has no influence on
// the result.
bool DfwMsgCache::validateConfigSpan(const fw::LcpConfigSpanMsg& span) {
  DFW_LOG(LEVEL_TRACE, "dfw: validating config_span message");
  if (!span.has_filter()) {
    DFW_LOG(LEVEL_ERROR, "dfw:     bad dfw/si config_span: no filter type").tag("errorCode:LCP01123");
    return false;
  }
  if (span.filter() != fw::LcpConfigSpanMsg::DISTRIBUTED_FIREWALL &&
      span.filter() != fw::LcpConfigSpanMsg::SERVICE_INSERTION) {
    DFW_LOG(LEVEL_DEBUG, "dfw: skip config_span of non dfw/si type");
    return false;
  }
  if (span.has_exclude()) {
    const auto& exclude = span.exclude();
    DFW_LOG(LEVEL_TRACE, "dfw:   validated message of span container (%1:%2:%3 members)", exclude.ip_address_size(),
            exclude.mac_address_size(), exclude.vif_size());
  }
  return true;
}

// Adds to what the set already holds, so several containers can be merged into one set and a
// repeated VIF counts once. The oldSpan flag changes nothing but the log text.
void DfwMsgCache::collectSpanVifs(const fw::LcpContainerMsg& container, std::set<std::string>& vifs, bool oldSpan) {
  for (const std::string& vif : container.vif()) {
    vifs.insert(vif);
    DFW_LOG(LEVEL_TRACE, "dfw:   spanconfig: %1 vif %2", oldSpan ? "old span" : "new span", vif);
  }
}

// Checks the message and stores nothing. setCategoryBuckets does not repeat these checks, so a
// caller that relies on them has to run this first.
bool DfwMsgCache::validateCategoryBuckets(const fw::LcpConfigSpanMsg& span) {
  DFW_LOG(LEVEL_DEBUG, "dfw: validating category bucket message");
  if (span.category_bucket_size() != kBucketsPerSpan) {
    DFW_LOG(LEVEL_INFO, "dfw: Expected 2 category buckets. Got %1", span.category_bucket_size());
    return false;
  }
  for (const auto& bucket : span.category_bucket()) {
    if (bucket.bucket().empty()) {
      DFW_LOG(LEVEL_INFO, "dfw: invalid: empty bucket name");
      return false;
    }
    // The start must lie below the end: 5 to 5 is refused, while 5 to 6 passes and covers the ids
    // 5 and 6.
    if (bucket.start_range() >= bucket.end_range()) {
      DFW_LOG(LEVEL_INFO, "dfw: invalid: bucket range start = %1, end = %2", bucket.start_range(),
              bucket.end_range());
      return false;
    }
  }
  return true;
}

// Sizes are compared first, then each incoming bucket is looked up in the cache wherever it
// stands. A cache of A, B and a message of B, A therefore count as unchanged.
bool DfwMsgCache::categoryBucketsChanged(const fw::LcpConfigSpanMsg& span) const {
  if (static_cast<size_t>(span.category_bucket_size()) != categoryBuckets.size()) {
    DFW_LOG(LEVEL_INFO, "dfw: New bucket msg and cached bucket info are different sizes. Updating.");
    return true;
  }
  for (const auto& bucket : span.category_bucket()) {
    if (!hasCategoryBucket(categoryBuckets, BucketOf(bucket))) {
      DFW_LOG(LEVEL_INFO, "dfw: New bucket msg and cached bucket info are different. Updating.");
      return true;
    }
  }
  DFW_LOG(LEVEL_TRACE, "dfw: No updates found. Keeping cached buckets without updating.");
  return false;
}

bool DfwMsgCache::hasCategoryBucket(const std::vector<CategoryBucket>& buckets, const CategoryBucket& bucket) {
  for (const CategoryBucket& cached : buckets) {
    if (cached == bucket) {
      DFW_LOG(LEVEL_TRACE, "dfw: cache contains duplicate of bucket.");
      return true;
    }
  }
  DFW_LOG(LEVEL_TRACE, "dfw: bucket not found in cache.");
  return false;
}

void DfwMsgCache::setCategoryBuckets(std::vector<CategoryBucket>& buckets, const fw::LcpConfigSpanMsg& span) {
  DFW_LOG(LEVEL_DEBUG, "dfw: adding bucket information");
  // Emptied first, so the message replaces the list instead of extending it. Pointers handed out
  // earlier by findCategoryBucket into this vector are no longer valid afterwards.
  buckets.clear();
  for (const auto& bucket : span.category_bucket()) addCategoryBucket(buckets, bucket);
}

void DfwMsgCache::addCategoryBucket(std::vector<CategoryBucket>& buckets, const fw::CategoryBucketMsg& message) {
  CategoryBucket bucket = BucketOf(message);
  // Logged before the move, which may leave the bucket's name empty.
  DFW_LOG(LEVEL_TRACE, "dfw:   adding bucket: {%1, %2, %3}", bucket.bucket, bucket.startRange, bucket.endRange);
  buckets.push_back(std::move(bucket));
}

// Both ends of a range belong to it and the first match wins. With ranges 0 to 99 and 100 to 199,
// id 100 fails the first test and returns the second bucket; id 200 returns null. The pointer
// refers into the vector passed in.
const CategoryBucket* DfwMsgCache::findCategoryBucket(const std::vector<CategoryBucket>& buckets,
                                                      const LcpFirewallMsg& message) {
  const uint32_t id = message.section().category_id();
  DFW_LOG(LEVEL_TRACE, "dfw: searching for section id %1 across %2 bucket(s)", id, buckets.size());
  for (const CategoryBucket& bucket : buckets) {
    if (bucket.startRange <= id && id <= bucket.endRange) {
      DFW_LOG(LEVEL_TRACE, "dfw:   section id %1 is in bucket %2.", id, bucket.bucket);
      return &bucket;
    }
    DFW_LOG(LEVEL_TRACE, "dfw:   section id %1 is not in bucket %2.", id, bucket.bucket);
  }
  return nullptr;
}

}  // namespace CfgAgent
