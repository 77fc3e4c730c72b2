// The firewall module's per-vNIC filters as the application knows them, one
// map per agent; it observes the runtime VIF rows of the state cache.
#pragma once

#include <mutex>

#include "agents/config/dfw/filter_record.h"
#include "agents/config/statecache/types.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class DfwFilterRepo : public ozn::RefCounted<DfwFilterRepo, ozn::IRefCountable>, public SCConfigTableObserver {
 public:
  void Start(int queryInterval);
  void Stop();

  // Copies; kind 0 the firewall agent's filters, 1 the service-insertion
  // agent's.
  FilterMap GetFilters(uint32_t kind) const;
  void SetFilters(uint32_t kind, FilterMap filters);

  void ProcessConfigDesiredStateUpdate(const UpdateList&, bool) override {}
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

 private:
  mutable std::mutex mutex_;
  FilterMap dfwFilters_;
  FilterMap siFilters_;
};

}  // namespace CfgAgent
