// The first phase of a batch: every row read into the batch, none of it into
// the tables.
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/dfw/dfw_msg_cache_batch.h"
#include "agents/config/dfw/dfw_text.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace CfgAgent {

namespace v = talvor::ozn::velkdb;

namespace {

// The one key form for rules, sections, containers and relations; a delete finds its entry only
// because the add was filed under the same text.
template <class Uuid>
std::string IdText(const Uuid& id) {
  return UuidToText(id.left(), id.right());
}

// What a parsed object is filed under, and the lines that say so.
struct ObjectKind {
  const char* received;
  ParseResult (*parse)(const std::string&, LcpFirewallMsg&);
  const char* adding;
  const char* deleting;
};

// Null for a type that is not one of the four parsed kinds. The rule entry has no adding or
// deleting line because CollectObject logs rules itself, with their numeric id.
const ObjectKind* KindOf(uint32_t type) {
  static const ObjectKind kRule{"dfw: get a rule update", ParseRule, nullptr, nullptr};
  static const ObjectKind kSection{"dfw: get a section update", ParseSection, "dfw: adding a section. uuid: %1",
                                   "dfw: deleting a section. uuid: %1"};
  static const ObjectKind kContainer{"dfw: get a container update", ParseContainer,
                                     "dfw: adding a container. uuid: %1", "dfw: deleting a container. uuid: %1"};
  static const ObjectKind kProfile{"dfw: get a context profile update", ParseContextProfile,
                                   "dfw: adding a context profile. uuid: %1",
                                   "dfw: deleting a context profile. uuid: %1"};
  switch (type) {
    case RULE:
      return &kRule;
    case RULE_SECTION:
      return &kSection;
    case CONTAINER:
      return &kContainer;
    case CONTEXT_PROFILE:
      return &kProfile;
    default:
      return nullptr;
  }
}

// One mode of the host configuration: its bit and how a row changes it.
void UpdateMode(std::atomic<uint32_t>& modes, uint32_t bit, bool present, int value, uint32_t operation,
                const char* updating, bool& changed) {
  // A row without the field says nothing about this mode, so neither its bit nor `changed` is
  // touched.
  if (!present) return;
  const bool was = (modes.load() & bit) != 0;
  bool now = value == v::DrammClusterHostConfigMsg::ENABLED;
  // A delete switches the mode off whatever value the row carries, though the field must still be
  // present to get this far.
  if (operation == OPERATION_DELETE) {
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: Deleting dramm host config");
    now = false;
  } else if (now != was && operation == OPERATION_UPDATE) {
    DFW_LOG(LEVEL_INFO, updating, now);
  }
  changed = now != was;
  if (!changed) return;
  // The atomic or/and leaves the other mode's bit alone: from 0x2, switching 0x4 on gives 0x6, and
  // switching it off again gives 0x2.
  if (now) {
    modes.fetch_or(bit);
  } else {
    modes.fetch_and(~bit);
  }
}

}  // namespace

// Stops at the first row that refuses, leaving later rows unread; the caller then drops the batch.
bool DfwMsgCache::CollectRows(const UpdateList& rows, Batch& batch) {
  for (const VelkDBUpdateMsg& row : rows) {
    if (!CollectRow(row, batch)) return false;
  }
  return true;
}

// Only parsed objects and barriers can abandon the batch. The other collectors skip what they
// cannot use, and an unexpected type is logged and passed over so that it does not hold back the
// rest of the transaction.
bool DfwMsgCache::CollectRow(const VelkDBUpdateMsg& row, Batch& batch) {
  switch (row.objectType) {
    case RULE:
    case RULE_SECTION:
    case CONTAINER:
    case CONTEXT_PROFILE:
      return CollectObject(row, batch);
    case ENTITY_GROUP_RELATION:
      CollectRelation(row, batch);
      return true;
    case GLOBAL_CONFIG:
      CollectGlobalConfig(row, batch);
      return true;
    case CONFIG_SPAN:
      CollectSpan(row, batch);
      return true;
    case DRAMM_CLUSTER_HOST_CONFIG:
      CollectHostConfig(row, batch);
      return true;
    case BARRIER:
      return CollectBarrier(row, batch);
    default:
      DFW_LOG(LEVEL_ERROR, "dfw: unexpected velkdb object type %1", row.objectType).tag("errorCode:LCP01154");
      return true;
  }
}

bool DfwMsgCache::CollectObject(const VelkDBUpdateMsg& row, Batch& batch) {
  // The dereference relies on CollectRow sending only the four types KindOf knows; a new type has
  // to be added in both places.
  const ObjectKind& kind = *KindOf(row.objectType);
  DFW_LOG(LEVEL_TRACE, kind.received);
  auto message = std::make_unique<LcpFirewallMsg>();
  const ParseResult parsed = kind.parse(row.propertyValue, *message);
  if (parsed == ParseResult::SKIPPED) {
    DFW_LOG(LEVEL_DEBUG, "dfw: ignoring a context profile");
    return true;
  }
  // A lost write would leave the firewall behind the store; a lost delete
  // only leaves an object the next full synchronisation removes.
  if (parsed == ParseResult::FAILED) return row.operation != OPERATION_UPDATE;
  // Any operation other than an update is filed as a delete from here on.
  const bool adding = row.operation == OPERATION_UPDATE;
  if (row.objectType == RULE) {
    const std::string key = IdText(message->rule().uuid());
    DFW_LOG(LEVEL_DEBUG, adding ? "dfw: adding a rule. id: %1, uuid: %2" : "dfw: deleting a rule. id: %1, uuid: %2",
            message->rule().id(), key);
    (adding ? batch.addedRules : batch.deletedRules)[key] = std::move(message);
    return true;
  }
  // Everything that is not a section takes its id from the container part, context profiles
  // included. They share the container maps below, so a changed profile also ends up among the
  // dirty container ids. The key is built before the message is moved away.
  const std::string key =
      IdText(row.objectType == RULE_SECTION ? message->section().id() : message->container().id());
  DFW_LOG(LEVEL_DEBUG, adding ? kind.adding : kind.deleting, key);
  Batch::Messages& added = row.objectType == RULE_SECTION ? batch.addedSections : batch.addedContainers;
  Batch::Messages& deleted = row.objectType == RULE_SECTION ? batch.deletedSections : batch.deletedContainers;
  (adding ? added : deleted)[key] = std::move(message);
  return true;
}

// Unlike a rule or section, a relation that does not parse is only traced and the batch goes on.
void DfwMsgCache::CollectRelation(const VelkDBUpdateMsg& row, Batch& batch) {
  DFW_LOG(LEVEL_TRACE, "dfw: get an entity group relation update");
  auto relation = std::make_unique<v::EntityGroupRelationMsg>();
  if (!relation->ParseFromString(row.propertyValue)) {
    DFW_LOG(LEVEL_TRACE, "dfw: faild to pasrse an entity group relation msg");
    return;
  }
  // Only relations of logical switch ports are kept, which is why ApplyObjects can put their keys
  // straight into the dirty LSP ids.
  if (relation->entity_type() != v::EntityGroupRelationMsg::LOG_SWITCH_PORT) {
    DFW_LOG(LEVEL_TRACE, "dfw: ignore non lsp entity group relation msg");
    return;
  }
  const std::string key = IdText(relation->id());
  if (row.operation == OPERATION_UPDATE) {
    DFW_LOG(LEVEL_DEBUG, "dfw: adding a lsp group relation. lsp id: %1", key);
    batch.addedRelations[key] = std::move(relation);
  } else if (row.operation == OPERATION_DELETE) {
    DFW_LOG(LEVEL_DEBUG, "dfw: deleting a lsp group relation. lsp id: %1", key);
    batch.deletedRelations[key] = std::move(relation);
  }
}

void DfwMsgCache::CollectGlobalConfig(const VelkDBUpdateMsg& row, Batch& batch) {
  DFW_LOG(LEVEL_TRACE, "dfw: get a global config update");
  v::GlobalConfigMsg config;
  // A delete or an unreadable row leaves `globalConfigSeen` as it was, so on its own it changes no
  // switch.
  if (row.operation != OPERATION_UPDATE || !config.ParseFromString(row.propertyValue)) return;
  if (batch.globalConfigSeen) {
    DFW_LOG(LEVEL_WARN, "dfw: received two global config updates in one velkdb transaction");
  }
  // A configuration without a field brings that field's default.
  batch.versionMajor = batch.versionMinor = 0;
  // The reset also makes the last of several configurations win as a whole. If the first says
  // version 2.4 with fastpath off and the second only version 2.5, the batch ends with 2.5 and
  // fastpath back at its default, on.
  batch.globalAddrMode = defEnableGlobalAddress;
  batch.fastpathMode = defEnableFastpathLookup;
  if (config.has_mp_version()) {
    batch.versionMajor = config.mp_version().major();
    batch.versionMinor = config.mp_version().minor();
    DFW_LOG(LEVEL_DEBUG, "dfw: mp version %1.%2", batch.versionMajor, batch.versionMinor);
  }
  if (config.has_firewall_global_config()) {
    const auto& firewall = config.firewall_global_config();
    if (firewall.has_global_addrset_mode_enabled()) {
      batch.globalAddrMode = firewall.global_addrset_mode_enabled();
      DFW_LOG(LEVEL_DEBUG, "dfw: global addrset mode: %1", batch.globalAddrMode);
    }
    if (firewall.has_global_fastpath_mode_enabled()) {
      batch.fastpathMode = firewall.global_fastpath_mode_enabled();
      DFW_LOG(LEVEL_DEBUG, "dfw: fastpath lookup mode: %1", batch.fastpathMode);
    }
  }
  batch.globalConfigSeen = true;
}

void DfwMsgCache::CollectSpan(const VelkDBUpdateMsg& row, Batch& batch) {
  DFW_LOG(LEVEL_TRACE, "dfw: get a config span update");
  if (row.operation != OPERATION_UPDATE) return;
  // The store's span and the firewall's share their fields.
  talvor::ozn::firewall::LcpConfigSpanMsg span;
  if (!span.ParseFromString(row.propertyValue) || !validateConfigSpan(span)) return;
  // A span with any other filter value counts as one for the SI side. With several spans for one
  // side, the exclude-all switch comes from the last of them.
  if (span.filter() == talvor::ozn::firewall::LcpConfigSpanMsg::DISTRIBUTED_FIREWALL) {
    batch.dfwExcludeAll = span.exclude_all();
    // A span that excludes nothing still marks itself as seen, so ApplyExclusions hands over the
    // empty set instead of keeping the previous one.
    if (span.has_exclude()) collectSpanVifs(span.exclude(), batch.dfwExclusions, false);
    if (validateCategoryBuckets(span) && categoryBucketsChanged(span)) {
      // The buckets are read under the cache mutex, so they are replaced under it.
      // UpdateDesiredState must therefore not hold that mutex while rows are collected, as locking
      // it twice on one thread is not allowed.
      std::lock_guard<std::mutex> lock(*cacheMutex_);
      setCategoryBuckets(categoryBuckets, span);
    }
    batch.dfwSpanSeen = true;
  } else {
    batch.siExcludeAll = span.exclude_all();
    batch.siSpanSeen = true;
    if (span.has_exclude()) collectSpanVifs(span.exclude(), batch.siExclusions, false);
  }
}

void DfwMsgCache::CollectHostConfig(const VelkDBUpdateMsg& row, Batch& batch) {
  DFW_LOG(LEVEL_TRACE, "dfw: get a DRAMM cluster host confg update");
  v::DrammClusterHostConfigMsg config;
  if (!config.ParseFromString(row.propertyValue)) {
    DFW_LOG(LEVEL_WARN, "dfw: failed to parse host config with update type: %1", row.operation);
  }
  // One row may carry either mode or both; each call looks at its own field and reports into its
  // own `changed` flag, which ApplySwitches later turns into a pending flag and a count.
  UpdateMode(modeFlags, DFW_MODE_IDFW, config.has_idfw_mode(), config.idfw_mode(), row.operation,
             "dfw: DfwMsgCache: Updating dramm host config: idfw_mode = %1", batch.idfwChanged);
  UpdateMode(modeFlags, DFW_MODE_IDS, config.has_ids_mode(), config.ids_mode(), row.operation,
             "dfw: DfwMsgCache: Updating dramm host config: ids_mode = %1", batch.idsChanged);
}

// Refuses the whole batch when the barrier does not parse or lacks its version, so no object of
// that transaction reaches the tables. A row of another operation or property type is only logged
// and skipped.
bool DfwMsgCache::CollectBarrier(const VelkDBUpdateMsg& row, Batch& batch) {
  DFW_LOG(LEVEL_TRACE, "dfw: get a barrier update");
  if (row.operation != OPERATION_UPDATE || row.propertyType != 0) {
    DFW_LOG(LEVEL_WARN, "dfw: unexpected barrier update type: %1", row.operation);
    return true;
  }
  v::BarrierMsg barrier;
  if (!barrier.ParseFromString(row.propertyValue) || !barrier.has_desired_state_version()) {
    DFW_LOG(LEVEL_ERROR, "dfw: bad velkdb barrier").tag("errorCode:LCP01153");
    return false;
  }
  // With several barriers in one transaction the last one stays. A version of 0 would look the
  // same as no barrier at all.
  batch.barrier = barrier.desired_state_version();
  DFW_LOG(LEVEL_DEBUG, "dfw: Updating velkdb barrier: %1", static_cast<unsigned long long>(batch.barrier));
  return true;
}

}  // namespace CfgAgent
