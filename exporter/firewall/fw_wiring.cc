#include "exporter/firewall/fw_wiring.h"

#include <utility>
#include <vector>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/firewall/fw_flow_parts.h"
#include "flowexport/pace_manager.h"
#include "flowexport/upm_service_client.h"
#include "fw_thresholds/thresholds_service.h"
#include "fwfilters/filter_table.h"
#include "ipfix_config/config_manager.h"

namespace ozn::exporter::firewall {
namespace {

class AggregatorAdapter : public FilterCollector {
 public:
  explicit AggregatorAdapter(DFWSystemAggregator& aggregator) : aggregator_(aggregator) {}
  bool ConfigFlow() override { return aggregator_.ConfigFlow(); }
  bool CollectFlows() override { return aggregator_.CollectFlows(); }
  bool UpdateKifStats() override { return aggregator_.UpdateKifStats(); }
  bool GetRuleStats(DFWRuleStatsMap& out, bool absolute) override { return aggregator_.GetRuleStats(out, absolute); }
  void GetFilterNames(std::vector<std::string>& out) override { aggregator_.GetFilterNames(out); }
  void GetVifIds(std::vector<std::string>& out) override { aggregator_.GetVifIds(out); }

 private:
  DFWSystemAggregator& aggregator_;
};

}  // namespace

std::shared_ptr<FilterCollector> AggregatorCollector(DFWSystemAggregator& aggregator) {
  return std::make_shared<AggregatorAdapter>(aggregator);
}

void LinkIpfix(FilterTableLinks& links, fw::CLumoIpfixController& controller) {
  links.ipfixUpdateFilters = [&controller](const std::vector<std::string>& vifs) { controller.UpdateFilters(vifs); };
  links.ipfixAddVifRecords = [&controller](const std::string& vif, const uint8_t* records, uint32_t count,
                                           uint32_t) { controller.AddVifRecords(records, count, vif); };
  links.ipfixExportAll = [&controller] { controller.ExportAll(); };
  // The controller keeps the interval in a byte, as the collectors' template
  // cadence reads it.
  links.ipfixSetPollInterval = [&controller](uint32_t seconds) {
    controller.setPollInterval(uint8_t(seconds > 0xff ? 0xff : seconds));
  };
}

FirewallParts ProcessFirewallParts(std::shared_ptr<VelkDbClientExporter> store) {
  FirewallParts parts;
  fw::CLumoIpfixConfigManager& manager = fw::CLumoIpfixConfigManager::GetInstance();
  parts.queries = IpfixQueries(manager);
  parts.queries["get/thresholds"] = ThresholdsQuery();
  parts.thresholds = ThresholdsMonitor();
  // The profile service starts its monitor for the clients registered so
  // far, so the thresholds come last.
  CDFWPaceManager* pace = CDFWPaceManager::GetInstance();
  parts.storeClientSink = [&manager, store, pace](std::shared_ptr<velkdb::VelkDbClientInterface> client) {
    if (pace != nullptr) pace->Start(CDFWUPMService::GetInstance());
    if (client != nullptr) manager.SetVelkdbClient(std::move(client));
    if (CDFWUPMService* service = CDFWUPMService::GetInstance(); service != nullptr && store != nullptr) {
      // Built here rather than by the default argument: GCC 12 at -O3 takes
      // the defaulted wiring's strings for uninitialised.
      CLumoThresholdsManager::Wiring wiring;
      StartLumoThresholds(*service, store, std::move(wiring));
    }
  };
  DFWSystemAggregator* aggregator = nullptr;
  try {
    aggregator = DFWSystemAggregator::GetInstance();
  } catch (const std::exception& e) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11008").put("Firewall filter table not made: %s", e.what());
  }
  parts.afterIpfixStats = [&manager, aggregator] {
    manager.DumpProfiles();
    if (aggregator != nullptr) aggregator->Dump();
  };
  if (aggregator == nullptr) return parts;
  // The aggregator's table is the process's; its links are set before the
  // poll thread starts.
  CLumoFilterTable& table = *CLumoFilterTable::GetInstance();
  FilterTableLinks links = table.links();
  LinkIpfix(links, fw::CLumoIpfixController::GetInstance());
  if (pace != nullptr) {
    LinkFlowAnalytics(links, *pace);
    SetPaceMakers(*pace, table, *aggregator);
    parts.analytics = PaceFlowAnalytics(*pace);
  }
  table.SetLinks(std::move(links));
  parts.collector = AggregatorCollector(*aggregator);
  return parts;
}

}  // namespace ozn::exporter::firewall
