// The firewall parts on the process's real components: the filter table's
// aggregator, the table's links to the IPFIX controller, and the commands
// answered by the IPFIX configuration with its container, switch and port
// registries.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "exporter/firewall/fw_parts.h"

namespace ozn::exporter {
class DFWSystemAggregator;
struct FilterTableLinks;
class ThresholdManager;
class VelkDbClientExporter;
}  // namespace ozn::exporter

namespace ozn::exporter::fw {
class CLumoIpfixConfigManager;
class CLumoIpfixController;
}  // namespace ozn::exporter::fw

namespace ozn::exporter::firewall {

// The aggregator as the vertical, its poll loop and its commands read it.
// The aggregator must outlive the result.
std::shared_ptr<FilterCollector> AggregatorCollector(DFWSystemAggregator& aggregator);

// Points the IPFIX links of `links` at the controller; the flow-analytics
// links are left as they are.
void LinkIpfix(FilterTableLinks& links, fw::CLumoIpfixController& controller);

// "get/profiles", "get/container", "get/groups", "get/lss", "get/lsps",
// "get/ipfixstats" and "get/vifmap" over the manager.
std::map<std::string, ListQuery> IpfixQueries(fw::CLumoIpfixConfigManager& manager);

// The threshold thread's pass over the process's thresholds root, and the
// "get/thresholds" reply: one entry per monitor in name order, elapsed
// times against `now`.
std::shared_ptr<ThresholdMonitor> ThresholdsMonitor();
json* ThresholdsList(ThresholdManager& monitors, std::time_t now);
ListQuery ThresholdsQuery();

// The process's parts over its singletons: the filter table with its links
// set; the store client handed to the IPFIX configuration and, through the
// profile service held by `store`, to the thresholds. No collector when the
// aggregator cannot be made.
FirewallParts ProcessFirewallParts(std::shared_ptr<VelkDbClientExporter> store);

}  // namespace ozn::exporter::firewall
