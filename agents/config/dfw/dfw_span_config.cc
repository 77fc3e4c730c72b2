#include "agents/config/dfw/dfw_span_config.h"

#include "agents/config/dfw/dfw_log.h"

namespace CfgAgent {

void DfwSpanConfig::Initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  dfwEnabled_ = siEnabled_ = true;
  dfwExcluded_.clear();
  siExcluded_.clear();
}

void DfwSpanConfig::EnableDfw() {
  std::lock_guard<std::mutex> lock(mutex_);
  dfwEnabled_ = true;
}

void DfwSpanConfig::DisableDfw() {
  std::lock_guard<std::mutex> lock(mutex_);
  dfwEnabled_ = false;
}

void DfwSpanConfig::EnableSi() {
  std::lock_guard<std::mutex> lock(mutex_);
  siEnabled_ = true;
}

void DfwSpanConfig::DisableSi() {
  std::lock_guard<std::mutex> lock(mutex_);
  siEnabled_ = false;
}

void DfwSpanConfig::ExcludeVifs(const Vifs& vifs, uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  (type == 0 ? dfwExcluded_ : siExcluded_) = vifs;
}

bool DfwSpanConfig::DfwEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dfwEnabled_;
}

bool DfwSpanConfig::SiEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return siEnabled_;
}

DfwSpanConfig::Vifs DfwSpanConfig::ExcludedVifs(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return type == 0 ? dfwExcluded_ : siExcluded_;
}

}  // namespace CfgAgent
