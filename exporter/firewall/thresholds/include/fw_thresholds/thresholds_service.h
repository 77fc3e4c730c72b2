// The thresholds root joined to the exporter's profile service: its profile
// client served as a client of the service, and the process-wide root made
// with that wiring for the exporter's start-up.
#pragma once

#include <memory>
#include <vector>

#include "flowexport/upm_service_client.h"
#include "fw_thresholds/thresholds_manager.h"

namespace ozn::exporter {

class VelkDbClientExporter;

// The thresholds profile client as the profile service holds it: profile
// type 3 on the transport node, each batch handed on. The client keeps its
// own synchronisation flag, which the monitoring thread reads.
class ThresholdsServiceClient : public IDFWUPMServiceClient {
 public:
  explicit ThresholdsServiceClient(std::shared_ptr<CLumoThresholdsConfig> config);
  void MonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) override;

 private:
  std::shared_ptr<CLumoThresholdsConfig> config_;
};

// Registers the thresholds profile client with `service`.
ProfileClientRegistrar ServiceRegistrar(CDFWUPMService& service);

// The exporter's start of the thresholds: the process-wide root with its
// profile client registered on `service` (other readings settings taken
// from `wiring`), then the store client handed to the service, which starts
// its monitor for every client registered so far. The flow export's client
// is registered before this. Returns the root.
CLumoThresholdsManager* StartLumoThresholds(CDFWUPMService& service,
                                            const std::shared_ptr<VelkDbClientExporter>& storeClient,
                                            CLumoThresholdsManager::Wiring wiring = {});

}  // namespace ozn::exporter
