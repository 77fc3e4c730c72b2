// One pass of the process loop: the posted work and what the message cache
// collected are taken at once, then every filter concerned is configured
// without the application's locks held. A failing step ends the pass's
// configuration; the barrier is written whatever the result, and what the
// pass took is not posted again.
#include <sys/time.h>

#include <exception>
#include <new>

#include "agents/config/dfw/dfw_cache.h"
#include "agents/config/dfw/dfw_filter_repo.h"
#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_main.h"
#include "agents/config/dfw/dfw_msg_cache.h"
#include "agents/config/store/velkdb_client.h"

namespace CfgAgent {

// What one pass works on. TakeRequests fills the posted maps and refresh, ReadMessageCache the
// flags, dirty sets, modes and barrier. Later steps read the posted work from this copy, so
// requests arriving meanwhile wait for the next pass. dfwFilters and siFilters stay empty until
// the clears have succeeded.
struct DfwMain::Pass {
  FilterMap applyDfw, clearDfw, applySi, clearSi, cleanupFilters;
  bool refresh = false;
  struct timeval start {};
  uint32_t flags = 0;
  bool rebuildAll = false;
  DfwMsgCache::IdSet dirtyLsps, dirtyContainers;
  bool globalAddr = false, fastpath = false;
  uint32_t versionMajor = 0, versionMinor = 0;
  uint64_t barrier = 0;
  FilterMap dfwFilters, siFilters;

  bool FullWork() const { return (flags & DFW_FLAG_FULL_WORK) != 0; }
  // Managers above 2.4 expect the newer export version of their filters.
  bool NewManager() const { return versionMajor > 2 || (versionMajor == 2 && versionMinor > 4); }
  bool AnyPosted() const {
    return !applyDfw.empty() || !applySi.empty() || !clearDfw.empty() || !clearSi.empty() ||
           !cleanupFilters.empty();
  }
};

// running is looked at between passes, so a pass under way is finished first, and a thread waiting
// in TakeRequests looks again only after pending was set and that pass has run. bad_alloc is
// caught ahead of std::exception, its base, or it would not reach its own handler.
void DfwMain::processRequest() {
  try {
    while (running.load()) {
      RunPass();
    }
  } catch (const std::bad_alloc&) {
    DfwOutOfMemory(this);
  } catch (const std::exception& e) {
    DFW_LOG(LEVEL_ERROR, "dfw: process loop ends on an exception: %1", e.what());
  }
}

bool DfwMain::RunPass() {
  Pass pass;
  TakeRequests(pass);
  ::gettimeofday(&pass.start, nullptr);
  DFW_LOG(LEVEL_INFO, "dfw: process loop wakes up to process request");
  dfwCache->featureFlags = msgCache->modeFlags.load();
  DFW_LOG(LEVEL_INFO, "dfw: feature flags: %1", dfwCache->featureFlags);
  ReadMessageCache(pass);

  // cacheBuilt outlives the pass: after a failed build, passes without DFW_FLAG_CONFIG also start
  // with ok false, and nothing is cleared or configured until a later build succeeds.
  bool ok = cacheBuilt;
  // Here the dirty sets are too narrow a guide: with rebuildAll set, ConfigureEvery applies the
  // rules to each filter that has an lsp id. This has to follow ReadMessageCache, which may
  // overwrite rebuildAll.
  if (!statusOk.load() || (pass.flags & DFW_FLAG_GLOBAL_ADDR) != 0) pass.rebuildAll = true;
  ok = ok && ClearVifs(pass.cleanupFilters, "dfw: clear config on a list of filters starts",
                       "dfw: clear config on a list of filters done");
  ok = ok && ClearVifs(pass.clearDfw, "dfw: clear config on a list of vifs starts",
                       "dfw: clear config on a list of vifs done");
  ok = ok && ClearVifs(pass.clearSi, "dfw: clear config on a list of vifs for si starts",
                       "dfw: clear config on a list of vifs for si done");
  if (ok) {
    pass.dfwFilters = filterRepo->GetFilters(KIND_DFW);
    pass.siFilters = filterRepo->GetFilters(KIND_SI);
    // Version 2.4 is not new; 2.5 and 3.0 are. ConfigurePosted sets the version on its posted
    // filters without looking at this flag.
    if ((pass.flags & DFW_FLAG_MP_VERSION) != 0 && pass.NewManager()) {
      for (const auto& [vif, filter] : pass.dfwFilters) filterOps->SetExportVersion(filter, kDfwExportVersion);
    }
    if ((pass.flags & DFW_FLAG_FASTPATH) != 0) {
      for (const auto* filters : {&pass.dfwFilters, &pass.siFilters}) {
        for (const auto& [vif, filter] : *filters) filterOps->SetFastpathFlag(filter, pass.fastpath);
      }
    }
    ok = pass.FullWork() ? ConfigureAll(pass) : ConfigurePosted(pass);
  }
  ok = ok && ApplyFeatureFlags(pass);
  // refresh by itself applies no rules; it just lets this cleanup run. The cleanup follows the
  // pass's rule changes, and its result becomes the result of the pass.
  if (ok && (pass.FullWork() || pass.AnyPosted() || pass.refresh)) {
    ok = filterOps->CleanGlobalAddrSets(pass.globalAddr);
  }
  WriteBarrier(pass, ok);
  FinishPass(pass, ok);
  return ok;
}

void DfwMain::TakeRequests(Pass& pass) {
  std::unique_lock<std::mutex> lock(requestMutex);
  requestCond.wait(lock, [this] { return pending; });
  // Swapping with the empty maps of a fresh Pass empties the shared ones in the same step, so the
  // mutex is held briefly and no request is taken twice.
  pass.applyDfw.swap(dfwVifsToApply);
  pass.clearDfw.swap(dfwVifsToClear);
  pass.applySi.swap(siVifsToApply);
  pass.clearSi.swap(siVifsToClear);
  pass.cleanupFilters.swap(filtersToCleanup);
  pass.refresh = refreshRequested;
  refreshRequested = false;
  pending = false;
}

void DfwMain::ReadMessageCache(Pass& pass) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  // Flags, change sets, modes and barrier number are read under one hold of cacheMutex so that
  // they describe the same state. A barrier read later could stand for messages this pass did not
  // take, and WriteBarrier would report them as processed.
  pass.flags = msgCache->takePendingFlags();
  if ((pass.flags & DFW_FLAG_CONFIG) != 0) {
    cacheBuilt = dfwCache->build(*msgCache);
    pass.rebuildAll = msgCache->takeChanges(pass.dirtyLsps, pass.dirtyContainers);
  }
  pass.globalAddr = msgCache->globalAddrMode;
  pass.fastpath = msgCache->fastpathMode;
  pass.versionMajor = msgCache->mpVersionMajor;
  pass.versionMinor = msgCache->mpVersionMinor;
  pass.barrier = msgCache->barrierNumber;
  DFW_LOG(LEVEL_DEBUG, "dfw: get from MsgCache: flag %1, %2, %3, %4, %5", pass.flags, pass.rebuildAll,
          pass.dirtyLsps.size(), pass.dirtyContainers.size(),
          getStatusText({pass.globalAddr, pass.fastpath, pass.versionMajor, pass.versionMinor}));
}

bool DfwMain::ClearVifs(const FilterMap& vifs, const char* starts, const char* done) {
  DFW_LOG(LEVEL_DEBUG, starts);
  // The first filter that cannot be cleaned ends the walk; an empty map counts as success.
  for (const auto& [vif, filter] : vifs) {
    if (!filterOps->CleanupFilter(filter)) return false;
  }
  DFW_LOG(LEVEL_DEBUG, done);
  return true;
}

bool DfwMain::ConfigurePosted(Pass& pass) {
  if (pass.applyDfw.empty() && pass.applySi.empty()) return true;
  // A newly posted filter may have missed earlier version and fastpath changes, so both are set
  // here whatever pass.flags holds.
  if (pass.NewManager()) {
    for (const auto& [vif, filter] : pass.applyDfw) filterOps->SetExportVersion(filter, kDfwExportVersion);
  }
  for (const auto* filters : {&pass.applyDfw, &pass.applySi}) {
    for (const auto& [vif, filter] : *filters) filterOps->SetFastpathFlag(filter, pass.fastpath);
  }
  if (pass.globalAddr && !filterOps->ApplyGlobalAddrSetConfig()) return false;
  for (const bool si : {false, true}) {
    for (const auto& [vif, filter] : si ? pass.applySi : pass.applyDfw) {
      if (filter.info.lspId.empty()) {
        DFW_LOG(LEVEL_INFO, si ? "dfw: skip si filter of no lsp id, vif: %1, name: %2"
                               : "dfw: skip dfw filter of no lsp id, vif: %1, name: %2",
                vif, filter.info.filterName);
        continue;
      }
      if (!filterOps->ApplyRuleConfig(filter, pass.globalAddr)) return false;
    }
  }
  return true;
}

bool DfwMain::ConfigureAll(Pass& pass) {
  DFW_LOG(LEVEL_DEBUG, "dfw: apply config starts (dirty cache)");
  if (!dfwCache->updateChangedContainers(pass.dirtyContainers)) return false;
  if (pass.globalAddr && !filterOps->ApplyGlobalAddrSetConfig()) return false;
  if (!ConfigureEvery(pass.dfwFilters, pass.applyDfw, pass, false)) return false;
  if (!ConfigureEvery(pass.siFilters, pass.applySi, pass, true)) return false;
  DFW_LOG(LEVEL_INFO, "dfw: apply config done (dirty cache)");
  return true;
}

bool DfwMain::ConfigureEvery(const FilterMap& filters, const FilterMap& posted, Pass& pass, bool si) {
  for (const auto& [vif, filter] : filters) {
    const std::string& lsp = filter.info.lspId;
    if (lsp.empty()) {
      DFW_LOG(LEVEL_INFO, si ? "dfw: skip si filter of no lsp id, vif: %1, name: %2"
                             : "dfw: skip dfw filter of no lsp id, vif: %1, name: %2",
              vif, filter.info.filterName);
      continue;
    }
    DFW_LOG(LEVEL_TRACE, si ? "dfw: apply si config to filter %1, lsp id %2" : "dfw: apply dfw config to filter %1, lsp id %2",
            filter.info.filterName, lsp);
    bool ok = true;
    // With configOptimization on and rebuildAll false, a filter whose lsp is dirty or whose vif
    // was posted gets its rules applied again. One that is neither gets UpdateAddrSets if
    // globalAddr is false; if it is true nothing more is done, as ConfigureAll has already run
    // ApplyGlobalAddrSetConfig. dirtyLsps is searched by lsp id, posted by vif.
    if (!configOptimization || pass.rebuildAll || pass.dirtyLsps.count(lsp) != 0 || posted.count(vif) != 0) {
      ok = filterOps->ApplyRuleConfig(filter, pass.globalAddr);
    } else if (!pass.globalAddr) {
      // The filter's rules are as they were: only its changed sets.
      ok = filterOps->UpdateAddrSets(filter, pass.dirtyContainers);
    }
    if (!ok) return false;
  }
  return true;
}

bool DfwMain::ApplyFeatureFlags(Pass& pass) {
  // In a full-work pass with rebuildAll, ConfigureEvery has already applied the rules to these
  // filters, so a second round is spared.
  if (pass.rebuildAll || (pass.flags & (DFW_FLAG_IDFW_MODE | DFW_FLAG_IDS_MODE)) == 0) return true;
  for (const auto& [vif, filter] : pass.dfwFilters) {
    if (filter.info.lspId.empty()) {
      DFW_LOG(LEVEL_DEBUG, "dfw: skip dfw filter of no lsp id, vif: %1, name: %2", vif, filter.info.filterName);
      continue;
    }
    DFW_LOG(LEVEL_DEBUG, "dfw: apply dfw config to filter %1, lsp id %2 due to feature flags",
            filter.info.filterName, filter.info.lspId);
    const bool ok = filterOps->ApplyRuleConfig(filter, pass.globalAddr);
    DFW_LOG(LEVEL_DEBUG, "dfw: apply config rc(%1) for feature flags", ok);
    if (!ok) return false;
  }
  return true;
}

void DfwMain::WriteBarrier(const Pass& pass, bool ok) {
  // Zero flags mean the message cache had nothing pending and the pass came from posted requests
  // alone, so there is no barrier to report.
  if (pass.flags == 0) return;
  if (pass.FullWork() && ok) updateRuntimeStatus(0, "", {});
  if (storeClient) storeClient->WriteProcessedBarrier(kDfwVertical, pass.barrier);
  DFW_LOG(LEVEL_INFO, "dfw: update the processed barrier number to velkdb: %1",
          static_cast<unsigned long long>(pass.barrier));
}

void DfwMain::FinishPass(const Pass& pass, bool ok) {
  if (!ok) {
    DFW_LOG(LEVEL_ERROR, "dfw: Failed to process request").tag("errorCode:LCP01155");
    return;
  }
  struct timeval end {};
  ::gettimeofday(&end, nullptr);
  // The microsecond part may be negative and then corrects the seconds: from 10 s 900000 us to 12
  // s 100000 us is 2000 - 800 = 1200 ms. The start is taken after the wait in TakeRequests, so
  // idle time is not counted.
  const long long ms = (static_cast<long long>(end.tv_sec) - pass.start.tv_sec) * 1000 +
                       (static_cast<long long>(end.tv_usec) - pass.start.tv_usec) / 1000;
  lastUpdateMs.store(static_cast<uint32_t>(ms));
  DFW_LOG(LEVEL_INFO, "dfw: Successfully processed request: %1 ms", lastUpdateMs.load());
  if (lastUpdateMs.load() > maxUpdateMs.load()) maxUpdateMs.store(lastUpdateMs.load());
}

}  // namespace CfgAgent
