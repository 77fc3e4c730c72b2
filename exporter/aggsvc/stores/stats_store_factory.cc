/*
 * Hands out the store that a target's statistics go into, creating it on first request. Two maps
 * are kept apart: one keyed by target type and parent, one by stat type and parent id.
 * GetTargetStatsStore checks its arguments, finds or creates the collection for the key, then
 * finds or creates the target's store inside it; null means the request was refused. The Find
 * methods only look up and leave the maps unchanged. Repeated requests for a target return the
 * same store while the current maps stand, so values reported from several places meet in one
 * object.
 */
#include "exporter/aggsvc/stores/stats_store_factory.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/stores/error_store.h"

namespace ozn::exporter {

namespace {
constexpr const char* kParentRule = "ParentType and ParentId either both should be empty or both should be non-empty";

// True when just one of the two is given: ("h1", "") breaks the rule, while ("", "") and ("h1",
// "host") keep it.
bool ParentRuleBroken(const std::string& parent_id, const std::string& parent_type) {
  return parent_id.empty() != parent_type.empty();
}
}  // namespace

// Both maps start empty but not null, which the lookups rely on, as they dereference them without
// a test. The error store keeps a bare pointer back to this factory, so whoever holds the result
// of GetErrorStore must not add target errors once the factory is gone.
StatsStoreFactoryImpl::StatsStoreFactoryImpl()
    : curStatsMap(std::make_shared<StatsCollMap>()),
      curStatsMapNew(std::make_shared<StatsCollMapNew>()),
      errorStore(std::make_shared<ErrorStoreImpl>(this)) {}

StatsStoreFactoryImpl::~StatsStoreFactoryImpl() = default;

std::shared_ptr<IErrorStore> StatsStoreFactoryImpl::GetErrorStore() { return errorStore; }

std::shared_ptr<ITargetStatsStore> StatsStoreFactoryImpl::GetTargetStatsStore(const std::string& target_id,
                                                                              const std::string& target_type,
                                                                              const std::string& parent_id,
                                                                              const std::string& parent_type) {
  if (target_id.empty() || target_type.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Input targetId/targetType is empty");
    return nullptr;
  }
  if (ParentRuleBroken(parent_id, parent_type)) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("%s", kParentRule);
    return nullptr;
  }
  TargetMetaData key(target_type, parent_id, parent_type);
  if (!errorStore) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10068").put("ErrorStore is not initialized, this should not happen");
    return nullptr;
  }
  // Asked before any collection is created, so a marked type gets no new entry in curStatsMap.
  // Stores created before the mark stay in the map and can still be filled by whoever holds them.
  if (errorStore->IsMarkedForError(key)) {
    AGG_LOG(OZN_FATAL)
        .tag("errorCode:MPA10025")
        .put("Target [%s] or its parenttype/parentId/targetType was marked for error before, stats cannot be added. "
             "Returning Null store",
             key.ToString().c_str());
    return nullptr;
  }
  // The arguments have passed the same checks above, so null can only mean that no collection
  // exists under this key yet.
  auto coll = FindTargetStoreColl(target_type, parent_id, parent_type);
  if (!coll) {
    AGG_LOG(OZN_DEBUG).put("Creating and returning a new target stats store collection for [%s:%s:%s]",
                           parent_type.c_str(), parent_id.c_str(), target_type.c_str());
    coll = std::make_shared<TargetStoreColl>();
    // The map and `coll` share one collection, so the store added through `coll` below shows up in
    // curStatsMap.
    curStatsMap->emplace(key, coll);
    AGG_LOG(OZN_DEBUG).put("Returning new stats store collection for [%s:%s:%s]", parent_type.c_str(),
                           parent_id.c_str(), target_type.c_str());
  } else {
    AGG_LOG(OZN_DEBUG).put("Returned existing stats store collection for [%s:%s:%s]", parent_type.c_str(),
                           parent_id.c_str(), target_type.c_str());
  }
  return FindOrAddTargetStore(target_id, coll);
}

// The parent id may be empty: there is no parent type to pair it with, so the both-or-neither rule
// does not apply and an empty id is simply part of the key.
std::shared_ptr<ITargetStatsStore> StatsStoreFactoryImpl::GetTargetStatsStore(int32_t stat_type,
                                                                              const std::string& target_id,
                                                                              const std::string& parent_id) {
  if (target_id.empty() || stat_type == TargetMetaDataNew::kNoStatType) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Input targetId/statType is empty");
    return nullptr;
  }
  auto coll = FindTargetStoreColl(stat_type, parent_id);
  if (!coll) {
    AGG_LOG(OZN_DEBUG).put("Creating and returning a new target stats store collection for [%d:%s]", stat_type,
                           parent_id.c_str());
    coll = std::make_shared<TargetStoreColl>();
    curStatsMapNew->emplace(TargetMetaDataNew(stat_type, parent_id), coll);
    AGG_LOG(OZN_DEBUG).put("Returning new stats store collection for [%d:%s]", stat_type, parent_id.c_str());
  } else {
    AGG_LOG(OZN_DEBUG).put("Returned existing stats store collection for [%d:%s]", stat_type, parent_id.c_str());
  }
  return FindOrAddTargetStore(target_id, coll);
}

// Null stands for a refused argument as well as for an absent collection; only the log tells them
// apart, with ERROR for the first and DEBUG for the second.
std::shared_ptr<TargetStoreColl> StatsStoreFactoryImpl::FindTargetStoreColl(const std::string& target_type,
                                                                            const std::string& parent_id,
                                                                            const std::string& parent_type) {
  if (target_type.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Input targetType is empty");
    return nullptr;
  }
  if (ParentRuleBroken(parent_id, parent_type)) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("%s", kParentRule);
    return nullptr;
  }
  TargetMetaData key(target_type, parent_id, parent_type);
  auto it = curStatsMap->find(key);
  if (it == curStatsMap->end()) {
    AGG_LOG(OZN_DEBUG).put("No Target Store Coll found for [%s]", key.ToString().c_str());
    return nullptr;
  }
  AGG_LOG(OZN_DEBUG).put("Returning existing Target Store Coll for [%s]", key.ToString().c_str());
  return it->second;
}

std::shared_ptr<TargetStoreColl> StatsStoreFactoryImpl::FindTargetStoreColl(int32_t stat_type,
                                                                            const std::string& parent_id) {
  if (stat_type == TargetMetaDataNew::kNoStatType) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Input statType is empty");
    return nullptr;
  }
  TargetMetaDataNew key(stat_type, parent_id);
  auto it = curStatsMapNew->find(key);
  if (it == curStatsMapNew->end()) {
    AGG_LOG(OZN_DEBUG).put("No Target Store Coll found for [%s]", key.ToString().c_str());
    return nullptr;
  }
  AGG_LOG(OZN_DEBUG).put("Returning existing Target Store Coll for [%s]", key.ToString().c_str());
  return it->second;
}

// Serves collections from either map, since both hold their stores by target id.
std::shared_ptr<ITargetStatsStore> StatsStoreFactoryImpl::FindTargetStore(
    const std::string& target_id, const std::shared_ptr<TargetStoreColl>& coll) {
  if (target_id.empty()) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Input targetId is empty");
    return nullptr;
  }
  if (!coll) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Input store colln object is empty");
    return nullptr;
  }
  auto it = coll->find(target_id);
  if (it == coll->end()) {
    AGG_LOG(OZN_DEBUG).put("No stats store object for target [%s]", target_id.c_str());
    return nullptr;
  }
  AGG_LOG(OZN_DEBUG).put("Returned existing stats store object for target [%s]", target_id.c_str());
  return it->second;
}

// The lookup also gives null for an empty id or a null collection, and the code after it
// dereferences `coll`, so callers must rule both out first, as the two GetTargetStatsStore
// overloads do.
std::shared_ptr<ITargetStatsStore> StatsStoreFactoryImpl::FindOrAddTargetStore(
    const std::string& target_id, const std::shared_ptr<TargetStoreColl>& coll) {
  if (auto store = FindTargetStore(target_id, coll)) return store;
  AGG_LOG(OZN_DEBUG).put("Creating and returning a new stats store object for target [%s]", target_id.c_str());
  auto store = std::make_shared<TargetStatsMap>();
  // emplace would keep an existing entry and leave the new store outside the collection; the
  // failed lookup above rules that out.
  coll->emplace(target_id, store);
  AGG_LOG(OZN_DEBUG).put("Returing a new stats store object for target [%s]", target_id.c_str());
  return store;
}

}  // namespace ozn::exporter
