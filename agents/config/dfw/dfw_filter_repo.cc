#include "agents/config/dfw/dfw_filter_repo.h"

#include "agents/config/dfw/dfw_log.h"

namespace CfgAgent {

void DfwFilterRepo::Start(int queryInterval) {
  DFW_LOG(LEVEL_DEBUG, "dfw: filter repository starts, query interval %1", queryInterval);
}

void DfwFilterRepo::Stop() {}

FilterMap DfwFilterRepo::GetFilters(uint32_t kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kind == 1 ? siFilters_ : dfwFilters_;
}

void DfwFilterRepo::SetFilters(uint32_t kind, FilterMap filters) {
  std::lock_guard<std::mutex> lock(mutex_);
  (kind == 1 ? siFilters_ : dfwFilters_) = std::move(filters);
}

}  // namespace CfgAgent
