// The service-insertion application's cache records: one per redirection
// policy and service chain, and the command socket's SiServicePath per
// service path.
#pragma once

#include <cstdint>
#include <string>

#include "agents/config/cli/si_app.h"

namespace CfgAgent {

inline constexpr uint32_t kSiMaxHops = 16;  // the size of a direction's hop array
inline constexpr uint32_t kSiMaxServiceChainId = 1023;      // 10 bits
inline constexpr uint32_t kSiMaxServicePathId = 0xFFFFFF;   // 24 bits
inline constexpr uint32_t kSiTransportNsh = 3;
inline constexpr uint32_t kSiActionCopy = 1;

enum SiPathSelection : uint32_t {
  SI_SELECT_LOCAL = 1,
  SI_SELECT_REMOTE = 2,
  SI_SELECT_ROUND_ROBIN = 3,
  SI_SELECT_ANY = 4,
};

struct SiPolicyCacheEntry {
  bool chainEntrySent = false;
  bool delEntry = false;
  bool fpEntrySent = false;
  std::string policyId;
  uint32_t failurePolicy = 0;
  std::string serviceChainId;
};

struct SiChainCacheEntry {
  bool delEntry = false;
  std::string chainId;
  std::string serviceChainIdText;  // decimal; paths find their chain by it
  uint32_t serviceChainNumber = 0;  // the same as a number, compared instead
  uint32_t pathSelectionPolicy = 0;
  uint32_t usablePathCount = 0;
};

// A path is usable when both directions are active and neither is in
// maintenance mode; a direction has a first hop when its MAC is not zero.
inline bool SiPathUsable(const SiServicePath& p) {
  return p.forward.isActive && p.reverse.isActive && !p.forward.inMaintenanceMode && !p.reverse.inMaintenanceMode;
}
inline bool SiHasForwardHop(const SiServicePath& p) { return p.forward.hops[0].mac != 0; }
inline bool SiHasReverseHop(const SiServicePath& p) { return p.reverse.hops[0].mac != 0; }

// The LOCAL and REMOTE orderings: true when a comes first. Two paths with a
// forward first hop are compared on their forward direction, two with only a
// reverse one on the reverse direction; between the kinds, forward first,
// and paths without any first hop last, so a sort gets a strict order.
bool compare_hostLocalCount(SiServicePath a, SiServicePath b);
bool compare_hostCrossCount(SiServicePath a, SiServicePath b);

// "aa:bb:cc:dd:ee:ff", most significant byte first.
std::string SiMacText(uint64_t mac);
void SiMacBytes(uint64_t mac, uint8_t (&out)[6]);

}  // namespace CfgAgent
