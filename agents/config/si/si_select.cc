// The selection step: one usable path of its chain for every policy without
// a chain entry, ranked by the chain's path selection policy.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "agents/config/si/si_main.h"
#include "agents/config/si/si_log.h"

namespace CfgAgent {

namespace {

// 0: a forward first hop, 1: only a reverse one, 2: none.
int FirstHopKind(const SiServicePath& p) { return SiHasForwardHop(p) ? 0 : SiHasReverseHop(p) ? 1 : 2; }

const SiServicePathDirection& Compared(const SiServicePath& p) { return FirstHopKind(p) == 0 ? p.forward : p.reverse; }

// Most local hops first, then fewest host crossings (or the reverse).
bool Ranked(const SiServicePath& a, const SiServicePath& b, bool localFirst) {
  const int ka = FirstHopKind(a), kb = FirstHopKind(b);
  if (ka != kb) return ka < kb;
  if (ka == 2) return false;
  const SiServicePathDirection& da = Compared(a);
  const SiServicePathDirection& db = Compared(b);
  if (localFirst && da.hostLocalCount != db.hostLocalCount) return da.hostLocalCount > db.hostLocalCount;
  if (da.hostCrossCount != db.hostCrossCount) return da.hostCrossCount < db.hostCrossCount;
  if (!localFirst && da.hostLocalCount != db.hostLocalCount) return da.hostLocalCount > db.hostLocalCount;
  return false;
}

bool SameCounts(const SiServicePath& a, const SiServicePath& b) {
  return a.forward.hostLocalCount == b.forward.hostLocalCount && a.reverse.hostLocalCount == b.reverse.hostLocalCount &&
         a.forward.hostCrossCount == b.forward.hostCrossCount && a.reverse.hostCrossCount == b.reverse.hostCrossCount;
}

void FillHalf(SiChainHalf& half, const SiServicePathDirection& direction, uint32_t length, uint32_t chainId) {
  const SiServicePathHop& first = direction.hops[0];
  half.spi = direction.pathId;
  half.startSi = static_cast<uint8_t>(length);
  half.chainId = static_cast<uint16_t>((half.chainId & ~kSiChainIdMask) | (chainId & kSiChainIdMask));
  SiMacBytes(first.mac, half.mac);
  half.present = 1;
  half.svmMode = first.svmMode;
  half.canDecrementSi = first.canDecrementSi ? 1 : 0;
  half.livenessSupport = first.livenessSupport ? 1 : 0;
  half.svmAction = first.svmAction;
}

}  // namespace

bool compare_hostLocalCount(SiServicePath a, SiServicePath b) { return Ranked(a, b, true); }

bool compare_hostCrossCount(SiServicePath a, SiServicePath b) { return Ranked(a, b, false); }

void SiMacBytes(uint64_t mac, uint8_t (&out)[6]) {
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
}

std::string SiMacText(uint64_t mac) {
  uint8_t b[6];
  SiMacBytes(mac, b);
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

// A chain's decimal text is that of its number: the numbers are compared.
SiChainCacheEntry* SIMain::ChainByNumber(uint32_t chainId) {
  for (auto& [id, chain] : SiChainCache) {
    if (chain.serviceChainNumber == chainId) return &chain;
  }
  return nullptr;
}

SiServicePath* SIMain::SelectedPathOf(const SiChainCacheEntry& chain) {
  for (auto& [id, path] : SiPathCache) {
    if (path.chainId == chain.serviceChainNumber && path.isSelected) return &path;
  }
  return nullptr;
}

void SIMain::dumpServicePaths(const std::vector<SiServicePath>& candidates) const {
  for (size_t i = 0; i < candidates.size(); ++i) {
    SI_LOG(LEVEL_INFO, "SIApp: Service path[%1] UUID : %2", static_cast<unsigned long>(i), candidates[i].ccpPathId);
  }
}

bool SIMain::handleSiMsgUpdates() {
  SI_LOG(LEVEL_INFO, "SIApp: %1", "handleSiMsgUpdates");
  // Each chain's paths in the cache's order, from one walk of the cache made
  // when the first policy needs it: a pass over many policies would walk
  // every path once for each of them.
  std::unordered_map<uint32_t, std::vector<SiServicePath*>> pathsByChain;
  bool indexed = false;
  for (auto& [policyKey, policy] : SiPolicyCache) {
    if (policy.chainEntrySent) continue;
    SiChainEntry entry{};
    std::strncpy(entry.policyId, policy.policyId.c_str(), sizeof entry.policyId - 1);
    entry.failurePolicy = static_cast<uint8_t>(policy.failurePolicy);
    auto chainIt = SiChainCache.find(policy.serviceChainId);
    if (chainIt == SiChainCache.end()) continue;
    SiChainCacheEntry& chain = chainIt->second;
    chain.usablePathCount = 0;
    if (!indexed) {
      for (auto& [pathKey, path] : SiPathCache) pathsByChain[path.chainId].push_back(&path);
      indexed = true;
    }
    std::vector<SiServicePath> candidates;
    if (auto paths = pathsByChain.find(chain.serviceChainNumber); paths != pathsByChain.end()) {
      for (SiServicePath* path : paths->second) {
        path->isSelected = false;
        if (!SiPathUsable(*path)) continue;
        candidates.push_back(*path);
        ++chain.usablePathCount;
      }
    }
    if (candidates.empty()) continue;
    SI_LOG(LEVEL_INFO, "SIApp: paths before sorting");
    dumpServicePaths(candidates);
    if (chain.pathSelectionPolicy == SI_SELECT_LOCAL) {
      SI_LOG(LEVEL_INFO, "SIApp: path selection policy: LOCAL");
      std::stable_sort(candidates.begin(), candidates.end(), compare_hostLocalCount);
    } else if (chain.pathSelectionPolicy == SI_SELECT_REMOTE) {
      SI_LOG(LEVEL_INFO, "SIApp: path selection policy: REMOTE");
      std::stable_sort(candidates.begin(), candidates.end(), compare_hostCrossCount);
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: path selection policy: ANY");
    }
    size_t ties = 1;
    while (ties < candidates.size() && SameCounts(candidates[ties], candidates[ties - 1])) ++ties;
    SI_LOG(LEVEL_INFO, "SIApp: paths after sorting");
    dumpServicePaths(candidates);
    const SiServicePath& chosen = candidates[static_cast<size_t>(std::rand()) % ties];
    SI_LOG(LEVEL_INFO, "SIApp: path selected: %1", chosen.ccpPathId);
    SiPathCache[chosen.ccpPathId].isSelected = true;
    if (sendChainEntry(entry, chosen)) policy.chainEntrySent = true;
  }
  return true;
}

bool SIMain::sendChainEntry(SiChainEntry& entry, const SiServicePath& path) {
  SI_LOG(LEVEL_INFO, "SIApp: chain with fwdPathLen %1 and revPathLen %2", path.forwardHopCount, path.reverseHopCount);
  if (path.forwardHopCount != 0) {
    FillHalf(entry.fwd, path.forward, path.forwardHopCount, path.chainId);
    SI_LOG(LEVEL_INFO, "SIApp: chainEntry with fwd SPI: %1 and MAC %2", path.forward.pathId,
           SiMacText(path.forward.hops[0].mac));
  }
  if (path.reverseHopCount != 0) {
    FillHalf(entry.rev, path.reverse, path.reverseHopCount, path.chainId);
    SI_LOG(LEVEL_INFO, "SIApp: chainEntry with rev SPI: %1 and MAC %2", path.reverse.pathId,
           SiMacText(path.reverse.hops[0].mac));
  }
  const bool sent = setChainEntries(&entry);
  if (sent) {
    SI_LOG(LEVEL_INFO, "SIApp: sent chainEntry with UUID %1", std::string(entry.policyId));
  } else {
    SI_LOG(LEVEL_INFO, "SIApp: unable to send chainEntry with UUID %1", std::string(entry.policyId));
  }
  return sent;
}

}  // namespace CfgAgent
