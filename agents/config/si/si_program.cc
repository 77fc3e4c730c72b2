// The pass's first three steps: failure-policy entries of new policies,
// withdrawals of deleted policies, chains and paths, and every live path's
// SPI state, NSH entries and hop MACs sent again.
#include <cstring>
#include <vector>

#include "agents/config/si/si_main.h"
#include "agents/config/si/si_log.h"

namespace CfgAgent {

namespace {

SiChainDelEntry DelEntry(const std::string& policyId, bool failurePolicy) {
  SiChainDelEntry entry{};
  std::strncpy(entry.policyId, policyId.c_str(), sizeof entry.policyId - 1);
  entry.failurePolicy = failurePolicy ? 1 : 0;
  return entry;
}

}  // namespace

// The policy's chain entry; true when it was withdrawn.
bool SIMain::WithdrawChainEntry(SiPolicyCacheEntry& policy) {
  const SiChainDelEntry entry = DelEntry(policy.policyId, false);
  if (!deleteChainEntries(&entry)) {
    SI_LOG(LEVEL_INFO, "SIApp: unable to send chainDelEntry with UUID: %1", policy.policyId);
    return false;
  }
  policy.chainEntrySent = false;
  SI_LOG(LEVEL_INFO, "SIApp: sent chainDelEntry with UUID: %1", policy.policyId);
  return true;
}

bool SIMain::handlePolicyDelete() {
  SI_LOG(LEVEL_INFO, "SIApp: %1", "handlePolicyDelete");
  std::vector<std::string> removed;
  for (auto& [key, policy] : SiPolicyCache) {
    if (!policy.delEntry) {
      if (policy.fpEntrySent) continue;
      SiChainEntry entry{};
      std::strncpy(entry.policyId, policy.policyId.c_str(), sizeof entry.policyId - 1);
      entry.fwd.spi = kSiNoPath;
      entry.rev.spi = kSiNoPath;
      entry.failurePolicy = static_cast<uint8_t>(policy.failurePolicy);
      if (!setChainEntries(&entry)) {
        SI_LOG(LEVEL_INFO, "SIApp: unable to send fp chainEntry with UUID %1", policy.policyId);
        return false;
      }
      policy.fpEntrySent = true;
      SI_LOG(LEVEL_INFO, "SIApp: sent fp chainEntry add with UUID %1", policy.policyId);
      continue;
    }
    if (policy.fpEntrySent) {
      const SiChainDelEntry entry = DelEntry(policy.policyId, true);
      if (deleteChainEntries(&entry)) {
        policy.fpEntrySent = false;
        SI_LOG(LEVEL_INFO, "SIApp: sent chainDelEntry for failure policy with UUID: %1", policy.policyId);
      }
    }
    auto chain = SiChainCache.find(policy.serviceChainId);
    if (chain != SiChainCache.end()) {
      if (SiServicePath* selected = SelectedPathOf(chain->second)) {
        if (WithdrawChainEntry(policy)) selected->isSelected = false;
      }
    }
    removed.push_back(key);
  }
  for (const std::string& key : removed) {
    if (SiPolicyCache.erase(key) != 0) {
      SI_LOG(LEVEL_INFO, "SIApp: deleted policyCache entry with UUID %1", key);
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: policyCache entry with UUID %1 not found!", key);
    }
  }
  return true;
}

bool SIMain::handleChainDelete() {
  SI_LOG(LEVEL_INFO, "SIApp: %1", "handleChainDelete");
  std::vector<std::string> removed;
  for (auto& [key, chain] : SiChainCache) {
    if (!chain.delEntry) continue;
    for (auto& [policyKey, policy] : SiPolicyCache) {
      if (policy.serviceChainId != chain.chainId) continue;
      if (SiServicePath* selected = SelectedPathOf(chain)) {
        if (WithdrawChainEntry(policy)) selected->isSelected = false;
      }
      break;
    }
    removed.push_back(key);
    chain.usablePathCount = 0;
  }
  for (const std::string& key : removed) {
    if (SiChainCache.erase(key) != 0) {
      SI_LOG(LEVEL_INFO, "SIApp: deleted chainCache entry with UUID %1", key);
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: chainCache entry with UUID %1 not found!", key);
    }
  }
  return true;
}

bool SIMain::handlePathUpdate() {
  SI_LOG(LEVEL_INFO, "SIApp: %1", "handlePathUpdate");
  std::vector<std::string> removed;
  for (auto& [key, path] : SiPathCache) {
    const SiChainCacheEntry* chain = ChainByNumber(path.chainId);
    if (path.isUpdated) {
      if (chain != nullptr && chain->usablePathCount != 0) {
        sendChainDelEntry(path.chainId);
        path.isSelected = false;
      }
      unprogramServicePath(path);
      path.deleteEntry = false;
      path.isUpdated = false;
    } else if (path.deleteEntry) {
      unprogramServicePath(path);
      if (path.isSelected) sendChainDelEntry(path.chainId);
      removed.push_back(key);
    }
    if (!path.deleteEntry) programServicePath(path);
  }
  for (const std::string& key : removed) {
    if (SiPathCache.erase(key) != 0) {
      SI_LOG(LEVEL_INFO, "SIApp: deleted pathCache entry with UUID %1", key);
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: pathCache entry with UUID %1 not found!", key);
    }
  }
  return true;
}

// Only the first policy bound to the chain is handled.
void SIMain::sendChainDelEntry(uint32_t chainId) {
  const SiChainCacheEntry* chain = ChainByNumber(chainId);
  if (chain == nullptr) return;
  for (auto& [key, policy] : SiPolicyCache) {
    if (policy.serviceChainId != chain->chainId) continue;
    WithdrawChainEntry(policy);
    return;
  }
}

void SIMain::programServicePath(const SiServicePath& path) {
  if (path.forwardHopCount != 0) ProgramDirection(path.forward, path.forwardHopCount, "fwd");
  if (path.reverseHopCount != 0) ProgramDirection(path.reverse, path.reverseHopCount, "rev");
}

void SIMain::unprogramServicePath(const SiServicePath& path) {
  if (path.forwardHopCount != 0) UnprogramDirection(path.forward, path.forwardHopCount, "fwd");
  if (path.reverseHopCount != 0) UnprogramDirection(path.reverse, path.reverseHopCount, "rev");
}

// The first hop has SI `length`, the last SI 1.
void SIMain::ProgramDirection(const SiServicePathDirection& direction, uint32_t length, const char* name) {
  sendFailUnfail(direction.pathId, !direction.isActive);
  for (uint32_t j = 0; j < length && j < kSiMaxHops; ++j) {
    const SiServicePathHop& hop = direction.hops[j];
    SiNshEntry entry{};
    entry.spi = direction.pathId;
    entry.si = static_cast<uint8_t>(length - j);
    SiMacBytes(hop.mac, entry.mac);
    entry.present = 1;
    entry.svmMode = hop.svmMode;
    entry.canDecrementSi = hop.canDecrementSi ? 1 : 0;
    entry.livenessSupport = hop.livenessSupport ? 1 : 0;
    entry.svmAction = hop.svmAction;
    const std::string mac = SiMacText(hop.mac);
    if (AddDelMACTableEntry(hop.mac, true)) {
      SI_LOG(LEVEL_INFO, "SIApp: MAC Auto refresh successful for %1 MAC: %2", name, mac);
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: unable to send MAC Auto refresh for %1 MAC: %2", name, mac);
    }
    if (setNshEntries(&entry)) {
      SI_LOG(LEVEL_INFO, "SIApp: sent nshEntry(%1) with %1 SPI: %2, SI: %3 and MAC: %4", name, entry.spi,
             static_cast<unsigned>(entry.si), mac);
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: unable to send nshEntry(%1) with %1 SPI: %2, SI: %3 and MAC: %4", name, entry.spi,
             static_cast<unsigned>(entry.si), mac);
    }
  }
}

void SIMain::UnprogramDirection(const SiServicePathDirection& direction, uint32_t length, const char* name) {
  sendFailUnfail(direction.pathId, false);
  for (uint32_t j = 0; j < length && j < kSiMaxHops; ++j) {
    const SiServicePathHop& hop = direction.hops[j];
    const SiNshDelEntry entry{direction.pathId, static_cast<uint8_t>(length - j)};
    const std::string mac = SiMacText(hop.mac);
    if (AddDelMACTableEntry(hop.mac, false)) {
      SI_LOG(LEVEL_INFO, "SIApp: MAC Auto refresh successful for %1 MAC: %2", name, mac);
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: unable to send MAC Auto refresh for %1 MAC: %2", name, mac);
    }
    if (deleteNshEntries(&entry)) {
      SI_LOG(LEVEL_INFO, "SIApp: sent nshDelEntry(%1) with SPI: %2 and SI: %3 and MAC: %4", name, entry.spi,
             static_cast<unsigned>(entry.si), mac);
    } else {
      SI_LOG(LEVEL_INFO, "SIApp: unable to send nshDelEntry(%1) with SPI: %2 and SI: %3 and MAC: %4", name,
             entry.spi, static_cast<unsigned>(entry.si), mac);
    }
  }
}

void SIMain::sendFailUnfail(uint32_t spi, bool fail) {
  const SiFailUnfailEntry entry{spi, static_cast<uint8_t>(fail ? 1 : 0), kSiFailUnfailTail};
  const char* text = fail ? "FAIL_SPI" : "UNFAIL_SPI";
  if (setFailUnfailSpi(&entry)) {
    SI_LOG(LEVEL_INFO, "SIApp: sent sendFailUnfail with SPI: %1, failUnfail %2", spi, text);
  } else {
    SI_LOG(LEVEL_INFO, "SIApp: unable to send sendFailUnfail with SPI: %1, failUnfail %2", spi, text);
  }
}

}  // namespace CfgAgent
