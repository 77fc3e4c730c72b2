// The per-port filter features and the time-service check, as the
// application starts and stops them.
#pragma once

#include <memory>
#include <utility>

#include "common/core/ref_counted.h"

namespace ozn::upm {
class IUPMService;
}

namespace CfgAgent {

class DfwMain;

class DfwFilterConfig : public ozn::RefCounted<DfwFilterConfig, ozn::IRefCountable> {
 public:
  DfwFilterConfig(DfwMain* owner, std::shared_ptr<ozn::upm::IUPMService> upm)
      : owner_(owner), upm_(std::move(upm)) {}
  void Start() {}
  void Stop() {}

 private:
  [[maybe_unused]] DfwMain* owner_;
  [[maybe_unused]] std::shared_ptr<ozn::upm::IUPMService> upm_;
};

class DfwNtpConfig : public ozn::RefCounted<DfwNtpConfig, ozn::IRefCountable> {
 public:
  // 0: the check's own interval.
  void Start(int queryInterval) { interval_ = queryInterval; }
  void Stop() {}

 private:
  [[maybe_unused]] int interval_ = 0;
};

}  // namespace CfgAgent
