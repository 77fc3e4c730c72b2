// The rule-statistics vertical: answers the managers' summation pulls with
// the filter table's published rule counters, in the form the managers'
// version reads.
#pragma once

#include <memory>
#include <string>

#include "exporter/firewall/fw_parts.h"
#include "exporter/verticals/node/node_vertical_bases.h"

namespace ozn::exporter::firewall {

inline constexpr const char* kRuleStatsVertical = "DFWRuleStats";

class DFWVerticalImpl : public DFWVertical {
 public:
  // Null collector: the process's parts.
  explicit DFWVerticalImpl(std::string name, std::shared_ptr<FilterCollector> collector = nullptr);
  void GetPollStatistics(PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) override;

 private:
  void StoreRule(IStatsStoreFactory& factory, const std::string& id, const DFWRuleCounters& counters);

  std::shared_ptr<FilterCollector> collector_;
};

}  // namespace ozn::exporter::firewall
