// The manager-side type names the managers' union knows: a prefix and a
// simple name, and the union field (of the message type of that simple
// name) it selects. Names are compared exactly.
#include <unordered_map>

#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"

namespace ozn {

namespace {

// One row: the last part of a type name and the number of the field it selects in
// AggSvcMpUnifiedMsg. The number is looked up in the union's descriptor at run time, so the
// compiler does not catch a wrong one.
struct TypeField {
  const char* simpleName;
  int field;
};

// The prefix must end in a dot, because it is joined to the simple name with nothing between. An
// initializer_list does not own its elements: the rows stay valid here because the table is
// brace-initialized at namespace scope. Rows assigned later from a temporary list would dangle.
struct PrefixRows {
  const char* prefix;
  std::initializer_list<TypeField> rows;
};

// The same simple name can stand under two prefixes: HostLogicalPortStatusMsg is field 7 under
// agg_service.simple and 27 under aggservice.l2. Prefixes differ in small ways too, with both
// management.agg_service and management.aggservice in use, so copy names exactly when adding rows.
// The handshake type has no row, as InitHandshake fills msg92 directly; FieldOfType gives 0 for
// it.
const PrefixRows kTypeNames[] = {
    {"com.talvor.ozn.management.agg.messaging.",
     {{"SummationStatsResponseMsg", 1}, {"OverwriteStatsResponseMsg", 2}, {"OnDemandStatsResponseMsg", 3}}},
    {"com.talvor.ozn.agg_service.simple.", {{"LogicalPortStateMsg", 6}, {"HostLogicalPortStatusMsg", 7}}},
    {"com.talvor.ozn.management.agg_service.transport_node_status.",
     {{"StatusSummaryMsg", 8},
      {"ControlConnStatusMsg", 9},
      {"ControlConnStatusesMsg", 10},
      {"PnicBondMsg", 11},
      {"PnicBondsMsg", 12},
      {"TunnelStatusSummaryMsg", 13},
      {"TunnelsSummaryMsg", 16},
      {"BFDPropertiesMsg", 17},
      {"TunnelMsg", 18},
      {"TunnelsMsg", 19}}},
    {"com.talvor.ozn.management.agg_service.fabric_install_status.", {{"SoftwareStatusMsg", 20}}},
    {"com.talvor.ozn.management.agg_service.node.",
     {{"InterfaceAliasMsg", 21},
      {"NodeInterfacePropertiesMsg", 22},
      {"NodeFileSystemPropertiesMsg", 23},
      {"NodeOverallStatusPropertiesMsg", 24},
      {"NodeStatusPropertiesMsg", 25}}},
    {"com.talvor.ozn.management.aggservice.l2.",
     {{"LogicalPortState", 26},
      {"HostLogicalPortStatusMsg", 27},
      {"LogicalPortMacTableEntryMsg", 28},
      {"LogicalPortMacTableMsg", 29},
      {"LogicalPortLocationMsg", 30},
      {"AddressBindingEntryMsg", 31},
      {"LportRealizedStateMsg", 32},
      {"LportRealizedStateBatchMsg", 33},
      {"MacTableEntryMsg", 34},
      {"MacTableMsg", 35},
      {"VtepTableEntryMsg", 36},
      {"VtepTableMsg", 37},
      {"LogicalPortListMsg", 38},
      {"BridgeEndpointsOnBridgeNodeMsg", 89},
      {"BridgeEndpointStatusMsg", 90},
      {"BridgeClusterStatusMsg", 91}}},
    {"com.talvor.ozn.management.aggservice.",
     {{"MetadataProxyStatusPerLSMsg", 39},
      {"IPSecVpnTunnelTrafficStatisticsMsg", 40},
      {"IPSecVpnTunnelTrafficCountersMsg", 41},
      {"IPSecVpnSessionTrafficSummaryMsg", 42},
      {"IPSecVpnIkeSessionStatusMsg", 43},
      {"IPSecVpnSessionStatisticsMsg", 44},
      {"IpsecVpnSessionStatusMsg", 45},
      {"IPSecVpnServiceSummaryMsg", 46},
      {"L2VpnTransportTunnelStatusMsg", 47},
      {"L2VpnTunnelPortTrafficStatisticsMsg", 48},
      {"L2VpnSessionStatusMsg", 49},
      {"L2VpnSessionStatisticsMsg", 50},
      {"L2VpnPerLsTrafficStatisticsMsg", 51},
      {"L2VpnPerLsRemoteMacsMsg", 52},
      {"L2VpnSessionRemoteMacsMsg", 53},
      {"LbErrorMsg", 70},
      {"LbPoolMemberStatusMsg", 71},
      {"LbPoolStatusMsg", 72},
      {"LbVirtualServerStatusMsg", 73},
      {"LbServiceStatusMsg", 74},
      {"HostLbServiceStatusMsg", 75},
      {"DhcpIpPoolUsageMsg", 82},
      {"DhcpServerStatisticsMsg", 83},
      {"DhcpServerNodeStatusMsg", 84},
      {"PerUpstreamServerStatistics", 85},
      {"PerForwarderStatistics", 86},
      {"DnsForwarderStatisticsMsg", 87},
      {"DnsForwarderNodeStatusMsg", 88},
      {"L2VpnServiceSummaryMsg", 101}}},
    {"com.talvor.ozn.management.aggservice.l3.",
     {{"LogicalRouterPortLocationMsg", 54},
      {"LogicalRouterPortArpMsg", 55},
      {"LogicalRouterPortArpTableMsg", 56},
      {"RouteEntryMsg", 57},
      {"RouteTableMsg", 58},
      {"MsrRouteTableMsg", 59},
      {"BgpNeighborAdvertisedRoutesMsg", 60},
      {"BgpNeighborRoutesMsg", 61},
      {"BgpNeighborEntryMsg", 62},
      {"BgpNeighborMsg", 63},
      {"LogicalRouterStatusMsg", 64},
      {"LogicalRoutersPerNodeMsg", 65},
      {"BFDStatusMsg", 66},
      {"PeerEdgeNodeStatusMsg", 67},
      {"EdgeNodeStatusMsg", 68},
      {"EdgeClusterStatusMsg", 69},
      {"NodeInterSiteStatisticsMsg", 96},
      {"BgpNeighborStatusPerNodeMsg", 97},
      {"L2ForwarderStatusPerNodeMsg", 98},
      {"L2ForwarderStatisticsMsg", 99},
      {"L2ForwarderRemoteMacsMsg", 100},
      {"McastRouteEntryMsg", 102},
      {"McastRouteMsg", 103},
      {"McastForwardEntryMsg", 104},
      {"McastForwardTableMsg", 105},
      {"McastIgmpMembershipEntryMsg", 106},
      {"McastIgmpMembershipMsg", 107},
      {"McastPimRpMappingEntryMsg", 108},
      {"McastPimRpMappingMsg", 109}}},
    {"com.talvor.ozn.management.aggservice.lcpagent.",
     {{"TnAgentStatusRequestMsg", 76},
      {"TnThreatMsg", 77},
      {"TnThreatStateMsg", 78},
      {"AgentStatus", 79},
      {"TnAgentStateMsg", 80},
      {"TnAgentStatusResponseMsg", 81}}},
};

// Builds the lookup map on first use. Initialization of a local static runs once even when several
// threads arrive together, and the map is not changed afterwards, so lookups need no lock. It is
// never deleted, which keeps it usable while other statics are destroyed at exit.
const std::unordered_map<std::string, int>& FieldsByName() {
  static const auto* table = [] {
    auto* fields = new std::unordered_map<std::string, int>;
    for (const PrefixRows& group : kTypeNames) {
      // Joins prefix and simple name into the key, for example com.talvor.ozn.agg_service.simple.
      // and LogicalPortStateMsg for field 6. With emplace, the first row wins if a full name
      // occurs twice.
      for (const TypeField& row : group.rows) fields->emplace(std::string(group.prefix) + row.simpleName, row.field);
    }
    return fields;
  }();
  return *table;
}

}  // namespace

// Zero can stand for an unknown name because protobuf field numbers start at 1. GetRequestMsg
// relies on this and answers null for it.
int MpaClientAggService::FieldOfType(const std::string& typeName) {
  const auto& fields = FieldsByName();
  auto it = fields.find(typeName);
  return it == fields.end() ? 0 : it->second;
}

// Walks the rows instead of the map, so the result follows the table's order and would show a
// repeated name twice, where the map keeps just one. Each call builds a new vector that the caller
// owns.
std::vector<std::pair<std::string, int>> MpaClientAggService::KnownTypes() {
  std::vector<std::pair<std::string, int>> types;
  for (const PrefixRows& group : kTypeNames) {
    for (const TypeField& row : group.rows) types.emplace_back(std::string(group.prefix) + row.simpleName, row.field);
  }
  return types;
}

}  // namespace ozn
