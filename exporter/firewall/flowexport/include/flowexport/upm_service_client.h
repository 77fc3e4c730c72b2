// The one client of the profile service for the firewall share: components
// register a client under their profile type before the store client is
// handed over; one monitor on the transport node then covers every
// registered type, and each update batch goes to every client.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lumofw/locks.h"
#include "upm/upm_service.h"

namespace ozn::exporter {
class VelkDbClientExporter;
}

// Profile types and the entity type the firewall share serves.
inline constexpr uint32_t kDfwThresholdsProfileType = 3;
inline constexpr uint32_t kPaceHostConfigProfileType = 8;
inline constexpr uint32_t kTransportNodeEntityType = 2;

class IDFWUPMServiceClient {
 public:
  IDFWUPMServiceClient(uint32_t profile_type, uint32_t entity_type)
      : profileType(profile_type), entityType(entity_type) {}
  virtual ~IDFWUPMServiceClient() = default;
  // Runs on the profile service's callback thread with the client map
  // locked: it must not register or deregister clients.
  virtual void MonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool full_sync) = 0;

  uint32_t profileType;
  uint32_t entityType;
  bool fullSyncDone = false;
};

class CDFWUPMService {
 public:
  // The store's virtual database the profiles are read from.
  static constexpr uint16_t kVirtualDatabase = 1;

  static CDFWUPMService* GetInstance();

  bool RegisterClient(int profile_type, const std::shared_ptr<IDFWUPMServiceClient>& client);
  bool DeregisterClient(int profile_type);
  // Builds the profile service on the holder's store client and starts it.
  void SetVelkdbClient(const std::shared_ptr<ozn::exporter::VelkDbClientExporter>& holder);
  // The same on a service made elsewhere (an empty one is refused).
  void StartService(const std::shared_ptr<ozn::upm::IUPMService>& service);
  void monitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool full_sync);

  bool FullSyncReceived() const { return fullSyncReceived_; }
  size_t ClientCount();

  // Tests make their own; the daemon uses GetInstance.
  CDFWUPMService() = default;
  CDFWUPMService(const CDFWUPMService&) = delete;
  CDFWUPMService& operator=(const CDFWUPMService&) = delete;

 private:
  std::shared_ptr<ozn::exporter::VelkDbClientExporter> velkdbClient_;
  std::shared_ptr<ozn::upm::IUPMService> upmService_;
  std::atomic<bool> fullSyncReceived_{false};
  std::map<int, std::shared_ptr<IDFWUPMServiceClient>> clients_;
  Locks::Mutex lock_;

  static CDFWUPMService* mpInstance;
  static std::mutex mInstanceLock;
};
