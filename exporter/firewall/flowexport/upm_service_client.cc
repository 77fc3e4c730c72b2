#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/core/velkdb_client_exporter.h"
#include "flowexport/upm_service_client.h"

using ozn::OZN_DEBUG;
using ozn::OZN_INFO;
using ozn::OZN_WARNING;

CDFWUPMService* CDFWUPMService::mpInstance = nullptr;
std::mutex CDFWUPMService::mInstanceLock;

CDFWUPMService* CDFWUPMService::GetInstance() {
  std::lock_guard<std::mutex> guard(mInstanceLock);
  if (mpInstance == nullptr) mpInstance = new CDFWUPMService();
  return mpInstance;
}

bool CDFWUPMService::RegisterClient(int profile_type, const std::shared_ptr<IDFWUPMServiceClient>& client) {
  if (!client || client->entityType != kTransportNodeEntityType) {
    AGG_LOG(OZN_WARNING).put("Registering non-supported entity type (%d) for profileId (%d). Ignored.",
                             client ? int(client->entityType) : -1, profile_type);
    return false;
  }
  Locks::ScopedLock guard(lock_);
  if (clients_.count(profile_type) != 0) {
    AGG_LOG(OZN_WARNING).put("Duplicate registration for profileId (%d). Ignored.", profile_type);
    return false;
  }
  clients_[profile_type] = client;
  AGG_LOG(OZN_INFO).put("Registered profileId (%d) for client.", profile_type);
  return true;
}

bool CDFWUPMService::DeregisterClient(int profile_type) {
  Locks::ScopedLock guard(lock_);
  if (clients_.erase(profile_type) == 0) {
    AGG_LOG(OZN_WARNING).put("Profile ID (%d) for deregistration.", profile_type);
    return false;
  }
  AGG_LOG(OZN_INFO).put("Deregistered profileId (%d) for client.", profile_type);
  return true;
}

size_t CDFWUPMService::ClientCount() {
  Locks::ScopedLock guard(lock_);
  return clients_.size();
}

void CDFWUPMService::SetVelkdbClient(const std::shared_ptr<ozn::exporter::VelkDbClientExporter>& holder) {
  if (!holder || !holder->client()) {
    AGG_LOG(OZN_WARNING).put("%s invalid velkdb client.", "SetVelkdbClient");
    return;
  }
  velkdbClient_ = holder;
  StartService(std::make_shared<ozn::upm::UPMService>(holder->client()));
}

void CDFWUPMService::StartService(const std::shared_ptr<ozn::upm::IUPMService>& service) {
  if (!service) {
    AGG_LOG(OZN_WARNING).put("%s invalid velkdb client.", "StartService");
    return;
  }
  upmService_ = service;
  AGG_LOG(OZN_INFO).put("Created UPM Service instance");
  std::vector<ozn::upm::ProfileType> types;
  {
    Locks::ScopedLock guard(lock_);
    for (const auto& entry : clients_) types.push_back(static_cast<ozn::upm::ProfileType>(entry.first));
    AGG_LOG(OZN_INFO).put("Registered %d profiles with UPM service.", int(clients_.size()));
  }
  if (!types.empty()) {
    upmService_->AddProfileMonitor(
        [this](const std::vector<ozn::upm::ProfileUpdate>& updates, bool full_sync) {
          monitorCallback(updates, full_sync);
        },
        ozn::upm::ENTITY_TN, types, kVirtualDatabase);
    AGG_LOG(OZN_INFO).put("Added UPM Service monitor for entity type ENTITY_TRANSPORT_NODE.");
  } else {
    AGG_LOG(OZN_WARNING).put("There is no UPM profile requested to be serviced.");
  }
  upmService_->Start();
  AGG_LOG(OZN_INFO).put("Started UPM Service instance");
}

void CDFWUPMService::monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool full_sync) {
  AGG_LOG(OZN_DEBUG).put("DFWUPMService %s: updates size = %d, is_fullsync = %d.", "monitorCallback",
                         int(updates.size()), int(full_sync));
  {
    Locks::ScopedLock guard(lock_);
    for (const auto& entry : clients_) entry.second->MonitorCallback(updates, full_sync);
  }
  if (full_sync) fullSyncReceived_ = true;
}
