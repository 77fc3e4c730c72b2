// Who hears the daemon health monitor's flag changes (the switch-property
// converter); the monitor holds it counted.
#pragma once

#include <cstdint>

#include "common/core/ref_counted.h"

namespace CfgAgent {

class IDaemonHealthListener : public ozn::IRefCountable {
 public:
  // `connected` 1 or 0; `kind` DaemonHealthMonitor::KIND_STORE or KIND_PROXY.
  virtual void SetDaemonHealthState(uint32_t connected, uint32_t kind) = 0;
};

}  // namespace CfgAgent
