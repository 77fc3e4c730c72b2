// The firewall parts on the process's real components: the filter table's
// aggregator, the table's links to the IPFIX controller, and the commands
// answered by the IPFIX configuration with its container, switch and port
// registries.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "exporter/firewall/fw_parts.h"

namespace ozn::exporter {
class DFWSystemAggregator;
struct FilterTableLinks;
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

// The process's parts over its singletons: the filter table with its links
// set, the IPFIX configuration taking the store client. No collector when
// the aggregator cannot be made.
FirewallParts ProcessFirewallParts();

}  // namespace ozn::exporter::firewall
