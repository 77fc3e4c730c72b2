/*
 * Connects the thresholds configuration to the profile service and starts the manager singleton.
 * Profile updates arrive at the client, which forwards them to the shared configuration and copies
 * back its full-sync flag.
 */
#include "fw_thresholds/thresholds_service.h"

#include "exporter/aggsvc/base/agg_log.h"

namespace ozn::exporter {

// The base class is initialised before config_ takes the pointer, so reading config for its
// arguments is still valid.
ThresholdsServiceClient::ThresholdsServiceClient(std::shared_ptr<CLumoThresholdsConfig> config)
    : IDFWUPMServiceClient(config->profileType, config->entityType), config_(std::move(config)) {}

void ThresholdsServiceClient::MonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync) {
  config_->MonitorCallback(updates, fullSync);
  fullSyncDone = config_->fullSyncDone;
}

ProfileClientRegistrar ServiceRegistrar(CDFWUPMService& service) {
  // The service is captured by reference and must outlive the returned function.
  return [&service](int profileType, std::shared_ptr<CLumoThresholdsConfig> config) {
    return config && service.RegisterClient(profileType, std::make_shared<ThresholdsServiceClient>(std::move(config)));
  };
}

CLumoThresholdsManager* StartLumoThresholds(CDFWUPMService& service,
                                            const std::shared_ptr<VelkDbClientExporter>& storeClient,
                                            CLumoThresholdsManager::Wiring wiring) {
  wiring.registerProfileClient = ServiceRegistrar(service);
  // Must precede GetInstance, which consumes the wiring on its first call.
  CLumoThresholdsManager::SetInstanceWiring(std::move(wiring));
  CLumoThresholdsManager* root = CLumoThresholdsManager::GetInstance();
  if (root != nullptr) {
    AGG_LOG(OZN_DEBUG).put("LUMO Threshold Manager started.");
  }
  service.SetVelkdbClient(storeClient);
  return root;
}

}  // namespace ozn::exporter
