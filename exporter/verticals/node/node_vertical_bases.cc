#include "exporter/verticals/node/node_vertical_bases.h"

#include "exporter/aggsvc/base/agg_log.h"
#include "talvor/ozn/agg_service/fabric_install_status.pb.h"
#include "talvor/ozn/agg_service/node/host_node_status.pb.h"

namespace ozn::exporter {

// The callables hold a plain pointer: the client holds the vertical, which
// outlives them. Each calls through the vertical, so the concrete
// vertical's override runs; refused registrations are logged by the client.

void FabricVertical::RegisterCallbacks(std::shared_ptr<AggServiceClient> client) {
  AGG_LOG(OZN_TRACE).put("Fabric Registering callbacks\n");
  client->RegisterStatusHandler<SoftwareStatusMsg>(
      [this](const PullTargetList& targets, std::vector<std::shared_ptr<SoftwareStatusMsg>>& out) {
        GetSoftwareStatus(targets, out);
      });
}

void HostNodeStatusVertical::RegisterCallbacks(std::shared_ptr<AggServiceClient> client) {
  AGG_LOG(OZN_TRACE).put("Registering callbacks\n");
  client->RegisterStatusHandler<NodeStatusPropertiesMsg>(
      [this](const PullTargetList& targets, std::vector<std::shared_ptr<NodeStatusPropertiesMsg>>& out) {
        GetNodeStatusProperties(targets, out);
      });
  // The poll handler before the on-demand ones, unlike the logical bases.
  client->RegisterPollStatsHandler([this](PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) {
    GetHostNodeInterfaceStatistics(type, std::move(factory));
  });
  client->RegisterOnDemandStatsHandler(
      [this](const TargetContextList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
        GetOnDemandHostNodeInterfaceStatistics(targets, std::move(factory));
      },
      [this](const TargetContextNewList& targets, std::shared_ptr<IStatsStoreFactory> factory) {
        GetOnDemandHostNodeInterfaceStatistics(targets, std::move(factory));
      });
  AGG_LOG(OZN_INFO).put("Successfully registered callbacks\n");
}

void DFWVertical::RegisterCallbacks(std::shared_ptr<AggServiceClient> client) {
  AGG_LOG(OZN_TRACE).put("DFW Registering callbacks\n");
  client->RegisterPollStatsHandler([this](PollStatType type, std::shared_ptr<IStatsStoreFactory> factory) {
    GetPollStatistics(type, std::move(factory));
  });
}

}  // namespace ozn::exporter
