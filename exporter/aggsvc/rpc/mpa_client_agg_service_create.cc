// The library's creation step for the aggregation service's applications:
// one client per listed application, registered in the process's one host
// service, whose name becomes a local endpoint id of the node proxy client's
// transport; the first application builds the server of the host service.
#include <algorithm>
#include <iterator>

#include "exporter/aggsvc/rpc/agg_svc_host_service.h"
#include "exporter/aggsvc/rpc/mpa_client_agg_service.h"

namespace ozn {

namespace {

// Both the makers and the check in the creation step read this list, so a name added here is
// covered in both places.
constexpr const char* kAggServiceApps[] = {
    "HostNodeStatusVertical", "AggSvc-L2-Switching", "AggSvc-Routing",      "DFWRuleStats",
    "PBRStats",               "FabricStats",         "TransportNodeStatusVertical",
    "edge_l2_exporter",       "edge_l3_exporter",    "edge_bridge_exporter", "edge_l4l7_exporter",
    "AggSvc-Lb",              "edge_dfw_exporter",   "edge_status_exporter", "vpn-vertical-name",
    "AggSvc-Waf",             "AggSvc-Vpn",          "AggSvc-L4L7",          "AggSvc-L2-Bridging",
    "SimpleL2Vertical",
};

}  // namespace

// Compares by content, since appName is a std::string, and case counts: dfwrulestats would not
// match DFWRuleStats.
bool MpaClientAggService::IsAggServiceApp(const std::string& appName) {
  return std::find(std::begin(kAggServiceApps), std::end(kAggServiceApps), appName) != std::end(kAggServiceApps);
}

// Only stores makers; no client is built until the library calls one. The lambda captures nothing
// and takes the application's name from its appType argument, so one body serves the whole list.
void MpaClientAggService::RegisterApplications() {
  for (const char* app : kAggServiceApps) {
    MpaClient::AddMaker(app, [](AsioOznProvider& provider, AsioOznProvider& fwdProvider, MpaRxCallback callback,
                                const std::string& appType, const std::string& appId, int32_t clientType,
                                uint16_t port) -> std::shared_ptr<MpaClient> {
      return std::make_shared<Client>(provider, fwdProvider, std::move(callback), appType, appId, clientType, port);
    });
  }
}

// For a name outside the list the layer stays null and no service or endpoint is set up, yet the
// purge timer still starts.
template <>
void MpaClientPrivate<MpaClientAggService::Stub>::CreateAppSpecificInstance(const std::shared_ptr<MpaClient>& self) {
  MPACLIENT_LOG(OZN_DEBUG).put("[%s] CreateAppSpecificInstance Begin", appType().c_str());
  std::shared_ptr<MpaClientAggService> layer;
  if (MpaClientAggService::IsAggServiceApp(appType())) {
    layer = std::make_shared<MpaClientAggService>(appType(), self);
    const bool created = AggSvcHostService::CreateInstance();
    auto service = AggSvcHostService::GetInstance();
    // Registration comes before the name is added as an endpoint, so that a call arriving for that
    // name finds its layer.
    service->Register(layer, appType());
    fwdProvider_.rpc().transport().AddLocalEndpointIds({appType()});
    MPACLIENT_LOG(OZN_DEBUG).put("[%s] CreateAppSpecificInstance Added listening endpoint (%s)", appType().c_str(),
                                 appType().c_str());
    std::lock_guard<std::mutex> lock(layerLock_);
    hostService_ = service;
    // Only the client whose call created the service builds a server. If DFWRuleStats comes first,
    // it starts the server, and PBRStats later just registers its layer and adds its endpoint.
    if (created) {
      rpc::ServerBuilder builder = fwdProvider_.rpc().NewServerBuilder();
      // The builder gets a bare pointer, so the service has to outlive the server.
      builder.RegisterService(service.get(), 0);
      MPACLIENT_LOG(OZN_DEBUG).put("[%s] CreateAppSpecificInstance Registered Service", appType().c_str());
      hostServer_.reset(builder.BuildStarted());
      MPACLIENT_LOG(OZN_DEBUG).put("[%s] CreateAppSpecificInstance Build Started", appType().c_str());
    }
  }
  {
    // The earlier guard ended with its block; a std::mutex must not be locked twice by one thread,
    // so the two scopes have to stay separate.
    std::lock_guard<std::mutex> lock(layerLock_);
    appLayer_ = layer;
  }
  // The repeating timer holds a weak pointer, so it does not keep the client alive between runs.
  Weak weak = Self();
  purgeTimer_ = fwdProvider_.timers().ScheduleRepeated(
      kPurgeEvery, [weak] { PurgeStaleCallHandles(weak); }, TimerOptions::Default);
  MPACLIENT_LOG(OZN_INFO).put("[%s] CreateAppSpecificInstance End", appType().c_str());
}

}  // namespace ozn
