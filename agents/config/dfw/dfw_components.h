// The per-port filter features and the time-service check, as the
// application starts and stops them.
#pragma once

#include <memory>
#include <utility>

#include "agents/config/dfw/dfw_filter_config.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class DfwMain;

class DfwNtpConfig : public ozn::RefCounted<DfwNtpConfig, ozn::IRefCountable> {
 public:
  // 0: the check's own interval.
  void Start(int queryInterval) { interval_ = queryInterval; }
  void Stop() {}

 private:
  [[maybe_unused]] int interval_ = 0;
};

}  // namespace CfgAgent
