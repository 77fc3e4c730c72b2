// What the command socket asks of the service-insertion application: the
// service paths of a chain, as the application copies them out.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>

#include "common/core/ref_counted.h"

namespace CfgAgent {

struct SiServicePathHop {
  uint64_t mac = 0;  // low 48 bits, first byte most significant
  std::string vifId;
  uint8_t activeFromDp = 0;
  uint8_t activeFromCcp = 0;
  uint8_t livenessSupport = 0;
  uint8_t canDecrementSi = 0;
  uint8_t svmAction = 0;  // 0 copy, 1 redirect
  uint8_t svmMode = 0;    // 0 compatible, 1 native
  uint8_t activeFromMp = 0;
  uint8_t inMaintenanceMode = 0;
};

struct SiServicePathDirection {
  uint32_t pathId = 0;
  uint32_t hostCrossCount = 0;
  uint32_t hostLocalCount = 0;
  uint8_t isActive = 0;
  uint8_t inMaintenanceMode = 0;
  std::array<SiServicePathHop, 16> hops;  // the first hop-count are valid
};

struct SiServicePath {
  uint8_t isSelected = 0;
  uint8_t isUpdated = 0;
  uint8_t deleteEntry = 0;
  uint32_t pathId = 0;
  uint32_t chainId = 0;
  uint32_t forwardHopCount = 0;
  uint32_t reverseHopCount = 0;
  std::string ccpPathId;
  SiServicePathDirection forward;
  SiServicePathDirection reverse;
};

class SIApp : public ozn::IRefCountable {
 public:
  // Mode 0 all, 1 active, 2 in maintenance; false for an unknown chain.
  virtual bool GetOrderedServicePaths(std::list<SiServicePath>& paths, uint32_t chainId, uint32_t mode) = 0;
  virtual bool GetSelectedServicePath(SiServicePath& path, uint32_t chainId) = 0;
};

}  // namespace CfgAgent
