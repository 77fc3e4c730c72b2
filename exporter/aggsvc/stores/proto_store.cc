/*
 * Turns the current maps into a response of absolute values: one type message per collection, one
 * target message per store, one entry per counter. Types and targets are added as empty messages
 * first, filled through the level below and removed again on failure, so a bad target or
 * collection is logged and dropped while the rest still goes out. EncodeResponse itself fails only
 * on a null output or when both maps are absent. The maps are read, not changed.
 */
#include "exporter/aggsvc/stores/proto_store.h"

#include <iterator>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/aggsvc/stores/response_ids.h"
#include "exporter/aggsvc/stores/store_walk.h"
#include "talvor/ozn/agg_service/messaging/agg_service.pb.h"

namespace ozn::exporter {

namespace {
constexpr const char* kErrEncoding = "errorCode:MPA10017";

// Appends one type message per collection of `map`; `fill` sets the key's
// fields on a message whose targets encoded.
template <typename Map, typename Fill>
void EncodeCollections(const Map& map, StatsResponseMsg* out, Fill fill) {
  for (const auto& [key, coll] : map) {
    TargetTypeStatsMsg* msg = out->add_target_type_stats();
    std::string text = key.ToString();
    AGG_LOG(OZN_DEBUG).put("=== Start encoding stats for targets of type [%s] ====", text.c_str());
    if (ProtoStoreFactoryImpl::EncodeTargetTypeStats(coll, msg)) {
      fill(key, msg);
    } else {
      AGG_LOG(OZN_ERROR).tag(kErrEncoding).put("Encoding for targets of type [%s] failed.", text.c_str());
      // The message was added before encoding and has no key yet; left in, it would travel as a
      // type the receiver cannot identify.
      out->mutable_target_type_stats()->RemoveLast();
    }
    AGG_LOG(OZN_DEBUG).put("=== Finish encoding for targets of type [%s] ===", text.c_str());
  }
}
}  // namespace

void LogEncodedResponse(const StatsResponseMsg& out) {
  // ShortDebugString renders the whole response as text, so the level is tested before paying for
  // it.
  if (!LogEnabled(OZN_DEBUG)) return;
  std::string text = out.ShortDebugString();
  if (text.empty()) {
    AGG_LOG(OZN_DEBUG).put("Response Msg is empty");
  } else {
    AGG_LOG(OZN_DEBUG).put("Response Msg is %s", text.c_str());
  }
}

bool ProtoStoreFactoryImpl::EncodeResponse(StatsResponseMsg* out) {
  if (out == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("StatsResponseMsg out ptr is Null");
    return false;
  }
  if (curStatsMap) {
    EncodeCollections(*curStatsMap, out, [](const TargetMetaData& key, TargetTypeStatsMsg* msg) {
      if (!key.parentType.empty()) msg->set_parent_type(key.parentType);
      // The test comes before mutable_parent_id because that call alone makes the field present; a
      // type without a parent must carry no parent id.
      if (!key.parentId.empty()) SetUuidOrStringId(key.parentId, msg->mutable_parent_id());
      msg->set_target_type(key.targetType);
    });
  }
  // One absent map is accepted. Two empty maps also succeed and add nothing but the timestamp.
  if (!curStatsMap && !curStatsMapNew) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA10038").put("Current Statistic Collection is NULL");
    return false;
  }
  if (curStatsMapNew) {
    EncodeCollections(*curStatsMapNew, out, [](const TargetMetaDataNew& key, TargetTypeStatsMsg* msg) {
      if (!key.parentId.empty()) SetUuidOrStringId(key.parentId, msg->mutable_parent_id());
      msg->set_stat_type(key.statType);
    });
  }
  out->set_stats_collected_timestamp(GetCurrentTimeMs());
  LogEncodedResponse(*out);
  return true;
}

// Fails only for a null argument: targets that do not encode are dropped one by one, and an empty
// collection gives a type message without targets.
bool ProtoStoreFactoryImpl::EncodeTargetTypeStats(const std::shared_ptr<TargetStoreColl>& coll,
                                                  TargetTypeStatsMsg* out) {
  if (!coll || out == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Input arg(s) Null");
    return false;
  }
  out->mutable_target_stats()->Reserve(int(coll->size()));
  for (auto it = coll->cbegin(); it != coll->cend(); ++it) {
    const auto& [target_id, store] = *it;
    PrefetchAhead(std::next(it), coll->cend());
    TargetStatsMsg* msg = out->add_target_stats();
    AGG_LOG(OZN_DEBUG).put("===== Start response encoding for targetId [%s]=====", target_id.c_str());
    if (EncodeTargetStats(store, msg)) {
      SetUuidOrStringId(target_id, msg->mutable_target_id());
      AGG_LOG(OZN_DEBUG).put("Sending msg for target [%s].", target_id.c_str());
    } else {
      AGG_LOG(OZN_ERROR).tag(kErrEncoding).put("Encoding Proto Response target [%s] failed.", target_id.c_str());
      out->mutable_target_stats()->RemoveLast();
    }
    AGG_LOG(OZN_DEBUG).put("===== Finish response encoding for targetId [%s]=====", target_id.c_str());
  }
  return true;
}

bool ProtoStoreFactoryImpl::EncodeTargetStats(const std::shared_ptr<ITargetStatsStore>& store,
                                              TargetStatsMsg* out) {
  if (!store || out == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Input arg(s) Null");
    return false;
  }
  // statsVector and statsMap are reached through the concrete type, so a store of another kind
  // cannot be encoded and its target is dropped by the caller.
  auto* map = AsStatsMap(store.get());
  if (map == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrBadInput).put("Unable to get child class ptr for cur TargetMap");
    return false;
  }
  const auto& vec = *map->statsVector;
  out->mutable_stats()->Reserve(int(vec.size() + map->statsMap->size()));
  // The position is the counter's index, and zeros are sent too: {5, 0, 7} goes out as 0:5, 1:0,
  // 2:7.
  for (size_t i = 0; i < vec.size(); ++i) {
    auto* counter = out->add_stats();
    counter->set_counter_index(int32_t(i));
    counter->set_counter_value(vec[i]);
    AGG_LOG(OZN_DEBUG).put("Reporting stat [%d:%ld]", int32_t(i), long(vec[i]));
  }
  // Error codes travel only with named statistics.
  if (map->statsMap->empty()) return true;
  for (const auto& [name, value] : *map->statsMap) {
    auto* counter = out->add_stats();
    counter->set_counter(name);
    // A double holds every whole number exactly only up to 2^53, so larger named values may be
    // rounded.
    counter->set_value(double(value));
    AGG_LOG(OZN_DEBUG).put("Reporting stat [%s:%ld]", name.c_str(), long(value));
  }
  if (map->GetErrorCount() != 0) {
    for (int32_t code : *map->errorCodes) out->add_error_code(code);
    AGG_LOG(OZN_DEBUG).put("Added [%zd] errors", ssize_t(map->GetErrorCount()));
  }
  return true;
}

}  // namespace ozn::exporter
