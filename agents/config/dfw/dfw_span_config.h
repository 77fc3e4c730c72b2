// Which VIFs the firewall and the service-insertion agents leave alone:
// each agent's exclude-all switch and its exclusion list, as the spans of
// the store last gave them.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "common/core/ref_counted.h"

namespace CfgAgent {

class DfwSpanConfig : public ozn::RefCounted<DfwSpanConfig, ozn::IRefCountable> {
 public:
  using Vifs = std::set<std::string>;

  void Initialize();
  void EnableDfw();
  void DisableDfw();
  void EnableSi();
  void DisableSi();
  // Type 0 the firewall agent's list, 1 the service-insertion agent's.
  void ExcludeVifs(const Vifs& vifs, uint32_t type);

  bool DfwEnabled() const;
  bool SiEnabled() const;
  Vifs ExcludedVifs(uint32_t type) const;

 private:
  mutable std::mutex mutex_;
  bool dfwEnabled_ = true;
  bool siEnabled_ = true;
  Vifs dfwExcluded_;
  Vifs siExcluded_;
};

}  // namespace CfgAgent
