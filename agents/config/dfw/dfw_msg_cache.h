// The firewall's component of the message dispatcher (type 4). Each store
// transaction's firewall rows are collected first, apart from the tables;
// a row that must not be lost and does not read abandons the whole batch.
// Only then, under the application's cache mutex, the batch reaches the
// tables of rules, sections, containers and group relations, the switches,
// the version and the barrier, and the flag word records what changed; the
// process loop is woken after the mutex is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/config/dfw/dfw_store_objects.h"
#include "agents/config/statecache/component.h"
#include "talvor/ozn/velkdb/velkdb_schema_group.pb.h"

namespace CfgAgent {

class DfwMain;

// What changed since the process loop last took the flag word.
enum DfwFlag : uint32_t {
  DFW_FLAG_CONFIG = 0x1,
  DFW_FLAG_BARRIER = 0x2,
  DFW_FLAG_MP_VERSION = 0x4,
  DFW_FLAG_GLOBAL_ADDR = 0x8,
  DFW_FLAG_FASTPATH = 0x10,
  DFW_FLAG_IDFW_MODE = 0x20,
  DFW_FLAG_IDS_MODE = 0x40,
};
// Work for every filter.
inline constexpr uint32_t DFW_FLAG_FULL_WORK = DFW_FLAG_CONFIG | DFW_FLAG_GLOBAL_ADDR;

enum DfwMode : uint32_t { DFW_MODE_IDFW = 0x2, DFW_MODE_IDS = 0x4 };

inline constexpr bool defEnableGlobalAddress = true;
inline constexpr bool defEnableFastpathLookup = true;

class DfwMsgCache : public ozn::RefCounted<DfwMsgCache, Component> {
 public:
  using MessageTable = std::unordered_map<std::string, std::unique_ptr<LcpFirewallMsg>>;
  using RelationTable =
      std::unordered_map<std::string, std::unique_ptr<talvor::ozn::velkdb::EntityGroupRelationMsg>>;
  using IdSet = std::set<std::string>;

  DfwMsgCache(std::mutex* cacheMutex, DfwMain* owner);

  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;

  // With the cache mutex held: the flag word, then cleared; the dirty sets
  // and the old rebuild-all, then cleared.
  uint32_t takePendingFlags();
  bool takeChanges(IdSet& lspIds, IdSet& containerIds);
  void clear();

  // Configuration spans and their category buckets.
  static bool validateConfigSpan(const talvor::ozn::firewall::LcpConfigSpanMsg& span);
  static void collectSpanVifs(const talvor::ozn::firewall::LcpContainerMsg& container, std::set<std::string>& vifs,
                              bool oldSpan);
  // Exactly two buckets, each named and with a start below its end.
  static bool validateCategoryBuckets(const talvor::ozn::firewall::LcpConfigSpanMsg& span);
  // Against categoryBuckets: true when a bucket of the span is not there.
  bool categoryBucketsChanged(const talvor::ozn::firewall::LcpConfigSpanMsg& span) const;
  static void setCategoryBuckets(std::vector<CategoryBucket>& buckets,
                                 const talvor::ozn::firewall::LcpConfigSpanMsg& span);
  static bool hasCategoryBucket(const std::vector<CategoryBucket>& buckets, const CategoryBucket& bucket);
  static void addCategoryBucket(std::vector<CategoryBucket>& buckets,
                                const talvor::ozn::firewall::CategoryBucketMsg& bucket);
  // The first bucket holding the section's category id; null for none.
  static const CategoryBucket* findCategoryBucket(const std::vector<CategoryBucket>& buckets,
                                                  const LcpFirewallMsg& message);

  // Read under the cache mutex.
  MessageTable sections;
  MessageTable containers;
  MessageTable rules;
  RelationTable lspGroupRelations;
  bool globalAddrMode = defEnableGlobalAddress;
  bool fastpathMode = defEnableFastpathLookup;
  uint32_t mpVersionMajor = 0;
  uint32_t mpVersionMinor = 0;
  std::vector<CategoryBucket> categoryBuckets;
  uint64_t barrierNumber = 0;
  // Read by the loop before it takes the mutex: one word, written whole.
  std::atomic<uint32_t> modeFlags{0};

  // Counters of the command socket.
  uint64_t dfwUpdateCount = 0;
  uint64_t barrierUpdateCount = 0;
  uint64_t globalAddrUpdateCount = 0;
  uint64_t fastpathUpdateCount = 0;
  uint64_t idfwUpdateCount = 0;
  uint64_t idsUpdateCount = 0;

 private:
  struct Batch;

  // Collecting: false when the batch must be abandoned.
  bool CollectRows(const UpdateList& rows, Batch& batch);
  bool CollectRow(const VelkDBUpdateMsg& row, Batch& batch);
  bool CollectObject(const VelkDBUpdateMsg& row, Batch& batch);
  void CollectRelation(const VelkDBUpdateMsg& row, Batch& batch);
  void CollectGlobalConfig(const VelkDBUpdateMsg& row, Batch& batch);
  void CollectSpan(const VelkDBUpdateMsg& row, Batch& batch);
  void CollectHostConfig(const VelkDBUpdateMsg& row, Batch& batch);
  bool CollectBarrier(const VelkDBUpdateMsg& row, Batch& batch);
  // After the rows.
  void ApplyExclusions(const Batch& batch, bool fullSync);
  void ApplySwitches(const Batch& batch);
  void ApplyObjects(Batch& batch, bool fullSync);

  uint32_t pendingFlags_ = 0;
  bool rebuildAll_ = true;
  IdSet dirtyLspIds_;
  IdSet dirtyContainerIds_;
  bool dfwExcludeAll_ = false;
  bool siExcludeAll_ = false;
  std::mutex* cacheMutex_;
  DfwMain* owner_;
};

}  // namespace CfgAgent
