// Flow analytics joined to the firewall vertical: the flow export manager
// behind `FlowAnalytics`, the filter table's flow-analytics links, and the
// real aggregator and broker client the manager makes at start.
#pragma once

#include <memory>

#include "exporter/firewall/fw_parts.h"

class CDFWPaceManager;

namespace ozn::exporter {
class CLumoFilterTable;
class DFWSystemAggregator;
struct FilterTableLinks;
}  // namespace ozn::exporter

namespace ozn::exporter::firewall {

// The manager must outlive the result.
std::shared_ptr<FlowAnalytics> PaceFlowAnalytics(CDFWPaceManager& manager);
void LinkFlowAnalytics(FilterTableLinks& links, CDFWPaceManager& manager);
// Before the manager starts; the table and aggregator outlive it.
void SetPaceMakers(CDFWPaceManager& manager, CLumoFilterTable& table, DFWSystemAggregator& aggregator);

}  // namespace ozn::exporter::firewall
