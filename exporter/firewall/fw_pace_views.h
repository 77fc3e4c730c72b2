// The command socket's views of the flow export manager's aggregator,
// interface statistics and profile client. Each view holds the object the
// manager had when it was asked for, for the length of one command.
#pragma once

#include <memory>

#include "exporter/firewall/fw_parts.h"

class CDFWPaceManager;

namespace ozn::exporter::firewall {

// Null while the manager has no such object (before start, after stop).
std::shared_ptr<FlowAggregatorView> PaceAggregatorView(CDFWPaceManager& manager);
std::shared_ptr<KifStatsView> PaceKifStatsView(CDFWPaceManager& manager);
std::shared_ptr<PaceProfileView> PaceProfileViewOf(CDFWPaceManager& manager);

}  // namespace ozn::exporter::firewall
