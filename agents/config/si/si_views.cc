// The command socket's views of a chain's paths, in the order the selection
// ranks them; the random pick among ties is not applied.
#include <algorithm>

#include "agents/config/runtime/global_mutex.h"
#include "agents/config/si/si_main.h"

namespace CfgAgent {

namespace {

enum View : uint32_t { kAllPaths = 0, kActivePaths = 1, kMaintenancePaths = 2 };

bool ViewTakes(const SiServicePath& path, uint32_t view) {
  switch (view) {
    case kAllPaths:
      return true;
    case kActivePaths:
      return path.forward.isActive || path.reverse.isActive;
    case kMaintenancePaths:
      return path.forward.inMaintenanceMode || path.reverse.inMaintenanceMode;
    default:
      return false;
  }
}

}  // namespace

bool SIMain::GetSelectedServicePath(SiServicePath& out, uint32_t chainId) {
  std::lock_guard<std::mutex> cache(cacheMutex);
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  for (const auto& [key, path] : SiPathCache) {
    if (path.chainId == chainId && SiPathUsable(path) && path.isSelected) {
      out = path;
      return true;
    }
  }
  return false;
}

bool SIMain::GetOrderedServicePaths(std::list<SiServicePath>& out, uint32_t chainId, uint32_t view) {
  std::lock_guard<std::mutex> cache(cacheMutex);
  std::lock_guard<std::recursive_mutex> agent(GetGlobalMutex());
  const SiChainCacheEntry* chain = ChainByNumber(chainId);
  if (chain == nullptr) return false;
  auto ofChain = [&](const SiServicePath& path) { return path.chainId == chain->serviceChainNumber; };
  if (view != kMaintenancePaths) {
    std::vector<SiServicePath> usable;
    for (const auto& [key, path] : SiPathCache) {
      if (ofChain(path) && SiPathUsable(path)) usable.push_back(path);
    }
    if (chain->pathSelectionPolicy == SI_SELECT_LOCAL) {
      std::stable_sort(usable.begin(), usable.end(), compare_hostLocalCount);
    } else if (chain->pathSelectionPolicy == SI_SELECT_REMOTE) {
      std::stable_sort(usable.begin(), usable.end(), compare_hostCrossCount);
    }
    out.insert(out.end(), usable.begin(), usable.end());
  }
  for (const auto& [key, path] : SiPathCache) {
    if (ofChain(path) && !SiPathUsable(path) && ViewTakes(path, view)) out.push_back(path);
  }
  return true;
}

}  // namespace CfgAgent
