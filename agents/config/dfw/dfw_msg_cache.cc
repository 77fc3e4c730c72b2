/*
 * Turns one store transaction into the state the process loop works from: message tables,
 * switches, barrier and flag word. Rows are read into a Batch first, and a failure there ends the
 * update before anything below is applied. Exclusions then go to the span configuration outside
 * the cache mutex; the rest is applied under it, switches before objects, because the choice
 * between an incremental and a full rebuild looks at the global-address flag. Flags and dirty ids
 * pile up over batches until the loop takes them with takePendingFlags and takeChanges under the
 * same mutex.
 */
#include "agents/config/dfw/dfw_msg_cache.h"

#include <new>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache_batch.h"
#include "agents/config/dfw/dfw_span_config.h"
#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace {

// Deletes that the same batch adds again are updates: the added entry
// replaces the table's.
template <class Table, class Deleted, class Added, class Describe>
void ApplyDeletes(Table& table, Deleted& deleted, const Added& added, const char* ignoring, const char* done,
                  const char* missing, Describe describe) {
  for (auto& [key, message] : deleted) {
    // With rule A in both maps and rule B only in `deleted`, A stays in the table until ApplyAdds
    // overwrites it, and B is erased here.
    if (added.count(key) != 0) {
      DFW_LOG(LEVEL_TRACE, ignoring, describe(key, *message).first);
      continue;
    }
    auto it = table.find(key);
    // An unknown key is only logged, so deleting the same object twice does no harm.
    if (it == table.end()) {
      DFW_LOG(LEVEL_INFO, missing, key);
      continue;
    }
    table.erase(it);
    const auto text = describe(key, *message);
    DFW_LOG(LEVEL_INFO, done, text.first, text.second);
  }
}

// Moves each message into the table, replacing an entry of the same key; the batch keeps its keys
// but holds null pointers afterwards.
template <class Table, class Added>
void ApplyAdds(Table& table, Added& added, const char* done) {
  for (auto& [key, message] : added) {
    table[key] = std::move(message);
    DFW_LOG(LEVEL_INFO, done, key);
  }
}

std::pair<std::string, std::string> KeyOnly(const std::string& key, const LcpFirewallMsg&) { return {key, ""}; }

std::pair<std::string, std::string> RuleText(const std::string&, const LcpFirewallMsg& message) {
  const auto& section = message.rule().section_id();
  return {std::to_string(message.rule().id()), UuidToText(section.left(), section.right())};
}

}  // namespace

DfwMsgCache::DfwMsgCache(std::mutex* cacheMutex, DfwMain* owner) : cacheMutex_(cacheMutex), owner_(owner) {}

// Running out of memory at any step ends the process through DfwOutOfMemory, so the agent does not
// carry on with half-applied tables.
void DfwMsgCache::UpdateDesiredState(const UpdateList& rows, bool fullSync) {
  try {
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: Start to update, fullSync: %1, msgs size: %2", fullSync, rows.size());
    Batch batch;
    if (!CollectRows(rows, batch)) {
      DFW_LOG(LEVEL_ERROR, "dfw: Failed to update DfwMsgCache, prepare failure").tag("errorCode:LCP01105");
      return;
    }
    ApplyExclusions(batch, fullSync);
    // A batch of spans alone is finished once the exclusions are applied. Mode changes get past
    // this test because ObjectsPresent counts them, and a full sync always goes on, since even an
    // empty one has to clear the tables.
    if (!fullSync && !batch.ObjectsPresent() && !batch.globalConfigSeen && batch.barrier == 0) {
      DFW_LOG(LEVEL_DEBUG, "dfw: No config apart from config span, do nothing");
      return;
    }
    uint32_t flags;
    {
      std::lock_guard<std::mutex> lock(*cacheMutex_);
      ApplySwitches(batch);
      if (batch.ObjectsPresent() || fullSync) ApplyObjects(batch, fullSync);
      // Copied while the mutex is held, since the loop may take and zero the word as soon as it is
      // released. The copy also holds flags of earlier batches not yet taken, so the loop is
      // notified again for those.
      flags = pendingFlags_;
    }
    if (flags != 0 && owner_ != nullptr) owner_->NotifyUpdate();
  } catch (const std::bad_alloc&) {
    DfwOutOfMemory(owner_);
  }
}

// Does nothing without an owner or its span configuration. On a full sync without a span row the
// batch still has its defaults, so an empty exclusion set is passed on and an earlier exclude-all
// is lifted.
void DfwMsgCache::ApplyExclusions(const Batch& batch, bool fullSync) {
  DfwSpanConfig* span = owner_ != nullptr ? owner_->GetSpanConfig() : nullptr;
  if (span == nullptr) return;
  if (batch.dfwSpanSeen || fullSync) {
    // The remembered switch limits the enable and disable calls to real changes, whereas the
    // exclusion set is handed over each time.
    if (dfwExcludeAll_ != batch.dfwExcludeAll) {
      batch.dfwExcludeAll ? span->DisableDfw() : span->EnableDfw();
      dfwExcludeAll_ = batch.dfwExcludeAll;
    }
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: excluding %1 vifs(dfw). Full sync case: %2", batch.dfwExclusions.size(),
            fullSync);
    span->ExcludeVifs(batch.dfwExclusions, 0);
  }
  if (batch.siSpanSeen || fullSync) {
    if (siExcludeAll_ != batch.siExcludeAll) {
      batch.siExcludeAll ? span->DisableSi() : span->EnableSi();
      siExcludeAll_ = batch.siExcludeAll;
    }
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: excluding %1 vifs(si). Full sync case: %2", batch.siExclusions.size(),
            fullSync);
    span->ExcludeVifs(batch.siExclusions, 1);
  }
}

void DfwMsgCache::ApplySwitches(const Batch& batch) {
  // Compared for difference, not for order: with 7 stored, another 7 raises no flag, while 8 or 5
  // would.
  if (batch.barrier != 0 && batch.barrier != barrierNumber) {
    barrierNumber = batch.barrier;
    pendingFlags_ |= DFW_FLAG_BARRIER;
    ++barrierUpdateCount;
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: updated barrier number %1", static_cast<unsigned long long>(barrierNumber));
  }
  // The mode bit was already set or cleared in `modeFlags` when the row was read; what remains is
  // the flag and the count.
  if (batch.idfwChanged) {
    pendingFlags_ |= DFW_FLAG_IDFW_MODE;
    ++idfwUpdateCount;
  }
  if (batch.idsChanged) {
    pendingFlags_ |= DFW_FLAG_IDS_MODE;
    ++idsUpdateCount;
  }
  // Without a global configuration row the batch carries only defaults. Going on would, for
  // instance, turn a global address mode that the store had switched off back on with any rule
  // update.
  if (!batch.globalConfigSeen) return;
  if (batch.versionMajor != mpVersionMajor || batch.versionMinor != mpVersionMinor) {
    pendingFlags_ |= DFW_FLAG_MP_VERSION;
    mpVersionMajor = batch.versionMajor;
    mpVersionMinor = batch.versionMinor;
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: mp version updated to %1.%2", mpVersionMajor, mpVersionMinor);
  }
  if (batch.globalAddrMode != globalAddrMode) {
    globalAddrMode = batch.globalAddrMode;
    pendingFlags_ |= DFW_FLAG_GLOBAL_ADDR;
    ++globalAddrUpdateCount;
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: global address mode turned %1", globalAddrMode ? "on" : "off");
  }
  if (batch.fastpathMode != fastpathMode) {
    fastpathMode = batch.fastpathMode;
    pendingFlags_ |= DFW_FLAG_FASTPATH;
    ++fastpathUpdateCount;
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: fastpath lookup mode turned %1", fastpathMode ? "on" : "off");
  }
}

void DfwMsgCache::ApplyObjects(Batch& batch, bool fullSync) {
  DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: msg to update: sect(%1, %2), rule(%3, %4), cont(%5, %6), group(%7, %8)",
          batch.addedSections.size(), batch.deletedSections.size(), batch.addedRules.size(),
          batch.deletedRules.size(), batch.addedContainers.size(), batch.deletedContainers.size(),
          batch.addedRelations.size(), batch.deletedRelations.size());
  ++dfwUpdateCount;
  // Covers a switch made by this batch as well as one from an earlier batch that the loop has not
  // taken yet.
  const bool globalAddrPending = (pendingFlags_ & DFW_FLAG_GLOBAL_ADDR) != 0;
  pendingFlags_ |= DFW_FLAG_CONFIG;
  // Only container and group relation changes can be followed by id. One changed container C, with
  // no rebuild outstanding, just adds C to `dirtyContainerIds_`; one changed rule instead drops
  // both sets and asks for a full rebuild, which stays asked for until takeChanges.
  const bool incremental = !rebuildAll_ && !fullSync && batch.addedSections.empty() &&
                           batch.deletedSections.empty() && batch.addedRules.empty() && batch.deletedRules.empty() &&
                           !globalAddrPending;
  if (incremental) {
    for (const auto* m : {&batch.addedContainers, &batch.deletedContainers}) {
      for (const auto& entry : *m) dirtyContainerIds_.insert(entry.first);
    }
    for (const auto* m : {&batch.addedRelations, &batch.deletedRelations}) {
      for (const auto& entry : *m) dirtyLspIds_.insert(entry.first);
    }
  } else {
    dirtyContainerIds_.clear();
    dirtyLspIds_.clear();
    rebuildAll_ = true;
    // A full sync brings the complete state, so entries it does not mention must go before its own
    // are added.
    if (fullSync) clear();
  }

  ApplyDeletes(rules, batch.deletedRules, batch.addedRules, "dfw: ignore deleting rule for update case: id %1",
               "dfw: DfwMsgCache: deleted rule. id: %1, from section: %2",
               "dfw: DfwMsgCache: no rule to delete, no uuid match", RuleText);
  ApplyDeletes(containers, batch.deletedContainers, batch.addedContainers,
               "dfw: ignore deleting container for update case: %1", "dfw: DfwMsgCache: deleted container. uuid: %1",
               "dfw: DfwMsgCache: no container to delete, no uuid match", KeyOnly);
  ApplyDeletes(sections, batch.deletedSections, batch.addedSections,
               "dfw: ignore deleting section for update case: %1", "dfw: DfwMsgCache: deleted section. uuid: %1",
               "dfw: DfwMsgCache: no section to delete, no uuid match", KeyOnly);
  ApplyDeletes(lspGroupRelations, batch.deletedRelations, batch.addedRelations,
               "dfw: ignore deleting lsp group relation for update case: %1",
               "dfw: DfwMsgCache: deleted lsp group relation. uuid: %1",
               "dfw: DfwMsgCache: no lsp group relation to delete, uuid: %1",
               [](const std::string& key, const auto&) { return std::pair<std::string, std::string>{key, ""}; });

  ApplyAdds(sections, batch.addedSections, "dfw: DfwMsgCache: added section. uuid: %1");
  ApplyAdds(containers, batch.addedContainers, "dfw: DfwMsgCache: added container. uuid: %1");
  for (auto& [key, message] : batch.addedRules) {
    // The text is taken before the move below, which leaves `message` null.
    const auto text = RuleText(key, *message);
    rules[key] = std::move(message);
    DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: added rule. id: %1, section uuid: %2", text.first, text.second);
  }
  ApplyAdds(lspGroupRelations, batch.addedRelations, "dfw: DfwMsgCache: added lsp group relation. uuid: %1");
  DFW_LOG(LEVEL_INFO, "dfw: DfwMsgCache: Update done. %1 sections, %2 rules, %3 containers, %4 lsp group relations",
          sections.size(), rules.size(), containers.size(), lspGroupRelations.size());
}

uint32_t DfwMsgCache::takePendingFlags() {
  uint32_t flags = pendingFlags_;
  pendingFlags_ = 0;
  return flags;
}

// True means rebuild everything, and both sets are then empty, because every place that sets
// `rebuildAll_` also empties them. False means the returned ids are all that changed.
bool DfwMsgCache::takeChanges(IdSet& lspIds, IdSet& containerIds) {
  lspIds = std::move(dirtyLspIds_);
  containerIds = std::move(dirtyContainerIds_);
  // A moved-from set is valid but its content is unspecified, so it is emptied explicitly.
  dirtyLspIds_.clear();
  dirtyContainerIds_.clear();
  const bool all = rebuildAll_;
  rebuildAll_ = false;
  return all;
}

// Empties the tables and asks for a full rebuild; the switches, the barrier and the flag word stay
// as they are.
void DfwMsgCache::clear() {
  sections.clear();
  containers.clear();
  rules.clear();
  lspGroupRelations.clear();
  dirtyLspIds_.clear();
  dirtyContainerIds_.clear();
  rebuildAll_ = true;
}

}  // namespace CfgAgent
